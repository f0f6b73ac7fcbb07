// The SFZ voice player: its fast logarithm, the cutoff controller, the
// crossfade law, and a voice rendered from a generated instrument at the
// frequency the processor gives it, with the second microphone mixed by the
// layer switches.
#include "samples/SFZVoicePlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/samples/SampleTestSupport.h"
#include "tests/support/UnitHarness.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Quillon::Processor::SFZMaster;
using Quillon::Processor::SFZVoicePlayer;

TEST(SFZVoicePlayerMath, FastLog2WithinItsBound) {
    for (float x = 0.001f; x < 100000.0f; x *= 1.37f)
        EXPECT_NEAR(SFZVoicePlayer::FastLog2(x), std::log2(x), 2e-4f) << x;
}

TEST(SFZVoicePlayerMath, CutoffController) {
    EXPECT_FLOAT_EQ(SFZVoicePlayer::CutoffController(20.0f), 0.0f);
    EXPECT_NEAR(SFZVoicePlayer::CutoffController(20000.0f), 0.9966f, 1e-4f);
    EXPECT_FLOAT_EQ(SFZVoicePlayer::CutoffController(5.0f), 0.0f) << "below 20 Hz clamps";
}

TEST(SFZVoicePlayerMath, CrossfadeGains) {
    const struct {
        float layers, mix, on, g0, g1;
    } cases[] = {
        {2, 0, 1, 1.0004f, 0}, {2, 1, 1, 0, 1.0004f}, {1, 0.7f, 1, 1.0004f, 0},
        {2, 0.5f, 0, 1, 1},    {2, 0.3f, 0, 1, 1},
    };
    for (const auto& c : cases) {
        const auto g = SFZVoicePlayer::CrossfadeGains(c.layers, c.mix, c.on);
        EXPECT_NEAR(g[0], c.g0, 1e-4f) << c.layers << " " << c.mix << " " << c.on;
        EXPECT_NEAR(g[1], c.g1, 1e-4f) << c.layers << " " << c.mix << " " << c.on;
    }
}

// Frequency of a signal by its rising zero crossings (interpolated).
double Frequency(const std::vector<float>& x, double rate) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    return crossings > 1 ? rate * (crossings - 1) / (last - first) : 0.0;
}

double Rms(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x)
        s += double(v) * v;
    return std::sqrt(s / double(x.size()));
}

// A master with looped sines rooted at note 69 (Mic1 at 440 Hz, Mic2 at
// 880 Hz), one voice player attached to voice 0.
class VoiceFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kBlock = 64;
    static constexpr float kRate = 48000.0f;

    void SetUp() override {
        for (const auto& [name, hz] : {std::pair<const char*, double>{"low", 440.0}, {"high", 880.0}}) {
            // Whole periods: 4800 frames hold 44 or 88 cycles at 48 kHz.
            std::vector<float> sine(4800);
            for (size_t i = 0; i < sine.size(); ++i)
                sine[i] = 0.5f * float(std::sin(2.0 * 3.141592653589793 * hz * double(i) / 48000.0));
            WriteBytes(folder.Write(std::string(name) + ".wav"), MakeWav({sine, sine}, WavFormat{48000, true}));
            paths.push_back(folder.Write(std::string(name) + ".sfz",
                                         "<region> sample=" + std::string(name) +
                                             ".wav lokey=0 hikey=127 pitch_keycenter=69 loop_mode=loop_continuous "
                                             "loop_start=0 loop_end=4799\n"));
        }
        for (uint32_t s = 0; s < 2; ++s)
            master.SetSamplePath(paths[s].size(), paths[s].data(), s);
        master.RequestPendingLoads();
        ASSERT_TRUE(WaitUntil([&] {
            return master.GetLoadState(SFZMaster::kFullBank, 0) == SFZMaster::kLoaded &&
                   master.GetLoadState(SFZMaster::kFullBank, 1) == SFZMaster::kLoaded;
        }));
        for (uint32_t bank : {0u, 1u})
            for (uint32_t s = 0; s < 2; ++s)
                SfzPlayerSetDSPSettings(master.GetKitPlayer(bank, s), kBlock, 0, kRate);
        player.Attach(&master, 0, 12345);
        player.SetParameterPlain(SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kLayerMixOn, 1.0f);
        player.Init(kBlock, kRate);
    }
    void Own(uint32_t k, float plain) { player.SetParameterPlain(SFZVoicePlayer::kFirstOwnId + k, plain); }
    // Starts note `note` at `hz` and renders `blocks` blocks of the left output.
    std::vector<float> Play(uint32_t note, float hz, int blocks = 150) {
        master.StartVoice(0, note, 100, false);
        player.Reset(false);
        Own(SFZVoicePlayer::kMidiNote, float(note));
        Own(SFZVoicePlayer::kFreq, hz);
        std::vector<float> left, l(kBlock), r(kBlock);
        float* outs[2] = {l.data(), r.data()};
        dsp::ProcessContext c;
        c.outputs = outs;
        c.numOutputs = 2;
        c.numFrames = kBlock;
        for (int b = 0; b < blocks; ++b) {
            player.RunBlock(c);
            if (b >= blocks / 3)  // past the smoothers
                left.insert(left.end(), l.begin(), l.end());
        }
        master.EndVoice(0);
        return left;
    }

    TempFolder folder;
    std::vector<std::string> paths;
    SFZMaster master{"MultiSample1"};
    SFZVoicePlayer player;
};

TEST_F(VoiceFixture, PlaysAtTheVoiceFrequency) {
    EXPECT_NEAR(Frequency(Play(69, 440.0f), kRate), 440.0, 440.0 * 0.0015);
    EXPECT_NEAR(Frequency(Play(60, 261.6256f), kRate), 261.63, 261.63 * 0.0015);
    Own(SFZVoicePlayer::kCoarse, 12.0f);
    EXPECT_NEAR(Frequency(Play(69, 440.0f), kRate), 880.0, 880.0 * 0.0015);
}

// Mic2 (an octave up) is silent with one active layer, mixed with two, and
// alone with "LayerMix" 1.
TEST_F(VoiceFixture, LayersFollowTheSwitchesAndTheCrossfade) {
    const double one = Rms(Play(69, 440.0f));
    EXPECT_NEAR(Frequency(Play(69, 440.0f), kRate), 440.0, 1.0);
    Own(SFZVoicePlayer::kNbActiveLayers, 2.0f);
    Own(SFZVoicePlayer::kLayerMix, 1.0f);
    const auto alone = Play(69, 440.0f);
    EXPECT_NEAR(Frequency(alone, kRate), 880.0, 2.0) << "only the second microphone";
    EXPECT_NEAR(Rms(alone), one, one * 0.05);
    Own(SFZVoicePlayer::kLayerMixOn, 0.0f);
    EXPECT_GT(Rms(Play(69, 440.0f)), one * 1.2) << "both microphones at full gain";
}

}  // namespace

namespace {
// Without a master the player renders silence through its enhancers and filter.
struct SFZVoicePlayerHarness {
    using Unit = Quillon::Processor::SFZVoicePlayer;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
};
}  // namespace

namespace Quillon::test {
INSTANTIATE_TYPED_TEST_SUITE_P(SFZVoicePlayer, UnitHarness, ::testing::Types<SFZVoicePlayerHarness>);
}  // namespace Quillon::test
