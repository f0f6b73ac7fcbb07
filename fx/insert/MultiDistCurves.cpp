/*
 * Evaluates seventeen waveshaping curves and their antiderivatives, and applies them to sample
 * blocks in place. WithCurve turns a run-time id into a template argument, which picks matching
 * CurveOf and AntiderivativeOf branches; the two must describe the same function, as AntialiasedOf
 * switches between them from sample to sample. AntialiasedOf outputs the antiderivative's change
 * divided by the input's change, with the previous pair kept in an AntialiasState that the caller
 * owns. The piecewise and quantizer curves use constants computed at static initialisation, so
 * static constructors in other source files must not rely on them.
 */
#include "fx/insert/MultiDistCurves.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "fx/insert/DistortionTools.h"

namespace Quillon::dsp {

namespace {
// Beyond this curvature a segment is a step at one of its ends.
constexpr float kStepCurvature = 1000.0f;

// E(u, c) = expm1(-c u) / expm1(-c): 0 at u = 0, 1 at u = 1, steep at first.
inline float Rise(float u, float c) noexcept { return std::expm1(-c * u) / std::expm1(-c); }
}  // namespace

// The sign of k says where the segment is steep: near x0 when negative, near x1 when positive.
// From (0, 0) to (1, 1) with k = -4.578, x = 0.5 already gives about 0.908. A zero-width segment
// returns the mean of its ends, which also avoids dividing by zero.
float ExpSegment(float x0, float y0, float x1, float y1, float x, float k) noexcept {
    if (x1 == x0)
        return 0.5f * (y0 + y1);
    float y;
    if (k == 0.0f)
        y = y0 + (x - x0) * (y1 - y0) / (x1 - x0);
    else if (k >= kStepCurvature)
        return y0;
    else if (k <= -kStepCurvature)
        return y1;
    else if (k < 0.0f)
        y = y0 + (y1 - y0) * Rise((x - x0) / (x1 - x0), -k);
    else
        y = y1 + (y0 - y1) * Rise((x1 - x) / (x1 - x0), k);
    // Holds the result between the end values, against rounding and against an x outside the
    // segment.
    return std::clamp(y, std::min(y0, y1), std::max(y0, y1));
}

namespace multidist {

namespace {

using detail::kPi;
using detail::kTwoPi;

// --- Curves made of exponential segments ------------------------------------

struct Piece {
    float x0, y0, x1, y1, k;
};

// Integral of piece p from its start to x (x within the piece or beyond, the
// formula of the segment continued).
float PieceIntegral(const Piece& p, float x) noexcept {
    // Each branch integrates the ExpSegment branch for the same k, so a change to one needs the
    // same change in the other. A zero-width piece adds no area.
    const float length = p.x1 - p.x0;
    const float dx = x - p.x0;
    if (length == 0.0f)
        return 0.0f;
    const float rise = p.y1 - p.y0;
    if (p.k == 0.0f)
        return p.y0 * dx + rise * dx * dx / (2.0f * length);
    // The step sits at the piece's end, so the value is y0 all the way; for large negative k it
    // sits at the start and the value is y1.
    if (p.k >= kStepCurvature)
        return p.y0 * dx;
    if (p.k <= -kStepCurvature)
        return p.y1 * dx;
    const float c = std::fabs(p.k);
    // J(w): the integral of E(., c) from 0 to w.
    const auto J = [c](float w) { return (-std::expm1(-c * w) / c - w) / std::expm1(-c); };
    // Position within the piece as a fraction, so areas found with J are scaled back by length.
    const float u = dx / length;
    if (p.k < 0.0f)
        return p.y0 * dx + rise * length * J(u);
    // Positive k is the rise mirrored about the piece's middle: the value is y1 - rise * E(1 - u,
    // c), and integrating E(1 - u, c) from 0 to u gives J(1) - J(1 - u).
    return p.y1 * dx - rise * length * (J(1.0f) - J(1.0f - u));
}

// A curve over consecutive pieces: below the first piece its y0, from the
// last piece's end its y1. `start[j]` is the integral from 0 to piece j's start.
template <size_t N>
struct PieceCurve {
    // Must be in ascending x with each piece starting where the last one ended; the lookups test
    // only the end x1 of each piece.
    std::array<Piece, N> pieces;
    std::array<float, N + 1> start{};  // the last entry: integral from 0 to the end

    // Areas are summed in double and rounded to float once at the end, which limits the error that
    // builds up across pieces. Subtracting the area up to x = 0 makes Integral(0) zero even when
    // the pieces start below 0: kCurve5 starts at -0.5, and its third piece, which begins at 0,
    // gets start 0.
    explicit PieceCurve(const std::array<Piece, N>& p) : pieces(p) {
        // Integrals from the first piece's start, then moved to 0.
        std::array<double, N + 1> from{};
        for (size_t j = 0; j < N; ++j)
            from[j + 1] = from[j] + double(PieceIntegral(pieces[j], pieces[j].x1));
        const double atZero = IntegralFromFirst(0.0f, from);
        for (size_t j = 0; j <= N; ++j)
            start[j] = float(from[j] - atZero);
    }

    // Serves the constructor, which needs the area at 0 before start is filled. Left of the first
    // piece the result is the flat value times a negative width.
    double IntegralFromFirst(float x, const std::array<double, N + 1>& from) const noexcept {
        if (x < pieces[0].x0)
            return double(pieces[0].y0) * double(x - pieces[0].x0);
        for (size_t j = 0; j < N; ++j)
            if (x < pieces[j].x1)
                return from[j] + double(PieceIntegral(pieces[j], x));
        return from[N] + double(pieces[N - 1].y1) * double(x - pieces[N - 1].x1);
    }

    float Value(float x) const noexcept {
        if (x < pieces[0].x0)
            return pieces[0].y0;
        // An x on a join belongs to the piece that starts there, because the test is strict.
        for (const Piece& p : pieces)
            if (x < p.x1)
                return ExpSegment(p.x0, p.y0, p.x1, p.y1, x, p.k);
        return pieces[N - 1].y1;
    }

    // Takes the same branches as Value, so both use the same piece for an x. For kCurve5,
    // Integral(0.375) is the triangle 0.375 * 0.5 / 2 = 0.09375. Outside the pieces the curve is
    // flat and the integral grows linearly.
    float Integral(float x) const noexcept {
        if (x < pieces[0].x0)
            return start[0] + pieces[0].y0 * (x - pieces[0].x0);
        for (size_t j = 0; j < N; ++j)
            if (x < pieces[j].x1)
                return start[j] + PieceIntegral(pieces[j], x);
        return start[N] + pieces[N - 1].y1 * (x - pieces[N - 1].x1);
    }
};

// Exponential saturator (odd).
const PieceCurve<1> kCurve3(std::array<Piece, 1>{{{0.0f, 0.0f, 1.0f, 1.0f, -4.5781655f}}});
// Asymmetric saturator with fold-back (signed): the negative side reaches -1
// at -0.25 and folds back, the positive side peaks at 1 and settles lower.
const PieceCurve<6> kCurve4({{{-1.0f, -0.5821325f, -0.9375f, -0.6023055f, 2.0f},
                              {-0.9375f, -0.6023055f, -0.25f, -1.0f, 1.2114142f},
                              {-0.25f, -1.0f, 0.0f, 0.0f, 0.7714677f},
                              {0.0f, 0.0f, 0.058495f, 0.3170028f, 0.0f},
                              {0.058495f, 0.3170028f, 0.718663f, 1.0f, -2.2265773f},
                              {0.718663f, 1.0f, 1.0f, 0.9052924f, -0.34447402f}}});
// Asymmetric two-slope saturator (signed).
const PieceCurve<4> kCurve5({{{-0.5f, -1.0f, -0.125f, -0.5f, -2.6771033f},
                              {-0.125f, -0.5f, 0.0f, 0.0f, 0.0f},
                              {0.0f, 0.0f, 0.375f, 0.5f, 0.0f},
                              {0.375f, 0.5f, 0.625f, 1.0f, -3.3231502f}}});
// Rounded ten-step staircase (odd): rises of 0.09375 over 0.05625, steep at
// alternate ends, then a final knee into 1.
std::array<Piece, 11> StaircasePieces() {
    std::array<Piece, 11> p{};
    // Even pieces are steep at their start and odd ones at their end. The curve therefore levels
    // off around the join at 0.05625 and climbs fast through the one at 0.1125, and so on. The
    // tenth piece ends at (0.5625, 0.9375), where the last one takes over.
    for (int i = 0; i < 10; ++i)
        p[size_t(i)] = {0.05625f * float(i), 0.09375f * float(i), 0.05625f * float(i + 1), 0.09375f * float(i + 1),
                        i % 2 == 0 ? -3.6384306f : 3.6384306f};
    p[10] = {0.5625f, 0.9375f, 1.0f, 1.0f, -15.788583f};
    return p;
}
const PieceCurve<11> kCurve6(StaircasePieces());
// Notched saturator (odd).
const PieceCurve<3> kCurve9({{{0.0f, 0.0f, 0.125f, 0.25f, -4.72403f},
                              {0.125f, 0.25f, 0.25f, 0.0f, 4.72403f},
                              {0.25f, 0.0f, 1.0f, 1.0f, -13.693368f}}});
// Four-piece knee (odd).
const PieceCurve<4> kCurve10({{{0.0f, 0.0f, 0.06552262f, 0.29668674f, -1.9456403f},
                               {0.06552262f, 0.29668674f, 0.079563186f, 0.49246988f, 4.524576f},
                               {0.079563186f, 0.49246988f, 0.3978159f, 0.935241f, -1.4062476f},
                               {0.3978159f, 0.935241f, 0.5444617f, 1.0f, -0.6786957f}}});
// Shelf saturator (odd).
const PieceCurve<3> kCurve11({{{0.0f, 0.0f, 0.125f, 0.25f, -2.999285f},
                               {0.125f, 0.25f, 0.1875f, 0.25f, 0.0f},
                               {0.1875f, 0.25f, 0.5625f, 1.0f, 0.0f}}});
// Dipped saturator (odd).
const PieceCurve<4> kCurve12({{{0.0f, 0.0f, 0.1875f, 0.375f, 0.0f},
                               {0.1875f, 0.375f, 0.25f, 0.25f, 0.0f},
                               {0.25f, 0.25f, 0.375f, 0.75f, 0.0f},
                               {0.375f, 0.75f, 1.0f, 1.0f, -10.496884f}}});

// Zero counts as positive, so the result is never 0.
inline float SignOf(float x) noexcept { return x < 0.0f ? -1.0f : 1.0f; }

// --- Curve 7: asymmetric folder ------------------------------------------------

constexpr float kFolderCurvature = 4.7152257f;
// Applied only in the anti-aliased form of curve 7. The curve keeps folding, so its integral grows
// with the input, and the limit bounds the size of the values that are subtracted.
constexpr float kFolderLimit = 124.75f;

float Curve7(float x) noexcept {
    // A triangle with period 0.5, from 0 up to 1: x = 0.25 gives 2 * |0.5 - 1| = 1 and x = 0.5
    // gives 0.
    if (x > 0.0f)
        return 2.0f * std::fabs(2.0f * x - std::floor(2.0f * x + 0.5f));
    // trunc rounds toward zero, so phi lies in (-1, 0] and each period of 0.5 maps onto it once.
    // The first half rises exponentially to full depth and the second mirrors it: x = -0.125 gives
    // about -0.914, x = -0.25 gives -1.
    const float phi = 2.0f * x - std::trunc(2.0f * x);
    const float e = phi > -0.5f ? Rise(-2.0f * phi, kFolderCurvature) : Rise(2.0f + 2.0f * phi, kFolderCurvature);
    return std::clamp(-e, -1.0f, 0.0f);
}

// Positive side: the triangle's integral, a quarter per half period. Negative
// side: each half period holds one arch whose area is the rise's mean.
float Curve7Integral(float x) noexcept {
    if (x > 0.0f) {
        // m is the nearest whole number of triangles and d the signed remainder. At x = 0.25, m =
        // 1 and d = -0.5 give 0.25 - 0.125 = 0.125, the area of half a triangle.
        const float m = std::floor(2.0f * x + 0.5f);
        const float d = 2.0f * x - m;
        return 0.25f * m + 0.5f * SignOf(d) * d * d;
    }
    constexpr float c = kFolderCurvature;
    const float denominator = -std::expm1(-c);
    const auto rising = [=](float u) { return (u + std::expm1(-c * u) / c) / denominator; };
    const float whole = rising(1.0f);
    // Integrating a negative curve from 0 down to x gives a positive area, so the work is done on
    // the mirrored position v. n counts complete arches and w runs from 0 to 2 across the current
    // one. At x = -0.75, n = 1 and w = 1, which gives 0.75 * whole, or about 0.598.
    const float v = -2.0f * x;
    const float n = std::floor(v);
    const float w = 2.0f * (v - n);
    const float part = w < 1.0f ? 0.5f * rising(w) : 0.5f * whole + 0.5f * (whole - rising(2.0f - w));
    return 0.5f * (n * whole + part);
}

// --- Curve 8: sixteen-step quantizer -----------------------------------------

constexpr uint32_t kQuantizerSteps = 16;

// Step index of magnitude a: 0..15, 16 once saturated.
inline uint32_t QuantizerStep(float a) noexcept {
    const float o = 2.0f * a - detail::kC8Offset;
    // Tested before the integer conversion, so large magnitudes never reach the cast.
    if (o >= 1.0f)
        return kQuantizerSteps;
    const auto q = int32_t(o * detail::kC8Scale + detail::kC8Scale);
    return uint32_t(q / 17);
}

// Where each step begins (the smallest float magnitude that reaches it, by
// bisection over the float bit patterns) and the antiderivative's constant per
// step, keeping it continuous: C_k = C_(k-1) - a_k / 16.
struct QuantizerConstants {
    std::array<float, kQuantizerSteps + 1> begin{};
    std::array<float, kQuantizerSteps + 1> constant{};
    QuantizerConstants() {
        for (uint32_t k = 1; k <= kQuantizerSteps; ++k) {
            // For non-negative floats the bit patterns sort in the same order as the values, so
            // bisecting the integers bisects the floats. The search keeps hi at or beyond step k
            // and lo below it. The end points are assumed, not tested: 0 must lie below step 1 and
            // 1.0 must reach step 16.
            uint32_t lo = std::bit_cast<uint32_t>(0.0f), hi = std::bit_cast<uint32_t>(1.0f);
            while (hi - lo > 1) {
                const uint32_t mid = lo + (hi - lo) / 2;
                (QuantizerStep(std::bit_cast<float>(mid)) >= k ? hi : lo) = mid;
            }
            // hi and lo are now neighbouring floats, so begin[k] is the exact threshold
            // QuantizerStep uses, rounding included. Entry 0 of both arrays stays 0.
            begin[k] = std::bit_cast<float>(hi);
            constant[k] = constant[k - 1] - begin[k] / float(kQuantizerSteps);
        }
    }
};
const QuantizerConstants kQuantizer;

inline float Curve8Magnitude(float a) noexcept {
    // Step k outputs k / 16, so step 3 gives 0.1875; AntiderivativeOf uses the same k as its
    // slope.
    const uint32_t k = QuantizerStep(a);
    return k == kQuantizerSteps ? 1.0f : float(k) * 0.0625f;
}

// --- Curve 14: sine folder (Pade approximants) -----------------------------------

inline float Rational(float t, const float* p, const float* q) noexcept {
    // Both polynomials are in t * t with the lowest coefficient first, which makes the quotient
    // even. SinPade multiplies by t to become odd.
    const float t2 = t * t;
    const float num = ((p[3] * t2 + p[2]) * t2 + p[1]) * t2 + p[0];
    const float den = ((q[3] * t2 + q[2]) * t2 + q[1]) * t2 + q[0];
    return num / den;
}
inline float SinPade(float t) noexcept { return t * Rational(t, detail::kSinP, detail::kSinQ); }
inline float CosPade(float t) noexcept { return Rational(t, detail::kCosP, detail::kCosQ); }
constexpr float kInverseTwoPi = 0.15915494f;

// --- Curve 16 -------------------------------------------------------------------
constexpr float kSqrtPi = 1.7724539f;
constexpr float kInversePi = 0.31830987f;

template <uint32_t Id>
inline float CurveOf(float x) noexcept {
    // Odd curves are evaluated on the magnitude a and get their sign back from s; the asymmetric
    // ones take x itself.
    const float s = SignOf(x);
    const float a = std::fabs(x);
    if constexpr (Id == 0) {
        using namespace detail;
        return kC0Num * x / (kC0Den + kC0Abs * std::fabs(kC0In * x));
    } else if constexpr (Id == 1) {
        if (a < 1.0f / 3.0f)
            return 2.0f * x;
        if (a <= 2.0f / 3.0f) {
            // A parabola joining the straight part to the limit: at a = 1/3, d = 1 gives 2/3,
            // equal to 2 * a, and at a = 2/3, d = 0 gives 1.
            const float d = 2.0f - 3.0f * a;
            return s * ((3.0f - d * d) * detail::kThird);
        }
        return s;
    } else if constexpr (Id == 2) {
        return a <= 0.5f ? 2.0f * x : s;
    } else if constexpr (Id == 3) {
        return s * kCurve3.Value(a);
    } else if constexpr (Id == 4) {
        return kCurve4.Value(x);
    } else if constexpr (Id == 5) {
        return kCurve5.Value(x);
    } else if constexpr (Id == 6) {
        return s * kCurve6.Value(a);
    } else if constexpr (Id == 7) {
        return Curve7(x);
    } else if constexpr (Id == 8) {
        return s * Curve8Magnitude(a);
    } else if constexpr (Id == 9) {
        return s * kCurve9.Value(a);
    } else if constexpr (Id == 10) {
        return s * kCurve10.Value(a);
    } else if constexpr (Id == 11) {
        return s * kCurve11.Value(a);
    } else if constexpr (Id == 12) {
        return s * kCurve12.Value(a);
    } else if constexpr (Id == 13) {
        // A triangle wave held past 0.75: it passes 0 at x = 0, 1 at 0.25 and -1 at 0.75, so the
        // constant -s continues it without a jump.
        return a <= 0.75f ? 4.0f * std::fabs(x + 0.25f - std::floor(x + 0.75f)) - 1.0f : -s;
    } else if constexpr (Id == 14) {
        if (a > 0.75f)
            return -s;
        // One sine cycle and a half over -0.75 to 0.75. Shifting by pi and negating keeps the
        // approximant's argument within about -pi/2 to pi/2; at 0.75 the sine has reached -1,
        // which matches -s.
        const float t = kTwoPi * x;
        if (x > 0.25f)
            return -SinPade(t - kPi);
        if (x < -0.25f)
            return -SinPade(t + kPi);
        return SinPade(t);
    } else if constexpr (Id == 15) {
        // A sawtooth with period 0.5 and slope 4. It is 0 at x = 0, climbs toward 1 just below
        // 0.25 and drops to -1 there.
        return 2.0f * (2.0f * x - 1.0f - std::floor(2.0f * x - 0.5f));
    } else {
        static_assert(Id == 16);
        return std::erf(kSqrtPi * x);
    }
}

template <uint32_t Id>
inline float AntiderivativeOf(float x) noexcept {
    // The antiderivative of an odd curve is even, so a is enough for those. Only differences are
    // used, so a constant added to a whole curve would cancel, but the branches of one curve must
    // meet at their joins or the quotient would spike.
    const float a = std::fabs(x);
    if constexpr (Id == 0) {
        return 1.1982393f * (a - 0.32358974f * std::log1p(3.0903327f * a));
    } else if constexpr (Id == 1) {
        if (a < 1.0f / 3.0f)
            return x * x;
        if (a <= 2.0f / 3.0f) {
            const float d = 2.0f - 3.0f * a;
            // The constant makes the branches meet: at a = 1/3 this gives 1/27 + 1/3 - 0.259259 =
            // 0.1111, equal to x * x.
            return d * d * d / 27.0f + a - 0.25925928f;
        }
        return a - 0.25925928f;
    } else if constexpr (Id == 2) {
        return a <= 0.5f ? x * x : a - 0.25f;
    } else if constexpr (Id == 3) {
        return kCurve3.Integral(a);
    } else if constexpr (Id == 4) {
        return kCurve4.Integral(x);
    } else if constexpr (Id == 5) {
        return kCurve5.Integral(x);
    } else if constexpr (Id == 6) {
        return kCurve6.Integral(a);
    } else if constexpr (Id == 7) {
        return Curve7Integral(x);
    } else if constexpr (Id == 8) {
        const uint32_t k = QuantizerStep(a);
        return a * float(k) / float(kQuantizerSteps) + kQuantizer.constant[k];
    } else if constexpr (Id == 9) {
        return kCurve9.Integral(a);
    } else if constexpr (Id == 10) {
        return kCurve10.Integral(a);
    } else if constexpr (Id == 11) {
        return kCurve11.Integral(a);
    } else if constexpr (Id == 12) {
        return kCurve12.Integral(a);
    } else if constexpr (Id == 13) {
        // All three joins, at -0.75, 0.25 and 0.75, have the value 0.125 from either side.
        if (x < -0.75f)
            return x + 0.875f;
        if (x <= 0.25f) {
            const float t = x + 0.25f;
            return -x + 2.0f * SignOf(t) * t * t - 0.125f;
        }
        if (x <= 0.75f) {
            const float t = x - 0.75f;
            return -x - 2.0f * t * t + 0.875f;
        }
        return 0.875f - x;
    } else if constexpr (Id == 14) {
        // Zero at a = 0.75, where the cosine branches also reach about 0, as they do at 0.25 and
        // -0.25.
        if (a > 0.75f)
            return 0.75f - a;
        const float t = kTwoPi * x;
        if (x > 0.25f)
            return CosPade(t - kPi) * kInverseTwoPi;
        if (x < -0.25f)
            return CosPade(t + kPi) * kInverseTwoPi;
        return -CosPade(t) * kInverseTwoPi;
    } else if constexpr (Id == 15) {
        const float u = std::floor(2.0f * x - 0.5f);
        // The terms in u absorb the curve's jumps: at x = 0.25, u = -1 and u = 0 both give 0.125,
        // so the antiderivative stays continuous although the curve does not.
        return 0.5f * (u + 1.0f) * (u + 1.0f) + 2.0f * x * x - 2.0f * u * x - 2.0f * x;
    } else {
        static_assert(Id == 16);
        // Integration by parts of the error function; the exponential term cancels what
        // differentiating x * erf leaves over.
        return x * std::erf(kSqrtPi * x) + kInversePi * std::exp(-kPi * x * x);
    }
}

// Calls f(std::integral_constant<uint32_t, id>) for a curve id below 17;
// returns false for others.
template <class F>
bool WithCurve(uint32_t id, F&& f) {
    // The id is tested once per call of WithCurve, so block loops placed inside f do not branch on
    // it for every sample.
    switch (id) {
    case 0: f(std::integral_constant<uint32_t, 0>{}); return true;
    case 1: f(std::integral_constant<uint32_t, 1>{}); return true;
    case 2: f(std::integral_constant<uint32_t, 2>{}); return true;
    case 3: f(std::integral_constant<uint32_t, 3>{}); return true;
    case 4: f(std::integral_constant<uint32_t, 4>{}); return true;
    case 5: f(std::integral_constant<uint32_t, 5>{}); return true;
    case 6: f(std::integral_constant<uint32_t, 6>{}); return true;
    case 7: f(std::integral_constant<uint32_t, 7>{}); return true;
    case 8: f(std::integral_constant<uint32_t, 8>{}); return true;
    case 9: f(std::integral_constant<uint32_t, 9>{}); return true;
    case 10: f(std::integral_constant<uint32_t, 10>{}); return true;
    case 11: f(std::integral_constant<uint32_t, 11>{}); return true;
    case 12: f(std::integral_constant<uint32_t, 12>{}); return true;
    case 13: f(std::integral_constant<uint32_t, 13>{}); return true;
    case 14: f(std::integral_constant<uint32_t, 14>{}); return true;
    case 15: f(std::integral_constant<uint32_t, 15>{}); return true;
    case 16: f(std::integral_constant<uint32_t, 16>{}); return true;
    default: return false;
    }
}

template <uint32_t Id>
inline float AntialiasedOf(float x, AntialiasState& s) noexcept {
    // The clamped value is also what goes into xPrev, so successive samples beyond the limit count
    // as equal and take the midpoint path.
    if constexpr (Id == 7)
        x = std::clamp(x, -kFolderLimit, kFolderLimit);
    const float v = AntiderivativeOf<Id>(x);
    const float d = x - s.xPrev;
    // The quotient is the curve's mean between the two inputs. Curve 2 going from 0 to 1 gives
    // (0.75 - 0) / 1 = 0.75, where the plain form gives 1. For nearly equal inputs the division
    // would be 0/0 or mostly rounding error, so the curve is read at the midpoint instead. FPrev
    // must belong to the same curve as v.
    const float y = std::fabs(d) > distortion::kAdaaTolerance ? (v - s.FPrev) / d : CurveOf<Id>(0.5f * (x + s.xPrev));
    s.xPrev = x;
    s.FPrev = v;
    return y;
}

}  // namespace

// One row per curve id, so the rows of the included table must follow the order of the ids.
const float kCompensationDb[kNumCurves][kCompensationEntries] = {
#include "fx/insert/MultiDistCompensation.inc"
};

float Curve(uint32_t id, float x) noexcept {
    // An id without a curve leaves this value in place, so the input passes through.
    float y = x;
    WithCurve(id, [&](auto c) { y = CurveOf<decltype(c)::value>(x); });
    return y;
}

float Antiderivative(uint32_t id, float x) noexcept {
    // Returned for ids without a curve, matching the FPrev of 0 stored for them below.
    float v = 0.0f;
    WithCurve(id, [&](auto c) { v = AntiderivativeOf<decltype(c)::value>(x); });
    return v;
}

void ShapePlainScalar(uint32_t id, float* x, uint32_t n) noexcept {
    WithCurve(id, [&](auto c) {
        for (uint32_t i = 0; i < n; ++i)
            x[i] = CurveOf<decltype(c)::value>(x[i]);
    });
}

void ShapePlain(uint32_t id, float* x, uint32_t n) noexcept {
    // The scalar pass relies on a false return having left x unshaped; otherwise samples would be
    // shaped twice.
    if (!ShapeFourWide<simd::NativeOps>(id, x, n))
        ShapePlainScalar(id, x, n);
}

float ShapeAntialiasedSample(uint32_t id, float x, AntialiasState& state) noexcept {
    float y = x;
    // With no curve the sample passes through, but xPrev still follows the input, so a caller can
    // seed FPrev from it when a curve is chosen later.
    if (!WithCurve(id, [&](auto c) { y = AntialiasedOf<decltype(c)::value>(x, state); })) {
        state.xPrev = x;
        state.FPrev = 0.0f;
    }
    return y;
}

void ShapeAntialiased(uint32_t id, float* x, uint32_t n, AntialiasState& state) noexcept {
    if (n == 0)
        return;
    const bool shaped = WithCurve(id, [&](auto c) {
        // Works on a local copy, since x could alias the floats in state and would force reloads;
        // the result is written back once.
        AntialiasState s = state;
        for (uint32_t i = 0; i < n; ++i)
            x[i] = AntialiasedOf<decltype(c)::value>(x[i], s);
        state = s;
    });
    if (!shaped) {
        // x is unshaped here, so its last entry is still the last input. The early return for n =
        // 0 keeps the index valid.
        state.xPrev = x[n - 1];
        state.FPrev = 0.0f;
    }
}

float AutoCompensationDb(uint32_t id, float driveDb) noexcept {
    if (id >= kNumCurves)
        return 0.0f;
    // Entry i belongs to -60 + 3 i dB. The position is held to the table: a
    // total drive of 63 dB or more (reachable with "ConfGainStagingIn") reads
    // the last entry, -63 dB or less the first.
    constexpr float kLast = float(kCompensationEntries - 2);
    // A drive of 4 dB gives u = 21.33, a third of the way from entry 21 (3 dB) to entry 22 (6 dB).
    // fmin returns its numeric argument when the other is NaN, so a NaN drive ends at kLast
    // instead of reaching the integer cast.
    const float u = std::fmax(0.0f, std::fmin(driveDb * 0.33333334f + 20.0f, kLast));
    // Leaves room for the read of t[i + 1], even at the upper limit.
    const auto i = std::min(uint32_t(u), kCompensationEntries - 2);
    const float* t = kCompensationDb[id];
    return t[i] + (t[i + 1] - t[i]) * (u - float(i));
}

}  // namespace multidist
}  // namespace Quillon::dsp
