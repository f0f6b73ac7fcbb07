#pragma once
#include <cstdint>

#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor {

// STAND-IN for the voice filter until it lands: its surface towards the layer
// without the filter. Module name "Filter", 31 inputs, 2 outputs, 68 ids with
// the real names (six models' records 0..50, the model switch's own records
// 51..55, the front records 56..64, "Volume" 65, "EnvelopeAmount" 66,
// "IsStereo" 67); the records the layer reads and writes have their real
// kinds. It passes its audio through (inputs 0 and 1 to outputs 0 and 1),
// unfiltered, at the gain of its "Volume" (dB; exactly -70, the value it
// starts with, is silence), unsmoothed.
class VoiceFilterStandIn final : public dsp::UnitModule {
public:
    enum Param : uint32_t {
        kCombGain = 33,
        kCombKbdAmount = 35,
        kCombDampingFreq = 36,
        kCombAllPassFreq = 37,
        kPhaserFeedback = 41,
        kFormantVowel = 46,
        kFormantQ = 47,
        kModuleType = 51,
        kFadeOnModuleChange = 55,
        kCutoff = 56,
        kResonance = 57,
        kSurgeonWidth = 61,
        kCombFreq = 62,
        kFormantFreqShift = 63,
        kVolume = 65,
        kEnvelopeAmount = 66,
        kIsStereo = 67,
        kNumParameters = 68,
    };
    static constexpr uint32_t kNumInputs = 31;
    static constexpr uint32_t kFilterEnvelopeInput = 27;
    static constexpr float kMinDb = -70.0f;  // "Volume" at this: silence

    VoiceFilterStandIn();

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override;
    bool Process(const dsp::ProcessContext& context) override;

    // The model that runs: "ModuleType" (no fades in the stand-in).
    uint32_t GetRunningModel() noexcept { return uint32_t(GetParameterValue(kModuleType)); }

private:
    float gain_ = 0.0f;
};

}  // namespace Quillon::Processor
