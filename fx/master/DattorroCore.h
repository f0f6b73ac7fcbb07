#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// The plate reverberator of the plate reverb: Dattorro's figure-of-eight tank
// ("Effect Design, Part 1", 1997) with its lengths given at 29761 Hz and
// scaled to the running rate and by "E_Size". A predelay, four input
// diffusion all-passes (the second 407 samples long), then two cross-coupled
// halves, each a modulated all-pass, a delay, a one-pole damping low-pass, an
// all-pass and a second delay; the decay gain is applied once per half, where
// the other half's output enters. Seven signed taps per output, summed without
// a gain (the owner scales the tail).
//
// Additions to the published tank: freeze (input muted, damping off, decay
// gliding to 1), a smoothed "E_Size" whose glide recomputes every length each
// sample and reads fractionally, two sine oscillators (common excursion,
// relative detune) modulating the tank's first all-passes, and damping whose
// pole is corrected for the rate so that the decay colour does not depend on
// it. "InterpType" is kept as a record and read by nothing: fractional delays
// are always read linearly.
//
// Inputs: 0 mono audio; 1..4 modulation of "Decay", "E_Size", "Predelay",
// "Damping"; 5 the extra size input (first sample x 0.1 added to the size).
// Outputs: 0, 1 the two tap sums.
//
// Lines are circular buffers sized in DoInit for the largest size and
// excursion (a power of two, for masked indexing); a line also counts the
// cells written since its last reset, and cells past that count read 0, so a
// reset silences at once without touching the memory. Once every line is full
// the per-sample loop drops that check.
//
// Glides advance by the frames each block has, so splitting a block leaves
// the output as it was. Audio thread: UpdateParameters and Process never
// allocate, lock or throw.
class DattorroCore final : public UnitModule {
public:
    enum Param : uint32_t {
        kPredelay,
        kId1,
        kId2,
        kDecay,
        kDd1,
        kDd2,
        kDamping,
        kExcursion,
        kMKFosc,
        kMDFosc,
        kSize,
        kSmoothTimeDelay,
        kFreeze,
        kInterpType,
        kNumRecords,
    };
    // The ids the core answers to: every record but "InterpType", so that an
    // owner's first own id follows "Freeze".
    static constexpr uint32_t kNumIds = kInterpType;

    enum Input : uint32_t { kAudio, kDecayMod, kSizeMod, kPredelayMod, kDampingMod, kExtraSize, kNumCoreInputs };

    enum LineId : uint32_t { kI1, kI2, kI3, kI4, kA1, kA2, kA3, kA4, kB1, kB2, kB3, kB4, kNumLines };
    static constexpr uint32_t kNumTaps = 14;  // 0..6 output 0, 7..13 output 1

    explicit DattorroCore(const std::string& name);

    uint32_t GetNumParameters() const override { return kNumIds; }
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Recomputes every line and tap length from the size in force.
    void UpdateDelayLengths() noexcept;

    // Read-outs for tests and owners: the rate the lengths are based on
    // (29761 when the given one was 10000 Hz or less), the size in force, and
    // the current lengths in samples (integer part plus fraction).
    float GetRate() const noexcept { return rate_; }
    float GetAppliedSize() const noexcept { return appliedSize_; }
    double GetLineLength(LineId line) const noexcept { return lengths_.Of(line); }
    double GetTapLength(uint32_t tap) const noexcept { return lengths_.Of(kNumLines + tap); }
    // Line whose buffer tap k reads.
    static LineId TapLine(uint32_t tap) noexcept;
    bool IsFrozen() const noexcept { return frozen_; }

private:
    struct Line {
        AlignedFloatVector cells;
        uint32_t mask = 0;
        uint32_t write = 0;    // index of the next write
        uint32_t written = 0;  // cells written since the last reset (cells at or past it read 0)

        void Allocate(uint32_t minCapacity);
        void Clear() noexcept { write = written = 0; }
        bool Full() const noexcept { return written > mask; }
        float Read(uint32_t index) const noexcept {
            index &= mask;
            return index < written ? cells[index] : 0.0f;
        }
        void Write(float v) noexcept {
            cells[write] = v;
            if (write == written && written <= mask)
                ++written;
            write = (write + 1) & mask;
        }
    };

    // A line whose every cell has been written, as the per-sample loop sees it.
    struct FullLine {
        float* cells;
        uint32_t mask;
        uint32_t write;
        float Read(uint32_t index) const noexcept { return cells[index & mask]; }
        void Write(float v) noexcept {
            cells[write] = v;
            write = (write + 1) & mask;
        }
    };
    // What the per-sample loop keeps in locals.
    struct Tank {
        float id1, id2, dd1, dd2;  // diffusion gains
        float damping;             // this block's damping pole
        float sA, sB;              // damping states
    };

    // Lengths of the 12 network lines then of the 14 taps.
    struct Lengths {
        static constexpr uint32_t kCount = kNumLines + kNumTaps;
        uint32_t whole[kCount] = {};
        float fraction[kCount] = {};
        double Of(uint32_t k) const noexcept { return double(whole[k]) + double(fraction[k]); }
    };

    template <bool kFractional, class LineT>
    float Sample(LineT* lines, Tank& tank, float x, float decayGain, float offset1, float offset2,
                 const Lengths& len, float* out0) noexcept;
    template <class LineT>
    void RunNetwork(LineT* lines, uint32_t frames, float* out0, float* out1) noexcept;
    void RunOscillators(uint32_t frames) noexcept;
    void RunPredelay(const float* input, uint32_t frames) noexcept;
    float DampingCoefficient(float r) const noexcept;
    void ApplyDiffusionGains(bool all);
    bool AllLinesFull() const noexcept;

    Line lines_[kNumLines];
    Line predelay_;
    Lengths lengths_;
    float scaledReference_[Lengths::kCount] = {};  // reference lengths x rate / 29761
    float minimumLength_[Lengths::kCount] = {};    // 1 for the all-passes, 0 for delays and taps

    float rate_ = 29761.0f;
    double ratio_ = 1.0;  // rate / 29761
    uint32_t blockSize_ = 0;
    float sizeMin_ = 0.1f;
    float sizeMax_ = 1.9f;

    float gainId1_ = 0.0f, gainId2_ = 0.0f, gainDd1_ = 0.0f, gainDd2_ = 0.0f;

    float phase1_ = 0.0f;
    float phase2_ = 1.0f;
    float omega1_ = 0.0f;
    float omega2_ = 0.0f;
    float constantExcursion_ = 16.0f;
    bool excursionSettled_ = false;
    float lastOffset1_ = 0.0f;  // the oscillators' offsets at the last sample rendered
    float lastOffset2_ = 0.0f;

    float appliedSize_ = 1.0f;
    bool frozen_ = false;
    bool allFull_ = false;  // every network line written through once since the last reset
    float dampA_ = 0.0f;
    float dampB_ = 0.0f;
    float damping_ = 0.0f;  // this block's damping pole

    SmootherLPF predelaySmoother_{0.5, 1};
    SmootherLPF decaySmoother_{0.05, 1};
    SmootherInterpLPF sizeSmoother_{0.5, 1, 1};
    SmootherInterpLPF excursionSmoother_{0.05, 1, 1};
    SmootherLPF dampingSmoother_{0.1, 1};

    // Block slices: decay, predelay and excursion trajectories, the two
    // oscillator offsets, silence, the predelayed input, the input with
    // non-finite samples zeroed, and two slices the tank renders into when an
    // output is absent.
    AlignedFloatVector work_;
    float* decayTrajectory_ = nullptr;
    float* predelayTrajectory_ = nullptr;
    float* offset1_ = nullptr;
    float* offset2_ = nullptr;
    float* silence_ = nullptr;
    float* predelayed_ = nullptr;
    float* excursionTrajectory_ = nullptr;
    float* cleanInput_ = nullptr;
    float* discard0_ = nullptr;
    float* discard1_ = nullptr;
};

}  // namespace Quillon::dsp
