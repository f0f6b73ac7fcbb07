/*
 * Runs a layer's block protocol without making sound: parameters, voices, mix, meters, then
 * clearing the change flags, in one ProcessBlock call or as separate calls. The voice killer links
 * the steps: a fade requested between blocks becomes killed in ProcessVoice, and IsVoiceFinished
 * then reports the voice finished whatever the parts say.
 */
#include "processor/standins/Layer.h"

namespace Quillon::Processor {

namespace {
constexpr uint32_t kVolumeKind = 4;  // exponential knob
constexpr float kVolumeCurve = -2.0f;
constexpr float kVolumeMinDb = -70.0f;  // silence
constexpr float kVolumeMaxDb = 12.0f;
constexpr uint32_t kLinearKind = 1;
constexpr float kTuningRange = 24.0f;  // semitones either way
}  // namespace

// The child blocks take 73 + 439 + 439 + 2 = 953 ids, so the voice killer starts at 951 and the
// meters follow at 953. A changed count would no longer line up with the header's id constants.
Layer::Layer(const std::string& name, int32_t layerIndex)
    : StandInModule(name, kNumInputs, kNumOutputs, kNumParameters,
                    {{73, "Filter"}, {439, "InsertFx1"}, {439, "InsertFx2"}, {2, "VoiceKiller"}}),
      layerIndex_(uint32_t(layerIndex)) {
    Define(kVoiceKillerState, "VoiceKiller_State");
    Define(kVuL, "VuL_Level");
    Define(kVuR, "VuR_Level");
    Define(kVolume, dsp::ModuleParam("Volume", kVolumeKind, false, kVolumeMinDb, kVolumeMaxDb, kVolumeCurve, 0.0f));
    Define(kPart1Volume, "Part1Volume");
    Define(kPart2Volume, "Part2Volume");
    Define(kFilterOn1, dsp::ModuleParam("FilterOn1", 2, 0.0f, 1.0f));
    Define(kFilterOn2, dsp::ModuleParam("FilterOn2", 2, 0.0f, 1.0f));
    Define(kFxEnable, dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f));
    Define(kTuning, dsp::ModuleParam("Tuning", kLinearKind, false, -kTuningRange, kTuningRange, 0.0f, 0.0f));
    Define(kMorphMode, dsp::ModuleParam("Morph_Mode", 3, 0.0f, 1.0f));
    SetParameterPlain(kVolume, 0.0f);
    SetParameterPlain(kPart1Volume, 0.0f);
    SetParameterPlain(kPart2Volume, 0.0f);
}

// The two lists must be different objects, because out is cleared before voices is read. The
// killer state is not consulted: a killed voice that a part still plays is listed.
void Layer::CollectActiveVoices(const VoiceList& voices, VoiceList& out) {
    out.Clear();
    for (const uint32_t v : voices) {
        for (const PartReference& slot : slots_) {
            if (slot.part && !slot.part->IsFullyBypassed().fully && !slot.part->IsVoiceFinished(v)) {
                out.Insert(v);
                // One playing part is enough; going on could insert the voice twice.
                break;
            }
        }
    }
}

void Layer::UpdateVoices(const dsp::ProcessContext& context, const VoiceList&) { UpdateParameters(context); }

void Layer::ProcessVoice(const dsp::ProcessContext&, uint32_t v) {
    if (v < kNumVoices && killer_[v] == kFadingOut)
        killer_[v] = kKilled;
}

void Layer::MixVoices(const dsp::ProcessContext& context, const VoiceList&) {
    // ProcessBlock comes through here too, so a sequential block raises both counters.
    ++renderedBlocks_;
    ClearOutputs(context);
}

void Layer::UpdateMeters(const dsp::ProcessContext&) {}

void Layer::ClearParameterChanges() {
    resetPending = 0;
    refreshAllParameters = 0;
    SetAllParametersChanged(false);
    for (const PartReference& slot : slots_)
        if (slot.part)
            slot.part->ClearParameterChanges();
}

void Layer::ProcessBlock(const dsp::ProcessContext& context, const VoiceList& voices) {
    ++sequentialBlocks_;
    UpdateVoices(context, voices);
    for (const uint32_t v : voices)
        ProcessVoice(context, v);
    MixVoices(context, voices);
    UpdateMeters(context);
    ClearParameterChanges();
}

// The caller keeps voice below kNumVoices. With both slots empty or bypassed the answer is true.
bool Layer::IsVoiceFinished(uint32_t voice) {
    if (killer_[voice] == kKilled)
        return true;
    for (const PartReference& slot : slots_) {
        if (slot.part && !slot.part->IsFullyBypassed().fully && !slot.part->IsVoiceFinished(voice))
            return false;
    }
    return true;
}

}  // namespace Quillon::Processor
