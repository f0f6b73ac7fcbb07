#pragma once
#include <cstdint>
#include <memory>

#include "basictools/math/mapping/PotardMappings.h"
#include "basictools/math/mapping/TablePotardMapping.h"
#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "dsp/util/ScaleQuantizer.h"
#include "synth/ModOsc.h"

namespace Quillon::dsp {

// Additive oscillator of a synth voice: up to 512 sine partials of one
// fundamental, read from a 65536-point sine table with one 32-bit phase
// accumulator each (the upper 16 bits index the table).
//
// Partial k sounds at f0 (1 + R r(k)), R the smoothed "Ratio" and r(k) its
// ratio index (k, unless the cluster or Shepard effect moves it). Its
// amplitude is a fixed roll-off 1.122 (k+1)^-0.3 applied twice, shaped by a
// tilt, an odd/even balance and two blended spectral envelopes ("forms"),
// then by the selected partial effect (partial select: a window raised or
// lowered with extra FM depth; cluster: groups of partials sharing one
// frequency; Shepard: a window gliding endlessly upwards) and in stereo by
// per-partial left/right gains (odd/even, random drift or periodic).
//
// An embedded ModOsc, or the audio input 31 with "CrossModConnected", drives
// FM (up to +-4000 Hz at "FM" 1) or PM (5 cycles at full amount) of every
// partial, per sample; its own signal is mixed in at "ModOscVolume" and,
// with "ConfModOscOutOn", copied to output 2.
//
// Laws are recomputed only when their inputs change; every per-partial loop
// runs over groups of four. Everything is allocated by the constructor and
// DoInit; UpdateParameters and Process never allocate, lock or throw.
// Partials above 16 kHz (plus the FM allowance) are not rendered.
class HarmonicOsc final : public UnitModule {
public:
    enum Param : uint32_t {
        kHarmNb,
        kLimit,
        kAmpSmoother,
        kTilt,
        kTiltOffset,
        kOddEven,
        kFormSection,
        kFormDepth,
        kFormAB,
        kFormA,
        kFormB,
        kHiPassOn,
        kLoPassOn,
        kRatio,
        kFM,
        kSelEffect,
        kClusterSelect,
        kClusterWindow,
        kClusterSize,
        kClusterDW,
        kPartialSelect,
        kPartialWindow,
        kParSeFM,
        kParSeGain,
        kShepSelect,
        kShepWindow,
        kShepPhi,
        kShepGain,
        kSelStereo,
        kStereoOdd,
        kStereoEven,
        kStereoRndDepth,
        kStereoRndRate,
        kStereoPerDepth,
        kStereoPeriods,
        kVolume,
        kModOscVolume,
        kModOscWf,
        kModOscTuningMode,
        kModOscCoarse,
        kModOscFreq,
        kModOscFine,
        kModOscRatio,
        kFreq,
        kCoarse,
        kFine,
        kQuantize,
        kScale,
        kKeyTrack,
        kMasterTuneFactor,
        kCrossModConnected,
        kModType,
        kRandPhaseOn,
        kEnableEffect,
        kConfModOscOutOn,
        kNumParams,
    };
    // Per-voice inputs: modulation of the parameters named, except 27/28 (the
    // modulation oscillator's own inputs) and 31 (an outside modulator).
    enum Input : uint32_t {
        kHarmNbIn = 0,
        kTiltIn = 1,
        kTiltOffsetIn = 2,
        kOddEvenIn = 3,
        kFormSectionIn = 4,
        kFormDepthIn = 5,
        kFormABIn = 6,
        kRatioIn = 7,
        kFMIn = 8,
        kClusterSizeIn = 9,
        kClusterDWIn = 10,
        kPartialSelectIn = 11,
        kPartialWindowIn = 12,
        kParSeFMIn = 13,
        kParSeGainIn = 14,
        kShepSelectIn = 15,
        kShepWindowIn = 16,
        kShepPhiIn = 17,
        kShepGainIn = 18,
        kStereoOddIn = 19,
        kStereoEvenIn = 20,
        kStereoRndDepthIn = 21,
        kStereoRndRateIn = 22,
        kStereoPerDepthIn = 23,
        kStereoPeriodsIn = 24,
        kVolumeIn = 25,
        kModOscVolumeIn = 26,
        kModOscIn0 = 27,  // also "ModOscFreq" (tuning mode 2) or "ModOscRatio" (mode 3)
        kModOscIn1 = 28,
        kCoarseIn = 29,
        kFineIn = 30,
        kCrossModIn = 31,
    };
    enum Effect : uint32_t { kPartialSelectEffect, kClusterEffect, kShepardEffect };
    enum StereoMode : uint32_t { kStereoOddEvenMode, kStereoRandomMode, kStereoPeriodicMode };

    static constexpr uint32_t kNumInputs = 32;
    static constexpr uint32_t kNumOutputs = 3;
    static constexpr uint32_t kMaxPartials = 512;
    static constexpr float kCeilingHz = 16000.0f;
    static constexpr float kFmAllowanceHz = 4000.0f;
    static constexpr float kDefaultBaseHz = 261.62558f;

    HarmonicOsc();
    ~HarmonicOsc() override;

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Display state of the last block.
    const float* GetRatioIndices() const noexcept;
    // Smoothed amplitudes of channel 0 (left) or 1 (right; the left ones
    // while stereo is inactive).
    const float* GetAmplitudes(uint32_t channel) const noexcept;
    float GetRatio() const noexcept { return ratio_; }
    float GetFundamental() const noexcept { return f0_; }
    uint32_t GetPartialCount() const noexcept { return numPartials_; }
    uint32_t GetRenderCount() const noexcept { return renderCount_; }
    uint32_t GetLimitCount() const noexcept { return limitCount_; }
    bool IsStereoActive() const noexcept { return stereoActive_; }
    // The partial sums before the main volume, faded in over 0.5 s after a
    // reset: channel 0 left, 1 right; one block each.
    const float* GetDisplaySignal(uint32_t channel) const noexcept;
    uint32_t GetDisplaySignalLength() const noexcept { return uint32_t(displayL_.size()); }

private:
    struct Partials;

    // Control steps of UpdateParameters.
    float NormalisedWithInput(const ProcessContext& context, uint32_t param, uint32_t input) noexcept;
    void UpdateEffectControls(const ProcessContext& context, bool countChanged) noexcept;
    void UpdateStereoControls(const ProcessContext& context) noexcept;
    void UpdatePitch() noexcept;
    void UpdateModOscParameters() noexcept;

    // Spectral laws, partial effects and rendering, per block.
    void ApplyPitchModulation(const ProcessContext& context) noexcept;
    void ApplyRandomPhases(bool first) noexcept;
    void RunModulator(const ProcessContext& context) noexcept;
    void ComputeStereoGains() noexcept;
    void ComputeTiltLaw() noexcept;
    void ComputeOddEvenLaw() noexcept;
    void LookUpForms() noexcept;
    void GlideForms(bool first) noexcept;
    void ComputeFormGain() noexcept;
    void ComputeWindow(float lo, float hi, uint32_t first, uint32_t end) noexcept;
    bool ApplyWindowGain(bool baseRecomputed) noexcept;
    void ApplyCluster() noexcept;
    void ApplyClusterPhaseSpread() noexcept;
    void ApplyShepard() noexcept;
    void SmoothAmplitudes(bool first) noexcept;
    void ComputeRenderCount() noexcept;
    void Render(const ProcessContext& context) noexcept;

    bool ShepardActive() const noexcept { return effectEnabled_ && effect_ == kShepardEffect; }
    bool ClusterActive() const noexcept { return effectEnabled_ && effect_ == kClusterEffect; }
    bool PartialSelectActive() const noexcept { return effectEnabled_ && effect_ == kPartialSelectEffect; }
    uint32_t NextStereoRandom() noexcept;
    uint32_t NextPhaseRandom() noexcept;

    ModOsc modOsc_;
    MappingTools::TablePotardMapping tiltPositive_;
    MappingTools::TablePotardMapping tiltNegative_;
    MappingTools::ExponentialPotardMapping glideTime_;
    ScaleQuantizer scale_;
    std::unique_ptr<Partials> p_;

    // Block buffers.
    AlignedFloatVector modOut0_, modOut1_, modOut2_;
    AlignedFloatVector modGain_, volume_, displayL_, displayR_;

    // Smoothers (per block unless noted).
    SmootherLPF ratioSmoother_{0.01};
    SmootherLPF countSmoother_{0.05};
    SmootherLPF fmSmoother_{0.05};
    SmootherLPF clusterDwSmoother_{0.05};
    SmootherLPF stereoOddSmoother_{0.01};
    SmootherLPF stereoEvenSmoother_{0.01};
    uint32_t controlFrames_ = 1;                  // the block length their steps are set for
    SmootherLPF volumeSmoother_{0.01};            // per sample
    SmootherInterpLPF modGainSmoother_{0.01};     // per sample
    SmootherLPF displayFade_{0.5};                // per sample

    uint32_t stereoRandom_ = 1;
    uint32_t phaseRandom_ = 1;

    float rate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    float hzToInc_ = 65536.0f / 48000.0f;
    float ceilingInc_ = 0.0f;
    float fmAllowanceInc_ = 0.0f;
    float periodicStep_ = 0.0f;
    float glideCoef_[12] = {};
    uint32_t glideBlocks_ = 1;

    // Effect selection.
    bool effectEnabled_ = true;
    bool effectSwitchReread_ = false;
    bool effectSwitchChanged_ = false;
    uint32_t effect_ = kPartialSelectEffect;
    bool limitChanged_ = false;
    uint32_t limitCount_ = 64;

    // Partial count.
    float prevCount_ = -1.0f;
    uint32_t numPartials_ = 1;
    float topGain_ = 1.0f;
    float ampCoef_ = 1.0f;

    // Pitch.
    float baseHz_ = kDefaultBaseHz;
    float masterTune_ = 1.0f;
    float f0Plain_ = kDefaultBaseHz;
    float inc0Plain_ = 0.0f;
    float f0_ = kDefaultBaseHz;
    float inc0_ = 0.0f;
    bool pitchModulated_ = false;
    bool quantize_ = false;

    // Random phases.
    bool randPhaseOn_ = false;
    bool randPhaseSwitched_ = false;
    bool randDrawRequested_ = false;
    uint32_t randPhaseApplied_ = 0;  // partials whose offset is in their accumulator

    // Modulator.
    uint32_t modOscMode_ = 0;
    bool pm_ = false;
    float fmScale_ = 1.0f;
    float fmAmount_ = 0.0f;
    float prevModulator_ = 0.0f;
    bool crossMod_ = false;
    bool modOscOut_ = false;
    float ratio_ = 0.0f;

    // Tilt, odd/even, forms.
    float prevTilt_ = 2.0f;
    float tiltExponent_ = 0.0f;
    float tiltOffset_ = 1.0f;
    float prevTiltOffset_ = -1.0f;
    uint32_t tiltFloor_ = 1;
    bool tiltDirty_ = true;
    float oddEven_ = 0.5f;
    float prevOddEven_ = -1.0f;
    bool oddEvenDirty_ = true;
    float formDepth_ = 0.0f;
    float formBoost_ = 0.0f;
    float formSection_ = 0.0f;  // negated "FormSection"
    float formAB_ = 0.0f;
    uint32_t formA_ = 0;
    uint32_t formB_ = 0;
    bool hiPass_ = false;
    bool loPass_ = false;
    bool formsDirty_ = true;
    bool lookupDirty_ = true;
    uint32_t glideCount_ = 0;
    bool glideActive_ = false;
    bool effectRerun_ = true;
    bool effectProduced_ = true;

    // The window of partial select or Shepard: edges lo..hi around the
    // selected partial, the partials first..end - 1 it shapes, and its gain.
    struct EffectWindow {
        // New centre and half width; the bounds clamp to 0..last.
        void Place(float select, float half, bool force, float last) noexcept;
        void SetGain(float dB, bool force) noexcept;
        float lo = 0.0f, hi = 0.0f, prevSelect = -1e9f, prevHalf = -1e9f;
        uint32_t first = 0, end = 0;
        float gainDb = 0.0f, prevGainDb = -1e9f;
        bool windowDirty = true, gainDirty = true;
    };
    // Partial select.
    EffectWindow partialWindow_;
    float psFmFactor_ = 0.0f;
    // Cluster.
    float clPrevC0_ = -1e9f, clPrevW_ = -1e9f, clSize_ = 1.0f, clPrevSize_ = -1e9f;
    uint32_t clFirst_ = 0, clEnd_ = 0;
    float clDw_ = 0.0f, clPrevDw_ = -1.0f;
    float clDry_ = 1.0f, clW0_ = 0.0f, clW1_ = 0.0f;
    bool clMapDirty_ = true;
    // Shepard: its window's end is the last partial it moves.
    EffectWindow shepardWindow_;
    float shPhi_ = 0.0f, shPrevPhi_ = 0.0f;
    bool shWrapped_ = false;

    // Stereo.
    uint32_t stereoMode_ = kStereoOddEvenMode;
    bool stereoActive_ = false;
    float prevRndDepth_ = -1.0f;
    float rndDepth_ = 0.0f;
    float rndRate_ = 0.0f;
    float rndPosition_ = 0.0f;
    float prevPerDepth_ = -1.0f;
    float perDepth_ = 0.0f;
    float prevPeriods_ = -1.0f;

    uint32_t renderCount_ = kMaxPartials;
};

}  // namespace Quillon::dsp
