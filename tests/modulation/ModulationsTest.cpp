// The modulation section: its id space and names, the construction settings
// and default routing, the wiring of every modulator to the matrix, the voice
// events (gates, retrigger rules, focus voice, humanise draws) and the block
// processing (switches, macros, order, envelopes ending voices).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "modulation/Modulations.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ModulationFlatNames.h"

namespace {

using namespace Quillon;
using Processor::ADSREnvelope;
using Processor::ModulationMatrix;
using Processor::Modulations;
using M = Modulations;
using dsp::IGenerator;
using dsp::LFO;
using Dadsr = dsp::DADSR;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;

constexpr uint32_t Own(uint32_t k) { return M::kFirstOwnId + k; }
constexpr uint32_t Pair(uint32_t s, uint32_t d) { return ModulationMatrix::PairIndex(s, d); }
constexpr uint32_t EnvelopeId(uint32_t e, uint32_t local) { return M::kFirstEnvelopeId + e * M::kEnvelopeIds + local; }

std::string NameOf(dsp::Module& m, uint32_t id) {
    char buffer[160];
    dsp::ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

// The xorshift32 step of the humanise draws.
uint32_t Next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
float Bipolar(uint32_t x) { return float(double(x) / 2147483648.0 - 1.0); }

class Section : public ::testing::Test {
protected:
    void SetUp() override {
        m = std::make_unique<Modulations>();
        m->Init(kBlock, kRate);
    }
    // One block for the listed voices (none: the focus voice runs).
    void Block(std::vector<uint32_t> voices = {}, uint32_t frames = kBlock) {
        dsp::ProcessContext c;
        c.numFrames = frames;
        m->RefreshCurveTables();
        m->ProcessVoices(c, voices.data(), uint32_t(voices.size()));
    }
    float Gate(uint32_t envelope, uint32_t voice) {
        return m->GetEnvelopeVoiceParameter(envelope, voice, ADSREnvelope::kGateIn);
    }
    float EnvelopeNote(uint32_t envelope, uint32_t voice) {
        return m->GetEnvelopeClone(envelope, voice).Envelope().GetParameterValue(Dadsr::kKeyboardNote);
    }
    std::vector<uint32_t> Voices() {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < m->GetActiveVoiceCount(); ++i)
            v.push_back(m->GetActiveVoice(i));
        return v;
    }
    bool MatrixActive(uint32_t v) { return m->GetMatrix().GetActiveVoices().Test(v); }
    std::unique_ptr<Modulations> m;
};

// --- Structure ------------------------------------------------------------------

TEST_F(Section, IdSpaceNamesAndChildRanges) {
    EXPECT_EQ(m->GetNumParameters(), 16783u);
    const uint32_t firsts[] = {0,   25,   50,   75,   100,  118,  136,  162,  188,  539,  890,  927,
                               964, 1001, 1038, 1075, 1112, 1138, 1164, 1190, 1216, 1242, 16722};
    for (uint32_t k = 0; k <= M::kNumChildren - 1; ++k)
        EXPECT_EQ(m->FirstChildId(k), k < M::kSchedulerChild ? firsts[k] : 16722u) << "child " << k;
    EXPECT_EQ(m->FirstOwnId(), 16722u);
    for (const test::FlatName& n : test::kSectionFlatNames)
        EXPECT_EQ(NameOf(*m, n.flatId), n.name) << "flat id " << n.flatId;
    for (const test::FlatName& n : test::kMatrixFlatNames)
        EXPECT_EQ(NameOf(*m, n.flatId), n.name) << "flat id " << n.flatId;
    EXPECT_EQ(NameOf(*m, 16783), "");  // nothing there (logged)
}

TEST_F(Section, LinkedOwnParametersReachTheirChildren) {
    m->SetParameter(Own(M::kRandom1TrigMode), 0.5f);
    EXPECT_FLOAT_EQ(m->GetParameter(100), 0.5f);
    EXPECT_FLOAT_EQ(m->GetParameter(136), 0.5f);

    // The random rate knob is an exponential 0.01..200 Hz rate, like the two
    // rates it drives.
    EXPECT_FLOAT_EQ(m->GetParameterValue(Own(M::kRandom1RateUnSynced)), 0.01f);
    m->SetParameter(Own(M::kRandom1RateUnSynced), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(Own(M::kRandom1RateUnSynced)), 200.0f);
    EXPECT_FLOAT_EQ(m->GetParameter(102), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameter(138), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(138), 200.0f);

    m->SetParameter(Own(M::kRandom2Amp), 0.25f);
    EXPECT_FLOAT_EQ(m->GetParameter(135), 0.25f);
    EXPECT_FLOAT_EQ(m->GetParameter(177), 0.25f);
    m->SetParameter(Own(M::kHumaniseAttackMinDelay), 0.75f);
    EXPECT_FLOAT_EQ(m->GetParameter(1000), 0.75f);
    EXPECT_FLOAT_EQ(m->GetParameter(1037), 0.75f);
    m->SetParameter(Own(M::kFunction2TrigMode), 0.9f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(539), 2.0f);
}

TEST_F(Section, OwnChangedFlagsFollowRealChanges) {
    Block();  // clears the refresh of Init
    m->SetParameter(Own(M::kOwnMorph), 0.0f);
    EXPECT_FALSE(m->IsOwnParameterChanged(M::kOwnMorph));
    m->SetParameter(Own(M::kOwnMorph), 0.3f);
    EXPECT_TRUE(m->IsOwnParameterChanged(M::kOwnMorph));
    m->SetAllParametersChanged(false);
    EXPECT_FALSE(m->IsOwnParameterChanged(M::kOwnMorph));
}

// "RateSyncedType" takes five values in every generator but the vibrato, and
// the shared record reads back what the clones run with.
TEST_F(Section, FiveRateTypesReadBackAsTheClonesRunThem) {
    struct Case {
        uint32_t firstId;
        float expected;  // plain value at normalised 0.9
    };
    const Case cases[] = {{0, 2.0f},   {25, 4.0f},  {50, 4.0f},  {75, 4.0f},  {100, 4.0f},
                          {118, 4.0f}, {136, 4.0f}, {162, 4.0f}, {188, 4.0f}, {539, 4.0f}};
    for (const Case& c : cases) {
        m->SetParameter(c.firstId + IGenerator::kRateSyncedType, 0.9f);
        EXPECT_FLOAT_EQ(m->GetParameterValue(c.firstId + IGenerator::kRateSyncedType), c.expected) << c.firstId;
    }
    EXPECT_FLOAT_EQ(m->Child<M::kLFO1Child>().GetClone(7).GetParameterValue(IGenerator::kRateSyncedType), 4.0f);
    EXPECT_FLOAT_EQ(m->Child<M::kRandom2SnH>().GetClone(3).Generator().GetParameterValue(IGenerator::kRateSyncedType),
                    4.0f);
}

TEST_F(Section, ConstructionSettingsAndDefaultRouting) {
    // Vibrato (source 25) to the parts' fine pitch with +1, tremolo (26) to
    // their levels with -1; all switched on until the processor's switches.
    for (const uint32_t d : {14u, 22u, 30u, 38u}) {
        EXPECT_FLOAT_EQ(m->GetParameterValue(1242 + Pair(25, d)), 1.0f) << d;
        EXPECT_FLOAT_EQ(m->GetParameterValue(1242 + 5160 + Pair(25, d)), 1.0f) << d;
        EXPECT_TRUE(m->GetMatrix().IsAssigned(25, d));
    }
    for (const uint32_t d : {16u, 24u, 36u, 44u}) {
        EXPECT_FLOAT_EQ(m->GetParameterValue(1242 + Pair(26, d)), -1.0f) << d;
        EXPECT_FLOAT_EQ(m->GetParameter(1242 + Pair(26, d)), 0.0f) << d;
    }
    EXPECT_EQ(m->GetMatrix().GetModulatedDestinations().Count(), 8u);
    // Vibrato and tremolo: looping, one value per block, a 0..0.4 depth.
    EXPECT_FLOAT_EQ(m->GetParameterValue(0 + IGenerator::kMode), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(25 + LFO::kUnipolar), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(25 + IGenerator::kPhaseInit), 180.0f);
    m->SetParameter(LFO::kAmp, 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(LFO::kAmp), 0.4f);
    // Envelope rates: amplifier envelopes per sample, filter envelopes per block.
    for (uint32_t e = 0; e < M::kNumEnvelopes; ++e)
        EXPECT_FLOAT_EQ(m->GetParameterValue(EnvelopeId(e, ADSREnvelope::kCtrlRate)), e < 4 ? 0.0f : 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(1190 + 2), 1.0f);  // "KBD_Curve_Bipolar"
    // Voice 0 is active and in focus; the humanise generator starts at 123456.
    EXPECT_EQ(m->GetMatrix().GetFocusVoice(), 0);
    EXPECT_TRUE(MatrixActive(0));
    EXPECT_EQ(m->GetHumaniseState(), 123456u);
    // Mono sources: mod wheel and macros.
    EXPECT_EQ(m->GetSharedSourceMask() & 0x1FE0001u, 0x1FE0001u);
}

// The random banks of two sections, and the clones of one bank, never share a
// seed (even when built in the same second).
TEST(SectionSeeds, SampleAndHoldClonesAllDiffer) {
    auto a = std::make_unique<Modulations>();
    auto b = std::make_unique<Modulations>();
    std::vector<uint32_t> seeds;
    for (Modulations* s : {a.get(), b.get()})
        for (uint32_t k = 0; k < 16; ++k) {
            seeds.push_back(s->Child<M::kRandom1SnH>().GetClone(k).Generator().GetRandomState());
            seeds.push_back(s->Child<M::kRandom2SnH>().GetClone(k).Generator().GetRandomState());
        }
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
}

// --- Wiring -----------------------------------------------------------------------

TEST_F(Section, EnvelopeBuffersAreContiguousSlicesOfTheBlock) {
    for (const auto& [block, length] : {std::pair{44u, 44u}, {45u, 48u}, {48u, 48u}}) {
        m->Init(block, kRate);
        const float* first = m->GetEnvelopeBuffer(0, 0);
        EXPECT_EQ(m->GetEnvelopeBuffer(M::kLayerBFilterEnv, 15) - first, ptrdiff_t(95 * length)) << block;
        EXPECT_EQ(m->GetEnvelopeBuffer(1, 0) - first, ptrdiff_t(16 * length)) << block;
        EXPECT_EQ(m->GetFilterEnvelopeSignals(1)[3], m->GetEnvelopeBuffer(M::kLayerBFilterEnv, 3));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    }
}

TEST_F(Section, TablesPointEveryInputAndOutputAtItsBuffer) {
    ModulationMatrix& x = m->GetMatrix();
    const auto V = [&x](uint32_t v, uint32_t d) -> const float* { return x.GetVoiceDestinationBuffer(v, d).data; };
    const auto Mo = [&x](uint32_t d) -> const float* { return x.GetMonoDestinationBuffer(d).data; };
    const auto VS = [&x](uint32_t v, uint32_t s) { return x.GetVoiceSourceBuffer(v, s).data; };
    const auto MS = [&x](uint32_t s) { return x.GetMonoSourceBuffer(s).data; };
    const uint32_t sizes[][2] = {{51, 34}, {51, 34}, {51, 34},  {51, 34},  {4, 1},    {4, 1},    {68, 34},  {68, 34},
                                 {34, 17}, {34, 17}, {208, 32}, {208, 32}, {208, 32}, {208, 32}, {221, 34}, {221, 34}};
    for (uint32_t r = 0; r < M::kNumRows; ++r) {
        EXPECT_EQ(m->GetInputTable(r).size(), sizes[r][0]) << r;
        EXPECT_EQ(m->GetOutputTable(r).size(), sizes[r][1]) << r;
    }
    const auto& vib = m->GetInputTable(M::kRowVibrato);
    EXPECT_EQ(vib[3 * 5], V(5, 10));
    EXPECT_EQ(vib[3 * 5 + 1], V(5, 9));
    EXPECT_EQ(vib[3 * 5 + 2], nullptr);  // no phase modulation
    EXPECT_EQ(vib[48], Mo(10));
    EXPECT_EQ(m->GetOutputTable(M::kRowVibrato)[11], VS(5, 25));
    EXPECT_EQ(m->GetOutputTable(M::kRowTremolo)[33], MS(26));
    EXPECT_EQ(m->GetInputTable(M::kRowLFO2)[3 * 15 + 2], V(15, 74));
    EXPECT_EQ(m->GetInputTable(M::kRowLFO1)[50], Mo(71));
    // Turing: rate, flip, bits, amount, mono only.
    EXPECT_EQ(m->GetInputTable(M::kRowRandom2Turing)[1], Mo(82));
    EXPECT_EQ(m->GetInputTable(M::kRowRandom2Turing)[2], Mo(81));
    EXPECT_EQ(m->GetInputTable(M::kRowRandom1Turing)[3], Mo(76));
    EXPECT_EQ(m->GetOutputTable(M::kRowRandom1Turing)[0], MS(7));
    // Sample-and-hold: rate, amount, (phase), rise time.
    EXPECT_EQ(m->GetInputTable(M::kRowRandom1SnH)[4 * 2 + 3], V(2, 77));
    EXPECT_EQ(m->GetInputTable(M::kRowRandom1SnH)[4 * 2 + 2], nullptr);
    EXPECT_EQ(m->GetInputTable(M::kRowRandom2SnH)[65], Mo(80));
    EXPECT_EQ(m->GetInputTable(M::kRowFunction2)[2 * 4 + 1], V(4, 86));
    EXPECT_EQ(m->GetOutputTable(M::kRowFunction1)[16], MS(9));
    // Envelopes: delay at input 7, attack 0, time multiplier 12; output 0 the
    // envelope buffer, output 1 the source.
    const auto& vca = m->GetInputTable(M::kRowFirstEnvelope + M::kMultiSample1VCAEnv);
    EXPECT_EQ(vca[13 * 3 + 7], V(3, 99));
    EXPECT_EQ(vca[13 * 3 + 0], V(3, 100));
    EXPECT_EQ(vca[13 * 3 + 12], V(3, 104));
    EXPECT_EQ(vca[13 * 3 + 1], nullptr);
    EXPECT_EQ(m->GetOutputTable(M::kRowFirstEnvelope + M::kSynth2VCAEnv)[2 * 6], m->GetEnvelopeBuffer(1, 6));
    EXPECT_EQ(m->GetOutputTable(M::kRowFirstEnvelope + M::kSynth2VCAEnv)[2 * 6 + 1], VS(6, 12));
    // A mono filter envelope reads the mono buffers in a voice's layout and
    // writes voice 0's envelope buffer.
    const auto& filter = m->GetInputTable(M::kRowFirstEnvelope + M::kLayerAFilterEnv);
    EXPECT_EQ(filter[208], Mo(112));
    EXPECT_EQ(filter[215], Mo(111));
    EXPECT_EQ(filter[220], Mo(116));
    EXPECT_EQ(m->GetOutputTable(M::kRowFirstEnvelope + M::kLayerBFilterEnv)[32], m->GetEnvelopeBuffer(5, 0));
    EXPECT_EQ(m->GetOutputTable(M::kRowFirstEnvelope + M::kLayerBFilterEnv)[33], MS(16));
}

// --- Voice events -----------------------------------------------------------------

// A played phrase: the first key after silence, a second key while the first
// is held, a legato change, releasing one then the last key, the voices
// ending, and the next first key. LFO1 runs per voice; the layer A filter
// envelope and LFO2 are mono.
TEST_F(Section, ScriptedNoteSequenceDrivesGatesFocusAndHumanise) {
    m->SetParameter(Own(M::kLFO1Poly), 1.0f);
    m->SetParameter(Own(M::kLayerAHumanise), 1.0f);
    m->SetParameter(Own(M::kLayerBHumanise), 0.5f);
    m->SetParameter(Own(M::kHumaniseVelocity), 1.0f);
    Block();
    ASSERT_FALSE(m->GetMatrix().IsSourceMono(M::kSourceLFO1));
    ASSERT_TRUE(m->GetMatrix().IsSourceMono(M::kSourceFirstEnvelope + M::kLayerAFilterEnv));
    auto& lfo1 = m->Child<M::kLFO1Child>();
    uint32_t x = 123456;

    // First key after silence.
    m->StartVoice(3, 60, 100, 1, false);
    EXPECT_EQ(Voices(), std::vector<uint32_t>{3});
    EXPECT_EQ(m->GetFocusVoice(), 3u);
    EXPECT_EQ(m->GetMatrix().GetFocusVoice(), 3);
    EXPECT_FALSE(MatrixActive(0));  // the silence voice gave up its values
    EXPECT_TRUE(MatrixActive(3));
    EXPECT_EQ(Gate(M::kSynth1VCAEnv, 3), 1.0f);
    EXPECT_EQ(Gate(M::kMultiSample2VCAEnv, 3), 1.0f);
    EXPECT_EQ(EnvelopeNote(M::kSynth1VCAEnv, 3), 60.0f);
    EXPECT_EQ(lfo1.GetClone(3).GetParameter(IGenerator::kGateIn), 1.0f);
    EXPECT_EQ(Gate(M::kLayerAFilterEnv, 0), 1.0f);  // mono: clone 0 restarts
    EXPECT_EQ(EnvelopeNote(M::kLayerAFilterEnv, 0), 60.0f);
    const float a1 = Bipolar(Next(x)), b1 = Bipolar(Next(x));
    EXPECT_FLOAT_EQ(m->GetVoiceSourceValue(3, 28), a1);
    EXPECT_FLOAT_EQ(m->GetVoiceSourceValue(3, 29), 0.5f * b1);
    const uint32_t va = Next(x), vb = Next(x);
    const auto humanised = [](uint32_t s, float layer) {
        const float v = 100.0f + float(double(s) * 127.0 / 2147483648.0 - 127.0) * layer;
        return uint8_t(std::max(std::min(v, 127.0f), 0.0f));
    };
    EXPECT_EQ(m->RandomizeVoiceHumanise(100, 0), humanised(va, 1.0f));
    EXPECT_EQ(m->RandomizeVoiceHumanise(100, 1), humanised(vb, 0.5f));
    EXPECT_EQ(m->GetHumaniseState(), x);
    Block({3});

    // Second key while the first is held: its own modulators start, the mono
    // ones keep running.
    m->StartVoice(5, 64, 80, 2, false);
    EXPECT_EQ(Voices(), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(m->GetFocusVoice(), 5u);
    EXPECT_TRUE(MatrixActive(3));
    EXPECT_EQ(Gate(M::kSynth2VCAEnv, 5), 1.0f);
    EXPECT_EQ(lfo1.GetClone(5).GetParameter(IGenerator::kGateIn), 1.0f);
    EXPECT_EQ(EnvelopeNote(M::kLayerAFilterEnv, 0), 60.0f);  // not restarted
    EXPECT_EQ(EnvelopeNote(M::kSynth2VCAEnv, 5), 64.0f);
    Next(x), Next(x);
    Block({3, 5});

    // Legato: no new attack, no list change, fresh humanise values.
    m->StartVoice(5, 67, 90, 2, true);
    EXPECT_EQ(Voices(), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(EnvelopeNote(M::kSynth2VCAEnv, 5), 64.0f);
    const float a3 = Bipolar(Next(x));
    Next(x);
    EXPECT_FLOAT_EQ(m->GetVoiceSourceValue(5, 28), a3);
    EXPECT_EQ(m->GetHumaniseState(), x);
    EXPECT_EQ(m->GetHeldKeyCount(), 2u);

    // Releasing one of two keys leaves the mono filter envelope open; the
    // last release closes it.
    m->SetVoiceGate(3, 1);
    EXPECT_EQ(Gate(M::kSynth1VCAEnv, 3), 0.0f);
    EXPECT_EQ(lfo1.GetClone(3).GetParameter(IGenerator::kGateIn), 0.0f);
    EXPECT_EQ(Gate(M::kLayerAFilterEnv, 0), 1.0f);
    EXPECT_EQ(lfo1.GetClone(5).GetParameter(IGenerator::kGateIn), 1.0f);
    m->SetVoiceGate(5, 0);
    EXPECT_EQ(Gate(M::kSynth1VCAEnv, 5), 0.0f);
    EXPECT_EQ(Gate(M::kLayerAFilterEnv, 0), 0.0f);

    // Ending: a voice that leaves others is deactivated; the last one stays
    // active and in focus, and runs during silence.
    m->EndVoice(3);
    EXPECT_EQ(Voices(), std::vector<uint32_t>{5});
    EXPECT_FALSE(MatrixActive(3));
    m->EndVoice(5);
    EXPECT_TRUE(Voices().empty());
    EXPECT_EQ(m->GetFocusVoice(), 5u);
    EXPECT_TRUE(MatrixActive(5));
    Block();

    // The next first key deactivates it and restarts the mono modulators.
    m->StartVoice(7, 62, 100, 1, false);
    EXPECT_FALSE(MatrixActive(5));
    EXPECT_EQ(m->GetFocusVoice(), 7u);
    EXPECT_EQ(EnvelopeNote(M::kLayerAFilterEnv, 0), 62.0f);
}

// The mono path may restart a listed voice (released, not yet ended): it
// moves to the end of the list instead of being listed twice, so the list
// never outgrows its 16 places and "first key after silence" still happens.
TEST_F(Section, RestartingAListedVoiceMovesItLast) {
    m->StartVoice(2, 60, 100, 1, false);
    m->StartVoice(4, 62, 100, 2, false);
    m->StartVoice(2, 64, 100, 1, false);
    EXPECT_EQ(Voices(), (std::vector<uint32_t>{4, 2}));
    EXPECT_EQ(m->GetFocusVoice(), 2u);
    test::ScopedAllocationCounter counter;
    for (int i = 0; i < 40; ++i)
        m->StartVoice(2, 60, 100, 1, false);
    EXPECT_EQ(counter.Stop(), 0u);
    EXPECT_EQ(Voices(), (std::vector<uint32_t>{4, 2}));
    m->EndVoice(2);
    m->EndVoice(4);
    EXPECT_TRUE(Voices().empty());
    // Silence again: the next start deactivates the kept voice.
    m->StartVoice(9, 60, 100, 1, false);
    EXPECT_FALSE(MatrixActive(4));
    EXPECT_EQ(Voices(), std::vector<uint32_t>{9});
}

// A legato start that finds the voice unlisted (the list was emptied by a
// reset) lists it instead of reading the last entry of an empty list.
TEST_F(Section, LegatoStartWithAnEmptyListListsTheVoice) {
    m->StartVoice(6, 60, 100, 1, true);
    EXPECT_EQ(Voices(), std::vector<uint32_t>{6});
    EXPECT_EQ(m->GetFocusVoice(), 6u);
    EXPECT_EQ(Gate(M::kSynth1VCAEnv, 6), 0.0f);  // still no attack
}

TEST_F(Section, VibratoRetrigRestartsEveryClone) {
    Block();  // the switches take effect: vibrato mono
    auto& vibrato = m->Child<M::kVibratoChild>();
    for (uint32_t k = 0; k < 16; ++k)
        vibrato.GetClone(k).SetParameter(IGenerator::kGateIn, 0.0f);
    m->StartVoice(1, 60, 100, 1, false);
    EXPECT_EQ(vibrato.GetClone(9).GetParameter(IGenerator::kGateIn), 0.0f);  // mono: clone 0 only
    EXPECT_EQ(vibrato.GetClone(0).GetParameter(IGenerator::kGateIn), 1.0f);
    m->SetParameter(Own(M::kVibratoRetrig), 1.0f);
    m->StartVoice(2, 62, 100, 2, false);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(vibrato.GetClone(k).GetParameter(IGenerator::kGateIn), 1.0f) << k;
}

// Aftertouch starts at 0 for a new per-voice note and the destinations see
// it in the next block, even though the previous note left pressure there.
TEST_F(Section, NewVoiceDropsThePreviousNotesAftertouch) {
    m->SetSourcePolyphonic(2, false);
    m->SetMatrixParameter(Pair(2, 45), 1.0f);  // aftertouch to layer A cutoff, +1
    m->StartVoice(4, 60, 100, 1, false);
    m->SetVoiceSourceValue(4, 2, 0.8f);
    Block({4});
    EXPECT_FLOAT_EQ(m->GetVoiceDestinationBuffer(4, 45)[0], 0.8f);
    m->SetVoiceGate(4, 0);
    m->StartVoice(4, 62, 100, 1, false);
    Block({4});
    EXPECT_FLOAT_EQ(m->GetVoiceDestinationBuffer(4, 45)[0], 0.0f);
}

TEST_F(Section, HumaniseVelocityOffByDefault) {
    for (const uint8_t v : {0, 1, 64, 127})
        EXPECT_EQ(m->RandomizeVoiceHumanise(v, 0), v);
    // Equal sequences after construction give equal draws.
    Modulations one, other;
    one.StartVoice(1, 60, 100, 1, false);
    other.StartVoice(1, 60, 100, 1, false);
    EXPECT_EQ(one.GetHumaniseState(), other.GetHumaniseState());
}

TEST_F(Section, ResetForgetsVoicesAndClosesEveryEnvelope) {
    m->StartVoice(3, 60, 100, 1, false);
    m->StartVoice(8, 60, 100, 2, false);
    m->Reset(true);
    EXPECT_EQ(m->GetActiveVoiceCount(), 0u);
    EXPECT_EQ(m->GetFocusVoice(), 0u);
    EXPECT_EQ(m->GetMatrix().GetFocusVoice(), 0);
    EXPECT_FALSE(MatrixActive(3));
    EXPECT_FALSE(MatrixActive(8));
    EXPECT_TRUE(MatrixActive(0));
    for (uint32_t e = 0; e < M::kNumEnvelopes; ++e)
        for (uint32_t v = 0; v < 16; ++v)
            EXPECT_EQ(Gate(e, v), 0.0f);
}

// --- Block processing ---------------------------------------------------------------

// The amplifier envelope of a voice rises after its start, holds while the
// key is held and, after the release, ends the voice (the parts' test).
TEST_F(Section, AmplifierEnvelopeDecidesWhenTheVoiceEnds) {
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kAttack), 0.1f);   // 2 ms
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kRelease), 0.2f);  // 32 ms
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, Dadsr::kSustain), 0.5f);
    m->StartVoice(2, 60, 100, 1, false);
    for (int b = 0; b < 100; ++b)
        Block({2});
    const float* env = m->GetEnvelopeBuffer(M::kSynth1VCAEnv, 2);
    EXPECT_NEAR(env[kBlock - 1], 0.5f, 0.01f);
    EXPECT_FLOAT_EQ(m->GetVoiceSourceValue(2, 11), env[0]);
    EXPECT_FALSE(m->IsEnvelopeFinished(M::kSynth1VCAEnv, 2));
    m->SetVoiceGate(2, 0);
    int blocks = 0;
    while (!m->IsEnvelopeFinished(M::kSynth1VCAEnv, 2) && blocks < 1000) {
        Block({2});
        ++blocks;
    }
    const float releaseBlocks = 0.032f * kRate / kBlock;
    EXPECT_GT(blocks, int(releaseBlocks * 0.5f));
    EXPECT_LT(blocks, int(releaseBlocks * 2.0f) + 2);
    EXPECT_NEAR(env[kBlock - 1], 0.0f, 1e-3f);
    // Another voice's envelope never ran.
    EXPECT_TRUE(m->IsEnvelopeFinished(M::kSynth1VCAEnv, 5));
}

// An envelope nothing reads rests; routing it in the matrix runs it again.
TEST_F(Section, EnvelopesNothingReadsDoNotRun) {
    for (const uint32_t e : {M::kSynth1VCAEnv, M::kSynth2VCAEnv}) {
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kAttack), 0.1f);  // 2 ms
        m->SetParameter(EnvelopeId(e, Dadsr::kSustain), 0.5f);
    }
    m->StartVoice(2, 60, 100, 1, false);
    m->SetEnvelopesInUse(1u << M::kSynth1VCAEnv);
    for (int b = 0; b < 20; ++b)
        Block({2});
    EXPECT_TRUE(m->IsEnvelopeRunning(M::kSynth1VCAEnv));
    EXPECT_GT(m->GetEnvelopeBuffer(M::kSynth1VCAEnv, 2)[kBlock - 1], 0.0f);
    EXPECT_FALSE(m->IsEnvelopeRunning(M::kSynth2VCAEnv));
    EXPECT_EQ(m->GetEnvelopeBuffer(M::kSynth2VCAEnv, 2)[kBlock - 1], 0.0f) << "rests";
    ASSERT_TRUE(m->SetMatrixParameter(Pair(M::kSourceFirstEnvelope + M::kSynth2VCAEnv, 57), 0.8f));
    Block({2});
    EXPECT_TRUE(m->IsEnvelopeRunning(M::kSynth2VCAEnv)) << "routed";
    EXPECT_GT(m->GetEnvelopeBuffer(M::kSynth2VCAEnv, 2)[kBlock - 1], 0.0f);
}

// With no voice listed, the modulators keep running for the focus voice.
TEST_F(Section, SilenceRunsTheFocusVoice) {
    m->SetParameter(Own(M::kLFO1Poly), 1.0f);
    m->SetParameter(50 + IGenerator::kRateUnSynced, 0.7f);
    m->SetParameter(50 + IGenerator::kMode, 0.5f);  // looping
    m->StartVoice(6, 60, 100, 1, false);
    m->EndVoice(6);
    std::vector<float> values;
    for (int b = 0; b < 8; ++b) {
        Block();
        values.push_back(m->GetVoiceSourceValue(6, M::kSourceLFO1));
    }
    EXPECT_NE(values.front(), values.back());
}

// Vibrato is mono by default and reaches every voice's fine pitch; per voice
// each voice reads its own clone.
TEST_F(Section, VibratoReachesEveryVoiceEachBlock) {
    m->SetParameter(LFO::kAmp, 1.0f);                  // depth 0.4
    m->SetParameter(IGenerator::kRateUnSynced, 0.6f);  // a few Hz
    m->SetMatrixParameter(Pair(25, 14), 0.75f);        // amount +0.5
    m->StartVoice(1, 60, 100, 1, false);
    m->StartVoice(9, 64, 100, 2, false);
    float lo = 1.0f, hi = -1.0f;
    for (int b = 0; b < 400; ++b) {
        Block({1, 9});
        const float v1 = m->GetVoiceDestinationBuffer(1, 14)[0];
        const float v9 = m->GetVoiceDestinationBuffer(9, 14)[0];
        ASSERT_FLOAT_EQ(v1, v9);
        ASSERT_FLOAT_EQ(v1, 0.5f * m->GetVoiceSourceValue(1, M::kSourceVibrato));
        lo = std::min(lo, v1);
        hi = std::max(hi, v1);
    }
    EXPECT_NEAR(hi, 0.2f, 0.02f);
    EXPECT_NEAR(lo, -0.2f, 0.02f);
    EXPECT_EQ(m->GetVoiceDestinationBuffer(1, 14)[-1], ModulationMatrix::kMarker);
}

TEST_F(Section, PolySwitchesMoveSourcesAndDestinations) {
    ModulationMatrix& x = m->GetMatrix();
    Block();
    struct Case {
        uint32_t own, source, first, last;
    };
    const Case cases[] = {{M::kVibratoPoly, 25, 9, 10},    {M::kTremoloPoly, 26, 11, 12},
                          {M::kLFO1Poly, 5, 69, 71},       {M::kLFO2Poly, 6, 72, 74},
                          {M::kFunction2Poly, 10, 85, 86}, {M::kLayerBVCFPolyOwn, 16, 117, 122}};
    for (const Case& c : cases) {
        EXPECT_TRUE(x.IsSourceMono(c.source)) << c.source;
        EXPECT_TRUE(x.GetMonoDestinations().Test(c.first)) << c.source;
        m->SetParameter(Own(c.own), 1.0f);
        Block();
        EXPECT_FALSE(x.IsSourceMono(c.source)) << c.source;
        EXPECT_FALSE(x.GetMonoDestinations().Test(c.last)) << c.source;
    }
    // A free-running trigger mode makes a modulator mono whatever its switch,
    // and an LFO's fade 0.
    m->SetParameter(Own(M::kLFO1FadeInternal), 0.6f);
    Block();
    EXPECT_FLOAT_EQ(m->GetParameter(50 + LFO::kFade), 0.6f);
    m->SetParameter(Own(M::kLFO1TrigMode), 1.0f);
    Block();
    EXPECT_TRUE(x.IsSourceMono(5));
    EXPECT_TRUE(x.GetMonoDestinations().Test(70));
    EXPECT_FLOAT_EQ(m->GetParameter(50 + LFO::kFade), 0.0f);

    // Random: the Turing form is mono even with its poly switch on; the
    // sample-and-hold follows the switch.
    m->SetParameter(Own(M::kRandom1Poly), 1.0f);
    Block();
    EXPECT_TRUE(x.IsSourceMono(7));
    EXPECT_TRUE(x.GetMonoDestinations().Test(75));
    m->SetParameter(Own(M::kRandom1ModuleType), 1.0f);
    Block();
    EXPECT_FALSE(x.IsSourceMono(7));
    EXPECT_FALSE(x.GetMonoDestinations().Test(78));
}

TEST_F(Section, LfoShapeSixIsSmoothedRandom) {
    for (uint32_t s = 0; s < 7; ++s) {
        m->SetParameter(Own(M::kLFO2Shape), (float(s) + 0.5f) / 7.0f);
        Block();
        EXPECT_FLOAT_EQ(m->GetParameterValue(75 + LFO::kWaveform), s == 6 ? 5.0f : float(s));
        EXPECT_FLOAT_EQ(m->Child<M::kLFO2Child>().GetClone(11).GetParameterValue(LFO::kSmooth), s == 6 ? 3.0f : 0.0f);
    }
}

TEST_F(Section, MacrosFollowTheirKnobAndTheirModulation) {
    ModulationMatrix& x = m->GetMatrix();
    m->SetParameter(Own(M::kOwnColour), 0.25f);
    Block();
    EXPECT_FLOAT_EQ(x.GetMonoSourceBuffer(18).data[0], 0.25f);
    // The mod wheel (through its curve, here the identity) moves "Colour"
    // (destination 0) by half its travel.
    auto& wheel = m->Child<M::kMWCurve>();
    wheel.SetParameter(wheel.Id(wheel.kLastActivePointIndex), 0.4f);  // two points
    wheel.SetParameter(wheel.PointXId(1), 1.0f);
    wheel.SetParameter(wheel.PointYId(1), 1.0f);
    wheel.SetParameter(wheel.TensionId(0), 0.5f);
    m->SetMatrixParameter(Pair(0, 0), 0.75f);
    m->SetParameter(M::kModwheel, 0.6f);
    Block();
    EXPECT_NEAR(x.GetMonoSourceBuffer(0).data[0], 0.6f, 1e-5f);
    Block();
    EXPECT_NEAR(x.GetMonoSourceBuffer(18).data[0], 0.25f + 0.5f * 0.6f, 1e-5f);
    // A source fed by a macro follows in the same block as the macro.
    m->SetMatrixParameter(Pair(18, 45), 1.0f);
    m->SetParameter(Own(M::kOwnColour), 0.1f);
    m->SetParameter(M::kModwheel, 0.0f);
    Block();
    EXPECT_NEAR(m->GetMonoDestinationBuffer(45)[0] + 0.0f, 0.0f, 1.0f);  // per-voice destination
    EXPECT_NEAR(m->GetVoiceDestinationBuffer(0, 45)[0], 0.1f, 1e-5f);
}

TEST_F(Section, VelocityAndHumaniseAmountsWriteTheirPairs) {
    ModulationMatrix& x = m->GetMatrix();
    m->SetParameter(Own(M::kSynth1VCAEnvVelocity), 0.3f);
    m->SetParameter(Own(M::kHumaniseFine), 0.2f);
    Block();
    EXPECT_FLOAT_EQ(x.GetAmount(27, 92), 0.3f);
    for (const uint32_t d : {14u, 22u, 30u, 38u}) {
        EXPECT_FLOAT_EQ(x.GetAmount(28, d), 0.2f) << d;
        EXPECT_FLOAT_EQ(x.GetAmount(29, d), 0.2f) << d;
    }
    m->SetParameter(Own(M::kHumaniseFilterCutoff), 0.5f);
    Block();
    EXPECT_FLOAT_EQ(x.GetAmount(28, 45), 0.5f);
    EXPECT_FLOAT_EQ(x.GetAmount(29, 57), 0.5f);
    EXPECT_FLOAT_EQ(x.GetAmount(28, 57), 0.0f);  // only its own layer's filter
}

// The block path and the voice events allocate nothing.
TEST_F(Section, BlocksAndVoiceEventsAllocateNothing) {
    m->SetParameter(Own(M::kLFO1Poly), 1.0f);
    m->SetParameter(Own(M::kRandom1ModuleType), 1.0f);
    m->SetParameter(Own(M::kRandom1Poly), 1.0f);
    m->SetParameter(Own(M::kFunction1Poly), 1.0f);
    Block();
    std::vector<uint32_t> all;
    for (uint32_t v = 0; v < 16; ++v)
        all.push_back(v);
    dsp::ProcessContext c;
    c.numFrames = kBlock;
    test::ScopedAllocationCounter counter;
    for (uint32_t v = 0; v < 16; ++v)
        m->StartVoice(v, uint8_t(40 + v), 100, v + 1, false);
    for (int b = 0; b < 20; ++b) {
        m->RefreshCurveTables();
        m->ProcessVoices(c, all.data(), 16);
    }
    for (uint32_t v = 0; v < 16; ++v)
        m->SetVoiceGate(v, 15 - v);
    m->ProcessVoices(c, all.data(), 16);
    for (uint32_t v = 0; v < 16; ++v)
        m->EndVoice(v);
    m->ProcessVoices(c, nullptr, 0);
    EXPECT_EQ(counter.Stop(), 0u);
}

TEST_F(Section, GeneratorControlRateCannotBeSwitchedOff) {
    EXPECT_TRUE(M::IsEngineDrivenParameter(50 + IGenerator::kControlRate));
    EXPECT_TRUE(M::IsEngineDrivenParameter(162 + IGenerator::kGateIn));
    EXPECT_FALSE(M::IsEngineDrivenParameter(162 + IGenerator::kRateUnSynced));
    EXPECT_TRUE(M::IsEngineDrivenParameter(EnvelopeId(M::kLayerAFilterEnv, ADSREnvelope::kGateIn)));
    EXPECT_TRUE(M::IsEngineDrivenParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kOutState)));
    EXPECT_FALSE(M::IsEngineDrivenParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kAttack)));
    EXPECT_FALSE(M::IsEngineDrivenParameter(Own(M::kOwnMorph)));
    m->SetParameter(50 + IGenerator::kControlRate, 0.0f);
    m->SetParameterPlain(539 + IGenerator::kControlRate, 0.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(50 + IGenerator::kControlRate), 1.0f);
    EXPECT_FLOAT_EQ(m->GetParameterValue(539 + IGenerator::kControlRate), 1.0f);
}

TEST_F(Section, EditorBaseValues) {
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kRelease), 0.3f);
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kNaturalRelease), 0.7f);
    EXPECT_FLOAT_EQ(m->GetEnvelopeParameterValue(11, 4), 0.3f);
    m->SetParameter(EnvelopeId(M::kSynth1VCAEnv, ADSREnvelope::kReleaseMode), 1.0f);
    EXPECT_FLOAT_EQ(m->GetEnvelopeParameterValue(11, 4), 0.7f);
    EXPECT_FLOAT_EQ(m->GetEnvelopeParameterValue(17, 0), 0.0f);
    m->SetParameter(100 + dsp::Turing::kBits, 0.4f);
    m->SetParameter(136 + Processor::SampleAndHold::kRiseTime, 0.6f);
    EXPECT_FLOAT_EQ(m->GetRandomParameterValue(0, 2), 0.4f);  // Turing: "Bits"
    m->SetParameter(Own(M::kRandom1ModuleType), 1.0f);
    EXPECT_FLOAT_EQ(m->GetRandomParameterValue(0, 2), 0.6f);  // sample-and-hold: "RiseTime"
    EXPECT_FLOAT_EQ(m->GetRandomParameterValue(0, 3), 0.0f);
    m->SetParameter(Own(M::kRandom1Amp), 0.35f);
    EXPECT_FLOAT_EQ(m->GetRandomParameterValue(0, 1), 0.35f);
}

}  // namespace
