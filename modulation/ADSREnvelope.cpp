#include "modulation/ADSREnvelope.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Quillon::Processor {

namespace {

using dsp::ModuleParam;
using Dadsr = dsp::DADSR;

// Knob mapping kinds.
constexpr uint32_t kLinear = 1;
constexpr uint32_t kPolynomial = 2;   // min + (max - min) x^p
constexpr uint32_t kExponential = 4;  // min + (max - min) (e^(k x) - 1) / (e^k - 1)
constexpr uint32_t kHarmonic = 12;    // 1/a at 0, 1 at the centre, a at 1
// x^4: fine control over short times.
constexpr float kTimeCurve = 4.0f;
// Knob times (s) and the multiplier's span: 20 s x 10 gives the child's 200 s.
constexpr float kMaxKnobTime = 20.0f;
constexpr float kMinTime = 0.001f;
constexpr float kMultiplierSpan = 10.0f;
constexpr float kMaxTime = kMaxKnobTime * kMultiplierSpan;
// The child's delay: 0..4 s on an exponential knob of curve 4.
constexpr float kMaxDelay = 4.0f;
constexpr float kDelayCurve = 4.0f;
// Highest "MinAttackWithDelay", seconds.
constexpr float kMaxMinAttack = 0.01f;
constexpr float kMaxNote = 127.0f;
constexpr float kMaxVelocity = 127.0f;

constexpr uint32_t Own(uint32_t id) { return id - ADSREnvelope::kFirstOwnId; }

std::vector<ModuleParam> MakeOwnParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("DelayTime");
    p.emplace_back("Attack", kPolynomial, false, 0.0f, kMaxKnobTime, kTimeCurve, 0.0f);
    p.emplace_back("Decay", kPolynomial, false, kMinTime, kMaxKnobTime, kTimeCurve, 0.0f);
    p.emplace_back("Release", kPolynomial, false, kMinTime, kMaxKnobTime, kTimeCurve, 0.0f);
    p.emplace_back("NaturalRelease", kPolynomial, false, kMinTime, kMaxKnobTime, kTimeCurve, 0.0f);
    p.emplace_back("ReleaseMode", 2u, 0.0f, 1.0f);
    p.emplace_back("TimeMultiplier", kHarmonic, false, 1.0f / kMultiplierSpan, kMultiplierSpan, kMultiplierSpan, 0.0f);
    p.emplace_back("CtrlRate", 2u, 0.0f, 1.0f);
    p.emplace_back("GateIn", 2u, 0.0f, 1.0f);
    p.emplace_back("OutState");
    p.emplace_back("OutStatePhase");
    p.emplace_back("MinAttackWithDelay", kPolynomial, false, 0.0f, kMaxMinAttack, kTimeCurve, 0.0f);
    return p;
}

}  // namespace

ADSREnvelope::ADSREnvelope(const std::string& name)
    : ModuleContainer(name, kNumInputs, kNumOutputs, dsp::ModuleParamSet(MakeOwnParams()), "ADSR") {
    LinkParameter(Own(kDelayTime), Dadsr::kDelayTime);
    LinkParameter(Own(kCtrlRate), Dadsr::kControlRate);
    LinkParameter(Own(kGateIn), Dadsr::kDADSRGate);
    // The child's knobs as modulation and the keyboard and velocity offsets
    // see them (those act on the child's normalised values).
    RedefineParameter(Dadsr::kDelayTime, kExponential, false, 0.0f, kMaxDelay, kDelayCurve, 0.0f);
    RedefineParameter(Dadsr::kAttack, kPolynomial, false, 0.0f, kMaxTime, kTimeCurve, 0.0f);
    RedefineParameter(Dadsr::kDecay, kPolynomial, false, kMinTime, kMaxTime, kTimeCurve, 0.0f);
    RedefineParameter(Dadsr::kRelease, kPolynomial, false, kMinTime, kMaxTime, kTimeCurve, 0.0f);
    RedefineParameter(Dadsr::kSustain, kLinear, false, 0.0f, 1.0f, 0.0f, 0.0f);
    RedefineParameter(Dadsr::kAttackCurve, kLinear, false, -dsp::envelope::Curve::kLimit, dsp::envelope::Curve::kLimit,
                      0.0f, 0.0f);
    SetParameterPlain(Dadsr::kAttackCurve, 0.0f);
    RedefineParameter(Dadsr::kDecayCurve, kLinear, false, -dsp::envelope::Curve::kLimit, dsp::envelope::Curve::kLimit,
                      0.0f, 0.0f);
    SetParameterPlain(Dadsr::kDecayCurve, 0.0f);
    SetParameterPlain(kTimeMultiplier, 1.0f);
}

void ADSREnvelope::DoInit(uint32_t, float) {}

void ADSREnvelope::DoReset(bool) {
    // The knob's value, not 0: a soft reset (the one after a preset load)
    // marks no parameter changed, so the update would not read it again.
    minAttackWithDelay_ = GetOwnParameterValue(Own(kMinAttackWithDelay));
    timesModulated_ = true;  // the next update computes the times in full
    // The child is idle after its reset; so is what the voice-finished test
    // reads, before the next block publishes it again.
    OwnParam(Own(kOutState)).StorePlain(0.0f);
    OwnParam(Own(kOutStatePhase)).StorePlain(0.0f);
}

void ADSREnvelope::StartVoice(float note, float velocity) {
    Dadsr& envelope = Child<0>();
    envelope.SetParameterPlain(Dadsr::kKeyboardNote, std::clamp(note, 0.0f, kMaxNote));
    envelope.SetParameterPlain(Dadsr::kVelocityValue, std::clamp(velocity, 0.0f, kMaxVelocity));
}

bool ADSREnvelope::UpdateParameters(const dsp::ProcessContext& context) {
    // No knob set and no time modulated, now or in the last update: the times
    // are those computed last; only a child record written since is put back.
    const bool modulated = ModuleParam::AnyModulationInput(
        context, {kTimeMultiplierInput, kDelayInput, kAttackInput, kDecayInput, kReleaseInput});
    Dadsr& envelope = Child<0>();
    if (!modulated && !timesModulated_ && !AnyOwnParameterChanged()) {
        envelope.SetParameterPlainIfDiffers(Dadsr::kAttack, timesSent_[0]);
        envelope.SetParameterPlainIfDiffers(Dadsr::kDecay, timesSent_[1]);
        envelope.SetParameterPlainIfDiffers(Dadsr::kRelease, timesSent_[2]);
        return true;
    }
    timesModulated_ = modulated;
    if (IsOwnParameterChanged(Own(kMinAttackWithDelay)))
        minAttackWithDelay_ = GetOwnParameterValue(Own(kMinAttackWithDelay));
    const float multiplier = OwnParam(Own(kTimeMultiplier)).GetModulatedValue(context, kTimeMultiplierInput);
    const float delay = OwnParam(Own(kDelayTime)).GetModulatedValue(context, kDelayInput);

    const float attack = std::max(OwnParam(Own(kAttack)).GetModulatedValue(context, kAttackInput) * multiplier,
                                  delay > 0.0f ? minAttackWithDelay_ : 0.0f);
    const float decay = std::max(OwnParam(Own(kDecay)).GetModulatedValue(context, kDecayInput) * multiplier, kMinTime);
    float release;
    if (int32_t(GetOwnParameterValue(Own(kReleaseMode))) != 0)
        release = std::min(OwnParam(Own(kNaturalRelease)).GetModulatedValue(context, kReleaseInput) * multiplier,
                           kMaxKnobTime);
    else
        release = OwnParam(Own(kRelease)).GetModulatedValue(context, kReleaseInput) * multiplier;
    release = std::max(release, kMinTime);

    // Resting times are not written again (the child's records hold them).
    timesSent_ = {std::min(attack, kMaxTime), std::min(decay, kMaxTime), std::min(release, kMaxTime)};
    envelope.SetParameterPlainIfDiffers(Dadsr::kAttack, timesSent_[0]);
    envelope.SetParameterPlainIfDiffers(Dadsr::kDecay, timesSent_[1]);
    envelope.SetParameterPlainIfDiffers(Dadsr::kRelease, timesSent_[2]);
    return true;
}

bool ADSREnvelope::Process(const dsp::ProcessContext& context) {
    childInputs_.fill(nullptr);
    if (context.inputs) {
        if (context.numInputs > kSustainInput)
            childInputs_[kSustainInput] = context.inputs[kSustainInput];
        if (context.numInputs > kDelayInput)
            childInputs_[kDelayInput] = context.inputs[kDelayInput];
    }
    childOutput_[0] = context.outputs && context.numOutputs > 0 ? context.outputs[0] : nullptr;
    dsp::ProcessContext sub = context;
    sub.inputs = childInputs_.data();
    sub.numInputs = Dadsr::kNumDADSRInputs;
    sub.outputs = childOutput_.data();
    sub.numOutputs = 1;
    const bool result = RunChild<0>(sub);

    Dadsr& envelope = Child<0>();
    OwnParam(Own(kOutState)).StorePlain(envelope.params[Dadsr::kOutState].GetNormalizedValue());
    OwnParam(Own(kOutStatePhase)).StorePlain(envelope.params[Dadsr::kOutStatePhase].GetNormalizedValue());
    if (result && context.numFrames > 0 && context.numOutputs > 1 && context.outputs[1])
        context.outputs[1][0] = context.outputs[0][0];
    return result;
}

}  // namespace Quillon::Processor
