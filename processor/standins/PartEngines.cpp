#include "processor/standins/PartEngines.h"

namespace Quillon::Processor {

namespace {
constexpr uint32_t kVolumeKind = 4;  // exponential knob
constexpr float kVolumeCurve = -2.0f;
constexpr float kVolumeMinDb = -70.0f;
constexpr float kVolumeMaxDb = 12.0f;
} // namespace

MultiSampleEngines::MultiSampleEngines(const std::string& name)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters, {{46, "VoicePlayer"}, {4, "Engine"}}) {
    Define(kLayerTuning, "LayerTuning");
    Define(kVolume, dsp::ModuleParam("Volume", kVolumeKind, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f));
    Define(kVeloModAmount, "VeloModAmount");
    Define(kVelocity, "Velocity");
    Define(kBypassInternal, dsp::ModuleParam("BypassInternal", 2, 0.0f, 1.0f));
}

SynthEngines::SynthEngines(const std::string& name)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters, {{342, "EngineVariant"}}) {
    Define(kEnginePresetLoading, "EnginePresetLoading");
    Define(kLayerTuning, "LayerTuning");
    Define(kVolume, dsp::ModuleParam("Volume", kVolumeKind, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f));
    Define(kVeloModAmount, "VeloModAmount");
    Define(kVelocity, "Velocity");
    Define(kBypassInternal, dsp::ModuleParam("BypassInternal", 2, 0.0f, 1.0f));
}

} // namespace Quillon::Processor
