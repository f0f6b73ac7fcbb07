// The editor feedback lists: capacity, the overflow message, hand-out.
#include <gtest/gtest.h>

#include <string>

#include "processorsdk/tools/OutputPacketManager.h"
#include "tests/samples/SampleTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using Manager = OutputPacketManager<kMaxOutputValuePackets, kMaxOutputBlobPackets>;

constexpr const char* kOverflowLine = "OutputPacketManager buffer full : processorsdk/tools/OutputPacketManager.h45";

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The 129th value packet (and the 21st blob) of one fetch interval is dropped;
// the first ones are handed out unchanged, in order. The push only counts the
// drop; the line is logged when the list is handed out, once per drop.
TEST(OutputPacketManager, PacketPastCapacityIsDroppedAndLoggedAtHandOut) {
    const struct {
        const char* list;
        uint32_t capacity;
        bool (*push)(Manager&, uint32_t);
        uint64_t (*take)(Manager&, uint32_t& lastId);
    } cases[] = {
        {"values", kMaxOutputValuePackets, [](Manager& m, uint32_t i) { return m.PushValue(i, float(i) * 0.5f); },
         [](Manager& m, uint32_t& last) {
             const auto s = m.TakeValuePackets();
             for (uint64_t i = 0; i < s.count; ++i) {
                 EXPECT_EQ(s.data[i].id, i);
                 EXPECT_EQ(s.data[i].reserved, 0u);
                 EXPECT_EQ(s.data[i].value, float(i) * 0.5f);
             }
             last = s.count ? s.data[s.count - 1].id : 0;
             return s.count;
         }},
        {"blobs", kMaxOutputBlobPackets, [](Manager& m, uint32_t i) { return m.PushBlob(i, i + 1, &m); },
         [](Manager& m, uint32_t& last) {
             const auto s = m.TakeBlobPackets();
             for (uint64_t i = 0; i < s.count; ++i) {
                 EXPECT_EQ(s.data[i].id, i);
                 EXPECT_EQ(s.data[i].size, i + 1);
                 EXPECT_EQ(s.data[i].data, &m);
             }
             last = s.count ? s.data[s.count - 1].id : 0;
             return s.count;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        test::LogCapture log;
        Manager m;
        for (uint32_t i = 0; i < c.capacity; ++i)
            ASSERT_TRUE(c.push(m, i));
        EXPECT_FALSE(c.push(m, c.capacity)) << "one past the capacity";
        EXPECT_FALSE(c.push(m, c.capacity + 1));
        EXPECT_EQ(m.UnreportedDrops(), 2u);
        EXPECT_EQ(Occurrences(log.Text(), "buffer full"), 0u) << "nothing logged while pushing";

        uint32_t last = 0;
        EXPECT_EQ(c.take(m, last), c.capacity);
        EXPECT_EQ(last, c.capacity - 1);
        EXPECT_EQ(Occurrences(log.Text(), kOverflowLine), 2u) << log.Text();
        EXPECT_EQ(m.UnreportedDrops(), 0u);

        // The next interval starts empty and has its full capacity again.
        EXPECT_EQ(c.take(m, last), 0u);
        EXPECT_TRUE(c.push(m, 0));
        EXPECT_EQ(Occurrences(log.Text(), kOverflowLine), 2u);
    }
}

// A host that rarely fetches gets a bounded report: the per-packet lines up to
// the limit, then one line with the rest.
TEST(OutputPacketManager, ManyDropsAreSummedUpPastTheLimit) {
    test::LogCapture log;
    Manager m;
    for (uint32_t i = 0; i < kMaxOutputValuePackets + Manager::kMaxReportedDrops + 5; ++i)
        m.PushValue(i, 0.0f);
    m.TakeValuePackets();
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, kOverflowLine), Manager::kMaxReportedDrops + 1);
    EXPECT_NE(text.find("(5 more packets dropped)"), std::string::npos);
}

// The hand-out gives null for an empty list; pushing (also into a full list)
// never allocates, so the audio thread may push.
TEST(OutputPacketManager, EmptyListIsNullAndPushesDoNotAllocate) {
    Manager m;
    const auto values = m.TakeValuePackets();
    EXPECT_EQ(values.data, nullptr);
    EXPECT_EQ(values.count, 0u);
    EXPECT_EQ(m.TakeBlobPackets().data, nullptr);

    test::ScopedAllocationCounter counter;
    for (uint32_t i = 0; i < 2 * kMaxOutputValuePackets; ++i) {
        m.PushValue(i, 1.0f);
        m.PushBlob(i, 4, &m);
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
