#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/framework/MidiEventQueue.h"
#include "dsp/framework/Smoother.h"
#include "processorcore/VoiceManagerTypes.h"

namespace Quillon::engine {

// Aftertouch, brightness and pitch bend per channel (MPE) or per voice, smoothed
// by slew-rate limiters that reach a new target 0.04 s after it was set, one
// step per block. Each step covers the frames of the block at hand, so the ramp
// keeps its time when the host sends blocks shorter than the configured size.
//
// Without MPE, aftertouch is one shared value (channel pressure) or, after a
// polyphonic key pressure, one value per voice; pitch bend is one offset for
// every voice. With MPE, each channel has its own pitch, pressure and
// brightness, applied to the voices started on that channel. A voice started
// with MPE on takes its channel's present values at once (no ramp).
//
// The owner writes the resulting values into the modulation sources through the
// five operations below. Audio thread only; nothing allocates.
template <uint32_t NumVoices>
class IAftertouchAndMPEManager {
public:
    static_assert(NumVoices <= 16, "the aftertouch set serves per channel and per voice alike");
    static constexpr uint32_t kChannels = 16;
    static constexpr uint32_t kMaxVoicesPerChannel = 32;
    static constexpr float kRampSeconds = 0.04f;

    // A smoother of a per-channel (MPE) or per-voice set, knowing its index.
    struct IndexedSmoother {
        dsp::SmootherSRL smoother;
        uint32_t index = 0;
    };

    // Voices started on one channel, in start order, without duplicates.
    class ChannelVoices {
    public:
        uint32_t Size() const noexcept { return count; }
        const uint8_t* begin() const noexcept { return items.data(); }
        const uint8_t* end() const noexcept { return items.data() + count; }
        bool Contains(uint8_t v) const noexcept { return std::find(begin(), end(), v) != end(); }
        void Append(uint8_t v) noexcept {
            if (count < kMaxVoicesPerChannel && !Contains(v))
                items[count++] = v;
        }
        bool Remove(uint8_t v) noexcept {
            auto* at = std::find(items.data(), items.data() + count, v);
            if (at == items.data() + count)
                return false;
            std::copy(at + 1, items.data() + count, at);
            --count;
            return true;
        }
        void Clear() noexcept { count = 0; }

    private:
        std::array<uint8_t, kMaxVoicesPerChannel> items{};
        uint32_t count = 0;
    };

    // Voices found for a polyphonic key pressure.
    class FoundVoices {
    public:
        uint32_t Size() const noexcept { return count; }
        const uint8_t* begin() const noexcept { return items.data(); }
        const uint8_t* end() const noexcept { return items.data() + count; }
        void Append(uint8_t v) noexcept {
            if (count < NumVoices)
                items[count++] = v;
        }
        void Clear() noexcept { count = 0; }

    private:
        std::array<uint8_t, NumVoices> items{};
        uint32_t count = 0;
    };

    // A channel's values at a voice start (plain parameter values).
    struct StartValues {
        float pitchBend = 0.0f;          // semitones: pitch bend × its range
        float channelPitch = 0.0f;       // semitones: the channel's MPE pitch bend × the MPE pitch range
        float channelAftertouch = 0.0f;  // 0..1
        float channelBrightness = 0.0f;  // 0..1
        float globalBrightness = 0.0f;   // 0..1
    };

    IAftertouchAndMPEManager() {
        for (uint32_t i = 0; i < kChannels; ++i) {
            aftertouchSet[i].index = i;
            brightnessSet[i].index = i;
        }
    }
    virtual ~IAftertouchAndMPEManager() = default;

    // The aftertouch source becomes one value for all voices (true) or a value
    // per voice (false).
    virtual void ResetAftertouch(bool shared) = 0;
    // Appends every rendered voice that plays this note on this channel.
    virtual void FindVoicesForNote(uint8_t note, uint8_t channel, FoundVoices& out) = 0;
    virtual void SetVoiceAftertouch(uint32_t v, float x) = 0;
    virtual void SetChannelAftertouch(float x) = 0;
    virtual void SetVoiceBrightness(uint32_t v, float x) = 0;

    // Every smoother advances once per block; its step is set for blockSize
    // frames here and for the frames of each block as it advances.
    void InitSmoothers(uint32_t blockSize, float sampleRate) {
        ForEachSmoother([&](dsp::SmootherSRL& s) {
            s.SetTime(kRampSeconds);
            s.SetTicks(blockSize);
            s.SetRate(sampleRate);
            s.UpdateCoefficients();
        });
    }

    // Parameter update: channel pressure ("VST3_AfterTouch", 0..1). Without MPE
    // it makes aftertouch one shared value again.
    void SetChannelPressure(float value) {
        Retarget(channelAftertouch, value);
        if (!mpeEnabled) {
            channelAftertouchMode = 1;
            ResetAftertouch(true);
        }
    }
    // Parameter update: pitch bend × its range, in semitones.
    void SetPitchBend(float semitones) { Retarget(pitchBend, semitones); }
    // Parameter update: global brightness, applied at once with MPE on.
    void SetGlobalBrightness(float g) {
        if (!mpeEnabled)
            return;
        globalBrightness = g;
        for (uint32_t c = 0; c < kChannels; ++c) {
            for (uint8_t w : channelVoices[c])
                SetVoiceBrightness(w, Clamp01(brightnessSet[c].smoother.GetCurrent() + g));
        }
    }
    // Parameter update, MPE on: a channel's pitch bend × the MPE range ramps.
    void SetMpeChannelPitch(uint32_t c, float semitones) { Retarget(mpePitchSet[c], semitones); }
    // Parameter update, MPE on: a channel's pressure applies at once.
    void SetMpeChannelAftertouch(uint32_t c, float a) {
        aftertouchSet[c].smoother.Reset(a);
        for (uint8_t w : channelVoices[c])
            SetVoiceAftertouch(w, Clamp01(channelAftertouch.GetCurrent() + a));
    }
    // Parameter update, MPE on: a channel's brightness ramps.
    void SetMpeChannelBrightness(uint32_t c, float b) { Retarget(brightnessSet[c].smoother, b); }
    // Parameter update: MPE on or off. A change resets the MPE state; with MPE
    // on, aftertouch is a value per voice.
    void SetMpeEnabled(bool on) {
        if (on != (mpeEnabled != 0)) {
            ResetMpeState();
            mpeEnabled = on;
        }
        if (on) {
            channelAftertouchMode = 0;
            ResetAftertouch(false);
        }
    }

    // Voice start (after the velocity): channel lists, then the channel's
    // values at once with MPE, or a cleared voice aftertouch without.
    void StartVoiceMpe(uint32_t v, uint8_t channel, bool legato, const StartValues& values) {
        const uint8_t voice = static_cast<uint8_t>(v);
        const uint32_t c = channel & 0x0F;
        if (legato) {
            for (uint32_t other = 0; other < kChannels; ++other) {
                if (other != c && channelVoices[other].Remove(voice))
                    break;
            }
        }
        channelVoices[c].Append(voice);
        if (mpeEnabled) {
            mpePitchSet[c].Reset(values.channelPitch);
            pitchBend.Reset(values.pitchBend);
            brightnessSet[c].smoother.Reset(values.channelBrightness);
            globalBrightness = values.globalBrightness;
            for (uint8_t w : channelVoices[c]) {
                voicePitchOffsets[w] = mpePitchSet[c].GetCurrent() + pitchBend.GetCurrent();
                SetVoiceBrightness(w, Clamp01(globalBrightness + brightnessSet[c].smoother.GetCurrent()));
            }
            aftertouchSet[c].smoother.Reset(values.channelAftertouch);
            for (uint8_t w : channelVoices[c])
                SetVoiceAftertouch(w, Clamp01(channelAftertouch.GetCurrent() + values.channelAftertouch));
        } else {
            aftertouchSet[v].smoother.Reset(0.0f);
            SetVoiceAftertouch(v, 0.0f);
            if (channelAftertouchMode)
                SetChannelAftertouch(channelAftertouch.GetTarget());
        }
    }

    // Voice end: with MPE on it leaves its channel's list.
    void EndVoiceMpe(uint32_t v, uint8_t channel) {
        if (mpeEnabled)
            channelVoices[channel & 0x0F].Remove(static_cast<uint8_t>(v));
    }

    // Once per block of `frames` frames after the voice manager's UpdateVoices:
    // polyphonic key pressure of the block, then one step of every moving
    // smoother.
    template <class VoiceList>
    void ProcessAftertouchAndMpe(const Processor::MidiEventQueue& events, const VoiceList& active, uint32_t frames) {
        for (uint32_t i = 0; i < events.count && i < Processor::MidiEventQueue::kCapacity; ++i) {
            const auto& e = events.events[i];
            if ((e.kind != Processor::MidiEventQueue::kKindMidi && e.kind != Processor::MidiEventQueue::kKindMidi2) ||
                (e.data[0] & 0xF0) != 0xA0)
                continue;
            channelAftertouchMode = 0;
            ResetAftertouch(false);
            const float x = e.data[2] / 127.0f;
            foundVoices.Clear();
            FindVoicesForNote(e.data[1], e.data[0] & 0x0F, foundVoices);
            for (uint8_t w : foundVoices)
                Retarget(aftertouchSet[w].smoother, x);
        }
        if (!mpeEnabled && !channelAftertouchMode) {
            for (uint32_t w : active) {
                if (IsMoving(aftertouchSet[w].smoother))
                    SetVoiceAftertouch(w, Advance(aftertouchSet[w].smoother, frames));
            }
        }
        const bool channelAftertouchMoved = IsMoving(channelAftertouch);
        if (channelAftertouchMoved) {
            const float value = Advance(channelAftertouch, frames);
            if (!mpeEnabled && channelAftertouchMode)
                SetChannelAftertouch(value);
        }
        const bool pitchBendMoved = IsMoving(pitchBend);
        if (pitchBendMoved)
            Advance(pitchBend, frames);
        if (mpeEnabled) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                if (channelAftertouchMoved || IsMoving(aftertouchSet[c].smoother)) {
                    const float a = Advance(aftertouchSet[c].smoother, frames);
                    for (uint8_t w : channelVoices[c])
                        SetVoiceAftertouch(w, Clamp01(a + channelAftertouch.GetCurrent()));
                }
                if (IsMoving(brightnessSet[c].smoother)) {
                    const float b = Advance(brightnessSet[c].smoother, frames);
                    for (uint8_t w : channelVoices[c])
                        SetVoiceBrightness(w, Clamp01(b + globalBrightness));
                }
                if (pitchBendMoved || IsMoving(mpePitchSet[c])) {
                    const float p = Advance(mpePitchSet[c], frames);
                    for (uint8_t w : channelVoices[c])
                        voicePitchOffsets[w] = p + pitchBend.GetCurrent();
                }
            }
        } else {
            for (uint32_t w : active)
                voicePitchOffsets[w] = pitchBend.GetCurrent();
        }
    }

    // The processor's reset: channel lists emptied, values and smoothers back
    // to neutral (the per-channel smoothers too when MPE is on).
    void ResetAftertouchAndMpe() { ResetMpeState(); }

    // Per-voice pitch offset in semitones (bend, MPE pitch).
    float GetVoicePitchOffset(uint32_t v) const noexcept { return voicePitchOffsets[v]; }
    bool IsMpeEnabled() const noexcept { return mpeEnabled != 0; }
    bool IsChannelAftertouchMode() const noexcept { return channelAftertouchMode != 0; }
    const ChannelVoices& GetChannelVoices(uint32_t c) const noexcept { return channelVoices[c]; }
    const dsp::SmootherSRL& GetPitchBendSmoother() const noexcept { return pitchBend; }
    const dsp::SmootherSRL& GetChannelAftertouchSmoother() const noexcept { return channelAftertouch; }

private:
    static float Clamp01(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }
    static bool IsMoving(const dsp::SmootherSRL& s) noexcept { return !s.IsSettled(); }

    // New target reached kRampSeconds from now.
    static void Retarget(dsp::SmootherSRL& s, float target) {
        s.SetTarget(target);
        s.SetRange(std::fabs(target - s.GetCurrent()));
        s.UpdateCoefficients();
    }

    // One step sized for a block of `frames` frames: the distance set with the
    // target is covered in kRampSeconds of audio, however the host cuts it.
    static float Advance(dsp::SmootherSRL& s, uint32_t frames) {
        s.SetTicks(frames);
        s.UpdateCoefficients();
        return s.Tick();
    }

    template <class F>
    void ForEachSmoother(F&& f) {
        f(channelAftertouch);
        f(pitchBend);
        for (uint32_t i = 0; i < kChannels; ++i) {
            f(aftertouchSet[i].smoother);
            f(brightnessSet[i].smoother);
            f(mpePitchSet[i]);
        }
    }

    // Everything back to neutral; with MPE on before, the per-channel smoothers
    // as well.
    void ResetMpeState() {
        channelAftertouch.Reset(0.0f);
        pitchBend.Reset(pitchBend.GetTarget());
        globalBrightness = 0.0f;
        voicePitchOffsets.fill(0.0f);
        for (ChannelVoices& list : channelVoices)
            list.Clear();
        if (mpeEnabled) {
            for (uint32_t i = 0; i < kChannels; ++i) {
                aftertouchSet[i].smoother.Reset(0.0f);
                brightnessSet[i].smoother.Reset(0.0f);
                mpePitchSet[i].Reset(0.0f);
            }
        }
    }

    std::array<ChannelVoices, kChannels> channelVoices{};
    uint8_t mpeEnabled = 0;
    dsp::SmootherSRL channelAftertouch;
    std::array<IndexedSmoother, kChannels> aftertouchSet;
    uint8_t channelAftertouchMode = 1;
    float globalBrightness = 0.0f;
    std::array<IndexedSmoother, kChannels> brightnessSet;
    dsp::SmootherSRL pitchBend;
    std::array<dsp::SmootherSRL, kChannels> mpePitchSet;
    std::array<float, NumVoices> voicePitchOffsets{};
    FoundVoices foundVoices;
};

}  // namespace Quillon::engine
