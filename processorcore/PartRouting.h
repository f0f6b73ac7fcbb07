#pragma once
#include <array>
#include <cstdint>

#include "processorcore/VoiceHooksInterfaces.h"

namespace Quillon::Processor {

// A part as a layer slot holds it: its voice interface, its per-voice input
// table (channel pointers) and the table's length in entries. All zero for an
// empty slot.
struct PartReference {
    ILayerPart* part = nullptr;
    const float* const* inputs = nullptr;
    uint32_t numInputs = 0;

    bool operator==(const PartReference&) const = default;
};

// The placement of the four parts (0 MultiSample1, 1 MultiSample2, 2 Synth1,
// 3 Synth2) in the four layer slots (layer A slot 1, layer A slot 2, layer B
// slot 1, layer B slot 2), and the modulation-matrix switches that make the
// layer sources follow their parts.
//
// A routing is four part numbers forming a permutation of 0..3; anything else
// is refused and changes nothing. Applying one first empties every slot whose
// part changes and only then fills them, so a part never sits in two slots at
// once.
//
// The slots are the layers' own (each layer's LayerSlots); the routing keeps
// the bytes and the four part references.
//
// Not thread-safe: the processor places a routing on the tree's thread (its
// drain takes the host's routing from a mailbox); the layers read the slots
// during blocks.
class PartRouting {
public:
    static constexpr uint32_t kNumParts = 4;
    static constexpr uint32_t kNumLayers = 2;
    static constexpr uint32_t kSlotsPerLayer = 2;
    static constexpr uint8_t kNoPart = 255;
    using Routing = std::array<uint8_t, kNumParts>;
    using LayerSlots = std::array<PartReference, kSlotsPerLayer>;
    static constexpr Routing kDefaultRouting = {0, 1, 2, 3};

    // Modulation sources that follow the layer a part sits in.
    static constexpr uint32_t kLayerASource = 28;
    static constexpr uint32_t kLayerBSource = 29;
    static constexpr uint32_t kMatrixSources = 30;
    // Matrix parameter of the activation of entry (destination, source).
    static constexpr uint32_t kFirstActivation = 5160;
    // Per part: its first layer-source destination t (switched are t, t+1, t+2,
    // t+4) and its amplifier destinations u (switched is u+1).
    static constexpr std::array<uint32_t, kNumParts> kFirstLayerDestination = {99, 105, 87, 93};
    static constexpr std::array<uint32_t, kNumParts> kAmplifierDestination = {13, 21, 29, 37};
    static constexpr uint32_t kSwitchedDestinations = 5;

    // The destinations whose layer sources follow part p, in switching order.
    static constexpr std::array<uint32_t, kSwitchedDestinations> SwitchedDestinations(uint32_t p) {
        const uint32_t t = kFirstLayerDestination[p];
        return {t, t + 1, t + 2, t + 4, kAmplifierDestination[p] + 1};
    }

    // Where the matrix switches go: SetParameter(matrix index, value).
    class IMatrix {
    public:
        virtual void SetMatrixParameter(uint32_t index, float value) = 0;

    protected:
        ~IMatrix() = default;
    };

    // parts: the four part references; layers: the slots of layer A and of
    // layer B. Starts with "no part" stored for every slot; the owner then
    // applies kDefaultRouting (both multi-sample parts in layer A, both synth
    // parts in layer B).
    PartRouting(const std::array<PartReference, kNumParts>& parts, const std::array<LayerSlots*, kNumLayers>& layers);

    static bool IsValid(const uint8_t routing[kNumParts]) noexcept;

    // Places a routing in the slots: false (nothing changed) unless the bytes
    // are a permutation of 0..3; otherwise the changed slots are emptied, then
    // filled, and the bytes stored. The matrix switches are the caller's.
    bool Place(const uint8_t routing[kNumParts]) noexcept;

    // The matrix switches of one layer's source for the layer's two parts:
    // for each destination of each part, source `source` on, then the other
    // layer's source off.
    static void UpdateLayerSourceActivations(IMatrix& matrix, uint32_t source, const uint8_t parts[2]);

    const Routing& GetRouting() const noexcept { return routing_; }
    const PartReference& GetSlot(uint32_t layer, uint32_t slot) const noexcept { return (*layers_[layer])[slot]; }
    const PartReference& GetPartReference(uint32_t part) const noexcept { return parts_[part]; }

private:
    void SetSlot(uint32_t index, const PartReference& part) noexcept {
        (*layers_[index / kSlotsPerLayer])[index % kSlotsPerLayer] = part;
    }

    std::array<PartReference, kNumParts> parts_;
    std::array<LayerSlots*, kNumLayers> layers_;
    Routing routing_ = {kNoPart, kNoPart, kNoPart, kNoPart};
};

}  // namespace Quillon::Processor
