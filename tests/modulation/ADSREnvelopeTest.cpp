// The envelope module and its cloners: ids and names, the knob ranges with the
// time multiplier, the natural release, the minimum attack with a delay, the
// voice-finished read-outs, per-voice key and velocity, engine-driven ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modulation/ADSREnvelope.h"
#include "tests/modulation/EnvelopeTestSupport.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using Quillon::dsp::ADSR;
using Quillon::dsp::DADSR;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::SwitchableEnvelopeCloner;
using Quillon::Processor::VoiceEnvelopeCloner;
using Quillon::test::BlockDriver;
using Quillon::test::ParameterName;

// With 48 frames at 48 kHz a block lasts exactly 1 ms, so the block counts in these tests read
// directly as milliseconds.
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr double kBlockSeconds = double(kBlock) / double(kRate);

// The knob position of a time on the x^4 knobs: min + (max - min) x^4.
float TimeKnob(float seconds, float min = 0.001f) {
    // Inverts the knob curve, so tests can ask for seconds. The attack's range starts at 0 and
    // needs min = 0; decay and release start at 1 ms. TimeKnob(0.01f, 0.0f) is 0.0005^0.25, about
    // 0.15. A time below min would take the root of a negative number and give NaN.
    return float(std::pow((double(seconds) - min) / (20.0 - min), 0.25));
}

class EnvRig {
public:
    explicit EnvRig(float rate = kRate, uint32_t block = kBlock, bool controlRate = false)
        : driver(env, rate, block, ADSREnvelope::kNumInputs, ADSREnvelope::kNumOutputs) {
        // Set in both cases, so a test never depends on the parameter's default. At audio rate the
        // whole block is filled; at control rate only sample 0 is.
        env.SetParameter(ADSREnvelope::kCtrlRate, controlRate ? 1.0f : 0.0f);
    }
    void Gate(bool on) { env.SetGate(on); }
    const float* Block(uint32_t frames = 0) { return driver.Render(frames); }
    void Blocks(int n) {
        for (int b = 0; b < n; ++b)
            Block();
    }
    int32_t Stage() { return env.Envelope().GetStage(); }
    // Blocks spent in `stage` from now on (at most `limit`).
    int64_t BlocksIn(int32_t stage, int64_t limit) {
        // The stage is read before each render, so the block in which the stage changes is counted
        // too. The result is 0 if the envelope is not in the stage at the call, and equal to the
        // limit if the stage may still be running.
        int64_t n = 0;
        while (n < limit && Stage() == stage) {
            Block();
            ++n;
        }
        return n;
    }
    // Reads what the child envelope holds now. The module passes its times on while it renders, so
    // a knob change shows here only after a block.
    float ChildSeconds(uint32_t id) { return env.Envelope().GetParameterValue(id); }

    // Must stay declared before the driver: members are built in declaration order, and the
    // driver's constructor is given this object.
    ADSREnvelope env;
    BlockDriver driver;
};

// ------------------------------------------------------------- layout

TEST(ADSREnvelope, IdsNamesAndDefaults) {
    ADSREnvelope env;
    // Ids 0 to 24 are the child envelope's parameters, with the ADSR_ prefix, and 25 to 36 are the
    // module's own. A parameter added to the child would shift all of the module's ids, which the
    // table below would show.
    ASSERT_EQ(env.GetNumParameters(), 37u);
    const std::pair<uint32_t, const char*> names[] = {{0, "ADSR_Attack"},         {6, "ADSR_ReleaseCurve"},
                                                      {10, "ADSR_GateIn"},        {12, "ADSR_OutState"},
                                                      {14, "ADSR_DADSRGate"},     {15, "ADSR_DelayTime"},
                                                      {21, "ADSR_VelocityValue"}, {24, "ADSR_ConfRetrigBehavior"},
                                                      {25, "DelayTime"},          {26, "Attack"},
                                                      {29, "NaturalRelease"},     {31, "TimeMultiplier"},
                                                      {32, "CtrlRate"},           {33, "GateIn"},
                                                      {34, "OutState"},           {35, "OutStatePhase"},
                                                      {36, "MinAttackWithDelay"}};
    for (const auto& [id, name] : names)
        EXPECT_EQ(ParameterName(env, id), name) << "id " << id;
    EXPECT_EQ(env.GetNumInputs(), 13u);
    EXPECT_EQ(env.GetNumOutputs(), 2u);

    struct Default {
        uint32_t id;
        float plain;
    };
    const Default defaults[] = {{DADSR::kAttack, 0.0f},
                                {DADSR::kDecay, 0.001f},
                                {DADSR::kRelease, 0.001f},
                                {DADSR::kAttackCurve, 0.0f},
                                {DADSR::kDecayCurve, 0.0f},
                                {DADSR::kReleaseCurve, -5.0f},
                                {DADSR::kHardRetrig, 1.0f},
                                {DADSR::kScale, 1.0f},
                                {DADSR::kDelayTime, 0.0f},
                                {ADSREnvelope::kDecay, 0.001f},
                                {ADSREnvelope::kTimeMultiplier, 1.0f},
                                {ADSREnvelope::kMinAttackWithDelay, 0.0f}};
    // Defaults are compared as plain values through the record, while GetParameter gives the knob
    // position between 0 and 1.
    for (const Default& d : defaults)
        EXPECT_NEAR(env.GetParameterRecord(d.id)->GetValue(), d.plain, 1e-6f) << ParameterName(env, d.id);
    // The multiplier's 1 sits at the knob's centre.
    EXPECT_FLOAT_EQ(env.GetParameter(ADSREnvelope::kTimeMultiplier), 0.5f);
}

TEST(EnvelopeCloners, NamesChannelsAndIdRange) {
    VoiceEnvelopeCloner voice("Synth1_VCAEnv");
    SwitchableEnvelopeCloner filter("LayerA_Filter_Env");
    EXPECT_EQ(ParameterName(voice, 0), "Synth1_VCAEnv_ADSR_Attack");
    EXPECT_EQ(ParameterName(voice, 33), "Synth1_VCAEnv_GateIn");
    EXPECT_EQ(ParameterName(filter, 36), "LayerA_Filter_Env_MinAttackWithDelay");
    // Sixteen clones with 13 inputs and 2 outputs each give 208 and 32. The switchable cloner has
    // a seventeenth group for its shared mode, hence 221 and 34.
    EXPECT_EQ(voice.GetNumInputs(), 208u);
    EXPECT_EQ(voice.GetNumOutputs(), 32u);
    EXPECT_EQ(filter.GetNumInputs(), 221u);
    EXPECT_EQ(filter.GetNumOutputs(), 34u);
    // The cloner exposes the id range of a single envelope, 0 to 36, and not one range per clone.
    // Ids past it are refused, and an accepted write must reach the last clone, 15, as well.
    EXPECT_FALSE(voice.SetParameter(37, 1.0f));
    EXPECT_FALSE(voice.SetParameterPlain(40, 1.0f));
    EXPECT_TRUE(voice.SetParameter(36, 1.0f));
    EXPECT_FLOAT_EQ(voice.GetClone(15).GetParameter(36), 1.0f);
}

// ------------------------------------------------------------- knob ranges

struct TimeCase {
    const char* name;
    // The positions 0, 0.5 and 1 give the factors 0.1, 1 and 10, so a full 20 s knob becomes 2, 20
    // or 200 s.
    float multiplierKnob;
    float knob;  // attack, decay and release knob
    // 0 takes the release time from the release knob, 1 from the natural release knob.
    uint32_t releaseMode;
    double attack, decay, release;  // seconds the child gets
};

class KnobTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(KnobTimes, GiveTheChildTheseSeconds) {
    const TimeCase& c = GetParam();
    EnvRig rig;
    rig.env.SetParameter(ADSREnvelope::kTimeMultiplier, c.multiplierKnob);
    rig.env.SetParameter(ADSREnvelope::kAttack, c.knob);
    rig.env.SetParameter(ADSREnvelope::kDecay, c.knob);
    rig.env.SetParameter(ADSREnvelope::kRelease, c.knob);
    // Both release knobs get the same position, so the rows with either release mode can share one
    // table column.
    rig.env.SetParameter(ADSREnvelope::kNaturalRelease, c.knob);
    rig.env.SetParameterPlain(ADSREnvelope::kReleaseMode, float(c.releaseMode));
    rig.Block();
    // The tolerance is relative, so an expected attack of 0 leaves no tolerance at all and the
    // child must get exactly 0. In the half knob row 0.5^4 is 0.0625, which makes the attack 1.25
    // s.
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), c.attack, c.attack * 1e-5);
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kDecay), c.decay, c.decay * 1e-5);
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kRelease), c.release, c.release * 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Table, KnobTimes,
                         ::testing::Values(TimeCase{"multiplier_min", 0.0f, 1.0f, 0, 2.0, 2.0, 2.0},
                                           TimeCase{"multiplier_centre", 0.5f, 1.0f, 0, 20.0, 20.0, 20.0},
                                           TimeCase{"multiplier_max", 1.0f, 1.0f, 0, 200.0, 200.0, 200.0},
                                           // The natural release is capped at 20 s after the multiplier.
                                           TimeCase{"natural_release_max", 1.0f, 1.0f, 1, 200.0, 200.0, 20.0},
                                           TimeCase{"natural_release_min", 0.0f, 1.0f, 1, 2.0, 2.0, 2.0},
                                           // Decay and release never go below 1 ms, the attack may be 0.
                                           TimeCase{"shortest_times_min_multiplier", 0.0f, 0.0f, 0, 0.0, 0.001, 0.001},
                                           TimeCase{"shortest_natural_release", 0.0f, 0.0f, 1, 0.0, 0.001, 0.001},
                                           TimeCase{"half_knob", 0.5f, 0.5f, 0, 20.0 * 0.0625, 0.001 + 19.999 * 0.0625,
                                                    0.001 + 19.999 * 0.0625}),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// The multiplier at 0, 0.5 and 1 changes how long a 20 s attack really takes.
TEST(ADSREnvelope, TimeMultiplierStretchesTheRenderedAttack) {
    const std::pair<float, double> cases[] = {{0.0f, 2.0}, {0.5f, 20.0}, {1.0f, 200.0}};
    for (const auto& [knob, seconds] : cases) {
        SCOPED_TRACE(knob);
        EnvRig rig;
        rig.env.SetParameter(ADSREnvelope::kTimeMultiplier, knob);
        rig.env.SetParameter(ADSREnvelope::kAttack, 1.0f);
        rig.Gate(true);
        rig.Block();
        // The margin of ten blocks only stops an endless loop. An attack that never ended would be
        // counted as at least ten blocks too long and fail the check below, which allows one.
        const auto limit = int64_t(seconds / kBlockSeconds) + 10;
        // The block that took the gate was rendered before the count began and already belongs to
        // the attack, hence the added 1.
        const int64_t blocks = rig.BlocksIn(ADSR::kAttackStage, limit) + 1;
        EXPECT_NEAR(double(blocks) * kBlockSeconds, seconds, kBlockSeconds);
        EXPECT_EQ(rig.Stage(), ADSR::kDecayStage);
    }
}

TEST(ADSREnvelope, MinimumAttackAppliesOnlyWithADelay) {
    for (const bool delayed : {false, true}) {
        SCOPED_TRACE(delayed ? "delayed" : "no delay");
        EnvRig rig;
        rig.env.SetParameter(ADSREnvelope::kAttack, 0.0f);
        rig.env.SetParameter(ADSREnvelope::kMinAttackWithDelay, 1.0f);  // 10 ms
        rig.env.SetParameter(ADSREnvelope::kDelayTime, delayed ? 0.1f : 0.0f);
        rig.Gate(true);
        rig.Block();
        // The attack knob is at 0 in both passes, so the 10 ms can only come from the minimum.
        EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), delayed ? 0.01f : 0.0f, 1e-7f);
        if (delayed) {
            // Through the delay (the knob 0.1 gives 4 (e^0.4 - 1) / (e^4 - 1) s).
            const double delay = 4.0 * std::expm1(0.4) / std::expm1(4.0);
            // The gate's block was block 0; the attack starts in block ceil(...).
            const int64_t attackBlock = rig.BlocksIn(ADSR::kIdle, 1000);
            // The stage reads idle while the delay runs. The delay here is about 36.7 ms, or 1762
            // frames, which ends inside block 36 (frames 1728 to 1775). The attack therefore waits
            // for the next block boundary and starts in block 37.
            EXPECT_EQ(attackBlock, int64_t(std::ceil(delay * kRate / kBlock)));
            // The block that ended the idle count was already the attack's first, so it is added
            // back.
            const int64_t attack = rig.BlocksIn(ADSR::kAttackStage, 1000) + 1;
            EXPECT_NEAR(double(attack), 10.0, 1.0);  // 10 ms
        } else {
            // A zero attack takes one sample, so 47 samples of this block go to the default 1 ms
            // decay of 48 samples, which is still running when the block ends.
            EXPECT_EQ(rig.Stage(), ADSR::kDecayStage);
        }
    }
}

// A soft reset (as after a preset load) keeps the knob's minimum attack.
TEST(ADSREnvelope, MinimumAttackSurvivesASoftReset) {
    EnvRig rig;
    rig.env.SetParameter(ADSREnvelope::kAttack, 0.0f);
    rig.env.SetParameter(ADSREnvelope::kMinAttackWithDelay, 1.0f);  // 10 ms
    rig.env.SetParameter(ADSREnvelope::kDelayTime, 0.1f);
    // Rendering first lets the module pass its times to the child, so the reset meets an envelope
    // that is already set up. The gate comes only after the reset, and the minimum must be in
    // force for that note.
    rig.Blocks(2);
    rig.env.Reset(false);
    rig.Gate(true);
    rig.Block();
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), 0.01f, 1e-7f);
}

// ------------------------------------------------------------- read-outs

TEST(ADSREnvelope, OutStateFollowsTheStagesAndFinishesAfterTheRelease) {
    EnvRig rig;
    // Attack and decay of 10 ms and a release of 20 ms bring every stage into the 200 blocks of
    // the loop, with idle time left at the end.
    rig.env.SetParameter(ADSREnvelope::kAttack, TimeKnob(0.01f, 0.0f));
    rig.env.SetParameter(ADSREnvelope::kDecay, TimeKnob(0.01f));
    rig.env.SetParameter(DADSR::kSustain, 0.5f);
    rig.env.SetParameter(ADSREnvelope::kRelease, TimeKnob(0.02f));
    rig.Block();
    EXPECT_EQ(rig.env.GetParameter(ADSREnvelope::kOutState), 0.0f);
    EXPECT_TRUE(rig.env.IsFinished());  // never gated
    rig.Gate(true);
    std::set<float> seen;
    bool releasing = false;
    for (int b = 0; b < 200; ++b) {
        const float* out = rig.Block();
        EXPECT_EQ(rig.driver.Output(1)[0], out[0]);  // the block's source value
        const float state = rig.env.GetParameter(ADSREnvelope::kOutState);
        seen.insert(state);
        // The stage number is scaled to 0 to 1: idle 0, attack 0.25, decay 0.5, sustain 0.75,
        // release 1. These quarters are exact in a float, so the set of seen values can be
        // compared for equality later.
        EXPECT_FLOAT_EQ(state, float(rig.Stage()) / 4.0f);
        EXPECT_FLOAT_EQ(rig.env.GetParameter(ADSREnvelope::kOutStatePhase),
                        float(std::clamp(rig.env.Envelope().GetPhase(), 0.0, 1.0)));
        // The sustain is reached after about 20 blocks; waiting until after block 50 holds it for
        // a while, so its state is certain to be recorded before the release.
        if (!releasing && rig.Stage() == ADSR::kSustainStage && b > 50) {
            rig.Gate(false);
            releasing = true;
        }
        // The state was read before the gate fell, so in that iteration it is still 0.75 and the
        // voice must not count as finished. It finishes only once the release has run out into
        // idle.
        EXPECT_EQ(rig.env.IsFinished(), releasing && state == 0.0f);
    }
    EXPECT_EQ(seen, (std::set<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_TRUE(rig.env.IsFinished());
}

// A voice released during its envelope's delay finishes instead of hanging,
// also when the voice was retriggered while it sustained.
TEST(ADSREnvelope, AVoiceReleasedDuringTheDelayFinishes) {
    EnvRig rig;
    rig.env.SetParameter(DADSR::kSustain, 0.7f);
    rig.Gate(true);
    // 20 ms is ample for the zero attack and the default 1 ms decay to reach the sustain.
    rig.Blocks(20);
    ASSERT_EQ(rig.Stage(), ADSR::kSustainStage);
    // The knob position 0.5 gives a delay of about 0.48 s, so the three blocks rendered below stay
    // well inside it. It is set after the first note so that this note starts without waiting.
    rig.env.SetParameter(ADSREnvelope::kDelayTime, 0.5f);
    // No block may be rendered between these two calls. The gate is high again by the next block,
    // so the module must notice the fall and rise by itself.
    rig.Gate(false);
    rig.Gate(true);  // retrigger: waits for the delay
    rig.Blocks(3);
    EXPECT_FALSE(rig.env.IsFinished());
    rig.Gate(false);
    // A single block has to be enough: the voice ends at once and does not wait for the rest of
    // the delay.
    rig.Block();
    EXPECT_TRUE(rig.env.IsFinished());
}

TEST(ADSREnvelope, ControlRateWritesSampleZeroAndItsCopy) {
    EnvRig rig(kRate, kBlock, true);
    rig.env.SetParameter(DADSR::kSustain, 0.6f);
    rig.Gate(true);
    rig.Blocks(50);
    const float* out = rig.Block();
    EXPECT_NEAR(out[0], 0.6f, 1e-4f);
    EXPECT_EQ(rig.driver.Output(1)[0], out[0]);
    // At control rate the other samples keep the driver's filler value, so whatever reads this
    // output may use sample 0 only.
    for (uint32_t i = 1; i < kBlock; ++i)
        ASSERT_EQ(out[i], BlockDriver::kUntouched);
}

// The time multiplier's modulation input (12) scales every time; the child's
// times are rewritten every block, whatever was written to them.
TEST(ADSREnvelope, TimeModulationAndEngineWrittenTimes) {
    EnvRig rig;
    rig.env.SetParameter(ADSREnvelope::kAttack, 1.0f);               // 20 s
    rig.driver.Modulate(ADSREnvelope::kTimeMultiplierInput, 0.25f);  // knob 0.75: 5.5
    // Writes straight to the child's parameter, past the module's own attack knob; the next block
    // must replace the 3 s.
    rig.env.SetParameterPlain(DADSR::kAttack, 3.0f);
    rig.Block();
    // Knob 0.5 plus modulation 0.25 is 0.75, halfway between the factors 1 and 10, so 5.5. The
    // attack becomes 110 s: unlike the natural release it is not held to 20 s.
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), 20.0f * 5.5f, 1e-3f);
    rig.driver.ClearInput(ADSREnvelope::kTimeMultiplierInput);
    rig.Block();
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), 20.0f, 1e-4f);
    // With nothing moving the times are not recomputed, yet a write to the
    // child is still put back.
    rig.env.SetParameterPlain(DADSR::kAttack, 3.0f);
    rig.env.SetParameterPlain(DADSR::kRelease, 3.0f);
    rig.Block();
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kAttack), 20.0f, 1e-4f);
    // The release knob was never moved, so the value put back is its 1 ms minimum.
    EXPECT_NEAR(rig.ChildSeconds(DADSR::kRelease), 0.001f, 1e-6f);
}

// ------------------------------------------------------------- clones

class ClonerRig {
public:
    static constexpr uint32_t kIn = 208, kOut = 32;
    ClonerRig() : cloner(std::make_unique<VoiceEnvelopeCloner>("Synth1_VCAEnv")) {
        storage.resize(kOut);
        for (uint32_t k = 0; k < kOut; ++k) {
            // The output pointers refer into these buffers, so a buffer must have its final size
            // before its address is taken and must not be resized later.
            storage[k].assign(kBlock, 0.0f);
            outputs[k] = storage[k].data();
        }
        // Init takes the block size first and the rate second, the reverse of the order in EnvRig.
        cloner->Init(kBlock, kRate);
        cloner->SetParameter(ADSREnvelope::kCtrlRate, 0.0f);
    }
    void Block() {
        Quillon::dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = kIn;
        c.outputs = outputs.data();
        c.numOutputs = kOut;
        c.numFrames = kBlock;
        cloner->RunBlock(c);
    }
    std::unique_ptr<VoiceEnvelopeCloner> cloner;
    // All entries stay null, so no modulation is supplied and the times come from the knobs, the
    // key and the velocity.
    std::array<const float*, kIn> inputs{};
    std::array<float*, kOut> outputs{};
    std::vector<Quillon::dsp::AlignedFloatVector> storage;
};

// Keyboard and velocity are the voice's own: a note started on one clone
// changes that clone's times only.
TEST(EnvelopeCloners, KeyAndVelocityArePerVoice) {
    ClonerRig rig;
    auto& c = *rig.cloner;
    c.SetParameter(ADSREnvelope::kDecay, TimeKnob(1.0f));
    c.SetParameter(DADSR::kKeyboardOn, 1.0f);
    c.SetParameterPlain(DADSR::kKeyboardTimeAmount, 1.0f);
    c.SetParameter(DADSR::kVelocityOn, 1.0f);
    c.SetParameterPlain(DADSR::kVelocityScaleAmount, 1.0f);
    // Velocity may change the level only. With a time amount above 0, the velocity of 32 on clone
    // 5 could move its decay away from the 1 s checked below.
    c.SetParameterPlain(DADSR::kVelocityTimeAmount, 0.0f);
    // With the sustain at 0 the decay runs through the full level range, and its length is
    // measured by counting blocks in that stage.
    c.SetParameter(DADSR::kSustain, 0.0f);
    // Note and velocity go to the single clone before its gate rises, so they are in place when
    // the envelope starts.
    c.GetClone(3).StartVoice(96.0f, 127.0f);
    c.GetClone(5).StartVoice(60.0f, 32.0f);
    c.GetClone(3).SetGate(true);
    c.GetClone(5).SetGate(true);
    int decayBlocks[16] = {};
    // Three seconds, well past the 1 s decay, so the count ends with the stage and not with the
    // loop.
    for (int b = 0; b < 3000; ++b) {
        rig.Block();
        for (uint32_t v : {3u, 5u})
            if (c.GetClone(v).Envelope().GetStage() == ADSR::kDecayStage)
                ++decayBlocks[v];
    }
    // Note 96 with the full keyboard amount: the shortest decay; note 60: 1 s.
    EXPECT_LE(decayBlocks[3], 1);
    // Note 60 leaves the time unchanged even at the full keyboard amount: 1 s is 1000 blocks of 1
    // ms.
    EXPECT_NEAR(decayBlocks[5], 1000, 2);
    EXPECT_NEAR(c.GetClone(5).Envelope().GetLevelScale(), 32.0f / 127.0f, 1e-6f);
    EXPECT_NEAR(c.GetClone(3).Envelope().GetLevelScale(), 1.0f, 1e-6f);
    // The other clones and the cloner's own records kept their values.
    EXPECT_EQ(c.GetClone(4).Envelope().GetParameterValue(DADSR::kKeyboardNote), 0.0f);
    EXPECT_EQ(c.GetParameterRecord(DADSR::kKeyboardNote)->GetValue(), 0.0f);
    EXPECT_TRUE(c.GetClone(4).IsFinished());
}

TEST(EnvelopeCloners, SharedFilterEnvelopeRunsCloneZeroOnGroupSixteen) {
    SwitchableEnvelopeCloner cloner("LayerA_Filter_Env");
    cloner.Init(kBlock, kRate);
    cloner.SetParameter(ADSREnvelope::kCtrlRate, 1.0f);
    cloner.SetParameter(DADSR::kSustain, 0.5f);
    // In the shared mode one envelope serves all voices: clone 0 runs and writes to the
    // seventeenth output group.
    cloner.SetPoly(false);
    cloner.GetClone(0).SetGate(true);
    // Clone 1 is gated as well, so its idle stage further down shows that it was not run, not
    // merely that it had no note.
    cloner.GetClone(1).SetGate(true);
    // The buffers start at 0, so an output that nothing writes to can be recognised by a first
    // sample of 0.
    std::vector<Quillon::dsp::AlignedFloatVector> storage(34, Quillon::dsp::AlignedFloatVector(kBlock, 0.0f));
    std::array<float*, 34> outputs{};
    for (uint32_t k = 0; k < 34; ++k)
        outputs[k] = storage[k].data();
    std::array<const float*, 221> inputs{};
    Quillon::dsp::ProcessContext c;
    c.inputs = inputs.data();
    c.numInputs = 221;
    c.outputs = outputs.data();
    c.numOutputs = 34;
    c.numFrames = kBlock;
    for (int b = 0; b < 100; ++b)
        cloner.RunBlock(c);
    // Group 16 begins at output 16 * 2 = 32, with the copy at 33. Control rate fills sample 0
    // only, so that is the sample to read.
    EXPECT_NEAR(storage[32][0], 0.5f, 1e-3f);
    EXPECT_EQ(storage[33][0], storage[32][0]);
    // Outputs 0 and 2 are the first outputs of groups 0 and 1. Both must stay empty, even though
    // clone 0 is the one that runs.
    EXPECT_EQ(storage[0][0], 0.0f);
    EXPECT_EQ(storage[2][0], 0.0f);
    EXPECT_EQ(cloner.GetClone(1).Envelope().GetStage(), ADSR::kIdle);  // not run
    // Parameter changes still reach every clone.
    cloner.SetParameter(DADSR::kSustain, 0.25f);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_FLOAT_EQ(cloner.GetClone(k).GetParameter(DADSR::kSustain), 0.25f);
}

// ------------------------------------------------------------- engine-driven ids

TEST(ADSREnvelope, EngineDrivenIdsAreTheGateTheReadOutsAndThePerVoiceValues) {
    ADSREnvelope env;
    std::set<std::string> driven;
    // Walks the whole id range and collects names, so a mismatch prints readable names and an id
    // that is wrongly included shows up too.
    for (uint32_t id = 0; id < ADSREnvelope::kNumParams; ++id)
        if (ADSREnvelope::IsEngineDrivenParameter(id))
            driven.insert(ParameterName(env, id));
    // The child's attack, decay and release belong here because the module rewrites them every
    // block, so a value set from outside would not last. The sustain is missing because the module
    // leaves it to whoever sets it.
    const std::set<std::string> expected = {"ADSR_Attack",        "ADSR_Decay",       "ADSR_Release",
                                            "ADSR_GateIn",        "ADSR_ControlRate", "ADSR_OutState",
                                            "ADSR_OutStatePhase", "ADSR_DADSRGate",   "ADSR_KeyboardNote",
                                            "ADSR_VelocityValue", "CtrlRate",         "GateIn",
                                            "OutState",           "OutStatePhase"};
    EXPECT_EQ(driven, expected);
    EXPECT_FALSE(ADSREnvelope::IsEngineDrivenParameter(ADSREnvelope::kNumParams));
}

}  // namespace
