/*
 * Applies volume, velocity and amplitude to a stereo voice. StartVoice stores the velocity and,
 * unless legato, leaves a reset pending; UpdateParameters turns the volume and its modulation into
 * a smoother target, or into an immediate jump while that reset is pending. Process then uses one
 * fixed gain factor if the smoothers rest, or three ramps if not. DoInit has to run first to
 * allocate the ramps.
 */
#include "voice/VCA.h"

#include <algorithm>
#include <cmath>

namespace Quillon::Processor {

namespace {
// log2(10) / 20: 10^(dB / 20) = 2^(dB x this).
constexpr float kDbToLog2 = 0.166096404f;

void Silence(const dsp::ProcessContext& c, uint32_t frames) {
    for (uint32_t ch = 0; ch < std::min(c.numOutputs, 2u); ++ch)
        if (c.outputs && c.outputs[ch])
            std::fill(c.outputs[ch], c.outputs[ch] + frames, 0.0f);
}
}  // namespace

VCA::VCA()
    : UnitModule("", kNumInputs, 2,
                 {dsp::ModuleParam("Volume", 4, false, kMinDb, kMaxDb, kVolumeCurve, 0.0f),
                  dsp::ModuleParam("VeloModAmount"), dsp::ModuleParam("Velocity")}) {}

float VCA::VolumeGain(float db) noexcept {
    if (db <= kMinDb)
        return 0.0f;
    // 0 dB gives 1 and 12 dB about 3.98, the ceiling for larger inputs. Without the early return,
    // -70 dB would still leave a gain of about 0.0003.
    return std::exp2(std::min(db, kMaxDb) * kDbToLog2);
}

void VCA::DoInit(uint32_t blockSize, float sampleRate) {
    const uint32_t r = dsp::PaddedBlockSize(blockSize);
    ramps_.assign(size_t(3) * r, 0.0f);
    ramps_.shrink_to_fit();
    volumeRamp_ = ramps_.data();
    veloModAmountRamp_ = ramps_.data() + r;
    velocityRamp_ = ramps_.data() + size_t(2) * r;
    for (dsp::SmootherInterpLPF* s : {&volume_, &veloModAmount_, &velocity_}) {
        s->SetRate(sampleRate);
        s->SetTicks(1);
        s->UpdateCoefficients();
        s->SetRampLength(blockSize);
    }
}

// volume_ is left alone here: ApplyVolumeDb places it while resetPending is set.
void VCA::DoReset(bool /*hard*/) {
    veloModAmount_.Reset(GetParameterValue(kVeloModAmount));
    velocity_.Reset(GetParameterValue(kVelocity));
}

void VCA::StartVoice(float velocity, bool legato) {
    SetParameter(kVelocity, velocity);
    if (!legato) {
        DoReset(false);
        resetPending = 1;
    }
}

// Smoothing works on the linear gain, so a change from 0 dB to -70 dB glides from 1 to 0.
void VCA::ApplyVolumeDb(float db) {
    const float v = VolumeGain(db);
    if (resetPending)
        volume_.Reset(v);
    else
        volume_.SetTarget(v);
}

bool VCA::UpdateParameters(const dsp::ProcessContext& context) {
    if (dsp::ModuleParam::IsModulationInput(context, kInVolumeModulation)) {
        volumeModulated_ = true;
        const float m = context.inputs[kInVolumeModulation][0];
        // Unchanged values skip the conversion, but a pending reset must still place volume_ at
        // once.
        if (m == lastVolumeModulation_ && !IsParameterChanged(kVolume)) {
            if (resetPending)
                ApplyVolumeDb(lastVolumeDb_);
        } else {
            lastVolumeModulation_ = m;
            lastVolumeDb_ = params[kVolume].GetModulatedValue(context, kInVolumeModulation);
            ApplyVolumeDb(lastVolumeDb_);
        }
    } else if (IsParameterChanged(kVolume) || volumeModulated_) {
        // The flag makes this branch run once after modulation ends. It starts true, so a first
        // call without modulation loads the volume too.
        volumeModulated_ = false;
        // A modulation that returns at exactly 0 then counts as unchanged and keeps this volume.
        lastVolumeModulation_ = 0.0f;
        lastVolumeDb_ = GetParameterValue(kVolume);
        ApplyVolumeDb(lastVolumeDb_);
    } else if (resetPending) {
        ApplyVolumeDb(lastVolumeDb_);
    }
    // Velocity terms always glide, also with a reset pending (DoReset already
    // placed them).
    if (IsParameterChanged(kVeloModAmount))
        veloModAmount_.SetTarget(GetParameterValue(kVeloModAmount));
    if (IsParameterChanged(kVelocity))
        velocity_.SetTarget(GetParameterValue(kVelocity));
    return true;
}

bool VCA::Process(const dsp::ProcessContext& c) {
    const uint32_t n = c.numFrames & ~3u;
    const bool wired = c.inputs && c.numInputs > kInAmplitude && c.inputs[kInLeft] && c.inputs[kInRight] &&
                       c.inputs[kInAmplitude] && c.outputs && c.numOutputs >= 2 && c.outputs[0] && c.outputs[1];
    // ramps_ holds three equal buffers, so a third of its size is the longest block they take;
    // before DoInit that is 0.
    if (!wired || n > ramps_.size() / 3) {
        Silence(c, n);
        return true;
    }
    const float* inL = c.inputs[kInLeft];
    const float* inR = c.inputs[kInRight];
    const float* amp = c.inputs[kInAmplitude];
    float* outL = c.outputs[0];
    float* outR = c.outputs[1];
    if (IsSettled()) {
        const auto a = float(veloModAmount_.GetCurrent());
        // With volume gain 1, amount 0.5 and velocity 0.5 this is 0.75; an amplitude sample of 0.8
        // then gives 0.6.
        const float g = float(volume_.GetCurrent()) * (float(velocity_.GetCurrent()) * a + (1.0f - a));
        for (uint32_t i = 0; i < n; ++i) {
            const float ga = amp[i] * g;
            outL[i] = inL[i] * ga;
            outR[i] = inR[i] * ga;
        }
        return true;
    }
    // All three advance by n frames, even one already at rest, because the loop reads all three
    // ramps.
    volume_.ProcessBlock(volumeRamp_, n);
    veloModAmount_.ProcessBlock(veloModAmountRamp_, n);
    velocity_.ProcessBlock(velocityRamp_, n);
    const float* v = volumeRamp_;
    const float* a = veloModAmountRamp_;
    const float* w = velocityRamp_;
    for (uint32_t i = 0; i < n; ++i) {
        const float g = (a[i] * w[i] + (1.0f - a[i])) * (v[i] * amp[i]);
        outL[i] = inL[i] * g;
        outR[i] = inR[i] * g;
    }
    return true;
}

}  // namespace Quillon::Processor
