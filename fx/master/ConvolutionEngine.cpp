#include "fx/master/ConvolutionEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "basictools/math/Simd.h"
#include "fx/master/DirectFIR.h"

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

void FIRHead::Init(const std::vector<float>& irLeft, const std::vector<float>& irRight, size_t headLength,
                   size_t frames) {
    Clear();
    length = headLength;
    monoIR = irRight.empty();
    taps = std::min(headLength, irLeft.size());
    maxFrames = frames;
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
    fir::Filter<simd::NativeOps>(ch.reversedTaps.Data(), taps, line, output, frames);
    std::memmove(line, line + frames, sizeof(float) * history);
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

void ConvolutionEngine::Clear() noexcept {
    initialised = false;
    justInitialised = false;
    firHead.Clear();
    stages.clear();
    stageRanges.clear();
    stageWorkers.clear();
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
    for (size_t s = 0; s < stages.size(); ++s)
        ResetStage(s);
    for (size_t i = 0; i < requestCount; ++i) {
        FDLRequest& r = requests[i];
        r.cancelled.store(true, std::memory_order_relaxed);
        // A request being computed keeps the mark: mixing frees it unmixed.
        if (r.state.load(std::memory_order_acquire) != FDLRequest::kComputing)
            r.Free();
    }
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
    size_t pos = 0;
    while (pos < frames) {
        FDLRequest* request = nullptr;
        for (FDLRequest* r = first; r != last && !request; ++r)
            if (r->state.load(std::memory_order_acquire) == FDLRequest::kFilling)
                request = r;
        for (FDLRequest* r = first; r != last && !request; ++r)
            if (r->state.load(std::memory_order_acquire) == FDLRequest::kIdle) {
                request = r;
                request->cancelled.store(false, std::memory_order_relaxed);
            }
        if (!request)
            return;  // every request is busy: this stage misses the rest of the block
        const size_t n = request->size;
        const size_t t = std::min(frames - pos, n - request->fill);
        std::memcpy(request->left + request->fill, in0 + pos, sizeof(float) * t);
        if (inRight)
            std::memcpy(request->right + request->fill, inRight + pos, sizeof(float) * t);
        request->fill += t;
        pos += t;
        if (request->fill < n) {
            request->state.store(FDLRequest::kFilling, std::memory_order_relaxed);
            continue;
        }
        request->state.store(FDLRequest::kFull, std::memory_order_relaxed);
        ComputeInline(*request, stereoOut);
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
