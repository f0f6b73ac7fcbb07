/*
 * Passes thread names to one process-wide observer held in an atomic pointer.
 */
#include "processorcore/ThreadStart.h"

#include <atomic>

namespace Quillon::Processor {

namespace {
std::atomic<IThreadStartObserver*> gThreadStartObserver{nullptr};
}  // namespace

void SetThreadStartObserver(IThreadStartObserver* observer) noexcept { gThreadStartObserver.store(observer); }

void AnnounceThreadStart(const char* threadName) {
    // A single load serves test and call, so a concurrent removal cannot make the pointer null in
    // between.
    if (IThreadStartObserver* observer = gThreadStartObserver.load())
        observer->OnThreadStart(threadName);
}

}  // namespace Quillon::Processor
