#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// High-shelf correction after the band-limited waveforms: a symmetric 9-tap
// linear-phase FIR (delay 4 samples) with unity gain at 0 Hz that rises
// smoothly to about +13.1 dB at the Nyquist frequency, lifting the top octave
// that the PolyBLEP residuals soften (+0.5 dB at 0.1 x the rate, +2.9 dB at
// 0.2, +6.9 dB at 0.3, +11.3 dB at 0.4). Input 0 to output 0, in place
// allowed. Off ("On" < 0.5, the default) copies the input. Switching it on,
// and every reset, starts from an empty history (zeros for the missing past).
//
// Process neither allocates nor locks; any frame count works.
class PolyBlepPostFilter final : public UnitModule {
public:
    enum Param : uint32_t {
        kOn,  // >= 0.5: filtering; otherwise a copy
        kNumParams
    };
    static constexpr uint32_t kTaps = 9;
    // h0 multiplies the newest sample.
    static constexpr std::array<float, kTaps> kCoefficients = {0.014249048f, -0.059806786f, 0.2597721f,
                                                               -0.8253973f,  2.2223659f,    -0.8253973f,
                                                               0.2597721f,   -0.059806786f, 0.014249048f};

    explicit PolyBlepPostFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    bool IsOn() const noexcept { return filterOn; }

private:
    bool filterOn = false;
    std::array<float, kTaps - 1> history{};  // x[-1] .. x[-8], newest first
};

}  // namespace Quillon::dsp
