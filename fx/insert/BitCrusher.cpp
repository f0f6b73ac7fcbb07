/*
 * Lowers the sample rate and bit depth of a signal by holding values for a computed period and
 * quantizing them. In each block UpdateParameters comes first and leaves the settings, the wet
 * ramp and the filter coefficients in members. Process then chooses the hold periods once and
 * takes each channel through input gain, optional feedback, CrushChannel and the wet/dry mix.
 * Phase, held value, slope and filter states carry over from block to block until DoReset clears
 * them.
 */
#include "fx/insert/BitCrusher.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

namespace crusher {

// Reads the float's bits as a rough logarithm and corrects it with a rational term in the mantissa
// m, which is mapped to 0.5..1. x must be positive, as a sign bit would count as exponent.
// FastLog2(1) gives 127 - 124.2255 - 0.7490 - 2.0255, about 0.
float FastLog2(float x) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const float m = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F000000u);
    // 1.1920929e-7 = 2^-23 turns the bit pattern into exponent + mantissa.
    return float(bits) * 1.1920929e-7f - 124.22552f - 1.4980303f * m - 1.72588f / (m + 0.35208872f);
}

float FastLog2Cubic(float x) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const float e = float(int32_t((bits >> 23) & 0xFFu) - 127);
    const float m = std::bit_cast<float>((bits & 0x807FFFFFu) | 0x3F800000u);
    // The cubic gives about 0 at m = 1 and 1 at m = 2, so neighbouring octaves join without a
    // step.
    return ((0.16404256f * m - 1.0988653f) * m + 3.148298f) * m + e - 2.2134752f;
}

float FastPow2(float d) noexcept {
    // Written as a negated comparison so that NaN also returns 0.
    if (!(d >= -126.0f))
        return 0.0f;
    const float f = std::floor(d);
    const float r = d - f;
    // p approximates 2^r within 1..2, and the whole part f is then added to its exponent bits. For
    // d = 2.5, p = 1.4134 and the result is 5.653, against an exact 5.657.
    const float p = ((0.07944154f * r + 0.22741129f) * r + 0.6931472f) * r + 1.0f;
    return std::bit_cast<float>(uint32_t(int32_t(f) << 23) + std::bit_cast<uint32_t>(p));
}

}  // namespace crusher

namespace {
// 2 pi 5 Hz: the DC blocker's corner.
constexpr float kDcCorner = 31.415928f;
// pi / 2 scaled by 0.99770: the low-pass's cutoff sits at 0.49885 of the
// target rate, just under its Nyquist frequency.
constexpr float kAliasWarp = 1.5671835f;
// 1 / Q of the two Butterworth-like stages (sqrt 2).
constexpr float kSvfDamping = 1.4142071f;
// 100 / 2^32: an unsigned draw as a percentage, compared with 0.9 "Jitter"
// (0..100), so a block is lengthened with a probability of 0.9 J %.
constexpr float kPercentDraw = 2.3283064e-8f;
// 0.6 * 2^-32: (f - g) * this spans -0.6..0.6; with 1.7 the period factor
// spans 1.1..2.3.
constexpr float kLengthenSpan = 1.3969839e-10f;
constexpr float kLengthenCentre = 1.7f;
// 2^-32 / 200: the mode-0 offset spans +-J/200 of the target rate.
constexpr float kOffsetSpan = 1.1641532e-12f;
constexpr float kKeepShare = 0.9f;
}  // namespace

BitCrusher::BitCrusher(const std::string& name, uint32_t seed)
    : UnitModule(name, kNumInputs, kNumOutputs, BitCrusherParameters()), random_(MakeSeed(seed)) {}

void BitCrusher::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    inverseRate_ = 1.0f / sampleRate;
    blockSize_ = blockSize;
    wet_.assign(PaddedBlockSize(blockSize), 0.0f);
    wetSmoother_.SetRate(sampleRate);
    wetSmoother_.SetRampLength(std::max(blockSize, 1u));
    wetSmoother_.UpdateCoefficients();
    bDc_ = sampleRate / (sampleRate + kDcCorner);
    aDc_ = (kDcCorner - sampleRate) / (sampleRate + kDcCorner);
    ComputeFilter();
    scaleThreshold_ = params[kScale].lo;
}

void BitCrusher::DoReset(bool) {
    samplesElapsed_ = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        dcState_[c] = 0.0f;
        phase_[c] = 0.0f;
        held_[c] = 0.0f;
        slope_[c] = 0.0f;
        for (SvfStage& s : stages_)
            s.ic1[c] = s.ic2[c] = 0.0f;
    }
}

void BitCrusher::ComputeFilter() noexcept {
    // aliasing_ = 0 ties the cutoff to the target rate and 1 to kReferenceRate, so raising it lets
    // more aliases through when the target rate is the lower one.
    const float f = targetRate_ + (kReferenceRate - targetRate_) * aliasing_;
    // Below 0.5 fs: tan stays finite whatever the target rate.
    const float g = std::tan(std::min(kAliasWarp * f * inverseRate_, 1.5707f));
    a1_ = 1.0f / ((kSvfDamping + g) * g + 1.0f);
    a2_ = a1_ * g;
    a3_ = g * a2_;
}

bool BitCrusher::UpdateParameters(const ProcessContext& context) {
    if (resetPending)
        wetSmoother_.Reset(params[kWet].GetModulatedValue(context, kInWet));
    if (IsParameterChanged(kConfDownSample))
        rateSource_ = uint32_t(GetParameterValue(kConfDownSample));
    if (IsParameterChanged(kConfAliasing))
        filterOn_ = GetParameterValue(kConfAliasing) > 0.5f;
    if (IsParameterChanged(kConfScale))
        compandingOn_ = GetParameterValue(kConfScale) > 0.5f;
    if (IsParameterChanged(kStereoBC))
        channels_ = std::min(uint32_t(GetParameterValue(kStereoBC)) + 1u, 2u);
    if (IsParameterChanged(kMode))
        mode_ = uint32_t(GetParameterValue(kMode));
    // Converts a rate in Hz to samples between draws: 10 Hz at 48000 gives 4800.
    if (IsParameterChanged(kJitterRate))
        jitterInterval_ = rate_ / std::max(GetParameterValue(kJitterRate), 1e-3f);
    if (IsParameterChanged(kJitterMode))
        jitterMode_ = uint32_t(GetParameterValue(kJitterMode));

    wetSmoother_.SetTarget(params[kWet].GetModulatedValue(context, kInWet));
    // The smoother advances by the frames this block holds.
    wetSmoother_.ProcessBlock(wet_.data(), std::min(context.numFrames, blockSize_));

    const float bits = params[kBitdepth].GetModulatedValue(context, kInBitdepth);
    // Skips the exponential while the depth is unchanged. With 4 bits there are 16 levels: step_
    // is 0.125, halfStep_ 0.0625, halfLevels_ 8 and the dead zone 1/256.
    if (bits != lastBits_) {
        const float levels = std::exp2(bits);
        deadZone_ = bits <= 8.0f ? 1.0f / 256.0f : 1.0f / levels;
        halfLevels_ = 0.5f * levels;
        halfStep_ = 1.0f / levels;
        step_ = 2.0f / levels;
        lastBits_ = bits;
    }

    if (rateSource_ == 1)
        targetRate_ = params[kFrequency].GetModulatedValue(context, kInRate);
    else
        targetRate_ = kReferenceRate / std::max(params[kDownsample].GetModulatedValue(context, kInRate), 1e-6f);
    aliasing_ = params[kAliasing].GetModulatedValue(context, kInAliasing);
    jitter_ = params[kJitter].GetModulatedValue(context, kInJitter);
    scale_ = params[kScale].GetModulatedValue(context, kInScale);
    // Must follow the updates of targetRate_ and aliasing_, which the coefficients depend on.
    if (filterOn_)
        ComputeFilter();
    if (IsParameterChanged(kConfFeedbackOn))
        feedbackOn_ = params[kConfFeedbackOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kInGainCompensated)) {
        const float db = GetParameterValue(kInGainCompensated);
        inputGain_ = std::exp2(db * distortion::kDbToLog2);
        inverseInputGain_ = std::exp2(-db * distortion::kDbToLog2);
    }
    return true;
}

void BitCrusher::ComputePeriods() noexcept {
    // Input samples per held value: 48000 Hz down to 12000 Hz gives 4. Every branch keeps the
    // periods in use at 1 or more, which CrushChannel's phase loop needs to finish.
    const float base = rate_ / std::max(targetRate_, 1e-6f);
    if (jitter_ <= 0.0f) {
        period_[0] = period_[1] = std::max(base, 1.0f);
        // Realigns the channels, whose phases may have drifted apart under separate jittered
        // periods.
        phase_[1] = phase_[0];
    } else if (jitterMode_ != 0) {
        jitterOffset_ = 0.0f;
        for (float& p : period_) {
            if (float(NextRandom()) * kPercentDraw >= kKeepShare * jitter_) {
                p = base;
            } else {
                const float f = float(NextRandom());
                const float g = float(NextRandom());
                // Two draws give a triangular spread around 1.7, so a base of 4 becomes 4.4 to
                // 9.2, most often near 6.8.
                p = base * ((f - g) * kLengthenSpan + kLengthenCentre);
            }
        }
        for (uint32_t c = 0; c < channels_; ++c)
            period_[c] = std::max(period_[c], 1.0f);
    } else {
        // Tested once per block, so there is at most one new offset per block, held until the next
        // draw. With jitter 100 and a 12000 Hz target, the rate lands between 6000 and 18000 Hz.
        if (float(samplesElapsed_) > jitterInterval_) {
            const float f = float(NextRandom());
            const float g = float(NextRandom());
            jitterOffset_ = jitter_ * targetRate_ * kOffsetSpan * (f - g);
            samplesElapsed_ = 0;
        }
        const float jittered = targetRate_ + jitterOffset_;
        period_[0] = period_[1] = jittered > 0.0f ? std::max(rate_ / jittered, 1.0f) : 1.0f;
    }
    inversePeriod_[0] = 1.0f / period_[0];
    inversePeriod_[1] = 1.0f / period_[1];
}

void BitCrusher::CrushChannel(uint32_t c, float* z, uint32_t n) noexcept {
    float dc = dcState_[c];
    float phase = phase_[c], held = held_[c], slope = slope_[c];
    float ic1a = stages_[0].ic1[c], ic2a = stages_[0].ic2[c];
    float ic1b = stages_[1].ic1[c], ic2b = stages_[1].ic2[c];
    const float period = period_[c], inversePeriod = inversePeriod_[c];
    // At the lower end of its parameter range the scale disables companding even when the switch
    // is on.
    const bool companding = compandingOn_ && scale_ > scaleThreshold_;
    const float mu = scale_;
    const float inverseMu = 1.0f / mu;
    // Both companding logarithms are of the fast form A; 0.30103 (log10 2)
    // multiplies both and cancels.
    const float compressNorm = companding ? 1.0f / crusher::FastLog2(1.0f + mu) : 1.0f;
    const float expandLog = companding ? crusher::FastLog2Cubic(1.0f + mu) : 1.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float u = bDc_ * z[i];
        // First-order high-pass: for a constant input, h decays to 0.
        float h = dc + u;
        dc = -(aDc_ * h + u);
        if (filterOn_) {
            // Two state-variable stages in series; the low-pass output w2 of the first feeds the
            // second.
            float w3 = h - ic2a;
            float w1 = a1_ * ic1a + a2_ * w3;
            float w2 = ic2a + a2_ * ic1a + a3_ * w3;
            ic1a = 2.0f * w1 - ic1a;
            ic2a = 2.0f * w2 - ic2a;
            w3 = w2 - ic2b;
            w1 = a1_ * ic1b + a2_ * w3;
            h = ic2b + a2_ * ic1b + a3_ * w3;
            ic1b = 2.0f * w1 - ic1b;
            ic2b = 2.0f * h - ic2b;
        }
        phase += 1.0f;
        float y;
        if (phase > period) {
            // Subtracting the period instead of zeroing the phase keeps the remainder, so a period
            // of 2.5 alternates between 3 and 2 samples. The loop repeats because a new block may
            // bring a much shorter period than the phase has already reached.
            do
                phase -= period;
            while (phase > period);
            if (mode_ == 0) {
                // Mode 0 ramps to the new value instead of jumping: from 0 to 1 with period 4 the
                // outputs are 0.25, 0.5, 0.75 and 1.
                slope = (h - held) * inversePeriod;
                y = held + slope;
            } else {
                y = h;
            }
        } else {
            y = mode_ == 0 ? held + slope : held;
        }
        y = std::clamp(y, -1.0f, 1.0f);
        // Stored before companding and quantization, so their error never enters the next ramp or
        // hold.
        held = y;
        // Lifts quiet values so that they span more levels: mu = 255 takes 0.1 to log2(26.5) / 8,
        // about 0.59.
        if (companding && y != 0.0f)
            y = std::copysign(crusher::FastLog2(1.0f + mu * std::fabs(y)) * compressNorm, y);
        float q;
        // Outside the dead zone values land on mid-step levels. At 4 bits 0.3 gives 2 x 0.125 +
        // 0.0625 = 0.3125, while 1.0 gives 1.0625, which the last clamp trims.
        if (y > -deadZone_ && y < deadZone_)
            q = 0.0f;
        else if (y > 0.0f)
            q = step_ * std::trunc(halfLevels_ * y) + halfStep_;
        else
            q = -(step_ * std::trunc(halfLevels_ * -y) + halfStep_);
        if (companding && q != 0.0f) {
            const float e = crusher::FastPow2(std::fabs(q) * expandLog) - 1.0f;
            q = std::copysign(e * inverseMu, q);
        }
        z[i] = std::clamp(q, -1.0f, 1.0f);
    }
    dcState_[c] = dc;
    phase_[c] = phase;
    held_[c] = held;
    slope_[c] = slope;
    stages_[0].ic1[c] = ic1a;
    stages_[0].ic2[c] = ic2a;
    stages_[1].ic1[c] = ic1b;
    stages_[1].ic2[c] = ic2b;
}

bool BitCrusher::Process(const ProcessContext& context) {
    const uint32_t n = std::min(context.numFrames, blockSize_);
    // Runs once before the channel loop because it draws random numbers and may copy phase_[0].
    ComputePeriods();
    const bool feedback = feedbackOn_ && distortion::FeedbackPathPresent(context, kInReturnLeft);
    distortion::ForEachChannel(context, channels_, n, [&](uint32_t c, const float* in, float* out) {
        // in is read again for the dry part after out is overwritten, so the two must be separate
        // buffers here.
        for (uint32_t i = 0; i < n; ++i)
            out[i] = inputGain_ * in[i];
        if (feedback) {
            const float* ret = context.inputs[kInReturnLeft + c];
            for (uint32_t i = 0; i < n; ++i)
                out[i] += ret[i];
        }
        CrushChannel(c, out, n);
        // The feedback send is taken before the wet mix and the inverse gain.
        if (feedback)
            std::copy(out, out + n, context.outputs[2 + c]);
        const float* wet = wet_.data();
        for (uint32_t i = 0; i < n; ++i)
            out[i] = (1.0f - wet[i]) * in[i] + out[i] * wet[i] * inverseInputGain_;
    });
    samplesElapsed_ += n;
    return true;
}

}  // namespace Quillon::dsp
