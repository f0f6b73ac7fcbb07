#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "fx/insert/DynamicsModuleInterface.h"

namespace Quillon::dsp {

// Feed-forward compressor/limiter on a stereo pair.
//
// Detector: the level (linked: the louder channel; unlinked: each channel its
// own detector; side chain: inputs 6 and 7), optionally through the level
// smoother, in dB (below 1e-7 it counts as -140 dB). Gain computer, over = L -
// T, k = 1/R - 1 (0 - 1 for an infinite ratio):
//   hard knee (W = 0): over * k above the threshold, else 0;
//   soft knee:         over * k for 2 over > W, 0 for 2 over < -W,
//                      (over + W/2)^2 * k / (2W) in between.
// Ballistics in dB: the gain smoother follows the reduction (attack when it
// grows, release when it shrinks); "GRLimit" floors the applied gain. With
// look-ahead the audio is delayed by L samples and the gain by L as well,
// and a gain drop is pre-faded linearly over the L samples before it.
// Output = delayed input * (1 - w + G w), G the gain times the input, output
// and make-up gains, w the smoothed "Wet": with "Wet" 0 the input passes
// untouched. Make-up: 0.70711 times the reduction the curve gives a 0 dB
// level (none when 0 dB lies below the knee).
//
// Inputs: 0, 1 audio; 2 "Wet", 3 "Release", 4 "Threshold", 5 "Ratio", 8
// "Attack" modulation; 6, 7 side chain. Threshold, ratio, input and output
// gains glide once per block (0.05 s, whatever the blocks' lengths), "Wet"
// per sample (0.01 s). The gain reduction meter "OutGainReduction" is written
// every block. The look-ahead is GetExtraLatency, not part of the latency the
// host is told.
class Compressor final : public DynamicsModuleInterface<DynamicsTools::SmootherAR, DynamicsTools::SmootherAR> {
public:
    enum Param : uint32_t {
        kConfOnlyComputeGain = 0,
        kWet,
        kInGainCompensated,
        kInputGain,
        kOutputGain,
        kAttack,
        kRelease,
        kThreshold,
        kRatio,
        kRatioInfinite,
        kKneeWidth,
        kMakeup,
        kStereoMode,
        kOutGainReduction,
        kLevelMeasureSmoothAR,
        kLevelMeasureAtMs,
        kLevelMeasureReMs,
        kLookaheadEnable,
        kLookaheadTimeMs,
        kConfStereo,
        kSideChain,
        kGRLimitEnable,
        kGRLimit,
        kNumParams
    };
    enum Input : uint32_t {
        kInLeft,
        kInRight,
        kInWet,
        kInRelease,
        kInThreshold,
        kInRatio,
        kInSideChainLeft,
        kInSideChainRight,
        kInAttack,
        kNumInputs
    };

    explicit Compressor(const std::string& name);

    uint32_t GetExtraLatency() override { return lookahead_; }

    // Static gain change in dB (<= 0) of a level in dB.
    static float GainComputer(float levelDb, float threshold, float k, float knee) noexcept {
        const float over = levelDb - threshold;
        if (knee <= 0.0f)
            return over > 0.0f ? over * k : 0.0f;
        if (std::fabs(2.0f * over) > knee)
            return 2.0f * over > knee ? over * k : 0.0f;
        const float x = over + 0.5f * knee;
        return x * x * k / (2.0f * knee);
    }
    // Meter reading of a reduction of e dB: 0 at none, 1 from about 60 dB.
    static float MeterValue(float e) noexcept;

protected:
    void DoInitDynamics(uint32_t blockSize, float sampleRate) override;
    void DoResetDynamics(bool hard) override;
    bool UpdateDynamicsParameters(const ProcessContext& context) override;
    bool ProcessDynamics(const ProcessContext& context) override;

private:
    enum Line : uint32_t { kAudioLeft, kAudioRight, kGain0, kGain1, kNumLines };

    float Plain(uint32_t id) noexcept { return OwnParam(id).GetValue(); }
    float Normalised(uint32_t id) noexcept { return OwnParam(id).GetNormalizedValue(); }
    bool Changed(uint32_t id) const noexcept { return IsOwnParameterChanged(id); }
    float InputGainTarget() noexcept;
    float OutputGainTarget() noexcept;
    void ClearLines() noexcept;
    // Sets the once-per-block smoothers' steps for blocks of `frames` frames.
    void SetBlockFrames(uint32_t frames) noexcept;
    // Gain (linear, look-ahead applied) of detector d for the block's frames
    // into gain_, from the levels in level_.
    template <bool kLookahead>
    void ComputeGains(uint32_t d, uint32_t n, float threshold, float k) noexcept;
    static void FadeIn(DelayLineBase<float>& line, uint32_t l, float g, float step) noexcept;
    // out = delayed in * (1 - w + g w) for one channel.
    void Apply(const float* in, float* out, Line line, uint32_t n) noexcept;

    std::array<DelayLineBase<float>, kNumLines> lines_;
    uint32_t lookahead_ = 0;
    float gi_ = 1.0f, go_ = 1.0f;
    bool linked_ = false;
    uint32_t detectors_ = 1;
    float knee_ = 0.0f;
    float makeup_ = 1.0f;
    bool makeupOn_ = false;
    bool levelSmoothing_ = false, infinite_ = false, stereo_ = true, sideChain_ = false, limitOn_ = false;
    float limitDb_ = -140.0f;
    SmootherLPF inputGain_, outputGain_, ratio_, threshold_;
    uint32_t blockFrames_ = 0;  // the block length their steps are set for
    SmootherInterpLPF wet_;
    AlignedFloatVector wetBuffer_, level_, gain_;
};

}  // namespace Quillon::dsp
