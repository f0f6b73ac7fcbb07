#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

namespace folder {
// sin(pi/2 x): bends inputs inside +-1, folds beyond.
float SineFold(float x) noexcept;
// Triangle folder: identity inside +-1, reflected at every odd integer.
float TriangleFold(float x) noexcept;
// Antiderivative of the triangle folder (double precision; |x| <= 998).
double TriangleFoldIntegral(double x) noexcept;
// Anti-aliased triangle folder from the previous input u to v: the mean of the
// folder over [u, v], or the folder at the midpoint when they are closer than
// 0.0001. Both inputs are first clamped to +-998.
float TriangleFoldAntialiased(float u, float v) noexcept;
// Make-up tables (dB) over total drives -60, -57, ..., +60 dB plus a guard
// entry, and the interpolated lookup as a linear gain; the position is
// clamped to the table.
inline constexpr uint32_t kMakeUpEntries = 42;
extern const float kSineMakeUpDb[kMakeUpEntries];
extern const float kTriangleMakeUpDb[kMakeUpEntries];
float MakeUpGain(const float* table, float driveDb) noexcept;
}  // namespace folder

// Wavefolder: each channel is driven by a gain in dB and folded back into +-1
// by a sine folder or a triangle folder (with optional antiderivative
// anti-aliasing), optionally at twice the sample rate (the fourth-order IIR
// pair of distortion::OversamplingFilter). The folder sees the driven signal
// times a further fourth root of the drive gain, which the output divides out
// again, so folder inputs within +-1 pass at the drive gain. An automatic
// make-up gain interpolated from a per-folder table, an output gain, a wet/dry
// mix, an "Overload" indicator held for the whole blocks in 50 ms, and an
// external feedback path complete it.
//
// Inputs: 0, 1 audio; 2 "Wet", 3 "Drive", 6 "OutputGain" modulation; 4, 5 the
// feedback returns. Outputs: 0, 1 audio; 2, 3 the feedback sends (the folded
// signal before the mix). The feedback path runs only when
// "eConfFeedbackOn" is on and both sends and both returns are present and
// non-null. "ConfGainStagingIn/Out" (dB) add to the drive and output gain.
// A block of 0 frames does its parameter work and touches no frame.
// Audio thread: no allocation outside DoInit, no locks.
class Wavefolder : public UnitModule {
public:
    enum Param : uint32_t {
        kType,
        kWet,
        kDrive,
        kOutputGain,
        kOverload,
        kStereo,
        kUpsmp,
        kAntiAl,
        kAutoComp,
        kConfFeedbackOn,
        kConfGainStagingIn,
        kConfGainStagingOut,
        kNumParams
    };
    enum Input : uint32_t { kInWet = 2, kInDrive, kInReturnLeft, kInReturnRight, kInOutputGain, kNumInputs };
    static constexpr uint32_t kNumOutputs = 4;

    explicit Wavefolder(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    float GetMakeUpGain() const noexcept { return makeUp_; }
    uint32_t GetHoldBlocks() const noexcept { return holdBlocks_; }

private:
    struct Channel {
        float previous = 0.0f;  // last folder input
        float up[4] = {};
        float down[4] = {};
    };
    const float* MakeUpTable() const noexcept;
    float OutputGainTarget(const ProcessContext& context) noexcept;
    template <bool Oversampled, bool Antialiased, bool Sine>
    void Fold(Channel& ch, const float* v, float* out, uint32_t n) noexcept;

    bool sine_ = true, oversampling_ = true, antialiasing_ = true;
    bool overload_ = false, makeUpOn_ = false, feedbackOn_ = false;
    uint32_t channels_ = 0;
    uint32_t holdBlocks_ = 0, holdCounter_ = 0;
    Channel channel_[2];
    float stagingIn_ = 0.0f, stagingOut_ = 0.0f;
    float makeUp_ = 1.0f;
    uint32_t blockSize_ = 0;
    float inverseBlockSize_ = 1.0f;
    uint32_t frames_ = 0;  // frames the smoothers filled for this block
    SmootherInterpLPF driveSmoother_{0.005, 1, 1};
    SmootherInterpLPF wetSmoother_{0.005, 1, 1};
    SmootherLPF outGainSmoother_{0.005, 1};
    AlignedFloatVector storage_;
    float* drive_ = nullptr;  // dB, then linear
    float* wet_ = nullptr;
    float* root_ = nullptr;  // fourth root of the drive gain
    float* inverseRoot_ = nullptr;
    float* outGain_ = nullptr;
    float* makeUpGain_ = nullptr;
    float* folderIn_ = nullptr;
};

}  // namespace Quillon::dsp
