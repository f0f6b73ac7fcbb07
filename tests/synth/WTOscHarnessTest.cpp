// The shared unit invariants for the wavetable oscillator (split blocks,
// reset, extremes, jumps, no allocation at every rate), set up as the synth
// engine uses it, with a morphing two-frame table and three unison copies.
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "tests/support/UnitHarness.h"
#include "tests/synth/WTOscTestRig.h"

namespace Quillon::test {
namespace {

const Processor::WavetableTable& HarnessTable() {
    static const auto table = MakeTable(
        {SineFrame(), Frame([](double x) { return x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0); })});
    return *table;
}

struct WTOscHarness {
    using Unit = WTOsc;
    static std::unique_ptr<Unit> Make() {
        auto osc = std::make_unique<WTOsc>("WTOsc");
        ConfigureAsInEngine(*osc);
        osc->wavetable.Install(HarnessTable().data(), HarnessTable().size());
        osc->SetParameterPlain(WTOsc::kFreq, 220.0f);
        osc->SetParameter(WTOsc::kMorph, 1.0f);
        osc->SetParameter(WTOsc::kFrameIndex, 0.3f);
        return osc;
    }
    static constexpr uint32_t kInputs = WTOsc::kNumInputs, kOutputs = WTOsc::kNumOutputs;
    static constexpr uint32_t kAudioInputs = 0;
    // The two audio inputs carry a slow sine; in the extremes test, noise
    // with spikes, infinities and NaNs. Modulation inputs only there.
    static bool FillInput(InputBlock& b) {
        if (b.channel < WTOsc::kCrossModIn) {
            if (!b.extreme)
                return false;
            *b.marker = 1.0f;
            return true;
        }
        for (uint32_t i = 0; i < b.frames; ++i) {
            const uint64_t n = b.firstFrame + i;
            float v = float(std::sin(2.0 * std::numbers::pi * 3.0 * double(n) / b.sampleRate));
            if (b.extreme) {
                const uint64_t k = (n * 2654435761u) >> 7;
                v = (k & 1) ? 1.0f : -1.0f;
                if (n % 97 == 0)
                    v = NAN;
                else if (n % 89 == 0)
                    v = (n & 1) ? INFINITY : -1e30f;
            }
            b.data[i] = v;
        }
        return true;
    }
    static std::vector<HarnessJump> Jumps() {
        return {
            {WTOsc::kMainVolume, 0.5f, 1.0f},   {WTOsc::kFrameIndex, 0.0f, 1.0f},
            {WTOsc::kPhase, 0.0f, 1.0f},        {WTOsc::kFold, 0.0f, 0.1f},
            {WTOsc::kPhaseDist, 0.0f, 0.3f},    {WTOsc::kUnisonVoices, 0.0f, 2.0f / 7.0f},
            {WTOsc::kModOscVolume, 0.0f, 0.8f}, {WTOsc::kPMAmount, 0.0f, 0.5f},
        };
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(WTOsc, UnitHarness, ::testing::Types<WTOscHarness>);

}  // namespace
}  // namespace Quillon::test
