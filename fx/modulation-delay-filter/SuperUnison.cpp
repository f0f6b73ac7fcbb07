/*
 * Thickens a stereo signal with up to eight copies per channel, each read from a delay line at a
 * distance swept by its own triangle LFO. UpdateParameters sets the rates, redesigns the filters
 * and fills the depth and wet curves for the block, so it has to run before Process with the same
 * frame count. Process steps and smooths the triangles, and RenderChannel turns them into delays,
 * reads and sums the voices and filters the result. The sum then passes through the mid/side child
 * and is mixed with the dry input. Both channels share the depth and wet curves but keep separate
 * phases, lines and filter histories.
 */
#include "fx/modulation-delay-filter/SuperUnison.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/FastSine.h"

namespace Quillon::dsp {

// Entry N - 1 equals N to the power -0.375, so the level per voice falls as voices are added: 2
// voices give 0.771 and 4 give 0.595.
const float SuperUnison::kVoiceGain[kMaxVoices] = {1.0f,       0.7711054f, 0.6623378f, 0.5946035f,
                                                   0.5468727f, 0.5107323f, 0.4820457f, 0.458502f};

namespace {
// Voice 0 runs at the set rate, and the others alternate faster and slower, ever further away from
// it. The right row alternates the opposite way, so the same voice sweeps differently on each
// side.
constexpr float kRateRatio[2][SuperUnison::kMaxVoices] = {
    {1.0f, 1.084f, 0.908f, 1.323f, 0.7212f, 1.5735f, 0.6065f, 1.82399f},
    {1.0f, 0.919f, 1.086f, 0.75837f, 1.38612f, 0.6352f, 1.6492f, 0.51203f}};
// Keeps the right voices, voice 0 included, from running in step with the left ones.
constexpr float kRightRateScale = 1.0404041f;
constexpr float kHalfPi = float(std::numbers::pi / 2.0);
}  // namespace

SuperUnison::SuperUnison(const std::string& name, uint32_t seed)
    : ModuleContainer(name, 8, 2, ModuleParamSet(SuperUnisonOwnParameters()), std::string("MidSideMixer")),
      randomState_(MakeSeed(seed)) {
    for (auto& channel : lfoSmoother_)
        for (SmootherInterpLPF& s : channel)
            s.SetTime(0.01);
    // The parameter's range, widened by a factor of 2 at each end, bounds the voice rates. The
    // scaled ratios lie between about 0.53 and 1.83, so the bounds act only when the rate itself
    // leaves its range. The largest detune is kept because it sizes the delay lines in DoInit.
    ModuleParam& rate = OwnParam(OwnIndex(kRate));
    rateMin_ = 0.5f * rate.NormalizedToPlain(0.0f);
    rateMax_ = 2.0f * rate.NormalizedToPlain(1.0f);
    detuneMax_ = OwnParam(OwnIndex(kDetune)).NormalizedToPlain(1.0f);
}

uint32_t SuperUnison::NextRandom() noexcept { return NextXorShift32(randomState_); }

void SuperUnison::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    blockSize_ = std::max(blockSize, 1u);
    const uint32_t padded = PaddedBlockSize(blockSize);
    for (auto& channel : lfoCurve_)
        for (AlignedFloatVector& b : channel)
            b.assign(padded, 0.0f);
    // The size of depth_ is also the frame limit that UpdateParameters and Process check against.
    for (AlignedFloatVector* b : {&depth_, &wet_, &voiceSum_[0], &voiceSum_[1]})
        b->assign(padded, 0.0f);
    for (auto& channel : lfoSmoother_)
        for (SmootherInterpLPF& s : channel) {
            s.SetRate(sampleRate);
            s.SetRampLength(blockSize_);
            s.UpdateCoefficients();
        }
    wetSmoother_.SetRate(sampleRate);
    wetSmoother_.SetRampLength(blockSize_);
    wetSmoother_.UpdateCoefficients();
    depthSmoother_.SetRate(sampleRate);
    depthSmoother_.UpdateCoefficients();
    // The two cutoff smoothers tick once per block, so one tick has to stand for a whole block of
    // frames. cutoffFrames_ records that length so UpdateParameters can tell when to retune them.
    lowPassSmoother_.SetRate(sampleRate);
    lowPassSmoother_.SetTicks(blockSize_);
    lowPassSmoother_.UpdateCoefficients();
    highPassSlew_.SetRate(sampleRate);
    highPassSlew_.SetTicks(blockSize_);
    highPassSlew_.UpdateCoefficients();
    cutoffFrames_ = blockSize_;
    // The line must hold the longest delay plus the neighbour that interpolation reads. For a
    // range of 959.5 samples, longest is 965, the length rounds up to 1024 and maxDelay_ is 962,
    // so the furthest read is 963 samples back.
    const auto longest = uint32_t(std::ceil(detuneMax_ * 0.001f * sampleRate)) + 5u;
    uint32_t length = 4;
    while (length < longest)
        length *= 2;
    maxDelay_ = float(longest - 3);
    for (AlignedFloatVector& line : line_)
        line.assign(length, 0.0f);
    // These depend on sampleRate_, so a new sample rate needs all three again.
    ComputeIncrements();
    DesignHighPass(OwnParam(OwnIndex(kHPFCutoff)).GetValue());
    DesignLowPass(OwnParam(OwnIndex(kLPFCutoff)).GetValue());
}

// Sixteen draws: voice v's left phase takes draw v + 1, its right phase draw
// v + 9.
void SuperUnison::DrawStartPhases() noexcept {
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t v = 0; v < kMaxVoices; ++v)
            phase_[c][v] = float(double(NextRandom()) * (1.0 / 4294967296.0));
}

// The same seed gives the same sixteen phases. A DoReset afterwards draws again and gets the next
// sixteen, so reseed after the reset to obtain a repeatable start.
void SuperUnison::Reseed(uint32_t seed) noexcept {
    randomState_ = MakeSeed(seed);
    DrawStartPhases();
}

// Each reset continues the random sequence, so the sweeps start from new phases. The smoothers are
// not touched here, because UpdateParameters and Process snap them while resetPending is set.
void SuperUnison::DoReset(bool /*hard*/) {
    DrawStartPhases();
    for (uint32_t c = 0; c < 2; ++c) {
        std::fill(line_[c].begin(), line_[c].end(), 0.0f);
        writePos_[c] = 0;
    }
    for (uint32_t c = 0; c < 2; ++c) {
        highPassState_[c] = History{};
        lowPassState_[c] = History{};
    }
}

void SuperUnison::ComputeIncrements() noexcept {
    // Cycles per frame; a block advances the phases by its own length, so
    // shorter blocks do not speed the sweep up.
    const float perFrame = 1.0f / sampleRate_;
    for (uint32_t v = 0; v < kMaxVoices; ++v) {
        increment_[0][v] = std::clamp(rate_ * kRateRatio[0][v], rateMin_, rateMax_) * perFrame;
        increment_[1][v] = std::clamp(rate_ * kRightRateScale * kRateRatio[1][v], rateMin_, rateMax_) * perFrame;
    }
}

// Second-order Butterworth section: alpha is sin(w) / (2Q) with Q = 1/sqrt(2). The b coefficients
// sum to 0, so a constant offset is blocked before it reaches the delay line. The frequency is
// remembered so that UpdateParameters can skip the trigonometry while nothing moves.
void SuperUnison::DesignHighPass(float frequency) noexcept {
    highPassDesigned_ = frequency;
    const float w = 2.0f * std::numbers::pi_v<float> * frequency / sampleRate_;
    const float cw = std::cos(w), alpha = std::sin(w) / std::numbers::sqrt2_v<float>;
    const float norm = 1.0f / (1.0f + alpha);
    highPass_.b0 = highPass_.b2 = 0.5f * (1.0f + cw) * norm;
    highPass_.b1 = -(1.0f + cw) * norm;
    highPass_.a1 = -2.0f * cw * norm;
    highPass_.a2 = (1.0f - alpha) * norm;
}

// Same Butterworth form with unity gain at 0 Hz. It stores the limited frequency, not the
// requested one, so the comparison in UpdateParameters has to apply the same limit or it would
// redesign the filter on each block above it.
void SuperUnison::DesignLowPass(float frequency) noexcept {
    lowPassDesigned_ = std::min(frequency, kLowPassLimit * sampleRate_);
    const float w = 2.0f * std::numbers::pi_v<float> * lowPassDesigned_ / sampleRate_;
    const float cw = std::cos(w), alpha = std::sin(w) / std::numbers::sqrt2_v<float>;
    const float norm = 1.0f / (1.0f + alpha);
    lowPass_.b0 = lowPass_.b2 = 0.5f * (1.0f - cw) * norm;
    lowPass_.b1 = (1.0f - cw) * norm;
    lowPass_.a1 = -2.0f * cw * norm;
    lowPass_.a2 = (1.0f - alpha) * norm;
}

bool SuperUnison::UpdateParameters(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > depth_.size())
        return false;  // more frames than DoInit prepared for
    bool retune = false;
    if (IsOwnParameterChanged(OwnIndex(kVoices))) {
        voiceCount_ = std::clamp(uint32_t(GetOwnParameterValue(OwnIndex(kVoices))), 1u, kMaxVoices);
        // Rounds up, so 5 voices make 3 pairs.
        pairCount_ = (voiceCount_ + 1) / 2;
        voiceGain_ = kVoiceGain[voiceCount_ - 1];
        retune = true;
    }
    const float rate = OwnParam(OwnIndex(kRate)).GetModulatedValue(context, kRateInput);
    if (rate != rate_) {
        rate_ = rate;
        retune = true;
    }
    if (retune)
        ComputeIncrements();

    // Cutoffs, normalised with their modulation: the high-pass slews, the
    // low-pass glides.
    ModuleParam& lowPassParam = OwnParam(OwnIndex(kLPFCutoff));
    ModuleParam& highPassParam = OwnParam(OwnIndex(kHPFCutoff));
    // Modulation is added on the normalised scale and read from the first sample of the block. NaN
    // needs its own test because clamp would let it through, and from there it would reach the
    // filter coefficients.
    const auto modulated = [&](ModuleParam& p, uint32_t input) {
        float x = p.GetNormalizedValue();
        if (ModuleParam::IsModulationInput(context, input))
            x += context.inputs[input][0];
        return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    };
    // Both step once per block; a host may send blocks shorter than the block
    // size, and each step then covers only the frames of this block, so the
    // slew and the glide keep their 0.05 s.
    const uint32_t frames = std::max(n, 1u);
    if (frames != cutoffFrames_) {
        lowPassSmoother_.SetTicks(frames);
        lowPassSmoother_.UpdateCoefficients();
        highPassSlew_.SetTicks(frames);
        highPassSlew_.UpdateCoefficients();
        cutoffFrames_ = frames;
    }
    const float lowPassTarget = modulated(lowPassParam, kLPFInput);
    const float highPassTarget = modulated(highPassParam, kHPFInput);
    if (resetPending) {
        lowPassSmoother_.Reset(lowPassTarget);
        highPassSlew_.Reset(highPassTarget);
    } else {
        lowPassSmoother_.SetTarget(lowPassTarget);
        highPassSlew_.SetTarget(highPassTarget);
        // The high-pass ticks only here, so after a reset GetCurrent returns the new target
        // unchanged.
        highPassSlew_.Tick();
    }
    // The smoothing runs on normalised values and the mapping to Hz comes last, so the glide
    // follows the parameter's own scale.
    const float highPassFrequency = highPassParam.NormalizedToPlain(float(highPassSlew_.GetCurrent()));
    if (highPassFrequency != highPassDesigned_ || resetPending)
        DesignHighPass(highPassFrequency);
    const float lowPassFrequency = lowPassParam.NormalizedToPlain(lowPassSmoother_.Tick());
    if (std::min(lowPassFrequency, kLowPassLimit * sampleRate_) != lowPassDesigned_ || resetPending)
        DesignLowPass(lowPassFrequency);

    // Converts milliseconds to samples: 10 ms at 48000 Hz is a depth of 480.
    const float depthTarget = OwnParam(OwnIndex(kDetune)).GetModulatedValue(context, kDetuneInput) * 0.001f * sampleRate_;
    const float wetTarget = OwnParam(OwnIndex(kWet)).GetModulatedValue(context, kWetInput);
    if (resetPending) {
        depthSmoother_.Reset(depthTarget);
        wetSmoother_.Reset(wetTarget);
    } else {
        depthSmoother_.SetTarget(depthTarget);
        wetSmoother_.SetTarget(wetTarget);
    }
    // Process reads both curves without refilling them, so they must cover the same n frames it
    // will render.
    wetSmoother_.ProcessBlock(wet_.data(), n);
    depthSmoother_.ProcessBlock(depth_.data(), n);
    return true;
}

// The lines are zeroed at each reset, so entries not written since read 0;
// their length is a power of two above the depth range plus two samples, so
// a tap is a masked index.
void SuperUnison::RenderChannel(uint32_t c, const float* in, float* sum, uint32_t n) noexcept {
    float* data = line_[c].data();
    const auto size = uint32_t(line_[c].size());
    if (size < 4)
        return;
    const uint32_t mask = size - 1;
    uint32_t w = writePos_[c];
    const float* d = depth_.data();
    const float maxDelay = maxDelay_;
    // Each voice's LFO curve becomes its delay in samples, in place.
    const float* curve[kMaxVoices];
    // The LFO curve is overwritten by the delays, so Process has to refill it before each call.
    // The lower bound is 1 because the current frame is not yet in the line when the voices read
    // it. The upper bound keeps the interpolation neighbour inside the line.
    for (uint32_t v = 0; v < voiceCount_; ++v) {
        float* x = lfoCurve_[c][v].data();
        for (uint32_t j = 0; j < n; ++j)
            x[j] = std::min(std::max(x[j] * d[j], 1.0f), maxDelay);
        curve[v] = x;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const float h = Run(highPass_, highPassState_[c], in[j]);
        float s = 0.0f;
        for (uint32_t v = 0; v < voiceCount_; ++v) {
            const float delay = curve[v][j];
            const auto whole = uint32_t(delay);
            // w holds the newest sample, written 1 frame ago.
            const float a = data[(w + 1 - whole) & mask];
            // Linear interpolation between two neighbouring samples: a delay of 2.25 gives 0.75 of
            // the sample 2 frames back plus 0.25 of the one 3 frames back. The unsigned index may
            // wrap below 0, and the mask brings it to the end of the line: w = 0 with whole = 1
            // reads the last entry.
            const float b = data[(w - whole) & mask];
            s += a + (b - a) * (delay - float(whole));
        }
        w = (w + 1) & mask;
        // Written after the voices have read, which is what makes a delay of 1 the newest
        // available sample.
        data[w] = h;
        sum[j] = Run(lowPass_, lowPassState_[c], s) * voiceGain_;
    }
    writePos_[c] = w;
}

bool SuperUnison::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > depth_.size() || !context.outputs || context.numOutputs < 2 || !context.outputs[0] ||
        !context.outputs[1])
        return false;
    float* out[2] = {context.outputs[0], context.outputs[1]};
    // Silence without both inputs. Phases, delay lines and filter histories are not advanced.
    if (!context.inputs || context.numInputs < 2 || !context.inputs[0] || !context.inputs[1]) {
        std::fill(out[0], out[0] + n, 0.0f);
        std::fill(out[1], out[1] + n, 0.0f);
        return true;
    }

    // Block-rate triangles for every pair holding an active voice.
    const uint32_t active = std::min(pairCount_ * 2, kMaxVoices);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t v = 0; v < active; ++v) {
            float& p = phase_[c][v];
            // A phase of exactly 1 may stay, as it gives the same triangle value, 0, as phase 0.
            if (p > 1.0f)
                p -= 1.0f;
            // Rises from 0 to 1 over the first half cycle and falls back over the second: phases
            // 0.25, 0.5 and 0.75 give 0.5, 1 and 0.5. The phase advances afterwards, so this is
            // the value at the start of the block.
            triangle_[c][v] = p < 0.5f ? 2.0f * p : 2.0f - 2.0f * p;
            p += increment_[c][v] * float(n);
        }
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t v = 0; v < voiceCount_; ++v) {
            SmootherInterpLPF& s = lfoSmoother_[c][v];
            // After a reset the curve starts on the triangle itself. Otherwise the smoother rounds
            // off the steps between block values, which would make the delay jump.
            if (resetPending)
                s.Reset(triangle_[c][v]);
            else
                s.SetTarget(triangle_[c][v]);
            s.ProcessBlock(lfoCurve_[c][v].data(), n);
        }

    for (uint32_t c = 0; c < 2; ++c)
        RenderChannel(c, context.inputs[c], voiceSum_[c].data(), n);

    // The mixer gets a third input only when a width signal is present.
    const float* widthIn = context.numInputs >= 5 ? context.inputs[kWidthInput] : nullptr;
    const float* mixIn[3] = {voiceSum_[0].data(), voiceSum_[1].data(), widthIn};
    ProcessContext sub = context;
    sub.inputs = mixIn;
    sub.numInputs = widthIn ? 3 : 2;
    sub.outputs = out;
    sub.numOutputs = 2;
    // If the mixer reports failure, the plain voice sums take its place, so the mix below still
    // finds valid data in out.
    if (!RunChild<0>(sub)) {
        std::copy(mixIn[0], mixIn[0] + n, out[0]);
        std::copy(mixIn[1], mixIn[1] + n, out[1]);
    }

    // Equal-power mix with the dry input.
    const float* dryLeft = context.inputs[0];
    const float* dryRight = context.inputs[1];
    const float* w = wet_.data();
    // The squares of the two gains add up to 1: a wet value of 0.5 gives sin(pi/4), about 0.707,
    // for both. At 0 the dry gain is set to exactly 1 without a SineQuarter call.
    const auto gains = [](float wet, float& dry, float& processed) {
        const float x = std::clamp(wet, 0.0f, 1.0f);
        dry = x > 0.0f ? SineQuarter((1.0f - x) * kHalfPi) : 1.0f;
        processed = SineQuarter(x * kHalfPi);
    };
    // With the wet curve at rest one pair of gains serves the whole block. While it moves, the
    // gains are worked out for each frame.
    if (w[0] == w[n - 1] && wetSmoother_.IsSettled()) {
        float dry, processed;
        gains(w[0], dry, processed);
        for (uint32_t j = 0; j < n; ++j) {
            out[0][j] = dryLeft[j] * dry + out[0][j] * processed;
            out[1][j] = dryRight[j] * dry + out[1][j] * processed;
        }
    } else {
        for (uint32_t j = 0; j < n; ++j) {
            float dry, processed;
            gains(w[j], dry, processed);
            out[0][j] = dryLeft[j] * dry + out[0][j] * processed;
            out[1][j] = dryRight[j] * dry + out[1][j] * processed;
        }
    }
    return true;
}

}  // namespace Quillon::dsp
