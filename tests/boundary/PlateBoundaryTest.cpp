// The plate reverb in a layer's insert slot, through the library boundary: a
// short note of the saw patch (its part plays in layer B) leaves a tail long
// after the note's own release has ended; with the slot empty the same span
// is silent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/PresetLines.h"

namespace {

using Quillon::test::BlockBuffers;
using Quillon::test::LibraryTest;

constexpr float kRate = 48000.0f;
constexpr uint32_t kNumProcessorIds = 20204;
constexpr uint32_t kNumAlternatives = 17;
constexpr uint32_t kPlate = 11;

struct Tail {
    double left = 0.0, right = 0.0;  // energy of each channel
    double difference = 0.0;         // energy of left - right
};

// Renders a 0.1 s note of the saw patch with layer B's first slot set to
// `alternative`, and returns the energy of 0.3 .. 0.8 s after the note-off.
Tail TailAfterShortNote(Quillon::Processor::IProcessor_V9& p, uint32_t alternative) {
    std::map<std::string, uint32_t> ids;
    for (uint32_t id = 0; id < kNumProcessorIds; ++id) {
        Quillon::Processor::ParamInfo info{};
        if (p.GetParameterInfo(id, &info))
            ids[info.name] = id;
    }
    const auto set = [&](const std::string& name, float value) {
        const auto it = ids.find(name);
        EXPECT_NE(it, ids.end()) << name;
        if (it != ids.end())
            p.SetParameter(it->second, value);
    };
    for (const auto& [name, value] :
         Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/saw.tzp"))
        set(name, value);
    set("LayerB_FX_Enable", 1.0f);
    set("LayerB_InsertFx1_ModuleType", (float(alternative) + 0.5f) / float(kNumAlternatives));
    set("LayerB_InsertFx1_Dry_Wet", 0.5f);
    set("LayerB_InsertFx1_Reverb_Decay", 0.6f);
    set("LayerB_InsertFx1_Reverb_E_Size", 0.5f);

    const uint32_t frames = uint32_t(p.GetBlockSize(kRate));
    BlockBuffers block(frames);
    const auto render = [&](double seconds, Tail* tail) {
        const int blocks = int(seconds * kRate) / int(frames);
        for (int b = 0; b < blocks; ++b) {
            p.Process(&block.data);
            p.ClearEvents();
            if (tail)
                for (uint32_t i = 0; i < frames; ++i) {
                    tail->left += double(block.left[i]) * block.left[i];
                    tail->right += double(block.right[i]) * block.right[i];
                    const double d = double(block.left[i]) - block.right[i];
                    tail->difference += d * d;
                }
        }
    };
    const uint8_t on[3] = {0x90, 57, 100};
    p.AddMidiEvent(on);
    render(0.1, nullptr);
    const uint8_t off[3] = {0x80, 57, 0};
    p.AddMidiEvent(off);
    render(0.3, nullptr);
    Tail tail;
    render(0.5, &tail);
    return tail;
}

TEST_F(LibraryTest, PlateInALayerInsertSlotRendersATailAfterAShortNote) {
    auto plate = MakeProcessor();
    ASSERT_TRUE(plate->Init(nullptr));
    plate->SetSampleRate(kRate);
    const Tail wet = TailAfterShortNote(*plate, kPlate);

    auto empty = MakeProcessor();
    ASSERT_TRUE(empty->Init(nullptr));
    empty->SetSampleRate(kRate);
    const Tail dry = TailAfterShortNote(*empty, 0);

    const double frames = 0.5 * kRate;
    RecordProperty("tail_db_left", std::to_string(10.0 * std::log10(wet.left / frames + 1e-30)));
    RecordProperty("empty_slot_db_left", std::to_string(10.0 * std::log10(dry.left / frames + 1e-30)));
    EXPECT_GT(10.0 * std::log10(wet.left / frames + 1e-30), -70.0);
    EXPECT_GT(10.0 * std::log10(wet.right / frames + 1e-30), -70.0);
    EXPECT_GT(wet.difference, 0.1 * wet.left) << "a stereo tail";
    EXPECT_LT(dry.left + dry.right, 1e-6 * (wet.left + wet.right)) << "the note itself has ended";
}

}  // namespace
