// Cost of the per-block parameter pass over a module tree of about 20000
// parameters shaped like the processor's (13 children; layers with per-voice
// cloners and effect variants; a modulation section dominated by one large
// matrix record set): UpdateParameters down the tree followed by
// SetAllParametersChanged(false), when nothing changed and when every
// parameter changed (values set between iterations, outside the timing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dsp/framework/DigitalPPMN.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleVariant.h"
#include "dsp/framework/UnitModule.h"

namespace {

using namespace Quillon;
using dsp::Module;
using dsp::ModuleParam;
using dsp::ProcessContext;

// A leaf of P parameters in a mix of kinds; its update converts every changed
// parameter to its plain value, as real modules do.
template <uint32_t P>
class Leaf : public dsp::UnitModule {
public:
    explicit Leaf(const std::string& name = "Leaf") : UnitModule(name, 2, 2, Make()) {}
    // Builds P records whose kind follows i % 4, so Leaf<5> gets kinds 0, 1, 2, 3 and 0 again
    // under the names P0 to P4. It is static because the constructor calls it before the base
    // class exists.
    static std::vector<ModuleParam> Make() {
        std::vector<ModuleParam> p;
        for (uint32_t i = 0; i < P; ++i) {
            const std::string n = "P" + std::to_string(i);
            switch (i % 4) {
            case 0: p.emplace_back(n, 4, false, 20.0f, 20000.0f, 6.0f, 0.0f); break;
            case 1: p.emplace_back(n, 1, false, -1.0f, 1.0f, 0.0f, 0.0f); break;
            case 2: p.emplace_back(n, 8u, 0.0f, 1.0f); break;
            default: p.emplace_back(n); break;
            }
        }
        return p;
    }
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    // Reads the changed flags but leaves them set; they stay up until ClearAfterBlock runs on this
    // leaf, so the two passes must alternate.
    bool UpdateParameters(const ProcessContext&) override {
        // One check replaces the whole scan when nothing changed, which matters most for the leaf
        // of 15480 parameters.
        if (!AnyParameterChanged())
            return true;
        // Adding each value to a member gives the conversion a lasting result, so the read is not
        // simply discarded.
        for (uint32_t i = 0; i < P; ++i)
            if (IsParameterChanged(i))
                sink += GetParameterValue(i);
        return true;
    }
    bool Process(const ProcessContext&) override { return true; }
    float sink = 0.0f;
};

// After a processed block the block protocol clears a module's pending flags
// and its changed flags; the tree-wide pass below does the same child by child.
inline void ClearAfterBlock(Module& m, bool changed) {
    // Pending flags are dropped only when clearing; a call with changed set to true leaves them as
    // they are.
    if (!changed) {
        m.resetPending = 0;
        m.refreshAllParameters = 0;
    }
    // The call is virtual, so on a Node, Voices or Slot it leads back here for their children, and
    // the clearing walks down the tree.
    m.SetAllParametersChanged(changed);
}

// The tree-wide pass: every node updates and clears itself and its children
// (in the engine the block protocol does this child by child).
template <class... C>
class Node : public dsp::ModuleContainer<C...> {
public:
    // Takes one init argument per type in C, in the same order. A child built from a name alone
    // gets a plain string; a child needing several constructor arguments gets them bundled in
    // ChildArgs.
    template <class... Init>
    Node(const std::string& name, uint32_t own, Init&&... init)
        : dsp::ModuleContainer<C...>(name, 2, 2, Own(own), std::forward<Init>(init)...) {}
    static dsp::ModuleParamSet Own(uint32_t n) { return dsp::ModuleParamSet(Records(n)); }
    // A count of 0 gives an empty set, as the FX nodes use.
    static std::vector<ModuleParam> Records(uint32_t n) {
        std::vector<ModuleParam> p;
        for (uint32_t i = 0; i < n; ++i)
            p.emplace_back("Own" + std::to_string(i), 1, false, 0.0f, 10.0f, 0.0f, 0.0f);
        return p;
    }
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    // Children update first, then the node's own records. The index k counts only those own
    // records from 0, not ids across the whole tree.
    bool UpdateParameters(const ProcessContext& c) override {
        this->ForEachChild([&](Module& m) { m.UpdateParameters(c); });
        if (this->AnyOwnParameterChanged())
            for (uint32_t k = 0; k < this->additional.Size(); ++k)
                if (this->IsOwnParameterChanged(k))
                    sink += this->GetOwnParameterValue(k);
        return true;
    }
    void SetAllParametersChanged(bool changed) override {
        // Going through ClearAfterBlock rather than calling SetAllParametersChanged directly also
        // zeroes each child's pending flags. This node's own pending flags are left to whoever
        // called ClearAfterBlock on it.
        this->ForEachChild([&](Module& m) { ClearAfterBlock(m, changed); });
        dsp::ModuleContainer<C...>::SetAllParametersChanged(changed);
    }
    bool Process(const ProcessContext&) override { return true; }
    float sink = 0.0f;
};

// Holds 16 clones of T and fans both passes out to all of them, so one Voices<Leaf<300>> costs 16
// checks when idle and up to 16 x 300 = 4800 conversions when every clone is flagged.
template <class T>
class Voices : public engine::ModuleCloner<T, 16, 0, 0> {
public:
    using engine::ModuleCloner<T, 16, 0, 0>::ModuleCloner;
    bool UpdateParameters(const ProcessContext& c) override {
        for (uint32_t k = 0; k < 16; ++k)
            this->GetClone(k).UpdateParameters(c);
        return true;
    }
    void SetAllParametersChanged(bool changed) override {
        for (uint32_t k = 0; k < 16; ++k)
            ClearAfterBlock(this->GetClone(k), changed);
        engine::ModuleCloner<T, 16, 0, 0>::SetAllParametersChanged(changed);
    }
};

using Fx = Leaf<25>;
// Holds several alternative modules, but both passes visit only the current one, so unselected
// variants add no update work here.
template <class... A>
class Slot : public engine::ModuleVariant<2, 2, A...> {
public:
    explicit Slot(const std::string& name) : engine::ModuleVariant<2, 2, A...>(name) {}
    bool UpdateParameters(const ProcessContext& c) override {
        engine::ModuleVariant<2, 2, A...>::UpdateParameters(c);
        // The selection is read after the base update has run, so the child visited is the one
        // current at that point.
        this->VisitChild(size_t(this->GetCurrent()), [&](Module& m) { m.UpdateParameters(c); });
        return true;
    }
    void SetAllParametersChanged(bool changed) override {
        // Uses the same selection as the update, so the child that was just updated is the one
        // cleared.
        this->VisitChild(size_t(this->GetCurrent()), [&](Module& m) { ClearAfterBlock(m, changed); });
        engine::ModuleVariant<2, 2, A...>::SetAllParametersChanged(changed);
    }
};
using InsertSlot = Slot<Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx, Fx>;

using Inserts = Node<InsertSlot, InsertSlot>;
using Layer = Node<Voices<Leaf<5>>, Voices<Leaf<68>>, Inserts, dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>>;
using SynthPart = Node<Voices<Leaf<300>>, Voices<Leaf<3>>>;
using SamplePart = Node<Voices<Leaf<50>>, Voices<Leaf<3>>>;
using MasterBus = Node<Leaf<60>, Leaf<80>>;
using Modulation = Node<Leaf<15480>, Voices<Leaf<25>>, Voices<Leaf<25>>, Voices<Leaf<25>>, Voices<Leaf<25>>,
                        Voices<Leaf<26>>, Voices<Leaf<26>>, Voices<Leaf<351>>, Voices<Leaf<351>>, Voices<Leaf<37>>,
                        Voices<Leaf<37>>, Voices<Leaf<37>>, Voices<Leaf<37>>, Voices<Leaf<37>>, Voices<Leaf<37>>>;
using Tree = Node<dsp::DigitalPPMN<1>, dsp::DigitalPPMN<1>, Leaf<200>, Leaf<50>, MasterBus, SynthPart, SynthPart,
                  SamplePart, SamplePart, Layer, Layer, Leaf<5>, Modulation>;

// Makes the forwarding constructors and ChildArgs deduce std::string instead of a character array.
std::string N(const char* s) { return s; }

// The nested arguments mirror the Tree type and must change with it: each Node takes its name, its
// own record count, then one entry per child. Master, for example, has 10 own records plus leaves
// of 60 and 80, 150 in all.
struct Engine {
    Engine()
        : tree("", 145, N("MeterL"), N("MeterR"), N("Arp"), N("Chord"),
               dsp::ChildArgs(N("Master"), 10u, N("Delay"), N("Reverb")),
               dsp::ChildArgs(N("Synth2"), 1u, dsp::ChildArgs(N(""), N("Engine")), dsp::ChildArgs(N(""), N("VCA"))),
               dsp::ChildArgs(N("Synth1"), 1u, dsp::ChildArgs(N(""), N("Engine")), dsp::ChildArgs(N(""), N("VCA"))),
               dsp::ChildArgs(N("MultiSample2"), 1u, dsp::ChildArgs(N(""), N("Player")),
                              dsp::ChildArgs(N(""), N("VCA"))),
               dsp::ChildArgs(N("MultiSample1"), 1u, dsp::ChildArgs(N(""), N("Player")),
                              dsp::ChildArgs(N(""), N("VCA"))),
               dsp::ChildArgs(N("LayerB"), 8u, dsp::ChildArgs(N("Filter"), N("Pan")), dsp::ChildArgs(N(""), N("VCF")),
                              dsp::ChildArgs(N("FX"), 0u, N("Insert1"), N("Insert2")), N("MeterL"), N("MeterR")),
               dsp::ChildArgs(N("LayerA"), 8u, dsp::ChildArgs(N("Filter"), N("Pan")), dsp::ChildArgs(N(""), N("VCF")),
                              dsp::ChildArgs(N("FX"), 0u, N("Insert1"), N("Insert2")), N("MeterL"), N("MeterR")),
               N("Glider"),
               dsp::ChildArgs(N(""), 61u, N("Matrix"), dsp::ChildArgs(N("Vibrato"), N("LFO")),
                              dsp::ChildArgs(N("Tremolo"), N("LFO")), dsp::ChildArgs(N("LFO1"), N("LFO")),
                              dsp::ChildArgs(N("LFO2"), N("LFO")), dsp::ChildArgs(N("Random1"), N("SnH")),
                              dsp::ChildArgs(N("Random2"), N("SnH")), dsp::ChildArgs(N("Function1"), N("Fn")),
                              dsp::ChildArgs(N("Function2"), N("Fn")), dsp::ChildArgs(N("Env1"), N("Env")),
                              dsp::ChildArgs(N("Env2"), N("Env")), dsp::ChildArgs(N("Env3"), N("Env")),
                              dsp::ChildArgs(N("Env4"), N("Env")), dsp::ChildArgs(N("Env5"), N("Env")),
                              dsp::ChildArgs(N("Env6"), N("Env")))) {
        tree.Init(48, 48000.0f);
        // One untimed pass after Init uses up the flags that construction and Init leave behind,
        // so the first timed iteration starts from a settled tree.
        tree.UpdateParameters(context);
        ClearAfterBlock(tree, false);
    }
    Tree tree;
    // Default-constructed: Leaf ignores it, while Node and Voices only hand it down.
    ProcessContext context;
};

// No value is set inside the loop, so the time is that of walking the tree, testing flags and
// clearing them again.
void BM_ParameterPassNothingChanged(benchmark::State& state) {
    Engine e;
    for (auto _ : state) {
        e.tree.UpdateParameters(e.context);
        ClearAfterBlock(e.tree, false);
    }
    // A plain count, not a rate, for relating the reported time to the tree's size.
    state.counters["parameters"] = double(e.tree.GetNumParameters());
}

// Every id is written before each timed pass, so the flag checks lead on to value conversions.
void BM_ParameterPassAllChanged(benchmark::State& state) {
    Engine e;
    const uint32_t n = e.tree.GetNumParameters();
    float v = 0.25f;
    for (auto _ : state) {
        state.PauseTiming();
        // Alternates 0.75, 0.25, 0.75 and so on, so each write differs from the previous
        // iteration's; repeating one value could leave nothing changed. The exact comparison holds
        // because binary floats represent both numbers exactly.
        v = v == 0.25f ? 0.75f : 0.25f;
        for (uint32_t id = 0; id < n; ++id)
            e.tree.SetParameter(id, v);
        // Timing resumes only after all n values are set, which leaves the update and clearing
        // passes as the measured part.
        state.ResumeTiming();
        e.tree.UpdateParameters(e.context);
        ClearAfterBlock(e.tree, false);
    }
    state.counters["parameters"] = double(n);
}

BENCHMARK(BM_ParameterPassNothingChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParameterPassAllChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
