/*
 * Builds a small tree of containers and probe leaves and checks that it behaves as one module. A
 * container numbers its children's parameters first, in child order, then its own, so a single id
 * reaches a record at any depth. The tests follow reads, writes, linked forwards, init, reset and
 * block runs from the outer container down to the leaves. Construction and destruction are seen
 * through gLifeLog, a global that must point at a live vector while probes log and be null
 * otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/framework/ModuleContainer.h"
#include "log/Log.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"

using namespace Quillon::dsp;
using Quillon::test::Block;
using Quillon::test::NameOf;
using Quillon::test::ProbeModule;

namespace {

// Records the order in which probes are constructed and destroyed.
std::vector<std::string>* gLifeLog = nullptr;

class LoggedProbe : public ProbeModule {
public:
    LoggedProbe(const std::string& name, uint32_t params) : ProbeModule(name, 1, 1, params) {
        if (gLifeLog)
            gLifeLog->push_back("+" + name);
    }
    ~LoggedProbe() override {
        if (gLifeLog)
            gLifeLog->push_back("-" + name);
    }
};

// A container that runs its children one after the other on its own channels.
template <class... C>
class SerialContainer : public ModuleContainer<C...> {
public:
    using ModuleContainer<C...>::ModuleContainer;
    void DoInit(uint32_t b, float r) override {
        initBlock = b;
        initRate = r;
    }
    void DoReset(bool) override { ++resets; }
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& c) override {
        bool all = true;
        // RunBlock stands on the left of && so that a child still runs after an earlier one has
        // failed; the result is false if any failed.
        this->ForEachChild([&](Module& m) { all = m.RunBlock(c) && all; });
        return all;
    }
    // Changes what the children are initialised with, not the container itself: with factor 2,
    // Init with 44 gives this container 44 and its children 88.
    std::pair<uint32_t, float> AdjustChildInit(uint32_t b, float r) override { return {b * childBlockFactor, r}; }
    uint32_t childBlockFactor = 1;
    uint32_t initBlock = 0;
    float initRate = 0;
    int resets = 0;
};

// Each record has the linear mapping 0..100, so normalised 0.25 reads as plain 25.
ModuleParamSet Own(std::initializer_list<const char*> names) {
    std::vector<ModuleParam> p;
    for (const char* n : names)
        p.emplace_back(n, 1, false, 0.0f, 100.0f, 0.0f, 0.0f);
    return ModuleParamSet(std::move(p));
}

using Inner = SerialContainer<LoggedProbe, LoggedProbe>;
using Outer = SerialContainer<Inner, LoggedProbe>;

// Outer "Synth": Inner "Osc" (A: 3 params, B: 5 params, own Mix, Drive), an
// unnamed leaf of 1 param, then own "Volume".
struct Tree {
    Outer outer{"Synth",
                1,
                1,
                Own({"Volume"}),
                ChildArgs("Osc", 1u, 1u, Own({"Mix", "Drive"}), ChildArgs("A", 3u), ChildArgs("B", 5u)),
                ChildArgs("", 1u)};
    Inner& inner() { return outer.Child<0>(); }
};

struct IdCase {
    uint32_t id;
    const char* name;
};

TEST(ModuleContainer, FlatIdsAndJoinedNames) {
    Tree t;
    // Osc has 3 + 5 + 2 own = 10; the outer container adds 1 leaf parameter and 1 own record,
    // making 12.
    EXPECT_EQ(t.inner().GetNumParameters(), 10u);
    EXPECT_EQ(t.outer.GetNumParameters(), 12u);
    for (const IdCase& c : {IdCase{0, "Synth_Osc_A_P0"}, IdCase{2, "Synth_Osc_A_P2"}, IdCase{3, "Synth_Osc_B_P0"},
                            IdCase{7, "Synth_Osc_B_P4"}, IdCase{8, "Synth_Osc_Mix"}, IdCase{9, "Synth_Osc_Drive"},
                            IdCase{10, "Synth_P0"}, IdCase{11, "Synth_Volume"}})
        EXPECT_EQ(NameOf(t.outer, c.id), c.name) << c.id;

    // Each id reaches the record it names, and nothing else.
    for (uint32_t id = 0; id < 12; ++id) {
        // A new tree for each id keeps earlier writes from hiding a stray one.
        Tree fresh;
        ASSERT_TRUE(fresh.outer.SetParameter(id, 0.5f));
        for (uint32_t other = 0; other < 12; ++other)
            EXPECT_EQ(fresh.outer.GetParameter(other), other == id ? 0.5f : 0.0f) << id << " " << other;
        EXPECT_EQ(fresh.outer.GetParameterRecord(id)->GetName(),
                  std::string(NameOf(fresh.outer, id)).substr(NameOf(fresh.outer, id).rfind('_') + 1));
    }
    EXPECT_EQ(t.inner().Child<1>().GetParameter(4), 0.0f);
    // Osc starts at id 0 and B at 3, so id 7 is B's parameter 4.
    t.outer.SetParameter(7, 0.25f);
    EXPECT_EQ(t.inner().Child<1>().GetParameter(4), 0.25f);
    // Values from outside are clamped; NaN is refused and changes nothing.
    EXPECT_FALSE(t.outer.SetParameter(7, NAN));
    EXPECT_EQ(t.inner().Child<1>().GetParameter(4), 0.25f);
    // An out-of-range number counts as accepted, unlike NaN or an unknown id: 3.0 is stored as 1.
    EXPECT_TRUE(t.outer.SetParameter(7, 3.0f));
    EXPECT_EQ(t.inner().Child<1>().GetParameter(4), 1.0f);
    EXPECT_TRUE(t.outer.SetParameter(11, -2.0f));
    EXPECT_EQ(t.outer.GetParameter(11), 0.0f);
    EXPECT_FALSE(t.outer.SetParameterPlain(11, NAN));
    EXPECT_FALSE(t.outer.SetParameter(12, 0.5f));
    EXPECT_EQ(t.outer.GetParameter(12), 0.0f);
    EXPECT_EQ(t.outer.GetParameterRecord(12), nullptr);
}

// Redirects std::cout for its lifetime. text is declared before old because the initialiser of old
// already needs its buffer, and the destructor puts the old buffer back before text dies.
struct CoutCapture {
    std::ostringstream text;
    std::streambuf* old;
    CoutCapture() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old); }
};

TEST(ModuleContainer, OutOfRangeNameIsLoggedAndLeavesSinkEmpty) {
    // Starts from a new logger so that settings left by another test do not apply. Colours are off
    // so the message can be matched as plain text.
    CLog::DestroyInstance();
    CLog::GetInstance();
    CLogConf conf;
    conf.logInRelease = true;
    conf.logOutputColors = false;
    CLog::GetInstance()->ApplyConf(std::move(conf));
    // Leaves of 3 and 5 parameters and 2 own ones: ids 0..9 exist, 10 is one past.
    Inner c("", 1, 1, Own({"Mix", "Drive"}), ChildArgs("A", 3u), ChildArgs("B", 5u));
    std::string logged;
    std::string name;
    {
        CoutCapture cap;
        name = NameOf(c, 10);
        logged = cap.text.str();
    }
    CLog::DestroyInstance();
    EXPECT_EQ(name, "");
    // Ids 0..7 belong to the leaves, so id 10 is own index 2, which would need 3 own records where
    // 2 exist.
    EXPECT_NE(logged.find("| audio_engine | error   | ModuleContainer::GetParameterName: paramId 10 out of bounds. "
                          "Accessing 3 additional parameters but only 2 ModuleParam are initialized"),
              std::string::npos)
        << logged;
}

TEST(ModuleContainer, OwnParametersForwardToLinkedIds) {
    Tree t;
    Inner& in = t.inner();
    // The first argument is an own index, the second an id counted within the same container, so 4
    // is B's parameter 1 (4 - 3).
    in.LinkParameter(0, 1);       // Mix -> A_P1
    in.LinkParameter(0, 4);       // Mix -> B_P1
    t.outer.LinkParameter(0, 8);  // Volume -> Osc_Mix, which forwards further
    t.outer.SetParameter(11, 0.75f);
    EXPECT_EQ(in.GetParameter(8), 0.75f);
    EXPECT_EQ(in.Child<0>().GetParameter(1), 0.75f);
    EXPECT_EQ(in.Child<1>().GetParameter(1), 0.75f);
    EXPECT_EQ(in.Child<1>().parameterChanged[1], 1);

    // A plain set forwards the normalised equivalent (Volume is linear 0..100).
    t.outer.SetParameterPlain(11, 25.0f);
    EXPECT_FLOAT_EQ(in.Child<0>().GetParameter(1), 0.25f);
    EXPECT_FLOAT_EQ(in.Child<1>().GetParameter(1), 0.25f);
    EXPECT_FLOAT_EQ(t.outer.GetParameterRecord(11)->GetValue(), 25.0f);

    // Retyping an own record retypes its linked records too.
    EXPECT_TRUE(t.outer.RedefineParameter(11, 4, false, 0.01f, 200.0f, 8.0f, 0.5f));
    // Volume, Mix and both linked leaf parameters are checked. They read 0.01, the new minimum, so
    // the 0.25 stored before is not carried over.
    for (ModuleParam* r : {t.outer.GetParameterRecord(11), t.outer.GetParameterRecord(8), t.outer.GetParameterRecord(1),
                           t.outer.GetParameterRecord(4)}) {
        EXPECT_EQ(r->GetKind(), 4);
        EXPECT_FLOAT_EQ(r->GetValue(), 0.01f);
    }
    EXPECT_EQ(t.outer.GetParameterRecord(2)->GetKind(), 0);
}

TEST(ModuleContainer, LifeCycleOrder) {
    std::vector<std::string> log;
    gLifeLog = &log;
    {
        Tree t;
        EXPECT_EQ(log, (std::vector<std::string>{"+", "+B", "+A"}));  // last child first
        log.clear();
        t.outer.childBlockFactor = 2;
        t.outer.Init(44, 44100.0f);
        EXPECT_EQ(t.outer.initBlock, 44u);
        EXPECT_EQ(t.inner().initBlock, 88u);
        EXPECT_EQ(t.inner().Child<0>().initBlockSize, 88u);
        EXPECT_EQ(t.outer.anyParameterChanged, 1);
        EXPECT_EQ(t.outer.refreshAllParameters, 1);

        Block b(1, 1, 8);
        EXPECT_TRUE(t.outer.RunBlock(b.ctx));
        EXPECT_EQ(t.inner().Child<1>().processed, 1);
        EXPECT_EQ(t.inner().refreshAllParameters, 0);
        t.outer.Reset(false);
        EXPECT_EQ(t.inner().Child<1>().resets, 2);
        EXPECT_FALSE(t.inner().Child<1>().lastResetHard);
        // A soft reset leaves the refresh flag down; the hard one raises it, down to the leaves.
        EXPECT_EQ(t.outer.refreshAllParameters, 0);
        t.outer.Reset(true);
        EXPECT_EQ(t.outer.refreshAllParameters, 1);
        EXPECT_EQ(t.inner().Child<0>().refreshAllParameters, 1);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"-A", "-B", "-"}));  // first child first
    // The vector is about to go out of scope, and the pointer must not outlive it.
    gLifeLog = nullptr;
}

}  // namespace
