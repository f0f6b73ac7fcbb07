// The tape echo: the shared unit harness, the echo timing with the speed
// wobble silenced, the transport's glide and wow laws, the playback filters,
// the mix, the modes, the meter and the mended faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fx/modulation-delay-filter/SpaceEchoLite.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using Echo = dsp::SpaceEchoLite;
constexpr uint32_t kSeed = 0x5eed48u;

// The block is about 1 ms long and is built as four times a rounded quarter, so it is a multiple
// of 4 at every rate: 44100 gives 11 and 44, 48000 gives 11.97, rounded to 12, and 48, 192000
// gives 48 and 192.
uint32_t BlockFor(float rate) { return 4 * uint32_t(std::lround(rate * 11.0f / 44100.0f)); }

struct TapeEchoHarness {
    using Unit = Echo;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("TapeEcho", kSeed); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kDryWet, 0.5f}, {Unit::kIntensity, 0.6f}, {Unit::kDelayTime, 0.1f}, {Unit::kInputVolume, 0.5f}};
    }
    // The random drift and the wow phases advance through every reset (a reset
    // unit never matches a fresh one), so the harness runs with them silenced;
    // the timing and pitch tests below cover them.
    static void Start(Unit& unit) { unit.SetSpeedModulation(false); }
    static std::vector<HarnessJump> Jumps() {
        return {{Unit::kDryWet, 0.0f, 1.0f}, {Unit::kIntensity, 0.0f, 1.0f}, {Unit::kInputVolume, 0.0f, 1.0f},
                {Unit::kLPFreq, 1.0f, 0.0f}, {Unit::kHPFreq, 0.0f, 1.0f}};
    }
    static constexpr float kMaxJumpStep = 0.2f;
    static constexpr float kTolerance = 1e-4f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(TapeEcho, UnitHarness, ::testing::Types<TapeEchoHarness>);

// A tape echo at a rate, driven block by block with a stereo input.
struct Rig {
    // Leaves the unit uninitialised, so a test can set its parameters first and then call Init.
    // The fine time is set to 0 here so that the tape delay equals kDelayTime alone, and
    // modulation is off unless asked for, which makes the delay exact enough to compare in frames.
    Rig(float rate, bool modulation = false) : rate(rate), block(BlockFor(rate)) {
        echo = std::make_unique<Echo>("TapeEcho", kSeed);
        echo->SetSpeedModulation(modulation);
        echo->SetParameterPlain(Echo::kDelayTimeFine, 0.0f);
        inL.assign(block, 0.0f);
        inR.assign(block, 0.0f);
        outL.assign(block, 0.0f);
        outR.assign(block, 0.0f);
    }
    // Parameters set before this call are in force from the first block. A delay time set
    // afterwards glides instead, unless the test also calls Reset(true).
    void Init() { echo->Init(block, rate); }
    // Takes the value in the parameter's own unit, such as ms, Hz or dB, while Norm takes the
    // normalised value.
    void Plain(uint32_t id, float v) { echo->SetParameterPlain(id, v); }
    void Norm(uint32_t id, float v) { echo->SetParameter(id, v); }
    // Renders `frames` frames of input(i) (both channels), appending to left/right.
    template <class F>
    void Render(uint64_t frames, F input, bool monoInput = false, uint32_t blockFrames = 0) {
        // A blockFrames of 0 means the full block. Other values must not exceed block, because the
        // four channel buffers hold only that many frames.
        const uint32_t n = blockFrames ? blockFrames : block;
        // Whole blocks are rendered, so the total is rounded up: 100 frames in blocks of 48 render
        // and append 144.
        for (uint64_t done = 0; done < frames; done += n) {
            for (uint32_t k = 0; k < n; ++k)
                inL[k] = inR[k] = input(position + k);
            // An absent right input is a null pointer in a list that still counts two inputs.
            const float* ins[2] = {inL.data(), monoInput ? nullptr : inR.data()};
            float* outs[2] = {outL.data(), outR.data()};
            dsp::ProcessContext c;
            c.inputs = ins;
            c.numInputs = 2;
            c.outputs = outs;
            c.numOutputs = 2;
            c.numFrames = n;
            c.tempo = tempo;
            echo->RunBlock(c);
            left.insert(left.end(), outL.begin(), outL.begin() + n);
            right.insert(right.end(), outR.begin(), outR.begin() + n);
            // The count runs on across calls, so input(i) sees frames since the rig was made, and
            // a test on i == 0 fires in the first Render only. Until a test clears left and right,
            // an index into them is this same frame number.
            position += n;
        }
    }
    void Silence(uint64_t frames) {
        Render(frames, [](uint64_t) { return 0.0f; });
    }
    float rate;
    uint32_t block;
    float tempo = 120.0f;
    uint64_t position = 0;
    std::unique_ptr<Echo> echo;
    std::vector<float> inL, inR, outL, outR, left, right;
};

// On equal magnitudes the earliest index wins. An empty range returns from itself, which need not
// be a valid index.
size_t PeakIndex(const std::vector<float>& x, size_t from, size_t to) {
    size_t best = from;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best]))
            best = i;
    return best;
}

// The echo path's impulse response: the user filters at their open settings
// (20 Hz, 20 kHz), recording emphasis, saturator
// (linear for small levels), playback emphasis, the speed-dependent low-passes,
// the 100 Hz high-pass and the output high-pass, as at a tape delay of `ms`.
std::vector<float> ChainResponse(float rate, float ms) {
    Echo::Biquad userHP, userLP, pre, de, five[5], one, hp;
    const float wLow = 6.2831855f * 20.0f / rate, wHigh = 6.2831855f * 20000.0f / rate;
    // The second argument is sin(w) / (2Q), the form written out for the playback filters below.
    // The factor 0.7071 therefore means a Q of 0.7071, a flat passband without a resonance peak.
    userHP.HighPass(wLow, std::sin(wLow) * 0.70710355f);
    userLP.LowPass(wHigh, std::sin(wHigh) * 0.70710355f);
    const float shelf = 17592.9199f / rate;
    // The gain argument is the square root of the shelf's full gain: 1.41254 squared is 1.995, or
    // +6 dB. The playback shelf below takes the reciprocal, 0.70795, so the pair cancels and
    // mainly the low-passes and high-passes shape the response.
    pre.HighShelf(shelf, 1.41253757f);
    de.HighShelf(shelf, 0.707945764f);
    // The cutoff and Q come from the tables at this tape delay, so a reference is valid for one
    // delay time only. The five filters share coefficients but each keeps its own state, hence
    // five objects and not one run five times.
    const float w5 = 6.2831855f * Echo::PlaybackTable(0, ms) / rate;
    for (auto& b : five)
        b.LowPass(w5, std::sin(w5) / (2.0f * Echo::PlaybackTable(1, ms)));
    const float w1 = 6.2831855f * Echo::PlaybackTable(2, ms) / rate;
    one.LowPass(w1, std::sin(w1) / (2.0f * Echo::PlaybackTable(3, ms)));
    const float wh = 628.318542f / rate;
    // Passing sin(wh) undivided corresponds to a Q of 0.5.
    hp.HighPass(wh, std::sin(wh));
    // 4 ms of response: 192 samples at 48 kHz, 768 at 192 kHz.
    std::vector<float> y(size_t(rate * 0.004f));
    for (size_t i = 0; i < y.size(); ++i) {
        float v = pre.Run(0, userLP.Run(0, userHP.Run(0, i == 0 ? 1.0f : 0.0f)));
        v = de.Run(0, v);
        for (auto& b : five)
            v = b.Run(0, v);
        y[i] = hp.Run(0, one.Run(0, v));
    }
    return y;
}

// The lag (near `around`) at which `x` best matches the reference response.
double BestLag(const std::vector<float>& x, const std::vector<float>& ref, double around) {
    // Scores 17 lags by the plain sum of products. The sum is signed, so an inverted echo scores
    // low, and the first of equal sums wins. The reference begins at the impulse itself, so the
    // winning lag is the tape delay without the filters' own delay, which a search for the peak
    // would include.
    double best = -1e30, lag = 0;
    // The value of around must be at least 8, or the cast to size_t would wrap. The smallest delay
    // used here is 480 frames.
    for (int64_t l = int64_t(around) - 8; l <= int64_t(around) + 8; ++l) {
        double sum = 0;
        for (size_t i = 0; i < ref.size() && size_t(l) + i < x.size(); ++i)
            sum += double(ref[i]) * double(x[size_t(l) + i]);
        if (sum > best) {
            best = sum;
            lag = double(l);
        }
    }
    return lag;
}

// Echo of an impulse, wet only, no feedback, speed wobble silenced.
struct TimingCase {
    const char* what;
    float rate;
    int timeType;        // 0 free, 1 straight, 2 triplet, 3 dotted
    float timeMs;        // free time (plain)
    float fineMs;        // plain
    int syncedIndex;     // index into the synced table
    // The delay after note length, fine offset and clamping. At 120 BPM a dotted half is 1 s x 1.5
    // = 1.5 s, a triplet quarter is 0.5 s x 2/3, and eight whole notes are 16 s, held at 4 s. In
    // free time 10 - 50 ms is held at 10 ms, while 1000 + 50 ms passes unclamped.
    double expectSeconds;
};

TEST(TapeEcho, EchoArrivesAtTheSetTimePlusThePlaybackFiltersDelay) {
    const TimingCase cases[] = {
        {"10 ms", 48000, 0, 10, 0, 0, 0.01},
        {"300 ms", 48000, 0, 300, 0, 0, 0.3},
        {"1 s", 48000, 0, 1000, 0, 0, 1.0},
        {"lower clamp", 48000, 0, 10, -50, 0, 0.01},
        {"upper free", 48000, 0, 1000, 50, 0, 1.05},
        {"8 whole notes clamp to 4 s", 48000, 1, 0, 0, 8, 4.0},
        {"dotted 1/2 at 120", 48000, 3, 0, 0, 4, 1.5},
        {"triplet 1/4 at 120", 48000, 2, 0, 0, 3, 1.0 / 3.0},
        {"10 ms", 192000, 0, 10, 0, 0, 0.01},
        {"300 ms", 192000, 0, 300, 0, 0, 0.3},
        {"1 s", 192000, 0, 1000, 0, 0, 1.0},
        {"lower clamp", 192000, 0, 10, -50, 0, 0.01},
        {"8 whole notes clamp to 4 s", 192000, 1, 0, 0, 8, 4.0},
        {"dotted 1/2 at 120", 192000, 3, 0, 0, 4, 1.5},
        {"triplet 1/4 at 120", 192000, 2, 0, 0, 3, 1.0 / 3.0},
    };
    for (const TimingCase& t : cases) {
        SCOPED_TRACE(testing::Message() << t.what << " at " << t.rate);
        Rig rig(t.rate);
        rig.Plain(Echo::kDryWet, 1.0f);
        // Synced cases carry a free time of 0; they get 10 ms here so that the unused parameter
        // still holds a time the free cases use.
        rig.Plain(Echo::kDelayTime, t.timeMs > 0 ? t.timeMs : 10.0f);
        rig.Plain(Echo::kDelayTimeFine, t.fineMs);
        rig.Plain(Echo::kDelayTimeType, float(t.timeType));
        rig.Plain(Echo::kDelayTimeSynced, float(t.syncedIndex));
        rig.Init();
        const double delay = t.expectSeconds * t.rate;
        // The extra 20 ms leaves room for the 4 ms reference at the latest lag tried. The impulse
        // is kept at 0.02 because the reference has no saturator and matches only while the
        // saturator is close to linear.
        rig.Render(uint64_t(delay + 0.02 * t.rate), [](uint64_t i) { return i == 0 ? 0.02f : 0.0f; });
        EXPECT_NEAR(rig.echo->GetCurrentDelay(0), delay, 1.0);
        const auto reference = ChainResponse(t.rate, float(t.expectSeconds * 1000.0));
        EXPECT_NEAR(BestLag(rig.left, reference, delay), delay, 1.0);
        EXPECT_NEAR(BestLag(rig.right, reference, delay), delay, 1.0);
        // The lag says nothing about level, so the peak is checked separately. The search starts
        // at half the delay to stay clear of the start of the output.
        const size_t peak = PeakIndex(rig.left, size_t(delay * 0.5), rig.left.size());
        EXPECT_GT(std::fabs(rig.left[peak]), 1e-4f);
    }
}

TEST(TapeEcho, SpeedSmoothersSnapAfterTheirFirstStepShrinks) {
    for (const auto& [time, seconds] : {std::pair{2.0, 3.95}, std::pair{1.0, 1.83}}) {
        dsp::SpaceEchoSmootherLPFDouble s;
        s.time = time;
        s.rate = 48000.0;
        s.UpdateCoefficients();
        // Starts at rest on 100 ms at 48 kHz, then moves to 300 ms, so the distance to cover is
        // 9600 frames.
        s.target = s.current = 4800.0;
        s.SetTarget(14400.0);
        const double threshold = s.threshold;
        s.SetTarget(14400.0);  // the same target keeps the threshold
        EXPECT_EQ(s.threshold, threshold);
        uint64_t ticks = 0;
        // The exact comparison works because the smoother ends by setting current to the target
        // itself. The cap of a million ticks, about 21 s, turns a smoother that never lands into a
        // failed expectation and not an endless loop.
        while (s.current != s.target && ticks < 1000000) {
            s.Tick();
            ++ticks;
        }
        EXPECT_NEAR(double(ticks) / 48000.0, seconds, 0.01) << "time " << time;
    }
}

TEST(TapeEcho, TimeChangesGlideAndAResetPlacesTheTapeAtOnce) {
    Rig rig(48000);
    rig.Plain(Echo::kDelayTime, 100.0f);
    rig.Init();
    rig.Silence(4800);
    EXPECT_FLOAT_EQ(rig.echo->GetCurrentDelay(0), 4800.0f);
    rig.Plain(Echo::kDelayTime, 500.0f);
    rig.Silence(48000);  // one second into the two-second lengthening glide
    const float mid = rig.echo->GetCurrentDelay(0);
    EXPECT_GT(mid, 4800.0f);
    EXPECT_LT(mid, 24000.0f);
    rig.echo->Reset(true);
    // One block must run after the reset before the delay is read: the new position is checked
    // only once a block has been processed.
    rig.Silence(rig.block);
    EXPECT_NEAR(rig.echo->GetCurrentDelay(0), 24000.0f, 0.5f);
    EXPECT_NEAR(rig.echo->GetCurrentDelay(1), 24000.0f, 0.5f);
}

TEST(TapeEcho, WowRateFollowsTheTapeSpeed) {
    // The argument is the tape delay in ms. A longer delay means a slower tape and so a slower
    // wow, and delays below 60 ms use the 60 ms rate, as the last line checks with 20 ms.
    EXPECT_NEAR(Echo::WowBaseFrequency(60.0f), 7.6f, 0.05f);
    EXPECT_NEAR(Echo::WowBaseFrequency(174.0f), 0.83f, 0.01f);
    EXPECT_NEAR(Echo::WowBaseFrequency(1000.0f), 0.001f, 1e-6f);
    EXPECT_NEAR(Echo::WowBaseFrequency(20.0f), Echo::WowBaseFrequency(60.0f), 1e-6f);
}

// Instantaneous frequency of the echo of a 1 kHz sine from its zero crossings.
double PitchDeviation(bool wow) {
    Rig rig(48000, wow);
    // Wet only, so that the zero crossings belong to the echo and not to the steady dry sine.
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Plain(Echo::kDelayTime, 60.0f);
    rig.Plain(Echo::kInputVolume, -12.0f);
    rig.Init();
    rig.Render(48000 * 2, [](uint64_t i) { return 0.05f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0)); });
    std::vector<double> crossings;
    // The first 200 ms are skipped: the echo starts after 60 ms and the filters need time to
    // settle. Each crossing is interpolated between two samples, since whole-sample positions
    // would be far too coarse for deviations of a few parts in 100000.
    for (size_t i = 9600; i + 1 < rig.left.size(); ++i)
        if (rig.left[i] <= 0.0f && rig.left[i + 1] > 0.0f)
            crossings.push_back(double(i) + rig.left[i] / (rig.left[i] - rig.left[i + 1]));
    double worst = 0.0;
    for (size_t i = 10; i < crossings.size(); i += 10)  // periods averaged over 10 cycles
        worst = std::max(worst, std::fabs(48000.0 * 10.0 / (crossings[i] - crossings[i - 10]) - 1000.0) / 1000.0);
    return worst;
}

TEST(TapeEcho, WowBendsTheEchoPitchOnlyWhenOn) {
    const double still = PitchDeviation(false);
    const double wobbling = PitchDeviation(true);
    // In pitch terms the three limits are about 0.03, 0.35 and 17 cents.
    EXPECT_LT(still, 2e-5);
    EXPECT_GT(wobbling, 2e-4);  // about a cent or more at 60 ms
    EXPECT_LT(wobbling, 1e-2);
}

TEST(TapeEcho, PlaybackTablesAndFilters) {
    struct Point {
        uint32_t table;
        float ms, value;
    };
    // Values between table points are interpolated linearly: 66 ms lies halfway between 61 and 71
    // ms in table 2, and (15790.65 + 12800) / 2 = 14295.325. Outside the points the end values
    // hold, as 30 ms and 500 ms show in the same table.
    const Point points[] = {{0, 60, 16000},      {0, 124, 15619.05f}, {0, 150, 15000},  {0, 162, 14500},
                            {1, 60, 0.8f},       {1, 138, 0.7604412f}, {1, 150, 0.75f},  {2, 60, 16100},
                            {2, 61, 15790.65f},  {2, 71, 12800},      {2, 110, 7000},   {2, 162, 5000},
                            {2, 500, 5000},      {2, 30, 16100},      {3, 60, 0.49f},   {3, 96, 0.4506923f},
                            {3, 150, 0.43f},     {3, 162, 0.4f},      {0, 65, 16000},   {2, 66, 14295.325f}};
    for (const Point& p : points)
        EXPECT_NEAR(Echo::PlaybackTable(p.table, p.ms), p.value, p.value * 1e-5f) << p.table << " at " << p.ms;

    // Evaluates the filter's transfer function on the unit circle at w radians per sample. The
    // leading 1 in the denominator relies on coefficients already divided by a0.
    auto gainDb = [](const Echo::Biquad& b, double w) {
        const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
        return 20.0 * std::log10(std::abs((double(b.b0) + double(b.b1) * z1 + double(b.b2) * z2) /
                                          (1.0 + double(b.a1) * z1 + double(b.a2) * z2)));
    };
    const float rate = 48000.0f;
    // The single low-pass at its cutoff: the gain is its quality (about -6 dB),
    // the passband flat, well below it and 12 dB per octave above.
    for (const float ms : {60.0f, 162.0f}) {
        Echo::Biquad lp;
        const double fc = Echo::PlaybackTable(2, ms), q = Echo::PlaybackTable(3, ms);
        const float w = float(2.0 * std::numbers::pi * fc / rate);
        lp.LowPass(w, std::sin(w) / (2.0f * float(q)));
        // A low-pass of this form has a gain equal to its Q at the cutoff: 0.49 gives -6.2 dB at
        // 60 ms and 0.4 gives -8 dB at 162 ms.
        EXPECT_NEAR(gainDb(lp, w), 20.0 * std::log10(q), 0.05) << ms;
        EXPECT_NEAR(gainDb(lp, w * 0.05), 0.0, 0.05) << ms;
    }
    // Recording and playback shelves: +6 and -6 dB far above 2800 Hz, flat at DC.
    Echo::Biquad pre, de;
    pre.HighShelf(17592.9199f / rate, 1.41253757f);
    de.HighShelf(17592.9199f / rate, 0.707945764f);
    EXPECT_NEAR(gainDb(pre, 0.001), 0.0, 0.01);
    EXPECT_NEAR(gainDb(de, 0.001), 0.0, 0.01);
    // 0.9 pi is 21.6 kHz at 48 kHz, high enough for the shelf to have almost reached its full
    // gain.
    EXPECT_NEAR(gainDb(pre, std::numbers::pi * 0.9), 6.0, 0.3);
    EXPECT_NEAR(gainDb(de, std::numbers::pi * 0.9), -6.0, 0.3);
}

// The user filters' cutoffs slew over their whole ranges (19750 Hz for the
// low-pass, 9980 Hz for the high-pass) in 4 ms, one step per block, also when
// the host sends blocks shorter than the block size (48 at 48 kHz): 192
// frames for a whole range, whatever the blocks' lengths.
TEST(TapeEcho, CutoffSlewsKeepTheirTimeWithShortBlocks) {
    const std::vector<uint32_t> patterns[] = {{48}, {16}, {4}, {4, 48, 12, 36, 8}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size() == 1 ? std::to_string(pattern[0]) : std::string("varying"));
        Rig rig(48000.0f);
        // The frame counts below assume this block size, so a change in BlockFor stops the test
        // here.
        ASSERT_EQ(rig.block, 48u);
        rig.Plain(Echo::kLPFreq, 1000.0f);
        rig.Plain(Echo::kHPFreq, 20.0f);
        rig.Init();
        // One full block lets the filters take their starting cutoffs, so the slews below begin
        // from known values.
        rig.Silence(48);
        ASSERT_FLOAT_EQ(rig.echo->GetLowPassCutoff(), 1000.0f);
        rig.Plain(Echo::kLPFreq, 10000.0f);
        rig.Plain(Echo::kHPFreq, 5000.0f);
        uint32_t done = 0;
        for (size_t b = 0; done < 192; ++b) {
            const uint32_t n = pattern[b % pattern.size()];
            // The length is passed twice, as the total and as the block size, so exactly one block
            // of n frames runs between checks.
            rig.Render(n, [](uint64_t) { return 0.0f; }, false, n);
            done += n;
            const double t = double(done) / 192.0;
            // After 48 frames the low-pass should be at 1000 + 19750 / 4 = 5937.5 Hz and the
            // high-pass at 20 + 9980 / 4 = 2515 Hz. They arrive after about 88 and 96 frames, and
            // from then on min holds the target, also when the varying pattern runs past 192
            // frames.
            ASSERT_NEAR(rig.echo->GetLowPassCutoff(), std::min(1000.0 + 19750.0 * t, 10000.0), 0.5)
                << "after " << done << " frames";
            ASSERT_NEAR(rig.echo->GetHighPassCutoff(), std::min(20.0 + 9980.0 * t, 5000.0), 0.5)
                << "after " << done << " frames";
        }
    }
}

TEST(TapeEcho, HighestIntensityStaysBounded) {
    Rig rig(48000, true);
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Plain(Echo::kDelayTime, 300.0f);
    rig.Plain(Echo::kIntensity, 1.2f);
    rig.Plain(Echo::kInputVolume, 12.0f);
    rig.Init();
    // The input stops after 100 ms, so what sounds later is feedback alone: about 200 passes of
    // the 300 ms loop in a minute.
    rig.Render(48000 * 60, [](uint64_t i) { return i < 4800 ? 0.8f * float(std::sin(double(i) * 0.1)) : 0.0f; });
    float peak = 0.0f;
    bool finite = true;
    for (size_t i = 0; i < rig.left.size(); ++i) {
        // Finiteness is tracked apart from the peak because a NaN compares false in std::max and
        // would leave the peak unchanged.
        finite = finite && std::isfinite(rig.left[i]) && std::isfinite(rig.right[i]);
        peak = std::max({peak, std::fabs(rig.left[i]), std::fabs(rig.right[i])});
    }
    EXPECT_TRUE(finite);
    EXPECT_LT(peak, 1.0f);  // the saturator clamps every pass; the output is compensated by -20 dB
    float late = 0.0f;      // still recirculating after a minute
    for (size_t i = rig.left.size() - 48000; i < rig.left.size(); ++i)
        late = std::max(late, std::fabs(rig.left[i]));
    EXPECT_GT(late, 1e-3f);
}

TEST(TapeEcho, DryWetCentreKeepsBothAtUnity) {
    auto run = [](float dryWet) {
        Rig rig(48000);
        rig.Plain(Echo::kDryWet, dryWet);
        rig.Plain(Echo::kDelayTime, 300.0f);
        rig.Init();
        // The 480-frame burst ends long before its echo at frame 14400, so the dry and wet parts
        // can be judged separately in one output.
        rig.Render(48000, [](uint64_t i) { return i < 480 ? 0.1f * float(std::sin(double(i) * 0.2)) : 0.0f; });
        return rig.left;
    };
    // The same burst at three mixes: the centre must match the input itself during the burst and
    // the fully wet run after it.
    const auto centre = run(0.5f), wet = run(1.0f), dry = run(0.0f);
    float dryError = 0.0f, wetError = 0.0f, wetPeak = 0.0f;
    for (size_t i = 0; i < 480; ++i)
        dryError = std::max(dryError, std::fabs(centre[i] - 0.1f * float(std::sin(double(i) * 0.2))));
    for (size_t i = 480; i < centre.size(); ++i) {
        wetError = std::max(wetError, std::fabs(centre[i] - wet[i]));
        wetPeak = std::max(wetPeak, std::fabs(wet[i]));
        EXPECT_EQ(dry[i], 0.0f);
    }
    EXPECT_LT(dryError, 1e-6f);
    EXPECT_GT(wetPeak, 1e-3f);
    // The error limit is relative to the echo's own peak, 80 dB below it, so it does not depend on
    // the echo's level.
    EXPECT_LT(wetError, wetPeak * 1e-4f);
}

// Energy of a channel around each expected repeat.
float Around(const std::vector<float>& x, size_t centre, size_t half) {
    // Returns the largest magnitude in [centre - half, centre + half), cut at the end of x. The
    // centre must not be smaller than half, or the unsigned start would wrap.
    float peak = 0.0f;
    for (size_t i = centre - half; i < std::min(centre + half, x.size()); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

TEST(TapeEcho, PingPongAlternatesAndRepeatsFade) {
    Rig rig(48000);
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Plain(Echo::kDelayTime, 200.0f);
    rig.Plain(Echo::kIntensity, 0.8f);
    rig.Plain(Echo::kDelayType, 1.0f);
    rig.Norm(Echo::kStereoWidthPP, 1.0f);
    rig.Init();
    rig.Render(48000, [](uint64_t i) { return i == 0 ? 0.05f : 0.0f; });
    // 200 ms at 48 kHz. Each window is moved 200 frames late to make room for the filters' delay:
    // the first repeat is looked for in frames 9400 to 10199.
    const size_t d = 9600, half = 400;
    for (int repeat = 1; repeat <= 3; ++repeat) {
        // Odd repeats are expected on the left and even ones on the right, and the loud side must
        // exceed the other by at least 20 dB.
        const auto& on = repeat % 2 ? rig.left : rig.right;
        const auto& off = repeat % 2 ? rig.right : rig.left;
        const float a = Around(on, d * repeat + half / 2, half), b = Around(off, d * repeat + half / 2, half);
        EXPECT_GT(a, 10.0f * b) << "repeat " << repeat;
    }
    // Repeats 1 and 3 both land on the left, so this compares the fade within one channel.
    EXPECT_GT(Around(rig.left, d + half / 2, half), Around(rig.left, 3 * d + half / 2, half));
}

TEST(TapeEcho, StereoRepeatsFadeAndMonoInputFeedsBothTapes) {
    Rig rig(48000);
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Plain(Echo::kDelayTime, 100.0f);
    rig.Plain(Echo::kIntensity, 0.6f);
    rig.Init();
    rig.Render(48000, [](uint64_t i) { return i == 0 ? 0.05f : 0.0f; }, /*monoInput=*/true);
    // Starts far above any real peak so that the first repeat passes; after that each repeat must
    // be lower than the one before.
    float previous = 1e9f;
    for (int repeat = 1; repeat <= 4; ++repeat) {
        const float a = Around(rig.left, 4800 * repeat + 200, 400);
        EXPECT_LT(a, previous) << repeat;
        EXPECT_GT(a, 0.0f);
        previous = a;
    }
    // Exact equality is meant: with no right input both tapes receive the same samples and must
    // compute the same output.
    for (size_t i = 0; i < rig.left.size(); ++i)
        ASSERT_EQ(rig.left[i], rig.right[i]) << i;
}

TEST(TapeEcho, PeakMeterFollowsTheTapeFeed) {
    Rig rig(48000);
    rig.Plain(Echo::kDelayTime, 100.0f);
    rig.Init();
    rig.Render(9600, [](uint64_t i) { return 0.5f * float(std::sin(double(i) * 0.05)); });
    EXPECT_EQ(rig.echo->GetParameterValue(Echo::kPeakMeter), 1.0f);
    // Three seconds of silence let the meter fall all the way to 0. The quiet sine that follows,
    // at 0.01, must then leave it there.
    rig.Silence(48000 * 3);
    EXPECT_EQ(rig.echo->GetParameterValue(Echo::kPeakMeter), 0.0f);
    rig.Render(9600, [](uint64_t i) { return 0.01f * float(std::sin(double(i) * 0.05)); });
    EXPECT_EQ(rig.echo->GetParameterValue(Echo::kPeakMeter), 0.0f);
}

TEST(TapeEcho, NoOldEchoAfterAReset) {
    Rig rig(48000);
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Plain(Echo::kDelayTime, 100.0f);
    rig.Plain(Echo::kIntensity, 0.9f);
    rig.Init();
    // 50 ms of input against a 100 ms delay: nothing has been played back yet when the reset
    // comes, so the whole burst is still on the tape.
    rig.Render(2400, [](uint64_t) { return 0.3f; });
    rig.echo->Reset(true);
    // Drops the output from before the reset, so that the check covers only the second after it,
    // ten times the delay.
    rig.left.clear();
    rig.Silence(48000);
    for (float v : rig.left)
        ASSERT_EQ(v, 0.0f);
}

// Mended: a block of 0 frames used to read the wow ramp one sample before its
// buffer; it now does its parameter work and touches no frame.
TEST(TapeEcho, ZeroFrameBlockTouchesNoFrame) {
    Rig rig(48000, true);
    rig.Plain(Echo::kDryWet, 1.0f);
    rig.Init();
    rig.Silence(480);
    // 7 is well above the levels the echo puts out, so a written frame would show.
    std::fill(rig.outL.begin(), rig.outL.end(), 7.0f);
    std::fill(rig.outR.begin(), rig.outR.end(), 7.0f);
    float* outs[2] = {rig.outL.data(), rig.outR.data()};
    const float* ins[2] = {rig.inL.data(), rig.inR.data()};
    // The context is built by hand because Rig::Render reads a block length of 0 as the full
    // block.
    dsp::ProcessContext c;
    c.inputs = ins;
    c.numInputs = 2;
    c.outputs = outs;
    c.numOutputs = 2;
    c.numFrames = 0;
    // A pending time change gives the empty block parameter work to do.
    rig.Plain(Echo::kDelayTime, 500.0f);
    EXPECT_TRUE(rig.echo->RunBlock(c));
    for (uint32_t k = 0; k < rig.block; ++k)
        ASSERT_TRUE(rig.outL[k] == 7.0f && rig.outR[k] == 7.0f);
    rig.Render(4800, [](uint64_t i) { return i < 100 ? 0.1f : 0.0f; });
    for (float v : rig.left)
        ASSERT_TRUE(std::isfinite(v));
}

// Mended: a tempo of 0 (or negative, or not finite) would have put every synced
// time at 4 s; the last positive tempo stays in force, 100 before any.
TEST(TapeEcho, UnusableTempoKeepsTheLastOne) {
    Rig rig(48000);
    rig.Plain(Echo::kDelayTimeType, 1.0f);
    rig.Plain(Echo::kDelayTimeSynced, 3.0f);  // a quarter note
    // The unit learns the tempo from each block's context, so the first block already carries the
    // unusable value and the default of 100 BPM applies: a quarter note is 60 / 100 = 0.6 s.
    rig.tempo = 0.0f;
    rig.Init();
    rig.Silence(rig.block);
    EXPECT_NEAR(rig.echo->GetCurrentDelay(0), 0.6f * 48000.0f, 1.0f);  // 100 BPM
    rig.tempo = 120.0f;
    // Without the reset the delay would glide from 28800 to 24000 frames and not be there after
    // one block.
    rig.echo->Reset(true);
    rig.Silence(rig.block);
    EXPECT_NEAR(rig.echo->GetCurrentDelay(0), 24000.0f, 1.0f);
    for (const float bad : {0.0f, -1.0f, std::nanf("")}) {
        rig.tempo = bad;
        // A full second per value gives a wrongly changed target time to pull the delay away by
        // more than the one frame allowed. The values follow each other without a reset, so a
        // drift would also carry over to the next.
        rig.Silence(48000);
        EXPECT_NEAR(rig.echo->GetCurrentDelay(0), 24000.0f, 1.0f) << bad;
    }
}

}  // namespace
}  // namespace Quillon::test
