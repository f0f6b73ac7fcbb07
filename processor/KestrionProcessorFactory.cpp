/*
 * Copies the three fixed texts into the factory's own buffers at construction, each cut to fit
 * with its terminating zero, and builds the processor inside its adapter on request.
 */
#include "processor/KestrionProcessorFactory.h"

#include <cstdio>

#include "processor/DsplibProcessor.h"
#include "processor/Kestrion.h"

namespace Quillon::Processor {

KestrionProcessorFactory::KestrionProcessorFactory() {
    std::snprintf(libraryVersion, sizeof(libraryVersion), "%s", kLibraryVersion);
    std::snprintf(vendorName, sizeof(vendorName), "%s", kVendorName);
    std::snprintf(productTitle, sizeof(productTitle), "%s", kProductTitle);
}

IProcessor_V9* KestrionProcessorFactory::CreateProcessor() { return DsplibProcessor<Kestrion, true>::Create(); }

}  // namespace Quillon::Processor
