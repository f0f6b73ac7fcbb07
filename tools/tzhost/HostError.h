#pragma once
#include <stdexcept>
#include <string>

namespace Quillon::tzhost {

// Exit codes of the host.
inline constexpr int kExitFailure = 1;  // an input, the library, a load or the output failed
inline constexpr int kExitUsage = 2;    // the command line asks for something impossible
// The render held non-finite samples (written as 0), or with --strict it was
// silent or clipped.
inline constexpr int kExitNonFinite = 3;

// A refusal or failure: its message is the one line the user sees after
// "tzhost: ". Thrown instead of exiting, so that the output file's guard can
// remove what was written and the library is shut down in order.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message, int code = kExitFailure)
        : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

}  // namespace Quillon::tzhost
