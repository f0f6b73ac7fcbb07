/*
 * Filters one or two channels with a saturating two-integrator loop, stepped twice per sample,
 * whose output blends from low-pass through notch to high-pass and can be crossfaded to band-pass.
 * For each block, Process first fills per-sample slices of one scratch buffer with damping, cutoff
 * gains and mix amounts, turns them into four integrator coefficients, and only then runs the
 * recursion over them. That recursion runs at once, or is left in pending_ so that RunPending can
 * run the channels of several filters side by side in SIMD lanes. DoInit has to come before
 * DoReset and Process, since the cutoff limits, rate factors and buffer size are set there.
 */
#include "fx/modulation-delay-filter/SemMultiModeFilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "basictools/math/LaneGroups.h"
#include "basictools/math/Simd.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include "fx/modulation-delay-filter/FilterMath.h"

namespace Quillon::dsp {

namespace {

using filtermath::ClampSignal;
using filtermath::kPi;
using filtermath::Saturate;

constexpr float kTwoPi = 2.0f * kPi;
// Damping k = 2 - 1.96364117 x resonance, never below 0.0363588333 (resonance 1).
constexpr float kDampingSlope = 1.96364117f;
constexpr float kMinDamping = 0.0363588333f;
// Resonance 0 gives exactly this damping, where the loop does not ring. It is also the upper
// clamp, because the jitter can take the resonance slightly below 0.
constexpr float kMaxDamping = 2.0f;
// Cutoff smoother times: 0.2 ms normally, 1.5 ms while FM moves the cutoff.
constexpr float kCutoffTime = 0.00020392f;
constexpr float kCutoffTimeFM = 0.0015f;
// Above 5 kHz the low-pass integrator gains e = 0.00004 x f - 0.2 (0.6 at
// 20 kHz), tuned for rates up to 48 kHz.
constexpr float kHighCutoffStart = 5000.0f;
constexpr float kHighCutoffSlope = 0.00004f;
constexpr float kHighCutoffReferenceRate = 48000.0f;
// Linear congruential noise and its reset state.
constexpr uint32_t kNoiseMultiplier = 196314165u;
constexpr uint32_t kNoiseIncrement = 907633515u;
constexpr uint32_t kNoiseSeed = 0x17A6C805u;
constexpr float kTwoToMinus31 = 4.656612873e-10f;
// Times the block noise u this shifts the resonance by -0.005 to 0.015, so a resonance of 1 can
// overshoot and relies on the damping clamp.
constexpr float kResonanceJitter = 0.01f;
// Times u this is -0.05 to 0.15 semitones, and it enters only while FM is active.
constexpr float kPitchJitterSemitones = 0.1f;
constexpr float kFMSemitones = 120.0f;  // "FMAmount" 1: ten octaves per unit
constexpr float kWobbleSineHz = 50.0f;
// Scaled by 1 + sine, which runs over 0..2, so the share of the output smoothing moves between 0
// and 0.05.
constexpr float kWobbleDepth = 0.025f;
// Highest cutoff as a share of the rate: keeps tan(f pi / (2 rate)) finite.
constexpr float kMaxCutoffShare = 0.9f;

// The entries are later looked up by index, as in params[kCutoff], so their order has to match the
// parameter enum.
std::vector<ModuleParam> SemParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Cutoff");
    p.emplace_back("Resonance");
    p.emplace_back("MultiMode");
    p.emplace_back("BandPassSwitch", 2u, 0.0f, 1.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    p.emplace_back("FMAmount");
    p.emplace_back("FMIsAudioRate", 2u, 0.0f, 1.0f);
    return p;
}

// Leaves the smoother alone when the target is unchanged. The comparison is in double because the
// stored target is; a NaN compares unequal and is passed on.
void SetTargetIfChanged(SmootherInterpLPF& s, float v) {
    if (double(v) != s.GetTarget())
        s.SetTarget(v);
}

// The cast truncates, so only a plain value of 1 or more gives two channels: 0.99 becomes 0 and
// yields one.
uint32_t ChannelCount(float stereoPlain) {
    return std::clamp<int32_t>(int32_t(ClampSignal(stereoPlain, 0.0f, 1.0f)) + 1, 1, 2);
}

}  // namespace

SemMultiModeFilter::SemMultiModeFilter(const std::string& moduleName)
    : UnitModule(moduleName, kNumInputs, 2, SemParams()) {
    SetParameter(kStereo, 1.0f);
    SetParameter(kFMIsAudioRate, 1.0f);
}

// Works out everything that depends on the rate or the block size. The order matters: invRate_
// feeds sineStep_, which feeds sineTwoCos_, and stride_ sizes the buffer.
void SemMultiModeFilter::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    invRate_ = 1.0f / sampleRate;
    blockSize_ = blockSize;
    sineStep_ = kTwoPi * kWobbleSineHz * invRate_;
    // Multiplier of the recursion sin(t + d) = 2 cos(d) sin(t) - sin(t - d), which gives the
    // wobble sine without a sine call per sample.
    sineTwoCos_ = 2.0f * std::cos(sineStep_);
    highRate_ = sampleRate > kHighCutoffReferenceRate;
    for (SmootherInterpLPF* s : {&modeSmoother_, &resonanceSmoother_, &gSmoother_, &bandPassSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    // One stride per slice keeps all slices in a single allocation. Process refuses blocks longer
    // than this stride, which is what keeps its writes inside the slices.
    stride_ = PaddedBlockSize(blockSize);
    work_.assign(size_t(kNumSlices) * stride_, 0.0f);
    work_.shrink_to_fit();
    lower_ = params[kCutoff].lo;
    // At the share of 0.9 the gain is tan(81 degrees), about 6.3. At the full rate the angle would
    // reach 90 degrees, where the tangent has its pole.
    upper_ = std::min(params[kCutoff].hi, kMaxCutoffShare * sampleRate);
}

float SemMultiModeFilter::ClampCutoff(float f) const noexcept { return ClampSignal(f, lower_, upper_); }

float SemMultiModeFilter::HighCutoffTerm(float f) const noexcept {
    if (f <= kHighCutoffStart)
        return 0.0f;
    const float e = kHighCutoffSlope * f - 0.2f;
    if (!highRate_)
        return e;
    // Above 48 kHz: the term that puts the resonance (where g (g + e) equals
    // the squared prewarped gain) at the frequency it has at 48 kHz.
    const float g48 = std::tan(f * (0.5f * kPi / kHighCutoffReferenceRate));
    // The arctangent yields the resonance as a half-step angle at 48 kHz; the rate ratio rescales
    // it to the angle the same frequency has at the current rate.
    const float resonance = std::atan(std::sqrt(g48 * (g48 + e))) * (kHighCutoffReferenceRate * invRate_);
    const float g = CutoffCoefficient(f);
    const float t = std::tan(resonance);
    // Solves g (g + e) = t^2 for e. The floor at 0 keeps the second gain from falling below the
    // first.
    return std::max(0.0f, t * t / g - g);
}

float SemMultiModeFilter::CutoffCoefficient(float f) const noexcept {
    // Two half-steps per sample: the prewarped gain at twice the rate.
    return std::tan(f * (0.5f * kPi) * invRate_);
}

// Starts the smoothers on the parameter values without modulation, since no context is given here.
// The cutoff limits and invRate_ must already be set. Reseeding the noise and zeroing the sine
// phase makes runs after a reset repeat.
void SemMultiModeFilter::DoReset(bool /*hard*/) {
    for (Channel& c : state_)
        c = Channel{};
    sinePhase_ = 0.0f;
    noise_ = kNoiseSeed;
    modeSmoother_.Reset(GetParameterValue(kMultiMode));
    resonanceSmoother_.Reset(GetParameterValue(kResonance));
    bandPassSmoother_.Reset(GetParameterValue(kBandPassSwitch));
    gSmoother_.Reset(CutoffCoefficient(ClampCutoff(GetParameterValue(kCutoff))));
}

// Takes over only the parameters that Process does not read for itself. Mode, resonance and cutoff
// are fetched there for each block, because their inputs may modulate them.
bool SemMultiModeFilter::UpdateParameters(const ProcessContext& /*context*/) {
    if (IsParameterChanged(kBandPassSwitch))
        SetTargetIfChanged(bandPassSmoother_, GetParameterValue(kBandPassSwitch));
    if (IsParameterChanged(kStereo)) {
        const uint32_t channels = ChannelCount(GetParameterValue(kStereo));
        // While one channel runs, state_[1] is not updated and goes stale. Without the copy the
        // right side would resume from old integrator values.
        if (channels == 2 && channels_ == 1)
            state_[1] = state_[0];  // the right channel continues from the left's state
        channels_ = channels;
    }
    if (IsParameterChanged(kFMAmount))
        fmAmount_ = GetParameterValue(kFMAmount);
    return true;
}

// Fills slices kG and kE for the block. Only g passes through the smoother; e is written directly,
// so without FM it is constant over the block while g may still be gliding.
void SemMultiModeFilter::FillCutoff(const ProcessContext& c, uint32_t n, float u) {
    float* g = Slice(kG);
    float* e = Slice(kE);
    const float fc = ClampCutoff(params[kCutoff].GetModulatedValue(c, kCutoffInput));
    // FM counts as active only with a connected source and either a positive amount or a modulated
    // one. Otherwise the cheaper path below computes the tangent once per block.
    const bool fm = ModuleParam::IsModulationInput(c, kFMSourceInput) &&
                    (fmAmount_ > 0.0f || ModuleParam::IsModulationInput(c, kFMAmountInput));
    gSmoother_.SetTime(fm ? kCutoffTimeFM : kCutoffTime);
    gSmoother_.UpdateCoefficients();
    if (!fm) {
        std::fill(e, e + n, HighCutoffTerm(fc));
        SetTargetIfChanged(gSmoother_, CutoffCoefficient(fc));
        gSmoother_.ProcessBlock(g, n);
        return;
    }
    const float depth =
        (ModuleParam::IsModulationInput(c, kFMAmountInput) ? params[kFMAmount].GetModulatedValue(c, kFMAmountInput)
                                                           : fmAmount_) *
        kFMSemitones;
    const float jitter = kPitchJitterSemitones * u;
    const float* src = c.inputs[kFMSourceInput];
    auto modulated = [&](float s) {
        // With an amount of 0.5 the depth is 60 semitones, so a source value of 0.2 gives 12
        // semitones and doubles the cutoff, before jitter. The source is limited to -1..1 first,
        // which bounds the exponent.
        const float semitones = ClampSignal(s, -1.0f, 1.0f) * depth + jitter;
        return ClampCutoff(fc * std::exp2(semitones * (1.0f / 12.0f)));
    };
    // At audio rate the exponential and the tangents are evaluated for each frame. Otherwise the
    // block's first source sample stands for the whole block and the smoother bridges the step.
    if (params[kFMIsAudioRate].GetNormalizedValue() > 0.5f) {
        for (uint32_t i = 0; i < n; ++i) {
            const float f = modulated(src[i]);
            e[i] = HighCutoffTerm(f);
            SetTargetIfChanged(gSmoother_, CutoffCoefficient(f));
            g[i] = gSmoother_.Tick();
        }
    } else {
        const float f = modulated(src[0]);
        std::fill(e, e + n, HighCutoffTerm(f));
        SetTargetIfChanged(gSmoother_, CutoffCoefficient(f));
        gSmoother_.ProcessBlock(g, n);
    }
}

// y1 and y2 are the sine one and two steps before the first frame, so the first value written is
// the sine at the block's starting phase.
void SemMultiModeFilter::FillSine(float y1, float y2, uint32_t n) noexcept {
    float* sine = Slice(kSine);
    for (uint32_t i = 0; i < n; ++i) {
        const float y = sineTwoCos_ * y1 - y2;
        sine[i] = y;
        y2 = y1;
        y1 = y;
    }
}

// Order matters: the damping and both gain slices must be complete before the coefficients, and
// the coefficients before the channel loop or the deferral.
bool SemMultiModeFilter::Process(const ProcessContext& c) {
    const uint32_t n = c.numFrames;
    // Refused before any state changes, so the noise, the smoothers and the sine phase stay where
    // they were.
    if (n > stride_ || !c.inputs || !c.outputs)
        return false;

    // Per-block noise in [-0.5, 1.5).
    noise_ = noise_ * kNoiseMultiplier + kNoiseIncrement;
    const float u = float(noise_) * kTwoToMinus31 - 0.5f;

    float* bandPass = Slice(kBandPass);
    float* mode = Slice(kMode);
    float* res = Slice(kRes);
    float* k = Slice(kK);
    bandPassSmoother_.ProcessBlock(bandPass, n);
    SetTargetIfChanged(modeSmoother_, params[kMultiMode].GetModulatedValue(c, kMultiModeInput));
    modeSmoother_.ProcessBlock(mode, n);
    // The jitter goes into the smoother's target, not its output, so the new random value of each
    // block is glided to and does not step.
    SetTargetIfChanged(resonanceSmoother_,
                       params[kResonance].GetModulatedValue(c, kResonanceInput) + kResonanceJitter * u);
    resonanceSmoother_.ProcessBlock(res, n);
    // Four frames at a time, then the rest; the lanes do the scalar steps in
    // the same order, so every frame gets the same value either way (the
    // clamp's operand order keeps a NaN as std::clamp does).
    using O = simd::NativeOps;
    // Rounds down to a multiple of four: with 50 frames the lanes take 0..47 and the scalar loop
    // takes 48 and 49.
    const uint32_t groups = n & ~3u;
    for (uint32_t i = 0; i < groups; i += 4) {
        const O::V x = O::Sub(O::Set1(kMaxDamping), O::Mul(O::Set1(kDampingSlope), O::Load(res + i)));
        O::Store(k + i, O::Min(O::Set1(kMaxDamping), O::Max(O::Set1(kMinDamping), x)));
    }
    for (uint32_t i = groups; i < n; ++i)
        k[i] = std::clamp(kMaxDamping - kDampingSlope * res[i], kMinDamping, kMaxDamping);
    FillCutoff(c, n, u);

    // Coefficients of the two integrators: the band-pass one from g, the
    // low-pass one from g + e.
    const float* g = Slice(kG);
    const float* e = Slice(kE);
    float* ca = Slice(kA);
    float* cb = Slice(kB);
    float* cc = Slice(kC);
    float* cd = Slice(kD);
    const O::V one = O::Set1(1.0f);
    const O::V two = O::Set1(2.0f);
    for (uint32_t i = 0; i < groups; i += 4) {
        const O::V gi = O::Load(g + i);
        const O::V ki = O::Load(k + i);
        const O::V g2 = O::Add(gi, O::Load(e + i));
        // Common divisor 1 + g (g + k) of the implicit trapezoidal step. Solving for it in closed
        // form lets both integrators update without a delay in the loop. Both gains and the
        // damping are non-negative, so it is at least 1.
        const O::V inv1 = O::Div(one, O::Add(one, O::Mul(gi, O::Add(gi, ki))));
        const O::V inv2 = O::Div(one, O::Add(one, O::Mul(g2, O::Add(g2, ki))));
        O::Store(ca + i, O::Mul(gi, inv1));
        O::Store(cb + i, O::Mul(O::Mul(O::Mul(two, O::Add(gi, ki)), gi), inv1));
        O::Store(cc + i, O::Mul(O::Mul(g2, g2), inv2));
        O::Store(cd + i, O::Mul(O::Mul(two, g2), inv2));
    }
    // Example with g = 1, k = 1 and e = 0: the divisor is 3, giving a = 1/3, b = 4/3, c = 1/3 and
    // d = 2/3. The factor 2 in b and d belongs to the state update; in a and c it is carried by
    // the doubled loop input.
    for (uint32_t i = groups; i < n; ++i) {
        const float gi = g[i];
        const float g2 = gi + e[i];
        const float inv1 = 1.0f / (1.0f + gi * (gi + k[i]));
        const float inv2 = 1.0f / (1.0f + g2 * (g2 + k[i]));
        ca[i] = gi * inv1;
        cb[i] = 2.0f * (gi + k[i]) * gi * inv1;
        cc[i] = g2 * g2 * inv2;
        cd[i] = 2.0f * g2 * inv2;
    }

    // 50 Hz sine by the two-term recursion, continuing from the block's phase
    // (a pending loop runs the recursion in its lanes).
    const float y2 = std::sin(sinePhase_ - 2.0f * sineStep_);
    const float y1 = std::sin(sinePhase_ - sineStep_);
    // The phase moves on here even if the channels are deferred. The pending data therefore
    // carries its own two sine values and does not use sinePhase_.
    sinePhase_ += float(n) * sineStep_;
    // Removing whole turns keeps the phase below one turn, so float precision does not wear off as
    // blocks add up.
    sinePhase_ -= kTwoPi * std::trunc(sinePhase_ / kTwoPi);

    const uint32_t channels = std::min({channels_, c.numInputs, c.numOutputs});
    // A missing right-hand pointer falls back to the left channel alone.
    const bool stereo = channels == 2 && c.inputs[0] && c.inputs[1] && c.outputs[0] && c.outputs[1];
    // Deferring keeps only pointers. The caller's buffers and this filter's coefficient slices
    // must stay as they are until RunPending, so Process must not run again on this filter before
    // then.
    if (deferChannels_ && (stereo || (channels >= 1 && c.inputs[0] && c.outputs[0]))) {
        const uint32_t count = stereo ? 2 : 1;
        for (uint32_t ch = 0; ch < count; ++ch) {
            pending_.inputs[ch] = c.inputs[ch];
            pending_.outputs[ch] = c.outputs[ch];
        }
        pending_.frames = n;
        pending_.channels = count;
        pending_.sine1 = y1;
        pending_.sine2 = y2;
        return true;
    }
    FillSine(y1, y2, n);
    if (stereo) {
        RunChannels<2>(c.inputs, c.outputs, n);
    } else if (channels >= 1 && c.inputs[0] && c.outputs[0]) {
        RunChannels<1>(c.inputs, c.outputs, n);
    }
    return true;
}

// Scalar channel loop; N is fixed at compile time so the inner loop over channels can unroll. It
// needs the coefficient, mix and sine slices filled for n frames.
template <uint32_t N>
void SemMultiModeFilter::RunChannels(const float* const* inputs, float* const* outputs, uint32_t n) noexcept {
    const float* ca = Slice(kA);
    const float* cb = Slice(kB);
    const float* cc = Slice(kC);
    const float* cd = Slice(kD);
    const float* k = Slice(kK);
    const float* mode = Slice(kMode);
    const float* bandPass = Slice(kBandPass);
    const float* sine = Slice(kSine);
    // The channels run side by side, so their recursions overlap.
    Channel st[N];
    // Works on local copies so that writes through the output pointers cannot alias the state, and
    // stores them back after the loop.
    for (uint32_t ch = 0; ch < N; ++ch)
        st[ch] = state_[ch];
    for (uint32_t i = 0; i < n; ++i) {
        const float a = ca[i], b = cb[i], c2 = cc[i], d = cd[i];
        const float wobble = kWobbleDepth * (1.0f + sine[i]);
        for (uint32_t ch = 0; ch < N; ++ch) {
            Channel& s = st[ch];
            const float x = inputs[ch][i];
            // First half-step on the interpolated input (x[n-1] + x[n]) / 2,
            // doubled like every signal inside the loop.
            const float v = Saturate(s.previousInput + x - 2.0f * s.s2);
            // One trapezoidal step: s1 is the band-pass integrator, s2 the low-pass one. Both
            // updates use the old s1, so s2a must not be computed from s1a.
            const float s1a = s.s1 + a * v - b * s.s1;
            const float s2a = s.s2 + d * s.s1 + c2 * v;
            // The second half-step uses the current sample itself, doubled, and the low-pass state
            // just computed.
            const float w = Saturate(2.0f * x - 2.0f * s2a);
            const float s1b = s1a + a * w - b * s1a;
            const float s2b = s2a + d * s1a + c2 * w;
            // Old plus new state is twice the trapezoidal output of the second half-step, which is
            // the one that is heard.
            const float lp2 = s2a + s2b;
            const float bp2 = s1a + s1b;
            // Mode 0 leaves lp2. Mode 1 gives 2x - lp2 - k bp2, the high-pass. At 0.5 the low-pass
            // terms cancel and x - k bp2 / 2 remains, a notch.
            const float ya = lp2 + mode[i] * (2.0f * x - 2.0f * lp2 - k[i] * bp2);
            const float y = ya + bandPass[i] * (bp2 - ya);
            const float yh = 0.5f * y;
            // Blends in up to 5 % of the previous output, which gently dulls the highs: with a
            // share of 0.05 the gain at half the rate is 0.9, while a constant signal passes
            // unchanged.
            outputs[ch][i] = yh - wobble * (yh - s.previousHalfOutput);
            s.previousHalfOutput = yh;
            s.s1 = s1b;
            s.s2 = s2b;
            // Stored from the local x and not read again from the input, which the output may
            // already have overwritten when a channel runs in place.
            s.previousInput = x;
        }
    }
    for (uint32_t ch = 0; ch < N; ++ch) {
        // A non-finite input sample would stay in the integrators for good.
        if (!filtermath::AllFinite(st[ch].s1, st[ch].s2, st[ch].previousInput, st[ch].previousHalfOutput))
            st[ch] = Channel{};
        state_[ch] = st[ch];
    }
}

// One channel of one filter in a group of four.
struct SemMultiModeFilter::Lane {
    SemMultiModeFilter* filter;
    uint32_t channel;
};

// Runs the blocks that Process deferred, handing the grouping helper a loop for four lanes and one
// for eight. The channel count is passed as a writable reference, the frame count by value.
void SemMultiModeFilter::RunPending(SemMultiModeFilter* const* filters, uint32_t count) noexcept {
    simd::RunLaneGroups<Lane, RunLanes<1>, RunLanes<2>>(
        filters, count, [](SemMultiModeFilter& f) -> uint32_t& { return f.pending_.channels; },
        [](const SemMultiModeFilter& f) { return f.pending_.frames; });
}

#if defined(__SSE2__)

namespace {

// filtermath::Saturate in four lanes: the same three pieces, the same choice
// (a NaN takes the last piece) and the sign copied bit for bit.
inline __m128 SaturateLanes(__m128 x) noexcept {
    const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(int32_t(0x80000000u)));
    const __m128 a = _mm_andnot_ps(signBit, x);
    // Polynomial for magnitudes up to 1. At 1 it gives about 0.76159, where the middle piece
    // starts, and at 2 the middle piece meets the last one at about 0.96403, so the curve follows
    // tanh without audible jumps.
    const __m128 low =
        _mm_sub_ps(a, _mm_mul_ps(_mm_mul_ps(a, a),
                                 _mm_add_ps(_mm_set1_ps(0.135191873f), _mm_mul_ps(_mm_set1_ps(0.103213973f), a))));
    const __m128 middle = _mm_sub_ps(
        _mm_mul_ps(
            _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.085758321f), a), _mm_set1_ps(0.560574174f)), a),
                       _mm_set1_ps(1.28384781f)),
            a),
        _mm_set1_ps(0.0474377386f));
    // Computed for all four lanes, even where it does not apply. Its pole near 1.49 lies in the
    // middle piece's range, so the masks below discard that result.
    const __m128 high = _mm_div_ps(_mm_sub_ps(a, _mm_set1_ps(1.50915778f)), _mm_sub_ps(a, _mm_set1_ps(1.49084222f)));
    const __m128 belowOne = _mm_cmple_ps(a, _mm_set1_ps(1.0f));
    const __m128 belowTwo = _mm_cmple_ps(a, _mm_set1_ps(2.0f));
    const __m128 upper = _mm_or_ps(_mm_and_ps(belowTwo, middle), _mm_andnot_ps(belowTwo, high));
    const __m128 y = _mm_or_ps(_mm_and_ps(belowOne, low), _mm_andnot_ps(belowOne, upper));
    return _mm_or_ps(_mm_andnot_ps(signBit, y), _mm_and_ps(signBit, x));
}

}  // namespace

// Lane version of RunChannels for 4 G channels, which may belong to different filters. One n
// serves all of them, so the grouped blocks must have equal length.
template <uint32_t G>
void SemMultiModeFilter::RunLanes(const Lane* lanes, uint32_t n) noexcept {
    constexpr uint32_t kLanes = 4 * G;
    // The order is a contract with step, which loads stream number s at offset 4 s: kSA at 0, kSB
    // at 4, up to kSInput at 28.
    enum Stream : uint32_t { kSA, kSB, kSC, kSD, kSK, kSMode, kSBandPass, kSInput, kNumStreams };
    const float* src[kNumStreams][kLanes];
    float* out[kLanes];
    alignas(16) float s1[kLanes], s2[kLanes], previousInput[kLanes], previousHalf[kLanes];
    alignas(16) float sine1[kLanes], sine2[kLanes], sineTwoCos[kLanes];
    // Gathers each lane's pointers and state. Two lanes of one filter share its coefficient slices
    // and sine start, and differ in input, output and channel state.
    for (uint32_t l = 0; l < kLanes; ++l) {
        SemMultiModeFilter& f = *lanes[l].filter;
        const uint32_t ch = lanes[l].channel;
        src[kSA][l] = f.Slice(kA);
        src[kSB][l] = f.Slice(kB);
        src[kSC][l] = f.Slice(kC);
        src[kSD][l] = f.Slice(kD);
        src[kSK][l] = f.Slice(kK);
        src[kSMode][l] = f.Slice(kMode);
        src[kSBandPass][l] = f.Slice(kBandPass);
        src[kSInput][l] = f.pending_.inputs[ch];
        out[l] = f.pending_.outputs[ch];
        const Channel& s = f.state_[ch];
        s1[l] = s.s1;
        s2[l] = s.s2;
        previousInput[l] = s.previousInput;
        previousHalf[l] = s.previousHalfOutput;
        sine1[l] = f.pending_.sine1;
        sine2[l] = f.pending_.sine2;
        sineTwoCos[l] = f.sineTwoCos_;
    }
    __m128 vs1[G], vs2[G], vPrevIn[G], vPrevHalf[G], vSine1[G], vSine2[G], vTwoCos[G];
    for (uint32_t g = 0; g < G; ++g) {
        vs1[g] = _mm_load_ps(s1 + 4 * g);
        vs2[g] = _mm_load_ps(s2 + 4 * g);
        vPrevIn[g] = _mm_load_ps(previousInput + 4 * g);
        vPrevHalf[g] = _mm_load_ps(previousHalf + 4 * g);
        vSine1[g] = _mm_load_ps(sine1 + 4 * g);
        vSine2[g] = _mm_load_ps(sine2 + 4 * g);
        vTwoCos[g] = _mm_load_ps(sineTwoCos + 4 * g);
    }
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 depth = _mm_set1_ps(kWobbleDepth);
    // One frame of four lanes: the scalar loop's steps in its order.
    auto step = [&](uint32_t g, const float* t) {
        const __m128 a = _mm_load_ps(t), b = _mm_load_ps(t + 4), c2 = _mm_load_ps(t + 8), d = _mm_load_ps(t + 12);
        const __m128 k = _mm_load_ps(t + 16), mode = _mm_load_ps(t + 20), bandPass = _mm_load_ps(t + 24);
        const __m128 x = _mm_load_ps(t + 28);
        // The wobble's sine recursion, as the scalar fill runs it.
        const __m128 sine = _mm_sub_ps(_mm_mul_ps(vTwoCos[g], vSine1[g]), vSine2[g]);
        vSine2[g] = vSine1[g];
        vSine1[g] = sine;
        const __m128 wobble = _mm_mul_ps(depth, _mm_add_ps(one, sine));
        const __m128 twoX = _mm_mul_ps(two, x);
        const __m128 v = SaturateLanes(_mm_sub_ps(_mm_add_ps(vPrevIn[g], x), _mm_mul_ps(two, vs2[g])));
        const __m128 s1a = _mm_sub_ps(_mm_add_ps(vs1[g], _mm_mul_ps(a, v)), _mm_mul_ps(b, vs1[g]));
        const __m128 s2a = _mm_add_ps(_mm_add_ps(vs2[g], _mm_mul_ps(d, vs1[g])), _mm_mul_ps(c2, v));
        const __m128 w = SaturateLanes(_mm_sub_ps(twoX, _mm_mul_ps(two, s2a)));
        const __m128 s1b = _mm_sub_ps(_mm_add_ps(s1a, _mm_mul_ps(a, w)), _mm_mul_ps(b, s1a));
        const __m128 s2b = _mm_add_ps(_mm_add_ps(s2a, _mm_mul_ps(d, s1a)), _mm_mul_ps(c2, w));
        const __m128 lp2 = _mm_add_ps(s2a, s2b);
        const __m128 bp2 = _mm_add_ps(s1a, s1b);
        const __m128 ya =
            _mm_add_ps(lp2, _mm_mul_ps(mode, _mm_sub_ps(_mm_sub_ps(twoX, _mm_mul_ps(two, lp2)), _mm_mul_ps(k, bp2))));
        const __m128 y = _mm_add_ps(ya, _mm_mul_ps(bandPass, _mm_sub_ps(bp2, ya)));
        const __m128 yh = _mm_mul_ps(half, y);
        const __m128 result = _mm_sub_ps(yh, _mm_mul_ps(wobble, _mm_sub_ps(yh, vPrevHalf[g])));
        vPrevHalf[g] = yh;
        vs1[g] = s1b;
        vs2[g] = s2b;
        vPrevIn[g] = x;
        return result;
    };
    // In chunks: every stream's frames turned into one vector per frame and
    // register (lane 4 g + l of register g in its lane l), the streams of a
    // frame side by side; then the recursion frame by frame.
    constexpr uint32_t kChunk = 32;
    constexpr uint32_t kFrameFloats = 4 * kNumStreams;
    // Frame j of stream s starts at 32 j + 4 s. These offsets are multiples of four floats, which
    // the aligned loads in step require.
    alignas(16) float turned[G][kChunk * kFrameFloats];
    alignas(16) float y[G][kChunk * 4];
    for (uint32_t start = 0; start < n; start += kChunk) {
        // A block of 100 frames is run as 32, 32, 32 and 4.
        const uint32_t m = std::min(kChunk, n - start);
        // All lanes' inputs for the chunk are read before any output is written. Channels running
        // in place therefore work, and a lane that repeats another sees the same input and arrives
        // at the same result.
        for (uint32_t g = 0; g < G; ++g)
            for (uint32_t s = 0; s < kNumStreams; ++s)
                simd::TurnIn(src[s] + 4 * g, start, m, turned[g] + 4 * s, kFrameFloats);
        for (uint32_t j = 0; j < m; ++j)
            for (uint32_t g = 0; g < G; ++g)
                _mm_store_ps(y[g] + 4 * j, step(g, turned[g] + kFrameFloats * j));
        // Back to one run of frames per lane.
        for (uint32_t g = 0; g < G; ++g)
            simd::TurnOut(y[g], m, out + 4 * g, start);
    }
    // Spills the registers so that the state can be checked and stored lane by lane.
    for (uint32_t g = 0; g < G; ++g) {
        _mm_store_ps(s1 + 4 * g, vs1[g]);
        _mm_store_ps(s2 + 4 * g, vs2[g]);
        _mm_store_ps(previousInput + 4 * g, vPrevIn[g]);
        _mm_store_ps(previousHalf + 4 * g, vPrevHalf[g]);
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
        // The braces fill the members by position, so the declaration order in Channel must match
        // this list.
        Channel s{s1[l], s2[l], previousInput[l], previousHalf[l]};
        // A non-finite input sample would stay in the integrators for good.
        if (!filtermath::AllFinite(s.s1, s.s2, s.previousInput, s.previousHalfOutput))
            s = Channel{};
        lanes[l].filter->state_[lanes[l].channel] = s;
    }
}

#else

template <uint32_t G>
void SemMultiModeFilter::RunLanes(const Lane* lanes, uint32_t n) noexcept {
    // Without SSE2 each distinct channel runs the scalar loop alone.
    for (uint32_t l = 0; l < 4 * G; ++l) {
        // A repeated lane would start from the state its twin has just stored and advance that
        // channel twice for one block.
        if (simd::RepeatsEarlierLane(lanes, l))
            continue;
        SemMultiModeFilter& f = *lanes[l].filter;
        const uint32_t ch = lanes[l].channel;
        // Deferred blocks skip the fill in Process, so it is done here from the saved start
        // values. A second lane of the same filter rewrites the same sine.
        f.FillSine(f.pending_.sine1, f.pending_.sine2, n);
        // RunChannels<1> works on state_[0] only, so the lane's channel is moved into that slot
        // for the run and then back.
        const Channel keep = f.state_[0];
        f.state_[0] = f.state_[ch];
        const float* in[1] = {f.pending_.inputs[ch]};
        float* out[1] = {f.pending_.outputs[ch]};
        f.RunChannels<1>(in, out, n);
        f.state_[ch] = f.state_[0];
        // For channel 0 the slot already holds the new state, and restoring the saved copy would
        // undo the block.
        if (ch != 0)
            f.state_[0] = keep;
    }
}

#endif

}  // namespace Quillon::dsp
