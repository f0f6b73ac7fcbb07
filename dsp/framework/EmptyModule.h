#pragma once
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::engine {

// Stereo pass-through: inputs 0 and 1 copied to outputs 0 and 1. The "no
// effect" alternative of effect variants. Its one record, "Dummy" (0..1), is
// never read: it gives the alternative a name in the parameter space.
class EmptyModule final : public dsp::UnitModule {
public:
    explicit EmptyModule(const std::string& name = std::string()) : UnitModule(name, 2, 2, {dsp::ModuleParam("Dummy")}) {}

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override;

    // Copies the context's inputs 0 and 1 to its outputs 0 and 1 (a null input
    // gives silence, a null output is skipped): the pass-through of every
    // module that stands for an effect without processing.
    static void CopyStereo(const dsp::ProcessContext& context) noexcept;
};

}  // namespace Quillon::engine
