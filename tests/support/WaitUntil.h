#pragma once
#include <chrono>
#include <thread>

namespace Quillon::test {

// Polls done() every millisecond until it holds (true) or limit has passed
// (false), for tests that wait on another thread's work.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Quillon::test
