/*
 * Runs two pitch-shifting delay voices as a stereo echo, either the first alone or both in a
 * cross-coupled loop, and mixes their echoes with the input. DoInit must come first, since it
 * sizes the slices of work_ that the rest relies on. On each block UpdateParameters has to run
 * before Process: it pushes modulated values into the voices and renders the wet, dry and cross
 * gains, which Process then reads sample by sample. The loop closes through the second voice's
 * output slices, which keep their content between blocks, so DoReset clears them.
 */
#include "fx/modulation-delay-filter/OctaverDelay.h"

#include <algorithm>

#include "dsp/framework/Seed.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

namespace {
using Voice = PitchShiftDelay;
// Seed of voice k of an octaver built with `seed` (0 stays 0: each voice then
// seeds itself).
uint32_t VoiceSeed(uint32_t seed, uint32_t k) noexcept { return seed != 0 ? MixSeed(seed, k) : 0u; }
// The second voice's shift holds 12 - s and -12 - s for every first-voice s.
constexpr float kSecondVoiceRange = 36.0f;
constexpr float kOctave = 12.0f;
}  // namespace

OctaverDelay::OctaverDelay(const std::string& name, uint32_t seed)
    : ModuleContainer(name, kNumInputs, 2, ModuleParamSet(OctaverDelayOwnParameters()),
                      ChildArgs(std::string("PitchShiftDelay1"), VoiceSeed(seed, 0)),
                      ChildArgs(std::string("PitchShiftDelay2"), VoiceSeed(seed, 1))),
      syncedRates_() {
    // LinkParameter takes its source as an index counted from the first own id, and its target as
    // a container id, where the second voice's ids start at kSecondVoice. kStereo, id 33, thus
    // becomes index 1.
    const uint32_t own = FirstOwnId();
    LinkParameter(kRateSyncedType - own, Voice::kRateSyncedType);
    LinkParameter(kRateSyncedType - own, kSecondVoice + Voice::kRateSyncedType);
    LinkParameter(kMidiSync - own, Voice::kMidiSync);
    LinkParameter(kMidiSync - own, kSecondVoice + Voice::kMidiSync);
    LinkParameter(kStereo - own, Voice::kStereo);
    LinkParameter(kStereo - own, kSecondVoice + Voice::kStereo);
    SetParameter(kStereo, 1.0f);
    Voice& second = Child<1>();
    // Stays at 0 from here on, because UpdateParameters writes feedback only to the first voice.
    second.SetParameterPlain(Voice::kFeedback, 0.0f);
    // The first voice's shift spans -24..24, so the extremes are 12 - (-24) = 36 and -12 - 24 =
    // -36.
    second.RedefineParameter(Voice::kPitchShift, 1, false, -kSecondVoiceRange, kSecondVoiceRange, 1.0f, 0.5f);
    Child<0>().SetParameterPlain(Voice::kWindow, 1.0f);
    second.SetParameterPlain(Voice::kWindow, 1.0f);
}

// The octaver and both voices need the same table, because UpdateParameters hands one index to
// both voices and it must mean the same note length in each.
void OctaverDelay::SetSyncedRates(const std::vector<float>& table) {
    syncedRates_ = table;
    SetParameterStepCount(kDelayTimeSynced, uint32_t(table.size()), 0.0f, 1.0f);
    Child<0>().SetSyncedTable(table);
    Child<1>().SetSyncedTable(table);
}

void OctaverDelay::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    for (SmootherInterpLPF* s : {&wetSmoother_, &crossSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    stride_ = PaddedBlockSize(blockSize);
    work_.assign(size_t(kNumSlices) * stride_, 0.0f);
    work_.shrink_to_fit();
}

// Clears the audio slices from kIn1L to kOut2R, so it relies on the order of the Slice enum. The
// gain slices before them are left, as UpdateParameters renders them again. Before DoInit there is
// no storage to clear.
void OctaverDelay::DoReset(bool /*hard*/) {
    if (work_.empty())
        return;
    for (uint32_t s = kIn1L; s <= kOut2R; ++s)
        std::fill_n(Slice(s), blockSize_, 0.0f);
}

bool OctaverDelay::UpdateParameters(const ProcessContext& c) {
    const uint32_t own = FirstOwnId();
    if (IsOwnParameterChanged(kMode - own)) {
        // The cast truncates, so 1.7 selects mode 1; clamping first keeps negative values out of
        // the unsigned conversion.
        mode_ = uint32_t(std::clamp(GetOwnParameterValue(kMode - own), 0.0f, 2.0f));
        Reset(false);
    }
    if (IsOwnParameterChanged(kWindow - own)) {
        const float window = std::clamp(GetOwnParameterValue(kWindow - own), 0.0f, 2.0f);
        ToBoth(Voice::kWindow, float(uint32_t(window)));
    }

    const float detune = Modulated(kDetune, c, kDetuneInput);
    Child<0>().SetParameterPlain(Voice::kDetune, detune);
    Child<1>().SetParameterPlain(Voice::kDetune, -detune);
    const float shift = Modulated(kPitchShift, c, kPitchShiftInput);
    Child<0>().SetParameterPlain(Voice::kPitchShift, shift);
    // With s = 7, mode 1 gives 5 and mode 2 gives -19, so a round trip adds up to 12 or -12
    // semitones. In mode 0 the value is not heard, as Process skips the second voice.
    const float second = mode_ == 1 ? kOctave - shift : mode_ == 2 ? -kOctave - shift : shift;
    Child<1>().SetParameterPlain(Voice::kPitchShift, second);
    ToBoth(Voice::kSpray, Modulated(kSpray, c, kSprayInput));
    ToBoth(Voice::kDelayTimeSynced, Modulated(kDelayTimeSynced, c, kTimeInput));
    ToBoth(Voice::kDelayTimeMs, Modulated(kDelayTimeMs, c, kTimeInput));
    ToBoth(Voice::kDelayOffset, Modulated(kDelayOffset, c, kOffsetInput));
    const float timeConnected = ModuleParam::IsModulationInput(c, kTimeInput) ? 1.0f : 0.0f;
    const float offsetConnected = ModuleParam::IsModulationInput(c, kOffsetInput) ? 1.0f : 0.0f;
    const float shiftConnected = ModuleParam::IsModulationInput(c, kPitchShiftInput) ? 1.0f : 0.0f;
    for (Module* voice : {static_cast<Module*>(&Child<0>()), static_cast<Module*>(&Child<1>())}) {
        voice->SetParameter(Voice::kModDelayConnected, timeConnected);
        voice->SetParameter(Voice::kModOffsetConnected, offsetConnected);
        voice->SetParameter(Voice::kModPitchShiftConnected, shiftConnected);
    }

    const uint32_t n = std::min(c.numFrames, blockSize_);
    const float feedback = Modulated(kFeedback, c, kFeedbackInput);
    crossSmoother_.SetTarget(mode_ == 0 ? 0.0f : feedback);
    crossSmoother_.ProcessBlock(Slice(kCross), n);
    // One feedback path is open at a time: the first voice's own in mode 0, the cross gain
    // otherwise. Setting both would put a second loop inside the first.
    Child<0>().SetParameterPlain(Voice::kFeedback, mode_ == 0 ? feedback : 0.0f);
    ToBoth(Voice::kHPFreq, Modulated(kHPFreq, c, kHPFreqInput));
    ToBoth(Voice::kLPFreq, Modulated(kLPFreq, c, kLPFreqInput));

    const float wet = 2.0f * Modulated(kDryWet, c, kDryWetInput);
    if (resetPending) {
        wetSmoother_.Reset(wet);
        crossSmoother_.Reset(feedback);
        Child<0>().ApplyReset(c.tempo);
        Child<1>().ApplyReset(c.tempo);
    }
    wetSmoother_.SetTarget(wet);
    float* w = Slice(kWet);
    float* d = Slice(kDry);
    wetSmoother_.ProcessBlock(w, n);
    for (uint32_t k = 0; k < n; ++k) {
        // Dry is taken from w before the next line clamps it, because the ramp runs over 0..2.
        // DryWet 0.75 settles at 1.5, giving dry 0.5 and wet 1; 0.25 settles at 0.5, giving dry 1
        // and wet 0.5.
        d[k] = std::clamp(2.0f - w[k], 0.0f, 1.0f);
        w[k] = std::clamp(w[k], 0.0f, 1.0f);
    }
    return true;
}

// Left and right slices are neighbours in the enum, so the left index finds both. The copied
// context offers the voice these two inputs only; the octaver's modulation reaches it through the
// values set in UpdateParameters.
template <size_t I>
void OctaverDelay::RunVoice(const ProcessContext& c, uint32_t inL, uint32_t outL) {
    const float* inputs[2] = {Slice(inL), Slice(inL + 1)};
    float* outputs[2] = {Slice(outL), Slice(outL + 1)};
    ProcessContext sub = c;
    sub.inputs = inputs;
    sub.numInputs = 2;
    sub.outputs = outputs;
    sub.numOutputs = 2;
    RunChild<I>(sub);
    // A mono voice leaves its right output as it was: the right side carries
    // the left echo instead of a stale block.
    if (Child<I>().GetChannelCount() < 2)
        std::copy_n(outputs[0], std::min(c.numFrames, blockSize_), outputs[1]);
}

bool OctaverDelay::Process(const ProcessContext& c) {
    const uint32_t n = std::min(c.numFrames, blockSize_);
    if (n == 0 || !c.outputs || c.numOutputs < 2 || !c.outputs[0] || !c.outputs[1])
        return true;
    const float* inL = c.numInputs > 0 && c.inputs ? c.inputs[0] : nullptr;
    // Without a left input the output is silent and the voices are not run, so their state waits
    // for the input to return.
    if (!inL) {
        std::fill_n(c.outputs[0], n, 0.0f);
        std::fill_n(c.outputs[1], n, 0.0f);
        return true;
    }
    const float* inR = c.numInputs > 1 && c.inputs[1] ? c.inputs[1] : inL;
    const float* in[2] = {inL, inR};
    const float* cross = Slice(kCross);

    // The second voice's echo of the previous block returns to the first.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // The second voice's slices still hold the last block here, because RunVoice<1> overwrites
        // them further down. That order is what makes the loop computable.
        float* dst = Slice(kIn1L + ch);
        const float* back = Slice(kOut2L + ch);
        for (uint32_t k = 0; k < n; ++k)
            dst[k] = in[ch][k] + cross[k] * back[k];
    }
    RunVoice<0>(c, kIn1L, kOut1L);

    if (mode_ != 0) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            // The cross gain applies on both crossings: at 0.5, the first echo enters the second
            // voice at half level and comes back at a quarter, if the voices themselves keep the
            // level.
            float* dst = Slice(kIn2L + ch);
            const float* first = Slice(kOut1L + ch);
            for (uint32_t k = 0; k < n; ++k)
                dst[k] = cross[k] * first[k];
        }
        RunVoice<1>(c, kIn2L, kOut2L);
    } else {
        // The mix below and the next block's feedback sum both read these slices, so they must be
        // silent while the second voice is idle. The full block size is cleared rather than n, in
        // case the next block is longer.
        std::fill_n(Slice(kOut2L), blockSize_, 0.0f);
        std::fill_n(Slice(kOut2R), blockSize_, 0.0f);
    }

    const float* wet = Slice(kWet);
    const float* dry = Slice(kDry);
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const float* first = Slice(kOut1L + ch);
        const float* second = Slice(kOut2L + ch);
        float* out = c.outputs[ch];
        for (uint32_t k = 0; k < n; ++k)
            out[k] = in[ch][k] * dry[k] + (second[k] + first[k]) * wet[k];
    }
    return true;
}

}  // namespace Quillon::dsp
