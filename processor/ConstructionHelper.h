#pragma once
#include <cstdint>

#include "dsp/framework/ModuleContainer.h"

namespace Quillon::Processor {

// Seam of the processor's construction: every thread the processor and its
// children start is announced here by name, right before it is started, in
// the order of construction ("Resource worker", "SFZ WT", "SFZ WT",
// "DSP Scheduler", "Resource worker", "WavetableLoader", "WavetableLoader",
// "Processing Thread" x 3).
//
// Tests install an observer to see that order and to make a start fail: an
// observer that throws (std::system_error, as a thread that cannot be created
// does) aborts that start, and with it the construction, at exactly that point.
// Without an observer the announcement costs one atomic load. Construction only;
// never on the audio path.
class IThreadStartObserver {
public:
    virtual void OnThreadStart(const char* threadName) = 0;

protected:
    ~IThreadStartObserver() = default;
};

// Installs (or, with null, removes) the process-wide observer. Not for use while
// a processor is being constructed on another thread.
void SetThreadStartObserver(IThreadStartObserver* observer) noexcept;

// Called by the owner of a thread right before it starts it; passes on what the
// observer throws.
void AnnounceThreadStart(const char* threadName);

namespace details {

// The link between the processor and its module container: the same template
// arguments as SynthProcessor, no behaviour of its own. The container builds
// the children from their initialisers, last template argument first (the
// master meters, the arpeggiator and the chord generator before the master bus,
// the parts, the layers, the glider and the modulation section).
template <uint32_t MaxValuePackets, uint32_t MaxBlobPackets, bool Instrument, class... Children>
class ConstructionHelper : public dsp::ModuleContainer<Children...> {
public:
    using dsp::ModuleContainer<Children...>::ModuleContainer;
};

}  // namespace details

}  // namespace Quillon::Processor
