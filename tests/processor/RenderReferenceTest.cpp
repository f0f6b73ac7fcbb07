// The sound kept through optimisations: renders of the benchmark patch (three
// saws, resonant low-pass voice filter, sixteen held notes) and of the start
// of the demo phrase, one thread and render jobs, measured per channel over
// spans of 100 blocks (sum, energy, peak and the energy of the first
// difference, all in double) and compared exactly with the figures the engine
// gave before its voice path was optimised. A change that alters any sample
// alters these figures; the failure names the span and its energy change in dB.
// TZ_PRINT_RENDER_FIGURES=1 prints the table for a deliberate change of sound.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/MidiEventQueue.h"
#include "processor/Kestrion.h"
#include "tests/processor/DemoPhrase.h"
#include "tests/processor/PresetFile.h"
#include "tests/processor/ThreeSawsPatch.h"

namespace {

using namespace Quillon;
using namespace Quillon::Processor;

constexpr uint32_t kBlock = 48;
constexpr float kRate = 48000.0f;
constexpr uint32_t kSpan = 100;  // blocks per measured span

struct Figures {
    double sum, energy, peak, slopeEnergy;
};
bool operator==(const Figures& a, const Figures& b) {
    return a.sum == b.sum && a.energy == b.energy && a.peak == b.peak && a.slopeEnergy == b.slopeEnergy;
}

// Figures per span and channel: [span][channel].
using Render = std::vector<std::array<Figures, 2>>;

struct Note {
    uint32_t block;
    uint8_t key;
    uint8_t velocity;  // 0: note-off
};

Render RenderNotes(const char* preset, const std::vector<std::pair<std::string, float>>& settings,
                   const std::vector<Note>& notes, uint32_t spans, bool multicore) {
    auto k = std::make_unique<Kestrion>();
    k->Init(kBlock, kRate);
    test::ApplyPresetFile(*k, preset);
    const auto ids = test::ParameterIdsByName(*k);
    for (const auto& [name, value] : settings) {
        const auto it = ids.find(name);
        EXPECT_NE(it, ids.end()) << name;
        if (it != ids.end())
            k->SetParameter(it->second, value);
    }
    k->SetParameterPlain(Kestrion::kFirstProcessorParameterId + ProcessorParams::kMulticore, multicore ? 1.0f : 0.0f);
    k->SetAlwaysRenderJobs(true);
    dsp::AlignedFloatVector storage(2 * kBlock, 0.0f);
    float* outs[2] = {storage.data(), storage.data() + kBlock};
    MidiEventQueue in;
    dsp::ProcessContext context;
    context.outputs = outs;
    context.numOutputs = 2;
    context.numFrames = kBlock;
    context.midiIn = &in;
    Render render(spans);
    float previous[2] = {0.0f, 0.0f};
    size_t next = 0;
    for (uint32_t b = 0; b < spans * kSpan; ++b) {
        in.Clear();
        for (; next < notes.size() && notes[next].block == b; ++next) {
            const uint8_t msg[3] = {uint8_t(notes[next].velocity ? 0x90 : 0x80), notes[next].key,
                                    notes[next].velocity};
            in.Push(MidiEventQueue::kKindMidi, 0, msg);
        }
        k->RunBlock(context);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            Figures& f = render[b / kSpan][ch];
            for (uint32_t i = 0; i < kBlock; ++i) {
                const double x = outs[ch][i];
                const double d = x - double(previous[ch]);
                f.sum += x;
                f.energy += x * x;
                f.peak = std::max(f.peak, std::abs(x));
                f.slopeEnergy += d * d;
                previous[ch] = outs[ch][i];
            }
        }
    }
    return render;
}

std::vector<Note> HeldNotes() {
    std::vector<Note> notes;
    for (uint8_t n = 0; n < 16; ++n)
        notes.push_back({0, uint8_t(test::ThreeSawsPatch::kFirstNote + test::ThreeSawsPatch::kNoteStep * n), 100});
    return notes;
}

std::vector<Note> DemoNotes() {
    std::vector<Note> notes;
    for (const test::NoteEvent& e : test::DemoPhrase())
        notes.push_back({e.block + 1, e.key, e.velocity});  // the first block applies the preset
    return notes;
}

void Compare(const char* name, const Render& render, const Render& reference) {
    if (std::getenv("TZ_PRINT_RENDER_FIGURES")) {
        std::printf("const Render k%s = {\n", name);
        for (const auto& span : render) {
            std::printf("    {{");
            for (const Figures& f : span)
                std::printf("{%a, %a, %a, %a}, ", f.sum, f.energy, f.peak, f.slopeEnergy);
            std::printf("}},\n");
        }
        std::printf("};\n");
    }
    ASSERT_EQ(render.size(), reference.size());
    for (size_t s = 0; s < render.size(); ++s)
        for (uint32_t ch = 0; ch < 2; ++ch)
            EXPECT_TRUE(render[s][ch] == reference[s][ch])
                << name << ": span " << s << " channel " << ch << " differs; energy change "
                << 10.0 * std::log10(render[s][ch].energy / reference[s][ch].energy) << " dB";
}

// Figures of the renders before the voice path's optimisations.
#include "tests/processor/RenderReferenceFigures.inc"

TEST(RenderReference, BenchmarkPatchKeepsItsSoundOnOneThreadAndInJobs) {
    for (const bool multicore : {false, true}) {
        SCOPED_TRACE(multicore ? "render jobs" : "one thread");
        const Render render = RenderNotes(test::ThreeSawsPatch::kPreset, test::ThreeSawsPatch::Settings(),
                                          HeldNotes(), uint32_t(kThreeSaws.size()), multicore);
        Compare("ThreeSaws", render, kThreeSaws);
        EXPECT_GT(render.back()[0].peak, 0.1) << "it sounds";
    }
}

TEST(RenderReference, DemoPhraseKeepsItsSound) {
    const Render render = RenderNotes("demo.tzp", {}, DemoNotes(), uint32_t(kDemo.size()), false);
    Compare("Demo", render, kDemo);
    EXPECT_GT(render.back()[0].peak, 0.01) << "it sounds";
}

}  // namespace
