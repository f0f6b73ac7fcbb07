#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor {

// Voice amplifier: one copy per voice behind each part's engine. The stereo
// voice signal is multiplied per sample by
//   gain = V x (1 - A + A x W) x amplitude
// with V the part volume as a linear gain ("Volume" in dB, -70 dB exactly is
// silence), A "VeloModAmount", W the note's "Velocity" and amplitude the
// voice's amplitude signal (input 2, the part's amplitude envelope).
//
// V, A and W are each smoothed by a SmootherInterpLPF: a linear ramp over one
// block into a 2 ms one-pole, in double precision. Once all three have settled
// a block costs one multiply chain per sample and no smoother work. The
// decibel-to-gain conversion runs at most once per block, only when the volume,
// its modulation or a pending reset asks for it.
//
// Volume modulation (input 3) is read at its first sample, only when the input
// is present and carries the modulation marker; it is added to the normalised
// "Volume" and the sum clamped to 0..1 before the mapping.
//
// Channels: inputs 0, 1 voice left/right, 2 amplitude signal, 3 volume
// modulation; outputs 0, 1. A context without the two audio inputs or the
// amplitude signal (fewer inputs or a null pointer) renders silence.
// Ramp buffers are sized in DoInit; UpdateParameters and Process never
// allocate, lock or throw.
class VCA : public dsp::UnitModule {
public:
    enum Param : uint32_t {
        kVolume,         // dB, -70..+12, exponential knob (curve -2); normalised 0 = -70 dB = silent
        kVeloModAmount,  // 0..1; 0: velocity has no effect, 1: gain proportional to velocity
        kVelocity,       // 0..1, the note's velocity / 127, written by the part at each voice start
        kNumParams
    };
    enum Input : uint32_t { kInLeft, kInRight, kInAmplitude, kInVolumeModulation, kNumInputs };
    static constexpr float kMinDb = -70.0f;
    static constexpr float kMaxDb = 12.0f;
    static constexpr float kVolumeCurve = -2.0f;
    static constexpr double kSmoothingSeconds = 0.01;  // time constant 2 ms

    VCA();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // A voice start as the owning part performs it on this voice's copy: the
    // new velocity (0..1) is stored first and then, unless legato, the copy is
    // reset (smoothers set at once, reset pending), so the first block of the
    // new note already plays at the new note's velocity. A legato start only
    // stores the velocity, which the velocity smoother then glides to.
    void StartVoice(float velocity, bool legato);

    // Linear gain of a volume in dB: 0 for the bottom of the range, otherwise
    // 10^(dB / 20).
    static float VolumeGain(float db) noexcept;

    // True when the three smoothers sit on their targets (the fast path runs).
    bool IsSettled() const noexcept {
        return volume_.IsSettled() && veloModAmount_.IsSettled() && velocity_.IsSettled();
    }
    float GetLastVolumeDb() const noexcept { return lastVolumeDb_; }

private:
    void ApplyVolumeDb(float db);

    float lastVolumeDb_ = 0.0f;
    float lastVolumeModulation_ = 0.0f;
    bool volumeModulated_ = true;
    dsp::SmootherInterpLPF volume_{kSmoothingSeconds, 1, 1};
    float* volumeRamp_ = nullptr;
    dsp::SmootherInterpLPF veloModAmount_{kSmoothingSeconds, 1, 1};
    float* veloModAmountRamp_ = nullptr;
    dsp::SmootherInterpLPF velocity_{kSmoothingSeconds, 1, 1};
    float* velocityRamp_ = nullptr;
    dsp::AlignedFloatVector ramps_;
};

// The part's sixteen amplifier copies, one per voice: 64 inputs, 32 outputs,
// the three parameters shared by every copy.
using VCAs = engine::ModuleCloner<VCA, 16, engine::ClonerMode::PolyOnly, 0>;

}  // namespace Quillon::Processor
