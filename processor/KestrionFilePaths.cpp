// Byte-valued parameters (file paths, part routing) and the load hand-over
// between the host, the loader threads and the audio side.
#include <algorithm>
#include <array>
#include <exception>

#include "log/Log.h"
#include "processor/Kestrion.h"

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;

constexpr const char* kCategory = "audio_engine";
constexpr uint32_t kFirstId = Kestrion::kFirstProcessorParameterId;
constexpr uint32_t kFirstMicrophoneId = kFirstId + P::kMultiSample1Mic1FilePath;  // 20124
constexpr uint32_t kLastMicrophoneId = kFirstId + P::kMultiSample2Mic2FilePath;   // 20127
constexpr uint32_t kFirstWavetableId = kFirstId + P::kSynth1WavetableFilePath;    // 20128
constexpr uint32_t kFirstSampleId = kFirstId + P::kSynth1SampleFilePath1;         // 20130
constexpr uint32_t kImpulseResponseId = kFirstId + P::kImpulseResponseFilePath;   // 20142
constexpr uint32_t kRoutingId = kFirstId + P::kLayerPartsRouting;                 // 20143
// Editor blobs the host may write back: accepted, nothing stored.
constexpr uint32_t kAcceptedBlobIds[] = {kFirstId + P::kSynth1GrainsFeedback, kFirstId + P::kSynth2GrainsFeedback,
                                         kFirstId + P::kFeedbackBigChunk,     kFirstId + P::kVisualizersFeedbacks,
                                         kFirstId + P::kAssignedSources,      kFirstId + P::kAssignedDestinations};

// "LayerPartsRouting" in its mailbox word: the four bytes, then this flag.
constexpr uint64_t kFreshRouting = uint64_t(1) << 32;

constexpr uint32_t kSustainController = 64;
// Macro flags the processor publishes (controllers 257, 280, 281, 282).
constexpr uint32_t kRandStartMacro = 0;
constexpr uint32_t kReleaseSamplesMacro = 23;
constexpr uint32_t kTremoloRateMacro = 24;
constexpr uint32_t kTremoloDepthMacro = 25;

// A part's voice face; a part type without one fails to compile here.
ILayerPart* LayerPartOf(ILayerPart& part) noexcept { return &part; }

// Loaded in the full or the light bank with more than one channel.
bool IsStereo(const SFZMaster& master, uint32_t m) noexcept {
    for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
        if (master.GetLoadState(bank, m) == SFZMaster::kLoaded && master.GetInstrumentInfo(bank, m).channels > 1)
            return true;
    return false;
}

}  // namespace

// The routing's matrix switches go to the modulation section's matrix.
class Kestrion::RoutingMatrix final : public PartRouting::IMatrix {
public:
    explicit RoutingMatrix(Modulations& m) : modulations(m) {}
    void SetMatrixParameter(uint32_t index, float value) override { modulations.SetMatrixParameter(index, value); }

private:
    Modulations& modulations;
};

std::array<PartReference, PartRouting::kNumParts> Kestrion::MakePartReferences() noexcept {
    std::array<PartReference, PartRouting::kNumParts> parts{};
    parts[0].part = LayerPartOf(GetMultiSamplePart(0));
    parts[1].part = LayerPartOf(GetMultiSamplePart(1));
    parts[2].part = LayerPartOf(GetSynthPart(0));
    parts[3].part = LayerPartOf(GetSynthPart(1));
    for (uint32_t p = 0; p < PartRouting::kNumParts; ++p) {
        parts[p].inputs = GetPartInputTable(p);
        parts[p].numInputs = GetPartInputCount(p);
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Byte values

bool Kestrion::SetParameterBlob(uint32_t id, const void* data, uint32_t* size) {
    if (size == nullptr || (data == nullptr && *size > 0))
        return false;
    const bool path = (id >= kFirstMicrophoneId && id <= kLastMicrophoneId) ||
                      (id >= kFirstWavetableId && id < kFirstWavetableId + kNumSynthParts) ||
                      (id >= kFirstSampleId && id < kFirstSampleId + kNumSampleSlots) || id == kImpulseResponseId;
    if (path && IsTerminated()) {
        // Its loader may be stopped and no block runs after Terminate: a load
        // could never finish, and the busy query would stay true.
        CLog::Log(kCategory, kLogWarning, "SetParameterBlob(", id, "): path refused, the processor is terminated");
        return false;
    }
    try {
        if (id >= kFirstMicrophoneId && id <= kLastMicrophoneId)
            return SetMicrophonePath(id, data, size);
        if (id >= kFirstWavetableId && id < kFirstWavetableId + kNumSynthParts)
            return SetWavetablePath(id - kFirstWavetableId, data, size);
        if (id >= kFirstSampleId && id < kFirstSampleId + kNumSampleSlots)
            return SetSamplePath(id - kFirstSampleId, data, size);
        if (id == kImpulseResponseId)
            return SetImpulseResponsePath(data, size);
    } catch (const std::exception& e) {
        // Nothing above is expected to throw; an exception must still not
        // cross the library boundary into the host.
        CLog::Log(kCategory, kLogError, "SetParameterBlob(", id, ") failed: ", e.what());
        return false;
    }
    if (id == kRoutingId) {
        if (*size != PartRouting::kNumParts || !PartRouting::IsValid(static_cast<const uint8_t*>(data)))
            return false;
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint64_t packed = kFreshRouting;
        for (uint32_t k = 0; k < PartRouting::kNumParts; ++k)
            packed |= uint64_t(bytes[k]) << (8 * k);
        routingRequest.store(packed, std::memory_order_release);
        return true;
    }
    for (const uint32_t accepted : kAcceptedBlobIds)
        if (id == accepted)
            return true;
    return false;
}

bool Kestrion::SetMicrophonePath(uint32_t id, const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes)
        return false;  // the size is left as it was for microphone paths
    // As the master stores it: backslashes become slashes.
    std::array<char, kMaxPathBytes> bytes{};
    if (*size > 0)
        std::replace_copy(static_cast<const char*>(data), static_cast<const char*>(data) + *size, bytes.begin(), '\\',
                          '/');
    engine::SamplePath path;
    path.Assign(bytes.data(), *size);
    PostPath(microphoneRequests[id - kFirstMicrophoneId], postedMicrophonePaths[id - kFirstMicrophoneId], path);
    return true;
}

// Host side: the newest path for one mailbox, unless it is the one posted
// last (a path set again starts nothing, and nothing waits to be taken).
void Kestrion::PostPath(engine::PathMailbox& mailbox, engine::SamplePath& lastPosted, const engine::SamplePath& path) {
    const std::lock_guard<std::mutex> lock(hostByteValueLock);
    if (path == lastPosted)
        return;
    lastPosted = path;
    mailbox.Post(path);
}

bool Kestrion::SetWavetablePath(uint32_t part, const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes) {
        *size = kMaxPathBytes;
        return false;
    }
    engine::SamplePath path;
    path.Assign(data, *size);
    PostPath(wavetables[part].requests, postedWavetablePaths[part], path);
    return true;
}

bool Kestrion::SetSamplePath(uint32_t slot, const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes) {
        *size = kMaxPathBytes;
        return false;
    }
    return sampleManager.RequestSample(slot, data, *size);
}

bool Kestrion::SetImpulseResponsePath(const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes) {
        *size = kMaxPathBytes;
        return false;
    }
    // Not forced (an unchanged path builds nothing), cross-faded, for the rate
    // in force (0 before the first Init, which then builds it).
    return GetConvolutionReverb().SetImpulseResponse(static_cast<const char*>(data), *size, false, true,
                                                     currentSampleRate.load(std::memory_order_acquire));
}

// The paths first (each as the host's SetSamplePath or path change would have
// applied it), then the routing.
void Kestrion::TakeHostByteValues() noexcept {
    for (uint32_t i = 0; i < microphoneRequests.size(); ++i) {
        const engine::SamplePath* path = microphoneRequests[i].Take();
        if (!path)
            continue;
        const uint32_t part = i / SFZMaster::kNumMicrophones;
        const uint32_t microphone = i % SFZMaster::kNumMicrophones;
        if (microphone == 0)
            playableKeyRanges[part].valid = 0;
        GetSfzMaster(part).SetSamplePath(path->Size(), path->Data(), microphone);
    }
    for (WavetableSlot& slot : wavetables) {
        const engine::SamplePath* path = slot.requests.Take();
        if (!path || *path == slot.path)
            continue;
        slot.path = *path;
        slot.pathChanged.store(1, std::memory_order_release);
    }
    const uint64_t routing = routingRequest.exchange(0, std::memory_order_acquire);
    if ((routing & kFreshRouting) != 0) {
        uint8_t bytes[PartRouting::kNumParts];
        for (uint32_t k = 0; k < PartRouting::kNumParts; ++k)
            bytes[k] = uint8_t(routing >> (8 * k));
        SetPartsRouting(bytes);
    }
}

// ---------------------------------------------------------------------------
// Part routing

bool Kestrion::SetPartsRouting(const uint8_t routing[PartRouting::kNumParts]) {
    if (!partRouting.Place(routing))
        return false;
    // The vibrato and tremolo switches follow their parts into the new slots.
    UpdateVibratoActivations();
    UpdateTremoloActivations();
    const uint8_t layerA[2] = {routing[0], routing[1]};
    const uint8_t layerB[2] = {routing[2], routing[3]};
    UpdateLayerSourceActivations(PartRouting::kLayerASource, layerA);
    UpdateLayerSourceActivations(PartRouting::kLayerBSource, layerB);
    return true;
}

void Kestrion::UpdateLayerSourceActivations(uint32_t source, const uint8_t parts[2]) {
    RoutingMatrix matrix(GetModulations());
    PartRouting::UpdateLayerSourceActivations(matrix, source, parts);
}

// ---------------------------------------------------------------------------
// Load hand-over

void Kestrion::DrainCommands() {
    if (draining.exchange(1, std::memory_order_acquire) != 0)
        return;  // another thread drains: the work is done there
    TakeHostByteValues();
    // Samples: finished loads in, each changed slot to the granular
    // oscillators of the 16 voices of its synth part (voice 0 first; a null
    // sample empties the slot), replaced samples released, new loads out.
    changedSampleSlots.clear();
    sampleManager.Drain([this](unsigned slot, const dsp::SmartSampleData* sample) {
        if (changedSampleSlots.size() < changedSampleSlots.capacity())
            changedSampleSlots.push_back(slot);
        PublishSampleSlot(slot, sample);
    });
    DrainWavetables();
    DrainMultiSampleParts();
    draining.store(0, std::memory_order_release);
}

void Kestrion::PublishSampleSlot(uint32_t slot, const dsp::SmartSampleData* sample) noexcept {
    constexpr uint32_t kSlotsPerPart = dsp::SampleGranularOsc::kNumSlots;
    SynthEngine& engine = GetSynthPart(slot < kSlotsPerPart ? 0 : 1).GetEngine();
    for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
        engine.GetVoice(v).GetGranular().SetSlotSample(sample, slot % kSlotsPerPart);
}

void Kestrion::DrainWavetables() noexcept {
    for (uint32_t part = 0; part < kNumSynthParts; ++part) {
        WavetableSlot& slot = wavetables[part];
        WavetableLoader& loader = slot.loader;
        if (slot.loadRequested.load(std::memory_order_relaxed) != 0 && loader.IsIdle() && !loader.IsReleasePending()) {
            // A load that produced no table leaves the voices on the one they
            // play; the request is complete all the same. The loader's thread
            // frees the table it gets back.
            if (!loader.GetResult().empty()) {
                slot.current.swap(loader.GetResult());
                if (!loader.GetResult().empty())
                    loader.SetReleasePending(true);
                GetSynthPart(part).GetEngine().SetWavetable(slot.current.data(), slot.current.size(), true);
                ++slot.installs;
            }
            slot.loadRequested.store(0, std::memory_order_release);
        }
        if (slot.pathChanged.load(std::memory_order_acquire) != 0 &&
            slot.loadRequested.load(std::memory_order_relaxed) == 0 && loader.IsIdle()) {
            loader.SetPath(slot.path);
            // Requested before the path-changed flag goes, so IsLoading never
            // reads both clear in between.
            slot.loadRequested.store(1, std::memory_order_release);
            slot.pathChanged.store(0, std::memory_order_release);
            loader.RequestLoad();
        }
    }
}

void Kestrion::DrainMultiSampleParts() noexcept {
    const float sustain = GetOwnParameterValue(P::kCtrlSustainOnOff);
    bool anyLoading = false;
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p) {
        SFZMaster& master = GetSfzMaster(p);
        master.RequestPendingLoads();
        const bool loading = master.IsLoading();
        anyLoading = anyLoading || loading;

        dsp::ModuleParam& isLoading = OwnParam(p == 0 ? P::kMultiSample1IsLoading : P::kMultiSample2IsLoading);
        const float previous = isLoading.PeekValue();
        isLoading.StorePlain(loading ? 1.0f : 0.0f);
        if (!loading && previous > 0.0f) {
            RecomputePlayableNotes(p);
            if (!presetLoading)
                PushBlobPacket(kPlayableNotesId + p, kNumKeys, playableNotes[p].data());
        }

        const auto flag = [](bool on) { return on ? 1.0f : 0.0f; };
        OwnParam(P::kMultiSample1RandStartDefined + p)
            .StorePlain(flag(master.IsMacroPresent(kRandStartMacro)));
        OwnParam(P::kMultiSample1HasReleaseSamples + p)
            .StorePlain(flag(master.IsMacroPresent(kReleaseSamplesMacro)));
        const uint32_t stereo = p == 0 ? P::kMultiSample1Mic1IsStereo : P::kMultiSample2Mic1IsStereo;
        OwnParam(stereo).StorePlain(flag(IsStereo(master, 0)));
        OwnParam(stereo + 1).StorePlain(flag(IsStereo(master, 1)));

        // Sustain reaches every loaded slot in both banks, notes or not.
        for (uint32_t m = 0; m < SFZMaster::kNumMicrophones; ++m) {
            if (!master.IsMicrophoneLoaded(m))
                continue;
            SfzPlayerSetVoiceCC(master.GetKitPlayer(SFZMaster::kFullBank, m), kSfzAllVoices, kSustainController, sustain);
            SfzPlayerSetVoiceCC(master.GetKitPlayer(SFZMaster::kLightBank, m), kSfzAllVoices, kSustainController,
                                sustain);
        }

        OwnParam(P::kMultiSample1TremoloRateDefined + p)
            .StorePlain(flag(master.IsMacroPresent(kTremoloRateMacro)));
        OwnParam(P::kMultiSample1TremoloDepthDefined + p)
            .StorePlain(flag(master.IsMacroPresent(kTremoloDepthMacro)));
    }
    multiSampleLoadSeen.store(anyLoading, std::memory_order_release);
}

void Kestrion::RecomputePlayableNotes(uint32_t part) noexcept {
    PlayableNotes& notes = playableNotes[part];
    notes.fill(0);
    const SFZMaster& master = GetSfzMaster(part);
    for (uint32_t m = 0; m < SFZMaster::kNumMicrophones; ++m) {
        uint32_t bank = SFZMaster::kFullBank;
        if (master.GetLoadState(bank, m) != SFZMaster::kLoaded)
            bank = SFZMaster::kLightBank;
        if (master.GetLoadState(bank, m) != SFZMaster::kLoaded)
            continue;
        const SFZMaster::KeyMap& keyMap = master.GetKeyMap(bank, m);
        for (uint32_t k = 0; k < kNumKeys; ++k)
            notes[k] = uint8_t(notes[k] + (keyMap[k] == 1 ? 1 : 0));
    }
}

bool Kestrion::HasHandOverWork() const noexcept {
    return (routingRequest.load(std::memory_order_acquire) & kFreshRouting) != 0 ||
           multiSampleLoadSeen.load(std::memory_order_acquire) || IsLoading();
}

bool Kestrion::IsLoading() const noexcept {
    if (IsTerminated())
        return false;
    for (const WavetableSlot& slot : wavetables)
        if (slot.requests.HasFresh() || slot.pathChanged.load(std::memory_order_acquire) != 0 ||
            slot.loadRequested.load(std::memory_order_acquire) != 0)
            return true;
    for (const engine::PathMailbox& request : microphoneRequests)
        if (request.HasFresh())
            return true;
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p)
        if (GetSfzMaster(p).IsLoading())
            return true;
    // An impulse response requested or being built (one built and waiting
    // for the reverb to run is done).
    if (GetConvolutionReverb().IsLoading())
        return true;
    return sampleManager.IsLoading();
}

}  // namespace Quillon::Processor
