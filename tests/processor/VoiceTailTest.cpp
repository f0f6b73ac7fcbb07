// Voice tails: a resonant voice filter rings on after the amplifier envelope
// has ended, and the voice lasts until the ringing has died away (or a bounded
// ring-out has faded it), so the output never steps to zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/processor/KestrionTestRig.h"
#include "tests/processor/PresetFile.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon;
using test::KestrionRig;

// The demo patch (a saw lead through layer B's voice filter) with a short
// release and the filter under test, in plain values.
struct TailCase {
    const char* what;
    std::vector<std::pair<std::string, float>> plain;
    double maxSeconds;  // the voice must have ended by then
};

struct Render {
    std::vector<float> left;
    double endSeconds = -1.0;  // when the voice count went back to 0
};

// Plays `notes` for 0.3 s and renders until the voice count is back at 0
// (one note renders voice by voice in one call, two by render jobs).
Render Play(const TailCase& c, const std::vector<uint8_t>& notes) {
    KestrionRig rig;
    test::ApplyPresetFile(*rig.k, "demo.tzp");
    const auto ids = test::ParameterIdsByName(*rig.k);
    const std::vector<std::pair<std::string, float>> common = {
        {"Synth1_VCAEnv_Release", 0.01f},             // seconds: the envelope ends early
        {"LayerB_Filter_EnvelopeAmount", 0.0f},       // a fixed filter
        {"Vibrato_OnB1", 0.0f},                       // a steady pitch
        {"LayerB_Filter_FadeOnModuleChange", 0.0f},  // the model switches at once
    };
    for (const auto& list : {common, c.plain})
        for (const auto& [name, value] : list) {
            const auto it = ids.find(name);
            EXPECT_NE(it, ids.end()) << name;
            if (it != ids.end())
                rig.k->SetParameterPlain(it->second, value);
        }
    rig.Run(20);
    Render r;
    const int heldBlocks = 300;  // 0.3 s
    const int maxBlocks = int(c.maxSeconds * KestrionRig::kRate / KestrionRig::kBlock);
    for (const uint8_t note : notes)
        rig.NoteOn(note);
    for (int b = 0; b < maxBlocks; ++b) {
        if (b == heldBlocks)
            for (const uint8_t note : notes)
                rig.NoteOff(note);
        rig.Run();
        r.left.insert(r.left.end(), rig.Left(), rig.Left() + KestrionRig::kBlock);
        if (b > heldBlocks && rig.k->GetActiveVoices().Size() == 0) {
            r.endSeconds = double(b + 1) * KestrionRig::kBlock / KestrionRig::kRate;
            break;
        }
    }
    rig.Run(20);  // what follows the voice's end
    r.left.insert(r.left.end(), rig.Left(), rig.Left() + KestrionRig::kBlock);
    return r;
}

// The last non-zero sample of the note is the step to silence.
float EndStep(const std::vector<float>& x) {
    for (size_t i = x.size(); i-- > 0;)
        if (x[i] != 0.0f)
            return std::fabs(x[i]);
    return 0.0f;
}

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.what; }

class VoiceTail : public ::testing::TestWithParam<TailCase> {};

// A comb at feedback 0.9 on 114 Hz and a state-variable low-pass at full
// resonance ring on after the envelope; a comb at 0.99 on 20 Hz rings longer
// than the ring-out and is faded out. Each voice ends (the voice count is
// back at 0), and the output reaches silence with no step above -60 dB re
// the note's peak.
TEST_P(VoiceTail, EndsWithoutAStepOnceTheFilterIsQuiet) {
    const TailCase& c = GetParam();
    for (const std::vector<uint8_t>& notes : {std::vector<uint8_t>{57}, std::vector<uint8_t>{57, 64}}) {
        SCOPED_TRACE(notes.size() == 1 ? "one voice" : "two voices");
        const Render r = Play(c, notes);
        ASSERT_TRUE(test::AllFinite(r.left));
        const float peak = test::PeakAbs(r.left);
        ASSERT_GT(peak, 0.01f) << "the notes sound";
        EXPECT_GT(r.endSeconds, 0.3) << "the voices ended (voice count 0)";
        const float step = EndStep(r.left);
        EXPECT_LT(step, peak * 1e-3f) << "a step of " << 20.0f * std::log10(step / peak) << " dB re peak";
        EXPECT_EQ(r.left.back(), 0.0f) << "silence after the voices ended";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ResonantFilters, VoiceTail,
    ::testing::Values(TailCase{"comb_0_9_at_114Hz",
                               {{"LayerB_Filter_ModuleType", 3.0f},
                                {"LayerB_Filter_CombFilter_FilterType", 0.0f},
                                {"LayerB_Filter_CombFilter_Freq_Internal", 114.0f},
                                {"LayerB_Filter_CombFilter_Gain", 0.9f}},
                               3.0},
                      TailCase{"state_variable_full_resonance",
                               {{"LayerB_Filter_ModuleType", 0.0f},
                                {"LayerB_Filter_FilterMode", 0.0f},
                                {"LayerB_Filter_Cutoff", 400.0f},
                                {"LayerB_Filter_Resonance", 1.0f}},
                               3.0},
                      TailCase{"comb_0_99_at_20Hz_rings_past_the_ring_out",
                               {{"LayerB_Filter_ModuleType", 3.0f},
                                {"LayerB_Filter_CombFilter_FilterType", 0.0f},
                                {"LayerB_Filter_CombFilter_Freq_Internal", 20.0f},
                                {"LayerB_Filter_CombFilter_Gain", 0.99f}},
                               4.0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
