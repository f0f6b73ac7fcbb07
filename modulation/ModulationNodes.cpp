#include "modulation/ModulationNodes.h"

namespace Quillon::Processor {

int32_t GetModuleFromModSrc(uint32_t source) noexcept {
    return source >= 5 && source <= 24 ? int32_t(source) : kNoModulationNode;
}

int32_t GetModuleFromModDest(uint32_t destination) noexcept {
    // Destinations 0..7 modulate the macro controls, whose nodes are their
    // sources: Colour 18, Time 19, Morph 17, Movement 20, FXA 21, FXB 22,
    // Delay 23, Reverb 24.
    static constexpr int32_t kMacroNodes[8] = {18, 19, 17, 20, 21, 22, 23, 24};
    // The modulators' own destinations, as {first, last, node}.
    struct Range {
        uint32_t first, last;
        int32_t node;
    };
    static constexpr Range kRanges[] = {
        {69, 71, 5},  {72, 74, 6},  {75, 78, 7},   {79, 82, 8},    {83, 84, 9},    {85, 86, 10},
        {87, 92, 11}, {93, 98, 12}, {99, 104, 13}, {105, 110, 14}, {111, 116, 15}, {117, 122, 16},
    };
    if (destination < 8)
        return kMacroNodes[destination];
    for (const Range& r : kRanges)
        if (destination >= r.first && destination <= r.last)
            return r.node;
    return kNoModulationNode;
}

}  // namespace Quillon::Processor
