// Alias energy of the wavetable oscillator against a naive table read (the
// frame itself, linearly interpolated at the output rate): a bright frame at
// 5 kHz, with one copy and with a stack of eight, and with a morph between
// two bright frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/synth/PolyBlepTestRig.h"
#include "tests/synth/WTOscTestRig.h"

namespace Quillon::dsp {
namespace {

using test::AliasEnergy;
using test::PowerDb;
using test::PowerSpectrum;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;
constexpr size_t kFft = 1u << 16;
constexpr size_t kSettle = 4800;
constexpr double kAudible = 20000.0;  // top of the band the alias energy is summed over
constexpr float kHz = 5000.0f;

// The frame read at the output rate without band-limiting.
std::vector<float> NaiveRead(const std::vector<float>& frame, double hz, size_t n) {
    std::vector<float> out(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double q = phase * 2048.0;
        const auto k = uint32_t(q);
        const double a = frame[k], b = frame[(k + 1) % 2048];
        out[i] = float(a + (b - a) * (q - double(k)));
        phase += hz / kRate;
        phase -= std::floor(phase);
    }
    return out;
}

double AliasDb(const std::vector<float>& x, double f0) {
    const auto power = PowerSpectrum(x, kSettle, kFft);
    return PowerDb(AliasEnergy(power, kRate, f0, kAudible));
}

// The saw's harmonics fill the band; a square's odd ones too.
std::vector<float> Square() {
    return test::Frame([](double x) { return x < 0.5 ? 1.0 : -1.0; });
}

TEST(WTOscAlias, BrightFrameAt5kHzFarBelowANaiveRead) {
    struct Case {
        const char* what;
        float voices;  // plain unison "Voices"
        bool morph;
    };
    const Case cases[] = {
        {"one copy", 1.0f, false},
        {"eight copies, no detune", 8.0f, false},
        {"morph halfway between saw and square", 1.0f, true},
    };
    const auto saw = test::SawFrame();
    auto table = test::MakeTable({saw, Square()});
    const double naive = AliasDb(NaiveRead(saw, kHz, kSettle + kFft), kHz);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WTOscRig rig(kRate, kBlock);
        rig.Install(*table);
        rig.osc->SetParameterPlain(WTOsc::kFreq, kHz);
        rig.osc->SetParameterPlain(WTOsc::kUnisonVoices, c.voices);
        rig.osc->SetParameter(WTOsc::kMorph, c.morph ? 1.0f : 0.0f);
        rig.osc->SetParameter(WTOsc::kFrameIndex, c.morph ? 0.5f : 0.0f);
        rig.Init();
        rig.Render(kSettle + kFft);
        const double alias = AliasDb(rig.out[0], kHz);
        std::printf("[ figures  ] %s: alias %.1f dB, naive read %.1f dB, %.1f dB below\n", c.what, alias, naive,
                    naive - alias);
        EXPECT_LE(alias, naive - 30.0);
    }
}

}  // namespace
}  // namespace Quillon::dsp
