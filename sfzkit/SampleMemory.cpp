#include "sfzkit/SampleMemory.h"

#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Quillon::sfz {
namespace {

// Size classes of 64 KiB, so samples of nearly the same length share blocks.
constexpr size_t kClassFloats = 16384;

struct Pool {
    std::mutex lock;
    std::map<size_t, std::vector<float*>> free;  // by capacity in floats
    size_t retainedBytes = 0;
    ~Pool();
};

// Set once the pool is gone (the library unloads or the process exits):
// samples freed after that release their blocks directly.
bool gPoolDestroyed = false;

// The retained blocks go with the pool, so unloading the library gives them
// back instead of leaving them behind.
Pool::~Pool() {
    for (auto& [capacity, blocks] : free)
        for (float* block : blocks)
            delete[] block;
    gPoolDestroyed = true;
}

Pool* GetPool() {
    if (gPoolDestroyed)
        return nullptr;
    static Pool pool;
    return &pool;
}

}  // namespace

SampleMemory::SampleMemory(size_t floats) {
    capacity_ = (floats + kClassFloats - 1) / kClassFloats * kClassFloats;
    if (Pool* pool = GetPool()) {
        const std::lock_guard<std::mutex> guard(pool->lock);
        auto it = pool->free.find(capacity_);
        if (it != pool->free.end() && !it->second.empty()) {
            data_ = it->second.back();
            it->second.pop_back();
            pool->retainedBytes -= capacity_ * sizeof(float);
            return;
        }
    }
    data_ = new float[capacity_];
}

SampleMemory::~SampleMemory() {
    if (!data_)
        return;
    if (Pool* pool = GetPool()) {
        const std::lock_guard<std::mutex> guard(pool->lock);
        if (pool->retainedBytes + capacity_ * sizeof(float) <= kRetainedBytes) {
            pool->free[capacity_].push_back(data_);
            pool->retainedBytes += capacity_ * sizeof(float);
            return;
        }
    }
    delete[] data_;
}

SampleMemory::SampleMemory(SampleMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

SampleMemory& SampleMemory::operator=(SampleMemory&& other) noexcept {
    if (this != &other) {
        SampleMemory old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

}  // namespace Quillon::sfz
