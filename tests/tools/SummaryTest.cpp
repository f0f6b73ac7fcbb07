// The end summary against an independent measurement of the written file:
// sample peak, clipped-sample count and integrated loudness (ITU-R BS.1770
// K-weighting and gating, computed here from the standard's filter design,
// not through the host's loudness library).
//
// The saw preset and its chord carry the signal; while the synth part's
// engine still renders silence, the render must be reported as silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::JsonNumber;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

// One biquad in direct form I, double precision.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double operator()(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The K-weighting pre-filter (a high shelf of about +4 dB above 1.5 kHz) and
// RLB high-pass (38 Hz) of BS.1770, designed for rate `fs` from their analog
// prototypes through the bilinear transform.
std::pair<Biquad, Biquad> KWeighting(double fs) {
    constexpr double kShelfHz = 1681.974450955533;
    constexpr double kShelfGainDb = 3.999843853973347;
    constexpr double kShelfQ = 0.7071752369554196;
    constexpr double kShelfBandExponent = 0.4996667741545416;
    constexpr double kHighPassHz = 38.13547087602444;
    constexpr double kHighPassQ = 0.5003270373238773;
    double k = std::tan(std::numbers::pi * kShelfHz / fs);
    const double vh = std::pow(10.0, kShelfGainDb / 20.0);
    const double vb = std::pow(vh, kShelfBandExponent);
    double a0 = 1.0 + k / kShelfQ + k * k;
    const Biquad shelf{(vh + vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0,
                       (vh - vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                       (1.0 - k / kShelfQ + k * k) / a0};
    k = std::tan(std::numbers::pi * kHighPassHz / fs);
    a0 = 1.0 + k / kHighPassQ + k * k;
    const Biquad highPass{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kHighPassQ + k * k) / a0};
    return {shelf, highPass};
}

// Gated integrated loudness of an interleaved stereo signal (LUFS), -inf for
// silence: 400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a
// relative gate 10 LU under the loudness of the blocks above it.
double IntegratedLoudness(const WavData& w) {
    const size_t frames = w.Frames();
    std::vector<double> power(frames, 0.0);  // K-weighted, summed over the channels
    for (uint16_t c = 0; c < w.channels; ++c) {
        auto [shelf, highPass] = KWeighting(w.rate);
        for (size_t i = 0; i < frames; ++i) {
            const double y = highPass(shelf(w.samples[i * w.channels + c]));
            power[i] += y * y;
        }
    }
    const size_t block = size_t(std::lround(0.4 * w.rate));
    const size_t hop = size_t(std::lround(0.1 * w.rate));
    std::vector<double> blocks;
    for (size_t start = 0; start + block <= frames; start += hop) {
        double sum = 0.0;
        for (size_t i = start; i < start + block; ++i)
            sum += power[i];
        blocks.push_back(sum / double(block));
    }
    const auto loudness = [](double meanSquare) { return -0.691 + 10.0 * std::log10(meanSquare); };
    const auto gatedMean = [&](double threshold) {
        double sum = 0.0;
        size_t n = 0;
        for (const double z : blocks)
            if (z > 0.0 && loudness(z) > threshold)
                sum += z, ++n;
        return n ? sum / double(n) : 0.0;
    };
    const double absolute = gatedMean(-70.0);
    if (absolute <= 0.0)
        return -INFINITY;
    const double relative = gatedMean(loudness(absolute) - 10.0);
    return relative > 0.0 ? loudness(relative) : -INFINITY;
}

struct Measured {
    double peakDbfs;
    uint64_t clipped;
};

Measured Measure(const WavData& w) {
    float peak = 0.0f;
    uint64_t clipped = 0;
    for (const float x : w.samples) {
        peak = std::max(peak, std::fabs(x));
        clipped += std::fabs(x) > 1.0f;
    }
    return {peak > 0.0f ? 20.0 * std::log10(double(peak)) : -INFINITY, clipped};
}

struct Case {
    const char* what;
    std::vector<std::string> args;
};

TEST(Summary, PeakAndLoudnessMatchTheWrittenFile) {
    TempFolder folder;
    const std::string notes = folder.Write("chord.txt", "0 1.5 48 100\n0.5 1.0 55 90\n1.0 0.5 64 80\n");
    std::vector<std::string> common = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes", notes, "--json",
                                       "--quiet"};
    const Case cases[] = {
        {"float at 0 dB", {}},
        {"float 12 dB hot: clips", {"--set", "MasterVolume=1"}},
        {"16-bit 12 dB hot: clipped in the file", {"--set", "MasterVolume=1", "--pcm16"}},
        {"float at 44.1 kHz, odd host buffers", {"--rate", "44100", "--frames", "333"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--out");
        args.push_back(folder / "render.wav");
        const HostRun run = RunTzhost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const WavData wav = Quillon::test::ParseWav(Quillon::test::ReadFile(folder / "render.wav"));
        ASSERT_TRUE(wav.ok) << wav.error;
        ASSERT_EQ(wav.channels, 2);
        EXPECT_EQ(JsonNumber(run.out, "frames"), double(wav.Frames()));
        EXPECT_EQ(JsonNumber(run.out, "rate"), double(wav.rate));

        const Measured m = Measure(wav);
        const double lufs = IntegratedLoudness(wav);
        const double peak = JsonNumber(run.out, "peak_dbfs");
        const double loudness = JsonNumber(run.out, "integrated_lufs");
        if (std::isinf(m.peakDbfs)) {
            // Silence: reported as no peak and no loudness.
            EXPECT_TRUE(std::isnan(peak)) << run.out;
            EXPECT_TRUE(std::isnan(loudness)) << run.out;
            continue;
        }
        EXPECT_NEAR(peak, m.peakDbfs, 0.01) << run.out;
        EXPECT_NEAR(loudness, lufs, 0.1) << run.out;
        if (wav.format == 3)
            EXPECT_EQ(JsonNumber(run.out, "clipped_samples"), double(m.clipped)) << run.out;
        else
            EXPECT_LE(m.peakDbfs, 0.0);
    }
}

}  // namespace
