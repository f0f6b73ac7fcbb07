// The harmonic oscillator: the shared unit invariants, its spectra measured
// by FFT, FM and PM depths, the Shepard phase hand-over, stereo, and the
// phase wrap and partial count after a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/util/RealFFT.h"
#include "synth/extra/HarmonicForms.h"
#include "synth/extra/HarmonicOsc.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::HarmonicOsc;
using H = HarmonicOsc;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 256;
constexpr uint32_t kFftSize = 8192;
constexpr double kBinHz = double(kRate) / kFftSize;
// 64 bins: every harmonic falls on a bin and the increment is a whole 512.
constexpr float kF0 = float(64 * kBinHz);  // 375 Hz

// One oscillator driven directly, block by block, with settable inputs.
class Rig {
public:
    static constexpr uint32_t kHeader = 4;

    Rig() : inputs_(H::kNumInputs), pointers_(H::kNumInputs, nullptr), outputs_(H::kNumOutputs) {
        for (auto& in : inputs_)
            in.assign(kHeader + kBlock, 0.0f);
        for (auto& out : outputs_)
            out.assign(kBlock, 0.0f);
        // The spectra's reference settings: eight harmonics of 375 Hz,
        // centred tilt, odd/even and stereo, no effect, full volume.
        Plain(H::kKeyTrack, 1.0f);
        Plain(H::kFreq, kF0);
        Plain(H::kCoarse, 0.0f);
        Plain(H::kFine, 0.0f);
        Plain(H::kLimit, 3.0f);  // 64 partials
        Plain(H::kHarmNb, 8.0f);
        Plain(H::kRatio, 1.0f);
        Plain(H::kTilt, 0.0f);
        Plain(H::kOddEven, 0.0f);
        Plain(H::kStereoOdd, 0.0f);
        Plain(H::kStereoEven, 0.0f);
        Plain(H::kEnableEffect, 0.0f);
        Plain(H::kVolume, 0.0f);
    }

    H& osc() { return osc_; }
    void Plain(uint32_t id, float v) { osc_.SetParameterPlain(id, v); }
    void Norm(uint32_t id, float v) { osc_.SetParameter(id, v); }
    void Init() { osc_.Init(kBlock, kRate); }

    // A present input with a constant value, or per-sample values from f.
    void Input(uint32_t ch, float value) {
        Input(ch, [value](uint64_t) { return value; });
    }
    void Input(uint32_t ch, std::function<float(uint64_t)> f) { signals_[ch] = std::move(f); }
    void RemoveInput(uint32_t ch) { signals_.erase(ch); }

    void Block(uint32_t frames = kBlock) {
        for (uint32_t ch = 0; ch < H::kNumInputs; ++ch) {
            float* data = inputs_[ch].data() + kHeader;
            const auto it = signals_.find(ch);
            if (it == signals_.end()) {
                pointers_[ch] = nullptr;
                continue;
            }
            data[-1] = 1.0f;
            for (uint32_t i = 0; i < frames; ++i)
                data[i] = it->second(done_ + i);
            pointers_[ch] = data;
        }
        float* outs[H::kNumOutputs] = {outputs_[0].data(), outputs_[1].data(), outputs_[2].data()};
        dsp::ProcessContext c;
        c.inputs = pointers_.data();
        c.numInputs = H::kNumInputs;
        c.outputs = outs;
        c.numOutputs = H::kNumOutputs;
        c.numFrames = frames;
        ASSERT_TRUE(osc_.RunBlock(c));
        left.insert(left.end(), outs[0], outs[0] + frames);
        right.insert(right.end(), outs[1], outs[1] + frames);
        third.insert(third.end(), outs[2], outs[2] + frames);
        done_ += frames;
    }
    void Blocks(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            Block();
    }
    // Enough for one FFT after the amplitudes have settled.
    void RenderForSpectrum() { Blocks(4 + kFftSize / kBlock); }

    std::vector<float> left, right, third;

private:
    H osc_;
    std::vector<dsp::AlignedFloatVector> inputs_;
    std::vector<const float*> pointers_;
    std::vector<dsp::AlignedFloatVector> outputs_;
    std::map<uint32_t, std::function<float(uint64_t)>> signals_;
    uint64_t done_ = 0;
};

// Magnitudes of the last kFftSize samples (Hann window), scaled so a sine of
// amplitude A centred on a bin reads A.
class Spectrum {
public:
    explicit Spectrum(const std::vector<float>& x) : magnitude_(kFftSize / 2 + 1) {
        dsp::RealFFT fft(kFftSize);
        std::vector<float> in(kFftSize), out(kFftSize + 2);
        const size_t start = x.size() - kFftSize;
        for (uint32_t i = 0; i < kFftSize; ++i)
            in[i] = x[start + i] * float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kFftSize));
        fft.Forward(in.data(), out.data());
        for (uint32_t b = 0; b <= kFftSize / 2; ++b)
            magnitude_[b] = std::hypot(out[2 * b], out[2 * b + 1]) * 4.0 / kFftSize;
    }
    double Db(double hz) const { return 20.0 * std::log10(At(hz) + 1e-15); }
    double At(double hz) const { return magnitude_[size_t(std::lround(hz / kBinHz))]; }
    double PeakHz() const {
        const auto it = std::max_element(magnitude_.begin() + 1, magnitude_.end());
        return double(it - magnitude_.begin()) * kBinHz;
    }

private:
    std::vector<double> magnitude_;
};

// Partial k's level against the fundamental with both roll-offs:
// 20 log10((1.122 k^-0.3)^2).
double NaturalDb(int harmonic) {
    return harmonic == 1 ? 0.0 : 40.0 * std::log10(std::min(1.0, 1.122 * std::pow(double(harmonic), -0.3)));
}

// ----- shared unit invariants -------------------------------------------

struct HarmonicHarness {
    using Unit = HarmonicOsc;
    static std::unique_ptr<Unit> Make() {
        auto osc = std::make_unique<HarmonicOsc>();
        osc->SetParameterPlain(H::kKeyTrack, 1.0f);
        osc->SetParameterPlain(H::kFreq, 220.0f);
        osc->SetParameterPlain(H::kCoarse, 0.0f);
        osc->SetParameterPlain(H::kFine, 0.0f);
        osc->SetParameterPlain(H::kLimit, 3.0f);
        osc->SetParameterPlain(H::kHarmNb, 24.0f);
        osc->SetParameterPlain(H::kRatio, 1.0f);
        osc->SetParameterPlain(H::kFormDepth, 1.0f);
        osc->SetParameterPlain(H::kFormA, 4.0f);
        osc->SetParameterPlain(H::kVolume, -6.0f);
        return osc;
    }
    static constexpr uint32_t kInputs = H::kNumInputs, kOutputs = H::kNumOutputs;
    static constexpr uint32_t kAudioInputs = 0;
    // Modulation inputs only in the extremes test; the outside modulator
    // carries a slow sine, there full-scale noise with NaNs and infinities.
    static bool FillInput(InputBlock& b) {
        if (b.channel != H::kCrossModIn) {
            if (!b.extreme)
                return false;
            *b.marker = 1.0f;
            return true;
        }
        for (uint32_t i = 0; i < b.frames; ++i) {
            const uint64_t n = b.firstFrame + i;
            float v = float(std::sin(2.0 * std::numbers::pi * 5.0 * double(n) / b.sampleRate));
            if (b.extreme)
                v = n % 97 == 0 ? NAN : (n % 89 == 0 ? INFINITY : ((n * 2654435761u) >> 9 & 1 ? 1.0f : -1.0f));
            b.data[i] = v;
        }
        return true;
    }
    static std::vector<HarnessJump> Jumps() { return {{H::kVolume, 0.3f, 1.0f}, {H::kModOscVolume, 0.0f, 1.0f}}; }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(HarmonicOsc, UnitHarness, ::testing::Types<HarmonicHarness>);

namespace {

// ----- spectra ---------------------------------------------------------------

struct SpectrumCase {
    std::string name;
    std::function<void(Rig&)> set;
    // Harmonic number (of 375 Hz) and its level in dB against the reference
    // harmonic; absent harmonics lie below -80 dB.
    std::vector<std::pair<int, double>> levels;
    std::vector<int> absent;
    int reference = 1;
};

TEST(HarmonicOscSpectrum, PartialLevelsAndPlaces) {
    const double kAbsentDb = -80.0;
    const std::vector<SpectrumCase> cases = {
        {"reference: both roll-offs",
         [](Rig&) {},
         {{2, NaturalDb(2)}, {3, NaturalDb(3)}, {4, NaturalDb(4)}, {5, NaturalDb(5)}, {8, NaturalDb(8)}},
         {9, 10},
         1},
        {"HarmNb 3.5: the fourth partial at 2^0.5 - 1",
         [](Rig& r) { r.Plain(H::kHarmNb, 3.5f); },
         {{2, NaturalDb(2)}, {3, NaturalDb(3)}, {4, NaturalDb(4) + 20.0 * std::log10(std::sqrt(2.0) - 1.0)}},
         {5},
         1},
        {"OddEven -1: even harmonics silent, odd ones at the fundamental's law",
         [](Rig& r) { r.Plain(H::kOddEven, -1.0f); },
         {{3, NaturalDb(3)}, {5, NaturalDb(5)}, {7, NaturalDb(7)}},
         {2, 4, 6, 8},
         1},
        {"OddEven +1: odd harmonics above the fundamental silent",
         [](Rig& r) { r.Plain(H::kOddEven, 1.0f); },
         {{2, NaturalDb(2)}, {4, NaturalDb(4)}, {8, NaturalDb(8)}},
         {3, 5, 7},
         1},
        {"Tilt +1 at offset 8: slope -81 below the eighth",
         [](Rig& r) {
             r.Plain(H::kHarmNb, 12.0f);
             r.Plain(H::kTilt, 1.0f);
             r.Plain(H::kTiltOffset, 8.0f);
         },
         {{9, NaturalDb(9) - NaturalDb(8)}, {12, NaturalDb(12) - NaturalDb(8)}},
         {1, 2, 5, 7},
         8},
        {"Ratio 0.5: partials at f0 (1 + k / 2)",
         [](Rig& r) {
             r.Plain(H::kRatio, 0.5f);
             r.Plain(H::kFreq, 2.0f * kF0);
         },
         // Harmonic numbers of 375 Hz: f0 = 750, partials at 750, 1125, 1500 ...
         {{3, NaturalDb(2)}, {4, NaturalDb(3)}, {6, NaturalDb(5)}},
         {1, 5 * 2 + 1},
         2},
    };
    for (const SpectrumCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.set(rig);
        rig.Init();
        rig.RenderForSpectrum();
        ASSERT_TRUE(AllFinite(rig.left));
        const Spectrum s(rig.left);
        const double reference = s.Db(c.reference * kF0);
        for (const auto& [harmonic, db] : c.levels)
            EXPECT_NEAR(s.Db(harmonic * kF0) - reference, db, 0.2) << "harmonic " << harmonic;
        for (const int harmonic : c.absent)
            EXPECT_LT(s.Db(harmonic * kF0) - reference, kAbsentDb) << "harmonic " << harmonic;
        EXPECT_EQ(rig.left, rig.right) << "stereo inactive: equal outputs";
    }
}

TEST(HarmonicOscSpectrum, NaturalLevelsMatchTheQuotedFigures) {
    EXPECT_NEAR(NaturalDb(2), -1.61, 0.01);
    EXPECT_NEAR(NaturalDb(8), -8.84, 0.01);
}

// The level a form gives harmonic h at full depth, read from its points
// (1024 / 9 per octave above the fundamental).
double FormDb(uint32_t form, int harmonic) {
    const double pos = 1024.0 / 9.0 * std::log2(double(harmonic));
    const auto i = size_t(pos);
    const double f = pos - double(i);
    const float* d = dsp::harmonic::kFormData[form];
    return 20.0 * std::log10(d[i] + (d[i + 1] - d[i]) * f);
}

// At "FormDepth" 1 each partial follows the blend of forms A and B; with the
// section moved to its ends, the pass switches mute the partials outside
// the forms' range.
TEST(HarmonicOscSpectrum, FormsShapeThePartials) {
    struct Case {
        const char* name;
        uint32_t formA, formB;
        float ab;  // normalised "FormAB"
    };
    for (const Case& c : {Case{"dark slope", 2, 2, 0.0f}, Case{"five peaks", 4, 4, 0.0f},
                          Case{"halfway between two forms", 2, 8, 0.5f}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.Plain(H::kFormDepth, 1.0f);
        rig.Plain(H::kFormSection, 0.0f);  // the fundamental at the forms' first point
        rig.Plain(H::kFormA, float(c.formA));
        rig.Plain(H::kFormB, float(c.formB));
        rig.Norm(H::kFormAB, c.ab);
        rig.Init();
        rig.RenderForSpectrum();
        const Spectrum s(rig.left);
        for (const int h : {2, 3, 5, 8}) {
            const double a = std::pow(10.0, FormDb(c.formA, h) / 20.0), b = std::pow(10.0, FormDb(c.formB, h) / 20.0);
            const double expected = NaturalDb(h) + 20.0 * std::log10(a + (b - a) * c.ab);
            EXPECT_NEAR(s.Db(h * kF0) - s.Db(kF0), expected, 0.2) << "harmonic " << h;
        }
    }
    for (const bool highPass : {true, false}) {
        SCOPED_TRACE(highPass ? "high-pass, section +1" : "low-pass, section -1");
        Rig rig;
        rig.Plain(H::kFormDepth, 1.0f);
        rig.Plain(highPass ? H::kHiPassOn : H::kLoPassOn, 1.0f);
        rig.Plain(H::kFormSection, highPass ? 1.0f : -1.0f);
        rig.Init();
        rig.RenderForSpectrum();
        const Spectrum s(rig.left);
        if (highPass) {
            EXPECT_GT(s.Db(kF0), -20.0) << "the fundamental reads the filler before the form";
            for (const int h : {2, 5, 8})
                EXPECT_LT(s.Db(h * kF0) - s.Db(kF0), -80.0) << "harmonic " << h;
        } else {
            EXPECT_TRUE(IsSilent(rig.left.data() + kBlock, rig.left.size() - kBlock));
        }
    }
}

// A new form glides in: the second partial moves over a quarter second, the
// thirteenth at once (then only the 4 ms amplitude smoothing delays it).
TEST(HarmonicOscSpectrum, FormChangeGlidesTheLowPartials) {
    Rig rig;
    rig.Plain(H::kHarmNb, 16.0f);
    rig.Plain(H::kFormDepth, 1.0f);
    rig.Plain(H::kFormSection, 0.0f);
    rig.Plain(H::kFormA, 7.0f);
    rig.Init();
    rig.Blocks(8);
    rig.Plain(H::kFormA, 3.0f);
    rig.Blocks(6);  // 32 ms
    const float* a = rig.osc().GetAmplitudes(0);
    const float second = a[1], thirteenth = a[12];
    rig.Blocks(80);  // 0.43 s
    EXPECT_GT(std::fabs(a[1] - second), 0.05f) << "the second still glides after 32 ms";
    EXPECT_NEAR(a[12], thirteenth, 1e-3f) << "the thirteenth has arrived";
}

// Ratio 1 at f0 = 1101.6 Hz with "FM" 0: partials up to 16 kHz are rendered
// (fourteen of them, up to 15.4 kHz), the next is not.
TEST(HarmonicOscSpectrum, RenderCountStopsAtTheCeiling) {
    Rig rig;
    const float f0 = float(188 * kBinHz);
    rig.Plain(H::kFreq, f0);
    rig.Plain(H::kHarmNb, 20.0f);
    rig.Init();
    rig.RenderForSpectrum();
    EXPECT_EQ(rig.osc().GetRenderCount(), 14u);
    const Spectrum s(rig.left);
    const double reference = s.Db(f0);
    EXPECT_NEAR(s.Db(14 * f0) - reference, NaturalDb(14), 0.2);
    EXPECT_LT(s.Db(15 * f0) - reference, -80.0);
    EXPECT_LT(s.Db(16 * f0) - reference, -80.0);
}

// FM: a modulator of 1 at full amount moves every partial by +-4000 Hz; a
// negative frequency runs the phase backwards at its absolute value.
TEST(HarmonicOscSpectrum, FmDeviatesByTheAllowance) {
    for (const float m : {1.0f, -1.0f, 0.5f}) {
        SCOPED_TRACE(m);
        Rig rig;
        rig.Plain(H::kHarmNb, 1.0f);
        rig.Plain(H::kFM, 1.0f);
        rig.Norm(H::kCrossModConnected, 1.0f);
        rig.Input(H::kCrossModIn, m);
        rig.Init();
        rig.RenderForSpectrum();
        const Spectrum s(rig.left);
        EXPECT_NEAR(s.PeakHz(), std::fabs(kF0 + 4000.0f * m), 1.5 * kBinHz);
        EXPECT_LT(s.Db(kF0) - s.Db(s.PeakHz()), -60.0) << "the outside modulator itself is never heard";
    }
}

// PM: a modulator step of dm shifts every phase by 5 dm cycles at full amount
// (a constant modulator leaves the pitch alone). Whole cycles drop out of
// the per-sample step, so 1.05 lands where 0.05 does.
TEST(HarmonicOscSpectrum, PmShiftsThePhaseByFiveCyclesPerUnit) {
    const auto render = [](float step) {
        Rig rig;
        rig.Plain(H::kHarmNb, 1.0f);
        rig.Norm(H::kModType, 1.0f);
        rig.Plain(H::kFM, 1.0f);
        rig.Norm(H::kCrossModConnected, 1.0f);
        rig.Input(H::kCrossModIn, [step](uint64_t n) { return n >= 2 * kBlock + 17 ? step : 0.0f; });
        rig.Init();
        rig.Blocks(6);
        return rig.left;
    };
    const std::vector<float> plain = render(0.0f);
    const std::vector<float> half = render(0.1f);      // 0.5 cycle
    const std::vector<float> quarter = render(0.05f);  // 0.25 cycle
    const std::vector<float> wrapped = render(1.05f);  // 5.25 cycles
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i <= 2 * kBlock + 17) {
            ASSERT_EQ(half[i], plain[i]) << i;
            continue;
        }
        if (i == 2 * kBlock + 18)
            continue;  // the sample of the jump itself steps past the ceiling and is silent
        ASSERT_NEAR(half[i], -plain[i], 2e-3f) << i;
        ASSERT_NEAR(wrapped[i], quarter[i], 2e-3f) << i;
    }
    // A quarter cycle later the sine has become a cosine: the pitch is unchanged.
    EXPECT_NEAR(Rms(quarter.data() + 4 * kBlock, kBlock), Rms(plain.data() + 4 * kBlock, kBlock), 1e-3f);
}

// "Ratio" glides with its 0.01 s smoothing time, one step per block, also when
// the host sends blocks shorter than the block size (256 here): e^-5 of a
// change is left after 480 frames at 48 kHz, whatever the blocks' lengths.
TEST(HarmonicOscSpectrum, RatioGlideKeepsItsTimeWithShortBlocks) {
    const std::vector<uint32_t> patterns[] = {{kBlock}, {16}, {4}, {4, kBlock, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        Rig rig;
        rig.Init();
        rig.Block();
        ASSERT_EQ(rig.osc().GetRatio(), 1.0f);
        rig.Plain(H::kRatio, 3.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 960; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            rig.Block(n);
            done += n;
            ASSERT_NEAR(rig.osc().GetRatio(), 3.0 - 2.0 * std::exp(-5.0 * double(done) / 480.0), 1e-4)
                << "after " << done << " frames";
        }
    }
}

// Odd/even stereo with "StereoOdd" at its lowest: harmonics 3, 5, 7 fully left
// at gain 2, silent right; the fundamental stays centred.
TEST(HarmonicOscStereo, OddEvenPlacesOddHarmonicsLeft) {
    Rig rig;
    rig.Norm(H::kStereoOdd, 0.0f);
    rig.Init();
    rig.RenderForSpectrum();
    ASSERT_TRUE(rig.osc().IsStereoActive());
    const Spectrum l(rig.left), r(rig.right);
    EXPECT_NEAR(l.Db(kF0), r.Db(kF0), 0.05);
    EXPECT_NEAR(l.Db(3 * kF0) - l.Db(kF0), NaturalDb(3) + 20.0 * std::log10(2.0), 0.2);
    EXPECT_LT(r.Db(3 * kF0) - r.Db(kF0), -80.0);
    EXPECT_NEAR(l.Db(2 * kF0), r.Db(2 * kF0), 0.05) << "even harmonics stay centred";
}

// Random and periodic stereo leave the fundamental centred and move the rest.
TEST(HarmonicOscStereo, RandomAndPeriodicModesSpreadThePartials) {
    for (const uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        Rig rig;
        rig.Norm(H::kSelStereo, mode == 1 ? 0.5f : 1.0f);
        rig.Norm(mode == 1 ? H::kStereoRndDepth : H::kStereoPerDepth, 1.0f);
        rig.Norm(H::kStereoRndRate, 0.5f);
        rig.Norm(H::kStereoPeriods, 0.3f);
        rig.Init();
        rig.RenderForSpectrum();
        ASSERT_TRUE(rig.osc().IsStereoActive());
        ASSERT_TRUE(AllFinite(rig.left) && AllFinite(rig.right));
        const Spectrum l(rig.left), r(rig.right);
        EXPECT_NEAR(l.Db(kF0), r.Db(kF0), 0.05);
        EXPECT_NE(rig.left, rig.right);
    }
}

// ----- partial effects ---------------------------------------------------------

// With "EnableEffect" off the spectrum equals the base spectrum whatever
// "SelEffect" says, from the first block after a reset on: Shepard selected
// but off adds no partial that glides in.
TEST(HarmonicOscEffects, DisabledEffectLeavesTheBaseSpectrum) {
    Rig base;
    base.Init();
    base.Blocks(8);
    for (const float select : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(select);
        Rig rig;
        rig.Norm(H::kSelEffect, select);
        rig.Plain(H::kClusterDW, 100.0f);
        rig.Plain(H::kParSeGain, -60.0f);
        rig.Plain(H::kShepPhi, 0.5f);
        rig.Init();
        for (int b = 0; b < 8; ++b) {
            rig.Block();
            ASSERT_EQ(rig.osc().GetPartialCount(), 8u) << "block " << b;
        }
        rig.osc().Reset(true);
        rig.Blocks(2);
        EXPECT_EQ(rig.osc().GetPartialCount(), 8u) << "after a reset";
        EXPECT_TRUE(std::equal(base.left.begin(), base.left.end(), rig.left.begin()));
    }
}

// Partial select at -60 dB over its window takes the window's middle down;
// at 0 dB nothing changes.
TEST(HarmonicOscEffects, PartialSelectGainShapesItsWindow) {
    const auto render = [](float gainDb) {
        Rig rig;
        rig.Plain(H::kHarmNb, 16.0f);
        rig.Plain(H::kEnableEffect, 1.0f);
        rig.Norm(H::kSelEffect, 0.0f);
        rig.Plain(H::kPartialSelect, 8.0f);
        rig.Plain(H::kPartialWindow, 8.0f);
        rig.Plain(H::kParSeGain, gainDb);
        rig.Init();
        rig.RenderForSpectrum();
        return Spectrum(rig.left);
    };
    Rig plainRig;
    plainRig.Plain(H::kHarmNb, 16.0f);
    plainRig.Init();
    plainRig.RenderForSpectrum();
    const Spectrum plain(plainRig.left), unity = render(0.0f), cut = render(-60.0f);
    for (int h = 1; h <= 16; ++h)
        EXPECT_NEAR(unity.Db(h * kF0), plain.Db(h * kF0), 0.01) << h;
    EXPECT_LT(cut.Db(7 * kF0) - plain.Db(7 * kF0), -20.0);
    EXPECT_NEAR(cut.Db(2 * kF0), plain.Db(2 * kF0), 0.01) << "outside the window";
    EXPECT_NEAR(cut.Db(14 * kF0), plain.Db(14 * kF0), 0.01) << "outside the window";
}

// Cluster size 2 at full DW: partials pair up on one frequency, so eight
// partials sound on four harmonics.
TEST(HarmonicOscEffects, ClusterPairsPartialsOnOneFrequency) {
    Rig rig;
    rig.Plain(H::kHarmNb, 8.0f);
    rig.Plain(H::kEnableEffect, 1.0f);
    rig.Norm(H::kSelEffect, 0.5f);
    rig.Plain(H::kClusterSelect, 1.0f);
    rig.Plain(H::kClusterWindow, 4.0f);
    rig.Plain(H::kClusterSize, 2.0f);
    rig.Plain(H::kClusterDW, 100.0f);
    rig.Init();
    rig.RenderForSpectrum();
    const float* r = rig.osc().GetRatioIndices();
    for (uint32_t k = 0; k < 8; ++k)
        EXPECT_EQ(r[k], float(k / 2)) << k;
    const Spectrum s(rig.left);
    double loudest = -300.0;
    for (int h = 1; h <= 4; ++h)
        loudest = std::max(loudest, s.Db(h * kF0));
    for (int h = 1; h <= 4; ++h)
        EXPECT_GT(s.Db(h * kF0), loudest - 30.0) << h;
    for (int h = 5; h <= 9; ++h)
        EXPECT_LT(s.Db(h * kF0), loudest - 80.0) << h;
}

// Shepard: phi swept through 1 shifts every window partial up a harmonic and
// hands each phase to the next partial, so the waveform carries on without a
// jump.
TEST(HarmonicOscEffects, ShepardSweepThroughOneKeepsThePhase) {
    Rig rig;
    rig.Plain(H::kHarmNb, 6.0f);
    rig.Plain(H::kEnableEffect, 1.0f);
    rig.Norm(H::kSelEffect, 1.0f);
    rig.Plain(H::kShepSelect, 1.0f);
    rig.Plain(H::kShepWindow, 64.0f);
    rig.Plain(H::kShepPhi, 0.9f);
    rig.Plain(H::kShepGain, 0.0f);
    rig.Init();
    rig.Blocks(8);
    const float steady = MaxStep(rig.left.data() + 4 * kBlock, 4 * kBlock);
    const size_t start = rig.left.size();
    for (float phi = 0.91f; phi < 1.1f; phi += 0.01f) {
        rig.Plain(H::kShepPhi, phi < 1.0f ? phi : phi - 1.0f);
        rig.Block();
    }
    ASSERT_TRUE(AllFinite(rig.left));
    EXPECT_LT(MaxStep(rig.left.data() + start - 1, rig.left.size() - start + 1), 1.5f * steady);
}

// ----- faults mended ----------------------------------------------------------

// Random phases switched on and then off restore every phase exactly: the
// output matches an oscillator that never had them, sample for sample.
TEST(HarmonicOscPhases, RandomPhasesOnThenOffRestoreThePhases) {
    Rig plain, switched;
    for (Rig* r : {&plain, &switched}) {
        r->Plain(H::kHarmNb, 64.0f);
        r->Plain(H::kRatio, 4.8f);  // high partials step by more than a cycle per sample
        r->Plain(H::kLimit, 6.0f);
        r->Init();
        r->Blocks(2);
    }
    switched.Norm(H::kRandPhaseOn, 1.0f);
    plain.Blocks(3);
    switched.Blocks(3);
    EXPECT_NE(plain.left, switched.left);
    switched.Norm(H::kRandPhaseOn, 0.0f);
    const size_t from = plain.left.size();
    plain.Blocks(3);
    switched.Blocks(3);
    EXPECT_TRUE(std::equal(plain.left.begin() + long(from), plain.left.end(), switched.left.begin() + long(from)));
}

// A partial far above one cycle per sample (FM pushes "Ratio" 5 partials past
// the sample rate) keeps a finite, bounded output and its phase wraps.
TEST(HarmonicOscPhases, StepsAboveOneCyclePerSampleWrap) {
    Rig rig;
    rig.Plain(H::kFreq, 40000.0f);
    rig.Plain(H::kMasterTuneFactor, 2.0f);
    rig.Plain(H::kHarmNb, 512.0f);
    rig.Plain(H::kLimit, 6.0f);
    rig.Plain(H::kRatio, 5.0f);
    rig.Norm(H::kModType, 1.0f);
    rig.Plain(H::kFM, 1.0f);
    rig.Norm(H::kCrossModConnected, 1.0f);
    rig.Input(H::kCrossModIn, [](uint64_t n) { return n % 2 ? 1.0f : -1.0f; });
    rig.Init();
    rig.Blocks(4);
    EXPECT_TRUE(AllFinite(rig.left));
    EXPECT_LE(PeakAbs(rig.left), 512.0f);
}

// ----- control ------------------------------------------------------------------

TEST(HarmonicOscControl, LimitCapsThePartialCount) {
    Rig rig;
    rig.Plain(H::kHarmNb, 100.0f);
    rig.Plain(H::kLimit, 0.0f);
    rig.Init();
    rig.Blocks(2);
    EXPECT_EQ(rig.osc().GetLimitCount(), 8u);
    EXPECT_EQ(rig.osc().GetPartialCount(), 8u);
}

// A limit lowered while the smoothed count lies far above it: the count
// counts as the limit at once, the top partial at full gain. Its gain used
// to follow 2^(count - limit + 1) and ran to infinity.
TEST(HarmonicOscControl, ALimitLoweredBelowTheSmoothedCountKeepsTheLevel) {
    Rig rig;
    rig.Plain(H::kHarmNb, 300.0f);
    rig.Plain(H::kLimit, 6.0f);  // 512 partials
    rig.Init();
    rig.Blocks(4);
    rig.Plain(H::kLimit, 1.0f);  // 16 partials
    rig.Plain(H::kHarmNb, 8.0f);  // the smoothed count glides down from 300
    const size_t from = rig.left.size();
    rig.Block();
    EXPECT_EQ(rig.osc().GetPartialCount(), 16u) << "still gliding down from 300";
    rig.Blocks(7);
    const std::vector<float> after(rig.left.begin() + long(from), rig.left.end());
    EXPECT_TRUE(AllFinite(after));
    EXPECT_LE(PeakAbs(after), 16.0f) << "at most one per partial";
}

// Output 2 carries the modulation oscillator only with "ConfModOscOutOn"; at
// -70 dB the modulator is not heard in the main outputs.
TEST(HarmonicOscControl, ModulatorOutputAndLevel) {
    for (const bool outOn : {false, true}) {
        Rig rig;
        rig.Plain(H::kHarmNb, 1.0f);
        rig.Norm(H::kConfModOscOutOn, outOn ? 1.0f : 0.0f);
        rig.Plain(H::kModOscTuningMode, 2.0f);
        rig.Plain(H::kModOscFreq, 3000.0f);
        rig.Plain(H::kModOscFine, 0.0f);
        rig.Init();
        rig.RenderForSpectrum();
        EXPECT_EQ(PeakAbs(rig.third) > 0.5f, outOn);
        const Spectrum s(rig.left);
        EXPECT_LT(s.Db(3000.0) - s.Db(kF0), -80.0);
    }
    Rig loud;
    loud.Plain(H::kHarmNb, 1.0f);
    loud.Plain(H::kModOscTuningMode, 2.0f);
    loud.Plain(H::kModOscFreq, float(512 * kBinHz));
    loud.Plain(H::kModOscFine, 0.0f);
    loud.Plain(H::kModOscVolume, 0.0f);
    loud.Init();
    loud.RenderForSpectrum();
    const Spectrum s(loud.left);
    EXPECT_NEAR(s.Db(512 * kBinHz), 0.0, 0.5) << "modulator at full level";
}

// A pitch input snapped to the scale: with the root and the fourth allowed,
// +7 semitones of modulation land on the fourth, -1 on the root.
TEST(HarmonicOscControl, QuantizedCoarseModulationSnapsToTheScale) {
    Rig rig;
    rig.Plain(H::kHarmNb, 1.0f);
    rig.Plain(H::kCoarse, 0.0f);
    rig.Norm(H::kQuantize, 1.0f);
    rig.Plain(H::kScale, 33.0f);  // pitch classes 0 and 5
    rig.Input(H::kCoarseIn, 7.0f / 120.0f);
    rig.Init();
    rig.Blocks(2);
    EXPECT_NEAR(rig.osc().GetFundamental(), kF0 * std::exp2(5.0f / 12.0f), 0.01f);
    rig.Input(H::kCoarseIn, -1.0f / 120.0f);
    rig.Blocks(2);
    EXPECT_NEAR(rig.osc().GetFundamental(), kF0, 0.01f);
    rig.RemoveInput(H::kCoarseIn);
    rig.Plain(H::kCoarse, 12.0f);
    rig.Blocks(2);
    EXPECT_NEAR(rig.osc().GetFundamental(), 2.0f * kF0, 0.01f) << "back to the plain pitch";
}

TEST(HarmonicOscControl, DisplaySignalsFadeInAndFollowTheSum) {
    Rig rig;
    rig.Init();
    rig.Block();
    const float* d = rig.osc().GetDisplaySignal(0);
    EXPECT_LT(std::fabs(d[1]), 0.01f) << "starts faded out";
    rig.Blocks(200);  // > 1 s
    const float* l = rig.osc().GetDisplaySignal(0);
    const float* r = rig.osc().GetDisplaySignal(1);
    EXPECT_GT(PeakAbs(l, kBlock), 0.5f);
    EXPECT_TRUE(std::equal(l, l + kBlock, r));
}

}  // namespace
}  // namespace Quillon::test
