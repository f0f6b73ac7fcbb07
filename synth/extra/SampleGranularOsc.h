#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/ScaleQuantizer.h"
#include "synth/ModOsc.h"
#include "synth/Unison.h"
#include "synth/extra/GrainPool.h"
#include "synth/extra/GranularPhaseHelper.h"

namespace Quillon::dsp {

class SmartSampleData;

// One grain of the grain engine: a segment of a slot's sample read at its own
// increment under one of eight envelopes.
struct Grain {
    float rangeFirst = 0.0f;  // segment ends in frames; phaseFromFirst tells which is the origin
    float rangeSecond = 0.0f;
    double stopPosition = 0.0;
    double position = 0.0;      // unmodulated position at the next sample (end test, envelope phase)
    double readPosition = 0.0;  // position with the accumulated FM offsets
    double increment = 0.0;     // frames per output sample, signed
    uint32_t startOffset = 0;   // sample of the block the grain begins at; 0 after its first block
    uint32_t slot = 0;
    float length = 0.0f;  // segment length in frames
    float gainLeft = 0.0f;
    float gainRight = 0.0f;
    float rootFrequency = 0.0f;
    uint32_t frames = 0;  // frame count of the sample read (reads stay in [0, frames - 2])
    const float* dataLeft = nullptr;
    const float* dataRight = nullptr;  // channel 0 again for a mono sample
    int32_t envelopeType = 0;
    float envelopeParam = 0.0f;  // second envelope value b
    float envelopeShape = 0.0f;  // first envelope value a
    uint32_t resonatorIndex = 0;
    float fadeLevel = 0.0f;  // envelope at the end of the last rendered block
    uint8_t stopping = 0;
    uint8_t dead = 0;
    float crushDc[2] = {};
    float crushCounter[2] = {};
    float crushSlope[2] = {};
    float crushHeld[2] = {};
    float decimation = 1.0f;
    float inverseDecimation = 1.0f;
    uint32_t requestIndex = 0;
    uint8_t registered = 0;
    uint8_t phaseFromFirst = 0;
    uint8_t slotReverse = 0;
    uint8_t descending = 0;
};

// Coefficients of one state-variable filter (trapezoidal integrators) and the
// mix of its input, band and low outputs.
struct SvfCoefficients {
    float a1 = 1.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;
    float m0 = 0.0f;
    float m1 = 0.0f;
    float m2 = 1.0f;
};
struct SvfState {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

// One resonator stage: eight band-pass filters tuned to the harmonics
// (1, 2, 3, 4, 6, 8, 8 and 8) of a base frequency (the last two run but are
// not heard), a low-pass and a high-pass in front, and a per-sample activity mark for the
// grain engine. States per channel.
struct ResonatorStage {
    static constexpr uint32_t kBands = 8;
    AlignedVector<uint8_t> active;  // one per sample of the block
    std::array<float, kBands> a1{};
    std::array<float, kBands> a2{};
    std::array<float, kBands> a3{};
    std::array<std::array<float, kBands>, 2> s1{};
    std::array<std::array<float, kBands>, 2> s2{};
    SvfCoefficients highPass;
    SvfCoefficients lowPass;
    std::array<SvfState, 2> highPassState{};
    std::array<SvfState, 2> lowPassState{};

    void ClearStates() noexcept {
        s1 = {};
        s2 = {};
        highPassState = {};
        lowPassState = {};
    }
};

// Granular sample oscillator: the sample engine of a synth part, one per
// voice. It plays one of six sample slots as a sample player (trim, loop with
// cross-fade, reverse, start position) or, with "GranularOn", as a cloud of
// grains started by its grain clock child; an eight-voice unison stack,
// eight modulation oscillators and one effect stage (unison, resonator, bit
// crusher, ring modulation with FM) sit on top.
//
// Ids 0..7 are the Unison child's, 8..21 the grain clock's, 22..168 the
// oscillator's own (enum Param). Inputs are block-rate modulation (the first
// sample of a marked input is added to the parameter's normalised value);
// outputs: left, right and the modulation oscillator signal.
//
// Slots: SetSlotSample (the processor's command drain, never during a block)
// hands each voice the decoded samples; every voice keeps its own sorted list
// of loaded slots (fixed capacity 6: nothing grows on the audio thread), its
// key and key/velocity maps, and chooses its slot at every voice start
// (SelectSlot). PrepareSlotPlayback sets up the slot's region: every trim,
// loop and head position stays in [0, frames - 2], so the linear
// interpolation's second read stays inside the sample; a sample of fewer than
// four frames counts as no sample. The channel count always follows the
// sample in use, so a mono sample that replaces a stereo one under a sounding
// voice never has its missing channel read.
//
// Random draws come from a xorshift32 state seeded from MakeSeed (clock and a
// process-wide counter), or from SetRandomSeed; the grain directions from a
// MINSTD generator that starts at 1. A host tempo that is not finite and
// positive counts as the last valid one (120 BPM before any).
//
// Audio thread: UpdateParameters and Process allocate, lock and throw nothing;
// the grain pools are sized at construction and every buffer in DoInit.
class SampleGranularOsc final : public ModuleContainer<Unison, GranularPhaseHelper> {
public:
    // Ids in the oscillator's numbering (children first). Per-slot rows take
    // six ids each, slot 1 first.
    enum Param : uint32_t {
        kFirstOwnId = 22,
        kStart = 22,
        kSpeed,
        kFreq,
        kCoarse,
        kQuantize,
        kScale,
        kFine,
        kFilter,
        kSlot1Transpose = 30,
        kSlot1Fine = 36,
        kSlot1RootNote = 42,  // "Slot1_RootNote" .. "Slot6_RootNote": 42..47
        kSlot1TrimStart = 48,
        kSlot1TrimStop = 54,
        kSlot1LoopStart = 60,
        kSlot1LoopStop = 66,
        kSlot1LoopOn = 72,
        kSlot1LoopType = 78,
        kSlot1Reverse = 84,
        kSlot1Gain = 90,
        kSlot1Pan = 96,
        kSlot1CrossFade = 102,
        kSampleMode = 108,
        kRoundRobinRandomPerKey,
        kSinglePick,
        kKeyMap,
        kKVKeyMap,
        kKVVeloMap,
        kSamplePick,
        kRoundRobinCounter,
        kGranularOn,
        kDensityType,
        kRandomDensity,
        kRandomDensityArrow,
        kRandomStart,
        kRandomStartArrow,
        kRandomPitch,
        kRandomPitchArrow,
        kRandomDirection,
        kSizeMode,
        kGrainSizeAbsolute,
        kGrainSizeSynced,
        kGrainSizeRatio,
        kGrainSizeRatioContinuous,
        kRandomSize,
        kRandomSizeArrow,
        kRandomPan,
        kPanMode,
        kRandomVolume,
        kEnvelope,
        kEnvelopeParam,
        kMasterTuneFactor,
        kMidiNote,
        kVelocity,
        kMaxGrains,
        kIsStereo,
        kMainVolume,
        kModOscVolume,
        kModOscWf,
        kModOscTuningMode,
        kModOscCoarse,
        kModOscFreq,
        kModOscFine,
        kModOscRatio,
        kFXOn,
        kFXType,
        kRingModAmount,
        kResonatorDryWet,
        kResonatorFcCoarse,
        kResonatorQ,
        kResonatorInharmonicity,
        kBitCrushDecimate,
        kBitCrushMode,
        kBitCrushBitDepth,
        kBitCrushPitchFollow,
        kFMAmount,
        kGateOut,
        kWidth,
        kKeyTrack,
        kBehaviorOnNewSample,
        kCrossModConnected,
        kDoubleCrossModConnected,
        kConfModOscOutOn,
        kNumParams,
    };
    static_assert(kConfModOscOutOn == 168);
    // Modulation inputs the synth part feeds (of 34).
    enum Input : uint32_t {
        kCoarseIn = 0,
        kFineIn = 1,
        kStartIn = 2,
        kSamplePickIn = 3,
        kFilterIn = 4,
        kRandomStartIn = 5,
        kRandomPitchIn = 6,
        kRandomDirectionIn = 7,
        kDensityIn = 8,  // the grain clock's rate
        kGrainSizeIn = 9,
        kRandomSizeIn = 10,
        kRandomDensityIn = 11,
        kRandomVolumeIn = 12,
        kRandomPanIn = 13,  // also "Width"
        kEnvelopeParamIn = 14,
        kFirstUnisonIn = 15,  // 15..19
        kModOscPitchIn = 20,
        kModOscSecondIn = 21,
        kModOscVolumeIn = 22,
        kMainVolumeIn = 23,
        kRingModAmountIn = 24,
        kResonatorDryWetIn = 25,
        kResonatorFcCoarseIn = 26,
        kResonatorQIn = 27,
        kResonatorInharmonicityIn = 28,
        kBitCrushDecimateIn = 29,
        kBitCrushBitDepthIn = 30,
        kFMAmountIn = 31,
        kCrossModIn = 32,
        kSpeedIn = 33,
    };
    enum Behavior : int32_t { kContinue = 0, kRestart = 1, kSilence = 2 };
    enum SampleMode : int32_t { kSingle = 0, kKeyMapMode, kKeyVelocityMap, kPick, kRoundRobin, kRandom };
    // The grain clock's ids in the oscillator's numbering.
    static constexpr uint32_t kFirstGrainClockId = 8;
    static constexpr uint32_t kNumInputs = 34;
    static constexpr uint32_t kNumOutputs = 3;
    static constexpr uint32_t kNumSlots = 6;
    static constexpr uint32_t kMaxUnisonVoices = 8;
    static constexpr uint16_t kGrainsPerPool = 258;
    static constexpr uint16_t kRequestPoolSize = 20;
    static constexpr uint32_t kResonatorStages = 5;
    static constexpr uint32_t kMinFrames = 4;                 // shorter samples count as no sample
    static constexpr float kUnTrackedFrequency = 261.62558f;  // Hz, middle C, when "KeyTrack" is off
    static constexpr float kDefaultTempo = 120.0f;            // BPM until the host gives a valid one

    SampleGranularOsc();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Crushes frames firstFrame .. endFrame - 1 of the channels firstChannel ..
    // lastChannel - 1 in place (channel 0 only when channelCount is 1): DC
    // blocker, a capture every holdLength samples held (mode 1) or ramped to
    // (mode 0), then the quantiser of the current bit depth. The four state
    // arrays (two floats each) belong to the caller.
    void BitCrushBlock(float* left, float* right, uint32_t channelCount, uint32_t firstFrame, uint32_t endFrame,
                       float holdLength, float inverseHoldLength, float* dcState, float* counter, float* slope,
                       float* held, uint32_t firstChannel, uint32_t lastChannel) const noexcept;

    // A sample for slot 0..5; null (or a sample without channels) clears it.
    // Outside rendering (the processor's command drain).
    void SetSlotSample(const SmartSampleData* sample, uint32_t slot) noexcept;
    // Slots that hold a sample, ascending.
    uint32_t GetLoadedSlotCount() const noexcept { return loadedSlots.count; }
    uint32_t GetLoadedSlot(uint32_t i) const noexcept { return loadedSlots.items[i]; }
    const SmartSampleData* GetSlotSample(uint32_t slot) const noexcept { return slotSamples[slot]; }

    // The xorshift state of the random draws: a non-zero seed is kept, 0 draws
    // one (MakeSeed); the modulation oscillators' noise follows (MixSeed) and
    // the grain directions start again from 1. Set-up time only.
    void SetRandomSeed(uint32_t seed) noexcept;
    uint32_t GetRandomState() const noexcept { return randomState; }

    // Slot operations: the key maps, the slot choice of a voice start, its
    // playback region, and the read rate for pitch offsets in semitones.
    void RebuildKeySplit() noexcept;
    void RebuildKeyVelocitySplit() noexcept;
    void SelectSlot(const ProcessContext& context) noexcept;
    // kAtStart puts every head at `start` (0..1) of the play region;
    // kClampToTrim keeps the heads, clamped into the trim range.
    enum class HeadPlacement { kAtStart, kClampToTrim };
    void PrepareSlotPlayback(HeadPlacement placement, bool notFirst, float start = 0.0f) noexcept;
    void UpdatePlaybackRate(float semitonesA, float semitonesB) noexcept;

    // State read by tests and the editor feedback.
    struct Region {
        int32_t trimStart = 0;
        int32_t trimStop = 0;
        int32_t playStart = 0;
        int32_t playEnd = 0;
        int32_t loopStart = 0;
        int32_t loopEnd = 0;
        int32_t minRegion = 0;
        float crossFadeLength = 0.0f;
        float startFadeLength = 0.0f;
    };
    const Region& GetRegion() const noexcept { return region; }
    int32_t GetCurrentSlot() const noexcept { return currentSlot; }
    // A new sample asked for a restart that the next block carries out.
    bool IsRestartRequested() const noexcept { return restartRequested; }
    uint32_t GetChannels() const noexcept { return channels; }
    bool IsReverse() const noexcept { return reverse; }
    bool IsLoopActive() const noexcept { return loopActive; }
    bool IsGranular() const noexcept { return granularOn; }
    double GetReadHead(uint32_t voice, uint32_t channel) const noexcept { return readHeads[voice][channel]; }
    bool IsHeadFinished(uint32_t voice, uint32_t channel) const noexcept { return headFinished[voice][channel]; }
    float GetPlaybackRate() const noexcept { return playbackRate; }
    float GetTargetFrequency() const noexcept { return targetFrequency; }
    float GetGrainSizeMs() const noexcept { return grainSizeMs; }
    float GetGrainSizeSeconds() const noexcept { return grainSizeSeconds; }
    float GetGrainSizeRatio() const noexcept { return grainSizeRatio; }
    float GetTempo() const noexcept { return tempo; }
    uint32_t GetMaxGrainsLimit() const noexcept { return maxGrainsLimit; }
    const GrainPool& GetGrainPool(uint32_t voice) const noexcept { return grainPools[voice]; }
    // f(slot, position in frames) for the sounding grains, unison voice by
    // voice, oldest first, until f returns false.
    template <class F>
    void ForEachGrain(F&& f) const {
        for (uint32_t v = 0; v < kMaxUnisonVoices; ++v)
            for (uint16_t i = grainPools[v].GetLiveHead(); i != GrainPool::kNone; i = grainPools[v].NextLive(i))
                if (!f(grains[v][i].slot, grains[v][i].position))
                    return;
    }
    const Grain& GetGrain(uint32_t voice, uint32_t index) const noexcept { return grains[voice][index]; }
    bool IsUnisonFx() const noexcept { return unisonFx; }
    bool IsResonatorFx() const noexcept { return resonatorFx; }
    bool IsBitCrushFx() const noexcept { return bitCrushFx; }
    bool IsRingModFx() const noexcept { return ringModFx; }
    const SvfCoefficients& GetToneHighPass() const noexcept { return toneHighPass; }
    const SvfCoefficients& GetToneLowPass() const noexcept { return toneLowPass; }
    // The smoothed "Filter" value the tone filters are set for.
    float GetFilterValue() const noexcept { return float(filterSmoother.GetCurrent()); }
    Unison& GetUnison() noexcept { return Child<0>(); }
    GranularPhaseHelper& GetGrainClock() noexcept { return Child<1>(); }
    ModOsc& GetModOsc(uint32_t voice) noexcept { return modOscs[voice]; }

    // Grain sizes synced to the tempo (whole notes), ratios of the clock
    // period, and the grain limits of "MaxGrains".
    static constexpr std::array<float, 7> kSyncedSizes = {1.0f / 64, 1.0f / 32, 1.0f / 16, 1.0f / 8,
                                                          1.0f / 4,  1.0f / 2,  1.0f};
    static constexpr std::array<float, 7> kSizeRatios = {1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f, 2.0f, 4.0f};
    static constexpr std::array<uint32_t, 10> kGrainLimits = {3, 4, 6, 8, 12, 16, 32, 64, 128, 256};
    // Start offsets of the unison voices' grains, frames.
    static constexpr std::array<int32_t, kMaxUnisonVoices> kVoiceStartOffsets = {0, 791, 636, 580, 452, 306, 202, 105};

    // Unison results as the block processing hands them to the sources.
    struct VoiceStack {
        uint32_t count = 1;
        const float* ratios = nullptr;
        const float* const* leftGains = nullptr;
        const float* const* rightGains = nullptr;
        bool stereo = false;
        bool stereoInput = false;  // unison input 15 present
    };

private:
    // A sorted list of slot indices of fixed capacity.
    struct SlotList {
        std::array<uint32_t, kNumSlots> items{};
        uint32_t count = 0;
        void Insert(uint32_t slot) noexcept;
        void Remove(uint32_t slot) noexcept;
    };

    ModuleParam& Own(uint32_t id) noexcept { return OwnParam(id - kFirstOwnId); }
    float Plain(uint32_t id) noexcept { return Own(id).GetValue(); }
    float Normalised(uint32_t id) noexcept { return Own(id).GetNormalizedValue(); }
    int32_t Step(uint32_t id) noexcept { return int32_t(Own(id).GetValue()); }
    bool Switch(uint32_t id) noexcept { return Own(id).GetValue() > 0.5f; }
    float Modulated(const ProcessContext& context, uint32_t id, uint32_t input) noexcept {
        return Own(id).GetModulatedValue(context, input);
    }
    bool Changed(uint32_t id) const noexcept { return IsOwnParameterChanged(id - kFirstOwnId); }
    float SlotPlain(uint32_t firstId, uint32_t slot) noexcept { return Plain(firstId + slot); }
    float SlotNormalised(uint32_t firstId, uint32_t slot) noexcept { return Normalised(firstId + slot); }

    uint32_t NextRandom() noexcept;
    // x * 2^-32 in single precision.
    float NextUniform() noexcept { return float(NextRandom()) * 2.3283064e-10f; }
    // The last valid host tempo.
    float ValidTempo(float hostTempo) noexcept;
    static float DbToGain(float dB) noexcept { return std::exp2(0.1660964f * dB); }
    static float InharmonicityFactor(float x) noexcept { return x > 0.0f ? 1.0f + 2.0f * x : 1.0f + x; }
    void SetToneFilter(float filter) noexcept;
    void SetResonatorFilters(float filter) noexcept;
    void SnapSmoothers(const ProcessContext& context) noexcept;
    void SelectEffects() noexcept;
    void UpdateGrainSize(const ProcessContext& context) noexcept;
    void ApplyGrainLimit() noexcept;
    // The sample of the current slot, or null.
    const SmartSampleData* CurrentSample() const noexcept;
    void ParkHeadsAtEnd() noexcept;

    // Block processing.
    void WriteSilence(const ProcessContext& context) noexcept;
    VoiceStack RunUnison(const ProcessContext& context) noexcept;
    float CoarsePitch(const ProcessContext& context) noexcept;
    void RunModulationOscillators(const ProcessContext& context, const VoiceStack& stack, float keyHz,
                                  float ratio) noexcept;
    // Fills a volume ramp; false when it rests at the bottom (silence).
    bool FillVolume(SmootherInterpLPF& smoother, float target, float floor, float* out) noexcept;
    void RenderSamplePlayer(const ProcessContext& context, const VoiceStack& stack, float coarse, float fine) noexcept;
    template <bool kStereoSample>
    void RenderLoopedHead(uint32_t v, uint32_t c, uint32_t frames, const VoiceStack& stack, float* out0,
                          float* out1) noexcept;
    template <bool kStereoSample>
    void RenderOneShotHead(uint32_t v, uint32_t c, uint32_t frames, const VoiceStack& stack, float* out0,
                           float* out1) noexcept;
    void RereadLoop() noexcept;
    // Loop points and cross-fade of slot s from its parameters, inside the trim.
    void SetLoopRegion(const SmartSampleData& sample, uint32_t s) noexcept;
    void ToneFilter(float* x, uint32_t channel, uint32_t frames) noexcept;
    void TuneResonator(ResonatorStage& stage, float baseHz, float inharmonicity) const noexcept;
    void Resonate(float* x, uint32_t channel, uint32_t frames) noexcept;
    float FmScale() const noexcept;

    // Grain engine.
    void RenderGrains(const ProcessContext& context, const VoiceStack& stack, float coarse, float fine) noexcept;
    struct Trigger;
    void ScheduleGrains(const ProcessContext& context, const VoiceStack& stack, float coarse, float fine) noexcept;
    bool StartTrigger(const ProcessContext& context, float coarse, float fine, Trigger& t) noexcept;
    bool MakeGrain(uint32_t v, const VoiceStack& stack, const Trigger& t, bool second, uint32_t sample) noexcept;
    void RenderVoiceGrains(uint32_t v, const VoiceStack& stack, uint32_t frames, uint32_t crushChannels, float* out0,
                           float* out1) noexcept;
    void RenderGrain(Grain& g, uint32_t v, const VoiceStack& stack, uint32_t frames, uint32_t crushChannels,
                     float* left, float* right, uint8_t* active, bool& finished) noexcept;
    void RunResonatorStages(float* out0, float* out1, uint32_t frames) noexcept;
    float GetClockFrequency() noexcept;
    float ArrowDraw(int32_t mode) noexcept;
    uint32_t NextDirection() noexcept;
    float PitchOffset(float p) const noexcept;

    // Children's helpers.
    ModOscBank modOscs;
    std::array<GrainPool, kMaxUnisonVoices> grainPools;
    std::array<std::vector<Grain>, kMaxUnisonVoices> grains;  // kGrainsPerPool records each
    GrainPool requestPool{false};
    std::array<uint32_t, kRequestPoolSize> requestRecords{};
    uint32_t maxGrainsLimit = kGrainsPerPool;
    std::array<ResonatorStage, kResonatorStages> resonators;

    // Slots.
    std::array<const SmartSampleData*, kNumSlots> slotSamples{};
    SlotList loadedSlots;
    SlotList lowLayerSlots;
    SlotList highLayerSlots;
    std::array<int32_t, kNumSlots> keySplitUpper{};
    std::array<int32_t, 3> lowLayerUpper{};
    std::array<int32_t, 3> highLayerUpper{};
    int32_t currentSlot = -1;
    uint32_t channels = 1;
    bool granularOn = false;
    bool reverse = false;
    bool loopActive = false;
    int32_t loopType = 0;
    bool loopExitRequest = false;
    bool restartRequested = false;  // "BehaviorOnNewSample" 1: reset at the next update
    Region region;
    std::array<std::array<double, 2>, kMaxUnisonVoices> readHeads{};
    std::array<std::array<uint8_t, 2>, kMaxUnisonVoices> headFinished{};
    std::array<std::array<int32_t, 2>, kMaxUnisonVoices> headBackward{};
    std::array<std::array<uint8_t, 2>, kMaxUnisonVoices> headWrapped{};
    float rootFrequency = kUnTrackedFrequency;
    float targetFrequency = kUnTrackedFrequency;
    float playbackRate = 1.0f;

    // Rate, block and tempo.
    float sampleRate = 1.0f;
    float inverseSampleRate = 1.0f;
    uint32_t blockSize = 0;
    float tempo = kDefaultTempo;
    double speed = 1.0;
    uint32_t randomState = 1;
    uint32_t directionState = 1;
    uint32_t roundRobinCounter = 0;

    // Effects.
    bool unisonFx = false;
    bool resonatorFx = false;
    bool bitCrushFx = false;
    bool ringModFx = false;
    bool fmFx = false;
    ScaleQuantizer scaleQuantizer;
    bool quantizeOn = false;
    bool keyTrackOn = false;
    bool roundRobinPerKey = false;
    float masterTune = 1.0f;

    // Grain settings read every block.
    float randomDirection = 1.0f;
    float randomDensity = 0.0f;
    float randomPitch = 0.0f;
    float randomStart = 0.0f;
    float randomSize = 0.0f;
    float randomPan = 0.0f;
    float width = 0.0f;
    float randomVolume = 0.0f;
    int32_t arrowModeStart = 0;
    int32_t arrowModePitch = 0;
    int32_t arrowModeSize = 0;
    int32_t arrowModeDensity = 0;
    int32_t sizeMode = 0;
    int32_t panMode = 0;
    float grainSizeMs = 200.0f;
    float grainSizeSeconds = 0.2f;
    float grainSizeRatio = 1.0f;

    // Effect settings.
    float resonatorCoarse = 0.0f;
    float resonatorQ = 1.0f;
    float fmAmount = 0.0f;
    int32_t bitCrushMode = 0;
    bool bitCrushPitchFollow = false;
    float crushHalfRange = 32768.0f;  // 0.5 * 2^d
    float crushStep = 1.0f / 65536.0f;
    float crushDoubleStep = 2.0f / 65536.0f;
    float crushDeadZone = 1.0f / 65536.0f;
    float dcB0 = 1.0f;
    float dcA1 = 0.0f;
    int32_t modOscTuningMode = 0;
    bool crossModConnected = false;
    bool doubleCrossModConnected = false;
    bool modOscOutOn = false;

    // Block and grain state.
    bool startFlag = true;
    bool gateActive = false;
    uint32_t gateCounter = 0;
    float densityRateOffset = 0.0f;
    double scanOffset = 0.0;
    uint32_t resonatorIndex = 0;
    float unisonPhaseControl = 1.0f;
    float decimation = 1.0f;
    float inverseDecimation = 1.0f;
    float currentDecimate = 1.0f;  // "BitCrushDecimate" of the block
    std::array<float, 2> crushDc{};
    std::array<float, 2> crushCounter{};
    std::array<float, 2> crushSlope{};
    std::array<float, 2> crushHeld{};
    int32_t grainStartPos = 0;
    uint32_t requestCounter = 0;
    std::array<uint16_t, kGrainsPerPool> finishedList{};  // grains of one voice that ended this block

    // Smoothers.
    SmootherLPF filterSmoother{0.004};
    uint32_t filterFrames = 1;  // the block length the filter's step is set for
    SmootherInterpLPF slotGainSmoother{0.1};
    SmootherInterpLPF slotPanSmoother{0.1};
    SmootherInterpLPF mainVolumeSmoother{0.01};
    SmootherInterpLPF modOscVolumeSmoother{0.01};
    SmootherInterpLPF ringModSmoother{0.1};
    SmootherInterpLPF resonatorMixSmoother{0.2};
    SmootherInterpLPF inharmonicitySmoother{0.1};

    // Tone filter: coefficients and per-channel states of the two stages.
    SvfCoefficients toneHighPass;
    SvfCoefficients toneLowPass;
    std::array<SvfState, 2> toneHighPassState{};
    std::array<SvfState, 2> toneLowPassState{};

    // Buffers (DoInit).
    AlignedFloatVector clockInput;  // element 3 holds the modulation marker; the block from 4
    AlignedFloatVector scratch;     // 45 block buffers
    AlignedFloatVector unityGains;  // the left and right pan-gain sets while unison is off
    std::array<float*, kMaxUnisonVoices> unityLeft{};
    std::array<float*, kMaxUnisonVoices> unityRight{};
    std::array<float, kMaxUnisonVoices> unityRatios{};
    std::array<float, kMaxUnisonVoices> unisonRatios{};
    std::array<const float*, kMaxUnisonVoices> unisonLeft{};
    std::array<const float*, kMaxUnisonVoices> unisonRight{};
    float* slotGainBuffer = nullptr;
    float* slotPanBuffer = nullptr;
    float* mainVolumeBuffer = nullptr;
    float* modOscVolumeBuffer = nullptr;
    float* ringModBuffer = nullptr;
    float* resonatorMixBuffer = nullptr;
    float* inharmonicityBuffer = nullptr;
    std::array<float*, kMaxUnisonVoices> modSignal{};
    std::array<std::array<float*, 2>, kMaxUnisonVoices> modSpare{};
    std::array<std::array<float*, 2>, kResonatorStages> resonatorInput{};
    float* grainLeft = nullptr;
    float* grainRight = nullptr;
    float* envelopeBuffer = nullptr;
    float* zeroBuffer = nullptr;
    std::vector<double> positionScratch;
    std::vector<double> readScratch;
    std::vector<float> envelopeScratch;

    // Time constants (DoInit).
    float rampStep = 1.0f;
    float halfMs = 0.0f;
    uint32_t twentyMs = 0;
    uint32_t fiftyMs = 0;
    float mainVolumeFloor = 0.0f;
    float modOscVolumeFloor = 0.0f;
};

}  // namespace Quillon::dsp
