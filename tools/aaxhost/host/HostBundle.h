#pragma once
#include <memory>
#include <string>

#include "infra/DynamicLibrary.h"
#include "tools/aaxhost/host/HostDescription.h"

namespace Quillon::aaxhost {

// A bundle loaded by path and described into a recording collection. Instances
// made from its effects must be destroyed before the bundle.
class HostBundle {
public:
    explicit HostBundle(DescribeFailures failures = {});
    ~HostBundle();
    HostBundle(const HostBundle&) = delete;
    HostBundle& operator=(const HostBundle&) = delete;

    // Opens the bundle folder (or its executable) and finds its entry point.
    bool Load(const std::string& path);
    // Calls the entry point with a fresh collection; the bundle's result.
    AAX_Result Describe();
    // Describes through an entry point of this process (tests, benchmarks).
    AAX_Result Describe(AAX_BundleEntryProc entry);

    const std::string& Error() const { return error_; }
    const HostCollection& Collection() const { return *collection_; }
    HostServices& Services() { return services_; }
    AAX_Result Result() const { return result_; }
    // The first effect, or null.
    const HostEffectDescriptor* Effect() const;
    std::string Json() const;

private:
    DescribeFailures failures_;
    HostServices services_;
    std::unique_ptr<HostCollection> collection_;
    DynamicLibrary library_;
    AAX_BundleEntryProc entry_ = nullptr;
    AAX_Result result_ = AAX_ERROR_NOT_INITIALIZED;
    std::string error_;
};

}  // namespace Quillon::aaxhost
