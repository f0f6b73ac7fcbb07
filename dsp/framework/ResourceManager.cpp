#include "dsp/framework/ResourceManager.h"

#include <limits>
#include <string_view>

#include "infra/Thread.h"

namespace Quillon::dsp {

ResourceList::~ResourceList() {
    while (!resources_.empty())
        resources_.pop_back();
}

void ResourceList::Add(std::unique_ptr<ResourceBase> resource) {
    std::lock_guard<std::mutex> lock(mutex_);
    resources_.push_back(std::move(resource));
}

void ResourceList::Sweep() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry whose use count is below 2 is held by this list alone (or holds
    // nothing); nobody else can reach it any more, so it cannot come back.
    std::erase_if(resources_, [](const std::unique_ptr<ResourceBase>& r) { return !r || r->UseCount() < 2; });
}

size_t ResourceList::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resources_.size();
}

std::chrono::steady_clock::time_point ResourceWorkerDeadline(int64_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (milliseconds <= 0)
        return now;
    constexpr int64_t kNanosPerMilli = 1000000;
    const int64_t limit = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
    const int64_t nanos = milliseconds > limit ? std::numeric_limits<int64_t>::max() : milliseconds * kNanosPerMilli;
    const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
    return pause < Clock::time_point::max() - now ? now + pause : Clock::time_point::max();
}

void NameResourceWorkerThread() {
    constexpr std::string_view kName = "Resource worker";
    SetCurrentThreadName(kName.data(), kName.size());
}

}  // namespace Quillon::dsp
