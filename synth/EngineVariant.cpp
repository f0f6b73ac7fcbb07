#include "synth/EngineVariant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kHarmonicMapping = 12;
constexpr float kSecond = 0.5f;  // second shape value of every mapped record here

// Ids of the engines' parameters that this module links, reshapes, writes or
// reads, in each engine's own numbering.
using VA = dsp::VA3Osc;
using WT = dsp::WTOsc;
using Granular = dsp::SampleGranularOsc;
using Harmonic = dsp::HarmonicOsc;
// The unison stacker's "Detune" in the three engines that hold one.
constexpr uint32_t kUnisonDetune = dsp::Unison::kDetune;
constexpr uint32_t kGranularRateUnSynced = Granular::kFirstGrainClockId + dsp::IGenerator::kRateUnSynced;

// Exponential 0..100 (curve 4.39): the unison spread at full scale.
constexpr float kDetuneMax = 100.0f;
constexpr float kDetuneCurve = 4.39f;
// Levels in dB: exponential -70..0, curve -1.5.
constexpr float kVolumeFloorDb = -70.0f;
constexpr float kVolumeCurve = -1.5f;

constexpr uint32_t VaId(uint32_t local) { return EngineVariant::kFirstEngineId[EngineVariant::kVirtualAnalog] + local; }
constexpr uint32_t WtId(uint32_t local) { return EngineVariant::kFirstEngineId[EngineVariant::kWavetable] + local; }
constexpr uint32_t GrId(uint32_t local) {
    return EngineVariant::kFirstEngineId[EngineVariant::kSampleGranular] + local;
}
constexpr uint32_t HaId(uint32_t local) { return EngineVariant::kFirstEngineId[EngineVariant::kHarmonic] + local; }

std::vector<dsp::ModuleParam> OwnParams() {
    using dsp::ModuleParam;
    constexpr float kSemitones = EngineVariant::kTuningRange;
    constexpr float kClusterMax = 512.0f;
    constexpr float kClusterCurve = 8.0f;
    constexpr uint32_t kNotes = 128;
    std::vector<ModuleParam> p;
    p.emplace_back("ModuleType_Internal", uint32_t(EngineVariant::kNumEngineTypes), 0.0f, 1.0f);
    // Made linear 0..2 (at 1) once its links exist.
    p.emplace_back("Master Tune Factor");
    p.emplace_back("Coarse", kLinear, false, -kSemitones, kSemitones, 1.0f, kSecond);
    p.emplace_back("LayerTuning", kLinear, false, -kSemitones, kSemitones, 1.0f, kSecond);
    p.emplace_back("CoarseInternal", kLinear, false, -kSemitones, kSemitones, 1.0f, kSecond);
    // Made linear -1..1 once its links exist.
    p.emplace_back("Fine");
    p.emplace_back("KeyTrack");
    p.emplace_back("Quantize");
    p.emplace_back("Scale");
    p.emplace_back("HarmonicOsc_ClusterWindow_Internal", kExponential, false, 1.0f, kClusterMax, kClusterCurve,
                   kSecond);
    p.emplace_back("HarmonicOsc_ClusterSelect_Internal", kExponential, false, 1.0f, kClusterMax, kClusterCurve,
                   kSecond);
    for (uint32_t slot = 1; slot <= Granular::kNumSlots; ++slot)
        p.emplace_back("SampleGranularOsc_Slot" + std::to_string(slot) + "_RootNote_Internal", kNotes, 0.0f, 1.0f);
    p.emplace_back("SampleGranularOsc_SizeMode_Internal", 5u, 0.0f, 1.0f);
    return p;
}

// 440 Hz at note 69, twelve notes an octave.
float NoteToHz(float note) noexcept { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }

// A plain value truncated to an index below `count`; `count` for anything
// else (negative, too large).
uint32_t IndexOf(float plain, uint32_t count) noexcept {
    return plain >= 0.0f && plain < float(count) ? uint32_t(plain) : count;
}

// The input slices of the four engines, end to end.
constexpr uint32_t kVaInputs = VA::kNumInputs, kWtInputs = WT::kNumInputs;
constexpr uint32_t kGrInputs = Granular::kNumInputs, kHaInputs = Harmonic::kNumInputs;
static_assert(EngineVariant::kFirstEngineInput[EngineVariant::kWavetable] == kVaInputs);
static_assert(EngineVariant::kFirstEngineInput[EngineVariant::kSampleGranular] == kVaInputs + kWtInputs);
static_assert(EngineVariant::kFirstEngineInput[EngineVariant::kHarmonic] == kVaInputs + kWtInputs + kGrInputs);
static_assert(EngineVariant::kNumInputs == kVaInputs + kWtInputs + kGrInputs + kHaInputs);

}  // namespace

EngineVariant::EngineVariant()
    : EngineVariantBase("Engine", dsp::ChildArgs("VA3Osc", 0u), "WTOsc", dsp::ChildArgs(), dsp::ChildArgs()) {
    AddParameters(OwnParams());
    numInputs = kNumInputs;
    numOutputs = kNumOutputs;
    dcBlocker_.SetParameterPlain(dsp::DCBlockerN<2>::kConfCutoff, kDCBlockerCutoffHz);
    BuildLinks();
    ReshapeEngineParameters();
}

void EngineVariant::BuildLinks() {
    const auto link = [this](uint32_t own, uint32_t vaLocal, uint32_t wtLocal, uint32_t grLocal, uint32_t haLocal) {
        LinkParameter(Own(own), VaId(vaLocal));
        LinkParameter(Own(own), WtId(wtLocal));
        LinkParameter(Own(own), GrId(grLocal));
        LinkParameter(Own(own), HaId(haLocal));
    };
    link(kMasterTuneFactor, VA::kMasterTuneFactor, WT::kMasterTuneFactor, Granular::kMasterTuneFactor,
         Harmonic::kMasterTuneFactor);
    SetLinkedParameterRange(kMasterTuneFactor, 0.0f, 2.0f);
    SetParameterPlain(kMasterTuneFactor, 1.0f);
    link(kCoarseInternal, VA::kCoarseTune, WT::kCoarse, Granular::kCoarse, Harmonic::kCoarse);
    link(kFine, VA::kFineTune, WT::kFine, Granular::kFine, Harmonic::kFine);
    SetLinkedParameterRange(kFine, -1.0f, 1.0f);
    link(kKeyTrack, VA::kKeyTrack, WT::kKeyTrack, Granular::kKeyTrack, Harmonic::kKeyTrack);
    link(kScale, VA::kScale, WT::kScale, Granular::kScale, Harmonic::kScale);
    // Normalised 1: every note of the scale allowed (mask 4095 in the engines).
    SetParameter(kScale, 1.0f);
}

void EngineVariant::ReshapeEngineParameters() {
    const auto reshape = [this](uint32_t id, uint32_t kind, float min, float max, float curve) {
        RedefineParameter(id, kind, false, min, max, curve, kSecond);
    };
    const auto volume = [&](uint32_t id) { reshape(id, kExponential, kVolumeFloorDb, 0.0f, kVolumeCurve); };
    // Virtual-analog engine.
    reshape(VaId(VA::kCoarseTune), kLinear, -kTuningRange, kTuningRange, 1.0f);
    reshape(VaId(VA::kOsc2Detune), kLinear, -1.0f, 1.0f, 1.0f);
    reshape(VaId(VA::kOsc3Detune), kLinear, -1.0f, 1.0f, 1.0f);
    for (uint32_t k = 0; k < 3; ++k)
        reshape(VaId(VA::kOsc1PulseWidth + k), kLinear, 0.5f, 0.975f, 1.0f);
    for (uint32_t k = 0; k < 3; ++k)
        volume(VaId(VA::kOsc1Volume + k));
    for (uint32_t k = 0; k < 3; ++k)
        reshape(VaId(VA::kOsc1Range + k), kLinear, -36.0f, 36.0f, 1.0f);
    reshape(VaId(VA::kOsc2FreqOffset), kLinear, -3.5f, 3.5f, 1.0f);
    reshape(VaId(VA::kOsc3FreqOffset), kLinear, -3.5f, 3.5f, 1.0f);
    volume(VaId(VA::kNoiseGain));
    reshape(VaId(VA::kFMGain), kExponential, 0.0f, 1.0f, 4.0f);
    reshape(VaId(VA::kModMix), kExponential, 0.0f, 1.0f, 4.0f);
    reshape(VaId(VA::kPitchDriftST), kExponential, 0.0f, 1.0f, 3.0f);
    reshape(VaId(kUnisonDetune), kExponential, 0.0f, kDetuneMax, kDetuneCurve);
    SetParameterPlain(VaId(VA::kOsc1Volume), 0.0f);
    // Wavetable engine.
    reshape(WtId(WT::kCoarse), kLinear, -kTuningRange, kTuningRange, 1.0f);
    volume(WtId(WT::kMainVolume));
    volume(WtId(WT::kModOscVolume));
    // Harmonic mapping 1/64..64, 1 at the centre.
    reshape(WtId(WT::kFreqCoeff), kHarmonicMapping, 0.015625f, 64.0f, 64.0f);
    reshape(WtId(WT::kFold), kLinear, 0.0f, 6.0f, 1.0f);
    reshape(WtId(WT::kFMAmount), kExponential, 0.0f, 1.0f, 4.0f);
    reshape(WtId(kUnisonDetune), kExponential, 0.0f, kDetuneMax, kDetuneCurve);
    SetParameterPlain(WtId(WT::kFreqCoeff), 1.0f);
    SetParameterPlain(WtId(WT::kPhase), 0.0f);
    // Granular sample engine.
    reshape(GrId(Granular::kCoarse), kLinear, -kTuningRange, kTuningRange, 1.0f);
    // Grain rate 0.05..250 Hz, curve 6.
    reshape(GrId(kGranularRateUnSynced), kExponential, 0.05f, 250.0f, 6.0f);
    reshape(GrId(kUnisonDetune), kExponential, 0.0f, kDetuneMax, kDetuneCurve);
    volume(GrId(Granular::kMainVolume));
    volume(GrId(Granular::kModOscVolume));
    SetParameter(GrId(Granular::kFXOn), 1.0f);
    SetParameterPlain(GrId(Granular::kBehaviorOnNewSample), 1.0f);
    // Harmonic engine.
    reshape(HaId(Harmonic::kCoarse), kLinear, -kTuningRange, kTuningRange, 1.0f);
    SetParameter(HaId(Harmonic::kEnableEffect), 1.0f);
}

bool EngineVariant::SetLinkedParameterRange(uint32_t id, float min, float max) {
    // Linear records ignore the shape values.
    return RedefineParameter(id, kLinear, false, min, max, 1.0f, kSecond);
}

void EngineVariant::DoInit(uint32_t blockSize, float sampleRate) {
    // The first block's full refresh takes the engine type anyway; taking it
    // now lets the variant start on that engine instead of fading from
    // another one.
    ApplyEngineType();
    EngineVariantBase::DoInit(blockSize, sampleRate);
    const uint32_t padded = dsp::PaddedBlockSize(blockSize);
    internal_.assign(size_t(kNumOutputs) * padded, 0.0f);
    internal_.shrink_to_fit();
    internalOutputs_[0] = padded ? internal_.data() : nullptr;
    internalOutputs_[1] = padded ? internal_.data() + padded : nullptr;
    dcBlocker_.Init(blockSize, sampleRate);
}

void EngineVariant::DoReset(bool hard) {
    EngineVariantBase::DoReset(hard);
    dcBlocker_.Reset(hard);
}

void EngineVariant::Reset(bool hard) {
    // A voice starts with a soft reset. The engine type may have changed while
    // the voice was silent: take it first, or the voice would start on the
    // previous engine and fade over to the new one.
    if (OwnChanged(kModuleTypeInternal))
        ApplyEngineType();
    const uint32_t selected = GetModuleType();
    const bool fading = GetCurrent() != selected && OwnPlain(kFadeOnModuleChange) > 0.5f;
    EngineVariantBase::Reset(hard);
    // The variant resets the engine it was fading out and makes the selected
    // one the running engine; that one starts from a reset as well.
    if (fading && selected < kNumEngines)
        Engine(selected).Reset(hard);
}

void EngineVariant::ApplyEngineType() noexcept {
    const uint32_t type = GetEngineType();
    if (type >= kNumEngineTypes)
        return;
    // Sample playback is the granular engine with its granular mode off.
    const bool playback = type == kTypeSamplePlayback;
    SetParameterPlain(kModuleType, float(playback ? uint32_t(kSampleGranular) : type));
    GetGranular().SetParameter(Granular::kGranularOn, playback ? 0.0f : 1.0f);
}

uint32_t EngineVariant::GetEngineType() noexcept { return IndexOf(OwnPlain(kModuleTypeInternal), kNumEngineTypes); }

uint32_t EngineVariant::GetModuleType() noexcept { return IndexOf(OwnPlain(kModuleType), kNumEngines); }

bool EngineVariant::IsEngineStereo(uint32_t alternative) noexcept {
    switch (alternative) {
    case kVirtualAnalog: return GetVirtualAnalog().GetParameter(VA::kIsStereo) > 0.0f;
    case kWavetable: return GetWavetable().GetParameter(WT::kIsStereo) > 0.0f;
    case kSampleGranular: return GetGranular().GetParameter(Granular::kIsStereo) > 0.0f;
    case kHarmonic: return true;
    default: return false;
    }
}

bool EngineVariant::UpdateParameters(const dsp::ProcessContext& context) {
    if (AnyOwnParameterChanged()) {
        if (OwnChanged(kModuleTypeInternal))
            ApplyEngineType();
        if (OwnChanged(kCoarse) || OwnChanged(kLayerTuning)) {
            const float sum = OwnPlain(kCoarse) + OwnPlain(kLayerTuning);
            SetParameterPlain(kCoarseInternal, std::clamp(sum, -kTuningRange, kTuningRange));
        }
    }

    // The engine switch.
    EngineVariantBase::UpdateParameters(context);

    // The alternative that renders this block: the selected one unless a
    // module-change fade-out is still under way.
    const uint32_t selected = GetModuleType();
    const bool keepRunning = GetCurrent() != selected && OwnPlain(kFadeOnModuleChange) > 0.5f;
    const uint64_t running = keepRunning ? GetCurrent() : selected;
    if (running == kHarmonic) {
        Harmonic& harmonic = GetHarmonic();
        harmonic.SetParameterPlain(Harmonic::kClusterWindow, std::floor(OwnPlain(kClusterWindowInternal) + 0.5f));
        harmonic.SetParameterPlain(Harmonic::kClusterSelect, std::floor(OwnPlain(kClusterSelectInternal) + 0.5f));
    }

    if (AnyOwnParameterChanged()) {
        Granular& granular = GetGranular();
        for (uint32_t slot = 0; slot < Granular::kNumSlots; ++slot) {
            const uint32_t id = kSlot1RootNoteInternal + slot;
            if (OwnChanged(id)) {
                const float hz = std::clamp(NoteToHz(OwnPlain(id)), 0.01f, 40000.0f);
                granular.SetParameterPlain(Granular::kSlot1RootNote + slot, hz);
            }
        }
        if (OwnChanged(kSizeModeInternal))
            granular.SetParameterPlain(Granular::kSizeMode, OwnPlain(kSizeModeInternal));
    }
    return true;
}

bool EngineVariant::Process(const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    float* const left = internalOutputs_[0];
    float* const right = internalOutputs_[1];
    if (!left)
        return false;
    // An engine that declines the block (or too few inputs) leaves silence.
    std::memset(left, 0, sizeof(float) * n);
    std::memset(right, 0, sizeof(float) * n);

    dsp::ProcessContext engine = context;
    engine.outputs = internalOutputs_;
    engine.numOutputs = kNumOutputs;
    EngineVariantBase::Process(engine);

    const uint64_t running = GetCurrent();
    const bool mono = running != kHarmonic && running < kNumEngines && !IsEngineStereo(uint32_t(running));
    dsp::ProcessContext dc = context;
    dc.inputs = internalOutputs_;
    dc.numInputs = kNumOutputs;
    dc.numOutputs = std::min(context.numOutputs, kNumOutputs);
    const float states[2] = {dcBlocker_.GetState(0), dcBlocker_.GetState(1)};
    if (mono && dc.numOutputs == kNumOutputs && context.outputs[0] && context.outputs[1] &&
        std::memcmp(&states[0], &states[1], sizeof(float)) == 0) {
        // A mono engine whose blocker channels are in step: the left channel
        // alone, the right a copy (what running both would give).
        for (uint32_t i = 0; i < n; ++i)
            left[i] *= kOutputGain;
        std::memcpy(right, left, sizeof(float) * n);
        dc.numInputs = 1;
        dc.numOutputs = 1;
        dcBlocker_.SetDeferChannels(grouping_);
        dcBlocker_.RunBlock(dc);
        dcBlocker_.SetDeferChannels(false);
        pendingCopy_[0] = context.outputs[0];
        pendingCopy_[1] = context.outputs[1];
        pendingFrames_ = n;
        if (!dcBlocker_.HasPendingChannels())
            FinishGroupedBlock();
        return true;
    }
    if (mono)
        std::memcpy(right, left, sizeof(float) * n);

    for (uint32_t i = 0; i < n; ++i) {
        left[i] *= kOutputGain;
        right[i] *= kOutputGain;
    }
    dcBlocker_.SetDeferChannels(grouping_);
    dcBlocker_.RunBlock(dc);
    dcBlocker_.SetDeferChannels(false);
    return true;
}

void EngineVariant::FinishGroupedBlock() noexcept {
    if (pendingFrames_ == 0)
        return;
    dcBlocker_.CopyState(0, 1);
    std::memcpy(pendingCopy_[1], pendingCopy_[0], sizeof(float) * pendingFrames_);
    pendingFrames_ = 0;
}

void EngineVariant::GetParameterValue(uint32_t id, float* out) noexcept {
    if (!out)
        return;
    dsp::ModuleParam* record = GetParameterRecord(id);
    *out = record ? record->GetValue() : 0.0f;
}

}  // namespace Quillon::Processor
