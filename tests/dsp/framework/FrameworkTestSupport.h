/*
 * Provides the pieces for driving a module by hand and seeing what reached it. Block owns the
 * channel samples and fills a context with pointers to them; a ProbeModule given that context
 * writes predictable output and notes the calls, flags and pointers it received. A test then
 * compares the probe's public fields and Block's output vectors with what it expects. The recorded
 * pointers own nothing, so the buffers must outlive any read through them.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::test {

// A block of samples preceded by the modulation marker float, as the
// modulation matrix lays out its destination buffers.
struct MarkedBuffer {
    // Four extra floats go in front of the samples and the marker takes the last of them, so it is
    // found at data()[-1]. For 48 frames the storage holds 52 floats.
    explicit MarkedBuffer(uint32_t frames, float marker = 1.23456f, float value = 0.0f) : storage(frames + 4, value) {
        storage[3] = marker;
    }
    float* data() { return storage.data() + 4; }
    std::vector<float> storage;
};

inline std::string NameOf(dsp::Module& m, uint32_t id) {
    char buf[256];
    dsp::ParameterNameSink sink(buf, sizeof(buf));
    m.GetParameterName(id, sink);
    // Copied into a string because the view must not outlive the local buffer.
    return std::string(sink.View());
}

// Leaf module that records what the framework did to it: block counts, the
// flags it saw, and a fixed per-output value (or a copy of input 0 plus an
// offset) so compound modules' routing can be observed.
class ProbeModule : public dsp::UnitModule {
public:
    ProbeModule(const std::string& name, uint32_t inputs, uint32_t outputs, uint32_t numParams,
                float outputValue = 1.0f)
        : UnitModule(name, inputs, outputs, MakeParams(numParams)), value(outputValue) {}

    // Static because it runs while the base class is still being constructed. Names count from P0,
    // and n = 0 gives a module without parameters.
    static std::vector<dsp::ModuleParam> MakeParams(uint32_t n) {
        std::vector<dsp::ModuleParam> p;
        for (uint32_t i = 0; i < n; ++i)
            p.emplace_back("P" + std::to_string(i));
        return p;
    }

    void DoInit(uint32_t blockSize, float sampleRate) override {
        initBlockSize = blockSize;
        initRate = sampleRate;
        ++inits;
    }
    void DoReset(bool hard) override {
        ++resets;
        lastResetHard = hard;
    }
    // Copies the flags as they stand during this call, so a test can check them afterwards; a
    // later call overwrites them. The return value is whatever the test put in updateResult.
    bool UpdateParameters(const dsp::ProcessContext&) override {
        ++updates;
        sawRefresh = refreshAllParameters != 0;
        sawResetPending = resetPending != 0;
        sawAnyChanged = AnyParameterChanged();
        return updateResult;
    }
    bool Process(const dsp::ProcessContext& c) override {
        ++processed;
        lastInputs = c.numInputs;
        lastOutputs = c.numOutputs;
        firstInput = (c.numInputs > 0 && c.inputs[0]) ? c.inputs[0] : nullptr;
        // Only the first 32 pointers are kept, and entries past the current channel count stay
        // from earlier calls, so read them together with lastInputs and lastOutputs.
        for (uint32_t i = 0; i < c.numInputs && i < seenInputs.size(); ++i)
            seenInputs[i] = c.inputs[i];
        for (uint32_t i = 0; i < c.numOutputs && i < seenOutputs.size(); ++i)
            seenOutputs[i] = c.outputs[i];
        for (uint32_t ch = 0; ch < c.numOutputs; ++ch) {
            if (!c.outputs[ch])
                continue;
            // With passInput set, each output takes the input of the same channel number plus
            // value, so 0.5 with value 1 gives 1.5. Without it, or where that input is absent or
            // null, the output is the constant value.
            for (uint32_t i = 0; i < c.numFrames; ++i)
                c.outputs[ch][i] = passInput && ch < c.numInputs && c.inputs[ch] ? c.inputs[ch][i] + value : value;
        }
        // A test can choose false here; the outputs have been written either way.
        return processResult;
    }

    float value;
    bool passInput = false;
    bool updateResult = true;
    bool processResult = true;
    // Running totals over the probe's life; a reset of the module counts in resets but clears none
    // of them.
    int inits = 0, resets = 0, updates = 0, processed = 0;
    bool lastResetHard = false, sawRefresh = false, sawResetPending = false, sawAnyChanged = false;
    uint32_t initBlockSize = 0, lastInputs = 0, lastOutputs = 0;
    float initRate = 0.0f;
    const float* firstInput = nullptr;
    std::array<const float*, 32> seenInputs{};
    std::array<float*, 32> seenOutputs{};
};

// Channel buffers for one block, with the pointer lists a context needs.
struct Block {
    Block(uint32_t ins, uint32_t outs, uint32_t frames, float inValue = 0.0f)
        : in(ins, std::vector<float>(frames, inValue)), out(outs, std::vector<float>(frames, 0.0f)) {
        // Pointers are taken once the sample vectors have their final size, and the lists are
        // complete before ctx takes their addresses, since growing a vector can move its contents.
        // Resizing a channel or a list later would leave ctx pointing at old memory.
        for (auto& b : in)
            inPtr.push_back(b.data());
        for (auto& b : out)
            outPtr.push_back(b.data());
        ctx.inputs = inPtr.data();
        ctx.outputs = outPtr.data();
        ctx.numInputs = ins;
        ctx.numOutputs = outs;
        ctx.numFrames = frames;
    }
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> inPtr;
    std::vector<float*> outPtr;
    dsp::ProcessContext ctx;
};

}  // namespace Quillon::test
