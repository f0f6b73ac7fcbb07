#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "dsp/util/Oversampler.h"
#include "fx/insert/MultiDistCurves.h"

namespace Quillon::dsp {

// Multi-type distortion: each channel is multiplied by a drive gain in dB,
// optionally brought to twice the rate (dsp::Oversampler, IIR cascade), shaped
// by one of seventeen curves (fx/insert/MultiDistCurves.h) plainly or with
// first-order antiderivative anti-aliasing, brought back, and multiplied by
// an output gain and, with "AutoComp", a make-up gain read from the curve's
// table at the smoothed drive (one linear ramp per block).
//
// "DistType" is a position in the owner's curve list (SetTypeIds); a position
// outside the list selects no curve (the signal passes unshaped, 0 dB make-up).
// "ConfGainStagingIn/Out" (dB) add to the drive and the output gain.
// Switching "ConfAntiAl" on seeds the anti-aliasing state from the last shaper
// input, so the first difference quotient has no spike.
//
// Inputs: 0, 1 audio; 2 "Drive" modulation; 3, 4 the feedback returns (added
// after the drive gain); 5 "OutputGain" modulation. Outputs: 0, 1 audio; 2, 3
// the feedback sends (the shaped signal before the gains). The feedback path
// runs only with "ConfFeedbackOn" and both sends and returns present and
// non-null. "Stereo" below 0.5 processes channel 0 only (output 1 untouched).
// A block of 0 frames does its parameter work and touches no frame.
// Audio thread: no allocation outside DoInit, no locks.
class MultiDist : public UnitModule {
public:
    enum Param : uint32_t {
        kStereo,
        kDistType,
        kDrive,
        kOutputGain,
        kAutoComp,
        kConfFeedbackOn,
        kConfGainStagingIn,
        kConfGainStagingOut,
        kConfAntiAl,
        kConfUpsamp,
        kNumParams
    };
    enum Input : uint32_t { kInDrive = 2, kInReturnLeft, kInReturnRight, kInOutputGain, kNumInputs };
    static constexpr uint32_t kNumOutputs = 4;
    static constexpr uint32_t kNumCurves = multidist::kNumCurves;
    // The curve id of a "DistType" position outside the list.
    static constexpr uint32_t kNoCurve = 0xffffffffu;

    explicit MultiDist(const std::string& name);

    // The curve ids "DistType" steps through (the owner sets them before the
    // first block), and each curve id's position in that list (-1: not listed).
    void SetTypeIds(const std::vector<uint32_t>& ids);
    const std::vector<uint32_t>& GetTypeIds() const noexcept { return typeIds_; }
    int32_t GetPosition(uint32_t curve) const noexcept { return curve < kNumCurves ? positions_[curve] : -1; }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    static float Antiderivative(uint32_t id, float x) noexcept { return multidist::Antiderivative(id, x); }
    static float AutoCompensationDb(uint32_t id, float driveDb) noexcept {
        return multidist::AutoCompensationDb(id, driveDb);
    }

    uint32_t GetCurveId() const noexcept { return curve_; }
    float GetMakeUpGain() const noexcept { return makeUp_; }
    const multidist::AntialiasState& GetAntialiasState(uint32_t c) const noexcept { return state_[c]; }

private:
    uint32_t CurveAt(float position) const noexcept;
    void SeedAntialiasing() noexcept;

    std::vector<uint32_t> typeIds_;
    int32_t positions_[kNumCurves];
    uint32_t curve_ = 1;
    uint32_t channels_ = 1;
    bool autoComp_ = true, oversampling_ = false, antialiasing_ = false, feedback_ = false;
    float stagingIn_ = 0.0f, stagingOut_ = 0.0f;
    float makeUp_ = 1.0f;  // make-up gain of the last frame
    uint32_t blockSize_ = 0;
    uint32_t frames_ = 0;  // frames the smoothers filled for this block
    SmootherInterpLPF driveSmoother_{0.002, 1, 1};    // dB
    SmootherInterpLPF outGainSmoother_{0.002, 1, 1};  // linear
    Oversampler oversampler_[2] = {Oversampler(2, 0, 0), Oversampler(2, 0, 0)};
    multidist::AntialiasState state_[2];
    float lastShaperInput_[2] = {0.0f, 0.0f};  // kept by the plain path too
    AlignedFloatVector storage_;
    float* drive_ = nullptr;  // dB per frame
    float* driven_ = nullptr;
    float* outGain_ = nullptr;
    float* makeUpGain_ = nullptr;
    float* work_ = nullptr;  // the signal at the shaper's rate (2 blocks)
};

}  // namespace Quillon::dsp
