// Alias energy of the band-limited waveforms against their naive forms, free
// running and in hard sync, and the band-limited output against an
// independent reference: the naive waveform the generator describes,
// convolved with the four-sample kernel whose step response the residuals
// give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/synth/PolyBlepTestRig.h"

namespace Quillon::dsp {
namespace {

using test::AliasEnergy;
using test::OscillatorRig;
using test::PowerDb;
using test::PowerSpectrum;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr size_t kFft = 1u << 16;
constexpr size_t kSettle = 4800;      // frames skipped before the analysis window
constexpr double kAudible = 20000.0;  // top of the band the alias energy is summed over

enum class Wave { kSaw, kPulse, kTriangle, kSine };

std::unique_ptr<Module> MakeShaper(Wave wave, bool antiAliased, bool slave, float width) {
    std::unique_ptr<Module> m;
    switch (wave) {
    case Wave::kSaw: m = std::make_unique<PolyBlepSaw>("PolyBlepSaw"); break;
    case Wave::kPulse:
        m = std::make_unique<PolyBlepSquare>("PolyBlepSquare");
        m->SetParameter(PolyBlepSquare::kPulseWidth, width);
        break;
    case Wave::kTriangle:
        m = std::make_unique<PolyBlepTriangle>("PolyBlepTriangle");
        m->SetParameter(PolyBlepTriangle::kPulseWidth, width);
        break;
    case Wave::kSine: m = std::make_unique<PolyBlepSine>("PolyBlepSine"); break;
    }
    // Ids 0, 1 and 3 are "on", "HSSlave" and "AAOn" in all four shapers.
    m->SetParameter(PolyBlepSaw::kOn, 1.0f);
    m->SetParameter(PolyBlepSaw::kHSSlave, slave ? 1.0f : 0.0f);
    m->SetParameter(PolyBlepSaw::kAAOn, antiAliased ? 1.0f : 0.0f);
    return m;
}

// The frequency a generator really runs at (its increment is a float).
double Actual(float hz) { return double(hz / kRate) * kRate; }

// Alias energy (dB) below the audible limit and over the whole band; synced
// to a master at `masterHz` when it is not 0 (the output is then periodic
// at the master's frequency).
struct AliasFigures {
    double audible;
    double full;
};
AliasFigures MeasureAlias(Wave wave, bool antiAliased, float hz, float width, float masterHz = 0.0f) {
    auto shaper = MakeShaper(wave, antiAliased, masterHz > 0.0f, width);
    OscillatorRig rig(*shaper, kRate, kBlock);
    rig.Init(masterHz > 0.0f);
    const auto x = rig.Render(
        kSettle + kFft, [&](size_t) { return hz; }, [&](size_t) { return masterHz; });
    const auto power = PowerSpectrum(x, kSettle, kFft);
    const double f0 = Actual(masterHz > 0.0f ? masterHz : hz);
    return {PowerDb(AliasEnergy(power, kRate, f0, kAudible)), PowerDb(AliasEnergy(power, kRate, f0, kRate / 2))};
}

struct AliasCase {
    std::string name;
    Wave wave;
    float width;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

const auto kWaves =
    ::testing::Values(AliasCase{"saw", Wave::kSaw, 0.5f}, AliasCase{"pulse", Wave::kPulse, 0.5f},
                      AliasCase{"pulse_narrow", Wave::kPulse, 0.2f}, AliasCase{"triangle", Wave::kTriangle, 0.5f},
                      AliasCase{"triangle_skewed", Wave::kTriangle, 0.8f});
auto CaseName = [](const auto& info) { return info.param.name; };

class FreeRunningAlias : public ::testing::TestWithParam<AliasCase> {};

// A 5 kHz tone at 48 kHz: the band-limited form keeps its images at least
// 30 dB below the naive form's across the audible band. (The whole band up to
// Nyquist is reported too: the 5th harmonic's image at 23 kHz, 1 kHz below
// Nyquist, is beyond what a four-sample kernel can remove, so the full-band
// figure is smaller.)
TEST_P(FreeRunningAlias, BandLimitedFormCutsTheAliasEnergyOfA5kHzTone) {
    const AliasCase c = GetParam();
    const AliasFigures naive = MeasureAlias(c.wave, false, 5000.0f, c.width);
    const AliasFigures limited = MeasureAlias(c.wave, true, 5000.0f, c.width);
    std::printf("%-16s 5 kHz: alias reduction %.1f dB to 20 kHz, %.1f dB to Nyquist\n", c.name.c_str(),
                naive.audible - limited.audible, naive.full - limited.full);
    RecordProperty("reduction_audible_db", std::to_string(naive.audible - limited.audible));
    RecordProperty("reduction_full_band_db", std::to_string(naive.full - limited.full));
    EXPECT_GE(naive.audible - limited.audible, 30.0);
    EXPECT_GE(naive.full - limited.full, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Waveforms, FreeRunningAlias, kWaves, CaseName);

class HardSyncAlias : public ::testing::TestWithParam<AliasCase> {};

// Hard sync over a range of master frequencies and slave/master ratios: the
// synced band-limited waveform keeps its images as far below the naive synced
// waveform's as the free-running one does.
TEST_P(HardSyncAlias, BandLimitedSyncCutsTheAliasEnergyAcrossMasterFrequencies) {
    const AliasCase c = GetParam();
    double worst = 1e9;
    for (const float ratio : {1.0f, 1.37f, 2.61f, 4.3f}) {
        for (const float master : {113.7f, 487.1f, 1499.3f, 3301.7f}) {
            // Locked at the same frequency a triangle restarts where it already
            // is: nothing to alias beyond its own, tiny, corners.
            if (c.wave == Wave::kTriangle && ratio == 1.0f)
                continue;
            const double naive = MeasureAlias(c.wave, false, ratio * master, c.width, master).audible;
            const double limited = MeasureAlias(c.wave, true, ratio * master, c.width, master).audible;
            EXPECT_GE(naive - limited, 30.0) << "ratio " << ratio << ", master " << master << " Hz";
            worst = std::fmin(worst, naive - limited);
        }
    }
    std::printf("%-16s hard sync: smallest alias reduction %.1f dB to 20 kHz\n", c.name.c_str(), worst);
    RecordProperty("smallest_reduction_db", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Waveforms, HardSyncAlias, kWaves, CaseName);

// --- reference: kernel-filtered naive waveform --------------------------------

// The band-limited step the residuals make, as a function of time from the
// step: 0 two samples before, 1/2 at it, 1 two samples after.
double StepResponse(double t) {
    if (t <= -2.0)
        return 0.0;
    if (t >= 2.0)
        return 1.0;
    return t < 0.0 ? -0.5 * polyblep::PolyBlepResidual(float(-t)) : 1.0 + 0.5 * polyblep::PolyBlepResidual(float(t));
}

double NaiveValue(Wave wave, double phase, double w) {
    switch (wave) {
    case Wave::kSaw: return 2.0 * phase - 1.0;
    case Wave::kPulse: return phase < w ? 1.0 : -1.0;
    case Wave::kTriangle: return phase < w ? 2.0 * phase / w - 1.0 : (1.0 + w - 2.0 * phase) / (1.0 - w);
    case Wave::kSine: return std::sin(2.0 * std::numbers::pi * phase);
    }
    return 0.0;
}

// The naive waveform at time tau (frame k sits at time k) rebuilt from the
// generator's outputs: the phase moves linearly between frames and restarts
// where a frame reports a reset, `since` samples before it (the frame's phase
// already holds the restart).
double NaiveAt(Wave wave, double w, const OscillatorRig& rig, double tau) {
    const auto& phase = rig.generatorOutput(0);
    const auto& inc = rig.generatorOutput(1);
    const auto& flag = rig.generatorOutput(2);
    const auto& since = rig.generatorOutput(4);
    const auto k = size_t(std::ceil(tau));
    double p;
    if (flag[k] != 0.0f && tau < double(k) - double(since[k]))
        p = double(phase[k - 1]) + double(inc[k]) * (tau - double(k - 1));
    else
        p = double(phase[k]) - double(inc[k]) * (double(k) - tau);
    return NaiveValue(wave, p - std::floor(p), w);
}

// sum over fine cells of naive(k - t) x (step response rise over the cell).
double KernelFiltered(Wave wave, double w, const OscillatorRig& rig, size_t k) {
    constexpr int kCells = 4096;  // over the kernel's four samples: a step lands within 1/1024 sample
    double sum = 0.0;
    for (int c = 0; c < kCells; ++c) {
        const double t0 = -2.0 + 4.0 * c / kCells, t1 = -2.0 + 4.0 * (c + 1) / kCells;
        sum += NaiveAt(wave, w, rig, double(k) - 0.5 * (t0 + t1)) * (StepResponse(t1) - StepResponse(t0));
    }
    return sum;
}

struct ReferenceCase {
    std::string name;
    Wave wave;
    float width;
    bool synced;
    float masterHz;       // synced: the master's frequency at the start
    float masterOctaves;  // synced: how far the master sweeps over the rendering
    float slaveHz;        // free: the frequency; synced: the slave's frequency as a multiple of the master's
    float slaveOctaves;   // how far the slave sweeps (synced: on top of following the master)
    double tolerance;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class KernelReference : public ::testing::TestWithParam<ReferenceCase> {};

// The output equals the naive waveform filtered by the kernel (within the
// reference's integration grid, 6e-4), free running and at every hard-sync
// reset: checked at every frame within three samples of a reset and at every
// 50th frame. Sweeps run at five octaves per second; the frequencies then
// change at block boundaries after the master has announced its next event,
// so a reset close to a boundary is corrected for a slightly different
// instant (the deviation grows with the change per block). A negative slave
// frequency runs the slave backwards through its resets. The sine is not
// piecewise linear, so the kernel also shades its curve a little (about
// 2e-4 at 290 Hz).
TEST_P(KernelReference, OutputIsTheKernelFilteredNaiveWaveform) {
    const ReferenceCase c = GetParam();
    auto shaper = MakeShaper(c.wave, true, c.synced, c.width);
    OscillatorRig rig(*shaper, kRate, kBlock);
    rig.Init(c.synced);
    constexpr size_t kFrames = 48000;  // one second
    auto sweep = [](float octaves, size_t frame) { return float(std::exp2(octaves * double(frame) / kFrames)); };
    auto master = [&](size_t frame) { return c.masterHz * sweep(c.masterOctaves, frame); };
    auto slave = [&](size_t frame) {
        return c.slaveHz * sweep(c.slaveOctaves, frame) * (c.synced ? master(frame) : 1.0f);
    };
    const auto y = rig.Render(kFrames, slave, master);
    const auto& untilNext = rig.generatorOutput(3);
    const auto& sinceLast = rig.generatorOutput(4);
    double worst = 0.0;
    size_t checked = 0;
    for (size_t k = 4; k + 1 < kFrames - 4; ++k) {
        if (k % 50 != 0 && !(untilNext[k] < 3.0f || sinceLast[k] < 3.0f))
            continue;
        worst = std::fmax(worst, std::fabs(double(y[k]) - KernelFiltered(c.wave, c.width, rig, k)));
        ++checked;
    }
    ASSERT_GT(checked, 900u);
    std::printf("%-24s largest difference from the kernel-filtered waveform %.2e\n", c.name.c_str(), worst);
    EXPECT_LT(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Waveforms, KernelReference,
    ::testing::Values(
        ReferenceCase{"saw_free", Wave::kSaw, 0.5f, false, 0.0f, 0.0f, 1234.5f, 0.0f, 2e-3},
        ReferenceCase{"pulse_free", Wave::kPulse, 0.3f, false, 0.0f, 0.0f, 2345.6f, 0.0f, 2e-3},
        ReferenceCase{"triangle_free", Wave::kTriangle, 0.3f, false, 0.0f, 0.0f, 3456.7f, 0.0f, 2e-3},
        ReferenceCase{"saw_sync", Wave::kSaw, 0.5f, true, 311.3f, 0.0f, 2.61f, 0.0f, 2e-3},
        ReferenceCase{"saw_sync_locked", Wave::kSaw, 0.5f, true, 733.9f, 0.0f, 1.0f, 0.0f, 2e-3},
        ReferenceCase{"saw_sync_fast_slave", Wave::kSaw, 0.5f, true, 487.1f, 0.0f, 13.7f, 0.0f, 2e-3},
        ReferenceCase{"pulse_sync", Wave::kPulse, 0.3f, true, 311.3f, 0.0f, 2.61f, 0.0f, 2e-3},
        ReferenceCase{"triangle_sync", Wave::kTriangle, 0.3f, true, 311.3f, 0.0f, 2.61f, 0.0f, 2e-3},
        ReferenceCase{"saw_swept_master", Wave::kSaw, 0.5f, true, 110.0f, 5.0f, 2.61f, 0.0f, 3e-3},
        ReferenceCase{"pulse_swept_master", Wave::kPulse, 0.3f, true, 110.0f, 5.0f, 2.61f, 0.0f, 3e-3},
        ReferenceCase{"triangle_swept_master", Wave::kTriangle, 0.3f, true, 110.0f, 5.0f, 2.61f, 0.0f, 3e-3},
        ReferenceCase{"saw_swept_slave", Wave::kSaw, 0.5f, true, 220.0f, 0.0f, 1.0f, 4.0f, 3e-3},
        ReferenceCase{"saw_sync_reversed", Wave::kSaw, 0.5f, true, 311.3f, 0.0f, -2.61f, 0.0f, 2e-3},
        ReferenceCase{"pulse_sync_reversed", Wave::kPulse, 0.3f, true, 311.3f, 0.0f, -2.61f, 0.0f, 2e-3},
        ReferenceCase{"triangle_sync_reversed", Wave::kTriangle, 0.3f, true, 311.3f, 0.0f, -2.61f, 0.0f, 2e-3},
        // A master at 6 kHz (increment 1/8) wraps exactly on frames:
        // resets with 0 samples since them.
        ReferenceCase{"saw_sync_on_frames", Wave::kSaw, 0.5f, true, 6000.0f, 0.0f, 1.37f, 0.0f, 2e-3},
        ReferenceCase{"saw_sync_on_frames_locked", Wave::kSaw, 0.5f, true, 6000.0f, 0.0f, 1.0f, 0.0f, 2e-3},
        ReferenceCase{"pulse_sync_on_frames", Wave::kPulse, 0.5f, true, 6000.0f, 0.0f, 2.0f, 0.0f, 2e-3},
        ReferenceCase{"sine_sync", Wave::kSine, 0.5f, true, 110.0f, 0.0f, 2.61f, 0.0f, 2e-3},
        ReferenceCase{"sine_sync_reversed", Wave::kSine, 0.5f, true, 110.0f, 0.0f, -2.61f, 0.0f, 2e-3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Quillon::dsp
