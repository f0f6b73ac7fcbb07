// The processor-level parameter update: once per block, on the audio thread,
// before the block renders, the processor-level parameters that were set (or
// all of them after Init and a hard reset) become engine state, handler by
// handler in a fixed order. Children are changed only through their parameter
// operations. Nothing here allocates, locks or throws.
#include <algorithm>
#include <array>

#include "processor/Kestrion.h"

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;
using Arp = engine::ArpSeq<16>;

// "Polyphony" setting (integer part) -> the arpeggiator's "PlayMode": mono and
// mono legato keep their own, every polyphonic setting plays mode 2.
constexpr uint32_t kArpPolyPlayMode = 2;
// "ArpSeq_ArpModeInternal" m (0..5) -> the arpeggiator's "ArpMode".
constexpr std::array<float, 6> kArpModes = {2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 0.0f};

// Normalised on/off records count as on above one half.
constexpr float kOnThreshold = 0.5f;

}  // namespace

bool Kestrion::UpdateProcessorParameters(const dsp::ProcessContext&) {
    // Every block, changed or not: the response-curve tables marked dirty.
    GetModulations().RefreshCurveTables();
    if (!AnyOwnParameterChanged())
        return true;  // no processor-level parameter was set this block

    // The vibrato and tremolo switches to the matrix entries of the parts
    // their slots hold.
    if (Due(P::kVibratoOnA1) || Due(P::kVibratoOnA2) || Due(P::kVibratoOnB1) || Due(P::kVibratoOnB2))
        UpdateVibratoActivations();
    if (Due(P::kTremoloOnA1) || Due(P::kTremoloOnA2) || Due(P::kTremoloOnB1) || Due(P::kTremoloOnB2))
        UpdateTremoloActivations();

    // Channel pressure, voice allocation, bend and the master volume.
    if (Due(P::kAfterTouch))
        SetChannelPressure(OwnValue(P::kAfterTouch));
    if (Due(P::kPolyphony))
        UpdatePolyphony();
    if (Due(P::kPolyMode)) {
        const float p = OwnValue(P::kPolyMode);
        SetAllocationMode(p <= 0.0f ? 1 : 0);
        const bool duplicates = p > 0.0f || OwnValue(P::kMpeEnabled) > kOnThreshold;
        GetArpSeq().SetParameterPlain(Arp::kAllowDuplicatedNotes, duplicates ? 1.0f : 0.0f);
    }
    if (Due(P::kPitchBend) || Due(P::kPitchBendRange))
        SetPitchBend(OwnValue(P::kPitchBend) * OwnValue(P::kPitchBendRange));
    if (Due(P::kMasterVolume)) {
        const float decibels = OwnValue(P::kMasterVolume);
        // The bottom of the range is silence, not -70 dB.
        masterVolume.SetTarget(decibels == kMasterVolumeMinDb ? 0.0f : DecibelsToGain(decibels));
    }

    // MPE brightness and channels.
    if (Due(P::kMpeGlobalBrightness))
        SetGlobalBrightness(OwnValue(P::kMpeGlobalBrightness));
    if (OwnNormalized(P::kMpeEnabled) > kOnThreshold)
        UpdateMpeChannels();

    // The arpeggiator on or off, the render mode, MPE on or off (and what it
    // means for the arpeggiator), all-notes-off, the arpeggiator's mode.
    if (Due(P::kArpSeqOn)) {
        Arp& arp = GetArpSeq();
        arp.Reset(true);
        arp.SetParameterPlain(Arp::kArpSeqMode, OwnNormalized(P::kArpSeqOn) > kOnThreshold ? 1.0f : 0.0f);
    }
    if (Due(P::kMulticore))
        multicore = OwnValue(P::kMulticore) > kOnThreshold ? 1 : 0;
    if (Due(P::kMpeEnabled)) {
        const float e = OwnValue(P::kMpeEnabled);
        SetMpeEnabled(e > kOnThreshold);
        const bool duplicates = OwnValue(P::kPolyMode) > 0.0f || e > kOnThreshold;
        GetArpSeq().SetParameterPlain(Arp::kAllowDuplicatedNotes, duplicates ? 1.0f : 0.0f);
        SetArpReleaseAllRequest();
    }
    if (Due(P::kCtrlAllNotesOff) && OwnValue(P::kMpeEnabled) > 0.0f)
        SetArpReleaseAllRequest();
    if (Due(P::kArpSeqArpModeInternal)) {
        const auto m = uint32_t(std::clamp(OwnValue(P::kArpSeqArpModeInternal), 0.0f, float(kArpModes.size() - 1)));
        GetArpSeq().SetParameterPlain(Arp::kArpMode, kArpModes[m]);
    }

    // The CPU limit, the parts' voice settings, the editor's playable notes
    // and the parts' bypass.
    if (Due(P::kPolyMaxAllowedCpu))
        GetCpuLimiter().SetMaxAllowedCpu(OwnValue(P::kPolyMaxAllowedCpu));
    UpdateReleaseModes();
    UpdateFilterEnvelopeInputs();
    if (Due(P::kGuiVisible) && guiVisible)
        PublishPlayableNotes();
    if (Due(P::kMultiSample1Bypass) || Due(P::kMultiSample2Bypass) || Due(P::kSynth1Bypass) || Due(P::kSynth2Bypass) ||
        Due(P::kMultiSample1Solo) || Due(P::kMultiSample2Solo) || Due(P::kSynth1Solo) || Due(P::kSynth2Solo))
        UpdateBypassAndSolo();
    return true;
}

// Mono and mono legato take voice 0 with the polyphony left as it is (entering
// mono fades out every sounding voice and forgets the waiting notes); 2..8 play
// that many voices, 9 twelve and 10 sixteen (lowering fades out the voices
// above the new count).
void Kestrion::UpdatePolyphony() {
    const auto setting = uint32_t(std::clamp(OwnValue(P::kPolyphony), 0.0f, 10.0f));
    ApplyPolyphonySetting(setting);
    GetArpSeq().SetParameterPlain(Arp::kPlayMode, float(setting <= 1 ? setting : kArpPolyPlayMode));
}

// Per MIDI channel: pitch bend (ramped, also when the MPE pitch range moved),
// pressure (at once, to the channel's voices) and brightness (ramped).
void Kestrion::UpdateMpeChannels() {
    const bool rangeDue = Due(P::kMpePitchRange);
    const float range = OwnValue(P::kMpePitchRange);
    for (uint32_t c = 0; c < kMpeChannels; ++c) {
        if (rangeDue || Due(P::kMpePitchBend0 + c))
            SetMpeChannelPitch(c, OwnValue(P::kMpePitchBend0 + c) * range);
        if (Due(P::kMpeAftertouch0 + c))
            SetMpeChannelAftertouch(c, OwnValue(P::kMpeAftertouch0 + c));
        if (Due(P::kMpeBrightness0 + c))
            SetMpeChannelBrightness(c, OwnValue(P::kMpeBrightness0 + c));
    }
}

// The multi-sample parts' release mode: their voice players (record 34) and
// their amplitude envelopes ("ReleaseMode"), normalised.
void Kestrion::UpdateReleaseModes() {
    Modulations& mod = GetModulations();
    constexpr std::array<uint32_t, 2> kIndex = {P::kMultiSample1ReleaseMode, P::kMultiSample2ReleaseMode};
    constexpr std::array<uint32_t, 2> kEnvelope = {Modulations::kMultiSample1VCAEnv, Modulations::kMultiSample2VCAEnv};
    for (uint32_t p = 0; p < 2; ++p) {
        if (!Due(kIndex[p]))
            continue;
        const float r = OwnNormalized(kIndex[p]);
        GetMultiSamplePart(p).SetParameter(MultiSampleEngine::kVoicePlayerReleaseMode, r);
        mod.SetParameter(Modulations::kFirstEnvelopeId + kEnvelope[p] * Modulations::kEnvelopeIds +
                             Modulations::kEnvelopeReleaseMode,
                         r);
    }
}

// Layer inputs 0..15: each voice's own filter-envelope signal (poly), or voice
// 0's for all (mono, value 0).
void Kestrion::UpdateFilterEnvelopeInputs() {
    constexpr std::array<uint32_t, 2> kIndex = {P::kLayerAFilterEnvPoly, P::kLayerBFilterEnvPoly};
    for (uint32_t l = 0; l < 2; ++l) {
        if (!Due(kIndex[l]))
            continue;
        const auto& signals = GetModulations().GetFilterEnvelopeSignals(l);
        const bool poly = OwnValue(kIndex[l]) != 0.0f;
        for (uint32_t v = 0; v < kNumVoices; ++v)
            layerInputs[l][v] = signals[poly ? v : 0];
    }
}

// The editor has just been shown: each multi-sample part whose instrument is
// not loading (or whose light variant has loaded) publishes its playable-notes
// map, unless a preset is loading.
void Kestrion::PublishPlayableNotes() {
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p) {
        const SFZMaster& master = GetSfzMaster(p);
        bool loading = false;
        for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic) {
            const uint32_t state = master.GetLoadState(SFZMaster::kFullBank, mic);
            loading = loading || state == SFZMaster::kRequested || state == SFZMaster::kLoading;
        }
        if (master.GetLoadState(SFZMaster::kLightBank, 0) != SFZMaster::kLoaded && loading)
            continue;
        RecomputePlayableNotes(p);
        if (!presetLoading)
            PushBlobPacket(kPlayableNotesId + p, kNumKeys, GetPlayableNotes(p).data());
    }
}

// With any part soloed the soloed parts play and the others are bypassed,
// whatever their bypass switches say; without a solo each part follows its
// bypass switch.
void Kestrion::UpdateBypassAndSolo() {
    constexpr std::array<uint32_t, kNumParts> kBypass = {P::kMultiSample1Bypass, P::kMultiSample2Bypass,
                                                         P::kSynth1Bypass, P::kSynth2Bypass};
    constexpr std::array<uint32_t, kNumParts> kSolo = {P::kMultiSample1Solo, P::kMultiSample2Solo, P::kSynth1Solo,
                                                       P::kSynth2Solo};
    bool solo = false;
    for (const uint32_t index : kSolo)
        solo = solo || OwnValue(index) > kOnThreshold;
    std::array<float, kNumParts> bypass{};
    for (uint32_t p = 0; p < kNumParts; ++p) {
        const bool off = solo ? !(OwnValue(kSolo[p]) > kOnThreshold) : OwnValue(kBypass[p]) > kOnThreshold;
        bypass[p] = off ? 1.0f : 0.0f;
    }
    GetMultiSamplePart(0).SetParameterPlain(MultiSampleEngines::kBypassInternal, bypass[0]);
    GetMultiSamplePart(1).SetParameterPlain(MultiSampleEngines::kBypassInternal, bypass[1]);
    GetSynthPart(0).SetParameterPlain(SynthEngines::kBypassInternal, bypass[2]);
    GetSynthPart(1).SetParameterPlain(SynthEngines::kBypassInternal, bypass[3]);
}

// The arpeggiator releases its notes when any of its note lists holds one.
void Kestrion::SetArpReleaseAllRequest() {
    Arp& arp = GetArpSeq();
    arp.SetReleaseAllRequest(arp.HasNotes());
}

void Kestrion::UpdateVibratoActivations() {
    constexpr std::array<uint32_t, 4> kSwitch = {P::kVibratoOnA1, P::kVibratoOnA2, P::kVibratoOnB1, P::kVibratoOnB2};
    const auto& routing = GetPartRouting().GetRouting();
    for (uint32_t s = 0; s < kSwitch.size(); ++s) {
        const uint8_t p = routing[s];
        if (p < kNumParts)
            GetModulations().SetMatrixParameter(kVibratoMatrixIndex[p], OwnNormalized(kSwitch[s]));
    }
}

void Kestrion::UpdateTremoloActivations() {
    constexpr std::array<uint32_t, 4> kSwitch = {P::kTremoloOnA1, P::kTremoloOnA2, P::kTremoloOnB1, P::kTremoloOnB2};
    const auto& routing = GetPartRouting().GetRouting();
    for (uint32_t s = 0; s < kSwitch.size(); ++s) {
        const uint8_t p = routing[s];
        if (p < kNumParts)
            GetModulations().SetMatrixParameter(kTremoloMatrixIndex[p], OwnNormalized(kSwitch[s]));
    }
}

}  // namespace Quillon::Processor
