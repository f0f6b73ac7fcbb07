#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "dsp/util/EnvFollower.h"

namespace Quillon::dsp {

// Double-precision one-pole that moves the tape position. Its snap threshold is
// the size of the first step toward a new target, so every glide ends on the
// target after the same number of ticks whatever its distance.
class SpaceEchoSmootherDouble {
public:
    virtual ~SpaceEchoSmootherDouble() = default;
    virtual void Tick() noexcept = 0;
    virtual void SetTarget(double value) noexcept = 0;
    virtual void UpdateCoefficients() noexcept = 0;

    double target = 0.0;
    double current = 0.0;
    double time = 1.0;  // seconds to close all but e^-5 of the distance
    uint32_t ticks = 1;
    double rate = 48000.0;
    double k = 1.0;
    double threshold = 1e-6;
};

class SpaceEchoSmootherLPFDouble final : public SpaceEchoSmootherDouble {
public:
    void Tick() noexcept override;
    void SetTarget(double value) noexcept override;
    void UpdateCoefficients() noexcept override;
};

// Tape echo: the driven input is recorded on two tape loops (left, right) and
// read back by a playback head whose distance from the record head is the
// delay time. The playback is saturated, equalised by the tape speed (slower
// tape, darker echo), passed through a head model and fed back into the record
// head by "Intensity". Changing the time changes the tape speed, so the echo
// glides in pitch; wow, flutter and a slow random drift wobble the speed, and a
// modulation comb repeats the speed error once per tape pass. Stereo mode lets
// the right delay run up to 20 % longer; ping-pong records the left playback on
// the right tape and feeds the right tape back into the left.
//
// Safeguards:
// - a block of 0 frames does its parameter work and touches no frame (the wow
//   ramp would have read one sample before its buffer);
// - a tempo of 0, negative or not finite is ignored: the last positive tempo
//   (100 before any) stays in force, so synced times do not jump to 4 s;
// - smoother fills and the wow and flutter generator advance by the block's
//   frame count rather than by the block size given to DoInit, so a run cut
//   into shorter blocks sounds like one in full blocks.
//
// Channels: inputs 0, 1 audio (a null right input takes the left), 2..9
// modulation of "DryWet", the time, "DelayTimeFine", "Intensity",
// "InputVolume", the width, "HPFreq", "LPFreq". Outputs 0, 1 (both required).
// DoInit allocates every line and buffer; the block path never allocates.
class SpaceEchoLite final : public UnitModule {
public:
    enum Param : uint32_t {
        kInputVolume,
        kDelayTime,
        kDelayTimeFine,
        kIntensity,
        kDryWet,
        kDelayTimeType,
        kDelayTimeSynced,
        kDelayType,
        kStereoWidth,
        kStereoWidthPP,
        kLPFreq,
        kHPFreq,
        kPeakMeter,
        kConfInGainCompensated,
        kNumParams
    };

    explicit SpaceEchoLite(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    void SetSyncedDelayTable(const std::vector<float>& table) { syncedTable_ = table; }
    const std::vector<float>& GetSyncedDelayTable() const noexcept { return syncedTable_; }
    uint32_t GetRandomState() const noexcept { return random_; }

    // Advances both wow and flutter partial sets by n samples; returns the sum
    // of their outputs.
    float AdvanceWowFlutter(uint32_t n) noexcept;

    // Test hook: false silences wow, flutter and drift, so the tape reads at the
    // set time exactly.
    void SetSpeedModulation(bool on) noexcept { speedModulation_ = on; }

    // Read-outs for tests and meters.
    float GetCurrentDelay(uint32_t channel) const noexcept { return position_[channel & 1]; }
    float GetWowBaseFrequency() const noexcept { return f1_; }
    float GetTempo() const noexcept { return tempo_; }
    // The user filters' cutoffs (Hz) in force.
    float GetLowPassCutoff() const noexcept { return lpCutoff_; }
    float GetHighPassCutoff() const noexcept { return hpCutoff_; }
    const SpaceEchoSmootherLPFDouble& GetSpeedSmoother(uint32_t channel, bool lengthening) const noexcept {
        return speed_[channel & 1][lengthening ? 0 : 1];
    }

    // Speed-dependent playback tables at a delay in ms (clamped to 60..162):
    // 0 cutoff and 1 quality of the five-stage low-pass, 2 cutoff and 3
    // quality of the single low-pass.
    static float PlaybackTable(uint32_t table, float ms) noexcept;
    // First wow base frequency for a delay in ms (clamped to 60..1000).
    static float WowBaseFrequency(float ms) noexcept;

    struct Biquad {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
        float Run(uint32_t c, float x) noexcept {
            const float y = b0 * x + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
            x2[c] = x1[c];
            x1[c] = x;
            y2[c] = y1[c];
            y1[c] = y;
            return y;
        }
        void Clear() noexcept;
        void LowPass(float w0, float alpha) noexcept;
        void HighPass(float w0, float alpha) noexcept;
        void HighShelf(float w0, float gainA) noexcept;
    };

private:
    void TapeTargets(const ProcessContext& context, float width, float& left, float& right) noexcept;
    void SetBlockCoefficients() noexcept;
    float NextRandom() noexcept;

    std::vector<float> syncedTable_;
    EnvFollower follower_;
    uint32_t random_ = 0;
    bool speedModulation_ = true;

    float rate_ = 48000.0f, invRate_ = 1.0f / 48000.0f, msRate_ = 48.0f, rateRatio_ = 1.0f;
    int32_t maxRead_ = 192000;
    uint32_t blockSize_ = 0;
    float tempo_ = 100.0f;
    int32_t delayType_ = 0, timeType_ = 0;
    float gainIn_ = 10.0f, gainOut_ = 0.1f;

    float position_[2] = {0.0f, 0.0f};
    SpaceEchoSmootherLPFDouble speed_[2][2];  // [channel][0 lengthening, 1 shortening]
    DelayLineBase<float> tape_[2], comb_[2], head_[2];

    // Wow and flutter: 11 + 9 partials.
    std::array<float, 20> phase_{}, amplitude_{};
    float f1_ = 0.0f, f2_ = 0.0f, vPrev_ = 0.0f;
    float depthA_ = 0.0077f, depthB_ = -0.262f;

    Biquad noise_, userHP_, userLP_, preEmphasis_, deEmphasis_, highPass100_;
    Biquad stage5_[2][5], stage1_[2];  // playback low-passes, per channel (own speed)
    float hpCutoff_ = -1.0f, lpCutoff_ = -1.0f;
    float headAcc_[2] = {}, outB_ = 0.0f, outA_ = 0.0f, outPrevIn_[2] = {}, outPrev_[2] = {};

    SmootherInterpLPF feedback_{0.1}, width_{0.01}, widthPP_{0.1}, inputGain_{0.1}, dryWet_{0.2};
    SmootherSRL lpSmoother_{0.004f, 1, 19750.0f}, hpSmoother_{0.004f, 1, 9980.0f};
    uint32_t cutoffFrames_ = 1;  // the block length the cutoffs' steps are set for

    AlignedFloatVector scratch_;
    uint32_t padded_ = 0;
    float* Scratch(uint32_t k) noexcept { return scratch_.data() + size_t(k) * padded_; }
};

}  // namespace Quillon::dsp
