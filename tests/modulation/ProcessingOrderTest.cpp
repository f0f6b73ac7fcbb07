// Processing order of the modulators from their dependency matrix: small
// hand-worked graphs (one modulator into another, a chain, cycle groups and
// the member that runs last), and the ordering property on random
// graphs checked against an independent reachability computation.
#include "modulation/ProcessingOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

using Quillon::dsp::ProcessingOrder;

constexpr uint32_t kNodes = 25;  // the modulation scheduler's

// Dependency matrix of n nodes plus the root row; Depend(r, c): r runs after c.
struct Graph {
    explicit Graph(uint32_t nodes) : n(nodes), w(size_t(nodes + 1) * nodes, 0) {
        for (uint32_t c = 0; c < n; ++c)
            w[size_t(n) * n + c] = 1;
    }
    Graph& Depend(uint32_t r, uint32_t c) {
        w[size_t(r) * n + c] = 1;
        return *this;
    }
    bool Depends(uint32_t r, uint32_t c) const { return w[size_t(r) * n + c] != 0; }
    std::vector<uint32_t> Order() const {
        ProcessingOrder solver(n);
        std::vector<uint32_t> order;
        EXPECT_TRUE(solver.Compute(w.data(), order));
        return order;
    }
    uint32_t n;
    std::vector<uint8_t> w;
};

std::vector<uint32_t> Identity(uint32_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

// The identity order with the nodes of `segment` in place of the same nodes
// at their first position.
std::vector<uint32_t> IdentityWith(std::vector<uint32_t> segment) {
    std::vector<uint32_t> v;
    const uint32_t first = *std::min_element(segment.begin(), segment.end());
    for (uint32_t i = 0; i < kNodes; ++i) {
        if (i == first)
            v.insert(v.end(), segment.begin(), segment.end());
        else if (std::find(segment.begin(), segment.end(), i) == segment.end())
            v.push_back(i);
    }
    return v;
}

struct OrderCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> dependencies;  // {node, depends on}
    std::vector<uint32_t> expected;
};

class ModulatorOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ModulatorOrder, MatchesTheHandWorkedOrder) {
    Graph g(kNodes);
    for (const auto& [r, c] : GetParam().dependencies)
        g.Depend(r, c);
    EXPECT_EQ(g.Order(), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ModulatorOrder,
    ::testing::Values(OrderCase{"no modulator modulates another", {}, Identity(kNodes)},
                      // LFO 2 (node 6) modulates a parameter of LFO 1 (node 5).
                      OrderCase{"LFO2 into LFO1", {{5, 6}}, IdentityWith({6, 5})},
                      // 5 and 6 modulate each other and envelope 11 depends on 6: 6 has the
                      // outside dependent, so it is the seed and runs last in the group.
                      OrderCase{"cycle, dependent on 6", {{5, 6}, {6, 5}, {11, 6}}, Identity(kNodes)},
                      OrderCase{"cycle, dependent on 5", {{5, 6}, {6, 5}, {11, 5}}, IdentityWith({6, 5})},
                      OrderCase{"a self-modulating modulator keeps its place", {{9, 9}}, Identity(kNodes)},
                      OrderCase{"a chain runs from its end", {{5, 6}, {6, 7}}, IdentityWith({7, 6, 5})},
                      // A dependency of a group member outside the group runs before the
                      // whole group; with equal counts both members are seeds, ascending,
                      // and are emitted in reverse.
                      OrderCase{
                          "group with an outside dependency", {{5, 6}, {6, 5}, {6, 12}}, IdentityWith({12, 6, 5})},
                      // Three in a ring, 5 with two outside dependents: seed 5; walking from
                      // it finds 6 (5 depends on 6), then 7; emitted in reverse.
                      OrderCase{"ring of three", {{5, 6}, {6, 7}, {7, 5}, {11, 5}, {12, 5}}, IdentityWith({7, 6, 5})}));

TEST(ProcessingOrder, StopAbandonsTheComputation) {
    Graph g(kNodes);
    ProcessingOrder solver(kNodes);
    std::vector<uint32_t> order;
    EXPECT_FALSE(solver.Compute(g.w.data(), order, [] { return true; }));
    int asked = 0;
    EXPECT_TRUE(solver.Compute(g.w.data(), order, [&] { return ++asked < 0; }));
    EXPECT_GT(asked, 0);
    EXPECT_EQ(order, Identity(kNodes));
}

// Every node once; for every dependency between nodes that are not on a
// common cycle, the dependency first; repeated computations agree.
TEST(ProcessingOrder, RandomGraphsGiveValidOrders) {
    std::mt19937 random(1216u);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t n = 2 + uint32_t(random() % 30);
        const double density = (trial % 3 == 0 ? 0.02 : trial % 3 == 1 ? 0.08 : 0.25);
        std::bernoulli_distribution edge(density);
        Graph g(n);
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t c = 0; c < n; ++c)
                if (edge(random))
                    g.Depend(r, c);
        // Reachability (Floyd-Warshall) to tell which nodes share a cycle.
        std::vector<uint8_t> reach(size_t(n) * n);
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t c = 0; c < n; ++c)
                reach[r * n + c] = g.Depends(r, c);
        for (uint32_t k = 0; k < n; ++k)
            for (uint32_t r = 0; r < n; ++r)
                if (reach[r * n + k])
                    for (uint32_t c = 0; c < n; ++c)
                        reach[r * n + c] |= reach[k * n + c];
        const std::vector<uint32_t> order = g.Order();
        ASSERT_EQ(order.size(), n);
        std::vector<uint32_t> position(n, n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_LT(order[i], n);
            ASSERT_EQ(position[order[i]], n) << "node " << order[i] << " twice";
            position[order[i]] = i;
        }
        for (uint32_t r = 0; r < n; ++r) {
            for (uint32_t c = 0; c < n; ++c) {
                if (g.Depends(r, c) && !reach[c * n + r]) {
                    EXPECT_LT(position[c], position[r]) << "trial " << trial << ": " << r << " depends on " << c;
                }
            }
        }
        EXPECT_EQ(g.Order(), order);
    }
}

}  // namespace
