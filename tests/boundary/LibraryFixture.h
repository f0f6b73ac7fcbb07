#pragma once
// Loads the built processor library with dlopen, the way the plug-in shell
// does, and hands out factories and processors that release themselves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"

namespace Quillon::test {

struct FactoryDeleter {
    void operator()(Processor::IProcessorFactory* f) const { delete f; }
};
struct ProcessorDeleter {
    void operator()(Processor::IProcessor_V9* p) const { delete p; }
};
using FactoryPtr = std::unique_ptr<Processor::IProcessorFactory, FactoryDeleter>;
using ProcessorPtr = std::unique_ptr<Processor::IProcessor_V9, ProcessorDeleter>;

class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(TZ_PROCESSOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        getFactory_ = reinterpret_cast<Processor::GetProcessorFactoryFunction>(
            dlsym(handle_, Processor::kGetProcessorFactoryName));
        ASSERT_NE(getFactory_, nullptr);
    }
    static void TearDownTestSuite() {
        if (handle_)
            dlclose(handle_);
        handle_ = nullptr;
        getFactory_ = nullptr;
    }

    static FactoryPtr MakeFactory() { return FactoryPtr(getFactory_()); }
    static ProcessorPtr MakeProcessor() {
        FactoryPtr factory = MakeFactory();
        return ProcessorPtr(factory ? factory->CreateProcessor() : nullptr);
    }

    static void* handle_;
    static Processor::GetProcessorFactoryFunction getFactory_;
};

inline void* LibraryTest::handle_ = nullptr;
inline Processor::GetProcessorFactoryFunction LibraryTest::getFactory_ = nullptr;

// Two output channels of `frames` frames and the ProcessData of an offline
// block at 120 BPM that renders into them.
struct BlockBuffers {
    explicit BlockBuffers(uint32_t frames) : left(frames, 0.0f), right(frames, 0.0f) {
        outputs[0] = left.data();
        outputs[1] = right.data();
        data.outputs = outputs;
        data.numOutputs = 2;
        data.numFrames = frames;
        data.tempo = 120.0f;
        data.processMode = Processor::ProcessData::kProcessModeOffline;
    }
    BlockBuffers(const BlockBuffers&) = delete;
    BlockBuffers& operator=(const BlockBuffers&) = delete;

    std::vector<float> left, right;
    float* outputs[2] = {};
    Processor::ProcessData data{};
};

// The name the library gives an id, or "<no info>" when it refuses the id.
inline std::string NameOf(Processor::IProcessor_V9& p, uint32_t id) {
    Processor::ParamInfo info{};
    if (!p.GetParameterInfo(id, &info))
        return "<no info>";
    return info.name;
}

// The normalised value of an id; a refused read fails the test and gives -2.
inline float ValueOf(Processor::IProcessor_V9& p, uint32_t id) {
    float v = -2.0f;
    EXPECT_TRUE(p.GetParameter(id, &v)) << "id " << id;
    return v;
}

// An id and the name the library must give it.
struct NamedRecord {
    uint32_t id;
    const char* name;
};

// Each record has its name, takes 0.5 and reads it back.
inline void ExpectNamedRecordsTakeValues(Processor::IProcessor_V9& p, std::initializer_list<NamedRecord> records) {
    for (const NamedRecord& r : records) {
        EXPECT_EQ(NameOf(p, r.id), r.name) << r.id;
        ASSERT_TRUE(p.SetParameter(r.id, 0.5f)) << r.name;
        EXPECT_FLOAT_EQ(ValueOf(p, r.id), 0.5f) << r.name;
    }
}

}  // namespace Quillon::test
