// What construction leaves behind: values, default routing, links, the tuning
// client, seeds, default wavetables, the arpeggiator's clock table and the
// voice manager's limiter target; and a construction that fails half-way
// deregisters its tuning client.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"
#include "tests/processor/StandInSeam.h"
#include "tests/processor/fakes/FakeMtsControl.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;
using test::KestrionRig;
using P = ProcessorParams;

TEST(Construction, ValuesAfterConstruction) {
    auto k = std::make_unique<Kestrion>();
    EXPECT_EQ(k->GetParameterValue(KestrionRig::Id(P::kSynthMasterVolume)), 0.0f);
    EXPECT_EQ(k->GetParameter(KestrionRig::Id(P::kSynthMasterVolume)), 1.0f);
    for (uint32_t c = 0; c < 16; ++c)
        EXPECT_FLOAT_EQ(k->GetParameter(KestrionRig::Id(P::kMpePitchBend0 + c)), 0.5f) << c;
    const uint32_t glider = k->FirstChildId(Kestrion::kGlider);
    EXPECT_EQ(k->GetParameterValue(glider + KestrionGlider::kOn), 1.0f);
    EXPECT_EQ(k->GetParameter(glider + KestrionGlider::kContinuousTuning), 1.0f);
    EXPECT_EQ(k->GetParameterValue(glider + KestrionGlider::kSpeed), 0.0f);
    k->SetParameter(glider + KestrionGlider::kTime, 1.0f);
    EXPECT_FLOAT_EQ(k->GetParameterValue(glider + KestrionGlider::kTime), 10.0f) << "seconds at the top";
}

// Layer A plays the two multi-sample parts, layer B the synth parts, each slot
// with its part's input table.
TEST(Construction, DefaultRoutingPlacesThePartsInTheirLayers) {
    auto k = std::make_unique<Kestrion>();
    const ILayerPart* expected[2][2] = {{&k->GetMultiSamplePart(0), &k->GetMultiSamplePart(1)},
                                        {&k->GetSynthPart(0), &k->GetSynthPart(1)}};
    const uint32_t part[2][2] = {{0, 1}, {2, 3}};
    for (uint32_t l = 0; l < 2; ++l) {
        // The layer reads the section's own buffers.
        const IModulationBuffers* buffers = k->GetLayer(l).GetModulationMatrix();
        ASSERT_NE(buffers, nullptr);
        EXPECT_EQ(buffers->GetVoiceDestinationBuffer(3, 90), k->GetModulations().GetVoiceDestinationBuffer(3, 90));
        EXPECT_EQ(buffers->GetVoiceSourceBuffer(3, 1), k->GetModulations().GetMatrix().GetVoiceSourceBuffer(3, 1).data);
        EXPECT_EQ(buffers->GetVoiceDestinationBuffer(16, 90), nullptr);
        for (uint32_t s = 0; s < 2; ++s) {
            const PartReference& r = k->GetLayer(l).GetPartReference(s);
            EXPECT_EQ(r.part, expected[l][s]) << l << s;
            EXPECT_EQ(r.inputs, k->GetPartInputTable(part[l][s])) << l << s;
            EXPECT_EQ(r.numInputs, l == 0 ? 208u : 1872u) << l << s;
        }
    }
}

// The processor-level records forward to the tree right after construction.
TEST(Construction, LinksReachTheTree) {
    auto k = std::make_unique<Kestrion>();
    k->SetParameter(KestrionRig::Id(P::kFxEnable), 1.0f);
    EXPECT_EQ(k->GetLayer(0).GetParameter(Layer::kFxEnable), 1.0f);
    EXPECT_EQ(k->GetLayer(1).GetParameter(Layer::kFxEnable), 1.0f);
    EXPECT_EQ(k->GetMasterFX().GetParameter(MasterFXBus::kFxEnable), 1.0f);
    k->SetParameter(KestrionRig::Id(P::kCtrlSustainOnOff), 1.0f);
    EXPECT_EQ(k->GetArpSeq().GetParameter(engine::ArpSeq<16>::kHold), 1.0f);
    k->SetParameter(KestrionRig::Id(P::kMtsRetuningMode), 0.0f);
    EXPECT_FALSE(k->GetGlider().GetParameter(KestrionGlider::kContinuousTuning) > 0.5f);
}

// The arpeggiator's clock gets the tempo-sync note values; the voice manager's
// limiter reports to the processor.
TEST(Construction, ClockTableAndLimiterTarget) {
    auto k = std::make_unique<Kestrion>();
    const std::vector<float> expected = {0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f};
    EXPECT_EQ(k->GetArpSeq().GetSyncRateTable(), expected);
    EXPECT_EQ(k->GetCpuLimiter().GetTarget(), static_cast<engine::CpuUsageLimiter::Target*>(k.get()));
}

// Seeds run on from the seed base voice by voice, Synth1 then Synth2; every
// voice gets its own, and the same base gives the same seeds.
TEST(Construction, SeedsFollowTheSeedBase) {
    auto a = std::make_unique<Kestrion>();
    std::set<uint32_t> seen;
    for (uint32_t part = 0; part < 2; ++part) {
        for (uint32_t v = 0; v < 16; ++v) {
            const SynthEngine::VoiceSeeds& s = test::standin::VoiceSeeds(*a, part, v);
            const uint32_t b = a->GetSeedBase() + 2 * (16 * part + v);
            EXPECT_EQ(s.plain, b + 1);
            EXPECT_EQ(s.minStdSeed, b + 2);
            EXPECT_EQ(s.minStdState, (b + 2) % 2147483647u);
            EXPECT_TRUE(seen.insert(s.plain).second);
            EXPECT_TRUE(seen.insert(s.minStdSeed).second);
        }
    }
    auto b = std::make_unique<Kestrion>();
    if (b->GetSeedBase() == a->GetSeedBase()) {
        for (uint32_t v = 0; v < 16; ++v)
            EXPECT_EQ(test::standin::VoiceSeeds(*b, 1, v).plain, test::standin::VoiceSeeds(*a, 1, v).plain);
    }
}

// Every synth voice holds the built-in wavetable; the loaders got back an
// empty list, so nothing waits for release.
TEST(Construction, DefaultWavetablesReachEveryVoice) {
    auto k = std::make_unique<Kestrion>();
    for (uint32_t part = 0; part < 2; ++part) {
        const auto& table = k->GetWavetable(part);
        ASSERT_FALSE(table.empty()) << part;
        for (uint32_t v = 0; v < 16; ++v) {
            const auto& w = test::standin::VoiceWavetable(*k, part, v);
            EXPECT_EQ(w.frames, table.data());
            EXPECT_EQ(w.frameCount, table.size());
            EXPECT_EQ(w.changed, 1);
        }
    }
}

// Without the tuning library the client keeps equal temperament; with one it
// registers for the processor's lifetime.
TEST(Construction, TuningClientRegistersForTheProcessorsLifetime) {
    {
        const MtsLibrary none("");
        auto k = std::make_unique<Kestrion>(none);
        ASSERT_NE(k->GetMtsClientObject(), nullptr);
        EXPECT_STREQ(k->GetMtsClientObject()->GetScaleName(), "12-TET");
        EXPECT_FALSE(k->GetMtsClientObject()->IsLibraryLoaded());
    }
    test::FakeMtsControl fake;
    const MtsLibrary library(test::FakeMtsControl::Path());
    auto k = std::make_unique<Kestrion>(library);
    EXPECT_EQ(fake.registeredClients(), 1);
    EXPECT_EQ(k->GetMtsClient(), k->GetMtsClientObject()) << "the voice hooks use the same client";
    k.reset();
    EXPECT_EQ(fake.registeredClients(), 0);
}

// Fails the start of one named thread, as an exhausted system would.
class FailThreadStart final : public IThreadStartObserver {
public:
    explicit FailThreadStart(int failAt) : failAt_(failAt) {}
    void OnThreadStart(const char*) override {
        if (++count_ == failAt_)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
    }

private:
    int failAt_;
    int count_ = 0;
};

// A construction that fails after the tuning client registered deregisters it.
TEST(Construction, FailedConstructionDeregistersTheTuningClient) {
    test::FakeMtsControl fake;
    const MtsLibrary library(test::FakeMtsControl::Path());
    for (const int failAt : {2, 5, 7}) {  // sample worker, a wavetable loader, the last render worker
        FailThreadStart fail(failAt);
        SetThreadStartObserver(&fail);
        EXPECT_THROW(std::make_unique<Kestrion>(library), std::system_error) << failAt;
        SetThreadStartObserver(nullptr);
        EXPECT_EQ(fake.registeredClients(), 0) << failAt;
    }
}

}  // namespace
