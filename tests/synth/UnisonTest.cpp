// The voice stacker: copy counts, ratios, levels, pans and constant-power
// gains per mode, the slewing of the copy count, start phases, and the shared
// unit harness.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "synth/Unison.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::Unison;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

// A Unison driven block by block without modulation inputs.
struct Stack {
    Unison unison{8, 77};
    explicit Stack(const std::function<void(Unison&)>& set) {
        set(unison);
        unison.Init(kBlock, kRate);
    }
    void Run(uint32_t blocks, uint32_t frames = kBlock) {
        for (uint32_t b = 0; b < blocks; ++b) {
            dsp::ProcessContext c;
            c.numFrames = frames;
            unison.RunBlock(c);
        }
    }
    float Left(uint32_t v, uint32_t i = kBlock - 1) const { return unison.GetLeftGains(v)[i]; }
    float Right(uint32_t v, uint32_t i = kBlock - 1) const { return unison.GetRightGains(v)[i]; }
    double Semitones(uint32_t v) const { return 12.0 * std::log2(double(unison.GetVoiceRatio(v))); }
};

void Voices(Unison& u, float n) { u.SetParameterPlain(Unison::kVoices, n); }

TEST(Unison, OffPlaysOneCentredCopyAtTheNote) {
    Stack s([](Unison& u) {
        Voices(u, 6.0f);
        u.SetParameter(Unison::kDetune, 0.8f);
        u.SetParameter(Unison::kStereo, 1.0f);
        u.SetParameter(Unison::kOn, 0.0f);
    });
    s.Run(1);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 1u);
    EXPECT_EQ(s.unison.GetVoiceRatio(0), 1.0f);
    EXPECT_FLOAT_EQ(s.Left(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(s.Right(0, 0), 1.0f);
    EXPECT_FALSE(s.unison.IsStereoActive());
}

TEST(Unison, FractionalCountFadesTheTopCopyInAndBendsTheInnerLayout) {
    constexpr float kDetune = 0.7f;  // h: copies span +-0.042 semitones
    Stack s([](Unison& u) {
        Voices(u, 2.5f);
        u.SetParameter(Unison::kDetune, kDetune);
        u.SetParameter(Unison::kStereo, 1.0f);
    });
    s.Run(1);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 3u);
    // b = 0.5: the middle copy sits between the layouts of two and three copies.
    const double h = kDetune, b = 0.5;
    const double g = (0.12 * h / 2.0) * (1.0 + (1.0 - b) / 1.0);
    EXPECT_NEAR(s.Semitones(0), -0.06 * h, 1e-4);
    EXPECT_NEAR(s.Semitones(1), g - 0.06 * h, 1e-4);
    EXPECT_NEAR(s.Semitones(2), 0.06 * h, 1e-4);
    // Levels 1, 1, 0.5; pans halfway between the two- and three-copy layouts
    // (0.75, 0, 0.5 from the start for copy 2, which slews from the centre).
    s.Run(400);
    const float level[3] = {1.0f, 1.0f, 0.5f};
    const float pan[3] = {0.75f, 0.0f, 0.5f};
    float sumL = 0.0f, sumR = 0.0f;
    for (uint32_t v = 0; v < 3; ++v) {
        sumL += (1.0f - pan[v]) * 2.0f * level[v];
        sumR += pan[v] * 2.0f * level[v];
    }
    for (uint32_t v = 0; v < 3; ++v) {
        EXPECT_NEAR(s.Left(v), (1.0f - pan[v]) * 2.0f * level[v] / std::sqrt(sumL), 1e-5f) << v;
        EXPECT_NEAR(s.Right(v), pan[v] * 2.0f * level[v] / std::sqrt(sumR), 1e-5f) << v;
    }
}

TEST(Unison, ChordCopiesTakeTheNotesInTurnAndWrapIntoTheNextOctave) {
    Stack s([](Unison& u) {
        u.SetParameterPlain(Unison::kMode, float(Unison::kChordStack));
        u.SetParameterPlain(Unison::kChord, 2.0f);  // minor: 0, 3, 7
        Voices(u, 5.0f);
    });
    s.Run(1);
    ASSERT_EQ(s.unison.GetActiveVoiceCount(), 5u);
    const double expected[5] = {0, 3, 7, 12, 15};
    for (uint32_t v = 0; v < 5; ++v)
        EXPECT_NEAR(s.Semitones(v), expected[v], 1e-4) << v;
}

TEST(Unison, SupersawUsesSevenCopiesWithItsMixBalance) {
    struct Case {
        float mix, centre, side;
    };
    for (const Case c : {Case{0.0f, 1.0f, 0.1f}, Case{1.0f, 0.5f, 0.6f}}) {
        Stack s([&](Unison& u) {
            u.SetParameterPlain(Unison::kMode, float(Unison::kSupersaw));
            Voices(u, 2.0f);  // ignored in this mode
            u.SetParameter(Unison::kDetune, 0.5f);
            u.SetParameter(Unison::kMix, c.mix);
        });
        s.Run(1);
        ASSERT_EQ(s.unison.GetActiveVoiceCount(), 7u) << "mix " << c.mix;
        // Stereo 0: left = right = g / sqrt(sum of g).
        const float sum = c.centre + 6.0f * c.side;
        EXPECT_NEAR(s.Left(0), c.centre / std::sqrt(sum), 1e-5f);
        for (uint32_t v = 1; v < 7; ++v) {
            EXPECT_NEAR(s.Left(v), c.side / std::sqrt(sum), 1e-5f) << v;
            EXPECT_EQ(s.Left(v), s.Right(v));
        }
        const float k = 0.125f;  // d^3
        EXPECT_FLOAT_EQ(s.unison.GetVoiceRatio(1), 1.0f + 0.105f * k);
        EXPECT_FLOAT_EQ(s.unison.GetVoiceRatio(6), 1.0f - 0.1115625f * k);
    }
}

TEST(Unison, StereoOffGivesEqualSidesAndEqualLevelsKeepTheStackPower) {
    for (const float voices : {2.0f, 3.0f, 5.0f, 8.0f}) {
        Stack s([&](Unison& u) {
            Voices(u, voices);
            u.SetParameter(Unison::kDetune, 0.4f);
        });
        s.Run(2);
        float power = 0.0f;
        for (uint32_t v = 0; v < s.unison.GetActiveVoiceCount(); ++v) {
            EXPECT_EQ(s.Left(v), s.Right(v)) << voices << " copies, copy " << v;
            power += s.Left(v) * s.Left(v);
        }
        EXPECT_NEAR(power, 1.0f, 1e-5f) << voices << " copies";
    }
}

TEST(Unison, LoweringTheCountKeepsCopiesUntilTheyFadeAndRaisingReportsNewOnes) {
    Stack s([](Unison& u) { Voices(u, 4.0f); });
    s.Run(1);
    ASSERT_EQ(s.unison.GetActiveVoiceCount(), 4u);
    s.unison.SetParameterPlain(Unison::kVoices, 2.0f);
    // A full unit of level takes 0.2 s (200 blocks of 1 ms).
    s.Run(150);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 4u);
    EXPECT_GT(s.Left(3), 0.0f);
    EXPECT_TRUE(std::isfinite(s.Left(3)));
    s.Run(60);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 2u);

    s.unison.SetParameterPlain(Unison::kVoices, 5.0f);
    s.Run(1);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 5u);
    EXPECT_EQ(s.unison.GetNewVoiceCount(), 3u);
    s.Run(1);
    EXPECT_EQ(s.unison.GetNewVoiceCount(), 0u);
}

TEST(Unison, StartPhasesFollowTheModeAndSupersawDrawsFreshOnes) {
    Stack spread([](Unison& u) { u.SetParameter(Unison::kPhaseControl, 0.5f); });
    EXPECT_FLOAT_EQ(spread.unison.GetVoicePhase(1), 0.125f);
    EXPECT_FLOAT_EQ(spread.unison.GetVoicePhase(7), 0.494444f);

    Stack saw([](Unison& u) { u.SetParameterPlain(Unison::kMode, float(Unison::kSupersaw)); });
    std::vector<float> first;
    for (uint32_t v = 0; v < 8; ++v) {
        first.push_back(saw.unison.GetVoicePhase(v));
        EXPECT_GE(first.back(), 0.0f);
        EXPECT_LT(first.back(), 1.0f);
    }
    saw.unison.Reset(false);
    EXPECT_NE(saw.unison.GetVoicePhase(0), first[0]);
}

// A count re-mapped below one copy (an owner may redefine "Voices") keeps one
// copy at full level: no copy is left without gain, no sum of 0 is divided by,
// and no pan column outside the layout is read.
TEST(Unison, CountBelowOneKeepsOneCopyWithFiniteGains) {
    Stack s([](Unison& u) {
        u.RedefineParameter(Unison::kVoices, 1, false, 0.0f, 8.0f, 0.0f, 0.0f);
        u.SetParameter(Unison::kStereo, 1.0f);
    });
    s.Run(2);
    EXPECT_EQ(s.unison.GetActiveVoiceCount(), 1u);
    EXPECT_FLOAT_EQ(s.Left(0), 1.0f);
    EXPECT_FLOAT_EQ(s.Right(0), 1.0f);
}

TEST(Unison, FullyPannedPairKeepsEachSideFinite) {
    Stack s([](Unison& u) {
        Voices(u, 2.0f);
        u.SetParameter(Unison::kStereo, 1.0f);
    });
    s.Run(300);
    // Two copies: copy 0 hard right, copy 1 hard left.
    EXPECT_FLOAT_EQ(s.Left(0), 0.0f);
    EXPECT_FLOAT_EQ(s.Right(0), std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(s.Left(1), std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(s.Right(1), 0.0f);
    EXPECT_TRUE(s.unison.IsStereoActive());
}

// Harness: the gains of every copy, written as outputs by a thin adapter (the
// Unison itself has no audio outputs).
class UnisonProbe final : public dsp::UnitModule {
public:
    UnisonProbe() : UnitModule("UnisonProbe", Unison::kNumInputs, 16, {}), unison(8, 99) {}
    bool SetParameter(uint32_t i, float v) override { return unison.SetParameter(i, v); }
    float GetParameter(uint32_t i) override { return unison.GetParameter(i); }
    uint32_t GetNumParameters() const override { return Unison::kNumParams; }
    void DoInit(uint32_t b, float r) override { unison.Init(b, r); }
    void DoReset(bool hard) override { unison.Reset(hard); }
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& c) override {
        dsp::ProcessContext sub = c;
        sub.numOutputs = 0;
        sub.outputs = nullptr;
        unison.RunBlock(sub);
        for (uint32_t v = 0; v < 8; ++v) {
            const bool active = v < unison.GetActiveVoiceCount();
            for (uint32_t i = 0; i < c.numFrames; ++i) {
                c.outputs[v][i] = active ? unison.GetLeftGains(v)[i] * unison.GetVoiceRatio(v) : 0.0f;
                c.outputs[8 + v][i] = active ? unison.GetRightGains(v)[i] : 0.0f;
            }
        }
        return true;
    }
    Unison unison;
};

struct UnisonHarness {
    using Unit = UnisonProbe;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unison::kVoices, 0.6f}, {Unison::kDetune, 0.5f}, {Unison::kStereo, 0.8f}};
    }
    static constexpr uint32_t kInputs = Unison::kNumInputs, kOutputs = 16, kAudioInputs = 0;
    // Modulated voice count, detune and stereo amount, constant per block.
    static bool FillInput(InputBlock& b) {
        const float value = b.extreme ? 1.0f : 0.1f * float(b.channel + 1);
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = value;
        *b.marker = 1.0f;
        return b.channel < 3;
    }
    // The stereo amount ramps over one block of the size DoInit was given, so
    // shorter blocks reach a new value along a slightly different path.
    static constexpr float kTolerance = 1e-4f;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Unison, UnitHarness, ::testing::Types<UnisonHarness>);

}  // namespace Quillon::test
