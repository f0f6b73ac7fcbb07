#pragma once
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::engine {

// Stereo pass-through without parameters: inputs 0 and 1 copied to outputs 0
// and 1. The "no effect" alternative of effect variants.
class EmptyModule final : public dsp::UnitModule {
public:
    explicit EmptyModule(const std::string& name = std::string()) : UnitModule(name, 2, 2, {}) {}

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext& context) override;
};

}  // namespace Quillon::engine
