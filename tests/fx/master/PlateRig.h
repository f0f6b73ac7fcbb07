/*
 * Feeds whole stereo signals through a reverb block by block and supplies the signals and
 * measurements that go with it. A rig is built for a rate, takes plain parameter values, is
 * initialised and then renders; the reverb keeps its state between renders, so successive calls
 * continue one signal and parameters can change in between. The generators give repeatable input,
 * and the band-pass followed by the slope fit turns a rendered tail into a decay rate.
 */
#pragma once
// A plate reverb driven with whole signals: stereo in, stereo out, rendered in
// blocks of a chosen size (the processor's block size by default).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/framework/ProcessContext.h"
#include "fx/master/Reverb.h"

namespace Quillon::test {

// Rounds to a multiple of four frames: 44 at 44100 Hz, and 48 at 48000 Hz, where 11.97 rounds to
// 12. Below about 2005 Hz the result is 0, which the rig cannot divide by.
inline uint32_t ProcessorBlockSize(float rate) { return 4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0)); }

// Both channels must have the same length, as Frames looks only at the left one.
struct Stereo {
    std::vector<float> left, right;
    size_t Frames() const { return left.size(); }
};

class PlateRig {
public:
    explicit PlateRig(float rate, uint32_t blockSize = 0)
        : rate_(rate), block_(blockSize ? blockSize : ProcessorBlockSize(rate)),
          reverb_(std::make_unique<dsp::Reverb>("Rev")) {}

    dsp::Reverb& reverb() { return *reverb_; }
    float rate() const { return rate_; }
    uint32_t block() const { return block_; }
    // Rounds to the nearest whole block, up or down: 0.3 s at 44100 Hz is 300.7 blocks, so 301
    // blocks or 13244 frames.
    uint32_t Frames(double seconds) const { return uint32_t(std::lround(seconds * rate_ / block_)) * block_; }

    void Init() { reverb_->Init(block_, rate_); }
    // Plain values of the reverb's ids.
    void SetPlain(uint32_t id, float plain) { reverb_->SetParameterPlain(id, plain); }

    // Renders the signal in blocks of `blockFrames` (0: the rig's block),
    // appending to the output.
    void Render(const Stereo& in, Stereo& out, uint32_t blockFrames = 0) {
        // The step must not exceed the rig's block, because the buffers below and the reverb's
        // Init are both sized by it. Smaller steps are fine.
        const uint32_t step = blockFrames ? blockFrames : block_;
        std::vector<float> inL(block_), inR(block_), outL(block_), outR(block_);
        for (size_t done = 0; done < in.Frames();) {
            const uint32_t n = uint32_t(std::min<size_t>(step, in.Frames() - done));
            std::copy_n(in.left.begin() + long(done), n, inL.begin());
            std::copy_n(in.right.begin() + long(done), n, inR.begin());
            const float* inputs[2] = {inL.data(), inR.data()};
            float* outputs[2] = {outL.data(), outR.data()};
            dsp::ProcessContext c;
            c.inputs = inputs;
            c.numInputs = 2;
            c.outputs = outputs;
            c.numOutputs = 2;
            c.numFrames = n;
            reverb_->RunBlock(c);
            out.left.insert(out.left.end(), outL.begin(), outL.begin() + n);
            out.right.insert(out.right.end(), outR.begin(), outR.begin() + n);
            done += n;
        }
    }
    Stereo Render(const Stereo& in, uint32_t blockFrames = 0) {
        Stereo out;
        Render(in, out, blockFrames);
        return out;
    }

private:
    float rate_;
    uint32_t block_;
    std::unique_ptr<dsp::Reverb> reverb_;
};

inline Stereo Silence(uint32_t frames) { return {std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)}; }
inline Stereo Impulse(uint32_t frames) {
    Stereo s = Silence(frames);
    // Needs at least one frame.
    s.left[0] = s.right[0] = 1.0f;
    return s;
}
// Independent white noise per channel, peak `level`.
inline Stereo Noise(uint32_t frames, float level, uint32_t seed) {
    // One generator serves both channels in turn, so they differ from each other, while the same
    // seed gives the same noise again for a second run.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-level, level);
    Stereo s = Silence(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        s.left[i] = u(random);
        s.right[i] = u(random);
    }
    return s;
}
inline Stereo Sine(uint32_t frames, float rate, double frequency, float level) {
    Stereo s = Silence(frames);
    for (uint32_t i = 0; i < frames; ++i)
        s.left[i] = s.right[i] = level * float(std::sin(2.0 * M_PI * frequency * i / rate));
    return s;
}

// Slope in dB per second of the level of x (sum of squares in windows of
// `window` seconds) between `from` and `to` seconds, by least squares.
inline double DecaySlopeDbPerSecond(const std::vector<float>& x, float rate, double from, double to,
                                    double window = 0.05) {
    const size_t w = size_t(window * rate);
    std::vector<double> t, db;
    for (size_t start = size_t(from * rate); start + w <= size_t(to * rate) && start + w <= x.size(); start += w) {
        // The small start value keeps the logarithm finite for a silent window.
        double e = 1e-30;
        for (size_t i = start; i < start + w; ++i)
            e += double(x[i]) * x[i];
        t.push_back((double(start) + 0.5 * double(w)) / rate);
        db.push_back(10.0 * std::log10(e / double(w)));
    }
    const double n = double(t.size());
    double st = 0, sd = 0, stt = 0, std_ = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        st += t[i];
        sd += db[i];
        stt += t[i] * t[i];
        std_ += t[i] * db[i];
    }
    // Needs at least two windows, or the denominator is 0. Levels of 0, -1.5 and -3 dB at 0, 0.05
    // and 0.1 s give -0.45 / 0.015 = -30 dB per second.
    return (n * std_ - st * sd) / (n * stt - st * st);
}

// RBJ band-pass (constant 0 dB peak gain), run twice for steeper skirts.
inline std::vector<float> BandPass(const std::vector<float>& x, float rate, double centre, double q) {
    const double w = 2.0 * M_PI * centre / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x);
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass starts from cleared history and filters the previous result in place. The x1
        // term is missing because its coefficient is 0 in this filter.
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : y) {
            const double in = v;
            const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            v = float(out);
        }
    }
    return y;
}

}  // namespace Quillon::test
