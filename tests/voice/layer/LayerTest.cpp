// The layer: ids and names, the four filter routings, the -6 dB voice sum,
// the volumes and their laws, the "FX_Enable" cross-fade with its one reset,
// an empty voice list, the voice state queries and the editor's base values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/voice/layer/LayerRig.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Processor::Layer;
using Processor::PanMixer;

constexpr float kVoiceGain = 0.501187205f;

TEST(Layer, IdsAndNames) {
    Layer layer("LayerA", 0);
    EXPECT_EQ(layer.GetNumParameters(), 963u);
    EXPECT_EQ(layer.GetNumInputs(), 20u);
    EXPECT_EQ(layer.GetNumOutputs(), 2u);
    struct Row {
        uint32_t id;
        const char* name;
    };
    for (const Row& r : {Row{0, "LayerA_Filter_Part1Pan"},
                         Row{4, "LayerA_Filter_Part2Stereo"},
                         Row{5, "LayerA_Filter_SemMultiModeFilter_Cutoff"},
                         Row{56, "LayerA_Filter_ModuleType"},
                         Row{64, "LayerA_Filter_Master Tune Factor"},
                         Row{72, "LayerA_Filter_IsStereo"},
                         Row{73, "LayerA_InsertFx1_EmptyModule_Dummy"},
                         Row{73 + 425, "LayerA_InsertFx1_ModuleType"},
                         Row{73 + 430, "LayerA_InsertFx1_Dry_Wet"},
                         Row{73 + 438, "LayerA_InsertFx1_Flanger_RateType"},
                         Row{73 + 439, "LayerA_InsertFx2_EmptyModule_Dummy"},
                         Row{950, "LayerA_InsertFx2_Flanger_RateType"},
                         Row{951, "LayerA_VoiceKiller_State"},
                         Row{952, "LayerA_VoiceKiller_Stereo"},
                         Row{953, "LayerA_VuL_Level"},
                         Row{954, "LayerA_VuR_Level"},
                         Row{955, "LayerA_Volume"},
                         Row{956, "LayerA_Part1Volume"},
                         Row{957, "LayerA_Part2Volume"},
                         Row{958, "LayerA_FilterOn1"},
                         Row{959, "LayerA_FilterOn2"},
                         Row{960, "LayerA_FX_Enable"},
                         Row{961, "LayerA_Tuning"},
                         Row{962, "LayerA_Morph_Mode"},
                         Row{963, ""}})
        EXPECT_EQ(ParameterName(layer, r.id), r.name) << r.id;
    // Values after construction.
    EXPECT_EQ(layer.GetParameterRecord(Layer::kVolume)->GetValue(), 0.0f);
    EXPECT_EQ(layer.GetParameterRecord(Layer::kPart1Volume)->GetValue(), 0.0f);
    EXPECT_EQ(layer.GetParameterRecord(Layer::kTuning)->GetValue(), -24.0f);
    EXPECT_EQ(layer.GetParameter(Layer::kFxEnable), 0.0f);
    EXPECT_EQ(layer.GetParameter(Layer::kMorphMode), 0.0f);
    // Ids beyond the layer: ignored, read as 0.
    EXPECT_FALSE(layer.SetParameter(963, 1.0f));
    EXPECT_EQ(layer.GetParameter(963), 0.0f);
    // The insert slot's "CopyOnBypass" starts on.
    EXPECT_EQ(layer.GetParameter(73 + 427), 1.0f);
    Layer b("LayerB", 1);
    EXPECT_EQ(ParameterName(b, 955), "LayerB_Volume");
    EXPECT_EQ(ParameterName(b, 953), "LayerB_VuL_Level");
}

// The four routings of the filter switches, seen through the voice filter's
// output level (-6 dB here; DC passes its open low-pass unchanged once it has
// settled): the filtered part, and only it, comes out at half its level.
TEST(Layer, FilterSwitchesChooseTheRouting) {
    struct Row {
        bool on1;
        bool on2;
        float part1Gain;
        float part2Gain;
    };
    const float f = std::pow(10.0f, -6.0f / 20.0f);
    for (const Row& r :
         {Row{false, false, 1.0f, 1.0f}, Row{true, true, f, f}, Row{true, false, f, 1.0f}, Row{false, true, 1.0f, f}}) {
        SCOPED_TRACE(::testing::Message() << "FilterOn1 " << r.on1 << ", FilterOn2 " << r.on2);
        for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
            LayerRig<> rig;
            rig.layer.GetVoiceFilters().SetParameterPlain(Filter::kVolume, -6.0f);
            rig.layer.GetVoiceFilters().SetParameter(Filter::kCutoff, 1.0f);  // 20 kHz
            rig.layer.SetParameter(Layer::kFilterOn1, r.on1 ? 1.0f : 0.0f);
            rig.layer.SetParameter(Layer::kFilterOn2, r.on2 ? 1.0f : 0.0f);
            rig.StartDcVoice(3, 0.4f, 0.1f);
            for (int b = 0; b < 50; ++b)
                rig.Render({3}, path);
            EXPECT_EQ(rig.layer.IsFilterOn(0), r.on1);
            EXPECT_EQ(rig.layer.IsFilterOn(1), r.on2);
            const float expected = kVoiceGain * (0.4f * r.part1Gain + 0.1f * r.part2Gain);
            EXPECT_NEAR(rig.Output(0)[0], expected, 1e-5f);
            EXPECT_NEAR(rig.Output(1)[47], expected, 1e-5f);
        }
    }
}

// Each voice enters the sum at -6 dB: two voices of 1 give 1.00237.
TEST(Layer, VoicesSumAtMinusSixDecibels) {
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        LayerRig<> rig;
        rig.StartDcVoice(0, 1.0f, 0.0f);
        rig.StartDcVoice(9, 1.0f, 0.0f);
        rig.Render({0, 9}, path);
        EXPECT_FLOAT_EQ(rig.Output(0)[0], 2.0f * kVoiceGain);
        EXPECT_FLOAT_EQ(rig.Output(1)[20], 2.0f * kVoiceGain);
        rig.Render({9}, path);
        EXPECT_FLOAT_EQ(rig.Output(0)[0], kVoiceGain);
    }
}

TEST(Layer, VolumeLaw) {
    struct Row {
        float db;
        float gain;
    };
    for (const Row& r : {Row{-70.0f, 0.0f}, Row{0.0f, 1.0f}, Row{12.0f, 3.98107f}, Row{-6.0f, 0.501187f}}) {
        SCOPED_TRACE(r.db);
        LayerRig<> rig;
        rig.StartDcVoice(1, 0.5f, 0.0f);
        rig.layer.SetParameterPlain(Layer::kVolume, r.db);
        rig.layer.Reset(false);
        rig.StartDcVoice(1, 0.5f, 0.0f);
        rig.Render({1}, RenderPath::Single);
        EXPECT_NEAR(rig.layer.GetLayerGain(), r.gain, 1e-5f);
        EXPECT_NEAR(rig.Output(0)[10], 0.5f * kVoiceGain * r.gain, 1e-5f);
    }
}

// A volume change glides (one-pole, 10 ms) and lands on its target; the
// volume modulation input moves the target.
TEST(Layer, VolumeGlidesAndFollowsItsModulation) {
    LayerRig<> rig;
    rig.StartDcVoice(1, 0.5f, 0.0f);
    rig.Render({1}, RenderPath::Single);
    rig.layer.SetParameterPlain(Layer::kVolume, -70.0f);
    rig.Render({1}, RenderPath::Single);
    EXPECT_GT(rig.Output(0)[0], rig.Output(0)[47]);
    EXPECT_GT(rig.Output(0)[47], 0.0f);
    for (int b = 0; b < 200; ++b)
        rig.Render({1}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetLayerGain(), 0.0f);
    EXPECT_EQ(rig.Output(0)[0], 0.0f);
    // Modulation adds to the normalised volume: +1 takes it to the top.
    float* m = rig.MonoInput(0);
    m[-1] = 1.23456f;
    std::fill(m, m + 48, 1.0f);
    for (int b = 0; b < 200; ++b)
        rig.Render({1}, RenderPath::Single);
    EXPECT_NEAR(rig.layer.GetLayerGain(), 3.98107f, 1e-4f);
}

// Part volumes under "Morph_Mode": 0 and 1 a sine law over 0..1, 2 decibels
// over -70..0; switching the law keeps each part volume's normalised position.
TEST(Layer, PartVolumeLaws) {
    struct Row {
        float mode;  // plain "Morph_Mode"
        float normalised;
        float gain;
    };
    for (const Row& r : {Row{0, 1.0f, 1.0f}, Row{0, 0.5f, std::sin(0.5f * 1.57079637f)}, Row{1, 0.0f, 0.0f},
                         Row{2, 1.0f, 1.0f}, Row{2, 0.0f, 0.0f}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << r.mode << ", volume " << r.normalised);
        LayerRig<> rig;
        rig.layer.SetParameterPlain(Layer::kMorphMode, r.mode);
        rig.layer.SetParameter(Layer::kPart2Volume, r.normalised);
        rig.StartDcVoice(2, 0.0f, 0.5f);
        for (int b = 0; b < 200; ++b)
            rig.Render({2}, RenderPath::Single);
        EXPECT_EQ(rig.layer.GetPartVolumeLaw(), int32_t(r.mode));
        EXPECT_NEAR(rig.layer.GetPartGain(1), r.gain, 1e-6f);
        EXPECT_EQ(rig.layer.GetParameter(Layer::kPart2Volume), r.normalised);
        EXPECT_NEAR(rig.Output(0)[0], 0.5f * kVoiceGain * r.gain, 1e-6f);
    }
    // In decibels the plain value is the level: -6 dB.
    LayerRig<> rig;
    rig.layer.SetParameterPlain(Layer::kMorphMode, 2.0f);
    rig.Render({}, RenderPath::Single);
    rig.layer.SetParameterPlain(Layer::kPart1Volume, -6.0f);
    rig.layer.Reset(false);
    EXPECT_NEAR(rig.layer.GetPartGain(0), 0.501187f, 1e-5f);
}

// A fresh layer plays its parts at the gain its part volumes give from the
// first sample: parts at volume 0 stay silent (no full-gain first block).
TEST(Layer, FreshLayerAppliesItsVolumeLawFromTheStart) {
    Layer layer("LayerA", 0);
    TonePart part("Synth1");
    PartInputs<TonePart> inputs(48);
    ModulationBufferSource modulations(48);
    layer.SetModulationMatrix(&modulations);
    layer.GetPartSlots()[0] = {&part, inputs.table.data(), TonePart::kNumInputs};
    part.Init(48, 48000.0f);
    layer.Init(48, 48000.0f);
    EXPECT_EQ(layer.GetPartGain(0), 0.0f);
    part.SetParameterPlain(TonePart::kVolume, 0.0f);
    part.SetParameter(ToneVoice::kDc, 1.0f);
    part.StartVoice(0, 60, 127, false);
    dsp::AlignedFloatVector out(2 * 48, 1.0f);
    float* outputs[2] = {out.data(), out.data() + 48};
    const float* layerInputs[20] = {};
    dsp::ProcessContext c;
    c.inputs = layerInputs;
    c.numInputs = 20;
    c.outputs = outputs;
    c.numOutputs = 2;
    c.numFrames = 48;
    const uint32_t voice = 0;
    for (int b = 0; b < 4; ++b) {
        layer.ProcessBlock(c, {&voice, 1});
        for (const float x : out)
            ASSERT_EQ(x, 0.0f) << "block " << b;
    }
}

// Slot 1 silenced (bypassed without copy): a block in which the inserts run
// gives dry x (1 - fx mix), a block without them gives the dry bus itself. A
// reset of the chain leaves it reset-pending until its next block, and a reset
// happens only in a block in which the inserts do not run.
void SilenceInsertSlot1(Layer& layer) {
    layer.SetParameter(uint32_t(Layer::kFirstInsertFxId) + Processor::FXVariant::kCopyOnBypass, 0.0f);
    layer.SetParameter(uint32_t(Layer::kFirstInsertFxId) + Processor::FXVariant::kBypass, 1.0f);
}

// "FX_Enable": the output cross-fades from the inserts to the dry bus and the
// inserts keep running until the fade has arrived at 0, are then reset once
// and stop; switched on again they run from the next block and fade in.
TEST(Layer, FxEnableFadesOutResetsOnceAndFadesIn) {
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        LayerRig<> rig;
        Processor::InsertFxs& inserts = rig.layer.GetInsertFxs();
        SilenceInsertSlot1(rig.layer);
        rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
        rig.StartDcVoice(0, 0.5f, 0.0f);
        for (int b = 0; b < 100; ++b)
            rig.Render({0}, path);
        ASSERT_EQ(rig.layer.GetFxMix(), 1.0f);
        ASSERT_EQ(rig.Output(0)[0], 0.0f);
        ASSERT_EQ(inserts.resetPending, 0);
        const float dry = 0.5f * kVoiceGain;

        rig.layer.SetParameter(Layer::kFxEnable, 0.0f);
        std::vector<float> mix;
        uint32_t blocks = 0;
        for (; rig.layer.GetFxMix() != 0.0f; ++blocks) {
            rig.Render({0}, path);
            mix.push_back(rig.layer.GetFxMix());
            if (mix.back() != 0.0f) {
                // The inserts ran (their silence is mixed in) and were not reset.
                ASSERT_NEAR(rig.Output(0)[47], dry * (1.0f - mix.back()), 1e-6f);
                ASSERT_EQ(inserts.resetPending, 0);
            }
            ASSERT_LT(blocks, 1000u);
        }
        // The audible part of the fade is over in 10 ms (under -40 dB).
        EXPECT_LT(mix[9], 0.01f);
        EXPECT_GT(mix[0], 0.5f);
        // The block in which the fade arrived ran no inserts and reset them.
        EXPECT_EQ(rig.Output(0)[0], dry);
        EXPECT_EQ(inserts.resetPending, 1);
        for (int b = 0; b < 10; ++b)
            rig.Render({0}, path);
        EXPECT_EQ(rig.Output(0)[0], dry);

        rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
        rig.Render({0}, path);
        EXPECT_EQ(inserts.resetPending, 0);
        EXPECT_GT(rig.layer.GetFxMix(), 0.0f);
        EXPECT_LT(rig.layer.GetFxMix(), 1.0f);
        EXPECT_LT(rig.Output(0)[47], dry);
    }
}

TEST(Layer, FxEnableBackOnDuringTheFadeResetsNothing) {
    LayerRig<> rig;
    Processor::InsertFxs& inserts = rig.layer.GetInsertFxs();
    rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
    for (int b = 0; b < 100; ++b)
        rig.Render({}, RenderPath::Single);
    rig.layer.SetParameter(Layer::kFxEnable, 0.0f);
    for (int b = 0; b < 5; ++b) {
        rig.Render({}, RenderPath::Single);
        ASSERT_EQ(inserts.resetPending, 0);
    }
    rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
    for (int b = 0; b < 200; ++b) {
        rig.Render({}, RenderPath::Single);
        ASSERT_EQ(inserts.resetPending, 0);
    }
    EXPECT_EQ(rig.layer.GetFxMix(), 1.0f);
}

// With no voice the parts and the voice chain rest, but the inserts, the
// volume and the meters still run.
TEST(Layer, EmptyVoiceListStillRunsTheInserts) {
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        LayerRig<> rig;
        rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
        rig.StartDcVoice(0, 0.5f, 0.5f);
        rig.Render({0}, path);
        rig.layer.GetInsertFxs().resetPending = 1;
        const uint32_t engineRuns = rig.part1.GetEngine().GetVoiceCloner().GetClone(0).renders;
        rig.Render({}, path);
        EXPECT_EQ(rig.layer.GetInsertFxs().resetPending, 0) << "the inserts ran";
        EXPECT_EQ(rig.part1.GetEngine().GetVoiceCloner().GetClone(0).renders, engineRuns);
        EXPECT_EQ(rig.Output(0)[0], 0.0f);
        EXPECT_EQ(rig.Output(1)[47], 0.0f);
        // The meter saw the voice's block and falls from there.
        EXPECT_GT(rig.layer.GetParameter(Layer::kVuL), 0.0f);
    }
}

TEST(Layer, MetersFollowTheOutput) {
    LayerRig<> rig;
    rig.StartDcVoice(0, 0.5f, 0.0f);
    rig.Render({0}, RenderPath::Single);
    EXPECT_FLOAT_EQ(rig.layer.GetParameter(Layer::kVuL), 0.5f * kVoiceGain);
    EXPECT_FLOAT_EQ(rig.layer.GetParameter(Layer::kVuR), 0.5f * kVoiceGain);
}

// Stereo parts switch their pan mixer input to stereo, and a stereo pan
// mixer output makes the voice filters run in stereo.
TEST(Layer, StereoFlagsFollowTheParts) {
    LayerRig<> rig;
    rig.StartDcVoice(0, 0.5f, 0.5f);
    rig.Render({0}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetPanMixers().GetParameter(PanMixer::kPart1Stereo), 0.0f);
    EXPECT_EQ(rig.layer.GetVoiceFilters().GetParameter(Filter::kIsStereo), 0.0f);
    rig.part1.SetParameter(ToneVoice::kStereo, 1.0f);
    rig.Render({0}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetPanMixers().GetParameter(PanMixer::kPart1Stereo), 1.0f);
    EXPECT_EQ(rig.layer.GetPanMixers().GetParameter(PanMixer::kPart2Stereo), 0.0f);
    rig.Render({0}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetVoiceFilters().GetParameter(Filter::kIsStereo), 1.0f);
}

// A filter in front of the pan mixer sees its part's channels alone: it runs
// in stereo only for a stereo part, whatever the pans do after it.
TEST(Layer, FilterInFrontOfThePansFollowsItsPartAlone) {
    LayerRig<> rig;
    rig.layer.SetParameter(Layer::kFilterOn1, 1.0f);
    rig.layer.GetPanMixers().SetParameter(PanMixer::kPart1Pan, 0.0f);  // hard left: the pan mixer makes stereo
    rig.StartDcVoice(0, 0.5f, 0.5f);
    rig.Render({0}, RenderPath::Single);
    rig.Render({0}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetVoiceFilters().GetParameter(Filter::kIsStereo), 0.0f) << "mono part";
    rig.part1.SetParameter(ToneVoice::kStereo, 1.0f);
    rig.Render({0}, RenderPath::Single);
    rig.Render({0}, RenderPath::Single);
    EXPECT_EQ(rig.layer.GetVoiceFilters().GetParameter(Filter::kIsStereo), 1.0f) << "stereo part";
}

// The pans' per-voice modulation comes from the layer's destinations 52 and
// 53 (+12 for layer B); the tuning from its mono input, to both parts.
TEST(Layer, ModulationReachesPansAndTuning) {
    for (const uint32_t layerIndex : {0u, 1u}) {
        LayerRig<> rig(48, 48000.0f, layerIndex);
        rig.StartDcVoice(4, 0.5f, 0.0f);
        ModulationBufferSource::Modulate(rig.modulations.GetVoiceDestinationBuffer(4, 52 + 12 * layerIndex), 0.5f, 48);
        for (int b = 0; b < 100; ++b)
            rig.Render({4}, RenderPath::Single);
        // Part 1 panned hard right: nothing left, twice its level right.
        EXPECT_NEAR(rig.Output(0)[0], 0.0f, 1e-6f);
        EXPECT_NEAR(rig.Output(1)[0], 2.0f * 0.5f * kVoiceGain, 1e-5f);
        EXPECT_EQ(rig.part1.GetEngine().GetParameterRecord(ToneEngine::kLayerTuning)->GetValue(), -24.0f);
        float* tuning = rig.MonoInput(3);
        tuning[-1] = 1.23456f;
        std::fill(tuning, tuning + 48, 0.5f);
        rig.Render({4}, RenderPath::Single);
        EXPECT_EQ(rig.part1.GetEngine().GetParameterRecord(ToneEngine::kLayerTuning)->GetValue(), 0.0f);
        EXPECT_EQ(rig.part2.GetEngine().GetParameterRecord(ToneEngine::kLayerTuning)->GetValue(), 0.0f);
    }
}

TEST(Layer, VoiceFinishedAndActiveVoices) {
    LayerRig<> rig;
    bool done1 = false;
    bool done2 = false;
    rig.part1.SetVoiceFinishedTest([&done1](uint32_t) { return done1; });
    rig.part2.SetVoiceFinishedTest([&done2](uint32_t) { return done2; });
    Layer::VoiceList all;
    all.Insert(2);
    all.Insert(5);
    Layer::VoiceList active;
    rig.layer.CollectActiveVoices(all, active);
    EXPECT_EQ(active.Size(), 2u);
    EXPECT_FALSE(rig.layer.IsVoiceFinished(5));
    done1 = true;
    EXPECT_FALSE(rig.layer.IsVoiceFinished(5)) << "part 2 still plays";
    done2 = true;
    EXPECT_TRUE(rig.layer.IsVoiceFinished(5));
    rig.layer.CollectActiveVoices(all, active);
    EXPECT_EQ(active.Size(), 0u);

    // A fully bypassed part counts as finished on every voice.
    done2 = false;
    rig.part2.SetParameterPlain(TonePart::kBypassInternal, 1.0f);
    rig.part2.Reset(false);
    EXPECT_TRUE(rig.layer.IsVoiceFinished(5));
    // An empty slot too.
    rig.part2.SetParameterPlain(TonePart::kBypassInternal, 0.0f);
    rig.part2.Reset(false);
    EXPECT_FALSE(rig.layer.IsVoiceFinished(5));
    rig.layer.GetPartSlots()[1] = {};
    EXPECT_TRUE(rig.layer.IsVoiceFinished(5));
    rig.layer.CollectActiveVoices(all, active);
    EXPECT_EQ(active.Size(), 0u);
}

// The processor's kill: the voice fader fades the voice out over 6 ms; then
// the voice counts as finished whatever its parts say.
TEST(Layer, FadedOutVoiceIsFinished) {
    LayerRig<> rig;
    rig.part1.SetVoiceFinishedTest([](uint32_t) { return false; });
    rig.StartDcVoice(7, 0.5f, 0.0f);
    rig.Render({7}, RenderPath::Jobs);
    rig.layer.FadeOutVoice(7);
    EXPECT_TRUE(rig.layer.IsVoiceFadingOut(7));
    EXPECT_FALSE(rig.layer.IsVoiceFinished(7));
    for (int b = 0; b < 7 && !rig.layer.IsVoiceFinished(7); ++b)
        rig.Render({7}, RenderPath::Jobs);
    EXPECT_TRUE(rig.layer.IsVoiceFinished(7));
    EXPECT_FALSE(rig.layer.IsVoiceFadingOut(7));
    rig.Render({7}, RenderPath::Jobs);
    EXPECT_EQ(rig.Output(0)[0], 0.0f);
    // A new start brings the voice back.
    rig.StartVoice(7, 60);
    EXPECT_EQ(rig.layer.GetVoiceKillerState(7), 0.0f);
    rig.Render({7}, RenderPath::Jobs);
    EXPECT_FLOAT_EQ(rig.Output(0)[0], 0.5f * kVoiceGain);
}

TEST(Layer, ResetEndsEveryVoiceInBothParts) {
    LayerRig<> rig;
    rig.StartDcVoice(0, 0.5f, 0.5f);
    rig.StartDcVoice(12, 0.5f, 0.5f);
    rig.layer.Reset(false);
    EXPECT_EQ(rig.part1.GetEngine().startedCount, 0u);
    EXPECT_EQ(rig.part2.GetEngine().startedCount, 0u);
}

TEST(Layer, FeedbackValues) {
    LayerRig<> rig;
    Layer& layer = rig.layer;
    layer.GetPanMixers().SetParameter(PanMixer::kPart1Pan, 0.25f);
    layer.GetPanMixers().SetParameter(PanMixer::kPart2Pan, 0.75f);
    layer.SetParameter(Layer::kTuning, 0.6f);
    layer.SetParameter(Layer::kVolume, 0.8f);
    auto& filters = layer.GetVoiceFilters();
    filters.SetParameter(Filter::kCutoff, 0.3f);
    filters.SetParameter(Filter::kResonance, 0.4f);
    filters.SetParameter(Filter::kEnvelopeAmount, 0.9f);
    filters.SetParameter(Filter::kVolume, 0.2f);
    filters.SetParameter(Filter::kCombFreq, 0.15f);
    filters.SetParameter(Filter::kCombGain, 0.35f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(0), 0.3f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(1), 0.4f);
    EXPECT_EQ(layer.GetFeedbackValue(2), 0.0f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(5), 0.9f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(6), 0.2f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(7), 0.25f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(8), 0.75f);
    EXPECT_EQ(layer.GetFeedbackValue(9), 0.0f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(11), 0.6f);
    EXPECT_EQ(layer.GetFeedbackValue(12), 0.0f);
    // The comb model reads its own records.
    filters.SetParameterPlain(Filter::kModuleType, 3.0f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(0), 0.15f);
    EXPECT_FLOAT_EQ(layer.GetFeedbackValue(1), 0.35f);

    layer.SetParameter(Layer::kFirstInsertFxId + 430, 0.45f);        // InsertFx1 "Dry_Wet"
    layer.SetParameter(Layer::kFirstInsertFxId + 439 + 430, 0.55f);  // InsertFx2 "Dry_Wet"
    EXPECT_FLOAT_EQ(layer.GetInsertFxFeedbackValue(0), 0.45f);
    EXPECT_FLOAT_EQ(layer.GetInsertFxFeedbackValue(8), 0.55f);
    EXPECT_FLOAT_EQ(layer.GetInsertFxFeedbackValue(16), 0.8f);
    EXPECT_EQ(layer.GetInsertFxFeedbackValue(17), 0.0f);
}

TEST(Layer, RenderingAllocatesNothing) {
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        LayerRig<> rig;
        std::vector<uint32_t> voices;
        for (uint32_t v = 0; v < 16; ++v) {
            rig.StartVoice(v, uint8_t(40 + v));
            voices.push_back(v);
        }
        rig.layer.SetParameter(Layer::kFxEnable, 1.0f);
        ArmAllocationCounter();
        for (int b = 0; b < 40; ++b) {
            if (b == 10)
                rig.layer.SetParameter(Layer::kFilterOn1, 1.0f);
            if (b == 20)
                rig.layer.SetParameter(Layer::kFxEnable, 0.0f);
            if (b == 25)
                rig.layer.SetParameterPlain(Layer::kMorphMode, 2.0f);
            rig.Render(voices, path);
            rig.layer.IsVoiceFinished(uint32_t(b) % 16);
        }
        EXPECT_EQ(DisarmAllocationCounter(), 0u);
    }
}

}  // namespace
