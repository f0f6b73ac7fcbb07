#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "dsp/framework/Generator.h"
#include "dsp/framework/ModuleContainer.h"

namespace Quillon::Processor {

// A control-rate generator with an output amount: the child generator (built
// with an empty name, so its parameter names carry no prefix) runs on the first
// T::numInputs inputs and computes one value per block ("ControlRate" on); the
// first sample of output 0 is then multiplied by "Amp" (0 by default), read with
// the input after the child's as its modulation. Only that sample is scaled:
// consumers of a control-rate source read sample 0.
//
// Ids 0 .. T's count - 1 are the child's, the next one is "Amp". The child is
// run through the block protocol; nothing allocates on the audio thread.
template <class T>
class WithAmp final : public dsp::ModuleContainer<T> {
    using Base = dsp::ModuleContainer<T>;

public:
    // name: the module name; args: the child's arguments after its name.
    template <class... Args>
    explicit WithAmp(const std::string& name, Args&&... args)
        : Base(name, 0, 1, dsp::ModuleParamSet({dsp::ModuleParam("Amp")}),
               dsp::ChildArgs(std::string(), std::forward<Args>(args)...)) {
        T& child = Generator();
        this->numInputs = child.numInputs + 1;
        child.SetParameter(dsp::IGenerator::kControlRate, 1.0f);
    }

    T& Generator() noexcept { return this->template Child<0>(); }
    // Id of "Amp" and the index of its modulation input.
    uint32_t AmpId() const noexcept { return this->FirstOwnId(); }
    uint32_t AmpInput() const noexcept { return this->template Child<0>().numInputs; }

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }

    bool Process(const dsp::ProcessContext& context) override {
        T& child = Generator();
        dsp::ProcessContext sub = context;
        sub.numInputs = std::min(context.numInputs, child.numInputs);
        this->template RunChild<0>(sub);
        if (context.numOutputs > 0 && context.outputs[0] && context.numFrames > 0)
            context.outputs[0][0] *= this->OwnParam(0).GetModulatedValue(context, AmpInput());
        return true;
    }
};

}  // namespace Quillon::Processor
