#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor {

// Pan mixer of one voice: places a layer's two parts in the stereo field and
// sums them. Each part arrives as left/right plus a per-sample gain; its pan
// (modulated per block, then smoothed per sample by a 2 ms one-pole) follows a
// linear law with a factor 2:
//   left  = 2 (g1 L1 (1 - p1) + g2 L2 (1 - p2))
//   right = 2 (g1 R1 p1 + g2 R2 p2)
// so the centre passes at unity and a side gets +6 dB. A stereo part is
// balanced (its left channel only reaches the left output); a mono part feeds
// its left channel to both sides (R = L). With "PanLink" part 2 follows part
// 1's modulated pan.
//
// Channels: inputs 0, 1 part 1; 2, 3 part 2; 4, 5 the parts' gains; 6, 7 the
// pan modulations (first sample, added to the normalised pan when marked).
// Outputs 0, 1. A part whose left channel or gain is absent is silent; a
// stereo part without its right channel uses its left one.
//
// The parameters start at 0: a pan mixer that never receives values places
// both parts hard left at twice their level. Pan buffers are sized in DoInit;
// UpdateParameters and Process never allocate, lock or throw.
class PanMixer : public dsp::UnitModule {
public:
    enum Param : uint32_t {
        kPart1Pan,     // 0 left, 0.5 centre, 1 right (0)
        kPart2Pan,     // (0)
        kPanLink,      // 1: part 2 takes part 1's pan (0)
        kPart1Stereo,  // 1: part 1 is stereo, else its left channel feeds both sides (0)
        kPart2Stereo,  // (0)
        kNumParams
    };
    enum Input : uint32_t {
        kInPart1Left,
        kInPart1Right,
        kInPart2Left,
        kInPart2Right,
        kInPart1Gain,
        kInPart2Gain,
        kInPart1PanModulation,
        kInPart2PanModulation,
        kNumInputs
    };
    static constexpr double kSmoothingSeconds = 0.01;  // time constant 2 ms

    PanMixer();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // True when a part is stereo or a smoothed pan is off centre (also while
    // still gliding back to it): the layer then runs the voice filter in stereo.
    bool IsStereoOutput() noexcept;
    float GetSmoothedPan(uint32_t part) const noexcept { return float(pan_[part].GetCurrent()); }

private:
    dsp::SmootherLPF pan_[2] = {dsp::SmootherLPF(kSmoothingSeconds, 1), dsp::SmootherLPF(kSmoothingSeconds, 1)};
    float* panBuffer_[2] = {nullptr, nullptr};
    float* silence_ = nullptr;
    bool stereo_[2] = {false, false};
    uint32_t capacity_ = 0;
    dsp::AlignedFloatVector buffers_;
};

// The layer's sixteen pan mixers, one per voice (the layer names the cloner
// "Filter"): 128 inputs, 32 outputs, five parameters shared by every copy.
using PanMixers = engine::ModuleCloner<PanMixer, 16, engine::ClonerMode::PolyOnly, 0>;

}  // namespace Quillon::Processor
