#include "modulation/ADSR.h"

#include <algorithm>

namespace Quillon::dsp {

namespace {

// Linear knob kind of the curvature records (range -20..20).
constexpr uint32_t kLinearMapping = 1;
// The release's curvature at start: a mildly steep, natural-sounding fall.
constexpr float kDefaultReleaseCurve = -5.0f;
// Sustain glide: the one-pole part's time in seconds (its linear ramp lasts one
// block).
constexpr double kSustainSmoothing = 0.01;

inline float Clamp01(float x) noexcept { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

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
    stage_ = kIdle;
    phase_ = 0.0;
    lastLevel_ = 0.0f;
    heldLevel_ = 0.0f;
    retriggered = false;
    PublishState();
    sustainSmoother_.Reset(GetParameterValue(kSustain));
}

void ADSR::StopNow() noexcept {
    stage_ = kIdle;
    phase_ = 0.0;
    lastLevel_ = 0.0f;
    heldLevel_ = 0.0f;
    PublishState();
}

double ADSR::AttackRate(float seconds) const noexcept {
    const double x = double(seconds > 0.0f ? seconds : 0.0f) * double(sampleRate_);
    return x == 0.0 ? 1.0 : 1.0 / x;
}

double ADSR::DecayRate(float seconds) const noexcept {
    return 1.0 / (double(seconds > 0.0f ? seconds : 0.0f) * double(sampleRate_));
}

double ADSR::ReleaseRate(float seconds) const noexcept { return DecayRate(seconds); }

void ADSR::ComputeSustainBuffer(float level, uint32_t frames) noexcept {
    // A target set again mid-ramp leaves the ramp alone, so the glide does not
    // depend on how the host splits its blocks.
    if (double(level) != sustainSmoother_.GetTarget())
        sustainSmoother_.SetTarget(level);
    sustainSmoother_.ProcessBlock(sustainBuffer_.data(), frames);
}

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
    attackRate_ = AttackRate(params[kAttack].GetModulatedValue(context, kAttack));
    attackCurve_.Set(params[kAttackCurve].GetModulatedValue(context, kAttackCurve));
    decayRate_ = DecayRate(params[kDecay].GetModulatedValue(context, kDecay));
    decayCurve_.Set(params[kDecayCurve].GetModulatedValue(context, kDecayCurve));
    if (GetParameterValue(kReleaseLink) > 0.5f) {
        releaseRate_ = decayRate_;
        releaseCurve_ = decayCurve_;
    } else {
        releaseRate_ = ReleaseRate(params[kRelease].GetModulatedValue(context, kRelease));
        releaseCurve_.Set(params[kReleaseCurve].GetModulatedValue(context, kReleaseCurve));
    }

    const bool gateOn = GetParameterValue(kGateIn) > 0.5f;
    // Moving a running attack, decay or sustain to the release starts the
    // release curve from its beginning (phase 0) at the level reached, so the
    // output continues without a jump; a release already running goes on.
    auto release = [this] {
        if (stage_ == kAttackStage || stage_ == kDecayStage || stage_ == kSustainStage) {
            stage_ = kReleaseStage;
            phase_ = 0.0;
        }
    };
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
            phase_ = hardRetrig_ ? 0.0 : AttackStartPhase();
            stage_ = kAttackStage;
        } else if (!adrMode_) {
            release();
        }
    }
    if (IsParameterChanged(kControlRate))
        controlRate_ = params[kControlRate].GetNormalizedValue() > 0.5f;

    const uint32_t frames = context.numFrames;
    if (controlRate_ && frames > 0) {
        // One step covers the whole block.
        stepCount_ = 1;
        attackRate_ *= double(frames);
        decayRate_ *= double(frames);
        releaseRate_ *= double(frames);
    } else {
        stepCount_ = frames;
    }
    return true;
}

double ADSR::RunningRate() const noexcept {
    switch (stage_) {
    case kAttackStage: return attackRate_;
    case kDecayStage: return decayRate_;
    case kReleaseStage: return releaseRate_;
    default: return 0.0;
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

bool ADSR::Process(const ProcessContext& context) {
    if (context.numFrames > blockSize_ || context.numOutputs < 1 || !context.outputs || !context.outputs[0])
        return false;
    float* out = context.outputs[0];
    ComputeSustainBuffer(params[kSustain].GetModulatedValue(context, kSustain), context.numFrames);
    if (stepCount_ > 0) {
        const bool timed = stage_ == kAttackStage || stage_ == kDecayStage || stage_ == kReleaseStage;
        const bool mayEnd = timed && double(stepCount_) * RunningRate() + phase_ >= kStageEnd;
        if (mayEnd || controlRate_ || RunningTimeModulated(context))
            RenderPerSample(out);
        else
            RenderStage(out);
    }
    PublishState();
    return true;
}

void ADSR::RenderPerSample(float* out) noexcept {
    const float* sustain = sustainBuffer_.data();
    int32_t stage = stage_;
    double phase = phase_;
    float held = heldLevel_;
    float last = lastLevel_;
    for (uint32_t i = 0; i < stepCount_; ++i) {
        float v;
        switch (stage) {
        case kAttackStage:
            if (attackRate_ < 1.0) {
                v = Clamp01(attackCurve_(float(phase)));
                held = v;
                phase += attackRate_;
                if (phase >= kStageEnd) {
                    stage = kDecayStage;
                    phase = 0.0;
                }
            } else {
                v = 1.0f;
                held = 1.0f;
                stage = kDecayStage;
                phase = 0.0;
            }
            break;
        case kDecayStage:
            v = Clamp01(1.0f + (sustain[i] - 1.0f) * decayCurve_(float(phase)));
            held = v;
            phase += decayRate_;
            if (phase >= kStageEnd) {
                phase = 0.0;
                stage = adrMode_ ? kReleaseStage : kSustainStage;
            }
            break;
        case kSustainStage:
            v = Clamp01(sustain[i]);
            held = v;
            break;
        case kReleaseStage:
            v = Clamp01(held - releaseCurve_(float(phase)) * held);
            phase += releaseRate_;
            if (phase >= kStageEnd) {
                stage = kIdle;
                phase = 0.0;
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

void ADSR::RenderStage(float* out) noexcept {
    // No stage ends in this block: one tight loop for the running stage.
    const uint32_t n = stepCount_;
    const float* sustain = sustainBuffer_.data();
    double phase = phase_;
    switch (stage_) {
    case kAttackStage: {
        const double rate = attackRate_;
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = Clamp01(attackCurve_(float(phase)));
            phase += rate;
        }
        break;
    }
    case kDecayStage: {
        const double rate = decayRate_;
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = Clamp01(1.0f + (sustain[i] - 1.0f) * decayCurve_(float(phase)));
            phase += rate;
        }
        break;
    }
    case kSustainStage:
        for (uint32_t i = 0; i < n; ++i)
            out[i] = Clamp01(sustain[i]);
        break;
    case kReleaseStage: {
        const double rate = releaseRate_;
        const float held = heldLevel_;
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = Clamp01(held - releaseCurve_(float(phase)) * held);
            phase += rate;
        }
        break;
    }
    default: std::fill(out, out + n, 0.0f); break;
    }
    if (stage_ == kAttackStage || stage_ == kDecayStage || stage_ == kSustainStage)
        heldLevel_ = out[n - 1];
    phase_ = phase;
    lastLevel_ = out[n - 1];
}

void ADSR::PublishState() noexcept {
    params[kOutState].StorePlain(float(stage_));
    params[kOutStatePhase].StorePlain(float(std::clamp(phase_, 0.0, 1.0)));
}

}  // namespace Quillon::dsp
