// The project's VST3 layer on its own: parameter changes and their transfers,
// the event list, the memory stream, text conversion, messages and attribute
// lists, the factory helper and the timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Factory.h"
#include "aaxwrapper/interfaces/vst3/VST3HostHelpers.h"
#include "aaxwrapper/interfaces/vst3/VST3ParameterChanges.h"
#include "aaxwrapper/interfaces/vst3/VST3Stream.h"
#include "aaxwrapper/interfaces/vst3/VST3String.h"
#include "aaxwrapper/interfaces/vst3/VST3Timer.h"
#include "tests/support/WaitUntil.h"

namespace Quillon::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// These tests drive each helper of the VST3 layer directly, without a plug-in. Parameter changes
// travel from a ParameterChangeTransfer, a ring of fixed size, into the queues of a
// ParameterChanges and back, and are read out as Point lists so that offset, value and order are
// compared in one step. Parameter and event containers have a fixed room, so several tests fill
// one to its limit and check that the next add is refused. Only the timer test depends on real
// time.
struct Point {
    int32 offset;
    ParamValue value;
    bool operator==(const Point& o) const { return offset == o.offset && value == o.value; }
};

// Reads the queue by index from first to last, so the result shows the order the queue keeps, not
// the order in which points were added.
std::vector<Point> PointsOf(IParamValueQueue* q) {
    std::vector<Point> points;
    for (int32 i = 0; i < q->getPointCount(); ++i) {
        Point p{};
        EXPECT_EQ(q->getPoint(i, p.offset, p.value), kResultOk);
        points.push_back(p);
    }
    return points;
}

TEST(VST3ParameterChanges, OneQueuePerIdKeptInOffsetOrder) {
    ParameterChanges changes(4);
    int32 index = -1;
    IParamValueQueue* a = changes.addParameterData(1000, index);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(index, 0);
    IParamValueQueue* b = changes.addParameterData(7, index);
    EXPECT_EQ(index, 1);
    // Asking for a known id returns the existing queue and its position instead of using up
    // another one.
    EXPECT_EQ(changes.addParameterData(1000, index), a);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(changes.getParameterCount(), 2);
    EXPECT_EQ(changes.getParameterData(1), b);
    EXPECT_EQ(changes.getParameterData(2), nullptr);

    // Appended, an earlier offset inserted before, an equal offset after its twin.
    int32 at = -1;
    a->addPoint(10, 0.1, at);
    EXPECT_EQ(at, 0);
    a->addPoint(30, 0.3, at);
    EXPECT_EQ(at, 1);
    a->addPoint(20, 0.2, at);
    EXPECT_EQ(at, 1);
    a->addPoint(0, 0.0, at);
    EXPECT_EQ(at, 0);
    // The queue holds offsets 0, 10, 20, 30 at this point; the new 20 goes behind the one at
    // position 2 and so lands at 3.
    a->addPoint(20, 0.25, at);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(PointsOf(a), (std::vector<Point>{{0, 0.0}, {10, 0.1}, {20, 0.2}, {20, 0.25}, {30, 0.3}}));
    // Out of order reads too.
    int32 offset = 0;
    ParamValue value = 0.0;
    EXPECT_EQ(a->getPoint(2, offset, value), kResultOk);
    EXPECT_EQ(offset, 20);
    EXPECT_EQ(a->getPoint(1, offset, value), kResultOk);
    EXPECT_EQ(value, 0.1);
    // Five points have positions 0 to 4, so 5 is the first position past the end.
    EXPECT_EQ(a->getPoint(5, offset, value), kResultFalse);
    EXPECT_EQ(a->getPoint(-1, offset, value), kResultFalse);
    EXPECT_EQ(b->getPointCount(), 0);
}

TEST(VST3ParameterChanges, ClearingEmptiesAndTheRoomIsKept) {
    ParameterChanges changes(3);
    int32 index = 0;
    for (ParamID id : {5u, 6u, 7u})
        changes.addParameterData(id, index)->addPoint(0, 1.0, index);
    EXPECT_EQ(changes.addParameterData(8, index), nullptr);  // three queues, all in use
    // A refused add also sets the index to -1, so an old position is not mistaken for a new one.
    EXPECT_EQ(index, -1);
    changes.clearQueue();
    EXPECT_EQ(changes.getParameterCount(), 0);
    // Id 8 takes the first position, which id 5 had before clearing, and must not show the point
    // of id 5.
    IParamValueQueue* q = changes.addParameterData(8, index);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->getParameterId(), 8u);
    EXPECT_EQ(q->getPointCount(), 0);
    IParamValueQueue* five = changes.addParameterData(5, index);
    // Id 5 comes back as the second queue; a lookup entry left over from before clearing would
    // have given 0.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(five->getPointCount(), 0);
}

TEST(VST3ParameterChanges, PointPoolHoldsTwicePerParameterPlusTheExtra) {
    ParameterChanges changes(2);
    int32 index = 0;
    IParamValueQueue* q = changes.addParameterData(1, index);
    // The 2 parameters give 4 points plus the extra ones. The points form one pool, so a single
    // queue may use them all.
    const int32 room = 2 * 2 + ParameterChanges::kExtraPoints;
    for (int32 i = 0; i < room; ++i)
        ASSERT_EQ(q->addPoint(i, 0.5, index), kResultOk);
    EXPECT_EQ(q->addPoint(room, 0.5, index), kResultFalse);
    EXPECT_EQ(q->getPointCount(), room);
    // Built without a parameter count, it has no queues to hand out.
    ParameterChanges none;
    EXPECT_EQ(none.addParameterData(1, index), nullptr);
}

TEST(VST3ParameterChanges, ManyIdsEachFindTheirQueue) {
    constexpr int32 kCount = 20206;
    ParameterChanges changes(kCount);
    int32 index = 0;
    // The factor spreads the ids far apart while keeping them distinct; the largest, 20205 * 7919,
    // is about 160 million and still fits an int32.
    for (int32 i = 0; i < kCount; ++i)
        changes.addParameterData(ParamID(i * 7919), index)->addPoint(0, double(i), index);
    // Each id is looked up again in reverse. All queues are in use, so the call can only succeed
    // by finding the old one, whose index must be its creation order.
    for (int32 i = kCount - 1; i >= 0; --i) {
        IParamValueQueue* q = changes.addParameterData(ParamID(i * 7919), index);
        ASSERT_EQ(index, i);
        ASSERT_EQ(q->getPointCount(), 1);
    }
    EXPECT_EQ(changes.getParameterCount(), kCount);
}

TEST(VST3ParameterChangeTransfer, TwiceTheParametersWithOneSlotFree) {
    ParameterChangeTransfer transfer(300);
    EXPECT_EQ(transfer.getSize(), 600);
    // 300 parameters give 600 slots, and the ring holds 599 changes because one slot stays free.
    for (int32 i = 0; i < 599; ++i)
        ASSERT_TRUE(transfer.addChange(ParamID(i % 300), i / 1000.0, i % 7));
    EXPECT_EQ(transfer.getPendingCount(), 599);
    // The refused change is lost to the ring and only shows up in the dropped count.
    EXPECT_FALSE(transfer.addChange(1, 1.0, 0));
    EXPECT_EQ(transfer.getDroppedCount(), 1u);

    ParamID id = 0;
    ParamValue value = 0.0;
    int32 offset = 0;
    // The oldest change comes out first: the one added with i = 0, so id 0 and value 0.0.
    ASSERT_TRUE(transfer.getNextChange(id, value, offset));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(transfer.addChange(299, 0.9, 3));  // one slot freed
    transfer.removeChanges();
    EXPECT_EQ(transfer.getPendingCount(), 0);
    EXPECT_FALSE(transfer.getNextChange(id, value, offset));

    // With no parameters there are no slots at all, and adding is refused.
    ParameterChangeTransfer empty(0);
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_FALSE(empty.addChange(0, 0.5, 0));
}

TEST(VST3ParameterChangeTransfer, MovesIntoQueuesAndBackInOrder) {
    ParameterChangeTransfer toAudio(4), toMain(4);
    ParameterChanges changes(4);
    toAudio.addChange(2, 0.2, 5);
    toAudio.addChange(3, 0.3, 0);
    toAudio.addChange(2, 0.4, 1);
    toAudio.addChange(9, 0.9, 0);
    // Queues appear in the order their ids first arrive: 2, 3, 9. Inside the queue of id 2 the
    // points are sorted by offset, so the later change at 1 comes before the one at 5.
    toAudio.transferChangesTo(changes);
    EXPECT_EQ(toAudio.getPendingCount(), 0);
    ASSERT_EQ(changes.getParameterCount(), 3);
    EXPECT_EQ(PointsOf(changes.getParameterData(0)), (std::vector<Point>{{1, 0.4}, {5, 0.2}}));

    // The way back goes queue by queue, so both points of id 2 come out together although id 3 was
    // added between them.
    toMain.transferChangesFrom(changes);
    std::vector<std::pair<ParamID, Point>> received;
    ParamID id = 0;
    Point p{};
    while (toMain.getNextChange(id, p.value, p.offset))
        received.push_back({id, p});
    const std::vector<std::pair<ParamID, Point>> expected{{2, {1, 0.4}}, {2, {5, 0.2}}, {3, {0, 0.3}}, {9, {0, 0.9}}};
    EXPECT_EQ(received, expected);
}

TEST(VST3ParameterChangeTransfer, ChangesWithoutRoomWaitForTheNextBlock) {
    // One parameter: a pool of 2 + kExtraPoints points, a ring of 2 slots.
    ParameterChanges changes(1);
    int32 index = 0;
    IParamValueQueue* q = changes.addParameterData(4, index);
    // One queue uses up the whole point pool; the loop ends at the first refused point.
    while (q->addPoint(0, 0.0, index) == kResultOk) {
    }
    ParameterChangeTransfer transfer(1);
    ASSERT_TRUE(transfer.addChange(4, 0.7, 0));
    transfer.transferChangesTo(changes);
    // The change that found no point stays in the ring for a later call and is not counted as
    // dropped.
    EXPECT_EQ(transfer.getPendingCount(), 1);
    // Clearing gives the points back, so the second transfer succeeds.
    changes.clearQueue();
    transfer.transferChangesTo(changes);
    EXPECT_EQ(transfer.getPendingCount(), 0);
    EXPECT_EQ(changes.getParameterCount(), 1);
    EXPECT_EQ(transfer.getDroppedCount(), 0u);
}

TEST(VST3EventList, HoldsItsSizeAndRefusesMore) {
    EventList list;
    EXPECT_EQ(list.getMaxSize(), 2048);
    Event e;
    e.type = Event::kNoteOnEvent;
    for (int32 i = 0; i < 2048; ++i) {
        e.sampleOffset = i;
        ASSERT_EQ(list.addEvent(e), kResultOk);
    }
    EXPECT_EQ(list.addEvent(e), kResultFalse);
    Event got;
    // 2047 is the last valid position of 2048 events.
    ASSERT_EQ(list.getEvent(2047, got), kResultOk);
    EXPECT_EQ(got.sampleOffset, 2047);
    EXPECT_NE(list.getEvent(2048, got), kResultOk);
    list.clear();
    EXPECT_EQ(list.getEventCount(), 0);
}

TEST(VST3MemoryStream, WritesReadsAndSeeks) {
    IPtr<MemoryStream> stream(new MemoryStream(), true);
    int32 n = 0;
    EXPECT_EQ(stream->write("abcdef", 6, &n), kResultOk);
    EXPECT_EQ(n, 6);
    int64 pos = -1;
    stream->tell(&pos);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(stream->seek(2, IBStream::kIBSeekSet, &pos), kResultOk);
    char buffer[8] = {};
    stream->read(buffer, 8, &n);
    // Eight bytes are asked for, but only four remain after position 2; a short read still
    // succeeds and reports the real count.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    stream->read(buffer, 8, &n);
    EXPECT_EQ(n, 0);
    // A position before the start is refused.
    EXPECT_EQ(stream->seek(-1, IBStream::kIBSeekSet, &pos), kResultFalse);
    // Two back from the end of 6 bytes is 4, so the write below replaces "ef" and makes the stream
    // one byte longer, 7 in all.
    stream->seek(-2, IBStream::kIBSeekEnd, &pos);
    EXPECT_EQ(pos, 4);
    stream->write("XYZ", 3, &n);
    EXPECT_EQ(std::string(stream->getData(), size_t(stream->getSize())), "abcdXYZ");

    IPtr<IBStream> asStream = QueryInterface<IBStream>(stream.get());
    EXPECT_TRUE(asStream);
    // The stream does not implement IMessage, so the query gives an empty pointer.
    EXPECT_FALSE(QueryInterface<IMessage>(stream.get()));
}

TEST(VST3String, Utf16ToUtf8AndBack) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {u"Quillon AAX Wrapper", "Quillon AAX Wrapper"},
        {u"Cutoff \u00c4 \u20ac", "Cutoff \xc3\x84 \xe2\x82\xac"},
        {u"\U0001F3B9 keys", "\xf0\x9f\x8e\xb9 keys"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToUtf8(c.utf16.c_str()), c.utf8);
        EXPECT_EQ(ToUtf16(c.utf8), c.utf16);
    }
    // A high half followed by a letter and a low half on its own: each becomes U+FFFD, which is ef
    // bf bd in UTF-8.
    const char16 unpaired[] = {u'a', char16(0xd800), u'b', char16(0xdc00), 0};
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(ToUtf8(unpaired), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(ToUtf16("a\xff" "b\xe2\x82"), u"a\ufffdb\ufffd\ufffd");  // each stray byte
    EXPECT_EQ(ToUtf8(u"abcdef", 3), "abc");

    // Cut to the room, never between the halves of a pair.
    String128 small = {};
    // The key sign needs two units. After "ab" and the terminator only one of the four is left, so
    // it is left out whole and 2 is returned.
    EXPECT_EQ(FromUtf8("ab\xf0\x9f\x8e\xb9", small, 4), 2);
    EXPECT_EQ(std::u16string(small), u"ab");
}

TEST(VST3HostMessage, AttributesByNameAndType) {
    IPtr<HostMessage> message(new HostMessage(), true);
    EXPECT_EQ(message->getMessageID(), nullptr);
    message->setMessageID("Levels");
    EXPECT_STREQ(message->getMessageID(), "Levels");
    IAttributeList* a = message->getAttributes();
    ASSERT_NE(a, nullptr);
    a->setInt("count", 42);
    a->setFloat("gain", 0.5);
    a->setString("name", u"Pad");
    const char blob[] = {1, 2, 3};
    a->setBinary("blob", blob, 3);
    int64 i = 0;
    double f = 0.0;
    EXPECT_EQ(a->getInt("count", i), kResultOk);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(a->getFloat("gain", f), kResultOk);
    EXPECT_EQ(f, 0.5);
    // The name exists, but the type has to match as well; nothing is converted.
    EXPECT_EQ(a->getFloat("count", f), kResultFalse);  // an integer is no float
    EXPECT_EQ(a->getInt("missing", i), kResultFalse);
    char16 text[3] = {};
    // The room is given in bytes: 6 bytes are three characters, two of text and the terminator.
    EXPECT_EQ(a->getString("name", text, sizeof text), kResultOk);
    EXPECT_EQ(std::u16string(text), u"Pa");  // cut to the room
    const void* data = nullptr;
    uint32 size = 0;
    EXPECT_EQ(a->getBinary("blob", data, size), kResultOk);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(static_cast<const char*>(data)[2], 3);
}

TEST(VST3PluginFactory, ListsClassesAndCreatesWhatItKnows) {
    PFactoryInfo info;
    CopyText(info.vendor, "Quillon");
    IPtr<PluginFactory> factory(new PluginFactory(info), true);
    PClassInfo2 c;
    // The text has sixteen characters, matching the sixteen bytes of a class id.
    FUID::FromText("Q3.TestClass....").toTUID(c.cid);
    CopyText(c.category, kVstAudioEffectClass);
    CopyText(c.version, "2.1");
    // The factory only needs a function that makes an FUnknown, so a memory stream serves as the
    // class.
    factory->registerClass(c, [] { return static_cast<FUnknown*>(new MemoryStream()); });

    EXPECT_EQ(factory->countClasses(), 1);
    PClassInfo plain;
    // The same entry can be read in the shorter form and, below, in the longer one that includes
    // the version.
    ASSERT_EQ(factory->getClassInfo(0, &plain), kResultOk);
    EXPECT_STREQ(plain.category, "Audio Module Class");
    PClassInfo2 second;
    ASSERT_EQ(factory->getClassInfo2(0, &second), kResultOk);
    EXPECT_STREQ(second.version, "2.1");
    EXPECT_NE(factory->getClassInfo(1, &plain), kResultOk);

    void* obj = nullptr;
    ASSERT_EQ(factory->createInstance(c.cid, IBStream::iid.data(), &obj), kResultOk);
    // The created object belongs to the caller, who has to release it.
    static_cast<IBStream*>(obj)->release();
    EXPECT_EQ(factory->createInstance(c.cid, IMessage::iid.data(), &obj), kNoInterface);
    // obj still held the address of the released stream, so the failed call must reset it to null.
    EXPECT_EQ(obj, nullptr);
    // An unknown class gives a different result from a known class that lacks the interface.
    EXPECT_EQ(factory->createInstance(FUID::FromText("Q3.Unknown......").data(), IBStream::iid.data(), &obj),
              kResultFalse);
    EXPECT_TRUE(QueryInterface<IPluginFactory2>(factory.get()));
}

struct CountingCallback : ITimerCallback {
    std::atomic<int> calls{0};
    // Not atomic, so it is read only when no callback can be running: after steps on the test's
    // own thread, or after stop().
    std::thread::id lastThread;
    void onTimer() override {
        lastThread = std::this_thread::get_id();
        ++calls;
    }
};

TEST(VST3Timer, SteppedByHandOrOnItsOwnThread) {
    CountingCallback byHand;
    {
        Timer timer(&byHand, 50, Timer::Drive::kByHand);
        // Waits longer than the 50 ms interval, so a timer that ran by itself would have made a
        // call by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        EXPECT_EQ(byHand.calls.load(), 0);
        timer.step();
        timer.step();
        EXPECT_EQ(byHand.calls.load(), 2);
        EXPECT_EQ(byHand.lastThread, std::this_thread::get_id());
    }

    // Declared before its timer and so destroyed after it; the timer never outlives its callback.
    CountingCallback threaded;
    Timer timer(&threaded, 2);
    EXPECT_TRUE(WaitUntil([&] { return threaded.calls.load() >= 3; }));
    timer.stop();
    const int stopped = threaded.calls.load();
    EXPECT_NE(threaded.lastThread, std::this_thread::get_id());
    // 10 ms is five intervals of 2 ms, enough for a timer that is still running to change the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threaded.calls.load(), stopped);
}

}  // namespace
}  // namespace Quillon::test
