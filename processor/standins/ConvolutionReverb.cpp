#include "processor/standins/ConvolutionReverb.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "log/Log.h"
#include "processor/ConstructionHelper.h"
#include "samples/sndfile_wrapper.h"

namespace Quillon::dsp {

namespace {
constexpr const char* kCategory = "audio_engine";
constexpr int kEnqueueAttempts = 1000;  // 1 ms apart: a second for a worker that sleeps 10 ms per round
} // namespace

ConvolutionReverb::ConvolutionReverb() {
    Processor::AnnounceThreadStart("Resource worker");
    resources_.Start();
}

ConvolutionReverb::~ConvolutionReverb() { Terminate(); }

void ConvolutionReverb::Terminate() {
    stopped_.store(true, std::memory_order_release);
    resources_.Stop();
}

bool ConvolutionReverb::SetImpulseResponse(const char* path, size_t length, int32_t, int32_t, float v) {
    engine::SamplePath p;
    if (!p.Assign(path, length) || stopped_.load(std::memory_order_acquire))
        return false;
    heldValue_ = v;
    openRequests_.fetch_add(1, std::memory_order_acq_rel);
    // A full queue is waited out while the worker runs; a stopped worker would
    // never empty it.
    for (int attempt = 0; attempt < kEnqueueAttempts && !stopped_.load(std::memory_order_acquire); ++attempt) {
        if (resources_.WorkerQueue().Enqueue([this, p] { LoadOnWorker(p); },
                                             [this] { openRequests_.fetch_sub(1, std::memory_order_acq_rel); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    openRequests_.fetch_sub(1, std::memory_order_acq_rel);
    CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response not loaded: the worker is not running");
    return false;
}

void ConvolutionReverb::LoadOnWorker(const engine::SamplePath& path) noexcept {
    if (path.Empty()) {
        PostResult(nullptr, true);
        return;
    }
    try {
        if (path.HasNulByte()) {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: refused a path with a zero byte in it");
            PostResult(nullptr, true);
            return;
        }
        const std::string file = path.ToString();
        SndFileWrapper reader;
        if (!reader.Open(file.c_str(), sndfile::SFM_READ) || !reader.IsOpen()) {
            const bool refused = reader.GetLastOpenFailure() == SndFileWrapper::OpenFailure::NotRegularFile;
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: cannot load impulse response ", file, " (",
                      reader.GetLastErrorString(), ")");
            PostResult(nullptr, refused);
            return;
        }
        auto response = std::make_shared<Response>();
        const sndfile::SF_INFO info = reader.GetInfo();
        reader.ReadAllFrames(response->left, response->right, kMaxMilliseconds);
        reader.Close();
        if (response->left.empty() || info.samplerate <= 0) {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response ", file, " holds no audio");
            PostResult(nullptr, false);
            return;
        }
        response->channels = info.channels == 1 ? 1 : 2;
        response->sampleRate = float(info.samplerate);
        resources_.AddResource(response);
        PostResult(std::move(response), true);
    } catch (const std::exception& e) {
        try {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: loading an impulse response failed: ", e.what());
        } catch (...) {
        }
        PostResult(nullptr, false);
    }
}

// While the result queue is full the worker sleeps 1 ms and retries; it gives
// up only when the reverb stops.
void ConvolutionReverb::PostResult(std::shared_ptr<Response> response, bool replace) noexcept {
    while (!resources_.ResultQueue().Enqueue(this, &ConvolutionReverb::TakeResponse, response, replace)) {
        if (stopped_.load(std::memory_order_acquire)) {
            openRequests_.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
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
void ConvolutionReverb::TakeResponse(std::shared_ptr<Response> response, bool replace) noexcept {
    if (replace)
        response_.swap(response);
    openRequests_.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace Quillon::dsp
