/*
 * Runs one phase generator per block and feeds its phase, increment and wrap timing to the single
 * shape generator the waveform selects. UpdateParameters turns changed parameters into a base
 * frequency, a waveform number and settings of the phase generator; Process then applies
 * modulation, runs the phase generator and last the shape, which reads what the former just wrote.
 * DoInit must come first, because the intermediate signals live in one work buffer allocated
 * there. The phase generator also runs for noise, so the wrap outputs go on whatever the shape.
 */
#include "synth/ModOsc.h"

#include <algorithm>
#include <cmath>

#include "synth/PolyBlepKernels.h"

namespace Quillon::dsp {

namespace {

// Rows of the work buffer, padded floats apiece: with padded at 64, the phase starts at 0 and the
// waveform at 5 x 64 = 320.
enum Work : uint32_t { kPhaseWork, kIncrementWork, kUntilNextWork, kEventWork, kSinceWork, kWaveWork, kNumWork };

constexpr float kOneTwelfth = 0.083333336f;

float ClampFrequency(float f) noexcept {
    // NaN is tested first because std::clamp would hand it back unchanged; infinities end at the
    // limits.
    return std::isnan(f) ? ModOsc::kMinFrequency : std::clamp(f, ModOsc::kMinFrequency, ModOsc::kMaxFrequency);
}

}  // namespace

ModOsc::ModOsc(const std::string& name, uint32_t noiseSeed)
    : UnitModule(name, kNumInputs, kNumOutputs,
                 {ModuleParam("Freq", 1, false, kMinFrequency, kMaxFrequency, 1.0f, 0.0f), ModuleParam("Semitone"),
                  ModuleParam("Finetune"), ModuleParam("Phase"), ModuleParam("Waveform", kNumWaveforms, 0.0f, 1.0f),
                  ModuleParam("HardSyncMaster")}),
      phaseGen("PolyBlepPhaseGen"), sine("PolyBlepSine"), square("PolyBlepSquare"), saw("PolyBlepSaw"),
      triangle("PolyBlepTriangle"), noise("NoiseGenerator", noiseSeed) {
    // These settings stay fixed for the oscillator's life, except the noise type, which Process
    // sets whenever noise is selected.
    phaseGen.SetParameter(PolyBlepPhaseGen::kOn, 1.0f);
    sine.SetParameter(PolyBlepSine::kOn, 1.0f);
    sine.SetParameter(PolyBlepSine::kAAOn, 0.0f);
    square.SetParameter(PolyBlepSquare::kOn, 1.0f);
    square.SetParameter(PolyBlepSquare::kAAOn, 1.0f);
    square.SetParameter(PolyBlepSquare::kPulseWidth, 0.5f);
    saw.SetParameter(PolyBlepSaw::kOn, 1.0f);
    saw.SetParameter(PolyBlepSaw::kAAOn, 1.0f);
    triangle.SetParameter(PolyBlepTriangle::kOn, 1.0f);
    triangle.SetParameter(PolyBlepTriangle::kAAOn, 1.0f);
    triangle.SetParameter(PolyBlepTriangle::kPulseWidth, 0.5f);
    noise.SetParameterPlain(NoiseGenerator::kNoiseType, float(NoiseGenerator::kWhite));
}

void ModOsc::DoInit(uint32_t size, float sampleRate) {
    blockSize = size;
    // At least 4, so the work buffer is non-empty after DoInit even for a block size of 0; Process
    // takes an empty buffer as not initialised.
    padded = std::max(PaddedBlockSize(size), 4u);
    phaseGen.Init(size, sampleRate);
    sine.Init(size, sampleRate);
    square.Init(size, sampleRate);
    saw.Init(size, sampleRate);
    triangle.Init(size, sampleRate);
    noise.Init(size, sampleRate);
    work.assign(size_t(padded) * kNumWork, 0.0f);
}

void ModOsc::DoReset(bool hard) {
    phaseGen.Reset(hard);
    sine.Reset(hard);
    square.Reset(hard);
    saw.Reset(hard);
    triangle.Reset(hard);
    noise.Reset(hard);
    // Before DoInit padded is 0, so this fill touches nothing.
    std::fill_n(work.data() + size_t(kWaveWork) * padded, padded, 0.0f);
}

bool ModOsc::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    // The cast drops any fraction, and the clamp keeps the number within 0..9, which the noise
    // case of Process relies on.
    if (IsParameterChanged(kWaveform))
        waveform = std::clamp(int32_t(GetParameterValue(kWaveform)), int32_t(kSine), int32_t(kNumWaveforms - 1));
    // 440 Hz with 12 semitones and no finetune gives 440 x 2^1 = 880 Hz. The product is not
    // limited here; Process clamps the final frequency.
    if (IsParameterChanged(kFreq) || IsParameterChanged(kSemitone) || IsParameterChanged(kFinetune))
        frequency = GetParameterValue(kFreq) *
                    std::exp2((GetParameterValue(kSemitone) + GetParameterValue(kFinetune)) * kOneTwelfth);
    if (IsParameterChanged(kPhase)) {
        // The start phase is set before the reset, so that the restart uses the new value.
        phaseGen.SetParameter(PolyBlepPhaseGen::kPhase0, params[kPhase].GetNormalizedValue());
        phaseGen.Reset(false);
    }
    if (IsParameterChanged(kHardSyncMaster))
        phaseGen.SetParameter(PolyBlepPhaseGen::kHSMaster, params[kHardSyncMaster].GetNormalizedValue());
    return true;
}

bool ModOsc::Process(const ProcessContext& context) {
    // The work rows are sized from blockSize, so frames past it are not computed.
    const uint32_t frames = std::min(context.numFrames, blockSize);
    if (work.empty())  // not initialised
        return true;
    float* w = work.data();
    auto buffer = [&](uint32_t k) { return w + size_t(k) * padded; };
    auto output = [&](uint32_t k) -> float* {
        return k < context.numOutputs && context.outputs ? context.outputs[k] : nullptr;
    };

    float f = frequency;
    const bool semitoneMod = ModuleParam::IsModulationInput(context, kSemitoneInput);
    const bool finetuneMod = ModuleParam::IsModulationInput(context, kFinetuneInput);
    if (semitoneMod || finetuneMod) {
        const float s = params[kSemitone].GetModulatedValue(context, kSemitoneInput);
        const float t = params[kFinetune].GetModulatedValue(context, kFinetuneInput);
        // Kept in a local: the stored frequency stays unmodulated, and the pitch returns to it in
        // the first block without modulation.
        f = GetParameterValue(kFreq) * std::exp2((s + t) * kOneTwelfth);
    }
    // Clamped after modulation, so even a NaN arriving through an input ends as 0.01 Hz.
    lastFrequency = ClampFrequency(f);
    phaseGen.SetParameterPlain(PolyBlepPhaseGen::kFrequency, lastFrequency);

    // The wrap outputs go to this module's outputs 1 and 2 when the owner gives them.
    float* const eventOut = output(kWrapFlags) ? output(kWrapFlags) : buffer(kEventWork);
    float* const sinceOut = output(kSinceWrap) ? output(kSinceWrap) : buffer(kSinceWork);
    const float* const genIn[PolyBlepPhaseGen::kNumInputs] = {buffer(kUntilNextWork), buffer(kUntilNextWork),
                                                              buffer(kUntilNextWork), buffer(kUntilNextWork)};
    float* const genOut[PolyBlepPhaseGen::kNumOutputs] = {buffer(kPhaseWork), buffer(kIncrementWork), eventOut,
                                                          buffer(kUntilNextWork), sinceOut};
    // The copy keeps the remaining context fields for the inner modules. Its pointers lead to
    // local arrays, so it is valid only during this call.
    ProcessContext sub = context;
    sub.numFrames = frames;
    sub.inputs = genIn;
    sub.numInputs = PolyBlepPhaseGen::kNumInputs;
    sub.outputs = genOut;
    sub.numOutputs = PolyBlepPhaseGen::kNumOutputs;
    phaseGen.RunBlock(sub);

    float* const wave = output(kWave) ? output(kWave) : buffer(kWaveWork);
    // The order matches genOut: phase, increment, wrap flags, samples to the next wrap, samples
    // since the last. With numInputs at 5 the closing null lies outside the count.
    const float* const shapeIn[6] = {genOut[0], genOut[1], genOut[2], genOut[3], genOut[4], nullptr};
    float* const shapeOut[1] = {wave};
    sub.inputs = shapeIn;
    sub.outputs = shapeOut;
    sub.numOutputs = 1;
    switch (waveform) {
    case kSine:
        sub.numInputs = 5;
        sine.RunBlock(sub);
        break;
    case kTriangle:
        sub.numInputs = 5;
        triangle.RunBlock(sub);
        break;
    case kSawDown:
    case kSawUp:
        sub.numInputs = 5;
        saw.RunBlock(sub);
        // The falling saw is the rising one negated after generation, so its band-limiting is
        // mirrored with it.
        if (waveform == kSawDown)
            for (uint32_t i = 0; i < frames; ++i)
                wave[i] = -wave[i];
        break;
    case kSquare:
        sub.numInputs = 5;
        square.RunBlock(sub);
        break;
    default:
        // Waveforms 5..9 become types 0..4; the generator's colour morph, type 5, cannot be
        // reached from here.
        noise.SetParameterPlain(NoiseGenerator::kNoiseType, float(waveform - kFirstNoise));
        sub.inputs = nullptr;
        sub.numInputs = 0;
        noise.RunBlock(sub);
        break;
    }
    return true;
}

ModOscBank ConstructModOscs() {
    // The elements are constructed in place, without copy or move. They take the default seed 0.
    return {ModOsc("ModOsc"), ModOsc("ModOsc"), ModOsc("ModOsc"), ModOsc("ModOsc"),
            ModOsc("ModOsc"), ModOsc("ModOsc"), ModOsc("ModOsc"), ModOsc("ModOsc")};
}

}  // namespace Quillon::dsp
