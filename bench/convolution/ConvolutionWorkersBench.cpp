// Audio-thread cost of the convolution engine with its workers running,
// beside Debian's zita-convolver on the same stereo IR in the same run.
//
// Each iteration is one 64-frame block at 48 kHz, handed in at its real time
// (the wait is not timed); the timed part is the wall time of the block call.
// zita-convolver runs at its smallest quantum (64 frames, minimum partition
// 64), which in its real-time (asynchronous) mode adds 64 frames of latency
// where the engine adds none. Before the timing, both outputs are checked
// against each other on noise with every stage computed before the call
// returns (the engine inline, zita in its synchronous mode, which has no
// latency): "check_error_db" is the error energy relative to the output's.
//
// Counters: "median_us" and "p99_us" of the block call, "late" (engine:
// results that came back after their window began; zita: blocks whose
// process() reported a late level), "workers_cpu_pct" (CPU time of every
// thread but the calling one, in percent of one core over the audio time).
// The cross-fade case runs two engines on each block, as the reverb does
// while it swaps impulse responses. Run it pinned to two cores with
// `taskset -c 0,1`.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dsp/framework/ProcessContext.h"
#include "fx/master/ConvolutionEngine.h"

namespace {

using Quillon::dsp::ConvolutionEngine;

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

struct StereoIR {
    std::vector<float> left, right;
};

std::vector<float> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

// A reverb-like IR: noise decaying by 60 dB over its length.
const StereoIR& IRForSeconds(int seconds) {
    static std::map<int, StereoIR> cache;
    auto it = cache.find(seconds);
    if (it != cache.end())
        return it->second;
    const size_t n = size_t(seconds * kRate);
    StereoIR ir{Noise(n, 1), Noise(n, 2)};
    for (size_t i = 0; i < n; ++i) {
        const float g = float(std::exp(-6.9 * double(i) / double(n)));
        ir.left[i] *= g;
        ir.right[i] *= g;
    }
    return cache.emplace(seconds, std::move(ir)).first->second;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

class EngineRunner {
public:
    EngineRunner(const StereoIR& ir, int engines) {
        const auto fit = Quillon::dsp::MakeConvoEngineConfig(Quillon::dsp::DefaultConvoEngineConfig());
        for (int e = 0; e < engines; ++e) {
            auto engine = std::make_unique<ConvolutionEngine>();
            engine->SetImpulseResponse(ir.left, ir.right, fit(ir.left.size(), kBlock, float(kRate)));
            engine->Init(kBlock, float(kRate));
            this->engines.push_back(std::move(engine));
        }
        for (auto& b : scratch)
            b.assign(kBlock, 0.0f);
    }
    void SetInline(bool inlineStages) {
        for (auto& e : engines)
            e->workersEnabled = !inlineStages;
    }
    // Both engines on the block, mixed with complementary gains (a cross-fade
    // midway).
    void Block(const float* inL, const float* inR, float* outL, float* outR) {
        const float* ins[2] = {inL, inR};
        float* outs[2] = {outL, outR};
        Quillon::dsp::ProcessContext c;
        c.inputs = ins;
        c.outputs = outs;
        c.numInputs = 2;
        c.numOutputs = 2;
        c.numFrames = kBlock;
        engines[0]->Process(c);
        if (engines.size() > 1) {
            float* other[2] = {scratch[0].data(), scratch[1].data()};
            c.outputs = other;
            engines[1]->Process(c);
            for (uint32_t i = 0; i < kBlock; ++i) {
                outL[i] = 0.5f * (outL[i] + other[0][i]);
                outR[i] = 0.5f * (outR[i] + other[1][i]);
            }
        }
    }
    uint64_t Late() const {
        uint64_t late = 0;
        for (const auto& e : engines)
            late += e->GetLateResults();
        return late;
    }

private:
    std::vector<std::unique_ptr<ConvolutionEngine>> engines;
    std::vector<float> scratch[2];
};

class ZitaRunner {
public:
    explicit ZitaRunner(const StereoIR& ir) {
        const auto n = uint32_t(ir.left.size());
        // Quantum and smallest partition 64 frames; the largest partitions
        // zita allows; density 0 (the two channels are independent).
        conv.configure(2, 2, n, kBlock, kBlock, Convproc::MAXPART, 0.0f);
        conv.impdata_create(0, 0, 1, const_cast<float*>(ir.left.data()), 0, int32_t(n));
        conv.impdata_create(1, 1, 1, const_cast<float*>(ir.right.data()), 0, int32_t(n));
        conv.start_process(0, SCHED_OTHER);
    }
    ~ZitaRunner() {
        conv.stop_process();
        while (!conv.check_stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        conv.cleanup();
    }
    void SetSync(bool s) { sync = s; }
    void Block(const float* inL, const float* inR, float* outL, float* outR) {
        std::copy(inL, inL + kBlock, conv.inpdata(0));
        std::copy(inR, inR + kBlock, conv.inpdata(1));
        if (conv.process(sync) & Convproc::FL_LATE)
            ++late;
        std::copy(conv.outdata(0), conv.outdata(0) + kBlock, outL);
        std::copy(conv.outdata(1), conv.outdata(1) + kBlock, outR);
    }
    uint64_t Late() const { return late; }

private:
    Convproc conv;
    bool sync = false;
    uint64_t late = 0;
};

// Runs `frames` of noise through a runner unpaced; returns both outputs.
template <class Runner>
std::vector<float> RenderNoise(Runner& runner, size_t frames, std::vector<float>* right) {
    const std::vector<float> inL = Noise(frames, 3), inR = Noise(frames, 4);
    std::vector<float> outL(frames), outR(frames);
    for (size_t pos = 0; pos + kBlock <= frames; pos += kBlock)
        runner.Block(inL.data() + pos, inR.data() + pos, outL.data() + pos, outR.data() + pos);
    *right = std::move(outR);
    return outL;
}

// Error energy in dB between the engine's output and zita's, both computing
// every partition within the call.
double CheckAgainstZita(int seconds) {
    static std::map<int, double> results;
    if (auto it = results.find(seconds); it != results.end())
        return it->second;
    const StereoIR& ir = IRForSeconds(seconds);
    const size_t frames = (ir.left.size() + 20 * kBlock) / kBlock * kBlock;
    EngineRunner engine(ir, 1);
    engine.SetInline(true);
    ZitaRunner zita(ir);
    zita.SetSync(true);
    std::vector<float> ourR, zitaR;
    const std::vector<float> ourL = RenderNoise(engine, frames, &ourR);
    const std::vector<float> zitaL = RenderNoise(zita, frames, &zitaR);
    double error = 0.0, energy = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double dl = double(ourL[i]) - zitaL[i], dr = double(ourR[i]) - zitaR[i];
        error += dl * dl + dr * dr;
        energy += double(ourL[i]) * ourL[i] + double(ourR[i]) * ourR[i];
    }
    const double db = 10.0 * std::log10(std::max(error, 1e-300) / std::max(energy, 1e-300));
    results[seconds] = db;
    return db;
}

// The paced loop: each block waits for its real time, then its call is timed.
template <class Runner>
void PacedBlocks(benchmark::State& state, Runner& runner) {
    const std::vector<float> inL = Noise(kBlock * 64, 5), inR = Noise(kBlock * 64, 6);
    std::vector<float> outL(kBlock), outR(kBlock);
    std::vector<double> times;
    times.reserve(size_t(state.max_iterations));
    const double cpuStart = ProcessCpuSeconds(), mainStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    uint64_t block = 0;
    for (auto _ : state) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(double(block) * kBlock / kRate));
        const size_t offset = (block % 64) * kBlock;
        const auto t0 = std::chrono::steady_clock::now();
        runner.Block(inL.data() + offset, inR.data() + offset, outL.data(), outR.data());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(outL.data());
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds);
        ++block;
    }
    const double audioSeconds = double(block) * kBlock / kRate;
    const double workerCpu = (ProcessCpuSeconds() - cpuStart) - (ThreadCpuSeconds() - mainStart);
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = 1e6 * times[times.size() / 2];
    state.counters["p99_us"] = 1e6 * times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["late"] = double(runner.Late());
    state.counters["workers_cpu_pct"] = 100.0 * workerCpu / audioSeconds;
}

// Args: IR seconds, engines (2: a cross-fade), paced audio seconds.
void BM_EngineAudioThread(benchmark::State& state) {
    const int seconds = int(state.range(0));
    state.counters["check_error_db"] = CheckAgainstZita(seconds);
    EngineRunner runner(IRForSeconds(seconds), int(state.range(1)));
    PacedBlocks(state, runner);
}

// Args: IR seconds, (unused), paced audio seconds.
void BM_ZitaAudioThread(benchmark::State& state) {
    const int seconds = int(state.range(0));
    state.counters["check_error_db"] = CheckAgainstZita(seconds);
    ZitaRunner runner(IRForSeconds(seconds));
    PacedBlocks(state, runner);
}

constexpr int64_t BlocksFor(int64_t audioSeconds) { return audioSeconds * 48000 / kBlock; }

BENCHMARK(BM_EngineAudioThread)->Args({2, 1, 5})->Iterations(BlocksFor(5))->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZitaAudioThread)->Args({2, 1, 5})->Iterations(BlocksFor(5))->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAudioThread)->Args({10, 1, 20})->Iterations(BlocksFor(20))->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZitaAudioThread)->Args({10, 1, 20})->Iterations(BlocksFor(20))->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAudioThread)->Args({10, 2, 20})->Iterations(BlocksFor(20))->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
