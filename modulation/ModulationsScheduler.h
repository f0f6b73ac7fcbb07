#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "modulation/BitSet.h"
#include "modulation/ModulationsListener.h"
#include "modulation/Scheduler.h"

namespace Quillon::dsp {

// Maps a matrix source or destination to a scheduler node, or to a negative
// value for none.
using ModulationNodeFunction = int32_t (*)(uint32_t) noexcept;

// The scheduler of the modulators, fed by the modulation matrix: registered
// as a matrix listener, it turns "source s now feeds destination d" into "the
// node that reads d depends on the node that produces s". The dependency
// entry (dn, sn) is on exactly while some source of node sn feeds some
// destination of node dn; pairs whose source or destination has no node
// never change the graph. A modulator modulating itself depends on itself.
//
// Notifications may come from a host thread and the audio thread at once:
// the per-source destination sets are AtomicBitSets and the edit entries are
// atomic (Scheduler); a removal re-checks after storing 0, so an assignment
// of another pair of the same two nodes that lands meanwhile is not lost.
// Lock-free and allocation-free after construction.
template <uint32_t NumSources, uint32_t NumDestinations, ModulationNodeFunction SourceNode,
          ModulationNodeFunction DestinationNode>
class ModulationsScheduler : public Scheduler, public ModulationsListener {
public:
    using DestinationSet = BitSet<NumDestinations>;

    explicit ModulationsScheduler(uint32_t nodeCount) : Scheduler(nodeCount), nodeDestinations_(nodeCount) {
        for (uint32_t s = 0; s < NumSources; ++s)
            sourceNode_[s] = Valid(SourceNode(s));
        for (uint32_t d = 0; d < NumDestinations; ++d) {
            destinationNode_[d] = Valid(DestinationNode(d));
            if (destinationNode_[d] >= 0)
                nodeDestinations_[size_t(destinationNode_[d])].Set(d);
        }
    }

    void OnModulationAssigned(uint32_t source, uint32_t destination, bool assigned) override {
        if (source >= NumSources || destination >= NumDestinations)
            return;
        const int32_t dn = destinationNode_[destination];
        const int32_t sn = sourceNode_[source];
        if (dn < 0 || sn < 0)
            return;
        if (assigned) {
            destinations_[source].Set(destination);
            SetDependency(uint32_t(dn), uint32_t(sn), true);
            return;
        }
        destinations_[source].Clear(destination);
        if (StillDepends(sn, dn))
            return;  // the entry is on already
        SetDependency(uint32_t(dn), uint32_t(sn), false);
        if (StillDepends(sn, dn))
            SetDependency(uint32_t(dn), uint32_t(sn), true);
    }

    // The assigned destinations of a source that have a node.
    DestinationSet GetSourceDestinations(uint32_t source) const noexcept { return destinations_[source].Load(); }

private:
    int32_t Valid(int32_t node) const noexcept { return node >= 0 && uint32_t(node) < GetNodeCount() ? node : -1; }

    bool StillDepends(int32_t sn, int32_t dn) const noexcept {
        const DestinationSet& ofNode = nodeDestinations_[size_t(dn)];
        for (uint32_t s = 0; s < NumSources; ++s)
            if (sourceNode_[s] == sn && !(destinations_[s].Load() & ofNode).Empty())
                return true;
        return false;
    }

    std::array<int32_t, NumSources> sourceNode_{};
    std::array<int32_t, NumDestinations> destinationNode_{};
    std::vector<DestinationSet> nodeDestinations_;  // per node, the destinations it reads
    std::array<AtomicBitSet<NumDestinations>, NumSources> destinations_;
};

}  // namespace Quillon::dsp
