/*
 * Renders a sine from the phase input, then corrects the frames within two samples of a hard-sync
 * reset. UpdateParameters caches the switches and the sine and cosine of the restart phase, which
 * Process subtracts from those at the interrupted phase. These half steps are found while a reset
 * is still ahead and reused behind it, so they live in members that carry them across pieces and
 * blocks. DoInit must run first, since Process gives silence without its buffer.
 */
#include "synth/PolyBlepSine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/PolyBlepKernels.h"

namespace Quillon::dsp {

using polyblep::Wrap;

namespace {

const float* InputOrNull(const ProcessContext& c, uint32_t index) noexcept {
    return index < c.numInputs && c.inputs ? c.inputs[index] : nullptr;
}

// out[k] = fn(lanes of in[k..k+3]) for n frames; the last partial group reads
// a padded copy and writes only its frames.
template <class O, class Fn>
void MapGroups(const float* in, float* out, uint32_t n, Fn&& fn) noexcept {
    const uint32_t whole = n & ~3u;
    for (uint32_t k = 0; k < whole; k += 4)
        O::Store(out + k, fn(O::Load(in + k)));
    if (whole == n)
        return;
    alignas(16) float copy[4];
    // Repeating the last frame keeps reads in bounds: with n = 6, whole is 4 and the lanes take
    // in[4], in[5], in[5], in[5].
    for (uint32_t i = 0; i < 4; ++i)
        copy[i] = in[whole + std::min(i, n - whole - 1)];
    alignas(16) float result[4];
    O::Store(result, fn(O::Load(copy)));
    std::copy_n(result, n - whole, out + whole);
}

}  // namespace

PolyBlepSineBase<true>::PolyBlepSineBase(const std::string& name)
    : UnitModule(name, kNumInputs, 1,
                 {ModuleParam("On"), ModuleParam("HSSlave"), ModuleParam("HSPhase0"), ModuleParam("AAOn"),
                  ModuleParam("FMOn")}) {}

void PolyBlepSineBase<true>::DoInit(uint32_t blockSize, float /*sampleRate*/) {
    // The minimum of 4 keeps the piece length above zero, so the loop in Process advances even for
    // a block size of 0.
    padded = std::max(PaddedBlockSize(blockSize), 4u);
    residuals.assign(size_t(4) * padded, 0.0f);
}

void PolyBlepSineBase<true>::DoReset(bool /*hard*/) {
    nextValueStep = lastValueStep = 0.0f;
    nextSlopeStep = lastSlopeStep = 0.0f;
}

bool PolyBlepSineBase<true>::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    auto on = [&](uint32_t id) { return GetParameterValue(id) >= 0.5f; };
    if (IsParameterChanged(kOn)) {
        running = on(kOn);
        // Drops the correction behind a reset from before the switch; the coming steps are
        // recomputed as a reset nears.
        lastValueStep = lastSlopeStep = 0.0f;
    }
    if (IsParameterChanged(kHSSlave) || IsParameterChanged(kAAOn)) {
        slave = on(kHSSlave);
        antiAliasing = on(kAAOn);
        lastValueStep = lastSlopeStep = 0.0f;
    }
    if (IsParameterChanged(kFMOn))
        frequencyModulation = on(kFMOn);
    if (IsParameterChanged(kHSPhase0)) {
        syncPhase = Wrap(GetParameterValue(kHSPhase0));
        const double angle = 2.0 * std::numbers::pi * double(syncPhase);
        sinH = float(std::sin(angle));
        cosH = float(std::cos(angle));
    }
    return true;
}

bool PolyBlepSineBase<true>::Process(const ProcessContext& context) {
    using O = simd::NativeOps;
    const uint32_t frames = context.numFrames;
    float* out = context.numOutputs > 0 && context.outputs ? context.outputs[0] : nullptr;
    if (!out)
        return true;
    const float* phase = InputOrNull(context, kPhase);
    if (!running || !phase || residuals.empty()) {  // residuals.empty(): not initialised
        std::fill_n(out, frames, 0.0f);
        return true;
    }
    MapGroups<O>(phase, out, frames, [](auto phi) { return polyblep::NaiveSine<O>(phi); });

    const float* inc = InputOrNull(context, kIncrement);
    const float* flag = InputOrNull(context, kEventFlag);
    const float* untilNext = InputOrNull(context, kUntilNext);
    const float* sinceLast = InputOrNull(context, kSinceLast);
    if (!(slave && antiAliasing) || !inc || !flag || !untilNext || !sinceLast || frames == 0)
        return true;

    // P(x) and T(x) of a distance, 0 from 2 samples on (and for NaN).
    auto residual = [](auto x) {
        return polyblep::Masked<O>(O::Lt(x, O::Set1(2.0f)), polyblep::PolyBlepResidual<O>(x));
    };
    auto rampResidual = [](auto x) {
        return polyblep::Masked<O>(O::Lt(x, O::Set1(2.0f)), polyblep::PolyBlampResidual<O>(x));
    };
    // Taken from the whole block, so with FM off later pieces use the same increment as the first.
    const float c = inc[0];
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    // Blocks longer than the buffer go in pieces: with padded = 64, 150 frames run as 64, 64 and
    // 22.
    for (uint32_t start = 0; start < frames; start += padded) {
        const uint32_t n = std::min(padded, frames - start);
        float* pAhead = residuals.data();
        float* tAhead = pAhead + padded;
        float* pBehind = tAhead + padded;
        float* tBehind = pBehind + padded;
        MapGroups<O>(untilNext + start, pAhead, n, residual);
        MapGroups<O>(untilNext + start, tAhead, n, rampResidual);
        MapGroups<O>(sinceLast + start, pBehind, n, residual);
        MapGroups<O>(sinceLast + start, tBehind, n, rampResidual);

        float a = nextValueStep, b = nextSlopeStep, aLast = lastValueStep, bLast = lastSlopeStep;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t frame = start + k;
            // This must precede the update of a and b below, which may already describe another
            // reset close ahead.
            if (flag[frame] != 0.0f) {
                aLast = a;
                bLast = b;
            }
            const float i = frequencyModulation ? inc[frame] : c;
            const float f = untilNext[frame];
            float y = out[frame];
            if (f < 2.0f) {
                // Value and slope steps between the phase the reset interrupts and h.
                const double angle = double(twoPi) * double(phase[frame] + f * i);
                // Half of old minus new value, hence +a before the reset and -a after it.
                // Interrupting at 0.25 with restart phase 0 gives a = 0.5 and b = -pi.
                a = 0.5f * (float(std::sin(angle)) - sinH);
                b = std::numbers::pi_v<float> * (float(std::cos(angle)) - cosH);
                y += a * pAhead[k] - i * b * tAhead[k];
            }
            // Not an else branch: between two close resets, say f = 1.5 and 0.5 since the last, a
            // frame needs both corrections. The slope term keeps its sign on both sides, unlike
            // the value term.
            if (sinceLast[frame] < 2.0f)
                y += -aLast * pBehind[k] - i * bLast * tBehind[k];
            out[frame] = y;
        }
        nextValueStep = a;
        nextSlopeStep = b;
        lastValueStep = aLast;
        lastSlopeStep = bLast;
    }
    return true;
}

}  // namespace Quillon::dsp
