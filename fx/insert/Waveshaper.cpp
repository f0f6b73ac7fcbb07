/*
 * Drives each sample into a cubic clipper at twice the sample rate and mixes the result with the
 * dry input. Process fills per-frame buffers for drive, make-up, wet and output gain, merges the
 * last three into two, and runs ProcessChannel on each channel with them. An envelope of the
 * driven signal decides the overload parameter. DoInit must come first because it allocates the
 * buffers; filter states and the last clipper input stay in Channel between blocks.
 */
#include "fx/insert/Waveshaper.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

using namespace distortion;

namespace {
// Corner of the overload envelope (rad/s): a time constant of 20 ms.
constexpr float kEnvelopeCorner = 50.0f;
}  // namespace

Waveshaper::Waveshaper(const std::string& name) : UnitModule(name, kNumInputs, 2, WaveshaperParameters()) {}

void Waveshaper::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    const uint32_t padded = PaddedBlockSize(blockSize);
    storage_.assign(size_t(4) * padded, 0.0f);
    outGain_ = storage_.data();
    drive_ = outGain_ + padded;
    wet_ = drive_ + padded;
    makeUpGain_ = wet_ + padded;
    for (SmootherInterpLPF* s : {&driveSmoother_, &outGainSmoother_, &wetSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(std::max(blockSize, 1u));
        s->UpdateCoefficients();
    }
    const float t = std::tan(kEnvelopeCorner / sampleRate);
    // This equals t / (1 + t), which is 1 - envP_, so a steady level settles at its own value. At
    // 48 kHz t is about 0.00104 and envP_ about 0.99896.
    envK_ = 1.0f / (1.0f / t + 1.0f);
    envP_ = 1.0f / (1.0f + t);
}

// The output gain smoother is reset in Process instead, where its modulated target is known.
// Clearing envState_ is enough for the envelope, since the first frame overwrites envelope_ from
// it.
void Waveshaper::DoReset(bool) {
    channel_[0] = Channel{};
    channel_[1] = Channel{};
    driveSmoother_.Reset(DbToGain(GetParameterValue(kDrive)));
    wetSmoother_.Reset(GetParameterValue(kWet));
    SetParameter(kOverload, 0.0f);
    envState_ = 0.0f;
}

bool Waveshaper::UpdateParameters(const ProcessContext&) {
    if (IsParameterChanged(kStereo)) {
        channels_ = std::min(uint32_t(GetParameterValue(kStereo)) + 1u, 2u);
        // Channel 1 stands still in mono, so its old filter states are cleared when stereo starts.
        if (!resetPending && channels_ == 2)
            channel_[1] = Channel{};
    }
    if (IsParameterChanged(kAutoComp))
        makeUp_ = params[kAutoComp].GetNormalizedValue() > 0.5f;
    return true;
}

// Takes the linear drive gain, which must be above 0 for the logarithm. For g = 10, l is 1, d is
// 20 and c about -11.58 dB, a gain of about 0.264; g = 1 gives about -2.94 dB.
float Waveshaper::MakeUpGain(float g) noexcept {
    const float l = std::log10(g);
    const float d = 20.0f * l;
    // A fit in dB over the drive; the cubic term multiplies log10(g), not dB.
    const float c = ((-0.0017424242f * l + 0.013674242f) * d - 0.67045456f) * d - 2.939394f;
    return DbToGainClamped(c);
}

void Waveshaper::ProcessChannel(Channel& ch, const float* in, float* out, uint32_t n) noexcept {
    // Filter states in locals: stores to `out` cannot alias them.
    float up[4], down[4];
    std::copy(std::begin(ch.up), std::end(ch.up), up);
    std::copy(std::begin(ch.down), std::end(ch.down), down);
    float previous = ch.previous;
    float envelope = envelope_, state = envState_;
    const float k = envK_, p = envP_;
    const float* drive = drive_;
    const float* wetGain = outGain_;  // wet x output gain x make-up, per frame
    const float* dry = wet_;          // 1 - wet, per frame
    for (uint32_t i = 0; i < n; ++i) {
        const float x = in[i];
        const float v = x * drive[i];
        // The level is measured ahead of the clipper. The channels share this state, so the second
        // continues where the first ended.
        envelope = k * std::fabs(v) + state;
        state = p * envelope;
        const float a = OversamplingFilter::Up(v, up);
        const float b = OversamplingFilter::Up(0.0f, up);
        const float y1 = CubicClipAntialiased(previous, a);
        const float y2 = CubicClipAntialiased(a, b);
        previous = b;
        const float w = OversamplingFilter::Down(y1, down);
        // Only the first of the two results is kept, yet this call is needed to advance the
        // filter.
        OversamplingFilter::Down(y2, down);
        out[i] = w * wetGain[i] + dry[i] * x;
    }
    std::copy(up, up + 4, ch.up);
    std::copy(down, down + 4, ch.down);
    ch.previous = previous;
    envelope_ = envelope;
    envState_ = state;
}

bool Waveshaper::Process(const ProcessContext& context) {
    // The buffers are sized from blockSize_, so a longer block is cut to that length.
    const uint32_t n = std::min(context.numFrames, blockSize_);
    driveSmoother_.SetTarget(DbToGain(params[kDrive].GetModulatedValue(context, kInDrive)));
    driveSmoother_.ProcessBlock(drive_, n);
    if (makeUp_) {
        // A settled drive repeats its value: its gain is computed once.
        for (uint32_t i = 0; i < n; ++i) {
            if (drive_[i] != makeUpDrive_) {
                makeUpDrive_ = drive_[i];
                makeUpValue_ = MakeUpGain(makeUpDrive_);
            }
            makeUpGain_[i] = makeUpValue_;
        }
    } else {
        std::fill(makeUpGain_, makeUpGain_ + n, 1.0f);
    }
    wetSmoother_.SetTarget(params[kWet].GetModulatedValue(context, kInWet));
    wetSmoother_.ProcessBlock(wet_, n);
    const float outGain = DbToGain(params[kOutGain].GetModulatedValue(context, kInOutGain));
    // After a reset the gain starts at its target instead of gliding there.
    if (resetPending)
        outGainSmoother_.Reset(outGain);
    else
        outGainSmoother_.SetTarget(outGain);
    outGainSmoother_.ProcessBlock(outGain_, n);

    // Both channels share the per-frame gains: fold them into two buffers.
    for (uint32_t i = 0; i < n; ++i) {
        // The wet value has to be used here before the next line turns it into the dry gain. Wet
        // 0.25, output gain 2 and make-up 0.5 leave 0.25 in outGain_ and 0.75 in wet_.
        outGain_[i] *= wet_[i] * makeUpGain_[i];
        wet_[i] = 1.0f - wet_[i];
    }
    ForEachChannel(context, channels_, n, [&](uint32_t c, const float* in, float* out) {
        ProcessChannel(channel_[c], in, out, n);
        SetParameter(kOverload, envelope_ > kOverloadLevel ? 1.0f : 0.0f);
    });
    return true;
}

}  // namespace Quillon::dsp
