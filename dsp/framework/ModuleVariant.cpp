/*
 * Builds the own-parameter records that the ModuleVariant constructors hand to their container
 * base.
 */
#include "dsp/framework/ModuleVariant.h"

#include <utility>
#include <vector>

namespace Quillon::engine::detail {

dsp::ModuleParamSet MakeVariantOwnParams(uint32_t numAlternatives) {
    std::vector<dsp::ModuleParam> p;
    // The order of these appends must match the VariantParam enum, whose values index the records.
    p.emplace_back("ModuleType", numAlternatives, 0.0f, 1.0f);
    p.emplace_back("Bypass", 2u, 0.0f, 1.0f);
    p.emplace_back("CopyOnBypass", 2u, 0.0f, 1.0f);
    p.emplace_back("CrossfadeOnBypass", 2u, 0.0f, 1.0f);
    p.emplace_back("FadeOnModuleChange", 2u, 0.0f, 1.0f);
    return dsp::ModuleParamSet(std::move(p));
}

}  // namespace Quillon::engine::detail
