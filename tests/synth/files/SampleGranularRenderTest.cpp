// Granular sample oscillator, rendering: the sample player (pitch, reverse,
// loop cross-fade, one-shot end fade), the grain engine (onsets, pitch,
// limits, pairs, directions, reproducible triggers), the bit crusher, the
// grain envelopes, extreme settings staying finite and in range, and the
// shared unit harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "synth/Unison.h"
#include "synth/extra/GranularMath.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"
#include "tests/synth/SampleGranularTestRig.h"

namespace Quillon::test {
namespace {

using dsp::Grain;
using dsp::GrainPool;
using dsp::IGenerator;
constexpr float kRate = 48000.0f;
constexpr float kC4 = 261.625565f;
constexpr float kC5 = 523.251131f;

struct Stereo {
    std::vector<float> left, right;
    std::vector<float> Left(double from, double to) const {
        return {left.begin() + long(from * kRate), left.begin() + long(std::min<double>(to * kRate, left.size()))};
    }
};

// Renders `seconds` of the voice started before.
Stereo Render(GranularRig& rig, double seconds) {
    Stereo s;
    const auto blocks = uint32_t(seconds * rig.rate / rig.block);
    for (uint32_t b = 0; b < blocks; ++b) {
        EXPECT_TRUE(rig.Run());
        s.left.insert(s.left.end(), rig.out[0].begin(), rig.out[0].end());
        s.right.insert(s.right.end(), rig.out[1].begin(), rig.out[1].end());
    }
    return s;
}

// A voice of the sample player on a 1 s, 1 kHz sine: key tracking on, the
// root at middle C, 0 dB.
void SinePlayer(GranularRig& rig, const SamplePtr& sample, float noteHz) {
    rig->SetSlotSample(sample.get(), 0);
    rig.Set(Granular::kKeyTrack, 1.0f);
    rig.Set(Granular::kSlot1RootNote, kC4);
    rig.Set(Granular::kFreq, noteHz);
}

TEST(SampleGranularPlayer, PlaysAtTheNotesPitch) {
    const SamplePtr sine = MakeSine(48000, 1, kRate, 1000.0f);
    const struct {
        float noteHz;
        double expected;
    } cases[] = {{kC5, 2000.0}, {kC4, 1000.0}};
    for (const auto& c : cases) {
        GranularRig rig;
        SinePlayer(rig, sine, c.noteHz);
        rig.StartVoice();
        const Stereo out = Render(rig, 0.4);
        const std::vector<float> held = out.Left(0.05, 0.35);
        EXPECT_NEAR(ZeroCrossingFrequency(held.data(), held.size(), kRate), c.expected, c.expected * 0.0015);
        EXPECT_NEAR(RmsDb(held), -3.0f, 0.5f) << "a full-scale sine at unity gain";
        EXPECT_EQ(out.left, out.right) << "a centred mono sample";
    }
}

// A sine whose level rises over the sample: played backwards it falls.
TEST(SampleGranularPlayer, ReversePlaysBackwards) {
    const SamplePtr rising = MakeSample(48000, 1, kRate, [](uint32_t, uint32_t i) {
        return float(i) / 48000.0f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * float(i) / kRate);
    });
    for (const bool reverse : {false, true}) {
        GranularRig rig;
        SinePlayer(rig, rising, kC4);
        rig.Set(Granular::kSlot1Reverse, reverse ? 1.0f : 0.0f);
        rig.StartVoice();
        const Stereo out = Render(rig, 0.9);
        const float early = RmsDb(out.Left(0.05, 0.15)), late = RmsDb(out.Left(0.75, 0.85));
        if (reverse)
            EXPECT_GT(early, late + 6.0f);
        else
            EXPECT_LT(early + 6.0f, late);
        EXPECT_LT(rig->GetPlaybackRate() * (reverse ? 1.0f : -1.0f), 0.0f);
    }
}

// A forward loop over a stretch that holds no whole number of cycles: with
// the cross-fade the loop joins without a jump (the equal-power fade may
// lift the level by up to 3 dB, so steps stay within 1.5 x the sample's
// own); without it the jump shows.
TEST(SampleGranularPlayer, LoopCrossFadeJoinsWithoutAJump) {
    const SamplePtr sine = MakeSine(48000, 1, kRate, 1000.0f);
    const float ownStep = 2.0f * std::sin(std::numbers::pi_v<float> * 1000.0f / kRate);
    const auto maxStep = [&](float crossFade) {
        GranularRig rig;
        SinePlayer(rig, sine, kC4);
        rig.Set(Granular::kSlot1LoopOn, 1.0f);
        rig.SetNormalised(Granular::kSlot1LoopStart, 0.3f);
        rig.SetNormalised(Granular::kSlot1LoopStop, 0.5013f);
        rig.SetNormalised(Granular::kSlot1CrossFade, crossFade);
        rig.SetNormalised(Granular::kStart, 0.2f);
        rig.StartVoice();
        const Stereo out = Render(rig, 1.5);
        EXPECT_TRUE(rig->IsLoopActive());
        return MaxStep(out.left.data() + 256, out.left.size() - 256);
    };
    EXPECT_LT(maxStep(1.0f), 1.5f * ownStep);
    EXPECT_GT(maxStep(0.0f), 3.0f * ownStep);
}

TEST(SampleGranularPlayer, OneShotEndsWithItsFade) {
    const SamplePtr sine = MakeSine(9600, 1, kRate, 1000.0f);  // 0.2 s
    GranularRig rig;
    SinePlayer(rig, sine, kC4);
    rig.StartVoice();
    const Stereo out = Render(rig, 0.4);
    const double end = 9598.0 / kRate;  // the region ends 2 frames before the sample does
    const float before = PeakAbs(out.Left(end - 0.03, end - 0.02).data(), 480);
    const float firstHalf = PeakAbs(out.Left(end - 0.010, end - 0.005).data(), 240);
    const float lastQuarter = PeakAbs(out.Left(end - 0.0025, end).data(), 120);
    EXPECT_GT(before, 0.95f);
    EXPECT_GT(firstHalf, 0.9f * before);
    EXPECT_LT(firstHalf, 1.01f * before);
    EXPECT_LT(lastQuarter, 0.3f * before);
    const std::vector<float> after = out.Left(end + 0.01, 0.39);
    EXPECT_LT(PeakAbs(after.data(), after.size()), 1e-3f) << "silent after its end";
    EXPECT_TRUE(rig->IsHeadFinished(0, 0));
}

// Grains: 10 ms grains of a 1 kHz sine, a 25 Hz clock, no random pitch or
// density: an onset every 40 ms and the spectrum's peak at 1 kHz.
TEST(SampleGranularGrains, OnsetsFollowTheClockAtTheSamplesPitch) {
    const SamplePtr sine = MakeSine(48000, 1, kRate, 1000.0f);
    GranularRig rig;
    SinePlayer(rig, sine, kC4);
    rig.Set(Granular::kGranularOn, 1.0f);
    rig.Set(Granular::kGrainSizeAbsolute, 10.0f);
    rig.Set(Granular::kRandomPitch, 0.0f);
    rig.Set(Granular::kRandomDensity, 0.0f);
    rig.Set(Granular::kFirstGrainClockId + IGenerator::kRateUnSynced, 25.0f);
    rig->SetRandomSeed(7);
    rig.StartVoice();
    const Stereo out = Render(rig, 0.5);
    ASSERT_TRUE(AllFinite(out.left));
    // Onsets: where a 1 ms window turns loud after a quiet one.
    std::vector<double> onsets;
    bool loud = false;
    for (size_t i = 0; i + 48 <= out.left.size(); i += 48) {
        const float level = PeakAbs(out.left.data() + i, 48);
        if (!loud && level > 0.05f)
            onsets.push_back(double(i) / kRate);
        loud = level > 0.01f;
    }
    ASSERT_GE(onsets.size(), 10u);
    for (size_t k = 1; k < onsets.size(); ++k)
        EXPECT_NEAR(onsets[k] - onsets[k - 1], 0.040, 0.0015) << "onset " << k;
    const double at1k = ToneMagnitude(out.left.data(), out.left.size(), kRate, 1000.0);
    for (const double other : {500.0, 750.0, 1250.0, 1500.0, 2000.0})
        EXPECT_GT(at1k, 2.0 * ToneMagnitude(out.left.data(), out.left.size(), kRate, other)) << other;
}

// A granular voice on a 250 Hz clock with 1 s grains, pair mode off.
void BusyGrains(GranularRig& rig, const SamplePtr& sample) {
    SinePlayer(rig, sample, kC4);
    rig.Set(Granular::kGranularOn, 1.0f);
    rig.Set(Granular::kGrainSizeAbsolute, 1000.0f);
    rig.Set(Granular::kPanMode, 0.0f);
    rig.Set(Granular::kFirstGrainClockId + IGenerator::kRateUnSynced, 250.0f);
    rig.Set(Granular::kRandomDensity, 0.0f);
    rig->SetRandomSeed(11);
}

TEST(SampleGranularGrains, LimitHoldsAtMostMaxGrainsPlusOne) {
    const SamplePtr sine = MakeSine(96000, 1, kRate, 1000.0f);
    GranularRig rig;
    BusyGrains(rig, sine);
    rig.StartVoice();
    Render(rig, 0.1);  // about 25 grains
    const GrainPool& pool = rig->GetGrainPool(0);
    ASSERT_GE(pool.GetActiveCount(), 10u);
    // Lowering "MaxGrains" to 3 (a limit of 4) flags the oldest surplus.
    rig.Set(Granular::kMaxGrains, 0.0f);
    rig.Update();
    const uint32_t count = pool.GetActiveCount();
    uint32_t k = 0;
    for (uint16_t i = pool.GetLiveHead(); i != GrainPool::kNone; i = pool.NextLive(i), ++k)
        EXPECT_EQ(rig->GetGrain(0, i).stopping != 0, k < count - 4) << "grain " << k << " of " << count;
    for (int b = 0; b < 100; ++b) {
        ASSERT_TRUE(rig.Run());
        EXPECT_LE(pool.GetActiveCount(), 4u);
    }
}

// Single grains at the smallest limit (4), no random pitch, start, size or
// density: every new grain at the limit stops the oldest, which by then has
// played three clock periods of its segment.
void StoppedGrains(GranularRig& rig, const SamplePtr& sample, float sizeMs, float clockHz) {
    SinePlayer(rig, sample, kC4);
    rig.Set(Granular::kGranularOn, 1.0f);
    rig.Set(Granular::kGrainSizeAbsolute, sizeMs);
    rig.Set(Granular::kPanMode, 0.0f);
    rig.Set(Granular::kMaxGrains, 0.0f);
    rig.Set(Granular::kFirstGrainClockId + IGenerator::kRateUnSynced, clockHz);
    for (const uint32_t id : {Granular::kRandomDensity, Granular::kRandomPitch, Granular::kRandomStart})
        rig.Set(id, 0.0f);
    rig->SetRandomSeed(3);
}

// 100 ms windowed-sinc grains ("Envelope" 4, "EnvelopeParam" 1) of a
// constant sample are stopped in the sinc's first negative side lobe: the
// fade climbs from there to 0 instead of cutting the grain off.
TEST(SampleGranularGrains, StopFadeFromANegativeLobeHasNoJump) {
    const SamplePtr constant = MakeSample(48000, 1, kRate, [](uint32_t, uint32_t) { return 1.0f; });
    const float clockHz = 46.5f;
    const dsp::granular::EnvelopeValues sinc = dsp::granular::EnvelopeShape(4, 1.0f);
    const float stopPhase = 3.0f / clockHz / 0.1f;
    ASSERT_LT(dsp::granular::Envelope(4, stopPhase, sinc.a, sinc.b, 0.0f), -0.15f) << "stopped below 0";
    GranularRig rig;
    StoppedGrains(rig, constant, 100.0f, clockHz);
    rig.Set(Granular::kEnvelope, 4.0f);
    rig.Set(Granular::kEnvelopeParam, 1.0f);
    rig.StartVoice();
    const Stereo out = Render(rig, 0.5);  // about twenty stops
    ASSERT_EQ(rig->GetMaxGrainsLimit(), 4u);
    ASSERT_TRUE(AllFinite(out.left));
    EXPECT_GT(PeakAbs(out.left), 0.5f);
    // The overlapping envelopes and the fade (250 / 48000 a sample) move the
    // sum by about 0.013 a sample at most; a grain cut off in its lobe jumps
    // by 0.15 or more.
    EXPECT_LT(MaxStep(out.left.data(), out.left.size()), 0.02f);
}

// 20 ms grains, all but rectangular ("Envelope" 1, "EnvelopeParam" 0), are
// stopped at full level 1.4 ms before their end, less than their 4 ms fade:
// each still ends at its segment's end, forwards and backwards. The sample
// is silent around the segments and loud beyond, so nothing may sound.
TEST(SampleGranularGrains, FadingGrainEndsAtItsSegmentEnd) {
    const SamplePtr island =
        MakeSample(48000, 1, kRate, [](uint32_t, uint32_t i) { return i >= 1980 && i < 2980 ? 0.0f : 1.0f; });
    for (const float direction : {1.0f, 0.0f}) {
        SCOPED_TRACE(direction == 1.0f ? "forwards" : "backwards");
        GranularRig rig;
        StoppedGrains(rig, island, 20.0f, 161.3f);
        rig.Set(Granular::kEnvelope, 1.0f);
        rig.Set(Granular::kEnvelopeParam, 0.0f);
        rig.Set(Granular::kRandomDirection, direction);
        rig.SetNormalised(Granular::kStart, 2000.0f / 47998.0f);
        rig.StartVoice();
        const GrainPool& pool = rig->GetGrainPool(0);
        uint32_t most = 0, loudBlocks = 0, grainsPastTheirEnd = 0;
        for (int b = 0; b < 150; ++b) {
            ASSERT_TRUE(rig.Run());
            loudBlocks += IsSilent(rig.out[0].data(), rig.block) ? 0 : 1;
            most = std::max<uint32_t>(most, pool.GetActiveCount());
            for (uint16_t i = pool.GetLiveHead(); i != GrainPool::kNone; i = pool.NextLive(i)) {
                const Grain& g = rig->GetGrain(0, i);
                ASSERT_GE(std::min(g.rangeFirst, g.rangeSecond), 1990.0f);
                ASSERT_LE(std::max(g.rangeFirst, g.rangeSecond), 2970.0f);
                const bool beforeItsEnd = g.descending ? g.position > g.stopPosition : g.position < g.stopPosition;
                grainsPastTheirEnd += beforeItsEnd ? 0 : 1;
            }
        }
        EXPECT_EQ(most, 4u) << "grains were stopped at the limit";
        EXPECT_EQ(loudBlocks, 0u);
        EXPECT_EQ(grainsPastTheirEnd, 0u);
    }
}

TEST(SampleGranularGrains, PairsWithWidthZeroDifferOnlyInSide) {
    const SamplePtr sine = MakeSine(96000, 1, kRate, 1000.0f);
    GranularRig rig;
    BusyGrains(rig, sine);
    rig.Set(Granular::kPanMode, 1.0f);
    rig.Set(Granular::kWidth, 0.0f);
    for (const uint32_t id : {Granular::kRandomPitch, Granular::kRandomStart, Granular::kRandomSize})
        rig.Set(id, 1.0f);
    rig.StartVoice();
    Render(rig, 0.05);
    const GrainPool& pool = rig->GetGrainPool(0);
    ASSERT_GE(pool.GetActiveCount(), 6u);
    ASSERT_EQ(pool.GetActiveCount() % 2, 0u);
    for (uint16_t i = pool.GetLiveHead(); i != GrainPool::kNone; i = pool.NextLive(pool.NextLive(i))) {
        const Grain& a = rig->GetGrain(0, i);
        const Grain& b = rig->GetGrain(0, pool.NextLive(i));
        EXPECT_EQ(a.increment, b.increment);
        EXPECT_EQ(a.rangeFirst, b.rangeFirst);
        EXPECT_EQ(a.length, b.length);
        EXPECT_GT(a.gainLeft, 0.0f);
        EXPECT_EQ(a.gainRight, 0.0f);
        EXPECT_EQ(b.gainLeft, 0.0f);
        EXPECT_GT(b.gainRight, 0.0f);
    }
}

TEST(SampleGranularGrains, RandomDirectionChoosesTheWayGrainsPlay) {
    const SamplePtr sine = MakeSine(96000, 1, kRate, 1000.0f);
    for (const float direction : {0.0f, 1.0f}) {
        GranularRig rig;
        BusyGrains(rig, sine);
        rig.Set(Granular::kRandomDirection, direction);
        rig.StartVoice();
        Render(rig, 0.05);
        const GrainPool& pool = rig->GetGrainPool(0);
        ASSERT_GE(pool.GetActiveCount(), 5u);
        for (uint16_t i = pool.GetLiveHead(); i != GrainPool::kNone; i = pool.NextLive(i))
            EXPECT_EQ(rig->GetGrain(0, i).increment > 0.0, direction == 1.0f) << direction;
    }
}

TEST(SampleGranularGrains, SeededTriggersReproduce) {
    const SamplePtr sine = MakeSine(48000, 2, kRate, 700.0f);
    const auto render = [&](uint32_t seed) {
        GranularRig rig;
        BusyGrains(rig, sine);
        rig.Set(Granular::kRandomDensity, 0.7f);
        rig.Set(Granular::kRandomPitch, 1.0f);
        rig.Set(Granular::kRandomPan, 1.0f);
        rig.Set(Granular::kRandomVolume, 1.0f);
        rig.Set(Granular::kGrainSizeAbsolute, 20.0f);
        rig->SetRandomSeed(seed);
        rig.StartVoice();
        return Render(rig, 0.2).left;
    };
    EXPECT_EQ(render(99), render(99));
    EXPECT_NE(render(99), render(100));
}

// The bit crusher's cases at 4 bits: hold 1 and 4 in both modes, the
// quantiser's odd multiples of 1/16 and its dead zone, DC decaying away.
TEST(SampleGranularCrusher, Cases) {
    GranularRig rig;
    rig.Set(Granular::kFXOn, 1.0f);
    rig.Set(Granular::kFXType, 3.0f);
    rig.Set(Granular::kBitCrushBitDepth, 4.0f);
    rig.StartVoice();
    rig.Update();
    ASSERT_TRUE(rig->IsBitCrushFx());
    struct State {
        float dc[2] = {}, counter[2] = {}, slope[2] = {}, held[2] = {};
    };
    const auto crush = [&](std::vector<float> x, int mode, float hold, State& s) {
        rig.Set(Granular::kBitCrushMode, float(mode));
        rig.Update();
        rig->BitCrushBlock(x.data(), nullptr, 1, 0, uint32_t(x.size()), hold, 1.0f / hold, s.dc, s.counter, s.slope,
                           s.held, 0, 2);
        return x;
    };
    {  // the quantiser: 0.3 -> 0.3125, -0.3 -> -0.3125, 0.003 -> 0
        const struct { float in, out; } cases[] = {{0.3f, 0.3125f}, {-0.3f, -0.3125f}, {0.003f, 0.0f}, {0.9f, 0.9375f}};
        for (const auto& c : cases) {
            State s;
            s.counter[0] = 1.0f;  // the first sample is captured
            EXPECT_FLOAT_EQ(crush({c.in}, 1, 1.0f, s)[0], c.out) << c.in;
        }
    }
    {  // hold 1: the first sample is not captured, every later one is
        State s;
        const std::vector<float> y = crush({0.5f, -0.5f, 0.5f, -0.5f}, 1, 1.0f, s);
        EXPECT_EQ(y[0], 0.0f);
        EXPECT_NEAR(y[1], -0.5f, 0.07f);
        EXPECT_NEAR(y[2], 0.5f, 0.07f);
    }
    {  // hold 4, staircase: changes at most every fourth sample
        State s;
        std::vector<float> in(64);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = 0.8f * std::sin(0.3f * float(i));
        const std::vector<float> y = crush(in, 1, 4.0f, s);
        uint32_t run = 0;
        for (size_t i = 1; i < y.size(); ++i) {
            if (y[i] != y[i - 1]) {
                EXPECT_TRUE(run >= 3 || i < 4) << i;
                run = 0;
            } else {
                ++run;
            }
        }
    }
    {  // hold 4, ramp: four equal steps to each capture (before quantising)
        GranularRig fine;
        fine.Set(Granular::kFXOn, 1.0f);
        fine.Set(Granular::kFXType, 3.0f);
        fine.Set(Granular::kBitCrushBitDepth, 16.0f);
        fine.StartVoice();
        fine.Update();
        State s;
        std::vector<float> x(12, 0.5f);
        fine->BitCrushBlock(x.data(), nullptr, 1, 0, 12, 4.0f, 0.25f, s.dc, s.counter, s.slope, s.held, 0, 2);
        // Samples 0..3 wait (the counter reaches 4, not above it); the
        // capture at sample 4 ramps over samples 4..7.
        EXPECT_EQ(x[3], 0.0f);
        const float step = x[4] - x[3];
        EXPECT_GT(step, 0.1f);
        EXPECT_NEAR(x[5] - x[4], step, 2e-3f);
        EXPECT_NEAR(x[6] - x[5], step, 2e-3f);
        EXPECT_NEAR(x[7] - x[6], step, 2e-3f);
        EXPECT_NEAR(x[7], 0.5f, 5e-3f);  // the DC blocker has taken a little
    }
    {  // a constant input decays to 0 through the DC blocker
        State s;
        std::vector<float> x(48000, 0.7f);
        x = crush(x, 1, 1.0f, s);
        EXPECT_EQ(x.back(), 0.0f);
    }
}

// Each envelope at phases 0, a (where a is a phase), 0.5 and 1, against the
// closed forms; "EnvelopeParam" 0.5.
TEST(SampleGranularEnvelopes, ClosedForms) {
    const float x = 0.5f, m = 0.999f * x + 0.001f;
    const float q = 0.01f;  // 0.5 ms of a 50 ms grain
    const auto gauss = [](float a, float phi) { return std::exp(-a * (phi - 0.5f) * (phi - 0.5f) / 2.0f); };
    const auto sinc = [](float a, float phi) {
        const float y = 31.415928f * a * (phi - 0.5f);
        return std::sin(y) / y;
    };
    const float riseA = 1.0f / (std::exp(10.0f * m) - 1.0f);
    const float decayA = 1.0f / (std::exp(-10.0f * m) - 1.0f);
    const struct {
        int type;
        std::vector<std::pair<float, float>> points;  // phase, value
    } cases[] = {
        {0, {{0, 0}, {0.5f, 1}, {0.75f, 0.5f}, {1, 0}}},
        {1, {{0, 0}, {m / 2, 1}, {0.5f, 1}, {1, 0}}},
        {2, {{0, 0}, {m / 4, 0.5f}, {m / 2, 1}, {0.5f, 1}, {1, 0}}},
        {3, {{0, gauss(16 / (m * m), 0)}, {0.25f, gauss(16 / (m * m), 0.25f)}, {0.5f, 1}, {1, gauss(16 / (m * m), 1)}}},
        {4, {{0, 0}, {0.55f, sinc(0.55f, 0.55f)}, {0.5f, 1}, {1, 0}}},
        {5, {{0, 0}, {0.5f, (std::exp(10 * m * 0.5f) - 1) * riseA}, {1, 1}}},
        {6, {{0, 1}, {0.5f, (std::exp(10 * m * 0.5f) - 1) * riseA}, {1, 0}}},
        {7,
         {{0, 0}, {q / 2, 0.5f}, {q, 1}, {0.5f, 1 + (1 - std::exp(-10 * m * (0.5f - q) / (1 - q))) * decayA}, {1, 0}}},
    };
    for (const auto& c : cases) {
        const dsp::granular::EnvelopeValues v = dsp::granular::EnvelopeShape(c.type, x);
        for (const auto& [phi, expected] : c.points)
            EXPECT_NEAR(dsp::granular::Envelope(c.type, phi, v.a, v.b, q), expected, 3e-3f)
                << "type " << c.type << " at " << phi;
    }
}

// Extremes stay finite and every read stays inside the sample (checked by
// AddressSanitizer in the sanitised build): a 50 ms sample, "Start" near the
// end, the fastest rate, 1 ms loops, reverse, eight unison voices or full FM,
// granular or not; a host tempo of 0 and "MasterTuneFactor" 0.
TEST(SampleGranularOsc, ExtremesStayFiniteAndInsideTheSample) {
    const SamplePtr shortSample = MakeSine(2400, 2, kRate, 3000.0f);
    const SamplePtr mono = MakeSine(2400, 1, kRate, 3000.0f);
    for (const bool granular : {false, true})
        for (const int fx : {1, 4, 2, 3})
            for (const bool reverse : {false, true}) {
                SCOPED_TRACE(std::string(granular ? "grains" : "player") + " fx " + std::to_string(fx) +
                             (reverse ? " reversed" : ""));
                GranularRig rig;
                rig->SetSlotSample(shortSample.get(), 0);
                rig.Set(Granular::kGranularOn, granular ? 1.0f : 0.0f);
                rig.Set(Granular::kKeyTrack, 1.0f);
                rig.Set(Granular::kFreq, 40000.0f);
                rig.Set(Granular::kSlot1RootNote, 100.0f);  // rate 256
                rig.SetNormalised(Granular::kStart, 0.999f);
                rig.Set(Granular::kSlot1LoopOn, 1.0f);
                rig.SetNormalised(Granular::kSlot1LoopStart, 0.5f);
                rig.SetNormalised(Granular::kSlot1LoopStop, 0.5f);
                rig.SetNormalised(Granular::kSlot1CrossFade, 1.0f);
                rig.Set(Granular::kSlot1Reverse, reverse ? 1.0f : 0.0f);
                rig.Set(Granular::kFXOn, 1.0f);
                rig.Set(Granular::kFXType, float(fx));
                rig.Set(Granular::kFMAmount, 1.0f);
                rig.Set(Granular::kModOscVolume, 0.0f);
                rig.Set(Granular::kRandomPitch, 1.0f);
                rig.Set(Granular::kRandomStart, 1.0f);
                rig.Set(Granular::kFirstGrainClockId + IGenerator::kRateUnSynced, 250.0f);
                rig.Set(dsp::Unison::kVoices, 8.0f);
                rig.Set(dsp::Unison::kOn, 1.0f);
                rig.StartVoice();
                for (int b = 0; b < 60; ++b) {
                    ASSERT_TRUE(rig.Run());
                    ASSERT_TRUE(AllFinite(rig.out[0].data(), rig.block) && AllFinite(rig.out[1].data(), rig.block));
                    if (b == 20)
                        rig->SetSlotSample(mono.get(), 0);  // mono under the sounding voice
                }
            }
    for (const auto& [tempo, tune] : {std::pair{0.0f, 1.0f}, std::pair{120.0f, 0.0f}, std::pair{NAN, 0.0f}}) {
        GranularRig rig;
        const SamplePtr sine = MakeSine(48000, 1, kRate, 1000.0f);
        BusyGrains(rig, sine);
        rig.Set(Granular::kSizeMode, 1.0f);
        rig.Set(Granular::kDensityType, 1.0f);
        rig.Set(Granular::kMasterTuneFactor, tune);
        rig.Set(Granular::kFXOn, 1.0f);
        rig.Set(Granular::kFXType, 3.0f);
        rig.Set(Granular::kBitCrushPitchFollow, 1.0f);
        rig.Set(Granular::kBitCrushDecimate, 10.0f);
        rig.tempo = tempo;
        rig.StartVoice();
        for (int b = 0; b < 40; ++b) {
            ASSERT_TRUE(rig.Run());
            ASSERT_TRUE(AllFinite(rig.out[0].data(), rig.block)) << tempo << " " << tune;
        }
    }
}

// A mono sample replacing a stereo one under a sounding voice reads no
// missing channel, whatever "BehaviorOnNewSample" says.
TEST(SampleGranularOsc, MonoAfterStereoUnderASoundingVoice) {
    const SamplePtr stereo = MakeSine(48000, 2, kRate, 440.0f);
    const SamplePtr mono = MakeSine(4800, 1, kRate, 440.0f);
    for (const bool granular : {false, true})
        for (const int behavior : {0, 1, 2}) {
            GranularRig rig;
            rig->SetSlotSample(stereo.get(), 0);
            rig.Set(Granular::kGranularOn, granular ? 1.0f : 0.0f);
            rig.Set(Granular::kBehaviorOnNewSample, float(behavior));
            rig.SetNormalised(Granular::kStart, 0.95f);
            rig.StartVoice();
            Render(rig, 0.05);
            rig->SetSlotSample(mono.get(), 0);
            const Stereo out = Render(rig, 0.1);
            EXPECT_TRUE(AllFinite(out.left) && AllFinite(out.right)) << behavior;
            EXPECT_EQ(rig->GetChannels(), 1u);
        }
}

TEST(SampleGranularOsc, NoSlotWritesSilence) {
    GranularRig rig;
    rig.Set(Granular::kConfModOscOutOn, 1.0f);
    rig.StartVoice();
    ASSERT_TRUE(rig.Run());
    for (uint32_t c = 0; c < 3; ++c)
        EXPECT_TRUE(IsSilent(rig.out[c].data(), rig.block)) << "output " << c;
    EXPECT_EQ(rig->GetParameterRecord(Granular::kGateOut)->GetValue(), 0.0f);
}

// "Filter" glides with its 4 ms smoothing time, one step per block, also when
// the host sends blocks shorter than the block size (48 here): e^-5 of a
// change is left after 192 frames at 48 kHz, whatever the blocks' lengths.
TEST(SampleGranularOsc, FilterGlideKeepsItsTimeWithShortBlocks) {
    const SamplePtr sine = MakeSine(48000, 1, kRate, 1000.0f);
    const std::vector<uint32_t> patterns[] = {{48}, {16}, {4}, {4, 48, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        GranularRig rig(48);
        SinePlayer(rig, sine, kC4);
        rig.StartVoice();
        ASSERT_TRUE(rig.Run());
        ASSERT_EQ(rig->GetFilterValue(), 0.0f);
        rig.Set(Granular::kFilter, 0.5f);
        uint32_t done = 0;
        for (size_t b = 0; done < 192; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            ASSERT_TRUE(rig.Run(n));
            done += n;
            ASSERT_NEAR(rig->GetFilterValue(), 0.5 - 0.5 * std::exp(-5.0 * double(done) / 192.0), 1e-4)
                << "after " << done << " frames";
        }
    }
}

// The shared invariants, with a sample in slot 1 played by the sample player
// and by the grain engine.
template <bool kGranular>
struct GranularHarness {
    using Unit = Granular;
    static std::unique_ptr<Unit> Make() {
        auto osc = std::make_unique<Unit>();
        osc->SetRandomSeed(5);
        osc->SetSlotSample(Sample().get(), 0);
        osc->SetParameterPlain(Granular::kGranularOn, kGranular ? 1.0f : 0.0f);
        osc->SetParameterPlain(Granular::kKeyTrack, 1.0f);
        osc->SetParameterPlain(Granular::kFreq, 330.0f);
        osc->SetParameterPlain(Granular::kSlot1LoopOn, 1.0f);
        osc->SetParameterPlain(Granular::kRandomDensity, 0.0f);
        return osc;
    }
    static const SamplePtr& Sample() {
        static const SamplePtr sample = MakeSine(12000, 2, 44100.0f, 220.0f);
        return sample;
    }
    // Grain draws continue across a reset: a restarted voice draws again
    // from the same seed to compare with a fresh one.
    static void Start(Unit& unit) { unit.SetRandomSeed(5); }
    static constexpr uint32_t kInputs = Granular::kNumInputs, kOutputs = 3, kAudioInputs = 0;
    static std::vector<uint32_t> ExtremeParameters() {
        return {Granular::kStart,         Granular::kCoarse,
                Granular::kFilter,        Granular::kSlot1TrimStart,
                Granular::kSlot1LoopStop, Granular::kSlot1Reverse,
                Granular::kFXOn,          Granular::kFXType,
                Granular::kMainVolume,    Granular::kGrainSizeAbsolute,
                Granular::kEnvelope,      Granular::kResonatorQ};
    }
};
using GranularHarnessTypes = ::testing::Types<GranularHarness<false>, GranularHarness<true>>;
INSTANTIATE_TYPED_TEST_SUITE_P(SampleGranularOsc, UnitHarness, GranularHarnessTypes);

}  // namespace
}  // namespace Quillon::test
