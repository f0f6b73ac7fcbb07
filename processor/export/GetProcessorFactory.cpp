// The library's only exported symbol (see exports.map).
#include <new>

#include "processor/KestrionProcessorFactory.h"

// A new factory on every call; the caller deletes it. Null when out of memory.
extern "C" __attribute__((visibility("default"))) Quillon::Processor::IProcessorFactory* GetProcessorFactory() {
    return new (std::nothrow) Quillon::Processor::KestrionProcessorFactory();
}
