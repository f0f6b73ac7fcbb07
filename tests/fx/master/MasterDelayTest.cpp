// The master delay selector on its own at 48 kHz: the master bus's ranges and
// the shared synced table, the rate types, host tempos the delays divide by,
// and the switching, fading and bypass rules as one scripted table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "fx/master/MasterDelay.h"
#include "log/Log.h"

namespace {

using Quillon::Processor::MasterDelay;
namespace dsp = Quillon::dsp;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 128;
// The first selector id of each delay type; a type's own parameter id is added to reach its record
// through the selector.
constexpr uint32_t kDelay = MasterDelay::kDelayFirst;
constexpr uint32_t kOctaver = MasterDelay::kOctaverFirst;
constexpr uint32_t kTape = MasterDelay::kTapeEchoFirst;

// The value in the parameter's own unit or index, where GetParameter gives the normalised one.
float Plain(MasterDelay& m, uint32_t id) { return m.GetParameterValue(id); }

// The selector with its 25 inputs (modulation inputs absent) run block by
// block; `source` gives the left and right input sample at a frame.
struct Rig {
    // Left uninitialised on purpose of the tests: they set parameters through `sel` and then call
    // Init, so that those settings hold from the first block.
    std::unique_ptr<MasterDelay> sel = std::make_unique<MasterDelay>("");
    // A constant 1 turns the output of a dry selector into its gain curve, which the scripted rows
    // read off directly.
    std::function<float(uint64_t)> source = [](uint64_t) { return 1.0f; };
    float tempo = 120.0f;
    dsp::AlignedFloatVector in[2], out[2];
    std::vector<float> left, right;
    uint64_t frame = 0;

    Rig() {
        for (auto* v : {&in[0], &in[1], &out[0], &out[1]})
            v->assign(kBlock, 0.0f);
    }
    void Init() { sel->Init(kBlock, kRate); }
    // `n` may not exceed kBlock, the size the buffers were given. The result is RunBlock's, for
    // the tests to assert on; the output is appended to `left` and `right` either way, so an index
    // there is a frame number.
    bool Run(uint32_t n = kBlock) {
        for (uint32_t i = 0; i < n; ++i)
            in[0][i] = in[1][i] = source(frame + i);
        std::array<const float*, MasterDelay::kNumSelectorInputs> inputs{};
        inputs[0] = in[0].data();
        inputs[1] = in[1].data();
        std::array<float*, 2> outputs = {out[0].data(), out[1].data()};
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = MasterDelay::kNumSelectorInputs;
        c.outputs = outputs.data();
        c.numOutputs = 2;
        c.numFrames = n;
        c.tempo = tempo;
        const bool ok = sel->RunBlock(c);
        left.insert(left.end(), out[0].begin(), out[0].begin() + n);
        right.insert(right.end(), out[1].begin(), out[1].begin() + n);
        frame += n;
        return ok;
    }
};

TEST(MasterDelay, MasterBusRangesAndTheSharedSyncedTable) {
    MasterDelay m("");
    // Note lengths in whole notes, each twice the one before. The selector and its three delay
    // types must agree on them, as one synced index has to mean the same length everywhere.
    const std::vector<float> table{1.0f / 32, 1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f, 2.0f, 4.0f, 8.0f};
    EXPECT_EQ(MasterDelay::SyncedTable(), table);
    EXPECT_EQ(m.Digital().GetSyncedDelayTable(), table);
    EXPECT_EQ(m.Octaver().GetSyncedRates(), table);
    EXPECT_EQ(m.TapeEcho().GetSyncedDelayTable(), table);

    // Plain values at normalised 0 and 1 of the re-ranged records.
    const struct {
        uint32_t id;
        float atZero, atOne;
    } ranges[] = {
        {kDelay + dsp::Delay::kDelayTimeSynced, 0.0f, 8.0f},
        {kDelay + dsp::Delay::kHPFreq, 20.0f, 10000.0f},
        {kDelay + dsp::Delay::kLPFreq, 250.0f, 20000.0f},
        {kOctaver + dsp::OctaverDelay::kDelayTimeSynced, 0.0f, 8.0f},
        {kOctaver + dsp::OctaverDelay::kDelayTimeMs, 16.0f, 2000.0f},
        {kTape + dsp::SpaceEchoLite::kDelayTimeSynced, 0.0f, 8.0f},
        {kTape + dsp::SpaceEchoLite::kInputVolume, -12.0f, 12.0f},
        {kTape + dsp::SpaceEchoLite::kIntensity, 0.0f, 1.2f},
    };
    // Synced times have a plain value from 0 to 8 that is an index into the nine table entries,
    // not a note length.
    for (const auto& r : ranges) {
        EXPECT_EQ(m.GetParameter(r.id), 0.0f) << r.id << " starts at its minimum";
        // The tolerance is a thousandth of the limit but at least 0.001, so a limit of 0 keeps a
        // usable margin while 20000 Hz may be off by 20.
        EXPECT_NEAR(Plain(m, r.id), r.atZero, 1e-3f * std::max(1.0f, std::abs(r.atZero))) << r.id;
        m.SetParameter(r.id, 1.0f);
        EXPECT_NEAR(Plain(m, r.id), r.atOne, 1e-3f * std::max(1.0f, std::abs(r.atOne))) << r.id;
    }
    // 9 steps: normalised 3.5 / 9 is the fourth, the 1/4 note.
    m.SetParameter(kDelay + dsp::Delay::kDelayTimeSynced, 3.5f / 9.0f);
    // The plain value counts from 0, so 3 is the fourth entry, 1/4. Aiming at 3.5 of 9 hits the
    // middle of the step, where rounding cannot tip it into a neighbour.
    EXPECT_EQ(Plain(m, kDelay + dsp::Delay::kDelayTimeSynced), 3.0f);

    EXPECT_EQ(m.GetParameter(MasterDelay::kCopyOnBypass), 1.0f);
    m.SetParameter(MasterDelay::kWetInternal, 0.7f);
    // One setting reaches the wet amount of the types that are not running too, without a block
    // being processed.
    for (const uint32_t id : {kDelay + dsp::Delay::kWet, kOctaver + dsp::OctaverDelay::kDryWet,
                              kTape + dsp::SpaceEchoLite::kDryWet})
        EXPECT_FLOAT_EQ(m.GetParameter(id), 0.7f) << id;

    // One past the end: the framework's message, the name left empty.
    CLog::DestroyInstance();
    // The logger was destroyed just before, so this creates a new one that takes the settings
    // below without leftovers from other tests.
    CLog::GetInstance();
    CLogConf conf;
    // Lets the message through in release builds as well; switching colours off keeps the text
    // plain for the search below.
    conf.logInRelease = true;
    conf.logOutputColors = false;
    CLog::GetInstance()->ApplyConf(std::move(conf));
    std::ostringstream captured;
    // Standard output is redirected into `captured`. The old buffer has to be put back before
    // `captured` is destroyed, or std::cout would be left pointing at a dead buffer; nothing
    // between the two calls leaves the test early.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    char buf[64];
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    m.GetParameterName(MasterDelay::kNumParams, sink);
    std::cout.rdbuf(old);
    CLog::DestroyInstance();
    // `buf` is not initialised, so the name is read through the sink's view instead of as a C
    // string.
    EXPECT_EQ(std::string(sink.View()), "");
    // Id 82 is one past the selector's last id, 81. It would be the ninth of its own parameters,
    // of which there are eight, hence the two counts in the text.
    EXPECT_NE(captured.str().find("ModuleContainer::GetParameterName: paramId 82 out of bounds. Accessing 9 "
                                  "additional parameters but only 8 ModuleParam are initialized"),
              std::string::npos)
        << captured.str();
}

// Rate type t: 0 free time with "RateSyncedType" left alone; 1..3 synced,
// "RateSyncedType" t - 1. A hard reset applies them again.
TEST(MasterDelay, RateTypesDriveTheTempoSyncSwitches) {
    Rig rig;
    rig.Init();
    MasterDelay& m = *rig.sel;
    const struct {
        uint32_t own, midiSync, rateSyncedType;
    } targets[] = {
        {MasterDelay::kDelayRateType, kDelay + dsp::Delay::kMidiSync, kDelay + dsp::Delay::kRateSyncedType},
        {MasterDelay::kOctaverDelayRateType, kOctaver + dsp::OctaverDelay::kMidiSync,
         kOctaver + dsp::OctaverDelay::kRateSyncedType},
    };
    for (const auto& t : targets) {
        // The order puts free time after a synced type twice: after 2 the synced type must stay at
        // 1, and after 3 at 2. A selector that cleared it on type 0 would fail there.
        for (const float type : {2.0f, 0.0f, 1.0f, 3.0f, 0.0f}) {
            m.SetParameterPlain(t.own, type);
            // Read before the block, because the block is where the selector applies the rate type
            // to the delay's switches.
            const float before = Plain(m, t.rateSyncedType);
            ASSERT_TRUE(rig.Run());
            EXPECT_EQ(Plain(m, t.midiSync), type > 0.0f ? 1.0f : 0.0f) << t.own << " " << type;
            EXPECT_EQ(Plain(m, t.rateSyncedType), type > 0.0f ? type - 1.0f : before) << t.own << " " << type;
        }
        m.SetParameterPlain(t.own, 3.0f);
        ASSERT_TRUE(rig.Run());
        // Overwrites the delay's switches directly while the selector's rate type stays 3. After
        // the hard reset the next block must restore sync on and synced type 3 - 1 = 2.
        m.SetParameterPlain(t.midiSync, 0.0f);
        m.SetParameterPlain(t.rateSyncedType, 0.0f);
        m.Reset(true);
        ASSERT_TRUE(rig.Run());
        EXPECT_EQ(Plain(m, t.midiSync), 1.0f) << "re-applied after a hard reset";
        EXPECT_EQ(Plain(m, t.rateSyncedType), 2.0f);
    }
}

// Host tempos of 0, negative, not finite and absurdly high leave every delay
// type's synced echo finite.
TEST(MasterDelay, HostTemposTheDelaysDivideByStayFinite) {
    // The normal 120 comes last on purpose: one rig runs through the whole list, so a state spoilt
    // by an earlier tempo would still show at an ordinary one.
    const float tempos[] = {0.0f, -120.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 1e30f, 120.0f};
    for (const float type : {0.0f, 1.0f, 2.0f}) {
        Rig rig;
        // A burst of 64 frames followed by silence, so later output comes from what the delay has
        // stored.
        rig.source = [](uint64_t f) { return f < 64 ? 1.0f : 0.0f; };
        MasterDelay& m = *rig.sel;
        m.SetParameterPlain(MasterDelay::kModuleType, type);
        m.SetParameter(MasterDelay::kWetInternal, 0.5f);
        // Sync is switched on for the three types although one of them runs per rig; the tempo
        // matters to a delay just when its time is synced.
        m.SetParameterPlain(MasterDelay::kDelayRateType, 1.0f);
        m.SetParameterPlain(MasterDelay::kOctaverDelayRateType, 1.0f);
        m.SetParameterPlain(kTape + dsp::SpaceEchoLite::kDelayTimeType, 1.0f);
        for (const uint32_t id : {kDelay + dsp::Delay::kDelayTimeSynced, kOctaver + dsp::OctaverDelay::kDelayTimeSynced,
                                  kTape + dsp::SpaceEchoLite::kDelayTimeSynced})
            m.SetParameterPlain(id, 8.0f);  // 8 whole notes, the longest
        // High feedback keeps the stored signal circulating, so a value that is not finite would
        // be carried on instead of dying away.
        m.SetParameter(kDelay + dsp::Delay::kFeedback, 0.9f);
        rig.Init();
        for (const float tempo : tempos) {
            rig.tempo = tempo;
            // 40 blocks are 5120 frames, about 107 ms per tempo and 30720 frames for the six.
            for (int b = 0; b < 40; ++b)
                ASSERT_TRUE(rig.Run());
        }
        for (const std::vector<float>* v : {&rig.left, &rig.right})
            for (size_t i = 0; i < v->size(); ++i)
                ASSERT_TRUE(std::isfinite((*v)[i])) << "type " << type << " sample " << i;
    }
}

// One scripted run per row: settings before Init, events at block starts,
// then the left output compared with the expected gain curve. With a constant
// input of 1 and the selector dry (wet 0), the output is the module and bypass
// ramps themselves; fully wet with a 2 s time, the delay is silent for the
// whole run, so a copying bypass shows as the input coming in.
struct Event {
    uint32_t block;
    // Signed, unlike a parameter id, to make room for the -1 that asks for a reset; `normalised`
    // is ignored in that case.
    int64_t id;  // -1: Reset(false)
    float normalised;
};
// One row of the table. `settings` and `events` hold normalised values, `expected` gives the gain
// for a frame counted from the start of the run, and `runningAfter` is the index of the type that
// must be running at the end.
struct Script {
    const char* what;
    std::vector<std::pair<uint32_t, float>> settings;
    std::vector<Event> events;
    std::function<float(uint32_t)> expected;  // gain at a frame, NaN: not checked
    int64_t runningAfter;                     // running alternative after the run
    std::function<float(uint64_t)> source = [](uint64_t) { return 1.0f; };
};

// 36 blocks are 4608 frames. The longest row, a faded switch held back until bypass ends, has
// finished its fade-in by frame 3504, so the steady level after it is covered too.
constexpr uint32_t kBlocks = 36;
constexpr uint32_t kAt = 4 * kBlock;  // frame of the first event
constexpr float kFade = 1200.0f;      // 0.025 s
constexpr float kBypassFade = 2400.0f;  // 0.05 s
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Lets a ramp be written as one straight line that holds its end value outside the fade.
float Clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// The first frame after the block in which a fade-out from 1 starting at
// frame `from` reaches 0.
uint32_t FadeInStart(uint32_t from) { return ((from + uint32_t(kFade) - 1) / kBlock + 1) * kBlock; }

std::vector<Script> Scripts() {
    const std::pair<uint32_t, float> fade{MasterDelay::kFadeOnModuleChange, 1.0f};
    const std::pair<uint32_t, float> xfade{MasterDelay::kCrossfadeOnBypass, 1.0f};
    const std::pair<uint32_t, float> copyOff{MasterDelay::kCopyOnBypass, 0.0f};
    const std::pair<uint32_t, float> wet{MasterDelay::kWetInternal, 1.0f};
    const std::pair<uint32_t, float> longTime{kDelay + dsp::Delay::kDelayTimeMs, 1.0f};
    // Worked through for kAt = 512: the fade-out reaches 0 on frame 512 + 1199 = 1711, inside
    // block 13, so the new type starts with block 14 at frame 1792. Frames 1712 to 1791 are
    // silent.
    const uint32_t in = FadeInStart(kAt);
    // Faded change: out over 1200 samples, silence to the block's end, in over 1200.
    const auto fadedSwitch = [in](uint32_t f) {
        if (f < kAt)
            return 1.0f;
        // The + 1 means the ramp has already moved on its first frame: frame 512 has gain 1 -
        // 1/1200, and frame 1711 is exactly 0. The fade-in below counts the same way, starting at
        // 1/1200.
        if (f < in)
            return Clamp01(1.0f - float(f - kAt + 1) / kFade);
        return Clamp01(float(f - in + 1) / kFade);
    };
    const uint32_t type = MasterDelay::kModuleType, bypass = MasterDelay::kBypass;
    // An event reads block, id, normalised value; type 0.5 is the octaver (index 1) and 1 the tape
    // echo (index 2). The fade-out lasts into block 13, so events in blocks 6 to 9 fall inside it.
    // They may change which type comes next but not the curve, except for a reset or the fade
    // being switched off, which end it at that block.
    return {
        {"faded switch to the octaver", {fade}, {{4, type, 0.5f}}, fadedSwitch, 1},
        {"faded switch to the tape echo", {fade}, {{4, type, 1.0f}}, fadedSwitch, 2},
        {"several changes in one fade-out: the last decides",
         {fade},
         {{4, type, 0.5f}, {6, type, 1.0f}, {8, type, 0.5f}, {9, type, 1.0f}},
         fadedSwitch,
         2},
        {"the running type selected again mid fade-out: out, then in again",
         {fade},
         {{4, type, 0.5f}, {6, type, 0.0f}},
         fadedSwitch,
         0},
        {"reset during a faded change: the new type at full level from the next block",
         {fade},
         {{4, type, 0.5f}, {7, -1, 0.0f}},
         [](uint32_t f) { return f < kAt || f >= 7 * kBlock ? 1.0f : Clamp01(1.0f - float(f - kAt + 1) / kFade); },
         1},
        {"fade switched off mid fade-out: the new type at once, full level",
         {fade},
         {{4, type, 0.5f}, {7, MasterDelay::kFadeOnModuleChange, 0.0f}},
         [](uint32_t f) { return f < kAt || f >= 7 * kBlock ? 1.0f : Clamp01(1.0f - float(f - kAt + 1) / kFade); },
         1},
        {"instant switch", {}, {{4, type, 1.0f}}, [](uint32_t) { return 1.0f; }, 2},
        {"instant switch while bypassed: the new type runs when bypass ends",
         {copyOff},
         {{4, bypass, 1.0f}, {6, type, 1.0f}, {8, bypass, 0.0f}},
         [](uint32_t f) { return f >= kAt && f < 8 * kBlock ? 0.0f : 1.0f; },
         2},
        {"faded switch while bypassed: the fade-out starts when bypass ends",
         {fade, copyOff},
         {{4, bypass, 1.0f}, {6, type, 0.5f}, {8, bypass, 0.0f}},
         [](uint32_t f) {
             // Bypass ends at frame 1024. The old type is still the running one then, so it comes
             // back at full level and fades to 0 by frame 2223, and the octaver fades in from
             // frame 2304.
             const uint32_t from = 8 * kBlock, in = FadeInStart(from);
             if (f < kAt)
                 return 1.0f;
             if (f < from)
                 return 0.0f;
             if (f < in)
                 return Clamp01(1.0f - float(f - from + 1) / kFade);
             return Clamp01(float(f - in + 1) / kFade);
         },
         1},
        {"instant bypass, copy off: silence at once, back at once",
         {copyOff},
         {{4, bypass, 1.0f}, {8, bypass, 0.0f}},
         [](uint32_t f) { return f >= kAt && f < 8 * kBlock ? 0.0f : 1.0f; },
         0},
        {"instant bypass, copy on: the input at once",
         {wet, longTime},
         {{4, bypass, 1.0f}, {8, bypass, 0.0f}},
         [](uint32_t f) { return f >= kAt && f < 8 * kBlock ? 1.0f : 0.0f; },
         0},
        {"cross-faded bypass, copy off: 2400 samples to silence",
         {xfade, copyOff},
         {{4, bypass, 1.0f}},
         [](uint32_t f) { return f < kAt ? 1.0f : Clamp01(1.0f - float(f - kAt + 1) / kBypassFade); },
         0},
        {"cross-faded bypass, copy on: 2400 samples to the input",
         {xfade, wet, longTime},
         {{4, bypass, 1.0f}},
         [](uint32_t f) { return f < kAt ? 0.0f : Clamp01(float(f - kAt + 1) / kBypassFade); },
         0},
        {"bypass reversed mid-ramp: the ramp turns around where it is",
         {xfade, copyOff},
         {{4, bypass, 1.0f}, {8, bypass, 0.0f}},
         [](uint32_t f) {
             if (f < kAt)
                 return 1.0f;
             if (f < 8 * kBlock)
                 return 1.0f - float(f - kAt + 1) / kBypassFade;
             // By block 8 the ramp has fallen for 512 frames, to 1 - 512/2400 = 0.787. It climbs
             // from there at the same slope and is back at 1 after another 512 frames; a ramp
             // restarted from 0 or 1 would jump.
             return Clamp01(1.0f - float(4 * kBlock) / kBypassFade + float(f - 8 * kBlock + 1) / kBypassFade);
         },
         0},
        {"cross-fade switched off mid-ramp while bypassing: silence at once",
         {xfade, copyOff},
         {{4, bypass, 1.0f}, {8, MasterDelay::kCrossfadeOnBypass, 0.0f}},
         [](uint32_t f) {
             if (f < kAt)
                 return 1.0f;
             // The gain is at about 0.787 when the cross-fade is switched off, and the rest of the
             // way to silence is dropped in one step at frame 1024.
             return f < 8 * kBlock ? 1.0f - float(f - kAt + 1) / kBypassFade : 0.0f;
         },
         0},
        {"cross-fade switched off mid-ramp while coming back: running at once",
         {xfade, copyOff},
         {{4, bypass, 1.0f}, {8, bypass, 0.0f}, {10, MasterDelay::kCrossfadeOnBypass, 0.0f}},
         [](uint32_t f) {
             if (f < kAt || f >= 10 * kBlock)
                 return 1.0f;
             if (f < 8 * kBlock)
                 return 1.0f - float(f - kAt + 1) / kBypassFade;
             // No clamp is needed: this piece covers blocks 8 and 9, in which the gain rises from
             // 0.787 to about 0.893, and the jump to 1 follows at block 10.
             return 1.0f - float(4 * kBlock) / kBypassFade + float(f - 8 * kBlock + 1) / kBypassFade;
         },
         0},
    };
}

TEST(MasterDelay, ScriptedSwitchingFadingAndBypass) {
    for (const Script& s : Scripts()) {
        SCOPED_TRACE(s.what);
        Rig rig;
        rig.source = s.source;
        // Applied before Init, so the run starts in this state and no ramp or switch comes from
        // the settings themselves.
        for (const auto& [id, v] : s.settings)
            rig.sel->SetParameter(id, v);
        rig.Init();
        for (uint32_t b = 0; b < kBlocks; ++b) {
            // Events of a block are applied in list order before it runs, so their effect begins
            // on its first frame, as the expected curves assume.
            for (const Event& e : s.events)
                if (e.block == b) {
                    if (e.id < 0)
                        rig.sel->Reset(false);
                    else
                        rig.sel->SetParameter(uint32_t(e.id), e.normalised);
                }
            ASSERT_TRUE(rig.Run());
        }
        uint32_t faults = 0;
        // Stops after five wrong frames in a row of the table, since one misplaced ramp would
        // otherwise report hundreds.
        for (uint32_t f = 0; f < rig.left.size() && faults < 5; ++f) {
            const float want = s.expected(f);
            if (std::isnan(want))
                continue;
            // A step of the 1200-sample fade is 0.00083, so 0.002 forgives a ramp that is two
            // samples out but not a full-scale jump in the wrong place.
            if (std::abs(rig.left[f] - want) > 2e-3f || std::abs(rig.right[f] - want) > 2e-3f) {
                ADD_FAILURE() << "frame " << f << ": " << rig.left[f] << ", " << rig.right[f] << " want " << want;
                ++faults;
            }
        }
        // Needed next to the curve: with the selector dry the types all pass the constant input
        // alike, so the output cannot tell which one took over.
        EXPECT_EQ(int64_t(rig.sel->GetRunningAlternative()), s.runningAfter);
    }
}

// A type taking over without a fade, and the running type coming back from
// bypass, start from a cleared state: a ringing echo is gone in that very
// block. Without the change the echo still rings there.
TEST(MasterDelay, InstantTakeOverAndBypassEndStartFromACleanState) {
    // Each change is made at block 4 and undone at block 5, so block 5 is the first in which the
    // digital delay runs again.
    const struct {
        const char* what;
        std::vector<Event> events;
        bool ringsAfter;
    } cases[] = {
        {"no change", {}, true},
        {"to the octaver and back", {{4, MasterDelay::kModuleType, 0.5f}, {5, MasterDelay::kModuleType, 0.0f}}, false},
        {"bypass on and off", {{4, MasterDelay::kBypass, 1.0f}, {5, MasterDelay::kBypass, 0.0f}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.source = [](uint64_t f) { return f < 64 ? 1.0f : 0.0f; };
        MasterDelay& m = *rig.sel;
        m.SetParameter(MasterDelay::kWetInternal, 1.0f);
        // 5 ms are 240 frames, so the 64-frame burst returns at 240, 480 and 720. The echo at 480
        // falls in block 3 (384 to 511) and the one at 720 in block 5 (640 to 767), the two blocks
        // that are measured.
        m.SetParameterPlain(kDelay + dsp::Delay::kDelayTimeMs, 5.0f);
        // Feedback close to 1, with the low-pass fully open on the next line, keeps the third echo
        // well above the 0.1 the check asks for.
        m.SetParameter(kDelay + dsp::Delay::kFeedback, 0.95f);
        m.SetParameter(kDelay + dsp::Delay::kLPFreq, 1.0f);
        rig.Init();
        for (uint32_t b = 0; b < 8; ++b) {
            for (const Event& e : c.events)
                if (e.block == b)
                    m.SetParameter(uint32_t(e.id), e.normalised);
            ASSERT_TRUE(rig.Run());
        }
        // Peak of the left output over one block; valid for blocks that have already been run, as
        // it indexes the recorded samples.
        const auto peak = [&rig](uint32_t block) {
            float p = 0.0f;
            for (uint32_t i = block * kBlock; i < (block + 1) * kBlock; ++i)
                p = std::max(p, std::abs(rig.left[i]));
            return p;
        };
        // Makes sure there was an echo to clear; otherwise silence in block 5 would prove nothing.
        EXPECT_GT(peak(3), 0.1f) << "the echo rings before";
        if (c.ringsAfter)
            EXPECT_GT(peak(5), 0.1f);
        else
            EXPECT_LT(peak(5), 1e-6f);
    }
}

// Too few inputs: nothing runs, nothing is written.
TEST(MasterDelay, TooFewInputsWriteNothing) {
    // Builds its own context because Run hands over the full input count. The rig supplies the
    // initialised selector and the buffers.
    Rig rig;
    rig.Init();
    std::array<const float*, MasterDelay::kNumSelectorInputs> inputs{};
    inputs[0] = inputs[1] = rig.in[0].data();
    // A mark that neither silence nor the zero input could produce, so a write of any such output
    // to the first sample would be noticed.
    std::fill(rig.out[0].begin(), rig.out[0].end(), 7.0f);
    std::array<float*, 2> outputs = {rig.out[0].data(), rig.out[1].data()};
    dsp::ProcessContext c;
    c.inputs = inputs.data();
    // One short of the count the selector expects; the pointers themselves are in order, so the
    // count alone must cause the refusal.
    c.numInputs = MasterDelay::kNumSelectorInputs - 1;
    c.outputs = outputs.data();
    c.numOutputs = 2;
    c.numFrames = kBlock;
    EXPECT_FALSE(rig.sel->Process(c));
    EXPECT_EQ(rig.out[0][0], 7.0f);
}

}  // namespace
