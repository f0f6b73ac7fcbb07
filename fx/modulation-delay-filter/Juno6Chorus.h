#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/XorShift.h"
#include "fx/modulation-delay-filter/BucketBrigadeFilters.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

// Stereo ensemble chorus modelled on a bucket-brigade delay line per channel.
//
// Each channel is high-passed (14.3 Hz), band-limited (fourth-order all-pole
// low-pass prewarped at 9.5 kHz, then a one-pole at 7.2 kHz) and written into a
// ring of N cells at a clock its LFO output sweeps; the input is interpolated
// to each clock edge. The held output is reconstructed with band-limited steps
// (the three last and three coming edges each smoothed over two samples by an
// integrated cubic Lagrange kernel), then high-passed (7.25 Hz), low-passed
// (fifth-order all-pole at 10 kHz, one-pole at 4 kHz) and mixed with the dry
// signal: an equal-power mix by "WetMix" when "WetMixKnobOn" is on, else
// (wet + dry) x 0.70795. A 256-stage line is modelled by 512 cells; the delay
// is 128 / clock.
//
// Modes 0..2 are fixed rate/depth presets (0, 1: triangle in antiphase over
// 23227..119030 Hz; 2: fast sine in phase over 36846..42446 Hz); mode 3 takes
// "RateHz" (or the 28-entry tempo table), "DepthMs" and "ManLFOPhase". Optional
// white and band-passed clock noise (off at -60 dB) and a polynomial
// nonlinearity ("DistA", "DistB").
//
// The noise generator is seeded once at construction (seed 0: a clock-based
// seed) and never reset. Audio thread: nothing allocates, locks or throws
// after DoInit; the per-sample loop is scalar.
class Juno6Chorus : public ModuleContainer<LFO> {
public:
    enum Param : uint32_t {
        kModeSelector = 25,
        kWetMix,
        kRateHz,
        kMidiSync,
        kRateSync,
        kDepthMs,
        kManLFOPhase,
        kNoiseGaindB,
        kWetMixKnobOn,
        kDistA,
        kDistB,
        kOutputGainLin,
        kNumParams
    };
    enum Input : uint32_t { kWetMixInput = 2, kDepthInput, kRateInput, kPhaseInput };

    // randomisePhase: random LFO start phase; cellCount: ring length (512);
    // seed: noise and phase seed (0: self-chosen).
    Juno6Chorus(bool randomisePhase, uint32_t cellCount, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    void UpdateFilterCoefficients() noexcept;

    uint32_t GetCellCount() const noexcept { return cellCount_; }
    uint32_t GetRandomState() const noexcept { return randomState_; }
    // Cell period limits in seconds (shortest, and the span to the longest).
    float GetMinimumCellPeriod() const noexcept { return minPeriod_; }
    float GetCellPeriodRange() const noexcept { return periodRange_; }

    // Test hooks: hold both sweeps at a fixed LFO value (-1: fastest clock,
    // +1: slowest); read the line out as a plain hold instead of band-limited
    // steps.
    void HoldSweepForTest(bool hold, float value = 0.0f) noexcept {
        holdSweep_ = hold;
        heldValue_ = value;
    }
    void PlainReadoutForTest(bool plain) noexcept { plainReadout_ = plain; }

private:
    struct Line {
        std::vector<float> cells;
        uint32_t write = 0;
        float phase = 0.0f;
        float h1 = 0.0f, h2 = 0.0f, h3 = 0.0f;
        float previous = 0.0f;
    };
    float RandomAngle() noexcept { return float(NextXorShift32(randomState_)) * (360.0f / 4294967296.0f); }
    void ApplyClockRange(float fmin, float fmax) noexcept;
    void ApplyManualRange(const ProcessContext& context) noexcept;
    void RunLine(uint32_t c, const float* in, float* wet, uint32_t n) noexcept;

    uint32_t cellCount_;
    uint32_t randomState_;
    float sampleRate_ = 44100.0f;
    uint32_t blockSize_ = 0;
    Line lines_[2];
    bbd::FirstOrder hp1_, lp1_, hp2_, lp2_;
    bbd::AllPole<4> aa4_;
    bbd::AllPole<5> rec5_;
    // Noise band-pass biquad, transposed direct form II.
    float nb0_ = 0.0f, nb2_ = 0.0f, na1_ = 0.0f, na2_ = 0.0f;
    float ns_[2][2] = {};

    int32_t mode_ = -1;
    float lfoRate_ = 0.5f;
    float outputGain_ = 1.0f;
    float noiseGain_ = 0.0f;
    float noiseScale_ = 0.0f;
    float distA_ = 0.0f;
    float distB_ = 0.0f;
    bool nonlinear_ = false;
    float minPeriod_ = 0.0f;
    float periodRange_ = 0.0f;
    bool depthModulated_ = true;
    bool gainsValid_ = false;
    bool holdSweep_ = false;
    float heldValue_ = 0.0f;
    bool plainReadout_ = false;

    SmootherInterpLPF wetMix_{0.01, 1, 1};
    AlignedFloatVector scratch_;  // LFO left, right, wet left, right, wet gain, dry gain
    uint32_t padded_ = 0;
};

}  // namespace Quillon::dsp
