#include "synth/WavetableLoader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "infra/Thread.h"
#include "log/Log.h"
#include "processorcore/FlushDenormals.h"
#include "processorcore/ThreadStart.h"
#include "audiofile/sndfile_wrapper.h"
#include "synth/BuiltInWavetable.h"
#include "synth/MipMapKernels.h"

namespace Quillon::Processor {

namespace {

constexpr const char* kThreadName = "WavetableLoader";
constexpr const char* kCategory = "audio_engine";
constexpr std::chrono::milliseconds kPollPeriod{10};
constexpr uint64_t kFrameSamples = WavetableFrame::kSamples;
constexpr sndfile::sf_count_t kStereoBlock = 128;  // sample frames per read of a stereo file

}  // namespace

WavetableLoader::WavetableLoader() {
    AnnounceThreadStart(kThreadName);
    thread_ = std::thread([this] { RunLoaderThread(); });
}

WavetableLoader::~WavetableLoader() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// A request first, then a release: the owner may hand a table back and request
// the next load in one go at any moment of a step. Were the release checked
// first, a hand-back landing between the two checks would leave the flag set
// after the load, and the next step would free the new result. A load reuses
// the records of the table held for release, so it clears the flag itself.
void WavetableLoader::RunLoaderThread() {
    SetCurrentThreadName(kThreadName, std::strlen(kThreadName));
    engine::FlushDenormalsToZero();
    std::unique_lock<std::mutex> lock(sleepMutex_);
    while (!stop_.load(std::memory_order_acquire)) {
        lock.unlock();
        if (state_.load(std::memory_order_acquire) == kRequested) {
            release_.store(0, std::memory_order_relaxed);
            Load();
            state_.exchange(kIdle, std::memory_order_seq_cst);
        }
        if (release_.load(std::memory_order_acquire) != 0) {
            WavetableTable().swap(table_);
            release_.store(0, std::memory_order_release);
        }
        lock.lock();
        wake_.wait_for(lock, kPollPeriod, [this] { return stop_.load(std::memory_order_acquire); });
    }
}

void WavetableLoader::Load() noexcept {
    try {
        LoadOrThrow();
    } catch (const std::exception& e) {
        CLog::Log(kCategory, kLogError, "WavetableLoader: loading failed (", e.what(), "): using the built-in table");
        try {
            InstallBuiltInTable();
        } catch (...) {
            CLog::Log(kCategory, kLogError, "WavetableLoader: the built-in table cannot be built either");
            WavetableTable().swap(table_);
        }
    } catch (...) {
        CLog::Log(kCategory, kLogError, "WavetableLoader: loading failed: using the built-in table");
        try {
            InstallBuiltInTable();
        } catch (...) {
            WavetableTable().swap(table_);
        }
    }
    // A load abandoned for the destructor leaves no half-computed table.
    if (stop_.load(std::memory_order_acquire))
        WavetableTable().swap(table_);
    loads_.fetch_add(1, std::memory_order_acq_rel);
}

void WavetableLoader::LoadOrThrow() {
    if (path_.Empty()) {
        InstallBuiltInTable();
        return;
    }
    std::vector<float> samples;
    uint64_t count = 0;
    if (!ReadWavetableFile(samples, count)) {
        InstallBuiltInTable();
        return;
    }
    if (stop_.load(std::memory_order_acquire))
        return;  // abandoned before any record is built
    ComputeMipMaps(samples.data(), count);
}

// The built-in levels are computed once per process: installing them copies
// four frames and starts no thread.
void WavetableLoader::InstallBuiltInTable() {
    RunMipMapFaultHook(MipMapStage::kBuiltIn);
    const bool shrinks = table_.size() > BuiltInWavetable::kFrames;
    table_.resize(BuiltInWavetable::kFrames);
    if (shrinks)
        table_.shrink_to_fit();
    for (uint32_t f = 0; f < BuiltInWavetable::kFrames; ++f)
        for (uint32_t l = 0; l < WavetableFrame::kLevels; ++l)
            std::memcpy(table_[f].Level(l), BuiltInWavetable::Level(f, l), sizeof(float) * kFrameSamples);
    threadsUsed_.store(0, std::memory_order_relaxed);
}

bool WavetableLoader::ReadWavetableFile(std::vector<float>& samples, uint64_t& frameCount) {
    frameCount = 0;
    const std::string path = path_.ToString();
    if (path_.HasNulByte()) {
        CLog::Log(kCategory, kLogError, "WavetableLoader: refused a path holding a NUL byte");
        return false;
    }
    SndFileWrapper reader;
    if (!reader.Open(path.c_str(), sndfile::SFM_READ)) {
        reader.Close();
        return false;
    }
    const sndfile::sf_count_t length = reader.GetInfo().frames;
    if (length < 0) {
        reader.Close();
        return false;
    }
    const uint64_t n = std::min(uint64_t(length) / kFrameSamples, kMaxFrames);
    frameCount = n;
    if (n == 0) {
        CLog::Log(kCategory, kLogWarning, "WavetableLoader: ", path, " holds less than one frame of ", kFrameSamples,
                  " samples: using the built-in table");
        reader.Close();
        return false;
    }
    const uint64_t total = n * kFrameSamples;
    samples.assign(total, 0.0f);
    const int channels = reader.GetInfo().channels;
    if (channels == 1) {
        uint64_t filled = 0;
        while (filled < total) {
            const sndfile::sf_count_t got =
                reader.ReadFrames(samples.data() + filled, sndfile::sf_count_t(total - filled));
            if (got <= 0)
                break;
            filled += std::min(uint64_t(got), total - filled);
        }
    } else if (channels == 2) {
        float block[2 * kStereoBlock];
        uint64_t filled = 0;
        while (filled < total) {
            const sndfile::sf_count_t want = sndfile::sf_count_t(std::min(uint64_t(kStereoBlock), total - filled));
            const sndfile::sf_count_t got = std::min(reader.ReadFrames(block, want), want);
            if (got <= 0)
                break;
            for (sndfile::sf_count_t i = 0; i < got; ++i)
                samples[filled++] = block[2 * i];
        }
    } else {
        CLog::Log(kCategory, kLogWarning, "WavetableLoader: ", path, " has ", channels,
                  " channels (1 or 2 are read): its frames are silent");
    }
    // Later stages index tables by sample values: no NaN or infinity passes.
    uint64_t replaced = 0;
    for (float& s : samples)
        if (!std::isfinite(s)) {
            s = 0.0f;
            ++replaced;
        }
    if (replaced > 0)
        CLog::Log(kCategory, kLogWarning, "WavetableLoader: ", path, ": ", replaced,
                  " samples that were not finite numbers became 0");
    reader.Close();
    return true;
}

void WavetableLoader::ComputeMipMaps(const float* frames, uint64_t count) {
    threadsUsed_.store(ComputeMipMapTable(table_, frames, count, kMipMapParts, &stop_), std::memory_order_relaxed);
}

}  // namespace Quillon::Processor
