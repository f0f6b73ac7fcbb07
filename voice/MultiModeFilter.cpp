/*
 * Filters one or two channels in one of 21 modes, which fall into three algorithms: one-pole
 * sections, a cascade of up to three state-variable stages, and a comb on delay lines.
 * UpdateParameters must run before Process for a block: it settles the mode, smooths the controls
 * and leaves coefficients and per-frame arrays (level, drive, cutoff, comb delay) in members.
 * Process then picks a loop specialised on channels, shape or stages, drive and modulation rate,
 * and runs it over those members. A mode change is taken at once or hidden in a fade whose state
 * passes between RunModeRules and ApplyFade. Frame counts are rounded down to multiples of four.
 */
#include "voice/MultiModeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "basictools/math/Simd.h"

namespace Quillon::dsp {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDbToLog2 = 0.166096404f;  // log2(10) / 20: 10^(dB / 20) = 2^(dB x this)
constexpr float kLn2 = 0.693147181f;
constexpr float kFmOctaves = 10.0f;     // "FMAmount" 1 and a modulation of +-1 move the cutoff 10 octaves
constexpr float kCombFeedback = 0.99f;  // comb feedback at the top of "Q"
// tan(pi f / fs) has a pole at half the rate, so the cutoff stops just short of it: at 48000 Hz
// the limit is 23520 Hz, where the tangent is still about 32.
constexpr float kNyquistGuard = 0.49f;  // highest cutoff fed to tan(), as a share of the rate

// Level compensation in dB of the state-variable low-, high- and band-pass
// modes, at these Q values, per stage count.
constexpr float kCompensationQ[6] = {0.5f, 1.25f, 2.5f, 5.0f, 10.0f, 15.0f};
// Indexed by [band-pass][stages - 1][Q point]; the first block serves low- and high-pass alike.
// GetLevelCompensationTarget interpolates between neighbouring columns, so the column count must
// match kCompensationQ.
constexpr float kCompensationDb[2][3][6] = {
    {{0.0f, -1.0f, -2.0f, -3.0f, -5.0f, -6.0f},
     {0.0f, -1.5f, -3.0f, -11.0f, -22.0f, -28.0f},
     {0.0f, -3.0f, -10.0f, -22.0f, -36.0f, -48.0f}},
    {{6.0f, 4.0f, 2.0f, -2.0f, -6.0f, -8.0f},
     {12.0f, 6.0f, 0.0f, -12.0f, -22.0f, -24.0f},
     {20.0f, 10.0f, -3.0f, -18.0f, -36.0f, -48.0f}},
};

// Driven-mode input gain in dB for Q = 0.5 + 0.5 i.
constexpr float kDrivenDb[31] = {-31.0f,    -23.72727f, -16.45455f, -14.02865f, -12.81447f, -11.60029f, -10.38611f,
                                 -9.67724f, -9.20398f,  -8.73071f,  -8.25745f,  -7.86912f,  -7.58209f,  -7.29506f,
                                 -7.00804f, -6.72101f,  -6.43398f,  -6.14696f,  -6.0f,      -6.0f,      -6.0f,
                                 -6.0f,     -6.0f,      -6.0f,      -6.0f,      -6.0f,      -6.0f,      -6.0f,
                                 -6.0f,     -6.0f,      -6.0f};

// The algorithm a mode runs and how many stages it cascades.
struct ModeShape {
    MultiModeFilter::Kind kind;
    uint32_t stages;
};
// Indexed by mode number, so the entries must stay in the order of the mode enum. Modes 1, 2 and
// 3, for example, run one, two and three state-variable stages.
constexpr ModeShape kModeShapes[MultiModeFilter::kNumModes] = {
    {MultiModeFilter::kOnePole, 1},       {MultiModeFilter::kStateVariable, 1}, {MultiModeFilter::kStateVariable, 2},
    {MultiModeFilter::kStateVariable, 3}, {MultiModeFilter::kOnePole, 1},       {MultiModeFilter::kStateVariable, 1},
    {MultiModeFilter::kStateVariable, 2}, {MultiModeFilter::kStateVariable, 3}, {MultiModeFilter::kOnePole, 1},
    {MultiModeFilter::kStateVariable, 1}, {MultiModeFilter::kStateVariable, 2}, {MultiModeFilter::kStateVariable, 3},
    {MultiModeFilter::kStateVariable, 1}, {MultiModeFilter::kStateVariable, 2}, {MultiModeFilter::kStateVariable, 3},
    {MultiModeFilter::kStateVariable, 1}, {MultiModeFilter::kStateVariable, 2}, {MultiModeFilter::kStateVariable, 3},
    {MultiModeFilter::kStateVariable, 1}, {MultiModeFilter::kComb, 1},          {MultiModeFilter::kComb, 1},
};

// Modes that the driven switch drives: the state-variable low-, high- and
// band-pass modes and the combs.
constexpr bool IsDrivable(uint32_t mode) {
    // The bounds are plain mode numbers and must move together with the enum and kModeShapes.
    // Modes 0, 4, 8 and 12 to 18 stay undriven even when the switch is on.
    return (mode >= 1 && mode <= 3) || (mode >= 5 && mode <= 7) || (mode >= 9 && mode <= 11) || mode == 19 ||
           mode == 20;
}

// A NaN fails the first comparison and comes out as 0.
inline float Clamp01(float x) noexcept { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// Targets set every block reach the ramp smoothers only when they change: a
// repeated target would restart a running ramp, so blocks shorter than the
// ramp would stretch it.
inline void Retarget(SmootherInterpLPF& s, float v) noexcept {
    if (double(v) != s.GetTarget())
        s.SetTarget(v);
}

// Mix of input, band and low outputs (m0, m1, m2) for a state-variable mode,
// k = 1/Q, bell gain A.
struct Mix {
    // Weights of one stage's output: m0 x input + m1 x band + m2 x low.
    float m0, m1, m2;
};
// At the cutoff the band output of a stage is the input divided by k, which explains the weights:
// the notch gives 1 - 1 = 0, the all-pass 1 - 2 = -1 and the bell 1 + (A - 1) = A. Within a mode
// m0 and m2 are constants; m1 alone depends on Q or gain, which is why it is the one weight that
// glides.
Mix MixFor(uint32_t mode, float k, float bellGain) noexcept {
    using F = MultiModeFilter;
    switch (mode) {
    case F::kLowPass12:
    case F::kLowPass24:
    case F::kLowPass36: return {0.0f, 0.0f, 1.0f};
    case F::kHighPass12:
    case F::kHighPass24:
    // What is left of the input once the damped band part and the low part are taken away.
    case F::kHighPass36: return {1.0f, -k, -1.0f};
    case F::kBandPass1:
    case F::kBandPass2:
    case F::kBandPass3: return {0.0f, 1.0f, 0.0f};
    case F::kAllPass1:
    case F::kAllPass2:
    case F::kAllPass3: return {1.0f, -2.0f * k, 0.0f};
    case F::kNotch1:
    case F::kNotch2:
    case F::kNotch3: return {1.0f, -k, 0.0f};
    case F::kBell: return {1.0f, (bellGain - 1.0f) * k, 0.0f};
    default: return {0.0f, 0.0f, 1.0f};
    }
}

// One-pole sections: low-pass from g = tan(pi f / fs); high-pass from
// k = fs / (pi f) with its feedback scaled by `feedbackScale` (1, or 0.5 for the
// band-pass mode's second section).
inline void LowPassSection(float g, float& b0, float& b1, float& a1) noexcept {
    // Gain is 1 at 0 Hz and 0 at half the rate. At a quarter of the rate g = 1, so b0 = b1 = 0.5
    // and a1 = 0: the section averages the current and the previous sample.
    b0 = g / (1.0f + g);
    b1 = b0;
    a1 = (g - 1.0f) / (g + 1.0f);
}
inline void HighPassSection(float k, float feedbackScale, float& b0, float& b1, float& a1) noexcept {
    // Since b1 = -b0, a constant input gives 0 whatever the feedback scale. With k = 3, b0 = 0.75
    // and a1 = -0.5, or -0.25 at half scale. Taking k as a plain quotient needs no tangent.
    b0 = k / (k + 1.0f);
    b1 = -b0;
    a1 = feedbackScale * (1.0f - k) / (1.0f + k);
}

// ---------------------------------------------------------------- inner loops
// Each loop is specialised on the settings fixed for the block and keeps the
// filter memory and coefficients in locals for the block.

struct LoopArgs {
    // Entry 1 may be null when one channel runs; the loops touch no entry at or above their
    // channel count.
    const float* in[2];
    float* out[2];
    uint32_t frames;
    // Per-frame output gain; the one-pole and feed-forward comb loops do not read it, and their
    // target is 1 anyway.
    const float* level;
    // Per-frame input gain, filled in UpdateParameters while a driven mode is active and stale
    // otherwise.
    const float* drive;
    const float* cutoff;  // per-frame cutoff under audio-rate modulation
    // Per-frame comb delay in samples.
    const float* combDelay;
    float stageGain;
    float invBlockSize;
    float k;         // 1/Q
    float m1Target;  // band-output mix of this block (audio-rate path)
    float piOverFs;  // pi / fs
    float fsOverPi;  // fs / pi
    float feedback;  // comb feedback
};

// The values index the middle dimension of kOnePoleLoops.
enum OnePoleShape { kLowPassShape, kHighPassShape, kBandPassShape };

// One section, or low-pass into high-pass for the band-pass shape, with a single memory value per
// section and channel. At block rate the coefficients stay fixed for the block; at audio rate they
// are recomputed for each frame, before the channels, so both channels share them.
template <int C, int Shape, bool AudioRate>
void RunOnePole(const LoopArgs& a, MultiModeFilter::OnePoleSection& s1, MultiModeFilter::OnePoleSection& s2) noexcept {
    float b0 = s1.b0, b1 = s1.b1, fb = s1.a1;
    float c0 = s2.b0, c1 = s2.b1, fc = s2.a1;
    float st1[C], st2[C];
    for (int ch = 0; ch < C; ++ch) {
        st1[ch] = s1.s[ch];
        st2[ch] = s2.s[ch];
    }
    for (uint32_t i = 0; i < a.frames; ++i) {
        if constexpr (AudioRate) {
            const float f = a.cutoff[i];
            if constexpr (Shape == kHighPassShape) {
                // The cutoff is at least minCutoff_ here, which DoInit keeps at 1 Hz or more, so
                // the quotient is finite.
                HighPassSection(a.fsOverPi / f, 1.0f, b0, b1, fb);
            } else {
                LowPassSection(std::tan(a.piOverFs * f), b0, b1, fb);
                if constexpr (Shape == kBandPassShape)
                    HighPassSection(a.fsOverPi / f, 0.5f, c0, c1, fc);
            }
        }
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ++ch) {
            const float x = a.in[ch][i];
            // The memory already holds the previous frame's share, b1 x - a1 y. With b0 = b1 = 0.5
            // and a1 = 0, an input of 1, 0, 0 gives 0.5, 0.5, 0.
            float y = b0 * x + st1[ch];
            st1[ch] = b1 * x - fb * y;
            if constexpr (Shape == kBandPassShape) {
                const float x2 = 2.0f * y;
                y = c0 * x2 + st2[ch];
                st2[ch] = c1 * x2 - fc * y;
            }
            a.out[ch][i] = y;
        }
    }
    for (int ch = 0; ch < C; ++ch) {
        s1.s[ch] = st1[ch];
        s2.s[ch] = st2[ch];
    }
    // Leaves the sections holding the coefficients that the last frame used.
    if constexpr (AudioRate) {
        s1.b0 = b0, s1.b1 = b1, s1.a1 = fb;
        s2.b0 = c0, s2.b1 = c1, s2.a1 = fc;
    }
}

// The driven stages' saturation on four lanes (the scalar Saturate's formula).
inline simd::NativeOps::V SaturateLanes(simd::NativeOps::V y) noexcept {
    using O = simd::NativeOps;
    // The three segments are computed for all lanes and the right one is selected at the end, as
    // lanes can lie in different ranges.
    const auto m = O::Abs(y);
    const auto s = O::Select(O::Lt(y, O::Set1(0.0f)), O::Set1(-1.0f), O::Set1(1.0f));
    const auto low = O::Sub(y, O::Mul(O::Mul(y, m), O::Add(O::Set1(0.135191873f), O::Mul(O::Set1(0.103213973f), m))));
    const auto poly =
        O::Add(O::Mul(O::Sub(O::Mul(O::Set1(0.085758321f), m), O::Set1(0.560574174f)), m), O::Set1(1.28384781f));
    const auto mid = O::Sub(O::Mul(y, poly), O::Mul(O::Set1(0.0474377386f), s));
    // The divisor passes through zero near a magnitude of 1.49, but this segment is selected only
    // above 2, so such a lane's quotient is discarded.
    const auto high = O::Div(O::Sub(y, O::Mul(O::Set1(1.50915778f), s)), O::Sub(m, O::Set1(1.49084222f)));
    return O::Select(O::Le(m, O::Set1(1.0f)), low, O::Select(O::Le(m, O::Set1(2.0f)), mid, high));
}

// One frame of one or two channels into lanes 0 and 1 (the others 0), and back.
#if defined(__SSE2__)
template <int C>
inline __m128 LoadFrame(const float* left, const float* right, uint32_t i) noexcept {
    // The single-value load clears lanes 1 to 3; interleaving two such registers gives (left,
    // right, 0, 0).
    const __m128 l = _mm_load_ss(left + i);
    if constexpr (C == 2)
        return _mm_unpacklo_ps(l, _mm_load_ss(right + i));
    else
        return l;
}
template <int C>
inline void StoreFrame(float* left, float* right, uint32_t i, __m128 y) noexcept {
    // Lane 1 is copied to lane 0 for the right channel because the single-value store writes lane
    // 0.
    _mm_store_ss(left + i, y);
    if constexpr (C == 2)
        _mm_store_ss(right + i, _mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 1, 1, 1)));
}
#else
template <int C>
inline simd::NativeOps::V LoadFrame(const float* left, const float* right, uint32_t i) noexcept {
    // With one channel the right pointer is not read.
    return {{left[i], C == 2 ? right[i] : 0.0f, 0.0f, 0.0f}};
}
template <int C>
inline void StoreFrame(float* left, float* right, uint32_t i, simd::NativeOps::V y) noexcept {
    left[i] = y.v[0];
    if constexpr (C == 2)
        right[i] = y.v[1];
}
#endif

// State-variable stages with the channels in the lanes of one register (lane
// 0 left, lane 1 right; the others stay 0), so a frame of both channels costs
// the instructions of one.
template <int C, int S, bool Driven, bool AudioRate>
void RunStateVariable(const LoopArgs& a, MultiModeFilter::SvfCoefficients& co,
                      MultiModeFilter::SvfMemory& mem) noexcept {
    using O = simd::NativeOps;
    using V = O::V;
    // The loop starts from the current coefficients, not the targets; m0 and m2 hold for the
    // block.
    V a1 = O::Set1(co.a1), a2 = O::Set1(co.a2), a3 = O::Set1(co.a3), m1 = O::Set1(co.m1);
    const V m0 = O::Set1(co.m0), m2 = O::Set1(co.m2);
    const V da1 = O::Set1(co.da1), da2 = O::Set1(co.da2), da3 = O::Set1(co.da3), dm1 = O::Set1(co.dm1);
    const V one = O::Set1(1.0f), half = O::Set1(0.5f);
    // Audio rate: targets of the previous frame, from which each frame's
    // coefficients move 1/n of the way to its own.
    float pa1 = co.ta1, pa2 = co.ta2, pa3 = co.ta3, pm1 = co.tm1;
    alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    V ic1[S], ic2[S];
    for (int s = 0; s < S; ++s) {
        // With one channel lane 1 runs on zeros rather than on the right channel's remembered
        // values.
        lanes[0] = mem.ic1[s][0], lanes[1] = C == 2 ? mem.ic1[s][1] : 0.0f;
        ic1[s] = O::Load(lanes);
        lanes[0] = mem.ic2[s][0], lanes[1] = C == 2 ? mem.ic2[s][1] : 0.0f;
        ic2[s] = O::Load(lanes);
    }
    const float* inL = a.in[0];
    const float* inR = a.in[C - 1];
    float* outL = a.out[0];
    float* outR = a.out[C - 1];
    for (uint32_t i = 0; i < a.frames; ++i) {
        if constexpr (AudioRate) {
            // The same formulas as in UpdateCoefficients, with the cutoff taken per frame and k =
            // 1/Q fixed for the block. The limit applied in FillModulatedCutoff keeps the tangent
            // finite.
            const float g = std::tan(a.piOverFs * a.cutoff[i]);
            const float na1 = 1.0f / (1.0f + g * (g + a.k));
            const float na2 = g * na1;
            const float na3 = g * na2;
            // With a previous target of 0.5, a new one of 0.3 and n = 4, this frame uses 0.5 - 0.2
            // / 4 = 0.45. The next frame starts from 0.3, not from 0.45.
            a1 = O::Set1(pa1 + (na1 - pa1) * a.invBlockSize);
            a2 = O::Set1(pa2 + (na2 - pa2) * a.invBlockSize);
            a3 = O::Set1(pa3 + (na3 - pa3) * a.invBlockSize);
            m1 = O::Set1(pm1 + (a.m1Target - pm1) * a.invBlockSize);
            pa1 = na1, pa2 = na2, pa3 = na3, pm1 = a.m1Target;
        } else {
            // The step comes before the use, so a block of n frames uses the full target in its
            // last frame.
            a1 = O::Add(a1, da1);
            a2 = O::Add(a2, da2);
            a3 = O::Add(a3, da3);
            m1 = O::Add(m1, dm1);
        }
        V u = LoadFrame<C>(inL, inR, i);
        V gainOut = O::Set1(a.level[i]);
        if constexpr (Driven) {
            const float k = a.drive[i];
            // The drive gain is divided out again at the output, so it sets how hard the stages
            // saturate rather than the loudness. The stage gain is not divided out and stays as
            // level for the band-pass modes. DrivenGain returns a power of two, so its targets are
            // above zero.
            u = O::Mul(u, O::Set1(a.stageGain * k));
            gainOut = O::Set1(a.level[i] / k);
        }
        // The stages update their state in the equivalent form
        //   ic1' = (2 a1 - 1) ic1 + 2 a2 w,  ic2' = ic2 + 2 a2 ic1 + 2 a3 w,
        // (saturated when driven), with the band and low outputs
        // (ic + ic') / 2 of the unsaturated values: three operations on the
        // frame-to-frame path instead of five.
        const V d1 = O::Sub(O::Add(a1, a1), one);
        const V b2 = O::Add(a2, a2);
        const V b3 = O::Add(a3, a3);
#pragma GCC unroll 3
        for (int s = 0; s < S; ++s) {
            const V c1 = ic1[s];
            const V c2 = ic2[s];
            const V w = O::Sub(u, c2);
            // From cleared memory with a1 = a2 = a3 = 1/3 and u = 1: d1 = -1/3, b2 = b3 = 2/3 and
            // w = 1, so n1 = n2 = 2/3. Band and low are then 1/3 each, and a high-pass mix with k
            // = 1 gives 1 - 1/3 - 1/3 = 1/3.
            const V n1 = O::Add(O::Mul(d1, c1), O::Mul(b2, w));
            const V n2 = O::Add(O::Add(c2, O::Mul(b2, c1)), O::Mul(b3, w));
            if constexpr (Driven) {
                // Saturating the stored values bounds what the next frame starts from; this
                // frame's outputs still use n1 and n2.
                ic1[s] = SaturateLanes(n1);
                ic2[s] = SaturateLanes(n2);
            } else {
                ic1[s] = n1;
                ic2[s] = n2;
            }
            const V band = O::Mul(half, O::Add(c1, n1));
            const V low = O::Mul(half, O::Add(c2, n2));
            // A stage's mix becomes the next stage's input, so the stages form a cascade with
            // shared coefficients but separate memory.
            u = O::Add(O::Add(O::Mul(m0, u), O::Mul(m1, band)), O::Mul(m2, low));
        }
        StoreFrame<C>(outL, outR, i, O::Mul(u, gainOut));
    }
    O::Store(lanes, a1);
    co.a1 = lanes[0];
    O::Store(lanes, a2);
    co.a2 = lanes[0];
    O::Store(lanes, a3);
    co.a3 = lanes[0];
    O::Store(lanes, m1);
    co.m1 = lanes[0];
    // Keeping the last frame's targets lets the next block continue from them, whether it runs at
    // audio rate or glides from them in UpdateCoefficients. The steps are zeroed because they
    // belong to the block-rate glide.
    if constexpr (AudioRate) {
        co.ta1 = pa1, co.ta2 = pa2, co.ta3 = pa3, co.tm1 = pm1;
        co.da1 = co.da2 = co.da3 = co.dm1 = 0.0f;
    }
    for (int s = 0; s < S; ++s) {
        O::Store(lanes, ic1[s]);
        mem.ic1[s][0] = lanes[0];
        // A one-channel block leaves the right channel's memory as it was.
        mem.ic1[s][1] = C == 2 ? lanes[1] : mem.ic1[s][1];
        O::Store(lanes, ic2[s]);
        mem.ic2[s][0] = lanes[0];
        mem.ic2[s][1] = C == 2 ? lanes[1] : mem.ic2[s][1];
    }
}

// The feedback comb stores its own sum, the other comb stores the bare input. With d = 0.5 an
// impulse of 1 therefore repeats as 0.5, 0.25, 0.125 and so on in the first, and once as 0.5 in
// the second. The line is read before the frame is written, and the loop must keep that order.
template <int C, bool Feedback>
void RunComb(const LoopArgs& a, DelayLineBase<float>* lines) noexcept {
    const float d = a.feedback;
    for (uint32_t i = 0; i < a.frames; ++i) {
        // The delay is cut to whole samples: 100.9 reads at 100.
        const auto delay = int64_t(a.combDelay[i]);
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ++ch) {
            const float x = a.in[ch][i];
            const float r = lines[ch].Read(delay);
            if constexpr (Feedback) {
                const float w = x + d * r;
                lines[ch].Write(w);
                a.out[ch][i] = w * a.level[i];
            } else {
                lines[ch].Write(x);
                a.out[ch][i] = x + d * r;
            }
        }
    }
}

using OnePoleLoop = void (*)(const LoopArgs&, MultiModeFilter::OnePoleSection&, MultiModeFilter::OnePoleSection&);
using StateVariableLoop = void (*)(const LoopArgs&, MultiModeFilter::SvfCoefficients&, MultiModeFilter::SvfMemory&);
using CombLoop = void (*)(const LoopArgs&, DelayLineBase<float>*);

// [channels - 1][shape][audio rate]
constexpr OnePoleLoop kOnePoleLoops[2][3][2] = {
    {{&RunOnePole<1, kLowPassShape, false>, &RunOnePole<1, kLowPassShape, true>},
     {&RunOnePole<1, kHighPassShape, false>, &RunOnePole<1, kHighPassShape, true>},
     {&RunOnePole<1, kBandPassShape, false>, &RunOnePole<1, kBandPassShape, true>}},
    {{&RunOnePole<2, kLowPassShape, false>, &RunOnePole<2, kLowPassShape, true>},
     {&RunOnePole<2, kHighPassShape, false>, &RunOnePole<2, kHighPassShape, true>},
     {&RunOnePole<2, kBandPassShape, false>, &RunOnePole<2, kBandPassShape, true>}},
};

// [channels - 1][stages - 1][driven][audio rate]
template <int C, int S>
constexpr StateVariableLoop kStateVariableRow[2][2] = {
    {&RunStateVariable<C, S, false, false>, &RunStateVariable<C, S, false, true>},
    {&RunStateVariable<C, S, true, false>, &RunStateVariable<C, S, true, true>}};
// The entries point to the 2 by 2 rows above, so four indexes in a row reach a loop.
constexpr const StateVariableLoop (*kStateVariableLoops[2][3])[2] = {
    {kStateVariableRow<1, 1>, kStateVariableRow<1, 2>, kStateVariableRow<1, 3>},
    {kStateVariableRow<2, 1>, kStateVariableRow<2, 2>, kStateVariableRow<2, 3>},
};

// [channels - 1][feedback comb]
constexpr CombLoop kCombLoops[2][2] = {{&RunComb<1, false>, &RunComb<1, true>},
                                       {&RunComb<2, false>, &RunComb<2, true>}};

}  // namespace

// The audio buffers of one Process call; channels is 1 or 2 and frames is a multiple of four.
struct MultiModeFilter::Block {
    const float* in[2];
    float* out[2];
    uint32_t channels;
    uint32_t frames;
};

// The list order is the parameter numbering used by the k... indexes in the rest of the class, so
// an entry cannot move without its index.
MultiModeFilter::MultiModeFilter(const std::string& name)
    : UnitModule(name, kNumInputs, 2,
                 {ModuleParam("Stereo"), ModuleParam("Mode", kNumModes, 0.0f, 1.0f),
                  ModuleParam("Freq", 4, false, 20.0f, 20000.0f, 6.0f, 0.0f),
                  ModuleParam("CombFreq", 4, false, 20.0f, 2000.0f, 6.0f, 0.0f),
                  ModuleParam("Q", 4, false, 0.5f, 15.0f, 5.0f, 0.0f),
                  ModuleParam("Gain", 1, false, -15.0f, 15.0f, 0.0f, 0.0f), ModuleParam("FMAmount"),
                  ModuleParam("ConfBypassOnOpen"), ModuleParam("ConfFadeOnModeChange"),
                  ModuleParam("ConfGainCompensationOn"), ModuleParam("BassComp"),
                  ModuleParam("ConfFMAudioRate", 2, 0.0f, 1.0f)}) {
    SetParameterPlain(kStereo, 0.0f);
    SetParameterPlain(kMode, float(kLowPass12));
    SetParameterPlain(kFreq, 20000.0f);
    SetParameterPlain(kCombFreq, 2000.0f);
    SetParameterPlain(kQ, 0.70710677f);
    SetParameterPlain(kGain, 0.0f);
    SetParameterPlain(kFMAmount, 0.0f);
    SetParameterPlain(kConfBypassOnOpen, 0.0f);
    SetParameterPlain(kConfFadeOnModeChange, 0.0f);
    SetParameterPlain(kConfGainCompensationOn, 1.0f);
    SetParameterPlain(kBassComp, 0.0f);
    SetParameterPlain(kConfFMAudioRate, 0.0f);
    // Until SetAvailableModes narrows the list, position and mode number are the same. positions_
    // is the inverse of modes_.
    modes_.resize(kNumModes);
    for (uint32_t m = 0; m < kNumModes; ++m) {
        modes_[m] = m;
        positions_[m] = float(m);
    }
}

// Restricts and orders the modes that the "Mode" parameter steps through. The call is ignored as a
// whole when the list is empty, holds a number out of range or comes after DoInit, which sizes the
// comb lines from this list. With {1, 19}, mode 1 sits at position 0, mode 19 at position 1, and
// the other modes get -1.
void MultiModeFilter::SetAvailableModes(const std::vector<uint32_t>& modes) {
    if (modesLocked_ || modes.empty() ||
        std::any_of(modes.begin(), modes.end(), [](uint32_t m) { return m >= kNumModes; }))
        return;
    modes_ = modes;
    SetParameterStepCount(kMode, uint32_t(modes_.size()), 0.0f, 1.0f);
    positions_.fill(-1.0f);
    for (size_t i = 0; i < modes_.size(); ++i)
        positions_[modes_[i]] = float(i);
}

// Allocates the buffers and delay lines, so the block calls work in memory already sized, and
// derives limits and smoother settings from rate and block size. The modes and parameter ranges
// must be final before this runs.
void MultiModeFilter::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    invSampleRate_ = 1.0f / sampleRate;
    const uint32_t n = std::max<uint32_t>(blockSize, 1);
    invBlockSize_ = 1.0f / float(n);
    capacity_ = PaddedBlockSize(blockSize);
    // One allocation is cut into five arrays of capacity_ frames; the factor must follow the
    // number of pointers set below.
    buffers_.assign(size_t(5) * capacity_, 0.0f);
    buffers_.shrink_to_fit();
    combDelay_ = buffers_.data();
    level_ = combDelay_ + capacity_;
    drive_ = level_ + capacity_;
    modulatedCutoff_ = drive_ + capacity_;
    smoothedCutoff_ = modulatedCutoff_ + capacity_;

    // Orders the two ends, as a range may be declared from high to low.
    auto range = [this](uint32_t p, float& lo, float& hi) {
        lo = std::min(params[p].lo, params[p].hi);
        hi = std::max(params[p].lo, params[p].hi);
    };
    range(kFreq, minCutoff_, maxCutoff_);
    range(kQ, minQ_, maxQ_);
    range(kGain, minGainDb_, maxGainDb_);
    range(kCombFreq, minCombFreq_, maxCombFreq_);
    // Safe floors for ranges an owner may have redefined down to 0.
    minCutoff_ = std::max(minCutoff_, 1.0f);
    // Bounds 1/Q at 20.
    minQ_ = std::max(minQ_, 0.05f);
    minCombFreq_ = std::max(minCombFreq_, 1.0f);

    const bool hasComb = std::any_of(modes_.begin(), modes_.end(),
                                     [](uint32_t m) { return m == kFeedbackComb || m == kFeedForwardComb; });
    // The longest delay belongs to the lowest comb frequency: 48000 Hz and 20 Hz need 2400
    // samples, plus 5 spare. Without a comb mode in the list the size is 0, which RunFilter tests
    // for.
    for (DelayLineBase<float>& line : combLines_)
        line.Resize(hasComb ? uint32_t(sampleRate / minCombFreq_) + 5 : 0);

    fadeLength_ = kFadeBlocks * n;
    // Dividing by length - 1 makes the last frame land on the end value: over 128 frames the step
    // is 1/127, so frame 0 has gain 1 and frame 127 has gain 0.
    fadeStep_ = 1.0f / float(fadeLength_ - 1);

    // These are ticked once per block, hence n samples per tick, while the smoothers below advance
    // per frame. Rate and ticks are set before the coefficients are updated.
    for (SmootherLPF* s : {&cutoffSmoother_, &gainSmoother_, &qSmoother_}) {
        s->SetRate(sampleRate);
        s->SetTicks(n);
        s->UpdateCoefficients();
    }
    for (SmootherInterpLPF* s : {&audioRateCutoffSmoother_, &levelSmoother_, &driveSmoother_}) {
        s->SetRate(sampleRate);
        s->SetTicks(1);
        s->UpdateCoefficients();
        // The ramp spans one block, so a target set at the start of a full block is reached within
        // it.
        s->SetRampLength(n);
    }
    combDelaySmoother_.SetRate(sampleRate);
    combDelaySmoother_.SetTicks(1);
    // The span of possible delays in samples: at 48000 Hz with 20 to 2000 Hz, 2400 - 24 = 2376.
    combDelaySmoother_.SetRange(sampleRate / minCombFreq_ - sampleRate / maxCombFreq_);
    combDelaySmoother_.UpdateCoefficients();

    modesLocked_ = true;
    audioRateSwitch_ = GetParameterValue(kConfFMAudioRate) > 0.5f;
}

// Drops a running fade. Filter memory is not cleared here; ApplyMode does that when
// UpdateParameters next sees resetPending.
void MultiModeFilter::DoReset(bool /*hard*/) {
    levelCompensation_ = GetParameterValue(kConfGainCompensationOn) > 0.5f;
    fadeState_ = kFadeIdle;
    fadePosition_ = 0;
    idleSeen_ = false;
}

// Normalised parameter value plus the first frame of its modulation input, held to 0..1: 0.8 with
// a modulation of 0.5 gives 1.
float MultiModeFilter::ModulatedPosition(uint32_t param, const ProcessContext& context, uint32_t input) noexcept {
    const float n = params[param].GetNormalizedValue();
    if (!ModuleParam::IsModulationInput(context, input))
        return n;
    return Clamp01(n + context.inputs[input][0]);
}

// fmax/fmin order: a NaN lands on the lower bound.
float MultiModeFilter::ClampCutoff(float f) const noexcept { return std::fmin(std::fmax(f, minCutoff_), maxCutoff_); }
float MultiModeFilter::ClampQ(float q) const noexcept { return std::fmin(std::fmax(q, minQ_), maxQ_); }
float MultiModeFilter::ClampGainDb(float db) const noexcept { return std::fmin(std::fmax(db, minGainDb_), maxGainDb_); }
float MultiModeFilter::ClampCombFreq(float f) const noexcept {
    return std::fmin(std::fmax(f, minCombFreq_), maxCombFreq_);
}

// An odd soft-clipping curve in three segments that meet at about 0.762 for a magnitude of 1 and
// 0.964 for 2, then approach 1. SaturateLanes repeats the constants, so both must change together.
float MultiModeFilter::Saturate(float y) noexcept {
    const float m = std::fabs(y);
    const float s = std::copysign(1.0f, y);
    if (m <= 1.0f)
        return y - y * m * (0.135191873f + 0.103213973f * m);
    if (m <= 2.0f)
        return y * ((0.085758321f * m - 0.560574174f) * m + 1.28384781f) - 0.0474377386f * s;
    return (y - 1.50915778f * s) / (m - 1.49084222f);
}

// Interpolates kDrivenDb, whose points lie 0.5 apart in Q. Q = 1.25 gives x = 1.5, halfway between
// -23.73 and -16.45 dB: about -20.09 dB, a gain near 0.099. Capping the index at 29 keeps entry i
// + 1 inside the table.
float MultiModeFilter::DrivenGain(float q) noexcept {
    const float x = std::clamp(2.0f * q - 1.0f, 0.0f, 30.0f);
    const auto i = std::min(uint32_t(x), 29u);
    const float db = kDrivenDb[i] + (kDrivenDb[i + 1] - kDrivenDb[i]) * (x - float(i));
    return std::exp2(db * kDbToLog2);
}

// Reads q_ for the state-variable modes and combFeedback_ for the feedback comb, so it must follow
// the code that updates them. Modes without compensation get a gain of 1.
float MultiModeFilter::GetLevelCompensationTarget() const noexcept {
    if (!levelCompensation_ || kind_ == kOnePole)
        return 1.0f;
    if ((mode_ >= kAllPass1 && mode_ <= kBell) || mode_ == kFeedForwardComb)
        return 1.0f;
    // Driven state-variable modes go without the table; the feedback comb keeps its compensation
    // with the switch on.
    if (mode_ != kFeedbackComb && drivenSwitch_)
        return 1.0f;
    if (mode_ == kFeedbackComb) {
        const float d = combFeedback_;
        // A cubic in the feedback: about 1.001 without feedback, falling to about 0.219 at 0.99.
        return ((-1.56046796f * d + 1.29622102f) * d - 0.543855429f) * d + 1.00085998f;
    }
    // Only low-, high- and band-pass modes get this far. Two low-pass stages at Q = 3.75 lie
    // halfway between the points 2.5 (-3 dB) and 5 (-11 dB), so the result is -7 dB, a gain of
    // about 0.447.
    const float* row = kCompensationDb[mode_ >= kBandPass1 ? 1 : 0][std::clamp<uint32_t>(stages_, 1, 3) - 1];
    const float q = std::clamp(q_, kCompensationQ[0], kCompensationQ[5]);
    uint32_t j = 0;
    // Stopping at j = 4 keeps j + 1 on the last table point.
    while (j < 4 && q > kCompensationQ[j + 1])
        ++j;
    const float t = (q - kCompensationQ[j]) / (kCompensationQ[j + 1] - kCompensationQ[j]);
    return std::exp2((row[j] + (row[j + 1] - row[j]) * t) * kDbToLog2);
}

// Turns the smoothed controls into coefficients for one block. The state-variable modes get a
// start value, a target and a step per frame; the one-pole modes switch to their new values
// directly.
void MultiModeFilter::UpdateCoefficients() noexcept {
    const float f = std::min(cutoff_, kNyquistGuard * sampleRate_);
    switch (kind_) {
    case kOnePole: {
        const float g = std::tan(kPi * f * invSampleRate_);
        const float k = sampleRate_ / (kPi * f);
        if (mode_ == kHighPass6) {
            HighPassSection(k, 1.0f, first_.b0, first_.b1, first_.a1);
        } else {
            LowPassSection(g, first_.b0, first_.b1, first_.a1);
            if (mode_ == kBandPass6)
                HighPassSection(k, 0.5f, second_.b0, second_.b1, second_.a1);
        }
        break;
    }
    case kStateVariable: {
        SvfCoefficients& c = svf_;
        // The glide starts at the last block's target, even if a short block stopped before
        // reaching it. These copies must come before the new targets are written.
        c.a1 = c.ta1, c.a2 = c.ta2, c.a3 = c.ta3, c.m1 = c.tm1;
        const float g = std::tan(kPi * f * invSampleRate_);
        // At a quarter of the rate g = 1, and with Q = 1 the three coefficients are all 1/3.
        c.ta1 = 1.0f / (1.0f + g * (g + invQ_));
        c.ta2 = g * c.ta1;
        c.ta3 = g * c.ta2;
        const Mix mix = MixFor(mode_, invQ_, bellGain_);
        c.m0 = mix.m0;
        c.m2 = mix.m2;
        c.tm1 = mix.m1;
        c.da1 = (c.ta1 - c.a1) * invBlockSize_;
        c.da2 = (c.ta2 - c.a2) * invBlockSize_;
        c.da3 = (c.ta3 - c.a3) * invBlockSize_;
        c.dm1 = (c.tm1 - c.m1) * invBlockSize_;
        break;
    }
    // A Q position of 0.5 gives a feedback of 0.495; the factor keeps the top position below 1, so
    // the comb's repeats die away.
    case kComb: combFeedback_ = kCombFeedback * qPosition_; break;
    }
}

// Clears both channels, but only the memory of the algorithm in kind_, so kind_ must already name
// the one about to run.
void MultiModeFilter::ClearMemory() noexcept {
    switch (kind_) {
    case kOnePole:
        first_.s[0] = first_.s[1] = 0.0f;
        second_.s[0] = second_.s[1] = 0.0f;
        break;
    case kStateVariable: svfMemory_ = SvfMemory{}; break;
    case kComb:
        combLines_[0].Clear();
        combLines_[1].Clear();
        break;
    }
}

// Begins the sequence that hides a switch: ApplyFade runs the output down to silence and turns to
// kFadingIn at position 0, which RunModeRules takes as the moment to call ApplyMode.
void MultiModeFilter::StartFade() noexcept {
    fadeState_ = kFadingOut;
    fadePosition_ = 0;
}

// Takes the selected mode and driven switch at once and sets the controls to their current values
// without smoothing. It makes no fade itself, so the caller decides whether the jump is heard.
void MultiModeFilter::ApplyMode(const ProcessContext& c) {
    const auto last = float(modes_.size() - 1);
    // The value is floored and held to the list, so 2.7 selects position 2; the list then gives
    // the mode number.
    const auto position = uint32_t(std::clamp(std::floor(GetParameterValue(kMode)), 0.0f, last));
    mode_ = modes_[position];
    drivenSwitch_ = GetParameterValue(kBassComp) > 0.5f;
    drivenActive_ = drivenSwitch_ && IsDrivable(mode_);
    stageGain_ = mode_ == kBandPass1 ? 2.0f : mode_ == kBandPass2 ? 4.0f : mode_ == kBandPass3 ? 10.0f : 1.0f;
    // Algorithm and stage count must be set before UpdateCoefficients and ClearMemory, which both
    // branch on kind_.
    kind_ = kModeShapes[mode_].kind;
    stages_ = kModeShapes[mode_].stages;

    q_ = ClampQ(params[kQ].GetModulatedValue(c, kInQModulation));
    invQ_ = 1.0f / q_;
    qPosition_ = ModulatedPosition(kQ, c, kInQModulation);
    cutoff_ = ClampCutoff(params[kFreq].GetModulatedValue(c, kInFreqModulation));
    const float gainDb = ClampGainDb(params[kGain].GetModulatedValue(c, kInGainModulation));
    bellGain_ = std::exp2(gainDb * kDbToLog2);
    const float combDelay = sampleRate_ / ClampCombFreq(params[kCombFreq].GetModulatedValue(c, kInFreqModulation));

    // The new mode starts from cleared memory with its coefficients in place
    // (no glide from the previous mode's).
    UpdateCoefficients();
    // UpdateCoefficients has just moved the old mode's targets into the start values, so they are
    // overwritten with the new targets.
    svf_.a1 = svf_.ta1, svf_.a2 = svf_.ta2, svf_.a3 = svf_.ta3, svf_.m1 = svf_.tm1;
    svf_.da1 = svf_.da2 = svf_.da3 = svf_.dm1 = 0.0f;
    ClearMemory();

    // Resetting the smoothers stops them gliding in from the old mode's values. The level comes
    // after UpdateCoefficients because the feedback comb's target depends on the new feedback.
    qSmoother_.Reset(q_);
    cutoffSmoother_.Reset(cutoff_);
    audioRateCutoffSmoother_.Reset(cutoff_);
    gainSmoother_.Reset(gainDb);
    combDelaySmoother_.Reset(combDelay);
    levelSmoother_.Reset(GetLevelCompensationTarget());
    if (drivenActive_)
        driveSmoother_.Reset(DrivenGain(q_));
}

void MultiModeFilter::RunModeRules(const ProcessContext& c) {
    // The first block of a fade-in, whose output starts silent, takes the mode.
    bool apply = fadeState_ == kFadingIn && fadePosition_ == 0;
    // The driven switch goes through a fade whatever fadeOnModeChange_ says.
    if (IsParameterChanged(kBassComp) && fadeState_ == kFadeIdle)
        StartFade();
    // Without fading, the mode changes in this block. With fading, a change that arrives while a
    // fade is running starts nothing here and is found by the comparison below.
    if (IsParameterChanged(kMode)) {
        if (!fadeOnModeChange_)
            apply = true;
        else if (fadeState_ == kFadeIdle)
            StartFade();
    }
    // Right after a fade (or a reset), changes that arrived during it.
    if (fadeState_ == kFadeIdle && !idleSeen_) {
        // Compares the settings with what ApplyMode last took, as the change flags of blocks
        // during the fade are gone by now.
        const bool bassSwitch = GetParameterValue(kBassComp) > 0.5f;
        const auto last = float(modes_.size() - 1);
        const uint32_t selected = modes_[uint32_t(std::clamp(std::floor(GetParameterValue(kMode)), 0.0f, last))];
        if (bassSwitch != drivenSwitch_ || (fadeOnModeChange_ && selected != mode_))
            StartFade();
    }
    if (apply)
        ApplyMode(c);
}

// Multiplies the smoothed cutoff by 2^(10 x amount x modulation), written as an exponential of the
// power times ln 2. An amount of 0.1 and a modulation of 1 turn 1000 Hz into 2000 Hz.
// smoothedCutoff_ must already hold this block's frames.
void MultiModeFilter::FillModulatedCutoff(const ProcessContext& c, uint32_t frames) noexcept {
    using O = simd::NativeOps;
    const float* fm = c.inputs[kInFrequencyModulation];
    const auto scale = O::Set1(kFmOctaves * fmAmount_ * kLn2);
    const auto lo = O::Set1(minCutoff_);
    const auto hi = O::Set1(std::min(maxCutoff_, kNyquistGuard * sampleRate_));
    for (uint32_t i = 0; i + 4 <= frames; i += 4) {
        const auto f = O::Mul(simd::Exp<O>(O::Mul(scale, O::Load(fm + i))), O::Load(smoothedCutoff_ + i));
        // min first: a NaN lane becomes the upper bound.
        O::Store(modulatedCutoff_ + i, O::Max(O::Min(f, hi), lo));
    }
}

// Prepares a block for Process. The order matters: switches, then mode, then smoothed controls,
// then coefficients, and last the level and drive, which depend on the results.
bool MultiModeFilter::UpdateParameters(const ProcessContext& c) {
    // Limited to the buffer size; Process gives silence for a longer block.
    const uint32_t frames = std::min(c.numFrames & ~3u, capacity_);
    if (IsParameterChanged(kConfBypassOnOpen))
        bypassOnOpen_ = GetParameterValue(kConfBypassOnOpen) > 0.5f;
    if (IsParameterChanged(kConfGainCompensationOn))
        levelCompensation_ = GetParameterValue(kConfGainCompensationOn) > 0.5f;
    if (IsParameterChanged(kConfFadeOnModeChange))
        fadeOnModeChange_ = GetParameterValue(kConfFadeOnModeChange) > 0.5f;
    if (IsParameterChanged(kStereo))
        stereo_ = GetParameterValue(kStereo) > 0.5f;

    // A pending reset takes the mode directly, without a fade.
    if (resetPending)
        ApplyMode(c);
    else
        RunModeRules(c);

    if (IsParameterChanged(kConfFMAudioRate))
        audioRateSwitch_ = GetParameterValue(kConfFMAudioRate) > 0.5f;

    // Frequency modulation needs its source: without input 2 any amount is none.
    const bool hasFmSource = c.inputs && c.numInputs > kInFrequencyModulation && c.inputs[kInFrequencyModulation];
    audioRateActive_ = false;
    if (kind_ != kComb) {
        fmAmount_ = hasFmSource ? params[kFMAmount].GetModulatedValue(c, kInFMAmountModulation) : 0.0f;
        float target = ClampCutoff(params[kFreq].GetModulatedValue(c, kInFreqModulation));
        if (audioRateSwitch_) {
            // The cutoff is smoothed per frame here, and cutoff_ takes the first frame's value for
            // the block-rate coefficients and the bypass test. With no frames the smoother's
            // current value stands in.
            Retarget(audioRateCutoffSmoother_, target);
            audioRateCutoffSmoother_.ProcessBlock(smoothedCutoff_, frames);
            cutoff_ = frames ? smoothedCutoff_[0] : float(audioRateCutoffSmoother_.GetCurrent());
        } else {
            // At block rate the first modulation frame counts for the whole block: an amount of
            // 0.5 and a value of 0.2 give one octave up.
            if (fmAmount_ > 0.0f)
                target = ClampCutoff(std::exp2(kFmOctaves * fmAmount_ * c.inputs[kInFrequencyModulation][0]) * target);
            cutoffSmoother_.SetTarget(target);
            cutoff_ = cutoffSmoother_.Tick();
        }
        if (kind_ == kStateVariable) {
            qSmoother_.SetTarget(ClampQ(params[kQ].GetModulatedValue(c, kInQModulation)));
            q_ = qSmoother_.Tick();
            invQ_ = 1.0f / q_;
            if (mode_ == kBell) {
                gainSmoother_.SetTarget(ClampGainDb(params[kGain].GetModulatedValue(c, kInGainModulation)));
                bellGain_ = std::exp2(gainSmoother_.Tick() * kDbToLog2);
            }
        }
    } else {
        // Smoothing acts on the delay in samples, not on the frequency: 480 Hz at 48000 Hz is a
        // delay of 100.
        combDelaySmoother_.SetTarget(sampleRate_ /
                                     ClampCombFreq(params[kCombFreq].GetModulatedValue(c, kInFreqModulation)));
        combDelaySmoother_.ProcessBlock(combDelay_, frames);
        qPosition_ = ModulatedPosition(kQ, c, kInQModulation);
    }

    if (kind_ != kComb && fmAmount_ > 0.0f && audioRateSwitch_ && frames > 0) {
        // Coefficients follow the modulated cutoff frame by frame in Process.
        audioRateActive_ = true;
        FillModulatedCutoff(c, frames);
        // UpdateCoefficients is skipped on this path, so the fixed weights are set here; RunFilter
        // passes m1 on as m1Target.
        const Mix mix = MixFor(mode_, invQ_, bellGain_);
        svf_.m0 = mix.m0;
        svf_.m2 = mix.m2;
    } else {
        UpdateCoefficients();
    }

    // Must follow the coefficient update, which sets the comb feedback that the target reads.
    Retarget(levelSmoother_, GetLevelCompensationTarget());
    levelSmoother_.ProcessBlock(level_, frames);

    if (bypassOnOpen_) {
        // Exact equality means the smoothed cutoff has to arrive at the end of its range first.
        // Only low-pass modes at the top and high-pass modes at the bottom qualify.
        const bool top = cutoff_ == maxCutoff_ && mode_ < kHighPass6;
        const bool bottom = cutoff_ == minCutoff_ && mode_ >= kHighPass6 && mode_ <= kHighPass36;
        const bool open = !ModuleParam::IsModulationInput(c, kInFreqModulation) && !audioRateActive_ && (top || bottom);
        // The loops do not run while bypassed, so the memory describes old audio and is cleared
        // before filtering resumes.
        if (bypassed_ && !open)
            ClearMemory();
        bypassed_ = open;
    } else if (bypassed_) {
        // Switched off while bypassed: the filter comes back from cleared memory.
        ClearMemory();
        bypassed_ = false;
    }

    if (drivenActive_) {
        // Uses the smoothed q_, so the drive follows the resonance actually in use.
        Retarget(driveSmoother_, DrivenGain(q_));
        driveSmoother_.ProcessBlock(drive_, frames);
    }
    return true;
}

// Gathers the block's members into LoopArgs and calls the loop matching mode, channel count and
// rate. The loops do not check pointers or length; Process has done that.
void MultiModeFilter::RunFilter(const Block& b) noexcept {
    LoopArgs a{};
    a.in[0] = b.in[0];
    a.in[1] = b.in[1];
    a.out[0] = b.out[0];
    a.out[1] = b.out[1];
    a.frames = b.frames;
    a.level = level_;
    a.drive = drive_;
    a.cutoff = modulatedCutoff_;
    a.combDelay = combDelay_;
    a.stageGain = stageGain_;
    a.invBlockSize = invBlockSize_;
    a.k = invQ_;
    a.m1Target = MixFor(mode_, invQ_, bellGain_).m1;
    a.piOverFs = kPi * invSampleRate_;
    a.fsOverPi = sampleRate_ / kPi;
    a.feedback = combFeedback_;
    const uint32_t c = b.channels - 1;
    const uint32_t audioRate = audioRateActive_ ? 1 : 0;
    switch (kind_) {
    case kOnePole: {
        const int shape = mode_ == kLowPass6 ? kLowPassShape : mode_ == kHighPass6 ? kHighPassShape : kBandPassShape;
        kOnePoleLoops[c][shape][audioRate](a, first_, second_);
        break;
    }
    case kStateVariable: {
        const uint32_t s = std::clamp<uint32_t>(stages_, 1, kMaxStages) - 1;
        kStateVariableLoops[c][s][drivenActive_ ? 1 : 0][audioRate](a, svf_, svfMemory_);
        break;
    }
    case kComb:
        // A comb without delay memory gives silence instead of reading an empty line.
        if (combLines_[0].Size() == 0) {
            for (uint32_t ch = 0; ch < b.channels; ++ch)
                std::fill(b.out[ch], b.out[ch] + b.frames, 0.0f);
        } else {
            kCombLoops[c][mode_ == kFeedbackComb ? 1 : 0](a, combLines_);
        }
        break;
    }
}

// Scales the output by the current fade and moves its state on at the end of the block. Both
// channels start from the same position, which advances only after the loop.
void MultiModeFilter::ApplyFade(float* const* out, uint32_t channels, uint32_t frames) noexcept {
    if (fadeState_ == kFadeIdle) {
        // Tells RunModeRules that an idle block has passed, so it stops looking for changes left
        // over from a fade.
        idleSeen_ = true;
        return;
    }
    const auto start = float(fadePosition_);
    const float step = fadeStep_;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        float* y = out[ch];
        if (fadeState_ == kFadingOut) {
            // The limit holds the gain at 0 if the block runs past the end of the fade.
            for (uint32_t i = 0; i < frames; ++i)
                y[i] *= std::max(0.0f, 1.0f - (start + float(i)) * step);
        } else {
            for (uint32_t i = 0; i < frames; ++i)
                y[i] *= std::min(1.0f, (start + float(i)) * step);
        }
    }
    fadePosition_ += frames;
    // The position restarts at 0 even if the block overshot, because RunModeRules recognises the
    // first fade-in block by it.
    if (fadePosition_ >= fadeLength_) {
        fadePosition_ = 0;
        if (fadeState_ == kFadingOut) {
            fadeState_ = kFadingIn;
        } else {
            fadeState_ = kFadeIdle;
            // Makes the next RunModeRules look for changes that arrived during the fade.
            idleSeen_ = false;
        }
    }
}

// Checks the buffers, then filters or copies the block and applies the fade. It relies on the
// members that UpdateParameters set for the same block.
bool MultiModeFilter::Process(const ProcessContext& c) {
    // A block of 70 frames is handled as 68.
    const uint32_t frames = c.numFrames & ~3u;
    // Ports beyond the given count, or without an array, read as null and are handled below.
    auto input = [&](uint32_t k) -> const float* { return c.inputs && k < c.numInputs ? c.inputs[k] : nullptr; };
    auto output = [&](uint32_t k) -> float* { return c.outputs && k < c.numOutputs ? c.outputs[k] : nullptr; };
    Block b{{input(kInLeft), input(kInRight)}, {output(0), output(1)}, 1, frames};
    if (!b.out[0])
        return true;
    // Two channels run only when the stereo switch, a right input and a right output are all
    // there.
    b.channels = stereo_ && b.in[1] && b.out[1] ? 2 : 1;
    if (!b.in[0] || frames > capacity_) {
        // Nothing to filter (or a block beyond the size given to Init): silence.
        for (uint32_t ch = 0; ch < (stereo_ && b.out[1] ? 2u : 1u); ++ch)
            std::fill(b.out[ch], b.out[ch] + frames, 0.0f);
        // Returns before ApplyFade, so a running fade keeps its position.
        return true;
    }
    if (bypassed_) {
        // A channel processed in place needs no copy, and memcpy does not allow overlapping
        // buffers.
        for (uint32_t ch = 0; ch < b.channels; ++ch)
            if (b.out[ch] != b.in[ch])
                std::memcpy(b.out[ch], b.in[ch], sizeof(float) * frames);
    } else {
        RunFilter(b);
    }
    // A fade also runs while bypassed, so a mode change made then is applied.
    ApplyFade(b.out, b.channels, frames);
    return true;
}

}  // namespace Quillon::dsp
