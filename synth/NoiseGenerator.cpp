/*
 * Produces white noise from a xorshift generator and filters it in place into the other colours.
 * DoInit derives the gains and filter coefficients from the sample rate, UpdateParameters picks
 * the type, and Process cuts the block into pieces for Render, which draws white noise, runs the
 * chains the type needs and clamps the result. Filter states and the random state carry over from
 * piece to piece and block to block, so the cuts leave no seam. The chains share one set of states
 * between types, which is why a change of type clears them.
 */
#include "synth/NoiseGenerator.h"

#include <algorithm>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

NoiseCoefficients NoiseCoefficients::Make(float sampleRate) noexcept {
    // The gains and corners below are laid out for 44.1..384 kHz; other rates
    // (and NaN) take the nearest end.
    const float sr = std::fmin(std::fmax(sampleRate, 44100.0f), 384000.0f);
    NoiseCoefficients k;
    const float r = sr * 2.26757365e-05f;  // rate / 44100
    // Rate gain of the pink noise in dB: 3.5 dB per octave of rate up to
    // 88.2 kHz, 1 dB per octave above; dB to gain as 2^(dB x log2(10) / 20).
    const float rateDb = sr <= 88200.0f ? 3.5f * std::log2(r) : std::log2(sr * 1.13378683e-05f) + 3.5f;
    const float rateGain = std::exp2(rateDb * 0.166096404f);
    // Falls with the square root of the rate: at 176.4 kHz r is 4 and the gains of the integrated
    // colours are halved.
    const float c = 1.0f / std::sqrt(r);
    k.redGain = c * 0.0298538245f;            // -30.5 dB
    k.integratedPinkGain = c * 0.223872095f;  // -13 dB
    // Violet: -7.5 dB, raised by 1.3 dB plus 6.5 dB per octave of rate from
    // 48 kHz on, bridged linearly in the exponent between 44.1 and 48 kHz.
    float octaves = 0.0f;
    if (sr >= 48000.0f)
        octaves = 1.07962668f * std::log2(r) + 0.215925321f;
    else if (sr > 44100.0f)
        octaves = 5.53654609e-05f * sr - 2.44161701f;
    k.violetGain = 0.421696514f * std::exp2(octaves);

    // Pink bands from 1.7 Hz, two octaves apart, while below rate / 2 pi - 1
    // (so every one-pole coefficient 2 pi F / rate stays below 1).
    const float limit = sr * 0.159154937f - 1.0f;
    const float inverseRate = 1.0f / sr;
    float bandSum = 0.0f;
    if (limit > 1.7f) {
        float corner = 1.7f;
        // At 44.1 kHz the limit is about 7018 - 1 = 7017 Hz, so corners 1.7, 6.8, 27.2 and so on
        // up to 6963.2 Hz fit, as far as kMaxBands allows. The highest coefficient is then about
        // 0.992; above 1 a band would overshoot its input.
        do {
            k.bandCoefficient[k.bandCount] = corner * 6.28318548f * inverseRate;
            k.bandGain[k.bandCount] = std::pow(10.0f, -0.3f * float(k.bandCount));  // -6 dB per band
            bandSum += k.bandGain[k.bandCount];
            ++k.bandCount;
            corner *= 4.0f;
        } while (corner < limit && k.bandCount < kMaxBands);
    }
    // Dividing by the sum of the band gains keeps the level from rising merely because a higher
    // rate has room for more bands.
    k.pinkGain = bandSum > 0.0f ? 14.1253757f * rateGain / bandSum : 0.0f;  // +23 dB

    const float m = sr * 0.0159154944f;  // rate / (2 pi 10 Hz)
    // First-order high-pass at 10 Hz with a gain of 0 at DC. At 44.1 kHz m is about 702, giving b0
    // = 0.9986 and a1 = -0.9972.
    k.highPassB0 = m / (m + 1.0f);
    k.highPassA1 = (1.0f - m) / (1.0f + m);

    // The lower rate limit keeps 20 kHz below half the rate: at 44.1 kHz w is about 2.85, still
    // under pi.
    const float w = 125663.711f / sr;  // 2 pi 20 kHz / rate
    const float alpha = std::sin(w) * 0.707106769f;
    const float cw = std::cos(w);
    // Second-order Butterworth low-pass. Dividing by 1 + alpha normalises the leading feedback
    // coefficient to 1, which VioletChain assumes; the gain at DC is 1.
    k.lowPassB1 = (1.0f - cw) / (1.0f + alpha);
    k.lowPassB0 = k.lowPassB2 = 0.5f * k.lowPassB1;
    k.lowPassA1 = -2.0f * cw / (1.0f + alpha);
    k.lowPassA2 = (1.0f - alpha) / (1.0f + alpha);
    return k;
}

NoiseGenerator::NoiseGenerator(const std::string& name, uint32_t seed)
    : UnitModule(name, 1, 1, {ModuleParam("NoiseType", 6, 0.0f, 1.0f), ModuleParam("NoiseColor")}),
      random(MakeSeed(seed)) {
    // Marked as changed by hand, so that the first UpdateParameters loads the type even if nobody
    // has set it.
    parameterChanged[kNoiseType] = 1;
    anyParameterChanged = 1;
}

// Just the random sequence restarts; the filters keep their states, so the next samples still
// depend on the noise before.
void NoiseGenerator::SetSeed(uint32_t seed) noexcept { random = MakeSeed(seed); }

void NoiseGenerator::DoInit(uint32_t blockSize, float sampleRate) {
    coefficients = NoiseCoefficients::Make(sampleRate);
    // At least 4 entries: a non-empty buffer tells Process that coefficients exist, and its size
    // is the step of the loop there, which must not be 0.
    copy.assign(std::max(blockSize, 4u), 0.0f);
}

void NoiseGenerator::DoReset(bool /*hard*/) { ClearFilters(); }

void NoiseGenerator::ClearFilters() noexcept {
    // The random state is left alone, so a reset clears the filters without repeating the
    // sequence.
    bandState.fill(0.0f);
    integrator = previousWhite = highPassState = lowPassState1 = lowPassState2 = 0.0f;
}

bool NoiseGenerator::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    if (IsParameterChanged(kNoiseType)) {
        type = int32_t(GetParameterValue(kNoiseType));
        ClearFilters();
    }
    if (IsParameterChanged(kNoiseColor))
        colour = GetParameter(kNoiseColor);
    return true;
}

bool NoiseGenerator::Process(const ProcessContext& context) {
    float* out = context.numOutputs > 0 && context.outputs ? context.outputs[0] : nullptr;
    // Without an output nothing is drawn, so the random sequence stands still.
    if (!out || context.numFrames == 0)
        return true;
    if (copy.empty()) {  // not initialised: no coefficients yet
        std::fill_n(out, context.numFrames, 0.0f);
        return true;
    }
    float t = colour;
    if (type == kColourMorph && context.numInputs > 0 && context.inputs && context.inputs[0]) {
        // One value holds for the whole block. An offset that is not finite is ignored, leaving
        // the colour parameter itself.
        const float offset = context.inputs[0][0];
        if (std::isfinite(offset))
            t = std::clamp(colour + offset, 0.0f, 1.0f);
    }
    // The colour morph copies the block; longer blocks than DoInit's go in pieces.
    const auto piece = uint32_t(copy.size());
    // With a buffer of 512, a block of 1200 frames is rendered as 512, 512 and 176.
    for (uint32_t start = 0; start < context.numFrames; start += piece)
        Render(out + start, std::min(piece, context.numFrames - start), t);
    return true;
}

void NoiseGenerator::Render(float* out, uint32_t frames, float t) noexcept {
    WhiteNoise(out, frames);
    switch (type) {
    case kViolet: VioletChain(out, frames); break;
    case kPink: PinkChain(out, frames); break;
    case kRed: RedChain(out, frames); break;
    case kIntegratedPink:
        // The order of the calls builds the colour: the red chain integrates the pink noise the
        // first call left in out.
        PinkChain(out, frames);
        RedChain(out, frames);
        for (uint32_t k = 0; k < frames; ++k)
            out[k] *= coefficients.integratedPinkGain;
        break;
    case kColourMorph: {
        float* white = copy.data();
        // The chains overwrite their input, so blending two colours of the same white noise takes
        // a second copy.
        std::copy_n(out, frames, white);
        // Red, pink, white and violet sit at t = 0, 0.25, 0.5 and 1, with a linear blend between
        // neighbours. The segments join without a step: at 0.25 both sides give pure pink, at 0.5
        // pure white. At 0.375 pink and white have a share of 0.5 each. A chain that a segment
        // does not run keeps its state as it was.
        if (t < 0.25f) {
            RedChain(out, frames);
            PinkChain(white, frames);
            const float mix = 4.0f * t;
            for (uint32_t k = 0; k < frames; ++k)
                out[k] += (white[k] - out[k]) * mix;
        } else if (t < 0.5f) {
            PinkChain(out, frames);
            const float pinkShare = 2.0f - 4.0f * t;
            const float whiteShare = 4.0f * t - 1.0f;
            for (uint32_t k = 0; k < frames; ++k)
                out[k] = out[k] * pinkShare + white[k] * whiteShare;
        } else {
            VioletChain(white, frames);
            const float whiteShare = 2.0f - 2.0f * t;
            const float violetShare = 2.0f * t - 1.0f;
            for (uint32_t k = 0; k < frames; ++k)
                out[k] = out[k] * whiteShare + white[k] * violetShare;
        }
        break;
    }
    default: break;  // white
    }
    // The chain gains can carry peaks beyond full scale, so the limit comes after the mixing.
    for (uint32_t k = 0; k < frames; ++k)
        out[k] = std::clamp(out[k], -1.0f, 1.0f);
}

void NoiseGenerator::WhiteNoise(float* out, uint32_t frames) noexcept {
    uint32_t x = random;
    // The factor is 2^-31: a draw of 2^31 gives 0, and the largest draw rounds to 2^32 as a float
    // and gives exactly 1. The state must not be 0, since a xorshift never leaves 0.
    for (uint32_t k = 0; k < frames; ++k)
        out[k] = float(NextXorShift32(x)) * 4.65661287e-10f - 1.0f;  // x / 2^31 - 1
    random = x;
}

void NoiseGenerator::VioletChain(float* x, uint32_t frames) noexcept {
    const NoiseCoefficients& k = coefficients;
    float previous = previousWhite, s1 = lowPassState1, s2 = lowPassState2;
    for (uint32_t i = 0; i < frames; ++i) {
        // The difference of neighbouring samples lifts high frequencies; the low-pass then rounds
        // off the top. The last white sample is stored, so the first difference of the next call
        // is right.
        const float d = x[i] - previous;
        previous = x[i];
        // Biquad, transposed direct form II.
        const float y = k.lowPassB0 * d + s1;
        s1 = k.lowPassB1 * d + s2 - k.lowPassA1 * y;
        s2 = k.lowPassB2 * d - k.lowPassA2 * y;
        x[i] = y * k.violetGain;
    }
    previousWhite = previous;
    lowPassState1 = s1;
    lowPassState2 = s2;
}

void NoiseGenerator::PinkChain(float* x, uint32_t frames) noexcept {
    const NoiseCoefficients& k = coefficients;
    const uint32_t bands = k.bandCount;
    auto state = bandState;
    for (uint32_t i = 0; i < frames; ++i) {
        const float in = x[i];
        float sum = 0.0f;
        for (uint32_t b = 0; b < bands; ++b) {
            // Each band is a one-pole low-pass moving towards the input by its coefficient. The
            // weighted sum of bands two octaves apart approximates pink noise's fall of 3 dB per
            // octave.
            state[b] += (in - state[b]) * k.bandCoefficient[b];
            sum += k.bandGain[b] * state[b];
        }
        x[i] = sum * k.pinkGain;
    }
    bandState = state;
}

void NoiseGenerator::RedChain(float* x, uint32_t frames) noexcept {
    const NoiseCoefficients& k = coefficients;
    float sum = integrator, h = highPassState;
    for (uint32_t i = 0; i < frames; ++i) {
        // A plain running sum without leak, so it may wander; the high-pass behind it removes the
        // slow drift from the output. The raw sum, not the filtered one, is kept for the next
        // call.
        sum += x[i];
        const float u = sum * k.redGain;
        // First-order high-pass, transposed direct form II.
        const float y = k.highPassB0 * u + h;
        h = -k.highPassB0 * u - k.highPassA1 * y;
        x[i] = y;
    }
    integrator = sum;
    highPassState = h;
}

}  // namespace Quillon::dsp
