// The convolution reverb on the audio thread beside the bare engine, in the
// same run, at 48 kHz with the processor's block of 48 frames:
// - BM_BareEngine: one ConvolutionEngine run through the block protocol;
// - BM_ReverbOneEngine: the reverb playing an engine of the same response
//   (pre-delay, dry/wet and the engine); goal <= 1.1x the bare engine;
// - BM_ReverbCrossfade: the reverb cross-fading two such engines (a new fade
//   starts whenever one ends); goal <= 2.1x the bare engine.
// Args: the response length in milliseconds (40: all in the direct head;
// 2000: head and stages), then 1 for offline blocks (every stage on the
// calling thread) or 0 for online blocks (the stages on the engines'
// partition workers: the audio thread's own cost). The same mode in all
// three, so the figures compare like with like.
//
// BM_Build: the reverb's synchronous build (preparation and engine set-up) of
// a 48 kHz stereo response of the given seconds at 48 or 96 kHz (at 96 kHz
// either at the reduced rate, not resampled, or at full rate, resampled by 2
// with libresample), with the
// peak resident memory it adds ("peak_MiB"), measured in a child process per
// case so that the cases do not see each other's peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fx/master/ConvolutionReverb.h"

namespace {

using Quillon::dsp::ConvolutionReverb;
using Quillon::dsp::ProcessContext;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;

std::vector<float> DecayingNoise(size_t n, float rate, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = d(rng) * std::exp(-3.0f * float(i) / rate);
    return x;
}

// A reverb whose loader hands out a stereo noise response of `ms` at the
// given file rate, without a file.
std::unique_ptr<ConvolutionReverb> MakeReverb(double ms, float fileRate) {
    auto r = std::make_unique<ConvolutionReverb>("");
    const auto n = size_t(ms * 0.001 * fileRate);
    r->SetLoader([n, fileRate](const std::string&, ConvolutionReverb::IrVector& left,
                               ConvolutionReverb::IrVector& right, float& rate,
                               std::optional<ConvolutionReverb::IrDecayData>&) {
        const std::vector<float> l = DecayingNoise(n, fileRate, 1), rr = DecayingNoise(n, fileRate, 2);
        left.assign(l.begin(), l.end());
        right.assign(rr.begin(), rr.end());
        rate = fileRate;
        return true;
    });
    const std::string path = "noise";
    r->SetImpulseResponse(path.data(), path.size(), false, true, 0.0f);
    return r;
}

struct Block {
    explicit Block(bool offline) : in(kBlock), outL(kBlock), outR(kBlock) {
        const std::vector<float> x = DecayingNoise(kBlock, 1e9f, 7);
        in.assign(x.begin(), x.end());
        ins[0] = ins[1] = in.data();
        outs[0] = outL.data();
        outs[1] = outR.data();
        context.inputs = ins;
        context.numInputs = 2;
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = kBlock;
        context.offline = offline ? 1 : 0;
    }
    Quillon::dsp::AlignedFloatVector in, outL, outR;
    const float* ins[2];
    float* outs[2];
    ProcessContext context;
};

void BM_BareEngine(benchmark::State& state) {
    auto reverb = MakeReverb(double(state.range(0)), kRate);
    reverb->Init(kBlock, kRate);
    // The engine the reverb built, run on its own.
    auto& engine = const_cast<ConvolutionReverb::Convolver*>(reverb->GetCurrentEngine())->engine;
    Block b(state.range(1) != 0);
    float* outs[2] = {b.outL.data(), b.outR.data()};
    ProcessContext c = b.context;
    c.outputs = outs;
    engine.workersEnabled = state.range(1) == 0;
    for (auto _ : state) {
        engine.RunBlock(c);
        benchmark::DoNotOptimize(b.outL.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareEngine)->ArgsProduct({{40, 2000}, {1, 0}});

void BM_ReverbOneEngine(benchmark::State& state) {
    auto reverb = MakeReverb(double(state.range(0)), kRate);
    reverb->SetParameter(ConvolutionReverb::kWet, 0.5f);
    reverb->SetParameterPlain(ConvolutionReverb::kPreDelayMs, 20.0f);
    reverb->Init(kBlock, kRate);
    Block b(state.range(1) != 0);
    for (auto _ : state) {
        reverb->RunBlock(b.context);
        benchmark::DoNotOptimize(b.outL.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReverbOneEngine)->ArgsProduct({{40, 2000}, {1, 0}});

void BM_ReverbCrossfade(benchmark::State& state) {
    auto reverb = MakeReverb(double(state.range(0)), kRate);
    reverb->SetParameter(ConvolutionReverb::kWet, 0.5f);
    reverb->SetParameterPlain(ConvolutionReverb::kPreDelayMs, 20.0f);
    reverb->Init(kBlock, kRate);
    // Two more engines of the same response, each kept by a reverb of its own
    // (which is never run), handed over in turn: a new fade starts whenever
    // one ends.
    std::unique_ptr<ConvolutionReverb> owners[2] = {MakeReverb(double(state.range(0)), kRate),
                                                    MakeReverb(double(state.range(0)), kRate)};
    std::shared_ptr<ConvolutionReverb::Convolver> engines[2];
    for (int k = 0; k < 2; ++k) {
        owners[k]->Init(kBlock, kRate);
        engines[k] = std::shared_ptr<ConvolutionReverb::Convolver>(
            const_cast<ConvolutionReverb::Convolver*>(owners[k]->GetCurrentEngine()), [](ConvolutionReverb::Convolver*) {});
    }
    Block b(state.range(1) != 0);
    int swaps = 0;
    for (auto _ : state) {
        if (!reverb->GetNextEngine())
            reverb->SwapEngine(engines[swaps++ % 2], true);
        reverb->RunBlock(b.context);
        benchmark::DoNotOptimize(b.outL.data());
        benchmark::ClobberMemory();
    }
    state.counters["fades"] = double(swaps);
}
BENCHMARK(BM_ReverbCrossfade)->ArgsProduct({{40, 2000}, {1, 0}});

long MaxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Args: seconds, rate, reduced rate allowed. Measured in a child: build time (ms) and peak
// resident memory added by the build (MiB).
void BM_Build(benchmark::State& state) {
    const auto seconds = double(state.range(0));
    const auto rate = float(state.range(1));
    const bool reduced = state.range(2) != 0;
    double ms = 0.0, mib = 0.0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            auto reverb = MakeReverb(seconds * 1000.0, kRate);
            reverb->SetDecimationAllowed(reduced);
            const long before = MaxRssKiB();
            const auto start = std::chrono::steady_clock::now();
            reverb->Init(4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0)), rate);
            const double took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            const double result[2] = {took, double(MaxRssKiB() - before) / 1024.0};
            [[maybe_unused]] const ssize_t w = ::write(fds[1], result, sizeof(result));
            ::_exit(reverb->GetCurrentEngine() ? 0 : 1);
        }
        ::close(fds[1]);
        double result[2] = {0.0, 0.0};
        [[maybe_unused]] const ssize_t r = ::read(fds[0], result, sizeof(result));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("no engine built");
            return;
        }
        ms += result[0];
        mib = std::max(mib, result[1]);
    }
    state.counters["build_ms"] = ms / double(state.iterations());
    state.counters["peak_MiB"] = mib;
}
BENCHMARK(BM_Build)
    ->Args({1, 48000, 1})
    ->Args({10, 48000, 1})
    ->Args({100, 48000, 1})
    ->Args({1, 96000, 1})
    ->Args({10, 96000, 1})
    ->Args({100, 96000, 1})
    ->Args({1, 96000, 0})
    ->Args({10, 96000, 0})
    ->Args({100, 96000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
