#pragma once
#include <cstdint>
#include <string>

#include "synth/PolyBlepWaveShaper.h"

namespace Quillon::dsp {

template <bool kBandLimited>
class PolyBlepTriangleBase;

// Triangle from a phase generator's five outputs: -1 at phase 0, +1 at the
// width w, back to -1 at 1 (w sets the symmetry); naive or band-limited (slope
// steps of +-2 / (w (1 - w)) at the two corners, PolyBLAMP residuals; in
// hard-sync slave mode also the value and slope steps at the resets). The
// width is "PulseWidth", or with "PWMOn" input 5 wrapped into [0, 1) per
// frame; both are kept within [0.001, 0.999] so the slopes stay finite.
// Algorithm and guarantees: see polyblep::WaveShaper. Silent until "on" is set.
template <>
class PolyBlepTriangleBase<true> final : public polyblep::WaveShaper<polyblep::Shape::kTriangle> {
public:
    enum Param : uint32_t {
        kOn,          // >= 0.5: running; off gives silence
        kHSSlave,     // >= 0.5: inputs 2..4 are sync resets
        kHSPhase0,    // restart phase of a reset; must equal the generator's "HSPhase0"
        kAAOn,        // >= 0.5: band-limited; off: naive
        kPulseWidth,  // corner w of the triangle; kept within [0.001, 0.999]
        kPWMOn,       // >= 0.5: the width per frame from input 5
        kFMOn,        // >= 0.5: each frame's own increment; off: the first frame's
        kNumParams
    };
    enum Input : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kPulseWidthInput, kNumInputs };

    explicit PolyBlepTriangleBase(const std::string& name);
    bool UpdateParameters(const ProcessContext& context) override;
};

using PolyBlepTriangle = PolyBlepTriangleBase<true>;

}  // namespace Quillon::dsp
