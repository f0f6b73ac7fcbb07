/*
 * Classifies byte-valued parameters purely by name and gives their default and accepted shapes.
 * File paths are tested first, so what remains of TakesBytes is the routing.
 */
#include "tools/hostcommon/ParameterKinds.h"

namespace Quillon::tzhost {

bool IsFilePathParameter(const std::string& name) { return name.find("FilePath") != std::string::npos; }

bool TakesBytes(const std::string& name) { return IsFilePathParameter(name) || name == "LayerPartsRouting"; }

std::string DefaultByteValue(const std::string& name) {
    if (IsFilePathParameter(name) || !TakesBytes(name))
        return {};
    std::string routing(kRoutedParts, '\0');
    for (uint32_t part = 0; part < kRoutedParts; ++part)
        routing[part] = char(part);
    return routing;
}

bool FitsByteParameter(const std::string& name, const std::string& bytes) {
    if (IsFilePathParameter(name))
        return bytes.size() <= kMaxPathBytes && bytes.find('\0') == std::string::npos;
    if (!TakesBytes(name) || bytes.size() != kRoutedParts)
        return false;
    uint32_t seen = 0;
    for (const char c : bytes) {
        // The unsigned cast turns a negative char into a value above the range, so the shift count
        // stays below kRoutedParts.
        const auto part = uint8_t(c);
        // Each part sets one bit: for 0, 1, 1, 3 the mask goes 1, 3, and the second 1 finds its
        // bit set.
        if (part >= kRoutedParts || (seen & (1u << part)))
            return false;
        // With exactly kRoutedParts bytes, all in range and none repeated, every part must be
        // present.
        seen |= 1u << part;
    }
    return true;
}

}  // namespace Quillon::tzhost
