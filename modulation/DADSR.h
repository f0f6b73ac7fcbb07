#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedCoefficientState.h"
#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "modulation/ADSR.h"

namespace Quillon::dsp {

// The ADSR with a delay before the attack, a retrigger policy, keyboard and
// velocity scaling of the decay and release times, and a smoothed output level
// ("Scale", optionally scaled by velocity). Its own gate is "DADSRGate"; it
// drives the inner "GateIn" itself.
//
// Delay: counted in whole blocks. A rising gate with a delay of d seconds
// starts the inner attack ceil(d x rate / frames) blocks later (the delay
// phase advances by frames / (d x rate) per block, as an integer phase like
// the stages', and the inner gate rises at the update after it reached 1). A gate that falls during the delay cancels
// it and stops the inner envelope at once, so "OutState" reads 0 and the
// voice can end; with "ConfRetrigBehavior" 1 the inner envelope keeps running
// unscaled during the delay, otherwise it is not processed.
//
// Retrigger: with "ConfRetrigBehavior" 0, "HardRetrig" off and the envelope
// running, a rising gate restarts the attack at once from the present level
// (legato, no delay); any other rising gate waits for the delay.
//
// Scaling: keyboard factor (note - 60) / 36 in -1..1 and velocity / 127 shift
// the normalised decay and release times through two one-sample modulation
// inputs handed to the inner ADSR in place of its inputs 2 and 5; the attack
// is never scaled. "KeyboardNote" and "VelocityValue" are the voice's own
// values, written per clone at voice start (see ADSREnvelope::StartVoice).
//
// Level: "Scale" (plus its modulation input) times the velocity factor, glided
// over 5 ms: per sample at audio rate, one tick per block at control rate (the
// tick's length follows the block's actual frame count).
//
// Audio thread: no allocation, lock or throw after DoInit.
class DADSR : public ADSR {
public:
    enum DadsrParam : uint32_t {
        kDADSRGate = kNumADSRParams,  // the envelope's gate, > 0.5 on
        kDelayTime,                   // seconds (plain)
        kScale,                       // output level 0..1, 1 at start
        kKeyboardOn,                  // > 0.5: keyboard scaling of decay and release
        kKeyboardNote,                // the voice's note 0..127
        kKeyboardTimeAmount,          // -1..1
        kVelocityOn,                  // > 0.5: velocity scaling of times and level
        kVelocityValue,               // the voice's velocity 0..127
        kVelocityTimeAmount,          // -1..1
        kVelocityScaleAmount,         // -1..1
        kConfRetrigBehavior,          // 1: every rising gate waits for the delay
        kNumDADSRParams
    };
    enum DadsrInput : uint32_t {
        kDelayInput = kNumModulationInputs,  // 7
        kScaleInput,
        kKeyboardTimeAmountInput,
        kVelocityTimeAmountInput,
        kVelocityScaleAmountInput,
        kNumDADSRInputs  // 12
    };
    enum DelayState : int32_t { kDelayIdle = 0, kDelaying = 1, kRunning = 2 };

    explicit DADSR(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Delay phase increment per block of `frames`: 1 (no delay) for 0 seconds.
    double DelayRate(float seconds, uint32_t frames) const noexcept;

    int32_t GetDelayState() const noexcept { return delayState_; }
    double GetDelayPhase() const noexcept { return envelope::PhaseFraction(delayPhase_); }
    float GetLevelScale() const noexcept { return levelScale_; }

private:
    // The inner ADSR's context: the first seven inputs, with the time offsets
    // in place of inputs 2 and 5 while keyboard or velocity scaling is on.
    ProcessContext InnerContext(const ProcessContext& context) noexcept;
    // Inner gate to 0 and back to 1 so the ADSR sees a rising gate this update.
    void RaiseInnerGate() noexcept;
    float LevelTarget(const ProcessContext& context) noexcept;
    void ApplyScale(float* out, uint32_t frames) noexcept;

    int32_t delayState_ = kDelayIdle;
    // Delay phase and its step per block, in units of 2^-52 of the delay
    // (exact, so the delay lasts whole blocks exactly).
    int64_t delayStep_ = envelope::kPhaseOne;
    float delayStepSeconds_ = __builtin_nanf("");  // delay and block length of delayStep_ (NaN: none)
    uint32_t delayStepFrames_ = 0;
    int64_t delayPhase_ = 0;
    bool retriggerPending_ = false;
    float keyFactor_ = 0.0f;
    float velocity_ = 0.0f;
    bool keyboardOn_ = false;
    bool velocityOn_ = false;
    float levelScale_ = 1.0f;
    bool retrigBehavior_ = false;
    AlignedCoefficientState decayOffsetInput_;
    AlignedCoefficientState releaseOffsetInput_;
    std::array<const float*, kNumModulationInputs> adsrInputs_{};
    // 5 ms glides of the output level: per block (control rate) and per sample
    // with a one-block ramp (audio rate).
    SmootherLPF scaleSmootherBlock_{0.005, 1};
    SmootherInterpLPF scaleSmoother_{0.005, 1, 1};
    uint32_t blockTicks_ = 0;  // frames the per-block smoother's step is computed for
    float sampleRate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    AlignedFloatVector scaleBuffer_;
};

}  // namespace Quillon::dsp
