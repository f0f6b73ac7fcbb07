#include "processor/Kestrion.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Quillon::Processor {

template class SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider, Layer,
                              Layer, MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines, MasterFXBus,
                              engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>>;

namespace {

using P = ProcessorParams;

// Mono modulation destinations of the children's modulation inputs (none: -1).
using Mod = Modulations;
constexpr int32_t kNone = -1;
constexpr uint32_t kGliderTimeDestination = Mod::kGliderDestination;
constexpr uint32_t kArpRateDestination = Mod::kProcessorDestination;
// Layer inputs 16..19: the layer's "Volume", then its last three destinations.
constexpr std::array<std::array<uint32_t, 4>, 2> kLayerDestinations = {
    {{Mod::kLayerAVolumeDestination, Mod::kLayerADestinations + 9, Mod::kLayerADestinations + 10,
      Mod::kLayerADestinations + 11},
     {Mod::kLayerBVolumeDestination, Mod::kLayerBDestinations + 9, Mod::kLayerBDestinations + 10,
      Mod::kLayerBDestinations + 11}}};
// Master-bus inputs 4..45 (0..3 are the two layer mixes): the bus's delay
// destinations (D) and reverb destinations (R) by their place in the group.
constexpr int32_t D(uint32_t k) { return int32_t(Mod::kMasterDelayDestinations + k); }
constexpr int32_t R(uint32_t k) { return int32_t(Mod::kMasterReverbDestinations + k); }
constexpr std::array<int32_t, MasterFXBus::kNumInputs - 4> kMasterBusDestinations = {
    D(8),  R(4),  D(0), R(0),                                                        // 4..7
    kNone, kNone, D(0), D(1), D(2),  D(3), D(4),  kNone, kNone, kNone, D(1),  D(2),  // 8..19
    D(3),  D(4),  D(5), D(6), kNone, D(7), D(1),  D(4),  D(2),  D(3),  kNone,        // 20..30
    kNone, kNone,                                                                    // 31..32
    kNone, kNone, R(0), R(1), R(2),  R(3), kNone, kNone, kNone, kNone, kNone,        // 33..43
    R(1),  R(2)};                                                                    // 44..45

}  // namespace

void Kestrion::DoInitProcessor(uint32_t blockSize, float sampleRate) {
    masterVolume.SetRate(sampleRate);
    masterVolume.UpdateCoefficients();
    const uint32_t padded = dsp::PaddedBlockSize(blockSize);
    masterVolumeGain.assign(padded, 0.0f);

    // Nanoseconds spent on a block, times this, give the share of the block's
    // duration.
    GetCpuLimiter().SetScale(blockSize > 0 ? float(double(sampleRate) / (double(blockSize) * 1e9)) : 0.0f);

    constexpr uint32_t kScratchChannels = 6;  // stereo A, B and C
    scratchStride = padded;
    scratch.assign(size_t(kScratchChannels) * padded, 0.0f);
    const auto channel = [this](uint32_t c) { return scratch.data() + size_t(c) * scratchStride; };
    layerOutputs[0] = {channel(0), channel(1)};
    layerOutputs[1] = {channel(2), channel(3)};
    masterBusOutputs = {channel(4), channel(5)};

    // The modulation buffers the children read, resolved once per Init (the
    // modulation section sized them in its own Init, which ran first).
    const Modulations& mod = GetModulations();
    const auto mono = [&mod](int32_t d) { return d < 0 ? nullptr : mod.GetMonoDestinationBuffer(uint32_t(d)); };
    gliderInputs.fill(nullptr);
    gliderInputs[0] = mono(kGliderTimeDestination);
    arpInputs.fill(nullptr);
    arpInputs[0] = mono(kArpRateDestination);
    for (uint32_t l = 0; l < 2; ++l) {
        // Inputs 0..15 (filter envelope per voice) follow "Layer*_Filter_Env_Poly"
        // in the parameter update that Init's refresh triggers.
        layerInputs[l].fill(nullptr);
        for (uint32_t k = 0; k < kLayerDestinations[l].size(); ++k)
            layerInputs[l][kNumVoices + k] = mono(int32_t(kLayerDestinations[l][k]));
    }
    masterBusInputs[0] = channel(0);
    masterBusInputs[1] = channel(1);
    masterBusInputs[2] = channel(2);
    masterBusInputs[3] = channel(3);
    for (uint32_t i = 0; i < kMasterBusDestinations.size(); ++i)
        masterBusInputs[4 + i] = mono(kMasterBusDestinations[i]);

    // Each part's input table: the engine's inputs, voice after voice, then
    // per voice the amplifier's amplitude signal (the part's amplitude
    // envelope) and its volume modulation (the part's "Volume" destination).
    // A synth voice's "Coarse", "Fine" and five engine-dependent destinations
    // feed their input in each of the voice's four engines; a multi-sample
    // voice's destinations feed the voice player's inputs its engine names.
    static_assert(MultiSampleEngine::kDestinationInputs.size() == kPartDestinations);
    for (uint32_t part = 0; part < kNumParts; ++part) {
        const bool sample = part < kNumMultiSampleParts;
        const float** table = sample ? multiSampleInputs[part].data() : synthInputs[part - 2].data();
        std::fill(table, table + GetPartInputCount(part), nullptr);
        const uint32_t first = kFirstPartDestination[part];
        for (uint32_t v = 0; v < kNumVoices; ++v) {
            if (sample) {
                const float** voice = table + v * MultiSampleEngine::kInputsPerVoice;
                for (uint32_t k = 0; k < MultiSampleEngine::kDestinationInputs.size(); ++k)
                    if (const uint32_t input = MultiSampleEngine::kDestinationInputs[k];
                        input < MultiSampleEngine::kInputsPerVoice)
                        voice[input] = mod.GetVoiceDestinationBuffer(v, first + k);
            } else {
                const float** voice = table + v * SynthEngine::kInputsPerVoice;
                for (uint32_t k = 0; k < EngineVariant::kNumPartDestinations; ++k)
                    for (const uint32_t input : EngineVariant::kDestinationInputs[k])
                        voice[input] = mod.GetVoiceDestinationBuffer(v, first + k);
            }
            const uint32_t amplitude = sample ? MultiSampleEngines::AmplitudeInput(v) : SynthEngines::AmplitudeInput(v);
            table[amplitude] = mod.GetEnvelopeBuffer(kAmplitudeEnvelope[part], v);
            table[amplitude + 1] = mod.GetVoiceDestinationBuffer(v, first + kVolumeDestination[part]);
        }
    }

    InitSmoothers(blockSize, sampleRate);
}

void Kestrion::DoResetProcessor(bool) {
    ClearHeldNotes();
    VoiceHooks::Reset();
    lastVoiceFrequencies.fill(-1.0f);
    ResetAftertouchAndMpe();
    const float decibels = GetOwnParameterValue(P::kMasterVolume);
    masterVolume.Reset(decibels == kMasterVolumeMinDb ? 0.0f : DecibelsToGain(decibels));
}

void Kestrion::OnPresetLoading(bool loading) {
    if (loading) {
        auto& arp = GetArpSeq();
        if (arp.HasNotes())
            arp.RequestReleaseAll();
        return;
    }
    engine::CpuUsageLimiter& limiter = GetCpuLimiter();
    if (limiter.IsEnabled())
        limiter.ClearHistories();
    for (const uint32_t index : {uint32_t(P::kCtrlSustainOnOff), uint32_t(P::kCtrlModWheel)}) {
        const uint32_t id = kFirstProcessorParameterId + index;
        SetParameter(id, 0.0f);
        if (!presetLoading)
            PushValuePacket(id, 0.0f);
    }
}

// After the children's Terminate (the modulation scheduler and the master
// bus's reverb worker): the sample manager's worker. From here on paths are
// refused and nothing counts as loading.
void Kestrion::DoTerminate() {
    sampleManager.StopWorker();
    terminated.store(true, std::memory_order_release);
}

const float* const* Kestrion::GetPartInputTable(uint32_t part) const noexcept {
    if (part >= kNumParts)
        return nullptr;
    return part < 2 ? multiSampleInputs[part].data() : synthInputs[part - 2].data();
}

float Kestrion::GetMultiSampleDestinationBase(MultiSampleEngines& part, uint32_t kind) {
    // Voice-player records 9, 10, 40, the amplifier's "Volume", voice-player
    // records 42, 43, 44, and parameter 4 of the first voice player.
    constexpr uint32_t kRecords[] = {9, 10, 40, MultiSampleEngines::kVolume, 42, 43, 44, 4};
    return kind < 8 ? part.GetParameter(kRecords[kind]) : 0.0f;
}

float Kestrion::GetSynthDestinationBase(SynthEngines& part, uint32_t kind) {
    // The engine variant's "Coarse" and "Fine", the running engine's display
    // values 0..4, the amplifier's "Volume".
    constexpr uint32_t kFirstOscillatorKind = 2;
    constexpr uint32_t kVolumeKind = 7;
    if (kind < kFirstOscillatorKind)
        return part.GetParameter(kind == 0 ? EngineVariant::kCoarse : EngineVariant::kFine);
    if (kind < kVolumeKind)
        return part.GetEngine().GetOscillatorFeedback(kind - kFirstOscillatorKind);
    return kind == kVolumeKind ? part.GetParameter(SynthEngines::kVolume) : 0.0f;
}

}  // namespace Quillon::Processor
