/*
 * Keeps a note, velocity, play flags and a clamped frequency for each voice. StartVoice and
 * EndVoice write only these records. Whether a voice is free, and whether the part is stereo, is
 * read from the sample-player master instead, so EndVoice by itself does not make a voice free.
 */
#include "processor/standins/PartEngineStandIns.h"

#include <algorithm>

namespace Quillon::Processor {

namespace {
constexpr uint32_t kLinearKind = 1;
constexpr float kTuningRange = 24.0f;  // semitones either way

// The test has to stay hz >= low, which is false for NaN; std::clamp would let a NaN through.
float ClampFrequency(float hz, float low, float high) noexcept {
    // NaN falls to the bottom of the range.
    return hz >= low ? std::min(hz, high) : low;
}
}  // namespace

// --- MultiSampleEngine --------------------------------------------------------------

MultiSampleEngine::MultiSampleEngine(const std::string& name)
    : StandInModule(name, kNumVoices * kInputsPerVoice, 2 * kNumVoices, kNumParameters,
                    {{46, "VoicePlayer"}, {4, "Engine"}}) {
    Define(kVoicePlayerFreq,
           dsp::ModuleParam("VoicePlayer_Freq", kLinearKind, false, 0.0f, kMaxVoicePlayerFrequency, 1.0f, 0.0f));
    // The layer's tuning in semitones, as the synth engine's.
    Define(kLayerTuning, dsp::ModuleParam("LayerTuning", kLinearKind, false, -kTuningRange, kTuningRange, 1.0f, 0.5f));
}

void MultiSampleEngine::StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool) {
    VoiceRecord& r = voices_[voice];
    r.note = note;
    r.velocity = velocity;
    r.playing = 1;
    r.released = 0;
    ++r.starts;
}

void MultiSampleEngine::EndVoice(uint32_t voice) {
    voices_[voice].playing = 0;
    voices_[voice].released = 0;
}

bool MultiSampleEngine::IsVoiceFree(uint32_t voice) noexcept {
    const SFZMaster::PlayerBank* bank = sfzMaster_.GetVoiceBank(voice);
    if (bank == nullptr)
        return true;
    // Microphones that are not loaded are skipped, and the first loaded one whose player still
    // holds the voice settles the answer.
    for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic)
        if (sfzMaster_.IsMicrophoneLoaded(mic) && !SfzPlayerIsVoiceFree(bank->players[mic], voice))
            return false;
    return true;
}

// One loaded slot with two channels, in whichever bank, makes the whole part stereo. The load
// state is tested before the channel count is read.
bool MultiSampleEngine::IsStereo() const noexcept {
    for (uint32_t bank = 0; bank < SFZMaster::kNumBanks; ++bank)
        for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic)
            if (sfzMaster_.GetLoadState(bank, mic) == SFZMaster::kLoaded &&
                sfzMaster_.GetInstrumentInfo(bank, mic).channels > 1)
                return true;
    return false;
}

void MultiSampleEngine::SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept {
    frequencies_[voice] = ClampFrequency(hz, kMinVoicePlayerFrequency, kMaxVoicePlayerFrequency);
    // Stores the clamped value, so a request for 50000 Hz shows as 40000.
    params[kVoicePlayerFreq].StorePlain(frequencies_[voice]);
}

}  // namespace Quillon::Processor
