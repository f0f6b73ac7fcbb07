#include "sfzkit/SampleStore.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audiofile/sndfile_wrapper.h"
#include "sfzkit/KitContext.h"

namespace Quillon::sfz {
namespace {

// Frames decoded per read, straight into the sample's storage.
constexpr sndfile::sf_count_t kChunkFrames = 16384;
// A header may claim at most this many float bytes per byte of file (16-bit
// PCM decodes to 2, compressed formats to roughly 4 to 8): a larger claim is
// a corrupt header, refused before any storage is reserved.
constexpr uint64_t kMaxDecodedBytesPerFileByte = 32;

// 0 for NaN and infinities (x - x is 0 only for finite x); branch-free, so
// the loop vectorises.
inline float Finite(float x) { return x - x == 0.0f ? x : 0.0f; }

// Decodes frames [from, from + count) of an open file into the sample; the
// number of frames that arrived.
uint64_t Decode(SndFileWrapper& reader, Sample& s, uint64_t from, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
        float* out = s.Frame(from + done);
        const auto want = static_cast<sndfile::sf_count_t>(std::min<uint64_t>(kChunkFrames, count - done));
        const sndfile::sf_count_t got = std::min(reader.ReadFrames(out, want), want);
        if (got <= 0)
            break;
        // Sanitised while the chunk is still in the cache.
        const auto n = static_cast<size_t>(got) * s.channels;
        for (size_t i = 0; i < n; ++i)
            out[i] = Finite(out[i]);
        done += static_cast<uint64_t>(got);
    }
    return done;
}

class Streamer {
public:
    static Streamer& Get() {
        static Streamer instance;
        return instance;
    }

    Streamer() {
        // The audio-file library is built before this object, so it is torn
        // down after it: the thread is joined while the library is still loaded.
        try {
            SndFileLibrary::Get();
        } catch (const std::exception&) {
            // No library: loads fail with their own message.
        }
    }

    void Start() {
        const std::lock_guard<std::mutex> guard(lock_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
    }

    bool Running() {
        const std::lock_guard<std::mutex> guard(lock_);
        return thread_.joinable();
    }

    void Push(std::shared_ptr<Sample> sample) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(std::move(sample));
        }
        wake_.notify_all();
    }

    void WaitIdle() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return (jobs_.empty() && !busy_) || !thread_.joinable(); });
    }

    ~Streamer() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
            stopping_.store(true);
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Run() {
        KitAnnounceThread(0, "streamer");
        for (;;) {
            std::shared_ptr<Sample> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                busy_ = false;
                idle_.notify_all();
                wake_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
                if (stop_)
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                busy_ = true;
            }
            StreamOne(*job, job);
        }
        KitAnnounceThread(1, "streamer");
    }

    void StreamOne(Sample& s, const std::shared_ptr<Sample>& owner) {
        SndFileWrapper reader;
        uint64_t position = s.available.load(std::memory_order_relaxed);
        if (position < s.frames && !s.tail) {
            try {
                s.tail.reset(new float[(s.frames - s.headFrames) * s.channels]);
            } catch (const std::bad_alloc&) {
                KitLog(1, "no memory for the rest of a sample, it stays silent: " + s.path);
                return;
            }
        }
        bool ok = reader.Open(s.path.c_str(), sndfile::SFM_READ) && reader.IsOpen() &&
                  reader.GetInfo().channels == static_cast<int>(s.channels) &&
                  reader.SeekFrame(static_cast<sndfile::sf_count_t>(position)) ==
                      static_cast<sndfile::sf_count_t>(position);
        while (ok && position < s.frames) {
            // Nobody plays it any more, or the process ends: stop decoding.
            if (owner.use_count() == 1 || stopping_.load(std::memory_order_relaxed))
                return;
            const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(kChunkFrames) * 4, s.frames - position);
            const uint64_t got = Decode(reader, s, position, want);
            position += got;
            s.available.store(position, std::memory_order_release);
            if (got < want)
                ok = false;
        }
        if (position < s.frames) {
            KitLog(2, "sample ends early or cannot be streamed, rest silent: " + s.path);
            if (s.tail)
                std::fill(s.Frame(position), s.tail.get() + (s.frames - s.headFrames) * s.channels, 0.0f);
            s.available.store(s.frames, std::memory_order_release);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::shared_ptr<Sample>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_map<std::string, std::weak_ptr<Sample>>& Registry() {
    static std::unordered_map<std::string, std::weak_ptr<Sample>> registry;
    return registry;
}

}  // namespace

std::shared_ptr<Sample> SampleStore::Acquire(const std::string& path, double preloadSeconds, uint64_t headBudget,
                                             std::string& error, bool& tooLarge) {
    tooLarge = false;
    const std::lock_guard<std::mutex> guard(RegistryLock());
    auto& registry = Registry();
    if (auto it = registry.find(path); it != registry.end()) {
        if (std::shared_ptr<Sample> shared = it->second.lock())
            return shared;
        registry.erase(it);
    }
    SndFileWrapper reader;
    if (!reader.Open(path.c_str(), sndfile::SFM_READ) || !reader.IsOpen()) {
        error = reader.GetLastErrorString();
        return nullptr;
    }
    const sndfile::SF_INFO info = reader.GetInfo();
    if (info.channels != 1 && info.channels != 2) {
        error = std::to_string(info.channels) + " channels (only 1 or 2 are played): " + path;
        return nullptr;
    }
    if (info.samplerate <= 0 || info.frames <= 0) {
        error = "no frames: " + path;
        return nullptr;
    }
    std::error_code ec;
    const uint64_t fileBytes = std::filesystem::file_size(path, ec);
    const uint64_t frames = static_cast<uint64_t>(info.frames);
    if (ec || frames > (fileBytes * kMaxDecodedBytesPerFileByte) / (sizeof(float) * info.channels) + 1024) {
        error = "header claims more frames than the file can hold: " + path;
        return nullptr;
    }
    auto s = std::make_shared<Sample>();
    s->path = path;
    s->channels = static_cast<uint32_t>(info.channels);
    s->rate = info.samplerate;
    s->frames = frames;
    s->headFrames = std::min<uint64_t>(frames, static_cast<uint64_t>(std::ceil(preloadSeconds * info.samplerate)));
    if (s->ResidentBytes() > headBudget) {
        tooLarge = true;
        error = "sample heads exceed the preload memory setting at " + path;
        return nullptr;
    }
    // Uninitialised storage: pages are touched only as frames are decoded.
    s->head.reset(new float[s->headFrames * s->channels]);
    const uint64_t got = Decode(reader, *s, 0, s->headFrames);
    if (got < s->headFrames) {
        // A file shorter than its header: keep what arrived.
        s->frames = s->headFrames = got;
        if (got == 0) {
            error = "no frames could be decoded: " + path;
            return nullptr;
        }
    }
    s->available.store(s->headFrames, std::memory_order_release);
    sndfile::SF_INSTRUMENT instrument{};
    if (reader.GetInstrument(&instrument) && instrument.loop_count > 0 && instrument.loops[0].end > instrument.loops[0].start) {
        // The library reports the end one past the last loop frame.
        s->hasLoop = true;
        s->loopStart = std::min<uint64_t>(instrument.loops[0].start, s->frames - 1);
        s->loopEnd = std::min<uint64_t>(instrument.loops[0].end - 1, s->frames - 1);
    }
    registry[path] = s;
    return s;
}

void SampleStore::EnsureStreamer() { Streamer::Get().Start(); }

bool SampleStore::StreamerRunning() { return Streamer::Get().Running(); }

void SampleStore::Stream(const std::shared_ptr<Sample>& sample) {
    if (sample->available.load(std::memory_order_acquire) < sample->frames && !sample->streamQueued.exchange(true))
        Streamer::Get().Push(sample);
}

void SampleStore::WaitStreamingIdle() { Streamer::Get().WaitIdle(); }

}  // namespace Quillon::sfz
