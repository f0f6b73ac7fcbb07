/*
 * Holds the values of one effect instance and moves them between host, algorithm and saved state.
 * A change from either side passes through StoreValue, which updates the parameter and marks its
 * packets dirty; GenerateCoefficients later posts them. Saving serialises the parameters in
 * manager order, and loading parses that layout completely before applying values through the
 * plug-in-side setter. Initialize must run before packets can be posted or the controller reached.
 */
#include "aaxwrapper/interfaces/aax/AAX_CEffectParameters.h"

#include <cstring>
#include <string>

namespace {

// Cuts the text to maxLength - 1 characters so the terminator fits: "Volume" with maxLength 4
// becomes "Vol". A null buffer or a length below 1 writes nothing.
void CopyText(const std::string& text, char* out, int32_t maxLength) {
    if (!out || maxLength <= 0)
        return;
    const size_t n = std::min(text.size(), size_t(maxLength - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Copies the object's bytes as they lie in memory, so T must be a plain type without pointers or
// padding. The width of T is part of the stored layout.
template <class T>
void Append(std::vector<unsigned char>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Reads a T at pos when it fits in size; advances pos.
template <class T>
bool Read(const unsigned char* data, size_t size, size_t& pos, T& value) {
    // Callers keep pos at or below size, so this unsigned subtraction cannot wrap.
    if (size - pos < sizeof value)
        return false;
    // An entry can start at any byte offset after a variable-length identifier, so the value is
    // copied rather than read through a cast pointer.
    std::memcpy(&value, data + pos, sizeof value);
    pos += sizeof value;
    return true;
}

}  // namespace

AAX_Result AAX_CEffectParameters::Initialize(AAX_IController* iController) {
    mController = iController;
    // Set up before EffectInit, so an override can already use the controller and register
    // packets.
    mPacketDispatcher.Initialize(iController, &mParameterManager);
    return EffectInit();
}

AAX_Result AAX_CEffectParameters::Uninitialize() {
    // From here on GenerateCoefficients returns AAX_ERROR_NOT_INITIALIZED; the parameters and
    // registered packets are kept.
    mPacketDispatcher.Initialize(nullptr, nullptr);
    mController = nullptr;
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::NotificationReceived(AAX_CTypeID, const void*, uint32_t) { return AAX_SUCCESS; }

AAX_Result AAX_CEffectParameters::ResetFieldData(AAX_CFieldIndex, void* oData, uint32_t inDataSize) const {
    if (oData)
        std::memset(oData, 0, inDataSize);
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetNumberOfParameters(int32_t* oNumControls) const {
    *oNumControls = mParameterManager.NumParameters();
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetParameterIDFromIndex(int32_t inControlIndex, char* oParamID,
                                                          int32_t inMaxLength) const {
    const AAX_IParameter* p = mParameterManager.GetParameter(inControlIndex);
    if (!p)
        return AAX_ERROR_INVALID_PARAMETER_INDEX;
    CopyText(p->Identifier(), oParamID, inMaxLength);
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetParameterName(AAX_CParamID inParamID, char* oName, int32_t inMaxLength) const {
    const AAX_IParameter* p = inParamID ? mParameterManager.GetParameterByID(inParamID) : nullptr;
    if (!p)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    CopyText(p->Name(), oName, inMaxLength);
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetParameterNormalizedValue(AAX_CParamID inParamID, double* oValuePtr) const {
    const AAX_IParameter* p = inParamID ? mParameterManager.GetParameterByID(inParamID) : nullptr;
    if (!p)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    *oValuePtr = p->GetNormalizedValue();
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::StoreValue(AAX_CParamID inParamID, double inValue) {
    AAX_IParameter* p = inParamID ? mParameterManager.GetParameterByID(inParamID) : nullptr;
    if (!p)
        return AAX_ERROR_INVALID_PARAMETER_ID;
    // Only a real change counts, but the packet is marked dirty either way. Storing 1.5 over 1.0
    // clamps to 1.0, leaves the counter alone and still causes a post.
    if (p->SetNormalizedValue(inValue))
        ++mNumPlugInChanges;
    return mPacketDispatcher.SetDirty(inParamID);
}

AAX_Result AAX_CEffectParameters::SetParameterNormalizedValue(AAX_CParamID inParamID, double inValue) {
    const AAX_Result result = StoreValue(inParamID, inValue);
    if (result == AAX_SUCCESS && mController) {
        // The parameter may have clamped or ignored the input, so the value is read back: a
        // request for 1.5 is reported as 1.0.
        double stored = inValue;
        GetParameterNormalizedValue(inParamID, &stored);
        mController->ParameterUpdated(inParamID, stored);
    }
    return result;
}

AAX_Result AAX_CEffectParameters::UpdateParameterNormalizedValue(AAX_CParamID inParamID, double inValue,
                                                                 AAX_EUpdateSource) {
    // Unlike SetParameterNormalizedValue this does not call the controller, so a change reported
    // by the host is not echoed back to it.
    return StoreValue(inParamID, inValue);
}

AAX_Result AAX_CEffectParameters::GenerateCoefficients() { return mPacketDispatcher.Dispatch(); }

AAX_Result AAX_CEffectParameters::TouchParameter(AAX_CParamID inParamID) {
    return mController ? mController->TouchParameter(inParamID) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_CEffectParameters::ReleaseParameter(AAX_CParamID inParamID) {
    return mController ? mController->ReleaseParameter(inParamID) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result AAX_CEffectParameters::GetNumberOfChunks(int32_t* oNumChunks) const {
    *oNumChunks = 1;
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetChunkIDFromIndex(int32_t inIndex, AAX_CTypeID* oChunkID) const {
    if (inIndex != 0) {
        *oChunkID = 0;
        return AAX_ERROR_INVALID_CHUNK_INDEX;
    }
    *oChunkID = kControlsChunkID;
    return AAX_SUCCESS;
}

std::vector<unsigned char> AAX_CEffectParameters::ControlsData() const {
    std::vector<unsigned char> data;
    // Each entry takes 12 bytes plus its identifier. One parameter with a 4-character identifier
    // gives 4 + 4 + 4 + 8 = 20 bytes of data, hence a chunk of 76. SetChunk reads the same order,
    // so the two must change together.
    Append(data, uint32_t(mParameterManager.NumParameters()));
    for (int32_t i = 0; i < mParameterManager.NumParameters(); ++i) {
        const AAX_IParameter* p = mParameterManager.GetParameter(i);
        const std::string& id = p->Identifier();
        Append(data, uint32_t(id.size()));
        data.insert(data.end(), id.begin(), id.end());
        Append(data, p->GetNormalizedValue());
    }
    return data;
}

AAX_Result AAX_CEffectParameters::GetChunkSize(AAX_CTypeID inChunkID, uint32_t* oSize) const {
    // The size depends on the number of parameters and their identifier lengths, not on their
    // values, so it still holds for a later GetChunk if values change in between.
    if (inChunkID != kControlsChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    *oSize = uint32_t(AAX_ChunkSizeForData(int32_t(ControlsData().size())));
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::GetChunk(AAX_CTypeID inChunkID, AAX_SPlugInChunk* oChunk) const {
    if (inChunkID != kControlsChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    if (!oChunk)
        return AAX_ERROR_NULL_OBJECT;
    // The caller must provide at least the number of bytes GetChunkSize reports. Header fields not
    // assigned below keep what the caller put there.
    const std::vector<unsigned char> data = ControlsData();
    oChunk->fSize = AAX_ChunkSizeForData(int32_t(data.size()));
    oChunk->fVersion = 1;
    oChunk->fChunkID = kControlsChunkID;
    std::memcpy(oChunk->fData, data.data(), data.size());
    return AAX_SUCCESS;
}

AAX_Result AAX_CEffectParameters::SetChunk(AAX_CTypeID inChunkID, const AAX_SPlugInChunk* iChunk) {
    if (inChunkID != kControlsChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    if (!iChunk)
        return AAX_ERROR_NULL_OBJECT;
    // Also rejects negative sizes, which keeps the subtraction below from going negative before
    // the cast to size_t.
    if (iChunk->fSize < AAX_ChunkSizeForData(0))
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    const unsigned char* data = iChunk->fData;
    const size_t size = size_t(iChunk->fSize - kAAX_ChunkHeaderSize);

    // Check every entry before applying any, so a truncated chunk changes nothing.
    struct Entry {
        std::string id;
        double value;
    };
    std::vector<Entry> entries;
    size_t pos = 0;
    uint32_t count = 0;
    if (!Read(data, size, pos, count))
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        // Comparing with the bytes left, instead of adding length to pos, avoids overflow and
        // keeps pos within size for the next Read.
        if (!Read(data, size, pos, length) || size - pos < length)
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        Entry e{std::string(reinterpret_cast<const char*>(data + pos), length), 0.0};
        pos += length;
        if (!Read(data, size, pos, e.value))
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        entries.push_back(std::move(e));
    }
    // Going through the setter marks each restored value dirty and reports it to the host. Bytes
    // after the last counted entry are ignored.
    for (const Entry& e : entries)
        if (mParameterManager.GetParameterByID(e.id))
            SetParameterNormalizedValue(e.id.c_str(), e.value);
    return AAX_SUCCESS;
}
