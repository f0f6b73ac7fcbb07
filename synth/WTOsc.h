#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/ScaleQuantizer.h"
#include "synth/ModOsc.h"
#include "synth/Unison.h"
#include "synth/WTOscTables.h"
#include "synth/WavetableDecimator.h"
#include "synth/WavetableFields.h"

namespace Quillon::dsp {

// Wavetable oscillator: plays single-cycle frames of 2048 samples from a
// band-limited frame table (nine mip levels per frame, shared by every voice
// of a part and installed from outside through `wavetable`), stacked by its
// Unison child, each copy with its own modulation oscillator.
//
// Per copy and output sample the reader takes two reads at twice the sample
// rate, each a linear interpolation in the level that keeps the copy's
// increment below the doubled rate's Nyquist frequency, optionally morphing
// between neighbouring frames; a phase-transform curve or a gap distortion
// bends the read position, a wave folder reshapes the value, and ring
// modulation, linear or exponential FM and phase modulation come from the
// copy's modulation oscillator (or from the cross-modulation input). Hard
// sync restarts the reader at the modulation oscillator's wraps or at those
// of an internal master at the unmodulated pitch. The doubled-rate mix passes
// a fixed eighth-order low-pass (WavetableDecimator) and every second sample
// is kept.
//
// Ids 0..7 are the Unison child's, 8..44 the oscillator's own (enum Param).
// Inputs are block-rate modulation (the first sample of a marked input is
// added to the parameter's normalised value), except the cross-modulation
// signal (20) and the audio-rate pitch modulation (21), which are read per
// sample, and only when present. Outputs: left, right, and the first copy's
// modulation signal when "ConfModOscOutOn" is on.
//
// Audio thread: UpdateParameters and Process allocate, lock and throw
// nothing; DoInit sizes every buffer. Reads stay inside the tables whatever
// the inputs: read positions are wrapped into [0, 2048) (a fraction that
// rounds up to 1 counts as 0), non-finite increments, cross-modulation and
// pitch-modulation samples are made finite and bounded, fold positions are
// wrapped by a positive modulo, frame positions are clamped to the table, and
// without a table (frame count 0) the reader is silent (the modulation
// oscillators may still be heard). Plain values set outside their records'
// ranges are read as the nearest end. The constant tables (phase transforms,
// fold sources) are process-wide and shared by every instance
// (WTOscTables::Get()).
//
// Choices and caveats:
// - A main level settled at the bottom of its range counts as silent: the
//   reader is not rendered at all (its phases hold, its filters restart from
//   rest when the level comes back up), so its contribution is exactly 0.
// - The reader's phase is summed in double precision.
// - When the stack turns stereo, the right decimation filter takes the left
//   one's state (it is not advanced while the stack is mono), so the right
//   channel continues without a step.
// - While "CrossModConnected" is on the modulation oscillators do not run,
//   and "Sync" mode 1 (which follows their wraps) does not restart the reader.
// - A reset takes "Sync" and "RandomPhaseRange" as they are set at that
//   moment, so a note's random start phase never waits for a control update.
// - The level is chosen from the copy's increment before its unison ratio and
//   its phase-offset steps are applied, so a copy whose ratio is above 1
//   (detuned up, or a chord note above the root) can exceed the band limit
//   of its level and alias.
class WTOsc : public ModuleContainer<Unison> {
public:
    enum Param : uint32_t {
        // The Unison child's parameters.
        kUnisonMode,
        kUnisonVoices,
        kUnisonDetune,
        kUnisonStereo,
        kUnisonChord,
        kUnisonMix,
        kUnisonOn,
        kUnisonPhaseControl,
        // Own parameters.
        kFreq,                     // Hz, linear 0.01..40000; the note frequency, written per voice
        kCoarse,                   // semitones (pass-through; -24..24 in the synth engine)
        kQuantize,                 // above 0.5: modulation of "Coarse" snaps to "Scale"
        kScale,                    // 12-bit mask of allowed scale degrees (stepped 4096)
        kFine,                     // semitones, linear -1..1
        kFrameIndex,               // 0 first frame .. 1 last frame
        kMorph,                    // 1: interpolate between neighbouring frames
        kModOscWf,                 // modulation-oscillator waveform (stepped 10)
        kModOscTuningMode,         // 0 follows the reader, 1 the key, 2 fixed frequency, 3 ratio
        kModOscCoarse,             // -36..36 semitones over 0..1 (modes 0 and 1)
        kModOscFreq,               // Hz, exponential 20..20000 (mode 2)
        kModOscFine,               // semitones, linear -1..1
        kModOscRatio,              // index into ModOscRatioTable (mode 3)
        kFreqCoeff,                // frequency factor of the reader (harmonic 1/64..64 in the synth engine)
        kFMAmount,                 // FM depth
        kRMAmount,                 // ring-modulation depth ("ModType" 2)
        kModType,                  // 0 linear FM, 1 exponential FM, 2 ring modulation
        kPhase,                    // reader phase offset, linear 0..2048; its normalised value is in cycles
        kPMAmount,                 // phase-modulation depth
        kPhaseTransform,           // 0 gap distortion, 1..6 phase-transform curve
        kPhaseDist,                // amount of the transform or gap
        kPDAmount,                 // modulation of "PhaseDist" by the modulation oscillator
        kFold,                     // fold amount (linear 0..6 in the synth engine)
        kFoldAmount,               // modulation of "Fold" by the modulation oscillator
        kFoldSourceIndex,          // 0 sine, 1 triangle, 2 three-partial wave
        kSync,                     // 0 free, 1 to the modulation oscillator, 2 internal master, 3 random start
        kMainVolume,               // dB of the reader (-70..0 in the synth engine; the bottom is silent)
        kModOscVolume,             // dB at which the modulation oscillators are heard
        kMasterTuneFactor,         // frequency factor, linear 0..2, 1 at construction
        kKeyTrack,                 // above 0.5: follow "Freq", else 261.62558 Hz
        kIsStereo,                 // written by Process: 1 when the output is stereo
        kCrossModConnected,        // above 0.5: input 20 replaces the modulation oscillators
        kDoubleCrossModConnected,  // above 0.5: ring-modulated values clamped to +-1.9952623
        kConfModOscOutOn,          // above 0.5: output 2 carries the modulation signal
        kPitchARModAmount,         // depth of the audio-rate pitch modulation (6 octaves at 1)
        kConfPitchARModOn,         // above 0.5: input 21 modulates the pitch per sample
        kRandomPhaseRange,         // range of the random start phase of "Sync" 3, 1 at construction
        kNumParams
    };
    static constexpr uint32_t kFirstOwnParam = kFreq;
    static constexpr uint32_t kNumOwnParams = kNumParams - kFirstOwnParam;  // 37

    enum Input : uint32_t {
        kCoarseIn,
        kFineIn,
        kModOscSemitoneIn,  // modulation oscillators' semitone (modes 0, 1), "ModOscFreq" (2), "ModOscRatio" (3)
        kModOscFineIn,
        kFreqCoeffIn,
        kFMAmountIn,  // "FMAmount" and "RMAmount"
        kPhaseIn,
        kPMAmountIn,
        kPhaseDistIn,
        kPDAmountIn,
        kFoldIn,
        kFoldAmountIn,
        kFrameIndexIn,
        kMainVolumeIn,
        kModOscVolumeIn,
        kUnisonVoicesIn,  // also makes the module report stereo when marked
        kUnisonDetuneIn,
        kUnisonStereoIn,
        kUnisonChordIn,
        kUnisonMixIn,
        kCrossModIn,  // audio: replaces the modulation signal while "CrossModConnected" is on
        kPitchIn,     // audio: exponential pitch modulation while "ConfPitchARModOn" is on
        kNumInputs
    };
    enum Output : uint32_t { kLeft, kRight, kModOscOut, kNumOutputs };

    static constexpr uint32_t kMaxCopies = 8;                 // unison copies and modulation oscillators
    static constexpr float kUnTrackedFrequency = 261.62558f;  // Hz, middle C, when "KeyTrack" is off

    explicit WTOsc(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    Unison& GetUnison() noexcept { return Child<0>(); }
    ModOsc& GetModOsc(uint32_t copy) noexcept { return modOscs[copy]; }

    // Points every instance-visible table read at `tables` (never null; the
    // process-wide tables at construction).
    void SetSharedTables(const WTOscTables& tables) noexcept { tables_ = &tables; }
    const WTOscTables& GetSharedTables() const noexcept { return *tables_; }

    // The xorshift state of the random start phase: a given non-zero seed is
    // kept, 0 draws one (MakeSeed). The modulation oscillators' noise
    // sequences restart from seeds derived from it (MixSeed), so one seed
    // makes the whole voice reproducible. Set-up time only.
    void SetRandomSeed(uint32_t seed) noexcept;
    uint32_t GetRandomState() const noexcept { return randomState; }

    // The frame table in use: written between blocks by the owner of the
    // part's loader (wavetable.Install, then Reset(false)); the next Process
    // clears `tableChanged` once it has moved the frame position into the
    // new table.
    Processor::WavetableFields wavetable;

private:
    // Own parameter values as the rendering uses them: plain values held to
    // the record's range (a plain value set from outside is stored as it
    // is), normalised ones to 0..1.
    float OwnPlain(uint32_t param) noexcept;
    float ModulatedOwn(const ProcessContext& context, uint32_t param, uint32_t input) noexcept;
    float NormalisedPlusInput(const ProcessContext& context, uint32_t param, uint32_t input) noexcept;
    float FramePosition(float frameIndex) const noexcept;
    float ReaderFrequency(const ProcessContext& context, float base) noexcept;
    void RunModulationOscillators(const ProcessContext& context, uint32_t copies, float readerHz, float baseHz);
    void RenderControlBuffers(const ProcessContext& context, uint32_t copies, uint32_t frames) noexcept;
    void RenderCopyModulation(uint32_t copy, uint32_t frames) noexcept;
    void MixModulationOscillators(uint32_t copies, uint32_t frames, float* left, float* right) noexcept;
    void RenderReader(uint32_t copies, uint32_t frames, float* left, float* right) noexcept;
    template <int32_t kSyncMode>
    void AdvancePhases(uint32_t copy, uint32_t frames) noexcept;
    template <bool kMorph, int32_t kShape>
    void ReadFrames(uint32_t copy, uint32_t frames) noexcept;
    template <bool kFold, bool kRing, bool kStereo>
    void FoldAndMix(uint32_t copy, uint32_t frames) noexcept;
    uint32_t NextRandom() noexcept;
    static float DbToGain(float dB) noexcept { return std::exp2(dB * 0.1660964f); }
    // y - floor(y) in [0, 1): a fraction that rounds up to 1 (a tiny negative
    // y), a NaN or an infinity gives 0.
    static float Frac(float y) noexcept {
        const float r = y - std::floor(y);
        return r < 1.0f ? r : 0.0f;
    }
    static double Frac(double y) noexcept {
        const double r = y - std::floor(y);
        return r < 1.0 ? r : 0.0;
    }

    ModOscBank modOscs;
    const WTOscTables* tables_;

    // Block buffers (DoInit): one block each, per copy where marked.
    AlignedFloatVector workBuffers;
    AlignedVector<int32_t> levelBuffers;
    AlignedFloatVector overBuffers;       // twice the block each: overLeft, overRight, readPhases, readValues
    float* increments[kMaxCopies] = {};   // reader increment per half sample, cycles
    int32_t* levels[kMaxCopies] = {};     // mip level 0..8 per sample
    float* modSignal[kMaxCopies] = {};    // modulation oscillator output (or the cross-modulation input)
    float* modSync[kMaxCopies] = {};      // its wrap flags
    float* modSyncTime[kMaxCopies] = {};  // samples since its wrap
    float* offsetSteps[kMaxCopies] = {};  // smoothed "Phase" x 0.5, then the per-sample offset step
    float* distAmount[kMaxCopies] = {};   // transform or gap amount, 0..1
    float* foldAmount[kMaxCopies] = {};   // fold amount, normalised then mapped
    float* framePos = nullptr;
    float* mainGain = nullptr;
    float* modOscGain = nullptr;
    float* expFmScratch = nullptr;
    float* pmDepth = nullptr;
    float* pdDepth = nullptr;
    float* foldDepth = nullptr;
    float* rmDepth = nullptr;
    float* pitchAr = nullptr;
    float* crossModSignal = nullptr;
    float* discard[2] = {};  // stands in for absent outputs 0 and 1
    float* decimated = nullptr;
    float* decimatedRight = nullptr;
    float* overLeft = nullptr;
    float* overRight = nullptr;
    float* readPhases = nullptr;
    float* readValues = nullptr;
    uint32_t blockSize = 0;
    float sampleRate = 44100.0f;
    float halfInvSampleRate = 0.5f / 44100.0f;

    // Control state (UpdateParameters).
    float frequency = 0.0f;  // Hz, the reader's unmodulated frequency
    float coeffFrequency = 0.0f;
    float masterTune = 1.0f;
    float masterIncrement = 0.0f;  // cycles per sample of the internal sync master
    bool keyTrack = false;
    int32_t modType = 0;
    bool pitchArOn = false;
    float pitchArAmount = 0.0f;
    const float* modOscInputs[2] = {};
    int32_t modOscTuningMode = 0;
    bool quantizeOn = false;
    ScaleQuantizer quantizer;
    bool morphOn = false;
    int32_t lastTransform = 0;  // last non-zero "PhaseTransform" - 1
    int32_t transform = 1;
    int32_t foldSource = 0;
    float foldMax = 1.0f;  // upper bound of "Fold"
    int32_t syncMode = 0;
    bool crossMod = false;
    bool doubleCrossMod = false;
    bool modOut = false;
    float silenceGain = 1.0f;
    float modOscSilenceGain = 1.0f;

    // Phase state per copy, kept between blocks.
    float offset[kMaxCopies] = {};  // phase offset in cycles, 0..1
    double phase[kMaxCopies] = {};  // reader phase in cycles, 0..1 (accumulated in double)
    float masterPhase[kMaxCopies] = {};
    bool syncPending[kMaxCopies] = {};
    uint32_t randomState = 0;
    bool rightFollows = true;  // the right decimator was not advanced in the last block

    // This block's values shared by the render steps.
    const float* modulator[kMaxCopies] = {};  // modSignal or the cross-modulation copy, per copy
    float fmAmount = 0.0f;
    bool pitchActive = false;  // pitchAr holds this block's pitch factors
    bool stereo = false;       // the Unison child's stereo flag

    SmootherInterpLPF mainGainSmoother{0.01};
    SmootherInterpLPF modOscGainSmoother{0.01};
    SmootherLPF phaseSmoother{0.12};
    SmootherInterpLPF pmSmoother{0.005};
    SmootherSRL phaseDistSmoother{0.005f, 1, 1.0f};
    SmootherSRL pdAmountSmoother{0.05f, 1, 1.0f};
    SmootherInterpLPF foldSmoother{0.005};
    SmootherInterpLPF foldAmountSmoother{0.01};
    SmootherInterpLPF framePosSmoother{0.02};
    SmootherInterpLPF rmSmoother{0.001};

    WavetableDecimator decimators[2];
};

}  // namespace Quillon::dsp
