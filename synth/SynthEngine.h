#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "synth/EngineVariant.h"

namespace Quillon::Processor {

// The sound source of one synth part: 16 engine variants, one per voice, in a
// per-voice cloner that shares one set of parameter values, plus the part's
// voice bookkeeping.
//
// Ids (344): 0..341 the engine variant's, forwarded to all 16 copies; 342
// "EnginePresetLoading" (stepped 2: a change to 1 empties the started-voice
// list, so voices started before a preset load fall silent until started
// again); 343 "LayerTuning" (linear -24..24 semitones, forwarded each time it
// changes to every copy's "LayerTuning"). 1808 inputs (113 per voice) and 32
// outputs (2 per voice).
//
// The part wrapper drives the engine: UpdateVoices once per block (the
// engine's own update, the list of voices to render, silence for listed
// voices that were never started), then the cloner's ProcessVoices with that
// list, or, from render jobs, each listed variant on its own. The engine's
// own Process does nothing.
//
// Voices: StartVoice soft-resets a voice's variant (unless legato), enters it
// in the started list and hands the granular engine note, velocity and the
// part's round-robin counter; SetVoiceFrequency writes the voice frequency
// (clamped to 0.01..40000 Hz) into the "Freq" of all four engines of the
// voice, so an engine that becomes the running one later starts at the pitch
// the voice plays. IsStereo tells whether any started voice renders in stereo;
// GetOscillatorFeedback gives the editor the base values of five
// engine-dependent modulation destinations.
//
// Audio thread (and the render worker of the voice): no allocation, lock or
// throw. The voice lists are fixed arrays.
class SynthEngine final : public dsp::ModuleContainer<engine::ModuleCloner<EngineVariant, 16, 0, 0>> {
public:
    using Voices = engine::ModuleCloner<EngineVariant, 16, 0, 0>;
    static constexpr uint32_t kNumVoices = 16;
    enum Param : uint32_t {
        kEnginePresetLoading = EngineVariant::kNumParams,  // 342
        kLayerTuning,                                      // 343
        kNumParams,                                        // 344
    };
    static constexpr uint32_t kNumParameters = kNumParams;
    static constexpr uint32_t kInputsPerVoice = EngineVariant::kNumInputs;
    static constexpr uint32_t kOutputsPerVoice = EngineVariant::kNumOutputs;
    static constexpr uint32_t kNumInputs = kNumVoices * kInputsPerVoice;    // 1808
    static constexpr uint32_t kNumOutputs = kNumVoices * kOutputsPerVoice;  // 32
    static constexpr float kMinFrequency = 0.01f;
    static constexpr float kMaxFrequency = 40000.0f;
    // Display destinations of GetOscillatorFeedback.
    static constexpr uint32_t kNumFeedbackDestinations = 5;

    // The random seeds the processor gives the engines of one voice.
    struct VoiceSeeds {
        uint32_t plain = 0;        // first generator: the wavetable oscillator's random start phase
        uint32_t minStdSeed = 0;   // second generator (minimal standard, modulus 2^31 - 1): its raw seed
        uint32_t minStdState = 0;  // and its state
    };

    explicit SynthEngine(const std::string& name);

    void DoInit(uint32_t, float) override { initialised_ = true; }
    // Round-robin counter back to -1: the next start uses index 0.
    void DoReset(bool) override { roundRobin_ = -1; }
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext&) override { return true; }

    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) noexcept;
    void SetVoiceFrequency(uint32_t voice, float hz) noexcept;
    // The part has ended the voice: out of the started list.
    void EndVoice(uint32_t voice) noexcept;

    // Once per block before rendering: the engine's own update (block
    // protocol), then the render list from `voices` (started ones only; the
    // output pair of every other listed voice is zeroed).
    bool UpdateVoices(const dsp::ProcessContext& context, std::span<const uint32_t> voices) noexcept;
    // Renders the voices of the render list through the cloner, their DC
    // blockers' loops side by side.
    bool ProcessVoices(const dsp::ProcessContext& context) noexcept;
    // Around rendering a group of voices copy by copy: the rendered voices
    // of the group hold back their DC blockers, which then run side by side.
    // Touches only the group's voices, so groups of one block may render on
    // different threads at once.
    void BeginVoiceGroup(std::span<const uint32_t> voices) noexcept;
    void EndVoiceGroup(std::span<const uint32_t> voices) noexcept;
    bool IsVoiceRendered(uint32_t voice) const noexcept;
    std::span<const uint32_t> GetRenderVoices() const noexcept { return {renderList_.data(), renderCount_}; }
    // Started voices in the order they were started.
    std::span<const uint32_t> GetStartedVoices() const noexcept { return {started_.data(), startedCount_}; }

    // Seeds of voice v's engines. The first seeds the wavetable oscillator;
    // no engine built so far draws from a minimal-standard generator, so its
    // seed and state are kept here for the one that will.
    void SetVoiceSeeds(uint32_t voice, const VoiceSeeds& seeds) noexcept;
    const VoiceSeeds& GetVoiceSeeds(uint32_t voice) const noexcept { return seeds_[voice]; }
    // Points every voice's wavetable oscillator at `count` frame records from
    // `table` (its table-changed flag set); with resetOscillators each gets a
    // soft reset as well, as after a table exchange between blocks (once the
    // engine has been initialised: before Init nothing is reset). Never
    // allocates.
    void SetWavetable(const WavetableFrame* table, uint64_t count, bool resetOscillators) noexcept;

    bool IsStereo() noexcept;
    // Normalised base value of engine-dependent destination 0..4 (voice 0's
    // running engine type); 0 for any other destination.
    float GetOscillatorFeedback(uint32_t destination) noexcept;

    Voices& GetVoices() noexcept { return Child<0>(); }
    Voices& GetVoiceCloner() noexcept { return Child<0>(); }
    EngineVariant& GetVoice(uint32_t voice) noexcept { return GetVoices().GetClone(voice); }
    int32_t GetRoundRobinCounter() const noexcept { return roundRobin_; }

private:
    bool IsStarted(uint32_t voice) const noexcept { return voice < kNumVoices && (startedMask_ >> voice) & 1u; }

    std::array<uint32_t, kNumVoices> started_{};
    uint32_t startedCount_ = 0;
    uint32_t startedMask_ = 0;
    std::array<uint32_t, kNumVoices> renderList_{};
    uint32_t renderCount_ = 0;
    uint32_t renderMask_ = 0;
    int32_t roundRobin_ = 0;
    std::array<VoiceSeeds, kNumVoices> seeds_{};
    bool initialised_ = false;
};

}  // namespace Quillon::Processor
