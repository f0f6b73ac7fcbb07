// The wrapper's state chunks and editor view over the fixture plug-in: the
// chunk list, the product chunk's layout and its round trip, chunks that must
// be refused, and the editor opened in a recording view container.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <fstream>
#include <random>

#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "aaxwrapper/src/AAXWrapper_GUI.h"
#include "aaxwrapper/src/vst3/CPlugFrame.h"
#include "tests/aaxwrapper/FixtureTree.h"
#include "tests/aaxwrapper/RecordingViewContainer.h"

namespace Quillon::test {
namespace {

// Id of the chunk that carries the parameter values, first in the chunk list; the product chunk
// carries the plug-in's controller state.
constexpr AAX_CTypeID kElck = AAX_FourCC("elck");

// A whole chunk in memory: header, then data.
class ChunkBuffer {
public:
    // Allocates at least the 56-byte header, so fSize can be written even for a tiny size, plus
    // one spare byte: 1060 gives 1061 bytes, 0 gives 57. The rest is zero.
    explicit ChunkBuffer(int32_t size) : bytes_(size_t(std::max(size, 56)) + 1, 0) { Chunk()->fSize = size; }
    // Keeps fSize as it stands in the first four bytes, even where it disagrees with the real
    // length; the refusal tests depend on that. A spare byte is added here too, so a copy taken
    // from Bytes() has to drop its own first.
    explicit ChunkBuffer(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) { bytes_.push_back(0); }
    // Points into the vector's storage, so the pointer must not be kept across anything that makes
    // the vector grow.
    AAX_SPlugInChunk* Chunk() { return reinterpret_cast<AAX_SPlugInChunk*>(bytes_.data()); }
    std::vector<unsigned char>& Bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// Multiplying by the odd 7 visits all 256 byte values before repeating (3, 10, 17, then 255 at
// index 36 and 6 at index 37), so lost or shifted bytes show up in a comparison.
std::vector<char> Pattern(size_t n) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 7 + 3) & 0xFF);
    return bytes;
}

// Saves in the order a host would: ask for the size, make the room, then fetch. The checks are
// EXPECT because ASSERT returns without a value and cannot be used in a function that returns one.
ChunkBuffer Save(AAXWrapper_Parameters& effect, AAX_CTypeID id) {
    uint32_t size = 0;
    EXPECT_EQ(effect.GetChunkSize(id, &size), AAX_SUCCESS);
    ChunkBuffer chunk{int32_t(size)};
    EXPECT_EQ(effect.GetChunk(id, chunk.Chunk()), AAX_SUCCESS);
    return chunk;
}

// Counts whole lines that are equal, so the expected text must include the call's arguments as
// journalled.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(StateChunks, TheListHoldsTheParametersAndTheProductChunk) {
    FixtureTree t(FixtureWithParameters(2));
    AAXWrapper_Parameters& effect = t.Create();
    int32_t count = 0;
    EXPECT_EQ(effect.GetNumberOfChunks(&count), AAX_SUCCESS);
    EXPECT_EQ(count, 2);
    struct Case {
        int32_t index;
        AAX_Result result;
        AAX_CTypeID id;
    };
    for (const Case c : {Case{0, AAX_SUCCESS, kElck}, Case{1, AAX_SUCCESS, cWrapper_ProductID},
                         Case{2, AAX_ERROR_INVALID_CHUNK_INDEX, 0}, Case{-1, AAX_ERROR_INVALID_CHUNK_INDEX, 0}}) {
        // A nonzero start value shows that a bad index does not leave the id untouched but sets it
        // to 0. Index 2 is the first one past the two chunks.
        AAX_CTypeID id = 12345;
        EXPECT_EQ(effect.GetChunkIDFromIndex(c.index, &id), c.result) << c.index;
        EXPECT_EQ(id, c.id) << c.index;
    }
}

TEST(StateChunks, TheControllerStateTravelsBehindItsLengthAndComesBackExactly) {
    FixtureConfig config = FixtureWithParameters(2);
    config.controllerState = Pattern(1000);
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    // Drops the calls made while the effect was created, so the getState count below covers only
    // the size query and the fetch.
    t.state->ClearJournal();
    uint32_t size = 0;
    ASSERT_EQ(effect.GetChunkSize(cWrapper_ProductID, &size), AAX_SUCCESS);
    // 56 bytes of header, 4 for the length and 1000 of state make 1060.
    EXPECT_EQ(size, 1060u);
    ChunkBuffer chunk{int32_t(size)};
    ASSERT_EQ(effect.GetChunk(cWrapper_ProductID, chunk.Chunk()), AAX_SUCCESS);
    EXPECT_EQ(chunk.Chunk()->fSize, 1060);
    // The size query serialised the state; the chunk got exactly those bytes.
    EXPECT_EQ(Count(t.state->Journal(), "controller.getState"), 1u);
    uint32_t length = 0;
    std::memcpy(&length, chunk.Chunk()->fData, 4);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(std::memcmp(chunk.Chunk()->fData + 4, config.controllerState.data(), 1000), 0);

    ASSERT_EQ(effect.SetChunk(cWrapper_ProductID, chunk.Chunk()), AAX_SUCCESS);
    EXPECT_EQ(t.state->ReceivedControllerState(), config.controllerState);
    // Were the flag left set after a load, the process procedure would go on skipping this
    // instance.
    EXPECT_FALSE(effect.IsStateLoading());
}

// The state needs 1060 bytes but the chunk offers 500. The whole buffer is compared before and
// after, header and spare byte included, so even a partial write ahead of the failure is caught.
TEST(StateChunks, AChunkSmallerThanTheStateIsNotWrittenPastItsEnd) {
    FixtureConfig config = FixtureWithParameters(2);
    config.controllerState = Pattern(1000);
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    uint32_t size = 0;
    ASSERT_EQ(effect.GetChunkSize(cWrapper_ProductID, &size), AAX_SUCCESS);
    // The host made less room than it was told: nothing is written, a failure.
    ChunkBuffer chunk{500};
    std::vector<unsigned char> before = chunk.Bytes();
    EXPECT_NE(effect.GetChunk(cWrapper_ProductID, chunk.Chunk()), AAX_SUCCESS);
    EXPECT_EQ(chunk.Bytes(), before);
    // A later save serialises afresh and fits.
    ChunkBuffer again = Save(effect, cWrapper_ProductID);
    EXPECT_EQ(again.Chunk()->fSize, 1060);
}

// The adapter exists here but its controller refused to initialise, so there is no state to save.
// The size is still 60, the header and a length field, and both saving and loading succeed.
TEST(StateChunks, WithoutControllerOrPlugInTheProductChunkIsEmpty) {
    FixtureConfig config = FixtureWithParameters(2);
    config.refuseControllerInitialize = true;
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    ASSERT_NE(effect.GetFakeHost(), nullptr);
    uint32_t size = 0;
    ASSERT_EQ(effect.GetChunkSize(cWrapper_ProductID, &size), AAX_SUCCESS);
    EXPECT_EQ(size, 60u);
    ChunkBuffer chunk{60};
    // The buffer is zero apart from fSize and the fetch leaves it so; its length field therefore
    // reads 0, which the load below accepts as an empty state.
    std::vector<unsigned char> before = chunk.Bytes();
    EXPECT_EQ(effect.GetChunk(cWrapper_ProductID, chunk.Chunk()), AAX_SUCCESS);
    EXPECT_EQ(chunk.Bytes(), before);
    EXPECT_EQ(effect.SetChunk(cWrapper_ProductID, chunk.Chunk()), AAX_SUCCESS);
}

TEST(StateChunks, AfterAParameterChunkTheInstanceProcessesAgain) {
    FixtureTree t(FixtureWithParameters(2));
    AAXWrapper_Parameters& effect = t.Create();
    ASSERT_EQ(effect.SetParameterNormalizedValue("0", 0.75), AAX_SUCCESS);
    ChunkBuffer saved = Save(effect, kElck);
    // Moving the parameter away from the saved 0.75 makes the restored value proof that the chunk
    // was applied.
    ASSERT_EQ(effect.SetParameterNormalizedValue("0", 0.25), AAX_SUCCESS);
    ASSERT_EQ(effect.SetChunk(kElck, saved.Chunk()), AAX_SUCCESS);
    double value = 0.0;
    effect.GetParameterNormalizedValue("0", &value);
    EXPECT_EQ(value, 0.75);
    EXPECT_FALSE(effect.IsStateLoading());
    // Forgets earlier blocks, so the ones found below can only come from the cycle that follows
    // the load.
    t.state->ClearBlocks();
    Cycle cycle(&effect);
    RunCycle({&cycle});
    EXPECT_FALSE(t.state->Blocks().empty()) << "the state-loading flag was cleared";
}

// Each refused chunk must leave three things as they were: the state the plug-in last received,
// parameter "0" at 0.75, and the state-loading flag, which must be clear. The cases share one
// effect, so damage from one would show in the later ones too.
TEST(StateChunks, BadChunksAreRefusedAndChangeNothing) {
    FixtureConfig config = FixtureWithParameters(2);
    config.controllerState = Pattern(100);
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    ASSERT_EQ(effect.SetParameterNormalizedValue("0", 0.75), AAX_SUCCESS);
    ChunkBuffer good = Save(effect, cWrapper_ProductID);
    ChunkBuffer goodElck = Save(effect, kElck);
    testing::internal::CaptureStdout();

    struct Case {
        const char* name;
        AAX_CTypeID id;
        std::vector<unsigned char> bytes;  // the whole chunk; fSize as written in it
    };
    std::vector<Case> cases;
    {
        std::vector<unsigned char> b = good.Bytes();
        b.pop_back();
        // The saved state has 100 bytes in a chunk of 160. A length of 101 would end at 56 + 4 +
        // 101 = 161, just one byte too far.
        const uint32_t tooLong = 101;
        std::memcpy(b.data() + 56, &tooLong, 4);
        cases.push_back({"length one past the chunk", cWrapper_ProductID, b});
        // Added to 60 in 32 bits this wraps round to 44, which looks as if it fits in 160 bytes;
        // the length check must not be fooled by the overflow.
        const uint32_t huge = 0xFFFFFFF0u;
        std::memcpy(b.data() + 56, &huge, 4);
        cases.push_back({"huge length", cWrapper_ProductID, b});
    }
    // Sizes 0, 7 and so on up to 56, where the header fits but the length field does not. The
    // buffer really has 64 bytes and a zero length, so only fSize gives a reason to refuse.
    for (int32_t size = 0; size < 60; size += 7) {
        std::vector<unsigned char> b(64, 0);
        std::memcpy(b.data(), &size, 4);
        const uint32_t zero = 0;
        std::memcpy(b.data() + 56, &zero, 4);
        cases.push_back({"fSize below 60", cWrapper_ProductID, b});
    }
    {
        std::vector<unsigned char> b = goodElck.Bytes();
        b.pop_back();
        // Only the claimed size shrinks, by three bytes; the data stays complete in memory, so the
        // refusal has to go by fSize.
        const int32_t cut = int32_t(b.size()) - 3;
        std::memcpy(b.data(), &cut, 4);
        cases.push_back({"truncated elck", kElck, b});
    }
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(64);
    for (int i = 0; i < 4; ++i) {
        std::vector<unsigned char> b(size_t(60 + rng() % 200));
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        const int32_t size = int32_t(b.size());
        std::memcpy(b.data(), &size, 4);
        // These lengths stay positive even when read as signed, yet lie far beyond a chunk of at
        // most 259 bytes, so a test for negative values alone would not stop them.
        const uint32_t length = 0x7FFFFFFFu - uint32_t(rng() % 1000);
        std::memcpy(b.data() + 56, &length, 4);
        cases.push_back({"random bytes", cWrapper_ProductID, b});
    }

    const std::vector<char> stateBefore = t.state->ReceivedControllerState();
    for (Case& c : cases) {
        ChunkBuffer chunk(c.bytes);
        EXPECT_NE(effect.SetChunk(c.id, chunk.Chunk()), AAX_SUCCESS) << c.name;
        EXPECT_EQ(t.state->ReceivedControllerState(), stateBefore) << c.name;
        double value = 0.0;
        effect.GetParameterNormalizedValue("0", &value);
        EXPECT_EQ(value, 0.75) << c.name;
        EXPECT_FALSE(effect.IsStateLoading()) << c.name;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    // The good chunk still applies afterwards.
    EXPECT_EQ(effect.SetChunk(cWrapper_ProductID, good.Chunk()), AAX_SUCCESS);
    EXPECT_EQ(t.state->ReceivedControllerState(), config.controllerState);
}

// Random chunks of 56 to 215 bytes go to both loaders. Either result is allowed, but an accepted
// product chunk must have a length that fits in its claimed size, and the loading flag must be
// clear after every round.
TEST(StateChunks, FuzzedChunksNeverReadPastTheirSize) {
    FixtureConfig config = FixtureWithParameters(2);
    config.controllerState = Pattern(40);
    FixtureTree t(config);
    AAXWrapper_Parameters& effect = t.Create();
    testing::internal::CaptureStdout();
    std::mt19937 rng(1064);
    for (int i = 0; i < 3000; ++i) {
        const size_t n = size_t(56 + rng() % 160);
        std::vector<unsigned char> b(n);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        // The chunk claims the bytes it really has, or fewer.
        const int32_t size = int32_t(rng() % (n + 1));
        std::memcpy(b.data(), &size, 4);
        // A random 32-bit length would almost never fit, so every second round with room for the
        // field gets one below 200. That lets some chunks through to the accepting path.
        if (i % 2 == 0 && n >= 60) {
            const uint32_t length = uint32_t(rng() % 200);
            std::memcpy(b.data() + 56, &length, 4);
        }
        ChunkBuffer chunk(b);
        // One round in three goes to the parameter chunk. As the length is patched on every second
        // round, both ids meet patched and unpatched data.
        const AAX_CTypeID id = i % 3 == 0 ? kElck : cWrapper_ProductID;
        const AAX_Result r = effect.SetChunk(id, chunk.Chunk());
        if (id == cWrapper_ProductID && r == AAX_SUCCESS) {
            uint32_t length = 0;
            std::memcpy(&length, b.data() + 56, 4);
            // The sum is taken in 64 bits so that a huge length cannot wrap and pass. Reading b is
            // still right because the buffer was given a copy.
            EXPECT_LE(int64_t(length) + 60, int64_t(size));
        }
        EXPECT_FALSE(effect.IsStateLoading());
    }
    testing::internal::GetCapturedStdout();
}

TEST(EditorView, ShowsThePlugInsEditorAndFollowsItsSize) {
    FixtureTree t(FixtureWithParameters(2));
    AAXWrapper_Parameters& effect = t.Create();
    std::unique_ptr<AAX_IEffectGUI> gui(CWrapperGUI::Create());
    ASSERT_EQ(gui->Initialize(&effect), AAX_SUCCESS);
    RecordingViewContainer container;
    t.state->ClearJournal();
    ASSERT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    const auto journal = t.state->Journal();
    EXPECT_EQ(Count(journal, "controller.createView editor"), 1u);
    EXPECT_EQ(Count(journal, "view.attached parent (none)"), 1u) << "type 0: no platform type text";
    EXPECT_EQ(Count(journal, "view.setFrame frame"), 1u);

    AAX_Point size{-1.0f, -1.0f};
    EXPECT_EQ(gui->GetViewSize(&size), AAX_SUCCESS);
    EXPECT_EQ(size.horz, 800.0f);
    EXPECT_EQ(size.vert, 600.0f);
    EXPECT_EQ(gui->TimerWakeup(), AAX_SUCCESS);

    // Closing releases the view; opening again makes a new one.
    const int32_t liveWithView = t.state->liveObjects.load();
    ASSERT_EQ(gui->SetViewContainer(nullptr), AAX_SUCCESS);
    EXPECT_EQ(t.state->liveObjects.load(), liveWithView - 1);
    EXPECT_EQ(Count(t.state->Journal(), "view.removed"), 1u);
    EXPECT_EQ(Count(t.state->Journal(), "view.destroyed"), 1u);
    ASSERT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    EXPECT_EQ(Count(t.state->Journal(), "controller.createView editor"), 2u);
    EXPECT_EQ(t.state->liveObjects.load(), liveWithView);
    // Uninitialize with the view still open has to close it as well, hence the second destroyed
    // view.
    gui->Uninitialize();
    EXPECT_EQ(Count(t.state->Journal(), "view.destroyed"), 2u);
}

// A view the plug-in still holds when the editor closes is a failed check,
// which throws with logging on: it is logged, and neither closing the editor
// nor deleting the instance with its editor open lets it reach the host.
TEST(EditorView, AViewThePlugInStillHoldsIsLoggedAndNeverThrownAtTheHost) {
    const std::string conf = ::testing::TempDir() + "/tz_editor_view_log.conf";
    std::ofstream(conf) << "LogInRelease 1\nDebugAllFlag 1\nLogOutputColors 0\n";
    // The log is a process-wide singleton, so this setting would reach later tests too; the
    // instance is destroyed at the end for that reason.
    CLog::GetInstance()->ReadConf(conf, false, true);
    testing::internal::CaptureStdout();
    FixtureConfig config = FixtureWithParameters(2);
    config.viewKeptByPlugIn = true;
    {
        FixtureTree t(config);
        AAXWrapper_Parameters& effect = t.Create();
        std::unique_ptr<AAX_IEffectGUI> gui(CWrapperGUI::Create());
        ASSERT_EQ(gui->Initialize(&effect), AAX_SUCCESS);
        RecordingViewContainer container;
        ASSERT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
        EXPECT_NO_THROW(gui->SetViewContainer(nullptr));
        gui.reset();
        // Deleted with the editor open: the plug-in's shutdown closes it.
        effect.GetFakeHost()->CreateGUI(&container);
        t.effect.reset();
        // The test gives back the references the plug-in kept, one for each view opened; only then
        // can the live object count reach zero.
        for (Steinberg::IPlugView* view : t.state->keptViews)
            view->release();
        t.state->keptViews.clear();
        EXPECT_EQ(t.state->liveObjects.load(), 0) << "every view given back";
    }
    const std::string text = testing::internal::GetCapturedStdout();
    CSingleton<CLog>::DestroyInstance();
    std::remove(conf.c_str());
    size_t reports = 0;
    for (size_t at = text.find("assert fail  => ret == 0"); at != std::string::npos;
         at = text.find("assert fail  => ret == 0", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u) << "closing, then deleting with the editor open\n" << text;
}

TEST(EditorView, ThePlugFrameResizesTheContainer) {
    RecordingViewContainer container;
    // The frame is reference counted and starts with one reference. The successful query adds a
    // second and the refused one adds none, so the two releases return 1 and then 0.
    auto* frame = new CPlugFrame(&container);
    Steinberg::ViewRect rect{0, 0, 1024, 700};
    EXPECT_EQ(frame->resizeView(nullptr, &rect), Steinberg::kResultOk);
    ASSERT_EQ(container.sizes.size(), 1u);
    // The rectangle's right and bottom edges, measured from 0, become the width and height: 1024
    // horizontally and 700 vertically.
    EXPECT_EQ(container.sizes[0].vert, 700.0f);
    EXPECT_EQ(container.sizes[0].horz, 1024.0f);
    void* obj = nullptr;
    EXPECT_EQ(frame->queryInterface(Steinberg::IPlugFrame::iid.data(), &obj), Steinberg::kResultOk);
    EXPECT_EQ(obj, static_cast<Steinberg::IPlugFrame*>(frame));
    EXPECT_EQ(frame->queryInterface(Steinberg::IPlugView::iid.data(), &obj), Steinberg::kNoInterface);
    // The pointer still held the frame from the query before, so null here shows that a refused
    // query clears it.
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(frame->release(), 1u);
    EXPECT_EQ(frame->release(), 0u);
}

// No plug-in bundle is laid in the tree, so the instance has no adapter. The editor's calls must
// still report success, and the container must never be asked to resize.
TEST(EditorView, WithoutPlugInEveryHookOnlyLogs) {
    PlugInTree tree;
    RecordingController controller;
    AAXWrapper_InstanceSetup setup;
    setup.resources = &tree.TheResources();
    setup.extension = "vst3";
    std::unique_ptr<AAXWrapper_Parameters> effect(AAXWrapper_Parameters::CreateWith(setup));
    effect->Initialize(&controller);
    ASSERT_EQ(effect->GetFakeHost(), nullptr);
    std::unique_ptr<AAX_IEffectGUI> gui(CWrapperGUI::Create());
    ASSERT_EQ(gui->Initialize(effect.get()), AAX_SUCCESS);
    RecordingViewContainer container;
    EXPECT_EQ(gui->SetViewContainer(&container), AAX_SUCCESS);
    // Two different start values reveal both a write and a swap. The first belongs to vert, as the
    // checks below show.
    AAX_Point size{-1.0f, -2.0f};
    EXPECT_EQ(gui->GetViewSize(&size), AAX_SUCCESS);
    EXPECT_EQ(size.vert, -1.0f);
    EXPECT_EQ(size.horz, -2.0f);
    EXPECT_EQ(gui->TimerWakeup(), AAX_SUCCESS);
    EXPECT_EQ(gui->SetViewContainer(nullptr), AAX_SUCCESS);
    EXPECT_TRUE(container.sizes.empty());
    // And the product chunk: 60 bytes, nothing written.
    uint32_t chunkSize = 0;
    EXPECT_EQ(effect->GetChunkSize(cWrapper_ProductID, &chunkSize), AAX_SUCCESS);
    EXPECT_EQ(chunkSize, 60u);
}

}  // namespace Quillon::test
