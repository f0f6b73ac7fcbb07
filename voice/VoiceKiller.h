#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::engine {

// Voice fader: the last stage of a layer's voice chain, one copy per voice.
// "State" 0 passes the voice untouched (in place: the layer hands the same
// buffers as inputs and outputs, so nothing is written); 1 fades it out with a
// slew-rate limited ramp from 1 to 0 in 6 ms (one step of 1 / (0.006 x rate)
// per sample, whatever the host's block sizes) and, at the end of the block in
// which the ramp reached 0, moves itself to 2; 2 writes silence. With "Stereo"
// off only the first channel is faded and silenced.
//
// The processor writes "State" 1 to kill a voice (writing 1 again does not
// restart a running fade) and resets the copy at every non-legato voice start,
// which returns it to 0 with the fade armed from full level.
//
// The ramp buffer is sized in DoInit; UpdateParameters and Process never
// allocate, lock or throw. In pass the block costs the state test only.
class VoiceKiller : public dsp::UnitModule {
public:
    enum Param : uint32_t {
        kState,   // 0 pass, 1 fade out, 2 killed
        kStereo,  // > 0.5: both channels are faded; otherwise only the first (1)
        kNumParams
    };
    enum StateValue : uint32_t { kPass = 0, kFadeOut = 1, kKilled = 2 };
    static constexpr float kFadeSeconds = 0.006f;

    explicit VoiceKiller(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // The plain "State" (0, 1 or 2 unless a caller wrote another plain value).
    float GetState() noexcept { return GetParameterValue(kState); }
    // Gain the next faded sample starts from (1 when armed, 0 at the end).
    float GetFadeGain() const noexcept { return fade_.GetCurrent(); }

private:
    void ArmFade() noexcept { fade_.Set(1.0f, 0.0f); }

    dsp::SmootherSRL fade_{kFadeSeconds, 1, 1.0f};
    float* ramp_ = nullptr;
    bool stereo_ = true;
    dsp::AlignedFloatVector rampStorage_;
};

// The layer's sixteen faders, one per voice, each built with the name
// "VoiceKiller" (VoiceKillers("", "VoiceKiller")): 32 inputs, 32 outputs.
using VoiceKillers = ModuleCloner<VoiceKiller, 16, ClonerMode::PolyOnly, 0>;

}  // namespace Quillon::engine
