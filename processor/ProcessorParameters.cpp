/*
 * Turns two constant tables of parameter declarations into the processor-level dsp::ModuleParam
 * records, and computes the per-channel MPE records that lie between them from their index. Each
 * table row is a plain RecordDecl. MakeAll walks a table in order and Make picks the constructor
 * that fits the row's kind. No record carries its own index: its place in the output is its
 * identity, so row order must match ProcessorParams::Index. The functions share only constant
 * data, so each call builds fresh records and none depends on an earlier call.
 */
#include "processor/ProcessorParameters.h"

#include <string>

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;

// Second shape value handed to every processor-level knob mapping.
constexpr float kCurve2 = 0.5f;

// Selects which dsp::ModuleParam constructor Make calls: name only, step count with a first value,
// or a knob mapping over a range.
enum class Kind { Pass, Stepped, Mapped };

// One table row. The helpers below fill it by position, so reordering fields here means changing
// them too. Fields that a kind does not use keep their zero defaults, and Make does not read them.
struct RecordDecl {
    const char* name;
    Kind kind;
    uint32_t steps = 0;    // stepped: count of values
    float start = 0.0f;    // stepped: first value
    uint32_t mapping = 0;  // mapped: knob mapping kind
    float min = 0.0f;
    float max = 0.0f;
    float curve = 0.0f;
};

constexpr RecordDecl Pass(const char* name) { return {name, Kind::Pass}; }
constexpr RecordDecl Stepped(const char* name, uint32_t steps, float start = 0.0f) {
    return {name, Kind::Stepped, steps, start};
}
// The 0 and 0.0f fill steps and start, which a mapped row leaves unused, so that mapping lands in
// its own field.
constexpr RecordDecl Mapped(const char* name, uint32_t mapping, float min, float max, float curve) {
    return {name, Kind::Mapped, 0, 0.0f, mapping, min, max, curve};
}

dsp::ModuleParam Make(const RecordDecl& s) {
    switch (s.kind) {
    case Kind::Stepped: return dsp::ModuleParam(s.name, s.steps, s.start, 1.0f);
    case Kind::Mapped: return dsp::ModuleParam(s.name, s.mapping, false, s.min, s.max, s.curve, kCurve2);
    case Kind::Pass: break;
    }
    // Pass rows leave the switch and end here with nothing but their name.
    return dsp::ModuleParam(s.name);
}

// N is deduced from the array, so a table can grow without a separate count to maintain, and the
// reserve matches the row count exactly.
template <size_t N>
std::vector<dsp::ModuleParam> MakeAll(const RecordDecl (&decls)[N]) {
    std::vector<dsp::ModuleParam> records;
    records.reserve(N);
    for (const RecordDecl& s : decls)
        records.push_back(Make(s));
    return records;
}

// Knob mapping kinds used here.
constexpr uint32_t kLinear = 1;
// Rows of this kind pass a negative curve, while the linear ones pass 1.
constexpr uint32_t kExponential = 4;

const RecordDecl kHead[] = {
    Mapped("VST3_PitchBend", kLinear, -1.0f, 1.0f, 1.0f),
    Pass("VST3_CtrlModWheel"),
    Pass("VST3_CtrlSustainOnOff"),
    Pass("VST3_CtrlAllNotesOff"),
    Pass("VST3_AfterTouch"),
    Stepped("Panic", 2),
    Stepped("PresetLoading", 2),
    Pass("GUI Visible"),
    Mapped("Synth_Master_Volume", kExponential, -60.0f, 0.0f, -3.0f),
    Stepped("MPE_Enabled", 2),
    Mapped("MPE_PitchRange", kLinear, 2.0f, 96.0f, 1.0f),
    Stepped("MPE_SlideMode", 3),
    Pass("MPE_GlobalBrightness"),
    Stepped("MTS_HasMaster", 2),
    Stepped("MTS_Retuning_Mode", 2),
    Pass("VU_LevelLeft"),
    Pass("VU_LevelRight"),
};
// Checks the number of rows (17), not their order: two swapped rows still compile but exchange
// their ids.
static_assert(sizeof(kHead) / sizeof(kHead[0]) == P::kMpePitchBend0);

// Row r becomes index 65 + r: "Polyphony" is row 30, hence index 95. A new row in the middle
// shifts every later id.
const RecordDecl kTail[] = {
    Pass("MultiSample1_Mic1_FilePath"),
    Pass("MultiSample1_Mic2_FilePath"),
    Pass("MultiSample2_Mic1_FilePath"),
    Pass("MultiSample2_Mic2_FilePath"),
    Pass("Synth1_Engine_WavetableFilePath"),
    Pass("Synth2_Engine_WavetableFilePath"),
    Pass("Synth1_Engine_SampleFilePath1"),
    Pass("Synth1_Engine_SampleFilePath2"),
    Pass("Synth1_Engine_SampleFilePath3"),
    Pass("Synth1_Engine_SampleFilePath4"),
    Pass("Synth1_Engine_SampleFilePath5"),
    Pass("Synth1_Engine_SampleFilePath6"),
    Pass("Synth2_Engine_SampleFilePath1"),
    Pass("Synth2_Engine_SampleFilePath2"),
    Pass("Synth2_Engine_SampleFilePath3"),
    Pass("Synth2_Engine_SampleFilePath4"),
    Pass("Synth2_Engine_SampleFilePath5"),
    Pass("Synth2_Engine_SampleFilePath6"),
    Pass("MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath"),
    Pass("LayerPartsRouting"),
    Stepped("MultiSample1_ReleaseMode", 2),
    Stepped("MultiSample2_ReleaseMode", 2),
    Stepped("Vibrato_OnA1", 2),
    Stepped("Vibrato_OnA2", 2),
    Stepped("Vibrato_OnB1", 2),
    Stepped("Vibrato_OnB2", 2),
    Stepped("Tremolo_OnA1", 2),
    Stepped("Tremolo_OnA2", 2),
    Stepped("Tremolo_OnB1", 2),
    Stepped("Tremolo_OnB2", 2),
    Stepped("Polyphony", 11),
    Stepped("PolyMode", 2),
    Stepped("PitchBendRange", 36, 1.0f),
    Stepped("Glider_Mode", 2),
    Mapped("Master Tune", kLinear, 10.0f / 11.0f, 12.0f / 11.0f, 1.0f),
    Pass("VeloAmpAmount"),
    Stepped("VeloAmpCurveOn", 2),
    Mapped("MasterVolume", kExponential, -70.0f, 12.0f, -2.0f),
    Pass("Synth1_Engine_SampleGranularOsc_GrainsFeedback"),
    Pass("Synth2_Engine_SampleGranularOsc_GrainsFeedback"),
    Pass("Synth1_Engine_HarmonicOsc_HarmonicsFeedback"),
    Pass("Synth2_Engine_HarmonicOsc_HarmonicsFeedback"),
    Pass("Feedback_BigChunk"),
    Pass("Visualizers_Feedbacks"),
    Stepped("MultiSample1_RandStartDefined", 2),
    Stepped("MultiSample2_RandStartDefined", 2),
    Stepped("MultiSample1_HasReleaseSamples", 2),
    Stepped("MultiSample2_HasReleaseSamples", 2),
    Stepped("MultiSample1_Mic1_IsStereo", 2),
    Stepped("MultiSample1_Mic2_IsStereo", 2),
    Stepped("MultiSample2_Mic1_IsStereo", 2),
    Stepped("MultiSample2_Mic2_IsStereo", 2),
    Stepped("MultiSample1_IsLoading", 2),
    Stepped("MultiSample2_IsLoading", 2),
    Pass("MultiSample1_PlayableNotes"),
    Pass("MultiSample2_PlayableNotes"),
    Stepped("ArpSeq_On", 2),
    Stepped("ArpSeq_ArpModeInternal", 6),
    Mapped("PolyMaxAllowedCPU", kLinear, 0.0f, 100.0f, 1.0f),
    Stepped("LimitedPolyphonyDisplay", 32, 1.0f),
    Stepped("OutRangeVoices_Mode", 2),
    Stepped("FX_Enable", 2),
    Pass("LayerA_Filter_Env_Poly"),
    Pass("LayerB_Filter_Env_Poly"),
    Stepped("MultiSample1_TremoloRateDefined", 2),
    Stepped("MultiSample2_TremoloRateDefined", 2),
    Stepped("MultiSample1_TremoloDepthDefined", 2),
    Stepped("MultiSample2_TremoloDepthDefined", 2),
    Stepped("Multicore", 2),
    Stepped("Morph_Mode", 3),
    Pass("MultiSample1_Bypass"),
    Pass("MultiSample2_Bypass"),
    Pass("Synth1_Bypass"),
    Pass("Synth2_Bypass"),
    Pass("MultiSample1_Solo"),
    Pass("MultiSample2_Solo"),
    Pass("Synth1_Solo"),
    Pass("Synth2_Solo"),
    Pass("AssignedSources"),
    Pass("AssignedDestinations"),
};
// 145 - 65 = 80 rows. As with the head table, only the count is checked.
static_assert(sizeof(kTail) / sizeof(kTail[0]) == P::kNumProcessorParams - P::kMultiSample1Mic1FilePath);

}  // namespace

std::vector<dsp::ModuleParam> MakeProcessorRecordsHead() { return MakeAll(kHead); }

std::vector<dsp::ModuleParam> MakeProcessorRecordsTail() { return MakeAll(kTail); }

// Finds the group by comparing index with the first index of the next group, so the tests must run
// in ascending order. The channel is the distance from the group's base: 40 is past 33 but below
// 49, giving "MPE_Aftertouch_7". The index is not range-checked: below 17 the unsigned subtraction
// would wrap, and above 64 the brightness channel would run past 15.
dsp::ModuleParam MakeMpeChannelRecord(uint32_t index) {
    if (index < P::kMpeAftertouch0) {
        const std::string name = "MPE_PitchBend_" + std::to_string(index - P::kMpePitchBend0);
        return dsp::ModuleParam(name, kLinear, false, -1.0f, 1.0f, 1.0f, kCurve2);
    }
    // Aftertouch and brightness need only a name. Pitch bend alone has an explicit range, the same
    // -1 to 1 linear mapping as "VST3_PitchBend".
    if (index < P::kMpeBrightness0)
        return dsp::ModuleParam("MPE_Aftertouch_" + std::to_string(index - P::kMpeAftertouch0));
    return dsp::ModuleParam("MPE_Brightness_" + std::to_string(index - P::kMpeBrightness0));
}

}  // namespace Quillon::Processor
