// The master bus through tzhost with the saw preset: the reverb stage's gain
// against the effects-off level, the plate's mid/side mix folded to mono, and
// a convolution response of five taps (one per stage of the engine's plan)
// turning a short note into echoes at exactly the taps' lags and gains, offline
// and with --realtime. The delay stage is bypassed, the reverb in insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/tools/TzhostRun.h"

namespace {

using Quillon::test::HostRun;
using Quillon::test::ParseWav;
using Quillon::test::ReadFile;
using Quillon::test::RunTzhost;
using Quillon::test::TempFolder;
using Quillon::test::WavData;

constexpr int kRate = 48000;

struct Stereo {
    std::vector<float> left, right;
};

Stereo Render(const TempFolder& folder, const std::string& notes, double seconds,
              const std::vector<std::string>& settings, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--preset", std::string(TZ_PRESET_DIR) + "/saw.tzp", "--notes",
                                     folder.Write("notes.txt", notes), "--seconds", std::to_string(seconds),
                                     "--rate", std::to_string(kRate), "--seed", "1", "--quiet", "--out",
                                     folder / "render.wav"};
    for (const std::string& s : settings) {
        args.push_back(s.find("FilePath=") != std::string::npos ? "--blob" : "--set");
        args.push_back(s);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = RunTzhost(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const WavData wav = ParseWav(ReadFile(folder / "render.wav"));
    EXPECT_TRUE(wav.ok) << wav.error;
    Stereo s;
    for (size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
        s.left.push_back(wav.samples[i]);
        s.right.push_back(wav.samples[i + 1]);
    }
    return s;
}

// The bus on, its delay stage bypassed (the reverb stage in insert).
std::vector<std::string> BusOn(std::vector<std::string> more) {
    more.insert(more.begin(), {"MasterFX_FX_Enable=1", "MasterFX_Delay_Bypass=1"});
    return more;
}

double RmsDbOf(const std::vector<float>& x, double from, double to) {
    const auto a = size_t(from * kRate), b = size_t(to * kRate);
    return Quillon::test::RmsDb(x.data() + a, b - a);
}

// With the plate fully dry ("Wet" 0) the stage passes its input times its own
// gain: 0 dB at the middle of the knob, -24 dB at its bottom (the default).
TEST(MasterBusRender, ReverbStageGainAgainstTheEffectsOffLevel) {
    TempFolder folder;
    const std::string note = "0 0.3 57 100\n";
    const double off = RmsDbOf(Render(folder, note, 0.4, {}).left, 0.1, 0.3);
    const double unity =
        RmsDbOf(Render(folder, note, 0.4, BusOn({"MasterFX_Reverb_OutputGain=0.5", "MasterFX_Reverb_Wet=0"})).left,
                0.1, 0.3);
    const double bottom = RmsDbOf(Render(folder, note, 0.4, BusOn({"MasterFX_Reverb_Wet=0"})).left, 0.1, 0.3);
    EXPECT_NEAR(unity - off, 0.0, 0.01);
    EXPECT_NEAR(bottom - off, -24.0, 0.01);
}

// The plate's "MSMix" at 0 folds its tail to mono: with the centred saw both
// channels are the same, sample for sample, tail included.
TEST(MasterBusRender, PlateMidSideMixAtZeroGivesMono) {
    TempFolder folder;
    const Stereo s = Render(folder, "0 0.2 57 100\n", 1.0,
                            BusOn({"MasterFX_Reverb_OutputGain=0.5", "MasterFX_Reverb_Wet=0.5",
                                   "MasterFX_Reverb_Reverb_MSMix=0", "MasterFX_Reverb_Reverb_Decay=0.7"}));
    ASSERT_EQ(s.left.size(), s.right.size());
    EXPECT_GT(RmsDbOf(s.left, 0.3, 0.5), -90.0) << "a tail is there";
    for (size_t i = 0; i < s.left.size(); ++i)
        ASSERT_EQ(s.left[i], s.right[i]) << i;
}

// A mono 32-bit float WAV file.
std::string FloatWav(const std::vector<float>& x, int rate) {
    std::string b;
    const auto u32 = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&b](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(x.size() * sizeof(float));
    b += "RIFF";
    u32(36 + bytes);
    b += "WAVEfmt ";
    u32(16);
    u16(3);  // IEEE float
    u16(1);
    u32(uint32_t(rate));
    u32(uint32_t(rate) * 4);
    u16(4);
    u16(32);
    b += "data";
    u32(bytes);
    b.append(reinterpret_cast<const char*>(x.data()), bytes);
    return b;
}

// out[lag + i] projected on the dry note: the gain of the echo at that lag.
double EchoGain(const std::vector<float>& out, const std::vector<float>& dry, size_t start, size_t length,
                size_t lag) {
    double xy = 0.0, xx = 0.0;
    for (size_t i = 0; i < length; ++i) {
        xy += double(out[start + lag + i]) * dry[start + i];
        xx += double(dry[start + i]) * dry[start + i];
    }
    return xy / xx;
}

// Energy of out[lag + i] - gain * dry[i] relative to that of gain * dry[i], dB.
double ResidualDb(const std::vector<float>& out, const std::vector<float>& dry, size_t start, size_t length,
                  size_t lag, double gain) {
    double rr = 0.0, xx = 0.0;
    for (size_t i = 0; i < length; ++i) {
        const double x = gain * dry[start + i];
        const double r = double(out[start + lag + i]) - x;
        rr += r * r;
        xx += x * x;
    }
    return 10.0 * std::log10(rr / xx + 1e-30);
}

TEST(MasterBusRender, ConvolutionTapsBecomeEchoesAtTheirLagsAndGains) {
    TempFolder folder;
    const struct {
        size_t lag;
        float gain;
    } taps[] = {{0, 1.0f}, {3000, 0.5f}, {10000, 0.25f}, {40000, 0.125f}, {310000, 0.0625f}};
    std::vector<float> ir(310001, 0.0f);
    for (const auto& t : taps)
        ir[t.lag] = t.gain;
    const std::string irPath = folder.Write("taps.wav", FloatWav(ir, kRate));

    // A 5 ms note from 0.1 s (after the bus's fade-in); with its 50 ms release
    // it is over before the first echo.
    const std::string note = "0.1 0.005 57 100\n";
    const size_t start = size_t(0.1 * kRate), length = 2900;
    const std::vector<float> dry = Render(folder, note, 0.2, {}).left;
    ASSERT_GT(Quillon::test::PeakAbs(dry.data() + start, length), 0.01f);
    EXPECT_LT(Quillon::test::PeakAbs(dry.data() + start + length, dry.size() - start - length), 1e-4f);

    const std::vector<std::string> settings =
        BusOn({"MasterFX_Reverb_ModuleType=1", "MasterFX_Reverb_OutputGain=0.5", "MasterFX_Reverb_Wet=1",
               "MasterFX_Reverb_ConvoReverb_LPFOn=0", "MasterFX_Reverb_ConvoReverb_HPFOn=0",
               "MasterFX_Reverb_ConvoReverb_Stretch=0.333333343", "MasterFX_Reverb_ConvoReverb_EngineCrossfadeDuration=0",
               "MasterFX_Reverb_ConvoReverb_ImpulseResponseFilePath=" + irPath});
    const double seconds = double(start + taps[4].lag + length + 100) / kRate;
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "realtime" : "offline");
        const std::vector<float> wet =
            Render(folder, note, seconds, settings, realtime ? std::vector<std::string>{"--realtime"} : std::vector<std::string>{})
                .left;
        ASSERT_GE(wet.size(), start + taps[4].lag + length);
        for (const auto& t : taps) {
            SCOPED_TRACE(t.lag);
            const double g = EchoGain(wet, dry, start, length, t.lag);
            EXPECT_NEAR(20.0 * std::log10(g / t.gain), 0.0, 0.1);
            // The echo sits at exactly that lag: what is left after taking the
            // scaled note away is at least 60 dB below it.
            EXPECT_LT(ResidualDb(wet, dry, start, length, t.lag, t.gain), -60.0);
        }
    }
}

// The delay stage alone (reverb bypassed, wrapper at 0 dB, fully wet, no
// feedback, no fine offset, low-pass open) at the host's 120 BPM: a synced
// 1/4 note (entry 3 of the table) gives its echo at 0.5 s straight, 0.75 s
// dotted and 1/3 s triplet, for the digital delay through "Delay_RateType" and
// for the tape echo through its own "DelayTimeType". The lag is where the wet
// render best matches the note rendered with the effects off, searched 10 ms
// either side of the expected time (the tape echo colours its echo, so an
// onset threshold would not mark the same point of both).
TEST(MasterBusRender, SyncedDelayTimesAt120Bpm) {
    TempFolder folder;
    const std::string note = "0 0.05 57 100\n";
    const std::vector<float> dry = Render(folder, note, 1.0, {}).left;
    const size_t span = size_t(0.1 * kRate);
    const auto bestLag = [&dry, span](const std::vector<float>& wet, double expected) {
        const auto centre = long(std::lround(expected * kRate)), reach = long(0.01 * kRate);
        long best = -1;
        double bestScore = -1e300;
        for (long lag = centre - reach; lag <= centre + reach; ++lag) {
            double xy = 0.0, yy = 0.0;
            for (size_t i = 0; i < span && size_t(lag) + i < wet.size(); ++i) {
                xy += double(dry[i]) * wet[size_t(lag) + i];
                yy += double(wet[size_t(lag) + i]) * wet[size_t(lag) + i];
            }
            const double score = yy > 0.0 ? xy / std::sqrt(yy) : -1e300;
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        return double(best);
    };
    const std::string quarter = "=" + std::to_string(3.5 / 9.0);  // "DelayTimeSynced" step 3 of 9
    const std::vector<std::string> stage = {"MasterFX_FX_Enable=1",         "MasterFX_Reverb_Bypass=1",
                                            "MasterFX_Delay_OutputGain=0.5", "MasterFX_Delay_Wet=1",
                                            "MasterFX_Delay_Delay_LPFreq=1", "MasterFX_Delay_Delay_DelayFineMs=0.5",
                                            "MasterFX_Delay_TapeEcho_LPFreq=1",
                                            "MasterFX_Delay_TapeEcho_DelayTimeFine=0.5"};
    const struct {
        const char* what;
        std::vector<std::string> settings;
        double seconds;
    } cases[] = {
        {"digital straight", {"MasterFX_Delay_Delay_RateType=0.3", "MasterFX_Delay_Delay_DelayTimeSynced" + quarter}, 0.5},
        {"digital dotted", {"MasterFX_Delay_Delay_RateType=0.8", "MasterFX_Delay_Delay_DelayTimeSynced" + quarter}, 0.75},
        {"digital triplet", {"MasterFX_Delay_Delay_RateType=0.6", "MasterFX_Delay_Delay_DelayTimeSynced" + quarter},
         1.0 / 3.0},
        {"tape straight",
         {"MasterFX_Delay_ModuleType=0.9", "MasterFX_Delay_TapeEcho_DelayTimeType=0.3",
          "MasterFX_Delay_TapeEcho_DelayTimeSynced" + quarter},
         0.5},
        {"tape dotted",
         {"MasterFX_Delay_ModuleType=0.9", "MasterFX_Delay_TapeEcho_DelayTimeType=0.8",
          "MasterFX_Delay_TapeEcho_DelayTimeSynced" + quarter},
         0.75},
        {"tape triplet",
         {"MasterFX_Delay_ModuleType=0.9", "MasterFX_Delay_TapeEcho_DelayTimeType=0.6",
          "MasterFX_Delay_TapeEcho_DelayTimeSynced" + quarter},
         1.0 / 3.0},
    };
    const double block = 4.0 * std::round(kRate * 11.0 / 44100.0);
    for (const auto& c : cases) {
        std::vector<std::string> settings = stage;
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        const double lag = bestLag(Render(folder, note, 1.0, settings).left, c.seconds);
        EXPECT_NEAR(lag, c.seconds * kRate, block) << c.what;
    }
}

}  // namespace
