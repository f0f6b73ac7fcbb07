#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Three-band splitter with two fourth-order Linkwitz-Riley crossovers, each a
// pair of identical second-order Butterworth sections (bilinear transform with
// pre-warping), in direct form I with double-precision coefficients and state. low = LR4 low-pass at the first crossover;
// mid = LR4 low-pass at the second crossover of the LR4 high-pass at the first;
// high = LR4 high-pass at the second crossover of the input. Either crossover can
// be switched off: with both off the mid band carries the input and the others
// are silent. Low + mid with only the first crossover on is an all-pass of the
// input (unit magnitude).
//
// Channels: inputs 0 and 1 (left, right); outputs 0/1 low, 2/3 mid, 4/5 high.
// In mono only the left channel is processed and outputs 1, 3 and 5 are left
// alone. A band whose output the context does not offer is not written (its
// filters still run). Coefficients are computed in UpdateParameters;
// Process neither allocates nor locks.
class MultibandSplitter final : public UnitModule {
public:
    enum Param : uint32_t {
        kLowMidCrossover,   // Hz, 30..3000
        kMidHighCrossover,  // Hz, 300..15000
        kLowOnOff,          // 1: split off the low band
        kHighOnOff,         // 1: split off the high band
        kStereo,            // 1: two channels (default), 0: left only
        kNumParams
    };

    explicit MultibandSplitter(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

private:
    // Double precision: in single precision the coefficients of a low crossover
    // at a high sample rate (30 Hz at 384 kHz: 1 + a1 + a2 is about 2e-7) lose
    // the response by decibels, and the bands stop summing to an all-pass.
    struct Biquad {
        double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };
    struct History {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    };
    // Low-pass and high-pass halves of one crossover, each run twice in cascade.
    struct Crossover {
        Biquad lowPass, highPass;
        // [channel][0, 1: low-pass copies; 2, 3: high-pass copies]
        History history[2][4];
        void Design(float frequency, float sampleRate) noexcept;
        void Clear() noexcept;
    };

    static double Run(const Biquad& c, History& h, double x) noexcept {
        const double y = c.b0 * x + c.b1 * h.x1 + c.b2 * h.x2 - c.a1 * h.y1 - c.a2 * h.y2;
        h.x2 = h.x1;
        h.x1 = x;
        h.y2 = h.y1;
        h.y1 = y;
        return y;
    }

    Crossover lowMid, midHigh;
    float sampleRate = 1.0f;
    uint32_t channelCount = 2;
    uint8_t lowOn = 1;
    uint8_t highOn = 1;
};

}  // namespace Quillon::dsp
