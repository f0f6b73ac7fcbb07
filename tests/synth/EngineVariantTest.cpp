// Engine variant: its ids, names and links by local id, the reshaped engine
// parameters at normalised 0 and 1, the construction values, the per-block
// update (engine type, coarse sum, cluster and root notes), engine switching
// with and without fade, bypass with and without cross-fade, the mono copy,
// the -15 dB level and the DC blocker's tail, GetParameterValue, and the
// shared unit harness.
//
// Sound comes from the virtual-analog engine playing one sine: two rigs fed
// alike render identical blocks, so a rig that switches or bypasses is
// compared sample by sample with one that does not (their ratio is the fade).
#include "synth/EngineVariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/dsp/framework/FrameworkTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/synth/EngineVariantTestRig.h"

namespace Quillon::Processor {
namespace {

using EV = EngineVariant;
using VA = dsp::VA3Osc;
using WT = dsp::WTOsc;
using Granular = dsp::SampleGranularOsc;
using Harmonic = dsp::HarmonicOsc;
using test::EngineVariantRig;
using test::NameOf;

constexpr uint32_t kVa = 0, kWt = 50, kGr = 95, kHa = 264;
constexpr float kLevel = 0.177827939f;  // -15 dB

TEST(EngineVariant, ChannelsAndIdRangesOfTheFourEngines) {
    auto ev = std::make_unique<EV>();
    EXPECT_EQ(ev->GetName(), "Engine");
    EXPECT_EQ(ev->GetNumInputs(), 113u);
    EXPECT_EQ(ev->GetNumOutputs(), 2u);
    EXPECT_EQ(ev->GetNumParameters(), 342u);
    EXPECT_EQ(ev->FirstChildId(1), kWt);
    EXPECT_EQ(ev->FirstChildId(2), kGr);
    EXPECT_EQ(ev->FirstChildId(3), kHa);
    EXPECT_EQ(ev->FirstOwnId(), 319u);
}

TEST(EngineVariant, NamesByLocalId) {
    auto ev = std::make_unique<EV>();
    const std::pair<uint32_t, const char*> rows[] = {
        {0, "Engine_VA3Osc_Unison_Mode"},
        {8, "Engine_VA3Osc_Freq"},
        {9, "Engine_VA3Osc_CoarseTune"},
        {49, "Engine_VA3Osc_ConfModOscOutOn"},
        {50, "Engine_WTOsc_Unison_Mode"},
        {58, "Engine_WTOsc_Freq"},
        {94, "Engine_WTOsc_RandomPhaseRange"},
        {95, "Engine_SampleGranularOsc_Unison_Mode"},
        {103, "Engine_SampleGranularOsc_GranularPhaseHelper_Mode"},
        {116, "Engine_SampleGranularOsc_GranularPhaseHelper_Swing"},
        {117, "Engine_SampleGranularOsc_Start"},
        {137, "Engine_SampleGranularOsc_Slot1_RootNote"},
        {197, "Engine_SampleGranularOsc_Slot1_CrossFade"},
        {202, "Engine_SampleGranularOsc_Slot6_CrossFade"},
        {236, "Engine_SampleGranularOsc_IsStereo"},
        {263, "Engine_SampleGranularOsc_ConfModOscOutOn"},
        {264, "Engine_HarmonicOsc_HarmNb"},
        {307, "Engine_HarmonicOsc_Freq"},
        {318, "Engine_HarmonicOsc_ConfModOscOutOn"},
        {319, "Engine_ModuleType"},
        {320, "Engine_Bypass"},
        {321, "Engine_CopyOnBypass"},
        {322, "Engine_CrossfadeOnBypass"},
        {323, "Engine_FadeOnModuleChange"},
        {324, "Engine_ModuleType_Internal"},
        {325, "Engine_Master Tune Factor"},
        {326, "Engine_Coarse"},
        {327, "Engine_LayerTuning"},
        {328, "Engine_CoarseInternal"},
        {329, "Engine_Fine"},
        {330, "Engine_KeyTrack"},
        {331, "Engine_Quantize"},
        {332, "Engine_Scale"},
        {333, "Engine_HarmonicOsc_ClusterWindow_Internal"},
        {334, "Engine_HarmonicOsc_ClusterSelect_Internal"},
        {335, "Engine_SampleGranularOsc_Slot1_RootNote_Internal"},
        {340, "Engine_SampleGranularOsc_Slot6_RootNote_Internal"},
        {341, "Engine_SampleGranularOsc_SizeMode_Internal"},
    };
    for (const auto& [id, name] : rows)
        EXPECT_EQ(NameOf(*ev, id), name) << id;
    EXPECT_EQ(NameOf(*ev, 342), "");
}

// Own tuning controls and the engine ids they forward their normalised
// value to, in engine order.
struct LinkRow {
    uint32_t own;
    std::vector<uint32_t> linked;
};

TEST(EngineVariant, TuningControlsReachAllFourEngines) {
    const LinkRow rows[] = {
        {EV::kMasterTuneFactor, {kVa + 45, kWt + 36, kGr + 137, kHa + 49}},
        {EV::kCoarseInternal, {kVa + 9, kWt + 9, kGr + 25, kHa + 44}},
        {EV::kFine, {kVa + 12, kWt + 12, kGr + 28, kHa + 45}},
        {EV::kKeyTrack, {kVa + 46, kWt + 37, kGr + 164, kHa + 48}},
        {EV::kScale, {kVa + 11, kWt + 11, kGr + 27, kHa + 47}},
    };
    for (const LinkRow& row : rows) {
        auto ev = std::make_unique<EV>();
        ASSERT_EQ(row.linked.size(), 4u);
        for (const float x : {0.3f, 0.75f}) {
            ev->SetParameter(row.own, x);
            for (const uint32_t id : row.linked)
                EXPECT_FLOAT_EQ(ev->GetParameter(id), x) << NameOf(*ev, row.own) << " -> " << NameOf(*ev, id);
        }
        // A plain value reaches them as the own record's normalised value.
        ev->SetParameterPlain(row.own, ev->GetParameterRecord(row.own)->NormalizedToPlain(0.5f));
        for (const uint32_t id : row.linked)
            EXPECT_FLOAT_EQ(ev->GetParameter(id), 0.5f) << NameOf(*ev, id);
    }
    // "Quantize", "Coarse" and "LayerTuning" have no links.
    auto ev = std::make_unique<EV>();
    ev->SetParameter(EV::kQuantize, 1.0f);
    ev->SetParameter(EV::kCoarse, 1.0f);
    EXPECT_EQ(ev->GetParameter(kVa + VA::kQuantize), 0.0f);
    EXPECT_EQ(ev->GetParameter(kWt + WT::kQuantize), 0.0f);
    EXPECT_FLOAT_EQ(ev->GetParameter(kVa + VA::kCoarseTune), 0.0f) << "until the next update";
}

struct ShapeRow {
    uint32_t id;
    float atZero;
    float atOne;
};

class EngineVariantReshaping : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(EngineVariantReshaping, PlainValuesAtNormalisedZeroAndOne) {
    static const auto ev = std::make_unique<EV>();
    const ShapeRow row = GetParam();
    dsp::ModuleParam* p = ev->GetParameterRecord(row.id);
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->NormalizedToPlain(0.0f), row.atZero, 1e-4f * (1.0f + std::fabs(row.atZero))) << NameOf(*ev, row.id);
    EXPECT_NEAR(p->NormalizedToPlain(1.0f), row.atOne, 1e-4f * (1.0f + std::fabs(row.atOne))) << NameOf(*ev, row.id);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EngineVariantReshaping,
    ::testing::Values(
        // Virtual-analog engine.
        ShapeRow{kVa + 2, 0, 100}, ShapeRow{kVa + 9, -24, 24}, ShapeRow{kVa + 12, -1, 1}, ShapeRow{kVa + 13, 0, 1},
        ShapeRow{kVa + 14, 0, 1}, ShapeRow{kVa + 16, -36, 36}, ShapeRow{kVa + 17, -36, 36}, ShapeRow{kVa + 18, -36, 36},
        ShapeRow{kVa + 22, 0.5f, 0.975f}, ShapeRow{kVa + 23, 0.5f, 0.975f}, ShapeRow{kVa + 24, 0.5f, 0.975f},
        ShapeRow{kVa + 25, -70, 0}, ShapeRow{kVa + 26, -70, 0}, ShapeRow{kVa + 27, -70, 0}, ShapeRow{kVa + 29, -1, 1},
        ShapeRow{kVa + 30, -1, 1}, ShapeRow{kVa + 31, -3.5f, 3.5f}, ShapeRow{kVa + 32, -3.5f, 3.5f},
        ShapeRow{kVa + 41, -70, 0}, ShapeRow{kVa + 44, 0, 1}, ShapeRow{kVa + 45, 0, 2},
        // Wavetable engine.
        ShapeRow{kWt + 2, 0, 100}, ShapeRow{kWt + 9, -24, 24}, ShapeRow{kWt + 12, -1, 1},
        ShapeRow{kWt + 21, 0.015625f, 64}, ShapeRow{kWt + 22, 0, 1}, ShapeRow{kWt + 30, 0, 6},
        ShapeRow{kWt + 34, -70, 0}, ShapeRow{kWt + 35, -70, 0}, ShapeRow{kWt + 36, 0, 2},
        // Granular sample engine.
        ShapeRow{kGr + 2, 0, 100}, ShapeRow{kGr + 10, 0.05f, 250}, ShapeRow{kGr + 25, -24, 24},
        ShapeRow{kGr + 28, -1, 1}, ShapeRow{kGr + 137, 0, 2}, ShapeRow{kGr + 142, -70, 0}, ShapeRow{kGr + 143, -70, 0},
        // Harmonic engine.
        ShapeRow{kHa + 44, -24, 24}, ShapeRow{kHa + 45, -1, 1}, ShapeRow{kHa + 49, 0, 2},
        // Own records.
        ShapeRow{EV::kModuleType, 0, 3}, ShapeRow{EV::kModuleTypeInternal, 0, 4}, ShapeRow{EV::kMasterTuneFactor, 0, 2},
        ShapeRow{EV::kCoarse, -24, 24}, ShapeRow{EV::kLayerTuning, -24, 24}, ShapeRow{EV::kCoarseInternal, -24, 24},
        ShapeRow{EV::kFine, -1, 1}, ShapeRow{EV::kKeyTrack, 0, 1}, ShapeRow{EV::kScale, 0, 1},
        ShapeRow{EV::kClusterWindowInternal, 1, 512}, ShapeRow{EV::kClusterSelectInternal, 1, 512},
        ShapeRow{EV::kSlot1RootNoteInternal, 0, 127}, ShapeRow{EV::kSizeModeInternal, 0, 4}));

TEST(EngineVariant, ShapesBetweenTheEnds) {
    auto ev = std::make_unique<EV>();
    const auto at = [&](uint32_t id, float x) { return ev->GetParameterRecord(id)->NormalizedToPlain(x); };
    // The frequency factor's harmonic mapping is 1 at the centre.
    EXPECT_NEAR(at(kWt + WT::kFreqCoeff, 0.5f), 1.0f, 1e-5f);
    // Exponential curves: (e^(k x) - 1) / (e^k - 1) over the range.
    const auto expo = [](float k, float x) { return (std::exp(k * x) - 1.0f) / (std::exp(k) - 1.0f); };
    EXPECT_NEAR(at(kVa + 2, 0.5f), 100.0f * expo(4.39f, 0.5f), 1e-3f);
    EXPECT_NEAR(at(kVa + VA::kOsc1Volume, 0.5f), -70.0f + 70.0f * expo(-1.5f, 0.5f), 1e-3f);
    EXPECT_NEAR(at(kGr + 10, 0.5f), 0.05f + 249.95f * expo(6.0f, 0.5f), 1e-3f);
    EXPECT_NEAR(at(EV::kClusterWindowInternal, 0.5f), 1.0f + 511.0f * expo(8.0f, 0.5f), 1e-3f);
}

struct ValueRow {
    uint32_t id;
    float plain;
};

TEST(EngineVariant, ConstructionValues) {
    auto ev = std::make_unique<EV>();
    const auto plain = [&](uint32_t id) { return ev->GetParameterRecord(id)->GetValue(); };
    const ValueRow rows[] = {
        // Own: a fresh part plays far below the key until tuned.
        {EV::kModuleType, 0},
        {EV::kModuleTypeInternal, 0},
        {EV::kMasterTuneFactor, 1},
        {EV::kCoarse, -24},
        {EV::kLayerTuning, -24},
        {EV::kCoarseInternal, -24},
        {EV::kFine, -1},
        {EV::kKeyTrack, 0},
        {EV::kQuantize, 0},
        {EV::kScale, 1},
        {EV::kClusterWindowInternal, 1},
        {EV::kSlot1RootNoteInternal + 5, 0},
        {EV::kSizeModeInternal, 0},
        // What the links and the reshaping leave in the engines.
        {kVa + VA::kMasterTuneFactor, 1},
        {kWt + WT::kMasterTuneFactor, 1},
        {kGr + Granular::kMasterTuneFactor, 1},
        {kHa + Harmonic::kMasterTuneFactor, 1},
        {kVa + VA::kCoarseTune, -24},
        {kHa + Harmonic::kCoarse, -24},
        {kVa + VA::kFineTune, -1},
        {kGr + Granular::kFine, -1},
        {kVa + VA::kScale, 4095},
        {kWt + WT::kScale, 4095},
        {kGr + Granular::kScale, 4095},
        {kHa + Harmonic::kScale, 4095},
        {kVa + VA::kOsc1Volume, 0},
        {kVa + VA::kOsc2Volume, -70},
        {kWt + WT::kFreqCoeff, 1},
        {kWt + WT::kPhase, 0},
        {kWt + WT::kMainVolume, -70},
        {kGr + Granular::kBehaviorOnNewSample, 1},
        {kGr + 8 + dsp::IGenerator::kRateUnSynced, 0.05f},
    };
    for (const ValueRow& r : rows)
        EXPECT_NEAR(plain(r.id), r.plain, 1e-5f) << NameOf(*ev, r.id);
    EXPECT_EQ(ev->GetParameter(kGr + Granular::kFXOn), 1.0f);
    EXPECT_EQ(ev->GetParameter(kHa + Harmonic::kEnableEffect), 1.0f);
    EXPECT_EQ(ev->GetParameter(EV::kScale), 1.0f);
    EXPECT_FLOAT_EQ(ev->GetParameter(EV::kMasterTuneFactor), 0.5f);
    EXPECT_EQ(ev->GetDCBlocker().params[0].PeekValue(), 2.0f);
}

TEST(EngineVariant, GetParameterValueAlwaysWritesItsOutput) {
    EngineVariantRig rig;
    rig.SetEngineType(EV::kTypeSamplePlayback);
    rig.Run();
    EXPECT_EQ(rig.Plain(kVa + VA::kCoarseTune), -24.0f);
    EXPECT_EQ(rig.Plain(EV::kModuleTypeInternal), 4.0f);
    EXPECT_EQ(rig.Plain(EV::kModuleType), 2.0f);
    EXPECT_EQ(rig.Plain(EV::kFine), -1.0f);
    EXPECT_EQ(rig.Plain(342), 0.0f);
    EXPECT_EQ(rig.Plain(100000), 0.0f);
    float viaReference = -1.0f;
    rig.ev->GetParameterValue(EV::kCoarseInternal, viaReference);
    EXPECT_EQ(viaReference, -24.0f);
    rig.ev->GetParameterValue(0, nullptr);  // no target: nothing happens
}

TEST(EngineVariant, EngineTypeSelectsTheEngineAndTheGranularMode) {
    struct Row {
        uint32_t type;
        float moduleType;
        float granularOn;
    };
    EngineVariantRig rig;
    for (const Row r : {Row{4, 2, 0}, Row{2, 2, 1}, Row{1, 1, 1}, Row{3, 3, 1}, Row{4, 2, 0}, Row{0, 0, 1}}) {
        rig.SetEngineType(r.type);
        rig.Run();
        EXPECT_EQ(rig.Plain(EV::kModuleType), r.moduleType) << r.type;
        EXPECT_EQ(rig.ev->GetRunningAlternative(), uint64_t(r.moduleType)) << r.type;
        EXPECT_EQ(rig.ev->GetGranular().GetParameter(Granular::kGranularOn), r.granularOn) << r.type;
        EXPECT_EQ(rig.ev->GetEngineType(), r.type);
    }
}

TEST(EngineVariant, CoarseIsTheClampedSumOfCoarseAndLayerTuningInEveryEngine) {
    struct Row {
        float coarse, layer, sum;
    };
    EngineVariantRig rig;
    for (const Row r : {Row{20, 12, 24}, Row{5, 3, 8}, Row{-20, -12, -24}, Row{0, 0, 0}, Row{-3, 0.5f, -2.5f}}) {
        rig.SetPlain(EV::kCoarse, r.coarse);
        rig.SetPlain(EV::kLayerTuning, r.layer);
        rig.Run();
        EXPECT_FLOAT_EQ(rig.Plain(EV::kCoarseInternal), r.sum);
        for (const uint32_t id :
             {kVa + VA::kCoarseTune, kWt + WT::kCoarse, kGr + Granular::kCoarse, kHa + Harmonic::kCoarse})
            EXPECT_NEAR(rig.Plain(id), r.sum, 1e-4f) << NameOf(*rig.ev, id);
    }
}

TEST(EngineVariant, RootNotesAndSizeModeReachTheGranularEngine) {
    EngineVariantRig rig;
    rig.SetPlain(EV::kSlot1RootNoteInternal + 2, 69.0f);
    rig.SetPlain(EV::kSlot1RootNoteInternal + 5, 60.0f);
    rig.SetPlain(EV::kSizeModeInternal, 4.0f);
    rig.Run();
    Granular& g = rig.ev->GetGranular();
    const auto plain = [&](uint32_t id) { return g.GetParameterRecord(id)->GetValue(); };
    EXPECT_NEAR(plain(Granular::kSlot1RootNote + 2), 440.0f, 1e-3f);
    EXPECT_NEAR(plain(Granular::kSlot1RootNote + 5), 261.6256f, 1e-3f);
    // Note 0 (the record's bottom): 8.18 Hz.
    EXPECT_NEAR(plain(Granular::kSlot1RootNote), 8.1758f, 1e-3f);
    EXPECT_EQ(plain(Granular::kSizeMode), 4.0f);
}

TEST(EngineVariant, ClusterValuesFollowOnlyWhileTheHarmonicEngineRuns) {
    EngineVariantRig rig;
    Harmonic& h = rig.ev->GetHarmonic();
    const auto plain = [&](uint32_t id) { return h.GetParameterRecord(id)->GetValue(); };
    rig.SetPlain(EV::kClusterWindowInternal, 37.4f);
    rig.SetPlain(EV::kClusterSelectInternal, 12.5f);
    rig.Run();
    EXPECT_EQ(plain(Harmonic::kClusterWindow), 1.0f) << "not written while another engine runs";
    rig.SetEngineType(EV::kTypeHarmonic);
    rig.Run();
    EXPECT_EQ(plain(Harmonic::kClusterWindow), 37.0f);
    EXPECT_EQ(plain(Harmonic::kClusterSelect), 13.0f);
    // Every block, not only on a change.
    h.SetParameterPlain(Harmonic::kClusterWindow, 5.0f);
    rig.Run();
    EXPECT_EQ(plain(Harmonic::kClusterWindow), 37.0f);
}

// --- Sound ----------------------------------------------------------------

// x / reference where the reference is clearly away from 0.
std::vector<std::pair<size_t, float>> Ratios(const std::vector<float>& x, const std::vector<float>& reference,
                                             size_t from, size_t to) {
    std::vector<std::pair<size_t, float>> r;
    for (size_t i = from; i < to; ++i)
        if (std::fabs(reference[i]) > 0.1f * kLevel)
            r.emplace_back(i, x[i] / reference[i]);
    return r;
}

TEST(EngineVariantSound, OutputIsTheEngineAt15DbBelowWithMonoCopiedRight) {
    EngineVariantRig rig;
    rig.SineVoice(1000.0f);
    rig.RunBlocks(40);
    EXPECT_NEAR(test::PeakAbs(rig.internal[0]), kLevel, 1e-3f);
    EXPECT_NEAR(test::ZeroCrossingFrequency(rig.internal[0].data(), rig.internal[0].size(), 48000.0), 1000.0, 1.0);
    EXPECT_EQ(rig.internal[0], rig.internal[1]) << "a mono engine's left copied onto the right";
    // The DC blocker passes 1 kHz.
    EXPECT_NEAR(test::RmsDb(rig.output[0]), test::RmsDb(rig.internal[0]), 0.01f);
    // A stereo unison stack keeps its own right channel.
    rig.Set(VA::kUnisonOn, 1.0f);
    rig.Set(VA::kUnisonVoices, 1.0f);
    rig.Set(VA::kUnisonStereo, 1.0f);
    rig.Set(VA::kUnisonDetune, 0.5f);
    rig.Clear();
    rig.RunBlocks(100);
    EXPECT_TRUE(rig.ev->IsEngineStereo(EV::kVirtualAnalog));
    EXPECT_NE(rig.internal[0], rig.internal[1]);
}

TEST(EngineVariantSound, SwitchWithoutFadeIsHeardInTheSameBlockFromASoftReset) {
    EngineVariantRig a, b;
    a.SineVoice(1000.0f);
    b.SineVoice(1000.0f);
    a.SetEngineType(EV::kTypeHarmonic);
    a.RunBlocks(10);
    b.RunBlocks(10);
    EXPECT_TRUE(test::IsSilent(a.internal[0].data(), a.internal[0].size()));
    // Switch a to the virtual-analog engine; b's engine only gets a soft reset.
    a.SetEngineType(EV::kTypeVirtualAnalog);
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    a.RunBlocks(5);
    b.RunBlocks(5);
    EXPECT_EQ(a.running.back(), EV::kVirtualAnalog);
    for (size_t i = 480; i < 720; ++i)
        ASSERT_EQ(a.internal[0][i], b.internal[0][i]) << i;
}

TEST(EngineVariantSound, FadeOnModuleChangeFadesOutThenInOver25Ms) {
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b}) {
        r->SineVoice(1000.0f);
        r->Set(EV::kFadeOnModuleChange, 1.0f);
        r->RunBlocks(4);
    }
    // Fade-out: 1200 samples at 48 kHz, then 0 to the end of that block; the
    // silent harmonic engine then fades in over the next 1200.
    a.SetEngineType(EV::kTypeHarmonic);
    a.RunBlocks(60);
    b.RunBlocks(60);
    const size_t start = 4 * 48;
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], start, start + 1200))
        ASSERT_NEAR(ratio, 1.0f - float(i - start + 1) / 1200.0f, 1e-4f) << i;
    for (size_t i = start + 1200; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], 0.0f) << i;
    // The old engine runs through the fade; the new one from the block after.
    for (size_t k = 4; k < 4 + 24; ++k)
        EXPECT_EQ(a.running[k], EV::kVirtualAnalog) << k;
    EXPECT_EQ(a.running[4 + 24], EV::kHarmonic);

    // Back to the virtual-analog engine: the silent harmonic engine fades out,
    // then the new one starts from a soft reset and fades in.
    a.SetEngineType(EV::kTypeVirtualAnalog);
    size_t k = a.running.size();
    while (a.running.back() != EV::kVirtualAnalog) {
        a.Run();
        b.Run();
        ASSERT_LT(a.running.size(), k + 40u);
    }
    EXPECT_EQ(a.running.size() - k, 25u) << "1200 samples of fade-out, the switch at the end of the 25th block";
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    const size_t in = a.internal[0].size();
    a.RunBlocks(30);
    b.RunBlocks(30);
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], in, in + 1200))
        ASSERT_NEAR(ratio, float(i - in + 1) / 1200.0f, 1e-4f) << i;
    for (size_t i = in + 1200; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], b.internal[0][i]) << i;
}

// A voice that was silent while the engine type changed starts on the new
// engine at its next (soft) reset, fade or not, from a reset of that engine.
TEST(EngineVariantSound, VoiceStartTakesAnEngineTypeSetWhileTheVoiceWasSilent) {
    for (const float fade : {0.0f, 1.0f}) {
        SCOPED_TRACE(fade);
        EngineVariantRig a, b;
        for (EngineVariantRig* r : {&a, &b}) {
            r->SineVoice(1000.0f);
            r->Set(EV::kFadeOnModuleChange, fade);
            r->RunBlocks(4);
        }
        // a's voice ends; the engine type changes; a new note starts.
        a.SetEngineType(EV::kTypeHarmonic);
        a.ev->Reset(false);
        const size_t start = a.internal[0].size();
        a.RunBlocks(30);
        for (size_t i = start; i < a.internal[0].size(); ++i)
            ASSERT_EQ(a.internal[0][i], 0.0f) << "the previous engine is not heard at " << i;
        // And back, while silent: the next note plays the virtual-analog engine
        // from its first sample, reset, at full level.
        a.SetEngineType(EV::kTypeVirtualAnalog);
        a.ev->Reset(false);
        b.ev->Reset(false);
        const size_t back = a.internal[0].size();
        const size_t reference = b.internal[0].size();
        a.RunBlocks(4);
        b.RunBlocks(4);
        EXPECT_EQ(a.running.back(), EV::kVirtualAnalog);
        for (size_t i = 0; i < 4 * 48; ++i)
            ASSERT_EQ(a.internal[0][back + i], b.internal[0][reference + i]) << i;
    }
}

TEST(EngineVariantSound, ChangesDuringAFadeOutCollapseIntoTheLastChoice) {
    EngineVariantRig a;
    a.SineVoice(1000.0f);
    a.Set(EV::kFadeOnModuleChange, 1.0f);
    a.RunBlocks(4);
    a.SetEngineType(EV::kTypeHarmonic);
    a.RunBlocks(10);
    a.SetEngineType(EV::kTypeWavetable);
    a.RunBlocks(30);
    for (const uint64_t r : a.running)
        EXPECT_NE(r, EV::kHarmonic);
    EXPECT_EQ(a.running.back(), EV::kWavetable);
}

TEST(EngineVariantSound, SelectingTheRunningEngineDuringItsFadeOutResetsItAndFadesItBackIn) {
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b}) {
        r->SineVoice(1000.0f);
        r->Set(EV::kFadeOnModuleChange, 1.0f);
        r->RunBlocks(4);
    }
    a.SetEngineType(EV::kTypeHarmonic);
    a.RunBlocks(10);
    b.RunBlocks(10);
    // Back to the running engine after 480 of the 1200 fade samples: a soft
    // reset at once, the fade goes on to 0, then another reset and a fade-in.
    a.SetEngineType(EV::kTypeVirtualAnalog);
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    a.RunBlocks(15);
    b.RunBlocks(15);
    const size_t start = 4 * 48;
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], start + 480, start + 1200))
        ASSERT_NEAR(ratio, 1.0f - float(i - start + 1) / 1200.0f, 1e-4f) << i;
    for (const uint64_t r : a.running)
        EXPECT_EQ(r, EV::kVirtualAnalog);
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    const size_t in = a.internal[0].size();
    a.RunBlocks(26);
    b.RunBlocks(26);
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], in, in + 1200))
        ASSERT_NEAR(ratio, float(i - in + 1) / 1200.0f, 1e-4f) << i;
}

TEST(EngineVariantSound, TurningTheFadeOffDuringAFadeOutSwitchesAtOnceWithoutAReset) {
    // a: the virtual-analog engine plays 4 blocks, then the silent harmonic
    // engine takes over at once; with the fade on, a switch back starts a
    // fade-out of the harmonic engine, which turning the fade off ends.
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b})
        r->SineVoice(1000.0f);
    a.RunBlocks(4);
    b.RunBlocks(4);
    a.SetEngineType(EV::kTypeHarmonic);
    a.RunBlocks(3);
    a.Set(EV::kFadeOnModuleChange, 1.0f);
    a.Run();
    a.SetEngineType(EV::kTypeVirtualAnalog);
    a.RunBlocks(5);
    EXPECT_EQ(a.running.back(), EV::kHarmonic);
    a.Set(EV::kFadeOnModuleChange, 0.0f);
    const size_t resume = a.internal[0].size();
    a.RunBlocks(4);
    b.RunBlocks(4);
    EXPECT_EQ(a.running.back(), EV::kVirtualAnalog);
    // The engine goes on from where it stopped (b rendered the same blocks
    // without the pause), at full level from the first sample.
    for (size_t i = 0; i < 4 * 48; ++i)
        ASSERT_EQ(a.internal[0][resume + i], b.internal[0][4 * 48 + i]) << i;
}

TEST(EngineVariantSound, BypassWithoutCrossfadeSilencesTheEngineAndTheDCBlockerTails) {
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b}) {
        r->SineVoice(50.0f);
        r->RunBlocks(20);
    }
    a.Set(EV::kBypass, 1.0f);
    const size_t from = a.internal[0].size();
    a.RunBlocks(200);
    for (size_t i = from; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], 0.0f) << i;
    // The outputs decay from the DC blocker's state, by its pole per sample.
    const std::vector<float>& y = a.output[0];
    ASSERT_NE(y[from], 0.0f);
    for (size_t i = from + 1; i < y.size() && std::fabs(y[i]) > 1e-6f; ++i)
        ASSERT_NEAR(y[i] / y[i - 1], 1.0f - 2.0f / (2.0f * 48000.0f / (2.0f * 3.14159265f * 2.0f) + 1.0f), 1e-5f) << i;
    EXPECT_LT(std::fabs(y.back()), std::fabs(y[from]));
    // Leaving bypass starts the engine again from a soft reset.
    a.Set(EV::kBypass, 0.0f);
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    const size_t back = a.internal[0].size();
    a.RunBlocks(4);
    b.RunBlocks(4);
    for (size_t i = 0; i < 4 * 48; ++i)
        ASSERT_EQ(a.internal[0][back + i], b.internal[0][20 * 48 + i]) << i;
}

TEST(EngineVariantSound, BypassWithCrossfadeRampsOver50MsWhileTheEngineRuns) {
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b}) {
        r->SineVoice(1000.0f);
        // Switched on after Init, the cross-fade first fades the engine in.
        r->Set(EV::kCrossfadeOnBypass, 1.0f);
        r->RunBlocks(60);
    }
    a.Set(EV::kBypass, 1.0f);
    a.RunBlocks(60);
    b.RunBlocks(60);
    const size_t start = 60 * 48;
    // 0.05 s at 48 kHz: 2400 samples.
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], start, start + 2400))
        ASSERT_NEAR(ratio, 1.0f - float(i - start + 1) / 2400.0f, 1e-4f) << i;
    for (size_t i = start + 2400; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], 0.0f) << i;
    // Back: the engine starts again from a soft reset, fading in.
    a.Set(EV::kBypass, 0.0f);
    b.ev->Engine(EV::kVirtualAnalog).Reset(false);
    const size_t back = a.internal[0].size();
    a.RunBlocks(60);
    b.RunBlocks(60);
    for (const auto& [i, ratio] : Ratios(a.internal[0], b.internal[0], back, back + 2400))
        ASSERT_NEAR(ratio, float(i - back + 1) / 2400.0f, 1e-4f) << i;
    for (size_t i = back + 2400; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], b.internal[0][i]) << i;
}

TEST(EngineVariantSound, CopyOnBypassAndQuantizeChangeNothing) {
    EngineVariantRig a, b;
    for (EngineVariantRig* r : {&a, &b}) {
        r->SineVoice(1000.0f);
        r->RunBlocks(3);
    }
    a.Set(EV::kCopyOnBypass, 1.0f);
    a.Set(EV::kQuantize, 1.0f);
    a.RunBlocks(10);
    b.RunBlocks(10);
    EXPECT_EQ(a.output[0], b.output[0]);
    // Bypassed with the copy switch on: still silence entering the DC blocker,
    // also while inputs 0 and 1 carry modulation (the engines' inputs are
    // modulation, never audio to pass through; copied, a voice played them).
    std::vector<float> modulation(1 + 48, 0.25f);
    modulation[0] = 1.23456f;  // the matrix's marker
    a.inputs[0] = a.inputs[1] = modulation.data() + 1;
    a.Set(EV::kBypass, 1.0f);
    const size_t from = a.internal[0].size();
    a.RunBlocks(2);
    for (size_t i = from; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], 0.0f);
}

TEST(EngineVariantSound, TooFewInputsRenderNoEngine) {
    EngineVariantRig a;
    a.SineVoice(1000.0f);
    a.RunBlocks(3);
    a.inputs.resize(100);
    a.RunBlocks(3);
    for (size_t i = 3 * 48; i < a.internal[0].size(); ++i)
        ASSERT_EQ(a.internal[0][i], 0.0f);
    EXPECT_TRUE(test::AllFinite(a.output[0]));
}

// The synth part's destinations land in every engine's slice, one input
// each; on the virtual-analog engine "Coarse" and "Fine" move the pitch.
TEST(EngineVariantSound, PartDestinationsModulateTheEngines) {
    for (const auto& row : EV::kDestinationInputs)
        for (uint32_t e = 0; e < EV::kNumEngines; ++e) {
            const uint32_t end = e + 1 < EV::kNumEngines ? EV::kFirstEngineInput[e + 1] : EV::kNumInputs;
            EXPECT_GE(row[e], EV::kFirstEngineInput[e]);
            EXPECT_LT(row[e], end);
        }
    struct Row {
        uint32_t destination;
        float offset;  // normalised, added by the modulation
        double ratio;  // of the pitch
    };
    for (const Row r :
         {Row{0, 0.25f, 2.0}, Row{0, -0.125f, std::exp2(-6.0 / 12.0)}, Row{1, 0.25f, std::exp2(0.5 / 12.0)}}) {
        EngineVariantRig rig;
        rig.SineVoice(500.0f);
        test::MarkedBuffer mod(rig.block, 1.23456f, r.offset);
        rig.inputs[EV::kDestinationInputs[r.destination][EV::kVirtualAnalog]] = mod.data();
        rig.RunBlocks(100);
        const std::vector<float>& x = rig.internal[0];
        EXPECT_NEAR(test::ZeroCrossingFrequency(x.data() + 480, x.size() - 480, 48000.0), 500.0 * r.ratio, 0.5)
            << r.destination << " " << r.offset;
    }
}

// --- Shared unit harness --------------------------------------------------

struct EngineVariantHarness {
    using Unit = EV;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    // A sine voice at 440 Hz on the virtual-analog engine, fading on every
    // engine change and bypass.
    static std::vector<test::HarnessSetting> Settings() {
        return {{EV::kCoarse, 0.5f},
                {EV::kLayerTuning, 0.5f},
                {EV::kFine, 0.5f},
                {EV::kKeyTrack, 1.0f},
                {kVa + VA::kOsc1Range, 0.5f},
                {kVa + VA::kFreq, 440.0f / 40000.0f},
                {EV::kFadeOnModuleChange, 1.0f},
                {EV::kCrossfadeOnBypass, 1.0f}};
    }
    // Switching back within a fade (selecting the engine that is fading out,
    // or leaving bypass before the cross-fade has ended) restarts that engine
    // from a soft reset while it is heard, by design: not listed.
    static std::vector<test::HarnessJump> Jumps() {
        return {
            {EV::kBypass, 0.0f, 1.0f}, {EV::kModuleTypeInternal, 0.0f, 0.99f}, {EV::kModuleTypeInternal, 0.0f, 0.3f}};
    }
    // A 440 Hz sine at -15 dB moves by at most 0.012 a sample at 44.1 kHz.
    static constexpr float kMaxJumpStep = 0.02f;
};

}  // namespace
}  // namespace Quillon::Processor

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(EngineVariant, UnitHarness, ::testing::Types<Processor::EngineVariantHarness>);
}  // namespace Quillon::test
