// A host that automates anything through the library boundary: random
// values, out-of-range, infinite and NaN ones included, written to random ids
// between blocks, with odd MIDI, short blocks and sample-rate changes, over
// the shipped presets. The output stays finite and never runs away. Such
// writes once reached a right channel an effect left unwritten, which a gain
// then scaled block after block, and modulation buffers played as audio; each
// run below ran away (or turned NaN) until those were mended.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/PresetLines.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;

constexpr uint32_t kNumIds = 20204;
constexpr uint32_t kPanicId = 20064;  // held, it would only silence the run
// Far above anything a patch plays (+80 dBFS): only a runaway gets there.
constexpr float kRunawayLevel = 1e4f;

class HostAutomation : public LibraryTest {};

TEST_F(HostAutomation, RandomWritesOddMidiAndRateChangesKeepTheOutputFiniteAndBounded) {
    const struct {
        uint32_t seed;
        const char* preset;
        float rate;
    } runs[] = {
        {36, "phaser.tzp", 352800.0f},
        {69, "pluck.tzp", 48000.0f},
        {100, "phaser.tzp", 352800.0f},
        {146, "demo.tzp", 96000.0f},
    };
    constexpr int kBlocks = 400;
    constexpr int kWritesPerBlock = 24;
    const float rates[] = {44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.preset) + ", seed " + std::to_string(run.seed));
        Quillon::test::ProcessorPtr p = MakeProcessor();
        ASSERT_NE(p, nullptr);
        p->Init(nullptr);
        p->SetSampleRate(run.rate);
        std::map<std::string, uint32_t> byName;
        std::vector<uint32_t> ids;
        for (uint32_t id = 0; id < kNumIds; ++id) {
            ParamInfo info{};
            if (id != kPanicId && p->GetParameterInfo(id, &info)) {
                byName[info.name] = id;
                ids.push_back(id);
            }
        }
        for (const auto& [name, value] :
             Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/" + run.preset))
            if (const auto it = byName.find(name); it != byName.end())
                p->SetParameter(it->second, value);

        std::mt19937 rng(run.seed);
        const auto below = [&rng](uint32_t n) { return uint32_t(rng() % n); };
        const auto unit = [&rng] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
        uint32_t maxFrames = uint32_t(p->GetBlockSize(run.rate));
        std::vector<float> left(uint32_t(p->GetBlockSize(384000.0f)));
        std::vector<float> right(left.size());
        float* outputs[2] = {left.data(), right.data()};
        ProcessData data{};
        data.outputs = outputs;
        data.numOutputs = 2;
        data.tempo = 120.0f;
        data.isPlaying = true;
        for (int b = 0; b < kBlocks; ++b) {
            for (int w = 0; w < kWritesPerBlock; ++w) {
                float v = unit();
                switch (below(10)) {
                case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
                case 1: v = below(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(); break;
                case 2: v = -2.0f + 5.0f * v; break;
                case 3: v = float(below(2)); break;
                default: break;
                }
                p->SetParameter(ids[below(uint32_t(ids.size()))], v);
            }
            for (uint32_t e = below(4); e > 0; --e) {
                const uint8_t kinds[] = {0x90, 0x80, 0xB0, 0xE0, 0xD0};
                uint8_t m[3] = {uint8_t(kinds[below(5)] | below(16)), uint8_t(below(128)), uint8_t(below(128))};
                if (below(6) == 0)
                    m[0] = uint8_t(below(256)), m[1] = uint8_t(below(256)), m[2] = uint8_t(below(256));
                p->AddMidiEvent(m);
            }
            if (below(150) == 0) {
                const float rate = rates[below(5)];
                p->SetSampleRate(rate);
                maxFrames = uint32_t(p->GetBlockSize(rate));
            }
            data.numFrames = below(6) == 0 ? 1 + below(maxFrames) : maxFrames;
            p->Process(&data);
            p->ClearEvents();
            if (b % 16 == 0)
                p->DoIdleWork();
            for (uint32_t i = 0; i < data.numFrames; ++i)
                ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]) && std::fabs(left[i]) < kRunawayLevel &&
                            std::fabs(right[i]) < kRunawayLevel)
                    << "block " << b << ", frame " << i << ": " << left[i] << ", " << right[i];
        }
    }
}

}  // namespace
