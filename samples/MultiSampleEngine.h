#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "samples/SFZMaster.h"
#include "samples/SFZVoicePlayer.h"

namespace Quillon::Processor {

// The sound engine of one multi-sample part: sixteen SFZ voice players (the
// cloner "Engine", one per voice index) over the part's SFZ master. A voice
// start becomes a kit note (keyboard offset, velocity floor of 1) after
// controllers 280..282 and, for a new note, the voice player's start-time
// controllers reach the kit; each block hands the transport to slot 0's kit
// player and renders the active voices' players.
//
// Ids: 0..45 the voice players' (set on all sixteen), 46 "KeyboardOffset"
// (index into the offset table), 47 "CoarseInternal" (the players' "Coarse"
// in tuning mode 0), 48 "TuningMode" (0 coarse by resampling, 1 keyboard
// offset), 49 "LayerTuning" (forwarded to the players' id 45); ids from 50
// are ignored. Channels: 9 inputs and 2 outputs per voice.
class MultiSampleEngine final : public dsp::ModuleContainer<engine::ModuleCloner<SFZVoicePlayer, 16>>,
                                public SFZMaster {
public:
    enum Param : uint32_t {
        kVoicePlayerFreq = SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kFreq,                 // 7
        kVoicePlayerCoarse = SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kCoarse,             // 9
        kVoicePlayerReleaseMode = SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kReleaseSamplesOnOff,  // 34
        kVoicePlayerLayerTuning = SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kLayerTuning,   // 45
        kKeyboardOffset = 46,
        kCoarseInternal = 47,
        kTuningMode = 48,
        kLayerTuning = 49,
        kNumParameters = 50,
    };
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kInputsPerVoice = SFZVoicePlayer::kNumInputs;
    // The voice player's input each of the part's eight per-voice modulation
    // destinations feeds, in destination order: "Coarse", "Fine", "LayerMix",
    // the part's "Volume" (which the amplifier reads, not the player),
    // "LayerTremoloRate", "LayerTremoloDepth", "MidSideMix" (the enhancers'
    // width) and the tilt filter's "Position". The player's "FilterCutoff"
    // and "FilterRes" inputs have no destination.
    static constexpr uint32_t kNoInput = ~0u;
    static constexpr std::array<uint32_t, 8> kDestinationInputs = {
        SFZVoicePlayer::kCoarseInput,       SFZVoicePlayer::kFineInput,         SFZVoicePlayer::kLayerMixInput,
        kNoInput,                           SFZVoicePlayer::kTremoloRateInput,  SFZVoicePlayer::kTremoloDepthInput,
        SFZVoicePlayer::kWidthInput,        SFZVoicePlayer::kPositionInput};
    static constexpr float kMinVoicePlayerFrequency = 0.01f;
    static constexpr float kMaxVoicePlayerFrequency = 40000.0f;
    static constexpr std::array<float, 13> kKeyboardOffsets = {-24, -19, -17, -12, -7, -5, 0,
                                                               5,   7,   12,  17,  19,  24};
    using VoicePlayers = engine::ModuleCloner<SFZVoicePlayer, kNumVoices>;

    // `seed` 0 seeds the players' generators from the clock and a process-wide
    // counter; another value makes them reproducible.
    explicit MultiSampleEngine(const std::string& name, uint32_t seed = 0);

    // --- Voices (the part wrapper's face) -------------------------------------
    void StartVoice(uint32_t voice, uint32_t note, uint32_t velocity, bool legato) noexcept override;
    void ReleaseVoice(uint32_t voice) noexcept override { SFZMaster::ReleaseVoice(voice); }
    void EndVoice(uint32_t voice) noexcept override { SFZMaster::EndVoice(voice); }
    // Not in the active list, or free on every loaded slot's player of its bank.
    bool IsVoiceFree(uint32_t voice) const noexcept;
    // A loaded slot holds an instrument of more than one channel.
    bool IsStereo() const noexcept;
    VoicePlayers& GetVoicePlayers() noexcept { return Child<0>(); }
    std::atomic<uint8_t>& GetVoiceLock() noexcept { return voiceLock_; }

    // --- The processor's face ---------------------------------------------------
    // Voice v's "Freq" in Hz, clamped to 0.01..40000 (NaN to the bottom).
    void SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept;
    float GetVoiceFrequency(uint32_t voice) noexcept;
    // Semitones: the offset table's entry of "KeyboardOffset" in tuning mode 1, else 0.
    float GetKeyboardOffset() noexcept;
    SFZMaster& GetSfzMaster() noexcept { return *this; }
    const SFZMaster& GetSfzMaster() const noexcept { return *this; }

    // --- Module protocol ----------------------------------------------------------
    using dsp::ModuleContainer<VoicePlayers>::SetParameter;
    bool SetParameter(uint32_t id, float normalised) override;
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    // The per-block transport to slot 0's kit player.
    bool Process(const dsp::ProcessContext& context) override;

private:
    std::atomic<uint8_t> voiceLock_{0};
};

}  // namespace Quillon::Processor
