#include "processor/standins/Modulations.h"

namespace Quillon::Processor {

namespace {
constexpr uint32_t kLfoIds = 25;
constexpr uint32_t kLfoCurrentPhaseFeedback = 23;
constexpr uint32_t kLfoCurrentValueLFeedback = 24;
constexpr uint32_t kEnvelopeReleaseMode = 30;
constexpr uint32_t kEnvelopeGateIn = 33;
constexpr uint32_t kEnvelopeOutState = 34;
constexpr uint32_t kEnvelopeOutStatePhase = 35;
constexpr const char* kLfoNames[] = {"Vibrato", "Tremolo", "LFO1", "LFO2"};
constexpr const char* kEnvelopeNames[] = {"Synth1_VCAEnv",       "Synth2_VCAEnv",     "MultiSample1_VCAEnv",
                                          "MultiSample2_VCAEnv", "LayerA_Filter_Env", "LayerB_Filter_Env"};
// Own records in id order from 16722; the later ones are the modulator switches.
constexpr const char* kOwnNames[] = {"Modwheel", "Morph", "Colour", "Time", "Movement",
                                     "FXA",      "FXB",   "Delay",  "Reverb"};
} // namespace

Modulations::Modulations()
    : StandInModule("", 0, 0, kNumParameters,
                    {{kLfoIds, "Vibrato"},
                     {kLfoIds, "Tremolo"},
                     {kLfoIds, "LFO1"},
                     {kLfoIds, "LFO2"},
                     {18, "Random1"},
                     {18, "Random2"},
                     {26, "SampleAndHold1"},
                     {26, "SampleAndHold2"},
                     {351, "Function1"},
                     {351, "Function2"},
                     {kEnvelopeIds, kEnvelopeNames[0]},
                     {kEnvelopeIds, kEnvelopeNames[1]},
                     {kEnvelopeIds, kEnvelopeNames[2]},
                     {kEnvelopeIds, kEnvelopeNames[3]},
                     {kEnvelopeIds, kEnvelopeNames[4]},
                     {kEnvelopeIds, kEnvelopeNames[5]},
                     {26, "Curve1"},
                     {26, "Curve2"},
                     {26, "Curve3"},
                     {26, "Curve4"},
                     {26, "Curve5"},
                     {kMatrixEntries, "MatrixAmount"},
                     {kMatrixEntries, "MatrixActive"},
                     {kMatrixEntries, "MatrixCurve"},
                     {kNumParameters - kFirstOwnId, "Switch"}}) {
    for (uint32_t k = 0; k < 4; ++k) {
        const std::string prefix = std::string(kLfoNames[k]) + "_";
        Define(k * kLfoIds + kLfoCurrentPhaseFeedback, dsp::ModuleParam(prefix + "CurrentPhaseFeedback"));
        Define(k * kLfoIds + kLfoCurrentValueLFeedback, dsp::ModuleParam(prefix + "CurrentValueLFeedback"));
    }
    for (uint32_t k = 0; k < 6; ++k) {
        const uint32_t first = kFirstEnvelopeId + k * kEnvelopeIds;
        const std::string prefix = std::string(kEnvelopeNames[k]) + "_";
        Define(first + kEnvelopeReleaseMode, dsp::ModuleParam(prefix + "ReleaseMode"));
        Define(first + kEnvelopeGateIn, dsp::ModuleParam(prefix + "GateIn"));
        Define(first + kEnvelopeOutState, dsp::ModuleParam(prefix + "OutState"));
        Define(first + kEnvelopeOutStatePhase, dsp::ModuleParam(prefix + "OutStatePhase"));
    }
    for (uint32_t k = 0; k < sizeof(kOwnNames) / sizeof(kOwnNames[0]); ++k)
        Define(kFirstOwnId + k, kOwnNames[k]);
    Define(kLayerAVCFPoly, "LayerAVCFPoly");
    Define(kLayerBVCFPoly, "LayerBVCFPoly");
}

} // namespace Quillon::Processor
