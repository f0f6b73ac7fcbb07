// The VST3 host context's block with pending parameter changes:
// - BM_ProcessBlockPendingChanges/<n>/<scattered>: n changes of distinct
//   parameters (ids in order, as a full state recall sends them, or scattered
//   through the id range) wait
//   in the main-to-audio transfer (written outside the timed part); one block
//   (MapAudioBuffers + ProcessBlock, 64 samples) moves them into the block's
//   queues and the fixture plug-in reads every point and writes its two
//   outputs. Beside it, in every iteration, the same n changes are handed to
//   the same plug-in work as plain arrays (copied into id, offset and value
//   arrays, then read). Counters: host_ns and plain_ns per block, ratio =
//   host / plain (goal: at most 1.5), host_ns_per_change, and queues_ns: the
//   host's own share of a block, moving the same changes from a transfer into
//   a second set of queues and clearing them (the rest of host_ns is the
//   plug-in reading through the queue interface and the block's fixed cost).
//   interface_ns: the same plug-in's process called directly with the changes
//   copied into plain arrays behind the parameter-change interface (one queue
//   per change), so ratio_interface = host / interface is the host context's
//   own cost over the least a host handing changes through the interface does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "aaxwrapper/src/vst3/CVST3Loader.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quillon::test;
using namespace Steinberg;
using namespace Steinberg::Vst;

constexpr int32 kParameters = 20206;
constexpr int32 kSamples = 64;

double Nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

struct Change {
    ParamID id;
    ParamValue value;
};

// Changes in plain arrays behind the interface: queue i holds change i alone.
class ArrayChanges final : public IParameterChanges {
public:
    explicit ArrayChanges(int32 capacity) : queues_(static_cast<size_t>(capacity)) {}
    void Set(int32 count, const ParamID* ids, const ParamValue* values) {
        count_ = count;
        for (int32 i = 0; i < count; ++i)
            queues_[size_t(i)].Set(ids[i], values[i]);
    }
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    int32 getParameterCount() override { return count_; }
    IParamValueQueue* getParameterData(int32 index) override {
        return index >= 0 && index < count_ ? &queues_[size_t(index)] : nullptr;
    }
    IParamValueQueue* addParameterData(const ParamID&, int32& index) override {
        index = -1;
        return nullptr;
    }

private:
    class OnePoint final : public IParamValueQueue {
    public:
        void Set(ParamID id, ParamValue value) {
            id_ = id;
            value_ = value;
        }
        tresult queryInterface(const TUID, void** obj) override {
            *obj = nullptr;
            return kNoInterface;
        }
        uint32 addRef() override { return 1; }
        uint32 release() override { return 1; }
        ParamID getParameterId() override { return id_; }
        int32 getPointCount() override { return 1; }
        tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) override {
            if (index != 0)
                return kResultFalse;
            sampleOffset = 0;
            value = value_;
            return kResultOk;
        }
        tresult addPoint(int32, ParamValue, int32& index) override {
            index = -1;
            return kResultFalse;
        }

    private:
        ParamID id_ = 0;
        ParamValue value_ = 0.0;
    };
    std::vector<OnePoint> queues_;
    int32 count_ = 0;
};

// The fixture plug-in's own work on changes handed as arrays: every value
// read, the outputs filled, its two counters kept.
__attribute__((noinline)) void PlainArrayPlugin(const ParamID* ids, const int32* offsets, const ParamValue* values,
                                                int32 count, float** outputs, FixtureState& state) {
    ++state.processCalls;
    double sum = 0.0;
    for (int32 i = 0; i < count; ++i) {
        benchmark::DoNotOptimize(ids[i]);
        benchmark::DoNotOptimize(offsets[i]);
        sum += values[i];
    }
    for (int32 c = 0; c < 2; ++c)
        for (int32 i = 0; i < kSamples; ++i)
            outputs[c][i] = 0.25f;
    state.consumed.store(state.consumed.load(std::memory_order_relaxed) + sum, std::memory_order_relaxed);
}

void BM_ProcessBlockPendingChanges(benchmark::State& state) {
    const int32 n = int32(state.range(0));
    const bool scattered = state.range(1) != 0;
    FixtureConfig config = FixtureWithParameters(kParameters);
    config.journalProcess = false;
    config.echoChanges = false;
    auto fixture = std::make_shared<FixtureState>(config);
    IPluginFactory* factory = MakeFixtureFactory(fixture);
    factory->addRef();
    CVST3Loader loader(factory, FixtureProcessorClass(), nullptr, {Timer::Drive::kByHand, 50});
    loader.setupProcessing(false);

    std::vector<Change> changes(static_cast<size_t>(n));
    for (int32 i = 0; i < n; ++i)  // 7919 is prime to 20206: distinct ids
        changes[size_t(i)] = {ParamID(scattered ? (int64_t(i) * 7919) % kParameters : i), double(i) / kParameters};
    std::vector<float> in0(kSamples), in1(kSamples), out0(kSamples), out1(kSamples);
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    std::vector<ParamID> ids(static_cast<size_t>(n));
    std::vector<int32> offsets(static_cast<size_t>(n));
    std::vector<ParamValue> values(static_cast<size_t>(n));
    ParameterChangeTransfer& transfer = loader.GetMainToAudioTransfer();
    ParameterChangeTransfer spareTransfer(kParameters);
    ParameterChanges spareQueues(kParameters);
    ArrayChanges arrayChanges(kParameters);
    // The plug-in's process called directly, on the context's own bus layout.
    IAudioProcessor* processor = loader.GetAudioProcessor();
    AudioBusBuffers outputBus;
    outputBus.numChannels = 2;
    outputBus.channelBuffers32 = outputs;
    ProcessData direct;
    direct.numSamples = kSamples;
    direct.numOutputs = 1;
    direct.outputs = &outputBus;
    direct.inputParameterChanges = &arrayChanges;

    double hostNs = 0.0, plainNs = 0.0, queuesNs = 0.0, interfaceNs = 0.0;
    for (auto _ : state) {
        for (const Change& c : changes)
            transfer.addChange(c.id, c.value, 0);
        const auto t0 = Clock::now();
        loader.MapAudioBuffers(inputs, outputs);
        loader.ProcessBlock(kSamples);
        const auto t1 = Clock::now();
        for (int32 i = 0; i < n; ++i) {
            ids[size_t(i)] = changes[size_t(i)].id;
            offsets[size_t(i)] = 0;
            values[size_t(i)] = changes[size_t(i)].value;
        }
        PlainArrayPlugin(ids.data(), offsets.data(), values.data(), n, outputs, *fixture);
        const auto t2 = Clock::now();
        for (const Change& c : changes)
            spareTransfer.addChange(c.id, c.value, 0);
        const auto t3 = Clock::now();
        spareTransfer.transferChangesTo(spareQueues);
        spareQueues.clearQueue();
        const auto t4 = Clock::now();
        for (int32 i = 0; i < n; ++i) {
            ids[size_t(i)] = changes[size_t(i)].id;
            values[size_t(i)] = changes[size_t(i)].value;
        }
        arrayChanges.Set(n, ids.data(), values.data());
        processor->process(direct);
        const auto t5 = Clock::now();
        hostNs += Nanoseconds(t1 - t0);
        plainNs += Nanoseconds(t2 - t1);
        queuesNs += Nanoseconds(t4 - t3);
        interfaceNs += Nanoseconds(t5 - t4);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(out0.data());
    }
    const double iterations = double(state.iterations());
    state.counters["host_ns"] = hostNs / iterations;
    state.counters["plain_ns"] = plainNs / iterations;
    state.counters["ratio"] = hostNs / plainNs;
    state.counters["host_ns_per_change"] = n ? hostNs / iterations / n : 0.0;
    state.counters["queues_ns"] = queuesNs / iterations;
    state.counters["interface_ns"] = interfaceNs / iterations;
    state.counters["ratio_interface"] = hostNs / interfaceNs;
    factory->release();
}
BENCHMARK(BM_ProcessBlockPendingChanges)
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({20206, 0})
    ->Args({100, 1})
    ->Args({20206, 1})
    ->UseManualTime();

}  // namespace
