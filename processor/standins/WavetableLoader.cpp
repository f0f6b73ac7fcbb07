#include "processor/standins/WavetableLoader.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace Quillon::Processor {

namespace {
constexpr const char* kThreadName = "WavetableLoader";
}  // namespace

WavetableLoader::WavetableLoader() {
    thread_.Start(kThreadName, [this] { Step(); });
}

void WavetableLoader::Load() {
    WavetableTable table(1);
    WavetableFrame& frame = table[0];
    std::memset(frame.head, 0, sizeof(frame.head));
    for (uint32_t i = 0; i < WavetableFrame::kSamples; ++i) {
        const float s = float(std::sin(2.0 * std::numbers::pi * double(i) / WavetableFrame::kSamples));
        for (auto& level : frame.levels)
            level[i] = s;
    }
    result_.swap(table);
}

// A request first, then a release. The drain may hand a table back (release
// flag) and request the next load in one go, at any moment of this step; were
// the release checked first, a hand-back landing between the two checks would
// leave the flag set after the load, and the next step would free the fresh
// result instead of the old table. A load replaces (and so frees) the table
// held for release, so it clears the flag itself.
void WavetableLoader::Step() {
    if (state_.load(std::memory_order_acquire) == kRequested) {
        releasePending_.store(0, std::memory_order_relaxed);
        Load();
        state_.store(kIdle, std::memory_order_release);
    }
    if (releasePending_.load(std::memory_order_acquire) != 0) {
        WavetableTable().swap(result_);
        releasePending_.store(0, std::memory_order_release);
    }
}

}  // namespace Quillon::Processor
