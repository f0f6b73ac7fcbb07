#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "modulation/EnvelopeMath.h"

namespace Quillon::dsp {

// Tells an owner whether the last parameter update started a new cycle.
class GeneratorRetrigNotifier {
public:
    virtual ~GeneratorRetrigNotifier() = default;
    // True after an update in which the gate rose, false after any other.
    bool retriggered = false;
};

// Four-stage envelope generator (attack, decay, sustain, release) writing one
// channel of levels in 0..1, per sample (audio rate) or one value per block
// (control rate, "ControlRate" on).
//
// Structure: a stage number and a phase running from 0 to 1 through the stage
// at 1 / (time x rate) per step; attack, decay and release follow the curve
// (e^(c phase) - 1) / (e^c - 1) of their curvature c (-20..20) through the
// polynomial exponential of EnvelopeMath.h. The gate is the parameter
// "GateIn": rising starts the attack (from 0, or with "HardRetrig" off from
// the phase where the attack curve meets the present level), falling starts
// the release from the last attack, decay or sustain level. With "ADRMode" the
// decay runs straight into the release and a falling gate is ignored. The
// sustain level glides: a linear ramp of one block followed by a 10 ms
// one-pole smoother.
//
// Phases are integers in units of 2^-52 of a stage (EnvelopeMath.h): every
// stage advances, up to 200 s at 384 kHz and beyond (a single-precision phase
// stalls for stages of tens of seconds at 192 kHz and would leave a release
// hanging), a stage of exactly N samples takes N steps, and the two render
// paths (the per-sample stage switch, and one tight four-lane loop per stage
// when no stage ends in the block) reach the same phases, so splitting a
// block never changes where a stage ends.
//
// Parameter-driven stage changes happen in UpdateParameters (block
// boundaries), time-driven ones in Process (at the sample). "OutState" and
// "OutStatePhase" report the stage and its phase after every block, stored as
// plain values without marking them changed.
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw;
// the sustain buffer is sized in DoInit. A block longer than DoInit's block
// size writes nothing and returns false. Negative times count as 0, curvatures
// are held to -20..20.
class ADSR : public UnitModule, public GeneratorRetrigNotifier {
public:
    enum Param : uint32_t {
        kAttack,         // seconds
        kAttackCurve,    // curvature -20..20
        kDecay,          // seconds
        kDecayCurve,     // curvature -20..20
        kSustain,        // level 0..1
        kRelease,        // seconds
        kReleaseCurve,   // curvature -20..20, -5 at start
        kReleaseLink,    // 1: the release takes the decay's time and curve
        kADRMode,        // > 0.5: one-shot, decay into release, gate-off ignored
        kHardRetrig,     // > 0.5: a rising gate restarts the attack from 0
        kGateIn,         // > 0.5: gate on (driven by the owner)
        kControlRate,    // > 0.5: one step per block
        kOutState,       // output: stage 0..4
        kOutStatePhase,  // output: phase within the stage
        kNumADSRParams
    };
    enum Stage : int32_t { kIdle = 0, kAttackStage = 1, kDecayStage = 2, kSustainStage = 3, kReleaseStage = 4 };
    // Input i (0..6) modulates parameter i, "Attack" .. "ReleaseCurve".
    static constexpr uint32_t kNumModulationInputs = 7;

    // 7 inputs (the modulation inputs of ids 0..6), 1 output.
    explicit ADSR(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Phase increments per sample for a stage time in seconds (as fractions of
    // a stage). The attack's is 1 for a zero time; decay and release give
    // +infinity there (the stage writes one value and ends).
    double AttackRate(float seconds) const noexcept;
    double DecayRate(float seconds) const noexcept;
    double ReleaseRate(float seconds) const noexcept;
    // Sets the sustain target and renders `frames` smoothed levels.
    void ComputeSustainBuffer(float level, uint32_t frames) noexcept;
    // The curves at the present phase.
    float AttackLevel() const noexcept { return attackCurve_(envelope::PhaseToFloat(phase_)); }
    float DecayLevel(float sustain) const noexcept {
        return 1.0f + (sustain - 1.0f) * decayCurve_(envelope::PhaseToFloat(phase_));
    }
    float ReleaseLevel(float startLevel) const noexcept {
        return startLevel - releaseCurve_(envelope::PhaseToFloat(phase_)) * startLevel;
    }
    // The attack phase (0..1) whose level is the last level written.
    double AttackStartPhase() const noexcept;

    int32_t GetStage() const noexcept { return stage_; }
    // The phase within the stage, 0..1.
    double GetPhase() const noexcept { return envelope::PhaseFraction(phase_); }
    float GetLastLevel() const noexcept { return lastLevel_; }
    bool IsControlRate() const noexcept { return controlRate_; }

protected:
    // For derived envelopes: more inputs, and records appended after id 13.
    ADSR(const std::string& name, uint32_t numInputs, std::vector<ModuleParam> extraParams);

    // Puts a running envelope to idle at once (level 0, "OutState" 0), keeping
    // its parameters.
    void StopNow() noexcept;

private:
    void PublishState() noexcept;
    void RenderPerSample(float* out) noexcept;
    void RenderStage(float* out) noexcept;
    // The curve over n steps from the present phase into out (the phase is
    // left unchanged).
    void RenderCurve(const envelope::Curve& curve, int64_t step, float* out, uint32_t n) const noexcept;
    int64_t RunningStep() const noexcept;
    bool RunningTimeModulated(const ProcessContext& context) const noexcept;

    // What the phase steps are computed from. A NaN time compares unequal, so
    // it is recomputed every block as before.
    struct StepInputs {
        float attack = 0.0f;
        float decay = 0.0f;
        float release = 0.0f;
        bool releaseLinked = false;
        bool controlRate = false;
        uint32_t frames = 0;
        float sampleRate = 0.0f;
        bool operator==(const StepInputs&) const = default;
    };

    float sampleRate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    StepInputs lastStepInputs_{-1.0f, -1.0f, -1.0f, false, false, 0, 0.0f};
    bool timesModulated_ = true;  // a time or curve input carried modulation in the last full update
    bool controlRate_ = false;
    AlignedFloatVector sustainBuffer_;
    int32_t stage_ = kIdle;
    int64_t phase_ = 0;  // units of 2^-52 of the stage
    float lastLevel_ = 0.0f;
    envelope::Curve attackCurve_;
    envelope::Curve decayCurve_;
    envelope::Curve releaseCurve_;
    // Phase steps per step of the envelope (a sample, or a block at control rate).
    int64_t attackStep_ = envelope::kPhaseOne;
    int64_t decayStep_ = envelope::kPhaseOne;
    int64_t releaseStep_ = envelope::kPhaseOne;
    float heldLevel_ = 0.0f;
    bool adrMode_ = false;
    bool hardRetrig_ = true;
    uint32_t stepCount_ = 0;
    // 10 ms, one tick per sample; the ramp length (one block) is set in DoInit.
    SmootherInterpLPF sustainSmoother_{0.01, 1, 1};
};

}  // namespace Quillon::dsp
