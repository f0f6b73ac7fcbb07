#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Stereo feedback delay whose echo passes a two-grain delay-line pitch shifter
// and then a high-pass and a low-pass biquad; the filtered signal is both the
// output (fully wet, no dry path) and what is fed back into the main line, so
// every repeat is shifted again. One voice of the octaver delay, which drives
// all of its parameters and runs its block protocol.
//
// Path per channel: main line (free or synced time, a stereo offset, double
// precision glides of 0.5 s) -> shifter line, read by two grains half a period
// apart whose read points sweep one window length L at the phase rate e and
// are faded by a window (raised cosine, quarter sine or linear edges; the
// crossfade share xf grows with e) -> high-pass -> low-pass -> output and
// feedback. The grain geometry (L, e, xf) follows the pitch smoothed over 0.5 s
// and is worked out per sample; while a channel's pitch rests it is taken from
// a one-entry cache (same values). The main read subtracts half the smoothed
// window, so the echo time including the grains' average delay stays the set
// time. "Spray" adds a random extra delay to a grain at each restart, scaled
// by |p| / (|p| + 0.01) so it does nothing at pitch 0. "Detune" pulls the
// channels apart (left lower, right higher by half); below 2 cents the right
// channel uses the left channel's grain timing, fully its own above, so with
// no detune both channels stay phase-coherent.
//
// Bypass: with no shift, no detune and no pitch modulation a tap C at half a
// window (1 + 0.5001 L) is crossfaded in over 0.5 s and the grains are parked
// at phase 0.4999, where grain A stands exactly at tap C; the echo is then the
// input delayed by the set time plus about one sample, unmodulated.
//
// Channels: inputs 0, 1 and outputs 0, 1; with "Stereo" off only channel 0 is
// read, processed and written (output 1 is left as it was: the owner decides
// what the right side carries).
//
// Differences from a literal reading of the design, kept on purpose:
// - the delay and offset glides and the cutoff slews advance by the block's
//   frame count rather than by the block size given to DoInit, so shorter
//   blocks keep real time and splitting a block changes nothing;
// - a tempo of 0, negative or not finite is ignored: the last positive tempo
//   (100 BPM before any) stays in force;
// - the delay a reset starts from is clamped to the line like every later
//   target, so a synced time beyond the line does not start a glide;
// - pitch, detune, spray, feedback, the synced index and the cutoffs are held
//   within their ranges (cutoffs within 1 Hz..0.49 x rate), so plain values
//   set out of range cannot read beyond a line or make a filter unstable;
// - each channel's two shifter lines would always hold the same samples, so
//   one line per channel serves both grains and the bypass tap;
// - a non-finite filter state clears the filters and lines at the end of the
//   block, so the loop recovers from a NaN input.
//
// Speed: while every smoother rests a steady loop takes their values as
// constants, and while the right channel's grains are in the left's state
// (no detune) they are worked out once; the output is the same either way.
// The geometry's exponential and power use short series (error below 1e-7).
//
// DoInit allocates the lines (at 384 kHz two main lines of 1,543,685 and two
// shifter lines of 768,005 floats) and the scratch buffers; a reset only marks
// the lines unwritten. UpdateParameters and Process never allocate, lock or
// throw.
class PitchShiftDelay final : public UnitModule {
public:
    enum Param : uint32_t {
        kStereo,                  // 2 steps: above 0.5 two channels, else the left only
        kDelayTimeMs,             // ms, linear 1..2000
        kDelayTimeSynced,         // index into the synced note lengths
        kFeedback,                // 0..1, share of the filtered echo fed back
        kPitchShift,              // semitones, -24..24 (the octaver's second voice -36..36)
        kWindow,                  // 0 raised cosine, 1 quarter sine, 2 linear grain edges
        kSpray,                   // ms, 0..500: largest random extra grain delay
        kHPFreq,                  // Hz, 20..10000
        kLPFreq,                  // Hz, 250..20000
        kMidiSync,                // at or above 0.5: synced time
        kRateSyncedType,          // 0 straight, 1 triplet, 2 dotted
        kDelayOffset,             // ms, -20..20: right later than left by this much
        kDetune,                  // cents, -100..100: right higher than left by this much
        kModDelayConnected,       // owner's flag: the time is modulated (reads interpolated)
        kModOffsetConnected,      // owner's flag: the offset is modulated (reads interpolated)
        kModPitchShiftConnected,  // owner's flag: the pitch is modulated (no bypass)
        kNumParams
    };

    // seed 0 seeds the spray's generator from the clock (see MakeSeed).
    explicit PitchShiftDelay(const std::string& name, uint32_t seed = 0);

    // Note lengths in whole notes that "DelayTimeSynced" indexes; re-steps
    // that parameter to the table's length (index 0). Set-up only: it allocates.
    void SetSyncedTable(const std::vector<float>& table);
    const std::vector<float>& GetSyncedTable() const noexcept { return syncedTable_; }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Moves every smoothed quantity to its target at once: delay and offset,
    // pitch, grain geometry, detune mix, bypass; clears the filters. The
    // tempo is taken under the same rule as the block's.
    void ApplyReset(float tempo);
    // Jumps channel ch's window-length and crossfade smoothers to the grain
    // geometry of `pitch` semitones and takes its phase rate.
    void ResetGrainParameters(uint32_t channel, float pitch);

    // Channels processed (1 with "Stereo" off, else 2).
    uint32_t GetChannelCount() const noexcept { return channels_; }
    uint32_t GetRandomState() const noexcept { return random_; }

    // Grain geometry for a pitch in semitones: window length (s), phase rate
    // (Hz, signed like the pitch) and crossfade share (0..0.5).
    struct Grain {
        float length = 0.0f;
        float rate = 0.0f;
        float crossfade = 0.0f;
    };
    static Grain GrainFor(float pitch) noexcept;

    // Largest |pitch| a voice takes: the second voice's 36 semitones plus half
    // of 100 cents of detune.
    static constexpr float kMaxPitch = 36.5f;

private:
    struct Biquad {
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    };
    struct BiquadState {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };
    // The framework's one-pole with its tick and target change inline, for
    // the per-sample grain path (same arithmetic, same snapping).
    class GrainSmoother final : public SmootherLPF {
    public:
        using SmootherLPF::SmootherLPF;
        float Step() noexcept {
            const double step = (target - current) * k_;
            if ((step < 0.0 ? -step : step) < epsilon_)
                current = target;
            else
                current += step;
            return float(current);
        }
        void Aim(float v) noexcept {
            if (double(v) == target)
                return;
            target = v;
            const double snap = (v < 0.0f ? -double(v) : double(v)) * 1e-12;
            epsilon_ = snap > 1e-20 ? snap : 1e-20;
        }
    };
    // Per-channel grain state and smoothers.
    struct Channel {
        GrainSmoother pitch{0.5};
        GrainSmoother windowFast{0.01};
        GrainSmoother windowSlow{1.0};
        GrainSmoother crossfade{0.01};
        float phase = 0.4999f;
        float rate = 0.0f;  // e, Hz
        float previousRampA = kParkedPreviousRamp;
        float sprayA = 0.0f;
        float sprayB = 0.0f;
        // One-entry geometry cache: the pitch it was computed for.
        float cachedPitch = 0.0f;
        Grain cached{};
        bool cacheValid = false;
        BiquadState hp, lp;
    };
    // Previous ramp A of a parked grain (the ramp one sample before phase
    // 0.4999 when restarting from the bypass tap).
    static constexpr float kParkedPhase = 0.4999f;
    static constexpr float kParkedPreviousRamp = 0.00019997358f;

    // One block; wholeSampleReads: the main lines may be read without
    // interpolation (no time or offset glide or modulation this block);
    // Steady: every smoother rests on its target.
    template <bool Stereo, bool Steady>
    void RunLoop(const ProcessContext& c, bool wholeSampleReads) noexcept;
    // Whether two channels' grains are in the same state (they then stay so
    // while their pitch targets agree and the right one is not mixed in).
    static bool SameGrains(const Channel& a, const Channel& b) noexcept;
    void Park() noexcept;
    float SyncedDelaySamples() noexcept;
    float DelayTargetSamples() noexcept;
    void Design(Biquad& b, float cutoff, bool highPass) const noexcept;
    void FillGlide(float* out, uint32_t n, double& current, double target, double snap) const noexcept;
    float Plain(uint32_t id) noexcept { return GetParameterValue(id); }

    float rate_ = 48000.0f;
    float invRate_ = 1.0f / 48000.0f;
    float samplesPerMs_ = 48.0f;
    uint32_t blockSize_ = 0;
    float maxDelay_ = 0.0f;
    float minDelay_ = 0.0f;
    float tempo_ = 100.0f;

    uint32_t channels_ = 2;
    int32_t window_ = 0;
    bool synced_ = false;
    int32_t rateType_ = 0;
    float spray_ = 0.0f;  // samples
    float feedback_ = 0.0f;

    double delayCurrent_ = 0.0, delayTarget_ = 0.0;
    double offsetCurrent_ = 0.0, offsetTarget_ = 0.0;
    double glide_ = 1.0;
    double snap_ = 1e-15;

    Channel ch_[2];
    SmootherSRL bypass_{0.5f};
    SmootherInterpLPF detuneMix_{0.1};
    SmootherSRL hpCutoff_{0.004f};
    SmootherSRL lpCutoff_{0.004f};
    float hpDesigned_ = -1.0f, lpDesigned_ = -1.0f;
    Biquad highPass_, lowPass_;

    uint32_t random_;
    DelayLineBase<float> main_[2];
    DelayLineBase<float> shifter_[2];
    uint32_t stride_ = 0;
    AlignedFloatVector work_;  // per-sample delay, then per-sample offset
    std::vector<float> syncedTable_;
};

}  // namespace Quillon::dsp
