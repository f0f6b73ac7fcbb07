#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/insert/DistoVariant.h"
#include "voice/MultiModeFilter.h"

namespace Quillon::Processor {

// Names the filter mode set of the insert distortion (low-, high- and
// band-pass of one to three stages, all-pass and notch); no code of its own.
struct DistoDefaultFilterModes {};

template <class Modes>
class DistoContainer;

// The insert distortion "Disto": the distortion selector (ids 0..43) and a
// multimode filter (44..55) with own records 56..63. Each block the input is
// multiplied by the "__InGainCompensated" gain g; the filter runs before or
// after the selector ("Filter_Routing"), or not at all ("Filter_OnOff"), with
// a mode from "Filter_Type" and "Filter_Slope"; "Filter_DarkOn" runs a 6 kHz
// low-pass (biquad, Q 1) on the result, which is then mixed with the gained
// input by the smoothed "DryWet" and divided by g, so the dry part leaves at
// exactly the input level.
// "DryWet" glides by a one-block ramp and a low-pass settling within 50 ms
// (overdrive and wavefolder types), 2 ms (waveshaper) or 5 ms (the others).
//
// Inputs (8): 0, 1 audio; 2 "DryWet" modulation; 3 drive, 4 tone, 5 output
// level modulation (to the selector); 6, 7 the filter's cutoff and resonance
// modulation. Outputs: 0, 1. Audio thread: no allocation outside DoInit.
template <>
class DistoContainer<DistoDefaultFilterModes> final : public dsp::ModuleContainer<DistoVariant, dsp::MultiModeFilter> {
public:
    enum Param : uint32_t {
        kDryWet = 56,
        kType,
        kFilterRouting,
        kFilterOnOff,
        kFilterType,
        kFilterSlope,
        kFilterDarkOn,
        kInGainCompensated,
        kNumParams
    };
    static constexpr uint32_t kNumInputs = 8;
    static constexpr uint32_t kDarkFrequency = 6000;

    DistoContainer(const std::string& name, const std::string& selectorName, const std::string& filterName,
                   bool linkOutputGain);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    DistoVariant& Selector() noexcept { return Child<0>(); }
    dsp::MultiModeFilter& Filter() noexcept { return Child<1>(); }
    float GetInputGain() const noexcept { return gain_; }
    double GetDryWetTime() const noexcept { return dryWetTime_; }

private:
    float Own(uint32_t id) noexcept { return GetOwnParameterValue(id - FirstOwnId()); }
    float OwnNormalised(uint32_t id) noexcept { return OwnParam(id - FirstOwnId()).GetNormalizedValue(); }
    bool OwnChanged(uint32_t id) const noexcept { return IsOwnParameterChanged(id - FirstOwnId()); }

    bool filterFirst_ = true, filterOn_ = false, dark_ = false;
    float gain_ = 1.0f, inverseGain_ = 1.0f;
    // Dark low-pass: b0, b1, b2, a1, a2 and two states per channel.
    float b0_ = 1.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;
    float darkState_[2][2] = {};
    double dryWetTime_ = 0.005;
    float rate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    dsp::SmootherInterpLPF dryWet_{0.005, 1, 1};
    dsp::AlignedFloatVector storage_;
    float* between_[2] = {nullptr, nullptr};  // filter or selector output inside the chain
    float* wet_ = nullptr;                    // wet share per frame
    float* gained_[2] = {nullptr, nullptr};   // g x input
};

}  // namespace Quillon::Processor
