// The matrix's setters on a host thread against the block processing on the
// audio thread (run under ThreadSanitizer in CI): no bit of the shared sets
// is lost, every flip is told exactly once, and once both sides stop the
// matrix and the scheduler agree with the parameters.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "modulation/ModulationNodes.h"
#include "tests/modulation/MatrixTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon::test;
using Quillon::Processor::GetModuleFromModDest;
using Quillon::Processor::GetModuleFromModSrc;
using Quillon::Processor::kModulationNodeCount;
using Quillon::Processor::ModulationScheduler;

// Counts the notifications of every pair: +1 for "assigned", -1 for "no
// longer", so a pair's balance is its final state when every flip was told
// exactly once. Lock-free, as a matrix listener must be.
class BalanceListener final : public Quillon::dsp::ModulationsListener {
public:
    BalanceListener() : balance_(std::make_unique<std::atomic<int>[]>(Matrix::kNumPairs)) {}
    void OnModulationAssigned(uint32_t s, uint32_t d, bool assigned) override {
        balance_[Matrix::PairIndex(s, d)].fetch_add(assigned ? 1 : -1, std::memory_order_relaxed);
    }
    int Balance(uint32_t s, uint32_t d) const { return balance_[Matrix::PairIndex(s, d)].load(); }

private:
    std::unique_ptr<std::atomic<int>[]> balance_;
};

// Every pair's bookkeeping against its parameters, the markers against the
// assignments, and every evaluated value against a fresh evaluation.
void ExpectConsistent(Matrix& m, const BalanceListener& listener) {
    for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d) {
        bool modulated = false;
        for (uint32_t s = 0; s < Matrix::kNumSources; ++s) {
            const float effective = m.IsActivated(s, d) ? m.GetAmount(s, d) : 0.0f;
            ASSERT_EQ(m.GetEffectiveAmount(s, d), effective) << s << " " << d;
            ASSERT_EQ(m.IsAssigned(s, d), effective != 0.0f) << s << " " << d;
            ASSERT_EQ(listener.Balance(s, d), effective != 0.0f ? 1 : 0) << s << " " << d;
            modulated = modulated || effective != 0.0f;
        }
        ASSERT_EQ(MonoMarker(m, d), modulated ? Matrix::kMarker : 0.0f) << d;
        ASSERT_EQ(VoiceMarker(m, 15, d), modulated ? Matrix::kMarker : 0.0f) << d;
    }
    // Values left by the last block equal a full recomputation: no change was
    // missed (a lost dirty mark would leave a stale value).
    std::vector<float> before;
    for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d) {
        before.push_back(MonoValue(m, d));
        m.GetActiveVoices().ForEach([&](uint32_t v) { before.push_back(VoiceValue(m, v, d)); });
    }
    m.ComputeDestinations(Matrix::DestinationSet::All(), m.GetLastFrameCount());
    size_t k = 0;
    for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d) {
        EXPECT_EQ(MonoValue(m, d), before[k++]) << "mono " << d;
        m.GetActiveVoices().ForEach([&](uint32_t v) { EXPECT_EQ(VoiceValue(m, v, d), before[k++]) << v << " " << d; });
    }
}

// The scheduler's entry (dn, sn) is on exactly while a pair from a source of
// node sn into a destination of node dn is assigned.
void ExpectSchedulerAgrees(Matrix& m, const ModulationScheduler& scheduler) {
    std::vector<uint8_t> expected(size_t(kModulationNodeCount) * kModulationNodeCount, 0);
    for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
        for (uint32_t d = 0; d < Matrix::kNumDestinations; ++d) {
            const int32_t sn = GetModuleFromModSrc(s), dn = GetModuleFromModDest(d);
            if (sn >= 0 && dn >= 0 && m.IsAssigned(s, d))
                expected[size_t(dn) * kModulationNodeCount + size_t(sn)] = 1;
        }
    for (uint32_t r = 0; r < kModulationNodeCount; ++r)
        for (uint32_t c = 0; c < kModulationNodeCount; ++c)
            EXPECT_EQ(scheduler.HasDependency(r, c), expected[r * kModulationNodeCount + c] != 0) << r << " " << c;
}

// Host thread: random amount, switch and curve edits across the grid,
// concentrated on a few destinations so that neighbouring bits of one word
// change together. Audio thread: the section's block (matrix, scheduler,
// modulator evaluation), its own amount writes into source 27's pairs
// (velocity amounts), source writes, voice and mono changes.
TEST(MatrixConcurrency, HostSettersAgainstProcess) {
    Matrix m;
    ModulationScheduler scheduler(kModulationNodeCount);
    BalanceListener listener;
    m.AddListener(&scheduler);
    m.AddListener(&listener);
    m.SetFocusVoice(0);
    for (uint32_t v = 0; v < 6; ++v)
        m.ActivateVoice(v);

    std::atomic<bool> hostDone{false};
    std::atomic<uint64_t> blocks{0};
    std::thread audio([&] {
        std::mt19937 random(7u);
        Quillon::dsp::ProcessContext c;
        c.numFrames = 44;
        constexpr uint32_t kVelocityTargets[] = {92, 98, 104, 110, 116, 122};
        uint32_t block = 0;
        while (!hostDone.load(std::memory_order_acquire)) {
            // New values for the modulators (evaluated every block) and for
            // one other source, which is marked changed as the processor does.
            const uint32_t marked = block % Matrix::kNumSources;
            for (uint32_t s = 0; s < Matrix::kNumSources; ++s)
                if (s == marked || m.GetDefaultChangedSources().Test(s))
                    for (uint32_t v = 0; v < 6; ++v)
                        SetVoiceSource(m, v, s, float(int(random() % 200) - 100) * 0.01f);
            m.MarkSourceChanged(marked);
            m.SetParameterPlain(AmountId(27, kVelocityTargets[block % 6]), float(block % 3) * 0.5f);
            if (block % 50 == 0)
                m.SetSourceMono(2, (block / 50) % 2 == 0, false);
            if (block % 70 == 0) {
                m.DeactivateVoice(5);
                m.ActivateVoice(5);
            }
            RunMatrixBlock(m, block % 97 == 0 ? 40 : 44);
            c.numFrames = 44;
            scheduler.RunBlock(c);
            for (uint32_t node : scheduler.GetProcessingOrder())
                if (node >= 5 && m.TakeSourceChange(node))
                    m.ComputeDestinations(m.GetAssignedDestinations(node), 44);
            blocks.fetch_add(1, std::memory_order_relaxed);
            ++block;
        }
    });

    std::mt19937 random(1216u);
    constexpr uint32_t kHotDestinations[] = {0, 1, 2, 63, 64, 65, 69, 70, 71, 72, 92, 128, 150, 171};
    ASSERT_TRUE(WaitUntil([&] { return blocks.load() > 0; }));
    // At least 20000 edits, and for as long as the audio thread needs for
    // 300 blocks, so that both run side by side.
    for (int op = 0; op < 20000 || blocks.load(std::memory_order_relaxed) < 300; ++op) {
        const uint32_t s = random() % Matrix::kNumSources;
        const uint32_t d = op % 16 == 0 ? random() % Matrix::kNumDestinations
                                        : kHotDestinations[random() % std::size(kHotDestinations)];
        if (s == 27 && (d % 6 == 2 && d >= 92 && d <= 122))
            continue;  // the audio thread's own pairs
        const float x = float(random() % 101) * 0.01f;
        switch (random() % 4) {
        case 0:
        case 1: m.SetParameter(AmountId(s, d), x); break;
        case 2: m.SetParameter(ActivationId(s, d), x); break;
        default: m.SetParameter(CurveId(s, d), x); break;
        }
        if (op % 1000 == 0)
            (void)m.GetParameter(AmountId(s, d));
    }
    hostDone.store(true, std::memory_order_release);
    audio.join();
    EXPECT_GE(blocks.load(), 300u);

    RunMatrixBlock(m);  // takes the last dirty marks
    ExpectConsistent(m, listener);
    ExpectSchedulerAgrees(m, scheduler);
}

// Two threads flipping pairs of one source whose destinations share a word
// of its assigned set, while a third runs blocks: with a plain
// read-or-store one thread would overwrite the other's bit.
TEST(MatrixConcurrency, NeighbouringPairsLoseNoBit) {
    Matrix m;
    BalanceListener listener;
    m.AddListener(&listener);
    m.SetFocusVoice(0);
    m.ActivateVoice(0);
    std::atomic<int> writersDone{0};
    auto writer = [&](uint32_t parity) {
        for (int round = 0; round < 8000; ++round)
            for (uint32_t d = parity; d < 64; d += 2)
                m.SetParameterPlain(AmountId(9, d), round % 2 == 0 ? 0.5f : 0.0f);
        // Finally on for every destination of this parity.
        for (uint32_t d = parity; d < 64; d += 2)
            m.SetParameterPlain(AmountId(9, d), 0.25f);
        writersDone.fetch_add(1);
    };
    std::thread even(writer, 0u), odd(writer, 1u);
    std::thread audio([&] {
        while (writersDone.load() < 2)
            RunMatrixBlock(m);
    });
    even.join();
    odd.join();
    audio.join();
    RunMatrixBlock(m);
    EXPECT_EQ(m.GetAssignedDestinations(9), Matrix::DestinationSet::Range(0, 63));
    ExpectConsistent(m, listener);
    for (uint32_t d = 0; d < 64; ++d)
        EXPECT_EQ(m.GetDisplayValue(d), d <= 8 ? MonoValue(m, d) : VoiceValue(m, 0, d)) << d;
}

}  // namespace
