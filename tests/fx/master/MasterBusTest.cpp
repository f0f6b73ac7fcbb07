// The master bus: its parameter space, the "FX_Enable" fade and its one reset,
// the two routings of a stage, the bypass cross-fade without level steps, and
// the values behind the master-effect modulation destinations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "tests/fx/master/MasterBusRig.h"
#include "tests/support/SignalAnalysis.h"

namespace Quillon::test {
namespace {

using namespace bus;

// The sink is told of one byte fewer than the zeroed buffer holds, so the last byte stays 0 and
// ends the C string that is turned into the result, even if a name fills the room given.
std::string NameOf(dsp::Module& m, uint32_t id) {
    char buffer[160] = {};
    dsp::ParameterNameSink sink(buffer, sizeof(buffer) - 1);
    m.GetParameterName(id, sink);
    return std::string(buffer);
}

// Amplitude decibels, hence the division by 20: -6 dB gives about 0.501 and -24 dB about 0.063.
float DbToGain(double db) { return float(std::pow(10.0, db / 20.0)); }

// ------------------------------------------------------------------ ids

TEST(MasterBus, IdsNamesAndValuesAfterConstruction) {
    MasterFXBus bus("MasterFX");
    // Ids run from 0 to 170, so 171 serves below as the first one out of range. The input counts
    // add up across the stages: 29 + 17 = 46.
    EXPECT_EQ(bus.GetNumParameters(), 171u);
    EXPECT_EQ(bus.numInputs, 46u);
    EXPECT_EQ(bus.Delay().numInputs, 29u);
    EXPECT_EQ(bus.Reverb().numInputs, 17u);
    EXPECT_EQ(bus.Reverb().Selector().numInputs, 13u);
    // Rows hold a bus id, its full name and its normalised start value. The literal ids pin the
    // layout: inserting a parameter in a stage shifts the ones behind it and shows up here as a
    // wrong name.
    const struct {
        uint32_t id;
        const char* name;
        float normalised;
    } table[] = {
        {0, "MasterFX_Delay_Delay_DelayTimeMs", 0.0f},
        {17, "MasterFX_Delay_OctaverDelay_PitchShiftDelay1_PitchShift", -1.0f},
        {60, "MasterFX_Delay_TapeEcho_InputVolume", 0.0f},
        {74, "MasterFX_Delay_ModuleType", 0.0f},
        {76, "MasterFX_Delay_CopyOnBypass", 1.0f},
        {79, "MasterFX_Delay_WetInternal", 0.0f},
        {81, "MasterFX_Delay_OctaverDelay_RateType", 0.0f},
        {kDelayOutputGain, "MasterFX_Delay_OutputGain", 0.0f},
        {86, "MasterFX_Reverb_Reverb_Predelay", 0.0f},
        {R(3), "MasterFX_Reverb_Reverb_Decay", 0.0f},
        {R(10), "MasterFX_Reverb_Reverb_E_Size", 0.0f},
        {99, "MasterFX_Reverb_Reverb_LPBandWith", 0.0f},
        {100, "MasterFX_Reverb_Reverb_HPBandWith", 0.0f},
        {101, "MasterFX_Reverb_Reverb_Wet", 0.0f},
        {103, "MasterFX_Reverb_Reverb_MSMix", 1.0f},
        {104, "MasterFX_Reverb_ConvoReverb_Wet", 1.0f},
        {105, "MasterFX_Reverb_ConvoReverb_IRGain", 0.5f},
        {108, "MasterFX_Reverb_ConvoReverb_Stretch", 0.0f},
        {127, "MasterFX_Reverb_ConvoReverb_InputLPF_Freq", 1.0f},
        {145, "MasterFX_Reverb_ConvoReverb_InputHPF_Freq", 0.0f},
        {150, "MasterFX_Reverb_ConvoReverb_Bypass", 0.0f},
        {151, "MasterFX_Reverb_ConvoReverb_DryWet_Internal", 0.0f},
        {155, "MasterFX_Reverb_ConvoReverb_LPFOn", 1.0f},
        {156, "MasterFX_Reverb_ConvoReverb_HPFOn", 1.0f},
        {157, "MasterFX_Reverb_ConvoReverb_LPFFreq", 1.0f},
        {158, "MasterFX_Reverb_ConvoReverb_HPFFreq", 0.0f},
        {160, "MasterFX_Reverb_ModuleType", 0.0f},
        {162, "MasterFX_Reverb_CopyOnBypass", 1.0f},
        {165, "MasterFX_Reverb_WetInternal", 0.0f},
        {kReverbOutputGain, "MasterFX_Reverb_OutputGain", 0.0f},
        {kReverbSendLevel, "MasterFX_Reverb_SendLevel", 0.0f},
        {kReverbWet, "MasterFX_Reverb_Wet", 0.0f},
        {kFxEnable, "MasterFX_FX_Enable", 0.0f},
    };
    for (const auto& r : table) {
        EXPECT_EQ(NameOf(bus, r.id), r.name) << r.id;
        // A negative entry marks a row where just the name is checked, as for id 17; normalised
        // values lie in 0 to 1, so -1 cannot be mistaken for one.
        if (r.normalised >= 0.0f) {
            EXPECT_FLOAT_EQ(bus.GetParameter(r.id), r.normalised) << r.name;
        }
    }
    // Plain values the bus's settings give.
    const auto plain = [&bus](uint32_t id) { return bus.GetParameterRecord(id)->GetValue(); };
    EXPECT_FLOAT_EQ(plain(C(Convo::kInputGain)), 0.0f);
    EXPECT_FLOAT_EQ(plain(C(Convo::kLPFFreq)), 20000.0f);
    EXPECT_FLOAT_EQ(plain(C(Convo::kHPFFreq)), 30.0f);
    EXPECT_FLOAT_EQ(plain(C(Convo::kLowPassFirst + dsp::MultiModeFilterPresetVesperFilter::kFreq)), 20000.0f);
    EXPECT_FLOAT_EQ(plain(C(Convo::kHighPassFirst + dsp::MultiModeFilterPresetVesperFilter::kMode)), 4.0f);
    EXPECT_FLOAT_EQ(plain(C(dsp::ConvolutionReverb::kStretch)), 0.5f);
    EXPECT_FLOAT_EQ(plain(R(dsp::Reverb::kLPBandWith)), 100.0f);
    // The table above has both records at normalised 0, so -24 dB and -70 dB are the lower ends of
    // their ranges. A stage left alone therefore plays at -24 dB, which is why tests that need the
    // full level set the output gain to 0 dB first.
    EXPECT_FLOAT_EQ(plain(kReverbOutputGain), -24.0f);
    EXPECT_FLOAT_EQ(plain(kReverbSendLevel), -70.0f);
    EXPECT_NEAR(plain(R(dsp::DattorroCore::kSize)), 0.1f, 1e-6f);

    // "LPFFreq" moves the low-pass's cut-off; "WetInternal" the wet amounts.
    bus.SetParameter(C(Convo::kLPFFreq), 0.25f);
    // No block runs in this test, so the copy to the filter's own record has to happen inside
    // SetParameter itself.
    EXPECT_FLOAT_EQ(bus.GetParameter(C(Convo::kLowPassFirst + dsp::MultiModeFilterPresetVesperFilter::kFreq)), 0.25f);
    bus.SetParameter(R(MasterReverb::kWetInternal), 0.5f);
    EXPECT_FLOAT_EQ(bus.GetParameter(R(dsp::Reverb::kWet)), 0.5f);
    EXPECT_FLOAT_EQ(bus.GetParameter(C(Convo::kDryWetInternal)), 0.5f);
    bus.SetParameter(MasterDelay::kWetInternal, 0.25f);
    // The wet amounts of the three delay types, which the selector's single "WetInternal" sets
    // together.
    for (const uint32_t id : {2u, 47u, 64u})
        EXPECT_FLOAT_EQ(bus.GetParameter(id), 0.25f) << id;
    // Ids 79 and 165 are the two stages' "WetInternal"; 2, 47 and 64 are driven by the first, 101
    // and 151 by the second. The stage's "Wet", checked next, is the one a user sets and must not
    // count as engine-driven.
    for (const uint32_t id : {79u, 2u, 47u, 64u, 165u, 101u, 151u})
        EXPECT_TRUE(MasterFXBus::IsEngineDrivenParameter(id)) << id;
    EXPECT_FALSE(MasterFXBus::IsEngineDrivenParameter(kReverbWet));
    // One past the last id: the setter refuses with false and the getter answers 0.
    EXPECT_FALSE(bus.SetParameter(171, 0.5f));
    EXPECT_EQ(bus.GetParameter(171), 0.0f);
}

// ------------------------------------------------------------------ fade

// With the reverb stage bypassed to silence the chain outputs nothing, so the
// fade is the only thing between the chain and the dry sum.
void SilenceTheChain(MasterFXBus& b) {
    // Both settings are needed. "CopyOnBypass" starts at 1, and with it a bypassed selector would
    // hand its input on instead of silence.
    b.SetParameter(R(MasterReverb::kBypass), 1.0f);
    b.SetParameter(R(MasterReverb::kCopyOnBypass), 0.0f);
}

// "FX_Enable" off from the start: the fade falls from 1 and reaches exactly 0
// on a fixed sample (blocks of 4 frames resolve it); in that block the chain
// stops, both stages are reset once, and the output is the plain sum.
TEST(MasterBusFade, OffFromTheStartSettlesOnItsSampleWithOneReset) {
    // Both frame counts are ends of 4-frame blocks (917 * 4 and 996 * 4) and lie about 83 ms after
    // the start, so the fade keeps its length in time across sample rates.
    const struct {
        float rate;
        uint64_t settled;
    } cases[] = {{44100.0f, 3668}, {48000.0f, 3984}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        BusRig rig(c.rate);
        SilenceTheChain(*rig.bus);
        // The channels differ in size and sign, so a swap or a mix of them would show. Both values
        // are exact in binary, which lets the settled output be compared for equality.
        rig.source = [](uint64_t) { return std::array<float, 2>{0.25f, -0.5f}; };
        rig.Init();
        // Zero doubles as "not settled yet". That is unambiguous because the first check comes
        // after a block, when the frame count is already 4.
        uint64_t settledAt = 0;
        uint32_t resetsSeen = 0;
        while (rig.Frames() < 6000) {
            rig.Run(4);
            // Looked up after each 4-frame block, so a pending reset is tied to the very block in
            // which the fade settles.
            const bool delayReset = rig.bus->Delay().resetPending != 0;
            if (rig.bus->IsSettledOff() && settledAt == 0) {
                settledAt = rig.Frames();
                EXPECT_TRUE(delayReset);
                EXPECT_NE(rig.bus->Reverb().resetPending, 0);
                ++resetsSeen;
            } else if (settledAt == 0) {
                EXPECT_FALSE(delayReset) << "the chain runs while the fade moves, at " << rig.Frames();
                // Up to the settling block the fade has to stay above 0, so "settled" and a fade
                // of exactly 0 arrive together.
                EXPECT_GT(rig.bus->GetFade(), 0.0);
            }
        }
        EXPECT_EQ(settledAt, c.settled);
        EXPECT_EQ(resetsSeen, 1u);
        EXPECT_EQ(rig.bus->GetFade(), 0.0);
        // One rendered sample is stored per frame, so the frame count is also an index: settledAt
        // is the first sample after the settling block. From there on no rest of the fade may
        // colour the dry sum.
        for (uint64_t i = settledAt; i < rig.Frames(); ++i) {
            ASSERT_EQ(rig.rendered[0][i], 0.25f) << i;
            ASSERT_EQ(rig.rendered[1][i], -0.5f) << i;
        }
        // The audible part of the fade is over within 10 ms.
        const auto at10ms = size_t(0.01 * c.rate);
        // With a silent chain the output climbs towards the dry 0.25 as the fade falls. At 10 ms,
        // frame 480 at 48 kHz, it must be within 0.0025 of it, although the fade takes some 83 ms
        // to reach exactly 0.
        EXPECT_NEAR(rig.rendered[0][at10ms], 0.25f, 0.25f * 0.01f);
    }
}

// A plate tail survives an off-and-on within one fade (nothing is reset) and
// is gone after the fade has settled off (the stages were reset).
TEST(MasterBusFade, OffAndOnWithinAFadeResetsNothing) {
    for (const bool settle : {false, true}) {
        SCOPED_TRACE(settle ? "settled off" : "back on within the fade");
        BusRig rig(48000.0f);
        MasterFXBus& b = *rig.bus;
        b.SetParameter(kFxEnable, 1.0f);
        // The bypassed delay copies its input by default, so the burst still reaches the reverb
        // unchanged.
        b.SetParameter(kDelayBypass, 1.0f);
        b.SetParameterPlain(kReverbOutputGain, 0.0f);
        b.SetParameter(kReverbWet, 1.0f);
        b.SetParameter(R(dsp::DattorroCore::kDecay), 1.0f);  // a long tail
        // A burst of 4800 frames, 0.1 s, then silence: whatever sounds after that comes from the
        // plate's memory.
        rig.source = [](uint64_t i) {
            const float x = i < 4800 ? float(std::sin(0.05 * double(i))) : 0.0f;
            return std::array<float, 2>{x, x};
        };
        rig.Init();
        rig.RunSeconds(0.2);
        b.SetParameter(kFxEnable, 0.0f);
        // RunSeconds takes a time counted from the start of the rig, not a duration. After the 0.2
        // s above, 0.205 adds 5 ms, far less than the fade of about 83 ms, while 0.4 adds 200 ms
        // and lets it settle.
        rig.RunSeconds(settle ? 0.4 : 0.205);
        b.SetParameter(kFxEnable, 1.0f);
        const size_t from = rig.rendered[0].size();
        rig.RunSeconds((settle ? 0.4 : 0.205) + 0.1);
        // The last run adds 0.1 s, 4800 frames. The first 2400 are skipped to give the fade time
        // to open again, and the peak is taken over the other 2400.
        const float tail = PeakAbs(rig.rendered[0].data() + from + 2400, rig.rendered[0].size() - from - 2400);
        if (settle)
            EXPECT_EQ(tail, 0.0f) << "the reset cleared the plate";
        else
            EXPECT_GT(tail, 1e-3f) << "the plate kept its tail";
    }
}

// ------------------------------------------------------------------ stages

// Renders layer A = x through the bus with the delay bypassed, and x through
// a plate selector run on its own (the same settings, wet amount 1, the same
// soft reset the stage gives it when it changes to send).
struct SendCase {
    float sendDb;
};

// Gives the reference E(x) for the send test: the left output of a bare reverb selector. The
// length of x must be a multiple of `block`, since whole blocks are copied in and out; the caller
// has 48000 samples and blocks of 48.
std::vector<float> DirectPlate(const std::vector<float>& x, uint32_t block, float rate) {
    MasterReverb selector("");
    selector.SetParameter(MasterReverb::kBypass, 0.0f);
    selector.Init(block, rate);
    selector.Reset(false);
    selector.SetParameterPlain(MasterReverb::kWetInternal, 1.0f);
    std::vector<float> y(x.size());
    dsp::AlignedFloatVector in(block), outL(block), outR(block);
    // The selector by itself takes 13 inputs, not the stage's 17. Entries 2 to 12 stay null, which
    // leaves the modulation inputs unconnected as in the rig.
    std::array<const float*, 13> inputs{};
    // One buffer feeds both sides, matching the test tone, which is the same left and right.
    // Comparing the left output is then enough.
    inputs[0] = in.data();
    inputs[1] = in.data();
    std::array<float*, 2> outputs = {outL.data(), outR.data()};
    for (size_t pos = 0; pos < x.size(); pos += block) {
        std::copy(x.begin() + pos, x.begin() + pos + block, in.begin());
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = 13;
        c.outputs = outputs.data();
        c.numOutputs = 2;
        c.numFrames = block;
        selector.RunBlock(c);
        std::copy(outL.begin(), outL.end(), y.begin() + pos);
    }
    return y;
}

// Send mode: y = G * (x + E(S * x)) with E running fully wet.
TEST(MasterFXWrapper, SendModeAddsTheFullyWetEffectToTheInput) {
    constexpr float kRate = 48000.0f;
    const auto tone = [](uint64_t i) {
        const float x = 0.3f * float(std::sin(2.0 * M_PI * 220.0 * double(i) / 48000.0));
        return std::array<float, 2>{x, x};
    };
    double wetDb[2] = {};
    // The same tone at S = 1 and S = 0.1: the first run is compared with the bare plate, the
    // second with the first.
    for (const float sendDb : {0.0f, -20.0f}) {
        SCOPED_TRACE(sendDb);
        BusRig rig(kRate);
        MasterFXBus& b = *rig.bus;
        b.SetParameter(kFxEnable, 1.0f);
        b.SetParameter(kDelayBypass, 1.0f);
        b.SetParameter(kReverbRoutingMode, 1.0f);
        b.SetParameterPlain(kReverbSendLevel, sendDb);
        b.SetParameterPlain(kReverbOutputGain, -6.0f);
        rig.source = tone;
        rig.Init();
        rig.RunSeconds(1.0);
        const float g = DbToGain(-6.0);
        // The second half of the one-second run, frames 24000 to 47999, is measured, once the
        // start of the tone has passed.
        const size_t from = size_t(0.5 * kRate), n = size_t(0.5 * kRate);
        std::vector<float> x(rig.rendered[0].size()), wet(n);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = tone(i)[0];
        // Solves y = G * (x + wet) for the wet part: dividing by G undoes the output gain and
        // subtracting x removes the input, which send mode passes along unscaled by the send
        // level.
        for (size_t i = 0; i < n; ++i)
            wet[i] = rig.rendered[0][from + i] / g - x[from + i];
        wetDb[sendDb == 0.0f ? 0 : 1] = RmsDb(wet);
        if (sendDb == 0.0f) {
            // Just the 0 dB run can be compared directly: there S is 1, so the plate in the bus is
            // fed the very x the bare one gets.
            const std::vector<float> e = DirectPlate(x, rig.Block(), kRate);
            float worst = 0.0f;
            for (size_t i = 0; i < n; ++i)
                worst = std::max(worst, std::fabs(rig.rendered[0][from + i] - g * (x[from + i] + e[from + i])));
            EXPECT_LT(worst, 1e-5f);
            // Keeps the comparison meaningful: with a silent plate the sample check above would
            // hold for a plain gain too.
            EXPECT_GT(RmsDb(e.data() + from, n), -40.0) << "the plate adds a wet signal";
        }
    }
    // The send level acts ahead of a linear effect, so 20 dB less send must give 20 dB less wet
    // signal. A level that also scaled x would upset the difference.
    EXPECT_NEAR(wetDb[1] - wetDb[0], -20.0, 0.05);
}

// While the selector's bypass cross-fade runs, the output moves from the
// processed level to the bypassed signal without a step at either end (the
// gain acts on the processed share only).
TEST(MasterFXWrapper, BypassCrossFadeHasNoLevelStep) {
    // With copy on, the bypassed output is the input itself at 0.5, not 0.5 times the stage's
    // gain; with copy off it is silence.
    const struct {
        const char* name;
        float routing;
        float copy;
        float bypassed;  // the settled bypass output for an input of 0.5
    } cases[] = {{"insert, copy", 0.0f, 1.0f, 0.5f}, {"send, copy", 1.0f, 1.0f, 0.5f}, {"send, silence", 1.0f, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusRig rig(48000.0f);
        MasterFXBus& b = *rig.bus;
        b.SetParameter(kFxEnable, 1.0f);
        b.SetParameter(kDelayBypass, 1.0f);
        b.SetParameter(kReverbRoutingMode, c.routing);
        b.SetParameter(R(MasterReverb::kCrossfadeOnBypass), 1.0f);
        b.SetParameter(R(MasterReverb::kCopyOnBypass), c.copy);
        rig.source = [](uint64_t) { return std::array<float, 2>{0.5f, 0.5f}; };
        rig.Init();
        rig.RunSeconds(0.5);
        const float processed = rig.rendered[0].back();
        b.SetParameter(R(MasterReverb::kBypass), 1.0f);
        // Starts at the last processed sample, so a jump on the first sample of the cross-fade is
        // caught as well.
        const size_t from = rig.rendered[0].size() - 1;
        // Time counts from the start, so this adds 0.1 s: 4800 frames, twice the 2400 of the
        // cross-fade.
        rig.RunSeconds(0.6);
        const std::vector<float>& y = rig.rendered[0];
        // A straight ramp from about 0.0315 to 0.5 over 2400 samples moves by 0.000195 a sample;
        // the limit is one and a half times that plus a rounding margin. Applying the -24 dB gain
        // to the bypassed share and dropping it at the end would jump by about 0.47.
        EXPECT_LT(MaxStep(y.data() + from, y.size() - from), std::fabs(processed - c.bypassed) / 2400.0f * 1.5f + 1e-6f);
        EXPECT_EQ(y.back(), c.bypassed);
        EXPECT_NEAR(processed, DbToGain(-24.0) * 0.5f, 0.5f * 0.02f) << "the stage's gain before the bypass";
    }
}

// ------------------------------------------------------------------ destinations

TEST(MasterBus, DestinationValuesFollowTheRunningTypes) {
    BusRig rig(48000.0f);
    MasterFXBus& b = *rig.bus;
    rig.Init();
    b.SetParameter(kDelayWet, 0.3f);
    b.SetParameter(kFxEnable, 1.0f);
    b.SetParameter(MasterDelay::kOctaverFirst + 38, 0.7f);  // octaver "PitchShift"
    b.SetParameter(MasterDelay::kDelayFirst + 1, 0.4f);     // "Feedback"
    b.SetParameter(MasterDelay::kTapeEchoFirst + 3, 0.6f);  // "Intensity"
    b.SetParameter(R(dsp::DattorroCore::kDecay), 0.8f);
    b.SetParameter(kReverbOutputGain, 0.5f);
    // One block lets the stage pass "Wet" on to "WetInternal". The later changes of type and
    // routing are read back with no block in between, so the destination values have to follow the
    // parameters at once.
    rig.Run();
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(0), 0.3f) << "\"WetInternal\" follows \"Wet\"";
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(2), 0.4f);
    // The octaver's pitch shift is already 0.7, but the digital delay is running and has nothing
    // for this destination, so it reads 0 until the type changes.
    EXPECT_EQ(b.GetDelayDestinationValue(5), 0.0f);
    EXPECT_EQ(b.GetDelayDestinationValue(9), 0.0f);
    b.SetParameter(MasterDelay::kModuleType, 0.5f);  // the octaver
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(5), 0.7f);
    b.SetParameter(MasterDelay::kModuleType, 1.0f);  // the tape echo
    // Destination 2 has moved from "Feedback" to "Intensity": one destination number stands for
    // whichever parameter plays that part in the running type.
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(2), 0.6f);
    EXPECT_EQ(b.GetDelayDestinationValue(5), 0.0f);
    b.SetParameter(kDelaySendLevel, 0.9f);
    b.SetParameter(kDelayRoutingMode, 1.0f);
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(0), 0.9f) << "send level as soon as the routing is send";
    EXPECT_FLOAT_EQ(b.GetDelayDestinationValue(8), 0.0f);

    EXPECT_FLOAT_EQ(b.GetReverbDestinationValue(1), 0.0f) << "plate \"LPBandWith\"";
    EXPECT_FLOAT_EQ(b.GetReverbDestinationValue(3), 0.8f);
    EXPECT_FLOAT_EQ(b.GetReverbDestinationValue(4), 0.5f);
    b.SetParameter(R(MasterReverb::kModuleType), 1.0f);
    EXPECT_FLOAT_EQ(b.GetReverbDestinationValue(1), 1.0f) << "convolution \"LPFFreq\"";
    // The plate still holds its decay of 0.8; the destination reads 0 because the convolution is
    // now selected.
    EXPECT_EQ(b.GetReverbDestinationValue(3), 0.0f);
    EXPECT_EQ(b.GetReverbDestinationValue(5), 0.0f);
    b.SetParameter(kReverbSendLevel, 0.2f);
    b.SetParameter(kReverbRoutingMode, 1.0f);
    EXPECT_FLOAT_EQ(b.GetReverbDestinationValue(0), 0.2f);
    rig.Run();
    // Unlike the destination values, "WetInternal" is checked after a block. It goes to 1 while
    // destination 0 keeps showing the send level of 0.2.
    EXPECT_FLOAT_EQ(b.GetParameter(R(MasterReverb::kWetInternal)), 1.0f) << "fully wet in send mode";
}

// Changing the routing from insert to send resets the running effect once;
// back to insert resets nothing.
TEST(MasterFXWrapper, InsertToSendResetsTheRunningEffectOnce) {
    BusRig rig(48000.0f);
    MasterFXBus& b = *rig.bus;
    b.SetParameter(kFxEnable, 1.0f);
    b.SetParameter(kDelayBypass, 1.0f);
    b.SetParameter(kReverbWet, 1.0f);
    b.SetParameterPlain(kReverbOutputGain, 0.0f);
    b.SetParameter(R(dsp::DattorroCore::kDecay), 1.0f);
    b.SetParameter(kReverbSendLevel, 1.0f);
    rig.source = [](uint64_t i) {
        const float x = i < 4800 ? float(std::sin(0.05 * double(i))) : 0.0f;
        return std::array<float, 2>{x, x};
    };
    rig.Init();
    rig.RunSeconds(0.2);
    // By now the input has been silent for 0.1 s and the plate is just ringing. The input stays 0,
    // so a cleared plate must give exact silence, and one remaining sample of the old tail would
    // fail the check.
    b.SetParameter(kReverbRoutingMode, 1.0f);
    size_t from = rig.rendered[0].size();
    rig.RunSeconds(0.3);
    EXPECT_EQ(PeakAbs(rig.rendered[0].data() + from, rig.rendered[0].size() - from), 0.0f)
        << "the plate starts again from silence";
    // The frame count goes on from 14400, so this is a second burst of 4800 frames, ending at
    // 19200. It fills the plate again, now in send mode.
    rig.source = [](uint64_t i) {
        const float x = i < 14400 + 4800 ? float(std::sin(0.05 * double(i))) : 0.0f;
        return std::array<float, 2>{x, x};
    };
    rig.RunSeconds(0.5);
    b.SetParameter(kReverbRoutingMode, 0.0f);
    from = rig.rendered[0].size();
    rig.RunSeconds(0.6);
    // The input has been silent since frame 19200 and the routing changed at 24000, so a level
    // above 0.001 can just be the tail that survived the change.
    EXPECT_GT(PeakAbs(rig.rendered[0].data() + from, rig.rendered[0].size() - from), 1e-3f) << "the tail goes on";
}

}  // namespace
}  // namespace Quillon::test
