/*
 * Passes, fades or mutes a voice according to a state parameter that Process itself also writes.
 * UpdateParameters arms the ramp when the state changes to fade-out; Process applies it over as
 * many blocks as it needs and then moves the state to killed, which lasts until the state is
 * written again or DoReset runs.
 */
#include "voice/VoiceKiller.h"

#include <algorithm>
#include <cstring>

namespace Quillon::engine {

VoiceKiller::VoiceKiller(const std::string& name)
    : UnitModule(name, 2, 2, {dsp::ModuleParam("State", 3, 0.0f, 1.0f), dsp::ModuleParam("Stereo", 2, 0.0f, 1.0f)}) {
    SetParameterPlain(kState, float(kPass));
    SetParameterPlain(kStereo, 1.0f);
}

void VoiceKiller::DoInit(uint32_t blockSize, float sampleRate) {
    fade_.SetRate(sampleRate);
    fade_.SetTicks(1);
    fade_.UpdateCoefficients();
    rampStorage_.assign(dsp::PaddedBlockSize(blockSize), 0.0f);
    rampStorage_.shrink_to_fit();
    ramp_ = rampStorage_.data();
}

void VoiceKiller::DoReset(bool /*hard*/) {
    ArmFade();
    SetParameterPlain(kState, float(kPass));
}

bool VoiceKiller::UpdateParameters(const dsp::ProcessContext& /*context*/) {
    // Arming on every call would throw the gain back to 1 in each block. At 48 kHz the fade takes
    // 288 samples, so with 64-frame blocks it ends in the fifth.
    if (IsParameterChanged(kState) && GetParameterValue(kState) == float(kFadeOut))
        ArmFade();
    if (IsParameterChanged(kStereo))
        stereo_ = GetParameterValue(kStereo) > 0.5f;
    return true;
}

bool VoiceKiller::Process(const dsp::ProcessContext& c) {
    const float state = GetParameterValue(kState);
    if (state != float(kPass) && state != float(kFadeOut) && state != float(kKilled))
        return true;
    const uint32_t n = c.numFrames & ~3u;
    const uint32_t channels = std::min({stereo_ ? 2u : 1u, c.numOutputs, 2u});
    if (!c.outputs || channels == 0)
        return true;
    if (state == float(kFadeOut)) {
        if (n > rampStorage_.size())
            return true;
        // Run once ahead of the channel loop, so both channels get the same gains and the fade
        // advances n frames per block, not 2n.
        fade_.ProcessBlock(ramp_, n);
    }
    for (uint32_t ch = 0; ch < channels; ++ch) {
        float* out = c.outputs[ch];
        const float* in = ch < c.numInputs && c.inputs ? c.inputs[ch] : nullptr;
        if (!out)
            continue;
        if (state == float(kKilled) || !in) {
            // Killed, or nothing to pass: silence (a pass in place writes nothing).
            if (state != float(kPass) || in != out)
                std::fill(out, out + n, 0.0f);
        } else if (state == float(kFadeOut)) {
            for (uint32_t i = 0; i < n; ++i)
                out[i] = in[i] * ramp_[i];
        } else if (in != out) {
            // Equal pointers mean the samples are already in place, and memcpy does not allow
            // overlap.
            std::memcpy(out, in, sizeof(float) * n);
        }
    }
    // The unfaded second channel of a mono fader passes on too.
    if (!stereo_ && c.numOutputs > 1 && c.outputs[1] && c.numInputs > 1 && c.inputs && c.inputs[1] &&
        c.inputs[1] != c.outputs[1])
        std::memcpy(c.outputs[1], c.inputs[1], sizeof(float) * n);
    // Tested after the channels are written, so the block in which the ramp ends still gets its
    // fade; silence starts with the next one.
    if (state == float(kFadeOut) && fade_.IsSettled())
        SetParameterPlain(kState, float(kKilled));
    return true;
}

}  // namespace Quillon::engine
