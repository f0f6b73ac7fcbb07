/*
 * Plays one voice of a sample kit. UpdateParameters turns changed or modulated parameters into kit
 * pitch, kit controllers and smoother targets; Process then has RenderMics add each slot to a
 * shared mix and filters that mix into the caller's outputs. Attach has to supply the master and a
 * voice index first, as without them nothing is sent and the slots feed silence to their
 * enhancers. DoInit sizes the buffers that Process relies on, and DoReset draws the random values
 * that SendStartControllers passes on.
 */
#include "samples/SFZVoicePlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::Processor {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kPolynomial = 2;
constexpr uint32_t kExponential = 4;
constexpr float kEnvMin = 0.00005f;
constexpr float kDbToLog2 = 0.1660964f;  // log2(10) / 20
constexpr float kRandomScale = 2.3283064e-10f;  // 2^-32

// Controllers of the parameters sent as they are, in sending order.
struct ControllerOf {
    uint32_t controller;
    uint32_t own;
};
// Controllers 257, 258, 259, 281 and 282 are absent because their values are scaled, converted or
// modulated before sending, which UpdateParameters does separately. An entry added here is also
// sent by SendStartControllers, which walks the same table.
constexpr ControllerOf kPlainControllers[] = {
    {262, SFZVoicePlayer::kDynamics},       {260, SFZVoicePlayer::kTremoloAmount},
    {261, SFZVoicePlayer::kTremoloRate},    {263, SFZVoicePlayer::kAmpAttack},
    {264, SFZVoicePlayer::kAmpDecay},       {265, SFZVoicePlayer::kAmpSustain},
    {266, SFZVoicePlayer::kAmpRelease},     {267, SFZVoicePlayer::kFilterAttack},
    {268, SFZVoicePlayer::kFilterDecay},    {269, SFZVoicePlayer::kFilterSustain},
    {270, SFZVoicePlayer::kFilterRelease},  {271, SFZVoicePlayer::kEnvFilterAmount},
    {272, SFZVoicePlayer::kEQ1Freq},        {273, SFZVoicePlayer::kEQ2Freq},
    {274, SFZVoicePlayer::kEQ3Freq},        {275, SFZVoicePlayer::kEQ1Gain},
    {276, SFZVoicePlayer::kEQ2Gain},        {277, SFZVoicePlayer::kEQ3Gain},
    {278, SFZVoicePlayer::kPitchRandom},    {279, SFZVoicePlayer::kFilterVelTrack},
    {280, SFZVoicePlayer::kReleaseSamplesOnOff},
};

// The entries must stay in the order of the Own enum, since an own parameter is found by its
// position: "Freq" is index 0 and "LayerTuning" index 38. A new parameter needs a place in both
// lists.
dsp::ModuleParamSet OwnParams() {
    using dsp::ModuleParam;
    std::vector<ModuleParam> p;
    const auto envelope = [&](const char* name) { p.emplace_back(name, kPolynomial, false, kEnvMin, 1.0f, 4.0f, 0.5f); };
    p.emplace_back("Freq", kLinear, false, 0.01f, 40000.0f, 1.0f, 0.5f);
    p.emplace_back("MidiNote", 128u, 0.0f, 1.0f);
    p.emplace_back("Coarse", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
    p.emplace_back("Fine", kLinear, false, -1.0f, 1.0f, 1.0f, 0.5f);
    p.emplace_back("SampleStartRandAmount");
    p.emplace_back("FilterCutoff", kExponential, false, 20.0f, 20000.0f, 7.1f, 0.5f);
    p.emplace_back("FilterRes");
    p.emplace_back("Dynamics");
    envelope("AmpAttack");
    envelope("AmpDecay");
    p.emplace_back("AmpSustain");
    envelope("AmpRelease");
    envelope("FilterAttack");
    envelope("FilterDecay");
    p.emplace_back("FilterSustain");
    envelope("FilterRelease");
    p.emplace_back("EnvFilterAmount");
    p.emplace_back("Tremolo Amount");
    p.emplace_back("Tremolo Rate");
    for (const char* name : {"EQ1_Freq", "EQ2_Freq", "EQ3_Freq"})
        p.emplace_back(name, kExponential, false, 0.0f, 1.0f, 6.0f, 0.5f);
    for (const char* name : {"EQ1_Gain", "EQ2_Gain", "EQ3_Gain", "PitchRandom", "FilterVelTrack", "ReleaseSamplesOnOff"})
        p.emplace_back(name);
    p.emplace_back("Layer1_Volume", kExponential, false, -70.0f, 12.0f, -2.0f, 0.5f);
    p.emplace_back("Layer2_Volume", kExponential, false, -70.0f, 12.0f, -2.0f, 0.5f);
    p.emplace_back("Layer1_Bypass", 2u, 0.0f, 1.0f);
    p.emplace_back("Layer2_Bypass", 2u, 0.0f, 1.0f);
    p.emplace_back("NbActiveLayers", 2u, 1.0f, 1.0f);
    for (const char* name : {"LayerMix", "LayerMixOn", "LayerTremoloRate", "LayerTremoloDepth", "MidSideMix"})
        p.emplace_back(name);
    p.emplace_back("LayerTuning", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
    dsp::ModuleParamSet set;
    set.Append(p);
    return set;
}

// Uses 10^(dB/20) = 2^(dB * log2(10)/20). 0 dB gives 1 and -6 dB about 0.501; -70 dB still gives
// about 0.0003, so the lowest layer volume does not reach a gain of exactly 0.
float DbToGain(float db) noexcept { return std::exp2(db * kDbToLog2); }

}  // namespace

SFZVoicePlayer::SFZVoicePlayer()
    : ModuleContainer("SFZVoicePlayer", kNumInputs, 2, OwnParams(), "Layer1", "Layer2", "BipolarFilter") {
    // The first argument is an own index without the offset of 7, the second a child's flat id.
    // Linking twice lets one width parameter drive the enhancers of both slots.
    LinkParameter(kMidSideMix, 0);
    LinkParameter(kMidSideMix, 2);
    // The width starts where the layers' wideners start (0.5, unchanged), so
    // that it shows what they hold and a first write of 0 (mono) reaches them.
    SetParameter(kFirstOwnId + kMidSideMix, 0.5f);
    SetParameterPlain(6, 1.0f);  // the filter in stereo
    SetParameterPlain(kFirstOwnId + kCoarse, 0.0f);
    SetParameterPlain(kFirstOwnId + kFine, 0.0f);
    SetParameter(kFirstOwnId + kSampleStartRandAmount, 1.0f);
    SetParameter(kFirstOwnId + kFilterCutoff, 1.0f);
    SetParameterPlain(kFirstOwnId + kLayer1Volume, 0.0f);
    SetParameterPlain(kFirstOwnId + kLayer2Volume, 0.0f);
    SetParameterPlain(kFirstOwnId + kNbActiveLayers, 1.0f);
    // In tune until the engine forwards the layer's tuning.
    SetParameterPlain(kFirstOwnId + kLayerTuning, 0.0f);
}

void SFZVoicePlayer::Attach(SFZMaster* master, int32_t voice, uint32_t seed) noexcept {
    master_ = master;
    voice_ = voice;
    // A zero state would stay zero through the shifts and XORs of NextRandom, so a zero seed is
    // replaced.
    rng_ = seed != 0 ? seed : 2023;
    random_[0] = NextRandom();
    random_[1] = NextRandom();
}

// A 32-bit xorshift step scaled by 2^-32. The state is never zero, so the result is above 0; it
// can be exactly 1, because the conversion to float rounds the largest states up to 2^32.
float SFZVoicePlayer::NextRandom() noexcept {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return float(rng_) * kRandomScale;
}

// Reads the float's bits as an integer: times 2^-23 they give the biased exponent plus a linear
// mantissa part, and the terms in m, the mantissa scaled to 0.5..1, correct the curve. For x = 1
// the bits give 127, m is 0.5, and 127 - 124.2255 - 0.7490 - 2.0255 is about 0. An x of 0 gives
// about -127 instead of minus infinity.
float SFZVoicePlayer::FastLog2(float x) noexcept {
    uint32_t i = 0;
    std::memcpy(&i, &x, sizeof i);
    const uint32_t mantissaBits = (i & 0x7FFFFFu) | 0x3F000000u;
    float m = 0.0f;
    std::memcpy(&m, &mantissaBits, sizeof m);
    return float(i) * 1.1920929e-7f - 124.22552f - 1.4980303f * m - 1.72588f / (0.35208872f + m);
}

// 640 Hz is 32 times 20 Hz, so 5 octaves or 60 semitones, and returns about 0.5. Cutoffs below 20
// Hz clamp to 0, those above 20480 Hz to 1.
float SFZVoicePlayer::CutoffController(float hz) noexcept {
    return std::clamp(12.0f * FastLog2(hz * 0.05f), 0.0f, 120.0f) * 0.008333334f;
}

// x is the position between the slots, and each gain falls with the distance from its slot (0 or
// 1) along f, which runs from 0 at t = 0 to about 1 at t = 1. Two layers with a mix of 0.5 give x
// = 0.5 and about 0.596 for both. One layer gives x = 0, hence about 1 and 0. With the mix off, or
// a slot more than 1 away from x, the gain is 1.
std::array<float, 2> SFZVoicePlayer::CrossfadeGains(float activeLayers, float layerMix, float layerMixOn) noexcept {
    const float x = (activeLayers - 1.0f) * layerMix;
    const auto f = [](float t) { return (1.383f - 0.3826f * t) * t; };
    const float g0 = layerMixOn <= 0.0f || x * x > 1.0f ? 1.0f : f(1.0f - std::fabs(x));
    const float g1 = layerMixOn <= 0.0f || (x - 1.0f) * (x - 1.0f) > 1.0f ? 1.0f : f(1.0f - std::fabs(x - 1.0f));
    return {g0, g1};
}

void SFZVoicePlayer::DoInit(uint32_t blockSize, float sampleRate) {
    // Rounds up to a multiple of four, so 62 becomes 64. Process compares its frame count with
    // this rounded size, which is also the length of each buffer below.
    blockSize_ = (blockSize + 3u) & ~3u;
    for (auto* set : {&kitOut_, &enhancerOut_})
        for (auto& channel : *set)
            channel.assign(blockSize_, 0.0f);
    for (auto& channel : mix_)
        channel.assign(blockSize_, 0.0f);
    for (auto& channel : ramps_)
        channel.assign(blockSize_, 0.0f);
    for (uint32_t s = 0; s < kNumSlots; ++s) {
        volume_[s].SetRate(sampleRate);
        volume_[s].UpdateCoefficients();
        switch_[s].SetRate(sampleRate);
        switch_[s].UpdateCoefficients();
        crossfade_[s].SetRate(sampleRate);
        crossfade_[s].UpdateCoefficients();
    }
}

// Slot 0 needs a layer count above 0 and slot 1 a count above 1, so a count of 1 leaves slot 1 off
// whatever its bypass says.
float SFZVoicePlayer::SlotSwitch(uint32_t slot) noexcept {
    const float active = GetOwnParameterValue(kNbActiveLayers);
    const float bypass = GetOwnParameterValue(slot == 0 ? kLayer1Bypass : kLayer2Bypass);
    return active > float(slot) && bypass < 0.5f ? 1.0f : 0.0f;
}

// Every voice start: new random values, volumes and switches snapped.
void SFZVoicePlayer::DoReset(bool) {
    random_[0] = NextRandom();
    volume_[0].Reset(DbToGain(GetOwnParameterValue(kLayer1Volume)));
    switch_[0].Reset(SlotSwitch(0));
    random_[1] = NextRandom();
    volume_[1].Reset(DbToGain(GetOwnParameterValue(kLayer2Volume)));
    switch_[1].Reset(SlotSwitch(1));
}

bool SFZVoicePlayer::Modulated(const dsp::ProcessContext& context, uint32_t input) const noexcept {
    return dsp::ModuleParam::IsModulationInput(context, input);
}

void SFZVoicePlayer::Send(uint32_t controller, float value) noexcept {
    // voice_ is -1 until Attach, and the unsigned cast below would turn that into a huge voice
    // index.
    if (master_ == nullptr || voice_ < 0)
        return;
    for (uint32_t s = 0; s < kNumSlots; ++s) {
        if (!master_->IsMicrophoneLoaded(s))
            continue;
        SfzPlayerSetVoiceCC(master_->GetKitPlayer(SFZMaster::kFullBank, s), uint32_t(voice_), controller, value);
        SfzPlayerSetVoiceCC(master_->GetKitPlayer(SFZMaster::kLightBank, s), uint32_t(voice_), controller, value);
    }
}

// Each microphone slot gets its own random start.
void SFZVoicePlayer::SendSampleStart() noexcept {
    if (master_ == nullptr || voice_ < 0)
        return;
    const float amount = GetOwnParameterValue(kSampleStartRandAmount);
    for (uint32_t s = 0; s < kNumSlots; ++s) {
        if (!master_->IsMicrophoneLoaded(s))
            continue;
        for (uint32_t bank : {SFZMaster::kFullBank, SFZMaster::kLightBank})
            SfzPlayerSetVoiceCC(master_->GetKitPlayer(bank, s), uint32_t(voice_), 257, amount * random_[s]);
    }
}

// The regions read their start-time controllers once, when the kit starts
// them, which is before this voice's first block. The first block sends the
// same values again; the kit keeps them, so that changes nothing.
void SFZVoicePlayer::SendStartControllers() noexcept {
    SendSampleStart();
    for (const ControllerOf& c : kPlainControllers)
        if (IsOwnParameterChanged(c.own))
            Send(c.controller, GetOwnParameterValue(c.own));
}

bool SFZVoicePlayer::UpdateParameters(const dsp::ProcessContext& context) {
    const bool reset = resetPending != 0;
    const auto changed = [&](uint32_t own) { return IsOwnParameterChanged(own); };
    // An input counts as live for one block after its modulation ends, so that the unmodulated
    // value is sent once more. Modulated in block 1 and not in block 2, it is sent in both, and
    // block 3 sends nothing unless the parameter changes.
    const auto live = [&](uint32_t input) { return Modulated(context, input) || wasModulated_[input] != 0; };

    // Pitch: cents from the note's frequency over its kit note, plus tuning.
    if (changed(kFreq) || changed(kMidiNote) || changed(kCoarse) || changed(kFine) || changed(kLayerTuning) ||
        reset || live(kCoarseInput) || live(kFineInput)) {
        const SFZMaster::PlayerBank* bank =
            master_ != nullptr && voice_ >= 0 ? master_->GetVoiceBank(uint32_t(voice_)) : nullptr;
        if (bank != nullptr) {
            const float coarse = OwnParam(kCoarse).GetModulatedValue(context, kCoarseInput);
            const float fine = OwnParam(kFine).GetModulatedValue(context, kFineInput);
            const float note = GetOwnParameterValue(kMidiNote);
            const float noteHz = 440.0f * std::exp2((note - 69.0f) / 12.0f);
            // The clamp covers coarse plus layer tuning together, so 20 and 10 give 24. Fine and
            // the frequency ratio are added outside it.
            const float semitones = std::clamp(coarse + GetOwnParameterValue(kLayerTuning), -24.0f, 24.0f);
            // With note 69 (440 Hz), a frequency of 880 Hz, coarse 2 and fine 0.5, this is 100 *
            // (2 + 12 + 0.5) = 1450 cents.
            const float cents =
                100.0f * (semitones + 12.0f * FastLog2(GetOwnParameterValue(kFreq) / noteHz) + fine);
            for (uint32_t s = 0; s < kNumSlots; ++s)
                if (master_->IsMicrophoneLoaded(s))
                    SfzPlayerSetVoicePitch(bank->players[s], uint32_t(voice_), cents);
        }
        wasModulated_[kCoarseInput] = Modulated(context, kCoarseInput);
        wasModulated_[kFineInput] = Modulated(context, kFineInput);
    }
    if (changed(kFilterCutoff) || live(kCutoffInput)) {
        Send(258, CutoffController(OwnParam(kFilterCutoff).GetModulatedValue(context, kCutoffInput)));
        wasModulated_[kCutoffInput] = Modulated(context, kCutoffInput);
    }
    if (changed(kFilterRes) || live(kResInput)) {
        Send(259, OwnParam(kFilterRes).GetModulatedValue(context, kResInput));
        wasModulated_[kResInput] = Modulated(context, kResInput);
    }
    // A reset has drawn new random values, so the product changes even when the amount does not.
    if (changed(kSampleStartRandAmount) || reset)
        SendSampleStart();
    if (changed(kLayerTremoloRate) || reset || live(kTremoloRateInput)) {
        Send(281, OwnParam(kLayerTremoloRate).GetModulatedValue(context, kTremoloRateInput));
        wasModulated_[kTremoloRateInput] = Modulated(context, kTremoloRateInput);
    }
    if (changed(kLayerTremoloDepth) || reset || live(kTremoloDepthInput)) {
        Send(282, OwnParam(kLayerTremoloDepth).GetModulatedValue(context, kTremoloDepthInput));
        wasModulated_[kTremoloDepthInput] = Modulated(context, kTremoloDepthInput);
    }
    if (changed(kLayerMix) || changed(kNbActiveLayers) || changed(kLayerMixOn) || Modulated(context, kLayerMixInput)) {
        const std::array<float, 2> gains =
            CrossfadeGains(GetOwnParameterValue(kNbActiveLayers),
                           OwnParam(kLayerMix).GetModulatedValue(context, kLayerMixInput),
                           GetOwnParameterValue(kLayerMixOn));
        for (uint32_t s = 0; s < kNumSlots; ++s) {
            // A starting voice takes its crossfade gains at once; a sounding one glides to them,
            // as a jump would click.
            if (reset)
                crossfade_[s].Reset(gains[s]);
            else
                crossfade_[s].SetTarget(gains[s]);
        }
    }
    for (const ControllerOf& c : kPlainControllers)
        if (changed(c.own))
            Send(c.controller, GetOwnParameterValue(c.own));
    for (uint32_t s = 0; s < kNumSlots; ++s) {
        if (changed(s == 0 ? kLayer1Volume : kLayer2Volume))
            volume_[s].SetTarget(DbToGain(GetOwnParameterValue(s == 0 ? kLayer1Volume : kLayer2Volume)));
        if (changed(s == 0 ? kLayer1Bypass : kLayer2Bypass) || changed(kNbActiveLayers))
            switch_[s].SetTarget(SlotSwitch(s));
    }
    return true;
}

bool SFZVoicePlayer::RenderMics(uint32_t s, const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    dsp::SmootherLPF& v = volume_[s];
    dsp::SmootherSRL& o = switch_[s];
    dsp::SmootherSRL& x = crossfade_[s];
    float* vRamp = ramps_[3 * s].data();
    float* oRamp = ramps_[3 * s + 1].data();
    float* xRamp = ramps_[3 * s + 2].data();
    const bool moving = !v.IsSettled() || !o.IsSettled() || !x.IsSettled();
    // The gain is a product of three factors, so one of them resting at zero silences the slot
    // whatever the others do. The kit and the enhancer are then skipped, but factors still in
    // motion are advanced so that they go on gliding in time.
    const bool silent = (v.GetCurrent() == 0.0 && v.IsSettled()) || (o.GetCurrent() == 0.0f && o.IsSettled()) ||
                        (x.GetCurrent() == 0.0f && x.IsSettled());
    if (silent) {
        if (!v.IsSettled())
            v.ProcessBlock(vRamp, n);
        if (!o.IsSettled())
            o.ProcessBlock(oRamp, n);
        if (!x.IsSettled())
            x.ProcessBlock(xRamp, n);
        return true;
    }
    const float g = float(v.GetCurrent()) * o.GetCurrent() * x.GetCurrent();
    if (!moving && g == 0.0f)
        return true;

    float* kitLeft = kitOut_[2 * s].data();
    float* kitRight = kitOut_[2 * s + 1].data();
    bool ok = true;
    const SFZMaster::PlayerBank* bank =
        master_ != nullptr && voice_ >= 0 ? master_->GetVoiceBank(uint32_t(voice_)) : nullptr;
    if (bank != nullptr) {
        float* const kit[2] = {kitLeft, kitRight};
        ok = SfzPlayerRenderVoice(bank->players[s], uint32_t(voice_), kit, n);
    } else {
        // The enhancer runs even without a bank, and the kit buffers may still hold an earlier
        // block, so they are cleared.
        std::fill_n(kitLeft, n, 0.0f);
        std::fill_n(kitRight, n, 0.0f);
    }
    const float* const inputs[3] = {kitLeft, kitRight,
                                    context.numInputs > kWidthInput && context.inputs ? context.inputs[kWidthInput]
                                                                                      : nullptr};
    float* const outputs[2] = {enhancerOut_[2 * s].data(), enhancerOut_[2 * s + 1].data()};
    dsp::ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = 3;
    sub.outputs = outputs;
    sub.numOutputs = 2;
    // The child index is a template argument, hence the branch. The child runs before the results
    // are combined, so a failed kit render does not skip it.
    const bool enhanced = s == 0 ? RunChild<0>(sub) : RunChild<1>(sub);
    ok = ok && enhanced;

    float* mixLeft = mix_[0].data();
    float* mixRight = mix_[1].data();
    if (moving) {
        // All three ramps are filled, including those of settled smoothers, because the loop
        // multiplies all three sample by sample.
        v.ProcessBlock(vRamp, n);
        o.ProcessBlock(oRamp, n);
        x.ProcessBlock(xRamp, n);
        for (uint32_t i = 0; i < n; ++i) {
            const float gi = vRamp[i] * oRamp[i] * xRamp[i];
            mixLeft[i] += outputs[0][i] * gi;
            mixRight[i] += outputs[1][i] * gi;
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            mixLeft[i] += outputs[0][i] * g;
            mixRight[i] += outputs[1][i] * g;
        }
    }
    return ok;
}

bool SFZVoicePlayer::Process(const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    // The buffers hold blockSize_ samples, so a longer block is refused before anything is
    // written.
    if (!context.outputs || context.numOutputs < 2 || !context.outputs[0] || !context.outputs[1] || n > blockSize_)
        return false;
    std::fill_n(context.outputs[0], n, 0.0f);
    std::fill_n(context.outputs[1], n, 0.0f);
    std::fill_n(mix_[0].data(), n, 0.0f);
    std::fill_n(mix_[1].data(), n, 0.0f);
    // Both slots are rendered before their results are combined; joining the calls with && would
    // drop the second slot when the first fails. Each adds to the mix, which therefore has to be
    // cleared above.
    const bool first = RenderMics(0, context);
    const bool second = RenderMics(1, context);
    const float* const inputs[3] = {mix_[0].data(), mix_[1].data(),
                                    context.numInputs > kPositionInput && context.inputs
                                        ? context.inputs[kPositionInput]
                                        : nullptr};
    // The copy keeps the caller's output pointers, so the filter writes its result straight into
    // them.
    dsp::ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = 3;
    sub.numOutputs = 2;
    RunChild<2>(sub);
    return first && second;
}

}  // namespace Quillon::Processor
