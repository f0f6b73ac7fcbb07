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
        idle_.wait(guard, [this] { return (jobs_.empty() && !busy_) || !thread_.joinable() || stop_; });
    }

    ~Streamer() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    // A sample being streamed, with its file open between turns.
    struct Job {
        std::shared_ptr<Sample> sample;
        std::unique_ptr<SndFileWrapper> reader;
        uint64_t position = 0;
    };

    // Samples take turns of kTurnFrames each, so every sample's stream moves
    // ahead of its voices together instead of one sample after the other; at
    // most kMaxOpenFiles are open at once, the others wait their turn.
    void Run() {
        KitAnnounceThread(0, "streamer");
        std::deque<Job> turns;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                busy_ = !turns.empty();
                if (!busy_)
                    idle_.notify_all();
                wake_.wait(guard, [&] { return stop_ || !jobs_.empty() || !turns.empty(); });
                if (stop_)
                    break;
                while (!jobs_.empty() && turns.size() < kMaxOpenFiles) {
                    turns.push_back(Job{std::move(jobs_.front()), nullptr, 0});
                    jobs_.pop_front();
                }
                busy_ = true;
            }
            Job job = std::move(turns.front());
            turns.pop_front();
            if (Turn(job))
                turns.push_back(std::move(job));
        }
        KitAnnounceThread(1, "streamer");
    }

    // Decodes the job's next frames; false when the job is over.
    bool Turn(Job& job) {
        Sample& s = *job.sample;
        // Nobody plays it any more: stop decoding.
        if (job.sample.use_count() == 1)
            return false;
        if (!job.reader) {
            job.position = s.available.load(std::memory_order_relaxed);
            if (job.position >= s.frames)
                return false;
            if (!s.tail) {
                try {
                    s.tail = SampleMemory((s.frames - s.headFrames) * s.channels);
                } catch (const std::bad_alloc&) {
                    KitLog(1, "no memory for the rest of a sample, it stays silent: " + s.path);
                    return false;
                }
            }
            job.reader = std::make_unique<SndFileWrapper>();
            const auto from = static_cast<sndfile::sf_count_t>(job.position);
            if (!job.reader->Open(s.path.c_str(), sndfile::SFM_READ) || !job.reader->IsOpen() ||
                job.reader->GetInfo().channels != static_cast<int>(s.channels) || job.reader->SeekFrame(from) != from)
                return Finish(job);
        }
        const uint64_t want = std::min<uint64_t>(kTurnFrames, s.frames - job.position);
        const uint64_t got = Decode(*job.reader, s, job.position, want);
        job.position += got;
        s.available.store(job.position, std::memory_order_release);
        if (got < want || job.position >= s.frames)
            return Finish(job);
        return true;
    }

    // Ends a job; frames that could not be decoded become silence.
    bool Finish(Job& job) {
        Sample& s = *job.sample;
        if (job.position < s.frames) {
            KitLog(2, "sample ends early or cannot be streamed, rest silent: " + s.path);
            std::fill(s.Frame(job.position), s.tail.get() + (s.frames - s.headFrames) * s.channels, 0.0f);
            s.available.store(s.frames, std::memory_order_release);
        }
        job.reader.reset();
        return false;
    }

    static constexpr size_t kMaxOpenFiles = 256;
    static constexpr uint64_t kTurnFrames = 16384;

    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::shared_ptr<Sample>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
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
    s->head = SampleMemory(s->headFrames * s->channels);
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
