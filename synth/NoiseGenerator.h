#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Filter set-up of the noise colours for one sample rate (rates outside
// 44.1..384 kHz use the nearest of the two).
struct NoiseCoefficients {
    // Pink bands two octaves apart from 1.7 Hz while below rate / 2 pi - 1 Hz:
    // 7 bands from 44.1 to 96 kHz, 8 from about 175 kHz.
    static constexpr uint32_t kMaxBands = 8;

    uint32_t bandCount = 0;
    std::array<float, kMaxBands> bandCoefficient{};              // one-pole low-pass, 2 pi F / rate
    std::array<float, kMaxBands> bandGain{};                     // 6 dB below the band before
    float pinkGain = 0.0f;                                       // +23 dB and a rate gain over the band gains' sum
    float redGain = 0.0f;                                        // -30.5 dB / sqrt(rate / 44100)
    float integratedPinkGain = 0.0f;                             // -13 dB / sqrt(rate / 44100)
    float violetGain = 0.0f;                                     // -7.5 dB and a rate gain
    float highPassB0 = 0.0f, highPassA1 = 0.0f;                  // first order, corner near 20 Hz
    float lowPassB0 = 0.0f, lowPassB1 = 0.0f, lowPassB2 = 0.0f;  // Butterworth 20 kHz, Q 0.7071
    float lowPassA1 = 0.0f, lowPassA2 = 0.0f;

    static NoiseCoefficients Make(float sampleRate) noexcept;
};

// One channel of noise in six colours from a 32-bit xorshift generator
// (shifts 13, 17, 5; uniform in [-1, 1]):
//   0 violet: first difference of white through a 20 kHz Butterworth low-pass;
//   1 white;
//   2 pink: white through a bank of one-pole low-passes two octaves apart,
//     each 6 dB below the one before (about -3 dB per octave);
//   3 red: running sum of white through a first-order high-pass near 20 Hz
//     (-6 dB per octave);
//   4 integrated pink: pink through the red chain;
//   5 colour morph: "NoiseColor" (plus the first frame of input 0 when the
//     context has it, clamped to [0, 1]) fades red (0), pink (0.25), white
//     (0.5) and violet (1) linearly into each other.
// The output is clamped to [-1, 1]. Filter states are shared by the colours
// that use the same chain; a change of "NoiseType" clears them (so the new
// colour starts from silence in its filters), moving the colour does not.
//
// Seeding: the constructor's seed, or for 0 a seed from the clock mixed with a
// process-wide counter (MakeSeed), never 0, so generators built in one clock
// tick still differ. Neither Init, Reset nor a type change re-seeds: each
// instance's sequence runs on for its life (SetSeed restarts it for tests).
// Caveat: the red chain's running sum is not leaky; it is cleared by every
// reset and type change.
//
// Coefficients and the copy buffer of the colour morph are made in DoInit;
// Process neither allocates nor locks (blocks longer than DoInit's are
// rendered in pieces).
class NoiseGenerator final : public UnitModule {
public:
    enum Param : uint32_t {
        kNoiseType,   // stepped 0..5: violet, white, pink, red, integrated pink, colour morph
        kNoiseColor,  // colour of type 5: 0 red, 0.25 pink, 0.5 white, 1 violet
        kNumParams
    };
    enum Type : int32_t { kViolet, kWhite, kPink, kRed, kIntegratedPink, kColourMorph };

    NoiseGenerator(const std::string& name, uint32_t seed);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Restarts the random sequence from MakeSeed(seed). Not for the audio thread
    // when seed is 0 (it reads the clock).
    void SetSeed(uint32_t seed) noexcept;
    const NoiseCoefficients& GetCoefficients() const noexcept { return coefficients; }

private:
    void ClearFilters() noexcept;
    void Render(float* out, uint32_t frames, float colour) noexcept;
    void WhiteNoise(float* out, uint32_t frames) noexcept;
    void VioletChain(float* x, uint32_t frames) noexcept;
    void PinkChain(float* x, uint32_t frames) noexcept;
    void RedChain(float* x, uint32_t frames) noexcept;

    int32_t type = kWhite;
    NoiseCoefficients coefficients;
    std::array<float, NoiseCoefficients::kMaxBands> bandState{};
    float integrator = 0.0f;
    float previousWhite = 0.0f;
    float highPassState = 0.0f;
    float lowPassState1 = 0.0f;
    float lowPassState2 = 0.0f;
    float colour = 0.0f;
    uint32_t random = 1;
    AlignedFloatVector copy;  // one block of white noise (colour morph)
};

}  // namespace Quillon::dsp
