// The AAX layer's own behaviour: typed parameters with their delegates, the
// parameter store and packets of the effect-parameters base, and its 'elck'
// chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_CEffectGUI.h"
#include "aaxwrapper/interfaces/aax/AAX_CEffectParameters.h"

namespace {

TEST(AAXLayer, FourCharacterCodesPutTheFirstCharacterHighest) {
    // 'Q', 'u', 'i', 'l' are 0x51, 0x75, 0x69 and 0x6c, so the code is 0x5175696c, which is
    // 1366649196 in decimal.
    EXPECT_EQ(AAX_FourCC("Quil"), 1366649196u);
    EXPECT_EQ(AAX_FourCC("TZAN"), 1415201102u);
    EXPECT_EQ(AAX_FourCC("elck"), 0x656c636bu);
}

TEST(AAXLayer, DelegatesMapClampAndShowValues) {
    AAX_CParameter<float> level("level", "Level", 0.25f, AAX_CLinearTaperDelegate<float>(0.0f, 1.0f),
                                AAX_CNumberDisplayDelegate<float>(2), true);
    EXPECT_DOUBLE_EQ(level.GetNormalizedDefaultValue(), 0.25);
    EXPECT_EQ(level.GetValueString(), "0.25");
    // 2.0 is clamped to 1.0, and the call returns true because the stored value moved from 0.25.
    EXPECT_TRUE(level.SetNormalizedValue(2.0));
    EXPECT_EQ(level.GetNormalizedValue(), 1.0);
    // NaN cannot be clamped into the range, so it is refused and the value stays at 1.0.
    EXPECT_FALSE(level.SetNormalizedValue(std::nan("")));
    EXPECT_EQ(level.GetNormalizedValue(), 1.0);
    // False here means that nothing changed, since the value is already 1.0.
    EXPECT_FALSE(level.SetNormalizedValue(1.0));

    AAX_CParameter<bool> bypass("b", "Bypass", false, AAX_CBinaryTaperDelegate<bool>(),
                                AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
    // The display delegate takes the text for false first and the text for true second.
    EXPECT_EQ(bypass.GetValueString(), "bypass");
    EXPECT_EQ(bypass.GetPacketValue(), 0);
    // A two-state parameter rounds to a state: 0.7 becomes true, and the packet value goes from 0
    // to 1.
    bypass.SetNormalizedValue(0.7);
    EXPECT_EQ(bypass.GetValueString(), "on");
    EXPECT_EQ(bypass.GetPacketValue(), 1);

    // The identifier of 40 characters is cut to the maximum length instead of being refused.
    AAX_CParameter<float> longId(std::string(40, 'x'), "n", 0.0f, AAX_CLinearTaperDelegate<float>(0.0f, 1.0f),
                                 AAX_CNumberDisplayDelegate<float>(), false);
    EXPECT_EQ(longId.Identifier().size(), AAX_IParameter::kMaxIdentifierLength);
}

// Answers the host queries with fixed values and keeps packets and parameter updates in the order
// they arrive, so that tests can compare whole sequences.
class RecordingController final : public AAX_IController {
public:
    // The comma operator stores the rate first and then yields AAX_SUCCESS as the return value.
    AAX_Result GetSampleRate(float* r) const override { return *r = 48000.0f, AAX_SUCCESS; }
    AAX_Result GetInputStemFormat(AAX_EStemFormat* s) const override { return *s = AAX_eStemFormat_Stereo, 0; }
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* s) const override { return *s = AAX_eStemFormat_Stereo, 0; }
    AAX_Result GetSignalLatency(int32_t* n) const override { return *n = 0, AAX_SUCCESS; }
    AAX_Result SetSignalLatency(int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostPacket(AAX_CFieldIndex field, const void* data, uint32_t size) override {
        int32_t v = 0;
        // Copies four bytes at most, so a larger packet cannot overrun v, and a shorter one leaves
        // the remaining bytes zero.
        std::memcpy(&v, data, std::min<size_t>(size, sizeof v));
        packets.push_back({field, v});
        return AAX_SUCCESS;
    }
    AAX_Result ParameterUpdated(AAX_CParamID id, double value) override {
        // The identifier is stored as a std::string, so the record does not depend on how long the
        // caller's text lives.
        updates.push_back({id, value});
        return AAX_SUCCESS;
    }
    AAX_Result TouchParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    AAX_Result ReleaseParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    std::vector<std::pair<int32_t, int32_t>> packets;
    std::vector<std::pair<std::string, double>> updates;
};

// Bypass starts at 0.0 and Cutoff at 0.5; later tests rely on these defaults to tell a restored
// value from an untouched one.
class TwoParameters final : public AAX_CEffectParameters {
protected:
    AAX_Result EffectInit() override {
        mParameterManager.AddParameter(std::make_unique<AAX_CParameter<bool>>(
            "Bypass", "Bypass", false, AAX_CBinaryTaperDelegate<bool>(),
            AAX_CBinaryDisplayDelegate<bool>("off", "on"), true));
        // The identifier is "7" and "Cutoff" is only the name; the tests look the parameter up by
        // "7".
        mParameterManager.AddParameter(std::make_unique<AAX_CParameter<float>>(
            "7", "Cutoff", 0.5f, AAX_CLinearTaperDelegate<float>(0.0f, 1.0f), AAX_CNumberDisplayDelegate<float>(),
            true));
        // Ties Bypass to field 0, the first number of each pair in the expected packets.
        mPacketDispatcher.RegisterPacket("Bypass", 0);
        return AAX_SUCCESS;
    }
};

TEST(AAXLayer, HostUpdatesStoreValuesCountChangesAndPostPackets) {
    RecordingController controller;
    TwoParameters effect;
    ASSERT_EQ(effect.Initialize(&controller), AAX_SUCCESS);
    EXPECT_EQ(effect.GenerateCoefficients(), AAX_SUCCESS);
    // The first call posts the registered packet although no value has been changed, so the field
    // starts out with the default.
    EXPECT_EQ(controller.packets, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));

    EXPECT_EQ(effect.UpdateParameterNormalizedValue("Bypass", 1.0, AAX_eUpdateSource_Parameter), AAX_SUCCESS);
    EXPECT_EQ(effect.UpdateParameterNormalizedValue("Bypass", 1.0, AAX_eUpdateSource_Parameter), AAX_SUCCESS);
    // The second update repeats the stored value, so it is accepted but not counted as a change.
    EXPECT_EQ(effect.NumPlugInChanges(), 1);
    effect.GenerateCoefficients();
    EXPECT_EQ(controller.packets.back(), (std::pair<int32_t, int32_t>{0, 1}));
    EXPECT_EQ(effect.UpdateParameterNormalizedValue("nope", 1.0, AAX_eUpdateSource_Parameter),
              AAX_ERROR_INVALID_PARAMETER_ID);

    EXPECT_EQ(effect.SetParameterNormalizedValue("7", 0.75), AAX_SUCCESS);
    // One entry shows that the set call goes to the controller, while the update calls above left
    // no record there.
    ASSERT_EQ(controller.updates.size(), 1u);
    EXPECT_EQ(controller.updates[0].first, "7");
    EXPECT_EQ(controller.updates[0].second, 0.75);
}

// Asks for the size first, then has the chunk written into a buffer of that size plus one spare
// byte. The spare byte is dropped again, so the result is exactly the header and its data.
std::vector<unsigned char> ChunkOf(const AAX_CEffectParameters& effect) {
    uint32_t size = 0;
    EXPECT_EQ(effect.GetChunkSize(AAX_CEffectParameters::kControlsChunkID, &size), AAX_SUCCESS);
    std::vector<unsigned char> bytes(size + 1);
    auto* chunk = reinterpret_cast<AAX_SPlugInChunk*>(bytes.data());
    EXPECT_EQ(effect.GetChunk(AAX_CEffectParameters::kControlsChunkID, chunk), AAX_SUCCESS);
    EXPECT_EQ(uint32_t(chunk->fSize), size);
    bytes.resize(size);
    return bytes;
}

double ValueOf(const AAX_CEffectParameters& effect, const char* id) {
    // -1.0 lies outside the normalized range, so a lookup that writes nothing cannot match an
    // expected value.
    double v = -1.0;
    effect.GetParameterNormalizedValue(id, &v);
    return v;
}

TEST(AAXLayer, ControlsChunkRestoresEveryValue) {
    RecordingController controller;
    TwoParameters a, b;
    a.Initialize(&controller);
    b.Initialize(&controller);
    a.UpdateParameterNormalizedValue("Bypass", 1.0, AAX_eUpdateSource_Parameter);
    a.UpdateParameterNormalizedValue("7", 0.125, AAX_eUpdateSource_Parameter);
    std::vector<unsigned char> bytes = ChunkOf(a);
    bytes.push_back(0);
    ASSERT_EQ(b.SetChunk(AAX_CEffectParameters::kControlsChunkID, reinterpret_cast<AAX_SPlugInChunk*>(bytes.data())),
              AAX_SUCCESS);
    EXPECT_EQ(ValueOf(b, "Bypass"), 1.0);
    EXPECT_EQ(ValueOf(b, "7"), 0.125);
    // The bytes are the ones just accepted; the identifier alone makes the call fail.
    EXPECT_EQ(b.SetChunk(AAX_FourCC("TZAN"), reinterpret_cast<AAX_SPlugInChunk*>(bytes.data())),
              AAX_ERROR_INVALID_CHUNK_ID);
}

TEST(AAXLayer, TruncatedControlsChunksChangeNothing) {
    RecordingController controller;
    TwoParameters a;
    a.Initialize(&controller);
    a.UpdateParameterNormalizedValue("Bypass", 1.0, AAX_eUpdateSource_Parameter);
    a.UpdateParameterNormalizedValue("7", 0.125, AAX_eUpdateSource_Parameter);
    const std::vector<unsigned char> whole = ChunkOf(a);
    // fSize counts the header too, so the header is taken off to get the length of the data that
    // the cuts refer to.
    const int32_t dataSize = int32_t(whole.size()) - kAAX_ChunkHeaderSize;
    // fSize cut inside the count, inside the first identifier's length, inside
    // an identifier, inside the last value; and shorter than a header.
    for (int32_t cut : {0, 2, 6, 10, dataSize - 1, -1}) {
        SCOPED_TRACE(cut);
        // A new effect for each cut starts from the defaults, so a value stored by one pass cannot
        // affect the next.
        TwoParameters b;
        b.Initialize(&controller);
        std::vector<unsigned char> bytes = whole;
        bytes.push_back(0);
        auto* chunk = reinterpret_cast<AAX_SPlugInChunk*>(bytes.data());
        // Only the declared size shrinks, the buffer stays whole; a cut of -1 declares one byte
        // less than the header.
        chunk->fSize = kAAX_ChunkHeaderSize + cut;
        EXPECT_EQ(b.SetChunk(AAX_CEffectParameters::kControlsChunkID, chunk), AAX_ERROR_INCORRECT_CHUNK_SIZE);
        // With just the last byte missing, the first value is still complete, so the defaults here
        // show that nothing is stored until the whole chunk has been checked.
        EXPECT_EQ(ValueOf(b, "Bypass"), 0.0);
        EXPECT_EQ(ValueOf(b, "7"), 0.5);
    }
}

TEST(AAXLayer, ChunkListHoldsTheControlsChunk) {
    TwoParameters a;
    int32_t count = 0;
    AAX_CTypeID id = 1;
    EXPECT_EQ(a.GetNumberOfChunks(&count), AAX_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(a.GetChunkIDFromIndex(0, &id), AAX_SUCCESS);
    EXPECT_EQ(id, AAX_FourCC("elck"));
    EXPECT_EQ(a.GetChunkIDFromIndex(1, &id), AAX_ERROR_INVALID_CHUNK_INDEX);
    // The failed lookup clears the identifier, which still held 'elck' from the call before.
    EXPECT_EQ(id, 0u);
}

// Counts the hooks that would build and remove the view.
class CountingGUI final : public AAX_CEffectGUI {
public:
    int created = 0, deleted = 0;

protected:
    void CreateViewContainer() override { ++created; }
    void DeleteViewContainer() override { ++deleted; }
};

// A container without a window: its type is the null type and its pointer is null.
class NullContainer final : public AAX_IViewContainer {
public:
    int32_t GetType() override { return AAX_eViewContainer_Type_NULL; }
    void* GetPtr() override { return nullptr; }
    AAX_Result GetModifiers(uint32_t* m) override { return *m = 0, AAX_SUCCESS; }
    AAX_Result SetViewSize(AAX_Point&) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseDown(AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseDrag(AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseUp(AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
};

TEST(AAXLayer, ViewContainerChangesCreateAndDeleteTheView) {
    TwoParameters effect;
    CountingGUI gui;
    NullContainer container;
    EXPECT_EQ(gui.Initialize(nullptr), AAX_ERROR_NULL_OBJECT);
    EXPECT_EQ(gui.Initialize(&effect), AAX_SUCCESS);
    gui.SetViewContainer(&container);
    // Setting the same container again must not create a second view, so the count stays at 1.
    gui.SetViewContainer(&container);
    EXPECT_EQ(gui.created, 1);
    EXPECT_EQ(gui.GetViewContainer(), &container);
    // Uninitialize deletes the view and also lets go of the container.
    gui.Uninitialize();
    EXPECT_EQ(gui.deleted, 1);
    EXPECT_EQ(gui.GetViewContainer(), nullptr);
}

}  // namespace
