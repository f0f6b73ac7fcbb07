// The processor's blocks rendered as render jobs on the worker threads while
// voices start, steal, release and end: the voice bookkeeping comes out as in
// turn-by-turn rendering (for the ThreadSanitizer job: no shared state between
// the voice jobs beyond what the job graph orders).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::KestrionRig;
using P = ProcessorParams;

// Active voices after each block of a fixed note pattern.
std::vector<uint32_t> PlayPattern(float multicore) {
    KestrionRig rig;
    rig.SetPlain(P::kPolyphony, 6.0f);  // six voices: later notes steal
    rig.SetPlain(P::kMulticore, multicore);
    rig.k->SetAlwaysRenderJobs(true);
    std::vector<uint32_t> active;
    for (int block = 0; block < 300; ++block) {
        const auto note = uint8_t(36 + (block * 7) % 48);
        if (block % 3 == 0)
            rig.NoteOn(note);
        if (block % 5 == 0)
            rig.NoteOff(uint8_t(36 + ((block - 10) * 7) % 48));
        rig.Run();
        active.push_back(rig.k->GetActiveVoices().Size());
    }
    return active;
}

TEST(BlockRenderJobs, VoiceBookkeepingMatchesRenderingInTurn) {
    const std::vector<uint32_t> inTurn = PlayPattern(0.0f);
    const std::vector<uint32_t> jobs = PlayPattern(1.0f);
    EXPECT_EQ(jobs, inTurn);
    uint32_t most = 0;
    for (const uint32_t n : jobs)
        most = std::max(most, n);
    EXPECT_EQ(most, 6u) << "the pattern fills the polyphony, so blocks render as jobs";
}

}  // namespace
