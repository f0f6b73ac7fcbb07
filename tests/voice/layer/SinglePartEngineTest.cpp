// The part wrapper: ids and names, the 10 ms bypass fade and full bypass, voice
// start, release, end and the finished tests, the amplifier inputs, and the
// two render paths giving the same samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/support/UnitHarness.h"
#include "tests/voice/layer/PartRig.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Processor::VCA;

constexpr float kLevel = 0.5f;  // the test voices' "Level"

// A voice that renders the constant "Level" on both channels, started at note 69.
template <class Part>
void StartDcVoice(PartRig<Part>& rig, uint32_t v, uint8_t velocity = 100) {
    rig.part.SetParameter(ToneVoice::kDc, 1.0f);
    rig.part.StartVoice(v, 69, velocity, false);
}

template <class Part>
class PartTest : public ::testing::Test {};
using PartTypes = ::testing::Types<TonePart, PlayerPart>;
TYPED_TEST_SUITE(PartTest, PartTypes);

TYPED_TEST(PartTest, IdsNamesAndChannels) {
    using Part = TypeParam;
    Part part("Synth1");
    EXPECT_EQ(part.GetNumParameters(), Part::kNumParameters);
    EXPECT_EQ(part.GetNumInputs(), 16 * Part::Engine::kInputsPerVoice + 64);
    EXPECT_EQ(part.GetNumOutputs(), 32u);
    EXPECT_EQ(ParameterName(part, 0), "Synth1_Tone_Level");
    EXPECT_EQ(ParameterName(part, Part::kLayerTuning), "Synth1_LayerTuning");
    EXPECT_EQ(ParameterName(part, Part::kVolume), "Synth1_Volume");
    EXPECT_EQ(ParameterName(part, Part::kVeloModAmount), "Synth1_VeloModAmount");
    EXPECT_EQ(ParameterName(part, Part::kVelocity), "Synth1_Velocity");
    EXPECT_EQ(ParameterName(part, Part::kBypassInternal), "Synth1_BypassInternal");
    EXPECT_EQ(ParameterName(part, Part::kNumParameters), "");
    EXPECT_FALSE(part.SetParameter(Part::kNumParameters, 1.0f));
    EXPECT_EQ(part.GetParameter(Part::kNumParameters), 0.0f);
    // "BypassInternal": two steps, plain 1 from normalised 0.5 up.
    part.SetParameter(Part::kBypassInternal, 0.49f);
    EXPECT_EQ(part.GetParameterRecord(Part::kBypassInternal)->GetValue(), 0.0f);
    part.SetParameter(Part::kBypassInternal, 0.5f);
    EXPECT_EQ(part.GetParameterRecord(Part::kBypassInternal)->GetValue(), 1.0f);
}

// The bypass fade, as the layer sees it through either render path: a linear
// fall of one step per sample, 10 ms long, ending exactly on 0; the part stays
// stereo and not fully bypassed until the block that reached 0 has rendered;
// then it renders silence without its engine. Switching back fades in at once.
TYPED_TEST(PartTest, BypassFadesOverTenMillisecondsThenStopsTheEngine) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        for (const float rate : {44100.0f, 48000.0f}) {
            SCOPED_TRACE(::testing::Message() << (path == RenderPath::Single ? "single" : "jobs") << " " << rate);
            PartRig<Part> rig(48, rate);
            rig.part.SetParameter(ToneVoice::kStereo, 1.0f);
            StartDcVoice(rig, 2);
            rig.Render({2}, path);
            EXPECT_FLOAT_EQ(rig.Output(2, 0)[0], kLevel);
            ASSERT_TRUE(rig.part.IsStereo());

            rig.part.SetParameterPlain(Part::kBypassInternal, 1.0f);
            const auto fadeSamples = uint32_t(std::lround(0.01 * rate));
            const float step = 1.0f / (0.01f * rate);
            std::vector<float> out;
            while (!rig.part.IsFullyBypassed().fully) {
                ASSERT_TRUE(rig.part.IsStereo());
                ASSERT_LT(out.size(), 2u * fadeSamples);
                rig.Render({2}, path);
                rig.Append(out, 2, 0);
            }
            EXPECT_FALSE(rig.part.IsStereo());
            ASSERT_GE(out.size(), fadeSamples);
            // Sample i is one step more down than sample i - 1 (rounding aside).
            for (uint32_t i = 0; i + 1 < fadeSamples; ++i)
                ASSERT_NEAR(out[i], kLevel * (1.0f - step * float(i + 1)), 2e-5f) << "sample " << i;
            EXPECT_EQ(out[fadeSamples - 1], 0.0f);
            for (size_t i = fadeSamples; i < out.size(); ++i)
                ASSERT_EQ(out[i], 0.0f);
            // The block that reached 0 was the last one rendered.
            EXPECT_LT(out.size() - fadeSamples, rig.BlockSize());

            const uint32_t renders = rig.part.GetEngine().GetVoiceCloner().GetClone(2).renders;
            rig.Render({2}, path);
            EXPECT_EQ(rig.part.GetEngine().GetVoiceCloner().GetClone(2).renders, renders) << "engine ran";
            EXPECT_EQ(rig.Output(2, 0)[0], 0.0f);
            EXPECT_EQ(rig.Output(2, 1)[rig.BlockSize() - 1], 0.0f);

            rig.part.SetParameterPlain(Part::kBypassInternal, 0.0f);
            EXPECT_FALSE(rig.part.IsFullyBypassed().fully);
            rig.Render({2}, path);
            EXPECT_NEAR(rig.Output(2, 0)[0], kLevel * step, 1e-6f);
            EXPECT_NEAR(rig.Output(2, 0)[9], kLevel * step * 10.0f, 1e-6f);
        }
    }
}

// A part that plays nothing has nothing to fade: switched off it counts as
// bypassed at once, a voice started on it while off stays silent, and once
// switched back on a new voice starts at full gain.
TYPED_TEST(PartTest, SilentPartSwitchesWithoutAFade) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<Part> rig;
        uint32_t playing = 0;  // bit v: voice v's amplitude envelope runs
        rig.part.SetVoiceFinishedTest([&playing](uint32_t v) { return (playing >> v & 1u) == 0; });
        StartDcVoice(rig, 4);
        rig.part.SetParameterPlain(Part::kBypassInternal, 1.0f);
        EXPECT_TRUE(rig.part.IsFullyBypassed().fully);

        playing = 1u << 5;
        rig.part.StartVoice(5, 60, 100, false);
        EXPECT_TRUE(rig.part.IsFullyBypassed().fully);
        rig.Render({5}, path);
        EXPECT_EQ(rig.Output(5, 0)[0], 0.0f);
        EXPECT_EQ(rig.part.GetEngine().GetVoiceCloner().GetClone(5).renders, 0u);

        playing = 0;
        rig.part.SetParameterPlain(Part::kBypassInternal, 0.0f);
        playing = 1u << 6;
        rig.part.StartVoice(6, 69, 100, false);
        rig.Render({6}, path);
        EXPECT_FLOAT_EQ(rig.Output(6, 0)[0], kLevel);
    }
}

TYPED_TEST(PartTest, FullyBypassedReportsTheFadeState) {
    using Part = TypeParam;
    PartRig<Part> rig;
    StartDcVoice(rig, 0);
    rig.Render({0}, RenderPath::Single);
    EXPECT_FALSE(rig.part.IsFullyBypassed().fully);
    EXPECT_EQ(rig.part.IsFullyBypassed().value, 0.0f);  // "BypassInternal" while playing
    rig.part.SetParameterPlain(Part::kBypassInternal, 1.0f);
    rig.Render({0}, RenderPath::Single);
    const Processor::ILayerPart::BypassState fading = rig.part.IsFullyBypassed();
    EXPECT_FALSE(fading.fully);
    EXPECT_NEAR(fading.value, 1.0f - 48.0f / 480.0f, 1e-6f);  // the fade's present gain
    // A reset lands the fade on its target at once.
    rig.part.Reset(false);
    EXPECT_TRUE(rig.part.IsFullyBypassed().fully);
    EXPECT_EQ(rig.part.GetBypassGain(), 0.0f);
    rig.part.SetParameterPlain(Part::kBypassInternal, 0.0f);
    rig.part.Reset(false);
    EXPECT_EQ(rig.part.GetBypassGain(), 1.0f);
}

// Velocity reaches only the started voice's amplifier, as velocity / 127.
TYPED_TEST(PartTest, StartVoiceSetsTheAmplifierVelocity) {
    using Part = TypeParam;
    struct Case {
        uint8_t velocity;
        float expected;
    };
    for (const Case& c : {Case{127, 1.0f}, Case{0, 0.0f}, Case{64, 64.0f / 127.0f}, Case{1, 1.0f / 127.0f}}) {
        SCOPED_TRACE(int(c.velocity));
        PartRig<Part> rig;
        rig.part.StartVoice(5, 60, c.velocity, false);
        EXPECT_NEAR(rig.part.GetAmplifiers().GetClone(5).GetParameter(VCA::kVelocity), c.expected, 1e-7f);
        EXPECT_EQ(rig.part.GetAmplifiers().GetClone(4).GetParameter(VCA::kVelocity), 0.0f);
        EXPECT_EQ(rig.part.GetParameter(Part::kVelocity), 0.0f) << "shared record";
    }
}

// With the velocity fully in the gain, a new voice sounds at its own velocity
// from its first sample; a legato start glides to the new velocity instead.
TYPED_TEST(PartTest, LegatoStartGlidesTheVelocityAFreshStartJumps) {
    using Part = TypeParam;
    PartRig<Part> rig;
    rig.part.SetParameter(Part::kVeloModAmount, 1.0f);
    StartDcVoice(rig, 1, 127);
    rig.Render({1}, RenderPath::Single);
    rig.Render({1}, RenderPath::Single);
    EXPECT_FLOAT_EQ(rig.Output(1, 0)[0], kLevel);

    rig.part.StartVoice(1, 72, 0, true);
    rig.Render({1}, RenderPath::Single);
    EXPECT_GT(rig.Output(1, 0)[0], 0.9f * kLevel) << "legato: glides";
    EXPECT_LT(rig.Output(1, 0)[47], rig.Output(1, 0)[0]);

    rig.part.StartVoice(1, 72, 0, false);
    rig.Render({1}, RenderPath::Single);
    EXPECT_EQ(rig.Output(1, 0)[0], 0.0f) << "fresh start: jumps";
}

TYPED_TEST(PartTest, AmplitudeSignalAndEngineInputsReachTheirVoiceOnly) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<Part> rig;
        StartDcVoice(rig, 0);
        StartDcVoice(rig, 9);
        rig.SetAmplitude(0, 0.25f);
        rig.ConnectEngineInput(9, 0.5f);
        rig.Render({0, 9}, path);
        EXPECT_FLOAT_EQ(rig.Output(0, 0)[3], 0.25f * kLevel);
        EXPECT_FLOAT_EQ(rig.Output(0, 1)[3], 0.25f * kLevel);
        EXPECT_FLOAT_EQ(rig.Output(9, 0)[3], 0.5f * kLevel);
        // An amplitude signal that falls to 0 (a released gate) silences the voice.
        rig.SetAmplitude(9, 0.0f);
        rig.Render({0, 9}, path);
        EXPECT_EQ(rig.Output(9, 0)[0], 0.0f);
        EXPECT_EQ(rig.Output(9, 1)[47], 0.0f);
    }
}

TYPED_TEST(PartTest, VolumeModulationInputMovesTheVoiceLevel) {
    using Part = TypeParam;
    PartRig<Part> rig;
    StartDcVoice(rig, 3);
    const uint32_t stride = 48 + 4;
    dsp::AlignedFloatVector modulation(stride, 0.0f);
    float* m = modulation.data() + 4;
    m[-1] = 1.23456f;  // marked modulated
    std::fill(m, m + 48, -1.0f);
    rig.SetInput(Part::VolumeModulationInput(3), m);
    rig.part.Reset(false);
    rig.part.StartVoice(3, 69, 100, false);
    rig.Render({3}, RenderPath::Single);
    EXPECT_EQ(rig.Output(3, 0)[0], 0.0f) << "volume modulated to its bottom: silent";
}

// Only the listed voices' pairs are written; other channels keep what they held.
TYPED_TEST(PartTest, WritesOnlyTheListedVoices) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<Part> rig;
        StartDcVoice(rig, 4);
        StartDcVoice(rig, 5);
        rig.Render({4}, path, 0, 7.0f);
        EXPECT_FLOAT_EQ(rig.Output(4, 0)[0], kLevel);
        EXPECT_EQ(rig.Output(5, 0)[0], 7.0f);
        EXPECT_EQ(rig.Output(3, 1)[10], 7.0f);
    }
}

// Voice lists the processor never builds: an unknown voice number is skipped,
// and a block of fewer than four frames writes only zeros.
TYPED_TEST(PartTest, OddVoiceListsAndShortBlocksAreSafe) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<Part> rig;
        StartDcVoice(rig, 0);
        rig.Render({0, 16, 31, 4000000000u}, path);
        EXPECT_FLOAT_EQ(rig.Output(0, 0)[0], kLevel);
        rig.Render({0}, path, 2);
        EXPECT_EQ(rig.Output(0, 0)[0], 0.0f);
        EXPECT_EQ(rig.Output(0, 1)[1], 0.0f);
    }
}

TYPED_TEST(PartTest, LayerTuningReachesTheEngine) {
    using Part = TypeParam;
    PartRig<Part> rig;
    EXPECT_TRUE(rig.part.SetLayerTuning(-7.5f));
    EXPECT_EQ(rig.part.GetEngine().GetParameterRecord(Part::kLayerTuning)->GetValue(), -7.5f);
    EXPECT_EQ(rig.part.GetParameterRecord(Part::kLayerTuning)->GetValue(), -7.5f);
}

TYPED_TEST(PartTest, VoiceEndsThroughTheEngineAndTheAmplitudeEnvelope) {
    using Part = TypeParam;
    PartRig<Part> rig;
    // Without the processor's test a voice counts as finished (no throw).
    rig.part.SetVoiceFinishedTest(nullptr);
    rig.part.StartVoice(6, 60, 90, false);
    EXPECT_TRUE(rig.part.IsVoiceFinished(6));

    bool envelopeDone = false;
    rig.part.SetVoiceFinishedTest([&envelopeDone](uint32_t) { return envelopeDone; });
    EXPECT_FALSE(rig.part.IsVoiceFinished(6));
    rig.part.ReleaseVoice(6);
    if constexpr (std::is_same_v<Part, PlayerPart>) {
        // A voice-player engine knows when its players are done.
        EXPECT_TRUE(rig.part.IsVoiceFinished(6));
        EXPECT_TRUE(rig.part.IsVoiceFinished(7)) << "never started";
    } else {
        EXPECT_FALSE(rig.part.IsVoiceFinished(6)) << "a synth voice ends with its envelope";
    }
    envelopeDone = true;
    EXPECT_TRUE(rig.part.IsVoiceFinished(6));
    EXPECT_TRUE(rig.part.GetEngine().IsStarted(6));
    rig.part.EndVoice(6);
    EXPECT_FALSE(rig.part.GetEngine().IsStarted(6));
    rig.part.EndVoice(11);  // not started: nothing
    EXPECT_EQ(rig.part.GetEngine().startedCount, 0u);
}

// A synth-style engine renders only voices it has started: a listed voice it
// dropped (a preset load, say) is silent in both paths.
TEST(RenderListPart, ListedButNotStartedVoiceIsSilent) {
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<TonePart> rig;
        StartDcVoice(rig, 0);
        StartDcVoice(rig, 1);
        rig.Render({0, 1}, path);
        EXPECT_FLOAT_EQ(rig.Output(0, 0)[0], kLevel);
        rig.part.SetParameter(TonePart::Engine::kEnginePresetLoading, 1.0f);
        rig.Render({0, 1}, path);
        EXPECT_EQ(rig.Output(0, 0)[0], 0.0f);
        EXPECT_EQ(rig.Output(1, 1)[20], 0.0f);
        rig.part.SetParameter(TonePart::Engine::kEnginePresetLoading, 0.0f);
        rig.part.StartVoice(1, 69, 100, false);
        rig.Render({0, 1}, path);
        EXPECT_EQ(rig.Output(0, 0)[0], 0.0f);
        EXPECT_FLOAT_EQ(rig.Output(1, 0)[0], kLevel);
    }
}

// The two render paths give the same samples while everything moves: the
// bypass fade both ways, amplitude ramps, a legato velocity glide, a volume
// change, voices starting, stopping and ending.
TYPED_TEST(PartTest, SingleAndJobPathsAreIdentical) {
    using Part = TypeParam;
    PartRig<Part> single;
    PartRig<Part> jobs;
    std::vector<float> a;
    std::vector<float> b;
    for (uint32_t block = 0; block < 60; ++block) {
        for (PartRig<Part>* rig : {&single, &jobs}) {
            Part& p = rig->part;
            if (block == 0) {
                p.SetParameter(Part::kVeloModAmount, 0.7f);
                p.SetParameter(ToneVoice::kStereo, 1.0f);
                for (const uint32_t v : {0u, 3u, 8u, 15u})
                    p.StartVoice(v, uint8_t(50 + 5 * v), uint8_t(40 + 5 * v), false);
            }
            if (block == 5)
                p.SetParameterPlain(Part::kBypassInternal, 1.0f);
            if (block == 9)
                p.SetParameterPlain(Part::kBypassInternal, 0.0f);
            if (block == 14)
                p.StartVoice(3, 70, 120, true);
            if (block == 18)
                p.SetParameterPlain(Part::kVolume, -9.0f);
            if (block == 30)
                p.EndVoice(8);
            for (uint32_t v = 0; v < 16; ++v)
                for (uint32_t i = 0; i < rig->BlockSize(); ++i)
                    rig->Amplitude(v)[i] = 0.5f + 0.5f * std::sin(0.01f * float(block * 48 + i) + float(v));
        }
        const std::vector<uint32_t> voices =
            block < 40 ? std::vector<uint32_t>{0, 3, 8, 15} : std::vector<uint32_t>{3, 15};
        single.Render(voices, RenderPath::Single);
        jobs.Render(voices, RenderPath::Jobs);
        for (uint32_t v = 0; v < 16; ++v) {
            for (uint32_t ch = 0; ch < 2; ++ch) {
                single.Append(a, v, ch);
                jobs.Append(b, v, ch);
            }
        }
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
    float peak = 0.0f;
    for (const float x : a)
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.1f) << "the comparison is over sound";
}

TYPED_TEST(PartTest, RenderingAllocatesNothing) {
    using Part = TypeParam;
    for (const RenderPath path : {RenderPath::Single, RenderPath::Jobs}) {
        PartRig<Part> rig;
        for (uint32_t v = 0; v < 16; ++v)
            rig.part.StartVoice(v, uint8_t(40 + v), 100, false);
        std::vector<uint32_t> voices;
        for (uint32_t v = 0; v < 16; ++v)
            voices.push_back(v);
        ArmAllocationCounter();
        for (uint32_t block = 0; block < 20; ++block) {
            if (block == 5)
                rig.part.SetParameterPlain(Part::kBypassInternal, 1.0f);
            rig.Render(voices, path);
            rig.part.IsVoiceFinished(block % 16);
            rig.part.IsStereo();
        }
        EXPECT_EQ(DisarmAllocationCounter(), 0u);
    }
}

// The shared unit harness, over the single-threaded render of three voices.
struct TonePartHarness {
    using Unit = TonePart;
    static std::unique_ptr<Unit> Make() {
        auto part = std::make_unique<Unit>("Synth1");
        part->SetVoiceFinishedTest([](uint32_t) { return false; });
        return part;
    }
    static std::vector<HarnessSetting> Settings() {
        dsp::ModuleParam volume("Volume", 4, false, VCA::kMinDb, VCA::kMaxDb, VCA::kVolumeCurve, 0.0f);
        return {{Unit::kVolume, volume.PlainToNormalized(0.0f)}, {ToneVoice::kStereo, 1.0f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        for (uint32_t v = 0; v < 16; ++v) {
            if (b.channel == Unit::AmplitudeInput(v)) {
                for (uint32_t i = 0; i < b.frames; ++i)
                    b.data[i] = 0.75f;
                return true;
            }
        }
        return false;
    }
    static void Start(Unit& part) {
        part.StartVoice(0, 57, 100, false);
        part.StartVoice(7, 64, 80, false);
        part.StartVoice(12, 76, 127, false);
    }
    static bool RunBlock(Unit& part, const dsp::ProcessContext& c) {
        static const uint32_t voices[] = {0, 7, 12};
        return part.Process(c, voices);
    }
    static std::vector<HarnessJump> Jumps() { return {{Unit::kBypassInternal, 0.0f, 1.0f}}; }
    // The bypass fade moves a full-scale voice by 1 / 441 per sample at most.
    static constexpr float kMaxJumpStep = 0.1f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(TonePart, UnitHarness, ::testing::Types<TonePartHarness>);

}  // namespace
