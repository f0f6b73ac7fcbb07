/*
 * Turns gate and knob changes into a running stage with a fixed-point phase, then renders levels
 * from that state. For each block UpdateParameters must run before Process: it applies gate and
 * mode changes, sets the curves and phase steps, and fixes the step count that Process renders.
 * Process advances the sustain glide, then picks between a per-sample loop that can change stage
 * mid-block and a four-lane loop for blocks that stay in one stage. Both continue from the same
 * stage, phase, last level and held level, and leave them ready for the next block.
 */
#include "modulation/ADSR.h"

#include <algorithm>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {

// Linear knob kind of the curvature records (range -20..20).
constexpr uint32_t kLinearMapping = 1;
// The release's curvature at start: a mildly steep, natural-sounding fall.
constexpr float kDefaultReleaseCurve = -5.0f;
// Sustain glide: the one-pole part's time in seconds (its linear ramp lasts one
// block).
constexpr double kSustainSmoothing = 0.01;

// A NaN fails the first comparison and comes out as 0, so it does not reach the output.
inline float Clamp01(float x) noexcept { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// Records are found by position, so their order has to match the Param enum, and a new shared
// record needs an enum entry at the same place. The extra records go last, which keeps the shared
// ids valid in derived envelopes.
std::vector<ModuleParam> MakeADSRParams(std::vector<ModuleParam> extra) {
    std::vector<ModuleParam> p;
    p.reserve(ADSR::kNumADSRParams + extra.size());
    p.emplace_back("Attack");
    p.emplace_back("AttackCurve", kLinearMapping, false, -envelope::Curve::kLimit, envelope::Curve::kLimit, 0.0f, 0.0f);
    p.emplace_back("Decay");
    p.emplace_back("DecayCurve", kLinearMapping, false, -envelope::Curve::kLimit, envelope::Curve::kLimit, 0.0f, 0.0f);
    p.emplace_back("Sustain");
    p.emplace_back("Release");
    p.push_back(ModuleParam("ReleaseCurve", kLinearMapping, false, -envelope::Curve::kLimit, envelope::Curve::kLimit,
                            0.0f, 0.0f)
                    .WithDefaultPlain(kDefaultReleaseCurve));
    p.emplace_back("ReleaseLink", 2u, 0.0f, 1.0f);
    p.emplace_back("ADRMode");
    // The default of 1 agrees with the initial value of hardRetrig_, which UpdateParameters
    // refreshes only when this parameter is marked changed.
    p.push_back(ModuleParam("HardRetrig").WithDefaultPlain(1.0f));
    p.emplace_back("GateIn");
    p.emplace_back("ControlRate");
    p.emplace_back("OutState", 5u, 0.0f, 1.0f);
    p.emplace_back("OutStatePhase");
    for (ModuleParam& e : extra)
        p.push_back(std::move(e));
    return p;
}

}  // namespace

ADSR::ADSR(const std::string& name) : ADSR(name, kNumModulationInputs, {}) {}

ADSR::ADSR(const std::string& name, uint32_t numInputs, std::vector<ModuleParam> extraParams)
    : UnitModule(name, numInputs, 1, MakeADSRParams(std::move(extraParams))) {}

void ADSR::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    blockSize_ = blockSize;
    sustainSmoother_.SetTime(kSustainSmoothing);
    sustainSmoother_.SetRate(sampleRate);
    sustainSmoother_.SetTicks(1);
    sustainSmoother_.SetRampLength(blockSize);
    sustainSmoother_.UpdateCoefficients();
    sustainBuffer_.assign(PaddedBlockSize(blockSize), 0.0f);
}

void ADSR::DoReset(bool) {
    timesModulated_ = true;  // the next update reads every time in full
    stage_ = kIdle;
    phase_ = 0;
    lastLevel_ = 0.0f;
    heldLevel_ = 0.0f;
    retriggered = false;
    PublishState();
    // The smoother is reset with the knob's value without modulation; the modulated level becomes
    // its target in the next Process.
    sustainSmoother_.Reset(GetParameterValue(kSustain));
}

// Unlike DoReset, this leaves the sustain glide and the retriggered flag as they are.
void ADSR::StopNow() noexcept {
    stage_ = kIdle;
    phase_ = 0;
    lastLevel_ = 0.0f;
    heldLevel_ = 0.0f;
    PublishState();
}

// A time of 0.5 s at 48 kHz gives 1/24000 per sample. Zero, negative and NaN times all give 1, a
// whole stage in one step, which RenderPerSample treats as an immediate jump to full level.
double ADSR::AttackRate(float seconds) const noexcept {
    const double x = double(seconds > 0.0f ? seconds : 0.0f) * double(sampleRate_);
    return x == 0.0 ? 1.0 : 1.0 / x;
}

// There is no guard for zero as in AttackRate: the division then gives +infinity, so the result
// has to pass through envelope::PhaseStep before it is used as a step.
double ADSR::DecayRate(float seconds) const noexcept {
    return 1.0 / (double(seconds > 0.0f ? seconds : 0.0f) * double(sampleRate_));
}

double ADSR::ReleaseRate(float seconds) const noexcept { return DecayRate(seconds); }

// The caller must keep frames within the block size given to DoInit, since the buffer is not
// resized here; Process checks this first. Process calls it in every stage, so the glide also
// moves on while the sustain level is not heard.
void ADSR::ComputeSustainBuffer(float level, uint32_t frames) noexcept {
    // A target set again mid-ramp leaves the ramp alone, so the glide does not
    // depend on how the host splits its blocks.
    if (double(level) != sustainSmoother_.GetTarget())
        sustainSmoother_.SetTarget(level);
    sustainSmoother_.ProcessBlock(sustainBuffer_.data(), frames);
}

// Solves the attack curve for the phase that gives the last level, with k = e^c - 1. For c = -5
// and a level of 0.5, k is about -0.993 and the phase is ln(0.503) / -5, about 0.137. With k = 0
// the curve is a straight line and the phase equals the level; dividing by c would fail there.
double ADSR::AttackStartPhase() const noexcept {
    const float level = lastLevel_;
    if (attackCurve_.k == 0.0f || level >= 1.0f)
        return double(level);
    // Inverse of the attack curve: ln(1 + L k) / c.
    const float phase = envelope::FastLog2(1.0f + level * attackCurve_.k) * envelope::kLn2 / attackCurve_.c;
    return double(std::clamp(phase, 0.0f, 1.0f));
}

bool ADSR::UpdateParameters(const ProcessContext& context) {
    retriggered = false;
    // Nothing set and no time or curve modulated, now or in the last update:
    // the stages, curves and steps stand as they are, unless the block length
    // moved.
    const bool modulated =
        ModuleParam::AnyModulationInput(context, {kAttack, kAttackCurve, kDecay, kDecayCurve, kRelease, kReleaseCurve});
    // The block length is part of the test because stepCount_ is only set further down, and at
    // control rate the phase steps depend on it too.
    if (!modulated && !timesModulated_ && !AnyParameterChanged() && context.numFrames == lastStepInputs_.frames &&
        sampleRate_ == lastStepInputs_.sampleRate)
        return true;
    // Remembering this forces one more full update after modulation stops, which brings the times
    // and curves back to their unmodulated values.
    timesModulated_ = modulated;
    StepInputs times;
    times.attack = params[kAttack].GetModulatedValue(context, kAttack);
    attackCurve_.Set(params[kAttackCurve].GetModulatedValue(context, kAttackCurve));
    times.decay = params[kDecay].GetModulatedValue(context, kDecay);
    decayCurve_.Set(params[kDecayCurve].GetModulatedValue(context, kDecayCurve));
    times.releaseLinked = GetParameterValue(kReleaseLink) > 0.5f;
    // The decay curve must already be set when it is copied here. While linked, times.release
    // stays 0, so moving the release knob does not cause the steps to be recomputed.
    if (times.releaseLinked) {
        releaseCurve_ = decayCurve_;
    } else {
        times.release = params[kRelease].GetModulatedValue(context, kRelease);
        releaseCurve_.Set(params[kReleaseCurve].GetModulatedValue(context, kReleaseCurve));
    }

    const bool gateOn = GetParameterValue(kGateIn) > 0.5f;
    // Moving a running attack, decay or sustain to the release starts the
    // release curve from its beginning (phase 0) at the level reached, so the
    // output continues without a jump; a release already running goes on.
    auto release = [this] {
        if (stage_ == kAttackStage || stage_ == kDecayStage || stage_ == kSustainStage) {
            stage_ = kReleaseStage;
            phase_ = 0;
        }
    };
    // The mode switches are handled before the gate, so a gate change in the same update already
    // follows the new settings. One-shot mode has no sustain, so a held sustain is released. With
    // the gate already off, no falling edge would come to end a running stage, so it is released
    // here as well.
    if (IsParameterChanged(kADRMode)) {
        adrMode_ = params[kADRMode].GetNormalizedValue() > 0.5f;
        if (adrMode_ && stage_ == kSustainStage)
            release();
        if (!gateOn)
            release();
    }
    if (IsParameterChanged(kHardRetrig))
        hardRetrig_ = params[kHardRetrig].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kGateIn)) {
        if (gateOn) {
            retriggered = true;
            // The soft restart uses the attack curve set earlier in this update, so the new attack
            // meets the last level on the curve it will actually follow.
            phase_ = hardRetrig_ ? 0 : envelope::PhaseFromFraction(AttackStartPhase());
            stage_ = kAttackStage;
        } else if (!adrMode_) {
            release();
        }
    }
    if (IsParameterChanged(kControlRate))
        controlRate_ = params[kControlRate].GetNormalizedValue() > 0.5f;

    const uint32_t frames = context.numFrames;
    // An empty block gives 0 steps in both modes, and Process then renders nothing.
    stepCount_ = controlRate_ && frames > 0 ? 1 : frames;
    // The steps follow from the times, the rate and the step length alone:
    // recomputed only when one of them moved.
    times.controlRate = controlRate_;
    times.frames = frames;
    times.sampleRate = sampleRate_;
    if (!(times == lastStepInputs_)) {
        lastStepInputs_ = times;
        const double attackRate = AttackRate(times.attack);
        const double decayRate = DecayRate(times.decay);
        const double releaseRate = times.releaseLinked ? decayRate : ReleaseRate(times.release);
        // At control rate one step covers the whole block.
        const double perStep = controlRate_ && frames > 0 ? double(frames) : 1.0;
        // With a 1 s attack at 48 kHz and 480 frames, the step is 1/48000 of the stage per sample
        // at audio rate and 0.01 per block at control rate.
        attackStep_ = envelope::PhaseStep(attackRate * perStep);
        decayStep_ = envelope::PhaseStep(decayRate * perStep);
        releaseStep_ = envelope::PhaseStep(releaseRate * perStep);
    }
    return true;
}

// Idle and sustain have no time limit. Their step of 0, with the phase held at 0, keeps Process
// from expecting a stage end.
int64_t ADSR::RunningStep() const noexcept {
    switch (stage_) {
    case kAttackStage: return attackStep_;
    case kDecayStage: return decayStep_;
    case kReleaseStage: return releaseStep_;
    default: return 0;
    }
}

bool ADSR::RunningTimeModulated(const ProcessContext& context) const noexcept {
    switch (stage_) {
    case kAttackStage: return ModuleParam::IsModulationInput(context, kAttack);
    case kDecayStage: return ModuleParam::IsModulationInput(context, kDecay);
    case kReleaseStage: return ModuleParam::IsModulationInput(context, kRelease);
    default: return false;
    }
}

// Relies on stepCount_ from the UpdateParameters call for this same block. When it returns false,
// the envelope state and the published stage stay unchanged.
bool ADSR::Process(const ProcessContext& context) {
    if (context.numFrames > blockSize_ || context.numOutputs < 1 || !context.outputs || !context.outputs[0])
        return false;
    float* out = context.outputs[0];
    ComputeSustainBuffer(params[kSustain].GetModulatedValue(context, kSustain), context.numFrames);
    if (stepCount_ > 0) {
        // Steps are at most one stage and blocks at most a few hundred steps,
        // so this stays far below the int64 range.
        const bool mayEnd = phase_ + int64_t(stepCount_) * RunningStep() >= envelope::kPhaseOne;
        // RenderStage cannot change stage, so a block in which the phase may reach the end has to
        // go sample by sample. That includes the one-step attack, which RenderStage has no case
        // for.
        if (mayEnd || controlRate_ || RunningTimeModulated(context))
            RenderPerSample(out);
        else
            RenderStage(out);
    }
    PublishState();
    return true;
}

// Each value is computed before the phase moves on: a stage of four samples is evaluated at phases
// 0, 0.25, 0.5 and 0.75, and the next stage starts on the following sample. At control rate the
// loop runs once and reads only the first value of the sustain glide.
void ADSR::RenderPerSample(float* out) noexcept {
    using envelope::kPhaseOne;
    using envelope::PhaseToFloat;
    const float* sustain = sustainBuffer_.data();
    int32_t stage = stage_;
    int64_t phase = phase_;
    float held = heldLevel_;
    float last = lastLevel_;
    for (uint32_t i = 0; i < stepCount_; ++i) {
        float v;
        switch (stage) {
        case kAttackStage:
            if (attackStep_ < kPhaseOne) {
                v = Clamp01(attackCurve_(PhaseToFloat(phase)));
                held = v;
                phase += attackStep_;
                if (phase >= kPhaseOne) {
                    stage = kDecayStage;
                    phase = 0;
                }
            } else {
                // The curve at phase 0 would give 0 here, so the full level is written directly.
                v = 1.0f;
                held = 1.0f;
                stage = kDecayStage;
                phase = 0;
            }
            break;
        case kDecayStage:
            // The curve rises from 0 to 1 and moves the level from 1 to the gliding sustain: with
            // sustain 0.25 and a curve value of 0.5 the result is 0.625.
            v = Clamp01(1.0f + (sustain[i] - 1.0f) * decayCurve_(PhaseToFloat(phase)));
            held = v;
            phase += decayStep_;
            if (phase >= kPhaseOne) {
                phase = 0;
                stage = adrMode_ ? kReleaseStage : kSustainStage;
            }
            break;
        case kSustainStage:
            v = Clamp01(sustain[i]);
            held = v;
            break;
        case kReleaseStage:
            // The held level stays fixed during the release, because the curve scales it: held 0.8
            // and a curve value of 0.25 give 0.6. Updating it here would apply the fall again at
            // each step.
            v = Clamp01(held - releaseCurve_(PhaseToFloat(phase)) * held);
            phase += releaseStep_;
            if (phase >= kPhaseOne) {
                stage = kIdle;
                phase = 0;
            }
            break;
        default: v = 0.0f; break;
        }
        out[i] = v;
        last = v;
    }
    stage_ = stage;
    phase_ = phase;
    heldLevel_ = held;
    lastLevel_ = last;
}

// Writes the bare curve, not yet scaled or clamped. The float phase is taken afresh from the
// integer phase for each group of four, so rounding errors do not build up along the block. The
// caller advances phase_ afterwards.
void ADSR::RenderCurve(const envelope::Curve& curve, int64_t step, float* out, uint32_t n) const noexcept {
    using O = simd::NativeOps;
    // Lane j of a group sits j steps past the group's exact phase (to within
    // a float rounding of it).
    alignas(16) static constexpr float kLane[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    const auto laneSteps = O::Mul(O::Load(kLane), O::Set1(envelope::PhaseToFloat(step)));
    int64_t phase = phase_;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const auto lanes = O::Add(O::Set1(envelope::PhaseToFloat(phase)), laneSteps);
        O::Store(out + i, curve.Apply<O>(lanes));
        phase += 4 * step;
    }
    for (; i < n; ++i) {
        out[i] = curve(envelope::PhaseToFloat(phase));
        phase += step;
    }
}

// Needs at least one step, since the last output sample is read at the end. The level formulas
// repeat those of RenderPerSample and must change together with them, or the sound would depend on
// which path a block takes.
void ADSR::RenderStage(float* out) noexcept {
    // No stage ends in this block: one tight loop for the running stage, the
    // curve four samples at a time, then its level.
    using O = simd::NativeOps;
    const uint32_t n = stepCount_;
    const float* sustain = sustainBuffer_.data();
    const auto zero = O::Set1(0.0f);
    const auto one = O::Set1(1.0f);
    auto clamp = [&](O::V v) { return O::Min(O::Max(v, zero), one); };
    uint32_t i = 0;
    switch (stage_) {
    case kAttackStage:
        RenderCurve(attackCurve_, attackStep_, out, n);
        // The index carries over into the scalar loop, which finishes the last one to three
        // samples.
        for (; i + 4 <= n; i += 4)
            O::Store(out + i, clamp(O::Load(out + i)));
        for (; i < n; ++i)
            out[i] = Clamp01(out[i]);
        phase_ += int64_t(n) * attackStep_;
        break;
    case kDecayStage:
        RenderCurve(decayCurve_, decayStep_, out, n);
        for (; i + 4 <= n; i += 4) {
            const auto s = O::Load(sustain + i);
            O::Store(out + i, clamp(O::Add(one, O::Mul(O::Sub(s, one), O::Load(out + i)))));
        }
        for (; i < n; ++i)
            out[i] = Clamp01(1.0f + (sustain[i] - 1.0f) * out[i]);
        phase_ += int64_t(n) * decayStep_;
        break;
    case kSustainStage:
        for (; i + 4 <= n; i += 4)
            O::Store(out + i, clamp(O::Load(sustain + i)));
        for (; i < n; ++i)
            out[i] = Clamp01(sustain[i]);
        break;
    case kReleaseStage: {
        RenderCurve(releaseCurve_, releaseStep_, out, n);
        const auto held = O::Set1(heldLevel_);
        for (; i + 4 <= n; i += 4)
            O::Store(out + i, clamp(O::Sub(held, O::Mul(O::Load(out + i), held))));
        for (; i < n; ++i)
            out[i] = Clamp01(heldLevel_ - out[i] * heldLevel_);
        phase_ += int64_t(n) * releaseStep_;
        break;
    }
    default: std::fill(out, out + n, 0.0f); break;
    }
    // The held level is where a release at the next block boundary starts, so it follows the
    // stages that can be released. A running release must keep its starting level across blocks.
    if (stage_ == kAttackStage || stage_ == kDecayStage || stage_ == kSustainStage)
        heldLevel_ = out[n - 1];
    lastLevel_ = out[n - 1];
}

// These two records must not be marked changed, or AnyParameterChanged would defeat the early
// return in UpdateParameters.
void ADSR::PublishState() noexcept {
    params[kOutState].StorePlain(float(stage_));
    params[kOutStatePhase].StorePlain(float(envelope::PhaseFraction(phase_)));
}

}  // namespace Quillon::dsp
