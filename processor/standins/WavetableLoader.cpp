#include "processor/standins/WavetableLoader.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace Quillon::Processor {

namespace {
constexpr const char* kThreadName = "WavetableLoader";
} // namespace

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

void WavetableLoader::Step() {
    if (releasePending_.load(std::memory_order_acquire) != 0) {
        WavetableTable().swap(result_);
        releasePending_.store(0, std::memory_order_release);
    }
    if (state_.load(std::memory_order_acquire) == kRequested) {
        Load();
        state_.store(kIdle, std::memory_order_release);
    }
}

} // namespace Quillon::Processor
