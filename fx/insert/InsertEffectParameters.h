#pragma once
#include <vector>

#include "dsp/framework/ModuleParam.h"

// Parameter records of the insert effects of this folder (compressor, bit
// crusher, equaliser, the four distortion models and the distortion's two
// compound levels): names, kinds, ranges and the values their constructors
// leave, in id order. Each table is declared once here and used by the
// effect's constructor (or by its placeholder until the processing exists).
namespace Quillon::dsp {

std::vector<ModuleParam> CompressorParameters();  // 22, "Wet" .. "GRLimit" (after the frame's own)
std::vector<ModuleParam> BitCrusherParameters();  // 16, "Wet" .. "InGainCompensated"
// The five-band equaliser: "Stereo", "Scale", "SmoothOn", "FMAmount", then
// "On1".."On5", "Mode1".."Mode5", "Gain1".."Gain5", "Cutoff1".."Cutoff5",
// "Q1".."Q5" (29).
std::vector<ModuleParam> ParamEqParameters();
std::vector<ModuleParam> WaveshaperParameters();       // 6
std::vector<ModuleParam> TubeScreamer808Parameters();  // 7
std::vector<ModuleParam> WavefolderParameters();       // 12
std::vector<ModuleParam> MultiDistParameters();        // 10

}  // namespace Quillon::dsp

namespace Quillon::Processor {

// The distortion selector's own records after the variant's five:
// "InternalDistoType", "Drive", "AutoGain", "OutputGain".
std::vector<dsp::ModuleParam> DistoVariantOwnParameters();
// The distortion container's own records (ids 56..63): "DryWet", "Type",
// "<filter>_Routing", "_OnOff", "_Type", "_Slope", "_DarkOn",
// "__InGainCompensated".
std::vector<dsp::ModuleParam> DistoContainerOwnParameters(const std::string& filterName);

}  // namespace Quillon::Processor
