#include "processor/Kestrion.h"

#include <algorithm>
#include <cstring>

#include "log/Log.h"

namespace Quillon::Processor {

namespace {
constexpr uint32_t kNumInputs = 0;
constexpr uint32_t kNumOutputs = 2;
} // namespace

Kestrion::Kestrion() : dsp::Module(std::string(), kNumInputs, kNumOutputs) {}

bool Kestrion::SetParameter(uint32_t id, float normalised) {
    if (id >= kNumParameters)
        return false;
    values_[id] = normalised;
    if (id == kPanicId && normalised >= 0.5f) {
        Reset(true);
        OnPanic();
    } else if (id == kPresetLoadingId) {
        presetLoading = normalised >= 0.5f;
        if (!presetLoading) {
            Reset(false);
            presetLoaded = true;
        }
        OnPresetLoading(presetLoading);
    }
    return true;
}

float Kestrion::GetParameter(uint32_t id) {
    return id < kNumParameters ? values_[id] : -1.0f;
}

void Kestrion::GetParameterName(uint32_t id, dsp::ParameterNameSink& out) {
    if (id >= kNumParameters) {
        CLog::Log("audio_engine", kLogError, "Kestrion::GetParameterName: paramId ", id,
                  " out of bounds. ");
        return;
    }
    out.Append("Param_");
    out.AppendNumber(id);
}

void Kestrion::DoInit(uint32_t, float) {}

void Kestrion::DoReset(bool) {}

bool Kestrion::UpdateParameters(const dsp::ProcessContext&) { return true; }

bool Kestrion::Process(const dsp::ProcessContext& context) {
    // No sound source yet: the two outputs carry silence.
    const uint32_t channels = std::min(context.numOutputs, kNumOutputs);
    for (uint32_t c = 0; c < channels; ++c) {
        if (context.outputs && context.outputs[c])
            std::memset(context.outputs[c], 0, sizeof(float) * context.numFrames);
    }
    return true;
}

bool Kestrion::SetParameterBlob(uint32_t, const void*, uint32_t*) { return false; }

ParameterBlob Kestrion::GetParameterBlob(uint32_t) const { return {}; }

} // namespace Quillon::Processor
