#include "synth/PolyBlepWaveShaper.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "synth/PolyBlepKernels.h"

namespace Quillon::dsp::polyblep {

// Inputs a render path reads; a path is only chosen when its inputs exist.
struct ShaperInputs {
    enum : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kWidth, kResetFrom, kCount };
    const float* p[kCount] = {};
    float firstIncrement = 0.0f;  // the block's increment when FM is off
};

namespace {

// Narrowest triangle width: keeps the slopes 2 / w and -2 / (1 - w) finite.
constexpr float kMinTriangleWidth = 0.001f;
constexpr float kMaxTriangleWidth = 0.999f;
// Up to this increment magnitude a frame lies within two samples of at most
// one side of an event (4 x 0.25 = 1 cycle), so one residual per event is enough.
constexpr float kOneSidedIncrement = 0.25f;

// Per-lane description of a waveform: its naive value and slope, and its own
// events (phase, value step and slope step along increasing phase).
template <class O, Shape kShape>
struct ShapeLanes;

template <class O>
struct ShapeLanes<O, Shape::kSaw> {
    using V = typename O::V;
    static constexpr int kEvents = 1;
    static constexpr bool kValueSteps = true;
    static constexpr bool kSlopeSteps = false;

    template <class W>
    static ShapeLanes Constant(const W&) noexcept {
        return {};
    }
    static ShapeLanes FromInput(V) noexcept { return {}; }
    V Value(V phi) const noexcept { return O::Sub(O::Add(phi, phi), O::Set1(1.0f)); }
    V Slope(V) const noexcept { return O::Set1(2.0f); }
    V EventPhase(int) const noexcept { return O::Set1(0.0f); }
    static constexpr float ValueStep(int) noexcept { return -2.0f; }
    V SlopeStep(int) const noexcept { return O::Set1(0.0f); }
};

template <class O>
struct ShapeLanes<O, Shape::kPulse> {
    using V = typename O::V;
    static constexpr int kEvents = 2;
    static constexpr bool kValueSteps = true;
    static constexpr bool kSlopeSteps = false;
    V w;

    template <class W>
    static ShapeLanes Constant(const W& width) noexcept {
        return {O::Set1(width.w)};
    }
    static ShapeLanes FromInput(V raw) noexcept { return {Clamp<O>(raw, 0.0f, 1.0f)}; }
    V Value(V phi) const noexcept { return O::Select(O::Lt(phi, w), O::Set1(1.0f), O::Set1(-1.0f)); }
    V Slope(V) const noexcept { return O::Set1(0.0f); }
    V EventPhase(int j) const noexcept { return j == 0 ? O::Set1(0.0f) : w; }
    static constexpr float ValueStep(int j) noexcept { return j == 0 ? 2.0f : -2.0f; }
    V SlopeStep(int) const noexcept { return O::Set1(0.0f); }
};

template <class O>
struct ShapeLanes<O, Shape::kTriangle> {
    using V = typename O::V;
    static constexpr int kEvents = 2;
    static constexpr bool kValueSteps = false;
    static constexpr bool kSlopeSteps = true;
    V w, rise, fall, intercept, cornerStep;

    template <class W>
    static ShapeLanes Constant(const W& width) noexcept {
        return {O::Set1(width.w), O::Set1(width.rise), O::Set1(width.fall), O::Set1(width.intercept),
                O::Set1(width.cornerStep)};
    }
    static ShapeLanes FromInput(V raw) noexcept {
        const V w = Clamp<O>(Wrap<O>(raw), kMinTriangleWidth, kMaxTriangleWidth);
        const V one = O::Set1(1.0f);
        const V inverseW = O::Div(one, w);
        const V inverseRest = O::Div(one, O::Sub(one, w));
        const V two = O::Set1(2.0f);
        return {w, O::Mul(two, inverseW), O::Mul(O::Set1(-2.0f), inverseRest), O::Mul(O::Add(one, w), inverseRest),
                O::Mul(O::Mul(two, inverseW), inverseRest)};
    }
    V Value(V phi) const noexcept {
        return O::Select(O::Lt(phi, w), O::Sub(O::Mul(rise, phi), O::Set1(1.0f)), O::Add(O::Mul(fall, phi), intercept));
    }
    V Slope(V phi) const noexcept { return O::Select(O::Lt(phi, w), rise, fall); }
    V EventPhase(int j) const noexcept { return j == 0 ? O::Set1(0.0f) : w; }
    static constexpr float ValueStep(int) noexcept { return 0.0f; }
    V SlopeStep(int j) const noexcept { return j == 0 ? cornerStep : O::Sub(O::Set1(0.0f), cornerStep); }
};

// Naive value plus the residuals of the waveform's own events (free running).
// a = |increment| and ra = 1 / a per lane (a = 0 gives no residual). One-sided:
// only the nearer side of each event can be within two samples (a <= 0.25).
template <class O, Shape kShape, bool kOneSided>
typename O::V FreeGroup(typename O::V phi, typename O::V a, typename O::V ra, const ShapeLanes<O, kShape>& s) noexcept {
    using L = ShapeLanes<O, kShape>;
    using V = typename O::V;
    const V one = O::Set1(1.0f);
    const V two = O::Set1(2.0f);
    const V halfA = O::Mul(a, O::Set1(0.5f));
    V out = s.Value(phi);
    for (int j = 0; j < L::kEvents; ++j) {
        const V u = Wrap<O>(O::Sub(phi, s.EventPhase(j)));  // phase past the event
        const V rest = O::Sub(one, u);                      // phase to its next crossing
        if constexpr (kOneSided) {
            const V x = O::Mul(O::Min(u, rest), ra);
            const auto near = O::Lt(x, two);
            if (!AnyLane(near))
                continue;
            if constexpr (L::kValueSteps) {
                // After the step +(J/2) P, before it -(J/2) P.
                const float halfStep = 0.5f * L::ValueStep(j);
                const V sign = O::Select(O::Lt(u, O::Set1(0.5f)), O::Set1(halfStep), O::Set1(-halfStep));
                out = O::Add(out, Masked<O>(near, O::Mul(sign, PolyBlepResidual<O>(x))));
            }
            if constexpr (L::kSlopeSteps)
                out = O::Add(out, Masked<O>(near, O::Mul(O::Mul(s.SlopeStep(j), halfA), PolyBlampResidual<O>(x))));
        } else {
            const V xAfter = O::Mul(u, ra);
            const V xBefore = O::Mul(rest, ra);
            const auto after = O::Lt(xAfter, two);
            const auto before = O::Lt(xBefore, two);
            if (!AnyLane(MaskOr(after, before)))
                continue;
            if constexpr (L::kValueSteps) {
                const V halfStep = O::Set1(0.5f * L::ValueStep(j));
                const V terms = O::Sub(Masked<O>(after, PolyBlepResidual<O>(xAfter)),
                                       Masked<O>(before, PolyBlepResidual<O>(xBefore)));
                out = O::Add(out, O::Mul(halfStep, terms));
            }
            if constexpr (L::kSlopeSteps) {
                const V terms = O::Add(Masked<O>(after, PolyBlampResidual<O>(xAfter)),
                                       Masked<O>(before, PolyBlampResidual<O>(xBefore)));
                out = O::Add(out, O::Mul(O::Mul(s.SlopeStep(j), halfA), terms));
            }
        }
    }
    return out;
}

// One residual pair (value step `halfStep` x 2 in time, slope step
// `halfSlope` x 2 per sample) at distance x where the mask is set.
template <class O, class L>
typename O::V EventTerm(typename O::M m, typename O::V x, typename O::V signedHalfStep,
                        typename O::V halfSlope) noexcept {
    using V = typename O::V;
    V term = O::Set1(0.0f);
    if (!AnyLane(m))
        return term;
    if constexpr (L::kValueSteps)
        term = O::Mul(signedHalfStep, PolyBlepResidual<O>(x));
    if constexpr (L::kSlopeSteps)
        term = O::Add(term, O::Mul(halfSlope, PolyBlampResidual<O>(x)));
    return Masked<O>(m, term);
}

// Hard-sync slave frame group near a reset: f = samples until the next reset
// (input 3), g = since the last (input 4), W = phase reached at the last reset,
// h = restart phase. Every step is measured along the direction of travel;
// v(p) is the value just above phase p, so an own event that coincides with a
// reset is counted once, on the side that matches v.
template <class O, Shape kShape>
typename O::V SlaveGroup(typename O::V phi, typename O::V inc, typename O::V f, typename O::V g,
                         typename O::V resetFrom, typename O::V h, const ShapeLanes<O, kShape>& s) noexcept {
    using L = ShapeLanes<O, kShape>;
    using V = typename O::V;
    const V zero = O::Set1(0.0f);
    const V one = O::Set1(1.0f);
    const V two = O::Set1(2.0f);
    const V half = O::Set1(0.5f);
    const V a = O::Abs(inc);
    const V ra = O::Div(one, a);  // infinite at a zero increment: every own-event test fails
    const auto up = O::Gt(inc, zero);
    const auto resetAhead = O::Lt(f, two);
    const auto resetBehind = O::Lt(g, two);
    const V vh = s.Value(h);

    // The reset itself: value step v(h) - v(E) ahead, v(h) - v(W) behind.
    const V travelEnd = O::Add(phi, O::Mul(inc, f));  // unwrapped phase at the next reset
    const V nextReset = Wrap<O>(travelEnd);           // E
    V out = s.Value(phi);
    const bool anyAhead = AnyLane(resetAhead), anyBehind = AnyLane(resetBehind);
    if (anyAhead) {
        const V step = O::Mul(O::Sub(s.Value(nextReset), vh), half);
        out = O::Add(out, Masked<O>(resetAhead, O::Mul(step, PolyBlepResidual<O>(f))));
    }
    if (anyBehind) {
        const V step = O::Mul(O::Sub(vh, s.Value(resetFrom)), half);
        out = O::Add(out, Masked<O>(resetBehind, O::Mul(step, PolyBlepResidual<O>(g))));
    }
    if constexpr (L::kSlopeSteps) {
        const V slopeH = s.Slope(h);
        const V halfInc = O::Mul(inc, half);
        if (anyAhead) {
            const V slope = O::Mul(O::Sub(slopeH, s.Slope(nextReset)), halfInc);
            out = O::Add(out, Masked<O>(resetAhead, O::Mul(slope, PolyBlampResidual<O>(f))));
        }
        if (anyBehind) {
            const V slope = O::Mul(O::Sub(slopeH, s.Slope(resetFrom)), halfInc);
            out = O::Add(out, Masked<O>(resetBehind, O::Mul(slope, PolyBlampResidual<O>(g))));
        }
    }

    // Phase travelled since the reset (0 at the restart itself).
    const V travelled = O::Select(up, O::Add(O::Sub(phi, h), Masked<O>(O::Lt(phi, h), one)),
                                  O::Add(O::Sub(h, phi), Masked<O>(O::Gt(phi, h), one)));
    const V halfA = O::Mul(a, half);
    for (int j = 0; j < L::kEvents; ++j) {
        const V p = s.EventPhase(j);
        const float step = L::ValueStep(j);
        const V halfStep = O::Select(up, O::Set1(0.5f * step), O::Set1(-0.5f * step));  // in time
        const V halfSlope = O::Mul(s.SlopeStep(j), halfA);
        const V u = Wrap<O>(O::Sub(phi, p));
        const V ahead = O::Select(up, O::Sub(one, u), u);   // phase to the next crossing, (0, 1] going up
        const V behind = O::Select(up, u, O::Sub(one, u));  // phase since the last crossing

        // Crossings of p on the way to the reset: p + n in (phi, end] going up,
        // in (end, phi] going down (v takes the value above p).
        const V crossingsUp = O::Sub(O::Floor(O::Sub(travelEnd, p)), O::Floor(O::Sub(phi, p)));
        const V crossingsDown = O::Sub(O::Floor(O::Sub(phi, p)), O::Floor(O::Sub(travelEnd, p)));
        const auto crossedFirst = O::Ge(O::Select(up, crossingsUp, crossingsDown), one);
        // Before the event: its next crossing, unless the coming reset is first.
        const V xAhead = O::Mul(ahead, ra);
        const auto nearAhead = O::Lt(xAhead, two);
        const auto mAhead = MaskOr(MaskAndNot(nearAhead, resetAhead), O::And(nearAhead, crossedFirst));
        out = O::Sub(out, EventTerm<O, L>(mAhead, xAhead, halfStep, O::Sub(zero, halfSlope)));
        // Before the event: its first crossing after the coming reset.
        const V wrappedH = Wrap<O>(O::Sub(h, p));
        const V fromRestart = O::Select(up, O::Sub(one, wrappedH), wrappedH);  // restart to the crossing
        const V xFirst = O::Add(f, O::Mul(fromRestart, ra));
        out = O::Sub(
            out, EventTerm<O, L>(O::And(resetAhead, O::Lt(xFirst, two)), xFirst, halfStep, O::Sub(zero, halfSlope)));
        // After the event: its last crossing, unless the last reset came after it.
        const auto crossedSince = O::Le(fromRestart, travelled);
        const V xBehind = O::Mul(O::Select(resetBehind, O::Sub(travelled, fromRestart), behind), ra);
        const auto nearBehind = O::Lt(xBehind, two);
        const auto mBehind = MaskOr(MaskAndNot(nearBehind, resetBehind), O::And(nearBehind, crossedSince));
        out = O::Add(out, EventTerm<O, L>(mBehind, xBehind, halfStep, halfSlope));
        // Its last crossing before the last reset.
        const V wrappedW = Wrap<O>(O::Sub(resetFrom, p));
        const V back = O::Select(up, wrappedW, O::Sub(one, wrappedW));
        const V xLast = O::Mul(O::Add(back, travelled), ra);
        out = O::Add(out, EventTerm<O, L>(O::And(resetBehind, O::Lt(xLast, two)), xLast, halfStep, halfSlope));
    }
    return Clamp<O>(out, -1.0f, 1.0f);
}

// Calls group(pointers, k) for every four-frame group of `frames` frames and
// stores the lanes it returns in out[k..k+3]. The last, partial group reads
// copies of the remaining frames (padded with the last one) and writes only
// those frames.
template <class O, class Group>
void ForEachGroup(const ShaperInputs& in, float* out, uint32_t frames, Group&& group) noexcept {
    const uint32_t whole = frames & ~3u;
    for (uint32_t k = 0; k < whole; k += 4)
        O::Store(out + k, group(in, k));
    const uint32_t rest = frames - whole;
    if (rest == 0)
        return;
    alignas(16) float copies[ShaperInputs::kCount][4];
    ShaperInputs tail;
    for (uint32_t c = 0; c < ShaperInputs::kCount; ++c) {
        if (!in.p[c])
            continue;
        for (uint32_t i = 0; i < 4; ++i)
            copies[c][i] = in.p[c][whole + std::min(i, rest - 1)];
        tail.p[c] = copies[c];
    }
    alignas(16) float result[4];
    O::Store(result, group(tail, 0));
    std::copy_n(result, rest, out + whole);
}

const float* InputOrNull(const ProcessContext& c, uint32_t index) noexcept {
    return index < c.numInputs && c.inputs ? c.inputs[index] : nullptr;
}

}  // namespace

template <Shape kShape>
typename WaveShaper<kShape>::Width WaveShaper<kShape>::Width::Make(float value) noexcept {
    Width r;
    if constexpr (kShape == Shape::kTriangle) {
        // The slopes need a width inside (0, 1); NaN lands on the upper limit.
        const float w = std::fmax(std::fmin(value, kMaxTriangleWidth), kMinTriangleWidth);
        r.w = w;
        r.rise = 2.0f / w;
        r.fall = -2.0f / (1.0f - w);
        r.intercept = (1.0f + w) / (1.0f - w);
        r.cornerStep = 2.0f / (w * (1.0f - w));
    } else {
        r.w = std::fmax(std::fmin(value, 1.0f), 0.0f);
    }
    return r;
}

template <Shape kShape>
WaveShaper<kShape>::WaveShaper(const std::string& name, uint32_t numInputs, std::vector<ModuleParam>&& params)
    : UnitModule(name, numInputs, 1, std::move(params)) {}

template <Shape kShape>
void WaveShaper<kShape>::ReadParameters(const ParameterIds& ids) noexcept {
    if (!AnyParameterChanged())
        return;
    auto on = [&](uint32_t id) { return GetParameterValue(id) >= 0.5f; };
    if (IsParameterChanged(ids.on)) {
        running = on(ids.on);
        resetFrom = nextReset = 0.0f;
    }
    if (IsParameterChanged(ids.slave)) {
        slave = on(ids.slave);
        resetFrom = nextReset = 0.0f;
    }
    if (IsParameterChanged(ids.antiAliasing))
        antiAliasing = on(ids.antiAliasing);
    if (IsParameterChanged(ids.frequencyModulation))
        frequencyModulation = on(ids.frequencyModulation);
    if (IsParameterChanged(ids.syncPhase))
        syncPhase = Wrap(GetParameterValue(ids.syncPhase));
    if (ids.width != kNone && IsParameterChanged(ids.width))
        width = Width::Make(GetParameterValue(ids.width));
    if (ids.widthModulation != kNone && IsParameterChanged(ids.widthModulation))
        pulseWidthModulation = on(ids.widthModulation);
}

template <Shape kShape>
void WaveShaper<kShape>::DoInit(uint32_t blockSize, float /*sampleRate*/) {
    padded = std::max(PaddedBlockSize(blockSize), 4u);
    resetFromAt.assign(padded, 0.0f);
}

template <Shape kShape>
void WaveShaper<kShape>::DoReset(bool /*hard*/) {
    resetFrom = nextReset = 0.0f;
    std::fill(resetFromAt.begin(), resetFromAt.end(), 0.0f);
}

template <Shape kShape>
bool WaveShaper<kShape>::Process(const ProcessContext& context) {
    const uint32_t frames = context.numFrames;
    float* out = context.numOutputs > 0 && context.outputs ? context.outputs[0] : nullptr;
    if (!out)
        return true;
    ShaperInputs in;
    for (uint32_t c = 0; c < ShaperInputs::kResetFrom; ++c)
        in.p[c] = InputOrNull(context, c);
    // Not running, nothing to shape, or not initialised (no buffers yet): silence.
    if (!running || !in.p[ShaperInputs::kPhase] || frames == 0 || resetFromAt.empty()) {
        std::fill_n(out, frames, 0.0f);
        return true;
    }
    if (!pulseWidthModulation || kShape == Shape::kSaw)
        in.p[ShaperInputs::kWidth] = nullptr;
    if (!antiAliasing || !in.p[ShaperInputs::kIncrement]) {
        RenderNaive(in, out, frames);
        return true;
    }
    in.firstIncrement = in.p[ShaperInputs::kIncrement][0];
    if (slave && in.p[ShaperInputs::kEventFlag] && in.p[ShaperInputs::kUntilNext] && in.p[ShaperInputs::kSinceLast])
        RenderSlave(in, out, frames);
    else
        RenderFree(in, out, frames);
    return true;
}

template <Shape kShape>
void WaveShaper<kShape>::RenderNaive(const ShaperInputs& in, float* out, uint32_t frames) noexcept {
    using O = simd::NativeOps;
    using L = ShapeLanes<O, kShape>;
    const L constant = L::Constant(width);
    ForEachGroup<O>(in, out, frames, [&](const ShaperInputs& ptr, uint32_t k) {
        const auto phi = O::Load(ptr.p[ShaperInputs::kPhase] + k);
        const float* w = ptr.p[ShaperInputs::kWidth];
        return (w ? L::FromInput(O::Load(w + k)) : constant).Value(phi);
    });
}

template <Shape kShape>
void WaveShaper<kShape>::RenderFree(const ShaperInputs& in, float* out, uint32_t frames) noexcept {
    using O = simd::NativeOps;
    using L = ShapeLanes<O, kShape>;
    const L constant = L::Constant(width);
    if (!frequencyModulation) {
        const float c = std::fabs(in.firstIncrement);
        const auto a = O::Set1(c);
        // A zero increment: an infinite reciprocal fails every distance test.
        const auto ra = O::Set1(c > 0.0f ? 1.0f / c : INFINITY);
        auto render = [&](auto oneSided) {
            ForEachGroup<O>(in, out, frames, [&](const ShaperInputs& ptr, uint32_t k) {
                const auto phi = O::Load(ptr.p[ShaperInputs::kPhase] + k);
                const float* w = ptr.p[ShaperInputs::kWidth];
                return FreeGroup<O, kShape, decltype(oneSided)::value>(phi, a, ra,
                                                                       w ? L::FromInput(O::Load(w + k)) : constant);
            });
        };
        if (c <= kOneSidedIncrement)
            render(std::true_type{});
        else
            render(std::false_type{});
        return;
    }
    ForEachGroup<O>(in, out, frames, [&](const ShaperInputs& ptr, uint32_t k) {
        const auto phi = O::Load(ptr.p[ShaperInputs::kPhase] + k);
        const auto a = O::Abs(O::Load(ptr.p[ShaperInputs::kIncrement] + k));
        const auto ra = O::Div(O::Set1(1.0f), a);
        const float* w = ptr.p[ShaperInputs::kWidth];
        const L s = w ? L::FromInput(O::Load(w + k)) : constant;
        if (AllLanes(O::Le(a, O::Set1(kOneSidedIncrement))))
            return FreeGroup<O, kShape, true>(phi, a, ra, s);
        return FreeGroup<O, kShape, false>(phi, a, ra, s);
    });
}

template <Shape kShape>
void WaveShaper<kShape>::RenderSlave(const ShaperInputs& in, float* out, uint32_t frames) noexcept {
    using O = simd::NativeOps;
    using L = ShapeLanes<O, kShape>;
    const L constant = L::Constant(width);
    const float h = syncPhase < 0.0f ? 0.0f : syncPhase;
    const auto hLanes = O::Set1(h);
    const float c = in.firstIncrement;
    const auto cLanes = O::Set1(c);
    const auto aConstant = O::Set1(std::fabs(c));
    const auto raConstant = O::Set1(c != 0.0f ? 1.0f / std::fabs(c) : INFINITY);
    const auto two = O::Set1(2.0f);
    // Pieces of at most the padded block size (longer blocks than DoInit's).
    for (uint32_t start = 0; start < frames; start += padded) {
        const uint32_t n = std::min(padded, frames - start);
        ShaperInputs piece;
        for (uint32_t ch = 0; ch < ShaperInputs::kResetFrom; ++ch)
            piece.p[ch] = in.p[ch] ? in.p[ch] + start : nullptr;
        piece.p[ShaperInputs::kResetFrom] = resetFromAt.data();

        // Scalar pass: the phase reached at each reset (W) and the one the next
        // reset will interrupt (E), frame by frame.
        const float* phase = piece.p[ShaperInputs::kPhase];
        const float* inc = piece.p[ShaperInputs::kIncrement];
        const float* flag = piece.p[ShaperInputs::kEventFlag];
        const float* untilNext = piece.p[ShaperInputs::kUntilNext];
        float w = resetFrom, e = nextReset;
        for (uint32_t k = 0; k < n; ++k) {
            if (flag[k] != 0.0f)
                w = e;
            const float f = untilNext[k];
            if (f < 2.0f)
                e = Wrap(phase[k] + f * (frequencyModulation ? inc[k] : c));
            resetFromAt[k] = w;
        }
        resetFrom = w;
        nextReset = e;

        ForEachGroup<O>(piece, out + start, n, [&](const ShaperInputs& ptr, uint32_t k) {
            const auto phi = O::Load(ptr.p[ShaperInputs::kPhase] + k);
            const auto i = frequencyModulation ? O::Load(ptr.p[ShaperInputs::kIncrement] + k) : cLanes;
            const auto f = O::Load(ptr.p[ShaperInputs::kUntilNext] + k);
            const auto g = O::Load(ptr.p[ShaperInputs::kSinceLast] + k);
            const float* wp = ptr.p[ShaperInputs::kWidth];
            const L s = wp ? L::FromInput(O::Load(wp + k)) : constant;
            if (!AnyLane(MaskOr(O::Lt(f, two), O::Lt(g, two)))) {
                // No reset near: the free-running result, clamped like the rest of the path.
                const auto a = frequencyModulation ? O::Abs(i) : aConstant;
                const auto ra = frequencyModulation ? O::Div(O::Set1(1.0f), a) : raConstant;
                const auto free = AllLanes(O::Le(a, O::Set1(kOneSidedIncrement)))
                                      ? FreeGroup<O, kShape, true>(phi, a, ra, s)
                                      : FreeGroup<O, kShape, false>(phi, a, ra, s);
                return Clamp<O>(free, -1.0f, 1.0f);
            }
            return SlaveGroup<O, kShape>(phi, i, f, g, O::Load(ptr.p[ShaperInputs::kResetFrom] + k), hLanes, s);
        });
    }
}

template class WaveShaper<Shape::kSaw>;
template class WaveShaper<Shape::kPulse>;
template class WaveShaper<Shape::kTriangle>;

}  // namespace Quillon::dsp::polyblep
