#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/modulation-delay-filter/BucketBrigadeFilters.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

// Two-channel model of an analog bucket-brigade flanger.
//
// Per channel: gain 1.07 and a second-order anti-alias low-pass (22.6 kHz),
// a soft-saturating bucket input (0.63 m (1 - 0.0756 m) around the idle level
// -7.24), a 256-stage ring clocked by an exponential control-voltage converter
// (about 22.8 kHz at CV -0.625 to 820 kHz at CV 8; the delay is 256 / clock),
// band-limited step reconstruction of the held output, a 7.25 Hz DC blocker,
// two third-order reconstruction low-passes (14 and 12 kHz) and a 0.5 Hz DC
// blocker. Regeneration takes the reconstructed signal through 380 Hz and
// 11 Hz high-passes and a 7.6 kHz low-pass back into the bucket input, with a
// gain that rises from 0.85 at high clocks to 1.07 at the lowest ones. The
// output stage inverts the wet path and adds the dry one:
// -1.458 (0.869 wet w - 0.64 dry sqrt(1 - w^2)), limited to +-10.
//
// The sweep is one triangle LFO child (both outputs in phase; "ReverseMod"
// mirrors the right channel's control voltage) plus the "ManualRange" offset.
//
// Audio thread: nothing allocates, locks or throws after DoInit; the bucket
// loop is scalar per channel.
class FlangerBelLite : public ModuleContainer<LFO> {
public:
    enum Param : uint32_t {
        kMixWet = 25,
        kRegen,
        kAutoRateUnSync,
        kAutoRateSync,
        kAutoSync,
        kAutoDepth,
        kManualRange,
        kReverseMod,
        kStereoInputMix,
        kNumParams
    };
    enum Input : uint32_t { kMixWetInput = 2, kManualInput, kRateInput, kDepthInput, kRegenInput };
    static constexpr uint32_t kStages = 256;

    explicit FlangerBelLite(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Clock frequency in Hz of a control voltage.
    static float ClockOf(float cv) noexcept;

    // Test hook: read the line out as a plain hold instead of band-limited steps.
    void PlainReadoutForTest(bool plain) noexcept { plainReadout_ = plain; }

private:
    struct Line {
        float ring[kStages] = {};
        uint32_t index = 0;
        float phase = 0.0f;
        float previous = 0.0f;
        float V = 0.0f, U = 0.0f, W2 = 0.0f;
        float feedback = 0.0f;
    };
    float* buffer(uint32_t k) noexcept { return scratch_.data() + k * padded_; }
    void RunLine(uint32_t c, const float* source, const float* clock, float* wet, uint32_t n) noexcept;

    float sampleRate_ = 44100.0f;
    float depth_ = 0.0f;
    float manual_ = 0.0f;
    float regen_ = 0.0f;
    Line lines_[2];
    bbd::AllPole<2> f0_;
    bbd::AllPole<3> f1_, f2_;
    bbd::FirstOrder h1_, h2_, h3_, l1_, h4_;
    SmootherSRL cv_[2] = {SmootherSRL(0.01f, 1, 1.0f), SmootherSRL(0.01f, 1, 1.0f)};
    SmootherSRL inputMix_{0.01f, 1, 1.0f};
    SmootherInterpLPF mixWet_{0.01, 1, 1};
    bool plainReadout_ = false;
    AlignedFloatVector scratch_;
    uint32_t padded_ = 0;
};

}  // namespace Quillon::dsp
