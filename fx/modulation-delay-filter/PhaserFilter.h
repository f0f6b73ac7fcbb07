#pragma once
#include <cstdint>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Stand-in for the phaser offered as a voice-filter model, until the phaser
// family lands: it has the real model's name, records (ids, names, kinds,
// ranges, constructor defaults), inputs and outputs, and passes its input
// through unchanged (left only with "Stereo" off, as the real model writes).
// Nothing of the all-pass chain, its feedback or its level compensation is
// built yet. DoInit allocates nothing; the block path allocates nothing.
//
// Channels: inputs 0, 1 audio; 2..4 modulation of "Freq", "Feedback",
// "FMAmount"; 5 frequency-modulation source. Outputs 0, 1.
class PhaserFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kFreq,      // Hz, exponential 20..20000, 5000 after construction
        kFeedback,  // 0..0.99
        kNPoles,    // 2..12 stages by 2
        kStereo,    // 1: both channels
        kFMAmount,  // 1: ten octaves per unit of the FM source
        kNumParams
    };
    enum Input : uint32_t {
        kFreqInput = 2,
        kFeedbackInput = 3,
        kFMAmountInput = 4,
        kFMSourceInput = 5,
        kNumInputs = 6
    };

    PhaserFilter();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

private:
    bool stereo_ = false;
};

}  // namespace Quillon::dsp
