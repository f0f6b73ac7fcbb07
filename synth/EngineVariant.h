#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleVariant.h"
#include "synth/DCBlocker.h"
#include "synth/OutputKiller.h"
#include "synth/VA3Osc.h"
#include "synth/WTOsc.h"
#include "synth/extra/HarmonicOsc.h"
#include "synth/extra/SampleGranularOsc.h"

namespace Quillon::Processor {

using EngineVariantBase = engine::ModuleVariant<0, 2, OutputKiller<dsp::VA3Osc>, OutputKiller<dsp::WTOsc>,
                                                OutputKiller<dsp::SampleGranularOsc>, OutputKiller<dsp::HarmonicOsc>>;

// The per-voice sound source of a synth part: one of four oscillator engines
// (virtual-analog, wavetable, granular sample, harmonic), each in its output
// wrapper, selected by the engine type, followed by a fixed -15 dB gain and a
// 2 Hz first-order DC blocker. Module "Engine", 113 inputs (the four engines'
// modulation inputs end to end: 25, 22, 34, 32), 2 outputs.
//
// Ids: the engines' parameters in engine order (0..49, 50..94, 95..263,
// 264..318), then 23 own ones (319..341): the variant's five ("ModuleType",
// "Bypass", "CopyOnBypass", "CrossfadeOnBypass", "FadeOnModuleChange") and the
// engine type and tuning controls below. The tuning controls are linked to
// the four engines ("Master Tune Factor", "CoarseInternal", "Fine",
// "KeyTrack", "Scale"), so a value set here reaches every engine at once; the
// construction also reshapes several engine parameters to the ranges the
// synth part uses.
//
// Per block (UpdateParameters): the engine type "ModuleType_Internal" (0..4;
// 4 is the granular engine with its granular mode off) sets "ModuleType";
// "CoarseInternal" = clamp("Coarse" + "LayerTuning", -24, 24); the variant
// switches engines (at once with a soft reset of the new one, or with
// "FadeOnModuleChange" a 25 ms fade-out of the old engine, then a soft reset
// and a 25 ms fade-in of the new one, never both in one block); the harmonic
// engine's cluster values and the granular engine's root notes and size mode
// follow their internal records.
//
// Process renders only the running engine into an internal stereo buffer
// (cleared first, so an engine that declines a block leaves silence, not the
// previous block), copies left onto right for an engine that reports mono,
// applies -15 dB and runs the DC blocker into the caller's two outputs. With
// "Bypass" on the signal entering the DC blocker is 0 (or fades to 0 over
// 50 ms with "CrossfadeOnBypass"), so the outputs decay from its state.
//
// Audio thread: no allocation, lock or throw; buffers are sized in DoInit.
// The 16 copies of a synth part share nothing mutable.
class EngineVariant final : public EngineVariantBase {
public:
    // Alternatives, in template order.
    enum Alternative : uint32_t { kVirtualAnalog, kWavetable, kSampleGranular, kHarmonic, kNumEngines };
    // Values of "ModuleType_Internal".
    enum EngineType : uint32_t {
        kTypeVirtualAnalog,
        kTypeWavetable,
        kTypeGranular,
        kTypeHarmonic,
        kTypeSamplePlayback,  // the granular engine with "GranularOn" off
        kNumEngineTypes,
    };
    // First id of each engine's parameters; an engine's local id is id - first.
    static constexpr uint32_t kFirstEngineId[kNumEngines] = {0, 50, 95, 264};
    enum Param : uint32_t {
        kModuleType = 319,
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kModuleTypeInternal,
        kMasterTuneFactor,
        kCoarse,
        kLayerTuning,
        kCoarseInternal,
        kFine,
        kKeyTrack,
        kQuantize,
        kScale,
        kClusterWindowInternal,
        kClusterSelectInternal,
        kSlot1RootNoteInternal,  // .. kSlot1RootNoteInternal + 5: slots 1..6
        kSizeModeInternal = kSlot1RootNoteInternal + dsp::SampleGranularOsc::kNumSlots,
        kNumParams,
    };
    static constexpr uint32_t kFirstOwnId = kModuleType;
    // First input of each engine's slice; an engine's local input is
    // input - first.
    static constexpr uint32_t kFirstEngineInput[kNumEngines] = {0, 25, 47, 81};
    // The synth part's per-voice modulation destinations that reach the
    // engines: "Coarse", "Fine", then the five engine-dependent ones whose
    // base values GetOscillatorFeedback reports (unison detune / frame
    // position / grain rate ...). Each feeds one input of every engine (the
    // running engine reads it), in engine order.
    static constexpr uint32_t kNumPartDestinations = 7;
    static constexpr uint32_t kDestinationInputs[kNumPartDestinations][kNumEngines] = {
        // "Coarse"
        {dsp::VA3Osc::kCoarseTuneInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kCoarseIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kCoarseIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kCoarseIn},
        // "Fine"
        {dsp::VA3Osc::kFineTuneInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kFineIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kFineIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kFineIn},
        // Unison detune, unison detune, FM amount, partial count.
        {dsp::VA3Osc::kUnisonDetuneInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kUnisonDetuneIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kFMAmountIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kHarmNbIn},
        // Oscillator 2 level, frame position, grain rate, FM.
        {dsp::VA3Osc::kOsc2VolumeInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kFrameIndexIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kDensityIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kFMIn},
        // Oscillator 3 level, FM amount, grain size, form section.
        {dsp::VA3Osc::kOsc3VolumeInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kFMAmountIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kGrainSizeIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kFormSectionIn},
        // Noise level, phase-distortion depth, start position, form blend.
        {dsp::VA3Osc::kNoiseGainInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kPDAmountIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kStartIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kFormABIn},
        // FM depth, fold depth, envelope shape, odd/even balance.
        {dsp::VA3Osc::kFMGainInput, kFirstEngineInput[kWavetable] + dsp::WTOsc::kFoldAmountIn,
         kFirstEngineInput[kSampleGranular] + dsp::SampleGranularOsc::kEnvelopeParamIn,
         kFirstEngineInput[kHarmonic] + dsp::HarmonicOsc::kOddEvenIn},
    };
    static constexpr uint32_t kNumInputs = 113;
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr float kOutputGain = 0.177827939f;  // 10^(-15/20): -15 dB
    static constexpr float kDCBlockerCutoffHz = 2.0f;
    static constexpr float kTuningRange = 24.0f;  // semitones either way of "Coarse", "LayerTuning"

    EngineVariant();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    // The variant's Reset (the running engine, then DoReset), after "ModuleType"
    // has taken a pending engine type; when a module-change fade was pending,
    // the engine that plays from now on is reset too.
    void Reset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // Plain value of parameter id into out: an engine's or an own record's,
    // 0 for an id beyond the module. Always writes.
    void GetParameterValue(uint32_t id, float* out) noexcept;
    void GetParameterValue(uint32_t id, float& out) noexcept { GetParameterValue(id, &out); }

    // Set-up only: own record id, and every record it is linked to, become
    // linear min..max at their minimum (marked changed); an engine's record is
    // reshaped the same way.
    bool SetLinkedParameterRange(uint32_t id, float min, float max);

    // "ModuleType_Internal" as an engine type; kNumEngineTypes when it holds
    // a value outside 0..4.
    uint32_t GetEngineType() noexcept;
    // "ModuleType" as an alternative index; kNumEngines when outside 0..3.
    uint32_t GetModuleType() noexcept;
    // The alternative being rendered now (during a module-change fade-out
    // still the old one).
    uint64_t GetRunningAlternative() const noexcept { return GetCurrent(); }
    // Whether engine k renders in stereo now: the virtual-analog and
    // wavetable engines when their unison has more than one voice, the
    // granular engine when it reports stereo, the harmonic engine always.
    bool IsEngineStereo(uint32_t alternative) noexcept;

    dsp::VA3Osc& GetVirtualAnalog() noexcept { return Child<kVirtualAnalog>().Child(); }
    dsp::WTOsc& GetWavetable() noexcept { return Child<kWavetable>().Child(); }
    dsp::SampleGranularOsc& GetGranular() noexcept { return Child<kSampleGranular>().Child(); }
    dsp::HarmonicOsc& GetHarmonic() noexcept { return Child<kHarmonic>().Child(); }
    // The wrapper of alternative k (0..3) as a module.
    dsp::Module& Engine(uint32_t k) noexcept { return ChildModule(k); }
    const dsp::DCBlockerN<2>& GetDCBlocker() const noexcept { return dcBlocker_; }
    // Voices side by side: with grouping on, a block leaves its DC blocker's
    // loop pending (the owner runs the pending loops of all voices together
    // through dsp::DCBlockerN::RunPending) and what follows it for
    // FinishGroupedBlock, which the owner calls after that run.
    void SetGrouping(bool on) noexcept { grouping_ = on; }
    dsp::DCBlockerN<2>* GetPendingBlocker() noexcept { return dcBlocker_.HasPendingChannels() ? &dcBlocker_ : nullptr; }
    void FinishGroupedBlock() noexcept;
    // The signal of the last block before the DC blocker, channel 0 or 1.
    const float* GetInternalChannel(uint32_t channel) const noexcept { return internalOutputs_[channel & 1u]; }

private:
    // Own record of id.
    uint32_t Own(uint32_t id) const noexcept { return id - kFirstOwnId; }
    float OwnPlain(uint32_t id) noexcept { return GetOwnParameterValue(Own(id)); }
    bool OwnChanged(uint32_t id) const noexcept { return IsOwnParameterChanged(Own(id)); }
    // "ModuleType" and the granular mode from "ModuleType_Internal".
    void ApplyEngineType() noexcept;
    void BuildLinks();
    void ReshapeEngineParameters();

    dsp::DCBlockerN<2> dcBlocker_;
    dsp::AlignedFloatVector internal_;  // left, then right, each the block size rounded up to 4
    float* internalOutputs_[kNumOutputs] = {nullptr, nullptr};
    bool grouping_ = false;
    // A pending mono block: the left output copied right after the blocker.
    float* pendingCopy_[2] = {nullptr, nullptr};
    uint32_t pendingFrames_ = 0;
};

}  // namespace Quillon::Processor
