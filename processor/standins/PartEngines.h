#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "processor/core/VoiceHooksInterfaces.h"
#include "processor/standins/SFZMaster.h"
#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-ins for the four parts until the voice path and the engines land.
//
// A part's ids: its engine's records, then the three records of its per-voice
// amplifiers ("Volume" in dB -70..12, "VeloModAmount", "Velocity"), then its
// own "BypassInternal" (2 steps). Channel counts are those of the real part: the
// engine's per-voice inputs plus four per voice for the amplifiers, and a
// stereo pair per voice out. Silent.
//
// Towards the processor a stand-in part has the real part's surface: its voice
// face (ILayerPart) with the voice-finished predicate the processor installs,
// its bypass state (no bypass fade: "BypassInternal" 1 is fully bypassed at
// once), and the per-voice frequency the pitch update sends, which it records
// so that the pitch can be checked before any engine exists.
class StandInPart : public standins::StandInModule, public ILayerPart {
public:
    static constexpr uint32_t kNumVoices = 16;
    using VoiceFinishedTest = std::function<bool(uint32_t voice)>;

    struct VoiceRecord {
        uint8_t note = 0;
        uint8_t velocity = 0;
        uint8_t playing = 0;   // between StartVoice and EndVoice
        uint8_t released = 0;  // after ReleaseVoice
        uint32_t starts = 0;   // StartVoice calls, legato ones included
    };

    // The voice-finished test (the processor's predicate over the part's
    // amplitude envelope); without one every voice counts as finished.
    void SetVoiceFinishedTest(VoiceFinishedTest test) { voiceFinished_ = std::move(test); }
    bool HasVoiceFinishedTest() const noexcept { return static_cast<bool>(voiceFinished_); }

    // --- ILayerPart ----------------------------------------------------------
    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) override;
    void ReleaseVoice(uint32_t voice) override;
    void EndVoice(uint32_t voice) override;
    BypassState IsFullyBypassed() override;
    bool IsVoiceFinished(uint32_t voice) override { return voiceFinished_ ? voiceFinished_(voice) : true; }
    bool ClearParameterChanges() override;

    const VoiceRecord& GetVoiceRecord(uint32_t voice) const noexcept { return voices_[voice]; }
    // The frequency last sent for the voice in Hz (clamped to 0.01..40000), 0
    // before any.
    float GetVoiceFrequency(uint32_t voice) const noexcept { return frequencies_[voice]; }

    static constexpr float kMinFrequency = 0.01f;
    static constexpr float kMaxFrequency = 40000.0f;

protected:
    StandInPart(const std::string& name, uint32_t numInputs, uint32_t numOutputs, uint32_t numParameters,
                std::initializer_list<NameRange> ranges, uint32_t bypassIndex);
    void RecordFrequency(uint32_t voice, float hz) noexcept;

private:
    uint32_t bypassIndex_;
    VoiceFinishedTest voiceFinished_;
    std::array<VoiceRecord, kNumVoices> voices_{};
    std::array<float, kNumVoices> frequencies_{};
};

// Multi-sample part, 54 ids: voice players 0..45 ("VoicePlayer_Freq" at 7),
// engine records 46..49 ("LayerTuning" at 49), amplifier 50..52,
// "BypassInternal" 53.
//
// It holds its engine's sample-player master (SFZMaster), so the master's
// "SFZ WT" loader starts while the part is constructed and runs until the part
// is destroyed; the Terminate cascade leaves it running. A part whose loader
// cannot be started is not constructed (std::system_error).
class MultiSampleEngines final : public StandInPart {
public:
    enum Param : uint32_t {
        kVoicePlayerFreq = 7,
        kVoicePlayerReleaseMode = 34,
        kLayerTuning = 49,
        kVolume = 50,
        kVeloModAmount = 51,
        kVelocity = 52,
        kBypassInternal = 53,
        kNumParameters = 54,
    };
    static constexpr uint32_t kNumInputs = 208;  // 16 voices x (9 engine + 4 amplifier)
    static constexpr uint32_t kNumOutputs = 32;  // 16 voices x stereo
    // Range of a voice player's "Freq" in Hz; the processor clamps to it.
    static constexpr float kMinVoicePlayerFrequency = 0.01f;
    static constexpr float kMaxVoicePlayerFrequency = 40000.0f;

    explicit MultiSampleEngines(const std::string& name);

    // Voice player v's "Freq" as a plain value in Hz (clamped to 0.01..40000).
    // The real players are clones; this stand-in also shows the most recent
    // frequency in its record 7 so a host can read it.
    void SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept;

    // Semitones: the engine's "KeyboardOffset" when its "TuningMode" is 1, else
    // 0. STAND-IN: set directly until the engine's records exist.
    float GetKeyboardOffset() const noexcept { return keyboardOffset_; }
    void SetKeyboardOffset(float semitones) noexcept { keyboardOffset_ = semitones; }

    // The engine's sample-player master: microphone paths, load states and the
    // loaded instruments.
    SFZMaster& GetSfzMaster() noexcept { return sfzMaster_; }
    const SFZMaster& GetSfzMaster() const noexcept { return sfzMaster_; }

private:
    float keyboardOffset_ = 0.0f;
    // Its loader touches nothing of the part but the master.
    SFZMaster sfzMaster_;
};

// Synth part, 348 ids: engine variants 0..341, engine records
// "EnginePresetLoading" 342 and "LayerTuning" 343, amplifier 344..346,
// "BypassInternal" 347.
class SynthEngines final : public StandInPart {
public:
    enum Param : uint32_t {
        kEnginePresetLoading = 342,
        kLayerTuning = 343,
        kVolume = 344,
        kVeloModAmount = 345,
        kVelocity = 346,
        kBypassInternal = 347,
        kNumParameters = 348,
    };
    static constexpr uint32_t kNumInputs = 1872;  // 16 voices x (113 engine + 4 amplifier)
    static constexpr uint32_t kNumOutputs = 32;

    // The random seeds of one voice engine.
    struct VoiceSeeds {
        uint32_t plain = 0;        // first generator
        uint32_t minStdSeed = 0;   // second generator (modulus 2^31 - 1): its raw seed
        uint32_t minStdState = 0;  // and its state
    };
    // A wavetable as the voice engines hold it.
    struct WavetableView {
        const void* frames = nullptr;
        uint32_t frameCount = 0;
        uint8_t changed = 0;
    };

    explicit SynthEngines(const std::string& name);

    // Display value k (0..4) of a voice's active oscillator: none yet.
    float GetOscillatorFeedback(uint32_t /*k*/) const noexcept { return 0.0f; }
    // Voice v's frequency (Hz, clamped to 0.01..40000) for its active oscillator.
    void SetVoiceFrequency(uint32_t voice, float hz) noexcept { RecordFrequency(voice, hz); }

    void SetVoiceSeeds(uint32_t voice, const VoiceSeeds& seeds) noexcept { seeds_[voice] = seeds; }
    const VoiceSeeds& GetVoiceSeeds(uint32_t voice) const noexcept { return seeds_[voice]; }
    // Hands a table of frame records to the wavetable oscillator of every voice
    // engine (table-changed flag set).
    void SetWavetable(const void* frames, uint32_t frameCount) noexcept;
    const WavetableView& GetWavetable(uint32_t voice) const noexcept { return wavetables_[voice]; }

private:
    std::array<VoiceSeeds, kNumVoices> seeds_{};
    std::array<WavetableView, kNumVoices> wavetables_{};
};

}  // namespace Quillon::Processor
