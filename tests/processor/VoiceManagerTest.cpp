#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "processor/VoiceManager.h"
#include "tests/support/AllocationCounter.h"

namespace Quillon::engine {
namespace {

using Manager = IVoiceManager<16, VoiceInfoT<NoteInfo>, 1>;

// A voice manager whose hooks record what they are asked and whose voices fade
// like real ones: a killed voice is silent after one rendered block, a released
// one when the script ends its tail. The limiter's decisions are scripted
// (0 when none is queued).
class ScriptedVoiceManager final : public Manager {
public:
    void OnStartVoice(uint32_t v, const NoteInfo& n, bool legato) override {
        if (!scripted) {
            GetCpuLimiter().BeginVoiceStart();
            GetCpuLimiter().StopMeasure(CpuUsageLimiter::kStartVoice);
        }
        if (!quiet)
            log << " +" << v << ":" << int(n.note) << (legato ? "~" : "") << (n.requeued ? "*" : "");
        if (!legato) {
            fade[v] = -1;
            tailEnded[v] = false;
        }
    }
    bool IsVoiceSilent(uint32_t v) override { return fade[v] == 0 || tailEnded[v]; }
    void OnReleaseVoice(uint32_t v) override {
        if (!quiet)
            log << " -" << v;
    }
    void OnKillVoice(uint32_t v) override {
        if (!quiet)
            log << " x" << v;
        if (fade[v] < 0)
            fade[v] = 1;
    }
    void OnVoiceEnded(uint32_t v) override {
        if (!quiet)
            log << " ." << v;
    }
    uint32_t CountDyingVoices() override { return 0; }

    uint32_t DecideStart(bool requeued) override {
        if (!scripted)
            return Manager::DecideStart(requeued);
        if (decisions.empty())
            return 0;
        const uint32_t d = decisions.front();
        decisions.pop_front();
        return d;
    }

    // Rendering of one block: fading voices move on.
    void Render() {
        for (uint32_t v : GetActiveVoices()) {
            if (fade[v] > 0)
                --fade[v];
        }
    }

    std::string TakeLog() {
        std::string s = log.str();
        log.str("");
        return s.empty() ? s : s.substr(1);
    }

    // Each voice that is active or has a note waiting: "v:note" with r
    // released, k fading out (stolen), l limited, u active but neither rendered
    // nor limited, ">n" the note waiting on it; then "q:" and the deferred notes.
    std::string State() const {
        std::ostringstream s;
        for (uint32_t v = 0; v < 16; ++v) {
            const auto& r = GetVoice(v);
            if (!r.active && !HasPendingStart(v))
                continue;
            s << " " << v << ":";
            if (r.active) {
                s << int(r.note.note) << (r.released ? "r" : "") << (r.stolen ? "k" : "");
                if (GetLimitedVoices().Contains(v))
                    s << "l";
                else if (!GetActiveVoices().Contains(v))
                    s << "u";
            } else {
                s << "-";
            }
            if (HasPendingStart(v))
                s << ">" << int(GetPendingStart(v).note);
        }
        const auto& q = GetPendingQueue();
        for (uint32_t i = 0; i < q.Size(); ++i)
            s << (i == 0 ? " q:" : ",") << int(q[i].note);
        const std::string out = s.str();
        return out.empty() ? out : out.substr(1);
    }

    std::deque<uint32_t> decisions;
    int fade[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    bool tailEnded[16] = {};
    bool quiet = false;    // no hook log (it allocates)
    bool scripted = true;  // false: the embedded limiter decides

private:
    std::ostringstream log;
};

// One scripted step. Expectations compare the manager's state or the hooks
// called since the previous log check.
struct Step {
    enum Kind {
        NoteOnEv,
        NoteOffEv,
        EndBlock,
        Decisions,
        Polyphony,
        Allocation,
        TailEnds,
        Kill,
        ExpectState,
        ExpectLog,
        ClearLog,
        Sequence
    };
    Kind kind;
    int value = 0;
    std::vector<uint32_t> decisions = {};
    std::string text = {};
    std::vector<Step> inner = {};
};

Step On(int note) { return {Step::NoteOnEv, note}; }
Step Off(int note) { return {Step::NoteOffEv, note}; }
// Ends `count` blocks (UpdateVoices, rendering, no overload), each followed by
// the start of the next. A voice killed in one block has faded out after that
// block's rendering and ends in the UpdateVoices of the next.
Step Block(int count = 1) { return {Step::EndBlock, count}; }
Step Decide(std::vector<uint32_t> d) { return {Step::Decisions, 0, std::move(d)}; }
Step Poly(int setting) { return {Step::Polyphony, setting}; }
Step AllocationMode(int mode) { return {Step::Allocation, mode}; }
Step TailEnds(int voice) { return {Step::TailEnds, voice}; }
Step Kill(int count) { return {Step::Kill, count}; }
Step State(std::string s) { return {Step::ExpectState, 0, {}, std::move(s)}; }
// Hook log: "+v:n" start ("~" legato, "*" replayed from the queue), "-v"
// release, "xv" kill, ".v" end.
Step Log(std::string s) { return {Step::ExpectLog, 0, {}, std::move(s)}; }
Step ForgetLog() { return {Step::ClearLog}; }

// The same step for each value, in order.
Step Many(Step (*make)(int), std::initializer_list<int> values) {
    Step seq{Step::Sequence};
    for (int v : values)
        seq.inner.push_back(make(v));
    return seq;
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void RunSteps(ScriptedVoiceManager& vm, const std::vector<Step>& steps, const std::string& where) {
    size_t index = 0;
    for (const Step& step : steps) {
        const std::string here = where + std::to_string(index++);
        SCOPED_TRACE(testing::Message() << "step " << here);
        const NoteInfo note{static_cast<uint8_t>(step.value), 100, 0, 0};
        switch (step.kind) {
        case Step::NoteOnEv: vm.HandleNoteOnEvent(note); break;
        case Step::NoteOffEv: vm.HandleNoteOffEvent(NoteInfo{note.note, 64, 0, 0}); break;
        case Step::EndBlock:
            for (int i = 0; i < step.value; ++i) {
                vm.UpdateVoices();
                vm.Render();
                vm.KillVoices(0);
                vm.BeginBlock();
            }
            break;
        case Step::Decisions: vm.decisions.assign(step.decisions.begin(), step.decisions.end()); break;
        case Step::Polyphony: vm.ApplyPolyphonySetting(static_cast<uint32_t>(step.value)); break;
        case Step::Allocation: vm.SetAllocationMode(static_cast<uint32_t>(step.value)); break;
        case Step::TailEnds: vm.tailEnded[step.value] = true; break;
        case Step::Kill: vm.KillVoices(step.value); break;
        case Step::ExpectState: EXPECT_EQ(vm.State(), step.text); break;
        case Step::ExpectLog: EXPECT_EQ(vm.TakeLog(), step.text); break;
        case Step::ClearLog: vm.TakeLog(); break;
        case Step::Sequence: RunSteps(vm, step.inner, here + "."); break;
        }
    }
}

class VoiceManagerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(VoiceManagerScenario, Runs) {
    ScriptedVoiceManager vm;
    vm.BeginBlock();
    RunSteps(vm, GetParam().steps, "");
}

const Scenario kScenarios[] = {
    // Allocation mode 1: a note still sounding is struck again on its own voice
    // after a fade; a free voice that last played the note takes it again
    // without moving the round-robin.
    {"RetriggerAndNoteMemory",
     {On(60), On(62), Block(), Off(60), State("0:60r 1:62"), On(60), State("0:60k>60 1:62"), Log("+0:60 +1:62 -0 x0"),
      Block(2), Log(".0 +0:60"), State("0:60 1:62"),
      // note memory: 62 ends on voice 1, 64 goes round-robin to 2, 62 back to 1
      Off(62), TailEnds(1), Block(), Log("-1 .1"), On(64), On(62), On(65), Log("+2:64 +1:62 +3:65"),
      State("0:60 1:62 2:64 3:65")}},
    // Allocation mode 0: no retrigger and no note memory.
    {"AllocationModeZeroTakesAnotherVoice",
     {AllocationMode(0), On(60), Block(), Off(60), On(60), Log("+0:60 -0 +1:60"), State("0:60r 1:60"), Off(60),
      TailEnds(0), TailEnds(1), Block(), On(60), Log("-1 .0 .1 +2:60")}},
    // All four voices busy: released voices go first, oldest first; then held
    // ones, oldest first; voices with a note waiting are skipped.
    {"StealOrder",
     {Poly(4),
      On(60),
      On(62),
      Block(),
      On(64),
      On(65),
      Block(),
      Off(64),
      Off(62),
      Log("+0:60 +1:62 +2:64 +3:65 -2 -1"),
      On(67),
      State("0:60 1:62rk>67 2:64r 3:65"),
      On(69),
      State("0:60 1:62rk>67 2:64rk>69 3:65"),
      On(71),
      On(72),
      State("0:60k>71 1:62rk>67 2:64rk>69 3:65k>72"),
      Log("x1 x2 x0 x3"),
      Block(2),
      Log(".0 +0:71 .1 +1:67 .2 +2:69 .3 +3:72")}},
    // Voices started in the same block share their age: the lower index goes
    // first, among released and among held voices alike.
    {"StealTiesGoToTheLowerVoice",
     {Poly(4), Many(On, {60, 62, 64, 65}), On(67), State("0:60k>67 1:62 2:64 3:65"), Off(65), Off(64), On(69),
      State("0:60k>67 1:62 2:64rk>69 3:65r")}},
    // Decision 3 steals although voices are free; decision 2 on a free voice
    // defers the note.
    {"LimiterStealAndDefer",
     {On(60), Block(), Decide({3}), On(62), State("0:60k>62"), Decide({2}), On(64), State("0:60k>62 q:64"), Block(2),
      Log("+0:60 x0 +1:64* .0 +0:62"), State("0:62 1:64")}},
    // 16 deferred notes wait; a 17th is dropped. A deferred note whose key is
    // let go before the next block is dropped at its replay.
    {"PendingQueueLimit",
     {Decide(std::vector<uint32_t>(17, 2)),
      Many(On, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56}),
      State("q:40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55"), Log(""), Off(41), Block(),
      Log("+0:40* +1:42* +2:43* +3:44* +4:45* +5:46* +6:47* +7:48* +8:49* +9:50* +10:51* +11:52* +12:53* "
          "+13:54* +14:55*"),
      Off(56), Block(), Log("")}},
    // A note waiting on a fading voice is cancelled by its note-off and never
    // sounds; the voice ends and stays free.
    {"NoteOffCancelsPendingStart",
     {Poly(2), On(60), On(62), Block(), On(64), State("0:60k>64 1:62"), Off(64), State("0:60k 1:62"), Block(2),
      Log("+0:60 +1:62 x0 .0"), State("1:62"),
      // the same for a retriggered note
      On(62), State("1:62k>62"), Off(62), Block(2), Log("x1 .1"), State("")}},
    // Mono: a new key fades the sounding note out and starts after it; letting
    // go of the newest key returns to the most recent held one the same way;
    // letting go of the last key releases the voice.
    {"MonoSequence",
     {Poly(0), On(60), On(62), State("0:60k>62"), Block(2), Log("+0:60 x0 .0 +0:62"), On(64), Block(2), Off(64),
      State("0:62k>62"), Block(2), Log("x0 .0 +0:64 x0 .0 +0:62"), Off(60), Off(62), Log("-0"), State("0:62r")}},
    // Mono: a key tapped while the old note fades, with no other key held,
    // still starts and is released at once.
    {"MonoTapStillSounds",
     {Poly(0), On(60), Block(), On(62), Off(60), Off(62), Log("+0:60 x0 x0 -0"), Block(2), Log(".0 +0:62 -0"),
      State("0:62r")}},
    // Mono: a key tapped while the old note fades and an older key is still
    // held returns to that held key instead of leaving it silent.
    {"MonoTapReturnsToHeldKey",
     {Poly(0), On(60), Block(), On(62), Off(62), State("0:60k>62"), Block(2), Log("+0:60 x0 .0 +0:60"), State("0:60")}},
    // Mono: a released voice that has died away ends before the next note
    // starts on it.
    {"MonoAfterReleaseTail",
     {Poly(0), On(60), Block(), Off(60), TailEnds(0), On(62), Log("+0:60 -0 .0 +0:62"), State("0:62")}},
    // Mono legato: new keys change the note of voice 0 without a restart.
    {"MonoLegatoSequence",
     {Poly(1), On(60), On(62), On(64), Off(64), Off(60), Off(62), Log("+0:60 +0:62~ +0:64~ +0:62~ -0"),
      State("0:62r")}},
    // Entering mono fades out all voices and forgets waiting notes; 16 -> 4
    // voices fades out exactly the voices above 3, which are not used again.
    {"PolyphonyChanges",
     {Many(On, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52}), Block(),
      Many(Off, {40, 42, 44, 45, 46, 47, 48, 49, 51}), Many(TailEnds, {0, 2, 4, 5, 6, 7, 8, 9, 11}), Block(),
      State("1:41 3:43 10:50 12:52"), ForgetLog(), Poly(4), Log("x10 x12"), Block(2), Log(".10 .12"), On(60), On(61),
      On(62), Log("+0:60 +2:61 x1"), State("0:60 1:41k>62 2:61 3:43")}},
    {"EnteringMonoFadesAllVoices",
     {Poly(2), On(60), On(62), On(64), State("0:60k>64 1:62"), Poly(0), State("0:60k 1:62k"),
      Log("+0:60 +1:62 x0 x0 x1"), Poly(1), Log(""), Poly(4), Log("")}},
    // A limited voice is rendered from the next block on while its key is held.
    {"LimitedVoiceJoinsNextBlock", {Decide({1}), On(60), State("0:60l"), Block(), State("0:60")}},
    // A limited voice whose key is let go before the next block ends there,
    // unrendered; the voice is free for the next note.
    {"LimitedVoiceLetGoEnds",
     {Poly(2), Decide({1}), On(60), Off(60), On(62), State("0:60rl 1:62"), Block(), Log("+0:60 -0 +1:62 .0"),
      State("1:62"), On(64), Log("+0:64"), State("0:64 1:62")}},
    // ...and a note that stole it meanwhile starts on it at the next block.
    {"LimitedVoiceLetGoStartsItsStealer",
     {Poly(2), Decide({1}), On(60), Off(60), On(62), On(64), State("0:60rkl>64 1:62"), Block(),
      Log("+0:60 -0 +1:62 x0 .0 +0:64"), State("0:64 1:62")}},
    // Overload: KillVoices fades out the cheapest victims.
    {"KillVoices",
     {On(60), Block(), On(62), On(64), Off(64), Kill(2), State("0:60k 1:62 2:64rk"), Kill(0), Kill(-1),
      State("0:60k 1:62 2:64rk")}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, VoiceManagerScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceManager, NoteEventsKeepNoteStackAndHeldKeys) {
    ScriptedVoiceManager vm;
    vm.BeginBlock();
    vm.HandleNoteOnEvent({60, 100, 0, 0});
    vm.HandleNoteOnEvent({60, 90, 1, 0});  // same key again: stacked once, counted twice
    vm.HandleNoteOnEvent({64, 100, 0, 0});
    EXPECT_EQ(vm.GetHeldKeyCount(60), 2);
    EXPECT_EQ(vm.GetHeldKeySum(), 3u);
    EXPECT_EQ(vm.GetNoteStackSize(), 2u);
    vm.HandleNoteOffEvent({60, 0, 0, 0});
    vm.HandleNoteOffEvent({60, 0, 0, 0});
    vm.HandleNoteOffEvent({60, 0, 0, 0});  // never below zero
    EXPECT_EQ(vm.GetHeldKeyCount(60), 0);
    EXPECT_EQ(vm.GetHeldKeySum(), 1u);
    ASSERT_EQ(vm.GetNoteStackSize(), 1u);
    EXPECT_EQ(vm.GetNoteStackEntry(0).note, 64);
}

TEST(VoiceManager, ReleaseVelocityReachesTheVoiceRecord) {
    ScriptedVoiceManager vm;
    vm.BeginBlock();
    vm.HandleNoteOnEvent({60, 100, 0, 0});
    vm.HandleNoteOffEvent({60, 33, 0, 0});
    EXPECT_EQ(vm.GetVoice(0).note.velocity, 33);
    EXPECT_EQ(vm.GetVoice(0).released, 1);
}

TEST(VoiceManager, ResetFreesVoicesButKeepsKeys) {
    ScriptedVoiceManager vm;
    vm.BeginBlock();
    vm.HandleNoteOnEvent({60, 100, 0, 0});
    vm.HandleNoteOnEvent({62, 100, 0, 0});
    vm.Reset();
    EXPECT_EQ(vm.State(), "");
    EXPECT_EQ(vm.GetVoice(0).lastNote, 255);
    EXPECT_EQ(vm.GetVoice(0).age, ~uint64_t{0});
    EXPECT_EQ(vm.GetRoundRobin(), 0u);
    EXPECT_EQ(vm.GetHeldKeySum(), 2u);
    vm.HandleNoteOnEvent({64, 100, 0, 0});
    EXPECT_EQ(vm.State(), "0:64");
}

// The embedded limiter is asked: once enabled, with a voice sounding but no
// voice cost measured yet, a new note waits one block and is replayed as the
// first start of the next one.
TEST(VoiceManager, AsksTheCpuLimiter) {
    ScriptedVoiceManager vm;
    vm.scripted = false;
    CpuUsageLimiter& limiter = vm.GetCpuLimiter();
    EXPECT_EQ(limiter.GetTarget(), &vm);
    limiter.SetMaxAllowedCpu(50.0f);
    limiter.BeginBlock();
    vm.BeginBlock();
    vm.HandleNoteOnEvent({60, 100, 0, 0});
    vm.HandleNoteOnEvent({62, 100, 0, 0});
    EXPECT_EQ(vm.State(), "0:60 q:62");
    EXPECT_EQ(vm.GetPendingNoteCount(), 1u);
    vm.UpdateVoices();
    EXPECT_EQ(vm.State(), "0:60 q:62");
    limiter.BeginBlock();
    vm.BeginBlock();
    vm.UpdateVoices();
    EXPECT_EQ(vm.State(), "0:60 1:62");
    EXPECT_EQ(vm.TakeLog(), "+0:60 +1:62*");
}

TEST(VoiceManager, BlockWorkAllocatesNothing) {
    ScriptedVoiceManager vm;
    vm.quiet = true;
    vm.BeginBlock();
    test::ScopedAllocationCounter counter;
    for (int block = 0; block < 8; ++block) {
        for (uint8_t k = 0; k < 20; ++k)
            vm.HandleNoteOnEvent({static_cast<uint8_t>(40 + k), 100, 0, 0});
        for (uint8_t k = 0; k < 20; k += 2)
            vm.HandleNoteOffEvent({static_cast<uint8_t>(40 + k), 0, 0, 0});
        vm.UpdateVoices();
        vm.KillVoices(3);
        vm.BeginBlock();
    }
    EXPECT_EQ(counter.Stop(), 0u);
}

}  // namespace
}  // namespace Quillon::engine
