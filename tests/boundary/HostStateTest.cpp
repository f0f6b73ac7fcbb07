// Host state through the library boundary, as a host saving and restoring a
// session does it: reading every id and writing it back leaves the sound bit
// for bit as it was, and values written before the first block are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/PresetLines.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;

constexpr float kRate = 48000.0f;
constexpr uint32_t kNumProcessorIds = 20204;  // the adapter's two tooltip ids follow
constexpr uint32_t kPanicId = 20064;
// Blocks after which every tree value the engine changed reads back (the
// adapter republishes 64 of the 20059 tree ids per block).
constexpr int kBlocksForEveryTreeValue = 320;

// One processor as a host drives it: offline renders of whole blocks at 48 kHz.
class Host {
public:
    explicit Host(Quillon::test::ProcessorPtr p) : processor(std::move(p)) {
        processor->Init(nullptr);
        processor->SetSampleRate(kRate);
        frames = uint32_t(processor->GetBlockSize(kRate));
        block = std::make_unique<Quillon::test::BlockBuffers>(frames);
        for (uint32_t id = 0; id < kNumProcessorIds; ++id) {
            ParamInfo info{};
            if (processor->GetParameterInfo(id, &info))
                ids[info.name] = id;
        }
    }

    // A shipped preset by parameter name; false when it names an unknown one.
    bool ApplyPreset(const std::string& file) {
        const auto values = Quillon::test::ReadPresetValues(std::string(TZ_PRESET_DIR) + "/" + file);
        for (const auto& [name, value] : values) {
            const auto it = ids.find(name);
            if (it == ids.end())
                return false;
            processor->SetParameter(it->second, value);
        }
        return !values.empty();
    }

    // Renders `blocks` blocks, appending both channels to `out` (interleaved).
    void Render(int blocks, std::vector<float>* out = nullptr) {
        for (int b = 0; b < blocks; ++b) {
            processor->Process(&block->data);
            processor->ClearEvents();
            if (out)
                for (uint32_t i = 0; i < frames; ++i) {
                    out->push_back(block->left[i]);
                    out->push_back(block->right[i]);
                }
        }
    }

    // A chord held for 0.25 s and its release for 0.5 s.
    std::vector<float> PlayChord() {
        std::vector<float> out;
        const int quarterSecond = int(kRate * 0.25f) / int(frames);
        for (const uint8_t note : {48, 60, 64, 67}) {
            const uint8_t on[3] = {0x90, note, 100};
            processor->AddMidiEvent(on);
        }
        Render(quarterSecond, &out);
        for (const uint8_t note : {48, 60, 64, 67}) {
            const uint8_t off[3] = {0x80, note, 0};
            processor->AddMidiEvent(off);
        }
        Render(2 * quarterSecond, &out);
        return out;
    }

    // Writes and reads by name (the id must exist).
    void Set(const std::string& name, float value) { processor->SetParameter(ids.at(name), value); }
    float Get(const std::string& name) {
        float v = -1.0f;
        processor->GetParameter(ids.at(name), &v);
        return v;
    }

    // Every processor id that reads, with its value.
    std::map<uint32_t, float> ReadAll() {
        std::map<uint32_t, float> values;
        for (uint32_t id = 0; id < kNumProcessorIds; ++id) {
            float v = 0.0f;
            if (processor->GetParameter(id, &v))
                values[id] = v;
        }
        return values;
    }

    Quillon::test::ProcessorPtr processor;
    std::map<std::string, uint32_t> ids;
    uint32_t frames = 0;
    std::unique_ptr<Quillon::test::BlockBuffers> block;
};

class HostState : public LibraryTest {
protected:
    static Host NewHost() {
        Quillon::test::ProcessorPtr p = MakeProcessor();
        EXPECT_NE(p, nullptr);
        return Host(std::move(p));
    }
};

// Samples that differ between two renders, with the first of them.
::testing::AssertionResult BitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
    size_t differing = 0;
    size_t first = a.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            first = std::min(first, i);
            ++differing;
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " samples differ, the first at " << first / 2 << " ("
                                         << a[first] << " against " << b[first] << ")";
}

// Each shipped preset: after a chord has played, every id read and written
// back (in id order, and in reverse) leaves the next chord bit-identical to
// that of an instance nobody wrote to.
TEST_F(HostState, ReadingEveryIdAndWritingItBackKeepsTheSound) {
    for (const char* preset : {"demo.tzp", "pad.tzp", "saw.tzp"}) {
        SCOPED_TRACE(preset);
        Host reference = NewHost();
        ASSERT_TRUE(reference.ApplyPreset(preset));
        const std::vector<float> first = reference.PlayChord();
        const std::vector<float> second = reference.PlayChord();
        double energy = 0.0;
        for (const float x : second)
            energy += double(x) * x;
        ASSERT_GT(energy, 1e-3) << "the chord sounds";
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(reverse ? "written in reverse id order" : "written in id order");
            Host host = NewHost();
            ASSERT_TRUE(host.ApplyPreset(preset));
            ASSERT_TRUE(BitIdentical(host.PlayChord(), first)) << "two fresh instances agree";
            const std::map<uint32_t, float> state = host.ReadAll();
            std::vector<std::pair<uint32_t, float>> writes(state.begin(), state.end());
            if (reverse)
                std::reverse(writes.begin(), writes.end());
            for (const auto& [id, value] : writes)
                host.processor->SetParameter(id, value);
            EXPECT_TRUE(BitIdentical(host.PlayChord(), second));
        }
    }
}

// Every id read right after a shipped preset was written, before its load
// ends, and written back (as a host does that saves and restores at once)
// leaves the preset's sound bit for bit as it was: a value that follows
// another control (an oscillator's key tracking, which its engine's sets)
// reads what it holds from the write on, not the value it had before.
TEST_F(HostState, EveryIdReadRightAfterAPresetLoadAndWrittenBackKeepsTheSound) {
    for (const char* preset : {"demo.tzp", "pad.tzp", "saw.tzp"}) {
        SCOPED_TRACE(preset);
        Host reference = NewHost();
        reference.Set("PresetLoading", 1.0f);
        ASSERT_TRUE(reference.ApplyPreset(preset));
        reference.Set("PresetLoading", 0.0f);
        const std::vector<float> chord = reference.PlayChord();

        Host host = NewHost();
        host.Set("PresetLoading", 1.0f);
        ASSERT_TRUE(host.ApplyPreset(preset));
        std::map<uint32_t, float> state = host.ReadAll();
        state.erase(host.ids.at("PresetLoading"));
        for (const auto& [id, value] : state)
            host.processor->SetParameter(id, value);
        host.Set("PresetLoading", 0.0f);
        EXPECT_TRUE(BitIdentical(host.PlayChord(), chord));
    }
}

// While blocks run, a value that another control sets (a record of the tree
// linked to it, possibly through another, or a processor-level one) reads
// the control's new value right after the block that applied the control's
// write, not only once the adapter's sweep of the tree comes round to it.
TEST_F(HostState, ValuesThatFollowAControlReadItsNewValueAfterTheNextBlock) {
    struct Case {
        const char* control;
        float value;
        std::vector<const char*> followers;
    };
    const Case cases[] = {
        {"Synth1_Engine_KeyTrack",
         0.0f,
         {"Synth1_Engine_VA3Osc_KeyTrack", "Synth1_Engine_WTOsc_KeyTrack", "Synth1_Engine_SampleGranularOsc_KeyTrack",
          "Synth1_Engine_HarmonicOsc_KeyTrack"}},
        {"LayerA_Filter_Resonance",
         0.7f,
         {"LayerA_Filter_SemMultiModeFilter_Resonance", "LayerA_Filter_MultiModeBiquad_Q",
          "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Q"}},
        {"Random1_RateUnSynced", 0.35f, {"Random1_Turing_RateUnSynced", "Random1_RandSnH_RateUnSynced"}},
        {"LayerB_InsertFx2_Dry_Wet", 0.4f, {"LayerB_InsertFx2_Reverb_Wet", "LayerB_InsertFx2_Delay_Wet"}},
        {"VeloAmpAmount", 0.6f, {"Synth1_VeloModAmount", "MultiSample2_VeloModAmount"}},
    };
    Host host = NewHost();
    ASSERT_TRUE(host.ApplyPreset("saw.tzp"));
    host.Render(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_NE(host.Get(c.control), c.value) << "the write changes the control";
        // There and back: a follower that reads a stale value cannot pass both.
        for (const float value : {c.value, 1.0f - c.value}) {
            host.Set(c.control, value);
            host.Render(1);
            ASSERT_EQ(host.Get(c.control), value);
            for (const char* follower : c.followers)
                EXPECT_EQ(host.Get(follower), value) << follower;
        }
    }
}

// A multi-sample part's stereo width shows what its two layers' wideners
// hold on a fresh instance (0.5, the width unchanged), so that writing any
// value, 0 (mono) included, reaches them.
TEST_F(HostState, APartsStereoWidthShowsWhatItsLayersHold) {
    const char* control = "MultiSample1_Engine_SFZVoicePlayer_MidSideMix";
    const std::vector<const char*> followers = {"MultiSample1_Engine_SFZVoicePlayer_Layer1_MidSideMix",
                                                "MultiSample1_Engine_SFZVoicePlayer_Layer2_MidSideMix"};
    Host host = NewHost();
    host.Render(2);
    for (const char* follower : followers)
        EXPECT_EQ(host.Get(control), host.Get(follower)) << follower;
    host.Set(control, 0.0f);
    host.Render(1);
    for (const char* follower : followers)
        EXPECT_EQ(host.Get(follower), 0.0f) << follower;
}

// A state restored between two blocks, its ids written in ascending order as
// a plug-in lists them: an id that a control also sets (directly or through
// another such id) keeps the value the state holds for it, as the control
// keeps its own, although the control's write forwards a different value.
TEST_F(HostState, AStateRestoredBetweenBlocksKeepsTheValuesOfIdsThatAControlAlsoSets) {
    // Each chain from the control down to the ids it reaches, with the value
    // the state holds for each.
    const std::vector<std::vector<std::pair<const char*, float>>> chains = {
        {{"VeloAmpAmount", 0.2f}, {"Synth1_VeloModAmount", 0.9f}},
        {{"Synth1_Engine_KeyTrack", 1.0f}, {"Synth1_Engine_VA3Osc_KeyTrack", 0.0f}},
        {{"LayerA_Filter_Resonance", 0.2f},
         {"LayerA_Filter_MultiModeBiquad_Q", 0.5f},
         {"LayerA_Filter_MultiModeBiquad_MultiModeFilter_Q", 0.8f}},
    };
    // The state: a preset, then each chain written from its control down.
    Host source = NewHost();
    ASSERT_TRUE(source.ApplyPreset("saw.tzp"));
    for (const auto& chain : chains)
        for (const auto& [name, value] : chain)
            source.Set(name, value);
    source.Render(1);
    std::map<uint32_t, float> state = source.ReadAll();
    state.erase(source.ids.at("PresetLoading"));
    for (const auto& chain : chains)
        for (const auto& [name, value] : chain)
            ASSERT_EQ(state.at(source.ids.at(name)), value) << name << " in the state";

    Host host = NewHost();
    host.Render(1);
    host.Set("PresetLoading", 1.0f);
    for (const auto& [id, value] : state)
        host.processor->SetParameter(id, value);
    host.Set("PresetLoading", 0.0f);
    host.Render(1);
    for (const auto& chain : chains)
        for (const auto& [name, value] : chain)
            EXPECT_EQ(host.Get(name), value) << name;
}

// Every id written before the first block with its own value keeps it: read
// right after the writes, after 10 blocks and after a full round of the
// adapter's republishing of engine-changed values. An id whose read right
// after the write still gives its old value ignores host writes (the engine
// drives or derives it) and is left out. "Panic" is written 0: held, it
// silences every block before anything of the tree runs. The ids are written
// from the last down, so a record that forwards its value to others (an own
// record follows the ids of its children) comes before the ids it forwards to,
// which then keep their own values.
TEST_F(HostState, ValuesWrittenBeforeTheFirstBlockAreKept) {
    Host host = NewHost();
    const std::map<uint32_t, float> before = host.ReadAll();
    std::map<uint32_t, std::string> names;
    for (const auto& [name, id] : host.ids)
        names[id] = name;
    // The sequencer's trigger records are actions on its step records (they
    // regenerate, apply or clear them), not values: they are left alone.
    const auto isTrigger = [](const std::string& name) {
        for (const char* t : {"ArpSeq_Randomize", "ArpSeq_Apply", "ArpSeq_ClearPitch", "ArpSeq_ClearRandomize"})
            if (name == t)
                return true;
        return name.rfind("ArpSeq_Generate", 0) == 0;
    };
    constexpr double kGolden = 0.6180339887;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        const uint32_t id = it->first;
        if (isTrigger(names[id]))
            continue;
        double spread = id * kGolden;
        spread -= std::floor(spread);
        host.processor->SetParameter(id, id == kPanicId ? 0.0f : float(0.1 + 0.8 * spread));
    }
    const std::map<uint32_t, float> written = host.ReadAll();
    std::vector<uint32_t> ignoring;
    std::map<uint32_t, float> kept;
    for (const auto& [id, value] : written) {
        if (value == before.at(id) && id != kPanicId)
            ignoring.push_back(id);
        else
            kept[id] = value;
    }
    EXPECT_LT(ignoring.size(), kept.size() / 4) << "most ids take host writes";
    host.Render(10);
    const std::map<uint32_t, float> after10 = host.ReadAll();
    host.Render(kBlocksForEveryTreeValue);
    const std::map<uint32_t, float> afterRound = host.ReadAll();
    // The sequencer starts its generated pitches at the step pitches (with no
    // deviation) and clears its pitch lane's amount whenever it resets (its
    // first block is one), unless a stored sequence is being loaded.
    const auto clearedAtReset = [](const std::string& name) {
        return name.rfind("ArpSeq_PitchDev", 0) == 0 || name.rfind("ArpSeq_PitchGen", 0) == 0 ||
               name == "ArpSeq_Random1_Amount";
    };
    int reported = 0;
    for (const auto& [id, value] : kept) {
        if (clearedAtReset(names[id]))
            continue;
        const bool same = after10.at(id) == value && afterRound.at(id) == value;
        if (!same && ++reported <= 40)
            ADD_FAILURE() << names[id] << " (" << id << ") written " << value << ", reads " << after10.at(id)
                          << " after 10 blocks, " << afterRound.at(id) << " later";
    }
    EXPECT_EQ(reported, 0) << "ids that lost their value";
}

}  // namespace
