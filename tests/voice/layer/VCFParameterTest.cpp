// The voice filter's parameter surface: the names of its 68 ids as layer A
// reports them, the fan-out of its linked records, the front translation
// ("FilterMode", cutoff and frequencies times "Master Tune Factor") and the
// constructor's values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ParameterValueWalk.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/voice/layer/VoiceFilterNames.h"
#include "voice/layer/VCF.h"

namespace Quillon::test {
namespace {

using Processor::FilterVariant;
using Processor::VCF;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

std::string NameOf(dsp::Module& m, uint32_t id) {
    char buf[256];
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

float Plain(VCF& vcf, uint32_t id) { return vcf.GetParameterRecord(id)->GetValue(); }

// Runs one block so the front translation happens.
void RunOneBlock(VCF& vcf) {
    FilterModelRig rig(vcf, VCF::kNumInputs, kBlock);
    const std::vector<float> x(kBlock, 0.0f);
    rig.Run(x, x);
}

// The layer prefixes "LayerA_" to the voice filter's names; its voice-filter
// ids start at 16794. (Moves to the library boundary with the layer.)
TEST(VoiceFilterNames, EveryIdOfLayerA) {
    VCF vcf;
    ASSERT_EQ(vcf.GetNumParameters(), kVoiceFilterIdCount);
    for (const VoiceFilterName& n : kLayerAVoiceFilterNames)
        EXPECT_EQ("LayerA_" + NameOf(vcf, n.id - kLayerAFirstVoiceFilterId), n.name) << "id " << n.id;
    // Past the last id nothing is appended.
    EXPECT_EQ(NameOf(vcf, kVoiceFilterIdCount), "");
}

TEST(VoiceFilterConstruction, InputsOutputsAndValuesAfterConstruction) {
    VCF vcf;
    EXPECT_EQ(vcf.GetNumInputs(), 31u);
    EXPECT_EQ(vcf.GetNumOutputs(), 2u);
    EXPECT_EQ(vcf.Variant().GetNumInputs(), 27u);
    EXPECT_FLOAT_EQ(Plain(vcf, VCF::kVolume), -70.0f);
    EXPECT_FLOAT_EQ(Plain(vcf, VCF::kEnvelopeAmount), -1.0f);
    EXPECT_EQ(Plain(vcf, VCF::kIsStereo), 0.0f);
    EXPECT_EQ(Plain(vcf, FilterVariant::Ids::kModuleType), 0.0f);
    EXPECT_EQ(Plain(vcf, FilterVariant::Ids::kCopyOnBypass), 1.0f);
    EXPECT_EQ(Plain(vcf, FilterVariant::Ids::kStereo), 1.0f);
    EXPECT_FLOAT_EQ(Plain(vcf, FilterVariant::Ids::kMasterTuneFactor), 1.0f);
    EXPECT_FLOAT_EQ(Plain(vcf, FilterVariant::Ids::kCutoff), 20.0f);
    EXPECT_FLOAT_EQ(Plain(vcf, FilterVariant::Ids::kCutoffInternal), 20.0f);
    EXPECT_FLOAT_EQ(Plain(vcf, FilterVariant::Ids::kFormantFreqShiftInternal), 0.25f);
    // Model records in their installed ranges (low ends).
    struct Range {
        uint32_t id;
        float lo, hi;
    };
    for (const Range& r :
         {Range{0, 20.0f, 20000.0f}, Range{20, 20.0f, 20000.0f}, Range{21, 0.5f, 15.0f}, Range{25, 20.0f, 20000.0f},
          Range{27, 5.0f, 50.0f}, Range{28, 70.0f, 200.0f}, Range{32, 20.0f, 2000.0f}, Range{33, 0.0f, 0.99f},
          Range{35, 0.0f, 0.5f}, Range{40, 20.0f, 20000.0f}, Range{41, 0.0f, 0.975f}, Range{42, 4.0f, 8.0f},
          Range{45, 0.25f, 4.0f}, Range{47, 0.25f, 4.0f}, Range{48, -120.0f, 0.0f}}) {
        const dsp::ModuleParam* p = vcf.GetParameterRecord(r.id);
        EXPECT_FLOAT_EQ(p->lo, r.lo) << "id " << r.id;
        EXPECT_FLOAT_EQ(p->hi, r.hi) << "id " << r.id;
    }
    EXPECT_EQ(vcf.GetParameterRecord(19)->stepCount, 14.0f);  // the biquad preset's modes, bell and 6 dB band-pass gone
    EXPECT_EQ(vcf.GetParameterRecord(42)->stepCount, 3.0f);   // phaser stages 4, 6, 8
    // The preset's filter follows its face's cutoff mapping.
    EXPECT_FLOAT_EQ(vcf.GetParameterRecord(9)->lo, 20.0f);
}

// A linked record passes its normalised value to its targets, and the targets
// share its mapping, so they all read the same plain value.
struct LinkCase {
    const char* name;
    uint32_t source;
    float normalised;
    std::vector<uint32_t> targets;
};

class VoiceFilterLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(VoiceFilterLinks, FanOut) {
    const LinkCase& c = GetParam();
    VCF vcf;
    vcf.SetParameter(c.source, c.normalised);
    for (uint32_t t : c.targets)
        EXPECT_FLOAT_EQ(vcf.GetParameter(t), c.normalised) << "id " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Links, VoiceFilterLinks,
    ::testing::Values(
        LinkCase{"CutoffInternal", FilterVariant::Ids::kCutoffInternal, 0.37f, {0, 25, 40, 20, 9}},
        LinkCase{"Resonance", FilterVariant::Ids::kResonance, 0.6f, {1, 21, 11}},
        LinkCase{"StereoOff", FilterVariant::Ids::kStereo, 0.0f, {4, 29, 43, 34, 49, 23, 7}},
        LinkCase{"IsStereoOff", VCF::kIsStereo, 0.0f, {FilterVariant::Ids::kStereo, 4, 29, 43, 34, 49, 23}},
        LinkCase{"IsStereoOn", VCF::kIsStereo, 1.0f, {FilterVariant::Ids::kStereo, 4, 29, 43, 34, 49, 23}},
        LinkCase{"SurgeonWidth", FilterVariant::Ids::kSurgeonWidthInternal, 0.25f, {27, 28}}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

TEST(VoiceFilterLinks, PlainCutoffReachesEveryModelInHz) {
    VCF vcf;
    vcf.SetParameterPlain(FilterVariant::Ids::kCutoffInternal, 1234.0f);
    for (uint32_t id : {0u, 9u, 20u, 25u, 40u})
        EXPECT_NEAR(Plain(vcf, id), 1234.0f, 0.05f) << "id " << id;
}

// "FilterMode" in each model's terms: the state-variable filter's "MultiMode"
// and "BandPassSwitch" (normalised), the biquad preset's "Mode" position and
// the notch filter's "Mode".
struct ModeRow {
    float filterMode;
    float multiMode;
    float bandPass;
    float biquadMode;
    float surgeonMode;
};

class FilterModeTranslation : public ::testing::TestWithParam<ModeRow> {};

TEST_P(FilterModeTranslation, WritesEveryModel) {
    const ModeRow& r = GetParam();
    VCF vcf;
    vcf.Init(kBlock, kRate);
    RunOneBlock(vcf);
    vcf.SetParameterPlain(FilterVariant::Ids::kFilterMode, r.filterMode);
    RunOneBlock(vcf);
    EXPECT_EQ(vcf.GetParameter(2), r.multiMode);
    EXPECT_EQ(vcf.GetParameter(3), r.bandPass);
    EXPECT_EQ(Plain(vcf, 19), r.biquadMode);
    EXPECT_EQ(Plain(vcf, 26), r.surgeonMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterModeTranslation,
                         ::testing::Values(ModeRow{3.0f, 1.0f, 0.0f, 6.0f, 1.0f},    // high-pass
                                           ModeRow{2.0f, 0.0f, 1.0f, 9.0f, 3.0f},    // band-pass
                                           ModeRow{1.0f, 0.5f, 0.0f, 12.0f, 2.0f},   // notch
                                           ModeRow{0.0f, 0.0f, 0.0f, 2.0f, 0.0f}));  // low-pass

// Frequencies times "Master Tune Factor", each clamped to its model's range.
struct TuneCase {
    uint32_t front;
    float value;
    float factor;
    std::vector<uint32_t> targets;
    float expected;
};

class TuneFactor : public ::testing::TestWithParam<TuneCase> {};

TEST_P(TuneFactor, ScalesAndClamps) {
    const TuneCase& c = GetParam();
    VCF vcf;
    vcf.Init(kBlock, kRate);
    vcf.SetParameterPlain(c.front, c.value);
    vcf.SetParameterPlain(FilterVariant::Ids::kMasterTuneFactor, c.factor);
    RunOneBlock(vcf);
    for (uint32_t t : c.targets)
        EXPECT_NEAR(Plain(vcf, t), c.expected, c.expected * 1e-4f) << "id " << t;
    // The factor alone moving also re-translates.
    vcf.SetParameterPlain(FilterVariant::Ids::kMasterTuneFactor, 1.0f);
    RunOneBlock(vcf);
    for (uint32_t t : c.targets)
        EXPECT_NEAR(Plain(vcf, t), std::clamp(c.value, vcf.GetParameterRecord(t)->lo, vcf.GetParameterRecord(t)->hi),
                    c.value * 1e-4f)
            << "id " << t << " after the factor went back to 1";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuneFactor,
    ::testing::Values(TuneCase{FilterVariant::Ids::kCutoff, 1000.0f, 1.5f, {64, 0, 20, 25, 40}, 1500.0f},
                      TuneCase{FilterVariant::Ids::kCutoff, 20000.0f, 2.0f, {64, 0, 20, 25, 40}, 20000.0f},
                      TuneCase{FilterVariant::Ids::kCutoff, 30.0f, 0.5f, {64, 0, 20, 25, 40}, 20.0f},
                      TuneCase{FilterVariant::Ids::kCutoff, 500.0f, 0.0f, {64, 0, 20, 25, 40}, 20.0f},
                      TuneCase{FilterVariant::Ids::kCombFreqInternal, 1000.0f, 1.5f, {32}, 1500.0f},
                      TuneCase{FilterVariant::Ids::kCombFreqInternal, 1500.0f, 2.0f, {32}, 2000.0f},
                      TuneCase{FilterVariant::Ids::kCombFreqInternal, 30.0f, 0.5f, {32}, 20.0f},
                      TuneCase{FilterVariant::Ids::kFormantFreqShiftInternal, 2.0f, 1.5f, {45}, 3.0f},
                      TuneCase{FilterVariant::Ids::kFormantFreqShiftInternal, 3.0f, 2.0f, {45}, 4.0f},
                      TuneCase{FilterVariant::Ids::kFormantFreqShiftInternal, 0.3f, 0.5f, {45}, 0.25f}));

// The flat-id value walk (used to read parameter values without virtual
// calls) reaches every record of the voice filter.
TEST(VoiceFilterIds, ValueWalkReadsEveryRecord) {
    VCF vcf;
    vcf.SetParameterPlain(FilterVariant::Ids::kCutoffInternal, 777.0f);
    vcf.SetParameterPlain(VCF::kVolume, -12.0f);
    for (uint32_t id = 0; id < kVoiceFilterIdCount; ++id) {
        float value = -1234.0f;
        dsp::ReadParameterValue(vcf, id, value);
        EXPECT_EQ(value, vcf.GetParameterRecord(id)->GetValue()) << "id " << id;
    }
}

// Parameter writes past the last id change nothing.
TEST(VoiceFilterIds, PastTheLastIdNothingChanges) {
    VCF vcf;
    std::vector<float> before;
    for (uint32_t id = 0; id < kVoiceFilterIdCount; ++id)
        before.push_back(vcf.GetParameter(id));
    vcf.SetParameter(kVoiceFilterIdCount, 0.7f);
    vcf.SetParameterPlain(kVoiceFilterIdCount + 5, 3.0f);
    EXPECT_EQ(vcf.GetParameter(kVoiceFilterIdCount), 0.0f);
    for (uint32_t id = 0; id < kVoiceFilterIdCount; ++id)
        EXPECT_EQ(vcf.GetParameter(id), before[id]) << "id " << id;
}

}  // namespace
}  // namespace Quillon::test
