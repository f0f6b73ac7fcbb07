/*
 * Runs one plug-in effect as a host would: builds the context its process procedure reads, creates
 * the effect object and carries data between the two. The constructor turns each registered field
 * into a pointer slot, then creates the effect and lets it fill its fields. Per cycle,
 * PrepareCycle loads the sample count, MIDI and pending packets, RunCycle calls the procedure on
 * the contexts, and FinishCycle moves the transport. Control calls go to the effect, whose packets
 * come back through the controller into PostPacket and reach the context at the next PrepareCycle.
 */
#include "tools/aaxhost/host/HostInstance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quillon::aaxhost {

AAX_Result HostTransport::GetCurrentTempo(double* outTempo) const {
    *outTempo = tempo;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentMeter(int32_t* outNumerator, int32_t* outDenominator) const {
    *outNumerator = meterNumerator;
    *outDenominator = meterDenominator;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::IsTransportPlaying(bool* outIsPlaying) const {
    *outIsPlaying = playing;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentTickPosition(int64_t* outTickPosition) const {
    *outTickPosition = tickPosition;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentNativeSampleLocation(int64_t* outSampleLocation) const {
    *outSampleLocation = samplePosition;
    return AAX_SUCCESS;
}

// Extrapolates from the current position at the current tempo, rounded to the nearest tick; a
// sample before the current one gives an earlier tick. At 120 bpm and 48000 Hz, 480 samples ahead
// is 480 * 120 / (60 * 48000) = 0.02 quarters, or 19200 ticks.
AAX_Result HostTransport::GetCustomTickPosition(int64_t* outTickPosition, int64_t inSampleLocation) const {
    const double quarters = double(inSampleLocation - samplePosition) * tempo / (60.0 * double(sampleRate));
    *outTickPosition = tickPosition + int64_t(std::llround(quarters * double(kTicksPerQuarter)));
    return AAX_SUCCESS;
}

void HostTransport::Advance(int32_t frames, float rate) {
    sampleRate = rate;
    if (!playing)
        return;
    // Ticks come first: the helper measures from samplePosition, so moving that beforehand would
    // make the distance zero and leave the tick position still.
    GetCustomTickPosition(&tickPosition, samplePosition + frames);
    samplePosition += frames;
}

// Both vectors get their full size here. SetPackets writes into buffer_ without resizing it, so
// the pointer stored in stream_ stays valid, and posting never has to allocate on the audio
// thread.
HostMIDINode::HostMIDINode(AAX_EMIDINodeType type, uint32_t capacity, HostTransport* transport)
    : type_(type), buffer_(capacity), transport_(transport) {
    posted_.reserve(capacity);
    stream_.mBuffer = buffer_.data();
}

AAX_Result HostMIDINode::PostMIDIPacket(AAX_CMidiPacket* inPacket) {
    if (!inPacket)
        return AAX_ERROR_NULL_OBJECT;
    // Stopping at the reserved capacity keeps push_back from reallocating; ClearPosted empties the
    // vector but keeps that capacity for the next cycle.
    if (posted_.size() == posted_.capacity())
        return AAX_ERROR_NULL_OBJECT;  // full for this cycle: dropped
    posted_.push_back(*inPacket);
    return AAX_SUCCESS;
}

// Packets beyond the node's capacity are cut off. A count of 0 empties the stream without reading
// the pointer, so packets may then be null.
void HostMIDINode::SetPackets(const AAX_CMidiPacket* packets, uint32_t count) {
    count = std::min<uint32_t>(count, uint32_t(buffer_.size()));
    if (count)
        std::copy(packets, packets + count, buffer_.begin());
    stream_.mBufferSize = count;
}

AAX_Result HostViewContainer::GetModifiers(uint32_t* outModifiers) {
    *outModifiers = 0;
    return AAX_SUCCESS;
}

AAX_Result HostViewContainer::SetViewSize(AAX_Point& inSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(inSize);
    return AAX_SUCCESS;
}

// Shared by the three mouse handlers. A null id is stored as an empty string, since building a
// std::string from null is undefined.
AAX_Result HostViewContainer::Record(const char* kind, AAX_CParamID id, uint32_t modifiers) {
    std::lock_guard<std::mutex> lock(mutex_);
    mouse_.push_back({kind, id ? id : "", modifiers});
    return AAX_SUCCESS;
}

AAX_Result HostViewContainer::HandleParameterMouseDown(AAX_CParamID id, uint32_t m) { return Record("down", id, m); }
AAX_Result HostViewContainer::HandleParameterMouseDrag(AAX_CParamID id, uint32_t m) { return Record("drag", id, m); }
AAX_Result HostViewContainer::HandleParameterMouseUp(AAX_CParamID id, uint32_t m) { return Record("up", id, m); }

// Returns a copy taken under the lock, so the caller can go through it while the view keeps
// recording.
std::vector<AAX_Point> HostViewContainer::Sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
}

std::vector<HostViewContainer::MouseEvent> HostViewContainer::MouseEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mouse_;
}

AAX_Result HostController::GetSampleRate(float* outSampleRate) const {
    *outSampleRate = settings_.sampleRate;
    return AAX_SUCCESS;
}

AAX_Result HostController::GetInputStemFormat(AAX_EStemFormat* outStemFormat) const {
    *outStemFormat = settings_.inputStem;
    return AAX_SUCCESS;
}

AAX_Result HostController::GetOutputStemFormat(AAX_EStemFormat* outStemFormat) const {
    *outStemFormat = settings_.outputStem;
    return AAX_SUCCESS;
}

AAX_Result HostController::GetSignalLatency(int32_t* outSamples) const {
    *outSamples = latency_.load();
    return AAX_SUCCESS;
}

// Only stores the value for GetSignalLatency and Latency to read back; no audio is delayed by it.
AAX_Result HostController::SetSignalLatency(int32_t inNumSamples) {
    latency_.store(inNumSamples);
    return AAX_SUCCESS;
}

AAX_Result HostController::PostPacket(AAX_CFieldIndex inFieldIndex, const void* inPayload, uint32_t inPayloadSize) {
    return instance_.PostPacket(inFieldIndex, inPayload, inPayloadSize);
}

void HostController::Record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// std::to_string prints six decimals, so id "gain" with 0.5 is logged as "update gain 0.500000".
AAX_Result HostController::ParameterUpdated(AAX_CParamID id, double value) {
    Record(std::string("update ") + (id ? id : "") + " " + std::to_string(value));
    return AAX_SUCCESS;
}

AAX_Result HostController::TouchParameter(AAX_CParamID id) {
    Record(std::string("touch ") + (id ? id : ""));
    return AAX_SUCCESS;
}

AAX_Result HostController::ReleaseParameter(AAX_CParamID id) {
    Record(std::string("release ") + (id ? id : ""));
    return AAX_SUCCESS;
}

std::vector<std::string> HostController::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

namespace {
// Takes the low 16 bits of the stem format as its channel count; zero there gives a side with no
// buffers.
int32_t StemChannels(AAX_EStemFormat stem) { return stem & 0xffff; }
}  // namespace

// Every early return sets error_ and leaves effect_ null, which is what Ok tests. The descriptor
// is kept by reference and read again by OpenGUI, so it must outlive the instance.
HostInstance::HostInstance(const HostEffectDescriptor& effect, const InstanceSettings& settings)
    : settings_(settings), controller_(*this, settings), descriptor_(effect) {
    settings_.maxFrames = std::max(settings_.maxFrames, 1);
    sampleRate_ = settings_.sampleRate;
    transport_.sampleRate = settings_.sampleRate;
    if (effect.components.empty() || effect.components.front()->processProcs.empty()) {
        error_ = "the effect has no component with a native process procedure";
        return;
    }
    const HostComponentDescriptor& component = *effect.components.front();
    processProc_ = component.processProcs.front().proc;

    // Starting at -1 gives an empty table when no fields are registered. Indices nobody registered
    // stay null: fields 0 and 3 alone make four slots, with 1 and 2 null.
    AAX_CFieldIndex maxIndex = -1;
    for (const FieldRecord& f : component.fields)
        maxIndex = std::max(maxIndex, f.index);
    fields_.assign(size_t(maxIndex + 1), nullptr);

    // The pointers are collected only after all channel buffers exist, and neither vector is
    // resized afterwards, because the context holds the address of the pointer array and the array
    // holds those of the samples.
    auto makeChannels = [&](int32_t count, std::vector<std::vector<float>>& channels, std::vector<float*>& ptrs) {
        channels.assign(size_t(count), std::vector<float>(size_t(settings_.maxFrames), 0.0f));
        ptrs.clear();
        for (auto& c : channels)
            ptrs.push_back(c.data());
    };
    makeChannels(StemChannels(settings_.inputStem), inputs_, inputPtrs_);
    makeChannels(StemChannels(settings_.outputStem), outputs_, outputPtrs_);

    for (const FieldRecord& f : component.fields) {
        void*& slot = fields_[size_t(f.index)];
        switch (f.kind) {
        case FieldKind::AudioIn: slot = inputPtrs_.data(); break;
        case FieldKind::AudioOut: slot = outputPtrs_.data(); break;
        case FieldKind::BufferLength: slot = &numSamples_; break;
        case FieldKind::SampleRate: slot = &sampleRate_; break;
        case FieldKind::PrivateData: {
            // Rounds the byte size up to whole 64-bit words, which also aligns the block for
            // 8-byte types: 12 bytes become (12 + 7) / 8 = 2 words. make_unique zeroes them.
            privateBlocks_.push_back(std::make_unique<uint64_t[]>((size_t(f.size) + 7) / 8));
            slot = privateBlocks_.back().get();
            break;
        }
        case FieldKind::DataInPort: {
            auto port = std::make_unique<Port>();
            port->field = f.index;
            port->block = std::make_unique<int32_t>(0);
            slot = port->block.get();
            ports_.push_back(std::move(port));
            break;
        }
        case FieldKind::MIDINode: {
            midiNodes_.push_back(std::make_unique<HostMIDINode>(AAX_EMIDINodeType(f.option), settings_.maxMidiPackets,
                                                                &transport_));
            // The slot is a void pointer that the procedure reads back as AAX_IMIDINode, so the
            // cast to that base has to happen before the type is lost.
            slot = static_cast<AAX_IMIDINode*>(midiNodes_.back().get());
            break;
        }
        }
    }

    auto create = reinterpret_cast<AAX_CreateEffectParametersProc>(effect.ProcPtr(kAAX_ProcPtrID_Create_EffectParameters));
    if (!create) {
        error_ = "the effect registers no create procedure 0";
        return;
    }
    effect_ = create();
    if (!effect_) {
        error_ = "create procedure 0 gave no object";
        return;
    }
    // The ports already exist at this point, so packets the effect posts while initialising find
    // their field. They wait as pending and replace the block's contents at the first
    // PrepareCycle.
    effect_->Initialize(&controller_);
    // The effect sets the starting contents of its own blocks, once it is initialised and before
    // it generates coefficients. Data-in ports are given as 4 bytes, the size of their block,
    // whatever packet size was registered.
    for (const FieldRecord& f : component.fields)
        if (f.kind == FieldKind::PrivateData || f.kind == FieldKind::DataInPort)
            effect_->ResetFieldData(f.index, fields_[size_t(f.index)],
                                    uint32_t(f.kind == FieldKind::PrivateData ? f.size : int32_t(sizeof(int32_t))));
    effect_->GenerateCoefficients();
}

// The view goes first because it was initialised with a pointer to the effect. The controller is a
// member, so it is still alive while the effect uninitialises.
HostInstance::~HostInstance() {
    CloseGUI();
    if (effect_) {
        effect_->Uninitialize();
        delete effect_;
    }
}

// Gives the first node of that type, still owned by the instance, or null if there is none.
HostMIDINode* HostInstance::MIDINode(AAX_EMIDINodeType type) const {
    for (const auto& n : midiNodes_)
        if (n->Type() == type)
            return n.get();
    return nullptr;
}

// Accepts 1 to 4 bytes; a shorter payload leaves the remaining bytes of the word zero. Each port
// holds one pending word, so of two packets posted between cycles only the later one arrives.
AAX_Result HostInstance::PostPacket(AAX_CFieldIndex field, const void* payload, uint32_t size) {
    for (auto& p : ports_)
        if (p->field == field) {
            if (!payload || size == 0 || size > sizeof(int32_t))
                return AAX_ERROR_NULL_OBJECT;
            int32_t value = 0;
            std::memcpy(&value, payload, size);
            p->pending.store(value, std::memory_order_relaxed);
            // The release store pairs with the acquire exchange in PrepareCycle: an audio thread
            // that sees the flag also sees the value stored before it.
            p->hasPending.store(true, std::memory_order_release);
            return AAX_SUCCESS;
        }
    return AAX_ERROR_INVALID_FIELD_INDEX;
}

void HostInstance::PrepareCycle(int32_t frames, const AAX_CMidiPacket* midi, uint32_t midiCount) {
    numSamples_ = std::clamp(frames, 0, settings_.maxFrames);
    sampleRate_ = settings_.sampleRate;
    // The flag is cleared before the value is read. A post landing between the two is either
    // picked up now or delivered next cycle, because it sets the flag again. Without a new packet
    // the block keeps its last value.
    for (auto& p : ports_)
        if (p->hasPending.exchange(false, std::memory_order_acquire))
            *p->block = p->pending.load(std::memory_order_relaxed);
    // Every local input node gets the same packets, while posted packets are cleared on all nodes,
    // so read Posted before preparing the next cycle.
    for (auto& n : midiNodes_) {
        if (n->Type() == AAX_eMIDINodeType_LocalInput)
            n->SetPackets(midi, midiCount);
        n->ClearPosted();
    }
}

// Uses the clamped count from PrepareCycle: with maxFrames 1024, a request for 2000 frames
// advances the transport by 1024.
void HostInstance::FinishCycle() { transport_.Advance(numSamples_, settings_.sampleRate); }

// Coefficients are generated even if the update fails, but the update's result is what the caller
// gets. Packets posted meanwhile take effect at the next PrepareCycle.
AAX_Result HostInstance::SetParameter(const std::string& id, double value) {
    if (!effect_)
        return AAX_ERROR_NULL_OBJECT;
    const AAX_Result result = effect_->UpdateParameterNormalizedValue(id.c_str(), value, AAX_eUpdateSource_Parameter);
    effect_->GenerateCoefficients();
    return result;
}

AAX_Result HostInstance::Notify(AAX_CTypeID notification) {
    return effect_ ? effect_->NotificationReceived(notification, nullptr, 0) : AAX_ERROR_NULL_OBJECT;
}

AAX_Result HostInstance::SaveChunk(AAX_CTypeID id, std::vector<unsigned char>& bytes) {
    if (!effect_)
        return AAX_ERROR_NULL_OBJECT;
    uint32_t size = 0;
    if (AAX_Result r = effect_->GetChunkSize(id, &size); r != AAX_SUCCESS)
        return r;
    // A reported size below the header is raised to it, so that fSize and the other header fields
    // lie inside the buffer.
    size = std::max<uint32_t>(size, uint32_t(AAX_ChunkSizeForData(0)));
    std::vector<unsigned char> buffer(size + 1, 0);  // fData has at least one byte
    auto* chunk = reinterpret_cast<AAX_SPlugInChunk*>(buffer.data());
    chunk->fSize = int32_t(size);
    if (AAX_Result r = effect_->GetChunk(id, chunk); r != AAX_SUCCESS)
        return r;
    // The effect may shrink fSize but not claim less than a header or more than it was offered.
    // The buffer is then trimmed to fSize, dropping the extra byte; on any error the caller's
    // bytes stay untouched.
    if (chunk->fSize < AAX_ChunkSizeForData(0) || uint32_t(chunk->fSize) > size)
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    buffer.resize(size_t(chunk->fSize));
    bytes = std::move(buffer);
    return AAX_SUCCESS;
}

AAX_Result HostInstance::LoadChunk(AAX_CTypeID id, const std::vector<unsigned char>& bytes) {
    if (!effect_)
        return AAX_ERROR_NULL_OBJECT;
    if (bytes.size() < size_t(AAX_ChunkSizeForData(0)))
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    // SetChunk receives a private copy with one spare byte, for the same reason as in SaveChunk.
    // Bytes beyond the size in the header are accepted.
    std::vector<unsigned char> buffer(bytes);
    buffer.push_back(0);
    auto* chunk = reinterpret_cast<AAX_SPlugInChunk*>(buffer.data());
    if (chunk->fSize < AAX_ChunkSizeForData(0) || size_t(chunk->fSize) > bytes.size())
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    return effect_->SetChunk(id, chunk);
}

// Opening an open view does nothing. If the view refuses the container, that error is returned but
// the view still exists until CloseGUI.
AAX_Result HostInstance::OpenGUI() {
    if (gui_)
        return AAX_SUCCESS;
    auto create = reinterpret_cast<AAX_CreateEffectGUIProc>(descriptor_.ProcPtr(kAAX_ProcPtrID_Create_EffectGUI));
    if (!create || !effect_)
        return AAX_ERROR_NULL_OBJECT;
    gui_ = create();
    if (!gui_)
        return AAX_ERROR_NULL_OBJECT;
    gui_->Initialize(effect_);
    return gui_->SetViewContainer(&view_);
}

AAX_Result HostInstance::CloseGUI() {
    if (!gui_)
        return AAX_SUCCESS;
    // Undoes OpenGUI in reverse: the container is withdrawn before the view is uninitialised and
    // deleted. Clearing gui_ makes a second call harmless, which the destructor relies on.
    gui_->SetViewContainer(nullptr);
    gui_->Uninitialize();
    delete gui_;
    gui_ = nullptr;
    return AAX_SUCCESS;
}

AAX_Result HostInstance::TimerWakeup() { return gui_ ? gui_->TimerWakeup() : AAX_ERROR_NULL_OBJECT; }

AAX_Result HostInstance::GetViewSize(AAX_Point* size) { return gui_ ? gui_->GetViewSize(size) : AAX_ERROR_NULL_OBJECT; }

std::vector<std::string> HostInstance::ParameterIDs() const {
    std::vector<std::string> ids;
    int32_t count = 0;
    if (!effect_ || effect_->GetNumberOfParameters(&count) != AAX_SUCCESS)
        return ids;
    // Parameters whose id can't be read are skipped, so a position in the result need not equal
    // the parameter's index.
    for (int32_t i = 0; i < count; ++i) {
        char id[64] = {};
        if (effect_->GetParameterIDFromIndex(i, id, int32_t(sizeof id)) == AAX_SUCCESS)
            ids.emplace_back(id);
    }
    return ids;
}

// The context list lives on the stack to avoid allocating. The procedure gets the first entry and
// one past the last: three instances fill contexts[0] to contexts[2] and end at contexts + 3.
// Instances past the limit are not run, and nothing is called for a null procedure or an empty
// list.
void RunCycle(AAX_CProcessProc proc, HostInstance* const* instances, size_t count) {
    void* contexts[kMaxInstancesPerCycle];
    count = std::min(count, kMaxInstancesPerCycle);
    for (size_t i = 0; i < count; ++i)
        contexts[i] = instances[i]->Context();
    if (proc && count)
        proc(contexts, contexts + count);
}

}  // namespace Quillon::aaxhost
