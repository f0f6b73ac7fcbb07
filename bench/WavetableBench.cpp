// Wavetable loading: a 256-frame file read, cut and band-limited into its nine
// levels, as the loader does it (three tasks and the loading thread), and the
// band-limiting alone on one thread and on four, for the ratio. Wall time;
// the "threads" counter is the number of threads that computed levels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "synth/MipMapKernels.h"
#include "synth/WavetableLoader.h"

namespace {

using namespace Quillon::Processor;

constexpr uint32_t kFrames = 256;
constexpr uint32_t kN = WavetableFrame::kSamples;

std::vector<float> TableSamples() {
    std::vector<float> s(size_t(kFrames) * kN);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = float((i * 7919) % 2001) / 1000.0f - 1.0f;
    return s;
}

void Put(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A mono 32-bit float WAV file of the samples, in the temporary folder.
std::string WriteFloatWav(const std::vector<float>& s) {
    std::string data(s.size() * sizeof(float), '\0');
    std::memcpy(data.data(), s.data(), data.size());
    std::string file = "RIFF";
    Put(file, uint32_t(4 + 8 + 16 + 8 + data.size()), 4);
    file += "WAVEfmt ";
    Put(file, 16, 4);
    Put(file, 3, 2);  // IEEE float
    Put(file, 1, 2);  // mono
    Put(file, 48000, 4);
    Put(file, 48000 * 4, 4);
    Put(file, 4, 2);
    Put(file, 32, 2);
    file += "data";
    Put(file, uint32_t(data.size()), 4);
    file += data;
    const std::string path = "/tmp/tz_wavetable_bench_" + std::to_string(::getpid()) + ".wav";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    return path;
}

void BM_WavetableLoad256Frames(benchmark::State& state) {
    const std::string path = WriteFloatWav(TableSamples());
    WavetableLoader loader;
    Quillon::engine::SamplePath p;
    p.Assign(path.data(), path.size());
    loader.SetPath(p);
    for (auto _ : state) {
        loader.Load();
        benchmark::DoNotOptimize(loader.GetResult().data());
    }
    if (loader.GetResult().size() != kFrames)
        state.SkipWithError("the file did not load");
    state.counters["threads"] = loader.GetLastThreadsUsed();
    std::remove(path.c_str());
}
BENCHMARK(BM_WavetableLoad256Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: parts (1: the calling thread alone; 4: three tasks and the caller).
void BM_WavetableBandLimit256Frames(benchmark::State& state) {
    const std::vector<float> samples = TableSamples();
    WavetableTable table;
    uint32_t threads = 0;
    for (auto _ : state) {
        threads = ComputeMipMapTable(table, samples.data(), kFrames, uint32_t(state.range(0)));
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_WavetableBandLimit256Frames)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
