// The bundle shares nothing with the other images of the process: it exports
// only its entry point, and the logger it configures from "log.conf" is its
// own, not the engine's nor the host's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "BundleFixture.h"
#include "log/Log.h"
#include "processorsdk/IProcessor.h"

namespace Quillon::test {
namespace {

std::string Output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

TEST(AAXBundleIsolation, DynamicSymbolTableHoldsOnlyTheEntryPoint) {
    const std::string out = Output(std::string("nm -D --defined-only '") + TZ_AAX_BUNDLE_SO + "'");
    std::istringstream lines(out);
    std::string address, type, name, extra;
    int count = 0;
    while (lines >> address >> type >> name) {
        ++count;
        EXPECT_EQ(name, "AAX_DescribeBundle") << type;
    }
    EXPECT_EQ(count, 1) << out;
}

TEST(AAXBundleIsolation, NeedsNoLibraryOfTheProject) {
    const std::string out = Output(std::string("readelf -d '") + TZ_AAX_BUNDLE_SO + "'");
    ASSERT_NE(out.find("NEEDED"), std::string::npos) << out;
    for (const char* project : {"tesselzandra", "tz_", "Tessel"}) {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("NEEDED") != std::string::npos) {
                EXPECT_EQ(line.find(project), std::string::npos) << line;
            }
    }
}

// The engine logs a refused path after Terminate; with a logger of its own
// that nothing configured, the line goes nowhere.
constexpr uint32_t kImpulseResponsePathId = 20142;

TEST(AAXBundleIsolation, LogConfReadByTheBundleLeavesOtherLoggersUnconfigured) {
    TempBundle bundle("LogInRelease 1\nDebugAllFlag 1\n");
    void* engine = ::dlopen(TZ_PROCESSOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine, nullptr) << ::dlerror();
    auto getFactory = reinterpret_cast<Processor::GetProcessorFactoryFunction>(
        ::dlsym(engine, Processor::kGetProcessorFactoryName));
    ASSERT_NE(getFactory, nullptr);

    {
        aaxhost::HostBundle host;
        testing::internal::CaptureStdout();
        EXPECT_EQ(bundle.LoadAndDescribe(host), AAX_SUCCESS);
        std::cout.flush();
        const std::string described = testing::internal::GetCapturedStdout();
        // The bundle's own logger is configured: it writes its lines.
        EXPECT_NE(described.find("GetEffectDescriptions"), std::string::npos) << described;
        EXPECT_NE(described.find("Private data added"), std::string::npos) << described;

        // This process's logger is not.
        EXPECT_FALSE(CLog::GetInstance()->IsEnabled("description", kLogAssert));

        // Nor is the engine's.
        testing::internal::CaptureStdout();
        {
            std::unique_ptr<Processor::IProcessorFactory> factory(getFactory());
            ASSERT_NE(factory, nullptr);
            std::unique_ptr<Processor::IProcessor_V9> processor(factory->CreateProcessor());
            ASSERT_NE(processor, nullptr);
            EXPECT_TRUE(processor->SetSampleRate(48000.0f));
            EXPECT_TRUE(processor->Terminate());
            uint32_t size = 4;
            EXPECT_FALSE(processor->SetParameterBlob(kImpulseResponsePathId, "x.wav", &size));
        }
        std::cout.flush();
        const std::string engineOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(engineOut.find("path refused"), std::string::npos) << engineOut;
        EXPECT_EQ(engineOut.find("SetParameterBlob("), std::string::npos) << engineOut;
    }
    ::dlclose(engine);
}

}  // namespace
}  // namespace Quillon::test
