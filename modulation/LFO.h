#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/Generator.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/Smoother.h"

namespace Quillon::dsp {

// Low-frequency oscillator on the generator base: the base supplies the phase
// (free in Hz or tempo-synced, key tracking, swing, retrigger), the LFO turns it
// into one or two channels of a control signal.
//
// Shapes: sine, triangle (from 0, rising), falling saw, rising saw, square (+1 for
// the first half) and a random step that draws a new xorshift32 value (shifts
// 13, 17, 5; x * 2^-31 - 1) at every new cycle. Then, per computed sample:
// bipolar or unipolar range, amplitude ("Amp", input 1), a one-pole smoother
// per channel (absolute time, or a fraction of one cycle when rate-linked) and
// an exponential fade-in after each retrigger, (2^(10 t / ln 2) - 1) / 22025.5
// for t running 0..1 over "Fade" seconds, the power of two from a rational
// approximation instead of a library call; samples past the fade's end within
// its last block keep the final gain instead of overshooting it.
//
// Channel 1 ("Stereo") runs "StereoSpread" degrees ahead of channel 0. With the
// random shape it either mirrors channel 0 (mode 1) or repeats its values late
// by twice the spread, at most one step (mode 0); the two channels' random steps
// are taken sample by sample, so the lag does not depend on the block size at
// audio rate. Input 2 offsets the phase of
// both channels by its modulation of "PhaseInit" (an unmodulated input adds
// nothing: the base applies "PhaseInit" itself).
//
// With "ControlRate" one value per block is computed; smoothing and fade then
// advance by the frames of the block actually processed, so a block split into
// shorter ones smooths and fades over the same time.
//
// A seed of 0 asks for a self-chosen seed (MakeSeed: clock and a process-wide
// counter, so LFOs built together still differ); a non-zero seed is used as
// given, and SetRandomState re-seeds at any time, so owners and tests get
// reproducible sequences. A random state of 0 (which would lock xorshift32) is
// replaced by a fixed non-zero one.
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw;
// the base's buffers are sized in DoInit. The two feedback parameters are
// written as plain values without marking them changed.
class LFO : public IGenerator {
public:
    enum Param : uint32_t {
        kWaveform = kNumGeneratorParams,  // 0 sine, 1 triangle, 2 saw down, 3 saw up, 4 square, 5 random
        kAmp,                             // output gain, 0..1 (1)
        kSmooth,                          // smoothing time, seconds (a share of one cycle when rate-linked)
        kSmoothRateLinked,                // 1: the smoothing time follows the rate
        kFade,                            // fade-in seconds after each retrigger; 0: none
        kStereo,                          // > 0.5: two channels
        kStereoSpread,                    // channel 1 phase offset, degrees 0..360
        kSnHStereoMode,                   // random shape, channel 1: 0 lagged copy, 1 inverted copy
        kUnipolar,                        // > 0.5: shape mapped from -1..1 to 0..1
        kCurrentPhaseFeedback,            // written: current phase of channel 0
        kCurrentValueLFeedback,           // written: current value of channel 0, -1..1
        kNumParams
    };
    enum Waveform : int32_t { kSine, kTriangle, kSawDown, kSawUp, kSquare, kRandom };
    static constexpr uint32_t kRateInput = 0;
    static constexpr uint32_t kAmpInput = 1;
    static constexpr uint32_t kPhaseInput = 2;

    // name: module name; seed: 0 for a self-chosen seed.
    LFO(const std::string& name, uint32_t seed);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    void Retrigger() override;
    bool Generate(const ProcessContext& context) override;

    // The xorshift32 state of the random shape; owners may re-seed (0 counts as
    // a fixed non-zero state).
    void SetRandomState(uint32_t state) noexcept;
    uint32_t GetRandomState() const noexcept { return randomState; }
    uint32_t GetChannelCount() const noexcept { return channels; }
    // The fade-in position t (1 or more: no fade running).
    float GetFadePosition() const noexcept { return fadePosition; }

    // One xorshift32 step of `state` and its bipolar value in [-1, 1].
    static float DrawBipolar(uint32_t& state) noexcept;
    // 2^p by the rational approximation the fade uses (p >= -126).
    static float FastPow2(float p) noexcept;

private:
    float Draw() noexcept { return DrawBipolar(randomState); }
    // The random shape's step at one computed sample with raw phase g: channel 0
    // draws at a new cycle, channel 1 (when stereo) follows by its mode.
    void RandomStep(float g, bool newCycle, bool stereo, float lag) noexcept;
    // Applies a smoothing time (seconds) for `ticks` frames per computed sample.
    void SetSmoothingTime(double seconds, uint32_t ticks) noexcept;

    SmootherLPF smoothers[2] = {SmootherLPF(1.0, 1), SmootherLPF(1.0, 1)};
    float held[2] = {0.0f, 0.0f};  // current random values per channel
    int32_t waveform = kSine;
    uint32_t channels = 1;
    int32_t randomStereoMode = 0;
    uint32_t randomState = 1;
    float fadePerFrame = 0.0f;  // 1 / (fade seconds x rate)
    float fadePosition = 1.0f;  // t; the fade runs while t < 1
    float lastPhase1 = 0.0f;    // raw phase of channel 1's previous computed sample
    float previous0 = 0.0f;     // channel 0's held value before its latest draw
    uint8_t channel1Updated = 0;
    uint8_t unipolar = 0;
    uint8_t smoothingOn = 0;
    uint8_t rateLinked = 0;
    double smoothTime = 1.0;   // seconds, as last given to the smoothers
    uint32_t smoothTicks = 1;  // frames per tick, as last given to the smoothers
    uint32_t blockFrames = 0;  // frames of the block being processed
};

}  // namespace Quillon::dsp

namespace Quillon::engine {
// The per-voice bank the modulation section holds four of: 16 voices and a mono
// copy, each clone built as LFO("LFO", 0).
using LFOBank = ModuleCloner<dsp::LFO, 16, ClonerMode::PolyOrMono, 0>;
}  // namespace Quillon::engine
