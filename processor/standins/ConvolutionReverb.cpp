#include "processor/standins/ConvolutionReverb.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "log/Log.h"
#include "processorcore/ThreadStart.h"
#include "audiofile/sndfile_wrapper.h"

namespace Quillon::dsp {

namespace {
constexpr const char* kCategory = "audio_engine";
}  // namespace

ConvolutionReverb::ConvolutionReverb() {
    Processor::AnnounceThreadStart("Resource worker");
    resources_.Start();
}

ConvolutionReverb::~ConvolutionReverb() { Terminate(); }

void ConvolutionReverb::Terminate() {
    stopped_.store(true, std::memory_order_release);
    resources_.Stop();
    // Nothing queued will run any more.
    completed_.store(requested_.load(std::memory_order_acquire), std::memory_order_release);
}

bool ConvolutionReverb::SetImpulseResponse(const char* path, size_t length, int32_t, int32_t, float v) {
    engine::SamplePath p;
    if (!p.Assign(path, length))
        return false;
    if (stopped_.load(std::memory_order_acquire)) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response not loaded: the worker has stopped");
        return false;
    }
    heldValue_ = v;
    // The count goes up before the path is posted, so the worker that takes
    // the path also sees a count that covers it.
    requested_.fetch_add(1, std::memory_order_acq_rel);
    requests_.Post(p);
    // At most one command waits: the queue can never be full here.
    if (!commandQueued_.exchange(true, std::memory_order_acq_rel))
        resources_.WorkerQueue().Enqueue([this] { LoadLatestOnWorker(); }, [] {});
    return true;
}

void ConvolutionReverb::LoadLatestOnWorker() noexcept {
    // Cleared first: a path posted from now on queues another command.
    commandQueued_.store(false, std::memory_order_release);
    const uint32_t generation = requested_.load(std::memory_order_acquire);
    if (const engine::SamplePath* p = requests_.Take())
        workerPath_ = *p;
    Load(workerPath_, generation);
}

void ConvolutionReverb::Load(const engine::SamplePath& path, uint32_t generation) noexcept {
    if (path.Empty()) {
        PostResult(nullptr, true, generation);
        return;
    }
    try {
        if (path.HasNulByte()) {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: refused a path with a zero byte in it");
            PostResult(nullptr, true, generation);
            return;
        }
        const std::string file = path.ToString();
        SndFileWrapper reader;
        if (!reader.Open(file.c_str(), sndfile::SFM_READ) || !reader.IsOpen()) {
            const bool refused = reader.GetLastOpenFailure() == SndFileWrapper::OpenFailure::NotRegularFile;
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: cannot load impulse response ", file, " (",
                      reader.GetLastErrorString(), ")");
            PostResult(nullptr, refused, generation);
            return;
        }
        auto response = std::make_shared<Response>();
        const sndfile::SF_INFO info = reader.GetInfo();
        reader.ReadAllFrames(response->left, response->right, kMaxMilliseconds);
        reader.Close();
        if (response->left.empty() || info.samplerate <= 0) {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response ", file, " holds no audio");
            PostResult(nullptr, false, generation);
            return;
        }
        response->channels = info.channels == 1 ? 1 : 2;
        response->sampleRate = float(info.samplerate);
        resources_.AddResource(response);
        PostResult(std::move(response), true, generation);
    } catch (const std::exception& e) {
        try {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: loading an impulse response failed: ", e.what());
        } catch (...) {
        }
        PostResult(nullptr, false, generation);
    }
}

// While the result queue is full the worker sleeps 1 ms and retries; it gives
// up only when the reverb stops.
void ConvolutionReverb::PostResult(std::shared_ptr<Response> response, bool replace, uint32_t generation) noexcept {
    while (!resources_.ResultQueue().Enqueue(this, &ConvolutionReverb::TakeResponse, response, replace, generation)) {
        if (stopped_.load(std::memory_order_acquire))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ConvolutionReverb::ApplyPendingResponses() noexcept {
    Resources::Command command;
    for (size_t n = 0; n < kQueueCapacity && resources_.ResultQueue().Dequeue(&command, 1) == 1; ++n) {
        command(false);
        command.Reset();
    }
}

// Audio side. The replaced response is still registered with the resource
// list, so dropping it here frees nothing; the worker frees it.
void ConvolutionReverb::TakeResponse(std::shared_ptr<Response> response, bool replace, uint32_t generation) noexcept {
    if (replace)
        response_.swap(response);
    // Outcomes arrive in request order; one older than what is already
    // complete (after Terminate) changes nothing.
    if (int32_t(generation - completed_.load(std::memory_order_relaxed)) > 0)
        completed_.store(generation, std::memory_order_release);
}

}  // namespace Quillon::dsp
