#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/ModuleContainer.h"
#include "synth/Unison.h"
#include "synth/extra/GranularPhaseHelper.h"

namespace Quillon::dsp {

class SmartSampleData;

// STAND-IN for the granular sample oscillator until its own work lands: the
// real module's surface and silence on every output.
//
// Surface: a container of the unison stacker (ids 0..7, at most 8 voices) and
// the grain clock (ids 8..21), module "SampleGranularOsc", 34 inputs, 3
// outputs, and its 147 own parameters (ids 22..168) with their names, kinds,
// ranges and construction values; the constructor's settings of the unison
// and the grain clock; and the list of its six sample slots that hold a
// sample, kept by SetSlotSample (the synth part uses its length as its
// round-robin modulus). Process writes zeros.
class SampleGranularOsc final : public ModuleContainer<Unison, GranularPhaseHelper> {
public:
    // Ids in the oscillator's numbering (children first).
    enum Param : uint32_t {
        kFirstOwnId = 22,
        kStart = 22,
        kFreq = 24,
        kCoarse = 25,
        kScale = 27,
        kFine = 28,
        kSlot1RootNote = 42,  // "Slot1_RootNote" .. "Slot6_RootNote": 42..47
        kRoundRobinCounter = 115,
        kGranularOn = 116,
        kDensityType = 117,
        kSizeMode = 125,
        kGrainSizeAbsolute = 126,
        kGrainSizeSynced = 127,
        kGrainSizeRatio = 128,
        kEnvelopeParam = 136,
        kMasterTuneFactor = 137,
        kMidiNote = 138,
        kVelocity = 139,
        kIsStereo = 141,
        kMainVolume = 142,
        kModOscVolume = 143,
        kFXOn = 150,
        kFMAmount = 161,
        kKeyTrack = 164,
        kBehaviorOnNewSample = 165,
        kConfModOscOutOn = 168,
        kNumParams = 169,
    };
    // Modulation inputs the synth part feeds (of 34).
    enum Input : uint32_t {
        kCoarseIn = 0,
        kFineIn = 1,
        kStartIn = 2,
        kDensityIn = 8,  // the grain clock's rate
        kGrainSizeIn = 9,
        kEnvelopeParamIn = 14,
        kFMAmountIn = 31,
    };
    // The grain clock's ids in the oscillator's numbering.
    static constexpr uint32_t kFirstGrainClockId = 8;
    static constexpr uint32_t kNumInputs = 34;
    static constexpr uint32_t kNumOutputs = 3;
    static constexpr uint32_t kNumSlots = 6;
    static constexpr uint32_t kMaxUnisonVoices = 8;

    SampleGranularOsc();

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    // Silence on every output the context carries.
    bool Process(const ProcessContext& context) override;

    // A sample for slot 0..5; null (or a sample without channels) clears it.
    // Outside rendering (the processor's command drain).
    void SetSlotSample(const SmartSampleData* sample, uint32_t slot) noexcept;
    // Slots that hold a sample, ascending.
    uint32_t GetLoadedSlotCount() const noexcept { return loadedCount_; }
    uint32_t GetLoadedSlot(uint32_t i) const noexcept { return loadedSlots_[i]; }

private:
    std::array<const SmartSampleData*, kNumSlots> slotSamples_{};
    std::array<uint32_t, kNumSlots> loadedSlots_{};
    uint32_t loadedCount_ = 0;
};

}  // namespace Quillon::dsp
