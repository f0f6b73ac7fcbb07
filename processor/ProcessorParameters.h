#pragma once
#include <cstdint>
#include <vector>

#include "dsp/framework/ModuleParam.h"

namespace Quillon::Processor {

// The 145 processor-level parameters, by index i: the processor's own records
// after its module tree (flat id = first own id of the tree + i; 20059 + i for
// the instrument). Kinds, ranges and values after construction are set by the
// builders below; the index order is the id order and never changes.
struct ProcessorParams {
    enum Index : uint32_t {
        kPitchBend = 0,      // "VST3_PitchBend", -1..1
        kCtrlModWheel,       // "VST3_CtrlModWheel"
        kCtrlSustainOnOff,   // "VST3_CtrlSustainOnOff"
        kCtrlAllNotesOff,    // "VST3_CtrlAllNotesOff"
        kAfterTouch,         // "VST3_AfterTouch"
        kPanic,              // "Panic", 2 steps
        kPresetLoading,      // "PresetLoading", 2 steps
        kGuiVisible,         // "GUI Visible"
        kSynthMasterVolume,  // "Synth_Master_Volume", dB -60..0
        kMpeEnabled,
        kMpePitchRange,  // semitones 2..96
        kMpeSlideMode,   // read by nothing in the processor
        kMpeGlobalBrightness,
        kMtsHasMaster,  // written by the processor
        kMtsRetuningMode,
        kVuLevelLeft,  // written by the processor
        kVuLevelRight,
        kMpePitchBend0 = 17,             // "MPE_PitchBend_<c>", c = 0..15, -1..1
        kMpeAftertouch0 = 33,            // "MPE_Aftertouch_<c>"
        kMpeBrightness0 = 49,            // "MPE_Brightness_<c>"
        kMultiSample1Mic1FilePath = 65,  // byte values from here to kLayerPartsRouting
        kMultiSample1Mic2FilePath,
        kMultiSample2Mic1FilePath,
        kMultiSample2Mic2FilePath,
        kSynth1WavetableFilePath,
        kSynth2WavetableFilePath,
        kSynth1SampleFilePath1 = 71,  // .. 76: sample slots 0..5
        kSynth2SampleFilePath1 = 77,  // .. 82: sample slots 6..11
        kImpulseResponseFilePath = 83,
        kLayerPartsRouting,
        kMultiSample1ReleaseMode,
        kMultiSample2ReleaseMode,
        kVibratoOnA1,
        kVibratoOnA2,
        kVibratoOnB1,
        kVibratoOnB2,
        kTremoloOnA1,
        kTremoloOnA2,
        kTremoloOnB1,
        kTremoloOnB2,
        kPolyphony,  // 11 steps: mono, mono legato, 2..8, 12, 16 voices
        kPolyMode,
        kPitchBendRange,  // 36 steps from 1 (semitones)
        kGliderMode,
        kMasterTune,  // frequency factor 10/11..12/11
        kVeloAmpAmount,
        kVeloAmpCurveOn,
        kMasterVolume,  // dB -70..12, -70 is silence
        kSynth1GrainsFeedback,
        kSynth2GrainsFeedback,
        kSynth1HarmonicsFeedback,
        kSynth2HarmonicsFeedback,
        kFeedbackBigChunk,
        kVisualizersFeedbacks,
        kMultiSample1RandStartDefined,
        kMultiSample2RandStartDefined,
        kMultiSample1HasReleaseSamples,
        kMultiSample2HasReleaseSamples,
        kMultiSample1Mic1IsStereo,
        kMultiSample1Mic2IsStereo,
        kMultiSample2Mic1IsStereo,
        kMultiSample2Mic2IsStereo,
        kMultiSample1IsLoading,
        kMultiSample2IsLoading,
        kMultiSample1PlayableNotes,
        kMultiSample2PlayableNotes,
        kArpSeqOn,
        kArpSeqArpModeInternal,
        kPolyMaxAllowedCpu,        // percent 0..100
        kLimitedPolyphonyDisplay,  // 32 steps from 1
        kOutRangeVoicesMode,
        kFxEnable,
        kLayerAFilterEnvPoly,
        kLayerBFilterEnvPoly,
        kMultiSample1TremoloRateDefined,
        kMultiSample2TremoloRateDefined,
        kMultiSample1TremoloDepthDefined,
        kMultiSample2TremoloDepthDefined,
        kMulticore,
        kMorphMode,  // 3 steps
        kMultiSample1Bypass,
        kMultiSample2Bypass,
        kSynth1Bypass,
        kSynth2Bypass,
        kMultiSample1Solo,
        kMultiSample2Solo,
        kSynth1Solo,
        kSynth2Solo,
        kAssignedSources,
        kAssignedDestinations,
        kNumProcessorParams,  // 145
    };
};
static_assert(ProcessorParams::kMultiSample1Mic1FilePath == 65 && ProcessorParams::kAssignedDestinations == 144);

// Whether processor-level record `index` is an output the processor writes
// (the tuning master's presence, the meters, the multi-sample parts' load and
// content states, the limited polyphony shown), not a setting.
constexpr bool IsProcessorOutput(uint32_t index) noexcept {
    using P = ProcessorParams;
    switch (index) {
    case P::kMtsHasMaster:
    case P::kVuLevelLeft:
    case P::kVuLevelRight:
    case P::kMultiSample1RandStartDefined:
    case P::kMultiSample2RandStartDefined:
    case P::kMultiSample1HasReleaseSamples:
    case P::kMultiSample2HasReleaseSamples:
    case P::kMultiSample1Mic1IsStereo:
    case P::kMultiSample1Mic2IsStereo:
    case P::kMultiSample2Mic1IsStereo:
    case P::kMultiSample2Mic2IsStereo:
    case P::kMultiSample1IsLoading:
    case P::kMultiSample2IsLoading:
    case P::kLimitedPolyphonyDisplay:
    case P::kMultiSample1TremoloRateDefined:
    case P::kMultiSample2TremoloRateDefined:
    case P::kMultiSample1TremoloDepthDefined:
    case P::kMultiSample2TremoloDepthDefined: return true;
    default: return false;
    }
}

inline constexpr uint32_t kMpeChannels = 16;

// The records are built in three lists, which fixes their ids: the first 17
// (i = 0..16), then the 48 per-channel MPE records one at a time (pitch bend,
// aftertouch, brightness, each for channels 0..15), then the last 80
// (i = 65..144). Every record starts at normalised 0 (its lowest value).
std::vector<dsp::ModuleParam> MakeProcessorRecordsHead();
dsp::ModuleParam MakeMpeChannelRecord(uint32_t index);  // index 17..64
std::vector<dsp::ModuleParam> MakeProcessorRecordsTail();

}  // namespace Quillon::Processor
