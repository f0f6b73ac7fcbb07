#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/master/DattorroCore.h"

namespace Quillon::dsp {

// The plate reverb: the stereo input band-limited by a first-order low-pass
// ("LPBandWith", bilinear with pre-warping) and high-pass ("HPBandWith"),
// folded to mono, run through the plate tank (DattorroCore), and the tank's
// stereo tail mixed with the untouched input:
//   out = G * (0.268010169 * sin(theta) * (own tail + M * other tail) + cos(theta) * dry)
// with the equal-power wet angle theta = "Wet" * pi/2, M = 1 - 2 * "MSMix"
// (0.5 keeps the tank's stereo image, 0 folds the tail to mono) and G the
// "OutputGain". 0.268010169 scales the tank's seven-tap sums to about the
// input's level. The output replaces the input (not a send): the gain applies
// to the dry part too.
//
// Flat ids: 0..12 the core's records ("Predelay" .. "Freeze"; the core's
// "InterpType" has no id), 13..17 the own records below. Its owners (the
// master reverb selector, an insert slot) redefine ranges after construction.
//
// Inputs (11): 0, 1 audio; 2 modulation of "Wet", 3 of "LPBandWith", 4 of
// "HPBandWith"; 5..9 the core's inputs 1..5; 10 modulation of "MSMix". Absent
// or null inputs count as unmodulated (an absent audio input as silence).
// Outputs: 2.
//
// "Wet" and "MSMix" glide per sample; "OutputGain" glides block by block
// (a 2 ms low-pass stepped by each block's frames). The cut-offs are read once
// per block. Audio thread: no allocation, lock or throw.
class Reverb final : public ModuleContainer<DattorroCore> {
public:
    enum Param : uint32_t {
        kLPBandWith = DattorroCore::kNumIds,  // 13
        kHPBandWith,
        kWet,
        kOutputGain,
        kMSMix,
        kNumParams,  // 18
    };
    enum Input : uint32_t {
        kLeft,
        kRight,
        kWetMod,
        kLowPassMod,
        kHighPassMod,
        kFirstCoreMod,  // 5..9: the core's inputs 1..5
        kMSMixMod = kFirstCoreMod + 5,
        kNumReverbInputs,
    };
    // Scale of the tank's tap sums in the wet signal.
    static constexpr float kTailScale = 0.268010169f;

    explicit Reverb(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    DattorroCore& Core() noexcept { return Child<0>(); }
    // Linear output gain in force.
    float GetLinearGain() const noexcept { return gain_; }
    // Input filter cut-offs in force (Hz).
    float GetLowPassCutoff() const noexcept { return lowPassHz_; }
    float GetHighPassCutoff() const noexcept { return highPassHz_; }

private:
    ModuleParam& Own(Param p) noexcept { return OwnParam(p - kLPBandWith); }
    bool OwnChanged(Param p) const noexcept { return IsOwnParameterChanged(p - kLPBandWith); }
    void ComputeLowPass() noexcept;
    void ComputeHighPass() noexcept;

    struct FirstOrder {
        float b0 = 0.0f, b1 = 0.0f, a1 = 0.0f;
        float state[2] = {};
        float Tick(float x, uint32_t ch) noexcept {
            const float y = b0 * x + state[ch];
            state[ch] = b1 * x - a1 * y;
            return y;
        }
    };
    FirstOrder lowPass_;
    FirstOrder highPass_;
    float lowPassHz_ = 0.0f;
    float highPassHz_ = 0.0f;
    bool lowPassModulated_ = true;  // modulation of the cut-off was present in the last block
    bool highPassModulated_ = true;
    float rate_ = 29761.0f;
    uint32_t blockSize_ = 0;

    SmootherInterpLPF wetSmoother_{0.002, 1, 1};
    SmootherInterpLPF crossMixSmoother_{0.002, 1, 1};
    SmootherLPF gainSmoother_{0.002, 1};
    float gain_ = 1.0f;

    // Block slices: wet angle, mono core input, filtered left and right, core
    // outputs, cross-mix, and silence for an absent audio input.
    AlignedFloatVector work_;
    float* wetAngle_ = nullptr;
    float* mono_ = nullptr;
    float* filtered_[2] = {};
    float* coreOut_[2] = {};
    float* crossMix_ = nullptr;
    float* silence_ = nullptr;
};

}  // namespace Quillon::dsp
