// The AAX bundle as a host meets it, through the stand-in AAX host:
// - BM_LoadDescribeUnloadBundle: open the bundle folder, find the entry point,
//   describe into a fresh collection (log.conf lookup, the three console lines
//   to /dev/null here, the eleven fields, properties, procedures) and unload;
//   beside, in every iteration, opening a trivial library, finding its one
//   function and unloading it. Counters: bundle_us and trivial_us per round,
//   ratio = bundle / trivial (goal: at most 3); load_us and describe_us split
//   the bundle's round (the rest is the unload).
// - BM_HostCycle/<instances>/<frames>: one host cycle (prepare each context
//   with a note packet and pending packets, call the process procedure once
//   for all instances, advance the transports) with a process procedure that
//   does nothing: the host's own share of every later wrapper benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/aax/QuietStdout.h"
#include "infra/DynamicLibrary.h"
#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quillon;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using bench::QuietStdout;

void BM_LoadDescribeUnloadBundle(benchmark::State& state) {
    QuietStdout quiet;
    double bundleUs = 0.0, trivialUs = 0.0, loadUs = 0.0, describeUs = 0.0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            aaxhost::HostBundle host;
            const bool loaded = host.Load(TZ_AAX_BUNDLE_DIR);
            const auto load = Clock::now();
            if (!loaded || host.Describe() != AAX_SUCCESS) {
                state.SkipWithError("the bundle did not load or describe");
                break;
            }
            benchmark::DoNotOptimize(host.Effect());
            loadUs += Microseconds(load - start);
            describeUs += Microseconds(Clock::now() - load);
        }
        const auto bundle = Clock::now() - start;

        start = Clock::now();
        {
            DynamicLibrary library;
            if (!library.Open(TZ_TRIVIAL_LIBRARY, false) || !library.GetFunction("TrivialFunction", false)) {
                state.SkipWithError("the trivial library did not load");
                break;
            }
        }
        const auto trivial = Clock::now() - start;
        bundleUs += Microseconds(bundle);
        trivialUs += Microseconds(trivial);
        state.SetIterationTime(std::chrono::duration<double>(bundle).count());
    }
    const double n = double(state.iterations());
    if (n <= 0.0 || trivialUs <= 0.0)
        return;
    state.counters["bundle_us"] = bundleUs / n;
    state.counters["trivial_us"] = trivialUs / n;
    state.counters["load_us"] = loadUs / n;
    state.counters["describe_us"] = describeUs / n;
    state.counters["ratio"] = bundleUs / trivialUs;
}
BENCHMARK(BM_LoadDescribeUnloadBundle)->UseManualTime()->Unit(benchmark::kMicrosecond);

void DoNothing(void* const[], const void*) {}

void BM_HostCycle(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    const int32_t frames = int32_t(state.range(1));
    aaxhost::HostBundle host;
    {
        QuietStdout quiet;
        if (!host.Load(TZ_AAX_BUNDLE_DIR) || host.Describe() != AAX_SUCCESS) {
            state.SkipWithError("the bundle did not load or describe");
            return;
        }
    }
    aaxhost::InstanceSettings settings;
    settings.maxFrames = frames;
    std::vector<std::unique_ptr<aaxhost::HostInstance>> instances;
    std::vector<aaxhost::HostInstance*> order;
    for (size_t i = 0; i < count; ++i) {
        instances.push_back(std::make_unique<aaxhost::HostInstance>(*host.Effect(), settings));
        instances.back()->Transport().playing = true;
        order.push_back(instances.back().get());
    }
    const AAX_CMidiPacket note{0, 3, {0x90, 60, 100, 0}, false};
    for (auto _ : state) {
        for (aaxhost::HostInstance* h : order)
            h->PrepareCycle(frames, &note, 1);
        aaxhost::RunCycle(&DoNothing, order.data(), order.size());
        for (aaxhost::HostInstance* h : order)
            h->FinishCycle();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_HostCycle)->Args({1, 64})->Args({1, 512})->Args({8, 512})->Unit(benchmark::kNanosecond);

}  // namespace
