// The plate reverb and its tank: lengths, ids, the wet/dry and stereo mix,
// decay times across rates, the damping's rate correction, freeze, reset, and
// glides that do not depend on the block size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "fx/master/DattorroCore.h"
#include "fx/master/Reverb.h"
#include "tests/fx/master/PlateRig.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::test {
namespace {

using dsp::DattorroCore;
using dsp::Reverb;

// ---------------------------------------------------------------- lengths

// Reference lengths at 29761 Hz, lines then taps.
constexpr double kLineReference[DattorroCore::kNumLines] = {142,  407,  379,  277,  908,  4217,
                                                            2656, 3163, 672, 4453, 1800, 3720};
constexpr double kTapReference[DattorroCore::kNumTaps] = {266, 2974, 1913, 1996, 1990, 187, 1066,
                                                          353, 3627, 1228, 2673, 2111, 335,  121};

// The size goes in before Init, and one UpdateParameters call follows, so the lengths can be read
// without rendering. The context carries only a frame count and no buffers, which is enough for
// this update. The core is returned by value, so it has to stay movable or copyable.
DattorroCore InitCore(float rate, float size = 1.0f) {
    DattorroCore core("");
    core.SetParameterPlain(DattorroCore::kSize, size);
    core.Init(48, rate);
    dsp::ProcessContext c;
    c.numFrames = 48;
    core.UpdateParameters(c);
    return core;
}

TEST(PlateCore, LengthsAreTheReferenceAtItsRateAndScaleWithTheRate) {
    for (const float rate : {29761.0f, 10000.0f, 4000.0f, 0.0f}) {
        SCOPED_TRACE(rate);
        DattorroCore core = InitCore(rate);
        EXPECT_EQ(core.GetRate(), 29761.0f);
        for (uint32_t k = 0; k < DattorroCore::kNumLines; ++k)
            EXPECT_EQ(core.GetLineLength(DattorroCore::LineId(k)), kLineReference[k]) << "line " << k;
        for (uint32_t t = 0; t < DattorroCore::kNumTaps; ++t)
            EXPECT_EQ(core.GetTapLength(t), kTapReference[t]) << "tap " << t;
    }
    // The loops above go by index and would not notice a renumbered enumerator. These checks tie
    // names to table entries: kA2 must be the line of 4217 samples and kB4 the last one, 3720. Tap
    // 1 must read from kA2, where its offset of 2974 lies inside the line.
    DattorroCore core = InitCore(29761.0f);
    EXPECT_EQ(core.GetLineLength(DattorroCore::kA2), 4217.0);
    EXPECT_EQ(core.GetLineLength(DattorroCore::kB4), 3720.0);
    EXPECT_EQ(core.GetLineLength(DattorroCore::kI2), 407.0);
    EXPECT_EQ(DattorroCore::TapLine(1), DattorroCore::kA2);
    EXPECT_EQ(core.GetTapLength(1), 2974.0);

    for (const float rate : {44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        for (const float size : {1.0f, 0.1f, 1.9f}) {
            DattorroCore scaled = InitCore(rate, size);
            const double factor = double(rate) / 29761.0 * size;
            for (uint32_t k = 0; k < DattorroCore::kNumLines; ++k)
                EXPECT_NEAR(scaled.GetLineLength(DattorroCore::LineId(k)), kLineReference[k] * factor,
                            1e-6 * kLineReference[k] * factor)
                    << "line " << k << " size " << size;
            for (uint32_t t = 0; t < DattorroCore::kNumTaps; ++t)
                EXPECT_NEAR(scaled.GetTapLength(t), kTapReference[t] * factor, 1e-6 * kTapReference[t] * factor)
                    << "tap " << t << " size " << size;
        }
    }
}

// ---------------------------------------------------------------- ids

std::string NameOf(dsp::Module& m, uint32_t id) {
    // The string is built up to the first zero byte, so this relies on the sink terminating what
    // it writes within the 128 bytes.
    char buffer[128];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(buffer);
}

// Ids are checked by number on purpose: the table fixes which position each parameter has, its
// full name with the instance prefix, and its normalised default. Inserting or reordering a
// parameter fails here even if every named constant is updated with it.
TEST(PlateReverb, IdsNamesAndValuesAfterConstruction) {
    Reverb reverb("Rev");
    ASSERT_EQ(reverb.GetNumParameters(), 18u);
    const struct {
        uint32_t id;
        const char* name;
        float normalised;
    } rows[] = {
        {0, "Rev_Predelay", 0.0001f}, {1, "Rev_E_Id1", 0.75f},        {2, "Rev_E_Id2", 0.625f},
        {3, "Rev_Decay", 0.5f},       {4, "Rev_E_Dd1", 0.7f},         {5, "Rev_E_Dd2", 0.5f},
        {6, "Rev_Damping", 0.0005f},  {7, "Rev_E_Excursion", 0.8f},   {8, "Rev_E_MKFosc", 1.0f},
        {9, "Rev_E_MDFosc", 0.02f},   {10, "Rev_E_Size", 0.5f},       {11, "Rev_SmoothTimeDelay", 0.5f},
        {12, "Rev_Freeze", 0.0f},     {13, "Rev_LPBandWith", 0.9995f}, {14, "Rev_HPBandWith", 0.0005f},
        {15, "Rev_Wet", 0.5f},        {16, "Rev_OutputGain", 0.5f},   {17, "Rev_MSMix", 1.0f},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(NameOf(reverb, r.id), r.name);
        EXPECT_NEAR(reverb.GetParameter(r.id), r.normalised, 1e-6f) << r.name;
    }
    // Plain values behind the defaults.
    EXPECT_NEAR(reverb.GetParameterRecord(13)->GetValue(), 19940.0f, 5.0f);
    // Normalised defaults near the ends of the range are also checked as plain values, because a
    // changed mapping could leave 0.0005 untouched and still move the 30.07 behind it.
    EXPECT_NEAR(reverb.GetParameterRecord(14)->GetValue(), 30.07f, 0.01f);
    EXPECT_NEAR(reverb.GetParameterRecord(0)->GetValue(), 3.1e-6f, 0.1e-6f);

    // Id 13 is "LPBandWith", never the core's "InterpType"; id 18 is nothing.
    dsp::ModuleParam* interp = reverb.Core().GetParameterRecord(DattorroCore::kInterpType);
    // A fatal check, since the record is dereferenced right below.
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(interp->GetName(), "InterpType");
    const float interpBefore = interp->GetNormalizedValue();
    reverb.SetParameter(13, 0.3f);
    EXPECT_FLOAT_EQ(reverb.GetParameter(Reverb::kLPBandWith), 0.3f);
    EXPECT_EQ(interp->GetNormalizedValue(), interpBefore);
    // The snapshot is taken after id 13 was set to 0.3, so it holds the current state and not the
    // defaults. Both writes to id 18, normalised and plain, must leave all 18 values exactly as
    // they are, and reading id 18 gives 0.
    std::vector<float> before;
    for (uint32_t id = 0; id < 18; ++id)
        before.push_back(reverb.GetParameter(id));
    reverb.SetParameter(18, 0.7f);
    reverb.SetParameterPlain(18, 0.7f);
    for (uint32_t id = 0; id < 18; ++id)
        EXPECT_EQ(reverb.GetParameter(id), before[id]) << id;
    EXPECT_EQ(reverb.GetParameter(18), 0.0f);
}

// ---------------------------------------------------------------- measured, per rate

class PlateAtRate : public ::testing::TestWithParam<float> {};

// With the rig's default block size these rates run in blocks of 44, 48, 96 and 192 frames, so
// each instance changes the block length along with the rate.
INSTANTIATE_TEST_SUITE_P(Rates, PlateAtRate, ::testing::Values(44100.0f, 48000.0f, 96000.0f, 192000.0f));

// Normalised correlation at zero lag, without removing the mean: 1 for equal signals, -1 for
// inverted ones, near 0 for unrelated ones. The tiny term turns the 0/0 of two silent signals into
// 0. Vector b must be at least as long as a.
double Correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb + 1e-300);
}

TEST_P(PlateAtRate, AnImpulseGivesAStereoTailThatMSMixZeroMakesMono) {
    const float rate = GetParam();
    for (const float msMix : {0.5f, 0.0f}) {
        SCOPED_TRACE(msMix);
        PlateRig rig(rate);
        rig.SetPlain(Reverb::kWet, 1.0f);
        rig.SetPlain(Reverb::kMSMix, msMix);
        rig.Init();
        const Stereo out = rig.Render(Impulse(rig.Frames(1.0)));
        ASSERT_TRUE(AllFinite(out.left) && AllFinite(out.right));
        // The first 0.1 s is left out so that level and correlation describe the tail and not its
        // onset.
        const size_t from = size_t(0.1 * rate);
        const std::vector<float> l(out.left.begin() + long(from), out.left.end());
        const std::vector<float> r(out.right.begin() + long(from), out.right.end());
        // Silence would have a correlation of 0 and pass the decorrelation check, so both channels
        // must first show a real level.
        EXPECT_GT(RmsDb(l), -72.0f);
        EXPECT_GT(RmsDb(r), -72.0f);
        if (msMix == 0.5f) {
            const double rho = Correlation(l, r);
            RecordProperty("correlation", std::to_string(rho));
            EXPECT_LT(std::fabs(rho), 0.3) << "the two tails are decorrelated";
        } else {
            // Compared bit for bit over the whole render, onset included; with "MSMix" at 0 both
            // channels must carry identical samples, not just similar ones.
            EXPECT_EQ(std::memcmp(out.left.data(), out.right.data(), out.left.size() * sizeof(float)), 0);
        }
    }
}

TEST_P(PlateAtRate, WetZeroIsTheGainTimesTheInputAndWetOneHasNoDry) {
    const float rate = GetParam();
    // The mask rounds the length down to a multiple of four. At 44100 Hz, 13230 frames become
    // 13228, which is 300 blocks of 44 and a last one of 28, so the shortened block is a multiple
    // of four as well.
    const Stereo noise = Noise(uint32_t(0.3 * rate) & ~3u, 0.5f, 11u);
    {
        PlateRig rig(rate);
        rig.SetPlain(Reverb::kWet, 0.0f);
        rig.SetPlain(Reverb::kOutputGain, 20.0f);
        rig.Init();
        // 20 dB is a factor of 10^(20/20) = 10. The gain was set before Init and is already there
        // before the first block, so no glide disturbs the sample-exact comparison below.
        EXPECT_NEAR(rig.reverb().GetLinearGain(), 10.0f, 1e-4f);
        const Stereo out = rig.Render(noise);
        // The gain is read back instead of using a literal 10, because the samples are compared
        // for equality and a rounding difference in the last bit would count.
        const float g = rig.reverb().GetLinearGain();
        size_t differing = 0;
        // Each comparison adds 0 or 1, so a failure reports one count of wrong samples instead of
        // one message per sample.
        for (size_t i = 0; i < out.Frames(); ++i)
            differing += (out.left[i] != g * noise.left[i]) + (out.right[i] != g * noise.right[i]);
        EXPECT_EQ(differing, 0u);
    }
    // No tap reads anything for the first 265 reference samples, so with
    // "Wet" 1 the output starts silent; at 0.5 the dry input is there.
    const size_t early = size_t(200.0 * rate / 29761.0);
    for (const float wet : {1.0f, 0.5f}) {
        PlateRig rig(rate);
        rig.SetPlain(Reverb::kWet, wet);
        rig.Init();
        const Stereo out = rig.Render(noise);
        // At 48 kHz the window is 322 frames, while 265 reference samples last about 427, so it
        // ends well before the first tap can sound.
        const float peak = PeakAbs(out.left.data(), early);
        if (wet == 1.0f)
            EXPECT_EQ(peak, 0.0f);
        else
            EXPECT_GT(peak, 0.1f);
    }
}

// Decay time of the wet tail of an impulse in the octave around `band` (level
// slope over 0.3..1.8 s). Mid-band, away from the top octave that the linear
// interpolation of the modulated all-passes dulls more at lower rates.
double DecayTime(float rate, float decay, float damping = 0.0f, double band = 1000.0) {
    // Wet only, since the dry impulse has no part in the tail. Everything is set before Init, so
    // the measurement does not include a parameter glide.
    PlateRig rig(rate);
    rig.SetPlain(Reverb::kWet, 1.0f);
    rig.SetPlain(DattorroCore::kDecay, decay);
    rig.SetPlain(DattorroCore::kDamping, damping);
    rig.Init();
    // The length is rounded to whole blocks and can fall just short of 1.8 s: at 44100 Hz it is
    // 79376 frames, not 79380. The slope fit then leaves out its last window.
    const Stereo out = rig.Render(Impulse(rig.Frames(1.8)));
    std::vector<float> mono(out.Frames());
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = out.left[i] + out.right[i];
    mono = BandPass(mono, rate, band, 3.0);
    // The time to fall by 60 dB follows from the slope: -30 dB per second gives 2 s. A growing
    // tail would give a negative time.
    return -60.0 / DecaySlopeDbPerSecond(mono, rate, 0.3, 1.8);
}

TEST_P(PlateAtRate, DecayTimeGrowsWithDecayAndMatchesAcrossRates) {
    const float rate = GetParam();
    // Starting from 0 makes the first comparison require a positive time, which also rules out a
    // tail that grows. After that each step in decay must lengthen the time by more than 30 %.
    double previous = 0.0;
    for (const float decay : {0.3f, 0.5f, 0.7f}) {
        const double t60 = DecayTime(rate, decay);
        const double reference = DecayTime(48000.0f, decay);
        SCOPED_TRACE(::testing::Message() << "Decay " << decay << ": " << t60 << " s, at 48 kHz " << reference);
        ::testing::Test::RecordProperty("t60_decay_" + std::to_string(decay).substr(0, 3), std::to_string(t60));
        EXPECT_GT(t60, previous * 1.3);
        EXPECT_NEAR(t60, reference, 0.05 * reference);
        previous = t60;
    }
}

// All three renders share the decay of 0.7, so the ratio to the undamped one shows the damping
// alone. A damping whose effect at 5 kHz depended on the sample rate would pull the 48 and 96 kHz
// times apart.
TEST(PlateReverb, DampedDecayAtFiveKilohertzMatchesBetweenRates) {
    const double at48 = DecayTime(48000.0f, 0.7f, 0.5f, 5000.0);
    const double at96 = DecayTime(96000.0f, 0.7f, 0.5f, 5000.0);
    const double undamped = DecayTime(48000.0f, 0.7f, 0.0f, 5000.0);
    SCOPED_TRACE(::testing::Message() << at48 << " s at 48 kHz, " << at96 << " s at 96 kHz, undamped " << undamped);
    RecordProperty("t60_5k_48k", std::to_string(at48));
    RecordProperty("t60_5k_96k", std::to_string(at96));
    RecordProperty("t60_5k_undamped", std::to_string(undamped));
    EXPECT_LT(at48, 0.6 * undamped) << "the damping shortens the 5 kHz decay";
    EXPECT_NEAR(at96, at48, 0.1 * at48);
}

TEST_P(PlateAtRate, FreezeHoldsTheTailAndTakesNoInput) {
    const float rate = GetParam();
    // Both plates get the same settings and the same burst, so they are in the same state when
    // freeze is set. "Wet" is 1 because any dry share would let the later noise of one rig through
    // to the output.
    PlateRig fed(rate), starved(rate);
    for (PlateRig* rig : {&fed, &starved}) {
        rig->SetPlain(Reverb::kWet, 1.0f);
        rig->Init();
    }
    const Stereo burst = Noise(fed.Frames(0.3), 0.5f, 5u);
    Stereo fedOut, starvedOut;
    fed.Render(burst, fedOut);
    starved.Render(burst, starvedOut);
    // The burst is a whole number of blocks, so freeze takes effect at a block boundary, and the
    // comparison starts with the very first frame after it.
    const size_t frozenFrom = fedOut.Frames();
    for (PlateRig* rig : {&fed, &starved})
        rig->SetPlain(DattorroCore::kFreeze, 1.0f);
    // The 5.5 s cover the skipped 0.5 s and ten windows of 0.5 s. The window loop reads through
    // raw pointers, so a shorter render or more windows would run past the end of the vectors.
    fed.Render(Noise(fed.Frames(5.5), 0.5f, 6u), fedOut);
    starved.Render(Silence(starved.Frames(5.5)), starvedOut);
    EXPECT_EQ(std::memcmp(fedOut.left.data() + frozenFrom, starvedOut.left.data() + frozenFrom,
                          (fedOut.Frames() - frozenFrom) * sizeof(float)),
              0)
        << "input during freeze changes nothing";
    // Decay gain at 1 after 0.5 s; then 0.5 s windows over 5 s stay within 0.5 dB.
    const size_t window = size_t(0.5 * rate);
    const size_t start = frozenFrom + window;
    for (const std::vector<float>* channel : {&fedOut.left, &fedOut.right}) {
        const float first = RmsDb(channel->data() + start, window);
        // A tail that had died away would also have a constant level, so the first window must be
        // clearly audible before the spread means anything.
        EXPECT_GT(first, -40.0f);
        float spread = 0.0f;
        for (size_t w = 1; w < 10; ++w)
            spread = std::max(spread, std::fabs(RmsDb(channel->data() + start + w * window, window) - first));
        EXPECT_LE(spread, 0.5f);
        RecordProperty(channel == &fedOut.left ? "freeze_spread_db_left" : "freeze_spread_db_right",
                       std::to_string(spread));
    }
}

TEST_P(PlateAtRate, ResetSilencesAtOnce) {
    const float rate = GetParam();
    PlateRig rig(rate);
    rig.SetPlain(Reverb::kWet, 1.0f);
    rig.Init();
    rig.Render(Noise(rig.Frames(0.3), 0.5f, 3u));
    // The reset comes between two renders with no pause, and the input after it is silent. With
    // "Wet" at 1, any sound from the first frame on could only be left over from the noise.
    rig.reverb().Reset(true);
    const Stereo out = rig.Render(Silence(rig.Frames(0.5)));
    EXPECT_TRUE(IsSilent(out.left.data(), out.Frames()));
    EXPECT_TRUE(IsSilent(out.right.data(), out.Frames()));
}

// A block with a NaN and an infinite input sample: the output of every block
// after it is finite, and the plate keeps working.
TEST(PlateReverb, NonFiniteInputDoesNotStayInTheTail) {
    PlateRig rig(48000.0f);
    rig.SetPlain(Reverb::kWet, 0.7f);
    rig.Init();
    rig.Render(Noise(rig.Frames(0.2), 0.5f, 1u));
    // Exactly one block long, so the bad samples reach a single RunBlock call. The output of that
    // block is dropped unchecked; only what follows has to be finite. The indices 3 and 7 need a
    // block of at least eight frames.
    Stereo bad = Silence(rig.block());
    bad.left[3] = NAN;
    bad.right[7] = INFINITY;
    rig.Render(bad);
    const Stereo after = rig.Render(Noise(rig.Frames(0.5), 0.5f, 2u));
    EXPECT_TRUE(AllFinite(after.left) && AllFinite(after.right));
    // Finite output alone would also hold for a plate that had gone silent for good, so a level is
    // required too.
    EXPECT_GT(RmsDb(after.left), -40.0f);
}

// ---------------------------------------------------------------- block-size independence

// Each glide, then freeze: the same at 16-frame blocks as at the configured
// 48-frame ones. The damping coefficient is held per block, so with it the
// two differ by a trace; every per-sample glide lines up.
TEST(PlateReverb, GlidesDoNotDependOnTheBlockSize) {
    constexpr float kRate = 48000.0f;
    const struct {
        uint32_t id;
        float plain;
        float tolerance;  // relative to the peak
    } changes[] = {
        {DattorroCore::kDecay, 0.85f, 1e-5f},   {DattorroCore::kPredelay, 0.05f, 1e-5f},
        {DattorroCore::kExcursion, 0.1f, 1e-5f}, {DattorroCore::kSize, 0.6f, 1e-5f},
        {DattorroCore::kDamping, 0.3f, 1e-3f},  {DattorroCore::kFreeze, 1.0f, 1e-5f},
        {Reverb::kWet, 0.2f, 1e-5f},            {Reverb::kMSMix, 0.1f, 1e-5f},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.id);
        Stereo outputs[2];
        for (int run = 0; run < 2; ++run) {
            // Both rigs are configured for 48 frames and differ only in how much they get per
            // call. The lengths 4800 and 24000 divide by 48 and by 16, so the change lands on the
            // same sample in both runs: after 100 blocks or after 300.
            const uint32_t frames = run == 0 ? 48 : 16;
            PlateRig rig(kRate, 48);
            rig.SetPlain(Reverb::kWet, 1.0f);
            rig.Init();
            rig.Render(Noise(4800, 0.5f, 9u), outputs[run], frames);
            rig.SetPlain(change.id, change.plain);
            rig.Render(Noise(24000, 0.5f, 10u), outputs[run], frames);
        }
        // The peak comes from the left channel of the 48-frame run, while the worst difference
        // covers both channels.
        float peak = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < outputs[0].Frames(); ++i) {
            peak = std::max(peak, std::fabs(outputs[0].left[i]));
            worst = std::max(worst, std::fabs(outputs[0].left[i] - outputs[1].left[i]));
            worst = std::max(worst, std::fabs(outputs[0].right[i] - outputs[1].right[i]));
        }
        EXPECT_LE(worst, change.tolerance * peak);
    }
}

// The output gain is stepped once per block: after 2 ms worth of frames it
// is as far along at 16-frame blocks as at 48.
TEST(PlateReverb, GainGlideDoesNotDependOnTheBlockSize) {
    float gains[2] = {};
    for (int run = 0; run < 2; ++run) {
        PlateRig rig(48000.0f, 48);
        rig.Init();
        // Ten blocks of silence run at the old gain first, so the new value arrives while the
        // plate is already running.
        rig.Render(Silence(480));
        rig.SetPlain(Reverb::kOutputGain, 12.0f);
        // At 48 kHz, 96 frames are 2 ms: two blocks of 48 or six of 16. A fixed step per block
        // would take the second run three times as far.
        rig.Render(Silence(96), run == 0 ? 48 : 16);
        gains[run] = rig.reverb().GetLinearGain();
    }
    EXPECT_NEAR(gains[1], gains[0], 1e-4f * gains[0]);
    EXPECT_GT(gains[0], 3.5f);  // 12 dB is 3.98
    // The gain must still be short of its target of 3.98. Once a glide has finished, both runs
    // would agree whatever their step size.
    EXPECT_LT(gains[0], 3.98f);
}

}  // namespace
}  // namespace Quillon::test
