/*
 * Opens a bundle's library, finds its entry point and lets that fill a HostCollection, which
 * Effect and Json then read. Load has to succeed before Describe without arguments can work. The
 * stored result goes into the JSON along with the asserts recorded by the services.
 */
#include "tools/aaxhost/host/HostBundle.h"

namespace Quillon::aaxhost {

HostBundle::HostBundle(DescribeFailures failures)
    : failures_(std::move(failures)), collection_(std::make_unique<HostCollection>(&services_, failures_)) {}

// The collection goes before the library that filled it.
HostBundle::~HostBundle() { collection_.reset(); }

bool HostBundle::Load(const std::string& path) {
    // Cleared first, so a failed Load cannot leave Describe calling into the previous library.
    entry_ = nullptr;
    if (!library_.Open(path, true)) {
        error_ = "cannot open " + path + ": " + library_.GetLastError();
        return false;
    }
    entry_ = reinterpret_cast<AAX_BundleEntryProc>(library_.GetFunction(kAAX_BundleEntryPointName, false));
    if (!entry_) {
        error_ = std::string("no entry point ") + kAAX_BundleEntryPointName + " in " + path;
        return false;
    }
    return true;
}

AAX_Result HostBundle::Describe() {
    if (!entry_) {
        error_ = "no bundle loaded";
        return result_ = AAX_ERROR_NULL_OBJECT;
    }
    return Describe(entry_);
}

AAX_Result HostBundle::Describe(AAX_BundleEntryProc entry) {
    // Replacing the collection invalidates descriptors obtained from Effect earlier.
    collection_ = std::make_unique<HostCollection>(&services_, failures_);
    services_.Clear();
    return result_ = entry(collection_.get());
}

const HostEffectDescriptor* HostBundle::Effect() const {
    return collection_->effects.empty() ? nullptr : collection_->effects.front().descriptor;
}

std::string HostBundle::Json() const { return DescriptionJson(*collection_, result_, services_.Asserts()); }

}  // namespace Quillon::aaxhost
