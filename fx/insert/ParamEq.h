#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// One equaliser band: a state-variable filter (trapezoidal integrators) whose
// output is a weighted sum of its high-pass, band-pass and low-pass outputs:
//   hp = (x - (2R + g) s1 - s2) n,  bp = s1 + g hp,  lp = s2 + g bp,
//   y  = cH hp + cB bp + cL lp,     n = 1 / (1 + 2R g + g^2),
// with g = tan(pi f) s. The mode picks the weights (A: square root of the
// linear gain, q = 1/Q):
//   low-pass    s 1      R q/2      cL 1   cB 0    cH 0
//   band-pass   s 1      R q/2      cL 0   cB 1    cH 0   (peak Q)
//   high-pass   s 1      R q/2      cL 0   cB 0    cH 1
//   low shelf   s 1/vA   R q/2      cL A^2 cB A q  cH 1
//   bell        s 1      R q/(2A)   cL 1   cB A q  cH 1
//   high shelf  s vA     R q/2      cL 1   cB A q  cH A^2
// New coefficients ramp linearly across one block (the normaliser follows
// sample by sample from the ramped R and g); after a mode change, a reset or
// an explicit snap they jump. Buffers are sized in Allocate; the block path
// allocates nothing.
class EqBand {
public:
    enum Mode : uint32_t { kLowPass, kBandPass, kHighPass, kLowShelf, kBell, kHighShelf, kNumModes };
    enum Coefficient : uint32_t { kR, kG, kN, kCL, kCB, kCH, kNumCoefficients };

    // Per-sample buffers for blocks of up to blockSize frames.
    void Allocate(uint32_t blockSize);
    // Clears the filter state; the next coefficients jump.
    void ClearState() noexcept;
    // Takes the band's mode, A, f (cutoff / sample rate) and q for this block.
    void SetParameters(uint32_t mode, float a, float f, float q) noexcept;
    // Writes this block's per-sample coefficients (ramps or constants).
    void FillCoefficients() noexcept;
    // Filters n frames of one channel (0 or 1); in may equal out.
    void Process(const float* in, float* out, uint32_t n, uint32_t channel) noexcept;

    float GetTarget(Coefficient c) const noexcept { return c == kN ? normTarget_ : ramps_[Ramped(c)].target; }
    const float* GetBuffer(Coefficient c) const noexcept { return buffers_[c]; }

private:
    // R, g, cL, cB, cH (the normaliser is derived from R and g).
    static constexpr uint32_t kRamped = 5;
    void Snap() noexcept;
    static constexpr uint32_t Ramped(Coefficient c) noexcept { return c < kN ? c : c - 1; }
    static constexpr Coefficient kRampedCoefficient[kRamped] = {kR, kG, kCL, kCB, kCH};
    struct Ramp {
        float target = 1.0f;
        float current = 1.0f;
        bool ramping = true;
    };

    uint32_t mode_ = 0;
    float a_ = 0.0f, f_ = 0.0f, q_ = 0.0f;
    bool modeKnown_ = false, aKnown_ = false, fKnown_ = false, qKnown_ = false;
    float w_ = 1.0f;  // tan(pi f)
    float normTarget_ = 1.0f;
    std::array<Ramp, kRamped> ramps_{};
    bool snap_ = true;
    float s1_[2] = {0.0f, 0.0f};
    float s2_[2] = {0.0f, 0.0f};
    uint32_t blockSize_ = 0;
    float inverseBlock_ = 1.0f;
    AlignedFloatVector storage_;
    std::array<float*, kNumCoefficients> buffers_{};
};

// Five-band (Bands-band) equaliser: bands in series, each one EqBand in one of
// six modes, switched on by its "On" record; "Scale" scales every shelf and
// bell gain in dB. 20 inputs: 0, 1 audio; 2 "Scale" modulation; 3..7 the
// cutoffs', 8..12 the gains', 13..17 the Qs' modulation; 18 the FM source
// (its first sample x moves every cutoff by 2^(10 FMAmount x), smoothed over
// 10 ms); 19 "FMAmount" modulation. Modulation is read once per block; gain,
// cutoff and Q glide through one-pole smoothers stepped once per block
// (their times whatever the blocks' lengths) when "SmoothOn" is on. "Stereo" off processes channel 0 and writes it to both
// outputs. With no band on the inputs are copied bit for bit.
template <uint32_t Bands>
class ParamEq : public UnitModule {
public:
    enum Param : uint32_t {
        kStereo,
        kScale,
        kSmoothOn,
        kFMAmount,
        kOn1,
        kMode1 = kOn1 + Bands,
        kGain1 = kMode1 + Bands,
        kCutoff1 = kGain1 + Bands,
        kQ1 = kCutoff1 + Bands,
        kNumParams = kQ1 + Bands,
    };
    enum Input : uint32_t {
        kInScale = 2,
        kInCutoff1 = 3,
        kInGain1 = kInCutoff1 + Bands,
        kInQ1 = kInGain1 + Bands,
        kInFMSource = kInQ1 + Bands,
        kInFMAmount,
        kNumInputs,
    };
    static constexpr float kMinCutoff = 20.0f;
    static constexpr float kMaxCutoff = 20000.0f;

    explicit ParamEq(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    const EqBand& GetBand(uint32_t b) const noexcept { return bands_[b]; }
    float GetFMMultiplier() const noexcept { return fmMultiplier_; }

private:
    void ResetSmoothers(const ProcessContext& context);
    float GainOf(const ProcessContext& context, uint32_t b) noexcept;
    float CutoffOf(const ProcessContext& context, uint32_t b) noexcept;
    float InverseQOf(const ProcessContext& context, uint32_t b) noexcept;

    bool stereo_ = true;
    bool smoothing_ = true;
    float scale_ = 0.0f;
    float inverseRate_ = 1.0f;
    uint32_t blockSize_ = 0;
    float lowestF_ = 0.0f;
    float highestF_ = 0.5f;
    std::array<bool, Bands> on_{};
    std::array<uint32_t, Bands> mode_{};
    std::array<SmootherLPF, Bands> gainSmoothers_;
    std::array<SmootherLPF, Bands> cutoffSmoothers_;
    std::array<SmootherLPF, Bands> qSmoothers_;
    SmootherLPF fmSmoother_{0.01, 1};
    uint32_t smootherFrames_ = 1;  // the block length the smoothers' steps are set for
    float fmMultiplier_ = 1.0f;
    std::array<EqBand, Bands> bands_{};
};

extern template class ParamEq<5u>;

}  // namespace Quillon::dsp
