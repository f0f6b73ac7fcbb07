#pragma once
#include <cstdint>
#include <string>

#include "synth/PolyBlepWaveShaper.h"

namespace Quillon::dsp {

template <bool kBandLimited>
class PolyBlepSawBase;

// Rising saw 2 phi - 1 from a phase generator's five outputs, naive or
// band-limited (one value step of -2 at the wrap; in hard-sync slave mode
// also the steps at the resets). Algorithm and guarantees: see
// polyblep::WaveShaper. Silent until "on" is set.
template <>
class PolyBlepSawBase<true> final : public polyblep::WaveShaper<polyblep::Shape::kSaw> {
public:
    enum Param : uint32_t {
        kOn,        // >= 0.5: running; off gives silence
        kHSSlave,   // >= 0.5: inputs 2..4 are sync resets
        kHSPhase0,  // restart phase of a reset; must equal the generator's "HSPhase0"
        kAAOn,      // >= 0.5: band-limited; off: naive
        kFMOn,      // >= 0.5: each frame's own increment; off: the first frame's
        kNumParams
    };
    enum Input : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kNumInputs };

    explicit PolyBlepSawBase(const std::string& name);
    bool UpdateParameters(const ProcessContext& context) override;
};

using PolyBlepSaw = PolyBlepSawBase<true>;

}  // namespace Quillon::dsp
