#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/ScaleQuantizer.h"
#include "synth/NoiseGenerator.h"
#include "synth/PolyBlepPhaseGen.h"
#include "synth/PolyBlepPostFilter.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"
#include "synth/Unison.h"

namespace Quillon::dsp {

// Three-oscillator virtual-analog source of one voice: three band-limited
// oscillators (sine, triangle with variable slope, falling saw, rising saw,
// pulse with variable width) and one colour-morph noise, each with its own
// level in dB; each oscillator stacked into up to eight copies by the Unison
// child (one layout shared by the three). Oscillator 1 can hard-sync
// oscillator 2; oscillator 3 mixed with the noise ("ModMix"), or the audio
// input 24 when "CrossModConnected" is on, frequency-modulates oscillators 1
// and 2 linearly ("FMGain" x 20000 Hz per unit). Every waveform but the sine
// passes the post filter. "PitchDriftST" above 0 gives each note random start
// phases and a fixed random offset of up to +-"PitchDriftST" semitones per
// oscillator, drawn at reset from a private xorshift32 state; at 0 the copies
// start at the Unison's phases.
//
// Structure: per copy and oscillator a phase generator, the four shapers and
// a post filter held by value and run with the block protocol on contexts that
// point into one scratch array; one noise generator serves every copy.
// Oscillators are rendered copy by copy in the order 3, 1, 2 (modulator first,
// sync master before its slave), each into the shared waveform buffer, then
// mixed into the outputs with the copy's Unison gains and the oscillator's
// level (a constant multiply while the level rests, a per-sample ramp of one
// block while it moves).
//
// Work skipped: an oscillator whose level rests at the bottom of its range
// (the same dB-to-gain rule for both, so the test is exact) is not rendered
// unless it is the sync master (1) or the modulator (3); the noise runs only
// when heard or mixed into the modulator; the block ends after clearing the
// outputs when nothing is heard and no modulator is requested. Pitch
// exponentials run only when a pitch parameter changed or its input is
// marked.
//
// Inputs switched on by parameters (input 24 with "CrossModConnected", the
// pulse-width inputs) are read only when present: an absent or null input is
// silence / no modulation. Whether FM is on is decided from the block's own
// settings before the oscillators are chosen, so a silent oscillator 3 runs
// as modulator from the first FM block on; the FM buffer is cleared whenever
// FM is on and no modulator is written into it. Start phases: with "HardSync"
// on, oscillator 2 starts each note at oscillator 1's phase, read from the
// parameter (also for the first reset after Init). Buffers are made in DoInit;
// UpdateParameters and Process neither allocate nor lock; any frame count up
// to the block size works (the mixing loops work in groups of four).
//
// Parameters: ids 0..7 the Unison's, 8..49 the oscillator's own (Param). The
// declared ranges are the stand-alone ones; the synth engine re-maps several
// (see the notes on the enumerators).
class VA3Osc final : public ModuleContainer<Unison> {
public:
    enum Param : uint32_t {
        // Unison child
        kUnisonMode,
        kUnisonVoices,
        kUnisonDetune,  // engine: exponential 0..100, curve 4.39
        kUnisonStereo,
        kUnisonChord,
        kUnisonMix,
        kUnisonOn,
        kUnisonPhaseControl,
        // own
        kFreq,        // Hz, linear 0.01..40000 (default 0.01), the note frequency
        kCoarseTune,  // semitones; engine: linear -24..24
        kQuantize,    // > 0.5: modulation of "CoarseTune" snaps to "Scale"
        kScale,       // stepped 0..4095 (default 4095): allowed pitch classes, bit 0 the root
        kFineTune,    // semitones
        kModMix,      // modulator: 0 oscillator 3, 1 noise; engine: exponential 0..1, curve 4
        kFMGain,      // x 20000 = Hz per unit of modulator; engine: exponential 0..1, curve 4
        kHardSync,    // non-zero: oscillator 2 syncs to oscillator 1
        kOsc1Range,   // semitones, stepped -3..3; engine: linear -36..36
        kOsc2Range,
        kOsc3Range,
        kOsc1Wave,  // stepped 0..4: sine, triangle, falling saw, rising saw, pulse
        kOsc2Wave,
        kOsc3Wave,
        kOsc1PulseWidth,  // pulse width / triangle corner; engine: linear 0.5..0.975
        kOsc2PulseWidth,
        kOsc3PulseWidth,
        kOsc1Volume,  // dB (default 0); engine: exponential -70..0, curve -1.5
        kOsc2Volume,
        kOsc3Volume,
        kOsc1Detune,  // not used
        kOsc2Detune,  // semitones (offset mode off); engine: linear -1..1
        kOsc3Detune,
        kOsc2FreqOffset,  // Hz (offset mode on), linear -15..15; engine: linear -3.5..3.5
        kOsc3FreqOffset,
        kOsc2FreqOffsetMode,  // > 0.5: offset in Hz instead of semitone detune
        kOsc3FreqOffsetMode,
        kOsc1Key,  // not used
        kOsc2Key,  // > 0.5 (with "KeyTrack"): follows "Freq"
        kOsc3Key,
        kOsc1FM,  // > 0.5: receives FM
        kOsc2FM,
        kOsc3FM,             // no effect
        kNoiseGain,          // dB; engine: exponential -70..0, curve -1.5
        kNoiseType,          // noise colour 0..1 (red, pink at 0.25, white at 0.5, violet at 1)
        kModOscOn,           // > 0.5: oscillator 3 runs as modulator even when silent
        kPitchDriftST,       // semitones of per-note random offset; engine: exponential 0..1, curve 3
        kMasterTuneFactor,   // frequency factor, linear 0..2 (default 1)
        kKeyTrack,           // > 0.5: oscillators follow "Freq"; otherwise 261.62558 Hz
        kIsStereo,           // written by the oscillator: 1 while it renders a stereo stack
        kCrossModConnected,  // > 0.5: input 24 is the FM modulator
        kConfModOscOutOn,    // stepped 0..1: output 2 carries the modulator
        kNumParams
    };
    static constexpr uint32_t kFirstOwnParam = kFreq;
    static constexpr uint32_t kNumOwnParams = kNumParams - kFirstOwnParam;

    enum Input : uint32_t {
        kFineTuneInput,
        kModMixInput,
        kFMGainInput,
        kOsc2DetuneInput,
        kOsc3DetuneInput,
        kOsc1RangeInput,
        kOsc2RangeInput,
        kOsc3RangeInput,
        kOsc2FreqOffsetInput,
        kOsc3FreqOffsetInput,
        kOsc1PulseWidthInput,  // read per sample through a slew limiter
        kOsc2PulseWidthInput,
        kOsc3PulseWidthInput,
        kOsc1VolumeInput,
        kOsc2VolumeInput,
        kOsc3VolumeInput,
        kNoiseGainInput,
        kNoiseTypeInput,
        kCoarseTuneInput,
        kUnisonVoicesInput,  // the Unison's inputs 0..4
        kUnisonDetuneInput,
        kUnisonStereoInput,
        kUnisonChordInput,
        kUnisonMixInput,
        kCrossModInput,  // audio: the external FM modulator
        kNumInputs
    };
    enum Output : uint32_t { kLeft, kRight, kModulatorOut, kNumOutputs };
    enum Wave : int32_t { kSine, kTriangle, kSawDown, kSawUp, kPulse, kNumWaves };

    static constexpr uint32_t kOscillators = 3;
    static constexpr uint32_t kCopies = 8;
    static constexpr float kUntrackedFrequency = 261.62558f;  // Hz, middle C
    static constexpr float kFmHzPerUnit = 20000.0f;

    // seed: the random state of the drift and start phases, and the seeds of
    // the noise and the Unison (mixed from it); 0 draws one from the clock.
    explicit VA3Osc(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    Unison& GetUnison() noexcept { return Child<0>(); }
    const Unison& GetUnison() const noexcept { return Child<0>(); }
    // Frequency (Hz, before the Unison ratios) oscillator k (0..2) played in
    // the last block it was rendered.
    float GetOscillatorFrequency(uint32_t k) const noexcept { return lastFrequency[k]; }
    // Pitch offset in semitones drawn for oscillator k at the last reset.
    float GetPitchDrift(uint32_t k) const noexcept { return drift[k]; }
    // Restarts every random sequence (drift and start phases, noise, the
    // Unison's supersaw phases) from seed as the constructor does; takes effect
    // at the next reset. 0 reads the clock, so not on the audio thread then.
    void SetSeed(uint32_t seed) noexcept;
    // Oscillator paths (copy x oscillator) rendered in the last block.
    uint32_t GetRenderedPaths() const noexcept { return renderedPaths; }

private:
    // One copy of one oscillator: phase, four shapes and the post filter.
    struct OscillatorPath {
        OscillatorPath();
        PolyBlepPhaseGen phaseGen;
        PolyBlepSine sine;
        PolyBlepSquare pulse;
        PolyBlepSaw saw;
        PolyBlepTriangle triangle;
        PolyBlepPostFilter postFilter;
    };
    enum Scratch : uint32_t {
        kPhaseBuffer,
        kIncrementBuffer,
        kEventBuffer,
        kUntilNextBuffer,
        kSinceLastBuffer,
        kWaveBuffer,
        kNoiseBuffer,
        kFmBuffer,
        kModulatorBuffer,
        kLevelBuffer,  // oscillator k (0..2) at kLevelBuffer + k, the noise at + 3
        kPulseWidthBuffer = kLevelBuffer + 4,
        kNumScratch = kPulseWidthBuffer + 3
    };

    template <class F>
    void ForEachSubModule(F&& f);
    uint32_t Own(uint32_t id) const noexcept { return id - kFirstOwnParam; }
    bool OwnChanged(uint32_t id) const noexcept { return IsOwnParameterChanged(id - kFirstOwnParam); }
    float OwnValue(uint32_t id) noexcept { return GetOwnParameterValue(id - kFirstOwnParam); }
    float OwnNormalized(uint32_t id) noexcept { return OwnParam(id - kFirstOwnParam).GetNormalizedValue(); }
    float OwnModulated(const ProcessContext& c, uint32_t id, uint32_t input) noexcept;
    // Linear gain of level smoother k (0..2 the oscillators, 3 the noise) for
    // its level in dB this block; the conversion runs only when the dB value
    // moved.
    float LevelGain(uint32_t k, float db) noexcept {
        if (db != levelDb[k]) {
            levelDb[k] = db;
            levelGain[k] = DbToGain(db);
        }
        return levelGain[k];
    }
    static float DbToGain(float db) noexcept;
    float* ScratchBuffer(uint32_t k) noexcept { return scratch.data() + size_t(k) * padded; }
    uint32_t NextRandom() noexcept;
    void ApplyWave(uint32_t k) noexcept;
    void UpdatePitch() noexcept;
    void RenderPath(const ProcessContext& context, uint32_t v, uint32_t k) noexcept;
    void MixPath(const ProcessContext& context, uint32_t v, uint32_t k) noexcept;

    static constexpr double kLevelSeconds = 0.005;       // level smoothing after a one-block ramp
    static constexpr float kPulseWidthSeconds = 0.025f;  // pulse width slew: kPulseWidthSpan per 25 ms
    static constexpr float kPulseWidthSpan = 0.475f;     // the width's range in use, 0.5..0.975

    std::array<std::array<OscillatorPath, kOscillators>, kCopies> paths;
    NoiseGenerator noise;

    bool quantizeOn = false;
    ScaleQuantizer quantizer;
    float fineTune = 0.0f, coarseTune = 0.0f, masterTune = 1.0f, modMix = 0.0f;
    bool keyTrack = false;
    bool fmActive = false;
    std::array<bool, kOscillators> oscFm{};
    float fmDepth = 0.0f;
    bool hardSync = false, noiseAudible = false, modOscOn = false;
    std::array<float, kOscillators> baseFrequency{};
    float fineNow = 0.0f, coarseNow = 0.0f, modMixNow = 0.0f, fmDepthNow = 0.0f;
    std::array<float, kOscillators> drift{};
    bool pitchDirty = true;
    uint32_t randomState = 1;
    std::array<bool, kOscillators> oscKeyTrack{};
    std::array<float, kOscillators> pulseWidth{};
    std::array<bool, kOscillators> oscAudible{}, phaseGenOn{}, levelRamping{};
    float silenceGain = 0.0f;
    std::array<float, kOscillators> detune{}, detuneNow{}, range{}, rangeNow{};
    std::array<float, kOscillators> freqOffset{}, freqOffsetNow{};
    std::array<bool, kOscillators> offsetModeHz{};
    std::array<int32_t, kOscillators> wave{};
    std::array<float, kOscillators> oscFrequency{}, oscFrequencyNow{}, lastFrequency{};
    std::array<bool, kOscillators> pitchModulated{}, pulseWidthModulated{};
    float oneMinusModMix = 1.0f;
    AlignedFloatVector scratch;
    std::array<SmootherSRL, kOscillators> pwBlock, pwSample;
    std::array<SmootherInterpLPF, kOscillators + 1> levelSmoothers;
    // The last level (dB) converted per smoother and its gain; NaN converts at
    // the first block.
    std::array<float, kOscillators + 1> levelDb{kNoLevel, kNoLevel, kNoLevel, kNoLevel};
    std::array<float, kOscillators + 1> levelGain{};
    static constexpr float kNoLevel = __builtin_nanf("");
    float sampleRate = 48000.0f;
    uint32_t blockSize = 0, padded = 0;
    bool crossMod = false, modOut = false;
    bool fmWritten = false;  // buffer 7 holds this block's modulator
    uint32_t renderedPaths = 0;
};

}  // namespace Quillon::dsp
