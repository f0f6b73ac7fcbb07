// One insert slot: its id and input layout, the records of its 439 ids after
// construction, "Dry_Wet", the rate types, bypass and fades, and the seeds of
// its random generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fx/insert/FXVariant.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "tests/fx/insert/InsertTestSupport.h"

namespace Quillon::test {
namespace {

using Processor::FXVariant;

float Plain(FXVariant& slot, uint32_t id) {
    return slot.GetParameterRecord(id)->GetValue();
}

TEST(InsertSlot, IdsInputsAndNamesFollowTheAlternatives) {
    FXVariant slot("InsertFx1");
    EXPECT_EQ(slot.GetNumParameters(), FXVariant::kNumParams);
    EXPECT_EQ(slot.numInputs, FXVariant::kNumSlotInputs);
    EXPECT_EQ(slot.numOutputs, 2u);
    const uint32_t inputs[] = {2, 5, 21, 9, 8, 10, 9, 6, 7, 8, 7, 11, 10, 11, 10, 11, 8};
    for (uint32_t k = 0; k < FXVariant::kNumAlternatives; ++k) {
        EXPECT_EQ(slot.FirstChildId(k), FXVariant::kFirstId[k]) << k;
        EXPECT_EQ(slot.ChildModule(k).numInputs, inputs[k]) << k;
        EXPECT_EQ(slot.ChildModule(k).numOutputs, 2u) << k;
    }
    EXPECT_EQ(slot.FirstOwnId(), uint32_t(FXVariant::kModuleType));
    const struct {
        uint32_t id;
        const char* name;
    } names[] = {{0, "InsertFx1_EmptyModule_Dummy"},
                 {13, "InsertFx1_MultiModeFilter_Wet"},
                 {20, "InsertFx1_ParamEq_Scale"},
                 {127, "InsertFx1_Disto_DryWet"},
                 {71, "InsertFx1_Disto_Waveshaper_Drive"},
                 {115, "InsertFx1_Disto_Filter_Stereo"},
                 {172, "InsertFx1_Juno6Chorus_LFO_RateSyncedType"},
                 {229, "InsertFx1_StereoPan_MultibandSplitter_LowMidCrossover"},
                 {306, "InsertFx1_Reverb_Predelay"},
                 {337, "InsertFx1_OctaverDelay_PitchShiftDelay1_Stereo"},
                 {398, "InsertFx1_Flanger_Chorus_DryWet"},
                 {416, "InsertFx1_SuperUnison_MidSideMixer_MidSideMix"},
                 {425, "InsertFx1_ModuleType"},
                 {430, "InsertFx1_Dry_Wet"},
                 {438, "InsertFx1_Flanger_RateType"}};
    for (const auto& n : names)
        EXPECT_EQ(NameOfId(slot, n.id), n.name) << n.id;
}

// One line per id: name, kind, range, plain and normalised value.
std::string DescribeRecord(FXVariant& slot, uint32_t id) {
    dsp::ModuleParam& p = *slot.GetParameterRecord(id);
    std::ostringstream line;
    line.precision(7);
    line << id << '\t' << NameOfId(slot, id) << '\t' << p.GetKind() << '\t' << p.lo << '\t' << p.hi << '\t'
         << p.GetValue() << '\t' << p.GetNormalizedValue();
    return line.str();
}

// The checked-in table of the slot's records right after construction (slot
// name empty, so the names carry no slot prefix). The ensemble chorus draws
// its LFO's start phase (id 173) from its generator: seeded here.
TEST(InsertSlot, RecordsAfterConstructionMatchTheTable) {
    FXVariant slot("", 1u);
    std::ifstream table(TZ_INSERT_SLOT_RECORDS);
    ASSERT_TRUE(table) << TZ_INSERT_SLOT_RECORDS;
    std::string line;
    uint32_t id = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ASSERT_LT(id, FXVariant::kNumParams);
        // Values compare as printed with seven significant digits.
        EXPECT_EQ(DescribeRecord(slot, id), line);
        ++id;
    }
    EXPECT_EQ(id, FXVariant::kNumParams);
}

TEST(InsertSlot, InsertRangesOfTheEqualiserDelayAndFlangerModel) {
    FXVariant slot("InsertFx1");
    const uint32_t eq = FXVariant::kFirstId[FXVariant::kParamEq];
    EXPECT_EQ(Plain(slot, eq + 11), 4.0f);  // "Mode3"
    EXPECT_EQ(Plain(slot, eq + 16), -15.0f);  // "Gain3", normalised 0 of -15..15
    EXPECT_EQ(slot.GetParameter(eq + 16), 0.0f);
    slot.SetParameter(eq + 16, 1.0f);
    EXPECT_FLOAT_EQ(Plain(slot, eq + 16), 15.0f);

    const uint32_t delay = FXVariant::kFirstId[FXVariant::kDelay];
    dsp::ModuleParam& synced = *slot.GetParameterRecord(delay + dsp::Delay::kDelayTimeSynced);
    EXPECT_EQ(synced.stepCount, 9.0f);
    slot.SetParameter(delay + dsp::Delay::kDelayTimeSynced, 5.5f / 9.0f);
    const auto step = uint32_t(Plain(slot, delay + dsp::Delay::kDelayTimeSynced));
    EXPECT_EQ(step, 5u);
    EXPECT_EQ(slot.Child<FXVariant::kDelay>().GetSyncedDelayTable()[step], 1.0f);
    EXPECT_EQ(slot.Child<FXVariant::kTapeEcho>().GetSyncedDelayTable(), dsp::SyncedDelayTable);
    EXPECT_EQ(slot.Child<FXVariant::kOctaverDelay>().GetSyncedRates(), dsp::SyncedDelayTable);
    // The octaver's own "DelayTimeSynced" and both voices': nine steps at index 0.
    const uint32_t octaver = FXVariant::kFirstId[FXVariant::kOctaverDelay];
    for (const uint32_t id : {uint32_t(dsp::OctaverDelay::kDelayTimeSynced), uint32_t(dsp::PitchShiftDelay::kDelayTimeSynced),
                              dsp::OctaverDelay::kSecondVoice + dsp::PitchShiftDelay::kDelayTimeSynced}) {
        EXPECT_EQ(slot.GetParameterRecord(octaver + id)->stepCount, 9.0f) << id;
        EXPECT_EQ(Plain(slot, octaver + id), 0.0f) << id;
    }

    const uint32_t model = FXVariant::kFirstId[FXVariant::kFlangerBelLite];
    const std::vector<float>& rates = slot.Child<FXVariant::kFlangerBelLite>().Child<0>().GetSyncTable();
    EXPECT_EQ(slot.GetParameterRecord(model + dsp::FlangerBelLite::kAutoRateSync)->stepCount, 9.0f);
    for (const auto& [normalised, value] : {std::pair{0.0f, 8.0f}, std::pair{1.0f, 1.0f / 32}}) {
        slot.SetParameter(model + dsp::FlangerBelLite::kAutoRateSync, normalised);
        EXPECT_EQ(rates[size_t(Plain(slot, model + dsp::FlangerBelLite::kAutoRateSync))], value);
    }
}

TEST(InsertSlot, DryWetReachesItsSixteenTargetsOnly) {
    FXVariant slot("InsertFx1");
    std::vector<float> before(FXVariant::kNumParams);
    for (uint32_t id = 0; id < FXVariant::kNumParams; ++id)
        before[id] = slot.GetParameter(id);
    slot.SetParameter(FXVariant::kDryWet, 0.3f);
    const std::vector<uint32_t> targets = {13, 49, 127, 135, 151, 193, 265, 297, 234, 20, 321, 326, 371, 388, 421, 398};
    for (uint32_t id = 0; id < FXVariant::kNumParams; ++id) {
        const bool target = id == FXVariant::kDryWet || std::find(targets.begin(), targets.end(), id) != targets.end();
        EXPECT_EQ(slot.GetParameter(id), target ? 0.3f : before[id]) << NameOfId(slot, id);
    }
    slot.SetParameter(151, 0.8f);
    EXPECT_EQ(slot.GetParameter(20), 0.3f);
}

TEST(InsertSlot, RateTypesDriveEachEffectsSyncSwitchAndSyncedType) {
    const struct {
        uint32_t rateType;
        uint32_t syncSwitch;
        uint32_t syncedType;
    } cases[] = {{FXVariant::kDelayRateType, 332, 333},        {FXVariant::kOctaverDelayRateType, 380, 381},
                 {FXVariant::kStereoPanRateType, 205, 209},    {FXVariant::kChorusRateType, 160, 161},
                 {FXVariant::kJuno6ChorusRateType, 195, 172},  {FXVariant::kPhaserRateType, 241, 245},
                 {FXVariant::kFlangerBelLiteRateType, 301, 277}, {FXVariant::kFlangerRateType, 407, 408}};
    FXVariant slot("InsertFx1");
    slot.Init(16, 48000.0f);
    SlotBlock block(FXVariant::kNumSlotInputs, 16);
    slot.RunBlock(block.ctx);
    for (const auto& c : cases) {
        const std::string name = NameOfId(slot, c.rateType);
        slot.SetParameterPlain(c.rateType, 2.0f);
        slot.RunBlock(block.ctx);
        EXPECT_EQ(Plain(slot, c.syncSwitch), 1.0f) << name;
        EXPECT_EQ(Plain(slot, c.syncedType), 1.0f) << name;
        slot.SetParameterPlain(c.rateType, 0.0f);
        slot.RunBlock(block.ctx);
        EXPECT_EQ(Plain(slot, c.syncSwitch), 0.0f) << name;
        EXPECT_EQ(Plain(slot, c.syncedType), 1.0f) << name << ": the synced type keeps its value";
        slot.SetParameterPlain(c.rateType, 3.0f);
        slot.RunBlock(block.ctx);
        EXPECT_EQ(Plain(slot, c.syncedType), 2.0f) << name;
    }
}

TEST(InsertSlot, BypassClearsTheCompressorMeterWhicheverEffectRuns) {
    FXVariant slot("InsertFx1");
    slot.Init(16, 48000.0f);
    SlotBlock block(FXVariant::kNumSlotInputs, 16);
    slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kChorus));
    const uint32_t meter = FXVariant::kFirstId[FXVariant::kCompressor] + dsp::Compressor::kOutGainReduction;
    slot.SetParameterPlain(meter, 0.7f);
    slot.RunBlock(block.ctx);
    EXPECT_EQ(Plain(slot, meter), 0.7f);
    slot.SetParameter(FXVariant::kBypass, 1.0f);
    slot.RunBlock(block.ctx);
    EXPECT_EQ(Plain(slot, meter), 0.0f);
}

// Renders `frames` samples in blocks of `block` with constant inputs (left 1,
// right -0.5) through a slot on the chorus (its audio passes unchanged, so
// every gain the slot applies shows in the output); returns the left output.
struct FadeRig {
    explicit FadeRig(uint32_t blockSize) : block(FXVariant::kNumSlotInputs, blockSize), slot("InsertFx1") {}
    std::vector<float> Render(uint32_t blocks) {
        std::vector<float> out;
        for (uint32_t b = 0; b < blocks; ++b) {
            EXPECT_TRUE(slot.RunBlock(block.ctx));
            out.insert(out.end(), block.out0.begin(), block.out0.end());
        }
        return out;
    }
    SlotBlock block;
    FXVariant slot;
};

// Bypass, copy, cross-fade and module fade as one table: each case sets the
// slot up, renders a settled block, makes a change and checks the ramp that
// follows (length in samples, from and to which level).
TEST(InsertSlot, BypassCopyCrossfadeAndModuleFade) {
    enum Change { kBypassOn, kBypassOff, kTypeChange, kTypeChangeAndBack };
    const struct {
        const char* what;
        float rate;
        float copy, crossfade, fade;
        Change change;
        uint32_t rampSamples;  // 0: the change acts at once
        float from, to;        // levels before and after the ramp
        uint32_t upSamples;    // a second ramp (module fade-in) back to `from`
    } cases[] = {
        {"bypass, copy", 44100.0f, 1, 0, 0, kBypassOn, 0, 1.0f, 1.0f, 0},
        {"bypass, no copy", 44100.0f, 0, 0, 0, kBypassOn, 0, 1.0f, 0.0f, 0},
        {"bypass cross-fade, no copy", 44100.0f, 0, 1, 0, kBypassOn, 2205, 1.0f, 0.0f, 0},
        {"bypass cross-fade, copy", 44100.0f, 1, 1, 0, kBypassOn, 2205, 1.0f, 1.0f, 0},
        {"bypass off, cross-fade, no copy", 44100.0f, 0, 1, 0, kBypassOff, 2205, 0.0f, 1.0f, 0},
        {"module fade", 48000.0f, 1, 0, 1, kTypeChange, 1200, 1.0f, 0.0f, 1200},
        {"module fade, changed back", 48000.0f, 1, 0, 1, kTypeChangeAndBack, 1200, 1.0f, 0.0f, 1200},
        {"type change without fade", 48000.0f, 1, 0, 0, kTypeChange, 0, 1.0f, 1.0f, 0},
    };
    constexpr uint32_t kBlock = 60;
    for (const auto& c : cases) {
        FadeRig rig(kBlock);
        FXVariant& slot = rig.slot;
        slot.SetParameter(FXVariant::kCopyOnBypass, c.copy);
        slot.SetParameter(FXVariant::kCrossfadeOnBypass, c.crossfade);
        slot.SetParameter(FXVariant::kFadeOnModuleChange, c.fade);
        slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kChorus));
        // The chorus fully dry and in stereo passes its input through exactly (cos 0 = 1).
        slot.SetParameter(FXVariant::kFirstId[FXVariant::kChorus] + dsp::Chorus::kDryWet, 0.0f);
        slot.SetParameter(FXVariant::kFirstId[FXVariant::kChorus] + dsp::Chorus::kStereoMode, 1.0f);
        if (c.change == kBypassOff)
            slot.SetParameter(FXVariant::kBypass, 1.0f);
        slot.Init(kBlock, c.rate);
        const std::vector<float> settled = rig.Render(2);
        EXPECT_EQ(settled.back(), c.from) << c.what;

        switch (c.change) {
        case kBypassOn: slot.SetParameter(FXVariant::kBypass, 1.0f); break;
        case kBypassOff: slot.SetParameter(FXVariant::kBypass, 0.0f); break;
        case kTypeChange:
        case kTypeChangeAndBack: slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kCompressor)); break;
        }
        std::vector<float> out = rig.Render(4);
        if (c.change == kTypeChangeAndBack) {
            EXPECT_EQ(slot.GetCurrent(), uint64_t(FXVariant::kChorus)) << c.what << ": fading out";
            slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kChorus));
        }
        const std::vector<float> more = rig.Render((c.rampSamples + c.upSamples) / kBlock + 4);
        out.insert(out.end(), more.begin(), more.end());
        const uint32_t n = c.rampSamples;
        for (uint32_t i = 0; i < n; ++i) {
            const float expected = c.from + (c.to - c.from) * float(i + 1) / float(n);
            ASSERT_NEAR(out[i], expected, 2e-3f) << c.what << " at " << i;
        }
        // A module fade ends in silence for the rest of its block, then rises.
        uint32_t i = n;
        if (c.upSamples > 0)
            for (; i < out.size() && out[i] == 0.0f; ++i) {
            }
        for (uint32_t k = 0; k < c.upSamples; ++k)
            ASSERT_NEAR(out[i + k], c.to + (c.from - c.to) * float(k + 1) / float(c.upSamples), 2e-3f)
                << c.what << " rising at " << k;
        EXPECT_EQ(out.back(), c.upSamples > 0 ? c.from : c.to) << c.what;
        if (c.upSamples > 0) {
            EXPECT_LT(i - n, kBlock) << c.what;
            const uint64_t expected = c.change == kTypeChangeAndBack ? FXVariant::kChorus : FXVariant::kCompressor;
            EXPECT_EQ(slot.GetCurrent(), expected) << c.what;
        }
    }
}

// An effect the host switched to one channel (the compressor's "ConfStereo"
// off) leaves output 1 unwritten; the slot puts the dry right channel there
// first. What the buffer held before (NaN here) never comes out: the layer
// scales the chain's outputs in place, and a stale right channel grew block
// after block.
TEST(InsertSlot, AnEffectRenderingOneChannelPassesTheRightChannelDry) {
    constexpr uint32_t kBlock = 48;
    FXVariant slot("InsertFx1");
    slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kCompressor));
    slot.SetParameter(FXVariant::kFirstId[FXVariant::kCompressor] + dsp::Compressor::kConfStereo, 0.0f);
    slot.Init(kBlock, 48000.0f);
    SlotBlock block(FXVariant::kNumSlotInputs, kBlock, 0.5f, -0.25f);
    for (int b = 0; b < 20; ++b) {
        std::fill(block.out1.begin(), block.out1.end(), std::numeric_limits<float>::quiet_NaN());
        ASSERT_TRUE(slot.RunBlock(block.ctx));
        for (uint32_t i = 0; i < kBlock; ++i)
            ASSERT_EQ(block.out1[i], -0.25f) << "block " << b << ", frame " << i;
    }
    EXPECT_TRUE(std::all_of(block.out0.begin(), block.out0.end(), [](float v) { return std::isfinite(v); }));
}

TEST(InsertSlot, FewerThan106InputsWritesNothing) {
    FXVariant slot("InsertFx1");
    slot.Init(16, 48000.0f);
    SlotBlock block(FXVariant::kNumSlotInputs - 1, 16);
    std::fill(block.out0.begin(), block.out0.end(), 7.0f);
    EXPECT_FALSE(slot.RunBlock(block.ctx));
    for (const float x : block.out0)
        ASSERT_EQ(x, 7.0f);
}

// The random generators of the bit crusher, the ensemble chorus, the octaver's
// two voices, the tape echo and the super-unison: slots built back to back
// draw different sequences, an injected seed gives the same ones every time.
TEST(InsertSlot, SeedsDifferBackToBackAndFollowAnInjectedSeed) {
    const auto states = [](FXVariant& s) {
        return std::vector<uint32_t>{s.Child<FXVariant::kBitCrusher>().GetRandomState(),
                                     s.Child<FXVariant::kJunoChorus>().GetRandomState(),
                                     s.Child<FXVariant::kOctaverDelay>().Child<0>().GetRandomState(),
                                     s.Child<FXVariant::kOctaverDelay>().Child<1>().GetRandomState(),
                                     s.Child<FXVariant::kTapeEcho>().GetRandomState(),
                                     s.Child<FXVariant::kSuperUnison>().GetRandomState()};
    };
    FXVariant a("A"), b("B");
    const std::vector<uint32_t> sa = states(a), sb = states(b);
    for (size_t k = 0; k < sa.size(); ++k) {
        EXPECT_NE(sa[k], sb[k]) << k;
        for (size_t m = 0; m < k; ++m)
            EXPECT_NE(sa[k], sa[m]) << k << " " << m;
    }
    FXVariant c("C", 1234u), d("D", 1234u), e("E", 4321u);
    EXPECT_EQ(states(c), states(d));
    EXPECT_NE(states(c), states(e));
    // The ensemble chorus's start phase is drawn from its generator.
    EXPECT_EQ(c.GetParameter(FXVariant::kFirstId[FXVariant::kJunoChorus] + 6),
              d.GetParameter(FXVariant::kFirstId[FXVariant::kJunoChorus] + 6));
}

TEST(InsertSlot, FeedbackValuesFollowTheRunningEffect) {
    FXVariant slot("InsertFx1");
    slot.SetParameter(FXVariant::kDryWet, 0.25f);
    EXPECT_EQ(slot.GetFeedbackValue(0), 0.25f);
    EXPECT_EQ(slot.GetFeedbackValue(1), 0.0f);
    slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kParamEq));
    slot.SetParameter(19 + 1, 0.6f);  // "Scale"
    slot.SetParameter(19 + 21, 0.7f);  // "Cutoff3"
    EXPECT_EQ(slot.GetFeedbackValue(0), 0.6f);
    EXPECT_EQ(slot.GetFeedbackValue(3), 0.7f);
    slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kChorus));
    slot.SetParameter(151 + 3, 0.4f);   // "Freq"
    slot.SetParameter(151 + 11, 0.9f);  // "RateSynced"
    EXPECT_EQ(slot.GetFeedbackValue(1), 0.4f);
    slot.SetParameterPlain(151 + 9, 1.0f);  // "MidiSync"
    EXPECT_EQ(slot.GetFeedbackValue(1), 0.9f);
    EXPECT_EQ(slot.GetFeedbackValue(8), 0.0f);
    // The compressor shows what its destinations 1 to 3 move: its threshold,
    // ratio and release inputs (the layer wires them in that order).
    slot.SetParameterPlain(FXVariant::kModuleType, float(FXVariant::kCompressor));
    const uint32_t compressor = FXVariant::kFirstId[FXVariant::kCompressor];
    slot.SetParameter(compressor + dsp::Compressor::kRelease, 0.3f);
    slot.SetParameter(compressor + dsp::Compressor::kThreshold, 0.7f);
    slot.SetParameter(compressor + dsp::Compressor::kRatio, 0.1f);
    EXPECT_EQ(slot.GetFeedbackValue(1), 0.7f);
    EXPECT_EQ(slot.GetFeedbackValue(2), 0.1f);
    EXPECT_EQ(slot.GetFeedbackValue(3), 0.3f);
}

}  // namespace
}  // namespace Quillon::test
