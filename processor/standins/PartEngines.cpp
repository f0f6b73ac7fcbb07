/*
 * Holds the voice bookkeeping shared by the multi-sample and synth parts, and the parameter
 * records each of them defines. Voice calls update one record per voice, and frequencies pass
 * through RecordFrequency, which clamps them before they are stored. Bypass is read from the
 * parameter whose index each part hands to the base constructor.
 */
#include "processor/standins/PartEngines.h"

#include <algorithm>
#include <cmath>

namespace Quillon::Processor {

namespace {
constexpr uint32_t kLinearKind = 1;
constexpr uint32_t kVolumeKind = 4;  // exponential knob
constexpr float kVolumeCurve = -2.0f;
constexpr float kVolumeMinDb = -70.0f;
constexpr float kVolumeMaxDb = 12.0f;
}  // namespace

StandInPart::StandInPart(const std::string& name, uint32_t numInputs, uint32_t numOutputs, uint32_t numParameters,
                         std::initializer_list<NameRange> ranges, uint32_t bypassIndex)
    : StandInModule(name, numInputs, numOutputs, numParameters, ranges), bypassIndex_(bypassIndex) {}

// The legato flag is ignored: a legato start also overwrites note and velocity and adds to the
// start count.
void StandInPart::StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool) {
    VoiceRecord& r = voices_[voice];
    r.note = note;
    r.velocity = velocity;
    r.playing = 1;
    r.released = 0;
    ++r.starts;
}

// Leaves playing set, so a released voice still reads as playing until EndVoice.
void StandInPart::ReleaseVoice(uint32_t voice) { voices_[voice].released = 1; }

// Note, velocity and the start count stay readable after the end.
void StandInPart::EndVoice(uint32_t voice) {
    voices_[voice].playing = 0;
    voices_[voice].released = 0;
}

ILayerPart::BypassState StandInPart::IsFullyBypassed() {
    const float bypass = GetParameterValue(bypassIndex_);
    // No bypass fade in the stand-in: it has always arrived.
    if (bypass > 0.5f)
        return {true, bypass};
    return {false, bypass};
}

bool StandInPart::ClearParameterChanges() {
    resetPending = 0;
    refreshAllParameters = 0;
    SetAllParametersChanged(false);
    return true;
}

void StandInPart::RecordFrequency(uint32_t voice, float hz) noexcept {
    // NaN falls to the bottom of the range.
    frequencies_[voice] = hz >= kMinFrequency ? std::min(hz, kMaxFrequency) : kMinFrequency;
}

MultiSampleEngines::MultiSampleEngines(const std::string& name)
    : StandInPart(name, kNumInputs, kNumOutputs, kNumParameters, {{46, "VoicePlayer"}, {4, "Engine"}},
                  kBypassInternal) {
    Define(kVoicePlayerFreq, dsp::ModuleParam("VoicePlayer_Freq", kLinearKind, false, 0.0f, kMaxFrequency, 1.0f, 0.0f));
    Define(kLayerTuning, "LayerTuning");
    Define(kVolume, dsp::ModuleParam("Volume", kVolumeKind, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f));
    Define(kVeloModAmount, "VeloModAmount");
    Define(kVelocity, "Velocity");
    Define(kBypassInternal, dsp::ModuleParam("BypassInternal", 2, 0.0f, 1.0f));
}

void MultiSampleEngines::SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept {
    RecordFrequency(voice, hz);
    // Reads the frequency back after clamping, so the parameter and the voice's record agree.
    params[kVoicePlayerFreq].StorePlain(GetVoiceFrequency(voice));
}

SynthEngines::SynthEngines(const std::string& name)
    : StandInPart(name, kNumInputs, kNumOutputs, kNumParameters, {{342, "EngineVariant"}}, kBypassInternal) {
    Define(kEnginePresetLoading, "EnginePresetLoading");
    Define(kLayerTuning, "LayerTuning");
    Define(kVolume, dsp::ModuleParam("Volume", kVolumeKind, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f));
    Define(kVeloModAmount, "VeloModAmount");
    Define(kVelocity, "Velocity");
    Define(kBypassInternal, dsp::ModuleParam("BypassInternal", 2, 0.0f, 1.0f));
}

// Only the pointer is stored, so the caller must keep the frames alive while the views are in use.
// The changed flag is set even when the same table is handed over again.
void SynthEngines::SetWavetable(const void* frames, uint32_t frameCount) noexcept {
    for (WavetableView& w : wavetables_)
        w = WavetableView{frames, frameCount, 1};
}

}  // namespace Quillon::Processor
