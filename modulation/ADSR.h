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
// Phases and rates are doubles: a float phase stops moving once the rate falls
// under half a float step of the phase (a 200 s stage at 192 kHz advances by
// 2.6e-8 per sample, below the 6e-8 spacing of floats near 1), which would
// leave a long release hanging for ever. A stage ends when its phase is within
// 1e-9 of 1, so a stage of exactly N samples takes N steps whatever the
// rounding of the sum. Both render paths (the per-sample stage switch and the
// per-stage tight loops) add the rate sample by sample, so splitting a block
// never changes the output.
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

    // Phase increments per sample for a stage time in seconds. The attack's is
    // 1 for a zero time; decay and release give +infinity there (the stage
    // writes one value and ends).
    double AttackRate(float seconds) const noexcept;
    double DecayRate(float seconds) const noexcept;
    double ReleaseRate(float seconds) const noexcept;
    // Sets the sustain target and renders `frames` smoothed levels.
    void ComputeSustainBuffer(float level, uint32_t frames) noexcept;
    // The curves at the present phase.
    float AttackLevel() const noexcept { return attackCurve_(float(phase_)); }
    float DecayLevel(float sustain) const noexcept { return 1.0f + (sustain - 1.0f) * decayCurve_(float(phase_)); }
    float ReleaseLevel(float startLevel) const noexcept {
        return startLevel - releaseCurve_(float(phase_)) * startLevel;
    }
    // The attack phase whose level is the last level written.
    double AttackStartPhase() const noexcept;

    int32_t GetStage() const noexcept { return stage_; }
    double GetPhase() const noexcept { return phase_; }
    float GetLastLevel() const noexcept { return lastLevel_; }
    bool IsControlRate() const noexcept { return controlRate_; }

    // The phase at which a stage counts as finished.
    static constexpr double kStageEnd = 1.0 - 1e-9;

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
    double RunningRate() const noexcept;
    bool RunningTimeModulated(const ProcessContext& context) const noexcept;

    float sampleRate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    bool controlRate_ = false;
    AlignedFloatVector sustainBuffer_;
    int32_t stage_ = kIdle;
    double phase_ = 0.0;
    float lastLevel_ = 0.0f;
    envelope::Curve attackCurve_;
    envelope::Curve decayCurve_;
    envelope::Curve releaseCurve_;
    double attackRate_ = 1.0;
    double decayRate_ = 1.0;
    double releaseRate_ = 1.0;
    float heldLevel_ = 0.0f;
    bool adrMode_ = false;
    bool hardRetrig_ = true;
    uint32_t stepCount_ = 0;
    // 10 ms, one tick per sample; the ramp length (one block) is set in DoInit.
    SmootherInterpLPF sustainSmoother_{0.01, 1, 1};
};

}  // namespace Quillon::dsp
