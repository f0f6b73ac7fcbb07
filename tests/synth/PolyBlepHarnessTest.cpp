// The shared unit harness over the phase generator, the four shapers and the
// noise generator, each in the configurations their owners use.
//
// Inputs are written in closed form from the frame position, so split blocks
// and a fresh unit see exactly the same signals: a master at 311 Hz (event
// flags, samples until the next and since the last event), a slave phase that
// restarts at each master event, FM in Hz and a moving pulse width. In the
// extremes test the inputs turn to garbage within their types' ranges (random
// phases, signed increments up to 1, random events and distances, widths far
// outside [0, 1], FM up to 1e6 Hz and NaN) and the outputs must stay finite.
// No parameter jumps are listed: an oscillator's own waveform steps by 2.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "synth/NoiseGenerator.h"
#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepPhaseGen.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::polyblep::kNoEvent;

constexpr double kMasterHz = 311.0;
constexpr double kSlaveHz = 1234.5;

// Master events in closed form: the master wraps at whole multiples of its period.
struct MasterAt {
    double since, until;
    bool event;
};
MasterAt Master(uint64_t frame, double rate) {
    const double period = rate / kMasterHz;
    const double cycles = double(frame) / period;
    const double last = std::floor(cycles) * period;
    const bool event = std::floor(cycles) > std::floor(double(frame - 1) / period) || frame == 0;
    return {double(frame) - last, last + period - double(frame), event};
}

float Garbage(std::mt19937& random, uint32_t channel) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    switch (channel) {
    case 0: return u(random) < 0.3f ? 1.0f : 0.0f;                  // trigger / phase below
    case 1: return u(random) < 0.2f ? kNoEvent : 3.0f * u(random);  // distances
    case 2: return u(random) < 0.2f ? kNoEvent : 3.0f * u(random);
    default: return u(random) < 0.05f ? NAN : 2e6f * (u(random) - 0.5f);  // FM in Hz
    }
}

std::mt19937& Random() {
    static std::mt19937 random(20261216u);
    return random;
}

// --- phase generator ---------------------------------------------------------

template <bool kMaster, bool kSlave, bool kFm>
struct GeneratorHarness {
    using Unit = dsp::PolyBlepPhaseGen;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("PolyBlepPhaseGen"); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kOn, 1.0f},
                {Unit::kFrequency, float((kSlaveHz - 0.01) / (40000.0 - 0.01))},
                {Unit::kPhase0, 0.3f},
                {Unit::kHSMaster, kMaster ? 1.0f : 0.0f},
                {Unit::kHSSlave, kSlave ? 1.0f : 0.0f},
                {Unit::kHSPhase0, 0.2f},
                {Unit::kFMOn, kFm ? 1.0f : 0.0f}};
    }
    static constexpr uint32_t kInputs = 4, kOutputs = 5, kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        for (uint32_t i = 0; i < b.frames; ++i) {
            const uint64_t frame = b.firstFrame + i;
            if (b.extreme) {
                b.data[i] = Garbage(Random(), b.channel);
                continue;
            }
            const MasterAt m = Master(frame, b.sampleRate);
            switch (b.channel) {
            case 0: b.data[i] = m.event ? 1.0f : 0.0f; break;
            case 1: b.data[i] = float(m.until); break;
            case 2: b.data[i] = float(m.since); break;
            default: b.data[i] = float(300.0 * std::sin(2.0 * M_PI * 3.0 * double(frame) / b.sampleRate)); break;
            }
        }
        return true;
    }
};

// --- shapers ----------------------------------------------------------------

// Generator outputs for a shaper: free running at kSlaveHz, or restarting at
// phase 0 at each master event.
template <bool kSlave>
bool ShaperInput(InputBlock& b) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const double inc = kSlaveHz / b.sampleRate;
    for (uint32_t i = 0; i < b.frames; ++i) {
        const uint64_t frame = b.firstFrame + i;
        if (b.extreme) {
            auto& r = Random();
            switch (b.channel) {
            case 0: b.data[i] = std::fmin(u(r), dsp::polyblep::kBelowOne); break;
            case 1: b.data[i] = 2.0f * u(r) - 1.0f; break;
            case 5: b.data[i] = 8.0f * (u(r) - 0.5f); break;
            default: b.data[i] = Garbage(r, b.channel - 2); break;
            }
            continue;
        }
        const MasterAt m = Master(frame, b.sampleRate);
        double phase = kSlave ? inc * m.since : inc * double(frame + 1);
        phase -= std::floor(phase);
        switch (b.channel) {
        case 0: b.data[i] = float(phase); break;
        case 1: b.data[i] = float(inc); break;
        case 2: b.data[i] = kSlave && m.event ? 1.0f : 0.0f; break;
        case 3: b.data[i] = kSlave ? float(m.until) : kNoEvent; break;
        case 4: b.data[i] = kSlave ? float(m.since) : kNoEvent; break;
        default: b.data[i] = float(0.5 + 0.3 * std::sin(2.0 * M_PI * 2.0 * double(frame) / b.sampleRate)); break;
        }
    }
    return true;
}

template <class Shaper, bool kSlave, bool kFm, bool kWidthInput>
struct ShaperHarness {
    using Unit = Shaper;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Shaper"); }
    static constexpr bool kHasWidth = Shaper::kNumParams == 7;
    static std::vector<HarnessSetting> Settings() {
        std::vector<HarnessSetting> s{{0, 1.0f}, {1, kSlave ? 1.0f : 0.0f}, {2, 0.0f}, {3, 1.0f}};
        if constexpr (kHasWidth)
            s.insert(s.end(), {{4, 0.3f}, {5, kWidthInput ? 1.0f : 0.0f}, {6, kFm ? 1.0f : 0.0f}});
        else
            s.push_back({4, kFm ? 1.0f : 0.0f});
        return s;
    }
    static constexpr uint32_t kInputs = Shaper::kNumInputs, kOutputs = 1, kAudioInputs = 0;
    static bool FillInput(InputBlock& b) { return ShaperInput<kSlave>(b); }
};

using dsp::PolyBlepSaw;
using dsp::PolyBlepSine;
using dsp::PolyBlepSquare;
using dsp::PolyBlepTriangle;

// --- noise --------------------------------------------------------------------

template <int kType>
struct NoiseHarness {
    using Unit = dsp::NoiseGenerator;
    static constexpr uint32_t kSeed = 0xC0FFEEu;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("NoiseGenerator", kSeed); }
    static std::vector<HarnessSetting> Settings() {
        return {{Unit::kNoiseType, (float(kType) + 0.5f) / 6.0f}, {Unit::kNoiseColor, 0.3f}};
    }
    // A reset keeps the random sequence running by design (each note gets new
    // noise); restarting it here lets the reset test compare the filters.
    static void Start(Unit& unit) { unit.SetSeed(kSeed); }
    static constexpr uint32_t kInputs = 1, kOutputs = 1, kAudioInputs = 0;
    static bool FillInput(InputBlock& b) {
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        const float offset = b.extreme ? u(Random()) : 0.1f;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = offset;
        return true;
    }
};

}  // namespace

using PolyBlepUnits = ::testing::Types<
    GeneratorHarness<false, false, false>, GeneratorHarness<false, false, true>, GeneratorHarness<true, false, false>,
    GeneratorHarness<false, true, true>, GeneratorHarness<true, true, true>,
    ShaperHarness<PolyBlepSaw, false, false, false>, ShaperHarness<PolyBlepSaw, true, false, false>,
    ShaperHarness<PolyBlepSaw, true, true, false>, ShaperHarness<PolyBlepSquare, false, false, true>,
    ShaperHarness<PolyBlepSquare, true, false, false>, ShaperHarness<PolyBlepTriangle, false, true, true>,
    ShaperHarness<PolyBlepTriangle, true, false, true>, ShaperHarness<PolyBlepSine, false, false, false>,
    ShaperHarness<PolyBlepSine, true, true, false>>;
INSTANTIATE_TYPED_TEST_SUITE_P(PolyBlep, UnitHarness, PolyBlepUnits);

using NoiseUnits = ::testing::Types<NoiseHarness<0>, NoiseHarness<2>, NoiseHarness<4>, NoiseHarness<5>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Noise, UnitHarness, NoiseUnits);

}  // namespace Quillon::test
