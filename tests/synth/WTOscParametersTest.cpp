// Wavetable oscillator: the parameter set as constructed (ids, names, kinds,
// ranges, initial values), the modulation oscillators' transposition records,
// the frame-table fields and the random seeding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "synth/WTOsc.h"

namespace Quillon::dsp {
namespace {

// The name is written into a local 128-byte buffer through the sink, so the view is copied into a
// string before the buffer goes out of scope.
std::string NameOf(Module& m, uint32_t id) {
    char buffer[128];
    ParameterNameSink sink(buffer, sizeof(buffer));
    m.GetParameterName(id, sink);
    return std::string(sink.View());
}

// One expected row per own parameter. The two plain values pin the ends of the range only; the
// curve between them is not described here.
struct OwnRecord {
    uint32_t id;
    const char* name;
    float plainAtZero;  // plain value at normalised 0
    float plainAtOne;   // plain value at normalised 1
};

// Every own record's name and range, by id.
const OwnRecord kOwnRecords[] = {
    {8, "Freq", 0.01f, 40000.0f},
    {9, "Coarse", 0.0f, 1.0f},
    {10, "Quantize", 0.0f, 1.0f},
    {11, "Scale", 0.0f, 4095.0f},
    {12, "Fine", -1.0f, 1.0f},
    {13, "FrameIndex", 0.0f, 1.0f},
    {14, "Morph", 0.0f, 1.0f},
    {15, "ModOscWf", 0.0f, 9.0f},
    {16, "ModOscTuningMode", 0.0f, 3.0f},
    {17, "ModOscCoarse", 0.0f, 1.0f},
    {18, "ModOscFreq", 20.0f, 20000.0f},
    {19, "ModOscFine", -1.0f, 1.0f},
    {20, "ModOscRatio", 0.0f, 49.0f},
    {21, "FreqCoeff", 0.0f, 1.0f},
    {22, "FMAmount", 0.0f, 1.0f},
    {23, "RMAmount", 0.0f, 1.0f},
    {24, "ModType", 0.0f, 2.0f},
    {25, "Phase", 0.0f, 2048.0f},
    {26, "PMAmount", 0.0f, 1.0f},
    {27, "PhaseTransform", 0.0f, 6.0f},
    {28, "PhaseDist", 0.0f, 1.0f},
    {29, "PDAmount", 0.0f, 1.0f},
    {30, "Fold", 0.0f, 1.0f},
    {31, "FoldAmount", 0.0f, 1.0f},
    {32, "FoldSourceIndex", 0.0f, 2.0f},
    {33, "Sync", 0.0f, 3.0f},
    {34, "MainVolume", 0.0f, 1.0f},
    {35, "ModOscVolume", 0.0f, 1.0f},
    {36, "MasterTuneFactor", 0.0f, 2.0f},
    {37, "KeyTrack", 0.0f, 1.0f},
    {38, "IsStereo", 0.0f, 1.0f},
    {39, "CrossModConnected", 0.0f, 1.0f},
    {40, "DoubleCrossModConnected", 0.0f, 1.0f},
    {41, "ConfModOscOutOn", 0.0f, 1.0f},
    {42, "PitchARModAmount", 0.0f, 1.0f},
    {43, "ConfPitchARModOn", 0.0f, 1.0f},
    {44, "RandomPhaseRange", 0.0f, 1.0f},
};

// The 45 ids are the unison child's 8 (0 to 7) followed by the 37 own records (8 to 44). Because
// the table's size must equal kNumOwnParams, adding an own parameter means adding a row here and
// raising the total.
TEST(WTOscParameters, IdsNamesAndRangesOfTheOwnRecords) {
    WTOsc osc("WTOsc");
    ASSERT_EQ(osc.GetNumParameters(), 45u);
    ASSERT_EQ(std::size(kOwnRecords), size_t(WTOsc::kNumOwnParams));
    for (const OwnRecord& r : kOwnRecords) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(NameOf(osc, r.id), std::string("WTOsc_") + r.name);
        // Converts on a copy, so probing leaves the oscillator's own record untouched.
        ModuleParam probe = *osc.GetParameterRecord(r.id);
        // The tolerance scales with the upper end of the range for both checks: about 0.41 for
        // "Scale" (4095), 0.0001 for a 0 to 1 record. The low end of "Freq" is held more tightly
        // in InitialValues.
        EXPECT_NEAR(probe.NormalizedToPlain(0.0f), r.plainAtZero, 1e-4f * std::fabs(r.plainAtOne));
        EXPECT_NEAR(probe.NormalizedToPlain(1.0f), r.plainAtOne, 1e-4f * std::fabs(r.plainAtOne));
    }
    // The position in this array is the parameter id, so the order matters.
    const char* unison[] = {"Mode", "Voices", "Detune", "Stereo", "Chord", "Mix", "On", "PhaseControl"};
    for (uint32_t id = 0; id < 8; ++id)
        EXPECT_EQ(NameOf(osc, id), std::string("WTOsc_Unison_") + unison[id]);
}

TEST(WTOscParameters, InitialValues) {
    WTOsc osc("WTOsc");
    for (uint32_t id = WTOsc::kFirstOwnParam; id < WTOsc::kNumParams; ++id) {
        // These two start away from normalised 0 and are checked separately below.
        if (id == WTOsc::kMasterTuneFactor || id == WTOsc::kRandomPhaseRange)
            continue;
        EXPECT_EQ(osc.GetParameter(id), 0.0f) << NameOf(osc, id);
    }
    // Plain 1 in the range 0 to 2 is normalised 0.5, hence the two different figures for one
    // parameter.
    EXPECT_FLOAT_EQ(osc.GetParameterRecord(WTOsc::kMasterTuneFactor)->GetValue(), 1.0f);
    EXPECT_FLOAT_EQ(osc.GetParameter(WTOsc::kMasterTuneFactor), 0.5f);
    EXPECT_FLOAT_EQ(osc.GetParameter(WTOsc::kRandomPhaseRange), 1.0f);
    // Normalised 0 means the bottom of the range, not a neutral setting: a new oscillator sits at
    // 0.01 with "Fine" at -1 until a caller sets them.
    EXPECT_FLOAT_EQ(osc.GetParameterRecord(WTOsc::kFreq)->GetValue(), 0.01f);
    EXPECT_FLOAT_EQ(osc.GetParameterRecord(WTOsc::kFine)->GetValue(), -1.0f);
    // One "ModOscRatio" step per ratio.
    EXPECT_EQ(osc.GetParameterRecord(WTOsc::kModOscRatio)->stepCount, float(kModOscRatioCount));
    // The unison child keeps its own defaults ("On" and "PhaseControl" at 1).
    EXPECT_EQ(osc.GetParameter(WTOsc::kUnisonOn), 1.0f);
    EXPECT_EQ(osc.GetParameter(WTOsc::kUnisonPhaseControl), 1.0f);
}

// Checks the range of each copy's modulation oscillator by its ends and a point between. Semitones
// map as -36 + 72 * n, so 0.5 gives 0; fine tune maps as -1 + 2 * n, so 0.75 gives 0.5.
TEST(WTOscParameters, ModulationOscillatorsTransposeInSemitones) {
    WTOsc osc("WTOsc");
    for (uint32_t v = 0; v < WTOsc::kMaxCopies; ++v) {
        ModOsc& m = osc.GetModOsc(v);
        EXPECT_EQ(m.GetName(), "ModOsc");
        EXPECT_FLOAT_EQ(m.GetParameterValue(ModOsc::kSemitone), -36.0f);
        EXPECT_FLOAT_EQ(m.GetParameterValue(ModOsc::kFinetune), -1.0f);
        // Must come before the SetParameter calls below, so that the change flags seen here stem
        // from construction and not from those writes.
        EXPECT_TRUE(m.IsParameterChanged(ModOsc::kSemitone));
        EXPECT_TRUE(m.IsParameterChanged(ModOsc::kFinetune));
        m.SetParameter(ModOsc::kSemitone, 0.5f);
        EXPECT_FLOAT_EQ(m.GetParameterValue(ModOsc::kSemitone), 0.0f);
        m.SetParameter(ModOsc::kSemitone, 1.0f);
        EXPECT_FLOAT_EQ(m.GetParameterValue(ModOsc::kSemitone), 36.0f);
        m.SetParameter(ModOsc::kFinetune, 0.75f);
        EXPECT_FLOAT_EQ(m.GetParameterValue(ModOsc::kFinetune), 0.5f);
    }
}

TEST(WTOscParameters, NoTableUntilOneIsInstalled) {
    WTOsc osc("WTOsc");
    EXPECT_EQ(osc.wavetable.frameBase, nullptr);
    EXPECT_EQ(osc.wavetable.frameCount, 0u);
    // The change flag is already up although no table is present.
    EXPECT_TRUE(osc.wavetable.tableChanged);
    // With the capacity reserved at construction, the vector can grow to kMaxFrames entries
    // without reallocating.
    EXPECT_GE(osc.wavetable.frames.capacity(), Processor::WavetableFields::kMaxFrames);
}

// Two instances with the same name must still start from different states. An explicit seed is
// taken as it is, except 0, which must leave a nonzero state.
TEST(WTOscParameters, RandomStateIsSeededPerInstance) {
    WTOsc a("WTOsc"), b("WTOsc");
    EXPECT_NE(a.GetRandomState(), 0u);
    EXPECT_NE(a.GetRandomState(), b.GetRandomState());
    a.SetRandomSeed(1234u);
    EXPECT_EQ(a.GetRandomState(), 1234u);
    a.SetRandomSeed(0);
    EXPECT_NE(a.GetRandomState(), 0u);
}

// Compares addresses rather than contents: both instances must refer to the same single object.
TEST(WTOscParameters, SharedTablesAreTheProcessWideOnes) {
    WTOsc a("WTOsc"), b("WTOsc");
    EXPECT_EQ(&a.GetSharedTables(), &WTOscTables::Get());
    EXPECT_EQ(&a.GetSharedTables(), &b.GetSharedTables());
}

}  // namespace
}  // namespace Quillon::dsp
