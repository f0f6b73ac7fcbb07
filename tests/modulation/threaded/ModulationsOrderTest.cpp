// The modulation section with its scheduler thread: once the "DSP Scheduler"
// has computed the order for a new assignment, a modulator reads the value
// its producer wrote in the same block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "modulation/Modulations.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Quillon;
using dsp::IGenerator;
using Processor::ModulationMatrix;
using Processor::Modulations;

constexpr uint32_t kLFO2Id = 75;

void Block(Modulations& m) {
    dsp::ProcessContext c;
    c.numFrames = 48;
    m.RefreshCurveTables();
    m.ProcessVoices(c, nullptr, 0);
}

// LFO2 (source 6) on LFO1's rate (destination 69): node 6 moves before node 5.
TEST(ModulationsOrder, ProducerRunsBeforeItsReaderOnceTheOrderIsTakenOver) {
    auto m = std::make_unique<Modulations>();
    m->Init(48, 48000.0f);
    m->SetMatrixParameter(ModulationMatrix::PairIndex(6, 69), 1.0f);
    ASSERT_TRUE(test::WaitUntil([&] {
        Block(*m);
        const auto& order = m->GetScheduler().GetProcessingOrder();
        const auto at = [&order](uint32_t n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
        return at(6) < at(5);
    }));
    // A looping LFO2 fast enough to change every block; LFO1 and its rate
    // destination are mono, fed from the focus voice.
    m->SetParameter(kLFO2Id + IGenerator::kMode, 0.5f);
    m->SetParameter(kLFO2Id + IGenerator::kRateUnSynced, 0.8f);
    float previous = 2.0f;
    for (int b = 0; b < 5; ++b) {
        Block(*m);
        const float lfo2 = m->GetMatrix().GetMonoSourceBuffer(6).data[0];
        EXPECT_FLOAT_EQ(m->GetMonoDestinationBuffer(69)[0], lfo2);
        EXPECT_NE(lfo2, previous);
        previous = lfo2;
    }
    m->Terminate();
    EXPECT_FALSE(m->IsSchedulerRunning());
}

}  // namespace
