// Bit crusher of the granular sample oscillator: DC blocker, sample-rate
// reduction by holding or ramping between captured samples, and a quantiser
// onto odd multiples of the step with a dead zone around zero.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "synth/extra/SampleGranularOsc.h"

namespace Quillon::dsp {

void SampleGranularOsc::BitCrushBlock(float* left, float* right, uint32_t channelCount, uint32_t firstFrame,
                                      uint32_t endFrame, float holdLength, float inverseHoldLength, float* dcState,
                                      float* counter, float* slope, float* held, uint32_t firstChannel,
                                      uint32_t lastChannel) const noexcept {
    if (channelCount == firstChannel)
        return;
    if (channelCount == 1)
        lastChannel = std::min(lastChannel, 1u);
    // A hold below one sample (or not a number) captures every sample.
    if (!(holdLength >= 1.0f)) {
        holdLength = 1.0f;
        inverseHoldLength = 1.0f;
    }
    const float b0 = dcB0, a1 = dcA1;
    const float halfRange = crushHalfRange, step = crushStep, doubleStep = crushDoubleStep, deadZone = crushDeadZone;
    const bool staircase = bitCrushMode == 1;
    for (uint32_t c = firstChannel; c < lastChannel; ++c) {
        float* x = c == 0 ? left : right;
        if (!x)
            continue;
        float dc = dcState[c], count = counter[c], ramp = slope[c], hold = held[c];
        for (uint32_t k = firstFrame; k < endFrame; ++k) {
            const float in = x[k];
            const float y = b0 * in + dc;
            dc = -(a1 * y + b0 * in);
            count += 1.0f;
            const bool capture = count > holdLength;
            if (capture)
                count -= holdLength * std::ceil((count - holdLength) / holdLength);
            float out;
            if (staircase) {
                out = capture ? y : hold;
            } else {
                if (capture)
                    ramp = (y - hold) * inverseHoldLength;
                out = hold + ramp;
            }
            out = std::clamp(out, -1.0f, 1.0f);
            hold = out;
            x[k] = out;
        }
        dcState[c] = dc;
        counter[c] = count;
        slope[c] = ramp;
        held[c] = hold;
        // Quantiser: odd multiples of the step, 0 inside the dead zone.
        for (uint32_t k = firstFrame; k < endFrame; ++k) {
            const float v = x[k];
            float q = std::trunc(v * halfRange) * doubleStep + (v > 0.0f ? step : -step);
            if (v > -deadZone && v < deadZone)
                q = 0.0f;
            x[k] = std::clamp(q, -1.0f, 1.0f);
        }
    }
}

}  // namespace Quillon::dsp
