#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

// The channel loops of several units run side by side in SSE lanes: one
// channel of one unit to a lane, four lanes to a register, two registers at a
// time (their recursions overlap). The parts every such unit shares:
// - RunLaneGroups gathers the units' pending channels into groups and runs
//   each group through the unit's own lane loop;
// - TurnIn / TurnOut (SSE2) turn a chunk of four channels' frames into one
//   vector per frame and back;
// - RepeatsEarlierLane lets a path without SSE2 run each channel once.
// Only data moves here: every lane computes with the unit's own steps, so a
// channel gets exactly the samples it gets alone.
namespace Quillon::simd {

// `Lane` is an aggregate {Unit* unit, uint32_t channel}. Lanes are gathered in
// unit order, channel by channel, as long as the pending loops have the same
// length (`pendingFrames(unit)`; a unit with `pendingChannels(unit)` 0 has
// none). Groups of up to four lanes go to RunOneRegister(lanes, frames), of
// five to eight to RunTwoRegisters; the lanes past the gathered ones repeat
// the last one (a repeat computes the same samples again and writes them where
// its original writes them). Afterwards every unit's pending count is 0
// (`pendingChannels` gives it by reference).
template <class Lane, auto RunOneRegister, auto RunTwoRegisters, class Unit, class PendingChannels, class PendingFrames>
void RunLaneGroups(Unit* const* units, uint32_t count, PendingChannels pendingChannels,
                   PendingFrames pendingFrames) noexcept {
    Lane lanes[8];
    uint32_t filled = 0;
    uint32_t frames = 0;
    auto flush = [&]() {
        const uint32_t width = filled <= 4 ? 4 : 8;
        for (uint32_t l = filled; l < width; ++l)
            lanes[l] = lanes[filled - 1];
        if (width == 4)
            RunOneRegister(lanes, frames);
        else
            RunTwoRegisters(lanes, frames);
        filled = 0;
    };
    for (uint32_t u = 0; u < count; ++u) {
        Unit* unit = units[u];
        if (!unit || pendingChannels(*unit) == 0)
            continue;
        if (filled != 0 && pendingFrames(*unit) != frames)
            flush();
        frames = pendingFrames(*unit);
        for (uint32_t ch = 0; ch < pendingChannels(*unit); ++ch) {
            lanes[filled++] = {unit, ch};
            if (filled == 8)
                flush();
        }
    }
    if (filled != 0)
        flush();
    for (uint32_t u = 0; u < count; ++u)
        if (units[u])
            pendingChannels(*units[u]) = 0;
}

// Whether lane `l` repeats an earlier one (the same unit's same channel).
template <class Lane>
bool RepeatsEarlierLane(const Lane* lanes, uint32_t l) noexcept {
    const auto& [unit, channel] = lanes[l];
    for (uint32_t m = 0; m < l; ++m) {
        const auto& [otherUnit, otherChannel] = lanes[m];
        if (otherUnit == unit && otherChannel == channel)
            return true;
    }
    return false;
}

#if defined(__SSE2__)

// Frames start .. start + m - 1 of four channels, turned: frame j's four
// values (lane l from channel l) to the 16-byte aligned t + stride j.
inline void TurnIn(const float* const* channels, uint32_t start, uint32_t m, float* t, uint32_t stride) noexcept {
    const float* const* p = channels;
    uint32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        __m128 r0 = _mm_loadu_ps(p[0] + start + j), r1 = _mm_loadu_ps(p[1] + start + j);
        __m128 r2 = _mm_loadu_ps(p[2] + start + j), r3 = _mm_loadu_ps(p[3] + start + j);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_store_ps(t + stride * j, r0);
        _mm_store_ps(t + stride * (j + 1), r1);
        _mm_store_ps(t + stride * (j + 2), r2);
        _mm_store_ps(t + stride * (j + 3), r3);
    }
    for (; j < m; ++j)
        _mm_store_ps(t + stride * j, _mm_setr_ps(p[0][start + j], p[1][start + j], p[2][start + j], p[3][start + j]));
}

// Back: m frames of four lanes (frame j at the 16-byte aligned y + 4 j) to
// frames start .. start + m - 1 of four channels, lane l to channel l. A
// repeated lane writes what its original writes.
inline void TurnOut(const float* y, uint32_t m, float* const* channels, uint32_t start) noexcept {
    float* const* o = channels;
    uint32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        __m128 r0 = _mm_load_ps(y + 4 * j), r1 = _mm_load_ps(y + 4 * j + 4);
        __m128 r2 = _mm_load_ps(y + 4 * j + 8), r3 = _mm_load_ps(y + 4 * j + 12);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(o[0] + start + j, r0);
        _mm_storeu_ps(o[1] + start + j, r1);
        _mm_storeu_ps(o[2] + start + j, r2);
        _mm_storeu_ps(o[3] + start + j, r3);
    }
    for (; j < m; ++j)
        for (uint32_t l = 0; l < 4; ++l)
            o[l][start + j] = y[4 * j + l];
}

#endif

}  // namespace Quillon::simd
