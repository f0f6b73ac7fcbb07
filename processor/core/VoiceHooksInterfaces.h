#pragma once
#include <cmath>
#include <cstdint>

// What the voice hooks reach in the parts, the layers, the modulation section
// and the processor's parameters: only the operations the hooks call. The
// voice path and the modulation section implement them.

namespace Quillon::Processor {

// A part (sound source) as a layer's part slot holds it.
class ILayerPart {
public:
    virtual ~ILayerPart() = default;
    // Starts the part's voice; legato keeps a sounding voice and changes its note.
    virtual void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) = 0;
    // Note-off of the part's voice.
    virtual void ReleaseVoice(uint32_t voice) = 0;
    // The voice has ended and is free.
    virtual void EndVoice(uint32_t voice) = 0;

    // What the layer asks of its parts while it renders. The defaults describe
    // a part that plays nothing: never bypassed, every voice finished, no
    // parameter state to clear.
    struct BypassState {
        bool fully;   // bypassed and its bypass fade has arrived
        float value;  // the fade's present value, or "BypassInternal" while not fully bypassed
    };
    virtual BypassState IsFullyBypassed() { return {false, 0.0f}; }
    virtual bool IsVoiceFinished(uint32_t /*voice*/) { return true; }
    // Clears the part's changed-parameter flags (the layer's finish job).
    virtual void ClearParameterChanges() {}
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
    // layer is bypassed or reports the voice finished.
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
