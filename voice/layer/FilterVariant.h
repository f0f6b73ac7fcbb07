#pragma once
#include <cstdint>

#include "dsp/framework/ModuleAdapters.h"
#include "dsp/framework/ModuleVariant.h"
#include "fx/modulation-delay-filter/CombFilter.h"
#include "fx/modulation-delay-filter/FormantFilter.h"
#include "fx/modulation-delay-filter/PhaserFilter.h"
#include "fx/modulation-delay-filter/SemMultiModeFilter.h"
#include "fx/modulation-delay-filter/SurgeonFilter.h"
#include "voice/MultiModeFilterPresets.h"

namespace Quillon::Processor {

// The voice filter's model switch: a variant of six filter models behind one
// set of front parameters. Per block exactly one model, the running one, is
// rendered: a change of "ModuleType" switches at once (the new model from a
// soft reset) or, with "FadeOnModuleChange", fades the running model out over
// 25 ms and only then fades the newly selected one in over 25 ms (never both in
// one block; several changes during the fade-out collapse into the one
// selected when it reaches silence). "Bypass" fades to the dry input or to
// silence over 50 ms with "CrossfadeOnBypass" (the generic variant's rules).
//
// Models, in "ModuleType" order, with the ids they take and their share of the
// 27 inputs (inputs 0..3 are shared: audio left, right, the envelope term and
// the resonance modulation; each model then has its own slice):
//   0 SemMultiModeFilter  ids  0..6   inputs 0-3, 4-6
//   1 MultiModeBiquad     ids  7..24  inputs 0-3, 7-9   (the biquad preset)
//   2 SurgeonFilter       ids 25..30  inputs 0-2, 10-12 (input 3 hidden)
//   3 CombFilter          ids 31..39  inputs 0-1, 13-19 (inputs 2, 3 hidden)
//   4 PhaserFilter        ids 40..44  inputs 0-2, 20-22 (input 3 hidden)
//   5 FormantFilter       ids 45..50  inputs 0-1, 23-26 (inputs 2, 3 hidden)
// The owner puts the envelope term at inputs 2, 13 and 23, so every model's own
// input 2 modulates its main frequency (the biquad preset's cutoff too: its
// audio-rate frequency-modulation source is its input 5, variant input 8).
//
// Own records: ids 51..55 the variant's switching records, 56..64 the front:
// "Cutoff" (Hz), "Resonance", "Stereo" (0.5 or more: stereo), "Master Tune
// Factor" (0..2, on every frequency), "FilterMode" (0 low-pass, 1 notch,
// 2 band-pass, 3 high-pass), "SurgeonFilter_Width_Internal",
// "CombFilter_Freq_Internal", "FormantFilter_FreqShift_Internal" and
// "Cutoff_Internal" (the cutoff after the factor). "Cutoff_Internal",
// "Resonance", "Stereo" and the width pass their normalised value to the
// models' records through links (which share their mappings); the rest is
// translated in UpdateParameters when a front record changed, and before the
// models are initialised or reset (so they start from the front's values).
// After the model ran, a "Stereo" below 0.5 copies output 0 onto output 1.
//
// The constructor installs the models' physical ranges (cutoffs exponential
// 20..20000 Hz, widths, comb frequency, gain and tracking, formant factors and
// blend, phaser feedback and stages, the preset's Q and 14 modes). Everything
// allocates at construction or in DoInit; the block path does not.
class FilterVariant final
    : public engine::ModuleVariant<
          4, 2, dsp::SemMultiModeFilter, dsp::MultiModeFilterPresetVesperFilter,
          engine::IgnoreInputs<dsp::SurgeonFilter, 3>, engine::IgnoreInputs<dsp::CombFilter, 2, 3>,
          engine::IgnoreInputs<dsp::PhaserFilter, 3>, engine::IgnoreInputs<dsp::FormantFilter, 2, 3>> {
public:
    // Model indices ("ModuleType").
    enum ModelIndex : uint32_t { kSem, kBiquad, kSurgeon, kComb, kPhaser, kFormant, kNumModels };
    // Flat ids of the models' first records.
    static constexpr uint32_t kSemFirst = 0;
    static constexpr uint32_t kBiquadFirst = 7;
    static constexpr uint32_t kSurgeonFirst = 25;
    static constexpr uint32_t kCombFirst = 31;
    static constexpr uint32_t kPhaserFirst = 40;
    static constexpr uint32_t kFormantFirst = 45;
    // Flat ids of the own records (apart from the generic variant's own-record
    // indices, which share some names).
    struct Ids {
        enum : uint32_t {
            kModuleType = 51,
            kBypass,
            kCopyOnBypass,
            kCrossfadeOnBypass,
            kFadeOnModuleChange,
            kCutoff,  // 56, Hz
            kResonance,
            kStereo,
            kMasterTuneFactor,
            kFilterMode,  // 60
            kSurgeonWidthInternal,
            kCombFreqInternal,
            kFormantFreqShiftInternal,
            kCutoffInternal,  // 64
            kNumIds
        };
    };
    // Own record indices of the front (after the variant's five).
    enum Front : uint32_t {
        kFrontCutoff = kNumOwnParams,
        kFrontResonance,
        kFrontStereo,
        kFrontMasterTuneFactor,
        kFrontFilterMode,
        kFrontSurgeonWidth,
        kFrontCombFreq,
        kFrontFormantFreqShift,
        kFrontCutoffInternal,
    };
    static constexpr uint32_t kNumInputs = 27;
    // Inputs the owner fills with the envelope term.
    static constexpr uint32_t kEnvelopeInputs[] = {2, 13, 23};

    FilterVariant();

    // Both translate the front parameters first, so the models start (and
    // restart) from the front's values rather than gliding there in their
    // first block.
    void Init(uint32_t blockSize, float sampleRate) override;
    void Reset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // Index of the model rendered now.
    uint64_t GetRunningModel() const noexcept { return GetCurrent(); }
    dsp::SemMultiModeFilter& GetSem() noexcept { return Child<kSem>(); }
    // With a mono front, or a running model that renders one channel, the
    // model wrote channel 0 alone: the left output copied right (what Process
    // does after the model).
    void CopyMonoOutput(float* left, float* right, uint32_t frames) noexcept;

private:
    uint32_t RunningModelChannels() noexcept;
    // Writes the models' records from the front records that changed (all of
    // them with `all`).
    void TranslateFront(bool all);
};

}  // namespace Quillon::Processor
