#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleVariant.h"
#include "dsp/framework/ParameterValueWalk.h"
#include "dsp/framework/UnitModule.h"

using namespace Quillon;
using dsp::ModuleParam;

namespace {

// A leaf with records of each kind, so a plain value differs from its
// normalised value and from its neighbours': pass-through, stepped (9 steps of
// 0.5 from -2) and mapped (linear, -12..12).
class Leaf final : public dsp::UnitModule {
public:
    explicit Leaf(const std::string& name)
        : UnitModule(name, 0, 0,
                     {ModuleParam("Thru"), ModuleParam("Steps", 9u, -2.0f, 0.5f),
                      ModuleParam("Span", 1, false, -12.0f, 12.0f, 0.0f, 0.0f)}) {}
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext&) override { return true; }
};

dsp::ModuleParamSet OwnRecords(std::initializer_list<const char*> names) {
    std::vector<ModuleParam> p;
    for (const char* n : names)
        p.emplace_back(n, 1, false, 100.0f, 200.0f, 0.0f, 0.0f);
    return dsp::ModuleParamSet(std::move(p));
}

// A compound module that only holds its children (the walk never runs one).
template <class... C>
class Node : public dsp::ModuleContainer<C...> {
public:
    using dsp::ModuleContainer<C...>::ModuleContainer;
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext&) override { return true; }
};

// Three levels: the top holds a leaf, a variant whose second alternative is a
// container, and a cloner of containers with a record of its own; each
// container has own records after its children.
class Pair final : public Node<Leaf, Leaf> {  // 6 + 2 own
public:
    explicit Pair(const std::string& name) : Node(name, 0, 0, OwnRecords({"Mix", "Drive"}), "A", "B") {}
};
using Choice = engine::ModuleVariant<0, 2, Leaf, Pair>;  // 3 + 8 + 5 own
using Voices = engine::ModuleCloner<Pair, 4>;            // 8 + 1 own
using Top = Node<Leaf, Choice, Voices>;                  // 3 + 16 + 9 + 2 own

struct Tree {
    Tree() {
        top.Child<2>().AddParameters({ModuleParam("VoiceOwn", 1, false, -1.0f, 1.0f, 0.0f, 0.0f)});
        top.RefreshParameterLayout();
    }
    Top top{"Top",
            0,
            0,
            OwnRecords({"Volume", "Tone"}),
            "Solo",
            dsp::ChildArgs("Choice", "Plain", "Pair"),
            dsp::ChildArgs("Voices", "Voice")};
};

float Walk(Top& top, uint32_t id, float sentinel) {
    float out = sentinel;
    dsp::WalkParameterValue(top, id, out);
    return out;
}

TEST(ParameterValueWalk, ThreeLevelTreeAnswersEveryIdAsTheVirtualRouting) {
    Tree t;
    Top& top = t.top;
    const uint32_t count = top.GetNumParameters();
    ASSERT_EQ(count, 3u + 16u + 9u + 2u);

    // A distinct normalised value per id through the virtual setters; ids of
    // the variant's alternatives, the cloner's copies and the containers' own
    // records included.
    for (uint32_t id = 0; id < count; ++id)
        ASSERT_TRUE(top.SetParameter(id, float((id * 37u) % 101u) / 100.0f)) << id;

    for (uint32_t id = 0; id < count; ++id) {
        ModuleParam* record = top.GetParameterRecord(id);
        ASSERT_NE(record, nullptr) << id;
        const float expected = record->NormalizedToPlain(top.GetParameter(id));
        EXPECT_EQ(Walk(top, id, -1000.0f), expected) << id;
        EXPECT_EQ(Walk(top, id, -1000.0f), record->GetValue()) << id;
    }
    // Plain values written through the virtual plain setter read back too.
    for (uint32_t id = 0; id < count; ++id)
        top.SetParameterPlain(id, top.GetParameterRecord(id)->GetValue());
    for (uint32_t id = 0; id < count; ++id)
        EXPECT_EQ(Walk(top, id, -1000.0f), top.GetParameterRecord(id)->GetValue()) << id;

    // Ids past the tree write nothing.
    for (const uint32_t id : {count, count + 1, count + 1000})
        EXPECT_EQ(Walk(top, id, -1000.0f), -1000.0f) << id;
}

TEST(ParameterValueWalk, NestedValuesLandWhereTheNamesSay) {
    Tree t;
    Top& top = t.top;
    // Variant alternative 1 (the container): its second leaf's "Span" and the
    // container's own "Drive"; the cloner's copies' first leaf "Steps" and the
    // cloner's own record; the variant's "Bypass".
    const uint32_t choice = top.FirstChildId(1);
    const uint32_t voices = top.FirstChildId(2);
    const uint32_t pairInChoice = choice + top.Child<1>().FirstChildId(1);
    struct Case {
        uint32_t id;
        float normalised;
        float plain;
    };
    const Case cases[] = {
        {pairInChoice + 3 + 2, 0.75f, 6.0f},                     // Choice_Pair_B_Span
        {pairInChoice + 7, 0.5f, 150.0f},                        // Choice_Pair_Drive
        {voices + 1, 1.0f, 2.0f},                                // Voices_A_Steps
        {voices + 8, 0.25f, -0.5f},                              // Voices_VoiceOwn
        {choice + top.Child<1>().FirstOwnId() + 1, 1.0f, 1.0f},  // Choice_Bypass
        {top.FirstOwnId() + 1, 0.0f, 100.0f},                    // Top_Tone
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(top.SetParameter(c.id, c.normalised)) << c.id;
        EXPECT_NEAR(Walk(top, c.id, -1000.0f), c.plain, 1e-5f) << c.id;
    }
    // The cloner's copies got the value as well; the walk reads the mirror.
    EXPECT_NEAR(top.Child<2>().GetClone(3).Child<0>().GetParameterValue(1), 2.0f, 1e-6f);
}

}  // namespace
