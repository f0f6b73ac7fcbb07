// Worked frames of the phase generator and the shapers, and the residuals'
// reference values, as one table: each row renders a few frames and compares
// what it observes with the values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepPhaseGen.h"
#include "synth/PolyBlepSaw.h"
#include "synth/PolyBlepSine.h"
#include "synth/PolyBlepSquare.h"
#include "synth/PolyBlepTriangle.h"
#include "tests/synth/PolyBlepTestRig.h"

namespace Quillon::dsp {
namespace {

using polyblep::kNoEvent;
using polyblep::PolyBlampResidual;
using polyblep::PolyBlepResidual;
using test::RunOnce;
using Signals = std::vector<std::vector<float>>;

constexpr float kFar = kNoEvent;

struct WorkedFrame {
    std::string name;
    std::function<std::vector<float>()> observe;
    std::vector<float> expected;
    float tolerance;
};

void PrintTo(const WorkedFrame& c, std::ostream* os) { *os << c.name; }

// A generator with plain settings, initialised for 4-frame blocks.
PolyBlepPhaseGen Generator(float rate, std::vector<std::pair<uint32_t, float>> plain) {
    PolyBlepPhaseGen g("PolyBlepPhaseGen");
    g.SetParameter(PolyBlepPhaseGen::kOn, 1.0f);
    for (auto [id, value] : plain)
        g.SetParameterPlain(id, value);
    g.Init(4, rate);
    return g;
}

// One shaper block over explicit generator outputs (phase, increment, event
// flag, samples until the next and since the last event).
template <class Shaper>
std::vector<float> Shape(std::vector<std::pair<uint32_t, float>> settings, const Signals& inputs) {
    Shaper s("Shaper");
    s.SetParameter(0, 1.0f);  // "on" / "On"
    for (auto [id, value] : settings)
        s.SetParameterPlain(id, value);
    s.Init(uint32_t(inputs[0].size()), 48000.0f);
    return RunOnce(s, inputs, 1, uint32_t(inputs[0].size()))[0];
}

// Distance of a phase from the wrap point, either side.
float FromWrap(float phase) { return std::fmin(phase, 1.0f - phase); }

class WorkedFrames : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedFrames, MatchTheValuesWorkedOutByHand) {
    const WorkedFrame& c = GetParam();
    const std::vector<float> got = c.observe();
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (c.expected[i] == kNoEvent)
            EXPECT_EQ(got[i], kNoEvent) << "value " << i;
        else
            EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << "value " << i;
    }
}

const WorkedFrame kFrames[] = {
    // Phase generator. Off: silent outputs, the phase holds.
    {"generator_off",
     [] {
         auto g = Generator(48000.0f, {{PolyBlepPhaseGen::kFrequency, 1000.0f}, {PolyBlepPhaseGen::kPhase0, 0.3f}});
         g.SetParameter(PolyBlepPhaseGen::kOn, 0.0f);
         const auto out = RunOnce(g, {}, 5, 4);
         return std::vector<float>{out[0][3], out[1][3], out[2][3], out[3][3], out[4][3], g.GetPhase()};
     },
     {0.0f, 0.0f, 0.0f, kNoEvent, kNoEvent, 0.3f},
     1e-7f},
    // 441 Hz at 44.1 kHz from phase 0: 0.01, 0.02, ..., back near 0 at the
    // 100th frame; no events reported.
    {"generator_free_441Hz",
     [] {
         auto g = Generator(44100.0f, {{PolyBlepPhaseGen::kFrequency, 441.0f}});
         const auto out = RunOnce(g, {}, 5, 100);
         float flags = 0.0f, nearest = kNoEvent;
         for (int k = 0; k < 100; ++k) {
             flags += out[2][k];
             nearest = std::fmin(nearest, std::fmin(out[3][k], out[4][k]));
         }
         return std::vector<float>{out[0][0], out[0][1], out[0][49], out[0][98], FromWrap(out[0][99]), flags, nearest};
     },
     {0.01f, 0.02f, 0.5f, 0.99f, 0.0f, 0.0f, kNoEvent},
     2e-6f},
    // Master at increment 0.25 from phase 0.9: wraps to 0.15 at the first
    // frame, 3.4 samples to the next wrap, 0.6 since this one.
    {"generator_master_wrap",
     [] {
         auto g = Generator(48000.0f, {{PolyBlepPhaseGen::kFrequency, 12000.0f},
                                       {PolyBlepPhaseGen::kPhase0, 0.9f},
                                       {PolyBlepPhaseGen::kHSMaster, 1.0f}});
         const auto out = RunOnce(g, {}, 5, 4);
         return std::vector<float>{out[0][0], out[2][0], out[3][0], out[4][0], out[0][1], out[2][1]};
     },
     {0.15f, 1.0f, 3.4f, 0.6f, 0.4f, 0.0f},
     1e-5f},
    // Slave with "HSPhase0" 0.5 at increment 0.1: a trigger whose master
    // event lies 0.4 samples back restarts at 0.5 + 0.04.
    {"generator_slave_restart",
     [] {
         auto g = Generator(44100.0f, {{PolyBlepPhaseGen::kFrequency, 4410.0f},
                                       {PolyBlepPhaseGen::kHSSlave, 1.0f},
                                       {PolyBlepPhaseGen::kHSPhase0, 0.5f}});
         const auto out = RunOnce(g, {{1, 0, 0, 0}, {9.6f, 8.6f, 7.6f, 6.6f}, {0.4f, 1.4f, 2.4f, 3.4f}}, 5, 4);
         return std::vector<float>{out[0][0], out[0][1]};
     },
     {0.54f, 0.64f},
     1e-6f},
    // A slave that is no master passes the master's events on unchanged.
    {"generator_slave_passes_events",
     [] {
         auto g = Generator(48000.0f, {{PolyBlepPhaseGen::kFrequency, 1000.0f}, {PolyBlepPhaseGen::kHSSlave, 1.0f}});
         const auto out = RunOnce(g, {{0, 1, 0, 0}, {1.25f, 7.5f, 6.5f, 5.5f}, {3.5f, 0.75f, 1.75f, 2.75f}}, 5, 4);
         return std::vector<float>{out[2][0], out[3][0], out[4][0], out[2][1], out[3][1], out[4][1]};
     },
     {0.0f, 1.25f, 3.5f, 1.0f, 7.5f, 0.75f},
     0.0f},
    // A master whose FM cancels its frequency for one frame: no event and the
    // phase holds at that frame.
    {"generator_master_fm_to_zero",
     [] {
         auto g = Generator(48000.0f, {{PolyBlepPhaseGen::kFrequency, 1000.0f},
                                       {PolyBlepPhaseGen::kHSMaster, 1.0f},
                                       {PolyBlepPhaseGen::kFMOn, 1.0f}});
         const auto out = RunOnce(g, {{}, {}, {}, {0.0f, -1000.0f, 0.0f, 0.0f}}, 5, 4);
         return std::vector<float>{out[1][1], out[0][1] - out[0][0], out[2][1], out[3][1], out[4][1]};
     },
     {0.0f, 0.0f, 0.0f, kNoEvent, kNoEvent},
     0.0f},
    // Saw at increment 0.01: half a sample before the wrap 0.99 + P(0.5),
    // half a sample after it -0.99 - P(0.5); far from it the naive value.
    {"saw_around_the_wrap",
     [] {
         return Shape<PolyBlepSaw>({{PolyBlepSaw::kAAOn, 1.0f}}, {{0.995f, 0.005f, 0.5f, 0.985f},
                                                                  {0.01f, 0.01f, 0.01f, 0.01f},
                                                                  {0, 0, 0, 0},
                                                                  {kFar, kFar, kFar, kFar},
                                                                  {kFar, kFar, kFar, kFar}});
     },
     {0.99f + PolyBlepResidual(0.5f), -0.99f - PolyBlepResidual(0.5f), 0.0f, 0.97f + PolyBlepResidual(1.5f)},
     1e-5f},
    // Saw slave reset from E = 0.8 to h = 0: both sides meet at
    // 0.8 + 0 - 1 = -0.2, the midpoint of the step.
    {"saw_slave_reset_midpoint",
     [] {
         return Shape<PolyBlepSaw>({{PolyBlepSaw::kAAOn, 1.0f}, {PolyBlepSaw::kHSSlave, 1.0f}},
                                   {{0.8f - 1e-5f, 1e-5f, 0.01f + 1e-5f, 0.02f + 1e-5f},
                                    {0.01f, 0.01f, 0.01f, 0.01f},
                                    {0, 1, 0, 0},
                                    {0.001f, 9.0f, 8.0f, 7.0f},
                                    {kFar, 0.001f, 1.001f, 2.001f}});
     },
     {-0.2f, -0.2f, -1.0f + 0.02f - 0.8f * PolyBlepResidual(1.001f), -1.0f + 0.04f},
     2e-3f},
    // Sine slave reset from E = 0.25 (sine 1, cosine 0) to h = 0: a = 0.5,
    // b = -pi; x samples before the reset it gets 0.5 P(x) + pi i T(x), after
    // it -0.5 P(x) + pi i T(x).
    {"sine_slave_reset",
     [] {
         return Shape<PolyBlepSine>({{PolyBlepSine::kAAOn, 1.0f}, {PolyBlepSine::kHSSlave, 1.0f}},
                                    {{0.25f - 0.007f, 0.003f, 0.013f, 0.023f},
                                     {0.01f, 0.01f, 0.01f, 0.01f},
                                     {0, 1, 0, 0},
                                     {0.7f, 9.7f, 8.7f, 7.7f},
                                     {kFar, 0.3f, 1.3f, 2.3f}});
     },
     {float(std::sin(2.0 * std::numbers::pi * 0.243)) + 0.5f * PolyBlepResidual(0.7f) +
          std::numbers::pi_v<float> * 0.01f * PolyBlampResidual(0.7f),
      float(std::sin(2.0 * std::numbers::pi * 0.003)) - 0.5f * PolyBlepResidual(0.3f) +
          std::numbers::pi_v<float> * 0.01f * PolyBlampResidual(0.3f),
      float(std::sin(2.0 * std::numbers::pi * 0.013)) - 0.5f * PolyBlepResidual(1.3f) +
          std::numbers::pi_v<float> * 0.01f * PolyBlampResidual(1.3f),
      float(std::sin(2.0 * std::numbers::pi * 0.023))},
     2e-5f},
    // Pulse widths 0 and 1: constant -1 and +1, the wrap and edge residuals cancel.
    {"pulse_width_limits",
     [] {
         const Signals in{{0.995f, 0.005f, 0.5f, 0.0f},
                          {0.01f, 0.01f, 0.01f, 0.01f},
                          {0, 0, 0, 0},
                          {kFar, kFar, kFar, kFar},
                          {kFar, kFar, kFar, kFar}};
         auto low = Shape<PolyBlepSquare>({{PolyBlepSquare::kAAOn, 1.0f}, {PolyBlepSquare::kPulseWidth, 0.0f}}, in);
         auto high = Shape<PolyBlepSquare>({{PolyBlepSquare::kAAOn, 1.0f}, {PolyBlepSquare::kPulseWidth, 1.0f}}, in);
         low.insert(low.end(), high.begin(), high.end());
         return low;
     },
     {-1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
     1e-6f},
    // Triangle with PWM and a width input of 1.0: wrapped to 0, limited to
    // 0.001; the naive lines then peak at phase 0.001.
    {"triangle_width_input_one",
     [] {
         return Shape<PolyBlepTriangle>({{PolyBlepTriangle::kPWMOn, 1.0f}}, {{0.0005f, 0.001f, 0.5f, 0.9995f},
                                                                             {0.01f, 0.01f, 0.01f, 0.01f},
                                                                             {0, 0, 0, 0},
                                                                             {kFar, kFar, kFar, kFar},
                                                                             {kFar, kFar, kFar, kFar},
                                                                             {1.0f, 1.0f, 1.0f, 1.0f}});
     },
     {0.0f, 1.0f, (1.001f - 1.0f) / 0.999f, (1.001f - 1.999f) / 0.999f},
     1e-4f},
    // The residuals' reference values.
    {"residual_values",
     [] {
         return std::vector<float>{PolyBlepResidual(0.0f),  PolyBlepResidual(1.0f),  PolyBlepResidual(2.0f),
                                   PolyBlampResidual(0.0f), PolyBlampResidual(1.0f), PolyBlampResidual(2.0f)};
     },
     {-1.0f, -0.10570f, 0.0f, 0.496670336f, 0.02353f, 0.0f},
     2e-4f},
};

INSTANTIATE_TEST_SUITE_P(ByHand, WorkedFrames, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Quillon::dsp
