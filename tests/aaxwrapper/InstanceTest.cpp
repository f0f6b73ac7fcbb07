// Instances of the bundle's effect run by the stand-in host: creation through
// procedure 0, the context the process procedure receives, the master bypass
// packet, chunks, notifications and the view hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "BundleFixture.h"

namespace Quillon::test {
namespace {

using aaxhost::HostInstance;
using aaxhost::InstanceSettings;

// Each test loads and describes its own bundle, so asserts recorded by the host belong to that
// test alone.
class AAXInstance : public ::testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();  // the bundle's console lines
        ASSERT_EQ(bundle_.LoadAndDescribe(host_), AAX_SUCCESS);
        testing::internal::GetCapturedStdout();
        // Make dereferences the effect, so a test must not go on without one.
        ASSERT_NE(host_.Effect(), nullptr);
    }
    // A failed creation is recorded but the instance is still returned, so the result is never
    // null.
    std::unique_ptr<HostInstance> Make(const InstanceSettings& settings = {}) {
        auto instance = std::make_unique<HostInstance>(*host_.Effect(), settings);
        EXPECT_TRUE(instance->Ok()) << instance->Error();
        return instance;
    }
    // Pointer field i of an instance's context.
    static void* Field(HostInstance& instance, int i) { return static_cast<void**>(instance.Context())[i]; }

    // The host is declared after the bundle and so destroyed before the files it was loaded from.
    // Instances are locals of the tests and go before both.
    TempBundle bundle_;
    aaxhost::HostBundle host_;
};

TEST_F(AAXInstance, ContextHoldsTheParametersObjectAndTheCycleValues) {
    InstanceSettings settings;
    settings.sampleRate = 96000.0f;
    settings.maxFrames = 256;
    auto instance = Make(settings);
    // Field 10: the private block holds the address of the effect's object.
    auto* privateData = static_cast<void**>(Field(*instance, 10));
    ASSERT_NE(privateData, nullptr);
    EXPECT_EQ(privateData[0], static_cast<void*>(instance->Effect()));
    // Fields 7 and 9 are registered and zeroed, never used.
    EXPECT_EQ(*static_cast<uint64_t*>(Field(*instance, 7)), 0u);
    EXPECT_EQ(*static_cast<uint64_t*>(Field(*instance, 9)), 0u);

    // 64 frames in an instance made for up to 256: field 8 must give the length of this cycle, not
    // the maximum.
    instance->PrepareCycle(64, nullptr, 0);
    EXPECT_EQ(*static_cast<int32_t*>(Field(*instance, 8)), 64);
    EXPECT_EQ(*static_cast<float*>(Field(*instance, 1)), 96000.0f);
    // Fields 5 and 6 each hold an array of channel pointers, which must be the very buffers the
    // instance hands out.
    EXPECT_EQ(static_cast<float**>(Field(*instance, 5))[1], instance->Input(1));
    EXPECT_EQ(static_cast<float**>(Field(*instance, 6))[0], instance->Output(0));
    // Fields 2 and 4 are the ones described as the local input and the transport node. No packets
    // were passed to this cycle, so the input buffer must be empty.
    auto* in = static_cast<AAX_IMIDINode*>(Field(*instance, 2));
    auto* transport = static_cast<AAX_IMIDINode*>(Field(*instance, 4));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(in->GetNodeBuffer()->mBufferSize, 0u);
    // Starts at 0 so that a transport which writes nothing cannot pass for 120.
    double tempo = 0.0;
    ASSERT_NE(transport->GetTransport(), nullptr);
    transport->GetTransport()->GetCurrentTempo(&tempo);
    EXPECT_EQ(tempo, 120.0);
}

TEST_F(AAXInstance, MasterBypassReachesFieldZeroAtTheNextCycle) {
    auto instance = Make();
    const std::vector<std::string> ids = instance->ParameterIDs();
    // With no plug-in hosted the master bypass is the sole parameter, which is also why id "42" is
    // refused at the end.
    ASSERT_EQ(ids, std::vector<std::string>{"MasterBypassID"});
    // The pointer is taken once and read after each step, so the test also relies on field 0
    // keeping its storage between cycles.
    auto* bypass = static_cast<int32_t*>(Field(*instance, 0));
    instance->PrepareCycle(32, nullptr, 0);
    EXPECT_EQ(*bypass, 0);
    EXPECT_EQ(instance->SetParameter("MasterBypassID", 1.0), AAX_SUCCESS);
    EXPECT_EQ(*bypass, 0);  // not before the cycle
    instance->PrepareCycle(32, nullptr, 0);
    EXPECT_EQ(*bypass, 1);
    EXPECT_EQ(instance->SetParameter("42", 0.5), AAX_ERROR_INVALID_PARAMETER_ID);
}

TEST_F(AAXInstance, CyclesOfSeveralInstancesLeaveOutputsOfInstancesWithoutPlugInUntouched) {
    // The instances are held by pointer, so the raw pointers in the second vector stay valid while
    // this one grows.
    std::vector<std::unique_ptr<HostInstance>> instances;
    std::vector<HostInstance*> order;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(Make());
        order.push_back(instances.back().get());
    }
    // A note-on for key 60 with velocity 100 at the start of the cycle, so the wrapper has input
    // to deal with even though nothing can play it.
    const AAX_CMidiPacket noteOn{0, 3, {0x90, 60, 100, 0}, false};
    for (HostInstance* h : order) {
        h->Transport().playing = true;
        h->PrepareCycle(128, &noteOn, 1);
        // The fill comes after PrepareCycle and right before the run. 0.25 is neither silence nor
        // rounded in a float, so a cleared or altered output fails the exact comparison below.
        for (int c = 0; c < h->OutputChannels(); ++c)
            std::fill(h->Output(c), h->Output(c) + 128, 0.25f);
    }
    // One call receives all three contexts. The procedure of the first instance serves for the
    // rest because they were made from the same effect.
    aaxhost::RunCycle(order[0]->ProcessProc(), order.data(), order.size());
    for (HostInstance* h : order) {
        h->FinishCycle();
        for (int c = 0; c < h->OutputChannels(); ++c)
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ(h->Output(c)[i], 0.25f);
        // After one finished cycle of 128 frames each transport must stand at sample 128.
        int64_t samples = 0;
        h->Transport().GetCurrentNativeSampleLocation(&samples);
        EXPECT_EQ(samples, 128);
    }
}

TEST_F(AAXInstance, ParameterChunkRoundTripsAndTruncatedChunksAreRefused) {
    auto a = Make();
    ASSERT_EQ(a->SetParameter("MasterBypassID", 1.0), AAX_SUCCESS);
    std::vector<unsigned char> chunk;
    ASSERT_EQ(a->SaveChunk(AAX_FourCC("elck"), chunk), AAX_SUCCESS);
    // The size stored in the chunk counts the header as well, so it equals the length of the whole
    // buffer.
    EXPECT_EQ(chunk.size(), size_t(reinterpret_cast<const AAX_SPlugInChunk*>(chunk.data())->fSize));

    auto b = Make();
    // One byte short, while the size stored in the header still names the full length.
    std::vector<unsigned char> cut(chunk.begin(), chunk.end() - 1);
    EXPECT_NE(b->LoadChunk(AAX_FourCC("elck"), cut), AAX_SUCCESS);
    // Starts at -1, outside the normalized range, so a getter that writes nothing is noticed. The
    // 0 read next shows that the refused chunk changed nothing, and the same instance then accepts
    // the full one.
    double value = -1.0;
    b->Effect()->GetParameterNormalizedValue("MasterBypassID", &value);
    EXPECT_EQ(value, 0.0);
    ASSERT_EQ(b->LoadChunk(AAX_FourCC("elck"), chunk), AAX_SUCCESS);
    b->Effect()->GetParameterNormalizedValue("MasterBypassID", &value);
    EXPECT_EQ(value, 1.0);
    // Without hosted plug-in the product chunk is empty: 60 bytes, nothing written.
    ASSERT_EQ(b->SaveChunk(AAX_FourCC("TZAN"), chunk), AAX_SUCCESS);
    EXPECT_EQ(chunk.size(), 60u);
    EXPECT_EQ(b->LoadChunk(AAX_FourCC("TZAN"), chunk), AAX_SUCCESS);
}

TEST_F(AAXInstance, NotificationsAndViewHooksAnswerSuccess) {
    auto instance = Make();
    EXPECT_EQ(instance->Notify(AAX_FourCC("AXof")), AAX_SUCCESS);
    EXPECT_EQ(instance->Notify(AAX_FourCC("AXox")), AAX_SUCCESS);
    EXPECT_EQ(instance->OpenGUI(), AAX_SUCCESS);
    EXPECT_EQ(instance->TimerWakeup(), AAX_SUCCESS);
    // Just the result of the call is checked, not the size it may write.
    AAX_Point size{-1.0f, -1.0f};
    EXPECT_EQ(instance->GetViewSize(&size), AAX_SUCCESS);
    EXPECT_EQ(instance->ViewContainer().GetType(), AAX_eViewContainer_Type_NULL);
    EXPECT_EQ(instance->CloseGUI(), AAX_SUCCESS);
}

TEST_F(AAXInstance, PrivateDataOfTheWrongSizeIsReportedAndNotWrittenPastItsEnd) {
    auto instance = Make();
    // The wrapper's private data takes 8 bytes but the call announces 4. The second word stands
    // for memory behind the field: the first must be zeroed and the second keep its pattern.
    uint32_t small[2] = {0xdeadbeef, 0xcafef00d};
    EXPECT_EQ(instance->Effect()->ResetFieldData(10, small, 4), AAX_SUCCESS);
    EXPECT_EQ(small[0], 0u);
    EXPECT_EQ(small[1], 0xcafef00du);
    // The call still answers success, so the recorded assert is the one sign of the mismatch. A
    // count of exactly one also shows that describing and creating the instance raised none.
    const auto asserts = host_.Services().Asserts();
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].condition, "iDataSize == sizeof(AAXWrapper_PrivateData)");
}

}  // namespace
}  // namespace Quillon::test
