#include "modulation/ModulationMatrix.h"

#include "modulation/PolyModulations.inl"

namespace Quillon::dsp {

template <uint32_t S, uint32_t D, uint32_t V, bool F, class P>
typename PolyModulations<S, D, V, F, P>::Layout PolyModulations<S, D, V, F, P>::InstrumentLayout() {
    static_assert(S == 30 && D == 172, "the instrument's numbering of sources and destinations");
    Layout layout;
    // Modulators (LFOs, random generators, function generators, envelopes,
    // vibrato and tremolo) produce a new value every block.
    layout.changedEveryBlock = SourceSet::Range(5, 16) | SourceSet::Range(25, 26);
    // The mod wheel and the eight macro controls are global.
    layout.monoSources = SourceSet::Range(0, 0) | SourceSet::Range(17, 24);
    // Macros, glider, the layers' shared controls, insert effects, master
    // effects and the processor-level destination are evaluated once.
    layout.monoDestinations = DestinationSet::Range(0, 8) | DestinationSet::Range(54, 56) |
                              DestinationSet::Range(66, 68) | DestinationSet::Range(123, 171);
    return layout;
}

template class ModulationsBase<30, 172, Processor::ModulationPolicy>;
template class PolyModulations<30, 172, 16, false, Processor::ModulationPolicy>;

}  // namespace Quillon::dsp
