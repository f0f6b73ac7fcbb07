#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::engine {

// Pitch glide of NumVoices voices: one slew-rate limited smoother per voice whose
// target is the voice's pitch in semitones (MIDI note numbers with fractions)
// and whose current value glides toward it, one step per block. The step covers
// the frames of the block at hand: a host may send blocks shorter than the
// configured size, and a glide must take its time whatever they are.
//
// A glide covers its distance in the glide time ("Time", seconds); with "Speed"
// the rate is fixed at 12 semitones per glide time instead. "Quantize" moves the
// read pitch in whole semitones. A new voice glides from the glide position of
// the most recently started voice (the glide outputs), or with
// "StartFromLastTarget" from that voice's target.
//
// Continuous tuning moves the targets of sounding voices when the tuning
// changes; a voice that started without glide travel gets the retuning distance
// as its travel, so it still reaches the new pitch within the glide time.
//
// Audio thread: UpdateParameters, Process and the voice operations neither
// allocate nor lock.
template <uint32_t NumVoices, class Smoother>
class Glider final : public dsp::UnitModule {
public:
    enum Param : uint32_t { kOn, kTime, kSpeed, kQuantize, kContinuousTuning, kStartFromLastTarget, kNumParams };
    static constexpr float kNoValue = -1.0f;        // no glide information
    static constexpr float kMinTime = 1e-12f;       // seconds: a glide time of 0 lands within one block
    static constexpr float kSpeedDistance = 12.0f;  // semitones covered per glide time with "Speed"

    Glider()
        : dsp::UnitModule("Glider", 1, 0,
                          {dsp::ModuleParam("On"), dsp::ModuleParam("Time"), dsp::ModuleParam("Speed"),
                           dsp::ModuleParam("Quantize"), dsp::ModuleParam("Continuous_Tuning", 2, 0.0f, 1.0f),
                           dsp::ModuleParam("StartFromLastTarget", 2, 0.0f, 1.0f)}) {
        outputs.fill(kNoValue);
        for (Smoother& s : smoothers)
            s.Reset(kNoValue);
    }

    void DoInit(uint32_t blockSize, float sampleRate) override {
        for (Smoother& s : smoothers) {
            s.SetRate(sampleRate);
            s.SetTicks(blockSize);
            s.UpdateCoefficients();
        }
    }

    void DoReset(bool) override {
        outputs.fill(kNoValue);
        lastVoiceValid = 0;
        lastVoice &= ~uint64_t{0xFF};
    }

    bool UpdateParameters(const dsp::ProcessContext&) override {
        if (IsParameterChanged(kSpeed) && GetParameterValue(kSpeed) == 1.0f) {
            for (uint32_t i = 0; i < NumVoices; ++i)
                SetDistance(i, kSpeedDistance);
        }
        if (IsParameterChanged(kContinuousTuning))
            continuousTuning = GetParameterValue(kContinuousTuning) > 0.5f;
        return true;
    }

    bool Process(const dsp::ProcessContext& context) override {
        if (GetParameterValue(kOn) <= 0.5f)
            return true;
        const float time = std::max(params[kTime].GetModulatedValue(context, 0), kMinTime);
        const bool quantize = GetParameterValue(kQuantize) > 0.5f;
        for (uint32_t i = 0; i < NumVoices; ++i) {
            Smoother& s = smoothers[i];
            if (!s.IsSettled()) {
                s.SetTime(time);
                s.SetTicks(context.numFrames);
                s.UpdateCoefficients();
                s.Tick();
            }
            if (lastVoiceValid && i == lastVoice)
                outputs.fill(Read(s, quantize));
        }
        return true;
    }

    // Voice start, driven by the owner's start hook.
    void SetVoiceNote(uint32_t v, uint8_t note, uint8_t channel) {
        notes[v] = note;
        channels[v] = channel;
    }
    // Glide output and smoother of voice v jump to a pitch (no glide).
    void JumpVoice(uint32_t v, float pitch) {
        outputs[v] = pitch;
        smoothers[v].Reset(pitch);
    }
    // Starts voice v's glide toward pitch p (semitones).
    void StartVoice(uint32_t v, float p) {
        if (outputs[v] == kNoValue)
            outputs.fill(p);
        const float start = (GetParameterValue(kStartFromLastTarget) > 0.5f && lastVoiceValid)
                                ? smoothers[lastVoice].GetTarget()
                                : outputs[v];
        Smoother& s = smoothers[v];
        s.Reset(start);
        lastVoice = v;
        lastVoiceValid = 1;
        s.SetTarget(p);
        s.SetTime(std::max(GetParameterValue(kTime), kMinTime));
        SetDistance(v, GetParameterValue(kSpeed) != 0.0f ? kSpeedDistance : std::fabs(p - s.GetCurrent()));
    }
    // Continuous tuning: a sounding voice's pitch target moves.
    void RetuneVoice(uint32_t v, float p) {
        Smoother& s = smoothers[v];
        s.SetTarget(p);
        if (distances[v] == 0.0f)
            SetDistance(v, std::fabs(p - s.GetCurrent()));
    }

    // The pitch a voice sounds at: its glide position with the glider on
    // (whole semitones with "Quantize"), its target otherwise; kNoValue when the
    // voice has no glide information.
    float GetVoicePitch(uint32_t v) noexcept {
        const Smoother& s = smoothers[v];
        if (GetParameterValue(kOn) <= 0.5f)
            return s.GetTarget();
        return Read(s, GetParameterValue(kQuantize) > 0.5f);
    }

    float GetOutput(uint32_t v) const noexcept { return outputs[v]; }
    float GetTarget(uint32_t v) const noexcept { return smoothers[v].GetTarget(); }
    float GetCurrent(uint32_t v) const noexcept { return smoothers[v].GetCurrent(); }
    uint8_t GetVoiceNote(uint32_t v) const noexcept { return notes[v]; }
    uint8_t GetVoiceChannel(uint32_t v) const noexcept { return channels[v]; }
    bool IsContinuousTuning() const noexcept { return continuousTuning != 0; }

private:
    static float Read(const Smoother& s, bool quantize) noexcept {
        const float current = s.GetCurrent();
        if (!quantize)
            return current;
        return current >= s.GetTarget() ? std::ceil(current) : std::floor(current);
    }

    // The distance (semitones) voice v's smoother covers in one glide time.
    void SetDistance(uint32_t v, float semitones) {
        distances[v] = semitones;
        smoothers[v].SetRange(semitones);
        smoothers[v].UpdateCoefficients();
    }

    std::array<Smoother, NumVoices> smoothers;
    std::array<float, NumVoices> outputs{};
    std::array<float, NumVoices> distances{};
    std::array<uint8_t, NumVoices> notes{};
    std::array<uint8_t, NumVoices> channels{};
    uint8_t continuousTuning = 1;
    uint64_t lastVoice = 0;
    uint8_t lastVoiceValid = 0;
};

}  // namespace Quillon::engine
