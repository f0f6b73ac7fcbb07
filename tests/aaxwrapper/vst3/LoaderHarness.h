/*
 * Plays the AAX side and the plug-in side around one context, so that a test can drive the context
 * directly and compare what it did. The context reaches its owner, and through the owner's
 * controller pointer the sample rate and the latency report; both recorders append to lists under
 * a mutex and hand out copies. A null controller pointer means there is no AAX controller. The
 * fixture's state is shared with the factory and can outlive the context, which lets a test read
 * the journal of a teardown.
 */
#pragma once
// What the host context's tests put around it: an owner that records what the
// context asks of the AAX side, an AAX controller with a sample rate and a
// latency, and the fixture plug-in's factory with the reference the adapter
// adds before it creates the context.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aaxwrapper/src/vst3/CVST3Loader.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"

namespace Quillon::test {

class RecordingAAXController final : public AAX_IController {
public:
    explicit RecordingAAXController(float rate) : rate_(rate) {}
    AAX_Result GetSampleRate(float* out) const override {
        *out = rate_;
        return AAX_SUCCESS;
    }
    AAX_Result GetInputStemFormat(AAX_EStemFormat* out) const override {
        *out = AAX_eStemFormat_Stereo;
        return AAX_SUCCESS;
    }
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* out) const override {
        *out = AAX_eStemFormat_Stereo;
        return AAX_SUCCESS;
    }
    AAX_Result GetSignalLatency(int32_t* out) const override {
        // Reads back the value reported last, or 0 as long as nothing was reported: after 44 and
        // then 100 it answers 100.
        std::lock_guard<std::mutex> lock(mutex_);
        *out = latencies_.empty() ? 0 : latencies_.back();
        return AAX_SUCCESS;
    }
    AAX_Result SetSignalLatency(int32_t samples) override {
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.push_back(samples);
        return AAX_SUCCESS;
    }
    AAX_Result PostPacket(AAX_CFieldIndex, const void*, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result ParameterUpdated(AAX_CParamID id, double value) override {
        // std::to_string prints six decimals, so 0.75 is noted as 0.750000; expected strings have
        // to be written that way.
        return Note("updated " + std::string(id) + " " + std::to_string(value));
    }
    AAX_Result TouchParameter(AAX_CParamID id) override { return Note("touch " + std::string(id)); }
    AAX_Result ReleaseParameter(AAX_CParamID id) override { return Note("release " + std::string(id)); }

    std::vector<std::string> Notes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

    std::vector<int32_t> Latencies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_;
    }

private:
    AAX_Result Note(std::string note) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(std::move(note));
        return AAX_SUCCESS;
    }
    float rate_;
    mutable std::mutex mutex_;
    std::vector<int32_t> latencies_;
    std::vector<std::string> notes_;
};

class RecordingOwner final : public IVST3LoaderOwner {
public:
    // Not owned. A test that wants a rate or latency reports sets it before the context needs it,
    // and the controller has to outlive that use.
    AAX_IController* controller = nullptr;

    AAX_IController* GetAAXController() override { return controller; }
    AAX_Result TouchParameter(AAX_CParamID id) override { return Add("touch " + std::string(id)); }
    AAX_Result SetParameterNormalizedValue(AAX_CParamID id, double value) override {
        return Add("set " + std::string(id) + " " + std::to_string(value));
    }
    AAX_Result ReleaseParameter(AAX_CParamID id) override { return Add("release " + std::string(id)); }
    void SetProcessHostUpdates(bool process) override { Add(process ? "host updates on" : "host updates off"); }
    AAX_Result RefreshParameterValues() override { return Add("refresh values"); }
    AAX_Result RefreshParameterNames() override { return Add("refresh names"); }

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    AAX_Result Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
        return AAX_SUCCESS;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A context on the fixture plug-in. The factory's reference that the adapter
// adds is added here and given back by the context.
struct LoaderUnderTest {
    // The factory is made from state, so state has to stay declared before factory: members are
    // initialised in the order of their declaration, not in that of this list.
    explicit LoaderUnderTest(FixtureConfig config, RecordingOwner* owner = nullptr,
                             CVST3Loader::Options options = {Steinberg::Timer::Drive::kByHand,
                                                             CVST3Loader::kTimerPeriodMs})
        : state(std::make_shared<FixtureState>(std::move(config))), factory(MakeFixtureFactory(state)) {
        // Two references now exist, the one from MakeFixtureFactory, kept by this struct, and this
        // one, which goes to the context.
        factory->addRef();
        loader = std::make_unique<CVST3Loader>(factory, FixtureProcessorClass(), owner, options);
    }
    ~LoaderUnderTest() {
        // The context goes first, while the struct's own reference still keeps the factory alive.
        loader.reset();
        factory->release();
    }

    std::shared_ptr<FixtureState> state;
    Steinberg::IPluginFactory* factory;
    std::unique_ptr<CVST3Loader> loader;
};

// Two AAX channels each way, room for 512 samples.
struct AAXBuffers {
    // Inputs hold 0.1 and outputs -1, so an output sample tells its story: -1 was not written, 0
    // was silenced, 0.25 came from the fixture plug-in.
    std::vector<float> in0 = std::vector<float>(512, 0.1f), in1 = std::vector<float>(512, 0.1f);
    std::vector<float> out0 = std::vector<float>(512, -1.0f), out1 = std::vector<float>(512, -1.0f);
    // These point into the vectors above. A copied struct would still point at the original's
    // samples, and resizing a vector would leave its pointer dangling.
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};

    // Maps the buffers anew before each block; samples must not exceed the 512 that the vectors
    // hold.
    void Run(CVST3Loader& loader, int32_t samples = 64) {
        loader.MapAudioBuffers(inputs, outputs);
        loader.ProcessBlock(samples);
    }
};

}  // namespace Quillon::test
