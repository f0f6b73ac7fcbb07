#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Peak programme meter for 1 or 2 channels: instantaneous rise to |x|, then an
// exponential fall of 20 dB in 1.7 s (about 11.8 dB/s) at every sample rate.
// Each channel's level, clamped to [0, 1], is published after every block as
// the normalised value of parameter "Level" (one channel) or "Level0"/"Level1",
// without a changed flag; read it with GetParameter. No outputs, no settings.
//
// Per sample: level = |x| when |x| > level, else c |x| + d level with
// c = ln(10) / 1.7 / rate and d = e^-c (the input weight c differs from 1 - d
// by less than c^2 / 2). Scalar loops: the recursion runs along time and there
// are at most two channels.
template <uint32_t Channels>
class DigitalPPMN final : public UnitModule {
    static_assert(Channels == 1 || Channels == 2, "1 or 2 channels");

public:
    // ln(10) / 1.7: 20 dB of fall in 1.7 s.
    static constexpr float kFallPerSecond = 1.3544618f;

    explicit DigitalPPMN(const std::string& name) : UnitModule(name, Channels, 0, {}) {
        if constexpr (Channels == 1) {
            AddParameter(ModuleParam("Level"));
        } else {
            AddParameter(ModuleParam("Level0"));
            AddParameter(ModuleParam("Level1"));
        }
    }

    void DoInit(uint32_t, float sampleRate) override {
        c_ = kFallPerSecond / sampleRate;
        d_ = float(std::exp(-double(c_)));
    }
    void DoReset(bool) override { level_.fill(0.0f); }
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& context) override {
        for (uint32_t ch = 0; ch < Channels; ++ch) {
            float level = level_[ch];
            const float* in = ch < context.numInputs ? context.inputs[ch] : nullptr;
            if (in) {
                for (uint32_t i = 0; i < context.numFrames; ++i) {
                    const float x = std::fabs(in[i]);
                    level = x > level ? x : c_ * x + d_ * level;
                }
            }
            level_[ch] = level;
            params[ch].StoreNormalized(level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level));
        }
        return true;
    }

    float GetLevel(uint32_t ch) const noexcept { return level_[ch]; }

private:
    float c_ = 0.0f;
    float d_ = 1.0f;
    std::array<float, Channels> level_{};
};

}  // namespace Quillon::dsp
