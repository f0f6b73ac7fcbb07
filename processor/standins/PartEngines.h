#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "dsp/framework/ModuleContainer.h"
#include "processor/core/VoiceHooksInterfaces.h"
#include "processor/standins/SFZMaster.h"
#include "processor/standins/StandInModule.h"
#include "synth/SynthEngine.h"
#include "voice/VCA.h"

namespace Quillon::Processor {

// Stand-ins for the multi-sample parts until the voice path and the engines
// land (the synth parts below hold their real engine).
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
    void ClearParameterChanges() override;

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

// Synth part until the part wrapper lands: the synth engine and the sixteen
// voice amplifiers, both the real modules, under the part's 348 ids (engine
// 0..343, amplifiers "Volume", "VeloModAmount", "Velocity" 344..346,
// "BypassInternal" 347) and channels (the engine's 1808 inputs, then four
// per voice for its amplifier; 32 outputs).
//
// STAND-IN for the wrapper's work: towards the processor it has the part's
// voice face (a start reaches the engine and the amplifier's velocity, an end
// leaves the engine's started voices, the processor's voice-finished
// predicate, the bypass state without a fade: "BypassInternal" 1 is fully
// bypassed at once). It renders nothing: the layer stand-in does not ask it.
class SynthEngines final : public dsp::ModuleContainer<SynthEngine, VCAs>, public ILayerPart {
public:
    enum Param : uint32_t {
        kEnginePresetLoading = SynthEngine::kEnginePresetLoading,
        kLayerTuning = SynthEngine::kLayerTuning,
        kVolume = SynthEngine::kNumParams,  // 344
        kVeloModAmount,
        kVelocity,
        kBypassInternal,  // 347
        kNumParameters,
    };
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kEngineInputs = SynthEngine::kNumInputs;      // 1808: 113 per voice
    static constexpr uint32_t kNumInputs = kEngineInputs + 4 * kNumVoices;  // 1872
    static constexpr uint32_t kNumOutputs = SynthEngine::kNumOutputs;       // 32
    // Input of voice v's amplifier that carries its volume modulation.
    static constexpr uint32_t AmplifierVolumeInput(uint32_t v) noexcept {
        return kEngineInputs + 4 * v + VCA::kInVolumeModulation;
    }
    using VoiceFinishedTest = std::function<bool(uint32_t voice)>;
    using VoiceSeeds = SynthEngine::VoiceSeeds;

    explicit SynthEngines(const std::string& name);

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    // Silence on every output the context carries.
    bool Process(const dsp::ProcessContext& context) override;

    SynthEngine& GetEngine() noexcept { return Child<0>(); }
    VCAs& GetAmplifiers() noexcept { return Child<1>(); }

    void SetVoiceFinishedTest(VoiceFinishedTest test) { voiceFinished_ = std::move(test); }
    bool HasVoiceFinishedTest() const noexcept { return static_cast<bool>(voiceFinished_); }

    // --- ILayerPart ----------------------------------------------------------
    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) override;
    // A synth voice is released through its envelopes: nothing here.
    void ReleaseVoice(uint32_t) override {}
    void EndVoice(uint32_t voice) override { GetEngine().EndVoice(voice); }
    BypassState IsFullyBypassed() override;
    bool IsVoiceFinished(uint32_t voice) override { return voiceFinished_ ? voiceFinished_(voice) : true; }
    void ClearParameterChanges() override;

    // --- What the processor hands the engine ---------------------------------
    void SetVoiceFrequency(uint32_t voice, float hz) noexcept { GetEngine().SetVoiceFrequency(voice, hz); }
    float GetOscillatorFeedback(uint32_t k) noexcept { return GetEngine().GetOscillatorFeedback(k); }
    void SetVoiceSeeds(uint32_t voice, const VoiceSeeds& seeds) noexcept { GetEngine().SetVoiceSeeds(voice, seeds); }
    void SetWavetable(const WavetableFrame* table, uint64_t count, bool resetOscillators) noexcept {
        GetEngine().SetWavetable(table, count, resetOscillators);
    }

private:
    VoiceFinishedTest voiceFinished_;
};

}  // namespace Quillon::Processor
