/*
 * Sets up an effect instance around a hosted plug-in and carries parameter values and saved state
 * between the two. Creation chooses a bundle, builds an adapter, checks what it reports and
 * publishes it in an atomic pointer as the last step; when that fails the pointer stays null, and
 * later calls do only their AAX part. EffectInit then builds the mirrors, which the update and
 * refresh methods look up by plug-in index. Host changes go to the plug-in and are then stored,
 * while plug-in changes are stored and reported to the host. State loads raise a flag that makes
 * the process procedure skip the instance.
 */
#include "aaxwrapper/src/AAXWrapper_Parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/src/AAXWrapper_BundleSearch.h"
#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "infra/Resources.h"
#include "log/Log.h"

namespace {

constexpr const char* kParameters = "parameters";
constexpr const char* kFakeHost = "fakehost";
// A host value this close to the plug-in's is the echo of the plug-in's own
// change and is not sent back.
constexpr double kEchoTolerance = 1e-6;
// Plug-in parameters move in 50 steps on the host's controls.
constexpr int32_t kParameterSteps = 50;
// Decimals shown for a plug-in parameter's value.
constexpr int kDisplayPrecision = 2;

// Returns a pointer into the given path, not a copy, so it lives only as long as the path does.
// "a/src/B.cpp" gives "B.cpp"; a path without a slash comes back whole.
const char* FileNameOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A trace line: "<file>:<line> [<function>] " and the message.
#define AAXW_TRACE(category, level, function, ...)                                                                     \
    CLog::Log(category, level, FileNameOf(__FILE__), ":", __LINE__, " [", function, "] ", __VA_ARGS__)

// A value line appended to a message.
template <class T>
std::string ValueLine(const char* name, const T& value) {
    std::ostringstream s;
    s << "\n[LOG] ## " << name << " = " << value;
    return s.str();
}

// Changes the 26 ASCII capitals only, whatever the locale, so the bytes of a multi-byte character
// pass through untouched.
std::string LowerCaseBytes(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The plug-in parameter index an identifier names: decimal digits only.
bool ParseIndex(std::string_view id, int32_t& index) {
    if (id.empty())
        return false;
    // from_chars stops at the first non-digit, so "12x" fails the end test, and it accepts a minus
    // sign, so "-3" fails the range test. A number too large for int32_t sets the error. After a
    // false result index may already have been written ("12x" leaves 12), so callers must not use
    // it.
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), index);
    return error == std::errc() && end == id.data() + id.size() && index >= 0;
}

// The match is exact and case-sensitive: "VST3" counts as unknown, and no adapter is built for it.
bool KnownExtension(const std::string& extension) { return extension == "vst3" || extension == "vst"; }

}  // namespace

AAXWrapper_Parameters::AAXWrapper_Parameters(std::string extension) : mExtension(std::move(extension)) {}

AAX_IEffectParameters* AAXWrapper_Parameters::Create() { return CreateWith(AAXWrapper_InstanceSetup{}); }

// Returns the instance even when no plug-in was found or accepted, so success shows in
// GetFakeHost(), not in the return value. An empty setup field stands for the bundle's own
// extension, resource folders or adapters.
AAXWrapper_Parameters* AAXWrapper_Parameters::CreateWith(const AAXWrapper_InstanceSetup& setup) {
    // Keeps the logger alive from the first line on, before the instance
    // holds its own share.
    AAXWrapper_LogReference share;
    CLog::Log(kParameters, kLogError, "Create");
    auto* instance = new AAXWrapper_Parameters(setup.extension.empty() ? file_extension : setup.extension);

    Quillon::Resources& resources = setup.resources ? *setup.resources : *CSingleton<Quillon::Resources>::GetInstance();
    std::string confPath;
    // Read before the information block below, so that those lines are already logged under the
    // configuration. Without the file the logger stays as it is.
    if (resources.FindFile("log.conf", confPath, true, false)) {
        CLog::GetInstance()->ReadConf(confPath, false, true);
        CLog::Log(kFakeHost, kLogInfo, "Config file : ", confPath);
    }

    const char* kRule = "########################################";
    CLog::Log(kFakeHost, kLogNotice, kRule);
    CLog::Log(kFakeHost, kLogNotice, "###########   Bundle Info   ############");
    CLog::Log(kFakeHost, kLogNotice, kRule);
    CLog::Log(kFakeHost, kLogNotice, "## Bundle id           : ", cWrapper_EffectID);
    CLog::Log(kFakeHost, kLogNotice, "## AAX Wrapper Version : ", cWrapper_Version);
    CLog::Log(kFakeHost, kLogNotice, "## VST Plugin          : ", VST_PLUGIN_NAME);
    CLog::Log(kFakeHost, kLogNotice, "## File extension      : ", instance->mExtension);
    CLog::Log(kFakeHost, kLogNotice, "## AAX Unique ID       : ", uint32_t(cWrapper_ProductID));
    CLog::Log(kFakeHost, kLogNotice, "## Git Revision        : ", cWrapper_Revision);
    CLog::Log(kFakeHost, kLogNotice, kRule);

    try {
        instance->FindAndAcceptPlugIn(setup, resources);
    } catch (const std::exception& e) {
        // The instance lives on without a plug-in rather than taking the host down.
        CLog::Log(kFakeHost, kLogError, "Plug-in not loaded: ", e.what());
        // FindAndAcceptPlugIn stores the pointer as its very last step, so after a throw this
        // finds null and the delete does nothing; the adapter built so far was freed by its
        // unique_ptr during unwinding.
        delete instance->mFakeHost.exchange(nullptr);
    }
    return instance;
}

// The adapter belongs to a local unique_ptr until it has passed the checks, so each early return
// or exception destroys it and leaves mFakeHost null.
void AAXWrapper_Parameters::FindAndAcceptPlugIn(const AAXWrapper_InstanceSetup& setup,
                                                Quillon::Resources& resources) {
    const std::string fileName = std::string(VST_PLUGIN_NAME) + "." + mExtension;
    // Both system folders are offered whatever the extension; the extension in the file name
    // decides which bundle can match. The chosen path may be empty, and the adapter is still asked
    // for.
    const std::string path = AAXWrapper_ChooseBundle(
        AAXWrapper_BundleCandidates(resources, fileName, {kAAXWrapper_VST2Folder, kAAXWrapper_VST3Folder}));

    std::unique_ptr<IFakeHost> host;
    if (KnownExtension(mExtension))
        host = setup.makeAdapter ? setup.makeAdapter(mExtension, this, path) : AAXWrapper_MakeAdapter(mExtension, this, path);
    else
        CLog::Log(kFakeHost, kLogError, "Extension not well defined ", ValueLine("VST_PLUGIN_NAME", VST_PLUGIN_NAME),
                  ValueLine("file_extension", mExtension));
    if (!host) {
        CLog::Log(kFakeHost, kLogError, "Fakehost null.");
        return;
    }

    // Vendor and id are read before Init(), so a refused plug-in is unloaded without having been
    // initialised.
    const std::string vendor = host->GetVendor();
    const int32_t uniqueID = host->GetUniqueID();
    CLog::Log(kFakeHost, kLogNotice, "###########   Plugins Info   ###########");
    CLog::Log(kFakeHost, kLogNotice, "## Vendor   : ", vendor);
    CLog::Log(kFakeHost, kLogNotice, "## Version  : ", host->GetVersion());
    CLog::Log(kFakeHost, kLogNotice, "## Unique ID: ", uniqueID);
    CLog::Log(kFakeHost, kLogNotice, "########################################");

    const std::string lowerVendor = LowerCaseBytes(vendor);
    if (lowerVendor != kAAXWrapper_ExpectedVendor) {
        CLog::Log(kFakeHost, kLogError, "WARNING !!! Plugins not enabled, coming from ", lowerVendor);
        return;  // the adapter, and with it the plug-in's image, goes
    }
    // An id of 0 skips this check, leaving the vendor test alone to decide. Both sides are
    // compared as unsigned 32-bit values, so an id with its top bit set, negative as int32_t,
    // still matches: -1 equals 0xFFFFFFFF.
    if (uniqueID != 0 && uint32_t(uniqueID) != uint32_t(cWrapper_ProductID)) {
        CLog::Log(kFakeHost, kLogError, "WARNING !!! AAX Plugins product ID different of VST unique id ",
                  ValueLine("VSTUniqueID", uniqueID), ValueLine("cWrapper_ProductID", uint32_t(cWrapper_ProductID)));
        return;
    }
    // Init() comes before the pointer is published. The release store pairs with the acquire load
    // in GetFakeHost(), so a thread that sees the adapter also sees it initialised. If Init()
    // throws, the unique_ptr still owns the adapter.
    host->Init();
    mFakeHost.store(host.release(), std::memory_order_release);
}

AAXWrapper_Parameters::~AAXWrapper_Parameters() {
    AAXW_TRACE(kParameters, kLogInfo, "~AAXWrapper_Parameters", "");
    // Taken out of reach of the process procedure before it goes.
    if (IFakeHost* host = mFakeHost.exchange(nullptr, std::memory_order_acq_rel)) {
        // A failed check in the plug-in's shutdown (a view it still holds)
        // throws when logging is on; it was logged, and a destructor must
        // not let it out.
        try {
            host->Quit();
        } catch (const std::exception&) {
        }
        AAXW_TRACE(kParameters, kLogInfo, "~AAXWrapper_Parameters", " QUIT OK");
        // Outside the try block, so the adapter is freed even when Quit() threw.
        delete host;
        AAXW_TRACE(kParameters, kLogInfo, "~AAXWrapper_Parameters", " DELETE  OK");
        AAXW_TRACE(kParameters, kLogInfo, "~AAXWrapper_Parameters", " NULL  OK");
    }
    // mLogReference goes last: the logger is released when no other instance
    // holds it.
}

// Registers the master bypass first and without regard to the plug-in, so the parameter exists
// even in an instance that has none. The plug-in's parameters follow, each identified by its index
// in decimal, which is what ParseIndex turns back into an index.
AAX_Result AAXWrapper_Parameters::EffectInit() {
    auto bypass = std::make_unique<AAX_CParameter<bool>>(kAAXWrapper_MasterBypassID, "Master Bypass", false,
                                                         AAX_CBinaryTaperDelegate<bool>(),
                                                         AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
    bypass->SetNumberOfSteps(2);
    bypass->SetType(AAX_eParameterType_Discrete);
    mParameterManager.AddParameter(std::move(bypass));
    // The bypass is the one parameter given a packet here, since the process procedure reads it
    // from its context. Plug-in parameters travel through ForwardToPlugIn instead.
    mPacketDispatcher.RegisterPacket(kAAXWrapper_MasterBypassID, eAAXWrapperField_MasterBypass);

    IFakeHost* host = GetFakeHost();
    if (!host)
        return AAX_SUCCESS;

    // The taper maps 0 to 1 onto itself, so the plug-in's normalised values serve as AAX values
    // without any scaling.
    const AAX_CLinearTaperDelegate<float> taper(0.0f, 1.0f);
    const AAX_CNumberDisplayDelegate<float> display(kDisplayPrecision);
    const int32_t count = host->GetParameterCount();
    mMirrors.clear();
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        float value = 0.0f;
        bool automatable = false;
        if (!host->GetParameterInfo(i, &name, &value, &automatable))
            continue;
        // NaN or infinity must not become the parameter's initial value; the parameter is still
        // created, so its index keeps a mirror.
        if (!std::isfinite(value)) {
            CLog::Log(kParameters, kLogWarning, "EffectInit", " Parameter ", i, " reports no valid value: 0 taken");
            value = 0.0f;
        }
        char id[AAX_IParameter::kMaxIdentifierLength + 1];
        std::snprintf(id, sizeof id, "%d", int(i));
        auto parameter = std::make_unique<AAX_CParameter<float>>(id, name, value, taper, display, automatable);
        parameter->SetNumberOfSteps(kParameterSteps);
        // Failed queries leave gaps. With three parameters of which index 1 fails, the vector
        // grows to 1 and then to 3 entries: mirror 0, null, mirror 2. If the last index fails, the
        // vector stays shorter than the count, which MirrorOf covers with its bounds check.
        if (mMirrors.size() <= size_t(i))
            mMirrors.resize(size_t(i) + 1, nullptr);
        // Taken before the move below, which empties the unique_ptr. The object itself does not
        // move, so the address stays good for as long as the parameter manager keeps the
        // parameter.
        mMirrors[size_t(i)] = parameter.get();
        mParameterManager.AddParameter(std::move(parameter));
        CLog::Log(kParameters, kLogDebug, "EffectInit", " Add Parameter id:", i, " name:", name, " value:", value,
                  " uid=", id);
    }
    // Runs after the loop, so the mirrors are complete should anything in Setup() lead to a
    // refresh.
    host->Setup();
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::Initialize(AAX_IController* iController) {
    AAX_CEffectParameters::Initialize(iController);
    IFakeHost* host = GetFakeHost();
    if (!host || !iController || mExtension != "vst3")
        return AAX_SUCCESS;
    // Starting from None means that a format the controller does not fill in fails the mono test,
    // and the plug-in's buses are left as they are.
    AAX_EStemFormat input = AAX_eStemFormat_None;
    AAX_EStemFormat output = AAX_eStemFormat_None;
    iController->GetInputStemFormat(&input);
    iController->GetOutputStemFormat(&output);
    // Mono to mono passes false, which selects channel mode 0; mono to stereo passes true, mode 2.
    // Any other combination of formats makes no call.
    if (input == AAX_eStemFormat_Mono && (output == AAX_eStemFormat_Mono || output == AAX_eStemFormat_Stereo))
        AAXWrapper_SetMonoInput(*host, output == AAX_eStemFormat_Stereo);
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::NotificationReceived(AAX_CTypeID inNotificationType, const void*, uint32_t) {
    IFakeHost* host = GetFakeHost();
    if (!host)
        return AAX_SUCCESS;
    // Other notifications are accepted without effect.
    if (inNotificationType == AAX_eNotificationEvent_EnteringOfflineMode)
        host->SetOfflineMode(true);
    else if (inNotificationType == AAX_eNotificationEvent_ExitingOfflineMode)
        host->SetOfflineMode(false);
    return AAX_SUCCESS;
}

// Null has three causes: a negative index, an index past the last mirror, or a gap left by a
// failed query. Callers must test the result.
AAX_IParameter* AAXWrapper_Parameters::MirrorOf(int32_t index) const {
    return index >= 0 && size_t(index) < mMirrors.size() ? mMirrors[size_t(index)] : nullptr;
}

AAX_IParameter* AAXWrapper_Parameters::FindParameter(std::string_view id) const {
    int32_t index = -1;
    // The identifier is compared again because different texts can give one index: "007" parses to
    // 7, but that mirror is called "7", so the fast path rejects it and the search by name
    // decides. "MasterBypassID" is no number and goes straight to that search.
    if (ParseIndex(id, index))
        if (AAX_IParameter* p = MirrorOf(index); p && p->Identifier() == id)
            return p;
    return mParameterManager.GetParameterByID(id);
}

// The controller side and the processing side each get the value; dropping one of the calls would
// let what the editor shows and what is heard drift apart.
void AAXWrapper_Parameters::ForwardToPlugIn(IFakeHost& host, int32_t index, double value) {
    host.UpdateControllerParameter(index, value);
    host.AddInputChangeForProcessing(index, value);
}

// The packet is marked dirty even when the value did not move; only the change counter depends on
// that. The result is the dispatcher's.
AAX_Result AAXWrapper_Parameters::StoreHostValue(AAX_IParameter& parameter, double value) {
    if (parameter.SetNormalizedValue(value))
        ++mNumPlugInChanges;
    return mPacketDispatcher.SetDirty(parameter.Identifier().c_str());
}

AAX_Result AAXWrapper_Parameters::SetMirroredValue(AAX_IParameter& parameter, double value) {
    const AAX_Result result = StoreHostValue(parameter, value);
    // Reports the value as the parameter holds it after storing, not the argument, so the host
    // sees what was really kept. Without a controller the value is stored but not reported.
    if (result == AAX_SUCCESS && mController)
        mController->ParameterUpdated(parameter.Identifier().c_str(), parameter.GetNormalizedValue());
    return result;
}

// Forwards first and stores afterwards, in three cases: an ordinary parameter goes to the plug-in
// unless it is an echo, the plug-in's own bypass also moves the master bypass, and the master
// bypass moves the plug-in's own.
AAX_Result AAXWrapper_Parameters::UpdateParameterNormalizedValue(AAX_CParamID inParamID, double inValue,
                                                                 AAX_EUpdateSource) {
    const std::string_view id = inParamID ? inParamID : "";
    // Only an identifier that names an AAX parameter reaches the plug-in.
    AAX_IParameter* parameter = inParamID ? FindParameter(id) : nullptr;
    IFakeHost* host = GetFakeHost();
    if (host && parameter) {
        const bool isMasterBypass = id == kAAXWrapper_MasterBypassID;
        // Out-of-range values reach the plug-in clamped; NaN not at all.
        const double value = std::isnan(inValue) ? inValue : std::clamp(inValue, 0.0, 1.0);
        if (std::isnan(value)) {
            CLog::Log(kParameters, kLogWarning, "UpdateParameterNormalizedValue", " Parameter ", id,
                      " got no valid value: not forwarded");
        } else if (!isMasterBypass) {
            if (!IsProcessingHostUpdates()) {
                CLog::Log(kParameters, kLogDebug, "UpdateParameterNormalizedValue", " Parameter ", id,
                          " was changed from GUI: no need to process it.");
            } else {
                int32_t index = -1;
                std::string name;
                float current = -1.0f;
                bool automatable = false;
                // The -1 preset lies outside the normalised range, so a query that succeeds
                // without writing a value forwards nothing. The tolerance absorbs the widening
                // from float: a plug-in value of 0.1f differs from a host value of 0.1 by about
                // 1.5e-9 and counts as an echo, while 0.5 against 0.75 is forwarded.
                if (ParseIndex(id, index) && host->GetParameterInfo(index, &name, &current, &automatable) &&
                    current != -1.0f && !std::isnan(current) && std::fabs(value - double(current)) > kEchoTolerance) {
                    CLog::Log(kParameters, kLogDebug, "UpdateParameterNormalizedValue", " Update parameter ", name,
                              " from ", current, " to ", value);
                    ForwardToPlugIn(*host, index, value);
                }
            }
            // Reached also for echoes and during an edit in the plug-in's editor, so the master
            // bypass follows however the plug-in's bypass was changed. It is stored directly
            // rather than through this method, whose master branch would send the value back to
            // the plug-in.
            if (const int32_t bypassIndex = host->GetBypassParameterIndex();
                bypassIndex != -1 && host->GetBypassParameterID() == id)
                if (AAX_IParameter* masterBypass = FindParameter(kAAXWrapper_MasterBypassID))
                    SetMirroredValue(*masterBypass, value);
        } else if (const int32_t bypassIndex = host->GetBypassParameterIndex(); bypassIndex != -1) {
            // Sent without an echo test and even while the editor is editing. When the plug-in has
            // no bypass parameter (index -1) nothing is forwarded, and the process procedure
            // copies input to output itself.
            ForwardToPlugIn(*host, bypassIndex, value);
        }
    }

    // Done with or without a plug-in, and also for values that were not forwarded, so the AAX side
    // keeps the host's setting. A null or unknown identifier gives the invalid-id error instead.
    const AAX_Result result = parameter ? StoreHostValue(*parameter, inValue) : AAX_ERROR_INVALID_PARAMETER_ID;
    AAX_ASSERT(result == 0);
    return result;
}

AAX_Result AAXWrapper_Parameters::RefreshParameterNames() {
    IFakeHost* host = GetFakeHost();
    if (!host)
        return AAX_SUCCESS;
    const int32_t count = host->GetParameterCount();
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        float value = 0.0f;
        bool automatable = false;
        if (!host->GetParameterInfo(i, &name, &value, &automatable))
            continue;
        // Null also for indices the plug-in has added since EffectInit; they are skipped, because
        // a refresh creates no parameters.
        AAX_IParameter* parameter = MirrorOf(i);
        if (!parameter)
            continue;
        if (parameter->Name() != name)
            parameter->SetName(name);
        // Whether a parameter can be automated is fixed when EffectInit constructs it, so a
        // difference is only logged.
        if (parameter->Automatable() != automatable)
            CLog::Log(kParameters, kLogError, "Can't change status of parameter ", name, " from ",
                      parameter->Automatable() ? "automatable" : "non automatable", " to ",
                      automatable ? "automatable" : "non automatable");
    }
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::RefreshParameterValues() {
    IFakeHost* host = GetFakeHost();
    if (!host)
        return AAX_SUCCESS;
    const int32_t count = host->GetParameterCount();
    for (int32_t i = 0; i < count; ++i) {
        std::string name;
        float value = 0.0f;
        bool automatable = false;
        host->GetParameterInfo(i, &name, &value, &automatable);
        // Goes through SetMirroredValue, so the host learns of the new value, and never through
        // ForwardToPlugIn, so nothing is sent back to the plug-in it came from.
        if (AAX_IParameter* parameter = MirrorOf(i))
            SetMirroredValue(*parameter, double(value));
    }
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData,
                                                 uint32_t iDataSize) const {
    CLog::Log(kParameters, kLogInfo, "ResetFieldData");
    if (inFieldIndex == eAAXWrapperField_PrivateData) {
        AAX_ASSERT(iDataSize == sizeof(AAXWrapper_PrivateData));
        if (oData)
            std::memset(oData, 0, iDataSize);
        // This address is how the process procedure, which receives only contexts, finds its
        // instance. It is written after the zeroing, which would otherwise erase it, and only into
        // a block large enough to hold the struct. The cast is needed because this method is const
        // while the field holds a non-const pointer.
        if (oData && iDataSize >= sizeof(AAXWrapper_PrivateData))
            static_cast<AAXWrapper_PrivateData*>(oData)->mParameters = const_cast<AAXWrapper_Parameters*>(this);
        return AAX_SUCCESS;
    }
    return AAX_CEffectParameters::ResetFieldData(inFieldIndex, oData, iDataSize);
}

// --- State chunks -------------------------------------------------------------

namespace {

constexpr const char* kParametersCategory = "parameters";

// The state-loading flag for the life of a SetChunk call.
class StateLoadingScope {
public:
    explicit StateLoadingScope(AAXWrapper_Parameters& parameters) : mParameters(parameters) {
        mParameters.SetStateLoading(true);
    }
    // Clears the flag on every way out of SetChunk, early returns and exceptions included. It sets
    // false rather than restoring the earlier value, so scopes must not be nested: the inner one
    // would end the loading state too soon.
    ~StateLoadingScope() { mParameters.SetStateLoading(false); }
    StateLoadingScope(const StateLoadingScope&) = delete;
    StateLoadingScope& operator=(const StateLoadingScope&) = delete;

private:
    AAXWrapper_Parameters& mParameters;
};

}  // namespace

AAX_Result AAXWrapper_Parameters::GetNumberOfChunks(int32_t* oNumChunks) const {
    if (!oNumChunks)
        return AAX_ERROR_NULL_OBJECT;
    *oNumChunks = 2;
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::GetChunkIDFromIndex(int32_t inIndex, AAX_CTypeID* oChunkID) const {
    if (!oChunkID)
        return AAX_ERROR_NULL_OBJECT;
    switch (inIndex) {
    case 0: *oChunkID = kControlsChunkID; return AAX_SUCCESS;
    case 1: *oChunkID = cWrapper_ProductID; return AAX_SUCCESS;
    // The output is set to 0 as well, so a caller that ignores the error does not go on with a
    // stale id.
    default: *oChunkID = 0; return AAX_ERROR_INVALID_CHUNK_INDEX;
    }
}

AAX_Result AAXWrapper_Parameters::GetChunkSize(AAX_CTypeID inChunkID, uint32_t* oSize) const {
    if (inChunkID != cWrapper_ProductID)
        return AAX_CEffectParameters::GetChunkSize(inChunkID, oSize);
    if (!oSize)
        return AAX_ERROR_NULL_OBJECT;
    int size = AAX_ChunkSizeForData(4);  // the size of an empty payload
    // The null buffer makes this a size query. Without a plug-in, or when it reports less than an
    // empty payload needs, the minimum size is returned.
    if (IFakeHost* host = GetFakeHost())
        host->GetState(&size, nullptr);
    *oSize = uint32_t(std::max(size, AAX_ChunkSizeForData(4)));
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::GetChunk(AAX_CTypeID inChunkID, AAX_SPlugInChunk* oChunk) const {
    if (!oChunk)
        return AAX_ERROR_NULL_OBJECT;
    CLog::Log(kParametersCategory, kLogInfo, "GetChunk", " IN ", uint32_t(inChunkID), " size = ", oChunk->fSize);
    if (inChunkID != cWrapper_ProductID)
        return AAX_CEffectParameters::GetChunk(inChunkID, oChunk);
    IFakeHost* host = GetFakeHost();
    // Without a plug-in the chunk is left exactly as the host passed it, and the call still counts
    // as a success.
    if (!host)
        return AAX_SUCCESS;
    // Goes in as the room available and comes out as the size used; a result below that of an
    // empty payload means that nothing usable was written. The chunk's own size field is updated
    // only after that test, so on failure it still holds the host's figure.
    int size = oChunk->fSize;  // the room the host made
    host->GetState(&size, oChunk->fData);
    if (size < AAX_ChunkSizeForData(4)) {
        CLog::Log(kParametersCategory, kLogError, "GetChunk: the state does not fit the chunk of ", oChunk->fSize,
                  " bytes");
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    }
    oChunk->fSize = size;
    CLog::Log(kParametersCategory, kLogInfo, "GetChunk", " OUT ", uint32_t(inChunkID), " size = ", oChunk->fSize);
    return AAX_SUCCESS;
}

AAX_Result AAXWrapper_Parameters::SetChunk(AAX_CTypeID inChunkID, const AAX_SPlugInChunk* iChunk) {
    // Placed ahead of the null check and the branch on the chunk id, so the flag covers the AAX
    // parameters' chunk as well as the plug-in's state.
    StateLoadingScope loading(*this);
    if (!iChunk)
        return AAX_ERROR_NULL_OBJECT;
    CLog::Log(kParametersCategory, kLogInfo, "SetChunk", " IN ", uint32_t(inChunkID), " size = ", iChunk->fSize);
    if (inChunkID != cWrapper_ProductID)
        return AAX_CEffectParameters::SetChunk(inChunkID, iChunk);
    IFakeHost* host = GetFakeHost();
    // A saved state for an absent plug-in is dropped and reported as a success.
    if (!host)
        return AAX_SUCCESS;
    // A refusal is returned as a size error whatever its cause. This method does not itself bring
    // the mirrors up to date after a load; RefreshParameterValues is what copies the plug-in's
    // values across.
    if (!host->SetState(iChunk->fSize, const_cast<unsigned char*>(iChunk->fData))) {
        CLog::Log(kParametersCategory, kLogError, "SetChunk: chunk ", uint32_t(inChunkID), " of ", iChunk->fSize,
                  " bytes refused");
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    }
    CLog::Log(kParametersCategory, kLogInfo, "SetChunk", " OUT ", uint32_t(inChunkID), " size = ", iChunk->fSize);
    return AAX_SUCCESS;
}
