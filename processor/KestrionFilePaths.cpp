// Byte-valued parameters (file paths, part routing) and the load hand-over
// between the host, the loader threads and the audio side.
#include <exception>
#include <type_traits>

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

constexpr uint32_t kSustainController = 64;
constexpr uint32_t kRandStartController = 257;
constexpr uint32_t kReleaseSamplesController = 280;
constexpr uint32_t kTremoloRateController = 281;
constexpr uint32_t kTremoloDepthController = 282;

// A part's voice face, when its type has one (the stand-ins of the parts may
// not).
template <class Part>
ILayerPart* LayerPartOf(Part& part) noexcept {
    if constexpr (std::is_base_of_v<ILayerPart, Part>)
        return &part;
    else
        return nullptr;
}

// Whether any slot loaded in either bank has a label for the controller.
bool HasControllerLabel(const SFZMaster& master, uint32_t controller) noexcept {
    const uint32_t k = controller - SFZMaster::kFirstLabelledController;
    for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
        for (uint32_t m = 0; m < SFZMaster::kNumMicrophones; ++m)
            if (master.GetLoadState(bank, m) == SFZMaster::kLoaded &&
                master.GetInstrumentInfo(bank, m).controllerLabels[k] != 0)
                return true;
    return false;
}

// Loaded in the full or the light bank with at least two channels.
bool IsStereo(const SFZMaster& master, uint32_t m) noexcept {
    for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
        if (master.GetLoadState(bank, m) == SFZMaster::kLoaded && master.GetInstrumentInfo(bank, m).channels >= 2)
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
    if (id == kRoutingId)
        return *size == PartRouting::kNumParts && SetPartsRouting(static_cast<const uint8_t*>(data));
    for (const uint32_t accepted : kAcceptedBlobIds)
        if (id == accepted)
            return true;
    return false;
}

bool Kestrion::SetMicrophonePath(uint32_t id, const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes)
        return false;  // the size is left as it was for microphone paths
    const uint32_t part = (id - kFirstMicrophoneId) / SFZMaster::kNumMicrophones;
    const uint32_t microphone = id & 1u;
    if (microphone == 0)
        playableKeyRanges[part].valid = 0;
    return GetSfzMaster(part).SetSamplePath(*size, static_cast<const char*>(data), microphone);
}

bool Kestrion::SetWavetablePath(uint32_t part, const void* data, uint32_t* size) {
    if (*size > kMaxPathBytes) {
        *size = kMaxPathBytes;
        return false;
    }
    engine::SamplePath path;
    path.Assign(data, *size);
    WavetableSlot& slot = wavetables[part];
    if (path == slot.path)
        return true;
    slot.path = path;
    slot.pathChanged.store(1, std::memory_order_release);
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
    dsp::ConvolutionReverb& reverb = GetConvolutionReverb();
    return reverb.SetImpulseResponse(static_cast<const char*>(data), *size, 0, 1, reverb.GetHeldValue());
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
    // Samples: finished loads in, the changed slots to the granular
    // oscillators (which come with the synth engine), replaced samples
    // released, new loads out.
    changedSampleSlots.clear();
    sampleManager.Drain([this](unsigned slot, const dsp::SmartSampleData*) {
        if (changedSampleSlots.size() < changedSampleSlots.capacity())
            changedSampleSlots.push_back(slot);
    });
    DrainWavetables();
    DrainMultiSampleParts();
    // The convolution reverb takes its finished responses here while it is a
    // stand-in; the real one does so in its own processing.
    GetConvolutionReverb().ApplyPendingResponses();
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
                GetSynthPart(part).SetWavetable(slot.current.data(), uint32_t(slot.current.size()));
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
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p) {
        SFZMaster& master = GetSfzMaster(p);
        master.RequestPendingLoads();
        const bool loading = master.IsLoading();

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
            .StorePlain(flag(HasControllerLabel(master, kRandStartController)));
        OwnParam(P::kMultiSample1HasReleaseSamples + p)
            .StorePlain(flag(HasControllerLabel(master, kReleaseSamplesController)));
        const uint32_t stereo = p == 0 ? P::kMultiSample1Mic1IsStereo : P::kMultiSample2Mic1IsStereo;
        OwnParam(stereo).StorePlain(flag(IsStereo(master, 0)));
        OwnParam(stereo + 1).StorePlain(flag(IsStereo(master, 1)));

        // Sustain reaches every loaded slot in both banks, notes or not.
        for (uint32_t m = 0; m < SFZMaster::kNumMicrophones; ++m) {
            if (!master.IsMicrophoneLoaded(m))
                continue;
            SfzPlayerSetVoiceCC(master.GetPlayer(SFZMaster::kFullBank, m), kAllVoices, kSustainController, sustain);
            SfzPlayerSetVoiceCC(master.GetPlayer(SFZMaster::kLightBank, m), kAllVoices, kSustainController, sustain);
        }

        OwnParam(P::kMultiSample1TremoloRateDefined + p)
            .StorePlain(flag(HasControllerLabel(master, kTremoloRateController)));
        OwnParam(P::kMultiSample1TremoloDepthDefined + p)
            .StorePlain(flag(HasControllerLabel(master, kTremoloDepthController)));
    }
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
        const auto& keyMap = master.GetInstrumentInfo(bank, m).keyMap;
        for (uint32_t k = 0; k < kNumKeys; ++k)
            notes[k] = uint8_t(notes[k] + (keyMap[k] == 1 ? 1 : 0));
    }
}

bool Kestrion::IsLoading() const noexcept {
    for (const WavetableSlot& slot : wavetables)
        if (slot.pathChanged.load(std::memory_order_acquire) != 0 ||
            slot.loadRequested.load(std::memory_order_acquire) != 0)
            return true;
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p)
        if (GetSfzMaster(p).IsLoading())
            return true;
    return sampleManager.IsLoading();
}

}  // namespace Quillon::Processor
