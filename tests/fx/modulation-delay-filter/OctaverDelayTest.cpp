// The octaver delay: the shared unit harness in mode 0, its voices and names,
// the synced-rate table, the dry/wet law, the echo pitches of the three modes
// at 48 and 192 kHz, a mode change, mono voices, and which modulation inputs
// count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/OctaverDelay.h"
#include "tests/fx/modulation-delay-filter/FilterModelRig.h"
#include "tests/fx/modulation-delay-filter/PeakFrequency.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::OctaverDelay;
using dsp::PitchShiftDelay;
using O = OctaverDelay;
using V = PitchShiftDelay;

constexpr float ShiftNorm(float semitones) { return (semitones + 24.0f) / 48.0f; }
constexpr float DetuneNorm(float cents) { return (cents + 100.0f) / 200.0f; }

// ----------------------------------------------------------------- harness

struct OctaverHarness {
    using Unit = OctaverDelay;
    static std::unique_ptr<Unit> Make() {
        auto o = std::make_unique<Unit>("OctaverDelay", 0x0c7au);
        o->SetSyncedRates(dsp::SyncedDelayTable);
        return o;
    }
    static std::vector<HarnessSetting> Settings() {
        return {{O::kDryWet, 0.5f},           {O::kFeedback, 0.5f}, {O::kPitchShift, ShiftNorm(7.0f)},
                {O::kDetune, DetuneNorm(20.0f)}, {O::kDelayTimeMs, 0.01f}, {O::kLPFreq, 0.8f}};
    }
    static std::vector<HarnessJump> Jumps() {
        return {{O::kPitchShift, ShiftNorm(0.0f), ShiftNorm(12.0f)},
                {O::kDryWet, 0.0f, 1.0f},
                {O::kFeedback, 0.0f, 0.8f},
                {O::kDetune, DetuneNorm(0.0f), DetuneNorm(50.0f)},
                {O::kDelayTimeMs, 0.01f, 0.02f}};
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(OctaverDelay, UnitHarness, ::testing::Types<OctaverHarness>);

namespace {

// ----------------------------------------------------------------- helpers

struct OctaverUnderTest {
    struct Plain {
        uint32_t id;
        float value;
    };
    OctaverUnderTest(float r, std::initializer_list<Plain> plain, uint32_t inputs = O::kNumInputs)
        : rate(r), octaver("OctaverDelay", 5u) {
        octaver.SetSyncedRates(dsp::SyncedDelayTable);
        octaver.SetParameterPlain(O::kLPFreq, 20000.0f);
        octaver.SetParameterPlain(O::kDetune, 0.0f);
        octaver.SetParameterPlain(O::kDelayOffset, 0.0f);
        octaver.SetParameterPlain(O::kPitchShift, 0.0f);
        octaver.SetParameterPlain(O::kDryWet, 1.0f);
        for (const Plain& p : plain)
            octaver.SetParameterPlain(p.id, p.value);
        octaver.Init(HarnessBlockSize(rate), rate);
        rig = std::make_unique<FilterModelRig>(octaver, inputs, HarnessBlockSize(rate));
        for (uint32_t i = 2; i < inputs; ++i)
            rig->Remove(i);
    }
    std::vector<std::vector<float>> Run(const std::vector<float>& x) { return rig->Run(x, x); }
    uint32_t block() const { return HarnessBlockSize(rate); }
    float rate;
    OctaverDelay octaver;
    std::unique_ptr<FilterModelRig> rig;
};

std::vector<float> Burst(size_t total, size_t length, double frequency, double rate) {
    std::vector<float> x = Sine(length, frequency, rate, 0.5);
    x.resize(total, 0.0f);
    return x;
}

std::string NameOf(OctaverDelay& o, uint32_t id) {
    char buffer[128];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    o.GetParameterName(id, sink);
    return std::string(sink.View());
}

// ----------------------------------------------------------------- structure

TEST(OctaverDelayStructure, VoicesNamesAndSecondVoiceRange) {
    OctaverDelay o("OctaverDelay");
    EXPECT_EQ(o.GetNumParameters(), 47u);
    EXPECT_EQ(NameOf(o, O::kMode), "OctaverDelay_Mode");
    EXPECT_EQ(NameOf(o, O::kPitchShift), "OctaverDelay_PitchShift");
    EXPECT_EQ(NameOf(o, V::kStereo), "OctaverDelay_PitchShiftDelay1_Stereo");
    EXPECT_EQ(NameOf(o, O::kSecondVoice + V::kDetune), "OctaverDelay_PitchShiftDelay2_Detune");
    // Both voices in stereo with quarter-sine windows; the second voice's
    // shift spans -36..36 and its feedback is 0.
    for (uint32_t first : {0u, O::kSecondVoice}) {
        EXPECT_EQ(o.GetParameterRecord(first + V::kStereo)->GetValue(), 1.0f);
        EXPECT_EQ(o.GetParameterRecord(first + V::kWindow)->GetValue(), 1.0f);
    }
    const dsp::ModuleParam* second = o.GetParameterRecord(O::kSecondVoice + V::kPitchShift);
    EXPECT_EQ(second->lo, -36.0f);
    EXPECT_EQ(second->hi, 36.0f);
    EXPECT_EQ(o.GetParameterRecord(O::kSecondVoice + V::kFeedback)->GetValue(), 0.0f);
}

TEST(OctaverDelayStructure, SyncedRatesRestepOwnAndVoicesToTheTable) {
    OctaverDelay o("OctaverDelay");
    const std::vector<float> five{0.25f, 0.5f, 1.0f, 2.0f, 4.0f};
    o.SetSyncedRates(five);
    EXPECT_EQ(o.GetParameterRecord(O::kDelayTimeSynced)->stepCount, 5.0f);
    for (const std::vector<float>* table : {&five, &dsp::SyncedDelayTable}) {
        o.SetParameter(O::kDelayTimeSynced, 0.7f);
        o.SetParameter(V::kDelayTimeSynced, 0.7f);
        o.SetSyncedRates(*table);
        const float steps = float(table->size());
        for (const uint32_t id : {uint32_t(O::kDelayTimeSynced), uint32_t(V::kDelayTimeSynced),
                                  uint32_t(O::kSecondVoice + V::kDelayTimeSynced)}) {
            SCOPED_TRACE(::testing::Message() << "id " << id << ", " << steps << " steps");
            const dsp::ModuleParam* r = o.GetParameterRecord(id);
            EXPECT_EQ(r->stepCount, steps);
            EXPECT_EQ(r->plain, 0.0f);
            EXPECT_EQ(r->hi, steps - 1.0f);
        }
        EXPECT_EQ(o.Child<0>().GetSyncedTable(), *table);
        EXPECT_EQ(o.Child<1>().GetSyncedTable(), *table);
    }
    EXPECT_EQ(o.GetSyncedRates(), dsp::SyncedDelayTable);
}

// Each block the voices take the octaver's values: the second voice's shift
// by mode, its detune negated; the first voice's feedback only in mode 0.
TEST(OctaverDelayStructure, VoicesFollowTheOwnValuesByMode) {
    for (const float mode : {0.0f, 1.0f, 2.0f}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        OctaverUnderTest t(48000.0f, {{O::kMode, mode}, {O::kPitchShift, 5.0f}, {O::kDetune, 20.0f},
                                      {O::kFeedback, 0.4f}, {O::kDelayTimeMs, 300.0f}});
        t.Run(std::vector<float>(t.block(), 0.0f));
        const float second[] = {5.0f, 7.0f, -17.0f};
        EXPECT_FLOAT_EQ(t.octaver.Child<0>().GetParameterValue(V::kPitchShift), 5.0f);
        EXPECT_FLOAT_EQ(t.octaver.Child<1>().GetParameterValue(V::kPitchShift), second[int(mode)]);
        EXPECT_FLOAT_EQ(t.octaver.Child<0>().GetParameterValue(V::kDetune), 20.0f);
        EXPECT_FLOAT_EQ(t.octaver.Child<1>().GetParameterValue(V::kDetune), -20.0f);
        EXPECT_FLOAT_EQ(t.octaver.Child<0>().GetParameterValue(V::kFeedback), mode == 0.0f ? 0.4f : 0.0f);
        EXPECT_FLOAT_EQ(t.octaver.Child<1>().GetParameterValue(V::kFeedback), 0.0f);
        EXPECT_FLOAT_EQ(t.octaver.Child<1>().GetParameterValue(V::kDelayTimeMs), 300.0f);
    }
}

// ----------------------------------------------------------------- mix

// "DryWet" 0: the input alone; 0.5: the input at unity plus the echo; 1: the
// echo alone.
TEST(OctaverDelayMix, DryWetLaw) {
    const float rate = 48000.0f;
    const auto x = Sine(Frames(0.5, rate), 440.0, rate, 0.5);
    const size_t echo = Frames(0.2, rate);  // the echo starts at 0.3 s, less half a grain window
    for (const float mix : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "DryWet " << mix);
        OctaverUnderTest t(rate, {{O::kDryWet, mix}, {O::kDelayTimeMs, 300.0f}, {O::kPitchShift, 7.0f}});
        const auto y = t.Run(x);
        float before = 0.0f;
        for (size_t i = 0; i < echo; ++i)
            before = std::max(before, std::fabs(y[0][i] - (mix < 1.0f ? x[i] : 0.0f)));
        EXPECT_LT(before, 1e-6f);
        float after = 0.0f;
        for (size_t i = Frames(0.35, rate); i < x.size(); ++i)
            after = std::max(after, std::fabs(y[0][i] - (mix < 1.0f ? x[i] : 0.0f)));
        if (mix == 0.0f)
            EXPECT_LT(after, 1e-6f);
        else
            EXPECT_GT(after, 0.1f);
    }
}

// ----------------------------------------------------------------- pitches

// A shifting stage restarts its grains one window later in its input; a tone
// with an even number of cycles in that window restarts in phase and comes
// out as one line at the shifted pitch, any other as a comb of lines around
// it whose strongest may lie half a grain rate away (see the voice's tests).
// The tone between 300 and 700 Hz that comes nearest to that at every stage
// of a chain: each stage given as the pitch of its input (semitones above the
// tone) and its shift (0: the bypass tap, no grains).
struct Stage {
    double input, shift;
};
double CoherentTone(const std::vector<Stage>& stages) {
    double best = 440.0, bestMiss = 1.0;
    for (double f = 300.0; f < 700.0; f += 0.01) {
        double miss = 0.0;
        for (const Stage& s : stages) {
            if (s.shift == 0.0)
                continue;
            const double cycles = 0.5 * f * std::exp2(s.input / 12.0) * PitchShiftDelay::GrainFor(float(s.shift)).length;
            miss = std::max(miss, std::fabs(cycles - std::round(cycles)));
        }
        if (miss < bestMiss)
            bestMiss = miss, best = f;
    }
    return best;
}

// Bursts of a tone, echoes one second apart: the pitch of each echo by mode,
// within 10 cents. In modes 1 and 2 the return through the second voice adds
// one block to every second echo.
TEST(OctaverDelayPitch, EchoPitchesByMode) {
    struct Case {
        float mode, shift;
        std::vector<double> pitches;  // semitones of echoes 1, 2, ...
        std::vector<Stage> stages;    // the shifting stages the echoes pass
    } cases[] = {{0, 7, {7, 14, 21}, {{0, 7}, {7, 7}, {14, 7}}},
                 {1, 0, {0, 12, 12, 24}, {{0, 12}, {12, 12}}},
                 {2, 5, {5, -12, -7, -24}, {{0, 5}, {5, -17}, {-12, 5}, {-7, -17}}}};
    for (const float rate : {48000.0f, 192000.0f}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << ", mode " << c.mode);
            const double tone = CoherentTone(c.stages);
            OctaverUnderTest t(rate, {{O::kMode, c.mode}, {O::kPitchShift, c.shift}, {O::kFeedback, 0.9f},
                                      {O::kDelayTimeMs, 1000.0f}});
            const size_t n = c.pitches.size();
            const auto y = t.Run(Burst(Frames(double(n) + 0.6, rate), Frames(0.4, rate), tone, rate));
            for (size_t k = 0; k < n; ++k) {
                SCOPED_TRACE(::testing::Message() << "echo " << k + 1);
                size_t start = Frames(double(k + 1) + 0.1, rate);
                if (c.mode != 0 && k >= 2)
                    start += t.block();
                const size_t length = Frames(0.2, rate);
                const double expected = tone * std::exp2(c.pitches[k] / 12.0);
                const double peak = SpectralPeak(y[0].data() + start, length, rate, expected, 60.0, 2.0);
                EXPECT_NEAR(CentsBetween(expected, peak), 0.0, 10.0);
                EXPECT_GT(PeakAbs(y[0].data() + start, length), 0.02f);
            }
        }
    }
}

// ----------------------------------------------------------------- states

TEST(OctaverDelayStates, ModeChangeSilencesTheEchoes) {
    const float rate = 48000.0f;
    for (const float to : {1.0f, 2.0f}) {
        SCOPED_TRACE(::testing::Message() << "mode 0 -> " << to);
        OctaverUnderTest t(rate, {{O::kFeedback, 0.9f}, {O::kPitchShift, 3.0f}, {O::kDelayTimeMs, 100.0f}});
        const size_t change = Frames(0.6, rate);
        t.rig->beforeBlock = [&](size_t start) {
            if (start == change)
                t.octaver.SetParameterPlain(O::kMode, to);
        };
        const auto y = t.Run(Burst(Frames(0.8, rate), Frames(0.05, rate), 440.0, rate));
        EXPECT_GT(PeakAbs(y[0].data() + change - Frames(0.1, rate), Frames(0.1, rate)), 0.01f);
        EXPECT_TRUE(IsSilent(y[0].data() + change, y[0].size() - change));
        EXPECT_TRUE(IsSilent(y[1].data() + change, y[1].size() - change));
    }
}

// With "Stereo" off the voices write only their left channel; the right wet
// side carries the same echo instead of repeating the last stereo block.
TEST(OctaverDelayStates, MonoVoicesFeedBothSides) {
    const float rate = 48000.0f;
    for (const float mode : {0.0f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        OctaverUnderTest t(rate, {{O::kMode, mode}, {O::kFeedback, 0.5f}, {O::kPitchShift, 5.0f},
                                  {O::kDelayTimeMs, 50.0f}});
        const size_t change = Frames(0.2, rate);
        t.rig->beforeBlock = [&](size_t start) {
            if (start == change)
                t.octaver.SetParameter(O::kStereo, 0.0f);
        };
        const auto left = Sine(Frames(0.6, rate), 440.0, rate, 0.5);
        const auto right = Sine(Frames(0.6, rate), 660.0, rate, 0.5);
        const auto y = t.rig->Run(left, right);
        EXPECT_EQ(t.octaver.Child<0>().GetChannelCount(), 1u);
        const size_t from = change + t.block();
        EXPECT_GT(PeakAbs(y[0].data() + from, y[0].size() - from), 0.1f);
        float worst = 0.0f;
        for (size_t i = from; i < y[0].size(); ++i)
            worst = std::max(worst, std::fabs(y[0][i] - y[1][i]));
        EXPECT_EQ(worst, 0.0f);
    }
}

// A context of three inputs (audio and "DryWet"): only the mix is modulated,
// and the voices see no modulated time, offset or pitch. With all eleven
// present and marked the three flags are raised.
TEST(OctaverDelayStates, ModulationInputsCountOnlyWithinTheContext) {
    const float rate = 48000.0f;
    {
        OctaverUnderTest t(rate, {{O::kDryWet, 0.0f}, {O::kDelayTimeMs, 100.0f}}, 3);
        t.rig->SetConstant(O::kDryWetInput, 1.0f);
        const auto x = Sine(Frames(0.05, rate), 440.0, rate, 0.5);
        const auto y = t.Run(x);
        // Modulated to "DryWet" 1: the dry input is gone before the echo.
        EXPECT_TRUE(IsSilent(y[0].data(), y[0].size()));
        for (const uint32_t first : {0u, O::kSecondVoice})
            for (const uint32_t flag : {V::kModDelayConnected, V::kModOffsetConnected, V::kModPitchShiftConnected})
                EXPECT_EQ(t.octaver.GetParameterRecord(first + flag)->GetValue(), 0.0f);
    }
    {
        OctaverUnderTest t(rate, {{O::kDelayTimeMs, 100.0f}});
        for (uint32_t i = 2; i < O::kNumInputs; ++i)
            t.rig->SetConstant(i, 0.0f);
        t.Run(std::vector<float>(t.block(), 0.0f));
        for (const uint32_t first : {0u, O::kSecondVoice})
            for (const uint32_t flag : {V::kModDelayConnected, V::kModOffsetConnected, V::kModPitchShiftConnected})
                EXPECT_EQ(t.octaver.GetParameterRecord(first + flag)->GetValue(), 1.0f);
    }
}

}  // namespace
}  // namespace Quillon::test
