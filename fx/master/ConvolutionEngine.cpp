#include "fx/master/ConvolutionEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "basictools/math/Simd.h"
#include "fx/master/DirectFIR.h"
#include "fx/master/FDLThread.h"

namespace Quillon::dsp {

const ConvoEngineConfig& DefaultConvoEngineConfig() {
    // Short partitions first so the earliest stage has little delay to make up;
    // the long ones go to a second worker whose frames come rarely but cost
    // most.
    static const ConvoEngineConfig config{2048, {{1024, 4, 0}, {4096, 8, 0}, {32768, 8, 1}, {65536, 8, 1}}};
    return config;
}

ConvoEngineConfigFitter MakeConvoEngineConfig(const ConvoEngineConfig& config) {
    return [config](size_t irLength, size_t block, float /*sampleRate*/) {
        ConvoEngineConfig result;
        if (config.headLength >= irLength) {
            result.headLength = irLength;
            return result;
        }
        result.headLength = std::max(config.headLength, 2 * block);
        if (result.headLength >= irLength)
            return result;
        size_t covered = result.headLength;
        for (const ConvoEngineConfig::Partition& entry : config.partitions) {
            if (entry.size == 0)
                continue;
            for (size_t k = 0; k < entry.count && covered < irLength; ++k) {
                if (k == 0)
                    result.partitions.push_back({entry.size, 1, entry.thread});
                else
                    ++result.partitions.back().count;
                covered += entry.size;
            }
            if (covered >= irLength)
                return result;
        }
        if (result.partitions.empty()) {
            result.headLength = irLength;
            return result;
        }
        // The plan ran out: its last stage grows until the IR is covered.
        ConvoEngineConfig::Partition& last = result.partitions.back();
        const size_t missing = irLength - covered;
        last.count += (missing + last.size - 1) / last.size;
        return result;
    };
}

// --- FIRHead ---

namespace fir {

bool HasAvx2Fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return kFilterAvx2Fma != nullptr && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

FilterFunction FilterBest() noexcept { return HasAvx2Fma() ? kFilterAvx2Fma : &Filter<simd::NativeOps>; }

}  // namespace fir

void FIRHead::Init(const std::vector<float>& irLeft, const std::vector<float>& irRight, size_t headLength,
                   size_t frames) {
    Clear();
    length = headLength;
    monoIR = irRight.empty();
    taps = std::min(headLength, irLeft.size());
    maxFrames = frames;
    kernel = fir::FilterBest();
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& ir = (c == 1 && !monoIR) ? irRight : irLeft;
        Channel& ch = channels[c];
        if (taps == 0)
            continue;
        ch.reversedTaps.Resize(taps);
        for (size_t j = 0; j < taps; ++j)
            ch.reversedTaps[j] = j < ir.size() ? ir[taps - 1 - j] : 0.0f;
        ch.line.Resize(taps - 1 + frames);
    }
}

void FIRHead::Clear() noexcept {
    for (Channel& ch : channels) {
        ch.reversedTaps.Release();
        ch.line.Release();
    }
    length = taps = maxFrames = 0;
    monoIR = true;
}

void FIRHead::Reset() noexcept {
    for (Channel& ch : channels)
        if (!ch.line.Empty())
            std::memset(ch.line.Data(), 0, sizeof(float) * ch.line.Size());
}

void FIRHead::Filter(int channel, const float* input, float* output, size_t frames) noexcept {
    Channel& ch = channels[channel];
    if (taps == 0 || frames > maxFrames) {
        std::memset(output, 0, sizeof(float) * frames);
        return;
    }
    const size_t history = taps - 1;
    float* line = ch.line.Data();
    std::memcpy(line + history, input, sizeof(float) * frames);
    kernel(ch.reversedTaps.Data(), taps, line, output, frames);
    std::memmove(line, line + frames, sizeof(float) * history);
}

// --- workers ---

void ConvolutionEngine::FDLThread::OnStart() noexcept {
#if defined(__SSE__)
    // Flush denormals to zero on this thread (decaying IR tails go subnormal).
    constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#endif
}

void ConvolutionEngine::FDLThread::DoWork() noexcept {
    Jobs::Command job;
    while (jobs.Dequeue(&job, 1) == 1) {
        job(false);
        job.Reset();
        finished.fetch_add(1, std::memory_order_release);
    }
}

void ConvolutionEngine::FDLThread::Stop() noexcept {
    StopAndJoin();
    // The thread is gone: what it left behind runs here, in order.
    DoWork();
}

bool ConvolutionEngine::FDLRequest::Compute(StereoFDL& fdl, size_t /*inputChannels*/, size_t outputChannels,
                                            FDLThread* worker) noexcept {
    FDLRequest* request = this;
    StereoFDL* stagePtr = &fdl;
    const uint32_t epoch = worker->GetEpoch();
    const bool stereoOut = outputChannels >= 2;
    auto job = [request, stagePtr, worker, epoch, stereoOut] {
        if (!worker->IsCurrent(epoch)) {
            worker->discarded.fetch_add(1, std::memory_order_relaxed);
            request->Free();
            return;
        }
        const auto cancelled = [worker, epoch] { return !worker->IsCurrent(epoch); };
        const size_t n = request->size;
        bool done = stagePtr->left.PushBlock(request->left, n, cancelled);
        if (done) {
            request->outputTime = int64_t(stagePtr->left.GetOutputTime());
            stagePtr->left.ReadOutput(request->left, n);
        }
        if (done && stereoOut) {
            done = stagePtr->right.PushBlock(request->right, n, cancelled);
            if (done)
                stagePtr->right.ReadOutput(request->right, n);
        }
        if (!done || cancelled()) {
            // The stage is left part way; the reset job behind this one puts it right.
            worker->abandoned.fetch_add(1, std::memory_order_relaxed);
            request->Free();
            return;
        }
        request->stereo = stereoOut;
        worker->computed.fetch_add(1, std::memory_order_relaxed);
        request->state.store(kReady, std::memory_order_release);
    };
    // Drained unrun (only when a worker is stopped with jobs left): the request
    // goes back to Idle.
    return worker->Post(job, [request] { request->Free(); });
}

// --- ConvolutionEngine ---

ConvolutionEngine::ConvolutionEngine(const std::string& name) : UnitModule(name, 2, 2, {}) {}

ConvolutionEngine::~ConvolutionEngine() { Clear(); }

void ConvolutionEngine::SetImpulseResponse(std::vector<float> left, std::vector<float> right,
                                           const ConvoEngineConfig& plan) {
    if (!right.empty())
        right.resize(left.size(), 0.0f);
    irLeft = std::move(left);
    irRight = std::move(right);
    headLength = plan.headLength;
    partitions = plan.partitions;
}

size_t ConvolutionEngine::GetRequestCount(size_t stage) const noexcept {
    return stage < stageRanges.size() ? stageRanges[stage].requestCount : 0;
}

void ConvolutionEngine::DeleteFDLThreads() noexcept {
    // Last first; each finishes or runs what it holds before it goes, while the
    // stages and requests its jobs point to still exist.
    while (!workers.empty())
        workers.pop_back();
    workersInUse = false;
}

void ConvolutionEngine::Terminate() { DeleteFDLThreads(); }

ConvolutionEngine::WorkerStats ConvolutionEngine::GetWorkerStats() const noexcept {
    WorkerStats stats;
    for (const auto& w : workers) {
        stats.computed += w->computed.load(std::memory_order_relaxed);
        stats.discarded += w->discarded.load(std::memory_order_relaxed);
        stats.abandoned += w->abandoned.load(std::memory_order_relaxed);
    }
    return stats;
}

void ConvolutionEngine::WaitForWorkers() noexcept {
    // Offline only (the owner turned the workers off): waiting is allowed.
    for (const auto& w : workers)
        while (!w->IsIdle())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void ConvolutionEngine::Clear() noexcept {
    DeleteFDLThreads();
    initialised = false;
    justInitialised = false;
    firHead.Clear();
    stages.clear();
    stageRanges.clear();
    stageWorkers.clear();
    stageMissing.clear();
    stageResetPending.reset();
    requests.reset();
    requestCount = 0;
    clock = 0;
}

void ConvolutionEngine::DoInit(uint32_t newBlockSize, float /*sampleRate*/) {
    Clear();
    for (const ConvoEngineConfig::Partition& p : partitions)
        if (p.size < 2 || (p.size & (p.size - 1)) != 0)
            throw std::invalid_argument("ConvolutionEngine: partition sizes must be powers of two");
    blockSize = std::max<size_t>(1, newBlockSize);
    try {
        firHead.Init(irLeft, irRight, headLength, blockSize);

        // The stages continue where the head's taps end, without gap or overlap.
        stages.resize(partitions.size());
        stageRanges.resize(partitions.size());
        stageWorkers.resize(partitions.size());
        stageMissing.assign(partitions.size(), 0);
        size_t offset = firHead.taps;
        for (size_t s = 0; s < partitions.size(); ++s) {
            const ConvoEngineConfig::Partition& p = partitions[s];
            const std::vector<float>& right = irRight.empty() ? irLeft : irRight;
            stages[s].left.Init(irLeft.data(), irLeft.size(), p.size, p.count, offset);
            stages[s].right.Init(right.data(), right.size(), p.size, p.count, offset);
            stageWorkers[s] = p.thread;
            // Enough requests for every frame between filling and the end of
            // its output window (offset + N later), twice over.
            const float frames = std::ceil(float(blockSize + offset) / float(p.size));
            stageRanges[s] = {requestCount, std::max<size_t>(4, 2 * size_t(frames))};
            requestCount += stageRanges[s].requestCount;
            offset += p.size * p.count;
        }

        requests = std::make_unique<FDLRequest[]>(requestCount);
        for (size_t s = 0; s < stages.size(); ++s) {
            const size_t n = partitions[s].size;
            const size_t rounded = ((n - 1) & ~size_t(3)) + 4;
            for (size_t i = 0; i < stageRanges[s].requestCount; ++i) {
                FDLRequest& r = requests[stageRanges[s].firstRequest + i];
                r.buffer.Resize(2 * rounded);
                r.left = r.buffer.Data();
                r.right = r.buffer.Data() + rounded;
                r.size = n;
                r.stage = s;
                r.Free();
            }
        }

        // Workers: one per worker number; each queue holds every request of
        // its stages plus one reset job per stage.
        size_t workerCount = 0;
        for (const int64_t w : stageWorkers)
            if (w >= 0)
                workerCount = std::max(workerCount, size_t(w) + 1);
        std::vector<uint64_t> capacity(workerCount, 0);
        for (size_t s = 0; s < stages.size(); ++s)
            if (stageWorkers[s] >= 0)
                capacity[size_t(stageWorkers[s])] += stageRanges[s].requestCount + 1;
        stageResetPending = std::make_unique<std::atomic<bool>[]>(stages.size());
        for (size_t w = 0; w < workerCount; ++w)
            workers.push_back(std::make_unique<FDLThread>(std::max<uint64_t>(1, capacity[w])));
        for (const auto& w : workers)
            w->Start();
    } catch (...) {
        Clear();
        throw;
    }
    initialised = true;
    justInitialised = true;
}

void ConvolutionEngine::ResetStage(size_t stage) noexcept {
    stages[stage].left.Reset();
    stages[stage].right.Reset();
}

void ConvolutionEngine::DoReset(bool /*hard*/) {
    if (!initialised) {
        clock = 0;
        return;
    }
    if (justInitialised) {
        // Nothing has run since DoInit built everything fresh.
        justInitialised = false;
        clock = 0;
        firHead.Reset();
        return;
    }
    if (workersInUse) {
        // A new epoch first, so a frame being computed stops at its next check.
        for (const auto& w : workers)
            w->CancelJobs();
    }
    for (size_t s = 0; s < stages.size(); ++s) {
        if (!workersInUse || stageWorkers[s] < 0) {
            ResetStage(s);
            continue;
        }
        // Behind every job already queued for the stage; one still waiting
        // does the work of this one too.
        // (Both sides exchange the flag: a job that takes it over after this
        // reset has also seen this reset's new epoch.)
        if (stageResetPending[s].exchange(true, std::memory_order_acq_rel))
            continue;
        StereoFDL* stage = &stages[s];
        std::atomic<bool>* pending = &stageResetPending[s];
        auto reset = [stage, pending] {
            pending->exchange(false, std::memory_order_acq_rel);
            stage->left.Reset();
            stage->right.Reset();
        };
        if (!workers[size_t(stageWorkers[s])]->Post(reset, reset))
            pending->store(false, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < requestCount; ++i) {
        FDLRequest& r = requests[i];
        r.cancelled.store(true, std::memory_order_relaxed);
        // A request being computed keeps the mark: mixing frees it unmixed.
        if (r.state.load(std::memory_order_acquire) != FDLRequest::kComputing)
            r.Free();
    }
    std::fill(stageMissing.begin(), stageMissing.end(), uint64_t(0));
    clock = 0;
    firHead.Reset();
}

bool ConvolutionEngine::Process(const ProcessContext& context) {
    if (!initialised)
        return true;
    const float* in0 = context.inputs && context.numInputs > 0 ? context.inputs[0] : nullptr;
    const float* in1 = context.inputs && context.numInputs > 1 ? context.inputs[1] : nullptr;
    float* out0 = context.outputs && context.numOutputs > 0 ? context.outputs[0] : nullptr;
    float* out1 = context.outputs && context.numOutputs > 1 ? context.outputs[1] : nullptr;
    const size_t frames = context.numFrames;
    if (!out0)
        return true;
    if (!in0) {
        std::memset(out0, 0, sizeof(float) * frames);
        if (out1)
            std::memset(out1, 0, sizeof(float) * frames);
        return true;
    }
    // Offline rendering keeps every stage on this thread even if the owner
    // left the workers on: results must never be late there.
    const bool useWorkers = workersEnabled && context.offline == 0 && !workers.empty();
    if (workersInUse && !useWorkers) {
        // The worker stages come back to this thread: first let their workers
        // finish what they hold, so no stage runs on two threads.
        WaitForWorkers();
    }
    workersInUse = useWorkers;
    // Everything is sized for blocks of blockSize: a longer one goes in pieces.
    size_t pos = 0;
    do {
        const size_t n = std::min(frames - pos, blockSize);
        ProcessPiece(in0 + pos, in1 ? in1 + pos : nullptr, out0 + pos, out1 ? out1 + pos : nullptr, n);
        pos += n;
    } while (pos < frames);
    return true;
}

void ConvolutionEngine::ProcessPiece(const float* in0, const float* in1, float* out0, float* out1,
                                     size_t frames) noexcept {
    // Head: writes the outputs.
    firHead.Filter(0, in0, out0, frames);
    if (out1) {
        if (in1)
            firHead.Filter(1, in1, out1, frames);
        else if (firHead.monoIR)
            std::memcpy(out1, out0, sizeof(float) * frames);
        else
            firHead.Filter(1, in0, out1, frames);
    }

    // Stages: feed the requests; a mono input feeds both channels of a stereo output.
    if (frames > 0) {
        const float* inRight = in1 ? in1 : (out1 ? in0 : nullptr);
        for (size_t s = 0; s < stages.size(); ++s)
            FeedStage(s, in0, inRight, out1 != nullptr, frames);
    }
    Mix(out0, out1, frames);
    clock += frames;
}

void ConvolutionEngine::FeedStage(size_t stage, const float* in0, const float* inRight, bool stereoOut,
                                  size_t frames) noexcept {
    const StageRange range = stageRanges[stage];
    FDLRequest* const first = requests.get() + range.firstRequest;
    FDLRequest* const last = first + range.requestCount;
    uint64_t& missing = stageMissing[stage];
    size_t pos = 0;
    // Input the stage could not take earlier goes in first, as silence: every
    // request keeps carrying consecutive samples of the clock, so a stage that
    // ran out of requests loses those samples' contribution, not its timing.
    while (pos < frames || missing > 0) {
        FDLRequest* request = nullptr;
        for (FDLRequest* r = first; r != last && !request; ++r)
            if (r->state.load(std::memory_order_acquire) == FDLRequest::kFilling)
                request = r;
        for (FDLRequest* r = first; r != last && !request; ++r)
            if (r->state.load(std::memory_order_acquire) == FDLRequest::kIdle) {
                request = r;
                request->cancelled.store(false, std::memory_order_relaxed);
            }
        if (!request) {
            // Every request is busy (a late worker): the rest of the block is
            // owed to the stage.
            missing += frames - pos;
            droppedInput.fetch_add(frames - pos, std::memory_order_relaxed);
            return;
        }
        const size_t n = request->size;
        if (missing > 0) {
            const size_t t = size_t(std::min<uint64_t>(missing, n - request->fill));
            std::memset(request->left + request->fill, 0, sizeof(float) * t);
            std::memset(request->right + request->fill, 0, sizeof(float) * t);
            request->fill += t;
            missing -= t;
        } else {
            const size_t t = std::min(frames - pos, n - request->fill);
            std::memcpy(request->left + request->fill, in0 + pos, sizeof(float) * t);
            if (inRight)
                std::memcpy(request->right + request->fill, inRight + pos, sizeof(float) * t);
            request->fill += t;
            pos += t;
        }
        if (request->fill < n) {
            request->state.store(FDLRequest::kFilling, std::memory_order_relaxed);
            continue;
        }
        request->state.store(FDLRequest::kFull, std::memory_order_relaxed);
        const int64_t worker = stageWorkers[stage];
        if (workersInUse && worker >= 0) {
            request->state.store(FDLRequest::kComputing, std::memory_order_relaxed);
            if (!request->Compute(stages[stage], inRight ? 2 : 1, stereoOut ? 2 : 1, workers[size_t(worker)].get())) {
                // Cannot happen with the queues sized in DoInit; were it to, the
                // frame would be owed like input that found no request.
                request->Free();
                missing += n;
            }
        } else {
            ComputeInline(*request, stereoOut);
        }
    }
}

void ConvolutionEngine::ComputeInline(FDLRequest& request, bool stereoOut) noexcept {
    request.state.store(FDLRequest::kComputing, std::memory_order_relaxed);
    StereoFDL& stage = stages[request.stage];
    const size_t n = request.size;
    stage.left.PushBlock(request.left, n);
    request.outputTime = int64_t(stage.left.GetOutputTime());
    stage.left.ReadOutput(request.left, n);
    if (stereoOut) {
        stage.right.PushBlock(request.right, n);
        stage.right.ReadOutput(request.right, n);
    }
    request.stereo = stereoOut;
    request.state.store(FDLRequest::kReady, std::memory_order_release);
}

void ConvolutionEngine::Mix(float* out0, float* out1, size_t frames) noexcept {
    const int64_t now = int64_t(clock);
    const int64_t end = now + int64_t(frames);
    for (size_t i = 0; i < requestCount; ++i) {
        FDLRequest& r = requests[i];
        if (r.state.load(std::memory_order_acquire) != FDLRequest::kReady)
            continue;
        if (r.cancelled.load(std::memory_order_relaxed)) {
            r.Free();
            continue;
        }
        const int64_t begin = r.outputTime;
        const int64_t finish = begin + int64_t(r.size);
        if (!r.seen) {
            r.seen = true;
            if (begin < now) {
                lateResults.fetch_add(1, std::memory_order_relaxed);
                if (finish <= now)
                    unmixedResults.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // The part of [begin, finish) that falls in [now, end).
        const int64_t from = std::max(begin, now);
        const int64_t to = std::min(finish, end);
        if (from < to) {
            const size_t count = size_t(to - from);
            const float* srcL = r.left + (from - begin);
            float* dstL = out0 + (from - now);
            for (size_t j = 0; j < count; ++j)
                dstL[j] += srcL[j];
            if (out1 && r.stereo) {
                const float* srcR = r.right + (from - begin);
                float* dstR = out1 + (from - now);
                for (size_t j = 0; j < count; ++j)
                    dstR[j] += srcR[j];
            }
        }
        if (finish <= end)
            r.Free();
    }
}

}  // namespace Quillon::dsp
