// Wavetable oscillator rendering: pitch, frame positions, morph, fold,
// transforms and gap, FM/PM/RM, sync, levels and silence, stereo, table
// swaps, and the guards for out-of-range phases, positions and inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/SignalAnalysis.h"
#include "tests/synth/WTOscTestRig.h"

namespace Quillon::dsp {
namespace {

using test::ConstantFrame;
using test::Frame;
using test::MakeTable;
using test::SineFrame;
using test::WTOscRig;

// At this rate a block of 48 samples lasts 1 ms, so the renders below run through many control
// updates even when they are short.
constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr size_t kSettle = 2400;  // samples the smoothers and the decimator need to settle (50 ms)

// Largest distance of x[from..] from a constant.
double MaxDeviation(const std::vector<float>& x, size_t from, double value) {
    // The result is 0 when from lies at or past the end, so a caller has to render more samples
    // than it skips.
    double m = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        m = std::max(m, std::fabs(double(x[i]) - value));
    return m;
}

// The settling part is left out because the pitch and level are not steady there. x must be longer
// than from: the difference of the sizes is unsigned and would wrap to a huge length.
double Frequency(const std::vector<float>& x, size_t from = kSettle) {
    return test::ZeroCrossingFrequency(x.data() + from, x.size() - from, kRate);
}

// Magnitude at one given frequency, so a test can show that a tone is present or absent without
// knowing the rest of the spectrum. The same length rule applies as for Frequency.
double Tone(const std::vector<float>& x, double hz, size_t from = kSettle) {
    return test::ToneMagnitude(x.data() + from, x.size() - from, kRate, hz);
}

// ---------------------------------------------------------------- pitch

struct PitchCase {
    const char* what;
    std::function<void(WTOscRig&)> setup;
    double expectedHz;
};

void PrintTo(const PitchCase& c, std::ostream* os) { *os << c.what; }

// Each case changes the parameters or inputs of one oscillator and names the frequency that a pure
// sine table must then sound at.
class WTOscPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(WTOscPitch, ReaderFrequency) {
    const PitchCase& c = GetParam();
    auto table = MakeTable({SineFrame()});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    // Set ahead of the case's own setup so that a case can replace it. The setup runs before Init,
    // so the render begins with the final values and no glide from the defaults enters the
    // measurement.
    rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
    c.setup(rig);
    rig.Init();
    rig.Render(48000);
    // One second is rendered and the last 45600 samples are measured. The relative tolerance of
    // 2e-4 allows 0.088 Hz at 440 Hz, far less than the distance to a neighbouring semitone.
    EXPECT_NEAR(Frequency(rig.out[0]), c.expectedHz, c.expectedHz * 2e-4);
    // The decimation filter's pass band rises by up to 1 dB towards its edge.
    const float peak = test::PeakAbs(rig.out[0].data() + kSettle, 40000);
    // A level check beside the pitch check: a rise of 1 dB is a factor of 1.122, which still fits
    // below 1.13, while a wrong gain or a second copy sounding would leave the range.
    EXPECT_GT(peak, 0.98f);
    EXPECT_LT(peak, 1.13f);
}

// Without key tracking the pitch starts from this note, and coarse and fine are added to it.
constexpr double kMiddleC = 261.62558;
const double kSemitone = std::exp2(1.0 / 12.0);

// Modulation inputs have their own scale, visible in the expected values: 3.2/48 on the coarse
// input moves the pitch by 3.2 semitones, so 1.0 stands for 48, and 0.25 on the fine input moves
// it by half a semitone, so 1.0 stands for 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, WTOscPitch,
    ::testing::Values(
        PitchCase{"key tracking follows Freq", [](WTOscRig&) {}, 440.0},
        PitchCase{"without key tracking the reader sits on middle C",
                  [](WTOscRig& r) { r.osc->SetParameter(WTOsc::kKeyTrack, 0.0f); }, kMiddleC},
        PitchCase{"coarse and fine add in semitones",
                  [](WTOscRig& r) {
                      // Tracking is off, so the 440 Hz of the fixture must have no effect. The sum
                      // is 12.5 semitones above middle C: 261.63 x 2 x 1.0293 = 538.58 Hz.
                      r.osc->SetParameter(WTOsc::kKeyTrack, 0.0f);
                      r.osc->SetParameterPlain(WTOsc::kCoarse, 12.0f);
                      r.osc->SetParameterPlain(WTOsc::kFine, 0.5f);
                  },
                  kMiddleC* std::exp2(12.5 / 12.0)},
        PitchCase{"master tuning factor", [](WTOscRig& r) { r.osc->SetParameterPlain(WTOsc::kMasterTuneFactor, 0.5f); },
                  220.0},
        PitchCase{"frequency factor", [](WTOscRig& r) { r.osc->SetParameterPlain(WTOsc::kFreqCoeff, 2.0f); }, 880.0},
        PitchCase{"coarse modulation", [](WTOscRig& r) { r.SetModulation(WTOsc::kCoarseIn, 3.2f / 48.0f); },
                  440.0 * std::exp2(3.2 / 12.0)},
        PitchCase{"quantized coarse modulation snaps to the scale (major: +3 goes down to +2)",
                  [](WTOscRig& r) {
                      r.osc->SetParameter(WTOsc::kQuantize, 1.0f);
                      // The scale is a mask with one bit per semitone. 0xAB5 has bits 0, 2, 4, 5,
                      // 7, 9 and 11 set; bit 3 is clear, so a shift of 3.2 semitones cannot stay
                      // at 3 and lands on 2, giving 440 x 1.0595 x 1.0595 = 493.9 Hz.
                      r.osc->SetParameterPlain(WTOsc::kScale, float(0xAB5));
                      r.SetModulation(WTOsc::kCoarseIn, 3.2f / 48.0f);
                  },
                  440.0 * kSemitone* kSemitone},
        PitchCase{"fine modulation", [](WTOscRig& r) { r.SetModulation(WTOsc::kFineIn, 0.25f); },
                  440.0 * std::exp2(0.5 / 12.0)},
        PitchCase{"audio-rate pitch modulation: 1/6 at full depth is an octave",
                  [](WTOscRig& r) {
                      // The switch and the amount are both needed. A constant signal makes the
                      // result a steady pitch: if 1/6 is one octave, the full input range of 1.0
                      // covers six octaves.
                      r.osc->SetParameter(WTOsc::kConfPitchARModOn, 1.0f);
                      r.osc->SetParameterPlain(WTOsc::kPitchARModAmount, 1.0f);
                      r.SetSignal(WTOsc::kPitchIn, [](uint64_t) { return 1.0f / 6.0f; });
                  },
                  880.0},
        PitchCase{"audio-rate pitch modulation switched on without its input changes nothing",
                  [](WTOscRig& r) {
                      // The same switch and amount as in the case before, with no signal set on
                      // the input, so the missing channel has to count as zero modulation.
                      r.osc->SetParameter(WTOsc::kConfPitchARModOn, 1.0f);
                      r.osc->SetParameterPlain(WTOsc::kPitchARModAmount, 1.0f);
                  },
                  440.0},
        PitchCase{"linear FM from a modulator at -1 runs the phase backwards (1000 - 4000 Hz)",
                  [](WTOscRig& r) {
                      // Linear FM adds 4000 Hz per unit of modulator at full amount, so the sum is
                      // -3000 Hz. Counting zero crossings cannot see the direction, hence the
                      // positive 3000 in the expectation.
                      r.osc->SetParameterPlain(WTOsc::kFreq, 1000.0f);
                      r.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
                      r.osc->SetParameterPlain(WTOsc::kFMAmount, 1.0f);
                      r.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return -1.0f; });
                  },
                  3000.0},
        PitchCase{"exponential FM through the frequency factor's mapping (0.75 -> x32.5)",
                  [](WTOscRig& r) {
                      // The base is kept low because the factor is large: 100 Hz x 32.5 = 3250 Hz,
                      // well below half the sample rate.
                      r.osc->SetParameterPlain(WTOsc::kFreq, 100.0f);
                      r.osc->SetParameterPlain(WTOsc::kModType, 1.0f);
                      r.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
                      r.osc->SetParameterPlain(WTOsc::kFMAmount, 1.0f);
                      r.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return 0.5f; });
                  },
                  3250.0},
        PitchCase{"FM below its threshold is off",
                  [](WTOscRig& r) {
                      r.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
                      r.osc->SetParameterPlain(WTOsc::kFMAmount, 5e-7f);
                      r.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return -1.0f; });
                  },
                  440.0}),
    [](const ::testing::TestParamInfo<PitchCase>& info) { return "Case" + std::to_string(info.index); });

// ------------------------------------------------------- frame positions

struct FramePositionCase {
    // True when the reader blends the two frames around the position, false when it holds a single
    // frame.
    bool morph;
    float frameIndex;
    float modulation;  // added to "FrameIndex" through its input (0: input absent)
    uint32_t frameCount;
    double position;  // frames, fractional
};

void PrintTo(const FramePositionCase& c, std::ostream* os) {
    *os << (c.morph ? "morph" : "step") << ", index " << c.frameIndex << " + " << c.modulation << ", " << c.frameCount
        << " frames";
}

class WTOscFramePosition : public ::testing::TestWithParam<FramePositionCase> {};

// Frames of constant value 0.1 (k + 1): the output is the value at the
// frame position (linear in it when morphing, of the frame alone otherwise).
TEST_P(WTOscFramePosition, ValueOfTheFramesAtThePosition) {
    // Constant frames make the output independent of the reader's phase, so the value alone tells
    // which frames were read and in what proportion.
    const FramePositionCase& c = GetParam();
    std::vector<std::vector<float>> frames;
    for (uint32_t k = 0; k < c.frameCount; ++k)
        frames.push_back(ConstantFrame(0.1f * float(k + 1)));
    auto table = MakeTable(frames);
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 20.0f);
    rig.osc->SetParameter(WTOsc::kMorph, c.morph ? 1.0f : 0.0f);
    rig.osc->SetParameter(WTOsc::kFrameIndex, c.frameIndex);
    // The input is connected only for a non-zero value, so the cases with 0 also cover the
    // position without this input.
    if (c.modulation != 0.0f)
        rig.SetModulation(WTOsc::kFrameIndexIn, c.modulation);
    rig.Init();
    rig.Render(4800);
    // With position 2.2 morphing gives 0.1 x 3.2 = 0.32. Without it only the whole part counts:
    // position 2.5 means frame 2 and the value 0.3.
    const double expected = c.morph ? 0.1 * (c.position + 1.0) : 0.1 * (std::floor(c.position) + 1.0);
    // Both channels are compared, after 200 samples for the output to settle. The bound of 1e-5 is
    // tiny against the 0.1 between two frames, so even a slight blend in the stepping mode would
    // fail.
    EXPECT_LT(MaxDeviation(rig.out[0], 200, expected), 1e-5);
    EXPECT_LT(MaxDeviation(rig.out[1], 200, expected), 1e-5);
}

// When morphing, the position is the index times the last frame number: 0.55 x 4 = 2.2. Index and
// modulation are added first and then limited, so 0.9 + 0.5 ends on frame 4 of 5. When stepping,
// an index of 1.0 with 4 frames must give the last frame, 3, and not one past it. A table of one
// frame gives frame 0 for any index.
INSTANTIATE_TEST_SUITE_P(
    Cases, WTOscFramePosition,
    ::testing::Values(FramePositionCase{false, 1.0f, 0.0f, 4, 3.0}, FramePositionCase{false, 0.6f, 0.0f, 4, 2.5},
                      FramePositionCase{false, 0.0f, 0.0f, 4, 0.5}, FramePositionCase{false, 0.99f, 0.0f, 3, 2.5},
                      FramePositionCase{false, 0.5f, 0.0f, 1, 0.0}, FramePositionCase{true, 0.5f, 0.0f, 5, 2.0},
                      FramePositionCase{true, 0.55f, 0.0f, 5, 2.2}, FramePositionCase{true, 1.0f, 0.0f, 5, 4.0},
                      FramePositionCase{true, 0.3f, 0.0f, 1, 0.0}, FramePositionCase{true, 0.2f, 0.35f, 5, 2.2},
                      FramePositionCase{true, 0.9f, 0.5f, 5, 4.0}, FramePositionCase{false, 0.2f, 0.35f, 4, 2.5}));

// ------------------------------------------------------------------ fold

struct FoldCase {
    // Shape the value is folded through: 0 is the sine, 1 the triangle, 2 the sum of three
    // partials.
    uint32_t source;
    float frameValue;
    float fold;  // plain, 0..6
    double expected;
};

void PrintTo(const FoldCase& c, std::ostream* os) {
    *os << "source " << c.source << ", value " << c.frameValue << ", fold " << c.fold;
}

class WTOscFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(WTOscFold, FoldedValueOfAConstantFrame) {
    // A constant frame puts one known value into the fold, so the whole output must settle on one
    // number that the formulas below give directly.
    const FoldCase& c = GetParam();
    auto table = MakeTable({ConstantFrame(c.frameValue)});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 20.0f);
    rig.osc->SetParameterPlain(WTOsc::kFold, c.fold);
    rig.osc->SetParameterPlain(WTOsc::kFoldSourceIndex, float(c.source));
    rig.Init();
    rig.Render(2400);
    EXPECT_LT(MaxDeviation(rig.out[0], 200, c.expected), 1e-4);
}

// With the sine source the fold is sin(pi g y) from g = 1 on, and a crossfade
// from y towards sin(pi y) below; the loud frames reach positions below zero
// and wrap like any other.
double SineFold(double y, double g) {
    // Up to g = 1 the gain stays 1 and g is the share of the folded value. For y = 0.3 and g =
    // 0.5, s is 0.809 and the result 0.3 + 0.5 x 0.509 = 0.5545. At g = 1 both branches give s, so
    // the curve has no jump there.
    const double s = std::sin(std::numbers::pi * (g >= 1.0 ? g * y : y));
    return g >= 1.0 ? s : y + g * (s - y);
}
// The argument counts in periods. Taking the floor first also brings negative positions into 0..1:
// -1.2 becomes 0.8, which gives 4 x 0.8 - 4 = -0.8.
double Triangle(double x) {
    x -= std::floor(x);
    return x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0);
}
// Partials 1, 3 and 4 over one period. All are whole multiples, so the sum repeats for each whole
// step of x and needs no wrapping here.
double ThreePartial(double x) {
    const double t = 2.0 * std::numbers::pi * x;
    return 0.81 * (std::sin(t) + 0.5 * std::sin(3.0 * t) + 0.25 * std::sin(4.0 * t));
}

// The position in the shape is fold x value / 2 periods, which for the sine equals sin(pi g y):
// 0.3 x 1 / 2 = 0.15 and -0.8 x 3 / 2 = -1.2. The value 1e30 expects 0 because a float of that
// size has no fractional part left, so its position is a whole number of periods.
INSTANTIATE_TEST_SUITE_P(
    Cases, WTOscFold,
    ::testing::Values(FoldCase{0, 0.3f, 0.0f, 0.3}, FoldCase{0, 0.3f, 0.5f, SineFold(0.3, 0.5)},
                      FoldCase{0, 0.3f, 1.0f, SineFold(0.3, 1.0)}, FoldCase{0, 0.3f, 2.5f, SineFold(0.3, 2.5)},
                      FoldCase{0, -0.7f, 6.0f, SineFold(-0.7, 6.0)}, FoldCase{0, 0.9f, 4.0f, SineFold(0.9, 4.0)},
                      FoldCase{0, -2.9f, 6.0f, SineFold(-2.9, 6.0)}, FoldCase{0, -4.6f, 0.5f, SineFold(-4.6, 0.5)},
                      FoldCase{0, 1e30f, 6.0f, 0.0}, FoldCase{1, 0.3f, 1.0f, Triangle(0.15)},
                      FoldCase{1, -0.8f, 3.0f, Triangle(-1.2)}, FoldCase{2, 0.3f, 1.0f, ThreePartial(0.15)},
                      FoldCase{2, 0.6f, 2.0f, ThreePartial(0.6)}));

// ------------------------------------------------- transforms and the gap

// The reader of one copy worked out from the definitions in double
// precision: the phase advanced at twice the rate, the read positions bent
// by the transform curve or the gap, the frame read by linear interpolation;
// the doubled-rate values through the decimation filter.
std::vector<float> ReferenceReader(const std::vector<float>& frame, float hz, int32_t transform, float amount,
                                   size_t n) {
    // Curves are numbered from 1, while transform 0 means the gap. The maximum keeps the index
    // from becoming -1 in that case, where the pointer is not used.
    const float* curve = WTOscTables::Get().phaseTransforms[std::max(transform, 1) - 1];
    auto frac = [](double y) { return y - std::floor(y); };
    // q is a position in frame samples from 0 to below 2048. The neighbour of sample 2047 is
    // sample 0, because the frame is one closed period. Negative positions must be wrapped before
    // this call, since converting them to an unsigned integer is undefined.
    auto read = [&](double q) {
        const auto k = uint32_t(q);
        const double a = frame[k], b = frame[(k + 1) % 2048];
        return a + (b - a) * (q - double(k));
    };
    auto shaped = [&](double p) -> double {
        if (transform != 0) {
            // The curve needs a point after the last sample, because k + 1 reaches 2048 at the end
            // of the period.
            const auto k = uint32_t(p);
            const double t = curve[k] + (double(curve[k + 1]) - curve[k]) * (p - double(k));
            // The amount moves the position from p towards the curve: 0 leaves p, 1 gives the
            // curve itself. With p = 512, t = 0.5 and an amount of 0.5 the read position is (1024
            // - 512) x 0.5 + 512 = 768. The fraction wraps a curve that ends at 1 back to the
            // start of the frame.
            return read(2048.0 * frac(((2048.0 * t - p) * amount + p) / 2048.0));
        }
        // Near the full amount only a sliver of the period would be left to read, so the result is
        // defined as silence.
        if (amount >= 0.99999)
            return 0.0;
        // The gap lies in the middle of the period and e is half its width. For an amount of 0.5,
        // e is about 512, so positions between about 512 and 1536 are silent. The factor is
        // slightly below 1024, which keeps lo above zero for the division below.
        const double e = amount * 1023.98975, hi = 1024.0 + e, lo = 1024.0 - e;
        if (p > lo && p < hi)
            return 0.0;
        // k tells the side of the gap: 0 before it, 1 after it. Each side squeezes half of the
        // frame into lo samples. With the amount at 0.5, p = 256 gives about 0.25, which is frame
        // sample 512. With no gap hi and lo are both 1024 and the expression returns p unchanged.
        const double r = p / hi, k = std::floor(r);
        return read(2048.0 * frac(((r - k) * hi / lo + k) * 0.5));
    };
    // Phase advance for one sample at the doubled rate, hence the half: 20 Hz gives 20 x 0.5 /
    // 48000 = 0.000208 periods.
    const double step = double(hz) * 0.5 / kRate;
    std::vector<float> doubled(2 * n), gain(n, 1.0f), out(n);
    double p = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The phase is read before it advances, so the first value belongs to phase 0. The order
        // matters, as the comparison allows for no shift between the two signals.
        doubled[2 * i] = float(shaped(2048.0 * p));
        p = frac(p + step);
        doubled[2 * i + 1] = float(shaped(2048.0 * p));
        p = frac(p + step);
    }
    // A new decimator with unit gain starts from the same empty state as the oscillator's after
    // Init. Its delay and ripple then appear on both sides and cancel out of the comparison.
    WavetableDecimator d;
    d.Decimate(doubled.data(), gain.data(), out.data(), uint32_t(n));
    return out;
}

// 0 selects the gap, 1 to 6 select a curve; amount is the curve's share or the gap's width.
struct ShapeCase {
    int32_t transform;
    float amount;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << "transform " << c.transform << ", amount " << c.amount; }

class WTOscShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WTOscShape, MatchesTheReaderWorkedOutFromItsDefinition) {
    const ShapeCase& c = GetParam();
    const auto frame = SineFrame();
    auto table = MakeTable({frame});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    constexpr float kHz = 20.0f;  // level 0: the frame itself is read
    rig.osc->SetParameterPlain(WTOsc::kFreq, kHz);
    rig.osc->SetParameterPlain(WTOsc::kPhaseTransform, float(c.transform));
    rig.osc->SetParameter(WTOsc::kPhaseDist, c.amount);
    rig.Init();
    rig.Render(9600);
    // Comparison begins at the very first sample, without a settling time. It therefore also
    // checks the start phase and the way the filter fills, which a settled comparison would miss.
    const auto expected = ReferenceReader(frame, kHz, c.transform, c.amount, 9600);
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(double(rig.out[0][i]) - expected[i]));
    EXPECT_LT(worst, 1e-3) << "transform " << c.transform << ", amount " << c.amount;
}

// Each curve is used once, two of them at partial amounts to check the blend with the straight
// phase. The gap at 0 is the plain reader and serves as the baseline.
INSTANTIATE_TEST_SUITE_P(Cases, WTOscShape,
                         ::testing::Values(ShapeCase{1, 1.0f}, ShapeCase{2, 1.0f}, ShapeCase{3, 0.7f},
                                           ShapeCase{4, 1.0f}, ShapeCase{5, 0.5f}, ShapeCase{6, 1.0f},
                                           ShapeCase{0, 0.0f}, ShapeCase{0, 0.5f}, ShapeCase{0, 0.9f}));

// The whole output is checked, from its first sample, so the gap must already be full when the
// render starts and may not close gradually.
TEST(WTOscShapes, FullGapSilencesTheReader) {
    auto table = MakeTable({SineFrame()});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
    rig.osc->SetParameterPlain(WTOsc::kPhaseTransform, 0.0f);
    rig.osc->SetParameter(WTOsc::kPhaseDist, 1.0f);
    rig.Init();
    rig.Render(4800);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.out[0].size()));
}

// ------------------------------------------------------ ring modulation

TEST(WTOscRingModulation, DepthScalesTheReaderByTheModulator) {
    struct Case {
        float depth;   // plain "RMAmount"
        float signal;  // constant cross-modulation value
        bool clamp;    // "DoubleCrossModConnected"
        double peak;
    };
    // The expected gain is (0.41253754 d + 1)(s d + 1 - d) for depth d and modulator s. The first
    // factor grows to 1.4125, which is +3 dB, at full depth. For d = s = 0.5 it is 1.206 x 0.75 =
    // 0.905. At depth 0 the modulator has no influence, and without the clamp a modulator of 4
    // passes through to 5.65.
    const Case cases[] = {
        {1.0f, 0.5f, false, 1.41253754 * 0.5},
        {0.5f, 0.5f, false, (0.41253754 * 0.5 + 1.0) * (0.5 * 0.5 + 0.5)},
        {0.0f, 0.5f, false, 1.0},
        {1.0f, 4.0f, false, 1.41253754 * 4.0},
    };
    auto table = MakeTable({SineFrame()});
    for (const Case& c : cases) {
        // A new rig for each row, so smoothers and filter state of one depth cannot leak into the
        // next.
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
        rig.osc->SetParameterPlain(WTOsc::kModType, 2.0f);
        rig.osc->SetParameterPlain(WTOsc::kRMAmount, c.depth);
        rig.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
        rig.osc->SetParameter(WTOsc::kDoubleCrossModConnected, c.clamp ? 1.0f : 0.0f);
        rig.SetSignal(WTOsc::kCrossModIn, [s = c.signal](uint64_t) { return s; });
        rig.Init();
        rig.Render(9600);
        // The window of 7200 samples begins after settling and ends exactly at the 9600 rendered
        // ones.
        EXPECT_NEAR(test::PeakAbs(rig.out[0].data() + kSettle, 7200), c.peak, 0.01 * c.peak) << c.depth;
    }
    // The clamp holds ring-modulated values to +-1.9952623 (+6 dB), whatever
    // the modulator's level.
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 100.0f);
    rig.osc->SetParameterPlain(WTOsc::kModType, 2.0f);
    rig.osc->SetParameterPlain(WTOsc::kRMAmount, 1.0f);
    rig.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
    rig.osc->SetParameter(WTOsc::kDoubleCrossModConnected, 1.0f);
    rig.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return 4.0f; });
    rig.Init();
    rig.Render(9600);
    // The unclamped peak would be 1.4125 x 4 = 5.65. The bounds lie close around 1.995, so they
    // show both that the clamp acts and that it does not cut lower.
    const float peak = test::PeakAbs(rig.out[0].data() + kSettle, 7200);
    EXPECT_GT(peak, 1.9f);
    EXPECT_LT(peak, 2.1f);
}

// ------------------------------------------------------------------ sync

TEST(WTOscSync, RestartsMakeTheMasterFrequencyTheFundamental) {
    // The three renders differ only in the sync mode. Reader, master and modulation oscillator run
    // at 540, 200 and 150 Hz, and 540 is a multiple of neither master, so a restart has to change
    // the spectrum.
    auto table = MakeTable({SineFrame()});
    auto render = [&](float syncMode) {
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 200.0f);
        // The factor acts on the reader and not on the internal master, which is what keeps the
        // two at different frequencies.
        rig.osc->SetParameterPlain(WTOsc::kFreqCoeff, 2.7f);  // the reader at 540 Hz
        rig.osc->SetParameterPlain(WTOsc::kSync, syncMode);
        rig.osc->SetParameterPlain(WTOsc::kModOscTuningMode, 2.0f);  // fixed frequency
        rig.osc->SetParameterPlain(WTOsc::kModOscFreq, 150.0f);
        rig.osc->SetParameter(WTOsc::kModOscFine, 0.5f);  // no fine offset
        rig.Init();
        rig.Render(48000);
        // A member of a local object is not moved on return by itself; the explicit move saves
        // copying a second of samples.
        return std::move(rig.out[0]);
    };
    const auto free = render(0.0f);
    const auto internal = render(2.0f);
    const auto toModulator = render(1.0f);
    // Unsynced, a sine table gives one tone only, so the two master frequencies must be absent.
    // This makes their presence in the other renders evidence of the restarts.
    EXPECT_GT(Tone(free, 540.0), 0.9);
    EXPECT_LT(Tone(free, 200.0), 1e-3);
    EXPECT_LT(Tone(free, 150.0), 1e-3);
    // Synced to the internal master at the unmodulated pitch (200 Hz).
    EXPECT_GT(Tone(internal, 200.0), 0.05);
    // Synced to the modulation oscillator (150 Hz).
    EXPECT_GT(Tone(toModulator, 150.0), 0.05);
    // 200 Hz is no multiple of 150 Hz, so a notable tone there would mean that the internal master
    // was followed instead.
    EXPECT_LT(Tone(toModulator, 200.0), 0.05);
}

// A zero master frequency ("MasterTuneFactor" 0) while a restart is due
// (the master wrapped in the last sample of the block before): the time
// since the master's wrap counts as 0 instead of a division by zero. The
// master's period (63.7 samples) moves its wrap through every position of
// the block, so some of the runs switch with a restart due.
TEST(WTOscSync, ZeroMasterFrequencyWhileARestartIsDue) {
    auto table = MakeTable({SineFrame()});
    for (uint32_t blocks = 1; blocks <= 64; ++blocks) {
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        // The master runs at 753.5 Hz and the reader at 1.3 times that. The ratio is not whole, so
        // the reader is in the middle of a period when a restart comes.
        rig.osc->SetParameterPlain(WTOsc::kFreq, kRate / 63.7f);
        rig.osc->SetParameterPlain(WTOsc::kFreqCoeff, 1.3f);
        rig.osc->SetParameterPlain(WTOsc::kSync, 2.0f);
        rig.Init();
        rig.Render(size_t(kBlock) * blocks);
        // The change falls between two renders, so the next block starts with the old master phase
        // and a frequency of zero. Assertions end the test at the first failing block count, which
        // the message shows.
        rig.osc->SetParameterPlain(WTOsc::kMasterTuneFactor, 0.0f);
        rig.Render(kBlock * 4);
        ASSERT_TRUE(test::AllFinite(rig.out[0])) << blocks;
        ASSERT_LE(test::PeakAbs(rig.out[0]), 1.2f) << blocks;
    }
}

TEST(WTOscSync, RandomStartPhaseWithinItsRange) {
    // A rising ramp frame read almost at rest: the output is the start phase.
    auto table = MakeTable({Frame([](double x) { return x; })});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    // At 0.01 Hz the phase moves by only 0.0001 periods in 480 samples, so the last sample still
    // shows the start phase, by then free of the filter's run-in.
    rig.osc->SetParameterPlain(WTOsc::kFreq, 0.01f);
    rig.osc->SetParameterPlain(WTOsc::kSync, 3.0f);
    rig.osc->SetParameter(WTOsc::kRandomPhaseRange, 0.25f);
    rig.osc->SetRandomSeed(12345u);
    rig.Init();
    std::set<float> starts;
    for (int note = 0; note < 8; ++note) {
        // Each reset starts a note and draws a new phase. Clearing the collected output keeps the
        // samples of the note before out of the reading.
        rig.osc->Reset(false);
        rig.Clear();
        rig.Render(480);
        const double start = rig.out[0].back();
        EXPECT_GE(start, 0.0);
        // The margin of 0.001 covers the slow drift of the phase and the rounding in the filter.
        EXPECT_LT(start, 0.25 + 1e-3);
        starts.insert(float(start));
    }
    // Eight draws must give at least seven different phases, which rules out a fixed start and
    // still tolerates one coincidence.
    EXPECT_GE(starts.size(), 7u);
}

// One seed fixes everything random in a voice: the random start phase and
// the modulation oscillators' noise.
TEST(WTOscSync, OneSeedMakesTheVoiceReproducible) {
    auto table = MakeTable({test::SawFrame()});
    auto render = [&](uint32_t seed) {
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 220.0f);
        rig.osc->SetParameterPlain(WTOsc::kSync, 3.0f);
        rig.osc->SetParameterPlain(WTOsc::kModOscWf, 6.0f);  // white noise
        rig.osc->SetParameter(WTOsc::kModOscVolume, 0.7f);
        rig.osc->SetParameterPlain(WTOsc::kFMAmount, 0.05f);
        // The seed is set before Init, and each call builds its own oscillator, so nothing but the
        // seed can link or separate two renders.
        rig.osc->SetRandomSeed(seed);
        rig.Init();
        // Several notes in a row show that the sequence of draws is repeated too, and not just the
        // first value.
        for (int note = 0; note < 3; ++note) {
            rig.osc->Reset(false);
            rig.Render(960);
        }
        return std::move(rig.out[0]);
    };
    // Compared for exact equality: the noise reaches the output both directly and through FM, so
    // one differing random number would show.
    EXPECT_EQ(render(77u), render(77u));
    EXPECT_NE(render(77u), render(78u));
}

// ------------------------------------------------------- levels, stereo

struct LevelCase {
    const char* what;
    float mainVolume;    // normalised; 0 is the bottom (-70 dB)
    float modOscVolume;  // normalised
    // Connects the external signal as modulator in place of the modulation oscillators. It may
    // modulate but must not reach the output, even with the oscillator level at its maximum.
    bool crossMod;
    bool silent;
};

TEST(WTOscLevels, SettledMinimumLevelsAreExactlySilent) {
    const LevelCase cases[] = {
        {"both levels at the bottom", 0.0f, 0.0f, false, true},
        {"cross-modulation input is never heard", 0.0f, 1.0f, true, true},
        {"modulation oscillators heard alone", 0.0f, 1.0f, false, false},
        {"reader heard", 1.0f, 0.0f, false, false},
    };
    auto table = MakeTable({SineFrame()});
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.what);
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
        rig.osc->SetParameter(WTOsc::kMainVolume, c.mainVolume);
        rig.osc->SetParameter(WTOsc::kModOscVolume, c.modOscVolume);
        rig.osc->SetParameter(WTOsc::kCrossModConnected, c.crossMod ? 1.0f : 0.0f);
        // Gives the modulation oscillators' signal on the third output, which the comparison below
        // needs.
        rig.osc->SetParameter(WTOsc::kConfModOscOutOn, 1.0f);
        rig.osc->SetParameterPlain(WTOsc::kFMAmount, 0.5f);  // the modulators still modulate
        // The external signal is clearly non-zero, so the silent row proves something about
        // routing and not about an empty input.
        rig.SetSignal(WTOsc::kCrossModIn, [](uint64_t i) { return float(std::sin(0.01 * double(i))); });
        rig.Init();
        rig.Render(4800);
        // Silence means exact zeros over the whole render, including the first block. A level that
        // faded down to its minimum after the start would fail.
        EXPECT_EQ(test::IsSilent(rig.out[0].data(), rig.out[0].size()), c.silent);
        EXPECT_EQ(test::IsSilent(rig.out[1].data(), rig.out[1].size()), c.silent);
        // At the maximum level the signal has to arrive bit for bit, which holds only if the
        // silent reader adds nothing.
        if (c.mainVolume == 0.0f && !c.silent) {
            // Only the modulation oscillator is heard: the output is its signal.
            for (size_t i = 0; i < rig.out[0].size(); ++i)
                ASSERT_EQ(rig.out[0][i], rig.out[2][i]) << i;
        }
    }
}

TEST(WTOscLevels, LevelRisingFromTheBottomIsHeardInTheNextBlock) {
    auto table = MakeTable({SineFrame()});
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
    rig.osc->SetParameter(WTOsc::kMainVolume, 0.0f);
    rig.Init();
    rig.Render(4800);
    ASSERT_TRUE(test::IsSilent(rig.out[0].data(), rig.out[0].size()));
    // The reader has been silent for 100 blocks by now. The level change must bring it back at
    // once, even if a silent source need not be computed.
    rig.osc->SetParameter(WTOsc::kMainVolume, 1.0f);
    rig.Clear();
    rig.Render(kBlock);
    EXPECT_GT(test::PeakAbs(rig.out[0]), 0.0f);
    rig.Render(4800);
    // The level is back to full after the smoothing, within 1 percent.
    EXPECT_NEAR(test::PeakAbs(rig.out[0].data() + 2400, 2400), 1.0, 0.01);
    // A 440 Hz sine of amplitude 1 changes by at most 2 pi x 440 / 48000 = 0.058 per sample. The
    // limit of 0.1 allows this and fails if the level jumps instead of gliding.
    EXPECT_LT(test::MaxStep(rig.out[0].data(), rig.out[0].size()), 0.1f);
}

struct StackCase {
    const char* what;
    float voices;  // plain
    float stereo;  // normalised
    // Whether left and right must be the same samples, not merely the same loudness.
    bool identical;
};

TEST(WTOscStereo, MonoStackGivesIdenticalChannels) {
    const StackCase cases[] = {
        {"one copy", 1.0f, 1.0f, true},
        {"three copies without stereo spread", 3.0f, 0.0f, true},
        {"three copies spread", 3.0f, 1.0f, false},
    };
    // Two different frames, so that morphing really mixes something for each copy.
    auto table = MakeTable({test::SawFrame(), SineFrame()});
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.what);
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 330.0f);
        rig.osc->SetParameterPlain(WTOsc::kUnisonVoices, c.voices);
        rig.osc->SetParameter(WTOsc::kUnisonStereo, c.stereo);
        // Detune is set for the single copy too, where it must not separate the channels.
        rig.osc->SetParameterPlain(WTOsc::kUnisonDetune, 30.0f);
        // Everything that acts per copy: FM, PM, morph, transform, fold and
        // the audible modulation oscillators.
        rig.osc->SetParameter(WTOsc::kMorph, 1.0f);
        rig.osc->SetParameter(WTOsc::kFrameIndex, 0.4f);
        rig.osc->SetParameterPlain(WTOsc::kFMAmount, 0.2f);
        rig.osc->SetParameter(WTOsc::kPMAmount, 0.3f);
        rig.osc->SetParameterPlain(WTOsc::kPhaseTransform, 2.0f);
        rig.osc->SetParameter(WTOsc::kPhaseDist, 0.4f);
        rig.osc->SetParameterPlain(WTOsc::kFold, 1.5f);
        rig.osc->SetParameter(WTOsc::kModOscVolume, 0.8f);
        rig.Init();
        rig.Render(9600);
        // Two silent channels would also be equal, so the comparison counts only if there is a
        // signal.
        ASSERT_GT(test::PeakAbs(rig.out[0]), 0.1f);
        EXPECT_EQ(rig.out[0] == rig.out[1], c.identical);
        // The flag follows the number of copies and not the spread: three copies without spread
        // report 1 although their channels are identical.
        EXPECT_EQ(rig.osc->GetParameter(WTOsc::kIsStereo), c.voices > 1.0f ? 1.0f : 0.0f);
    }
}

// ------------------------------------------------------------ table swap

// A new table arriving while a note sounds: the frame position jumps into
// the new table's range at once (no glide from the old position), and the
// old table is not read again (it is freed here).
TEST(WTOscTableSwap, PositionJumpsIntoTheNewTable) {
    auto constantFrames = [](uint32_t count) {
        std::vector<std::vector<float>> frames;
        for (uint32_t k = 0; k < count; ++k)
            frames.push_back(ConstantFrame(0.1f * float(k + 1)));
        return MakeTable(frames);
    };
    for (const bool morph : {false, true}) {
        SCOPED_TRACE(morph ? "morph" : "stepping");
        auto oldTable = constantFrames(2);
        WTOscRig rig(kRate, kBlock);
        rig.Install(*oldTable);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 20.0f);
        rig.osc->SetParameter(WTOsc::kMorph, morph ? 1.0f : 0.0f);
        // The index differs between the modes so that each gives an unambiguous position in both
        // tables, away from the ends.
        rig.osc->SetParameter(WTOsc::kFrameIndex, morph ? 0.625f : 0.5f);
        rig.Init();
        rig.Render(2400);
        // With 2 frames, morphing stands at 0.625 x 1 and gives 0.1625; stepping holds frame 1 and
        // gives 0.2.
        const double before = morph ? 0.1 * (0.625 + 1.0) : 0.2;
        EXPECT_LT(MaxDeviation(rig.out[0], 200, before), 1e-5);

        auto newTable = constantFrames(9);
        // The order matters: the new table is installed while the old one still exists, and the
        // old one is freed only afterwards. The oscillator reads frames it does not own, so a
        // table must outlive its use.
        rig.Install(*newTable);
        rig.osc->Reset(false);
        oldTable.reset();
        rig.Clear();
        rig.Render(2400);
        // 9 frames: position 5 when morphing (0.625 x 8), frame 4 otherwise;
        // a glide from the old position would take 20 ms (960 samples).
        const double after = morph ? 0.6 : 0.5;
        // The window begins at sample 400, inside the 960 samples that a glide would take, so a
        // glide cannot pass unnoticed.
        EXPECT_LT(MaxDeviation(rig.out[0], 400, after), 1e-5);
        // Rendering takes the change over once and clears the flag; left set, it would make later
        // position changes jump as well.
        EXPECT_FALSE(rig.osc->wavetable.tableChanged);
    }
}

TEST(WTOscTableSwap, NoTableRendersSilence) {
    auto table = MakeTable({SineFrame()});
    WTOscRig rig(kRate, kBlock);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
    rig.osc->SetParameter(WTOsc::kFrameIndex, 0.7f);
    rig.osc->SetParameter(WTOsc::kMorph, 1.0f);
    // No table has been installed yet. Index and morph are set to non-zero values, so a position
    // has to be worked out with no frames to apply it to.
    rig.Init();
    rig.Render(960);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.out[0].size()));
    rig.Install(*table);
    // After the silent start the same oscillator must pick up a table and sound, so the silence is
    // not a lasting state.
    rig.osc->Reset(false);
    rig.Render(960);
    EXPECT_GT(test::PeakAbs(rig.out[0]), 0.5f);
    // A table of no frames installed while the note sounds.
    rig.osc->wavetable.Install(nullptr, 0);
    // Back from a valid table to none. The frames used a moment ago must not be read again.
    rig.osc->Reset(false);
    rig.Clear();
    rig.Render(960);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.out[0].size()));
}

// ----------------------------------------------------------- the guards

// A table whose level 0 is silent and whose other levels hold a loud
// constant: every read stays at level 0 (the reader barely moves), so any
// read past the end of a level shows up as output.
std::unique_ptr<Processor::WavetableTable> SentinelTable() {
    auto table = std::make_unique<Processor::WavetableTable>(1);
    auto& frame = (*table)[0];
    // Every level is filled over its full 2048 values. With 1000 as content, even a neighbour that
    // enters an interpolation with a very small weight lifts the output well above zero.
    for (uint32_t l = 0; l < Processor::WavetableFrame::kLevels; ++l)
        std::fill(frame.levelData[l], frame.levelData[l] + 2048, l == 0 ? 0.0f : 1000.0f);
    return table;
}

// A reader running slowly backwards (FM from a modulator at -1 just beats
// the frequency) and restarted by the internal master: the restart position,
// the offset plus the negative distance run since the master's wrap, is often
// a tiny negative value whose fraction rounds to 1.0 in single precision; the
// read position still stays inside the frame.
TEST(WTOscGuards, TinyNegativePhaseStaysInsideTheFrame) {
    auto table = SentinelTable();
    WTOscRig rig(kRate, kBlock);
    rig.Install(*table);
    rig.osc->SetParameterPlain(WTOsc::kFreq, 4800.0f);            // the master wraps every 10 samples
    rig.osc->SetParameterPlain(WTOsc::kFreqCoeff, 1.0f / 64.0f);  // the reader at 75 Hz
    rig.osc->SetParameterPlain(WTOsc::kSync, 2.0f);
    rig.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
    // The sum is 75 - 75.01 = -0.01 Hz, about -2e-7 periods per sample. Values closer to zero than
    // about 3e-8 round to 1.0 when 1 is added in single precision, and a restart shortly after the
    // master's wrap gives just such values.
    rig.osc->SetParameterPlain(WTOsc::kFMAmount, 75.01f / 4000.0f);  // -75.01 Hz of FM
    rig.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return -1.0f; });
    rig.Init();
    // One second holds 4800 master wraps, so the rare roundings have many chances to occur.
    rig.Render(48000);
    EXPECT_TRUE(test::IsSilent(rig.out[0].data(), rig.out[0].size()));
}

// Inputs that parameters switch on, absent from the context (fewer
// channels, or a null channel): read as silence.
TEST(WTOscGuards, SwitchedOnInputsAbsentAreSilence) {
    auto table = MakeTable({SineFrame()});
    // inputs is the number of channels the context offers. zeroSignals connects real signals of
    // zero, which is the behaviour that the absent inputs are measured against.
    auto render = [&](uint32_t inputs, bool zeroSignals) {
        WTOscRig rig(kRate, kBlock, inputs);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
        rig.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
        rig.osc->SetParameterPlain(WTOsc::kFMAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kPMAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kConfPitchARModOn, 1.0f);
        rig.osc->SetParameterPlain(WTOsc::kPitchARModAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kConfModOscOutOn, 1.0f);
        if (zeroSignals) {
            rig.SetSignal(WTOsc::kCrossModIn, [](uint64_t) { return 0.0f; });
            rig.SetSignal(WTOsc::kPitchIn, [](uint64_t) { return 0.0f; });
        }
        rig.Init();
        rig.Render(4800);
        return std::move(rig.out[0]);
    };
    const auto reference = render(WTOsc::kNumInputs, true);
    // The reference itself must sound at the plain pitch, so the equalities below do not compare
    // two wrong results.
    EXPECT_NEAR(Frequency(reference), 440.0, 0.1);
    // Channels are counted from 0, so a context with kCrossModIn channels ends just before that
    // input.
    EXPECT_EQ(render(WTOsc::kCrossModIn, false), reference);  // fewer channels
    EXPECT_EQ(render(WTOsc::kNumInputs, false), reference);   // null channels
}

// Cross-modulation and pitch-modulation signals that are not finite or far
// too loud: the output stays finite and bounded.
TEST(WTOscGuards, WildAudioInputsStayFinite) {
    auto table = MakeTable({test::SawFrame(), SineFrame()});
    // Mixes values that are not finite, finite ones whose products overflow, and 3.0, which is
    // merely too loud. The last returns the signal to a usable number between the bad ones, so a
    // state spoiled earlier would still show.
    const float wild[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3.0f};
    // The linear, exponential and ring modulation paths each treat the modulator differently, so
    // each gets the whole set of values.
    for (const int32_t modType : {0, 1, 2}) {
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, 440.0f);
        rig.osc->SetParameterPlain(WTOsc::kModType, float(modType));
        rig.osc->SetParameter(WTOsc::kCrossModConnected, 1.0f);
        // SetParameter takes normalised values, so 1.0 is the maximum of each amount and all paths
        // receive the modulator at full strength at the same time.
        rig.osc->SetParameter(WTOsc::kFMAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kRMAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kPMAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kPDAmount, 1.0f);
        rig.osc->SetParameter(WTOsc::kFoldAmount, 1.0f);
        rig.osc->SetParameterPlain(WTOsc::kFold, 3.0f);
        rig.osc->SetParameterPlain(WTOsc::kSync, 2.0f);
        rig.osc->SetParameter(WTOsc::kConfPitchARModOn, 1.0f);
        rig.osc->SetParameterPlain(WTOsc::kPitchARModAmount, 1.0f);
        rig.SetSignal(WTOsc::kCrossModIn, [&](uint64_t i) { return wild[i % std::size(wild)]; });
        // Each value is held for 7 samples while the other input changes with each sample. Within
        // 42 samples every pairing of the six values on both inputs has occurred.
        rig.SetSignal(WTOsc::kPitchIn, [&](uint64_t i) { return wild[(i / 7) % std::size(wild)]; });
        rig.Init();
        rig.Render(4800);
        EXPECT_TRUE(test::AllFinite(rig.out[0])) << modType;
        EXPECT_TRUE(test::AllFinite(rig.out[1])) << modType;
        // A loose limit that catches a runaway signal; it says nothing about the exact level.
        EXPECT_LT(test::PeakAbs(rig.out[0]), 100.0f) << modType;
    }
}

// Plain values far outside their ranges (the framework stores a plain value
// as it is given): the output stays finite and bounded.
TEST(WTOscGuards, OutOfRangePlainValuesStayFinite) {
    auto table = MakeTable({test::SawFrame(), SineFrame(), ConstantFrame(0.5f)});
    for (const float value : {1e30f, -1e30f, INFINITY, -INFINITY, 1e6f, -7.0f}) {
        WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameter(WTOsc::kUnisonVoices, 0.5f);
        rig.osc->SetParameter(WTOsc::kModOscVolume, 1.0f);
        rig.osc->SetParameter(WTOsc::kMorph, 1.0f);
        rig.Init();
        // Rendering first with ordinary values gives smoothers and phases a normal state, so the
        // extreme values arrive in the middle of a note.
        rig.Render(960);
        // Every other parameter of the oscillator takes the value at once. The two levels keep
        // theirs, because a level pushed to its minimum would silence the very signal that is to
        // be checked.
        for (uint32_t id = WTOsc::kFirstOwnParam; id < WTOsc::kNumParams; ++id)
            if (id != WTOsc::kMainVolume && id != WTOsc::kModOscVolume && id != WTOsc::kKeyTrack)
                rig.osc->SetParameterPlain(id, value);
        rig.Render(4800);
        // The reset also starts a note under the extreme values, which covers start phases and
        // positions derived from them.
        rig.osc->Reset(false);
        rig.Render(960);
        EXPECT_TRUE(test::AllFinite(rig.out[0])) << value;
        EXPECT_TRUE(test::AllFinite(rig.out[1])) << value;
        EXPECT_LT(test::PeakAbs(rig.out[0]), 100.0f) << value;
    }
}

// ------------------------------------------------- control update rules

TEST(WTOscControl, ModulationOscillatorTuningModes) {
    // This test reads back what is passed on to the modulation oscillators and not the sound, so
    // it drives the oscillator without a rig or a table.
    WTOsc osc("WTOsc");
    osc.Init(kBlock, kRate);
    // Parameters are passed on while a block is run, so each change below needs a run before it
    // can be read back. The buffers only have to exist for the call and their content is ignored.
    auto run = [&] {
        float l[kBlock], r[kBlock], m[kBlock];
        float* outs[3] = {l, r, m};
        ProcessContext c;
        c.outputs = outs;
        c.numOutputs = 3;
        c.numFrames = kBlock;
        osc.RunBlock(c);
    };
    // Normalised 0.5 is no shift and the full range is 72 semitones: (0.75 - 0.5) x 72 = 18.
    osc.SetParameter(WTOsc::kModOscCoarse, 0.75f);  // +18 semitones
    run();
    EXPECT_FLOAT_EQ(osc.GetModOsc(3).GetParameterValue(ModOsc::kSemitone), 18.0f);
    for (const float mode : {2.0f, 3.0f}) {
        osc.SetParameterPlain(WTOsc::kModOscTuningMode, mode);
        run();
        // The shift set earlier has to be taken back when the mode changes, even though the coarse
        // parameter itself was not touched.
        EXPECT_FLOAT_EQ(osc.GetModOsc(3).GetParameterValue(ModOsc::kSemitone), 0.0f) << mode;
        osc.SetParameter(WTOsc::kModOscCoarse, 0.25f);  // ignored in these modes
        run();
        EXPECT_FLOAT_EQ(osc.GetModOsc(0).GetParameterValue(ModOsc::kSemitone), 0.0f) << mode;
    }
    osc.SetParameterPlain(WTOsc::kModOscTuningMode, 0.0f);
    run();
    // The value set while it was ignored is kept and applies on return to this mode: (0.25 - 0.5)
    // x 72 = -18.
    EXPECT_FLOAT_EQ(osc.GetModOsc(5).GetParameterValue(ModOsc::kSemitone), -18.0f);
    osc.SetParameter(WTOsc::kModOscFine, 0.75f);
    osc.SetParameterPlain(WTOsc::kModOscWf, 4.0f);
    // In this sync mode the modulation oscillator is the master of the reader, so it has to be
    // told to act as one.
    osc.SetParameterPlain(WTOsc::kSync, 1.0f);
    run();
    // All copies are checked, although no number of voices is set here: a copy that joins later
    // must already hold the current values. Fine 0.75 maps to (0.75 - 0.5) x 2 = 0.5.
    for (uint32_t v = 0; v < WTOsc::kMaxCopies; ++v) {
        EXPECT_FLOAT_EQ(osc.GetModOsc(v).GetParameterValue(ModOsc::kFinetune), 0.5f);
        EXPECT_FLOAT_EQ(osc.GetModOsc(v).GetParameterValue(ModOsc::kWaveform), 4.0f);
        EXPECT_FLOAT_EQ(osc.GetModOsc(v).GetParameterValue(ModOsc::kHardSyncMaster), 1.0f);
    }
}

}  // namespace
}  // namespace Quillon::dsp
