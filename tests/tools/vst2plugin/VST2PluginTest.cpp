// The instrument's VST2 plug-in loaded on its own: entries, identity, editor
// size, parameters, MIDI from effProcessEvents with the time the host answers,
// and its chunk (kept, refused when malformed).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/vst2/VST2Effect.h"
#include "aaxwrapper/interfaces/vst2/VST2Events.h"
#include "tests/support/SignalAnalysis.h"
#include "tools/hostcommon/PresetFile.h"

namespace Quillon::test {
namespace {

constexpr float kRate = 48000.0f;

// What the fake host shares with the tests: the time it answers with, and how often it was asked.
struct HostRecord {
    int timeRequests = 0;
    VstTimeInfo time{};
};
// Global because the host callback is a plain function pointer with no user data. SetUp resets it,
// so counts don't carry over from one test to the next.
HostRecord gHost;

// Ignores the effect pointer, since the plug-in can call back from inside its entry, before the
// fixture holds an effect. The time answer is the address of a global, so it stays valid after the
// return. Unhandled opcodes get 0, VST2's "not supported".
VstIntPtr HostCallback(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    switch (opcode) {
    case audioMasterVersion: return 2400;
    case audioMasterGetTime: ++gHost.timeRequests; return reinterpret_cast<VstIntPtr>(&gHost.time);
    default: return 0;
    }
}

// Loads the library and runs a fresh instance for each test; the helpers talk to it only through
// the AEffect function pointers, as a host would.
class VST2Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, and not later in the
        // middle of a call.
        handle_ = dlopen(TZ_VST2_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(handle_, "VSTPluginMain"));
        ASSERT_NE(entry, nullptr);
        // Must come before the entry call, which may already ask the host for things.
        gHost = {};
        gHost.time.tempo = 120.0;
        gHost.time.sampleRate = kRate;
        gHost.time.flags = kVstTempoValid | kVstPpqPosValid | kVstTransportPlaying;
        effect_ = entry(&HostCallback);
        ASSERT_NE(effect_, nullptr);
        // Rate and block size are set while the effect is still off; effMainsChanged 1 then starts
        // it. 256 is the largest block announced, so no process call may ask for more.
        Dispatch(effOpen);
        Dispatch(effSetSampleRate, 0, 0, nullptr, kRate);
        Dispatch(effSetBlockSize, 0, 256);
        Dispatch(effMainsChanged, 0, 1);
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT in SetUp failed, so either pointer may still be
        // null. The effect's code lives in the library, so effClose has to precede dlclose.
        if (effect_) {
            Dispatch(effMainsChanged, 0, 0);
            Dispatch(effClose);
        }
        if (handle_)
            dlclose(handle_);
    }
    VstIntPtr Dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    // Index of the parameter with exactly this name, or -1. The buffer is cleared on each turn so
    // no earlier name can match, and is far larger than VST2's nominal 8 characters:
    // "Synth1_VeloModAmount" alone has 20.
    int Find(const std::string& name) {
        for (VstInt32 i = 0; i < effect_->numParams; ++i) {
            char text[256] = {};
            Dispatch(effGetParamName, i, 0, text);
            if (name == text)
                return i;
        }
        return -1;
    }
    // A failed ASSERT leaves only this helper: the test is marked failed but its caller runs on.
    void Set(const std::string& name, float value) {
        const int index = Find(name);
        ASSERT_GE(index, 0) << name;
        effect_->setParameter(effect_, index, value);
    }
    // Renders `total` frames in calls of 256, with the given events before the first.
    std::vector<float> Render(int total, std::vector<VstMidiEvent> midi) {
        // Only whole blocks are rendered, so the result can be longer than asked: 24000 frames
        // take 94 calls and return 24064.
        std::vector<float> left, l(256), r(256);
        for (int done = 0; done < total; done += 256) {
            if (done == 0 && !midi.empty()) {
                // VstEvents declares only a short pointer array at its end, so the buffer adds
                // room for one pointer per event.
                std::vector<char> listBytes(sizeof(VstEvents) + midi.size() * sizeof(VstEvent*));
                auto* list = reinterpret_cast<VstEvents*>(listBytes.data());
                list->numEvents = VstInt32(midi.size());
                for (size_t i = 0; i < midi.size(); ++i)
                    list->events[i] = reinterpret_cast<VstEvent*>(&midi[i]);
                Dispatch(effProcessEvents, 0, 0, list);
            }
            float* out[2] = {l.data(), r.data()};
            effect_->processReplacing(effect_, nullptr, out, 256);
            left.insert(left.end(), l.begin(), l.end());
        }
        return left;
    }
    // Note-on, channel 1, velocity 100. No note-off follows, so the key stays held. The frame
    // counts from the start of the block that follows, so with Render it belongs in 0..255.
    static VstMidiEvent Note(uint8_t key, int32_t frame) {
        VstMidiEvent e{};
        e.type = kVstMidiType;
        e.byteSize = sizeof(VstMidiEvent);
        e.deltaFrames = frame;
        e.midiData[0] = char(0x90);
        e.midiData[1] = char(key);
        e.midiData[2] = 100;
        return e;
    }
    std::vector<char> Chunk() {
        void* data = nullptr;
        // The plug-in hands out a pointer to its own memory; the bytes are copied at once so later
        // calls can't change a saved chunk.
        const VstIntPtr size = Dispatch(effGetChunk, 0, 0, &data);
        if (size <= 0 || !data)
            return {};
        return std::vector<char>(static_cast<char*>(data), static_cast<char*>(data) + size);
    }

    void* handle_ = nullptr;
    AEffect* effect_ = nullptr;
};

TEST_F(VST2Plugin, IdentityEntriesAndEditorSize) {
    EXPECT_NE(dlsym(handle_, "main"), nullptr);
    EXPECT_EQ(effect_->magic, kEffectMagic);
    EXPECT_EQ(effect_->uniqueID, VstMakeId('T', 'Z', 'A', 'N'));
    EXPECT_EQ(effect_->numInputs, 0);
    EXPECT_EQ(effect_->numOutputs, 2);
    EXPECT_TRUE(effect_->flags & effFlagsIsSynth);
    EXPECT_TRUE(effect_->flags & effFlagsProgramChunks);
    EXPECT_GT(effect_->numParams, 100);
    char vendor[kVstMaxVendorStrLen] = {};
    Dispatch(effGetVendorString, 0, 0, vendor);
    EXPECT_STREQ(vendor, "Quillon");
    ERect* rect = nullptr;
    ASSERT_EQ(Dispatch(effEditGetRect, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->right - rect->left, 800);
    EXPECT_EQ(rect->bottom - rect->top, 600);
    EXPECT_GE(Find("MasterVolume"), 0);
    char name[256] = {};
    EXPECT_EQ(Dispatch(effGetParamName, effect_->numParams, 0, name), 0) << "index = count answered false";
}

TEST_F(VST2Plugin, NotesFromProcessEventsPlayAtPitchWithTheHostsTime) {
    std::vector<tzhost::Setting> settings;
    std::string error;
    ASSERT_TRUE(tzhost::ReadPresetFile(std::string(TZ_PRESET_DIR) + "/saw.tzp", settings, error)) << error;
    for (const tzhost::Setting& s : settings)
        if (!s.isBytes)
            Set(s.name, float(s.value));
    const std::vector<float> out = Render(int(0.5f * kRate), {Note(69, 17)});
    ASSERT_TRUE(AllFinite(out));
    EXPECT_GT(gHost.timeRequests, 0) << "time taken from audioMasterGetTime";
    // Skips the attack and measures about 16800 frames, some 154 cycles of 440 Hz. The pitch
    // tolerance of 0.15 % is 0.66 Hz, or about 2.6 cents.
    const size_t from = size_t(0.1f * kRate), to = size_t(0.45f * kRate);
    EXPECT_GT(RmsDb(out.data() + from, to - from), -40.0f);
    EXPECT_NEAR(ZeroCrossingFrequency(out.data() + from, to - from, kRate), 440.0, 440.0 * 0.0015);
}

TEST_F(VST2Plugin, SysExAndOtherEventsAreIgnored) {
    char dump[4] = {char(0xF0), 0x7E, 0x00, char(0xF7)};
    VstMidiSysexEvent sysex{};
    sysex.type = kVstSysExType;
    sysex.byteSize = sizeof sysex;
    sysex.dumpBytes = 4;
    sysex.sysexDump = dump;
    VstEvents list{};
    list.numEvents = 1;
    list.events[0] = reinterpret_cast<VstEvent*>(&sysex);
    Dispatch(effProcessEvents, 0, 0, &list);
    // Filled with ones so that silence below proves the plug-in wrote the block.
    std::vector<float> l(256, 1.0f), r(256, 1.0f);
    float* out[2] = {l.data(), r.data()};
    effect_->processReplacing(effect_, nullptr, out, 256);
    EXPECT_TRUE(AllFinite(l));
    EXPECT_LT(RmsDb(l.data(), l.size()), -80.0f);
}

TEST_F(VST2Plugin, ChunkKeepsValuesAndMalformedChunksChangeNothing) {
    const int index = Find("MasterVolume");
    ASSERT_GE(index, 0);
    effect_->setParameter(effect_, index, 0.25f);
    std::vector<char> saved = Chunk();
    ASSERT_GE(saved.size(), 16u);
    EXPECT_EQ(std::string(saved.data(), 4), "TZV3");

    // Moved away from the saved 0.25, so a refused chunk that was partly applied would show.
    effect_->setParameter(effect_, index, 0.75f);
    std::vector<char> bad = saved;
    bad[0] = 'X';
    EXPECT_EQ(Dispatch(effSetChunk, 0, VstIntPtr(bad.size()), bad.data()), 0);
    EXPECT_EQ(Dispatch(effSetChunk, 0, VstIntPtr(saved.size() - 3), saved.data()), 0) << "truncated";
    EXPECT_EQ(Dispatch(effSetChunk, 0, 0, saved.data()), 0);
    EXPECT_FLOAT_EQ(effect_->getParameter(effect_, index), 0.75f);

    // The same bytes at full length are accepted, so the refusals above came from the damage
    // alone.
    EXPECT_EQ(Dispatch(effSetChunk, 0, VstIntPtr(saved.size()), saved.data()), 1);
    EXPECT_FLOAT_EQ(effect_->getParameter(effect_, index), 0.25f);
}

// A part's velocity amount changed after the global one, which also sets
// it: the chunk lists the part's first (ids ascending), and restoring it
// gives each its own value back.
TEST_F(VST2Plugin, ChunkKeepsTheValueOfAnIdThatAControlAlsoSets) {
    const int global = Find("VeloAmpAmount");
    const int part = Find("Synth1_VeloModAmount");
    ASSERT_GE(global, 0);
    ASSERT_GE(part, 0);
    // The case depends on this order: replaying the values by ascending index would set the part
    // to 0.9, then the global's 0.2 would overwrite it.
    ASSERT_LT(part, global);
    effect_->setParameter(effect_, global, 0.2f);
    effect_->setParameter(effect_, part, 0.9f);
    std::vector<char> saved = Chunk();
    effect_->setParameter(effect_, global, 0.6f);
    // Confirms the link: setting the global moved the part from 0.9 to 0.6.
    ASSERT_FLOAT_EQ(effect_->getParameter(effect_, part), 0.6f);

    ASSERT_EQ(Dispatch(effSetChunk, 0, VstIntPtr(saved.size()), saved.data()), 1);
    EXPECT_FLOAT_EQ(effect_->getParameter(effect_, global), 0.2f);
    EXPECT_FLOAT_EQ(effect_->getParameter(effect_, part), 0.9f);
}

}  // namespace
}  // namespace Quillon::test
