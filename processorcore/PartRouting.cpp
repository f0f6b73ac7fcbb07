/*
 * Moves part references between layer slots by comparing a requested routing with the stored one;
 * the matrix switches are a separate, stateless step.
 */
#include "processorcore/PartRouting.h"

namespace Quillon::Processor {

PartRouting::PartRouting(const std::array<PartReference, kNumParts>& parts,
                         const std::array<LayerSlots*, kNumLayers>& layers)
    : parts_(parts), layers_(layers) {}

bool PartRouting::IsValid(const uint8_t routing[kNumParts]) noexcept {
    if (routing == nullptr)
        return false;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < kNumParts; ++i) {
        // Bit n of seen marks part n as used: {0, 1, 1, 3} fails at the third byte, where seen is
        // already 3.
        if (routing[i] >= kNumParts || (seen & (1u << routing[i])) != 0)
            return false;
        seen |= 1u << routing[i];
    }
    return true;
}

bool PartRouting::Place(const uint8_t routing[kNumParts]) noexcept {
    if (!IsValid(routing))
        return false;
    for (uint32_t i = 0; i < kNumParts; ++i)
        if (routing_[i] != routing[i])
            SetSlot(i, PartReference{});
    // routing_ still holds the old bytes here, so this pass finds exactly the slots just emptied.
    for (uint32_t i = 0; i < kNumParts; ++i) {
        if (routing_[i] == routing[i])
            continue;
        SetSlot(i, parts_[routing[i]]);
        routing_[i] = routing[i];
    }
    return true;
}

void PartRouting::UpdateLayerSourceActivations(IMatrix& matrix, uint32_t source, const uint8_t parts[2]) {
    const uint32_t other = source == kLayerASource ? kLayerBSource : kLayerASource;
    for (uint32_t k = 0; k < kSlotsPerLayer; ++k) {
        // Skips kNoPart (255), which would index past the destination tables.
        if (parts[k] >= kNumParts)
            continue;
        for (const uint32_t d : SwitchedDestinations(parts[k])) {
            // Part 0's first destination 99 with source 28 gives 5160 + 30 * 99 + 28 = 8158.
            matrix.SetMatrixParameter(kFirstActivation + kMatrixSources * d + source, 1.0f);
            matrix.SetMatrixParameter(kFirstActivation + kMatrixSources * d + other, 0.0f);
        }
    }
}

}  // namespace Quillon::Processor
