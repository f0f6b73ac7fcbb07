// The part routing: placement of the four parts in the layer slots, refusal
// of anything that is not a permutation, and the matrix switches that follow
// the parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processor/Kestrion.h"
#include "processorcore/PartRouting.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using Routing = PartRouting::Routing;
using P = ProcessorParams;

class FakePart final : public ILayerPart {
public:
    void StartVoice(uint32_t, uint8_t, uint8_t, bool) override {}
    void ReleaseVoice(uint32_t) override {}
    void EndVoice(uint32_t) override {}
};

class RecordingMatrix final : public PartRouting::IMatrix {
public:
    void SetMatrixParameter(uint32_t index, float value) override {
        calls.emplace_back(index, value);
        values[index] = value;
    }
    std::vector<std::pair<uint32_t, float>> calls;
    std::map<uint32_t, float> values;
};

struct RoutingRig {
    RoutingRig() : routing(MakeParts(), {&slots[0], &slots[1]}) {}

    std::array<PartReference, 4> MakeParts() {
        std::array<PartReference, 4> refs{};
        for (uint32_t p = 0; p < 4; ++p)
            refs[p] = {&parts[p], inputs[p].data(), p < 2 ? 208u : 1872u};
        return refs;
    }
    // Part number in layer slot i (0..3), or -1 when empty.
    int PartIn(uint32_t i) const {
        const PartReference& r = slots[i / 2][i % 2];
        for (uint32_t p = 0; p < 4; ++p)
            if (r.part == &parts[p]) {
                EXPECT_EQ(r.inputs, inputs[p].data());
                EXPECT_EQ(r.numInputs, p < 2 ? 208u : 1872u);
                return int(p);
            }
        EXPECT_EQ(r, PartReference{}) << "an empty slot is all zero";
        return -1;
    }

    std::array<FakePart, 4> parts;
    std::array<std::array<const float*, 2>, 4> inputs{};
    std::array<PartRouting::LayerSlots, 2> slots{};
    PartRouting routing;
};

// Every permutation of the four parts places part r[i] in slot i, from the
// default placement and from the previous permutation alike.
TEST(PartRouting, EveryPermutationPlacesEachPartOnce) {
    RoutingRig rig;
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(rig.PartIn(i), -1) << "empty until a routing is placed";
    EXPECT_EQ(rig.routing.GetRouting(), (Routing{255, 255, 255, 255}));
    ASSERT_TRUE(rig.routing.Place(PartRouting::kDefaultRouting.data()));

    Routing r = {0, 1, 2, 3};
    int permutations = 0;
    do {
        ++permutations;
        ASSERT_TRUE(rig.routing.Place(r.data()));
        EXPECT_EQ(rig.routing.GetRouting(), r);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(rig.PartIn(i), r[i]) << "slot " << i;
    } while (std::next_permutation(r.begin(), r.end()));
    EXPECT_EQ(permutations, 24);
}

// Bytes that are not a permutation of 0..3 are refused and change nothing.
TEST(PartRouting, RefusesAnythingButAPermutation) {
    const Routing refused[] = {
        {0, 0, 1, 2}, {3, 1, 2, 3}, {0, 1, 2, 4}, {4, 0, 1, 2}, {255, 0, 1, 2}, {1, 1, 1, 1}, {255, 255, 255, 255},
    };
    RoutingRig rig;
    const Routing placed = {3, 0, 2, 1};
    ASSERT_TRUE(rig.routing.Place(placed.data()));
    for (const Routing& r : refused) {
        EXPECT_FALSE(PartRouting::IsValid(r.data()));
        EXPECT_FALSE(rig.routing.Place(r.data())) << int(r[0]) << int(r[1]) << int(r[2]) << int(r[3]);
        EXPECT_EQ(rig.routing.GetRouting(), placed);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(rig.PartIn(i), placed[i]);
    }
    EXPECT_FALSE(PartRouting::IsValid(nullptr));
}

// The layer source follows each part: for each of its five destinations the
// layer's own source on, then the other layer's off.
TEST(PartRouting, LayerSourceActivationsFollowTheParts) {
    const struct {
        uint32_t part;
        std::array<uint32_t, 5> destinations;
    } table[] = {
        {0, {99, 100, 101, 103, 14}},
        {1, {105, 106, 107, 109, 22}},
        {2, {87, 88, 89, 91, 30}},
        {3, {93, 94, 95, 97, 38}},
    };
    for (const auto& row : table) {
        EXPECT_EQ(PartRouting::SwitchedDestinations(row.part), row.destinations);
        for (const uint32_t source : {PartRouting::kLayerASource, PartRouting::kLayerBSource}) {
            RecordingMatrix m;
            const uint8_t parts[2] = {uint8_t(row.part), uint8_t(row.part)};
            PartRouting::UpdateLayerSourceActivations(m, source, parts);
            const uint32_t other = source == 28 ? 29 : 28;
            ASSERT_EQ(m.calls.size(), 20u);
            for (uint32_t k = 0; k < 5; ++k) {
                const uint32_t d = row.destinations[k];
                EXPECT_EQ(m.calls[2 * k], std::make_pair(5160 + 30 * d + source, 1.0f));
                EXPECT_EQ(m.calls[2 * k + 1], std::make_pair(5160 + 30 * d + other, 0.0f));
            }
        }
    }
}

// Through the processor: the default routing puts the multi-sample parts in
// layer A; {2, 3, 0, 1} swaps the layers' parts and their matrix switches,
// the vibrato and tremolo switches follow their slots at once, and a refused
// routing (bad bytes or bad size) leaves all of it as it was.
TEST(PartRoutingProcessor, PermutationMovesPartsAndSwitches) {
    auto k = std::make_unique<Kestrion>();
    // A matrix parameter by its flat id, through the processor.
    const auto matrix = [&](uint32_t i) {
        return k->GetParameter(k->FirstChildId(Kestrion::kModulations) + Modulations::kFirstMatrixId + i);
    };
    const auto active = [&](uint32_t d, uint32_t s) { return matrix(5160 + 30 * d + s); };
    const auto slotPart = [&](uint32_t layer, uint32_t slot) {
        const PartReference& r = k->GetLayer(layer).GetPartReference(slot);
        for (uint32_t p = 0; p < 4; ++p)
            if (r == k->GetPartRouting().GetPartReference(p))
                return int(p);
        return -1;
    };
    // The byte value as the host sets it, taken by the processor's next drain.
    const auto set = [&](const std::string& bytes) {
        uint32_t size = uint32_t(bytes.size());
        const bool accepted =
            k->SetParameterBlob(Kestrion::kFirstProcessorParameterId + P::kLayerPartsRouting, bytes.data(), &size);
        k->TakeHostByteValues();
        return accepted;
    };

    EXPECT_EQ(k->GetPartRouting().GetRouting(), (Routing{0, 1, 2, 3}));
    EXPECT_EQ(slotPart(0, 0), 0);
    EXPECT_EQ(slotPart(0, 1), 1);
    EXPECT_EQ(slotPart(1, 0), 2);
    EXPECT_EQ(slotPart(1, 1), 3);
    EXPECT_EQ(k->GetLayer(0).GetPartSlot(0), static_cast<ILayerPart*>(&k->GetMultiSamplePart(0)));
    for (uint32_t d : PartRouting::SwitchedDestinations(0)) {
        EXPECT_EQ(active(d, 28), 1.0f) << d;
        EXPECT_EQ(active(d, 29), 0.0f) << d;
    }

    k->SetParameter(Kestrion::kFirstProcessorParameterId + P::kVibratoOnA1, 1.0f);
    k->SetParameter(Kestrion::kFirstProcessorParameterId + P::kTremoloOnB2, 1.0f);
    ASSERT_TRUE(set(std::string("\x02\x03\x00\x01", 4)));
    EXPECT_EQ(slotPart(0, 0), 2);
    EXPECT_EQ(slotPart(0, 1), 3);
    EXPECT_EQ(slotPart(1, 0), 0);
    EXPECT_EQ(slotPart(1, 1), 1);
    for (uint32_t p : {0u, 1u})
        for (uint32_t d : PartRouting::SwitchedDestinations(p)) {
            EXPECT_EQ(active(d, 29), 1.0f) << "multi-sample part " << p << " follows into layer B, " << d;
            EXPECT_EQ(active(d, 28), 0.0f) << d;
        }
    for (uint32_t p : {2u, 3u})
        for (uint32_t d : PartRouting::SwitchedDestinations(p)) {
            EXPECT_EQ(active(d, 28), 1.0f) << "synth part " << p << " follows into layer A, " << d;
            EXPECT_EQ(active(d, 29), 0.0f) << d;
        }
    EXPECT_EQ(matrix(Kestrion::kVibratoMatrixIndex[2]), 1.0f) << "slot A1 now holds Synth1";
    EXPECT_EQ(matrix(Kestrion::kVibratoMatrixIndex[0]), 0.0f);
    EXPECT_EQ(matrix(Kestrion::kTremoloMatrixIndex[1]), 1.0f) << "slot B2 now holds MultiSample2";

    const Routing before = k->GetPartRouting().GetRouting();
    const std::vector<std::string> refused = {std::string("\x02\x02\x00\x01", 4), std::string("\x02\x03\x00\x04", 4),
                                              std::string("\x00\x01\x02", 3), std::string("\x00\x01\x02\x03\x00", 5)};
    for (const std::string& bytes : refused) {
        EXPECT_FALSE(set(bytes));
        EXPECT_EQ(k->GetPartRouting().GetRouting(), before);
        EXPECT_EQ(slotPart(1, 0), 0);
        EXPECT_EQ(active(99, 29), 1.0f);
    }
}

}  // namespace
