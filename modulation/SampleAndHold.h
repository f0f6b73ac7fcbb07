#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Seed.h"
#include "modulation/LFO.h"

namespace Quillon::Processor {

// Random step modulator: an LFO child fixed to its random shape and to one value
// per block, whose steps rise to each new value through the LFO's one-pole
// smoother. "RiseTime" (seconds, exponential 0..4, modulated by input 3) becomes
// the child's "Smooth" every block, so a step is 99.3 % done (e^-5 left) after
// the rise time; 0 gives hard steps. The smoother advances by the frames of each
// block actually processed, so the rise takes the same time however the blocks
// are split.
//
// Ids 0..24 are the LFO's (its name is empty, so names carry no prefix), id 25
// "RiseTime". Inputs 0..2 are the LFO's (rate, "Amp", "PhaseInit"), input 3 the
// rise-time modulation; outputs 0 and 1 the LFO's two channels.
//
// The random sequence comes from the child's seed (0: self-chosen, MakeSeed);
// SetRandomState or SeedBank inject one. Audio thread: nothing allocates.
class SampleAndHold final : public dsp::ModuleContainer<dsp::LFO> {
public:
    static constexpr uint32_t kRiseTime = dsp::LFO::kNumParams;  // id 25
    static constexpr uint32_t kRiseInput = 3;
    // Rise times run 0..4 s on an exponential knob (curve 3).
    static constexpr float kMaxRiseSeconds = 4.0f;
    static constexpr float kRiseCurve = 3.0f;

    explicit SampleAndHold(const std::string& name, uint32_t seed = 0);

    dsp::LFO& Generator() noexcept { return Child<0>(); }
    void SetRandomState(uint32_t state) noexcept { Generator().SetRandomState(state); }

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;
};

}  // namespace Quillon::Processor

namespace Quillon::engine {

// The per-voice bank of a random modulator slot: 16 voices and a mono copy.
using SampleAndHoldBank = ModuleCloner<Processor::SampleAndHold, 16, ClonerMode::PolyOrMono, 0>;

// Gives copy k of a bank the seed MixSeed(base, k). Each bank built with seed 0
// already has distinct self-chosen seeds; this is for owners and tests that
// inject one base per bank (different bases never share a copy's sequence
// unless MixSeed collides). Set-up time.
template <class Bank>
void SeedBank(Bank& bank, uint64_t base) noexcept {
    for (uint32_t k = 0; k < Bank::GetCloneCount(); ++k)
        bank.GetClone(k).SetRandomState(dsp::MixSeed(base, k));
}

}  // namespace Quillon::engine
