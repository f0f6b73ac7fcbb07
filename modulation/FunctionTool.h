#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"
#include "modulation/FunctionHelper.h"

namespace Quillon::dsp {

// Response curve: maps a controller value in 0..1 (velocity, aftertouch, mod
// wheel, keyboard position, MPE brightness) to a source value through an N-point
// breakpoint curve (FunctionHelper; the last active point always at X = 1).
// Passive: no channels and no per-voice state; the owner calls UpdatePoints
// after parameters changed (UpdateParameters does it) and then Evaluate as often
// as needed.
//
// The records start as the parameter space defines them: all points at 0,
// "LastActivePointIndex" 2, "Scale" 1 and every tension at its knob minimum
// (-1000). A curve nobody has set therefore reads 0 for every input; presets set
// all of a curve's records.
//
// Audio thread: UpdateParameters, Process and Evaluate neither allocate, lock
// nor throw. The two feedback records are written as plain values by every
// evaluation, without marking them changed.
template <uint32_t N, bool RandomOffsets = false>
class FunctionTool final : public UnitModule,
                           public FunctionHelper<N, FunctionTool<N, RandomOffsets>, 0, RandomOffsets> {
    using Helper = FunctionHelper<N, FunctionTool<N, RandomOffsets>, 0, RandomOffsets>;
    friend Helper;

public:
    explicit FunctionTool(const std::string& name) : UnitModule(name, 0, 0, Helper::MakeParameters()) {}

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override {
        return AnyParameterChanged() ? Helper::UpdatePoints() : true;
    }
    bool Process(const ProcessContext&) override { return true; }

    // Feedback write of the breakpoint curve: plain value, not marked changed.
    void WriteFeedback(uint32_t id, float plain) noexcept { params[id].StorePlain(plain); }
};

}  // namespace Quillon::dsp
