#include "dsp/framework/Generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace Quillon::dsp {
namespace {

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// Records every computed step of the base streams.
class RecordingGenerator final : public IGenerator {
public:
    RecordingGenerator() : IGenerator("Gen", 1, 0) {}
    bool Generate(const ProcessContext& context) override {
        stepsPerBlock.push_back(context.numFrames);
        for (uint32_t i = 0; i < context.numFrames; ++i) {
            phase.push_back(GetPhaseBuffer()[i]);
            trigger.push_back(GetTriggerBuffer()[i]);
            count.push_back(GetCycleCountBuffer()[i]);
        }
        return true;
    }
    std::vector<uint32_t> TriggerSteps() const {
        std::vector<uint32_t> t;
        for (size_t i = 0; i < trigger.size(); ++i)
            if (trigger[i] != 0.0f)
                t.push_back(uint32_t(i));
        return t;
    }
    void Clear() {
        phase.clear();
        trigger.clear();
        count.clear();
        stepsPerBlock.clear();
    }
    std::vector<float> phase, trigger, count;
    std::vector<uint32_t> stepsPerBlock;
};

struct HostState {
    float tempo = 120.0f;
    float songPosition = 0.0f;
    bool playing = false;
};

ProcessContext MakeContext(const HostState& h, uint32_t frames = kBlock) {
    ProcessContext c;
    c.numFrames = frames;
    c.tempo = h.tempo;
    c.songPosition = h.songPosition;
    c.isPlaying = h.playing ? 1 : 0;
    return c;
}

// A transport that advances by the block while playing; events change it at
// chosen blocks.
struct TransportEvent {
    uint32_t block;
    std::function<void(HostState&)> apply;
};

struct Settings {
    int mode = 1;
    bool synced = false;
    float freeRate = 110.0f;  // Hz
    uint32_t syncIndex = 6;   // 1/8 whole note = one quarter-note... see table below
    int syncType = 0;         // 0 straight, 1 triplet, 2 dotted
    float phaseDegrees = 0.0f;
    float swingPercent = 50.0f;
    bool controlRate = false;
    bool hardFollow = false;
};

void Apply(IGenerator& g, const Settings& s) {
    g.SetParameterPlain(IGenerator::kMode, float(s.mode));
    g.SetParameterPlain(IGenerator::kMidiSync, s.synced ? 1.0f : 0.0f);
    g.SetParameterPlain(IGenerator::kRateUnSynced, s.freeRate);
    g.SetParameterPlain(IGenerator::kRateSynced, float(s.syncIndex));
    g.SetParameterPlain(IGenerator::kRateSyncedType, float(s.syncType));
    g.SetParameterPlain(IGenerator::kPhaseInit, s.phaseDegrees);
    g.SetParameterPlain(IGenerator::kSwing, s.swingPercent);
    g.SetParameterPlain(IGenerator::kControlRate, s.controlRate ? 1.0f : 0.0f);
    g.SetParameterPlain(IGenerator::kSppHardFollow, s.hardFollow ? 1.0f : 0.0f);
}

// Runs blocks with a transport that advances while playing.
void RunBlocks(RecordingGenerator& g, HostState& host, uint32_t blocks, const std::vector<TransportEvent>& events = {},
               uint32_t firstBlock = 0) {
    for (uint32_t b = firstBlock; b < firstBlock + blocks; ++b) {
        for (const auto& e : events)
            if (e.block == b)
                e.apply(host);
        g.RunBlock(MakeContext(host));
        if (host.playing)
            host.songPosition += float(double(host.tempo) / 60.0 / kRate * kBlock);
    }
}

// Trigger steps of a stream that starts a cycle at step 0 and then every
// `period` steps (a non-integer period avoids ties).
std::vector<uint32_t> Periodic(double period, uint32_t totalSteps, double firstOffset = 0.0) {
    std::vector<uint32_t> t;
    if (firstOffset == 0.0)
        t.push_back(0);
    for (int k = 1;; ++k) {
        const double at = std::ceil(firstOffset + (k - (firstOffset == 0.0 ? 0 : 1)) * period);
        if (at >= totalSteps)
            break;
        t.push_back(uint32_t(at));
    }
    return t;
}

struct PhaseCheck {
    uint32_t step;
    double phase;
};

struct Scenario {
    std::string name;
    Settings settings;
    HostState host;
    uint32_t blocks;
    std::vector<TransportEvent> events;
    std::vector<uint32_t> triggers;
    std::vector<PhaseCheck> phases;
    double phaseTolerance = 1e-4;
    uint32_t triggerTolerance = 0;  // steps
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class GeneratorScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(GeneratorScenario, TriggersAndPhasesFollowTheRateAndTransport) {
    const Scenario& s = GetParam();
    RecordingGenerator g;
    Apply(g, s.settings);
    g.Init(kBlock, kRate);
    HostState host = s.host;
    RunBlocks(g, host, s.blocks, s.events);
    const auto triggers = g.TriggerSteps();
    if (s.triggerTolerance == 0) {
        EXPECT_EQ(triggers, s.triggers);
    } else {
        ASSERT_EQ(triggers.size(), s.triggers.size());
        for (size_t i = 0; i < triggers.size(); ++i)
            EXPECT_NEAR(double(triggers[i]), double(s.triggers[i]), double(s.triggerTolerance)) << "trigger " << i;
    }
    for (const PhaseCheck& c : s.phases) {
        ASSERT_LT(c.step, g.phase.size());
        EXPECT_NEAR(g.phase[c.step], c.phase, s.phaseTolerance) << "step " << c.step;
    }
    for (float p : g.phase) {
        ASSERT_GE(p, 0.0f);
        ASSERT_LT(p, 1.0f);
    }
}

// Samples per quarter note at tempo t.
double BeatSamples(double tempo) { return 60.0 * kRate / tempo; }

// Sync table index 7 = 1/16 whole note = a sixteenth: a quarter of a beat.
constexpr uint32_t kSixteenth = 7;
constexpr uint32_t kQuarter = 5;  // 1/4 whole note: one beat

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> v;
    const double free110 = kRate / 110.0;                  // 436.36 samples
    const double sixteenth130 = BeatSamples(130.0) / 4.0;  // 5538.46 samples

    {
        Scenario s{"free_loop", {}, {}, 60, {}, {}, {}};
        s.settings.freeRate = 110.0f;
        s.triggers = Periodic(free110, 60 * kBlock);
        s.phases = {{0, 0.0}, {100, 100 / free110}, {1000, std::fmod(1000 / free110, 1.0)}};
        v.push_back(s);
    }
    {
        // The cycle begins where the phase passes the start phase.
        Scenario s{"free_loop_phase_start_90", {}, {}, 30, {}, {}, {}};
        s.settings.phaseDegrees = 90.0f;
        s.triggers = Periodic(free110, 30 * kBlock);
        s.phases = {{0, 0.25}, {200, std::fmod(0.25 + 200 / free110, 1.0)}};
        v.push_back(s);
    }
    {
        // One cycle, then the phase holds just before the start phase.
        Scenario s{"free_single_cycle", {}, {}, 30, {}, {0}, {}};
        s.settings.mode = 0;
        s.settings.phaseDegrees = 180.0f;
        s.phases = {{0, 0.5}, {400, std::fmod(0.5 + 400 / free110, 1.0)}, {1000, 0.499999}, {1400, 0.499999}};
        v.push_back(s);
    }
    {
        Scenario s{"synced_loop_sixteenths", {}, {130.0f}, 250, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.triggers = Periodic(sixteenth130, 250 * kBlock);
        s.phases = {{0, 0.0}, {3000, 3000 / sixteenth130}};
        v.push_back(s);
    }
    {
        Scenario s{"synced_triplet", {}, {130.0f}, 250, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.syncType = 1;
        s.triggers = Periodic(sixteenth130 * 0.6666667, 250 * kBlock);
        v.push_back(s);
    }
    {
        Scenario s{"synced_dotted", {}, {130.0f}, 250, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.syncType = 2;
        s.triggers = Periodic(sixteenth130 * 1.5, 250 * kBlock);
        v.push_back(s);
    }
    {
        // Tempo 0: beats per sample 0, the synced phase stands at the start phase.
        Scenario s{"synced_tempo_zero", {}, {0.0f}, 40, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.phaseDegrees = 72.0f;
        s.phases = {{0, 0.2}, {1000, 0.2}, {1919, 0.2}};
        v.push_back(s);
    }
    {
        // A running synced generator whose host tempo drops to 0 freezes where it is.
        Scenario s{"synced_tempo_drops_to_zero", {}, {130.0f}, 60, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.events = {{20, [](HostState& h) { h.tempo = 0.0f; }}};
        s.triggers = {0};
        s.phases = {{20 * kBlock - 1, (20 * kBlock - 1) / sixteenth130},
                    {20 * kBlock + 5, (20 * kBlock - 1) / sixteenth130},
                    {60 * kBlock - 1, (20 * kBlock - 1) / sixteenth130}};
        s.phaseTolerance = 2e-4;
        v.push_back(s);
    }
    {
        // Swing 75 %: the first cycle of each pair lasts 1.5 periods, the second 0.5.
        Scenario s{"synced_swing_75", {}, {130.0f}, 500, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.swingPercent = 75.0f;
        for (int pair = 0; pair < 3; ++pair) {
            s.triggers.push_back(uint32_t(std::ceil(pair * 2 * sixteenth130)));
            s.triggers.push_back(uint32_t(std::ceil((pair * 2 + 1.5) * sixteenth130)));
        }
        s.triggers.front() = 0;
        std::erase_if(s.triggers, [](uint32_t t) { return t >= 500 * kBlock; });
        s.phases = {{uint32_t(0.75 * sixteenth130), 0.5}, {uint32_t(1.75 * sixteenth130), 0.5}};
        s.phaseTolerance = 1e-3;
        v.push_back(s);
    }
    {
        Scenario s{"free_swing_75", {}, {}, 60, {}, {}, {}};
        s.settings.swingPercent = 75.0f;
        s.triggers = {0,
                      uint32_t(std::ceil(1.5 * free110)),
                      uint32_t(std::ceil(2.0 * free110)),
                      uint32_t(std::ceil(3.5 * free110)),
                      uint32_t(std::ceil(4.0 * free110)),
                      uint32_t(std::ceil(5.5 * free110)),
                      uint32_t(std::ceil(6.0 * free110))};
        // Each switch between the long and the short cycle happens on a whole
        // step, so the pair drifts by up to a step.
        s.triggerTolerance = 3;
        v.push_back(s);
    }
    {
        // Control rate: one step per block, advancing a whole block.
        Scenario s{"free_control_rate", {}, {}, 100, {}, {}, {}};
        s.settings.controlRate = true;
        s.settings.freeRate = 50.0f;  // 960 samples = 20 blocks per cycle
        s.triggers = {0, 20, 40, 60, 80};
        s.phases = {{0, 0.0}, {5, 0.25}, {10, 0.5}};
        s.phaseTolerance = 1e-6;
        v.push_back(s);
    }
    {
        // Playing from bar start: the sync grid of mode 1 starts at the retrigger.
        Scenario s{"synced_loop_playing", {}, {130.0f, 0.0f, true}, 250, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.triggers = Periodic(sixteenth130, 250 * kBlock);
        v.push_back(s);
    }
    {
        // A host loop jumps back from beat ~0.43 to beat 0.05: modes 0 and 1 keep
        // their phase, so the trigger grid runs on undisturbed.
        Scenario s{"synced_loop_transport_jump_back", {}, {130.0f, 0.0f, true}, 350, {}, {}, {}};
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.events = {{200, [](HostState& h) { h.songPosition = 0.05f; }}};
        s.triggers = Periodic(sixteenth130, 350 * kBlock);
        s.phases = {{200 * kBlock, std::fmod(200 * kBlock / sixteenth130, 1.0)},
                    {300 * kBlock, std::fmod(300 * kBlock / sixteenth130, 1.0)}};
        s.phaseTolerance = 2e-4;
        v.push_back(s);
    }
    {
        // Locked to the transport: the phase is the song position's, from the start.
        // Playing from beat 0.6 with sixteenths: phase frac(0.6 x 4) = 0.4, next
        // cycle when the song reaches beat 0.75.
        Scenario s{"locked_playing_from_offset", {}, {130.0f, 0.6f, true}, 100, {}, {}, {}};
        s.settings.mode = 2;
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.hardFollow = true;
        const double first = 0.6 * sixteenth130;  // 0.6 of a cycle to go
        s.triggers = Periodic(sixteenth130, 100 * kBlock, first);
        s.phases = {{0, 0.4}, {100, 0.4 + 100 / sixteenth130}};
        s.phaseTolerance = 2e-4;
        v.push_back(s);
    }
    {
        // Locked with hard follow: a jump back makes the phase jump with the song.
        Scenario s{"locked_transport_jump_back", {}, {130.0f, 0.0f, true}, 150, {}, {}, {}};
        s.settings.mode = 2;
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.settings.hardFollow = true;
        s.events = {{100, [](HostState& h) { h.songPosition = 0.125f; }}};  // half a sixteenth
        s.phases = {{99 * kBlock, std::fmod(99 * kBlock / sixteenth130, 1.0)},
                    {100 * kBlock, 0.5},
                    {100 * kBlock + 1000, 0.5 + 1000 / sixteenth130}};
        s.phaseTolerance = 2e-4;
        for (uint32_t t : Periodic(sixteenth130, 100 * kBlock))
            s.triggers.push_back(t);
        for (uint32_t t : Periodic(sixteenth130, 50 * kBlock, 0.5 * sixteenth130))
            s.triggers.push_back(100 * kBlock + t);
        v.push_back(s);
    }
    {
        // Single synced cycle: one trigger, then the phase holds just before the start.
        Scenario s{"synced_single_cycle", {}, {130.0f}, 250, {}, {0}, {}};
        s.settings.mode = 0;
        s.settings.synced = true;
        s.settings.syncIndex = kSixteenth;
        s.phases = {{3000, 3000 / sixteenth130}, {6000, 0.999999}, {11999, 0.999999}};
        v.push_back(s);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, GeneratorScenario, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// The first step after a restart starts a cycle exactly at the start phase, for
// any start phase and rate (no reliance on how the sums round).
struct RestartCase {
    bool synced;
    float rate;  // Hz, or sync table index when synced
    float tempo;
};

class GeneratorRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(GeneratorRestart, FirstStepTriggersAtTheStartPhase) {
    const RestartCase c = GetParam();
    for (int mode = 0; mode <= 1; ++mode)
        for (float degrees = 0.0f; degrees < 360.0f; degrees += 7.3f) {
            RecordingGenerator g;
            Settings s;
            s.mode = mode;
            s.synced = c.synced;
            s.freeRate = c.rate;
            s.syncIndex = uint32_t(c.rate);
            s.phaseDegrees = degrees;
            Apply(g, s);
            g.Init(kBlock, kRate);
            HostState host{c.tempo};
            RunBlocks(g, host, 1);
            ASSERT_EQ(g.trigger[0], 1.0f) << "mode " << mode << " start " << degrees;
            EXPECT_NEAR(g.phase[0], degrees / 360.0f, 2e-6f) << "mode " << mode << " start " << degrees;
            EXPECT_EQ(g.count[0], 0.0f);
            for (uint32_t i = 1; i < kBlock; ++i)
                ASSERT_EQ(g.trigger[i], 0.0f);
        }
}

INSTANTIATE_TEST_SUITE_P(Rates, GeneratorRestart,
                         ::testing::Values(RestartCase{false, 0.013f, 120}, RestartCase{false, 0.7f, 120},
                                           RestartCase{false, 3.3f, 120}, RestartCase{false, 110.0f, 120},
                                           RestartCase{false, 997.0f, 120}, RestartCase{true, 0, 97.3f},
                                           RestartCase{true, 4, 120}, RestartCase{true, 8, 173.1f}));

// Period in steps of the first full cycle of a free-running generator.
double MeasuredPeriod(RecordingGenerator& g) {
    const auto t = g.TriggerSteps();
    return t.size() >= 3 ? double(t[2] - t[1]) : 0.0;
}

TEST(Generator, KeyTrackingScalesTheRateByTheNoteInterval) {
    struct Case {
        bool synced;
        float frequency;
        float amount;
        double expectedFactor;
    };
    // 523.2511 Hz is an octave above middle C; synced tracking rounds to whole octaves.
    for (const Case c :
         {Case{false, 523.2511f, 100.0f, 2.0}, Case{false, 523.2511f, 50.0f, std::sqrt(2.0)},
          Case{false, 130.8128f, 100.0f, 0.5}, Case{true, 400.0f, 100.0f, 2.0}, Case{true, 300.0f, 100.0f, 1.0}}) {
        RecordingGenerator g;
        Settings s;
        s.synced = c.synced;
        s.freeRate = 110.0f;
        s.syncIndex = kSixteenth;
        Apply(g, s);
        g.SetParameterPlain(IGenerator::kKbTracking, 1.0f);
        g.SetParameterPlain(IGenerator::kKbTrackingAmount, c.amount);
        g.SetParameterPlain(IGenerator::kKbTrackingFreq, c.frequency);
        g.Init(kBlock, kRate);
        HostState host{130.0f};
        RunBlocks(g, host, c.synced ? 600 : 60);
        const double base = c.synced ? BeatSamples(130.0) / 4.0 : kRate / 110.0;
        EXPECT_NEAR(MeasuredPeriod(g), base / c.expectedFactor, 1.0) << c.frequency << " Hz, " << c.amount << " %";
    }
}

TEST(Generator, GateInRetriggersExceptWhenLockedToTheTransport) {
    for (int mode : {1, 2}) {
        RecordingGenerator g;
        Settings s;
        s.mode = mode;
        s.synced = true;
        s.syncIndex = kSixteenth;
        Apply(g, s);
        g.Init(kBlock, kRate);
        HostState host{130.0f, 0.0f, false};
        RunBlocks(g, host, 10);
        g.SetParameterPlain(IGenerator::kGateIn, 1.0f);
        RunBlocks(g, host, 10, {}, 10);
        const auto t = g.TriggerSteps();
        const bool retriggered = std::find(t.begin(), t.end(), 10 * kBlock) != t.end();
        EXPECT_EQ(retriggered, mode == 1) << "mode " << mode;
    }
}

TEST(Generator, TransportStartRetriggersInLockedMode) {
    RecordingGenerator g;
    Settings s;
    s.mode = 2;
    s.freeRate = 3.0f;
    Apply(g, s);
    g.Init(kBlock, kRate);
    HostState host{120.0f, 0.0f, false};
    RunBlocks(g, host, 50);
    host.playing = true;
    RunBlocks(g, host, 5, {}, 50);
    EXPECT_EQ(g.trigger[50 * kBlock], 1.0f);
    EXPECT_NEAR(g.phase[50 * kBlock], 0.0f, 1e-6f);
}

TEST(Generator, TransportStartKeepsALoopingSyncedPhaseContinuous) {
    RecordingGenerator g;
    Settings s;
    s.synced = true;
    s.syncIndex = kSixteenth;
    Apply(g, s);
    g.Init(kBlock, kRate);
    HostState host{130.0f, 7.3f, false};
    RunBlocks(g, host, 30);
    host.playing = true;
    RunBlocks(g, host, 30, {}, 30);
    const double perStep = 1.0 / (BeatSamples(130.0) / 4.0);
    for (size_t i = 1; i < g.phase.size(); ++i)
        if (g.trigger[i] == 0.0f) {
            ASSERT_NEAR(g.phase[i] - g.phase[i - 1], perStep, 1e-5) << i;
        }
}

// A host loop seldom ends on a whole block: the last block before the jump is
// shorter than the first one after it, or longer. The looping synced clock
// keeps its phase across every jump all the same, so pass after pass the
// triggers stay on the grid of the frames played.
TEST(Generator, HostLoopWithUnequalBlocksKeepsTheSyncedPhase) {
    const struct {
        uint32_t loopFrames;
        uint32_t firstBlock;  // frames of the first block of every pass
    } cases[] = {
        {19976, kBlock},  // each pass ends on a block of 8 frames
        {19968, 8},       // 8 frames after the jump, 40 before it
    };
    constexpr uint32_t kPasses = 6;
    const double beatsPerFrame = 130.0 / 60.0 / kRate;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loopFrames << " frames, first block " << c.firstBlock);
        RecordingGenerator g;
        Settings s;
        s.synced = true;
        s.syncIndex = kSixteenth;
        Apply(g, s);
        g.Init(kBlock, kRate);
        for (uint32_t pass = 0; pass < kPasses; ++pass)
            for (uint32_t done = 0; done < c.loopFrames;) {
                const uint32_t n = std::min(done == 0 ? c.firstBlock : kBlock, c.loopFrames - done);
                const HostState host{130.0f, float(2.0 + beatsPerFrame * done), true};
                g.RunBlock(MakeContext(host, n));
                done += n;
            }
        // Within a step: the song positions are floats.
        const auto triggers = g.TriggerSteps();
        const auto expected = Periodic(BeatSamples(130.0) / 4.0, kPasses * c.loopFrames);
        ASSERT_EQ(triggers.size(), expected.size());
        for (size_t i = 0; i < triggers.size(); ++i)
            EXPECT_NEAR(double(triggers[i]), double(expected[i]), 1.0) << "trigger " << i;
    }
}

TEST(Generator, SingleCycleHoldsUntilGateOrReset) {
    RecordingGenerator g;
    Settings s;
    s.mode = 0;
    s.freeRate = 200.0f;  // 240 samples per cycle
    Apply(g, s);
    g.Init(kBlock, kRate);
    HostState host;
    RunBlocks(g, host, 20);
    EXPECT_TRUE(g.IsFinished());
    EXPECT_EQ(g.TriggerSteps(), std::vector<uint32_t>{0});
    g.Clear();
    g.SetParameterPlain(IGenerator::kGateIn, 1.0f);
    RunBlocks(g, host, 20);
    EXPECT_EQ(g.TriggerSteps(), std::vector<uint32_t>{0});
    g.Clear();
    g.Reset(true);
    RunBlocks(g, host, 2);
    EXPECT_EQ(g.TriggerSteps(), std::vector<uint32_t>{0});
    EXPECT_FALSE(g.IsFinished());
}

TEST(Generator, ResetEqualsAFreshInstance) {
    RecordingGenerator used, fresh;
    Settings s;
    s.synced = true;
    s.syncIndex = kSixteenth;
    s.phaseDegrees = 45.0f;
    Apply(used, s);
    Apply(fresh, s);
    used.Init(kBlock, kRate);
    fresh.Init(kBlock, kRate);
    HostState host{130.0f, 3.0f, true};
    RunBlocks(used, host, 37);
    used.Reset(true);
    used.Clear();
    HostState a{130.0f, 0.0f, false}, b = a;
    RunBlocks(used, a, 40);
    RunBlocks(fresh, b, 40);
    EXPECT_EQ(used.phase, fresh.phase);
    EXPECT_EQ(used.trigger, fresh.trigger);
}

TEST(Generator, ControlRateGeneratesOneStepPerBlock) {
    RecordingGenerator g;
    Settings s;
    s.controlRate = true;
    Apply(g, s);
    g.Init(kBlock, kRate);
    HostState host;
    RunBlocks(g, host, 3);
    EXPECT_EQ(g.stepsPerBlock, (std::vector<uint32_t>{1, 1, 1}));
}

TEST(Generator, SyncSwitchAtExactlyHalf) {
    RecordingGenerator g;
    g.SetParameter(IGenerator::kMidiSync, 0.5f);
    g.SetParameterPlain(IGenerator::kRateSyncedType, 1.0f);  // triplet, ignored at exactly 0.5
    g.SetParameterPlain(IGenerator::kRateSynced, float(kQuarter));
    g.SetParameter(IGenerator::kRateUnSynced, 0.3f);
    g.Init(kBlock, kRate);
    HostState host;
    RunBlocks(g, host, 1);
    EXPECT_TRUE(g.IsSynced());
    EXPECT_EQ(g.GetRate(), SyncedRateTable[kQuarter]);
    EXPECT_FLOAT_EQ(g.GetActiveRateValue(), 0.3f);
}

TEST(Generator, FiveWayRateSelector) {
    struct Case {
        int type;
        bool synced;
        float rate;
    };
    const RecordingGenerator reference;
    const auto& all = reference.GetAllRatesTable();
    for (const Case c : {Case{0, false, 2.5f}, Case{1, true, all[10]}, Case{2, true, SyncedRateTable[3]},
                         Case{3, true, SyncedRateTable[3] * 0.6666667f}, Case{4, true, SyncedRateTable[3] * 1.5f}}) {
        RecordingGenerator g;
        g.SetRateSelectorMode(IGenerator::kSelectorFiveWay);
        g.SetParameterStepCount(IGenerator::kRateSyncedType, 5, 0.0f, 1.0f);
        g.SetParameterPlain(IGenerator::kRateSyncedType, float(c.type));
        g.SetParameterPlain(IGenerator::kRateUnSynced, 2.5f);
        g.SetParameterPlain(IGenerator::kRateSynced, 3.0f);
        g.SetParameterPlain(IGenerator::kAllRateSynced, 10.0f);
        g.Init(kBlock, kRate);
        HostState host;
        RunBlocks(g, host, 1);
        EXPECT_EQ(g.IsSynced(), c.synced) << c.type;
        EXPECT_FLOAT_EQ(g.GetRate(), c.rate) << c.type;
    }
}

TEST(Generator, SyncTables) {
    RecordingGenerator g;
    const auto& all = g.GetAllRatesTable();
    ASSERT_EQ(all.size(), 27u);
    EXPECT_FLOAT_EQ(all.front(), 12.0f);
    EXPECT_FLOAT_EQ(all.back(), 0.03125f * 0.6666667f);
    EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));
    EXPECT_EQ(g.params[IGenerator::kAllRateSynced].stepCount, 27.0f);
    EXPECT_EQ(g.params[IGenerator::kRateSynced].stepCount, 9.0f);

    g.SetSyncRateTable({2.0f, 1.0f, 0.5f, 0.25f});
    EXPECT_EQ(g.GetSyncTable(), (std::vector<float>{2.0f, 1.0f, 0.5f, 0.25f}));
    EXPECT_EQ(g.GetAllRatesTable().size(), 12u);
    EXPECT_EQ(g.params[IGenerator::kRateSynced].stepCount, 4.0f);
    EXPECT_EQ(g.params[IGenerator::kAllRateSynced].stepCount, 12.0f);
    EXPECT_TRUE(g.parameterChanged[IGenerator::kRateSynced]);
    g.SetSyncRateTable({1.0f}, {4.0f, 2.0f});
    EXPECT_EQ(g.GetAllRatesTable(), (std::vector<float>{6.0f, 4.0f, 3.0f, 4.0f * 0.6666667f, 2.0f, 2.0f * 0.6666667f}));

    // The new table takes effect at the next rate update; the last entry is the
    // largest index the stepped parameter can reach.
    g.SetParameterPlain(IGenerator::kMidiSync, 1.0f);
    g.SetParameter(IGenerator::kRateSynced, 1.0f);
    g.Init(kBlock, kRate);
    HostState host;
    RunBlocks(g, host, 1);
    EXPECT_EQ(g.GetRate(), 1.0f);
}

TEST(Generator, RateModulationPerBlockPicksTheModulatedTableEntry) {
    RecordingGenerator g;
    g.SetRateInput(IGenerator::kRateInputPerBlock, 0);
    Settings s;
    s.synced = true;
    s.syncIndex = 2;  // normalised ~0.25 of 9 steps
    Apply(g, s);
    g.Init(kBlock, kRate);
    alignas(16) float modulation[kBlock + 4] = {};
    modulation[3] = 1.23456f;  // marker before the first sample
    for (uint32_t i = 0; i < kBlock; ++i)
        modulation[4 + i] = 0.5f;  // +0.5 normalised: index 2 -> 6 or 7
    const float* inputs[1] = {modulation + 4};
    ProcessContext c = MakeContext(HostState{120.0f});
    c.inputs = inputs;
    c.numInputs = 1;
    g.RunBlock(c);
    const float n = g.params[IGenerator::kRateSynced].GetNormalizedValue() + 0.5f;
    const float expected = SyncedRateTable[size_t(std::floor(n * 9.0f))];
    EXPECT_EQ(g.GetRateBuffer()[0], expected);
    EXPECT_EQ(g.GetRateBuffer()[kBlock - 1], expected);
    EXPECT_EQ(g.GetRate(), SyncedRateTable[2]);  // the parameter itself is unchanged
}

TEST(Generator, EdgeCasesStayFinite) {
    RecordingGenerator g;
    g.Retrigger();  // before DoInit: no buffers yet
    Settings s;
    s.synced = true;
    s.syncIndex = kSixteenth;
    s.swingPercent = 75.0f;
    Apply(g, s);
    g.Init(kBlock, kRate);
    for (float tempo : {0.0f, -10.0f, std::nanf(""), INFINITY, 999.0f}) {
        HostState host{tempo, -4.0f, true};
        RunBlocks(g, host, 4);
    }
    for (float p : g.phase)
        ASSERT_TRUE(std::isfinite(p));
    // More frames than DoInit prepared for: nothing is rendered.
    EXPECT_FALSE(g.Process(MakeContext(HostState{}, kBlock + 4)));
}

TEST(Generator, ProcessDoesNotAllocate) {
    RecordingGenerator g;
    Settings s;
    s.synced = true;
    s.swingPercent = 60.0f;
    Apply(g, s);
    g.Init(kBlock, kRate);
    g.phase.reserve(10000);
    g.trigger.reserve(10000);
    g.count.reserve(10000);
    g.stepsPerBlock.reserve(100);
    HostState host{128.0f, 0.0f, true};
    test::ScopedAllocationCounter counter;
    RunBlocks(g, host, 20);
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
}  // namespace Quillon::dsp
