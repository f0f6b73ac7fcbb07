#pragma once
#include "processorsdk/IProcessor.h"

namespace Quillon::Processor {

// The factory GetProcessorFactory hands to the shell: its three texts, the
// interface version it creates (9) and the creation of the processor adapter.
class KestrionProcessorFactory final : public IProcessorFactory {
public:
    static constexpr const char* kLibraryVersion = "2.0.0.6616";
    static constexpr const char* kVendorName = "Quillon";
    static constexpr const char* kProductTitle = "Tessel ZANDRA";
    static constexpr int32_t kInterfaceVersion = 9;

    KestrionProcessorFactory();
    ~KestrionProcessorFactory() override = default;

    int32_t GetInterfaceVersion() override { return kInterfaceVersion; }
    // One aligned block holding the adapter and the processor; null
    // when it cannot be allocated. Released through the processor's deleting
    // destructor.
    IProcessor_V9* CreateProcessor() override;
};

}  // namespace Quillon::Processor
