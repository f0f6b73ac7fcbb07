#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

#include "dsp/framework/ProcessContext.h"

namespace Quillon::engine {

// Adapter that gives module M only the context's first NIn inputs and first NOut
// outputs; M's remaining outputs (up to the count M declared when it was built)
// receive null pointers (M must skip null outputs). Everything but
// UpdateParameters and Process is M's own; the owner may lower the declared
// counts to NIn and NOut after construction. The channel lists are built on the
// stack: no allocation.
template <class M, uint32_t NIn, uint32_t NOut>
class IOSubset : public M {
public:
    using M::M;
    // Largest output count of a wrapped module.
    static constexpr uint32_t kMaxOutputs = 32;

    bool UpdateParameters(const dsp::ProcessContext& context) override {
        std::array<float*, kMaxOutputs> outs;
        return M::UpdateParameters(Narrow(context, outs));
    }
    bool Process(const dsp::ProcessContext& context) override {
        std::array<float*, kMaxOutputs> outs;
        return M::Process(Narrow(context, outs));
    }

private:
    dsp::ProcessContext Narrow(const dsp::ProcessContext& c, std::array<float*, kMaxOutputs>& outs) const {
        dsp::ProcessContext sub = c;
        sub.numInputs = std::min(NIn, c.numInputs);
        const uint32_t total = std::min(std::max(wrappedOutputs_, this->numOutputs), kMaxOutputs);
        const uint32_t given = std::min({NOut, c.numOutputs, total});
        for (uint32_t i = 0; i < total; ++i)
            outs[i] = i < given ? c.outputs[i] : nullptr;
        sub.outputs = outs.data();
        sub.numOutputs = total;
        return sub;
    }

    // M's own output count, as its constructor declared it.
    uint32_t wrappedOutputs_ = this->numOutputs;
};

// Adapter that hides inputs of module M: M sees the context's inputs without
// the listed positions, the others in their order. Everything but
// UpdateParameters and Process is M's own (its input count is whatever the
// owner sets). The input list is built on the stack: no allocation.
template <class M, uint32_t... Indices>
class IgnoreInputs : public M {
public:
    using M::M;
    // Largest context input count handled; inputs past it are not passed on.
    static constexpr uint32_t kMaxInputs = 256;

    bool UpdateParameters(const dsp::ProcessContext& context) override {
        std::array<const float*, kMaxInputs> ins;
        return M::UpdateParameters(Filter(context, ins));
    }
    bool Process(const dsp::ProcessContext& context) override {
        std::array<const float*, kMaxInputs> ins;
        return M::Process(Filter(context, ins));
    }

private:
    static constexpr bool IsIgnored(uint32_t i) noexcept { return ((i == Indices) || ...); }
    static dsp::ProcessContext Filter(const dsp::ProcessContext& c, std::array<const float*, kMaxInputs>& ins) {
        dsp::ProcessContext sub = c;
        uint32_t n = 0;
        for (uint32_t i = 0; i < c.numInputs && n < kMaxInputs; ++i)
            if (!IsIgnored(i))
                ins[n++] = c.inputs[i];
        sub.inputs = ins.data();
        sub.numInputs = n;
        return sub;
    }
};

}  // namespace Quillon::engine
