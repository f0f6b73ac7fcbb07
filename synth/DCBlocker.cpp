/*
 * Runs a recursive high-pass over audio channels by one of two routes sharing the same
 * coefficients and state. Process either filters at once or, when deferred, only records buffers
 * and frame count; RunPending later gathers such channels from several instances into lanes. A
 * deferred block must be run before the next Process call on that instance, which would overwrite
 * the record.
 */
#include "synth/DCBlocker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "basictools/math/LaneGroups.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace Quillon::dsp {

namespace {
constexpr uint32_t kLinearMapping = 1;
// A lower bound above zero keeps the division by the cutoff finite.
constexpr float kMinCutoffHz = 1.0f;
constexpr float kMaxCutoffHz = 20.0f;
}  // namespace

template <uint32_t N>
DCBlockerN<N>::DCBlockerN()
    : UnitModule("DCBlocker", N, N,
                 {ModuleParam("ConfCutoff", kLinearMapping, false, kMinCutoffHz, kMaxCutoffHz, 1.0f, 0.5f)}) {}

template <uint32_t N>
void DCBlockerN<N>::DoInit(uint32_t, float sampleRate) {
    // Kept because later cutoff changes recompute the coefficients without being given a rate.
    sampleRate_ = sampleRate;
    cutoff_ = GetParameterValue(kConfCutoff);
    UpdateCoefficients();
}

template <uint32_t N>
void DCBlockerN<N>::DoReset(bool) {
    state_.fill(0.0f);
}

template <uint32_t N>
bool DCBlockerN<N>::UpdateParameters(const ProcessContext&) {
    // The state is left alone, so a cutoff change does not restart the filter.
    if (IsParameterChanged(kConfCutoff)) {
        cutoff_ = GetParameterValue(kConfCutoff);
        UpdateCoefficients();
    }
    return true;
}

template <uint32_t N>
void DCBlockerN<N>::UpdateCoefficients() noexcept {
    // At 44100 Hz and 2 Hz, g is about 7018.7 and h about 0.00014246, giving b0 = 0.999858 and a1
    // = -0.999715.
    const double g = 2.0 * double(sampleRate_) / (2.0 * std::numbers::pi * double(cutoff_));
    const double h = 1.0 / (g + 1.0);
    const double b0 = g * h;
    const double a1 = (1.0 - g) * h;
    b0_.fill(float(b0));
    // The exact negative of b0 makes the gain at 0 Hz zero: for constant x the two feedforward
    // terms cancel and y decays to 0.
    b1_.fill(float(-b0));
    a1_.fill(float(a1));
}

template <uint32_t N>
bool DCBlockerN<N>::Process(const ProcessContext& context) {
    const uint32_t channels = std::min({N, context.numInputs, context.numOutputs});
    const float* in[kLanes] = {};
    float* out[kLanes] = {};
    for (uint32_t c = 0; c < channels; ++c) {
        in[c] = context.inputs[c];
        out[c] = context.outputs[c];
        // One null buffer skips the whole block, before any output or state is touched.
        if (!in[c] || !out[c])
            return true;
    }
    const uint32_t n = context.numFrames;
    // Zero channels must not be deferred, since a zero count means nothing is pending.
    if (defer_ && channels > 0) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Only pointers are kept, so the buffers must stay valid and the input unchanged until
            // the run.
            pendingIn_[c] = in[c];
            pendingOut_[c] = out[c];
        }
        pendingFrames_ = n;
        pendingChannels_ = channels;
        return true;
    }
    // The states live in locals for the loop; every lane is one channel.
    std::array<float, kLanes> s = state_;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float x = in[c][i];
            const float y = b0_[c] * x + s[c];
            // Needs this frame's y, so it must follow the output line.
            s[c] = b1_[c] * x - a1_[c] * y;
            out[c][i] = y;
        }
    }
    state_ = s;
    return true;
}

template <uint32_t N>
void DCBlockerN<N>::RunPending(DCBlockerN* const* blockers, uint32_t count) noexcept {
    // The channel count is passed by reference, the frame count by value.
    simd::RunLaneGroups<Lane, RunLanes<1>, RunLanes<2>>(
        blockers, count, [](DCBlockerN& d) -> uint32_t& { return d.pendingChannels_; },
        [](const DCBlockerN& d) { return d.pendingFrames_; });
}

#if defined(__SSE2__)

template <uint32_t N>
template <uint32_t G>
void DCBlockerN<N>::RunLanes(const Lane* lanes, uint32_t n) noexcept {
    constexpr uint32_t kGroupLanes = 4 * G;
    alignas(16) float b0[kGroupLanes], b1[kGroupLanes], a1[kGroupLanes], s[kGroupLanes];
    const float* in[kGroupLanes];
    float* out[kGroupLanes];
    for (uint32_t l = 0; l < kGroupLanes; ++l) {
        const DCBlockerN& d = *lanes[l].blocker;
        const uint32_t c = lanes[l].channel;
        b0[l] = d.b0_[c];
        b1[l] = d.b1_[c];
        a1[l] = d.a1_[c];
        s[l] = d.state_[c];
        in[l] = d.pendingIn_[c];
        out[l] = d.pendingOut_[c];
    }
    __m128 vb0[G], vb1[G], va1[G], vs[G];
    for (uint32_t g = 0; g < G; ++g) {
        vb0[g] = _mm_load_ps(b0 + 4 * g);
        vb1[g] = _mm_load_ps(b1 + 4 * g);
        va1[g] = _mm_load_ps(a1 + 4 * g);
        vs[g] = _mm_load_ps(s + 4 * g);
    }
    // In chunks: the inputs turned into one vector per frame and register,
    // the recursion frame by frame, the outputs turned back.
    constexpr uint32_t kChunk = 32;
    alignas(16) float x[G][kChunk * 4];
    for (uint32_t start = 0; start < n; start += kChunk) {
        // The last chunk may be short: 70 frames run as 32, 32 and 6.
        const uint32_t m = std::min(kChunk, n - start);
        // All registers are loaded before any output is written, so a padding lane repeating a
        // channel still reads unfiltered input when that channel works in place.
        for (uint32_t g = 0; g < G; ++g)
            simd::TurnIn(in + 4 * g, start, m, x[g], 4);
        for (uint32_t j = 0; j < m; ++j)
            for (uint32_t g = 0; g < G; ++g) {
                const __m128 xi = _mm_load_ps(x[g] + 4 * j);
                const __m128 y = _mm_add_ps(_mm_mul_ps(vb0[g], xi), vs[g]);
                vs[g] = _mm_sub_ps(_mm_mul_ps(vb1[g], xi), _mm_mul_ps(va1[g], y));
                // The output replaces the input in the chunk buffer, ready to be turned back.
                _mm_store_ps(x[g] + 4 * j, y);
            }
        for (uint32_t g = 0; g < G; ++g)
            simd::TurnOut(x[g], m, out + 4 * g, start);
    }
    for (uint32_t g = 0; g < G; ++g)
        _mm_store_ps(s + 4 * g, vs[g]);
    // Repeated lanes computed identical states, so storing one twice is harmless.
    for (uint32_t l = 0; l < kGroupLanes; ++l)
        lanes[l].blocker->state_[lanes[l].channel] = s[l];
}

#else

template <uint32_t N>
template <uint32_t G>
void DCBlockerN<N>::RunLanes(const Lane* lanes, uint32_t n) noexcept {
    // Without SSE2 each distinct channel runs the scalar loop alone.
    for (uint32_t l = 0; l < 4 * G; ++l) {
        // Running a repeat here would advance the channel's state a second time.
        if (simd::RepeatsEarlierLane(lanes, l))
            continue;
        DCBlockerN& d = *lanes[l].blocker;
        const uint32_t c = lanes[l].channel;
        float s = d.state_[c];
        for (uint32_t i = 0; i < n; ++i) {
            const float x = d.pendingIn_[c][i];
            const float y = d.b0_[c] * x + s;
            s = d.b1_[c] * x - d.a1_[c] * y;
            d.pendingOut_[c][i] = y;
        }
        d.state_[c] = s;
    }
}

#endif

// The header declares this instantiation extern; another N needs its own line here.
template class DCBlockerN<2>;

}  // namespace Quillon::dsp
