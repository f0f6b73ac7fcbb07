#include "processor/RendererJobQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMaxItems = 36;
constexpr int kThreads = 4;

struct Token {
    int producer = -1;
    uint64_t sequence = 0;
};

// Four threads keep the queue full (36 tokens, all nodes in use), each taking a
// token and queueing it again under its own name. Every push finds a node;
// per consumer, the tokens of one producer come out in the order that producer
// queued them (what a linearizable FIFO guarantees); at the end every token is
// there exactly once and every node but the dummy is free.
TEST(RendererJobQueue, StaysFifoAndCompleteUnderContention) {
    constexpr int kRounds = 200000;
    Quillon::engine::RendererJobQueue<Token, kMaxItems> queue;
    ASSERT_TRUE(queue.IsQuiescentAndComplete());
    std::array<Token, kMaxItems> tokens;
    for (Token& t : tokens)
        ASSERT_TRUE(queue.Push(&t));

    std::atomic<int> failedPushes{0}, orderErrors{0};
    std::vector<std::thread> threads;
    for (int me = 0; me < kThreads; ++me) {
        threads.emplace_back([&, me] {
            std::array<uint64_t, kThreads> lastSeen{};
            uint64_t sequence = 0;
            for (int round = 0; round < kRounds;) {
                Token* t = queue.Pop();
                if (t == nullptr)
                    continue;  // all tokens are momentarily held by the others
                if (t->producer >= 0) {
                    if (t->sequence <= lastSeen[t->producer])
                        orderErrors.fetch_add(1);
                    lastSeen[t->producer] = t->sequence;
                }
                t->producer = me;
                t->sequence = ++sequence;
                if (!queue.Push(t))
                    failedPushes.fetch_add(1);
                ++round;
            }
        });
    }
    for (auto& th : threads)
        th.join();

    EXPECT_EQ(failedPushes.load(), 0);
    EXPECT_EQ(orderErrors.load(), 0);
    std::set<Token*> drained;
    while (Token* t = queue.Pop())
        drained.insert(t);
    EXPECT_EQ(drained.size(), kMaxItems);
    EXPECT_TRUE(queue.IsQuiescentAndComplete());
}

}  // namespace
