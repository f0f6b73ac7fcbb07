// The library as the plug-in shell sees it: loaded with dlopen, driven only
// through GetProcessorFactory and the IProcessor_V9 interface.
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"
#include "tests/boundary/LibraryFixture.h"
#include "tests/support/SignalAnalysis.h"

namespace {

using namespace Quillon::Processor;
using Quillon::test::LibraryTest;

// Compares return codes, written-back fields and rendered samples of a live processor with fixed
// expectations, then parses the library's own file as ELF. A typical test makes a processor, calls
// Init and SetSampleRate, and hands the ProcessData inside a HostBuffers to Process. The buffers
// start with garbage, so silence afterwards shows that Process cleared them itself. Output
// arguments are likewise preset to marker values, which tells a field the library wrote from one
// it left alone.
constexpr float kGarbage = 0.75f;  // what the host's buffers hold before Process
constexpr uint32_t kToolTipUpdate = 20204;
constexpr uint32_t kToolTipText = 20205;
constexpr uint32_t kParameterCount = 20206;

// Stereo output plus four auxiliary channels, each with a guard zone after the
// frames of the call that Process must not touch.
struct HostBuffers {
    // Counted in floats, so 64 bytes per channel: an overrun of up to 16 samples lands inside the
    // allocation and shows up in GuardsIntact.
    static constexpr size_t kGuard = 16;
    // Differs from both zero and kGarbage, so clearing too far is noticed; the number is exact in
    // a float, which allows a plain comparison.
    static constexpr float kGuardValue = 12345.0f;

    // Lays out each channel as skipped floats, frames, guard. With 50 frames and a misalignment of
    // 3 the vector has 69 floats: the channel starts at index 3 and the guard covers 53 to 68. The
    // pointers refer to this object's own members, so a copy would still point into the original.
    HostBuffers(uint32_t frames, size_t misalignFloats = 0) : frames(frames) {
        for (auto& c : storage)
            c.assign(misalignFloats + frames + kGuard, kGarbage);
        for (size_t c = 0; c < 6; ++c) {
            for (size_t i = misalignFloats + frames; i < storage[c].size(); ++i)
                storage[c][i] = kGuardValue;
            pointers[c] = storage[c].data() + misalignFloats;
        }
        // Main and auxiliary outputs are two views of one pointer array: entries 0 and 1, then 2
        // to 5. A test that changes pointers[1] therefore changes what Process sees without
        // touching data.
        data.outputs = pointers;
        data.numOutputs = 2;
        data.auxOutputs = pointers + 2;
        data.numAuxOutputs = 4;
        data.numFrames = frames;
        data.tempo = 120.0f;
        // Process reports 0 events when it publishes its MIDI list, so 777 still standing
        // afterwards means that it left the field alone.
        data.numMidiOut = kUntouchedCount;
    }
    const float* Channel(size_t c) const { return pointers[c]; }
    // Reads all six channels whatever numOutputs says, so it suits tests that pass the full set
    // with no null pointer.
    bool AllSilent() const {
        for (size_t c = 0; c < 6; ++c)
            if (!Quillon::test::IsSilent(pointers[c], frames))
                return false;
        return true;
    }
    // Finds the guard through pointers, not storage, so a channel set to null has to be restored
    // before this is called.
    bool GuardsIntact() const {
        for (size_t c = 0; c < 6; ++c)
            for (size_t i = 0; i < kGuard; ++i)
                if (pointers[c][frames + i] != kGuardValue)
                    return false;
        return true;
    }

    static constexpr uint32_t kUntouchedCount = 777;
    uint32_t frames;
    std::vector<float> storage[6];
    float* pointers[6] = {};
    ProcessData data{};
};

TEST_F(LibraryTest, FactoryReportsVersionAndTexts) {
    auto factory = MakeFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetInterfaceVersion(), 9);
    EXPECT_STREQ(factory->libraryVersion, "2.0.0.6616");
    EXPECT_STREQ(factory->vendorName, "Quillon");
    EXPECT_STREQ(factory->productTitle, "Tessel ZANDRA");
    // The first factory is still held here, so its address cannot be reused and differing pointers
    // really mean two objects.
    auto second = MakeFactory();
    EXPECT_NE(second.get(), factory.get()) << "every call makes a new factory";
}

TEST_F(LibraryTest, InfoRecordsBeforeAndAfterInit) {
    auto p = MakeProcessor();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 16, 0u);
    const Info_V6* v6 = p->GetInfoV6();
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(p->GetInfo(), static_cast<const Info*>(v6)) << "GetInfo is the plain part of the Info_V6 object";

    struct Record {
        const char* name;
        const Info* info;
        int32_t version;
    };
    // Holds pointers to the live records, not copies, so the same array shows numParameters going
    // from 0 to 20206 once Init has run.
    const Record records[] = {
        {"Info", &p->info, 3}, {"Info_V2", &p->infoV2, 4}, {"Info_V3", &p->infoV3, 5}, {"Info_V6", v6, 9}};
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.info->numParameters, 0);
        EXPECT_EQ(r.info->numOutputs, 2);
        EXPECT_EQ(r.info->numInputs, 0);
        EXPECT_EQ(r.info->numAuxOutputs, 4);
        // Already the block size of the lowest rate, before any rate has been set.
        EXPECT_EQ(r.info->blockSize, 44);
        EXPECT_EQ(r.info->interfaceVersion, r.version);
    }
    EXPECT_EQ(v6->numEventOutputPorts, 0);
    EXPECT_EQ(v6->minSampleRate, 44100.0f);
    EXPECT_EQ(v6->maxSampleRate, 384000.0f);
    EXPECT_EQ(p->host, nullptr);

    EXPECT_TRUE(p->Init(nullptr));
    for (const auto& r : records)
        EXPECT_EQ(r.info->numParameters, 20206) << r.name;
    EXPECT_EQ(p->GetVersion(), 9);
    EXPECT_EQ(p->GetParameterCount(), kParameterCount);
}

TEST_F(LibraryTest, BlockSizeFollowsTheClampedRate) {
    auto p = MakeProcessor();
    const float inf = std::numeric_limits<float>::infinity();
    // The rate is limited to 44100..384000, then divided by 1000 and cut to a whole number: 88200
    // gives 88, 1000 is raised to 44100 and gives 44, 1e9 is lowered and gives 384. NaN ends at
    // the lower limit.
    const struct {
        float rate;
        int32_t block;
    } cases[] = {
        {44100, 44},   {48000, 48},   {88200, 88},   {96000, 96}, {176400, 176},
        {192000, 192}, {352800, 352}, {384000, 384}, {1000, 44},  {0, 44},
        {-48000, 44},  {1e9f, 384},   {inf, 384},    {-inf, 44},  {std::nanf(""), 44},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p->GetBlockSize(c.rate), c.block) << "rate " << c.rate;
}

TEST_F(LibraryTest, LatencyIs44AtEveryRate) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    EXPECT_EQ(p->GetLatency(), 44);
    // Latency does not follow the block size: at 96000 a block has 96 frames, yet 44 is still
    // reported. A NaN rate is accepted with true.
    for (float rate : {44100.0f, 48000.0f, 96000.0f, 384000.0f, std::nanf("")}) {
        EXPECT_TRUE(p->SetSampleRate(rate));
        EXPECT_EQ(p->GetLatency(), 44) << "rate " << rate;
    }
}

TEST_F(LibraryTest, ProcessBeforeSampleRateOnlyZeroes) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    HostBuffers host(48);
    // Serves as a recognisable non-null address; it is compared below and never dereferenced.
    const OutputMidiEvent* const untouched = reinterpret_cast<const OutputMidiEvent*>(&host);
    host.data.midiOut = untouched;
    EXPECT_TRUE(p->Process(&host.data));
    EXPECT_TRUE(host.AllSilent());
    // Without a sample rate the audio is cleared but the MIDI fields are not written, unlike in
    // the tests below that set a rate first.
    EXPECT_EQ(host.data.numMidiOut, HostBuffers::kUntouchedCount);
    EXPECT_EQ(host.data.midiOut, untouched);
}

// The shell may send any frame count, unaligned or missing channels: the
// output is silent (no engine sounds yet), finite, and nothing past the frames
// of the call is written.
TEST_F(LibraryTest, ProcessToleratesAnyHostLayout) {
    // At 48000 a block is 48 frames, so 1001 frames make 20 blocks and a rest of 41. The rows
    // share one processor, so a row with an odd count also affects the state in which the next one
    // starts.
    const struct {
        const char* name;
        uint32_t frames;
        size_t misalign;  // floats; 1 gives a 4-byte aligned buffer
        uint32_t numOutputs;
        bool nullRight;
    } cases[] = {
        {"one block", 48, 0, 2, false},    {"odd count", 47, 0, 2, false},
        {"single frame", 1, 0, 2, false},  {"several blocks and a rest", 1001, 0, 2, false},
        {"unaligned", 96, 1, 2, false},    {"unaligned odd", 50, 3, 2, false},
        {"mono host", 48, 0, 1, false},    {"no outputs", 48, 0, 0, false},
        {"null channel", 100, 0, 2, true}, {"no frames", 0, 0, 2, false},
    };
    auto p = MakeProcessor();
    p->Init(nullptr);
    p->SetSampleRate(48000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostBuffers host(c.frames, c.misalign);
        host.data.numOutputs = c.numOutputs;
        // The vector behind the channel stays allocated, so its guard can still be checked after
        // the call.
        if (c.nullRight)
            host.pointers[1] = nullptr;
        // A note-on (key 60, velocity 100) gives the block an event to handle; ClearEvents after
        // Process keeps events from piling up over the rows.
        const uint8_t noteOn[3] = {0x90, 60, 100};
        p->AddMidiEvent(noteOn);
        EXPECT_TRUE(p->Process(&host.data));
        p->ClearEvents();
        for (uint32_t ch = 0; ch < 6; ++ch) {
            // A main channel beyond numOutputs was never offered to Process and may keep its
            // garbage: the mono row skips channel 1, the row without outputs skips 0 and 1. The
            // auxiliary channels are checked in every row.
            if (!host.pointers[ch] || (ch < 2 && ch >= c.numOutputs))
                continue;
            EXPECT_TRUE(Quillon::test::IsSilent(host.pointers[ch], c.frames)) << "channel " << ch;
        }
        // GuardsIntact reads through this pointer, so it must be valid again by now.
        if (c.nullRight)
            host.pointers[1] = host.storage[1].data() + c.misalign;
        EXPECT_TRUE(host.GuardsIntact());
        EXPECT_EQ(host.data.numMidiOut, 0u);
        EXPECT_NE(host.data.midiOut, nullptr);
    }
}

TEST_F(LibraryTest, NonFiniteTransportAndValuesStaySilent) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    p->SetSampleRate(std::nanf(""));
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // Even ids get infinity and odd ids NaN: 0 and 100 the former, 20067 and 20161 the latter.
    // Both writes return true, so the result does not tell a host that a value was refused.
    for (uint32_t id : {0u, 100u, 20067u, 20161u})
        EXPECT_TRUE(p->SetParameter(id, id % 2 ? nan : inf));
    // A NaN rate counts as the lowest one, so 44 frames are one whole block.
    HostBuffers host(44);
    host.data.tempo = nan;
    host.data.songPosition = inf;
    EXPECT_TRUE(p->Process(&host.data));
    EXPECT_TRUE(host.AllSilent());
}

TEST_F(LibraryTest, InputChannelsSilenceTheBlockButPublishMidi) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    p->SetSampleRate(48000.0f);
    HostBuffers host(48);
    // Non-zero input makes the silence check meaningful: a processor that passed its input through
    // would fail it.
    std::vector<float> in(48, 0.5f);
    const float* inputs[2] = {in.data(), in.data()};
    host.data.inputs = inputs;
    host.data.numInputs = 2;
    EXPECT_TRUE(p->Process(&host.data));
    EXPECT_TRUE(host.AllSilent());
    // An empty list with a valid pointer shows that the MIDI part of Process still ran, although
    // the audio was silenced.
    EXPECT_EQ(host.data.numMidiOut, 0u);
    EXPECT_NE(host.data.midiOut, nullptr);
}

TEST_F(LibraryTest, MidiQueueOverflowStillReportsSuccess) {
    auto p = MakeProcessor();
    const uint8_t noteOn[3] = {0x90, 64, 90};
    // Nothing is cleared inside the loop, so all 257 events pile up. Since every call has to
    // return true, a host cannot learn from the result whether an event was kept.
    for (int i = 0; i < 257; ++i)
        EXPECT_TRUE(p->AddMidiEvent(noteOn)) << "event " << i + 1;
    EXPECT_TRUE(p->ClearEvents());
    EXPECT_TRUE(p->AddMidiEvent(noteOn));
}

TEST_F(LibraryTest, ParameterValuesAndIdRange) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    const float untouched = 0.123f;
    // The column ok is the expected return value. Where written is false, v must also keep the
    // number it held before the call; 20203 is the last id ahead of the two tooltip ids, and 20206
    // the first one out of range.
    const struct {
        uint32_t id;
        bool ok;
        bool written;
    } cases[] = {
        {0, true, true},
        {20203, true, true},
        {kToolTipUpdate, true, false},
        {kToolTipText, true, false},  // differs from -1: true, value as passed
        {kParameterCount, false, false},
        {0xFFFFFFFFu, false, false},
    };
    for (const auto& c : cases) {
        float v = untouched;
        EXPECT_EQ(p->GetParameter(c.id, &v), c.ok) << "id " << c.id;
        if (!c.written) {
            EXPECT_EQ(v, untouched) << "id " << c.id;
        }
    }
    EXPECT_TRUE(p->SetParameter(100, 0.25f));
    float v = 0;
    EXPECT_TRUE(p->GetParameter(100, &v));
    EXPECT_EQ(v, 0.25f);
    // v still holds 0.25 from the read before, so the 0 below must come from the clamped write.
    EXPECT_TRUE(p->SetParameter(101, -1.0f));
    EXPECT_TRUE(p->GetParameter(101, &v));
    EXPECT_EQ(v, 0.0f) << "values are clamped to 0..1";
    // Stored first so that a refused NaN can be told from one turned into 0; the NaN write itself
    // still returns true.
    EXPECT_TRUE(p->SetParameter(102, 0.5f));
    EXPECT_TRUE(p->SetParameter(102, std::nanf("")));
    EXPECT_TRUE(p->GetParameter(102, &v));
    EXPECT_EQ(v, 0.5f) << "NaN is refused; the value stays";
    EXPECT_FALSE(p->SetParameter(kToolTipText, 0.5f));
    EXPECT_FALSE(p->SetParameter(kParameterCount, 0.5f));
}

TEST_F(LibraryTest, ParameterInfoRecords) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    // Filling the record with this byte makes fields that GetParameterInfo skips recognisable
    // afterwards.
    constexpr uint8_t kSentinel = 0xAB;
    const auto fresh = [] {
        ParamInfo info;
        std::memset(&info, kSentinel, sizeof(info));
        return info;
    };
    // Builds the integer whose four bytes are all the sentinel; as they are equal, byte order does
    // not matter.
    const auto untouchedInt = [](int32_t v) {
        int32_t s;
        std::memset(&s, kSentinel, sizeof(s));
        return v == s;
    };

    ParamInfo info = fresh();
    ASSERT_TRUE(p->GetParameterInfo(kToolTipText, &info));
    EXPECT_STREQ(info.name, "ToolTipText");
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.blobSize, 256u);
    // The 16 bytes from offset 256 must stay as the caller left them, so the library may not clear
    // the whole record first.
    for (size_t i = 256; i < 272; ++i)
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&info)[i], kSentinel) << "byte " << i;

    // Refilled before the next query, or kind would still hold the 0 written for the text
    // parameter.
    info = fresh();
    ASSERT_TRUE(p->GetParameterInfo(kToolTipUpdate, &info));
    EXPECT_STREQ(info.name, "ToolTipUpdate");
    EXPECT_TRUE(untouchedInt(info.kind)) << "a number parameter reports no byte size";

    info = fresh();
    ASSERT_TRUE(p->GetParameterInfo(20158, &info));
    EXPECT_GT(std::strlen(info.name), 0u);
    EXPECT_TRUE(untouchedInt(info.kind));

    EXPECT_FALSE(p->GetParameterInfo(kParameterCount, &info));

    uint32_t id = 0;
    info = fresh();
    // Index and id agree here; id starts at 0, so reading 7 shows that it was written.
    ASSERT_TRUE(p->GetParameterInfoByIndex(7, &id, &info));
    EXPECT_EQ(id, 7u);
    EXPECT_GT(std::strlen(info.name), 0u);
    EXPECT_FALSE(p->GetParameterInfoByIndex(kParameterCount, &id, &info));
}

TEST_F(LibraryTest, ParameterNamesAreUnique) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    std::set<std::string> names;
    for (uint32_t id = 0; id < kParameterCount; ++id) {
        ParamInfo info{};
        ASSERT_TRUE(p->GetParameterInfo(id, &info)) << "id " << id;
        // insert reports false in second when the name is already present. Other boundary tests
        // look ids up by name, where a duplicate would hide one of its ids.
        EXPECT_TRUE(names.insert(info.name).second) << "duplicate name " << info.name;
    }
}

TEST_F(LibraryTest, TooltipRecordComesBeforeTheProcessorBlobs) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    void* data = nullptr;
    int32_t count = -1;
    EXPECT_FALSE(p->GetOutputBlobs(&data, &count)) << "nothing pending";

    // The tooltip update takes numbers above 1, so the 0..1 clamp of ordinary parameters does not
    // apply. The write queues one record, which the next GetOutputBlobs call hands out.
    EXPECT_TRUE(p->SetParameter(kToolTipUpdate, 5.0f));
    ASSERT_TRUE(p->GetOutputBlobs(&data, &count));
    ASSERT_EQ(count, 1);
    const auto* record = static_cast<const OutputBlobPacket*>(data);
    EXPECT_EQ(record->id, kToolTipText);
    EXPECT_EQ(record->size, 256u);
    ASSERT_NE(record->data, nullptr);
    EXPECT_EQ(static_cast<const char*>(record->data)[0], 0) << "the text is empty";

    // Impossible starting values show that a call returning false still writes null and 0 to its
    // outputs.
    data = reinterpret_cast<void*>(1);
    count = -1;
    EXPECT_FALSE(p->GetOutputBlobs(&data, &count)) << "next: the processor's (empty) list";
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0);

    // 20206 is far below 2^24, so the conversion to float is exact and tests the limit itself.
    EXPECT_TRUE(p->SetParameter(kToolTipUpdate, float(kParameterCount)));
    EXPECT_FALSE(p->GetOutputBlobs(&data, &count)) << "an update of 20206 or more is ignored";
}

TEST_F(LibraryTest, OutputPacketsAreHandedOutOnce) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    p->SetSampleRate(48000.0f);
    HostBuffers host(48);
    p->Process(&host.data);
    void* data = nullptr;
    int32_t count = 0;
    // Empties whatever the block produced; its result is not checked, because the test is about
    // the second call finding nothing.
    p->GetOutputPackets(&data, &count);
    data = reinterpret_cast<void*>(1);
    count = -1;
    EXPECT_FALSE(p->GetOutputPackets(&data, &count));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(LibraryTest, ParameterBlobs) {
    auto p = MakeProcessor();
    p->Init(nullptr);
    char buffer[16] = {};
    uint32_t size = sizeof(buffer);
    EXPECT_TRUE(p->GetParameterBlob(kToolTipText, buffer, &size));
    EXPECT_FALSE(p->GetParameterBlob(kToolTipUpdate, buffer, &size));
    EXPECT_FALSE(p->GetParameterBlob(20124, buffer, &size)) << "no bytes stored";
    // The size argument is also an output: a failed read of an id without bytes sets it to 0, so
    // it has to be set again before the write below.
    EXPECT_EQ(size, 0u);
    // Three letters and the terminating zero.
    size = 4;
    EXPECT_TRUE(p->SetParameterBlob(kToolTipText, "abc", &size));
    EXPECT_FALSE(p->SetParameterBlob(kToolTipUpdate, "abc", &size));
}

TEST_F(LibraryTest, FullLifeCycle) {
    // Declared before the processor and so destroyed after it, which keeps the host pointer valid
    // for the processor's whole life.
    struct Callback final : HostCallback {
        void Log(const char*, int32_t) override { ++calls; }
        int calls = 0;
    } callback;
    auto p = MakeProcessor();
    ASSERT_TRUE(p->Init(&callback));
    EXPECT_EQ(p->host, &callback);
    ASSERT_TRUE(p->SetSampleRate(96000.0f));
    EXPECT_FALSE(p->IsBusy());
    HostBuffers host(96);
    // The buffers are reused, so garbage is present in the first block alone, and the silence
    // check after the loop sees the last one.
    for (int block = 0; block < 50; ++block) {
        ASSERT_TRUE(p->Process(&host.data));
        p->ClearEvents();
        p->DoIdleWork();
    }
    EXPECT_TRUE(host.AllSilent());
    EXPECT_TRUE(p->Terminate());
    EXPECT_EQ(callback.calls, 0);
}

// Only GetProcessorFactory may be visible to the dynamic linker: every other
// symbol of the library is local.
TEST(LibraryExports, OnlyTheFactoryFunctionIsExported) {
    std::ifstream file(TZ_PROCESSOR_LIBRARY, std::ios::binary);
    ASSERT_TRUE(file);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    // The headers are copied out of the byte image, not read through a cast pointer, because the
    // image promises no alignment for them.
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    // The section table must lie inside the file before it is copied; the cast to size_t keeps the
    // product in 64 bits.
    ASSERT_LE(header.e_shoff + size_t(header.e_shnum) * sizeof(Elf64_Shdr), image.size());

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    std::set<std::string> exported;
    bool foundDynsym = false;
    for (const auto& s : sections) {
        // The dynamic symbol table is the one the dynamic linker searches; the full table, where
        // present, also lists local names and would spoil the comparison.
        if (s.sh_type != SHT_DYNSYM)
            continue;
        foundDynsym = true;
        // For a symbol table, sh_link is the index of the section that holds its names.
        ASSERT_LT(s.sh_link, sections.size());
        const Elf64_Shdr& strings = sections[s.sh_link];
        ASSERT_LE(s.sh_offset + s.sh_size, image.size());
        ASSERT_LE(strings.sh_offset + strings.sh_size, image.size());
        for (size_t i = 0; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + s.sh_offset + i * sizeof(Elf64_Sym), sizeof(sym));
            const int binding = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports from other libraries. Weak symbols count as exported
            // too, since the dynamic linker can bind to them; C++ inline functions and templates
            // often end up as such.
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            ASSERT_LT(sym.st_name, strings.sh_size);
            exported.insert(std::string(image.data() + strings.sh_offset + sym.st_name));
        }
    }
    // Tells a file without a dynamic symbol table from one that has the table but exports nothing.
    ASSERT_TRUE(foundDynsym);
    // Comparing whole sets catches a missing factory function as well as an extra export, and a
    // failure prints the names.
    EXPECT_EQ(exported, std::set<std::string>{"GetProcessorFactory"});
}

}  // namespace
