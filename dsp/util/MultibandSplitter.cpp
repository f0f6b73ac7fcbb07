/*
 * Splits each channel into low, mid and high bands, sample by sample. UpdateParameters designs the
 * crossovers from the changed parameters and the rate that DoInit stores, so DoInit comes first.
 * Process then only reads the coefficients and advances the histories, which live on between
 * blocks so that the filters continue without a break.
 */
#include "dsp/util/MultibandSplitter.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;

// The order must match the Param enum, whose values index this list.
std::vector<ModuleParam> SplitterParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("LowMidCrossover", kLinearMapping, false, 30.0f, 3000.0f, 0.0f, 0.0f);
    p.emplace_back("MidHighCrossover", kLinearMapping, false, 300.0f, 15000.0f, 0.0f, 0.0f);
    p.emplace_back("LowOnOff", 2u, 0.0f, 1.0f);
    p.emplace_back("HighOnOff", 2u, 0.0f, 1.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    return p;
}

// The output buffer of channel index `index`, or null when the context lacks it.
inline float* OutputOrNull(const ProcessContext& c, uint32_t index) noexcept {
    return (c.outputs && index < c.numOutputs) ? c.outputs[index] : nullptr;
}

}  // namespace

MultibandSplitter::MultibandSplitter(const std::string& moduleName) : UnitModule(moduleName, 2, 6, SplitterParams()) {
    SetParameter(kStereo, 1.0f);
}

void MultibandSplitter::Crossover::Design(float frequency, float sr) noexcept {
    // Second-order Butterworth pair by the bilinear transform, pre-warped at f:
    // k = w / tan(w / (2 sr)) with w = 2 pi f.
    const double f = frequency;
    const double w = 2.0 * std::numbers::pi * f;
    // At 1 kHz and 48 kHz k is about 95863, slightly below 2 sr = 96000; the difference is the
    // pre-warping. The frequency must lie strictly between 0 and half the rate: at 0 this is 0 /
    // 0, and at half the rate the tangent reaches its pole.
    const double k = w / std::tan(w / (2.0 * double(sr)));
    const double w2 = w * w;
    const double k2 = k * k;
    const double wk = std::numbers::sqrt2 * w * k;
    const double norm = 1.0 / (k2 + w2 + wk);
    const double a1 = 2.0 * norm * (w2 - k2);
    const double a2 = norm * (k2 + w2 - wk);
    // This scaling gives the low-pass unity gain at DC, where b0 + b1 + b2 and 1 + a1 + a2 both
    // equal 4 norm w2. The high-pass reaches unity at the Nyquist frequency in the same way.
    lowPass.b0 = norm * w2;
    lowPass.b1 = 2.0 * lowPass.b0;
    lowPass.b2 = lowPass.b0;
    highPass.b0 = norm * k2;
    highPass.b1 = -2.0 * highPass.b0;
    highPass.b2 = highPass.b0;
    lowPass.a1 = highPass.a1 = a1;
    lowPass.a2 = highPass.a2 = a2;
}

void MultibandSplitter::Crossover::Clear() noexcept {
    for (auto& channel : history)
        for (History& h : channel)
            h = History{};
}

void MultibandSplitter::DoInit(uint32_t /*blockSize*/, float newSampleRate) { sampleRate = newSampleRate; }

void MultibandSplitter::DoReset(bool /*hard*/) {
    lowMid.Clear();
    midHigh.Clear();
}

bool MultibandSplitter::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    if (IsParameterChanged(kStereo))
        channelCount = GetParameterValue(kStereo) > 0.5f ? 2 : 1;
    if (IsParameterChanged(kLowOnOff)) {
        lowOn = GetParameterValue(kLowOnOff) > 0.5f ? 1 : 0;
        // A crossover that is off does not run its filters, so its histories go stale; clearing
        // them keeps old samples from sounding when it is switched on again.
        lowMid.Clear();
    }
    if (IsParameterChanged(kHighOnOff)) {
        highOn = GetParameterValue(kHighOnOff) > 0.5f ? 1 : 0;
        midHigh.Clear();
    }
    // Design replaces the coefficients only, so the filters carry on from their current histories.
    if (IsParameterChanged(kLowMidCrossover))
        lowMid.Design(GetParameterValue(kLowMidCrossover), sampleRate);
    if (IsParameterChanged(kMidHighCrossover))
        midHigh.Design(GetParameterValue(kMidHighCrossover), sampleRate);
    return true;
}

bool MultibandSplitter::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    for (uint32_t c = 0; c < channelCount; ++c) {
        if (!context.inputs || c >= context.numInputs || !context.inputs[c])
            continue;
        const float* in = context.inputs[c];
        float* low = OutputOrNull(context, c);
        float* mid = OutputOrNull(context, 2 + c);
        float* high = OutputOrNull(context, 4 + c);
        History* lm = lowMid.history[c];
        History* mh = midHigh.history[c];
        for (uint32_t i = 0; i < n; ++i) {
            // Read before the bands are written at i, so one of this channel's outputs may share
            // the input buffer.
            const double x = in[i];
            double lowValue = 0.0, midValue = x, highValue = 0.0;
            if (lowOn) {
                // Two passes square the Butterworth response: 0.7071 at the crossover becomes 0.5
                // in each half, and the halves add up to 1 there. Each pass needs its own history,
                // as its past input and output differ.
                lowValue = Run(lowMid.lowPass, lm[1], Run(lowMid.lowPass, lm[0], x));
                midValue = Run(lowMid.highPass, lm[3], Run(lowMid.highPass, lm[2], x));
            }
            if (highOn) {
                highValue = Run(midHigh.highPass, mh[3], Run(midHigh.highPass, mh[2], x));
                // Must follow the first crossover's step, since it filters the midValue left
                // there, whereas the high band starts from x.
                midValue = Run(midHigh.lowPass, mh[1], Run(midHigh.lowPass, mh[0], midValue));
            }
            if (low)
                low[i] = float(lowValue);
            if (mid)
                mid[i] = float(midValue);
            if (high)
                high[i] = float(highValue);
        }
    }
    return true;
}

}  // namespace Quillon::dsp
