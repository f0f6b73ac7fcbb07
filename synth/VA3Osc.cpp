/*
 * Renders a voice of three oscillators, each in several detuned copies, plus noise, and sums them
 * into a left and a right output. UpdateParameters caches changed settings and the unmodulated
 * frequencies. Process then runs Unison for the copy count, settles levels, noise, modulation and
 * pitch for the block, and renders copy by copy. The scratch buffers are shared by all copies and
 * oscillators, so each path has to be shaped and mixed before the next one overwrites them. Within
 * a copy, oscillator 3 comes first because it can modulate the frequency of the others, and
 * oscillator 1 comes before 2 because it can hard-sync it.
 */
#include "synth/VA3Osc.h"

#include <algorithm>
#include <cmath>

#include "basictools/math/Simd.h"
#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

namespace {

// Builds the parameter list in the order the ids count. Settings that exist once per oscillator
// sit side by side, because the rest of the code reaches them as the first id plus k.
std::vector<ModuleParam> OwnParameters() {
    std::vector<ModuleParam> p;
    p.reserve(VA3Osc::kNumOwnParams);
    p.emplace_back("Freq", 1, false, 0.01f, 40000.0f, 0.0f, 0.0f);
    p.emplace_back("CoarseTune");
    p.emplace_back("Quantize");
    // Read as a 12-bit mask, one bit per semitone of the octave; the default 4095 = 2^12 - 1 has
    // all twelve set.
    p.emplace_back(ModuleParam("Scale", 4096, 0.0f, 1.0f).WithDefaultPlain(4095.0f));
    p.emplace_back("FineTune");
    p.emplace_back("ModMix");
    p.emplace_back("FMGain");
    p.emplace_back("HardSync");
    // Seven steps of 1 starting at -3, so the last one is 3.
    for (const char* name : {"Osc1Range", "Osc2Range", "Osc3Range"})
        p.emplace_back(name, 7, -3.0f, 1.0f);
    for (const char* name : {"Osc1Wave", "Osc2Wave", "Osc3Wave"})
        p.emplace_back(name, uint32_t(VA3Osc::kNumWaves), 0.0f, 1.0f);
    for (const char* name : {"Osc1PulseWidth", "Osc2PulseWidth", "Osc3PulseWidth"})
        p.emplace_back(name);
    for (const char* name : {"Osc1Volume", "Osc2Volume", "Osc3Volume"})
        p.emplace_back(name);
    for (const char* name : {"Osc1Detune", "Osc2Detune", "Osc3Detune"})
        p.emplace_back(name);
    for (const char* name : {"Osc2FreqOffset", "Osc3FreqOffset"})
        p.emplace_back(name, 1, false, -15.0f, 15.0f, 0.0f, 0.0f);
    for (const char* name : {"Osc2FreqOffsetMode", "Osc3FreqOffsetMode", "Osc1Key", "Osc2Key", "Osc3Key", "Osc1FM",
                             "Osc2FM", "Osc3FM", "NoiseGain", "NoiseType", "ModOscOn", "PitchDriftST"})
        p.emplace_back(name);
    // A plain factor on the base frequency, so the default of 1 leaves the tuning alone.
    p.emplace_back(ModuleParam("MasterTuneFactor", 1, false, 0.0f, 2.0f, 0.0f, 0.0f).WithDefaultPlain(1.0f));
    for (const char* name : {"KeyTrack", "IsStereo", "CrossModConnected"})
        p.emplace_back(name);
    p.emplace_back("ConfModOscOutOn", 2, 0.0f, 1.0f);
    return p;
}

}  // namespace

// Switched on once for every shape; ApplyWave later changes which shape runs and leaves this
// setting as it is.
VA3Osc::OscillatorPath::OscillatorPath()
    : phaseGen("PolyBlepPhaseGen"), sine("PolyBlepSine"), pulse("PolyBlepSquare"), saw("PolyBlepSaw"),
      triangle("PolyBlepTriangle"), postFilter("PolyBlepPostFilter") {
    sine.SetParameter(PolyBlepSine::kAAOn, 1.0f);
    pulse.SetParameter(PolyBlepSquare::kAAOn, 1.0f);
    saw.SetParameter(PolyBlepSaw::kAAOn, 1.0f);
    triangle.SetParameter(PolyBlepTriangle::kAAOn, 1.0f);
}

// A non-zero seed is mixed with 1 for Unison and 2 for the noise, so the parts do not share a
// random sequence. Zero is handed on as zero instead of being mixed into a fixed seed.
VA3Osc::VA3Osc(const std::string& name, uint32_t seed)
    : ModuleContainer(name, kNumInputs, kNumOutputs, ModuleParamSet(OwnParameters()),
                      ChildArgs(Unison::kMaxCapacity, seed == 0 ? 0u : MixSeed(seed, 1))),
      noise("NoiseGenerator", seed == 0 ? 0u : MixSeed(seed, 2)), randomState(MakeSeed(seed)) {
    // The noise type is fixed here. The "NoiseType" parameter of this module drives the
    // generator's colour, not its type.
    noise.SetParameterPlain(NoiseGenerator::kNoiseType, float(NoiseGenerator::kColourMorph));
}

namespace {

using O = simd::NativeOps;

// Decibels to gain, 2^(dB x log2(10) / 20); the silence threshold is made by
// the same rule, so a level resting at the bottom of its range compares equal.


float ClampFrequency(float f) noexcept {
    // The limits match the range of "Freq". An offset in Hz can push a low pitch below zero: 10 Hz
    // with an offset of -15 gives -5, which becomes 0.01.
    constexpr float kMin = 0.01f, kMax = 40000.0f;
    return f >= kMin ? std::min(f, kMax) : kMin;  // NaN goes to the minimum
}

// Four-lane fill of a padded buffer (std::fill_n of a value stays scalar).
void Fill(float* out, uint32_t frames, float value) noexcept {
    // Whole groups of four go through the lanes and the rest is written one by one, so nothing
    // past frames is touched: 10 frames are 8 + 2.
    const O::V v = O::Set1(value);
    const uint32_t groups = frames & ~3u;
    for (uint32_t i = 0; i < groups; i += 4)
        O::Store(out + i, v);
    for (uint32_t i = groups; i < frames; ++i)
        out[i] = value;
}

bool Resting(const SmootherInterpLPF& s) noexcept { return s.GetCurrent() == s.GetTarget(); }

// Oscillators in render order: the modulator (3), the sync master (1), then 2.
constexpr uint32_t kRenderOrder[VA3Osc::kOscillators] = {2, 0, 1};

}  // namespace

// Visits every copy whether it sounds or not, so copies that join later are already initialised
// and reset. Unison is not among the modules visited.
template <class F>
void VA3Osc::ForEachSubModule(F&& f) {
    for (auto& copy : paths)
        for (OscillatorPath& p : copy) {
            f(p.phaseGen);
            f(p.sine);
            f(p.pulse);
            f(p.saw);
            f(p.triangle);
            f(p.postFilter);
        }
    f(noise);
}

// Derives the part seeds just as the constructor does, so seeding later and constructing with the
// same seed give the same starting states.
void VA3Osc::SetSeed(uint32_t seed) noexcept {
    randomState = MakeSeed(seed);
    noise.SetSeed(seed == 0 ? 0u : MixSeed(seed, 2));
    GetUnison().SetSeed(seed == 0 ? 0u : MixSeed(seed, 1));
}

// Prepares the parts, the smoothers and one scratch block that is cut into equal padded buffers.
// Process does nothing until that block exists.
void VA3Osc::DoInit(uint32_t size, float rate) {
    blockSize = size;
    sampleRate = rate;
    padded = std::max(PaddedBlockSize(size), 4u);
    ForEachSubModule([&](Module& m) { m.Init(size, rate); });
    for (auto& level : levelSmoothers) {
        level = SmootherInterpLPF(kLevelSeconds, 1, 1);
        level.SetRate(rate);
        // The level ramp spans one block, and the minimum of 1 avoids a ramp of length 0.
        level.SetRampLength(std::max(size, 1u));
        level.UpdateCoefficients();
    }
    // Each pulse width has two smoothers. pwSample is built for steps of one sample and fills a
    // buffer while the width is modulated; pwBlock is built for steps of a block and is ticked
    // once per control update for the knob.
    for (uint32_t k = 0; k < kOscillators; ++k) {
        pwSample[k] = SmootherSRL(kPulseWidthSeconds, 1, kPulseWidthSpan);
        pwSample[k].SetRate(rate);
        pwSample[k].UpdateCoefficients();
        pwBlock[k] = SmootherSRL(kPulseWidthSeconds, std::max(size, 1u), kPulseWidthSpan);
        pwBlock[k].SetRate(rate);
        pwBlock[k].UpdateCoefficients();
    }
    scratch.assign(size_t(padded) * kNumScratch, 0.0f);
    // Gain at the bottom of oscillator 1's volume range. Process compares the noise and all three
    // oscillators with this one threshold.
    silenceGain = DbToGain(OwnParam(Own(kOsc1Volume)).lo);
}

uint32_t VA3Osc::NextRandom() noexcept { return NextXorShift32(randomState); }

// Chooses start phases, drift and levels. The phases are written before the sub-modules are reset
// further down, so that reset already finds the new values.
void VA3Osc::DoReset(bool hard) {
    const float depth = OwnValue(kPitchDriftST);
    const Unison& unison = GetUnison();
    for (uint32_t k = 0; k < kOscillators; ++k) {
        // With drift on, the start phases are random and those of Unison are not used. Every copy
        // draws a number even if it stays silent, so the drift values for a given seed do not
        // depend on the voice count.
        if (depth != 0.0f) {
            // Eight start phases, then the oscillator's drift, in this order.
            for (uint32_t v = 0; v < kCopies; ++v)
                paths[v][k].phaseGen.SetParameter(PolyBlepPhaseGen::kPhase0,
                                                  std::min(float(NextRandom()) * 0x1p-32f, 0x1.fffffep-1f));
            // Maps the random state to -1..1 and scales it by the depth in semitones. A state of
            // 2^30 gives 0.5 - 1 = -0.5, which at depth 0.2 is a drift of -0.1 semitones.
            drift[k] = (float(NextRandom()) * 0x1p-31f - 1.0f) * depth;
        } else {
            for (uint32_t v = 0; v < kCopies; ++v)
                paths[v][k].phaseGen.SetParameter(PolyBlepPhaseGen::kPhase0, unison.GetVoicePhase(v));
            drift[k] = 0.0f;
        }
    }
    // The parameter, not the cached flag: the first reset after Init runs
    // before the first control update.
    if (OwnValue(kHardSync) != 0.0f)
        for (uint32_t v = 0; v < kCopies; ++v)
            paths[v][1].phaseGen.SetParameter(PolyBlepPhaseGen::kPhase0,
                                              paths[v][0].phaseGen.GetParameter(PolyBlepPhaseGen::kPhase0));
    // Drift is part of the pitch but changes without any parameter changing, so the cached
    // frequencies must be marked stale by hand.
    pitchDirty = true;
    // Levels start at the knob values; the first Process after the reset sets them again with
    // modulation included.
    for (uint32_t k = 0; k < kOscillators; ++k)
        levelSmoothers[k].Reset(DbToGain(OwnValue(kOsc1Volume + k)));
    levelSmoothers[kOscillators].Reset(DbToGain(OwnValue(kNoiseGain)));
    ForEachSubModule([&](Module& m) { m.Reset(hard); });
    // A reset may come before DoInit, when there is no scratch memory to clear.
    if (!scratch.empty()) {
        std::fill_n(ScratchBuffer(kWaveBuffer), padded, 0.0f);
        std::fill_n(ScratchBuffer(kNoiseBuffer), padded, 0.0f);
    }
}

// Switches on the one generator that oscillator k needs in every copy, so copies that become
// active later already have the right shape. Both saw directions use the same generator, and
// RenderPath flips the sign for one of them.
void VA3Osc::ApplyWave(uint32_t k) noexcept {
    const int32_t w = wave[k];
    for (auto& copy : paths) {
        OscillatorPath& p = copy[k];
        p.sine.SetParameter(PolyBlepSine::kOn, w == kSine ? 1.0f : 0.0f);
        p.saw.SetParameter(PolyBlepSaw::kOn, w == kSawDown || w == kSawUp ? 1.0f : 0.0f);
        p.pulse.SetParameter(PolyBlepSquare::kOn, w == kPulse ? 1.0f : 0.0f);
        p.triangle.SetParameter(PolyBlepTriangle::kOn, w == kTriangle ? 1.0f : 0.0f);
        // The sine bypasses the post filter, matching RenderPath, which does not run the filter
        // for it.
        p.postFilter.SetParameter(PolyBlepPostFilter::kOn, w != kSine ? 1.0f : 0.0f);
    }
}

// Copies changed settings into members so that Process does not convert them again. The order
// matters near the end: tuning, range, detune, offset and key settings must all be cached before
// UpdatePitch combines them.
bool VA3Osc::UpdateParameters(const ProcessContext& context) {
    // After a reset the pulse widths start at their modulated values instead of gliding there from
    // the previous note.
    if (resetPending)
        for (uint32_t k = 0; k < kOscillators; ++k) {
            const float w = OwnModulated(context, kOsc1PulseWidth + k, kOsc1PulseWidthInput + k);
            pwBlock[k].Reset(w);
            pwSample[k].Reset(w);
        }
    const bool ownChanged = AnyOwnParameterChanged();

    if (ownChanged) {
        if (OwnChanged(kModMix)) {
            modMix = OwnValue(kModMix);
            oneMinusModMix = 1.0f - modMix;
        }
        // Kept in Hz, so the modulator signal only needs one multiplication on its way into the FM
        // buffer.
        if (OwnChanged(kFMGain))
            fmDepth = OwnValue(kFMGain) * kFmHzPerUnit;
        // Oscillator 1 is the master and oscillator 2 the slave in every copy. The slave flag goes
        // to the shape generators as well as the phase generator, and to all four shapes, so
        // changing the wave later keeps the sync.
        if (OwnChanged(kHardSync)) {
            hardSync = OwnValue(kHardSync) != 0.0f;
            const float on = hardSync ? 1.0f : 0.0f;
            for (auto& copy : paths) {
                copy[0].phaseGen.SetParameterPlain(PolyBlepPhaseGen::kHSMaster, on);
                OscillatorPath& slave = copy[1];
                slave.phaseGen.SetParameterPlain(PolyBlepPhaseGen::kHSSlave, on);
                slave.sine.SetParameterPlain(PolyBlepSine::kHSSlave, on);
                slave.pulse.SetParameterPlain(PolyBlepSquare::kHSSlave, on);
                slave.saw.SetParameterPlain(PolyBlepSaw::kHSSlave, on);
                slave.triangle.SetParameterPlain(PolyBlepTriangle::kHSSlave, on);
            }
        }
        if (OwnChanged(kFineTune))
            fineTune = OwnValue(kFineTune);
        if (OwnChanged(kCoarseTune))
            coarseTune = OwnValue(kCoarseTune);
    }

    // This loop runs even when no parameter changed, because a pulse width that is still gliding
    // needs a tick on every control update.
    for (uint32_t k = 0; k < kOscillators; ++k) {
        bool advanced = false;
        if (OwnChanged(kOsc1PulseWidth + k)) {
            pwBlock[k].SetTarget(OwnValue(kOsc1PulseWidth + k));
            pwBlock[k].Tick();
            advanced = true;
        } else if (!pwBlock[k].IsSettled()) {
            pwBlock[k].Tick();
            advanced = true;
        }
        // Pulse and triangle both receive the width, so switching between them finds it up to
        // date. Once the smoother has settled nothing is sent any more.
        if (advanced) {
            pulseWidth[k] = pwBlock[k].GetCurrent();
            for (auto& copy : paths) {
                copy[k].pulse.SetParameter(PolyBlepSquare::kPulseWidth, pulseWidth[k]);
                copy[k].triangle.SetParameter(PolyBlepTriangle::kPulseWidth, pulseWidth[k]);
            }
        }
        if (!ownChanged)
            continue;
        if (OwnChanged(kOsc1Range + k))
            range[k] = OwnValue(kOsc1Range + k);
        if (OwnChanged(kOsc1Wave + k)) {
            // The clamp keeps out-of-range values away from the wave comparisons in ApplyWave and
            // RenderPath.
            wave[k] = std::clamp(int32_t(OwnValue(kOsc1Wave + k)), int32_t(kSine), int32_t(kPulse));
            ApplyWave(k);
        }
        if (OwnChanged(kOsc1FM + k))
            oscFm[k] = OwnNormalized(kOsc1FM + k) > 0.5f;
    }

    if (ownChanged) {
        // Starts at oscillator 2, since these settings do not enter the pitch of oscillator 1. The
        // offset parameters have no entry for oscillator 1, hence the k - 1.
        for (uint32_t k = 1; k < kOscillators; ++k) {
            if (OwnChanged(kOsc1Key + k))
                oscKeyTrack[k] = OwnNormalized(kOsc1Key + k) > 0.5f;
            if (OwnChanged(kOsc1Detune + k))
                detune[k] = OwnValue(kOsc1Detune + k);
            if (OwnChanged(kOsc2FreqOffset + k - 1))
                freqOffset[k] = OwnValue(kOsc2FreqOffset + k - 1);
            if (OwnChanged(kOsc2FreqOffsetMode + k - 1))
                offsetModeHz[k] = OwnNormalized(kOsc2FreqOffsetMode + k - 1) > 0.5f;
        }
        if (OwnChanged(kKeyTrack))
            keyTrack = OwnNormalized(kKeyTrack) > 0.5f;
        if (OwnChanged(kMasterTuneFactor))
            masterTune = OwnValue(kMasterTuneFactor);
    }

    if (ownChanged || pitchDirty)
        UpdatePitch();

    if (ownChanged) {
        if (OwnChanged(kNoiseType))
            noise.SetParameter(NoiseGenerator::kNoiseColor, OwnNormalized(kNoiseType));
        if (OwnChanged(kModOscOn))
            modOscOn = OwnNormalized(kModOscOn) > 0.5f;
        if (OwnChanged(kQuantize))
            quantizeOn = OwnNormalized(kQuantize) > 0.5f;
        // The lower limit matters because converting a negative float to an unsigned integer is
        // undefined.
        if (OwnChanged(kScale))
            quantizer.SetNoteMask(uint32_t(std::max(OwnValue(kScale), 0.0f)));
        if (OwnChanged(kCrossModConnected))
            crossMod = OwnNormalized(kCrossModConnected) > 0.5f;
        if (OwnChanged(kConfModOscOutOn))
            modOut = OwnNormalized(kConfModOscOutOn) > 0.5f;
    }
    return true;
}

// Cached frequencies of the three oscillators for blocks without pitch
// modulation (the exponentials run only when a pitch setting changed).
void VA3Osc::UpdatePitch() noexcept {
    // Starts from pitchDirty so that a reset forces a full update even when none of the listed
    // parameters changed.
    bool changed = pitchDirty;
    for (uint32_t id : {kFreq, kMasterTuneFactor, kFineTune, kCoarseTune, kKeyTrack, kOsc1Range, kOsc2Range, kOsc3Range,
                        kOsc2Key, kOsc3Key, kOsc2Detune, kOsc3Detune, kOsc2FreqOffset, kOsc3FreqOffset,
                        kOsc2FreqOffsetMode, kOsc3FreqOffsetMode})
        changed = changed || OwnChanged(id);
    if (!changed)
        return;
    const float freq = OwnValue(kFreq);
    for (uint32_t k = 0; k < kOscillators; ++k) {
        // Oscillator 1 follows the played pitch whenever "KeyTrack" is on; the other two also need
        // their own key switch. Otherwise a fixed frequency takes the place of the played one.
        const bool tracking = keyTrack && (k == 0 || oscKeyTrack[k]);
        // Stored separately because Process multiplies it by a new tuning factor when the pitch is
        // modulated.
        baseFrequency[k] = masterTune * (tracking ? freq : kUntrackedFrequency);
        // Each of oscillators 2 and 3 is offset either in Hz or in semitones. In Hz mode detune is
        // left out and the offset is added after the exponential: base 440, 12 semitones up and an
        // offset of 3 Hz give 883 Hz. A Hz offset therefore beats at the same rate on every note.
        const bool hz = k > 0 && offsetModeHz[k];
        const float semitones = coarseTune + fineTune + range[k] + drift[k] + (hz ? 0.0f : detune[k]);
        oscFrequency[k] = std::exp2(semitones / 12.0f) * baseFrequency[k] + (hz ? freqOffset[k] : 0.0f);
    }
    pitchDirty = false;
}

// The factor is log2(10) / 20, so 20 dB gives 10 and -6 dB about 0.501.
float VA3Osc::DbToGain(float db) noexcept { return std::exp2(db * 0.1660964f); }

float VA3Osc::OwnModulated(const ProcessContext& c, uint32_t id, uint32_t input) noexcept {
    return OwnParam(Own(id)).GetModulatedValue(c, input);
}

// Settles everything that is common to all copies first, then renders. Level ramps, noise,
// pulse-width curves and frequencies are computed once per block here and only read by RenderPath
// and MixPath, so a smoother is not advanced once per copy.
bool VA3Osc::Process(const ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, blockSize);
    auto marked = [&](uint32_t input) { return ModuleParam::IsModulationInput(context, input); };
    // Returns null for an output the caller did not provide, and the mixing code skips it.
    auto output = [&](uint32_t o) -> float* {
        return o < context.numOutputs && context.outputs ? context.outputs[o] : nullptr;
    };
    renderedPaths = 0;
    if (scratch.empty())  // not initialised: nothing to render with
        return true;

    // Levels jump to their modulated values after a reset, since DoReset had only the knobs to go
    // by.
    if (resetPending) {
        for (uint32_t k = 0; k < kOscillators; ++k)
            levelSmoothers[k].Reset(LevelGain(k, OwnModulated(context, kOsc1Volume + k, kOsc1VolumeInput + k)));
        levelSmoothers[kOscillators].Reset(
            LevelGain(kOscillators, OwnModulated(context, kNoiseGain, kNoiseGainInput)));
    }

    // Unison first: its copy count, ratios and gains for this block.
    Unison& unison = GetUnison();
    {
        // Unison's inputs are a run of this module's inputs that starts at kUnisonVoicesInput, so
        // it gets a shifted pointer and no copy is made. If the caller supplies fewer inputs the
        // count shrinks to match, or to none. It has no audio outputs.
        ProcessContext sub = context;
        sub.numFrames = frames;
        const bool has = context.inputs && context.numInputs > kUnisonVoicesInput;
        sub.inputs = has ? context.inputs + kUnisonVoicesInput : nullptr;
        sub.numInputs = has ? std::min<uint32_t>(context.numInputs - kUnisonVoicesInput, Unison::kNumInputs) : 0;
        sub.outputs = nullptr;
        sub.numOutputs = 0;
        RunChild<0>(sub);
    }
    const uint32_t copies = std::min(unison.GetActiveVoiceCount(), kCopies);

    // Levels: a resting level is one multiplication per sample, a moving one a
    // ramp of one block.
    // A level whose input carries no modulation is the knob's value.
    auto knobOrModulated = [&](uint32_t id, uint32_t input) {
        return marked(input) ? OwnModulated(context, id, input) : OwnValue(id);
    };
    {
        SmootherInterpLPF& level = levelSmoothers[kOscillators];
        // The target is set before the test below, so a level that has just left the bottom of its
        // range counts as audible at once.
        level.SetTarget(LevelGain(kOscillators, knobOrModulated(kNoiseGain, kNoiseGainInput)));
        noiseAudible = !Resting(level) || float(level.GetCurrent()) > silenceGain;
    }
    for (uint32_t k = 0; k < kOscillators; ++k) {
        SmootherInterpLPF& level = levelSmoothers[k];
        level.SetTarget(LevelGain(k, knobOrModulated(kOsc1Volume + k, kOsc1VolumeInput + k)));
        levelRamping[k] = !Resting(level);
        // A moving level is audible even if it starts from silence, otherwise a fade-in could
        // never begin. The ramp is written once here and shared by all copies of the oscillator.
        if (levelRamping[k]) {
            oscAudible[k] = true;
            level.ProcessBlock(ScratchBuffer(kLevelBuffer + k), frames);
        } else {
            oscAudible[k] = float(level.GetCurrent()) > silenceGain;
        }
    }
    // FM state of this block (not the previous one's), so the modulator runs in
    // every block that FM reads it and the output does not depend on where
    // blocks are split.
    const bool fmMod = marked(kFMGainInput);
    const bool mixMod = marked(kModMixInput);
    // A connected FM gain input keeps FM running even when the knob is at 0, since the modulation
    // may raise the depth.
    fmActive = fmDepth > 0.0f || fmMod;

    // A silent oscillator still runs when another part needs it: oscillator 1 as the sync master,
    // oscillator 3 as the modulator unless an external one replaces it. Oscillator 2 feeds nothing
    // else, so it stops when silent.
    phaseGenOn[0] = oscAudible[0] || hardSync;
    phaseGenOn[1] = oscAudible[1];
    phaseGenOn[2] = oscAudible[2] || (!crossMod && (fmActive || modOscOn));

    float* const left = output(kLeft);
    float* const right = output(kRight);
    float* const modulatorOut = modOut ? output(kModulatorOut) : nullptr;
    // Rendering adds into the outputs, so they have to start at zero. Clearing before the early
    // return also makes a silent block deliver zeros.
    for (float* out : {left, right, modulatorOut})
        if (out)
            Fill(out, frames, 0.0f);

    // FM and sync are not tested, because they matter only through an audible oscillator. The
    // modulator switch is, because its signal may be wanted at the modulator output. No phase
    // advances in a block that ends here.
    if (!oscAudible[0] && !oscAudible[1] && !oscAudible[2] && !noiseAudible && !modOscOn)
        return true;

    for (uint32_t v = 0; v < copies; ++v)
        for (uint32_t k = 0; k < kOscillators; ++k)
            paths[v][k].phaseGen.SetParameterIfDiffers(PolyBlepPhaseGen::kOn, phaseGenOn[k] ? 1.0f : 0.0f);

    // Tells whether noise is needed as part of the modulator, which can be the case while its own
    // level is silent.
    const bool mixUsed = !crossMod && (fmActive || modOscOn) && (modMix > 0.0f || mixMod);

    // Only oscillators 1 and 2 can be frequency-modulated, since oscillator 3 is the source.
    for (uint32_t v = 0; v < copies; ++v)
        for (uint32_t k = 0; k < 2; ++k) {
            OscillatorPath& p = paths[v][k];
            const bool wanted = fmActive && oscFm[k];
            // The phase generator's own flag serves as the record of the last state. A copy that
            // was inactive when FM changed is therefore brought up to date in the first block it
            // takes part in.
            if ((p.phaseGen.GetParameterValue(PolyBlepPhaseGen::kFMOn) >= 0.5f) != wanted) {
                const float on = wanted ? 1.0f : 0.0f;
                p.phaseGen.SetParameterPlain(PolyBlepPhaseGen::kFMOn, on);
                p.sine.SetParameterPlain(PolyBlepSine::kFMOn, on);
                p.pulse.SetParameterPlain(PolyBlepSquare::kFMOn, on);
                p.saw.SetParameterPlain(PolyBlepSaw::kFMOn, on);
                p.triangle.SetParameterPlain(PolyBlepTriangle::kFMOn, on);
            }
        }

    // One noise signal serves the whole block: it is mixed into the outputs and into the modulator
    // of every copy, so it must exist before the copies are rendered.
    if (noiseAudible || mixUsed) {
        const float colour = context.numInputs > kNoiseTypeInput && marked(kNoiseTypeInput)
                                 ? OwnModulated(context, kNoiseType, kNoiseTypeInput)
                                 : OwnValue(kNoiseType);
        noise.SetParameterPlain(NoiseGenerator::kNoiseColor, colour);
        ProcessContext sub = context;
        float* const noiseOut[1] = {ScratchBuffer(kNoiseBuffer)};
        sub.numFrames = frames;
        sub.inputs = nullptr;
        sub.numInputs = 0;
        sub.outputs = noiseOut;
        sub.numOutputs = 1;
        noise.RunBlock(sub);
    }

    if (fmActive || modOscOn) {
        modMixNow = mixMod ? OwnModulated(context, kModMix, kModMixInput) : modMix;
        oneMinusModMix = 1.0f - modMixNow;
        // Left at its old value while FM is off, when oscillators 1 and 2 have their FM flags
        // cleared.
        if (fmActive)
            fmDepthNow = fmMod ? OwnModulated(context, kFMGain, kFMGainInput) * kFmHzPerUnit : fmDepth;
    }

    // Pitch modulation is read as one value per block, so the frequency stays constant within a
    // block except for FM.
    const bool fineMod = marked(kFineTuneInput);
    fineNow = fineMod ? OwnModulated(context, kFineTune, kFineTuneInput) : fineTune;
    const bool coarseMod = context.numInputs > kCoarseTuneInput && marked(kCoarseTuneInput);
    coarseNow = coarseTune;
    if (coarseMod) {
        coarseNow = OwnModulated(context, kCoarseTune, kCoarseTuneInput);
        if (quantizeOn) {
            // Snap the modulation (not the knob) to the scale, in whole semitones.
            const float knob = OwnValue(kCoarseTune);
            const auto x = int32_t(std::lround(coarseNow - knob));
            // Rounds down for negative offsets too, so the degree is always 0..11. An offset of -1
            // gives octave -(12 / 12) = -1 and degree 11, while -12 gives octave -1 and degree 0.
            // Plain integer division would give degree -1 in the first case and read before the
            // table.
            const int32_t octave = x >= 0 ? x / 12 : -((11 - x) / 12);
            const int32_t degree = x - 12 * octave;
            // The knob is added back unrounded, so with the knob at 2.5 the notes stay on the
            // scale steps counted from 2.5.
            coarseNow = knob + float(12 * octave) + float(quantizer.nearest[degree]);
        }
    }

    for (uint32_t k = 0; k < kOscillators; ++k) {
        if (!phaseGenOn[k])
            continue;
        // Only triangle and pulse have a width, so for other waves the input is ignored and the
        // smoother is left alone.
        pulseWidthModulated[k] = (wave[k] == kTriangle || wave[k] == kPulse) && marked(kOsc1PulseWidthInput + k);
        if (pulseWidthModulated[k]) {
            pwSample[k].SetTarget(OwnModulated(context, kOsc1PulseWidth + k, kOsc1PulseWidthInput + k));
            pwSample[k].ProcessBlock(ScratchBuffer(kPulseWidthBuffer + k), frames);
        }
        const bool rangeMod = marked(kOsc1RangeInput + k);
        rangeNow[k] = rangeMod ? OwnModulated(context, kOsc1Range + k, kOsc1RangeInput + k) : range[k];
        bool modulated = rangeMod || fineMod || coarseMod;
        // Oscillator 1 has neither detune nor a Hz offset, so only coarse, fine, range and drift
        // enter its pitch.
        if (k == 0) {
            if (modulated)
                oscFrequencyNow[0] =
                    std::exp2((coarseNow + fineNow + rangeNow[0] + drift[0]) / 12.0f) * baseFrequency[0];
        } else {
            const bool detuneMod = marked(kOsc2DetuneInput + k - 1);
            const bool offsetMod = marked(kOsc2FreqOffsetInput + k - 1);
            modulated = modulated || detuneMod || offsetMod;
            // The exponential runs only when at least one pitch input is modulated; otherwise the
            // frequency cached by UpdatePitch is used. Both must combine the same terms, or the
            // pitch would jump when a cable is plugged in.
            if (modulated) {
                // Unmodulated inputs: the values UpdateParameters cached.
                detuneNow[k] =
                    detuneMod ? OwnModulated(context, kOsc2Detune + k - 1, kOsc2DetuneInput + k - 1) : detune[k];
                freqOffsetNow[k] = offsetMod
                                       ? OwnModulated(context, kOsc2FreqOffset + k - 1, kOsc2FreqOffsetInput + k - 1)
                                       : freqOffset[k];
                const float semitones = coarseNow + fineNow + rangeNow[k] + drift[k];
                oscFrequencyNow[k] = offsetModeHz[k]
                                         ? std::exp2(semitones / 12.0f) * baseFrequency[k] + freqOffsetNow[k]
                                         : std::exp2((semitones + detuneNow[k]) / 12.0f) * baseFrequency[k];
            }
        }
        pitchModulated[k] = modulated;
        lastFrequency[k] = modulated ? oscFrequencyNow[k] : oscFrequency[k];
    }

    // FM buffer: written by the modulator below, or cleared when FM is on and
    // no modulator is rendered into it this block.
    fmWritten = false;
    const bool modulatorRendered = crossMod || (phaseGenOn[2] && (fmActive || modOscOn));
    if (fmActive && !modulatorRendered)
        std::fill_n(ScratchBuffer(kFmBuffer), frames, 0.0f);

    // One copy is finished before the next begins, because the FM and sync buffers hold the
    // signals of a single copy. Swapping the loops would let oscillators 1 and 2 read the
    // modulator of the last copy.
    for (uint32_t v = 0; v < copies; ++v)
        for (const uint32_t k : kRenderOrder)
            if (phaseGenOn[k])
                RenderPath(context, v, k);

    // Noise is added once, not per copy, and equally to both sides, so the unison gains do not
    // affect it.
    if (noiseAudible && left && right) {
        SmootherInterpLPF& level = levelSmoothers[kOscillators];
        float* const gain = ScratchBuffer(kLevelBuffer + kOscillators);
        level.ProcessBlock(gain, frames);
        const float* noiseIn = ScratchBuffer(kNoiseBuffer);
        const uint32_t groups = frames & ~3u;
        for (uint32_t i = 0; i < groups; i += 4) {
            const O::V x = O::Mul(O::Load(noiseIn + i), O::Load(gain + i));
            O::Store(left + i, O::Add(O::Load(left + i), x));
            O::Store(right + i, O::Add(O::Load(right + i), x));
        }
        for (uint32_t i = groups; i < frames; ++i) {
            left[i] += noiseIn[i] * gain[i];
            right[i] += noiseIn[i] * gain[i];
        }
    } else if (noiseAudible) {
        // Without both outputs nothing is mixed, but the level still has to advance or its ramp
        // would resume late.
        levelSmoothers[kOscillators].ProcessBlock(ScratchBuffer(kLevelBuffer + kOscillators), frames);
    }

    // Modulating the voice count asks for stereo in advance, even while only one copy sounds.
    const bool stereo =
        unison.IsStereoActive() || (context.numInputs > kUnisonVoicesInput && marked(kUnisonVoicesInput));
    OwnParam(Own(kIsStereo)).StorePlain(stereo ? 1.0f : 0.0f);
    return true;
}

// One copy of one oscillator: phase, shape, post filter, modulator, mix.
void VA3Osc::RenderPath(const ProcessContext& context, uint32_t v, uint32_t k) noexcept {
    // Runs one path through the shared buffers. It also runs for silent oscillators that only
    // supply sync or modulation, so mixing at the end is conditional.
    OscillatorPath& p = paths[v][k];
    const uint32_t frames = std::min(context.numFrames, blockSize);
    float* const waveOut = ScratchBuffer(kWaveBuffer);
    ++renderedPaths;

    const bool shaped = wave[k] == kTriangle || wave[k] == kPulse;
    if (shaped) {
        const float pwm = pulseWidthModulated[k] ? 1.0f : 0.0f;
        p.pulse.SetParameterPlainIfDiffers(PolyBlepSquare::kPWMOn, pwm);
        p.triangle.SetParameterPlainIfDiffers(PolyBlepTriangle::kPWMOn, pwm);
    }

    // The unison ratio multiplies the finished frequency, so a Hz offset is scaled along with the
    // pitch for each copy.
    const float f = pitchModulated[k] ? oscFrequencyNow[k] : oscFrequency[k];
    p.phaseGen.SetParameterPlainIfDiffers(PolyBlepPhaseGen::kFrequency,
                                          ClampFrequency(GetUnison().GetVoiceRatio(v) * f));
    // The event buffers are both inputs here and outputs below. Oscillator 2 reads the events that
    // oscillator 1 left in them and then writes its own, which is why no other path may run
    // between the two.
    const float* const genIn[PolyBlepPhaseGen::kNumInputs] = {
        ScratchBuffer(kEventBuffer), ScratchBuffer(kUntilNextBuffer), ScratchBuffer(kSinceLastBuffer),
        ScratchBuffer(kFmBuffer)};
    float* const genOut[PolyBlepPhaseGen::kNumOutputs] = {ScratchBuffer(kPhaseBuffer), ScratchBuffer(kIncrementBuffer),
                                                          ScratchBuffer(kEventBuffer), ScratchBuffer(kUntilNextBuffer),
                                                          ScratchBuffer(kSinceLastBuffer)};
    ProcessContext sub = context;
    sub.numFrames = frames;
    sub.inputs = genIn;
    sub.numInputs = PolyBlepPhaseGen::kNumInputs;
    sub.outputs = genOut;
    sub.numOutputs = PolyBlepPhaseGen::kNumOutputs;
    p.phaseGen.RunBlock(sub);

    const float* const shapeIn[6] = {
        genOut[0], genOut[1], genOut[2],
        genOut[3], genOut[4], pulseWidthModulated[k] ? ScratchBuffer(kPulseWidthBuffer + k) : nullptr};
    float* const shapeOut[1] = {waveOut};
    sub.inputs = shapeIn;
    // The sixth input carries the per-sample width and is passed on only while the width is
    // modulated. Otherwise the generators use the value set in UpdateParameters.
    sub.numInputs = shaped && pulseWidthModulated[k] ? 6 : 5;
    sub.outputs = shapeOut;
    sub.numOutputs = 1;
    switch (wave[k]) {
    case kSine: p.sine.RunBlock(sub); break;
    case kTriangle: p.triangle.RunBlock(sub); break;
    case kPulse: p.pulse.RunBlock(sub); break;
    default:
        p.saw.RunBlock(sub);
        // The generator has a single direction, so the other saw is its negative, taken before the
        // post filter.
        if (wave[k] == kSawDown)
            for (uint32_t i = 0; i < frames; ++i)
                waveOut[i] = -waveOut[i];
        break;
    }
    // The filter reads and writes the same buffer, so the shaped wave is replaced in place.
    if (wave[k] != kSine) {
        const float* const filterIn[1] = {waveOut};
        sub.inputs = filterIn;
        sub.numInputs = 1;
        p.postFilter.RunBlock(sub);
    }

    // Modulator: the external input, or oscillator 3 (before its level) mixed
    // with the noise; scaled to Hz into the FM buffer that oscillators 1 and 2
    // of the copy read.
    float* const fm = ScratchBuffer(kFmBuffer);
    float* const modulatorOut =
        modOut && context.numOutputs > kModulatorOut && context.outputs ? context.outputs[kModulatorOut] : nullptr;
    const uint32_t groups = frames & ~3u;
    if (crossMod) {
        // The external signal is the same for all copies, so it is scaled only by the first path
        // rendered in a block.
        if (!fmWritten) {
            fmWritten = true;
            const float* external =
                context.numInputs > kCrossModInput && context.inputs ? context.inputs[kCrossModInput] : nullptr;
            if (external) {
                const O::V depth = O::Set1(fmDepthNow);
                for (uint32_t i = 0; i < groups; i += 4)
                    O::Store(fm + i, O::Mul(O::Load(external + i), depth));
                for (uint32_t i = groups; i < frames; ++i)
                    fm[i] = external[i] * fmDepthNow;
                // The modulator output gets the signal before the depth is applied. With no
                // external input it keeps the zeros written in Process.
                if (modulatorOut)
                    std::copy_n(external, frames, modulatorOut);
            } else {
                std::fill_n(fm, frames, 0.0f);
            }
        }
    } else if (k == 2 && (fmActive || modOscOn)) {
        float* const modulator = ScratchBuffer(kModulatorBuffer);
        const float* noiseIn = ScratchBuffer(kNoiseBuffer);
        // A cross-fade: with the mix at 0.25 the modulator is 0.75 x the wave + 0.25 x the noise.
        // The mix goes to the modulator buffer, and its product with the depth in Hz goes to the
        // FM buffer.
        const O::V dry = O::Set1(oneMinusModMix), wet = O::Set1(modMixNow), depth = O::Set1(fmDepthNow);
        for (uint32_t i = 0; i < groups; i += 4) {
            const O::V m = O::Add(O::Mul(O::Load(waveOut + i), dry), O::Mul(O::Load(noiseIn + i), wet));
            O::Store(modulator + i, m);
            O::Store(fm + i, O::Mul(m, depth));
        }
        for (uint32_t i = groups; i < frames; ++i) {
            modulator[i] = waveOut[i] * oneMinusModMix + noiseIn[i] * modMixNow;
            fm[i] = modulator[i] * fmDepthNow;
        }
        // Only the first copy reaches the output, so its level does not grow with the number of
        // copies.
        if (v == 0 && modulatorOut)
            std::copy_n(modulator, frames, modulatorOut);
    }

    // The level is applied only here, so turning oscillator 3 down does not weaken its modulation.
    if (oscAudible[k])
        MixPath(context, v, k);
}

// Adds the shaped copy into the outputs with its Unison gains and the
// oscillator's level (constant, or the block's ramp while it moves).
void VA3Osc::MixPath(const ProcessContext& context, uint32_t v, uint32_t k) noexcept {
    // Each output may be missing, so both are tested on every route through this method.
    float* const left = context.numOutputs > kLeft && context.outputs ? context.outputs[kLeft] : nullptr;
    float* const right = context.numOutputs > kRight && context.outputs ? context.outputs[kRight] : nullptr;
    const uint32_t frames = std::min(context.numFrames, blockSize);
    const uint32_t groups = frames & ~3u;
    const float* const x = ScratchBuffer(kWaveBuffer);
    const Unison& unison = GetUnison();
    const float* const gl = unison.GetLeftGains(v);
    const float* const gr = unison.GetRightGains(v);
    // Level and gains per sample while they move; otherwise two products per
    // channel folded into one constant.
    if (levelRamping[k] || !unison.AreGainsConstant()) {
        // If only the unison gains move, the resting level is spread over the buffer so that one
        // loop covers both cases. The buffer holds no other data then, because Process writes a
        // ramp to it only while the level moves.
        float* const level = ScratchBuffer(kLevelBuffer + k);
        if (!levelRamping[k])
            Fill(level, frames, float(levelSmoothers[k].GetCurrent()));
        for (uint32_t i = 0; i < groups; i += 4) {
            const O::V s = O::Mul(O::Load(x + i), O::Load(level + i));
            if (left)
                O::Store(left + i, O::Add(O::Load(left + i), O::Mul(s, O::Load(gl + i))));
            if (right)
                O::Store(right + i, O::Add(O::Load(right + i), O::Mul(s, O::Load(gr + i))));
        }
        for (uint32_t i = groups; i < frames; ++i) {
            if (left)
                left[i] += x[i] * level[i] * gl[i];
            if (right)
                right[i] += x[i] * level[i] * gr[i];
        }
        return;
    }
    const float level = float(levelSmoothers[k].GetCurrent());
    // Sample 0 stands for the whole block because Unison reports its gains as constant.
    const float lc = level * gl[0], rc = level * gr[0];
    const O::V l = O::Set1(lc), r = O::Set1(rc);
    // The usual stereo case loads each sample once for both channels.
    if (left && right) {
        for (uint32_t i = 0; i < groups; i += 4) {
            const O::V s = O::Load(x + i);
            O::Store(left + i, O::Add(O::Load(left + i), O::Mul(s, l)));
            O::Store(right + i, O::Add(O::Load(right + i), O::Mul(s, r)));
        }
        for (uint32_t i = groups; i < frames; ++i) {
            left[i] += x[i] * lc;
            right[i] += x[i] * rc;
        }
        return;
    }
    // Reached when an output is missing: the one that exists is served alone, and with neither
    // nothing is written.
    for (float* out : {left, right}) {
        if (!out)
            continue;
        const float c = out == left ? lc : rc;
        const O::V cv = O::Set1(c);
        for (uint32_t i = 0; i < groups; i += 4)
            O::Store(out + i, O::Add(O::Load(out + i), O::Mul(O::Load(x + i), cv)));
        for (uint32_t i = groups; i < frames; ++i)
            out[i] += x[i] * c;
    }
}

}  // namespace Quillon::dsp
