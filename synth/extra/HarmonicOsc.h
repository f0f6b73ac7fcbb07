#pragma once
#include <cstdint>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// STAND-IN for the additive harmonic oscillator until its own work lands: the
// real module's surface (module "HarmonicOsc", 32 inputs, 3 outputs, its 55
// parameters with their names, kinds, ranges and construction values, in id
// order) and silence on every output. Its audio output is always stereo.
class HarmonicOsc final : public UnitModule {
public:
    enum Param : uint32_t {
        kHarmNb = 0,
        kOddEven = 5,
        kFormSection = 6,
        kFormAB = 8,
        kFM = 14,
        kClusterSelect = 16,
        kClusterWindow = 17,
        kFreq = 43,
        kCoarse = 44,
        kFine = 45,
        kScale = 47,
        kKeyTrack = 48,
        kMasterTuneFactor = 49,
        kEnableEffect = 53,
        kConfModOscOutOn = 54,
        kNumParams = 55,
    };
    // Modulation inputs the synth part feeds (of 32).
    enum Input : uint32_t {
        kHarmNbIn = 0,
        kOddEvenIn = 3,
        kFormSectionIn = 4,
        kFormABIn = 6,
        kFMIn = 8,
        kCoarseIn = 29,
        kFineIn = 30,
    };
    static constexpr uint32_t kNumInputs = 32;
    static constexpr uint32_t kNumOutputs = 3;

    HarmonicOsc();

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    // Silence on every output the context carries.
    bool Process(const ProcessContext& context) override;
};

}  // namespace Quillon::dsp
