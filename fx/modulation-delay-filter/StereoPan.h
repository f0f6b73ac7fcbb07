#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/MultibandSplitter.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

// Auto-panner: a stereo LFO (its right output half a cycle after the left)
// moves the two channel gains in opposite directions, a static pan offset
// shifts the balance, and the band below an adjustable cutoff can stay mono
// and unpanned. Gain laws, with a the depth, l the channel's LFO value and
// p the pan term (-pan for the left channel, +pan for the right):
//   linear: g = 1 + a*l + p                                     (0..2)
//   sine:   g = sin((1 + a*l + p) pi/4) / sin((1 + a + |p|) pi/4)
// "Invert" flips the sign of a*l. The depth is scaled by 1 - |pan| so that
// a + |p| never exceeds 1.
//
// Channels: inputs 0, 1 audio; 2 LFO modulation (handed to the LFO when
// marked live); 3, 4, 5 modulation of "Amount", "Pan", "LoMonoCutoff".
// Outputs 0, 1. The module runs its two children itself; the splitter runs
// only while low-mono is on.
class StereoPan : public ModuleContainer<LFO, MultibandSplitter> {
public:
    // Own parameter ids (after the LFO's 25 and the splitter's 5).
    enum Param : uint32_t { kAmount = 30, kLoMono, kLoMonoCutoff, kPan, kPanMode, kInvert };
    // Flat id of the splitter's crossover, which Process sets from the
    // smoothed "LoMonoCutoff" while low-mono is on.
    static constexpr uint32_t kSplitterCrossover = 25 + MultibandSplitter::kLowMidCrossover;
    static constexpr uint32_t kLfoInput = 2, kAmountInput = 3, kPanInput = 4, kCutoffInput = 5;

    explicit StereoPan(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // The smoothed low-mono cutoff (Hz) the splitter is set to.
    float GetLowMonoCutoff() const noexcept { return float(cutoffSmoother.GetCurrent()); }

private:
    uint32_t OwnIndex(Param p) const noexcept { return uint32_t(p) - FirstOwnId(); }

    AlignedFloatVector lfoLeft, lfoRight, amount, pan;
    AlignedFloatVector bands[6];
    SmootherInterpLPF lfoLeftSmoother{0.05, 1, 1}, lfoRightSmoother{0.05, 1, 1};
    SmootherInterpLPF amountSmoother{0.05, 1, 1}, panSmoother{0.05, 1, 1};
    SmootherLPF cutoffSmoother{0.05, 1};
    uint32_t cutoffFrames_ = 1;  // the block length the cutoff's step is set for
    uint32_t blockSize_ = 0;
    uint8_t lowMono = 0;
    uint8_t invert = 0;
    int32_t law = 0;
};

}  // namespace Quillon::dsp
