// The processor-level parameter update: the handlers' order and the full
// refresh after Init, the "Polyphony" table and what it kills, play and
// allocation modes, bends and MPE, the master volume, the vibrato and tremolo
// switches behind the routing, bypass and solo, release modes, filter-envelope
// inputs and the playable-notes blobs.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"
#include "tests/processor/StandInSeam.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::KestrionRig;
using P = ProcessorParams;
using Arp = engine::ArpSeq<16>;

// Plain value of an arpeggiator record and normalised value of a matrix
// parameter, read by flat id through the processor.
float ArpValue(Kestrion& k, uint32_t record) { return k.GetParameterValue(k.FirstChildId(Kestrion::kArpSeq) + record); }
float MatrixValue(Kestrion& k, uint32_t i) {
    return k.GetParameter(k.FirstChildId(Kestrion::kModulations) + Modulations::kFirstMatrixId + i);
}

// After Init every handler runs once with the values of a fresh processor; a
// block with nothing set runs no handler; a single change runs only its own
// handler. Whether a handler ran shows in the arpeggiator records it writes: a
// marker written straight into a record survives a block whose handler did not
// run.
TEST(ParameterUpdateOrder, FullRefreshAfterInitThenOnlyWhatChanged) {
    KestrionRig rig;
    Modulations& mod = rig.k->GetModulations();
    mod.SetParameter(Modulations::kFirstEnvelopeId + Modulations::kMultiSample1VCAEnv * Modulations::kEnvelopeIds +
                         Modulations::kEnvelopeReleaseMode,
                     1.0f);
    rig.Run();
    EXPECT_EQ(ArpValue(*rig.k, Arp::kPlayMode), 0.0f);               // polyphony: "PlayMode" mono
    EXPECT_EQ(ArpValue(*rig.k, Arp::kAllowDuplicatedNotes), 0.0f);  // allocation, MPE off: no duplicates
    EXPECT_EQ(ArpValue(*rig.k, Arp::kArpSeqMode), 0.0f);            // arpeggiator off
    EXPECT_EQ(ArpValue(*rig.k, Arp::kArpMode), 2.0f);               // "ArpMode" up
    // The vibrato and tremolo switches (off) turned the default routing off,
    // the channel pressure became shared, the release modes followed.
    for (const uint32_t i : {5605u, 5845u, 6085u, 6325u, 5666u, 5906u, 6266u, 6506u})
        EXPECT_EQ(MatrixValue(*rig.k, i), 0.0f) << i;
    EXPECT_TRUE(mod.GetMatrix().IsSourceMono(IVoiceModulations::kAftertouch));
    EXPECT_EQ(mod.GetParameter(Modulations::kFirstEnvelopeId +
                               Modulations::kMultiSample1VCAEnv * Modulations::kEnvelopeIds +
                               Modulations::kEnvelopeReleaseMode),
              0.0f);

    Arp& arp = rig.k->GetArpSeq();
    const auto marker = [&] {
        arp.SetParameterPlain(Arp::kArpMode, 6.0f);
        arp.SetParameterPlain(Arp::kPlayMode, 1.0f);
    };
    marker();
    rig.Run();
    EXPECT_EQ(ArpValue(*rig.k, Arp::kArpMode), 6.0f) << "no change, no handler";
    EXPECT_EQ(ArpValue(*rig.k, Arp::kPlayMode), 1.0f);

    rig.SetPlain(P::kMpeEnabled, 1.0f);
    rig.Run();
    EXPECT_EQ(ArpValue(*rig.k, Arp::kAllowDuplicatedNotes), 1.0f);
    EXPECT_EQ(ArpValue(*rig.k, Arp::kArpMode), 6.0f) << "only the allocation handler ran";
    EXPECT_EQ(ArpValue(*rig.k, Arp::kPlayMode), 1.0f);
    EXPECT_FALSE(mod.GetMatrix().IsSourceMono(IVoiceModulations::kAftertouch)) << "MPE on: aftertouch per voice";
    // With MPE on, a block without changes runs no handler.
    marker();
    rig.Run();
    EXPECT_EQ(ArpValue(*rig.k, Arp::kArpMode), 6.0f);
}

TEST(ParameterUpdatePolyphony, Table) {
    const struct {
        float before;
        float setting;
        bool mono;
        bool legato;
        uint32_t polyphony;
        float playMode;
    } cases[] = {
        {4, 0, true, false, 4, 0},  // mono keeps the voice count
        {4, 1, true, true, 4, 1},   // mono legato
        {1, 2, false, true, 2, 2},  // legato kept
        {0, 5, false, false, 5, 2}, {0, 8, false, false, 8, 2},
        {1, 9, false, true, 12, 2}, {4, 10, false, false, 16, 2},
    };
    for (const auto& c : cases) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, c.before);
        rig.Run();
        rig.SetPlain(P::kPolyphony, c.setting);
        rig.Run();
        const std::string what = "from " + std::to_string(c.before) + " to " + std::to_string(c.setting);
        EXPECT_EQ(rig.k->IsMono(), c.mono) << what;
        EXPECT_EQ(rig.k->IsLegato(), c.legato) << what;
        EXPECT_EQ(rig.k->GetPolyphony(), c.polyphony) << what;
        EXPECT_EQ(ArpValue(*rig.k, Arp::kPlayMode), c.playMode) << what;
    }
}

// The first block after Init applies the value the host set before it.
TEST(ParameterUpdatePolyphony, SixteenVoicesWithoutAnyHostCallAfterInit) {
    auto k = std::make_unique<Kestrion>();
    k->SetParameterPlain(KestrionRig::Id(P::kPolyphony), 10.0f);
    KestrionRig rig(std::move(k));
    rig.k->SetAllParametersChanged(false);  // nothing marked: only the refresh of Init
    rig.Run();
    EXPECT_EQ(rig.k->GetPolyphony(), 16u);
    EXPECT_FALSE(rig.k->IsMono());
    EXPECT_EQ(ArpValue(*rig.k, Arp::kPlayMode), 2.0f);
}

// What a change of "Polyphony" fades out.
TEST(ParameterUpdatePolyphony, LoweringKillsExactlyTheVoicesAbove) {
    // 16 voices -> 4 while voices 10 and 12 sound: those two fade out and the
    // round-robin restarts.
    KestrionRig rig;
    rig.SetPlain(P::kPolyphony, 10.0f);
    for (uint8_t n = 0; n < 13; ++n)
        rig.NoteOn(uint8_t(40 + n));
    rig.Run();
    for (uint8_t n = 0; n < 13; ++n)
        if (n != 10 && n != 12)
            rig.NoteOff(uint8_t(40 + n));
    rig.Run(3);
    ASSERT_EQ(rig.k->GetActiveVoices().Size(), 2u);
    ASSERT_EQ(rig.k->GetRoundRobin(), 13u);
    rig.SetPlain(P::kPolyphony, 4.0f);
    rig.Run();
    for (uint32_t v = 0; v < 16; ++v) {
        const bool killed = v == 10 || v == 12;
        EXPECT_EQ(rig.k->GetVoice(v).stolen != 0 || rig.k->GetLayer(0).GetVoiceKillerState(v) != 0.0f, killed) << v;
    }
    EXPECT_EQ(rig.k->GetRoundRobin(), 0u);
    rig.Run(8);  // the voice faders' 6 ms
    EXPECT_EQ(rig.k->GetActiveVoices().Size(), 0u) << "the killed voices end normally";
}

TEST(ParameterUpdatePolyphony, EnteringMonoKillsEverythingAndLegatoKillsNothing) {
    const struct {
        const char* what;
        float before;
        float after;
        uint32_t notes;
        bool kills;
    } cases[] = {
        {"16 voices to mono", 10, 0, 3, true},
        {"mono to mono legato", 0, 1, 1, false},
        {"mono to 4 voices", 0, 4, 1, false},
    };
    for (const auto& c : cases) {
        KestrionRig rig;
        rig.SetPlain(P::kPolyphony, c.before);
        for (uint32_t n = 0; n < c.notes; ++n)
            rig.NoteOn(uint8_t(60 + n));
        rig.Run();
        ASSERT_EQ(rig.k->GetActiveVoices().Size(), c.notes) << c.what;
        rig.SetPlain(P::kPolyphony, c.after);
        rig.Run();
        uint32_t killed = 0;
        for (const uint32_t v : rig.k->GetActiveVoices())
            killed += rig.k->GetVoice(v).stolen != 0 ? 1 : 0;
        EXPECT_EQ(killed, c.kills ? c.notes : 0u) << c.what;
        for (uint32_t v = 0; v < 16; ++v)
            EXPECT_FALSE(rig.k->HasPendingStart(v)) << c.what;
    }
}

// "PolyMode" 0 gives the retriggering allocation mode; the arpeggiator may
// double notes with "PolyMode" on or with MPE; MPE leaves the allocation mode.
TEST(ParameterUpdateModes, PolyModeAndMpeSetAllocationAndDuplicates) {
    KestrionRig rig;
    rig.Run();
    EXPECT_EQ(rig.k->GetAllocationMode(), 1u);
    EXPECT_EQ(ArpValue(*rig.k, Arp::kAllowDuplicatedNotes), 0.0f);
    rig.SetPlain(P::kMpeEnabled, 1.0f);
    rig.Run();
    EXPECT_EQ(rig.k->GetAllocationMode(), 1u);
    EXPECT_EQ(ArpValue(*rig.k, Arp::kAllowDuplicatedNotes), 1.0f);
    EXPECT_TRUE(rig.k->IsMpeEnabled());
    rig.SetPlain(P::kMpeEnabled, 0.0f);
    rig.SetPlain(P::kPolyMode, 1.0f);
    rig.Run();
    EXPECT_EQ(rig.k->GetAllocationMode(), 0u);
    EXPECT_EQ(ArpValue(*rig.k, Arp::kAllowDuplicatedNotes), 1.0f);
}

// "ArpSeq_ArpModeInternal" m sets the arpeggiator's "ArpMode".
TEST(ParameterUpdateModes, ArpModeTable) {
    const float expected[] = {2, 3, 4, 5, 6, 0};
    KestrionRig rig;
    for (int m = 0; m < 6; ++m) {
        rig.SetPlain(P::kArpSeqArpModeInternal, float(m));
        rig.Run();
        EXPECT_EQ(ArpValue(*rig.k, Arp::kArpMode), expected[m]) << m;
    }
}

// "MasterVolume": the bottom of the range is silence, otherwise 10^(dB/20).
TEST(ParameterUpdateVolume, MasterVolumeTargets) {
    const struct {
        float decibels;
        double gain;
    } cases[] = {{-70.0f, 0.0}, {-20.0f, 0.1}, {0.0f, 1.0}, {12.0f, 3.98107}};
    KestrionRig rig;
    for (const auto& c : cases) {
        rig.SetPlain(P::kMasterVolume, c.decibels);
        rig.Run();
        EXPECT_NEAR(rig.k->GetMasterVolumeGain().GetTarget(), c.gain, c.gain * 1e-5) << c.decibels;
        if (c.gain == 0.0) {
            EXPECT_EQ(rig.k->GetMasterVolumeGain().GetTarget(), 0.0);
        }
    }
}

// With MPE on, a channel's pressure reaches its voices at once; its
// brightness and pitch ramp over 40 ms; a new MPE pitch range retargets every
// channel.
TEST(ParameterUpdateMpe, PressureAtOnceBrightnessAndPitchRamp) {
    KestrionRig rig;
    rig.SetPlain(P::kPolyphony, 10.0f);
    rig.SetPlain(P::kMpeEnabled, 1.0f);
    rig.SetPlain(P::kMpePitchRange, 2.0f);
    rig.SetPlain(P::kPitchBend, 0.0f);  // the channel-wide bend adds in: centred
    rig.Run(45);
    rig.NoteOn(60, 100, 3);
    rig.Run();
    const auto v = uint32_t(rig.VoiceOf(60));
    Modulations& mod = rig.k->GetModulations();

    rig.SetPlain(P::kMpeAftertouch0 + 3, 0.8f);
    rig.SetPlain(P::kMpeBrightness0 + 3, 0.8f);
    rig.SetPlain(P::kMpePitchBend0 + 3, 1.0f);
    rig.Run();
    EXPECT_FLOAT_EQ(mod.GetVoiceSourceValue(v, IVoiceModulations::kAftertouch), 0.8f);
    EXPECT_LT(mod.GetVoiceSourceValue(v, IVoiceModulations::kBrightness), 0.1f);
    EXPECT_LT(rig.k->GetVoicePitchOffset(v), 0.2f);
    rig.Run(45);
    EXPECT_NEAR(mod.GetVoiceSourceValue(v, IVoiceModulations::kBrightness), 0.8f, 1e-5);
    EXPECT_NEAR(rig.k->GetVoicePitchOffset(v), 2.0f, 1e-4);

    rig.SetPlain(P::kMpePitchRange, 12.0f);
    rig.Run(45);
    EXPECT_NEAR(rig.k->GetVoicePitchOffset(v), 12.0f, 1e-3);
}

// With solo, the soloed parts play and the others are bypassed whatever their
// bypass switches say; without, each part follows its bypass switch.
TEST(ParameterUpdateBypass, SoloBypassTruthTable) {
    // Part order: MultiSample1, MultiSample2, Synth1, Synth2.
    const struct {
        std::array<int, 4> bypass;
        std::array<int, 4> solo;
        std::array<int, 4> bypassInternal;
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}},
        {{1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}},
        {{0, 0, 1, 0}, {0, 0, 1, 0}, {1, 1, 0, 1}},  // a soloed part plays despite its bypass
        {{1, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}},
        {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {{0, 1, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}},
    };
    constexpr std::array<uint32_t, 4> kBypass = {P::kMultiSample1Bypass, P::kMultiSample2Bypass, P::kSynth1Bypass,
                                                 P::kSynth2Bypass};
    constexpr std::array<uint32_t, 4> kSolo = {P::kMultiSample1Solo, P::kMultiSample2Solo, P::kSynth1Solo,
                                               P::kSynth2Solo};
    KestrionRig rig;
    for (const auto& c : cases) {
        for (uint32_t p = 0; p < 4; ++p) {
            rig.Set(kBypass[p], float(c.bypass[p]));
            rig.Set(kSolo[p], float(c.solo[p]));
        }
        rig.Run();
        const auto bypassInternal = [&](size_t child, uint32_t record) {
            return rig.k->GetParameterValue(rig.k->FirstChildId(child) + record);
        };
        const std::array<float, 4> actual = {
            bypassInternal(Kestrion::kMultiSample1, MultiSampleEngines::kBypassInternal),
            bypassInternal(Kestrion::kMultiSample2, MultiSampleEngines::kBypassInternal),
            bypassInternal(Kestrion::kSynth1, SynthEngines::kBypassInternal),
            bypassInternal(Kestrion::kSynth2, SynthEngines::kBypassInternal)};
        for (uint32_t p = 0; p < 4; ++p)
            EXPECT_EQ(actual[p], float(c.bypassInternal[p])) << "case " << (&c - cases) << ", part " << p;
    }
}

// A bypassed part's voices stop counting for their layer: with both parts of
// layer B bypassed, layer B renders no voice. (Layer A's multi-sample parts
// have no instrument loaded, so they play no voice either way.)
TEST(ParameterUpdateBypass, BypassedPartsLeaveTheirLayerWithoutVoices) {
    for (const bool bypassed : {false, true}) {
        KestrionRig rig;
        rig.SetPlain(P::kSynth1Bypass, bypassed ? 1.0f : 0.0f);
        rig.SetPlain(P::kSynth2Bypass, bypassed ? 1.0f : 0.0f);
        rig.NoteOn(60);
        rig.Run();
        EXPECT_EQ(rig.k->GetLayerVoices(0).Size(), 0u);
        EXPECT_EQ(rig.k->GetLayerVoices(1).Size(), bypassed ? 0u : 1u);
    }
}

// A part switched off while its voice sounds fades out over 10 ms before it
// leaves its layer; with both layers done, the voice ends.
TEST(ParameterUpdateBypass, SoundingPartFadesOutBeforeItLeavesItsLayer) {
    KestrionRig rig;
    rig.NoteOn(60);
    rig.Run(2);
    ASSERT_EQ(rig.k->GetLayerVoices(1).Size(), 1u);
    rig.SetPlain(P::kSynth1Bypass, 1.0f);
    rig.SetPlain(P::kSynth2Bypass, 1.0f);
    int blocks = 0;
    for (; blocks < 20 && rig.k->GetLayerVoices(1).Size() == 1u; ++blocks)
        rig.Run();
    EXPECT_GE(blocks, 10) << "the 10 ms fade at 1 ms per block";
    EXPECT_LE(blocks, 12);
    EXPECT_TRUE(rig.k->GetSynthPart(0).IsFullyBypassed().fully);
    rig.Run();
    EXPECT_EQ(rig.k->GetActiveVoices().Size(), 0u);
}

// The matrix activation of a part's vibrato (its fine pitch) and tremolo (its
// amplifier's volume): entries of the modulation section's numbering.
uint32_t Vibrato(uint32_t part) { return Kestrion::kVibratoMatrixIndex[part]; }
uint32_t Tremolo(uint32_t part) { return Kestrion::kTremoloMatrixIndex[part]; }

// Each vibrato and tremolo switch goes to the matrix entry of the part the
// routing places in its slot.
TEST(ParameterUpdateModulators, SwitchesFollowTheRouting) {
    const struct {
        std::array<uint8_t, 4> routing;
        uint32_t index;  // "Vibrato_OnA1" + k or "Tremolo_OnA1" + k
        uint32_t matrixIndex;
    } cases[] = {
        {{0, 1, 2, 3}, P::kVibratoOnA1, Vibrato(0)},
        {{3, 1, 2, 0}, P::kVibratoOnA1, Vibrato(3)},  // Synth2 in layer A slot 1
        {{0, 1, 2, 3}, P::kVibratoOnB2, Vibrato(3)},
        {{2, 3, 0, 1}, P::kTremoloOnB1, Tremolo(0)},
        {{0, 1, 2, 3}, P::kTremoloOnB1, Tremolo(2)},
        {{1, 0, 3, 2}, P::kTremoloOnA2, Tremolo(0)},
    };
    for (const auto& c : cases) {
        KestrionRig rig;
        uint32_t size = 4;
        ASSERT_TRUE(rig.k->SetParameterBlob(KestrionRig::Id(P::kLayerPartsRouting), c.routing.data(), &size));
        rig.Run();
        EXPECT_EQ(MatrixValue(*rig.k, c.matrixIndex), 0.0f);
        rig.Set(c.index, 1.0f);
        rig.Run();
        EXPECT_EQ(MatrixValue(*rig.k, c.matrixIndex), 1.0f) << c.matrixIndex;
    }
}

// The multi-sample release modes reach the voice players and the amplitude
// envelopes; the filter-envelope switches choose per-voice or shared inputs.
TEST(ParameterUpdateVoices, ReleaseModesAndFilterEnvelopeInputs) {
    KestrionRig rig;
    rig.Set(P::kMultiSample2ReleaseMode, 1.0f);
    rig.Set(P::kLayerAFilterEnvPoly, 1.0f);
    rig.Set(P::kLayerBFilterEnvPoly, 0.0f);
    rig.Run();
    Modulations& mod = rig.k->GetModulations();
    Kestrion& k = *rig.k;
    const uint32_t envelope =
        k.FirstChildId(Kestrion::kModulations) + Modulations::kFirstEnvelopeId + Modulations::kEnvelopeReleaseMode;
    const uint32_t releaseMode = MultiSampleEngine::kVoicePlayerReleaseMode;
    EXPECT_EQ(k.GetParameter(k.FirstChildId(Kestrion::kMultiSample2) + releaseMode), 1.0f);
    EXPECT_EQ(k.GetParameter(envelope + Modulations::kMultiSample2VCAEnv * Modulations::kEnvelopeIds), 1.0f);
    EXPECT_EQ(k.GetParameter(k.FirstChildId(Kestrion::kMultiSample1) + releaseMode), 0.0f);
    EXPECT_EQ(k.GetParameter(envelope + Modulations::kMultiSample1VCAEnv * Modulations::kEnvelopeIds), 0.0f);

    for (uint32_t v = 0; v < 16; ++v) {
        EXPECT_EQ(rig.k->GetLayerInputs(0)[v], mod.GetFilterEnvelopeSignals(0)[v]) << v;
        EXPECT_EQ(rig.k->GetLayerInputs(1)[v], mod.GetFilterEnvelopeSignals(1)[0]) << v;
        EXPECT_NE(rig.k->GetLayerInputs(0)[v], nullptr);
    }
}

// Showing the editor publishes each multi-sample part's playable notes once
// its instrument is not loading; hiding it publishes nothing.
TEST(ParameterUpdateEditor, GuiVisiblePublishesPlayableNotes) {
    test::InstrumentFiles files;
    KestrionRig rig;
    ASSERT_TRUE(test::InstrumentFiles::Load(*rig.k, 0, files.Write("keys", 40, 50)));
    rig.Run();
    rig.k->TakeBlobPackets();

    rig.Set(P::kGuiVisible, 0.0f);
    rig.Run();
    EXPECT_EQ(rig.k->TakeBlobPackets().count, 0u);

    rig.Set(P::kGuiVisible, 1.0f);
    rig.Run();
    const auto blobs = rig.k->TakeBlobPackets();
    ASSERT_EQ(blobs.count, 2u);
    EXPECT_EQ(blobs.data[0].id, Kestrion::kPlayableNotesId);
    EXPECT_EQ(blobs.data[1].id, Kestrion::kPlayableNotesId + 1);
    ASSERT_EQ(blobs.data[0].size, 128u);
    const auto* map = static_cast<const uint8_t*>(blobs.data[0].data);
    for (uint32_t key = 0; key < 128; ++key)
        EXPECT_EQ(map[key], key >= 40 && key <= 50 ? 1 : 0) << key;
    const auto* empty = static_cast<const uint8_t*>(blobs.data[1].data);
    for (uint32_t key = 0; key < 128; ++key)
        EXPECT_EQ(empty[key], 0) << key;

    // During a preset load nothing is published.
    rig.Set(P::kPresetLoading, 1.0f);
    rig.Set(P::kGuiVisible, 0.0f);
    rig.Run();
    rig.Set(P::kGuiVisible, 1.0f);
    rig.Run();
    EXPECT_EQ(rig.k->TakeBlobPackets().count, 0u);
}

}  // namespace
