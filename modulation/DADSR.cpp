#include "modulation/DADSR.h"

#include <algorithm>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;
// Output level glide, seconds.
constexpr double kScaleSmoothing = 0.005;
// Keyboard factor (note - 60) / 36: 1/36 and 60/36.
constexpr float kKeyFactorSlope = 0.0277777780f;
constexpr float kKeyFactorOffset = 1.66666663f;
// 1/127: velocity to 0..1.
constexpr float kVelocityScale = 0.00787401572f;

std::vector<ModuleParam> MakeDADSRParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("DADSRGate");
    p.emplace_back("DelayTime");
    p.push_back(ModuleParam("Scale").WithDefaultPlain(1.0f));
    p.emplace_back("KeyboardOn");
    p.emplace_back("KeyboardNote", kLinearMapping, false, 0.0f, 127.0f, 0.0f, 0.0f);
    p.emplace_back("KeyboardTimeAmount", kLinearMapping, false, -1.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("VelocityOn");
    p.emplace_back("VelocityValue", 128u, 0.0f, 1.0f);
    p.emplace_back("VelocityTimeAmount", kLinearMapping, false, -1.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("VelocityScaleAmount", kLinearMapping, false, -1.0f, 1.0f, 0.0f, 0.0f);
    p.emplace_back("ConfRetrigBehavior", 2u, 0.0f, 1.0f);
    return p;
}

inline float ModulationSample(const ProcessContext& c, uint32_t input) noexcept {
    return ModuleParam::IsModulationInput(c, input) ? c.inputs[input][0] : 0.0f;
}

}  // namespace

DADSR::DADSR(const std::string& name) : ADSR(name, kNumDADSRInputs, MakeDADSRParams()) {
    // Control rate until the owner forwards its own setting.
    params[kControlRate].StorePlain(1.0f);
}

void DADSR::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    delayStepSeconds_ = __builtin_nanf("");  // the rate moved: the next update computes the step
    blockSize_ = blockSize;
    scaleSmootherBlock_.SetTime(kScaleSmoothing);
    scaleSmootherBlock_.SetRate(sampleRate);
    scaleSmootherBlock_.SetTicks(blockSize);
    scaleSmootherBlock_.UpdateCoefficients();
    blockTicks_ = blockSize;
    scaleSmoother_.SetTime(kScaleSmoothing);
    scaleSmoother_.SetRate(sampleRate);
    scaleSmoother_.SetTicks(1);
    scaleSmoother_.SetRampLength(blockSize);
    scaleSmoother_.UpdateCoefficients();
    scaleBuffer_.assign(PaddedBlockSize(blockSize), 0.0f);
    ADSR::DoInit(blockSize, sampleRate);
}

void DADSR::DoReset(bool hard) {
    delayState_ = kDelayIdle;
    delayPhase_ = 0;
    // A delay that ended just before the reset must not raise the gate after it.
    retriggerPending_ = false;
    ADSR::DoReset(hard);
}

double DADSR::DelayRate(float seconds, uint32_t frames) const noexcept {
    if (!(seconds > 0.0f))
        return 1.0;
    return double(frames) / (double(seconds) * double(sampleRate_));
}

void DADSR::RaiseInnerGate() noexcept {
    SetParameter(kGateIn, 0.0f);
    SetParameter(kGateIn, 1.0f);
}

ProcessContext DADSR::InnerContext(const ProcessContext& context) noexcept {
    ProcessContext sub = context;
    const uint32_t available = context.inputs ? std::min(context.numInputs, kNumModulationInputs) : 0u;
    if (keyboardOn_ || velocityOn_) {
        adsrInputs_.fill(nullptr);
        std::copy(context.inputs, context.inputs + available, adsrInputs_.begin());
        adsrInputs_[kDecay] = decayOffsetInput_.Input();
        adsrInputs_[kRelease] = releaseOffsetInput_.Input();
        sub.inputs = adsrInputs_.data();
        sub.numInputs = kNumModulationInputs;
    } else {
        sub.numInputs = available;
    }
    return sub;
}

float DADSR::LevelTarget(const ProcessContext& context) noexcept {
    float level = params[kScale].GetNormalizedValue();
    if (ModuleParam::IsModulationInput(context, kScaleInput))
        level += context.inputs[kScaleInput][0];
    return std::clamp(level, 0.0f, 1.0f) * levelScale_;
}

bool DADSR::UpdateParameters(const ProcessContext& context) {
    if (IsParameterChanged(kConfRetrigBehavior))
        retrigBehavior_ = params[kConfRetrigBehavior].GetNormalizedValue() > 0.5f;
    if (retriggerPending_) {
        RaiseInnerGate();
        retriggerPending_ = false;
    }
    const float delay = params[kDelayTime].GetModulatedValue(context, kDelayInput);
    if (delay != delayStepSeconds_ || context.numFrames != delayStepFrames_) {  // the step only when it moved
        delayStepSeconds_ = delay;
        delayStepFrames_ = context.numFrames;
        delayStep_ = envelope::PhaseStep(DelayRate(delay, context.numFrames));
    }

    if (IsParameterChanged(kDADSRGate)) {
        if (params[kDADSRGate].GetNormalizedValue() > 0.5f) {
            const bool legato = !retrigBehavior_ && params[kHardRetrig].GetNormalizedValue() < 0.5f &&
                                delayState_ == kRunning && GetStage() != kIdle;
            if (legato) {
                RaiseInnerGate();
            } else {
                delayPhase_ = 0;
                if (delay > 0.0f) {
                    delayState_ = kDelaying;
                } else {
                    RaiseInnerGate();
                    delayState_ = kRunning;
                }
            }
        } else if (delayState_ == kDelaying) {
            // Cancelled delay: the envelope ends here. The inner envelope may
            // still hold a stage from before the retrigger (frozen, or running
            // with "ConfRetrigBehavior" 1); it stops too, or its "OutState"
            // would keep the voice alive with nothing left to end it.
            delayState_ = kDelayIdle;
            delayPhase_ = 0;
            SetParameter(kGateIn, 0.0f);
            StopNow();
        } else {
            SetParameter(kGateIn, 0.0f);
        }
    }

    if (IsParameterChanged(kKeyboardNote))
        keyFactor_ = std::clamp(GetParameterValue(kKeyboardNote) * kKeyFactorSlope - kKeyFactorOffset, -1.0f, 1.0f);
    if (IsParameterChanged(kVelocityValue))
        velocity_ = GetParameterValue(kVelocityValue) * kVelocityScale;
    if (IsParameterChanged(kKeyboardOn))
        keyboardOn_ = params[kKeyboardOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kVelocityOn))
        velocityOn_ = params[kVelocityOn].GetNormalizedValue() > 0.5f;

    // Offset on the normalised decay and release times: higher notes shorten
    // them for a positive keyboard amount, harder notes lengthen them for a
    // positive velocity amount.
    float offset = keyboardOn_
                       ? -params[kKeyboardTimeAmount].GetModulatedValue(context, kKeyboardTimeAmountInput) * keyFactor_
                       : 0.0f;
    if (velocityOn_) {
        offset += params[kVelocityTimeAmount].GetModulatedValue(context, kVelocityTimeAmountInput) * velocity_;
        const float amount = params[kVelocityScaleAmount].GetModulatedValue(context, kVelocityScaleAmountInput);
        // A positive amount lowers soft notes, a negative one hard notes.
        levelScale_ = amount > 0.0f ? 1.0f + amount * (velocity_ - 1.0f) : 1.0f + amount * velocity_;
    } else {
        // Velocity scaling off: the level is not scaled (the last velocity's
        // factor must not stay on every later note).
        levelScale_ = 1.0f;
    }
    if (keyboardOn_ || velocityOn_) {
        decayOffsetInput_.Set(std::clamp(offset + ModulationSample(context, kDecay), -1.0f, 1.0f));
        releaseOffsetInput_.Set(std::clamp(offset + ModulationSample(context, kRelease), -1.0f, 1.0f));
    }
    const ProcessContext inner = InnerContext(context);
    const bool result = ADSR::UpdateParameters(inner);

    const float level = LevelTarget(context);
    if (IsParameterChanged(kControlRate) || resetPending) {
        scaleSmootherBlock_.Reset(level);
        scaleSmoother_.Reset(level);
    }
    if (IsControlRate())
        scaleSmootherBlock_.SetTarget(level);
    else if (double(level) != scaleSmoother_.GetTarget())
        // A target set again mid-ramp leaves the ramp alone, so the glide does
        // not depend on how the host splits its blocks.
        scaleSmoother_.SetTarget(level);
    return result;
}

void DADSR::ApplyScale(float* out, uint32_t frames) noexcept {
    if (IsControlRate()) {
        // One tick of a whole block; its length is this block's.
        if (frames != blockTicks_) {
            scaleSmootherBlock_.SetTicks(frames);
            scaleSmootherBlock_.UpdateCoefficients();
            blockTicks_ = frames;
        }
        out[0] *= scaleSmootherBlock_.Tick();
        return;
    }
    using O = simd::NativeOps;
    uint32_t i = 0;
    if (scaleSmoother_.IsSettled() && scaleSmoother_.GetRampValue() == scaleSmoother_.GetTarget()) {
        // Settled, no ramp left: a constant level (the smoother would only
        // write it out), nothing at all at full level.
        const float level = float(scaleSmoother_.GetTarget());
        if (level == 1.0f)
            return;
        const auto g = O::Set1(level);
        for (; i + 4 <= frames; i += 4)
            O::Store(out + i, O::Mul(O::Load(out + i), g));
        for (; i < frames; ++i)
            out[i] *= level;
        return;
    }
    float* scale = scaleBuffer_.data();
    scaleSmoother_.ProcessBlock(scale, frames);
    for (; i + 4 <= frames; i += 4)
        O::Store(out + i, O::Mul(O::Load(out + i), O::Load(scale + i)));
    for (; i < frames; ++i)
        out[i] *= scale[i];
}

bool DADSR::Process(const ProcessContext& context) {
    const uint32_t frames = context.numFrames;
    if (frames > blockSize_ || context.numOutputs < 1 || !context.outputs || !context.outputs[0])
        return false;
    float* out = context.outputs[0];
    // A running envelope writes every step itself.
    if (delayState_ != kRunning)
        std::fill(out, out + (IsControlRate() ? std::min(frames, 1u) : frames), 0.0f);

    if (delayState_ == kDelaying) {
        if (params[kDADSRGate].GetNormalizedValue() > 0.5f) {
            delayPhase_ += delayStep_;
            if (retrigBehavior_)
                ADSR::Process(InnerContext(context));
            if (delayPhase_ >= envelope::kPhaseOne) {
                delayState_ = kRunning;
                retriggerPending_ = true;
            }
        }
    } else if (delayState_ == kRunning) {
        ADSR::Process(InnerContext(context));
        if (frames > 0)
            ApplyScale(out, frames);
        if (GetStage() == kIdle) {
            delayState_ = kDelayIdle;
            delayPhase_ = 0;
        }
    }
    return true;
}

}  // namespace Quillon::dsp
