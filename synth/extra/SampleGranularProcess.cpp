// Block processing of the granular sample oscillator: grain clock, unison,
// pitch, modulation oscillators, volume ramps, the sample player (one-shot
// or looped read heads with cross-fade, reverse and FM), tone filter,
// crusher or resonator, gain and pan, the modulation-oscillator mix, ring
// modulation and the gate output.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "samples/SmartSampleData.h"
#include "synth/extra/GranularMath.h"
#include "synth/extra/SampleGranularOsc.h"

namespace Quillon::dsp {

namespace {

constexpr float kTracklessDecimationScale = 1.0f / 44100.0f;  // "BitCrushDecimate" counts at 44.1 kHz
constexpr float kPitchDecimationScale = 0.0029662764f;        // 130.81 Hz / 44100: D relative to C3
constexpr float kMinTargetHz = 0.01f;                         // pitch follow never divides by less
constexpr float kFmFrames = 4000.0f;                          // FM depth in frames at the root frequency
constexpr float kRingGain = 0.41253754f;                      // +3 dB at full ring modulation
constexpr float kCrossModClip = 1.9952623f;                   // +6 dB
constexpr float kResonatorMaxHz = 22000.0f;
constexpr std::array<float, ResonatorStage::kBands> kHarmonics = {1, 2, 3, 4, 6, 8, 8, 8};
constexpr std::array<float, ResonatorStage::kBands> kBandWeights = {1.0f,        0.5f,   1.0f / 3.0f, 0.25f,
                                                                    1.0f / 6.0f, 0.125f, 0.125f,      0.125f};
constexpr uint32_t kHeardBands = 6;  // harmonics 1, 2, 3, 4, 6, 8 reach the output

inline bool Present(const ProcessContext& context, uint32_t input) noexcept {
    return ModuleParam::IsModulationInput(context, input);
}

}  // namespace

using granular::Lerp;
using granular::Svf;

// Clears the outputs that exist: with two outputs offered the third is left out even if
// modOscOutOn is set, and null channel pointers are skipped. Process relies on this for the case
// of fewer than two outputs.
void SampleGranularOsc::WriteSilence(const ProcessContext& context) noexcept {
    const uint32_t outputs = std::min(context.numOutputs, modOscOutOn ? 3u : 2u);
    for (uint32_t c = 0; c < outputs; ++c)
        if (context.outputs[c])
            std::memset(context.outputs[c], 0, sizeof(float) * context.numFrames);
}

// The returned stack holds pointers into member tables, not copies, so it describes the current
// block and the next call rewrites it. With unison off it points at the unity tables and the child
// is not run.
SampleGranularOsc::VoiceStack SampleGranularOsc::RunUnison(const ProcessContext& context) noexcept {
    VoiceStack stack;
    Unison& unison = GetUnison();
    if (!unisonFx) {
        unison.SetParameter(Unison::kOn, 0.0f);
        stack.ratios = unityRatios.data();
        stack.leftGains = unityLeft.data();
        stack.rightGains = unityRight.data();
        return stack;
    }
    // The child numbers its inputs from zero, so the parent's inputs from kFirstUnisonIn upwards
    // are shifted down. An input beyond the parent's count becomes a null pointer.
    const float* inputs[Unison::kNumInputs] = {};
    for (uint32_t k = 0; k < Unison::kNumInputs; ++k)
        inputs[k] = kFirstUnisonIn + k < context.numInputs ? context.inputs[kFirstUnisonIn + k] : nullptr;
    ProcessContext sub = context;
    sub.inputs = inputs;
    sub.numInputs = Unison::kNumInputs;
    // The child writes no audio here; its results are fetched below through the voice getters,
    // which is why they are read after RunChild.
    sub.outputs = nullptr;
    sub.numOutputs = 0;
    RunChild<0>(sub);
    // The lower bound of 1 keeps the main head sounding and stops stack.count - 1 below from
    // wrapping around. The upper bound keeps v inside the per-voice tables.
    stack.count = std::clamp(unison.GetActiveVoiceCount(), 1u, kMaxUnisonVoices);
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v) {
        unisonRatios[v] = v < stack.count ? unison.GetVoiceRatio(v) : 1.0f;
        unisonLeft[v] = v < stack.count ? unison.GetLeftGains(v) : unityLeft[v];
        unisonRight[v] = v < stack.count ? unison.GetRightGains(v) : unityRight[v];
    }
    stack.ratios = unisonRatios.data();
    stack.leftGains = unisonLeft.data();
    stack.rightGains = unisonRight.data();
    stack.stereo = unison.IsStereoActive();
    stack.stereoInput = Present(context, kFirstUnisonIn);
    // Copies that start sounding start ahead of the main head along the play
    // direction.
    const uint32_t added = std::min(unison.GetNewVoiceCount(), stack.count - 1);
    // New voices are taken as the highest indices: with a count of 4 and 2 added, heads 2 and 3
    // are placed. Head 0 is excluded, since every offset is measured from it.
    for (uint32_t v = stack.count - added; v < stack.count; ++v) {
        // The random part is drawn once per voice and used for both channels, which keeps a stereo
        // pair aligned. With unisonPhaseControl at 0, neighbouring new voices lie 100 frames
        // apart, the lower index farther ahead.
        float d = (1.0f + NextUniform() * unisonPhaseControl) * 100.0f * float(kMaxUnisonVoices - v);
        if (reverse)
            d = -d;
        for (uint32_t c = 0; c < 2; ++c)
            readHeads[v][c] = double(std::clamp(float(readHeads[0][c]) + d, 0.0f, float(region.trimStop)));
    }
    return stack;
}

// Returns semitones, which Process later divides by 12 as an exponent of two. Without modulation
// on the input the knob value passes through unsnapped, even with the quantizer on.
float SampleGranularOsc::CoarsePitch(const ProcessContext& context) noexcept {
    float coarse = Modulated(context, kCoarse, kCoarseIn);
    if (quantizeOn && Present(context, kCoarseIn)) {
        // The modulation's offset in whole semitones, snapped to the scale.
        const float base = Plain(kCoarse);
        const auto n = int32_t(std::lround(coarse - base));
        // Division rounded towards minus infinity, so pitchClass stays in 0 to 11 as a table
        // index. An offset of 14 gives octave 1 and class 2; -1 gives octave -1 and class 11; -12
        // gives octave -1 and class 0.
        const int32_t octave = n >= 0 ? n / 12 : -((11 - n) / 12);
        const int32_t pitchClass = n - 12 * octave;
        coarse = base + float(12 * octave + int32_t(scaleQuantizer.nearest[pitchClass]));
    }
    return coarse;
}

// Fills modSignal for each voice in the stack, which FM, ring modulation, output 2 and the mix
// then read. The source is either the cross-modulation input or one oscillator per voice.
void SampleGranularOsc::RunModulationOscillators(const ProcessContext& context, const VoiceStack& stack, float keyHz,
                                                 float ratio) noexcept {
    const uint32_t frames = context.numFrames;
    if (crossModConnected) {
        const float* x =
            kCrossModIn < context.numInputs && context.inputs[kCrossModIn] ? context.inputs[kCrossModIn] : zeroBuffer;
        // An external signal has no pitch to spread, so the voices share the same samples. Copying
        // it per voice lets the heads index modSignal[v] without caring about the source.
        for (uint32_t v = 0; v < stack.count; ++v)
            std::memcpy(modSignal[v], x, sizeof(float) * frames);
        return;
    }
    const float* pair[2] = {kModOscPitchIn < context.numInputs ? context.inputs[kModOscPitchIn] : nullptr,
                            kModOscSecondIn < context.numInputs ? context.inputs[kModOscSecondIn] : nullptr};
    // By default the oscillator follows the key together with the coarse, fine and slot
    // transposition; mode 1 drops the transposition.
    float base = keyHz * ratio;
    switch (modOscTuningMode) {
    case 1: base = keyHz; break;
    case 2:
        // The pitch input is already consumed by Modulated here, so it is withheld from the
        // oscillator to keep it from acting twice. Mode 3 does the same.
        base = masterTune * Modulated(context, kModOscFreq, kModOscPitchIn);
        pair[0] = nullptr;
        break;
    case 3: {
        // The modulated value is truncated to a whole index and clamped before the table lookup,
        // so strong modulation stops at the first or last ratio.
        const auto index =
            std::clamp(int32_t(Modulated(context, kModOscRatio, kModOscPitchIn)), 0, int32_t(kModOscRatioCount) - 1);
        base = keyHz * ratio * ModOscRatioTable[uint32_t(index)];
        pair[0] = nullptr;
        break;
    }
    default: break;
    }
    for (uint32_t v = 0; v < stack.count; ++v) {
        float* outs[3] = {modSignal[v], modSpare[v][0], modSpare[v][1]};
        ProcessContext sub = context;
        sub.inputs = pair;
        sub.numInputs = 2;
        sub.outputs = outs;
        sub.numOutputs = 3;
        const float hz = stack.ratios[v] * base;
        // A NaN would pass through std::clamp unchanged, hence the separate finite test. NaN and
        // infinity both fall back to the lowest frequency.
        modOscs[v].SetParameterPlain(ModOsc::kFreq, std::isfinite(hz)
                                                        ? std::clamp(hz, ModOsc::kMinFrequency, ModOsc::kMaxFrequency)
                                                        : ModOsc::kMinFrequency);
        if (!modOscs[v].RunBlock(sub))
            std::memset(modSignal[v], 0, sizeof(float) * frames);
    }
}

// Fills a whole block of gains and reports whether they can be heard. It returns false only once
// the smoother has settled at the floor, so a fade towards the floor is still rendered to its end.
bool SampleGranularOsc::FillVolume(SmootherInterpLPF& smoother, float target, float floor, float* out) noexcept {
    smoother.SetTarget(target);
    smoother.ProcessBlock(out, blockSize);
    // The bottom of the range is silence.
    if (smoother.IsSettled() && float(smoother.GetCurrent()) <= floor) {
        std::fill_n(out, blockSize, 0.0f);
        return false;
    }
    return true;
}

// Frames of head movement per unit of modulation, with 0 meaning no FM. An amount of 0.5 gives 20
// frames at a root of 100 Hz and 10 at 200 Hz, so the shift covers the same share of a root
// period.
float SampleGranularOsc::FmScale() const noexcept {
    return fmFx ? kFmFrames * fmAmount / std::max(rootFrequency, kMinTargetHz) : 0.0f;
}

bool SampleGranularOsc::Process(const ProcessContext& context) {
    // Cleared first so that the early return below leaves the gate low.
    SetParameterPlain(kGateOut, 0.0f);
    const uint32_t frames = context.numFrames;
    // The member buffers are filled for blockSize frames, so a longer block is refused. On this
    // path the smoothers, the children and the gate counter do not advance.
    if (currentSlot < 0 || !CurrentSample() || context.numOutputs < 2 || frames > blockSize) {
        WriteSilence(context);
        return true;
    }
    ValidTempo(context.tempo);

    // Tone filter: one smoothing step per block while "Filter" moves.
    if (!filterSmoother.IsSettled()) {
        // A host may send blocks shorter than the block size; each step then
        // covers only the frames of this block, so the glide keeps its time.
        if (std::max(frames, 1u) != filterFrames) {
            filterFrames = std::max(frames, 1u);
            filterSmoother.SetTicks(filterFrames);
            filterSmoother.UpdateCoefficients();
        }
        filterSmoother.Tick();
        const auto filter = float(filterSmoother.GetCurrent());
        SetToneFilter(filter);
        if (resonatorFx)
            SetResonatorFilters(filter);
    }
    slotPanSmoother.ProcessBlock(slotPanBuffer, blockSize);
    slotGainSmoother.ProcessBlock(slotGainBuffer, blockSize);
    ringModSmoother.ProcessBlock(ringModBuffer, blockSize);
    resonatorMixSmoother.ProcessBlock(resonatorMixBuffer, blockSize);
    inharmonicitySmoother.ProcessBlock(inharmonicityBuffer, blockSize);

    // Grain clock: its rate input carries input 8 plus the density offset.
    // Only the grains read it (the mode changes at voice starts, which reset
    // the clock), so the sample player leaves it resting.
    float* clockIn = clockInput.data() + 4;
    clockIn[0] = (Present(context, kDensityIn) ? context.inputs[kDensityIn][0] : 0.0f) + densityRateOffset;
    if (granularOn) {
        const float* inputs[1] = {clockIn};
        ProcessContext sub = context;
        sub.inputs = inputs;
        sub.numInputs = 1;
        sub.outputs = nullptr;
        sub.numOutputs = 0;
        RunChild<1>(sub);
    }

    const VoiceStack stack = RunUnison(context);
    const SmartSampleData& sample = *CurrentSample();
    // Kept in a member because the pitch-following decimation is worked out later, in
    // RenderSamplePlayer, once UpdatePlaybackRate has run.
    currentDecimate = Modulated(context, kBitCrushDecimate, kBitCrushDecimateIn);
    if (bitCrushFx && !bitCrushPitchFollow) {
        const float d = currentDecimate;
        // Converts a count at 44.1 kHz to frames of this sample: 4 becomes 8 for a sample at 88.2
        // kHz. Values of 1 or less mean no decimation, and the floor of 1 keeps the inverse
        // finite.
        decimation = d > 1.0f ? std::max(1.0f, d * kTracklessDecimationScale * sample.GetSampleRate()) : 1.0f;
        inverseDecimation = 1.0f / decimation;
    }

    const float coarse = CoarsePitch(context);
    const float fine = Modulated(context, kFine, kFineIn);
    const float keyHz = masterTune * (keyTrackOn ? Plain(kFreq) : kUnTrackedFrequency);
    const auto s = uint32_t(currentSlot);
    // Semitones to a frequency factor: a sum of 12 gives 2. This ratio tunes the modulation
    // oscillators; the renderers get coarse and fine separately.
    const float ratio = std::exp2((fine + coarse + SlotPlain(kSlot1Fine, s) + SlotPlain(kSlot1Transpose, s)) / 12.0f);
    FillVolume(mainVolumeSmoother, DbToGain(Modulated(context, kMainVolume, kMainVolumeIn)), mainVolumeFloor,
               mainVolumeBuffer);
    // FillVolume stands first in the condition so that the smoother keeps moving while
    // cross-modulation is connected; the other order would short-circuit past it.
    const bool modOscsHeard =
        FillVolume(modOscVolumeSmoother, DbToGain(Modulated(context, kModOscVolume, kModOscVolumeIn)),
                   modOscVolumeFloor, modOscVolumeBuffer) &&
        !crossModConnected;
    if (crossModConnected)
        std::fill_n(modOscVolumeBuffer, blockSize, 0.0f);
    // The modulation oscillators run when something reads them: silent at
    // the bottom of their volume and used by neither FM, ring modulation nor
    // output 2, they are skipped (their phases rest meanwhile).
    if (modOscsHeard || fmFx || ringModFx || modOscOutOn || crossModConnected)
        RunModulationOscillators(context, stack, keyHz, ratio);
    // Output 2 carries voice 0 alone, taken before the modulation oscillator volume is applied.
    if (modOscOutOn && context.numOutputs > 2 && context.outputs[2])
        std::memcpy(context.outputs[2], modSignal[0], sizeof(float) * frames);

    if (granularOn)
        RenderGrains(context, stack, coarse, fine);
    else
        RenderSamplePlayer(context, stack, coarse, fine);

    float* left = context.outputs[0];
    float* right = context.outputs[1];
    if (frames >= 4) {
        // This adds to the outputs and must follow the renderer, since the sample player clears
        // them first. There it also comes after main volume and slot pan, so neither scales the
        // modulation oscillators.
        for (uint32_t v = 0; v < stack.count && modOscsHeard; ++v) {
            const float* m = modSignal[v];
            const float* gl = stack.leftGains[v];
            const float* gr = stack.rightGains[v];
            for (uint32_t i = 0; i < frames; ++i) {
                const float x = modOscVolumeBuffer[i] * m[i];
                left[i] += x * gl[i];
                right[i] += x * gr[i];
            }
        }
        if (ringModFx) {
            const float* m = modSignal[0];
            for (uint32_t i = 0; i < frames; ++i) {
                const float a = ringModBuffer[i];
                // At a = 0 the factor is 1 and the signal passes unchanged; at a = 1 it is about
                // 1.41 times the modulator. Values between blend the two. Voice 0 modulates both
                // channels, including the oscillator mix just added.
                const float g = (1.0f + kRingGain * a) * (m[i] * a + 1.0f - a);
                left[i] *= g;
                right[i] *= g;
            }
        }
        if (doubleCrossModConnected)
            for (uint32_t i = 0; i < frames; ++i) {
                left[i] = std::clamp(left[i], -kCrossModClip, kCrossModClip);
                right[i] = std::clamp(right[i], -kCrossModClip, kCrossModClip);
            }
    }

    float gate = 0.0f;
    if (gateActive) {
        // The gate changes per block, not per frame. If twentyMs holds 882 and blocks have 64
        // frames, it stays high for 13 blocks (832 frames) and drops on the 14th (896).
        gateCounter += frames;
        if (gateCounter > twentyMs)
            gateActive = false;
        else
            gate = 1.0f;
    }
    SetParameterPlain(kGateOut, gate);
    return true;
}

// ---------------------------------------------------------------------------
// Sample player

void SampleGranularOsc::RenderSamplePlayer(const ProcessContext& context, const VoiceStack& stack, float coarse,
                                           float fine) noexcept {
    const uint32_t frames = context.numFrames;
    float* left = context.outputs[0];
    float* right = context.outputs[1];
    // Runs before the decimation, the heads and the resonator, which read targetFrequency and
    // playbackRate.
    UpdatePlaybackRate(coarse, fine);
    // The heads add their voices to the outputs, so both must start at zero.
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);
    const SmartSampleData& sample = *CurrentSample();
    if (bitCrushFx && bitCrushPitchFollow) {
        const float d = currentDecimate;
        // The hold length follows the pitch period. At a 44.1 kHz sample rate, a setting of 10
        // holds about 10 frames at a target of 130.81 Hz and about 5 an octave higher.
        decimation = std::max(1.0f, d * kPitchDecimationScale * sample.GetSampleRate() /
                                        std::max(targetFrequency, kMinTargetHz));
        inverseDecimation = 1.0f / decimation;
    }

    // Heads read only the channels the sample has.
    const uint32_t sampleChannels = std::min(channels, uint32_t(std::clamp(sample.GetNumChannels(), 1, 2)));
    const bool stereoSample = sampleChannels == 2;
    for (uint32_t v = 0; v < stack.count; ++v)
        for (uint32_t c = 0; c < sampleChannels; ++c) {
            if (loopActive) {
                if (stereoSample)
                    RenderLoopedHead<true>(v, c, frames, stack, left, right);
                else
                    RenderLoopedHead<false>(v, c, frames, stack, left, right);
            } else if (!headFinished[v][c]) {
                if (stereoSample)
                    RenderOneShotHead<true>(v, c, frames, stack, left, right);
                else
                    RenderOneShotHead<false>(v, c, frames, stack, left, right);
            }
        }
    // The loop region is reread only after every sounding head has wrapped since the last reread.
    // Until then the heads keep sharing the old bounds, so none has them moved in the middle of
    // its pass.
    if (loopActive) {
        bool allWrapped = true;
        for (uint32_t v = 0; v < stack.count; ++v)
            for (uint32_t c = 0; c < sampleChannels; ++c)
                allWrapped = allWrapped && headWrapped[v][c];
        if (allWrapped)
            RereadLoop();
    }

    bool stereo = sampleChannels > 1;
    if (unisonFx)
        stereo = stereo || stack.stereo || stack.stereoInput;
    SetParameter(kIsStereo, stereo ? 1.0f : 0.0f);
    ToneFilter(left, 0, frames);
    if (stereo)
        ToneFilter(right, 1, frames);
    if (bitCrushFx)
        BitCrushBlock(left, right, stereo ? 2 : 1, 0, frames, decimation, inverseDecimation, crushDc.data(),
                      crushCounter.data(), crushSlope.data(), crushHeld.data(), 0, 2);
    if (resonatorFx) {
        Resonate(left, 0, frames);
        if (stereo)
            Resonate(right, 1, frames);
    }
    // In the mono case the filter, crusher and resonator ran on the left channel alone, so its
    // result replaces whatever the heads wrote to the right.
    if (!stereo)
        std::memcpy(right, left, sizeof(float) * frames);
    // Set again because an off-centre slot pan makes the two outputs differ even when the
    // processing so far was mono.
    SetParameter(kIsStereo, stereo || SlotPlain(kSlot1Pan, uint32_t(currentSlot)) != 0.5f ? 1.0f : 0.0f);
    if (frames >= 4)
        for (uint32_t i = 0; i < frames; ++i) {
            // The factor 2 makes the centre neutral: a pan of 0.5 gives each side a gain of 1,
            // while a pan of 1 gives 0 on the left and 2 on the right.
            const float g = 2.0f * mainVolumeBuffer[i] * slotGainBuffer[i];
            left[i] *= g * (1.0f - slotPanBuffer[i]);
            right[i] *= g * slotPanBuffer[i];
        }
}

// A mono sample's head writes both outputs with its voice's two pan gains; a
// stereo sample's head c writes output c with the gain of side c.
template <bool kStereoSample>
void SampleGranularOsc::RenderOneShotHead(uint32_t v, uint32_t c, uint32_t frames, const VoiceStack& stack, float* out0,
                                          float* out1) noexcept {
    const SmartSampleData& sample = *CurrentSample();
    const float* x = c == 0 ? sample.GetLeft() : sample.GetRight();
    // Clamping to the frame before the last leaves a neighbour above for interpolation. The sample
    // needs at least two frames, or the clamp bounds below would cross.
    const auto last = double(sample.GetNumFrames() - 2);
    const float* gainA = c == 0 ? stack.leftGains[v] : stack.rightGains[v];
    const float* gainB = stack.rightGains[v];
    float* outA = c == 0 ? out0 : out1;
    // The increment is added in both directions, so reverse play depends on playbackRate being
    // negative.
    const double increment = double(stack.ratios[v]) * double(playbackRate);
    const float fm = FmScale();
    const float* m = modSignal[v];
    const auto trimStart = double(region.trimStart);
    const auto trimStop = double(region.trimStop);
    const float fade = region.startFadeLength;
    double p = readHeads[v][c];
    for (uint32_t t = 0; t < frames; ++t) {
        // Distance still to travel before the head stops, measured along the play direction.
        const double r = reverse ? p - trimStart : trimStop - p;
        float y = Lerp(x, std::clamp(p, 0.0, last));
        // A linear fade-out over the last frames before the stop: with a fade of 100 frames and 25
        // to go, the gain is 0.25. A zero fade skips the division.
        if (fade > 0.0f && r >= 0.0 && r <= double(fade))
            y *= float(r) / fade;
        outA[t] += y * gainA[t];
        if constexpr (!kStereoSample)
            out1[t] += y * gainB[t];
        p += increment;
        // The shift is added to the stored position, so FM accumulates from frame to frame. It is
        // bounded by the sample, not the trim region; the test below then catches a head pushed
        // past its stop.
        if (fm != 0.0f)
            p = std::clamp(p + double(m[t] * fm), 0.0, last);
        // A finished head adds nothing more to this block, and its flag makes RenderSamplePlayer
        // skip it from then on.
        if (reverse ? p <= trimStart : p >= trimStop) {
            headFinished[v][c] = 1;
            break;
        }
    }
    readHeads[v][c] = p;
}

// Reads one head through the loop, blending near the boundary ahead with a second position that
// meets the head's place after the wrap. Position, direction and wrap flag persist between blocks,
// so a loop may span any number of them.
template <bool kStereoSample>
void SampleGranularOsc::RenderLoopedHead(uint32_t v, uint32_t c, uint32_t frames, const VoiceStack& stack, float* out0,
                                         float* out1) noexcept {
    const SmartSampleData& sample = *CurrentSample();
    const float* x = c == 0 ? sample.GetLeft() : sample.GetRight();
    const auto last = double(sample.GetNumFrames() - 2);
    const float* gainA = c == 0 ? stack.leftGains[v] : stack.rightGains[v];
    const float* gainB = stack.rightGains[v];
    float* outA = c == 0 ? out0 : out1;
    const double increment = double(stack.ratios[v]) * double(playbackRate);
    const float fm = FmScale();
    const float* m = modSignal[v];
    const auto loopStart = double(region.loopStart);
    const auto loopEnd = double(region.loopEnd);
    const double length = loopEnd - loopStart;
    const float fade = region.crossFadeLength;
    const float inverseFade = fade > 0.0f ? 1.0f / fade : 0.0f;
    const bool pingPong = loopType == 1;
    // The direction flag is relative to the play direction: 0 follows it, 1 runs against it. So a
    // flag equal to rev means travel towards loopEnd in forward and reverse play alike.
    const int32_t rev = reverse ? 1 : 0;
    double p = readHeads[v][c];
    int32_t backward = headBackward[v][c];
    bool wrapped = headWrapped[v][c];
    for (uint32_t t = 0; t < frames; ++t) {
        const bool towardsEnd = (backward == 0) != reverse;
        // Distance to the boundary ahead. The one behind is not tested, so a head starting before
        // loopStart plays the lead-in and enters the loop without wrapping.
        const double d = towardsEnd ? loopEnd - p : p - loopStart;
        float y = Lerp(x, std::clamp(p, 0.0, last));
        if (fade > 0.0f && d > 0.0 && d < double(fade)) {
            // The second position reaches the landing point just as the head wraps. Looping
            // forward over 1000 to 5000, a head at 4950 has d = 50 and q = 950, and both arrive
            // together at 5000 and 1000. In ping-pong, q approaches the boundary from outside,
            // already moving in the direction taken after the turn.
            double q;
            if (pingPong)
                q = towardsEnd ? loopEnd + d + (reverse ? 1.0 : 0.0) : loopStart - d;
            else
                q = reverse ? loopEnd + d : loopStart - d;
            // The blend reads material outside the loop. Where the sample ends sooner, the clamp
            // repeats its edge frame.
            const float yq = Lerp(x, std::clamp(q, 0.0, last));
            // Equal power: both angles lie in [0, pi/2], where the cubic
            // needs no folding.
            const float u = granular::kHalfPi * float(d) * inverseFade;
            // At d = fade the main head has gain 1 and the second 0; at d = 0 this is reversed.
            // Halfway both are about 0.69, which avoids the level dip of a linear fade.
            const float w = granular::kHalfPi - u;
            y = y * u * (0.95492965f - 0.12900613f * u * u) + yq * w * (0.95492965f - 0.12900613f * w * w);
        }
        outA[t] += y * gainA[t];
        if constexpr (!kStereoSample)
            out1[t] += y * gainB[t];
        p += backward ? -increment : increment;
        // Wrap as often as the step needs: an increment may exceed the loop.
        bool stepWrapped = false;
        // The bound keeps a very short loop with a large step from holding up the audio thread.
        for (int guard = 0; guard < 64; ++guard) {
            const bool end = (backward == 0) != reverse;
            if (end && p >= loopEnd) {
                if (pingPong) {
                    // Reflects the overshoot: with the end at 5000, a head at 5003 turns back to
                    // 4997.
                    p = 2.0 * loopEnd - p;
                    backward = 1 - rev;
                } else {
                    // Keeps the overshoot so the loop period stays exact: past an end of 5000,
                    // 5003 lands on 1003 for a start of 1000. The remainder also covers a step
                    // longer than the loop.
                    p = loopStart + std::fmod(p - loopEnd, length);
                    backward = rev;
                }
            } else if (!end && p <= loopStart) {
                if (pingPong) {
                    p = 2.0 * loopStart - p;
                    backward = rev;
                } else {
                    p = loopEnd - std::fmod(loopStart - p, length);
                    backward = 0;
                }
            } else {
                break;
            }
            stepWrapped = true;
            // With zero length the remainder above is NaN and no further pass would help. The code
            // below then puts the head at loopStart.
            if (length <= 0.0)
                break;
        }
        if (stepWrapped) {
            wrapped = true;
            // Brings the head inside the loop even if the guard ran out before the reflections
            // settled.
            p = length > 0.0 ? std::clamp(p, loopStart, loopEnd) : loopStart;
        }
        // Applied after the wrap and limited to the sample, so FM may carry a head out of the
        // loop. If it crosses the boundary ahead, a following step wraps it.
        if (fm != 0.0f)
            p = std::clamp(p + double(m[t] * fm), 0.0, last);
    }
    readHeads[v][c] = p;
    headBackward[v][c] = backward;
    headWrapped[v][c] = wrapped;
}

// Called once all sounding heads have wrapped. Clearing every flag, those of silent voices
// included, starts a new round before the region can change again.
void SampleGranularOsc::RereadLoop() noexcept {
    const SmartSampleData* sample = CurrentSample();
    if (!sample)
        return;
    SetLoopRegion(*sample, uint32_t(currentSlot));
    for (auto& w : headWrapped)
        w = {};
    // A ping-pong loop is left here, after the heads have turned, instead of at the moment of the
    // request. From the next block they run as one-shot heads in the play direction, whatever
    // their loop direction was.
    if (loopType == 1 && loopExitRequest) {
        loopActive = false;
        loopExitRequest = false;
    }
}

// Low-pass first, then high-pass. Each channel keeps its own state, worked on in local copies and
// written back at the end so the next block continues smoothly.
void SampleGranularOsc::ToneFilter(float* x, uint32_t channel, uint32_t frames) noexcept {
    SvfState low = toneLowPassState[channel];
    SvfState high = toneHighPassState[channel];
    const SvfCoefficients lp = toneLowPass, hp = toneHighPass;
    for (uint32_t i = 0; i < frames; ++i)
        x[i] = Svf(hp, high, Svf(lp, low, x[i]));
    toneLowPassState[channel] = low;
    toneHighPassState[channel] = high;
}

// Places each band at baseHz times n to the power of inharmonicity: at 1 band 3 sits at its plain
// harmonic, at 2 it moves from 3 to 9 times the base. Coefficients serve both channels; only the
// filter states are separate.
void SampleGranularOsc::TuneResonator(ResonatorStage& stage, float baseHz, float inharmonicity) const noexcept {
    using Ops = simd::NativeOps;
    const float k = 1.0f / std::max(resonatorQ, 1e-3f);
    const float top = std::min(kResonatorMaxHz, 0.49f * sampleRate);  // the tangent stays below its pole
    // n^h = e^(h ln n), four bands per lane group.
    for (uint32_t group = 0; group < ResonatorStage::kBands; group += 4) {
        std::array<float, 4> ratio{};
        Ops::Store(ratio.data(), simd::Exp<Ops>(Ops::Mul(Ops::Set1(inharmonicity),
                                                         simd::Log<Ops>(Ops::Load(kHarmonics.data() + group)))));
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const uint32_t n = group + lane;
            const float hz = baseHz * ratio[lane];
            // High bands pile up at the limit instead of passing it: for 440 Hz and an
            // inharmonicity of 2, harmonic 8 would be 28160 Hz and is held at 22000 or lower. A
            // non-finite frequency becomes 0, which freezes the band's state.
            const float f = std::isfinite(hz) ? std::clamp(hz, 0.0f, top) : 0.0f;
            const float g = granular::PadeTan(granular::kPi * f / sampleRate);
            stage.a1[n] = 1.0f / (1.0f + g * (g + k));
            stage.a2[n] = g * stage.a1[n];
            stage.a3[n] = g * stage.a2[n];
        }
    }
}

void SampleGranularOsc::Resonate(float* x, uint32_t channel, uint32_t frames) noexcept {
    ResonatorStage& stage = resonators[0];
    // Tuned once per call from the first inharmonicity value, so the band frequencies hold for the
    // block while the level correction below follows each frame. A resonatorCoarse of 12 doubles
    // the base.
    TuneResonator(stage, std::exp2(resonatorCoarse / 12.0f) * targetFrequency, inharmonicityBuffer[0]);
    auto& s1 = stage.s1[channel];
    auto& s2 = stage.s2[channel];
    for (uint32_t i = 0; i < frames; ++i) {
        const float in = x[i];
        float wet = 0.0f;
        for (uint32_t n = 0; n < ResonatorStage::kBands; ++n) {
            // One step of a trapezoidal state-variable filter: b is the band-pass output and l the
            // low-pass. Both must be computed from the old states before either is updated.
            const float v3 = in - s2[n];
            const float b = stage.a1[n] * s1[n] + stage.a2[n] * v3;
            const float l = s2[n] + stage.a2[n] * s1[n] + stage.a3[n] * v3;
            s1[n] = 2.0f * b - s1[n];
            s2[n] = 2.0f * l - s2[n];
            if (n < kHeardBands)
                wet += kBandWeights[n] * b;
        }
        // Averages the six summed bands and lowers the level as inharmonicity rises. The clamp
        // limits that correction to between 1 and one half and rules out division by zero.
        wet = wet / 6.0f / std::clamp(inharmonicityBuffer[i], 1.0f, 2.0f);
        x[i] = in + (wet - in) * resonatorMixBuffer[i];
    }
}

}  // namespace Quillon::dsp
