#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Stereo width by mid/side scaling: side = (L - R) x w against mid = (L + R) / 2,
// out = mid +- side. w = 0 is mono, 0.5 leaves the signal unchanged, 1 doubles the
// side. Gain compensation scales by sqrt(1 / (w + 0.5)) (sqrt 2 at mono, 1 at 0.5,
// sqrt(2/3) at 1). The width is read with the modulation of input 2 once per
// block and smoothed per sample by a one-pole smoother (0.01 s); after a reset
// the first block jumps to the target.
//
// Channels: inputs 0, 1 (left, right), 2 (modulation of "MidSideMix"); outputs 0, 1.
// Buffers are sized in DoInit; UpdateParameters and Process never allocate. A
// block longer than DoInit's block size renders nothing.
class StereoEnhancer final : public UnitModule {
public:
    enum Param : uint32_t {
        kMidSideMix,    // 0..1, 0.5 = unchanged width
        kConfGainComp,  // 1: gain compensation on (default)
        kNumParams
    };
    static constexpr uint32_t kWidthModulationInput = 2;

    explicit StereoEnhancer(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

private:
    AlignedFloatVector width;  // per-sample width of the current block
    SmootherLPF widthSmoother{0.01, 1};
    uint8_t gainCompensation = 1;
};

}  // namespace Quillon::dsp
