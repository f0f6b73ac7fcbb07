#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/ModuleParam.h"

namespace Quillon::dsp {

// Breakpoint curve of up to N points joined by shaped segments, shared by the
// response curves (N = 4) and the 64-point function generator and envelope.
//
// The owner (Derived, a UnitModule) holds the 6 + 5N parameter records of the
// block from id FirstParam on: "LastActivePointIndex", "RandomAmount",
// "Bipolar", "Scale", two feedback records, "TensionMode", then the X and Y of
// every point, the tension of every segment and the random X and Y of every
// point. The random records hold their place and value in the id space and
// have no effect (the random-offset form, RandomOffsets = true, is not built).
//
// UpdatePoints prepares the tables from the records: point 0 at X = 0, the X
// positions made non-decreasing, the last active point at X = 1 in the
// response curves and function generator ("lastPointAtOne"), and, when an end
// gap is set and the last point sits at 1, the points at the end pulled back by
// the gap (the envelope uses this for its loop hold; the points pulled back are
// remembered, so a point placed there by the user is not mistaken for one).
//
// Evaluate(x) finds the segment of x (clamped to 0 .. the last position) and
// shapes it by the segment's tension: exponential mode, a straight line for
// |tension| < 0.0001, y0 + (y1 - y0) expm1(w s) / expm1(w) for a negative w
// (fast rise), the mirrored form for a positive w (slow start), a hold at
// w >= 1000 and a jump at w <= -1000; S-shaped mode, a raised cosine
// 0.5 - 0.5 cos(pi s^p) with p = 1 + (1000 e^(0.0015 |w|) - 1000) / (e^1.5 - 1)
// (mirrored for w < 0), the cosine by a rational approximation. Straight
// segments run over the prepared positions, like the shaped ones, so a segment
// is continuous whatever its tension. The result is mapped by "Bipolar" and
// "Scale": (2v - 1) scale, v scale, or |scale| (1 - v) for a negative scale.
// Every evaluation reports the segment's end point and the position in it
// through the owner's WriteFeedback(id, plain value).
//
// Nothing allocates after construction; UpdatePoints and Evaluate are for the
// audio thread.
template <uint32_t N, class Derived, uint32_t FirstParam, bool RandomOffsets = false>
class FunctionHelper {
    static_assert(!RandomOffsets, "the random-offset form of the breakpoint curve is not built");
    static_assert(N >= 2, "a curve needs at least two points");

public:
    enum Offset : uint32_t {
        kLastActivePointIndex,
        kRandomAmount,
        kBipolar,
        kScale,
        kFeedbackNextPoint,
        kFeedbackPositionInSegment,
        kTensionMode,
        kFirstPointX,
    };
    static constexpr uint32_t kPoints = N;
    static constexpr uint32_t kFirstPointY = kFirstPointX + N;
    static constexpr uint32_t kFirstTension = kFirstPointY + N;
    static constexpr uint32_t kFirstRandomX = kFirstTension + N - 1;
    static constexpr uint32_t kFirstRandomY = kFirstRandomX + N;
    static constexpr uint32_t kBlockSize = kFirstRandomY + N;  // 6 + 5N records
    // Tensions run -1000..1000 on a linear knob; at either end the segment holds
    // or jumps.
    static constexpr float kMaxTension = 1000.0f;

    // Id in the owner's list of the block record at `offset`.
    static constexpr uint32_t Id(uint32_t offset) noexcept { return FirstParam + offset; }
    static constexpr uint32_t PointXId(uint32_t point) noexcept { return Id(kFirstPointX + point); }
    static constexpr uint32_t PointYId(uint32_t point) noexcept { return Id(kFirstPointY + point); }
    static constexpr uint32_t TensionId(uint32_t segment) noexcept { return Id(kFirstTension + segment); }

    // The block's records, in id order, with their defaults.
    static std::vector<ModuleParam> MakeParameters() {
        constexpr uint32_t kLinear = 1;
        std::vector<ModuleParam> p;
        p.reserve(kBlockSize);
        p.emplace_back("LastActivePointIndex", N, 0.0f, 1.0f);
        p.back().WithDefaultPlain(2.0f);
        p.emplace_back("RandomAmount");
        p.emplace_back("Bipolar", 2u, 0.0f, 1.0f);
        p.emplace_back("Scale", kLinear, false, -1.0f, 1.0f, 1.0f, 0.5f);
        p.back().WithDefaultPlain(1.0f);
        p.emplace_back("FeedbackNextPoint", N, 0.0f, 1.0f);
        p.emplace_back("FeedbackPositionInSegment");
        p.emplace_back("TensionMode", 2u, 0.0f, 1.0f);
        p.back().WithDefaultPlain(0.0f);
        for (uint32_t i = 0; i < N; ++i)
            p.emplace_back("PointX" + std::to_string(i + 1));
        for (uint32_t i = 0; i < N; ++i)
            p.emplace_back("PointY" + std::to_string(i + 1));
        for (uint32_t i = 0; i + 1 < N; ++i)
            p.emplace_back("Tension" + std::to_string(i + 1), kLinear, false, -kMaxTension, kMaxTension, 1.0f, 0.5f);
        for (uint32_t i = 0; i < N; ++i)
            p.emplace_back("RandomX" + std::to_string(i + 1));
        for (uint32_t i = 0; i < N; ++i)
            p.emplace_back("RandomY" + std::to_string(i + 1));
        return p;
    }

    // Prepares the point tables from the records. Always true.
    bool UpdatePoints() noexcept {
        Derived& owner = Owner();
        if (owner.IsParameterChanged(Id(kScale)))
            scale = P(kScale);
        const uint32_t n = LastIndexOf(P(kLastActivePointIndex));
        lastIndex = n;
        for (uint32_t i = 0; i < n; ++i) {
            pointX[i] = i == 0 ? 0.0f : std::max(P(kFirstPointX + i), pointX[i - 1]);
            pointY[i] = P(kFirstPointY + i);
            const float w = P(kFirstTension + i);
            if (w != tension[i]) {
                tension[i] = w;
                // expm1(-|w|): the denominator of both exponential shapes.
                shapeDenominator[i] = std::expm1(-std::fabs(w));
            }
        }
        pointX[n] = lastPointAtOne ? 1.0f : P(kFirstPointX + n);
        endGapFrom = N;
        if (endGap != 0.0f && pointX[n] == 1.0f) {
            pointX[n] = 1.0f - endGap;
            endGapFrom = n;
            for (uint32_t c = n; c >= 1; --c) {
                if (pointX[c - 1] < pointX[c])
                    break;
                pointX[c - 1] -= endGap;
                endGapFrom = c - 1;
            }
        }
        pointY[n] = P(kFirstPointY + n);
        for (uint32_t i = 0; i < n; ++i) {
            const float width = pointX[i + 1] - pointX[i];
            inverseWidth[i] = width > 0.0f ? 1.0f / width : 0.0f;
            slope[i] = (pointY[i + 1] - pointY[i]) * inverseWidth[i];
        }
        return true;
    }

    // The curve's value at x; a start other than exactly -1 replaces the value of
    // the point that begins x's segment.
    float Evaluate(float x, float start = -1.0f) noexcept { return EvaluateFrom(x, start != -1.0f, start); }
    // The same with the start given explicitly (any value is a start value).
    float EvaluateFrom(float x, bool hasStart, float start) noexcept {
        const auto n = uint32_t(lastIndex);
        const float d = std::min(x > 0.0f ? x : 0.0f, pointX[n]);  // NaN counts as 0
        uint32_t i = 1;
        while (i <= n && d >= pointX[i])
            ++i;
        const uint32_t j = i - 1;
        float v;
        float position = 1.0f;
        uint32_t next = n;
        if (j == n) {
            v = pointY[n];
        } else {
            const float t0 = pointX[j];
            const float t1 = pointX[i];
            const float y0 = hasStart ? start : pointY[j];
            const float y1 = pointY[i];
            v = t0 == t1 ? y0 : Segment(j, d, t0, t1, y0, y1, hasStart, start);
            position = t1 - t0 > 0.0f ? std::clamp((d - t0) / (t1 - t0), 0.0f, 1.0f) : 1.0f;
            next = std::clamp<uint32_t>(i, 1, std::max<uint32_t>(n, 1));
        }
        Derived& owner = Owner();
        owner.WriteFeedback(Id(kFeedbackPositionInSegment), position);
        owner.WriteFeedback(Id(kFeedbackNextPoint), float(next));
        return MapOutput(v);
    }

    // A curve value 0..1 through "Bipolar" (read now) and the cached scale.
    float MapOutput(float v) noexcept {
        if (P(kBipolar) >= 0.5f)
            return (2.0f * v - 1.0f) * scale;
        return scale >= 0.0f ? v * scale : v * scale - scale;
    }
    // The curve value an output came from: the inverse of MapOutput for a
    // non-zero scale; with scale 0 (every output 0) the output itself, or
    // 0.5 output + 0.5 when bipolar.
    float UnmapOutput(float out) noexcept {
        const bool bipolar = P(kBipolar) >= 0.5f;
        if (scale == 0.0f)
            return bipolar ? 0.5f * out + 0.5f : out;
        const float v = out / scale;
        if (bipolar)
            return 0.5f * v + 0.5f;
        return scale >= 0.0f ? v : v + 1.0f;
    }

    // Prepared state, for owners and tests.
    float GetPointX(uint32_t i) const noexcept { return pointX[i]; }
    float GetPointY(uint32_t i) const noexcept { return pointY[i]; }
    float GetInverseWidth(uint32_t i) const noexcept { return inverseWidth[i]; }
    uint64_t GetLastIndex() const noexcept { return lastIndex; }
    float GetScale() const noexcept { return scale; }
    float GetEndGap() const noexcept { return endGap; }
    // Whether point i was pulled back by the end gap in the last UpdatePoints.
    bool IsPulledBackByEndGap(uint32_t i) const noexcept { return i >= endGapFrom && i <= lastIndex; }

protected:
    FunctionHelper() = default;

    bool lastPointAtOne = true;  // the last active point sits at X = 1 whatever its record says
    float endGap = 0.0f;         // pull-back of the points at X = 1
    float scale = 1.0f;          // cached "Scale"
    std::array<float, N> pointX{};
    std::array<float, N> pointY{};
    std::array<float, N - 1> tension{};
    std::array<float, N - 1> shapeDenominator{};  // expm1(-|tension|) per segment
    std::array<float, N - 1> inverseWidth{};      // 1 / prepared width, 0 for a zero width
    std::array<float, N - 1> slope{};             // straight-line slope over the prepared width
    uint64_t lastIndex = 2;
    uint32_t endGapFrom = N;  // first point pulled back by the end gap; N: none

private:
    Derived& Owner() noexcept { return static_cast<Derived&>(*this); }
    float P(uint32_t offset) noexcept { return Owner().params[FirstParam + offset].GetValue(); }
    static uint32_t LastIndexOf(float plain) noexcept {
        // A plain value outside the stepped range (set directly) is clamped to the
        // table; NaN counts as 0.
        return plain > 0.0f ? uint32_t(std::min(plain, float(N - 1))) : 0u;
    }

    // Segment j from (t0, y0) to (t1, y1), t0 < t1, at d.
    float Segment(uint32_t j, float d, float t0, float t1, float y0, float y1, bool hasStart, float start) noexcept {
        const float w = tension[j];
        const float s = (d - t0) / (t1 - t0);
        const auto mode = int32_t(P(kTensionMode));
        if (mode == 1)
            return y0 + (y1 - y0) * SShape(w, s);
        if (mode != 0)
            return 0.0f;
        // Straight within 1e-4 of zero tension.
        if (std::fabs(w) < 0.0001f) {
            const float k = hasStart ? (pointY[j + 1] - start) * inverseWidth[j] : slope[j];
            return y0 + (d - t0) * k;
        }
        if (w >= kMaxTension)
            return y0;
        if (w <= -kMaxTension)
            return y1;
        const float denominator = shapeDenominator[j];
        float v = w < 0.0f ? y0 + (y1 - y0) * std::expm1(w * s) / denominator
                           : y1 + (y0 - y1) * std::expm1(-w * (1.0f - s)) / denominator;
        return std::clamp(v, std::min(y0, y1), std::max(y0, y1));
    }

    // Raised cosine 0..1 over s, sharpened by |w|; mirrored for w < 0.
    static float SShape(float w, float s) noexcept {
        // 1 / (e^1.5 - 1): p runs from 1 at w = 0 to about 1001 at |w| = 1000.
        constexpr float kC = 0.28721693f;
        constexpr float kPi = 3.1415927f;
        const float p = 1.0f + kC * (1000.0f * std::exp(0.0015f * std::fabs(w)) - 1000.0f);
        const float base = w >= 0.0f ? s : 1.0f - s;
        const float a = kPi * std::pow(std::max(base, 0.0f), p);
        const float u = a * a;
        // A/B approximates -0.5 cos(sqrt(u)) on 0..pi^2.
        const float A = 0.5f * u * ((14615.0f * u - 1075032.0f) * u + 18471600.0f) - 19625760.0f;
        const float B = ((127.0f * u + 16632.0f) * u + 1154160.0f) * u + 39251520.0f;
        const float F = w >= 0.0f ? 0.5f + A / B : 0.5f - A / B;
        return std::clamp(F, 0.0f, 1.0f);
    }
};

}  // namespace Quillon::dsp
