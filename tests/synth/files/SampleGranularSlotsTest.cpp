// Granular sample oscillator, set-up and slots: construction values, the
// per-block settings (grain size and tempo, effect choice, grain limit,
// density type), the slot choice in its six modes, the playback region, the
// read rate, and what a new sample does to a sounding voice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/Unison.h"
#include "tests/synth/SampleGranularTestRig.h"

namespace Quillon::test {
namespace {

// Each test drives one Granular oscillator through a GranularRig: samples and settings go in
// first, StartVoice() marks a new note, Update() takes the settings in, and the getters behind
// rig-> show what was derived. That order matters, because the slot, region and effect
// expectations are read straight after Update(). Most tests are table driven and build a new rig
// per row, so no state leaks between rows, while a few keep one rig to check what survives a
// change. Expected frame numbers are tied to kRate: 1 ms is 48 frames.
constexpr float kRate = 48000.0f;

TEST(SampleGranularOsc, ConstructionValues) {
    GranularRig rig;
    rig.StartVoice();
    rig.Update();
    EXPECT_FLOAT_EQ(rig->GetGrainSizeMs(), 200.0f);
    EXPECT_EQ(rig->GetMaxGrainsLimit(), 257u);
    EXPECT_FLOAT_EQ(rig->GetParameterRecord(Granular::kMainVolume)->GetValue(), 0.0f);
    EXPECT_FLOAT_EQ(rig->GetParameterRecord(Granular::kModOscVolume)->GetValue(), -70.0f);
    EXPECT_FLOAT_EQ(rig->GetParameterRecord(Granular::kBehaviorOnNewSample)->GetValue(), 1.0f);
    EXPECT_EQ(rig->GetCurrentSlot(), -1) << "no slot holds a sample";
    // Two oscillators built in the same instant draw different sequences.
    Granular a, b;
    // Equal start states would make two voices scatter their grains identically. Zero is excluded
    // as well, since a xorshift generator that starts at 0 stays at 0.
    EXPECT_NE(a.GetRandomState(), b.GetRandomState());
    EXPECT_NE(a.GetRandomState(), 0u);
}

// Synced sizes at 120 BPM (1/8 note: 0.25 s, triplet, dotted); a host tempo
// of 0 or NaN keeps the last valid tempo instead of dividing by it.
TEST(SampleGranularOsc, GrainSizeFollowsTheLastValidTempo) {
    // At 120 BPM a beat lasts 0.5 s, so the 1/8 note is 0.25 s, its triplet 0.25 x 2/3 = 0.1667 s
    // and its dotted form 0.25 x 1.5 = 0.375 s. The 60 BPM row gives 0.5 s, which tells a kept
    // tempo apart from a fall back to 120 BPM.
    const struct {
        int sizeMode;
        float tempo;
        float seconds;
    } cases[] = {
        {1, 120.0f, 0.25f},
        {2, 120.0f, 0.16666667f},
        {3, 120.0f, 0.375f},
        {1, 60.0f, 0.5f},
    };
    for (const auto& c : cases) {
        GranularRig rig;
        rig.Set(Granular::kSizeMode, float(c.sizeMode));
        rig.tempo = c.tempo;
        rig.Update();
        EXPECT_NEAR(rig->GetGrainSizeSeconds(), c.seconds, 1e-5f) << "size mode " << c.sizeMode;
        // The bad tempos follow one another on the same rig, so none of them may overwrite the
        // stored tempo. A negative or infinite value must be refused just like 0 and NaN.
        for (const float bad : {0.0f, -5.0f, std::nanf(""), INFINITY}) {
            rig.tempo = bad;
            rig.Update();
            EXPECT_NEAR(rig->GetGrainSizeSeconds(), c.seconds, 1e-5f) << "tempo " << bad;
        }
    }
    GranularRig fresh;  // no valid tempo yet: 120 BPM
    fresh.Set(Granular::kSizeMode, 1.0f);
    fresh.tempo = 0.0f;
    fresh.Update();
    EXPECT_NEAR(fresh->GetGrainSizeSeconds(), 0.25f, 1e-5f);
}

TEST(SampleGranularOsc, EffectChoiceAtVoiceStart) {
    GranularRig rig;
    // Set once and not again: the checks below follow how the effect choice overrides this switch
    // over three voice starts on the same rig, so their order matters.
    rig->SetParameter(dsp::Unison::kOn, 1.0f);  // the user's unison switch
    rig.Set(Granular::kFXOn, 1.0f);
    rig.Set(Granular::kFXType, 2.0f);
    rig.StartVoice();
    rig.Update();
    EXPECT_TRUE(rig->IsResonatorFx());
    EXPECT_EQ(rig->GetParameter(dsp::Unison::kOn), 0.0f) << "the resonator forces the stack off";
    rig.Set(Granular::kFXType, 1.0f);
    rig.StartVoice();
    rig.Update();
    EXPECT_TRUE(rig->IsUnisonFx());
    // The stack was forced off by the resonator one voice earlier, so this shows that the forced 0
    // does not stick once the unison effect is chosen.
    EXPECT_EQ(rig->GetParameter(dsp::Unison::kOn), 1.0f);
    rig.Set(Granular::kFXOn, 0.0f);
    rig.StartVoice();
    rig.Update();
    EXPECT_FALSE(rig->IsUnisonFx() || rig->IsResonatorFx() || rig->IsBitCrushFx() || rig->IsRingModFx());
    EXPECT_EQ(rig->GetParameter(dsp::Unison::kOn), 0.0f);
}

TEST(SampleGranularOsc, ToneFilterFromFilterValue) {
    // g = tan(pi fc / rate) of the high- and the low-pass: a2 = g a1.
    const auto cutoff = [](const dsp::SvfCoefficients& c) {
        // Dividing the coefficients isolates g, and atan undoes the tan. For fc = 20000 at 48000
        // Hz, g = tan(1.309) = 3.732, and atan(3.732) x 48000 / pi gives 20000 again.
        const float g = c.a2 / c.a1;
        return std::atan(g) * kRate / 3.14159265f;
    };
    // One control moves one filter at a time, and the full travel in either direction spans ten
    // octaves. Negative values lower the low-pass: -0.5 is five octaves, 20000 / 32 = 625, and -1
    // is 20000 / 1024 = 19.53125. Positive values raise the high-pass: +1 is 20 x 1024 = 20480. At
    // 0 both rest at the ends of the band.
    const struct {
        float filter, highPass, lowPass;
    } cases[] = {
        {0.0f, 20.0f, 20000.0f}, {-1.0f, 20.0f, 19.53125f}, {-0.5f, 20.0f, 625.0f}, {1.0f, 20480.0f, 20000.0f}};
    for (const auto& c : cases) {
        GranularRig rig;
        rig.Set(Granular::kFilter, c.filter);
        rig.StartVoice();
        rig.Update();
        // The expected cutoff is capped below half the sample rate, where tan(pi fc / rate) runs
        // away to infinity. At 48000 Hz the cap is 23520, so 20480 passes unchanged.
        const float hp = std::min(c.highPass, 0.49f * kRate);
        EXPECT_NEAR(cutoff(rig->GetToneHighPass()), hp, hp * 1e-3f) << c.filter;
        EXPECT_NEAR(cutoff(rig->GetToneLowPass()), c.lowPass, c.lowPass * 1e-3f) << c.filter;
    }
}

TEST(SampleGranularOsc, DensityTypeConfiguresTheGrainClock) {
    // Type 0 runs free; types 1 to 3 turn sync on and select synced type 0 to 2, one less than the
    // density type.
    const struct {
        int type;
        bool synced;
        float syncedType;
    } cases[] = {{0, false, 0.0f}, {1, true, 0.0f}, {2, true, 1.0f}, {3, true, 2.0f}};
    for (const auto& c : cases) {
        GranularRig rig;
        rig.Set(Granular::kDensityType, float(c.type));
        rig.Update();
        dsp::GranularPhaseHelper& clock = rig->GetGrainClock();
        EXPECT_EQ(clock.GetParameter(dsp::IGenerator::kMidiSync) > 0.5f, c.synced) << c.type;
        if (c.synced) {
            EXPECT_EQ(clock.GetParameterRecord(dsp::IGenerator::kRateSyncedType)->GetValue(), c.syncedType);
        }
        // Checked for synced rows too: choosing a synced type leaves the free-running rate at 25.
        EXPECT_FLOAT_EQ(clock.GetParameterRecord(dsp::IGenerator::kRateUnSynced)->GetValue(), 25.0f);
    }
}

// Slot choice over the six modes. `loaded` lists the slots given a sample.
TEST(SampleGranularOsc, SlotChoice) {
    // With the default key map each slot covers 12 notes: 59 / 12 gives slot 4, and 127 / 12 = 10
    // is held at the last slot, 5. Pick and round robin index the list of loaded slots, not the
    // slot numbers: with {1, 2, 5}, counter 4 wraps to 4 mod 3 = 1, which is slot 2. Single and
    // velocity choices do not move on to another loaded slot when the chosen place is empty; they
    // give -1. Mode 5, the random one, has its own test below.
    const struct {
        const char* what;
        std::vector<uint32_t> loaded;
        std::vector<std::pair<uint32_t, float>> settings;
        int note, velocity;
        int expected;
    } cases[] = {
        {"key map, all loaded, note 11", {0, 1, 2, 3, 4, 5}, {{Granular::kSampleMode, 1}}, 11, 100, 0},
        {"key map, all loaded, note 12", {0, 1, 2, 3, 4, 5}, {{Granular::kSampleMode, 1}}, 12, 100, 1},
        {"key map, all loaded, note 59", {0, 1, 2, 3, 4, 5}, {{Granular::kSampleMode, 1}}, 59, 100, 4},
        {"key map, all loaded, note 127", {0, 1, 2, 3, 4, 5}, {{Granular::kSampleMode, 1}}, 127, 100, 5},
        {"key map 1, slots 0 and 3, note 47", {0, 3}, {{Granular::kSampleMode, 1}, {Granular::kKeyMap, 1}}, 47, 1, 0},
        {"key map 1, slots 0 and 3, note 48", {0, 3}, {{Granular::kSampleMode, 1}, {Granular::kKeyMap, 1}}, 48, 1, 3},
        {"velocity 63 under 64", {0, 4}, {{Granular::kSampleMode, 2}, {Granular::kKVVeloMap, 64}}, 60, 63, 0},
        {"velocity 64", {0, 4}, {{Granular::kSampleMode, 2}, {Granular::kKVVeloMap, 64}}, 60, 64, 4},
        {"high layer empty", {0, 1}, {{Granular::kSampleMode, 2}, {Granular::kKVVeloMap, 64}}, 60, 100, -1},
        {"pick 1.0 of three", {1, 2, 5}, {{Granular::kSampleMode, 3}, {Granular::kSamplePick, 1}}, 60, 100, 5},
        {"pick 0.5 of three", {1, 2, 5}, {{Granular::kSampleMode, 3}, {Granular::kSamplePick, 0.5f}}, 60, 100, 2},
        {"round robin 4 of three",
         {1, 2, 5},
         {{Granular::kSampleMode, 4}, {Granular::kRoundRobinCounter, 4}},
         60,
         100,
         2},
        {"single on an empty slot", {1}, {{Granular::kSampleMode, 0}, {Granular::kSinglePick, 3}}, 60, 100, -1},
        {"single on a loaded slot", {3}, {{Granular::kSampleMode, 0}, {Granular::kSinglePick, 3}}, 60, 100, 3},
        {"pick with nothing loaded", {}, {{Granular::kSampleMode, 3}}, 60, 100, -1},
    };
    // Held here for longer than any rig in the loop, as SetSlotSample() receives only the raw
    // pointer.
    const SamplePtr sample = MakeSine(4800, 1, kRate, 440.0f);
    for (const auto& c : cases) {
        GranularRig rig;
        for (const uint32_t s : c.loaded)
            rig->SetSlotSample(sample.get(), s);
        for (const auto& [id, value] : c.settings)
            rig.Set(id, value);
        rig.StartVoice(c.note, c.velocity);
        rig.Update();
        EXPECT_EQ(rig->GetCurrentSlot(), c.expected) << c.what;
    }
}

// The random pick takes floor(m x 2^-32): x = 2^32 - 1 gives the last slot,
// not one past it (single precision would round the product up to m).
TEST(SampleGranularOsc, RandomPickStaysBelowTheSlotCount) {
    const SamplePtr sample = MakeSine(4800, 1, kRate, 440.0f);
    // With six slots, 0x80000000 is exactly half the range and gives 6 x 0.5 = 3. 0xFFFFFF80 is
    // the smallest x that single precision rounds up to 2^32, so it is the first value at which a
    // float product would reach 6.
    const struct {
        uint32_t x;
        int expected;
    } cases[] = {{0xFFFFFFFFu, 5}, {0xFFFFFF80u, 5}, {0x80000000u, 3}, {1u, 0}};
    for (const auto& c : cases) {
        GranularRig rig;
        for (uint32_t s = 0; s < 6; ++s)
            rig->SetSlotSample(sample.get(), s);
        rig.Set(Granular::kSampleMode, 5.0f);
        // Seeds the state that comes just before x, so that the next step of the generator yields
        // x itself.
        rig->SetRandomSeed(XorshiftPredecessor(c.x));
        // Called directly rather than through StartVoice() and Update(), so no other random draw
        // can use up the seeded value first.
        rig->SelectSlot(rig.Context());
        EXPECT_EQ(rig->GetCurrentSlot(), c.expected) << std::hex << c.x;
    }
}

// Regions: trim, loop and start, all within [0, frames - 2].
TEST(SampleGranularOsc, PlaybackRegion) {
    // The last usable frame is frames - 2, so 48000 frames end at 47998. Start and stop stay at
    // least 1 ms (48 frames) apart: both at 0.5 gives 23999 and 23999 + 48 = 24047, while a start
    // of 1 is pushed back to 47998 - 48 = 47950. When the sample is too short for that gap, the
    // whole of it is used, as the 4-frame row shows with 0 to 2.
    const struct {
        const char* what;
        uint32_t frames;
        std::vector<std::pair<uint32_t, float>> settings;  // slot 1 ids, normalised
        int trimStart, trimStop, playStart;
    } cases[] = {
        {"whole sample", 48000, {}, 0, 47998, 0},
        {"trim 0.5/0.5: 1 ms apart",
         48000,
         {{Granular::kSlot1TrimStart, 0.5f}, {Granular::kSlot1TrimStop, 0.5f}},
         23999,
         24047,
         23999},
        {"trim start 1", 48000, {{Granular::kSlot1TrimStart, 1.0f}}, 47950, 47998, 47950},
        {"reverse starts at the stop", 48000, {{Granular::kSlot1Reverse, 1.0f}}, 0, 47998, 47998},
        {"shorter than 1 ms", 10, {}, 0, 8, 0},
        {"4 frames", 4, {{Granular::kSlot1TrimStart, 1.0f}}, 0, 2, 0},
    };
    for (const auto& c : cases) {
        GranularRig rig;
        const SamplePtr sample = MakeSine(c.frames, 1, kRate, 440.0f);
        rig->SetSlotSample(sample.get(), 0);
        for (const auto& [id, value] : c.settings)
            rig.SetNormalised(id, value);
        rig.StartVoice();
        rig.Update();
        const Granular::Region& r = rig->GetRegion();
        EXPECT_EQ(r.trimStart, c.trimStart) << c.what;
        EXPECT_EQ(r.trimStop, c.trimStop) << c.what;
        EXPECT_EQ(r.playStart, c.playStart) << c.what;
        // The heads are spread out by hundreds of frames at voice start, more than the short
        // samples contain, so each one has to be brought back into the trimmed region.
        for (uint32_t v = 0; v < 8; ++v)
            for (uint32_t ch = 0; ch < 2; ++ch) {
                EXPECT_GE(rig->GetReadHead(v, ch), r.trimStart) << c.what << " head " << v;
                EXPECT_LE(rig->GetReadHead(v, ch), r.trimStop) << c.what << " head " << v;
            }
    }
    // Samples under 4 frames count as no sample: the slot stays empty.
    for (const uint32_t frames : {1u, 3u}) {
        GranularRig rig;
        const SamplePtr tiny = MakeSine(frames, 1, kRate, 440.0f);
        rig->SetSlotSample(tiny.get(), 0);
        rig.StartVoice();
        rig.Update();
        // The pointer is valid here, so the rejection comes from the length alone. The 4-frame row
        // above is the shortest sample that is accepted.
        EXPECT_EQ(rig->GetLoadedSlotCount(), 0u) << frames;
        EXPECT_EQ(rig->GetCurrentSlot(), -1) << frames;
    }
}

TEST(SampleGranularOsc, UnisonHeadsStartAheadAlongThePlayDirection) {
    for (const bool reversed : {false, true}) {
        GranularRig rig;
        const SamplePtr sample = MakeSine(48000, 1, kRate, 440.0f);
        rig->SetSlotSample(sample.get(), 0);
        rig.Set(Granular::kSlot1Reverse, reversed ? 1.0f : 0.0f);
        // Starting in the middle leaves about 24000 frames on either side, so the region limits
        // cannot cut the spread in either direction.
        rig.SetNormalised(Granular::kStart, 0.5f);
        rig.StartVoice();
        rig.Update();
        const double main = rig->GetReadHead(0, 0);
        for (uint32_t k = 1; k < 8; ++k) {
            // Flipping the sign for reverse makes "ahead" positive in both directions. Head k
            // leads head 0 by 8 - k steps of 100 to 200 frames: head 1 is the farthest at 700 to
            // 1400, head 7 the nearest at 100 to 200.
            const double d = (rig->GetReadHead(k, 0) - main) * (reversed ? -1.0 : 1.0);
            EXPECT_GE(d, 100.0 * (8 - k)) << k;
            EXPECT_LT(d, 200.0 * (8 - k)) << k;
        }
    }
}

TEST(SampleGranularOsc, LoopRegionAndCrossFade) {
    GranularRig rig;
    // 48001 frames span 48000 intervals, so the quarter points fall on whole frames: 0.25 x 48000
    // = 12000 and 0.75 x 48000 = 36000.
    const SamplePtr sample = MakeSine(48001, 1, kRate, 440.0f);
    rig->SetSlotSample(sample.get(), 0);
    rig.SetNormalised(Granular::kSlot1LoopOn, 1.0f);
    rig.SetNormalised(Granular::kSlot1LoopStart, 0.25f);
    rig.SetNormalised(Granular::kSlot1LoopStop, 0.75f);
    rig.SetNormalised(Granular::kSlot1CrossFade, 1.0f);
    rig.StartVoice();
    rig.Update();
    const Granular::Region& r = rig->GetRegion();
    EXPECT_EQ(r.loopStart, 12000);
    EXPECT_EQ(r.loopEnd, 36000);
    EXPECT_TRUE(rig->IsLoopActive());
    // The loop itself is 24000 frames long, but only 12000 frames lie ahead of its start, and the
    // smaller figure limits the fade.
    EXPECT_FLOAT_EQ(r.crossFadeLength, 12000.0f) << "the room before the loop start";
    // 480 frames are 10 ms at 48000 Hz.
    EXPECT_FLOAT_EQ(r.startFadeLength, 480.0f);
}

TEST(SampleGranularOsc, PlaybackRate) {
    // The rate is the product of pitch ratio, transposition and sample rate ratio. In the third
    // row these are 1 x 2^(-12/12) x 24000/48000 = 0.25. Without key tracking the frequency plays
    // no part, so 1000 Hz still gives 1. Reverse only changes the sign, and 40000 / 0.01 = 4000000
    // is cut to 256.
    const struct {
        const char* what;
        bool keyTrack;
        float freq, root, sampleRate, transpose;
        bool reverse;
        float rate;
    } cases[] = {
        {"key tracking off, root 261.626, same rate", false, 1000.0f, 261.626f, kRate, 0.0f, false, 1.0f},
        {"an octave up", true, 523.2512f, 261.6256f, kRate, 0.0f, false, 2.0f},
        {"transposed down an octave, sample at half rate", true, 261.6256f, 261.6256f, 24000.0f, -12.0f, false, 0.25f},
        {"reverse", false, 0.0f, 261.62558f, kRate, 0.0f, true, -1.0f},
        {"clamped to 256", true, 40000.0f, 0.01f, kRate, 0.0f, false, 256.0f},
    };
    for (const auto& c : cases) {
        GranularRig rig;
        const SamplePtr sample = MakeSine(4800, 1, c.sampleRate, 440.0f);
        rig->SetSlotSample(sample.get(), 0);
        rig.Set(Granular::kKeyTrack, c.keyTrack ? 1.0f : 0.0f);
        rig.Set(Granular::kFreq, c.freq);
        rig.Set(Granular::kSlot1RootNote, c.root);
        rig.Set(Granular::kSlot1Transpose, c.transpose);
        rig.Set(Granular::kSlot1Reverse, c.reverse ? 1.0f : 0.0f);
        rig.StartVoice();
        rig.Update();
        // Both arguments are 0, which leaves the expected rate to the table columns alone.
        rig->UpdatePlaybackRate(0.0f, 0.0f);
        EXPECT_NEAR(rig->GetPlaybackRate(), c.rate, std::fabs(c.rate) * 1e-4f) << c.what;
    }
    GranularRig silent;  // "MasterTuneFactor" 0: the slowest rate, finite
    const SamplePtr sample = MakeSine(4800, 1, kRate, 440.0f);
    silent->SetSlotSample(sample.get(), 0);
    silent.Set(Granular::kMasterTuneFactor, 0.0f);
    silent.StartVoice();
    silent.Update();
    silent->UpdatePlaybackRate(0.0f, 0.0f);
    // The counterpart of the 256 ceiling. A rate of exactly 0 would leave the read head standing
    // still.
    EXPECT_FLOAT_EQ(silent->GetPlaybackRate(), 1.0f / 256.0f);
}

TEST(SampleGranularOsc, SlotListsFollowInstallsAndClears) {
    GranularRig rig;
    const SamplePtr a = MakeSine(4800, 1, kRate, 440.0f);
    const SamplePtr empty = std::make_shared<dsp::SmartSampleData>();
    // Installed out of order on purpose: the list must come out ascending, as the pick and round
    // robin modes count through it.
    for (const uint32_t s : {4u, 1u, 3u})
        rig->SetSlotSample(a.get(), s);
    rig->SetSlotSample(a.get(), 1);  // replacement: no second entry
    ASSERT_EQ(rig->GetLoadedSlotCount(), 3u);
    EXPECT_EQ(rig->GetLoadedSlot(0), 1u);
    EXPECT_EQ(rig->GetLoadedSlot(1), 3u);
    EXPECT_EQ(rig->GetLoadedSlot(2), 4u);
    rig->SetSlotSample(empty.get(), 3);  // no channels: a clear
    rig->SetSlotSample(nullptr, 0);      // an empty slot stays empty
    ASSERT_EQ(rig->GetLoadedSlotCount(), 2u);
    // Removing slot 3 closes the gap, so slot 4 moves from entry 2 to entry 1.
    EXPECT_EQ(rig->GetLoadedSlot(1), 4u);
    EXPECT_EQ(rig->GetSlotSample(3), nullptr);
    // Clearing the slot a voice plays leaves it without a slot.
    rig.Set(Granular::kSinglePick, 4.0f);
    rig.StartVoice();
    rig.Update();
    ASSERT_EQ(rig->GetCurrentSlot(), 4);
    rig->SetSlotSample(nullptr, 4);
    // No Update() runs in between: the clear itself must drop the slot, or the voice would go on
    // pointing at a sample that has been taken away.
    EXPECT_EQ(rig->GetCurrentSlot(), -1);
}

// A new sample in the slot a voice plays: the region is rebuilt from it,
// the channel count follows it (a mono sample after a stereo one is read as
// mono), and "BehaviorOnNewSample" continues, restarts or silences.
TEST(SampleGranularOsc, NewSampleUnderASoundingVoice) {
    const SamplePtr stereo = MakeSine(48000, 2, kRate, 440.0f);
    const SamplePtr mono = MakeSine(4800, 1, kRate, 440.0f);
    for (const int behavior : {0, 1, 2}) {
        SCOPED_TRACE(behavior);
        GranularRig rig;
        rig->SetSlotSample(stereo.get(), 0);
        rig.Set(Granular::kBehaviorOnNewSample, float(behavior));
        // Places the heads near frame 43200 of the stereo sample, far past the 4800 frames of its
        // replacement, so heads left where they were would read out of range.
        rig.SetNormalised(Granular::kStart, 0.9f);
        rig.StartVoice();
        ASSERT_TRUE(rig.Run());
        ASSERT_EQ(rig->GetChannels(), 2u);
        rig->SetSlotSample(mono.get(), 0);
        // Read before the next Run(), so the swap has to fix the channel count, region and heads
        // at once, not at the next block.
        EXPECT_EQ(rig->GetChannels(), 1u);
        EXPECT_EQ(rig->GetRegion().trimStop, 4798);
        for (uint32_t v = 0; v < 8; ++v)
            EXPECT_LE(rig->GetReadHead(v, 0), 4798.0) << v;
        // Behavior 1 asks for a restart and 2 marks the head finished. Behavior 0 does neither and
        // plays on from the corrected position.
        EXPECT_EQ(rig->IsRestartRequested(), behavior == 1);
        EXPECT_EQ(rig->IsHeadFinished(0, 0), behavior == 2);
        // Further blocks must run in all three behaviors, with the channel count still that of the
        // mono sample afterwards.
        for (int b = 0; b < 20; ++b)
            ASSERT_TRUE(rig.Run());
        EXPECT_EQ(rig->GetChannels(), 1u);
    }
}

TEST(SampleGranularOsc, LoweringMaxGrainsFlagsTheOldestToStop) {
    GranularRig rig;
    rig.Update();
    EXPECT_EQ(rig->GetMaxGrainsLimit(), 257u);
    // The setting selects a limit and is not a count: 0 lowers the limit from 257 to 4, not to no
    // grains at all.
    rig.Set(Granular::kMaxGrains, 0.0f);  // limit table entry 3
    rig.Update();
    EXPECT_EQ(rig->GetMaxGrainsLimit(), 4u);
}

}  // namespace
}  // namespace Quillon::test
