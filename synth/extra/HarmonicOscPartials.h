#pragma once
// Per-partial state of the harmonic oscillator, one slot per partial.
#include <cstdint>

#include "synth/extra/HarmonicOsc.h"

namespace Quillon::dsp {

struct alignas(16) HarmonicOsc::Partials {
    static constexpr uint32_t N = HarmonicOsc::kMaxPartials;
    // Fixed at DoInit.
    alignas(16) float identity[N];
    alignas(16) float natural[N];        // 1.122 (k+1)^-0.3, at most 1
    alignas(16) float clusterSpread[N];  // table units
    // Spectral laws.
    alignas(16) float tilt[N];
    alignas(16) float oddEven[N];
    alignas(16) float formTargetA[N];
    alignas(16) float formTargetB[N];
    alignas(16) float formGlideA[N];
    alignas(16) float formGlideB[N];
    alignas(16) float formGain[N];
    alignas(16) float base[N];
    alignas(16) float voiced[N];
    alignas(16) float ampL[N];
    alignas(16) float ampR[N];
    // Stereo gains.
    alignas(16) float stereoL[N];
    alignas(16) float stereoR[N];
    alignas(16) float rndPrev[N];
    alignas(16) float rndNext[N];
    alignas(16) float rndDrift[N];
    alignas(16) float rndDirection[N];
    alignas(16) float rndBound[N];
    alignas(16) float rndDepth[N];
    alignas(16) float perPhase[N];
    alignas(16) float perOffset[N];
    alignas(16) float perDepth[N];
    // Partial effects.
    alignas(16) float window[N];
    alignas(16) float effectAmp[N];
    alignas(16) float clusterL[N];
    alignas(16) float clusterR[N];
    alignas(16) float finalL[N];
    alignas(16) float finalR[N];
    alignas(16) float ratioIndex[N];
    alignas(16) float fmDepth[N];
    alignas(16) float clusterApplied[N];
    // Rendering.
    alignas(16) float smoothL[N];
    alignas(16) float smoothR[N];
    alignas(16) float incBase[N];     // table units per sample, without FM
    alignas(16) float incCurrent[N];  // |increment| of the last sample
    alignas(16) uint32_t randOffset[N];
    alignas(16) uint32_t phase[N];
};

}  // namespace Quillon::dsp
