// The processor's flat parameter space seen from inside the library: plain
// values and kinds of the processor-level records after construction, the
// forwarding links, and the flat-id value walk against the container routing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "processor/Kestrion.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using P = ProcessorParams;

constexpr uint32_t kFirst = Kestrion::kFirstProcessorParameterId;

class ParameterSpace : public ::testing::Test {
protected:
    static void SetUpTestSuite() { k = new Kestrion(); }
    static void TearDownTestSuite() {
        delete k;
        k = nullptr;
    }
    // Each test starts from the construction values.
    void SetUp() override { fresh = std::make_unique<Kestrion>(); }

    std::string Name(uint32_t id) {
        char text[256];
        dsp::ParameterNameSink sink(text, sizeof(text));
        fresh->GetParameterName(id, sink);
        return std::string(sink.View());
    }

    static Kestrion* k;  // shared, read-only: the layout
    std::unique_ptr<Kestrion> fresh;
};
Kestrion* ParameterSpace::k = nullptr;

TEST_F(ParameterSpace, ChildRangesFollowTemplateOrder) {
    const struct {
        size_t child;
        uint32_t first;
        uint32_t count;
    } cases[] = {
        {Kestrion::kModulations, 0, 16783},   {Kestrion::kGlider, 16783, 6},
        {Kestrion::kLayerA, 16789, 963},      {Kestrion::kLayerB, 17752, 963},
        {Kestrion::kMultiSample1, 18715, 54}, {Kestrion::kMultiSample2, 18769, 54},
        {Kestrion::kSynth1, 18823, 348},      {Kestrion::kSynth2, 19171, 348},
        {Kestrion::kMasterFX, 19519, 171},    {Kestrion::kChordGenerator, 19690, 27},
        {Kestrion::kArpSeq, 19717, 340},      {Kestrion::kMasterVuL, 20057, 1},
        {Kestrion::kMasterVuR, 20058, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(k->FirstChildId(c.child), c.first) << "child " << c.child;
        EXPECT_EQ(k->FirstChildId(c.child + 1) - k->FirstChildId(c.child), c.count) << "child " << c.child;
    }
    EXPECT_EQ(k->FirstOwnId(), kFirst);
    EXPECT_EQ(k->GetNumParameters(), Kestrion::kNumParameters);
}

// Channel counts of the children, as the block gives them their contexts.
TEST_F(ParameterSpace, ChildChannelCounts) {
    const struct {
        size_t child;
        uint32_t inputs;
        uint32_t outputs;
    } cases[] = {
        {Kestrion::kModulations, 0, 0},    {Kestrion::kGlider, 1, 0},          {Kestrion::kLayerA, 20, 2},
        {Kestrion::kLayerB, 20, 2},        {Kestrion::kMultiSample1, 208, 32}, {Kestrion::kMultiSample2, 208, 32},
        {Kestrion::kSynth1, 1872, 32},     {Kestrion::kSynth2, 1872, 32},      {Kestrion::kMasterFX, 46, 2},
        {Kestrion::kChordGenerator, 0, 0}, {Kestrion::kArpSeq, 2, 0},          {Kestrion::kMasterVuL, 1, 0},
        {Kestrion::kMasterVuR, 1, 0},
    };
    for (const auto& c : cases) {
        k->VisitChild(c.child, [&](dsp::Module& m) {
            EXPECT_EQ(m.numInputs, c.inputs) << "child " << c.child;
            EXPECT_EQ(m.numOutputs, c.outputs) << "child " << c.child;
        });
    }
    EXPECT_EQ(k->numInputs, 0u);
    EXPECT_EQ(k->numOutputs, 2u);
}

// Plain values right after construction.
TEST_F(ParameterSpace, PlainValuesAfterConstruction) {
    const struct {
        uint32_t id;
        float plain;
    } cases[] = {
        {kFirst + P::kPitchBend, -1.0f},
        {kFirst + P::kSynthMasterVolume, 0.0f},
        {kFirst + P::kMpePitchRange, 2.0f},
        {kFirst + P::kMpePitchBend0, 0.0f},
        {kFirst + P::kMpePitchBend0 + 15, 0.0f},
        {kFirst + P::kPolyphony, 0.0f},
        {kFirst + P::kPitchBendRange, 1.0f},
        {kFirst + P::kMasterTune, 10.0f / 11.0f},
        {kFirst + P::kMasterVolume, -70.0f},
        {kFirst + P::kPolyMaxAllowedCpu, 0.0f},
        {kFirst + P::kLimitedPolyphonyDisplay, 1.0f},
        {16783, 1.0f},                   // "Glider_On"
        {16784, 0.0f},                   // "Glider_Time"
        {16785, 0.0f},                   // "Glider_Speed"
        {16787, 1.0f},                   // "Glider_Continuous_Tuning"
        {16788, 0.0f},                   // "Glider_StartFromLastTarget"
        {16789 + Layer::kVolume, 0.0f},  // dB
        {16789 + Layer::kTuning, -24.0f},
        {19717 + 2, 0.4666f},  // arpeggiator clock "RateUnSynced"
        {19717 + 13, 50.0f},   // "Swing"
        {19717 + 49, 1.0f},    // "RandomizeRate"
        {19717 + 50, 1.0f},    // "RandomizeMode"
    };
    for (const auto& c : cases)
        EXPECT_NEAR(fresh->GetParameterValue(c.id), c.plain, 1e-5f) << Name(c.id);
}

// Knob ranges: normalised positions and the plain values they give.
TEST_F(ParameterSpace, KindsMapNormalisedToPlain) {
    const struct {
        uint32_t id;
        float normalised;
        float plain;
    } cases[] = {
        {kFirst + P::kPolyphony, 1.0f, 10.0f},  // sixteen voices, the last step
        {kFirst + P::kPolyphony, 0.5f, 5.0f},
        {kFirst + P::kPitchBendRange, 1.0f, 36.0f},
        {kFirst + P::kLimitedPolyphonyDisplay, 1.0f, 32.0f},
        {kFirst + P::kArpSeqArpModeInternal, 1.0f, 5.0f},
        {kFirst + P::kMorphMode, 1.0f, 2.0f},
        {kFirst + P::kPitchBend, 0.5f, 0.0f},
        {kFirst + P::kMasterTune, 1.0f, 12.0f / 11.0f},
        {kFirst + P::kMasterTune, 0.5f, 1.0f},
        {kFirst + P::kMasterVolume, 1.0f, 12.0f},
        {kFirst + P::kSynthMasterVolume, 0.0f, -60.0f},
        {kFirst + P::kMpePitchRange, 1.0f, 96.0f},
        {kFirst + P::kPolyMaxAllowedCpu, 0.25f, 25.0f},
        {16784, 1.0f, 10.0f},       // "Glider_Time" seconds
        {19717 + 2, 1.0f, 40.0f},   // "ArpSeq_RateUnSynced"
        {19717 + 5, 1.0f, 4.0f},    // "ArpSeq_RateSyncedType": 5 steps
        {19717 + 13, 1.0f, 75.0f},  // "ArpSeq_Swing"
    };
    for (const auto& c : cases) {
        fresh->SetParameter(c.id, c.normalised);
        EXPECT_NEAR(fresh->GetParameterValue(c.id), c.plain, 1e-4f) << Name(c.id) << " at " << c.normalised;
    }
}

// A value written to a linked record reaches every target; other records
// forward nothing.
TEST_F(ParameterSpace, LinkedRecordsForwardToTheirTargets) {
    const struct {
        uint32_t index;
        std::vector<uint32_t> targets;
    } cases[] = {
        {P::kCtrlModWheel, {16722}},           {P::kCtrlSustainOnOff, {19738}},
        {P::kMtsRetuningMode, {16787}},        {P::kVeloAmpAmount, {19168, 19516, 18766, 18820}},
        {P::kFxEnable, {17749, 18712, 19689}}, {P::kLayerAFilterEnvPoly, {16769}},
        {P::kLayerBFilterEnvPoly, {16770}},    {P::kMorphMode, {17751, 18714}},
    };
    for (const auto& c : cases) {
        fresh->SetParameter(kFirst + c.index, 0.7f);
        for (const uint32_t t : c.targets)
            EXPECT_FLOAT_EQ(fresh->GetParameter(t), 0.7f) << Name(kFirst + c.index) << " -> " << Name(t);
    }
    // A plain value forwards its normalised equivalent: "Morph_Mode" 2 is the
    // last of three steps in the layers too.
    fresh->SetParameterPlain(kFirst + P::kMorphMode, 2.0f);
    EXPECT_EQ(fresh->GetParameterValue(17751), 2.0f);
    EXPECT_EQ(fresh->GetParameterValue(18714), 2.0f);
    // An unlinked neighbour changes nothing in the tree.
    auto other = std::make_unique<Kestrion>();
    const auto reference = std::make_unique<Kestrion>();
    other->SetParameter(kFirst + P::kCtrlAllNotesOff, 0.7f);
    // (The insert slots' ensemble choruses draw their LFO's start phase at
    // construction: it differs between instances.)
    for (uint32_t id = 0; id < kFirst; ++id) {
        if (Name(id).ends_with("Juno6Chorus_LFO_PhaseInit"))
            continue;
        ASSERT_EQ(other->GetParameter(id), reference->GetParameter(id)) << Name(id);
    }
}

// The non-virtual walk reads the same record as the container's routing, for
// every id; ids beyond the processor's read 0.
TEST_F(ParameterSpace, ValueWalkAgreesWithRoutingOnEveryId) {
    for (uint32_t id = 0; id < Kestrion::kNumParameters; ++id)
        fresh->SetParameter(id, float((id * 37u) % 101u) / 100.0f);
    Modulations& m = fresh->GetModulations();
    for (uint32_t id = 0; id < Kestrion::kNumParameters; ++id) {
        dsp::ModuleParam* record = fresh->GetParameterRecord(id);
        if (id >= Modulations::kFirstMatrixId && id < Modulations::kFirstMatrixId + Modulations::kMatrixParameters) {
            // The matrix keeps its pairs without records: its stored values.
            ASSERT_EQ(record, nullptr) << id;
            ASSERT_EQ(fresh->GetParameterValue(id), m.GetMatrix().GetParameterValue(id - Modulations::kFirstMatrixId))
                << Name(id);
            continue;
        }
        ASSERT_NE(record, nullptr) << id;
        ASSERT_EQ(fresh->GetParameterValue(id), record->GetValue()) << Name(id);
    }
    EXPECT_EQ(fresh->GetParameterValue(20300), 0.0f);
    EXPECT_EQ(fresh->GetParameterValue(Kestrion::kNumParameters), 0.0f);
    float untouched = 123.0f;
    fresh->GetParameterValue(20300, untouched);
    EXPECT_EQ(untouched, 123.0f) << "the tree walk writes nothing beyond the records";
}

// Reading a value by flat id converts and caches, but marks nothing changed.
TEST_F(ParameterSpace, ValueWalkLeavesChangedFlagsAlone) {
    KestrionGlider& glider = fresh->GetGlider();
    fresh->SetParameter(16784, 0.5f);  // "Glider_Time"
    fresh->SetParameter(kFirst + P::kMasterTune, 0.5f);
    glider.SetAllParametersChanged(false);
    fresh->SetAllParametersChanged(false);
    EXPECT_NEAR(fresh->GetParameterValue(16784), fresh->GetParameterRecord(16784)->PeekValue(), 1e-6f);
    EXPECT_NEAR(fresh->GetParameterValue(kFirst + P::kMasterTune), 1.0f, 1e-6f);
    EXPECT_FALSE(glider.IsParameterChanged(KestrionGlider::kTime));
    EXPECT_FALSE(fresh->IsOwnParameterChanged(P::kMasterTune));
    EXPECT_EQ(fresh->GetParameterRecord(16784)->state, dsp::ModuleParam::kBothCurrent) << "the plain value is cached";
}

// The parts' destination bases for the editor: which part parameter each of
// the eight kinds reads (normalised); nothing beyond kind 7. A synth part's
// kinds 2..6 are its running engine's (the virtual-analog engine: unison
// detune, oscillator 2 and 3 levels, noise level, FM depth).
TEST_F(ParameterSpace, PartDestinationBasesReadTheirParameters) {
    const struct {
        uint32_t kind;
        int32_t multiSampleLocal;  // -1: not a parameter of the part
        int32_t synthLocal;
    } cases[] = {
        {0, 9, 326}, {1, 10, 329}, {2, 40, 2},  {3, 50, 26}, {4, 42, 27},
        {5, 43, 41}, {6, 44, 14},  {7, 4, 344}, {8, -1, -1},
    };
    const uint32_t multiSample2 = fresh->FirstChildId(Kestrion::kMultiSample2);
    const uint32_t synth1 = fresh->FirstChildId(Kestrion::kSynth1);
    for (const auto& c : cases) {
        const float v = 0.05f + 0.1f * float(c.kind);
        if (c.multiSampleLocal >= 0)
            fresh->SetParameter(multiSample2 + uint32_t(c.multiSampleLocal), v);
        if (c.synthLocal >= 0)
            fresh->SetParameter(synth1 + uint32_t(c.synthLocal), v);
    }
    for (const auto& c : cases) {
        const float v = 0.05f + 0.1f * float(c.kind);
        EXPECT_FLOAT_EQ(Kestrion::GetMultiSampleDestinationBase(fresh->GetMultiSamplePart(1), c.kind),
                        c.multiSampleLocal >= 0 ? v : 0.0f)
            << "kind " << c.kind;
        EXPECT_FLOAT_EQ(Kestrion::GetSynthDestinationBase(fresh->GetSynthPart(0), c.kind), c.synthLocal >= 0 ? v : 0.0f)
            << "kind " << c.kind;
    }
}

}  // namespace
