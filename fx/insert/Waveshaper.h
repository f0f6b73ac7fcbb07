#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Soft-clipping distortion: drive gain in dB, the cubic clipper
// f(x) = 1.5 x - 0.5 x^3 (sign(x) beyond +-1) with first-order antiderivative
// anti-aliasing at twice the sample rate (fourth-order IIR up and down
// filters, see distortion::OversamplingFilter), output gain in dB, an optional
// make-up gain that depends only on the drive (a cubic in dB fitted to keep the
// loudness: 0.713 at 0 dB, -12.36 dB at 24 dB, -13.25 dB at 48 dB) and a
// dry/wet mix. "Overload" is 1 while a one-pole envelope (about 20 ms) of the
// driven signal is above 0.25; one envelope serves both channels.
//
// Parameters are plain 0..1 records; the distortion selector re-ranges "Drive"
// to 0..48 dB and "OutGain" to -24..3 dB, and the processing reads both as dB.
// Inputs: 0, 1 audio; 2 "Wet", 3 "Drive", 4 "OutGain" modulation (read once
// per block; the smoothers ramp across the block). "Stereo" 0 processes the
// left channel only and leaves output 1 untouched.
// Audio thread: no allocation outside DoInit, no locks.
class Waveshaper : public UnitModule {
public:
    enum Param : uint32_t { kDrive, kOutGain, kWet, kOverload, kStereo, kAutoComp, kNumParams };
    enum Input : uint32_t { kInWet = 2, kInDrive, kInOutGain, kNumInputs };
    // Envelope level above which "Overload" lights.
    static constexpr float kOverloadLevel = 0.25f;

    explicit Waveshaper(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // The make-up gain (linear) for a drive gain g (linear).
    static float MakeUpGain(float g) noexcept;
    float GetEnvelope() const noexcept { return envelope_; }

private:
    struct Channel {
        float previous = 0.0f;  // last oversampled clipper input
        float up[4] = {};
        float down[4] = {};
    };
    void ProcessChannel(Channel& ch, const float* in, float* out, uint32_t n) noexcept;

    uint32_t channels_ = 1;
    float envK_ = 0.0f, envP_ = 1.0f;
    float envelope_ = 0.0f, envState_ = 0.0f;
    Channel channel_[2];
    SmootherInterpLPF driveSmoother_{0.002, 1, 1};
    SmootherInterpLPF outGainSmoother_{0.002, 1, 1};
    SmootherInterpLPF wetSmoother_{0.002, 1, 1};
    bool makeUp_ = false;
    float makeUpDrive_ = -1.0f;  // drive gain of the last make-up value computed
    float makeUpValue_ = 1.0f;
    uint32_t blockSize_ = 0;
    AlignedFloatVector storage_;
    // Per-frame buffers; before the channels run, outGain_ becomes wet x
    // output gain x make-up and wet_ becomes 1 - wet.
    float* outGain_ = nullptr;
    float* drive_ = nullptr;
    float* wet_ = nullptr;
    float* makeUpGain_ = nullptr;
};

}  // namespace Quillon::dsp
