// The product chunk of the instrument's whole state through the stand-in AAX
// host, the wrapper and the instrument's plug-in:
// - BM_ProductChunkSaveLoad: per round, GetChunkSize, GetChunk and SetChunk of
//   the product chunk (the edit controller's state: every engine value and the
//   file paths); beside it, in the same round, the same number of values and a
//   path serialised in a lean loop into a reserved buffer and read back.
//   Counters: wrapper_ms (save_ms of it the save) and lean_ms per round,
//   bytes of the chunk, ratio =
//   wrapper / lean (goal: the wrapper under 50 ms; the ratio says how much of
//   it is the plug-in's own format).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/aax/QuietStdout.h"
#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quillon;

constexpr int kEngineValues = 20206;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::QuietStdout;

// Values as 32-bit id plus double, then one path with its length.
size_t LeanRoundTrip(const std::vector<double>& values, const std::string& path, std::vector<char>& buffer,
                     std::vector<double>& back) {
    buffer.clear();
    auto put = [&buffer](const void* p, size_t n) {
        const size_t at = buffer.size();
        buffer.resize(at + n);
        std::memcpy(buffer.data() + at, p, n);
    };
    for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t id = uint32_t(i);
        put(&id, sizeof id);
        put(&values[i], sizeof(double));
    }
    const uint32_t length = uint32_t(path.size());
    put(&length, sizeof length);
    put(path.data(), path.size());
    size_t pos = 0;
    for (size_t i = 0; i < back.size(); ++i) {
        pos += sizeof(uint32_t);
        std::memcpy(&back[i], buffer.data() + pos, sizeof(double));
        pos += sizeof(double);
    }
    return buffer.size();
}

void BM_ProductChunkSaveLoad(benchmark::State& state) {
    std::unique_ptr<aaxhost::HostBundle> host;
    std::unique_ptr<aaxhost::HostInstance> instance;
    {
        QuietStdout quiet;
        host = std::make_unique<aaxhost::HostBundle>();
        if (!host->Load(TZ_AAX_BUNDLE_DIR) || host->Describe() != AAX_SUCCESS || !host->Effect()) {
            state.SkipWithError("the AAX bundle did not load");
            return;
        }
        instance = std::make_unique<aaxhost::HostInstance>(*host->Effect(), aaxhost::InstanceSettings{});
    }
    if (!instance->Ok()) {
        state.SkipWithError("no instance");
        return;
    }
    std::vector<double> values(kEngineValues), back(kEngineValues);
    for (int i = 0; i < kEngineValues; ++i)
        values[size_t(i)] = double(i % 100) / 100.0;
    const std::string path = "/home/user/Impulses/Hall of a fairly long name.wav";
    std::vector<char> leanBuffer;
    leanBuffer.reserve(size_t(kEngineValues) * 12 + 1024);

    double wrapperMs = 0.0, leanMs = 0.0, saveMs = 0.0;
    size_t bytes = 0, leanBytes = 0;
    std::vector<unsigned char> chunk;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            QuietStdout quiet;
            const bool saved = instance->SaveChunk(cWrapper_ProductID, chunk) == AAX_SUCCESS;
            saveMs += Milliseconds(Clock::now() - start);
            if (!saved || instance->LoadChunk(cWrapper_ProductID, chunk) != AAX_SUCCESS) {
                state.SkipWithError("the product chunk did not round-trip");
                break;
            }
        }
        wrapperMs += Milliseconds(Clock::now() - start);
        bytes = chunk.size();
        start = Clock::now();
        leanBytes = LeanRoundTrip(values, path, leanBuffer, back);
        benchmark::DoNotOptimize(back.data());
        leanMs += Milliseconds(Clock::now() - start);
    }
    const double rounds = double(state.iterations());
    if (rounds > 0) {
        state.counters["wrapper_ms"] = wrapperMs / rounds;
        state.counters["lean_ms"] = leanMs / rounds;
        state.counters["save_ms"] = saveMs / rounds;
        state.counters["ratio"] = leanMs > 0.0 ? wrapperMs / leanMs : 0.0;
        state.counters["bytes"] = double(bytes);
        state.counters["lean_bytes"] = double(leanBytes);
    }
    QuietStdout quiet;
    instance.reset();
    host.reset();
}
BENCHMARK(BM_ProductChunkSaveLoad)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
