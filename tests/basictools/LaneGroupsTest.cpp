// The lane grouping the side-by-side channel loops share: which channels go
// to a group, how a short group is padded, where a change of block length
// cuts, that nothing stays pending; and the turning of four channels' frames
// into one vector per frame and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "basictools/math/LaneGroups.h"

namespace Quillon::test {
namespace {

struct Unit {
    char name;
    uint32_t channels;
    uint32_t frames;
};

struct Lane {
    Unit* unit;
    uint32_t channel;
};

// Each group run as "<registers>:<frames>:" then unit name and channel per
// lane, with '*' after a lane that repeats an earlier one.
std::vector<std::string> groups;

template <uint32_t G>
void Record(const Lane* lanes, uint32_t frames) {
    std::string g = std::to_string(G) + ":" + std::to_string(frames) + ":";
    for (uint32_t l = 0; l < 4 * G; ++l) {
        g += lanes[l].unit->name + std::to_string(lanes[l].channel);
        if (simd::RepeatsEarlierLane(lanes, l))
            g += '*';
    }
    groups.push_back(g);
}

void RunGroups(std::vector<Unit*> units) {
    groups.clear();
    simd::RunLaneGroups<Lane, Record<1>, Record<2>>(
        units.data(), uint32_t(units.size()), [](Unit& u) -> uint32_t& { return u.channels; },
        [](const Unit& u) { return u.frames; });
    for (Unit* u : units)
        if (u) {
            EXPECT_EQ(u->channels, 0u) << u->name << " still pending";
        }
}

TEST(LaneGroups, ChannelsOfSeveralUnitsFillGroupsCutByBlockLengthAndPaddedWithTheLastLane) {
    Unit a{'a', 2, 64}, b{'b', 1, 64}, c{'c', 0, 64}, d{'d', 2, 32}, e{'e', 2, 32}, f{'f', 2, 32}, g{'g', 2, 32},
        h{'h', 1, 32};
    RunGroups({&a, nullptr, &b, &c, &d, &e, &f, &g, &h});
    EXPECT_EQ(groups, (std::vector<std::string>{"1:64:a0a1b0b0*", "2:32:d0d1e0e1f0f1g0g1", "1:32:h0h0*h0*h0*"}));

    // Four lanes take one register, five to seven two; nothing pending runs
    // nothing.
    Unit p{'p', 2, 16}, q{'q', 2, 16};
    RunGroups({&p, &q});
    EXPECT_EQ(groups, (std::vector<std::string>{"1:16:p0p1q0q1"}));
    Unit s{'s', 2, 16}, t{'t', 2, 16}, u{'u', 1, 16};
    RunGroups({&s, &t, &u});
    EXPECT_EQ(groups, (std::vector<std::string>{"2:16:s0s1t0t1u0u0*u0*u0*"}));
    RunGroups({&s, nullptr, &t});
    EXPECT_TRUE(groups.empty());
}

#if defined(__SSE2__)

TEST(LaneGroups, FramesTurnedIntoVectorsAndBackForAnyChunkLength) {
    constexpr uint32_t kStart = 5;
    std::vector<float> channels[4], back[4];
    for (uint32_t l = 0; l < 4; ++l) {
        channels[l].resize(kStart + 32);
        for (uint32_t i = 0; i < channels[l].size(); ++i)
            channels[l][i] = float(100 * l + i);
        back[l].assign(kStart + 32, -1.0f);
    }
    const float* in[4] = {channels[0].data(), channels[1].data(), channels[2].data(), channels[3].data()};
    float* out[4] = {back[0].data(), back[1].data(), back[2].data(), back[3].data()};
    for (const uint32_t m : {1u, 3u, 4u, 7u, 32u}) {
        // Every second vector: another stream would sit between.
        alignas(16) float turned[32 * 8];
        simd::TurnIn(in, kStart, m, turned, 8);
        for (uint32_t j = 0; j < m; ++j)
            for (uint32_t l = 0; l < 4; ++l)
                ASSERT_EQ(turned[8 * j + l], channels[l][kStart + j]) << m << " frames, frame " << j << " lane " << l;

        alignas(16) float packed[32 * 4];
        for (uint32_t j = 0; j < m; ++j)
            for (uint32_t l = 0; l < 4; ++l)
                packed[4 * j + l] = turned[8 * j + l];
        simd::TurnOut(packed, m, out, kStart);
        for (uint32_t l = 0; l < 4; ++l) {
            for (uint32_t i = 0; i < back[l].size(); ++i) {
                const bool written = i >= kStart && i < kStart + m;
                ASSERT_EQ(back[l][i], written ? channels[l][i] : -1.0f) << m << " frames, lane " << l << " at " << i;
            }
            std::fill(back[l].begin(), back[l].end(), -1.0f);
        }
    }
}

#endif

}  // namespace
}  // namespace Quillon::test
