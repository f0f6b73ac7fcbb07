// The master bus's ids through the library boundary: names by the naming rule
// and the values a fresh processor reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "processorsdk/IProcessor.h"
#include "tests/boundary/LibraryFixture.h"

namespace {

using Quillon::test::LibraryTest;

TEST_F(LibraryTest, MasterBusIdsNamesAndDefaults) {
    auto p = MakeProcessor();
    ASSERT_NE(p, nullptr);
    const auto name = [&p](uint32_t id) {
        Quillon::Processor::ParamInfo info{};
        EXPECT_TRUE(p->GetParameterInfo(id, &info)) << id;
        return std::string(info.name);
    };
    const struct {
        uint32_t id;
        const char* name;
        float value;
    } table[] = {
        {19689, "MasterFX_FX_Enable", 0.0f},
        {19601, "MasterFX_Delay_OutputGain", 0.0f},
        {19598, "MasterFX_Delay_WetInternal", 0.0f},
        {19593, "MasterFX_Delay_ModuleType", 0.0f},
        {19685, "MasterFX_Reverb_OutputGain", 0.0f},
        {19687, "MasterFX_Reverb_SendLevel", 0.0f},
        {19679, "MasterFX_Reverb_ModuleType", 0.0f},
        {19681, "MasterFX_Reverb_CopyOnBypass", 1.0f},
        {19618, "MasterFX_Reverb_Reverb_LPBandWith", 0.0f},
        {19622, "MasterFX_Reverb_Reverb_MSMix", 1.0f},
        {19624, "MasterFX_Reverb_ConvoReverb_IRGain", 0.5f},
        {19627, "MasterFX_Reverb_ConvoReverb_Stretch", 0.0f},
        {19646, "MasterFX_Reverb_ConvoReverb_InputLPF_Freq", 1.0f},
        {19676, "MasterFX_Reverb_ConvoReverb_LPFFreq", 1.0f},
        {19677, "MasterFX_Reverb_ConvoReverb_HPFFreq", 0.0f},
    };
    for (const auto& r : table) {
        EXPECT_EQ(name(r.id), r.name);
        float value = -1.0f;
        EXPECT_TRUE(p->GetParameter(r.id, &value));
        EXPECT_FLOAT_EQ(value, r.value) << r.name;
    }
    // Every id of the bus is named once, from the bus's module name down.
    std::set<std::string> names;
    for (uint32_t id = 19519; id <= 19689; ++id) {
        const std::string n = name(id);
        EXPECT_EQ(n.rfind("MasterFX_Delay_", 0) == 0, id < 19605) << n;
        EXPECT_EQ(n.rfind("MasterFX_Reverb_", 0) == 0, id >= 19605 && id < 19689) << n;
        EXPECT_TRUE(names.insert(n).second) << "twice: " << n;
    }
}

// The delay selector's ids: the three delay types' records with the master
// bus's ranges, then the selector's own, each with the value a fresh processor
// reports (the plain values of the re-ranged ones are checked on the selector).
TEST_F(LibraryTest, MasterDelayIdsNamesAndDefaults) {
    auto p = MakeProcessor();
    ASSERT_NE(p, nullptr);
    const struct {
        uint32_t id;
        const char* name;
        float value;
    } table[] = {
        {19519, "MasterFX_Delay_Delay_DelayTimeMs", 0.0f},
        {19529, "MasterFX_Delay_Delay_DelayTimeSynced", 0.0f},
        {19523, "MasterFX_Delay_Delay_LPFreq", 0.0f},
        {19564, "MasterFX_Delay_OctaverDelay_Mode", 0.0f},
        {19567, "MasterFX_Delay_OctaverDelay_DelayTimeMs", 0.0f},
        {19579, "MasterFX_Delay_TapeEcho_InputVolume", 0.0f},
        {19593, "MasterFX_Delay_ModuleType", 0.0f},
        {19595, "MasterFX_Delay_CopyOnBypass", 1.0f},
        {19598, "MasterFX_Delay_WetInternal", 0.0f},
        {19599, "MasterFX_Delay_Delay_RateType", 0.0f},
        {19600, "MasterFX_Delay_OctaverDelay_RateType", 0.0f},
        {19601, "MasterFX_Delay_OutputGain", 0.0f},
        {19604, "MasterFX_Delay_Wet", 0.0f},
    };
    for (const auto& r : table) {
        Quillon::Processor::ParamInfo info{};
        ASSERT_TRUE(p->GetParameterInfo(r.id, &info)) << r.id;
        EXPECT_EQ(std::string(info.name), r.name);
        float value = -1.0f;
        EXPECT_TRUE(p->GetParameter(r.id, &value));
        EXPECT_FLOAT_EQ(value, r.value) << r.name;
    }
}

}  // namespace
