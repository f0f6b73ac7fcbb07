#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "tests/support/SignalAnalysis.h"

// Drives one filter model (or any stereo module with modulation inputs) block
// by block, as its owner would, and measures what comes out.
namespace Quillon::test {

class FilterModelRig {
public:
    static constexpr uint32_t kHeader = 4;  // floats before each input (the marker is the last)

    FilterModelRig(dsp::Module& module, uint32_t numInputs, uint32_t blockSize)
        : module_(module), block_(blockSize), storage_(numInputs), present_(numInputs, 0), constant_(numInputs, 0.0f),
          inputs_(numInputs, nullptr), outStorage_(2), outputs_(2) {
        for (auto& s : storage_)
            s.assign(kHeader + blockSize, 0.0f);
        for (uint32_t c = 0; c < 2; ++c) {
            outStorage_[c].assign(blockSize, 0.0f);
            outputs_[c] = outStorage_[c].data();
        }
        present_[0] = present_[1] = 1;
    }

    // Input `input` carries the constant `value` for every frame, marked as
    // modulation (or, with marked false, present but unmarked).
    void SetConstant(uint32_t input, float value, bool marked = true) {
        present_[input] = 1;
        constant_[input] = value;
        storage_[input][kHeader - 1] = marked ? 1.23456f : 0.0f;
    }
    // Input `input` carries a signal from the next Run's extra signals.
    void SetSignalInput(uint32_t input, bool marked = true) {
        present_[input] = 2;
        storage_[input][kHeader - 1] = marked ? 1.23456f : 0.0f;
    }
    void Remove(uint32_t input) { present_[input] = 0; }
    // Tempo every block's context carries (beats per minute).
    float tempo = 120.0f;
    // Called before each block with the index of its first frame (for
    // parameter changes at chosen points), and after it.
    std::function<void(size_t)> beforeBlock;
    std::function<void(size_t)> afterBlock;

    // Renders left/right (same length, a multiple of 4) in blocks of the rig's
    // size (the last one shorter when needed); `signal` feeds every input set by
    // SetSignalInput. Outputs start each block at `fill`.
    std::vector<std::vector<float>> Run(const std::vector<float>& left, const std::vector<float>& right,
                                        const std::vector<float>& signal = {}, float fill = 0.0f) {
        std::vector<std::vector<float>> out(2, std::vector<float>(left.size(), fill));
        for (size_t start = 0; start < left.size(); start += block_) {
            const uint32_t n = uint32_t(std::min<size_t>(block_, left.size() - start));
            for (uint32_t ch = 0; ch < storage_.size(); ++ch) {
                float* d = storage_[ch].data() + kHeader;
                if (ch == 0 || ch == 1) {
                    const auto& src = ch == 0 ? left : right;
                    std::copy_n(src.begin() + long(start), n, d);
                } else if (present_[ch] == 1) {
                    std::fill_n(d, n, constant_[ch]);
                } else if (present_[ch] == 2) {
                    for (uint32_t i = 0; i < n; ++i)
                        d[i] = start + i < signal.size() ? signal[start + i] : 0.0f;
                }
                inputs_[ch] = present_[ch] ? d : nullptr;
            }
            for (auto& o : outStorage_)
                std::fill_n(o.data(), n, fill);
            if (beforeBlock)
                beforeBlock(start);
            dsp::ProcessContext c;
            c.inputs = inputs_.data();
            c.numInputs = uint32_t(inputs_.size());
            c.outputs = outputs_.data();
            c.numOutputs = 2;
            c.numFrames = n;
            c.tempo = tempo;
            module_.RunBlock(c);
            for (uint32_t ch = 0; ch < 2; ++ch)
                std::copy_n(outputs_[ch], n, out[ch].begin() + long(start));
            if (afterBlock)
                afterBlock(start);
        }
        return out;
    }

private:
    dsp::Module& module_;
    uint32_t block_;
    std::vector<dsp::AlignedFloatVector> storage_;
    std::vector<uint8_t> present_;
    std::vector<float> constant_;
    std::vector<const float*> inputs_;
    std::vector<dsp::AlignedFloatVector> outStorage_;
    std::vector<float*> outputs_;
};

inline std::vector<float> Sine(size_t n, double frequency, double rate, double amplitude = 1.0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
    return x;
}

inline size_t Frames(double seconds, double rate) { return size_t(seconds * rate / 4.0) * 4; }

// Gain in dB of the rig's module at `frequency` on channel `channel`: a sine of
// `amplitude` on both inputs, `settle` seconds skipped, `measure` seconds
// measured.
inline double SteadyGainDb(FilterModelRig& rig, double frequency, double rate, double amplitude = 0.1,
                           double settle = 0.2, double measure = 0.1, uint32_t channel = 0) {
    const size_t skip = Frames(settle, rate);
    const size_t total = skip + Frames(measure, rate);
    const auto x = Sine(total, frequency, rate, amplitude);
    const auto y = rig.Run(x, x);
    const double in = ToneMagnitude(x.data() + skip, total - skip, rate, frequency);
    const double out = ToneMagnitude(y[channel].data() + skip, total - skip, rate, frequency);
    return 20.0 * std::log10(std::max(out, 1e-15) / in);
}

// Magnitude in dB of a recorded response at `frequency` (a plain DFT bin over
// the whole record, no window: for impulse responses that have died out).
inline double ResponseDb(const std::vector<float>& h, double rate, double frequency) {
    // The bin's phasor by rotation, renormalised now and then.
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double cw = std::cos(w), sw = std::sin(w);
    double c = 1.0, s = 0.0, re = 0.0, im = 0.0;
    for (size_t i = 0; i < h.size(); ++i) {
        re += h[i] * c;
        im -= h[i] * s;
        const double nc = c * cw - s * sw;
        s = s * cw + c * sw;
        c = nc;
        if ((i & 1023) == 1023) {
            const double r = 1.0 / std::sqrt(c * c + s * s);
            c *= r;
            s *= r;
        }
    }
    return 10.0 * std::log10(std::max(re * re + im * im, 1e-30));
}

// Frequency of the largest response of h in [lo, hi], searched on a grid of
// `steps` points (logarithmic), then refined around the best point.
inline double PeakFrequency(const std::vector<float>& h, double rate, double lo, double hi, int steps = 200) {
    double best = lo, bestDb = -1e300;
    const double ratio = std::pow(hi / lo, 1.0 / steps);
    for (int i = 0; i <= steps; ++i) {
        const double f = lo * std::pow(ratio, i);
        const double db = ResponseDb(h, rate, f);
        if (db > bestDb) {
            bestDb = db;
            best = f;
        }
    }
    const double fine = std::pow(ratio, 0.05);
    double f0 = best / ratio;
    for (int i = 0; i <= 40; ++i) {
        const double f = f0 * std::pow(fine, i);
        const double db = ResponseDb(h, rate, f);
        if (db > bestDb) {
            bestDb = db;
            best = f;
        }
    }
    return best;
}

}  // namespace Quillon::test
