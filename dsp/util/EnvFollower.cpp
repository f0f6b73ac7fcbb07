/*
 * Turns an audio signal into its envelope, block by block. DoInit sets the rate and sizes the
 * buffers, so it comes first; UpdateParameters then converts changed parameters into the
 * coefficients, window, threshold and flags that Process reads. Process applies the smoothed gain,
 * measures a level for each sample, gates and scales it, and smooths it into the envelope. The
 * envelope, the running sum and the history carry over from one block to the next.
 */
#include "dsp/util/EnvFollower.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;
// log2(10) / 20: 10^(dB / 20) = 2^(dB x 0.1660964).
constexpr float kDbToLog2 = 0.1660964f;
// A running RMS sum below this (an RMS level below -100 dB) reads as silence; this
// also hides the rounding residue that adding and subtracting leaves behind.
constexpr double kRmsSumFloor = 1e-10;
constexpr float kEnvelopeFloor = 1e-6f;

// The order must match the Param enum, whose values index this list.
std::vector<ModuleParam> FollowerParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Attack", kLinearMapping, false, 0.001f, 5.0f, 0.0f, 0.0f);
    p.emplace_back("Release", kLinearMapping, false, 0.001f, 5.0f, 0.0f, 0.0f);
    p.emplace_back("RMSWindowDurationMs", kLinearMapping, false, 0.0f, 100.0f, 0.0f, 0.0f);
    p.emplace_back("FixedLinearGain", kLinearMapping, false, 0.0f, 100.0f, 0.0f, 0.0f);
    p.emplace_back("Gain", kLinearMapping, false, -24.0f, 24.0f, 0.0f, 0.0f);
    p.emplace_back("StereoInput");
    p.emplace_back("Threshold", kLinearMapping, false, -120.0f, 0.0f, 0.0f, 0.0f);
    p.emplace_back("ThresholdActive");
    p.emplace_back("Source");
    p.emplace_back("ConfClipOutput");
    p.emplace_back("EnableFeedbacks");
    p.emplace_back("ConfCntrlRateOutput");
    return p;
}

// The share of the remaining distance covered per sample. For 0.005 s at 48 kHz the exponent is -5
// / 240, which gives about 0.0206; after 240 samples exp(-5), about 0.7 % of a step, is left.
float Coefficient(float seconds, float sampleRate) { return 1.0f - std::exp(-5.0f / (seconds * sampleRate)); }

// Auxiliary output `index` of the context, or null when the context lacks it.
float* AuxOrNull(const ProcessContext& c, int64_t index) noexcept {
    if (!c.auxOutputs || index < 0 || index >= int64_t(c.numAuxOutputs))
        return nullptr;
    return c.auxOutputs[index];
}

}  // namespace

EnvFollower::EnvFollower(const std::string& moduleName, int32_t feedback)
    : UnitModule(moduleName, 3, 1, FollowerParams()), feedbackIndex(feedback) {
    SetParameterPlain(kAttack, 0.005f);
    SetParameterPlain(kRelease, 0.01f);
    SetParameterPlain(kRmsWindowMs, 10.0f);
    SetParameterPlain(kFixedLinearGain, 1.4142135f);
    SetParameterPlain(kGain, 0.0f);
}

void EnvFollower::DoInit(uint32_t blockSize, float newSampleRate) {
    sampleRate = newSampleRate;
    padded = PaddedBlockSize(blockSize);
    work.assign(size_t(padded) * 4, 0.0f);
    gainSmoother.SetRate(newSampleRate);
    gainSmoother.UpdateCoefficients();
    // At 48 kHz this is 4800 + 10 entries, so the longest window UpdateParameters admits fits with
    // room to spare.
    history.Resize(uint32_t(int32_t(kMaxWindowMs * 0.001f * newSampleRate) + 10));
}

// The sum stands for the history's contents, so the two are cleared together; clearing only one
// would leave a lasting offset in the level.
void EnvFollower::DoReset(bool /*hard*/) {
    envelope = 0.0f;
    history.Clear();
    rmsSum = 0.0;
}

bool EnvFollower::UpdateParameters(const ProcessContext& context) {
    // Computed on each call, ahead of the early return below, because the modulation input can
    // move the gain while no parameter changes. 6 dB gives exp2(0.9966), about 1.995.
    const float g = std::exp2(params[kGain].GetModulatedValue(context, kGainModulationInput) * kDbToLog2);
    if (resetPending)
        gainSmoother.Reset(g);
    else if (double(g) != gainSmoother.GetTarget())
        gainSmoother.SetTarget(g);

    if (!AnyParameterChanged())
        return true;
    if (IsParameterChanged(kAttack))
        coefficients[1] = Coefficient(GetParameterValue(kAttack), sampleRate);
    if (IsParameterChanged(kRelease))
        coefficients[0] = Coefficient(GetParameterValue(kRelease), sampleRate);
    if (IsParameterChanged(kStereoInput))
        stereo = params[kStereoInput].GetNormalizedValue() > 0.5f ? 1 : 0;
    if (IsParameterChanged(kRmsWindowMs)) {
        // A plain value set beyond the range is held to it, so the window always
        // fits the history sized in DoInit.
        const float ms = std::clamp(GetParameterValue(kRmsWindowMs), 0.0f, kMaxWindowMs);
        // 10 ms at 48 kHz gives c = 480, so RMS is on and each entry is scaled by 1/480. With c at
        // 0 or 1 the window is 1 and the peak detector runs.
        const auto c = int32_t(ms * 0.001f * sampleRate);
        window = c >= 2 ? c : 1;
        inverseWindow = 1.0 / double(window);
        rmsOn = c > 1 ? 1 : 0;
        // The stored entries were scaled by the previous inverseWindow, so they cannot be mixed
        // with new ones.
        DoReset(false);
        resetPending = 1;
    }
    if (IsParameterChanged(kFixedLinearGain))
        fixedGain = GetParameterValue(kFixedLinearGain);
    if (IsParameterChanged(kThreshold) || IsParameterChanged(kThresholdActive)) {
        threshold = std::exp2(GetParameterValue(kThreshold) * kDbToLog2);
        gateActive =
            (params[kThresholdActive].GetNormalizedValue() > 0.5f && params[kThreshold].GetNormalizedValue() > 0.0f)
                ? 1
                : 0;
    }
    if (IsParameterChanged(kConfCntrlRateOutput))
        controlRateOutput = params[kConfCntrlRateOutput].GetNormalizedValue() > 0.5f ? 1 : 0;
    return true;
}

bool EnvFollower::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > padded)
        return false;  // more frames than DoInit prepared for
    if (n == 0)
        return true;

    float* gain = WorkBuffer(0);
    float* gainedLeft = WorkBuffer(1);
    float* gainedRight = WorkBuffer(2);
    float* controlRateEnvelope = WorkBuffer(3);

    // Sources: the module's own inputs, or the side-chain when "Source" is exactly 1
    // and the host provides one. A missing left input reads as silence.
    const float* left = (context.inputs && context.numInputs >= 1) ? context.inputs[0] : nullptr;
    const float* right = (context.inputs && context.numInputs >= 2 && context.inputs[1]) ? context.inputs[1] : left;
    if (GetParameterValue(kSource) == 1.0f && context.sidechainInputs && context.numSidechainInputs >= 1 &&
        context.sidechainInputs[0]) {
        left = right = context.sidechainInputs[0];
        if (context.numSidechainInputs >= 2 && context.sidechainInputs[1])
            right = context.sidechainInputs[1];
    }
    if (!left) {
        // gainedRight doubles as the silent source; scaling it in place below still yields zeros.
        std::memset(gainedRight, 0, sizeof(float) * n);
        left = right = gainedRight;
    }

    float* output = (context.outputs && context.numOutputs >= 1) ? context.outputs[0] : nullptr;
    // Without an output buffer the envelope must still be computed for the state and the auxiliary
    // output, so it goes to scratch.
    float* destination = (controlRateOutput || !output) ? controlRateEnvelope : output;

    gainSmoother.ProcessBlock(gain, n);
    for (uint32_t i = 0; i < n; ++i)
        gainedLeft[i] = gain[i] * left[i];
    if (stereo)
        for (uint32_t i = 0; i < n; ++i)
            gainedRight[i] = gain[i] * right[i];

    float env = envelope;
    double sum = rmsSum;
    const float attack = coefficients[1], release = coefficients[0];
    for (uint32_t i = 0; i < n; ++i) {
        float v = std::fabs(gainedLeft[i]);
        if (stereo)
            v = (std::fabs(gainedRight[i]) + v) * 0.5f;
        float level;
        if (rmsOn) {
            // The factor 1 / window makes the sum a mean square: a steady 0.5 over 480 samples
            // sums to 0.25, which gives a level of 0.5, or 0.7071 after a fixed gain of sqrt 2.
            const double entering = double(v) * double(v) * inverseWindow;
            // The sum itself is never floored: flooring it would drop every
            // entry smaller than the floor, so a quiet steady signal would never
            // accumulate and the sum would drift away from the window it stands for.
            sum = sum - history.Read(window) + entering;
            // Written after the read above; swapping the two would shift the window by one sample.
            history.Write(entering);
            level = sum >= kRmsSumFloor ? float(std::sqrt(sum)) : 0.0f;
            level = (gateActive && level <= threshold) ? 0.0f : level * fixedGain;
        } else {
            level = v * fixedGain;
            if (gateActive && level <= threshold)
                level = 0.0f;
        }
        // A falling level takes the release step: env 0.5, level 0 and a coefficient of 0.0104
        // give 0.4948.
        env += (level - env) * (level >= env ? attack : release);
        // An exponential decay only approaches 0, so without this cut a tiny tail would linger
        // after the signal ends.
        if (env < kEnvelopeFloor)
            env = 0.0f;
        destination[i] = env;
    }
    // Saved before clipping, so the clamp below affects the outputs and not the next block's
    // starting point.
    envelope = env;
    rmsSum = sum;

    const bool clip = params[kConfClipOutput].GetNormalizedValue() > 0.5f;
    const bool feedbacks = params[kEnableFeedbacks].GetNormalizedValue() > 0.5f;
    float* auxInput = feedbacks ? AuxOrNull(context, feedbackIndex) : nullptr;
    // Widened before adding 1, so the largest feedbackIndex does not overflow.
    float* auxEnvelope = feedbacks ? AuxOrNull(context, int64_t(feedbackIndex) + 1) : nullptr;

    if (controlRateOutput) {
        // The first sample's envelope represents the block, although the state has advanced
        // through all n samples. Only output[0] is written, while the auxiliary envelope is filled
        // with that value.
        float first = destination[0];
        if (clip) {
            first = std::clamp(first, 0.0f, 1.0f);
            destination[0] = first;
        }
        if (output)
            output[0] = first;
        if (auxInput)
            std::memcpy(auxInput, gainedLeft, sizeof(float) * n);
        if (auxEnvelope)
            std::fill(auxEnvelope, auxEnvelope + n, first);
    } else {
        if (clip)
            for (uint32_t i = 0; i < n; ++i)
                destination[i] = std::clamp(destination[i], 0.0f, 1.0f);
        if (auxInput)
            std::memcpy(auxInput, gainedLeft, sizeof(float) * n);
        if (auxEnvelope)
            std::memcpy(auxEnvelope, destination, sizeof(float) * n);
    }
    return true;
}

}  // namespace Quillon::dsp
