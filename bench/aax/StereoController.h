#pragma once
// The AAX host's side of a wrapper instance for the benchmarks: stereo in and
// out at 48 kHz, no latency, every notice taken and dropped.
#include <cstdint>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

namespace Quillon::bench {

class StereoController final : public AAX_IController {
public:
    AAX_Result GetSampleRate(float* rate) const override { return *rate = 48000.0f, AAX_SUCCESS; }
    AAX_Result GetInputStemFormat(AAX_EStemFormat* f) const override {
        return *f = AAX_eStemFormat_Stereo, AAX_SUCCESS;
    }
    AAX_Result GetOutputStemFormat(AAX_EStemFormat* f) const override {
        return *f = AAX_eStemFormat_Stereo, AAX_SUCCESS;
    }
    AAX_Result GetSignalLatency(int32_t* samples) const override { return *samples = 0, AAX_SUCCESS; }
    AAX_Result SetSignalLatency(int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostPacket(AAX_CFieldIndex, const void*, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result ParameterUpdated(AAX_CParamID, double) override { return AAX_SUCCESS; }
    AAX_Result TouchParameter(AAX_CParamID) override { return AAX_SUCCESS; }
    AAX_Result ReleaseParameter(AAX_CParamID) override { return AAX_SUCCESS; }
};

}  // namespace Quillon::bench
