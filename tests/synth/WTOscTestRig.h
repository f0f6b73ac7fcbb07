#pragma once
// Drives a wavetable oscillator the way the synth engine does: the engine's
// re-mapping of its parameters, a frame table built by the loader's mip-map
// code, and per-block input channels with the modulation marker.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "synth/MipMapKernels.h"
#include "synth/WTOsc.h"

namespace Quillon::test {

using dsp::WTOsc;

// One frame of 2048 samples from f(x), x the phase in [0, 1).
inline std::vector<float> Frame(const std::function<double(double)>& f) {
    std::vector<float> s(2048);
    for (uint32_t i = 0; i < 2048; ++i)
        s[i] = float(f(double(i) / 2048.0));
    return s;
}
inline std::vector<float> SineFrame() {
    return Frame([](double x) { return std::sin(2.0 * std::numbers::pi * x); });
}
inline std::vector<float> ConstantFrame(float v) {
    return Frame([v](double) { return v; });
}
// A falling saw from +1 to -1: every harmonic, 1/k.
inline std::vector<float> SawFrame() {
    return Frame([](double x) { return 1.0 - 2.0 * x; });
}

// A frame table with all nine levels, as the loader computes it.
inline std::unique_ptr<Processor::WavetableTable> MakeTable(const std::vector<std::vector<float>>& frames) {
    std::vector<float> samples;
    for (const auto& f : frames)
        samples.insert(samples.end(), f.begin(), f.end());
    auto table = std::make_unique<Processor::WavetableTable>();
    Processor::ComputeMipMapTable(*table, samples.data(), frames.size(), 1);
    return table;
}

// The synth engine's re-mapping of the oscillator's parameters, then the
// tuning a test starts from: key tracking on, no coarse or fine offset, the
// reader at 0 dB, the modulation oscillators silent.
inline void ConfigureAsInEngine(WTOsc& osc) {
    osc.RedefineParameter(WTOsc::kCoarse, 1, false, -24.0f, 24.0f, 1.0f, 0.5f);
    osc.RedefineParameter(WTOsc::kMainVolume, 4, false, -70.0f, 0.0f, -1.5f, 0.5f);
    osc.RedefineParameter(WTOsc::kModOscVolume, 4, false, -70.0f, 0.0f, -1.5f, 0.5f);
    osc.RedefineParameter(WTOsc::kFreqCoeff, 12, false, 0.015625f, 64.0f, 64.0f, 0.5f);
    osc.RedefineParameter(WTOsc::kFold, 1, false, 0.0f, 6.0f, 1.0f, 0.5f);
    osc.RedefineParameter(WTOsc::kFMAmount, 4, false, 0.0f, 1.0f, 4.0f, 0.5f);
    osc.RedefineParameter(WTOsc::kUnisonDetune, 4, false, 0.0f, 100.0f, 4.39f, 0.5f);
    osc.SetParameterPlain(WTOsc::kFreqCoeff, 1.0f);
    osc.SetParameterPlain(WTOsc::kPhase, 0.0f);
    osc.SetParameterPlain(WTOsc::kCoarse, 0.0f);
    osc.SetParameterPlain(WTOsc::kFine, 0.0f);
    osc.SetParameter(WTOsc::kKeyTrack, 1.0f);
    osc.SetParameter(WTOsc::kMainVolume, 1.0f);
    osc.SetParameter(WTOsc::kModOscVolume, 0.0f);
}

// One oscillator with its input and output channels. Inputs are absent
// unless a test gives them a signal; a modulation input carries the marker.
class WTOscRig {
public:
    static constexpr uint32_t kHeader = 4;  // floats before each input (the marker is the last)

    WTOscRig(float rate, uint32_t block, uint32_t inputs = WTOsc::kNumInputs)
        : rate_(rate), block_(block), numInputs_(inputs) {
        osc = std::make_unique<WTOsc>("WTOsc");
        ConfigureAsInEngine(*osc);
        storage_.resize(WTOsc::kNumInputs);
        for (auto& s : storage_)
            s.assign(kHeader + block, 0.0f);
        inputs_.assign(WTOsc::kNumInputs, nullptr);
        for (auto& o : outStorage_)
            o.assign(block, 0.0f);
    }

    void Install(const Processor::WavetableTable& table) { osc->wavetable.Install(table.data(), table.size()); }
    void Init() { osc->Init(block_, rate_); }

    // Input `channel` as block-rate modulation (first sample, marked).
    void SetModulation(uint32_t channel, float value) {
        signals_[channel] = [value](uint64_t) { return value; };
        marked_[channel] = true;
    }
    // Input `channel` as an audio signal (per sample, unmarked).
    void SetSignal(uint32_t channel, std::function<float(uint64_t)> f) {
        signals_[channel] = std::move(f);
        marked_[channel] = false;
    }
    void ClearInput(uint32_t channel) { signals_[channel] = nullptr; }

    // Renders `frames` frames (a multiple of the block) and appends them to
    // left, right and modulation-output.
    void Render(size_t frames) {
        for (size_t done = 0; done < frames; done += block_)
            RenderBlock(block_);
    }
    void RenderBlock(uint32_t n) {
        for (uint32_t c = 0; c < WTOsc::kNumInputs; ++c) {
            float* data = storage_[c].data() + kHeader;
            data[-1] = 0.0f;
            inputs_[c] = nullptr;
            if (!signals_[c])
                continue;
            for (uint32_t i = 0; i < n; ++i)
                data[i] = signals_[c](position_ + i);
            data[-1] = marked_[c] ? 1.23456f : 0.0f;
            inputs_[c] = data;
        }
        float* outs[3] = {outStorage_[0].data(), outStorage_[1].data(), outStorage_[2].data()};
        for (auto& o : outStorage_)
            std::fill(o.begin(), o.end(), 0.0f);
        dsp::ProcessContext c;
        c.inputs = inputs_.data();
        c.numInputs = numInputs_;
        c.outputs = outs;
        c.numOutputs = 3;
        c.numFrames = n;
        osc->RunBlock(c);
        for (uint32_t ch = 0; ch < 3; ++ch)
            out[ch].insert(out[ch].end(), outStorage_[ch].begin(), outStorage_[ch].begin() + n);
        position_ += n;
    }
    void Clear() {
        for (auto& o : out)
            o.clear();
    }

    std::unique_ptr<WTOsc> osc;
    std::vector<float> out[3];  // left, right, modulation output

private:
    float rate_;
    uint32_t block_;
    uint32_t numInputs_;
    uint64_t position_ = 0;
    std::vector<dsp::AlignedFloatVector> storage_;
    std::vector<const float*> inputs_;
    std::function<float(uint64_t)> signals_[WTOsc::kNumInputs];
    bool marked_[WTOsc::kNumInputs] = {};
    dsp::AlignedFloatVector outStorage_[3];
};

}  // namespace Quillon::test
