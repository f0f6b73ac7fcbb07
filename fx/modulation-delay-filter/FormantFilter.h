#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Sung-vowel filter: four band-pass filters in parallel (trapezoidal
// state-variable filters, the four formants computed together), their outputs
// weighted by level / Q and summed, plus the dry signal at "Blend" dB. Formant
// frequencies, bandwidths and levels come from a built-in table of 7 singers x
// 5 vowels; "Vowel" morphs between neighbouring vowels along a raised cosine,
// "FreqShift" multiplies every formant frequency and "Q" every formant's
// quality (Q = frequency x factor / bandwidth). The wet level follows the Q
// factor so that narrow formants keep their loudness. Each formant's band-pass
// peaks at its table level (0 dB for the first), times the wet level.
//
// "FreqShift", "Q" and "Blend" are read as factors and dB: an owner installs
// their mappings before Init (the voice filter: harmonic 0.25..4 for the
// factors, exponential -120..0 dB for the blend).
//
// Safeguards beyond a plain bank of band-passes:
// - new coefficients and weights are reached by a linear ramp across the block
//   (not switched at its start), so a moved control glides instead of stepping
//   the band-pass outputs (a fast "FreqShift" sweep clicked);
// - the shift and Q factors are kept at 1/64 or more (as constructed their
//   records start at 0, which divided by a zero Q); formant frequencies are
//   kept within 1 Hz..0.45 x rate, below the pole of the tangent;
// - "Vowel", "Singer" and "Stereo" plain values are clamped to the table and
//   channel ranges, so no value can index past the table;
// - a "Stereo" change keeps the formants ringing (switched to stereo, the
//   right channel continues from the left's state) instead of clearing every
//   state, which cut the wet signal.
//
// Channels: inputs 0, 1 audio; 2..5 modulation of "FreqShift", "Vowel", "Q",
// "Blend". Outputs 0, 1 (with a "Stereo" plain value below 1 only 0 is
// written). DoInit allocates; UpdateParameters and Process never allocate, lock
// or throw.
class FormantFilter : public UnitModule {
public:
    enum Param : uint32_t {
        kFreqShift,  // factor on every formant frequency
        kVowel,      // 0..4, integers are the table's vowels
        kQ,          // factor on every formant's quality
        kBlend,      // dry level, dB
        kStereo,     // channel count = integer part + 1
        kSinger,     // 0..6, 5 after construction
        kNumParams
    };
    enum Input : uint32_t { kFreqShiftInput = 2, kVowelInput = 3, kQInput = 4, kBlendInput = 5, kNumInputs = 6 };
    static constexpr uint32_t kSingers = 7;
    static constexpr uint32_t kVowels = 5;
    static constexpr uint32_t kFormants = 4;

    // One table entry: formant frequencies and bandwidths in Hz, levels in dB.
    struct Formants {
        float frequency[kFormants];
        float bandwidth[kFormants];
        float levelDb[kFormants];
    };
    static Formants TableEntry(uint32_t singer, uint32_t vowel) noexcept;

    explicit FormantFilter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;
    // Channels the blocks render as "Stereo" stands now: 1 leaves output 1
    // unwritten.
    uint32_t GetChannelCount() const noexcept { return channels_; }
    // The smoothed "FreqShift" and "Q" factors the formants are set for.
    float GetFreqShift() const noexcept { return float(shiftSmoother_.GetCurrent()); }
    float GetQ() const noexcept { return float(qSmoother_.GetCurrent()); }

private:
    // The four formants' band-pass coefficients and output weights.
    struct Coefficients {
        float g[kFormants] = {};
        float h[kFormants] = {};   // 1 / (1 + g (g + k))
        float gk[kFormants] = {};  // g + k
        float weight[kFormants] = {};
    };
    // One channel's integrator states.
    struct Bank {
        float s1[kFormants] = {};
        float s2[kFormants] = {};
    };

    float ReadFactor(const ProcessContext& context, uint32_t param, uint32_t input);
    void UpdateCoefficients() noexcept;
    void ClearStates() noexcept;

    float rate_ = 48000.0f;
    float piOverRate_ = 0.0f;
    uint32_t channels_ = 2;
    uint32_t singer_ = 5;
    float vowel_ = 0.0f;
    uint8_t shiftInputMarked_ = 0;
    uint8_t vowelInputMarked_ = 0;
    uint8_t qInputMarked_ = 0;
    Coefficients current_;  // in use at the end of the last block
    Coefficients target_;   // from the latest update
    bool moved_ = false;    // target_ differs from current_
    Bank banks_[2];
    uint32_t stride_ = 0;
    SmootherLPF shiftSmoother_{0.004, 1};
    SmootherLPF qSmoother_{0.1, 1};
    uint32_t factorFrames_ = 0;  // the block length their steps are set for
    SmootherInterpLPF wetSmoother_{0.01};
    SmootherInterpLPF drySmoother_{0.25};
    AlignedFloatVector work_;  // dry slice, then wet slice
};

}  // namespace Quillon::dsp
