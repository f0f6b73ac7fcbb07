#include "dsp/framework/CommandQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace {

using Quillon::dsp::CommandQueue;

// Records the calls that commands make on it.
struct Recorder {
    std::vector<int> calls;
    int cancelled = 0;
    void Record(int value, std::shared_ptr<int> /*keepAlive*/) { calls.push_back(value); }
};

template <class Queue>
class CommandQueueCapacity : public ::testing::Test {};
using QueueTypes = ::testing::Types<CommandQueue<64, 12>, CommandQueue<328, 10>, CommandQueue<64, 10>>;
TYPED_TEST_SUITE(CommandQueueCapacity, QueueTypes);

// A ring sized at run time holds exactly the capacity asked for, wrapping
// around its end in order.
TEST(CommandQueue, CapacityChosenAtRunTime) {
    for (const uint64_t capacity : {uint64_t(1), uint64_t(3), uint64_t(37)}) {
        SCOPED_TRACE(capacity);
        CommandQueue<64, 10> queue(capacity);
        EXPECT_EQ(queue.GetCapacity(), capacity);
        std::vector<int> seen;
        int next = 0;
        for (int round = 0; round < 3; ++round) {
            for (uint64_t i = 0; i < capacity; ++i) {
                const int value = next++;
                ASSERT_TRUE(queue.Enqueue([&seen, value] { seen.push_back(value); }, [] {}));
            }
            EXPECT_FALSE(queue.Enqueue([] {}, [] {}));
            CommandQueue<64, 10>::Command c;
            while (queue.Dequeue(&c, 1) == 1)
                c(false);
        }
        ASSERT_EQ(seen.size(), size_t(next));
        for (int i = 0; i < next; ++i)
            EXPECT_EQ(seen[size_t(i)], i);
    }
}

// A full ring refuses the next command and nothing changes: no reference is
// kept, nothing runs, the queued commands come out unchanged; after one is
// taken, one more fits.
TYPED_TEST(CommandQueueCapacity, FullRingRefusesWithoutSideEffect) {
    constexpr int kCapacity = static_cast<int>(TypeParam::kCapacity);
    auto queue = std::make_unique<TypeParam>();
    Recorder recorder;
    auto token = std::make_shared<int>(0);

    for (int i = 0; i < kCapacity; ++i) {
        const bool queued = i % 2 == 0 ? queue->Enqueue(&recorder, &Recorder::Record, i, token)
                                       : queue->Enqueue([&recorder, i, token] { recorder.calls.push_back(i); },
                                                        [&recorder] { ++recorder.cancelled; });
        ASSERT_TRUE(queued) << i;
    }
    EXPECT_EQ(token.use_count(), 1 + kCapacity);

    EXPECT_FALSE(queue->Enqueue(&recorder, &Recorder::Record, 100, token));
    EXPECT_FALSE(
        queue->Enqueue([&recorder, token] { recorder.calls.push_back(101); }, [&recorder] { ++recorder.cancelled; }));
    EXPECT_EQ(token.use_count(), 1 + kCapacity);
    EXPECT_TRUE(recorder.calls.empty());

    typename TypeParam::Command taken;
    ASSERT_EQ(queue->Dequeue(&taken, 1), 1u);
    taken(false);
    EXPECT_TRUE(queue->Enqueue(&recorder, &Recorder::Record, kCapacity, token));
    EXPECT_FALSE(queue->Enqueue(&recorder, &Recorder::Record, 102, token));

    std::vector<typename TypeParam::Command> rest(kCapacity + 4);
    ASSERT_EQ(queue->Dequeue(rest.data(), rest.size()), static_cast<uint64_t>(kCapacity));
    for (int i = 0; i < kCapacity; ++i)
        rest[i](false);
    std::vector<int> expected;
    for (int i = 0; i <= kCapacity; ++i)
        expected.push_back(i);
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(recorder.cancelled, 0);
}

// Commands still queued when the ring goes are destroyed unrun (neither the
// job nor its cancel callable), and release what they hold; a taken command
// called with true only gives up.
TEST(CommandQueue, DestructionRunsNoQueuedCommand) {
    Recorder recorder;
    auto token = std::make_shared<int>(0);
    {
        CommandQueue<64, 12> queue;
        ASSERT_TRUE(queue.Enqueue(&recorder, &Recorder::Record, 1, token));
        ASSERT_TRUE(
            queue.Enqueue([&recorder, token] { recorder.calls.push_back(2); }, [&recorder] { ++recorder.cancelled; }));
        ASSERT_TRUE(queue.Enqueue(&recorder, &Recorder::Record, 3, token));
        ASSERT_TRUE(
            queue.Enqueue([&recorder, token] { recorder.calls.push_back(4); }, [&recorder] { ++recorder.cancelled; }));
        std::array<CommandQueue<64, 12>::Command, 2> taken;
        ASSERT_EQ(queue.Dequeue(taken.data(), 2), 2u);
        taken[0](true);
        taken[1](true);
        EXPECT_EQ(recorder.cancelled, 1);
        EXPECT_EQ(token.use_count(), 5);
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(recorder.cancelled, 1);
    EXPECT_EQ(token.use_count(), 1);
}

// Stored argument types are those the member function declares: a by-value
// parameter keeps a copy (converted at enqueue time), a reference parameter
// refers to the caller's object. The method may be inherited.
struct TargetBase {
    double byValue = 0;
    int byReference = 0;
    void Take(double value, const int& reference) {
        byValue = value;
        byReference = reference;
    }
};
struct Target : TargetBase {};

TEST(CommandQueue, ArgumentsAreStoredAsDeclared) {
    Target target;
    int source = 1;
    CommandQueue<64, 4> queue;
    ASSERT_TRUE(queue.Enqueue(&target, &Target::Take, 3, source));
    source = 2;
    CommandQueue<64, 4>::Command command;
    ASSERT_EQ(queue.Dequeue(&command, 1), 1u);
    command(false);
    EXPECT_EQ(target.byValue, 3.0);
    EXPECT_EQ(target.byReference, 2);
}

TEST(CommandQueue, EnqueueAndDequeueDoNotAllocate) {
    CommandQueue<64, 12> queue;
    Recorder recorder;
    recorder.calls.reserve(16);
    auto token = std::make_shared<int>(0);
    std::array<CommandQueue<64, 12>::Command, 12> taken;
    Quillon::test::ScopedAllocationCounter counter;
    for (int i = 0; i < 12; ++i)
        queue.Enqueue(&recorder, &Recorder::Record, i, token);
    const uint64_t n = queue.Dequeue(taken.data(), taken.size());
    for (uint64_t i = 0; i < n; ++i)
        taken[i](false);
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(recorder.calls.size(), 12u);
}

// A command that fills most of its 64 bytes, so that a torn entry would show
// in its checksum.
struct Payload {
    uint64_t sequence = 0;
    std::array<uint64_t, 3> words{};
};
struct Tally {
    uint64_t received = 0;
    uint64_t errors = 0;
};

struct FifoCase {
    const char* name;
    bool waitingProducer;  // EnqueueWaiting (sleeps 1 ms on a full ring) instead of spinning on Enqueue
    int commands;
    int consumerPauseMicros;  // pause after each batch, so that the ring fills
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class CommandQueueFifo : public ::testing::TestWithParam<FifoCase> {};

// One producer and one consumer thread: every command arrives once, complete,
// in the order it was queued.
TEST_P(CommandQueueFifo, OrderAcrossTwoThreads) {
    const FifoCase c = GetParam();
    CommandQueue<64, 12> queue;
    Tally tally;

    std::thread producer([&] {
        for (int i = 0; i < c.commands; ++i) {
            Payload p;
            p.sequence = static_cast<uint64_t>(i);
            for (size_t w = 0; w < p.words.size(); ++w)
                p.words[w] = p.sequence * 0x9E3779B97F4A7C15ull + w;
            auto job = [p, t = &tally] {
                bool ok = p.sequence == t->received;
                for (size_t w = 0; w < p.words.size(); ++w)
                    ok = ok && p.words[w] == p.sequence * 0x9E3779B97F4A7C15ull + w;
                t->errors += ok ? 0 : 1;
                ++t->received;
            };
            auto onCancel = [] {};
            if (c.waitingProducer)
                queue.EnqueueWaiting(job, onCancel);
            else
                while (!queue.Enqueue(job, onCancel))
                    std::this_thread::yield();
        }
    });

    std::array<CommandQueue<64, 12>::Command, 5> batch;
    while (tally.received < static_cast<uint64_t>(c.commands)) {
        const uint64_t n = queue.Dequeue(batch.data(), batch.size());
        for (uint64_t i = 0; i < n; ++i) {
            batch[i](false);
            batch[i].Reset();
        }
        if (c.consumerPauseMicros > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(c.consumerPauseMicros));
        else if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(tally.received, static_cast<uint64_t>(c.commands));
    EXPECT_EQ(tally.errors, 0u);
    EXPECT_TRUE(queue.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Producers, CommandQueueFifo,
                         ::testing::Values(FifoCase{"Spinning", false, 200000, 0}, FifoCase{"Waiting", true, 400, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
