#pragma once
#include <cstdint>
#include <string>

#include "synth/PolyBlepWaveShaper.h"

namespace Quillon::dsp {

template <bool kBandLimited>
class PolyBlepSquareBase;

// Pulse from a phase generator's five outputs: +1 while the phase is below
// the width, -1 above it; naive or band-limited (value steps of +2 at the
// wrap and -2 at the width; in hard-sync slave mode also the steps at the
// resets). The width is "PulseWidth" clamped to [0, 1], or with "PWMOn" input
// 5 clamped per frame; widths 0 and 1 give a constant -1 and +1. Algorithm and
// guarantees: see polyblep::WaveShaper. Silent until "on" is set.
template <>
class PolyBlepSquareBase<true> final : public polyblep::WaveShaper<polyblep::Shape::kPulse> {
public:
    enum Param : uint32_t {
        kOn,          // >= 0.5: running; off gives silence
        kHSSlave,     // >= 0.5: inputs 2..4 are sync resets
        kHSPhase0,    // restart phase of a reset; must equal the generator's "HSPhase0"
        kAAOn,        // >= 0.5: band-limited; off: naive
        kPulseWidth,  // width w: +1 for phase < w; clamped to [0, 1]
        kPWMOn,       // >= 0.5: the width per frame from input 5
        kFMOn,        // >= 0.5: each frame's own increment; off: the first frame's
        kNumParams
    };
    enum Input : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kPulseWidthInput, kNumInputs };

    explicit PolyBlepSquareBase(const std::string& name);
    bool UpdateParameters(const ProcessContext& context) override;
};

using PolyBlepSquare = PolyBlepSquareBase<true>;

}  // namespace Quillon::dsp
