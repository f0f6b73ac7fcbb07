#pragma once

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

}  // namespace Quillon::Processor
