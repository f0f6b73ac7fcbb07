#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "voice/layer/FilterVariant.h"

namespace Quillon::Processor {

// The per-voice filter of a layer: the filter variant (six models behind one
// set of front parameters, see FilterVariant) plus
// - the filter envelope: the voice's envelope (input 27, first sample) times
//   "EnvelopeAmount" (modulated by input 30) plus the cutoff modulation
//   (input 29), clamped to -1..1, handed to every model as the modulation of
//   its main frequency through a one-frame buffer whose marker is set only
//   while an envelope term exists (a non-zero amount or a modulated input 29
//   or 30);
// - an output level "Volume" in dB (-70 dB, the bottom, is silence; modulated
//   by input 28) applied through a one-pole gain smoother (2 ms time constant;
//   the first block after Init or Reset takes the new gain at once);
// - a hard bypass: with "Bypass" on the input is copied through (times the
//   gain) and no model runs.
// A fresh voice filter is silent: "Volume" starts at -70 dB.
//
// Ids: 0..64 the variant's (models 0..50, its own records 51..64), 65
// "Volume", 66 "EnvelopeAmount", 67 "IsStereo" (linked to the front
// "Stereo"). Names are "Filter_" followed by the variant's naming.
//
// Inputs (31): 0, 1 audio; 3..12, 14..22, 24..26 model modulation, passed on
// as variant inputs of the same number; 2, 13 and 23 are not read (the
// envelope term takes their places); 27..30 as above. An absent (or null)
// input counts as unmodulated; an absent envelope input as an envelope of 0.
// Outputs 0, 1.
//
// DoInit sizes the gain ramp (the envelope buffer is made by the
// constructor); UpdateParameters and Process never allocate, lock or throw.
// One render thread at a time per voice filter.
class VCF final : public dsp::ModuleContainer<FilterVariant> {
public:
    enum Id : uint32_t {
        kVolume = FilterVariant::Ids::kNumIds,  // 65: -70..12 dB, exponential curve -2 (-70)
        kEnvelopeAmount,                        // -1..1 (-1)
        kIsStereo,                              // set by the layer; drives the front "Stereo"
        kNumIds
    };
    enum Input : uint32_t {
        kEnvelopeInput = 27,
        kVolumeModulationInput = 28,
        kCutoffModulationInput = 29,
        kEnvelopeAmountModulationInput = 30,
        kNumInputs = 31
    };
    // The value the modulation matrix writes before a modulated buffer.
    static constexpr float kModulationMarker = 1.23456f;
    static constexpr float kSilentDb = -70.0f;

    VCF();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    FilterVariant& Variant() noexcept { return Child<0>(); }

    // Voices side by side: with grouping on, a block whose state-variable
    // model runs alone leaves the model's channel loop pending (the owner
    // runs the pending loops of all voices together through
    // dsp::SemMultiModeFilter::RunPending) and its own gain for
    // FinishGroupedBlock, which the owner calls after that run.
    void SetGrouping(bool on) noexcept { grouping_ = on; }
    // The model whose loop the last block left pending, or null.
    dsp::SemMultiModeFilter* GetPendingModel() noexcept {
        return pendingFrames_ != 0 && Variant().GetSem().HasPendingChannels() ? &Variant().GetSem() : nullptr;
    }
    void FinishGroupedBlock() noexcept;
    // The envelope term handed to the models last (valid while marked).
    float GetEnvelopeValue() const noexcept { return envelope_[kEnvelopeFrame]; }
    bool IsEnvelopeMarked() const noexcept { return envelope_[kEnvelopeMarker] != 0.0f; }

private:
    enum OwnRecord : uint32_t { kOwnVolume, kOwnEnvelopeAmount, kOwnIsStereo };
    static constexpr uint32_t kEnvelopeMarker = 3;
    static constexpr uint32_t kEnvelopeFrame = 4;

    void ApplyGain(float* left, float* right, uint32_t frames);

    float volumeDb_ = 0.0f;
    float gainDb_ = __builtin_nanf("");  // the level gain_ was computed for (NaN: none yet)
    float gain_ = 0.0f;
    float lastVolumeModulation_ = 0.0f;
    bool volumeModulated_ = true;  // forces one recomputation
    dsp::SmootherLPF gainSmoother_{0.01, 1};
    dsp::AlignedFloatVector gainRamp_;
    dsp::AlignedFloatVector envelope_;  // entry 3 the marker, entry 4 the single frame
    std::array<const float*, FilterVariant::kNumInputs> childInputs_{};
    bool grouping_ = false;
    float* pendingOutputs_[2] = {};
    uint32_t pendingFrames_ = 0;  // 0: no grouped block pending
};

}  // namespace Quillon::Processor
