// Synth part engine: ids and forwarding to the 16 voices, the layer tuning,
// voice starts (started list, legato, round robin, granular note data), the
// voice frequency reaching every engine (and the pitch heard after an engine
// switch), the render list and its silence, preset loading, IsStereo per
// engine type, the editor's feedback values, and the shared unit harness.
#include "synth/SynthEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "samples/SmartSampleData.h"
#include "synth/WavetableLoader.h"
#include "tests/dsp/framework/FrameworkTestSupport.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::Processor {
namespace {

using EV = EngineVariant;
using VA = dsp::VA3Osc;
using WT = dsp::WTOsc;
using Granular = dsp::SampleGranularOsc;
using Harmonic = dsp::HarmonicOsc;
using test::NameOf;

// First id of each engine's block in a voice's flat parameter space; adding an engine's local id
// gives the id the part understands. Virtual analog takes 0 to 49, wavetable 50 to 94 and granular
// 95 to 263, so local id 49 of the harmonic engine is 264 + 49 = 313. Growing one engine's
// parameter list shifts the bases after it.
constexpr uint32_t kVa = 0, kWt = 50, kGr = 95, kHa = 264;

// A synth engine with its 1808 (null) inputs and 32 outputs, rendered the
// way the part wrapper renders it: UpdateVoices, then ProcessVoices.
struct EngineRig {
    // Every input stays null unless a test sets one. The output buffers get their final size here,
    // before their addresses are taken.
    explicit EngineRig(float rate = 48000.0f, uint32_t block = 48)
        : rate(rate), block(block), engine(std::make_unique<SynthEngine>("")), inputs(SynthEngine::kNumInputs, nullptr),
          out(SynthEngine::kNumOutputs, std::vector<float>(block, 0.0f)) {
        // The raw pointers reach into the vectors of `out`, so these may be refilled but not
        // resized afterwards.
        for (uint32_t c = 0; c < out.size(); ++c)
            outPtr[c] = out[c].data();
        engine->Init(block, rate);
    }
    // `outputs` lets a test announce fewer channels than the buffers have, to try the engine's
    // check of the channel counts.
    dsp::ProcessContext Context(uint32_t outputs = SynthEngine::kNumOutputs) {
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = uint32_t(inputs.size());
        c.outputs = outPtr.data();
        c.numOutputs = outputs;
        c.numFrames = block;
        return c;
    }
    // One block for `voices`; every output starts the block at -9 so that
    // silence written by the engine shows.
    void Run(std::vector<uint32_t> voices) {
        for (auto& o : out)
            std::fill(o.begin(), o.end(), -9.0f);
        // Both calls share one context. UpdateVoices has to come first: ProcessVoices takes no
        // list of its own and renders what the update prepared.
        const dsp::ProcessContext c = Context();
        engine->UpdateVoices(c, voices);
        engine->ProcessVoices(c);
        // Voice v writes outputs 2v and 2v + 1, so voice 1 is recorded from out[2]. Only the first
        // of the pair is kept. Blocks are appended for unlisted voices too, as -9, which keeps all
        // recordings equally long.
        for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
            left[v].insert(left[v].end(), out[2 * v].begin(), out[2 * v].end());
    }
    // Neutral tuning, so that a voice sounds at exactly the frequency it is given. Coarse and
    // layer tuning run from -24 to 24, which makes 0.5 their zero; the layer tuning starts at -24
    // and would otherwise pull every voice far down.
    void SineVoices(float hz) {
        SynthEngine& e = *engine;
        e.SetParameter(EV::kCoarse, 0.5f);
        e.SetParameter(EV::kFine, 0.5f);
        e.SetParameter(EV::kKeyTrack, 1.0f);
        e.SetParameter(SynthEngine::kLayerTuning, 0.5f);
        e.SetParameter(kVa + VA::kOsc1Range, 0.5f);
        for (uint32_t v = 0; v < SynthEngine::kNumVoices; ++v)
            e.SetVoiceFrequency(v, hz);
    }
    // Reads the plain value held by one voice, not the part's copy. The result stays -1 when
    // nothing is written, which matches none of the values expected here.
    float Plain(uint32_t voice, uint32_t id) {
        float x = -1.0f;
        engine->GetVoice(voice).GetParameterValue(id, &x);
        return x;
    }

    float rate;
    uint32_t block;
    std::unique_ptr<SynthEngine> engine;
    std::vector<const float*> inputs;
    std::vector<std::vector<float>> out;
    std::array<float*, SynthEngine::kNumOutputs> outPtr{};
    // The first output of each voice over all blocks run so far; a test clears an entry to start
    // measuring at a certain block.
    std::array<std::vector<float>, SynthEngine::kNumVoices> left;
};

TEST(SynthEngine, IdsNamesAndChannels) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    // With 344 parameters the last id is 343; id 344 below checks that a lookup just past the end
    // gives an empty name.
    EXPECT_EQ(e.GetNumParameters(), 344u);
    EXPECT_EQ(e.GetNumInputs(), 1808u);
    EXPECT_EQ(e.GetNumOutputs(), 32u);
    EXPECT_EQ(NameOf(e, 0), "Engine_VA3Osc_Unison_Mode");
    EXPECT_EQ(NameOf(e, 319), "Engine_ModuleType");
    EXPECT_EQ(NameOf(e, 341), "Engine_SampleGranularOsc_SizeMode_Internal");
    EXPECT_EQ(NameOf(e, 342), "EnginePresetLoading");
    EXPECT_EQ(NameOf(e, 343), "LayerTuning");
    EXPECT_EQ(NameOf(e, 344), "");
    // A non-empty name is put before every parameter name with an underscore; the empty name of
    // the rig leaves out the underscore as well.
    SynthEngine named("Synth1");
    EXPECT_EQ(NameOf(named, 0), "Synth1_Engine_VA3Osc_Unison_Mode");
    EXPECT_EQ(NameOf(named, 343), "Synth1_LayerTuning");
    // "LayerTuning": linear -24..24, at its bottom.
    EXPECT_EQ(e.GetParameterRecord(343)->NormalizedToPlain(1.0f), 24.0f);
    EXPECT_EQ(e.GetParameterRecord(343)->GetValue(), -24.0f);
    EXPECT_EQ(e.GetParameterRecord(342)->NormalizedToPlain(1.0f), 1.0f);
}

TEST(SynthEngine, ValuesReachEveryVoice) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    // One value goes in normalised and one plain, so both ways of setting are seen to reach the
    // voices.
    EXPECT_TRUE(e.SetParameter(kWt + WT::kFrameIndex, 0.25f));
    EXPECT_TRUE(e.SetParameterPlain(EV::kCoarse, 7.0f));
    for (uint32_t v = 0; v < 16; ++v) {
        EXPECT_EQ(e.GetVoice(v).GetParameter(kWt + WT::kFrameIndex), 0.25f) << v;
        EXPECT_EQ(rig.Plain(v, EV::kCoarse), 7.0f) << v;
    }
    EXPECT_EQ(e.GetParameter(kWt + WT::kFrameIndex), 0.25f);
    // Plain 7 on the -24 to 24 range is (7 + 24) / 48 = 31/48 normalised.
    EXPECT_FLOAT_EQ(e.GetParameter(EV::kCoarse), 31.0f / 48.0f);
    // Reading an id past the last parameter gives 0.
    EXPECT_EQ(e.GetParameter(344), 0.0f);
}

// A tuning control set on the part reaches the four engines of every voice,
// and reading those engine parameters on the part returns what they hold.
TEST(SynthEngine, LinkedEngineParametersReadWhatTheEnginesHold) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    // Each row holds one of the variant's own controls and the parameter it drives in each of the
    // four engines, written as engine base plus local id. Fine tuning, for example, drives 12, 62,
    // 123 and 309.
    const std::pair<uint32_t, std::array<uint32_t, 4>> links[] = {
        {EV::kMasterTuneFactor, {kVa + 45, kWt + 36, kGr + 137, kHa + 49}},
        {EV::kFine, {kVa + 12, kWt + 12, kGr + 28, kHa + 45}},
        {EV::kKeyTrack, {kVa + 46, kWt + 37, kGr + 164, kHa + 48}},
        {EV::kScale, {kVa + 11, kWt + 11, kGr + 27, kHa + 47}},
    };
    for (const auto& [own, targets] : links) {
        e.SetParameter(own, 0.3f);
        for (const uint32_t t : targets) {
            EXPECT_FLOAT_EQ(e.GetParameter(t), 0.3f) << NameOf(e, t);
            // Voice 11 stands for the voices other than the first, so a link that works on voice 0
            // alone does not pass.
            EXPECT_FLOAT_EQ(e.GetVoice(11).GetParameter(t), 0.3f) << NameOf(e, t);
        }
        // The second pass uses the plain setter. Taking the plain value from the control's own
        // record keeps the test independent of each control's range, and 0.75 differs from 0.3 so
        // that a value left from the first pass cannot satisfy it.
        e.SetParameterPlain(own, e.GetParameterRecord(own)->NormalizedToPlain(0.75f));
        for (const uint32_t t : targets)
            EXPECT_FLOAT_EQ(e.GetParameter(t), 0.75f) << NameOf(e, t);
    }
}

TEST(SynthEngine, LayerTuningReachesEveryVoiceAtTheNextUpdate) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    e.SetParameterPlain(SynthEngine::kLayerTuning, 12.0f);
    // An empty list is enough: the update hands the layer tuning to all 16 voices, whether or not
    // they are listed or started.
    rig.Run({});
    for (uint32_t v = 0; v < 16; ++v)
        EXPECT_EQ(rig.Plain(v, EV::kLayerTuning), 12.0f) << v;
    // And into the coarse sum of the voice that renders next.
    e.SetParameterPlain(EV::kCoarse, 5.0f);
    // The sum is only checked on a voice that renders, so voice 2 has to be started as well as
    // listed. Coarse 5 plus layer 12 gives 17, and that sum is what the oscillator receives.
    e.StartVoice(2, 60, 100, false);
    rig.Run({2});
    EXPECT_EQ(rig.Plain(2, EV::kCoarseInternal), 17.0f);
    EXPECT_NEAR(rig.Plain(2, kVa + VA::kCoarseTune), 17.0f, 1e-4f);
}

TEST(SynthEngine, StartedVoicesAndLegato) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    e.StartVoice(3, 60, 100, true);  // legato on a voice never started: not entered
    EXPECT_TRUE(e.GetStartedVoices().empty());
    e.StartVoice(5, 60, 100, false);
    e.StartVoice(3, 62, 90, false);
    e.StartVoice(5, 64, 80, false);  // again: kept once, in its first place
    e.StartVoice(5, 65, 80, true);
    // Order matters in this comparison: voice 5 was entered first and keeps that place through its
    // second start and its legato start.
    EXPECT_EQ(std::vector<uint32_t>(e.GetStartedVoices().begin(), e.GetStartedVoices().end()),
              (std::vector<uint32_t>{5, 3}));
    e.EndVoice(9);  // not started: nothing
    e.EndVoice(5);
    EXPECT_EQ(std::vector<uint32_t>(e.GetStartedVoices().begin(), e.GetStartedVoices().end()),
              (std::vector<uint32_t>{3}));
    // The granular engine of the voice gets note and velocity, legato too.
    Granular& g = e.GetVoice(5).GetGranular();
    // Note 65 and velocity 80 come from the last, legato start of voice 5. Ending the voice took
    // it off the started list but left its note data in place.
    EXPECT_EQ(g.GetParameterRecord(Granular::kMidiNote)->GetValue(), 65.0f);
    EXPECT_EQ(g.GetParameterRecord(Granular::kVelocity)->GetValue(), 80.0f);
    e.StartVoice(99, 60, 100, false);  // out of range: ignored
}

// A short constant sample. Its content is irrelevant to the round robin, which only asks whether a
// slot is loaded.
std::shared_ptr<dsp::SmartSampleData> MonoSample() {
    dsp::SmartSampleData::Channel c(64, 0.5f);
    return std::make_shared<dsp::SmartSampleData>(std::move(c), dsp::SmartSampleData::Instrument{}, 48000.0f);
}

TEST(SynthEngine, RoundRobinCountsStartsOverTheLoadedSlots) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    // No slot loaded: every index 0.
    for (const uint32_t v : {3u, 5u, 3u}) {
        e.StartVoice(v, 60, 100, false);
        EXPECT_EQ(e.GetVoice(v).GetGranular().GetParameterRecord(Granular::kRoundRobinCounter)->GetValue(), 0.0f);
    }
    // Two slots loaded, after a reset: 0, 1, 0 (legato starts count as well).
    const auto sample = MonoSample();
    // Slots 1 and 4 are not neighbours, so the expected 0 and 1 show that the index counts loaded
    // slots and is not a slot number. The voices get a raw pointer; the shared pointer keeps the
    // sample alive during the starts.
    for (uint32_t v = 0; v < 16; ++v) {
        e.GetVoice(v).GetGranular().SetSlotSample(sample.get(), 1);
        e.GetVoice(v).GetGranular().SetSlotSample(sample.get(), 4);
    }
    e.Reset(false);
    // The counter rests at -1 because a start advances it before use, which gives the first start
    // after a reset index 0.
    EXPECT_EQ(e.GetRoundRobinCounter(), -1);
    const std::pair<uint32_t, bool> starts[] = {{3, false}, {5, false}, {3, true}, {7, false}};
    // The counter belongs to the part, not to a voice: four starts on voices 3, 5, 3 and 7 simply
    // alternate between the two loaded slots.
    const float expected[] = {0, 1, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        e.StartVoice(starts[i].first, 60, 100, starts[i].second);
        EXPECT_EQ(
            e.GetVoice(starts[i].first).GetGranular().GetParameterRecord(Granular::kRoundRobinCounter)->GetValue(),
            expected[i])
            << i;
    }
}

TEST(SynthEngine, VoiceFrequencyIsClampedAndReachesAllFourEngines) {
    struct Row {
        float hz, written;
    };
    EngineRig rig;
    for (const Row r :
         {Row{440.0f, 440.0f}, Row{0.0f, 0.01f}, Row{50000.0f, 40000.0f}, Row{NAN, 0.01f}, Row{-3.0f, 0.01f}}) {
        // Frequencies are held between 0.01 and 40000 Hz. NaN has to end at the lower limit,
        // although it fails every ordered comparison and can slip through a plain clamp; its row
        // follows the 40000 one, so an ignored write would show.
        rig.engine->SetVoiceFrequency(6, r.hz);
        // All four engines are written, not just the selected one, which the engine switch test
        // below depends on.
        for (const uint32_t id : {kVa + VA::kFreq, kWt + WT::kFreq, kGr + Granular::kFreq, kHa + Harmonic::kFreq})
            EXPECT_FLOAT_EQ(rig.Plain(6, id), r.written) << r.hz << " id " << id;
    }
    EXPECT_FLOAT_EQ(rig.Plain(5, kVa + VA::kFreq), 0.01f) << "other voices untouched";
    rig.engine->SetVoiceFrequency(16, 100.0f);  // out of range: ignored
}

// The pitch heard after a sounding voice changes its engine: the processor
// sends a frequency only when it changes, so the new engine must already
// hold it. The wavetable engine plays the built-in table's sine frame.
TEST(SynthEngine, EngineSwitchKeepsThePitchOfTheSoundingVoice) {
    // The loader sits outside the loops because the voices point into its table instead of copying
    // it; it has to outlive every rig.
    WavetableLoader loader;
    loader.Load();
    const WavetableTable& table = loader.GetResult();
    ASSERT_FALSE(table.empty());
    struct Row {
        uint32_t from, to;
    };
    const Row rows[] = {{EV::kTypeHarmonic, EV::kTypeVirtualAnalog},
                        {EV::kTypeHarmonic, EV::kTypeWavetable},
                        {EV::kTypeVirtualAnalog, EV::kTypeWavetable},
                        {EV::kTypeWavetable, EV::kTypeVirtualAnalog}};
    for (const Row r : rows) {
        // Each switch is tried with and without the fade between engines.
        for (const float fade : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to << ", fade " << fade);
            EngineRig rig;
            SynthEngine& e = *rig.engine;
            // All voices first get 261 Hz. An engine that missed the later 440 Hz would then sound
            // at a clearly wrong pitch.
            rig.SineVoices(261.0f);
            e.SetWavetable(table.data(), table.size(), false);
            e.SetParameter(kWt + WT::kMainVolume, 1.0f);  // 0 dB
            e.SetParameter(EV::kFadeOnModuleChange, fade);
            e.SetParameterPlain(EV::kModuleTypeInternal, float(r.from));
            e.StartVoice(0, 57, 100, false);
            // The pitch comes from this call and not from the note: note 57 would be 220 Hz in
            // standard tuning, while 440 Hz is expected below.
            e.SetVoiceFrequency(0, 440.0f);  // the note's frequency, sent once
            for (int b = 0; b < 20; ++b)
                rig.Run({0});
            e.SetParameterPlain(EV::kModuleTypeInternal, float(r.to));
            // The recording restarts here, so index 0 is the first frame after the switch.
            rig.left[0].clear();
            for (int b = 0; b < 200; ++b)
                rig.Run({0});
            // Past the fades, a second of the new engine.
            const std::vector<float>& x = rig.left[0];
            // 200 blocks of 48 are 9600 frames. Skipping 3000 (62.5 ms) leaves 6600 frames, 0.1375
            // s or 60.5 periods of 440 Hz.
            const size_t from = 3000;
            EXPECT_NEAR(test::ZeroCrossingFrequency(x.data() + from, x.size() - from, 48000.0), 440.0, 0.5);
            // 0.1778 is -15 dB, 10^(-15/20). The level check catches a new engine that is silent
            // or too loud, which the frequency alone would not reveal.
            EXPECT_NEAR(test::ToneMagnitude(x.data() + from, x.size() - from, 48000.0, 440.0), 0.1778, 0.01);
        }
    }
}

TEST(SynthEngine, ListedVoicesThatWereNotStartedRenderSilence) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    rig.SineVoices(1000.0f);
    // Being listed is not enough: a voice renders only when it is both listed and started. The
    // tuned voices would be audible if the engine skipped that check.
    rig.Run({0, 1, 2});
    EXPECT_TRUE(e.GetRenderVoices().empty());
    EXPECT_FALSE(e.IsStereo());
    for (uint32_t v : {0u, 1u, 2u})
        EXPECT_TRUE(test::IsSilent(rig.left[v].data(), rig.left[v].size())) << v;
    // Output 6 is the first channel of voice 3, which is not in the list.
    EXPECT_EQ(rig.out[6][0], -9.0f) << "an unlisted voice's outputs are left alone";
    e.StartVoice(1, 60, 100, false);
    rig.Run({0, 1, 2});
    EXPECT_EQ(std::vector<uint32_t>(e.GetRenderVoices().begin(), e.GetRenderVoices().end()), std::vector<uint32_t>{1});
    EXPECT_TRUE(e.IsVoiceRendered(1));
    EXPECT_FALSE(e.IsVoiceRendered(0));
    EXPECT_GT(test::PeakAbs(rig.out[2].data(), rig.block), 0.1f);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.block));
}

TEST(SynthEngine, PresetLoadingSilencesTheStartedVoicesUntilStartedAgain) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    rig.SineVoices(1000.0f);
    e.StartVoice(0, 60, 100, false);
    e.StartVoice(1, 62, 100, false);
    rig.Run({0, 1});
    EXPECT_EQ(e.GetRenderVoices().size(), 2u);
    e.SetParameter(SynthEngine::kEnginePresetLoading, 1.0f);
    // The switch acts in the next update: it empties the started list, and the voices still listed
    // are written as silence.
    rig.Run({0, 1});
    EXPECT_TRUE(e.GetStartedVoices().empty());
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.block));
    EXPECT_TRUE(test::IsSilent(rig.out[2].data(), rig.block));
    e.SetParameter(SynthEngine::kEnginePresetLoading, 0.0f);
    e.StartVoice(1, 62, 100, false);
    // Turning the switch off brings nothing back. Both voices are listed, but only voice 1 was
    // started again, so voice 0 stays silent.
    rig.Run({0, 1});
    EXPECT_GT(test::PeakAbs(rig.out[2].data(), rig.block), 0.1f);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.block));
    // While a reset is pending the switch empties nothing.
    e.SetParameter(SynthEngine::kEnginePresetLoading, 1.0f);
    e.Reset(false);
    rig.Run({1});
    EXPECT_EQ(e.GetStartedVoices().size(), 1u);
}

TEST(SynthEngine, ProcessVoicesNeedsTheFullChannelCounts) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    e.StartVoice(0, 60, 100, false);
    // Raises a change flag, so that the last check has something to find cleared.
    e.SetParameter(kWt + WT::kFrameIndex, 0.5f);
    const dsp::ProcessContext narrow = rig.Context(30);
    e.UpdateVoices(narrow, std::vector<uint32_t>{0});
    // With 30 of 32 outputs the block is refused. The change flags must be cleared all the same,
    // or the change would still count as new in a later block.
    EXPECT_FALSE(e.ProcessVoices(narrow));
    EXPECT_FALSE(e.GetVoices().IsParameterChanged(kWt + WT::kFrameIndex)) << "the cloner's flags are still cleared";
}

TEST(SynthEngine, SeedsAndWavetablesReachEveryVoice) {
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    for (uint32_t v = 0; v < 16; ++v)
        e.SetVoiceSeeds(v, {1000 + v, 2000 + v, 3000 + v});
    for (uint32_t v = 0; v < 16; ++v) {
        EXPECT_EQ(e.GetVoice(v).GetWavetable().GetRandomState(), 1000 + v);
        EXPECT_EQ(e.GetVoiceSeeds(v).minStdState, 3000 + v);
    }
    // A table exchange between blocks: every voice's oscillator points at the
    // records and restarts (reset pending).
    WavetableTable table(3);
    // Voice 0 has to run as a wavetable voice first. That clears its pending reset, so the 1 found
    // after the exchange can only come from SetWavetable.
    e.SetParameterPlain(EV::kModuleTypeInternal, float(EV::kTypeWavetable));
    e.StartVoice(0, 60, 100, false);
    rig.Run({0});
    ASSERT_EQ(e.GetVoice(0).GetWavetable().resetPending, 0) << "voice 0's oscillator has run";
    e.SetWavetable(table.data(), table.size(), true);
    for (uint32_t v = 0; v < 16; ++v) {
        WT& w = e.GetVoice(v).GetWavetable();
        EXPECT_EQ(w.wavetable.frameBase, table.data());
        EXPECT_EQ(w.wavetable.frameCount, 3u);
        EXPECT_EQ(w.wavetable.frames[2], table[2].Level(0));
        EXPECT_TRUE(w.wavetable.tableChanged);
        EXPECT_EQ(w.resetPending, 1);
    }
}

TEST(SynthEngine, IsStereoPerEngineType) {
    struct Row {
        uint32_t type;
        uint32_t id;      // engine parameter that makes the engine stereo
        float plain;      // its value
        bool stereo;      // with it
        bool stereoBare;  // without it
    };
    // Sample playback uses the granular engine's parameters. The harmonic engine is stereo either
    // way, so its row sets a parameter that has no bearing on the result.
    const Row rows[] = {
        {EV::kTypeVirtualAnalog, kVa + VA::kUnisonVoices, 2.0f, true, false},
        {EV::kTypeVirtualAnalog, kVa + VA::kUnisonVoices, 1.0f, false, false},
        {EV::kTypeWavetable, kWt + WT::kUnisonVoices, 3.0f, true, false},
        {EV::kTypeGranular, kGr + Granular::kIsStereo, 1.0f, true, false},
        {EV::kTypeSamplePlayback, kGr + Granular::kIsStereo, 1.0f, true, false},
        {EV::kTypeHarmonic, kVa + VA::kUnisonVoices, 1.0f, true, true},
    };
    for (const Row& r : rows) {
        EngineRig rig;
        SynthEngine& e = *rig.engine;
        e.SetParameterPlain(EV::kModuleTypeInternal, float(r.type));
        // The engine type alone does not make the part stereo; some voice must be started, and
        // ending the last one makes it mono again.
        EXPECT_FALSE(e.IsStereo()) << "no started voice";
        e.StartVoice(4, 60, 100, false);
        EXPECT_EQ(e.IsStereo(), r.stereoBare) << r.type;
        e.SetParameterPlain(r.id, r.plain);
        EXPECT_EQ(e.IsStereo(), r.stereo) << r.type;
        e.EndVoice(4);
        EXPECT_FALSE(e.IsStereo());
    }
    // With stacking off the stacker plays one centred copy, whatever its count.
    for (const auto& [type, first] : {std::pair{EV::kTypeVirtualAnalog, kVa}, std::pair{EV::kTypeWavetable, kWt}}) {
        EngineRig rig;
        SynthEngine& e = *rig.engine;
        e.SetParameterPlain(EV::kModuleTypeInternal, float(type));
        e.StartVoice(4, 60, 100, false);
        // The virtual-analog local ids are added to the wavetable base as well, which relies on
        // both engines numbering their unison parameters alike. Stacking is on without being set,
        // as the stereo result shows.
        e.SetParameterPlain(first + VA::kUnisonVoices, 4.0f);
        EXPECT_TRUE(e.IsStereo()) << type;
        e.SetParameterPlain(first + VA::kUnisonOn, 0.0f);
        EXPECT_FALSE(e.IsStereo()) << type;
    }
}

TEST(SynthEngine, OscillatorFeedbackFollowsTheEngineType) {
    struct Row {
        uint32_t type;
        std::array<uint32_t, 5> ids;  // the destinations' parameters
    };
    // Column d of a row is the parameter that feedback value d must follow for that engine type.
    // The generator's ids start at local id 8 inside the granular engine, hence the extra 8.
    const Row rows[] = {
        {EV::kTypeVirtualAnalog,
         {kVa + VA::kUnisonDetune, kVa + VA::kOsc2Volume, kVa + VA::kOsc3Volume, kVa + VA::kNoiseGain,
          kVa + VA::kFMGain}},
        {EV::kTypeWavetable,
         {kWt + WT::kUnisonDetune, kWt + WT::kFrameIndex, kWt + WT::kFMAmount, kWt + WT::kPDAmount,
          kWt + WT::kFoldAmount}},
        {EV::kTypeHarmonic,
         {kHa + Harmonic::kHarmNb, kHa + Harmonic::kFM, kHa + Harmonic::kFormSection, kHa + Harmonic::kFormAB,
          kHa + Harmonic::kOddEven}},
        // Granular with "DensityType" 0 and "SizeMode" 0.
        {EV::kTypeGranular,
         {kGr + Granular::kFMAmount, kGr + 8 + dsp::IGenerator::kRateUnSynced, kGr + Granular::kGrainSizeAbsolute,
          kGr + Granular::kStart, kGr + Granular::kEnvelopeParam}},
        {EV::kTypeSamplePlayback,
         {kGr + Granular::kFMAmount, kGr + 8 + dsp::IGenerator::kRateUnSynced, kGr + Granular::kGrainSizeAbsolute,
          kGr + Granular::kStart, kGr + Granular::kEnvelopeParam}},
    };
    for (const Row& r : rows) {
        EngineRig rig;
        SynthEngine& e = *rig.engine;
        e.SetParameterPlain(EV::kModuleTypeInternal, float(r.type));
        for (uint32_t d = 0; d < 5; ++d) {
            // The five destinations get 0.1, 0.3, 0.5, 0.7 and 0.9, so two that are swapped cannot
            // both match.
            const float x = 0.1f + 0.2f * float(d);
            e.SetParameter(r.ids[d], x);
            EXPECT_NEAR(e.GetOscillatorFeedback(d), e.GetVoice(0).GetParameter(r.ids[d]), 1e-6f) << r.type << " " << d;
            EXPECT_NEAR(e.GetOscillatorFeedback(d), x, 1e-3f) << r.type << " " << d;
        }
        // Only destinations 0 to 4 exist; the next index gives 0.
        EXPECT_EQ(e.GetOscillatorFeedback(5), 0.0f);
    }
    // Granular: the synced rate when "DensityType" is not 0; the grain size by
    // "SizeMode" (4 ratio, any other than 0 synced).
    EngineRig rig;
    SynthEngine& e = *rig.engine;
    e.SetParameterPlain(EV::kModuleTypeInternal, float(EV::kTypeGranular));
    // The three candidates hold different values before any mode is changed, so each result tells
    // which parameter was read.
    e.SetParameter(kGr + 8 + dsp::IGenerator::kRateSynced, 0.35f);
    e.SetParameter(kGr + Granular::kGrainSizeSynced, 0.45f);
    e.SetParameter(kGr + Granular::kGrainSizeRatio, 0.55f);
    e.SetParameterPlain(kGr + Granular::kDensityType, 2.0f);
    EXPECT_FLOAT_EQ(e.GetOscillatorFeedback(1), 0.35f);
    e.SetParameterPlain(kGr + Granular::kSizeMode, 4.0f);
    EXPECT_FLOAT_EQ(e.GetOscillatorFeedback(2), 0.55f);
    e.SetParameterPlain(kGr + Granular::kSizeMode, 2.0f);
    EXPECT_FLOAT_EQ(e.GetOscillatorFeedback(2), 0.45f);
}

// --- Shared unit harness --------------------------------------------------

struct SynthEngineHarness {
    using Unit = SynthEngine;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(""); }
    // The same neutral tuning as in the rig, plus both fades, which the jump test needs to keep
    // its output steps small.
    static std::vector<test::HarnessSetting> Settings() {
        return {{EV::kCoarse, 0.5f},           {EV::kFine, 0.5f},
                {EV::kKeyTrack, 1.0f},         {SynthEngine::kLayerTuning, 0.5f},
                {kVa + VA::kOsc1Range, 0.5f},  {EV::kFadeOnModuleChange, 1.0f},
                {EV::kCrossfadeOnBypass, 1.0f}};
    }
    // Three voices sounding, at three pitches.
    static void Start(Unit& u) {
        // The voices sound at 220, 440 and 660 Hz.
        for (uint32_t v = 0; v < 3; ++v) {
            u.StartVoice(v, uint8_t(60 + v), 100, false);
            u.SetVoiceFrequency(v, 220.0f * float(v + 1));
        }
    }
    static bool RunBlock(Unit& u, const dsp::ProcessContext& c) {
        // Voice 7 is listed but not started, so every harness block also covers the path that
        // writes silence.
        static constexpr std::array<uint32_t, 4> kListed = {0, 1, 2, 7};
        u.UpdateVoices(c, kListed);
        return u.ProcessVoices(c);
    }
    // These are the two changes that the fades in the settings smooth. At 48 kHz a 660 Hz sine of
    // 0.178 moves by at most about 0.015 per frame, so the limit below leaves roughly twice the
    // natural step.
    static std::vector<test::HarnessJump> Jumps() {
        return {{EV::kBypass, 0.0f, 1.0f}, {EV::kModuleTypeInternal, 0.0f, 0.3f}};
    }
    // Three sines (up to 660 Hz) at -15 dB on each voice's own outputs.
    static constexpr float kMaxJumpStep = 0.03f;
    // Parameters set one by one in the extremes test: the variant's own, the
    // engine's own, and the virtual-analog engine's (the one that sounds).
    static std::vector<uint32_t> ExtremeParameters() {
        // Ids 0 to 49 are the whole virtual-analog block.
        std::vector<uint32_t> ids(50);
        std::iota(ids.begin(), ids.end(), 0u);
        // The own parameters run to the end of the id range, which takes in preset loading (342)
        // and layer tuning (343). The blocks of the three engines that are not sounding are left
        // out.
        for (uint32_t id = EV::kFirstOwnId; id < SynthEngine::kNumParams; ++id)
            ids.push_back(id);
        return ids;
    }
};

}  // namespace
}  // namespace Quillon::Processor

namespace Quillon::test {
// This stands in the test namespace because the macro has to find the suite's generated names
// where UnitHarness is declared.
INSTANTIATE_TYPED_TEST_SUITE_P(SynthEngine, UnitHarness, ::testing::Types<Processor::SynthEngineHarness>);
}  // namespace Quillon::test
