#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Stereo digital echo: two circular lines of 4 s (the right one 1.2x longer,
// room for the widest stereo offset), a feedback loop through a high-pass and
// then a low-pass biquad (Butterworth, direct form I, per channel), a free time
// in milliseconds or a tempo-synced note length from the synced delay-time
// table, a fine offset, a vibrato input, two stereo modes and a dry/wet
// crossfade. Used as an insert-slot alternative and as the master bus's first
// delay type; it knows nothing of either owner.
//
// Modes ("StereoMode"):
// - stereo: each channel has its own loop, the right delay is d (1 + width),
//   width = "StereoWidth" (0..0.2), so up to 20 % later;
// - ping-pong: the mono sum enters the left line, its filtered echo is heard
//   on the left and copied into the right line, which returns it one delay
//   later on the right and feeds it, times "Feedback", back into the left
//   line; "StereoWidthPP" 0 gives the mid on both sides, 1 full alternation.
//
// Time: free, "DelayTimeMs" (+ input 3 modulation); synced, table entry x
// 240 / tempo seconds (x 2/3 triplet, x 1.5 dotted); a synced time above 4 s
// falls back to the longest entry that fits below 4 s. Then "DelayFineMs" and
// the vibrato input (x "VibratoMaxAmount" ms) are added and the result is
// held within [2 ms, 4 s]. A 0.2 s one-pole smoother glides the delay; while
// it or the stereo width moves, or the time, vibrato or width inputs are
// modulated, reads are interpolated (fifth-order, 4 points); otherwise they are
// whole-sample reads. Cutoffs are slew-limited (the whole range in 4 ms, one
// step per block); "Wet" w gives dry gain min(2 - 2w, 1) and wet gain
// min(2w, 1), both 1 at 0.5, crossfaded over 2 ms.
//
// Tempo: the block's tempo is taken only when it is positive and finite;
// otherwise the last such tempo stays in force (100 BPM before any), so a
// host that reports 0 or a negative tempo does not collapse a synced echo.
//
// Channels: inputs 0, 1 audio (input 1 may be absent: the right input and the
// right read are then silent); 2..8 modulation of "Wet", the delay time
// ("DelayTimeMs" free, "DelayTimeSynced" synced), "Feedback", "HPFreq",
// "LPFreq", the width ("StereoWidth" or "StereoWidthPP" by mode) and
// "DelayFineMs", each read once per block; 9 vibrato signal (its first sample
// per block, in -1..1 for the full amount). Outputs 0, 1 (output 1 may be
// absent). Feedback is not limited: at 1 with open filters echoes do not
// decay.
//
// Differences from a literal reading of the design, kept on purpose:
// - smoothers advance by the block's frame count, not by the block size given
//   to Init, so short blocks keep real time and splitting a block changes
//   nothing;
// - filter cutoffs are held within 1 Hz..0.49 x rate and the stereo width
//   within its range, so out-of-range plain values cannot make a filter
//   unstable or read beyond the right line's span;
// - a non-finite filter state (a NaN or infinite input) clears the filters and
//   the lines at the end of the block, so the loop recovers instead of
//   repeating the fault for ever;
// - in ping-pong mode the stereo-width smoother (whose width is not used
//   there) does not hold the reads interpolated.
//
// At rest (time, width and gains settled) the loop takes them as constants of
// the block and reads the lines' storage directly; the result is the same.
//
// DoInit allocates both lines (at 384 kHz 1,536,005 and 1,843,205 floats,
// 13.5 MB together) and the scratch slices; a reset only marks the lines
// unwritten. UpdateParameters and Process never allocate, lock or throw.
class Delay : public UnitModule {
public:
    enum Param : uint32_t {
        kDelayTimeMs,       // ms, exponential 2..2000
        kFeedback,          // 0..1, gain per repeat
        kWet,               // 0.5: dry and wet both at unity
        kHPFreq,            // Hz, exponential 20..10000
        kLPFreq,            // Hz, exponential 250..20000
        kStereoWidth,       // 0..0.2, extra delay of the right channel relative to d
        kStereoWidthPP,     // 0: mid on both sides; 1: full ping-pong
        kStereoMode,        // below 0.5 stereo, else ping-pong
        kMidiSync,          // at or above 0.5: synced time
        kRateSyncedType,    // 0 straight, 1 triplet, 2 dotted
        kDelayTimeSynced,   // index into the synced delay-time table
        kDelayFineMs,       // ms, -50..50, added to the time
        kVibratoMaxAmount,  // ms for a vibrato input of 1; 100 after construction
        kNumParams
    };
    enum Input : uint32_t {
        kWetInput = 2,
        kTimeInput,
        kFeedbackInput,
        kHPFreqInput,
        kLPFreqInput,
        kWidthInput,
        kFineInput,
        kVibratoInput,
        kNumInputs
    };

    explicit Delay(const std::string& name);

    // Note lengths in whole notes that "DelayTimeSynced" indexes (a copy is
    // kept; set-up only, it allocates). The owner re-steps "DelayTimeSynced"
    // to the table's length.
    void SetSyncedDelayTable(const std::vector<float>& table) { syncedTable_ = table; }
    const std::vector<float>& GetSyncedDelayTable() const noexcept { return syncedTable_; }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Longest synced time before the fall-back to a shorter table entry.
    static constexpr float kMaxSyncedSeconds = 4.0f;

private:
    struct Biquad {
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float cutoff = 0.0f;  // Hz the coefficients were computed for
    };
    struct BiquadState {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };
    enum Slice : uint32_t { kWetGain, kDryGain, kTimeSlice, kWidthSlice, kPingPongSlice, kNumSlices };
    float* Slice(uint32_t s) noexcept { return work_.data() + size_t(s) * stride_; }

    // Synced time in seconds for table entry `index` at the current tempo.
    float SyncedSeconds(float index) const noexcept;
    void Design(Biquad& b, float cutoff, bool highPass) const noexcept;
    void ClearFilterStates() noexcept;
    // What the per-sample loop takes as constants for a block: the feedback
    // gain; the whole-sample delays (used at rest); the gains (used when
    // their smoothers rest).
    struct LoopScalars {
        float feedback = 0.0f;
        int64_t delay = 0, rightDelay = 0;
        float dry = 1.0f, wet = 0.0f, pingPong = 0.0f;
    };
    template <bool Interpolated, bool PingPong, bool HasRight, bool ConstantGains>
    void RunLoop(const ProcessContext& c, const LoopScalars& s) noexcept;

    float rate_ = 48000.0f;
    uint32_t blockSize_ = 0;
    float tempo_ = 100.0f;  // last positive tempo of the context, BPM
    float lineLength_ = 0.0f;  // L: longest delay in samples
    float minDelay_ = 2.0f;    // D_min: 2 ms in samples
    float maxWidth_ = 0.2f;
    bool stereo_ = true;
    bool synced_ = true;
    int32_t syncedType_ = 0;
    float vibratoScale_ = 0.0f;  // ms for a vibrato input of 1

    Biquad highPass_;
    Biquad lowPass_;
    BiquadState hpState_[2];
    BiquadState lpState_[2];

    DelayLineBase<float> lines_[2];
    SmootherLPF timeSmoother_{0.2};
    SmootherLPF widthSmoother_{0.2};
    SmootherInterpLPF wetSmoother_{0.002};
    SmootherInterpLPF pingPongSmoother_{0.002};
    SmootherSRL hpSmoother_{0.004f};
    SmootherSRL lpSmoother_{0.004f};

    uint32_t stride_ = 0;
    AlignedFloatVector work_;
    std::vector<float> syncedTable_;
};

}  // namespace Quillon::dsp
