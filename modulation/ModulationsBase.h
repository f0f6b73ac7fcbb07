#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basictools/math/mapping/PotardMappingUtils.h"
#include "dsp/framework/Module.h"
#include "modulation/BitSet.h"
#include "modulation/ModulationsListener.h"

namespace Quillon::dsp {

// The parameter side of the modulation matrix: NumSources x NumDestinations
// pairs, each with an amount, an on/off switch and a remap curve, the sets
// that say which pairs take effect, the listeners told when a pair starts or
// stops taking effect, parameter naming and the per-block evaluation step.
// The buffers and the evaluation itself are the derived class's
// (PolyModulations).
//
// Pair p = destination x NumSources + source. Parameter ids come in three
// blocks of NumSources x NumDestinations: amounts (linear -1..+1, 0 at the
// knob centre), switches (on above 0.5, all on at start) and remap curves
// (-20..+20 through the curve mapping, 0 = straight; a curve of magnitude
// 0.001 or less is stored as 0). Names read
// "<module>_Dst<d+1>_Src<s+1>_Amount" / "_Activated" / "_RemapCurve".
//
// Bookkeeping is incremental: a setter recomputes one effective amount
// (the amount while the pair is switched on, else 0) and at most one bit of
// its source's assigned set (effective amount non-zero), and marks the
// destination dirty; the next Process recomputes what is dirty or fed by a
// changed source. Nothing scans the whole grid per block.
//
// Threads: setters (SetParameter, SetParameterPlain) may run on a host thread
// while the audio thread evaluates; pair values are relaxed atomics and the
// shared sets (activated, assigned, dirty destinations, changed sources) are
// AtomicBitSets, so a setter never loses a neighbour's bit and Process takes
// the dirty set in one exchange per word. A value changed during an
// evaluation shows at the latest in the next one, which the setter's dirty
// mark requests. Setters of one and the same pair are expected from one
// thread at a time (the host's parameter thread, or the audio thread for the
// pairs the modulation section drives itself). The audio path never
// allocates, locks or throws. AddListener and SetCurveMapping are set-up
// operations (construction), not concurrent with anything.
//
// Bad input: NaN values and non-finite plain values are ignored (the setter
// returns false and nothing changes); ids at or beyond the three blocks are
// ignored (true) and read as 0.
template <uint32_t NumSources, uint32_t NumDestinations, class Policy>
class ModulationsBase : public Module {
    static_assert(NumSources >= 1 && NumSources <= 64, "a source set is one 64-bit word");

public:
    static constexpr uint32_t kNumSources = NumSources;
    static constexpr uint32_t kNumDestinations = NumDestinations;
    static constexpr uint32_t kNumPairs = NumSources * NumDestinations;
    static constexpr uint32_t kFirstAmountId = 0;
    static constexpr uint32_t kFirstActivationId = kNumPairs;
    static constexpr uint32_t kFirstCurveId = 2 * kNumPairs;
    static constexpr uint32_t kNumParameters = 3 * kNumPairs;
    // Written into the float before a destination's samples while some source
    // modulates it; readers treat any non-zero marker as "modulated".
    static constexpr float kMarker = 1.23456f;
    // Remap curves of this magnitude or less are stored as 0 (straight).
    static constexpr float kStraightCurve = 0.001f;

    using SourceSet = BitSet<NumSources>;
    using DestinationSet = BitSet<NumDestinations>;

    static constexpr uint32_t PairIndex(uint32_t source, uint32_t destination) noexcept {
        return destination * NumSources + source;
    }

    // defaultChangedSources: the sources whose values change every block
    // (the modulators); they count as changed after every Process.
    ModulationsBase(std::string name, const SourceSet& defaultChangedSources);
    ModulationsBase(const ModulationsBase&) = delete;
    ModulationsBase& operator=(const ModulationsBase&) = delete;
    ~ModulationsBase() override = default;

    // --- Module -------------------------------------------------------------
    bool SetParameter(uint32_t id, float normalised) override;
    // The plain amount, switch (on above 0.5) or curve, without mapping.
    bool SetParameterPlain(uint32_t id, float plain) override;
    float GetParameter(uint32_t id) override;
    void GetParameterName(uint32_t id, ParameterNameSink& out) override;
    uint32_t GetNumParameters() const override { return kNumParameters; }
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    // One evaluation step: markers of the dirty destinations, then every
    // destination that is dirty or fed by a changed source (all of them when
    // the frame count changed), for every active voice and the mono part.
    bool Process(const ProcessContext& context) override;

    // --- Matrix hooks ---------------------------------------------------------
    virtual bool IsParameterModulated(uint32_t destination) = 0;
    // Called by Process with the changed sources before they are reloaded.
    virtual void OnChangedSources(const SourceSet& /*changed*/) {}
    virtual void AppendSourceName(uint32_t source, ParameterNameSink& out);
    virtual void AppendDestinationName(uint32_t destination, ParameterNameSink& out);
    virtual void ComputeDestinations(const DestinationSet& request, uint32_t frames) = 0;
    virtual void MarkAssignedDestinations(const DestinationSet& destinations) = 0;

    // --- Queries and set-up (see each) --------------------------------------
    // Plain value of parameter id: the amount, 1 or 0 for the switch, the
    // stored curve; 0 beyond the matrix.
    float GetParameterValue(uint32_t id) const noexcept;
    float GetAmount(uint32_t source, uint32_t destination) const noexcept {
        return amounts_[PairIndex(source, destination)].load(std::memory_order_relaxed);
    }
    float GetEffectiveAmount(uint32_t source, uint32_t destination) const noexcept {
        return effective_[PairIndex(source, destination)].load(std::memory_order_relaxed);
    }
    float GetCurve(uint32_t source, uint32_t destination) const noexcept {
        return curves_[PairIndex(source, destination)].curve.load(std::memory_order_relaxed);
    }
    bool IsActivated(uint32_t source, uint32_t destination) const noexcept {
        return activated_[source].Test(destination);
    }
    bool IsAssigned(uint32_t source, uint32_t destination) const noexcept {
        return assigned_[source].Test(destination);
    }
    // Destinations that `source` feeds with a non-zero effective amount.
    DestinationSet GetAssignedDestinations(uint32_t source) const noexcept { return assigned_[source].Load(); }
    // Destinations that any source feeds.
    DestinationSet GetModulatedDestinations() const noexcept;

    // Audio thread: a source whose value was written outside the modulators.
    void MarkSourceChanged(uint32_t source) noexcept { changedSources_.Set(source); }
    // Removes source from the changed sources; true when it was there.
    bool TakeSourceChange(uint32_t source) noexcept { return changedSources_.Clear(source); }
    SourceSet GetChangedSources() const noexcept { return changedSources_.Load(); }
    SourceSet GetDefaultChangedSources() const noexcept { return defaultChangedSources_; }
    // Requests the evaluation of these destinations in the next Process.
    void MarkDestinationsDirty(const DestinationSet& destinations) noexcept { dirty_.Add(destinations); }
    DestinationSet GetDirtyDestinations() const noexcept { return dirty_.Load(); }
    // Frame count of the last block given to Process (0 before the first).
    uint32_t GetLastFrameCount() const noexcept { return lastFrameCount_; }

    // Set-up: registers a listener (not owned; a second registration of the
    // same one is ignored). There is no removal.
    void AddListener(ModulationsListener* listener);
    // Set-up: replaces the remap-curve mapping (inversion cleared); stored
    // curves outside its range are clamped into it and their destinations
    // marked dirty.
    void SetCurveMapping(const MappingTools::PotardMappingVariant& mapping);
    const MappingTools::PotardMappingVariant& GetCurveMapping() const noexcept { return curveMapping_; }
    const MappingTools::PotardMappingVariant& GetAmountMapping() const noexcept { return amountMapping_; }

protected:
    struct CurveRecord {
        std::atomic<float> curve{0.0f};   // remap curve k; 0 = straight
        std::atomic<float> factor{1.0f};  // 1 / (FastExp(k) - 1), valid while k is not 0
    };

    // amount x remap(source) summed over the sources in ascending order, the
    // source values read from row[s][0]. Only the sources that feed the
    // destination are visited; a straight curve skips the exponential.
    float EvaluateDestination(uint32_t destination, const float* const* row) const noexcept;
    // The same sum for four rows at once, one lane per row, with the same
    // operations in the same order: out[i] equals EvaluateDestination of
    // rows[i] bit for bit.
    void EvaluateDestination4(uint32_t destination, const float* const* const rows[4], float out[4]) const noexcept;

private:
    void SetAmount(uint32_t pair, float amount) noexcept;
    void SetActivated(uint32_t pair, bool on) noexcept;
    void SetCurve(uint32_t pair, float curve) noexcept;
    // Effective amount of the pair from its amount and switch, then its
    // assigned bit (listeners told when it flips), then the dirty mark.
    void Refresh(uint32_t source, uint32_t destination, float effective) noexcept;

    uint32_t lastFrameCount_ = 0;
    AtomicBitSet<NumSources> changedSources_;
    SourceSet defaultChangedSources_;
    AtomicBitSet<NumDestinations> dirty_;
    std::unique_ptr<AtomicBitSet<NumDestinations>[]> activated_;
    std::unique_ptr<AtomicBitSet<NumDestinations>[]> assigned_;
    // The same assignments by destination (bit s of word d), so that the
    // kernel visits only the sources that feed a destination.
    std::unique_ptr<AtomicBitSet<NumSources>[]> feeding_;
    MappingTools::PotardMappingVariant amountMapping_;
    std::unique_ptr<std::atomic<float>[]> amounts_;
    std::unique_ptr<std::atomic<float>[]> effective_;
    std::unique_ptr<CurveRecord[]> curves_;
    MappingTools::PotardMappingVariant curveMapping_;
    std::vector<ModulationsListener*> listeners_;
};

}  // namespace Quillon::dsp
