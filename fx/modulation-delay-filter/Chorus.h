#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

// Modulated-delay chorus of one to three voices with feedback.
//
// Each voice reads its own delay line at extra(v) + delay + depth x lfo, where
// the voices' extra delays are 0, 5 and 10 ms and their oscillators start at
// k x 360 / n degrees. The oscillators run once per block (control rate) and
// their values are interpolated per sample; the fractional read is a
// first-order all-pass interpolator (unity gain at every frequency, one float
// of state per line). The value written back is x - feedback x y with the
// feedback's sign from "FBPolarity" (0: subtract), after the optional one-pole
// low-pass and high-pass that sit inside the loop. The dry signal reaches the
// output once at cos(pi/2 w), the n voices sum at sin(pi/2 w) / sqrt(n).
// Mono mode averages the two inputs and writes the same signal to both
// outputs; in stereo the right channel's voices read the oscillators' second
// output, 90 degrees ahead of the first.
//
// "Voices" is used as one whole count, the nearest one, kept within 1..3: the
// owners re-range it (continuous 1..3 in the insert, 1..8 in the flanger).
//
// Audio thread: UpdateParameters and Process never allocate, lock or throw;
// the lines and buffers are sized in DoInit from the "Delay" and "Depth"
// maxima in place at that time.
class Chorus : public UnitModule {
public:
    enum Param : uint32_t {
        kDryWet,
        kDelay,     // ms, centre delay of voice 0
        kDepth,     // ms, peak deviation
        kFreq,      // Hz, free oscillator rate
        kFeedback,  // 0..0.9 (the flanger: -1..1)
        kFBPolarity,
        kStereoMode,
        kVoices,
        kLFOShape,  // 0 sine, 1 triangle
        kMidiSync,
        kRateSyncedType,
        kRateSynced,
        kLPFfc,
        kHPFfc,
        kLPFOn,
        kHPFOn,
        kNumParams
    };
    enum Input : uint32_t {
        kDryWetInput = 2,
        kRateInput,
        kFeedbackInput,
        kDelayInput,
        kDepthInput,
        kLPFInput,
        kHPFInput,
    };
    static constexpr uint32_t kMaxVoices = 3;

    // seed: the oscillators' seed base (0: each seeds itself).
    explicit Chorus(const std::string& name, uint32_t seed = 0);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Voice count in use (1..3) and the line lengths, in samples.
    uint32_t GetVoiceCount() const noexcept { return voices_; }
    uint32_t GetLineLength(uint32_t voice) const noexcept { return uint32_t(lines_[voice].cells.size()); }
    // Oscillator value of voice v, channel c at the first frame of the last
    // block (-1..1).
    float GetVoiceModulation(uint32_t voice, uint32_t channel) const noexcept {
        return scratch_.empty() || voice >= kMaxVoices || channel > 1 ? 0.0f : lfoBuffer(voice, channel)[0];
    }

private:
    const float* lfoBuffer(uint32_t v, uint32_t c) const noexcept { return scratch_.data() + (c * kMaxVoices + v) * padded_; }
    float* lfoBuffer(uint32_t v, uint32_t c) noexcept { return scratch_.data() + (c * kMaxVoices + v) * padded_; }
    float* buffer(uint32_t k) noexcept { return scratch_.data() + (6 + k) * padded_; }
    void ComputeLowPass() noexcept;
    void ComputeHighPass() noexcept;
    void SetOscillatorRates() noexcept;

    LFO lfos_[kMaxVoices];
    // A circular line that reads 0 where it has not been written since the
    // last reset, so a reset costs nothing on the audio thread; with the
    // interpolator and loop-filter states of its voice.
    struct Line {
        std::vector<float> cells;
        uint32_t write = 0;    // cell the next sample goes to
        uint32_t written = 0;  // samples written since the reset, up to the length
        float allpass = 0.0f;
        float low = 0.0f;
        float high = 0.0f;
    };
    void RunLine(Line& line, const float* x, const float* modulation, float extra, float* acc, uint32_t n) noexcept;
    template <bool Filled>
    void RunLineLoop(Line& line, const float* x, const float* modulation, float extra, float* acc,
                     uint32_t n) noexcept;

    Line lines_[2 * kMaxVoices];  // 3 x channel + voice
    uint32_t extra_[kMaxVoices] = {};

    // Six oscillator curves, then dry/wet, delay, depth, dry gain, wet gain,
    // feedback and the two channels' input.
    AlignedFloatVector scratch_;
    uint32_t padded_ = 0;

    SmootherInterpLPF dryWet_{0.01, 1, 1};
    SmootherLPF delay_{0.2, 1};
    SmootherLPF depth_{0.2, 1};
    SmootherLPF feedback_{0.01, 1};
    SmootherSRL lowCutoff_{0.1f, 1, 19980.0f};
    SmootherSRL highCutoff_{0.1f, 1, 9980.0f};
    uint32_t cutoffFrames_ = 0;  // the block length the cutoff steps are set for
    SmootherInterpLPF oscSmoothers_[2 * kMaxVoices];

    float sampleRate_ = 44100.0f;
    float maxDelay_ = 20.0f;
    float maxDepth_ = 10.0f;
    float minFreq_ = 0.1f;
    float maxFreq_ = 5.0f;
    float freq_ = 0.99f;
    uint32_t voices_ = 1;
    float invVoices_ = 1.0f;
    float voiceGain_ = 1.0f;  // sqrt(1 / n)
    uint32_t channels_ = 1;
    bool stereo_ = false;
    float sign_ = 1.0f;
    bool lowOn_ = false;
    bool highOn_ = false;
    float lowFc_ = 20.0f;
    float highFc_ = 20.0f;
    float lb0_ = 0.0f, lb1_ = 0.0f, la1_ = 0.0f;
    float hb0_ = 0.0f, hb1_ = 0.0f, ha1_ = 0.0f;
    bool gainsValid_ = false;
};

}  // namespace Quillon::dsp
