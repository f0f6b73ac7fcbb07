// The exchange of normalised values between host threads and the tree's
// thread: reads see the last write at once, an application hands over the
// newest value with the halves seen since the last one, and a write that
// arrives while its id is applied stays pending for the next application;
// the ids the owner names are applied before the others.
#include <gtest/gtest.h>

#include <vector>

#include "processor/HostParameterExchange.h"
#include "tests/support/AllocationCounter.h"

namespace {

using Quillon::Processor::HostParameterExchange;
using Exchange = HostParameterExchange<200>;

struct Applied {
    uint32_t id;
    float value;
    bool sawLow;
    bool sawHigh;
    bool operator==(const Applied&) const = default;
};

std::vector<Applied> ApplyAll(Exchange& e) {
    std::vector<Applied> out;
    e.Apply([&](const Exchange::Write& w) {
        out.push_back({w.id, w.value, w.sawLow, w.sawHigh});
        e.Publish(w.id, w.value);
    });
    return out;
}

TEST(HostParameterExchange, ReadsTheLastWriteAndAppliesTheNewestWithTheHalvesSeen) {
    Exchange e;
    e.Publish(3, 0.75f);
    EXPECT_EQ(e.Read(3), 0.75f) << "the value in force";
    e.Post(3, 1.0f);
    e.Post(3, 0.0f);
    e.Post(130, 0.5f);
    EXPECT_EQ(e.Read(3), 0.0f) << "the last write, before it is applied";
    EXPECT_TRUE(e.HasPending());
    EXPECT_EQ(ApplyAll(e), (std::vector<Applied>{{3, 0.0f, true, true}, {130, 0.5f, false, true}}));
    EXPECT_FALSE(e.HasPending());
    EXPECT_EQ(e.Read(3), 0.0f);
    EXPECT_TRUE(ApplyAll(e).empty()) << "each write once";

    e.Post(3, 0.25f);
    EXPECT_EQ(ApplyAll(e), (std::vector<Applied>{{3, 0.25f, true, false}})) << "the halves start afresh";
    EXPECT_EQ(e.Read(199), 0.0f);
    e.Post(200, 1.0f);  // beyond the ids: ignored
    EXPECT_FALSE(e.HasPending());
}

TEST(HostParameterExchange, AWriteDuringItsApplicationIsKeptForTheNext) {
    Exchange e;
    e.Post(64, 0.2f);
    std::vector<float> seen;
    e.Apply([&](const Exchange::Write& w) {
        seen.push_back(w.value);
        e.Post(64, 0.9f);  // a host thread writes while the tree applies 0.2
        e.Publish(w.id, w.value);
    });
    EXPECT_EQ(seen, std::vector<float>{0.2f});
    EXPECT_EQ(e.Read(64), 0.9f) << "the newer write still reads back";
    EXPECT_EQ(ApplyAll(e), (std::vector<Applied>{{64, 0.9f, true, true}})) << "and is applied next";
}

// The ids the owner names go first, from the highest down (a record before
// the lower ids it passes its value on to), then the others in id order.
TEST(HostParameterExchange, NamedIdsApplyFirstFromTheHighestDownThenTheOthersInIdOrder) {
    Exchange e;
    for (const uint32_t id : {150u, 5u, 199u, 64u, 3u, 130u, 70u})
        e.Post(id, 0.5f);
    std::vector<uint32_t> order;
    const uint32_t n = e.Apply(
        [&](const Exchange::Write& w) {
            order.push_back(w.id);
            e.Publish(w.id, w.value);
        },
        [](uint32_t id) { return id == 64 || id == 130 || id == 150; });
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(order, (std::vector<uint32_t>{150, 130, 64, 3, 5, 70, 199}));
    EXPECT_FALSE(e.HasPending());
}

TEST(HostParameterExchange, ApplyingAllocatesNothing) {
    Exchange e;
    for (uint32_t id = 0; id < 200; id += 7)
        e.Post(id, 0.5f);
    Quillon::test::ScopedAllocationCounter counter;
    uint32_t n = e.Apply([&](const Exchange::Write& w) { e.Publish(w.id, w.value); });
    n += e.Apply([](const Exchange::Write&) {});
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(n, 29u);
}

}  // namespace
