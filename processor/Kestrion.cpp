#include "processor/Kestrion.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Quillon::Processor {

template class SynthProcessor<kMaxOutputValuePackets, kMaxOutputBlobPackets, true, Modulations, KestrionGlider, Layer,
                              Layer, MultiSampleEngines, MultiSampleEngines, SynthEngines, SynthEngines, MasterFXBus,
                              engine::ChordGenerator, engine::ArpSeq<16>, dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>>;

namespace {

using P = ProcessorParams;
using Arp = engine::ArpSeq<16>;

// Knob mapping kinds of the records the processor redefines.
constexpr uint32_t kLinearMapping = 1;
constexpr uint32_t kExponentialMapping = 4;
// Glider "Time": seconds 0..10, exponential with curve 4.4.
constexpr float kGlideTimeMax = 10.0f;
constexpr float kGlideTimeCurve = 4.4f;
// Arpeggiator clock: free rate 0.4666..40 Hz (exponential, curve 2), swing
// 50..75 %, five synced rate types.
constexpr float kArpRateMin = 0.4666f;
constexpr float kArpRateMax = 40.0f;
constexpr float kArpRateCurve = 2.0f;
constexpr float kArpSwingMin = 50.0f;
constexpr float kArpSwingMax = 75.0f;
constexpr uint32_t kArpSyncedRateTypes = 5;

void ClearChannels(float* const* channels, uint32_t count, uint32_t frames) noexcept {
    if (!channels)
        return;
    for (uint32_t c = 0; c < count; ++c)
        if (channels[c])
            std::memset(channels[c], 0, sizeof(float) * frames);
}

} // namespace

Kestrion::Kestrion()
    : KestrionTree(MakeProcessorRecordsHead(), MakeProcessorRecordsTail(),
                   dsp::ChildArgs(),                    // modulation section, no name
                   dsp::ChildArgs(),                    // "Glider"
                   dsp::ChildArgs("LayerA", 0), dsp::ChildArgs("LayerB", 1), "MultiSample1", "MultiSample2",
                   "Synth1", "Synth2", "MasterFX", "ChordGenerator",
                   dsp::ChildArgs("ArpSeq", static_cast<engine::ArpSeq<16>::INoteHelper*>(this)), "MasterVuL",
                   "MasterVuR"),
      sampleManager(CreateSampleCipherFromSetting()) {
    lastVoiceFrequencies.fill(-1.0f);
    chordQueue.Clear();
    arpQueue.Clear();
    ApplyConstructionSettings();
}

Kestrion::~Kestrion() {
    // The render workers may run jobs on anything below; they go first. The
    // members follow: the sample manager joins its worker, then releases the
    // cipher.
    StopWorkers();
}

void Kestrion::SetLinks(uint32_t index, std::initializer_list<uint32_t> ids) {
    additional.links[index].clear();
    for (const uint32_t id : ids)
        LinkParameter(index, id);
}

// Values and links the construction fixes, in this order: the glider's
// switches, then the links and redefinitions of the processor-level records.
void Kestrion::ApplyConstructionSettings() {
    KestrionGlider& glider = GetGlider();
    glider.SetParameter(KestrionGlider::kContinuousTuning, 1.0f);
    glider.SetParameter(KestrionGlider::kStartFromLastTarget, 0.0f);

    SetLinks(P::kCtrlModWheel, {FirstChildId(kModulations) + Modulations::kModwheel});
    glider.RedefineParameter(KestrionGlider::kTime, kExponentialMapping, false, 0.0f, kGlideTimeMax, kGlideTimeCurve,
                             0.0f);
    glider.SetParameterPlain(KestrionGlider::kSpeed, 0.0f);
    glider.SetParameterPlain(KestrionGlider::kOn, 1.0f);
    SetLinks(P::kMtsRetuningMode, {FirstChildId(kGlider) + KestrionGlider::kContinuousTuning});

    // The arpeggiator's clock records; the real clock also takes kArpSyncRates
    // as its tempo-sync table.
    auto& arp = GetArpSeq();
    arp.RedefineParameter(Arp::kRateUnSynced, kExponentialMapping, false, kArpRateMin, kArpRateMax, kArpRateCurve,
                          0.0f);
    arp.RedefineParameter(Arp::kSwing, kLinearMapping, false, kArpSwingMin, kArpSwingMax, 1.0f, 0.0f);
    arp.SetParameterStepCount(Arp::kRateSyncedType, kArpSyncedRateTypes, 0.0f);
    SetLinks(P::kCtrlSustainOnOff, {FirstChildId(kArpSeq) + Arp::kHold});
    arp.SetParameter(Arp::kVelocityAmount, 0.0f);
    arp.SetParameterPlain(Arp::kRandomizeRate, 1.0f);
    arp.SetParameterPlain(Arp::kRandomizeMode, 1.0f);

    InstallLinks();
}

void Kestrion::InstallLinks() {
    SetLinks(P::kVeloAmpAmount, {FirstChildId(kSynth1) + SynthEngines::kVeloModAmount,
                                 FirstChildId(kSynth2) + SynthEngines::kVeloModAmount,
                                 FirstChildId(kMultiSample1) + MultiSampleEngines::kVeloModAmount,
                                 FirstChildId(kMultiSample2) + MultiSampleEngines::kVeloModAmount});
    SetLinks(P::kFxEnable, {FirstChildId(kLayerA) + Layer::kFxEnable, FirstChildId(kLayerB) + Layer::kFxEnable,
                            FirstChildId(kMasterFX) + MasterFXBus::kFxEnable});
    SetLinks(P::kLayerAFilterEnvPoly, {FirstChildId(kModulations) + Modulations::kLayerAVCFPoly});
    SetLinks(P::kLayerBFilterEnvPoly, {FirstChildId(kModulations) + Modulations::kLayerBVCFPoly});
    SetLinks(P::kMorphMode, {FirstChildId(kLayerA) + Layer::kMorphMode, FirstChildId(kLayerB) + Layer::kMorphMode});
}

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

    // The master bus mixes the two layers; its modulation inputs, like those of
    // the glider, the arpeggiator and the layers, come from the modulation
    // matrix and stay null until it exists.
    masterBusInputs.fill(nullptr);
    masterBusInputs[0] = channel(0);
    masterBusInputs[1] = channel(1);
    masterBusInputs[2] = channel(2);
    masterBusInputs[3] = channel(3);
    gliderInputs.fill(nullptr);
    arpInputs.fill(nullptr);
    for (auto& inputs : layerInputs)
        inputs.fill(nullptr);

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

bool Kestrion::UpdateProcessorParameters(const dsp::ProcessContext&) {
    // The processor-level handlers (voices, bends, MPE, bypass and solo, master
    // volume, ...) come with the block processing; nothing reads them yet.
    return true;
}

// The block as far as the tree is built: chord generator and arpeggiator, the
// glider, each layer in turn, the master bus, the output stage and the master
// meters. Voice handling, modulation and the threaded render join this body
// with the voice path.
bool Kestrion::ProcessAudioImpl(const dsp::ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, scratchStride);
    if (GetOwnParameterValue(P::kPanic) > 0.0f) {
        ClearChannels(context.outputs, std::min(context.numOutputs, kNumOutputs), context.numFrames);
        return true;
    }
    const bool editorFeedback = context.offline == 0 && !presetLoading && presetLoaded && guiVisible;

    dsp::ProcessContext c = context;
    c.inputs = nullptr;
    c.numInputs = 0;
    c.outputs = nullptr;
    c.numOutputs = 0;
    chordQueue.Clear();
    c.midiOut = &chordQueue;
    RunChild<kChordGenerator>(c);

    arpQueue.Clear();
    c.inputs = arpInputs.data();
    c.numInputs = uint32_t(arpInputs.size());
    c.midiIn = &chordQueue;
    c.midiOut = &arpQueue;
    RunChild<kArpSeq>(c);

    dsp::ProcessContext block = context;
    block.midiIn = &arpQueue;
    block.numFrames = frames;

    c = block;
    c.inputs = gliderInputs.data();
    c.numInputs = uint32_t(gliderInputs.size());
    c.outputs = nullptr;
    c.numOutputs = 0;
    RunChild<kGlider>(c);

    for (uint32_t l = 0; l < 2; ++l) {
        c = block;
        c.inputs = layerInputs[l].data();
        c.numInputs = Layer::kNumInputs;
        c.outputs = layerOutputs[l].data();
        c.numOutputs = Layer::kNumOutputs;
        if (l == 0)
            RunChild<kLayerA>(c);
        else
            RunChild<kLayerB>(c);
    }

    c = block;
    c.inputs = masterBusInputs.data();
    c.numInputs = MasterFXBus::kNumInputs;
    c.outputs = masterBusOutputs.data();
    c.numOutputs = MasterFXBus::kNumOutputs;
    RunChild<kMasterFX>(c);

    RenderOutputStage(context, frames);

    if (editorFeedback && context.outputs && context.numOutputs >= 2) {
        c = block;
        c.outputs = nullptr;
        c.numOutputs = 0;
        c.numInputs = 1;
        c.inputs = context.outputs;
        RunChild<kMasterVuL>(c);
        c.inputs = context.outputs + 1;
        RunChild<kMasterVuR>(c);
    }
    return true;
}

// output c = ("MasterVolume" gain x master-bus output c) x kOutputScale.
void Kestrion::RenderOutputStage(const dsp::ProcessContext& context, uint32_t frames) noexcept {
    if (!context.outputs || frames < 4)
        return;
    masterVolume.ProcessBlock(masterVolumeGain.data(), frames);
    const float* gain = masterVolumeGain.data();
    const uint32_t channels = std::min(context.numOutputs, kNumOutputs);
    for (uint32_t ch = 0; ch < channels; ++ch) {
        float* out = context.outputs[ch];
        const float* bus = masterBusOutputs[ch];
        if (!out)
            continue;
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = (gain[i] * bus[i]) * kOutputScale;
    }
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

void Kestrion::DoTerminate() { sampleManager.StopWorker(); }

float Kestrion::GetMultiSampleDestinationBase(MultiSampleEngines& part, uint32_t kind) {
    // Voice-player records 9, 10, 40, the amplifier's "Volume", voice-player
    // records 42, 43, 44, and parameter 4 of the first voice player.
    constexpr uint32_t kRecords[] = {9, 10, 40, MultiSampleEngines::kVolume, 42, 43, 44, 4};
    return kind < 8 ? part.GetParameter(kRecords[kind]) : 0.0f;
}

float Kestrion::GetSynthDestinationBase(SynthEngines& part, uint32_t kind) {
    // Engine-variant records 326 and 329, the active oscillator's display
    // values 0..4, the amplifier's "Volume".
    constexpr uint32_t kFirstOscillatorKind = 2;
    constexpr uint32_t kVolumeKind = 7;
    if (kind < kFirstOscillatorKind)
        return part.GetParameter(kind == 0 ? 326 : 329);
    if (kind < kVolumeKind)
        return part.GetOscillatorFeedback(kind - kFirstOscillatorKind);
    return kind == kVolumeKind ? part.GetParameter(SynthEngines::kVolume) : 0.0f;
}

void Kestrion::UpdateVoicePitch(uint32_t, bool) {}

} // namespace Quillon::Processor
