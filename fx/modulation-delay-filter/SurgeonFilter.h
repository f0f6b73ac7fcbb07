#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Very steep filter from two cascades of ten identical second-order
// Butterworth sections (bilinear transform, direct form I): a low-pass set and
// a high-pass set. Four modes: 0 low-pass and 1 high-pass at "Freq"; 2 notch,
// the low-pass set at f / r summed with the high-pass set at f x r; 3 band-pass,
// the high-pass set at f / r after the low-pass set at f x r; r = 2^(w / 50)
// with w = "Width" (modes 0..2) or "WidthBP" (mode 3). A mode change fades the
// output to 0 (0.1 s for a full fade), changes the coefficients while silent and
// fades back in; right after a reset it applies at once. The frequency moves by
// a one-pole step per block (5 ms, whatever the blocks' lengths) and can be
// frequency-modulated once per block by the first sample of input 5
// ("FMAmount" 1: ten octaves per unit).
//
// "Freq", "Width" and "WidthBP" are read in Hz and width units: an owner
// installs their mappings before Init (the voice filter: exponential
// 20..20000 Hz, linear 5..50 and 70..200); Init copies the range of "Freq",
// which bounds every section frequency.
//
// Safeguards beyond the textbook cascade:
// - the frequency is clamped to the record's range (and below 0.49 x rate) also
//   without FM, so a plain value set out of range cannot move a section pole
//   outside the unit circle;
// - coefficients and section states are double precision: at 20 Hz and 384 kHz
//   the low-pass set's pole margin (about 4 t^2 with t = tan(pi f / rate)) is
//   near float resolution, and twenty float sections lost their unity passband
//   there (+1 dB measured);
// - a mode change that arrives while the output fades back in is applied by a
//   further fade once the first has ended, instead of being lost.
//
// Channels: inputs 0, 1 audio; 2 modulation of "Freq"; 3 modulation of the
// width in use; 4 modulation of "FMAmount"; 5 FM source (first sample).
// Outputs 0, 1; with "Stereo" off only channel 0 is processed and written.
// DoInit allocates; UpdateParameters and Process never allocate, lock or throw.
class SurgeonFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kFreq,      // Hz once an owner installed its mapping
        kMode,      // 0 low-pass, 1 high-pass, 2 notch, 3 band-pass
        kWidth,     // notch half-width w: r = 2^(w / 50)
        kWidthBP,   // band-pass half-width w
        kStereo,    // normalised above 0.5: both channels
        kFMAmount,  // 1: ten octaves per unit of the FM source
        kNumParams
    };
    enum Input : uint32_t { kFreqInput = 2, kWidthInput = 3, kFMAmountInput = 4, kFMSourceInput = 5, kNumInputs = 6 };
    static constexpr uint32_t kSections = 10;

    explicit SurgeonFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return stereo_ ? 2u : 1u; }
    // The frequency (Hz) the sections are set for in this block.
    float GetFrequency() const noexcept { return frequency_; }

private:
    struct Coefficients {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };
    // One biquad's history on one channel: its input and output, one and two
    // samples back.
    struct Section {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    };
    struct Cascade {
        Section s[kSections];
    };
    struct Channel {
        Cascade lowPass;
        Cascade highPass;
    };

    float TargetFrequency(const ProcessContext& context);
    void ReadMode();
    void ComputeCoefficients();
    static Coefficients Butterworth(double t, bool highPass) noexcept;
    static double RunCascade(Cascade& c, const Coefficients& k, double x) noexcept;

    float rate_ = 48000.0f;
    float piOverRate_ = 0.0f;
    float lower_ = 0.0f;
    float upper_ = 1.0f;
    float frequency_ = 0.0f;  // smoothed, Hz
    float width_ = 0.0f;
    float ratio_ = 1.0f;   // r = 2^(0.02 w)
    float f1_ = 30.0f;     // low-pass set
    float f2_ = 10000.0f;  // high-pass set
    int32_t mode_ = 0;
    int32_t fadeState_ = 0;  // 0 idle, 1 fading out, 2 fading in
    bool lowPassInUse_ = true;
    bool highPassInUse_ = false;
    bool bandPassMode_ = false;
    bool recompute_ = true;
    bool stereo_ = false;
    uint32_t widthParam_ = kWidth;
    Coefficients lowPassK_;
    Coefficients highPassK_;
    Channel state_[2];
    SmootherSRL gain_{0.1f, 1, 1.0f};
    SmootherLPF frequencySmoother_{0.005, 1};
    uint32_t frequencyFrames_ = 0;  // the block length the frequency's step is set for
    AlignedFloatVector gainRamp_;
};

}  // namespace Quillon::dsp
