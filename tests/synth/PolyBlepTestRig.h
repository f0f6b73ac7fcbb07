#pragma once
// Drives phase generators and waveform shapers the way an oscillator does
// (generator outputs into the shaper's inputs, block by block), and measures
// spectra of the results.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "synth/PolyBlepPhaseGen.h"

namespace Quillon::test {

// Five channels of one block of generator output.
struct GeneratorBlock {
    static constexpr uint32_t kChannels = 5;
    explicit GeneratorBlock(uint32_t frames) {
        for (auto& c : storage)
            c.assign(frames, 0.0f);
        for (uint32_t i = 0; i < kChannels; ++i)
            pointers[i] = storage[i].data();
    }
    dsp::AlignedFloatVector storage[kChannels];
    float* pointers[kChannels] = {};
};

inline dsp::ProcessContext MakeContext(const float* const* in, uint32_t numIn, float* const* out, uint32_t numOut,
                                       uint32_t frames) {
    dsp::ProcessContext c;
    c.inputs = in;
    c.numInputs = numIn;
    c.outputs = out;
    c.numOutputs = numOut;
    c.numFrames = frames;
    return c;
}

// Runs one block of `frames` frames through `m` with the given input signals
// (an empty signal is passed as a null channel) and returns `numOutputs`
// output signals.
inline std::vector<std::vector<float>> RunOnce(dsp::Module& m, const std::vector<std::vector<float>>& inputs,
                                               uint32_t numOutputs, uint32_t frames) {
    std::vector<dsp::AlignedFloatVector> in(inputs.size()), out(numOutputs);
    std::vector<const float*> inPtr(inputs.size(), nullptr);
    std::vector<float*> outPtr(numOutputs, nullptr);
    for (size_t c = 0; c < inputs.size(); ++c) {
        if (inputs[c].empty())
            continue;
        in[c].assign(inputs[c].begin(), inputs[c].end());
        inPtr[c] = in[c].data();
    }
    for (uint32_t c = 0; c < numOutputs; ++c) {
        out[c].assign(frames, -123.0f);  // untouched frames stand out
        outPtr[c] = out[c].data();
    }
    m.RunBlock(MakeContext(inPtr.data(), uint32_t(inPtr.size()), outPtr.data(), numOutputs, frames));
    std::vector<std::vector<float>> result;
    for (auto& o : out)
        result.emplace_back(o.begin(), o.end());
    return result;
}

// A generator, optionally slaved to a master generator, feeding one shaper.
// Every channel of every block is kept.
class OscillatorRig {
public:
    OscillatorRig(dsp::Module& shaper, float rate, uint32_t block)
        : shaper_(shaper), rate_(rate), block_(block), masterOut_(block), slaveOut_(block), shaped_(block, 0.0f) {
        generator_.SetParameter(dsp::PolyBlepPhaseGen::kOn, 1.0f);
        master_.SetParameter(dsp::PolyBlepPhaseGen::kOn, 1.0f);
        master_.SetParameter(dsp::PolyBlepPhaseGen::kHSMaster, 1.0f);
    }
    dsp::PolyBlepPhaseGen& generator() { return generator_; }
    dsp::PolyBlepPhaseGen& master() { return master_; }
    // The generator's five outputs of every frame rendered so far.
    const std::vector<float>& generatorOutput(uint32_t channel) const { return recorded_[channel]; }

    // Init everything; with `synced` the generator is a slave of the master.
    void Init(bool synced) {
        synced_ = synced;
        generator_.SetParameter(dsp::PolyBlepPhaseGen::kHSSlave, synced ? 1.0f : 0.0f);
        generator_.Init(block_, rate_);
        master_.Init(block_, rate_);
        shaper_.Init(block_, rate_);
    }

    // Renders `frames` frames (a multiple of the block); frequencies per block
    // from the callbacks (Hz), `fm` optional per-frame FM in Hz, `width`
    // optional per-frame width (input 5).
    std::vector<float> Render(size_t frames, const std::function<float(size_t)>& slaveHz,
                              const std::function<float(size_t)>& masterHz = {},
                              const std::function<float(size_t)>& fm = {},
                              const std::function<float(size_t)>& width = {}) {
        std::vector<float> result;
        result.reserve(frames);
        dsp::AlignedFloatVector fmBuffer(block_, 0.0f), widthBuffer(block_, 0.5f);
        for (size_t start = 0; start < frames; start += block_) {
            if (masterHz)
                master_.SetParameterPlain(dsp::PolyBlepPhaseGen::kFrequency, masterHz(start));
            generator_.SetParameterPlain(dsp::PolyBlepPhaseGen::kFrequency, slaveHz(start));
            if (fm)
                for (uint32_t k = 0; k < block_; ++k)
                    fmBuffer[k] = fm(start + k);
            if (width)
                for (uint32_t k = 0; k < block_; ++k)
                    widthBuffer[k] = width(start + k);
            if (synced_)
                master_.RunBlock(MakeContext(nullptr, 0, masterOut_.pointers, 5, block_));
            const float* genIn[4] = {masterOut_.pointers[2], masterOut_.pointers[3], masterOut_.pointers[4],
                                     fmBuffer.data()};
            generator_.RunBlock(MakeContext(genIn, 4, slaveOut_.pointers, 5, block_));
            const float* shaperIn[6] = {slaveOut_.pointers[0], slaveOut_.pointers[1], slaveOut_.pointers[2],
                                        slaveOut_.pointers[3], slaveOut_.pointers[4], widthBuffer.data()};
            float* out[1] = {shaped_.data()};
            shaper_.RunBlock(MakeContext(shaperIn, shaper_.GetNumInputs(), out, 1, block_));
            result.insert(result.end(), shaped_.begin(), shaped_.end());
            for (uint32_t c = 0; c < GeneratorBlock::kChannels; ++c)
                recorded_[c].insert(recorded_[c].end(), slaveOut_.storage[c].begin(), slaveOut_.storage[c].end());
        }
        return result;
    }

private:
    dsp::Module& shaper_;
    float rate_;
    uint32_t block_;
    bool synced_ = false;
    dsp::PolyBlepPhaseGen generator_{"PolyBlepPhaseGen"};
    dsp::PolyBlepPhaseGen master_{"PolyBlepPhaseGen"};
    GeneratorBlock masterOut_;
    GeneratorBlock slaveOut_;
    dsp::AlignedFloatVector shaped_;
    std::vector<float> recorded_[GeneratorBlock::kChannels];
};

// In-place radix-2 FFT (n a power of two).
inline void Fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / double(len);
        const std::complex<double> wl(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = x[i + k];
                const auto v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Power spectrum (bins 0..n/2) of n samples from `first` through a 4-term
// Blackman-Harris window (sidelobes below -92 dB, main lobe +-4 bins).
inline std::vector<double> PowerSpectrum(const std::vector<float>& x, size_t first, size_t n) {
    std::vector<std::complex<double>> buf(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2.0 * std::numbers::pi * double(i) / double(n);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        buf[i] = w * double(x[first + i]);
    }
    Fft(buf);
    std::vector<double> p(n / 2 + 1);
    for (size_t i = 0; i <= n / 2; ++i)
        p[i] = std::norm(buf[i]);
    return p;
}

// Energy of a spectrum up to `top` Hz outside the harmonics of f0 (and DC):
// what a band-limited waveform would not contain. `guard` bins around each
// harmonic are excluded.
inline double AliasEnergy(const std::vector<double>& power, double rate, double f0, double top, size_t guard = 10) {
    const size_t n = (power.size() - 1) * 2;
    std::vector<bool> harmonic(power.size(), false);
    for (double f = 0.0; f < rate / 2.0; f += f0) {
        const auto centre = size_t(std::llround(f * double(n) / rate));
        for (size_t b = centre > guard ? centre - guard : 0; b <= std::min(centre + guard, power.size() - 1); ++b)
            harmonic[b] = true;
    }
    double e = 0.0;
    const auto last = std::min(power.size() - 1, size_t(top * double(n) / rate));
    for (size_t b = 0; b <= last; ++b)
        if (!harmonic[b])
            e += power[b];
    return e;
}

inline double PowerDb(double p) { return 10.0 * std::log10(std::max(p, 1e-300)); }

}  // namespace Quillon::test
