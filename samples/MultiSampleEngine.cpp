/*
 * Turns a part's note, tuning and transport input into settings on sixteen voice players and calls
 * on the kit players that the SFZMaster base owns. A new note resets its voice player, sends
 * controllers to the kit, and only then has the base start the kit voice and record it in its
 * active list. IsVoiceFree and DoReset rely on that list to find the bank a voice plays on. Coarse
 * tuning has two writers that the tuning mode keeps apart: UpdateParameters in mode 0, StartVoice
 * in mode 1.
 */
#include "samples/MultiSampleEngine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/framework/Seed.h"

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;
// Controllers sent before a voice starts, with the player parameter each takes.
constexpr uint32_t kStartControllers[3][2] = {
    {280, SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kReleaseSamplesOnOff},
    {281, SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kLayerTremoloRate},
    {282, SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kLayerTremoloDepth},
};

// The order follows ids 46 to 49, because own parameters are looked up by id minus FirstOwnId();
// inserting or moving an entry shifts those lookups.
dsp::ModuleParamSet EngineParams() {
    std::vector<dsp::ModuleParam> p;
    p.emplace_back("KeyboardOffset", uint32_t(MultiSampleEngine::kKeyboardOffsets.size()), 0.0f, 1.0f);
    p.emplace_back("CoarseInternal");
    p.emplace_back("TuningMode", 2u, 0.0f, 1.0f);
    p.emplace_back("LayerTuning", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
    dsp::ModuleParamSet set;
    set.Append(p);
    return set;
}

}  // namespace

MultiSampleEngine::MultiSampleEngine(const std::string& name, uint32_t seed)
    : ModuleContainer(name, kNumVoices * kInputsPerVoice, 2 * kNumVoices, EngineParams(), "Engine"),
      SFZMaster(name) {
    LinkParameter(kLayerTuning - FirstOwnId(), kVoicePlayerLayerTuning);
    // One base seed is made per engine and mixed with the voice index, so the sixteen players draw
    // from separately seeded generators.
    const uint32_t base = dsp::MakeSeed(seed);
    for (uint32_t k = 0; k < kNumVoices; ++k) {
        SFZVoicePlayer& player = GetVoicePlayers().GetClone(k);
        player.Attach(this, int32_t(k), dsp::MixSeed(base, k));
    }
    SetParameterPlain(SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kLayerMixOn, 1.0f);
    // In tune until a preset says otherwise: no layer tuning, and the coarse
    // tuning's centre (normalised 0.5, 0 semitones) rather than -24.
    SetParameterPlain(kLayerTuning, 0.0f);
    SetParameter(kCoarseInternal, 0.5f);
}

bool MultiSampleEngine::SetParameter(uint32_t id, float normalised) {
    if (id >= kNumParameters)
        return true;  // not the engine's: handled by ignoring it
    return ModuleContainer::SetParameter(id, normalised);
}

float MultiSampleEngine::GetKeyboardOffset() noexcept {
    if (int(GetOwnParameterValue(kTuningMode - FirstOwnId())) != 1)
        return 0.0f;
    // The clamp keeps the index inside the 13-entry table and the cast drops any fraction. A value
    // of 8 gives +7 semitones, and 6 gives 0.
    const auto step = size_t(std::clamp(GetOwnParameterValue(kKeyboardOffset - FirstOwnId()), 0.0f, 12.0f));
    return kKeyboardOffsets[step];
}

void MultiSampleEngine::StartVoice(uint32_t voice, uint32_t note, uint32_t velocity, bool legato) noexcept {
    if (voice >= kNumVoices)
        return;
    SFZVoicePlayer& player = GetVoicePlayers().GetClone(voice);
    // A new note's player is reset before the kit starts it, so that the
    // random sample start sent below is this note's own.
    if (!legato)
        player.Reset(false);
    // Both banks receive the values because the base picks the voice's bank only later, in its
    // StartVoice. A legato start sends them too, which updates the note already sounding.
    for (const auto& [controller, id] : kStartControllers) {
        const float value = player.GetParameterRecord(id)->GetValue();
        for (uint32_t s = 0; s < kNumMicrophones; ++s) {
            if (!IsMicrophoneLoaded(s))
                continue;
            SfzPlayerSetVoiceCC(GetKitPlayer(kFullBank, s), voice, controller, value);
            SfzPlayerSetVoiceCC(GetKitPlayer(kLightBank, s), voice, controller, value);
        }
    }
    if (!legato)
        player.SendStartControllers();
    const float offset = GetKeyboardOffset();
    // Note 60 with offset 7 becomes 67; note 120 with offset 24 is held at 127.
    const auto kitNote = uint32_t(std::clamp(float(note) + offset, 0.0f, 127.0f));
    SFZMaster::StartVoice(voice, kitNote, std::max(velocity, 1u), legato);
    if (legato)
        return;
    player.SetParameterPlain(SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kMidiNote, float(kitNote));
    // Only this voice is retuned here; UpdateParameters leaves the players' coarse tuning alone
    // outside mode 0.
    if (int(GetOwnParameterValue(kTuningMode - FirstOwnId())) == 1)
        player.SetParameterPlain(kVoicePlayerCoarse, offset);
}

bool MultiSampleEngine::IsVoiceFree(uint32_t voice) const noexcept {
    const PlayerBank* bank = GetVoiceBank(voice);
    if (bank == nullptr)
        return true;
    // One slot still sounding keeps the voice busy. The bank asked is the one the voice started
    // on, even if the other has loaded since.
    for (uint32_t s = 0; s < kNumMicrophones; ++s)
        if (IsMicrophoneLoaded(s) && !SfzPlayerIsVoiceFree(bank->players[s], voice))
            return false;
    return true;
}

bool MultiSampleEngine::IsStereo() const noexcept {
    for (uint32_t bank = 0; bank < kNumBanks; ++bank)
        for (uint32_t s = 0; s < kNumMicrophones; ++s)
            if (GetLoadState(bank, s) == kLoaded && GetInstrumentInfo(bank, s).channels > 1)
                return true;
    return false;
}

void MultiSampleEngine::SetVoicePlayerFrequency(uint32_t voice, float hz) noexcept {
    if (voice >= kNumVoices)
        return;
    // Written as a comparison because it is false for NaN, which then takes the lower bound.
    const float clamped = hz >= kMinVoicePlayerFrequency ? std::min(hz, kMaxVoicePlayerFrequency)
                                                         : kMinVoicePlayerFrequency;  // NaN to the bottom
    GetVoicePlayers().GetClone(voice).SetParameterPlain(kVoicePlayerFreq, clamped);
}

// The voice must be below kNumVoices, as it goes straight to GetClone.
float MultiSampleEngine::GetVoiceFrequency(uint32_t voice) noexcept {
    return GetVoicePlayers().GetClone(voice).GetParameterRecord(kVoicePlayerFreq)->GetValue();
}

// Applies to players in any load state and replaces the block size and sample rate the base set on
// creation.
void MultiSampleEngine::DoInit(uint32_t blockSize, float sampleRate) {
    for (uint32_t bank : {kFullBank, kLightBank})
        for (uint32_t s = 0; s < kNumMicrophones; ++s)
            SfzPlayerSetDSPSettings(GetKitPlayer(bank, s), blockSize, 0, double(sampleRate));
}

void MultiSampleEngine::DoReset(bool) {
    // Walks the voice indices rather than the active list, because EndVoice removes entries and
    // shifts those behind them.
    for (uint32_t v = 0; v < kNumVoices; ++v)
        if (const PlayerBank* bank = GetVoiceBank(v)) {
            for (uint32_t s = 0; s < kNumMicrophones; ++s)
                if (IsMicrophoneLoaded(s))
                    SfzPlayerKillVoice(bank->players[s], v);
            SFZMaster::EndVoice(v);
        }
}

bool MultiSampleEngine::UpdateParameters(const dsp::ProcessContext&) {
    const uint32_t first = FirstOwnId();
    // Testing both parameters means that a switch back to mode 0 also rewrites the coarse tuning
    // of all players, replacing offsets left by notes started in mode 1.
    if ((IsOwnParameterChanged(kCoarseInternal - first) || IsOwnParameterChanged(kTuningMode - first)) &&
        int(GetOwnParameterValue(kTuningMode - first)) == 0)
        GetVoicePlayers().SetParameter(kVoicePlayerCoarse, OwnParam(kCoarseInternal - first).GetNormalizedValue());
    return true;
}

bool MultiSampleEngine::Process(const dsp::ProcessContext& context) {
    SfzPlayer* player = GetPlayer(kFullBank, 0);
    if (player == nullptr)
        player = GetPlayer(kLightBank, 0);
    if (player == nullptr)
        return true;
    // Only the tempo and the frame count vary between blocks; the kit sees a stopped transport at
    // beat 0 in 4/4.
    SfzTransport transport{};
    transport.validFields = 31;
    transport.tempo = context.tempo;
    transport.beatPosition = 0.0f;
    transport.playing = 0;
    transport.timeSigNumerator = 4;
    transport.timeSigDenominator = 4;
    transport.looping = 0;
    SfzPlayerAdvance(player, &transport, context.numFrames);
    return true;
}

}  // namespace Quillon::Processor
