#pragma once
#include <cmath>
#include <cstdint>
#include <span>

#include "dsp/framework/ProcessContext.h"

// What the voice hooks reach in the parts, the layers, the modulation section
// and the processor's parameters: only the operations the hooks call. The
// voice path and the modulation section implement them.

namespace Quillon::Processor {

// A run of voice numbers (0..15) in the order the processor lists them. A
// span cannot end before it begins, so a list handed to a part or a layer
// always has a length; entries of 16 and more are skipped where voices are
// rendered.
using VoiceSpan = std::span<const uint32_t>;

// A part (sound source) as a layer's part slot holds it, and as the voice
// hooks start, release and end its voices.
//
// Rendering, in one of two ways per block:
// - single-threaded: Process(context, voices) renders every listed voice;
// - by render jobs: UpdateVoices(context, voices) once (the layer's begin
//   job), then ProcessVoiceGroup(context, group) once per group of listed
//   voices, possibly on several threads at once (each touches only its
//   voices' state and output pairs), then ClearParameterChanges() (the
//   layer's finish job). ProcessVoice renders a group of one.
// The context's outputs are the part's 32 channels (voice v's pair at 2v and
// 2v + 1); a part overwrites the pairs of the voices it renders and leaves
// every other channel alone.
//
// The defaults describe a part that plays nothing: it writes silence for the
// voices it is asked to render, is never bypassed, finishes every voice at
// once and is mono.
class ILayerPart {
public:
    virtual ~ILayerPart() = default;

    // --- Rendering ---------------------------------------------------------
    virtual bool Process(const dsp::ProcessContext& context, VoiceSpan voices) {
        for (const uint32_t v : voices)
            SilenceVoice(context, v);
        return true;
    }
    virtual bool UpdateVoices(const dsp::ProcessContext& /*context*/, VoiceSpan /*voices*/) { return true; }
    virtual bool ProcessVoice(const dsp::ProcessContext& context, uint32_t voice) {
        SilenceVoice(context, voice);
        return true;
    }
    // The same as ProcessVoice for each voice of the group; a part may render
    // them side by side.
    virtual bool ProcessVoiceGroup(const dsp::ProcessContext& context, VoiceSpan voices) {
        for (const uint32_t v : voices)
            ProcessVoice(context, v);
        return true;
    }
    // Clears the part's changed-parameter flags (the layer's finish job).
    virtual bool ClearParameterChanges() { return true; }

    // --- Voices --------------------------------------------------------------
    // Starts the part's voice; legato keeps a sounding voice and changes its note.
    virtual void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) = 0;
    // Note-off of the part's voice.
    virtual void ReleaseVoice(uint32_t voice) = 0;
    // The voice has ended and is free.
    virtual void EndVoice(uint32_t voice) = 0;
    // The part no longer sounds on the voice.
    virtual bool IsVoiceFinished(uint32_t /*voice*/) { return true; }

    // --- State the layer reads every block -----------------------------------
    struct BypassState {
        bool fully;   // bypassed and its bypass fade has arrived
        float value;  // the fade's present value, or "BypassInternal" while not fully bypassed
    };
    virtual BypassState IsFullyBypassed() { return {false, 0.0f}; }
    // Whether the part's voices are stereo (false once fully bypassed).
    virtual bool IsStereo() { return false; }
    // The layer's modulated "Tuning" (semitones, -24..24), every block.
    virtual bool SetLayerTuning(float /*semitones*/) { return true; }

    // Writes zeros into voice v's output pair (2v, 2v + 1) for the context's
    // frames; nothing for a voice or a channel the context does not carry.
    static void SilenceVoice(const dsp::ProcessContext& context, uint32_t voice) noexcept {
        if (!context.outputs || voice >= kVoices || 2 * voice + 1 >= context.numOutputs)
            return;
        for (uint32_t ch = 2 * voice; ch < 2 * voice + 2; ++ch)
            if (float* out = context.outputs[ch])
                for (uint32_t i = 0; i < context.numFrames; ++i)
                    out[i] = 0.0f;
    }
    static constexpr uint32_t kVoices = 16;
};

// A layer's per-voice chain as the hooks see it: its two part slots, its
// voice-finished test, and the voice's filter and voice killer.
class ILayerVoiceControl {
public:
    static constexpr uint32_t kPartSlots = 2;

    virtual ~ILayerVoiceControl() = default;
    // The part in slot 0 or 1; null when the slot is empty.
    virtual ILayerPart* GetPartSlot(uint32_t slot) = 0;
    // True when the voice killer has killed the voice, or every part of the
    // layer is bypassed or reports the voice finished and the voice's filter
    // no longer rings.
    virtual bool IsVoiceFinished(uint32_t voice) = 0;
    // A fresh (not legato) start: soft reset of the voice's filter, reset of its
    // voice killer, marked for reset.
    virtual void ResetVoiceChain(uint32_t voice) = 0;
    // The voice killer fades the voice out ("State" 1).
    virtual void FadeOutVoice(uint32_t voice) = 0;
    // Whether the voice killer is fading the voice out.
    virtual bool IsVoiceFadingOut(uint32_t voice) = 0;
};

// The modulation section as the hooks see it.
class IVoiceModulations {
public:
    // Per-voice modulation sources the hooks write.
    enum Source : uint32_t {
        kKeyboard = 1,
        kAftertouch = 2,
        kVelocity = 3,
        kBrightness = 4,
        kInverseVelocity = 27,  // 1 - velocity
    };
    enum class Curve : uint32_t { Velocity, Aftertouch, Brightness, Keyboard };

    virtual ~IVoiceModulations() = default;
    // Starts the voice's modulators for a note (0..127) of a velocity
    // (0..127), which the envelopes' keyboard and velocity scaling read;
    // heldKeys is the number of keys held, the new one included.
    virtual void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, uint32_t heldKeys, bool legato) = 0;
    // Closes the voice's gates (shared mono modulators only when no key is held).
    virtual void SetVoiceGate(uint32_t voice, uint32_t heldKeys) = 0;
    virtual void EndVoice(uint32_t voice) = 0;
    // A value in 0..1 through one of the response curves.
    virtual float ApplyCurve(Curve curve, float x) = 0;
    // The velocity a layer's parts get (humanised per layer 0 or 1).
    virtual uint8_t RandomizeVoiceHumanise(uint8_t velocity, uint32_t layer) = 0;
    // A source becomes one shared value for all voices (true) or one per voice.
    virtual void SetSourcePolyphonic(uint32_t source, bool shared) = 0;
    virtual float GetVoiceSourceValue(uint32_t voice, uint32_t source) = 0;
    // Writes a voice's source value and marks the source changed.
    virtual void SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) = 0;
    // Writes the shared value of a source and marks the source changed.
    virtual void SetSharedSourceValue(uint32_t source, float value) = 0;
};

// A modulation value (0..1) as a byte 0..scale, truncated. The value is
// clamped first and NaN counts as 0: converting a float outside the byte's
// range is undefined behaviour, and a modulation source may deliver anything.
inline uint8_t ModulationValueToByte(float value, float scale) noexcept {
    const float v = std::isnan(value) ? 0.0f : (value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value));
    return static_cast<uint8_t>(scale * v);
}

// Plain values of processor-level parameters the hooks read when a voice starts.
class IVoiceHookValues {
public:
    enum class Value : uint32_t {
        PitchBend,             // "VST3_PitchBend", -1..1
        PitchBendRange,        // "PitchBendRange", semitones
        MpePitchRange,         // "MPE_PitchRange", semitones
        MpeChannelPitchBend,   // "MPE_PitchBend_" + channel, -1..1
        MpeChannelAftertouch,  // "MPE_Aftertouch_" + channel
        MpeChannelBrightness,  // "MPE_Brightness_" + channel
        MpeGlobalBrightness,   // "MPE_GlobalBrightness"
        VeloAmpCurveOn,        // "VeloAmpCurveOn"
        GliderMode,            // "Glider_Mode"
        Polyphony,             // "Polyphony" (0 mono, 1 mono legato, 2.. poly)
    };

    virtual ~IVoiceHookValues() = default;
    // channel is read only by the per-channel values.
    virtual float GetHookValue(Value value, uint32_t channel) = 0;
};

}  // namespace Quillon::Processor
