#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

template <bool kBandLimited>
class PolyBlepSineBase;

// Sine sin(2 pi phi) from a phase generator's five outputs, through the
// Cephes single-precision polynomials (four lanes at a time). The sine has no
// discontinuity of its own, so "AAOn" alone changes nothing; with "HSSlave"
// and "AAOn" both on, each hard-sync reset (inputs 2..4) is smoothed by a
// PolyBLEP residual for its value step and a PolyBLAMP residual for its slope
// step, both taken from the exact sine and cosine at the phase the reset
// interrupts and at the restart phase "HSPhase0". The residuals of the
// block's frames are computed four lanes at a time; the per-reset values in a
// short scalar pass. Unclamped.
//
// Missing inputs: no phase gives silence, missing increment or slave inputs
// the plain sine. Buffers are made in DoInit; Process neither allocates nor
// locks and renders any frame count. Silent until "On" is set.
template <>
class PolyBlepSineBase<true> final : public UnitModule {
public:
    enum Param : uint32_t {
        kOn,        // >= 0.5: running; off gives silence
        kHSSlave,   // >= 0.5 (with "AAOn"): inputs 2..4 are sync resets to smooth
        kHSPhase0,  // restart phase of a reset; must equal the generator's "HSPhase0"
        kAAOn,      // >= 0.5 (with "HSSlave"): smooth the resets
        kFMOn,      // >= 0.5: each frame's own increment; off: the first frame's
        kNumParams
    };
    enum Input : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kNumInputs };

    explicit PolyBlepSineBase(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

private:
    float syncPhase = -1.0f;     // h, the wrapped "HSPhase0"; -1 until the first update
    float nextValueStep = 0.0f;  // a: half the value step of the coming reset
    float lastValueStep = 0.0f;  // a': the same for the last reset
    float nextSlopeStep = 0.0f;  // b: pi (cos(2 pi E) - cos(2 pi h)), slope term of the coming reset
    float lastSlopeStep = 0.0f;  // b': the same for the last reset
    float sinH = 0.0f;           // sin(2 pi h)
    float cosH = 1.0f;           // cos(2 pi h)
    uint8_t running = 0;
    uint8_t slave = 0;
    uint8_t antiAliasing = 0;
    uint8_t frequencyModulation = 0;
    uint32_t padded = 0;
    AlignedFloatVector residuals;  // P and T at inputs 3 and 4 for each frame, four arrays of `padded`
};

using PolyBlepSine = PolyBlepSineBase<true>;

}  // namespace Quillon::dsp
