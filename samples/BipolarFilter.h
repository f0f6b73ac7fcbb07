#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// A one-knob tilt filter: a low-pass stage then a high-pass stage, both
// two-pole topology-preserving state-variable filters with the same Q.
// "Position" below 0 lowers the low-pass cutoff from 22000 Hz to 20 Hz, above
// 0 raises the high-pass cutoff from 20 Hz to 22000 Hz; at 0 both are open.
// Cutoffs follow an exponential law and are recomputed once per block when
// Position changes or is modulated (first sample of input 2), and once more
// in the first unmodulated block after modulation.
//
// Channels: inputs 0, 1 (left, right), 2 (Position modulation); outputs 0, 1.
// "Stereo" on filters both channels; off filters the left input and writes it
// to both outputs. Never allocates after construction.
class BipolarFilter final : public UnitModule {
public:
    enum Param : uint32_t { kPosition, kQ, kStereo, kNumParams };
    static constexpr uint32_t kPositionModulationInput = 2;
    static constexpr float kOpenLowpass = 22000.0f;
    static constexpr float kOpenHighpass = 20.0f;

    explicit BipolarFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    float GetLowpassCutoff() const noexcept { return lowpassCutoff; }
    float GetHighpassCutoff() const noexcept { return highpassCutoff; }
    bool IsStereo() const noexcept { return stereo; }
    // The warped cutoff of the active low-pass stage.
    float GetLowpassG() const noexcept { return stereo ? lowpass4.g : lowpass1.g; }

    // Cutoffs in Hz of a position in -1..1.
    static float LowpassCutoffOf(float position) noexcept;
    static float HighpassCutoffOf(float position) noexcept;

private:
    // One TPT state-variable stage; `Lanes` channels share the coefficients.
    template <uint32_t Lanes>
    struct Stage {
        float g = 0.0f;   // tan(pi fc / fs)
        float a = 0.0f;   // 1 / (1 + g (g + k))
        float kg = 0.0f;  // k + g, k = 1 / Q
        float piOverFs = 0.0f;
        std::array<float, Lanes> s1{};
        std::array<float, Lanes> s2{};
        void SetCutoff(float cutoff, float q) noexcept;
        // One sample of one lane; returns the high-pass output, the low-pass
        // output in `lowpass`.
        float Tick(float x, uint32_t lane, float& lowpass) noexcept {
            const float hp = a * (x - kg * s1[lane] - s2[lane]);
            const float bp = s1[lane] + g * hp;
            lowpass = s2[lane] + g * bp;
            s1[lane] = bp + g * hp;
            s2[lane] = lowpass + g * bp;
            return hp;
        }
        void Clear() noexcept {
            s1.fill(0.0f);
            s2.fill(0.0f);
        }
    };

    void ComputeCoefficients() noexcept;

    Stage<1> lowpass1, highpass1;
    Stage<4> lowpass4, highpass4;
    float lowpassCutoff = kOpenLowpass;
    float highpassCutoff = kOpenHighpass;
    bool stereo = false;
    bool wasModulated = false;
};

}  // namespace Quillon::dsp
