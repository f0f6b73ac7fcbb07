// Wavetable oscillator: block rendering.
//
// Order per block: smoother jumps after a reset or a new table; the Unison
// child; the reader frequency; the modulation oscillators (or the
// cross-modulation input); levels and control buffers through the smoothers;
// per copy the increments, mip levels, phase-offset steps and modulated
// transform and fold amounts; the audible modulation oscillators; then per
// copy the phase at twice the rate (with hard sync), the frame reads (morph,
// transform or gap), fold, ring modulation and the pan into the doubled-rate
// mix; last the decimation and the main level.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/WTOsc.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kPoints = 2048;  // samples per frame, points per curve
constexpr uint32_t kLevelCount = 9;
constexpr float kMinFmAmount = 1e-6f;   // below: no frequency modulation
constexpr float kLinearFmHz = 4000.0f;  // linear FM: Hz of deviation per unit of modulator at full amount
constexpr float kPitchOctaves = 6.0f;   // audio-rate pitch modulation: octaves per unit at full amount
// Bounds that keep the phase arithmetic finite whatever arrives from outside:
// an increment (cycles per half sample) far beyond any audible one, the
// cross-modulation signal and the pitch-modulation signal (units).
constexpr float kMaxIncrement = 64.0f;
constexpr float kMaxCrossModulation = 16.0f;
constexpr float kMaxPitchModulation = 4.0f;
// Ring modulation: a level compensation of the depth (about +3 dB at full
// depth) and the clamp of "DoubleCrossModConnected" (+6 dB).
constexpr float kRingCompensation = 0.41253754f;
constexpr float kRingClamp = 1.9952623f;

// Finite copy of an outside signal, clamped to +-bound (NaN becomes 0).
void CopyBounded(const float* in, float* out, uint32_t n, float bound) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        const float x = in[i];
        out[i] = x > bound ? bound : (x < -bound ? -bound : (x == x ? x : 0.0f));
    }
}

float MaxOf(const float* x, uint32_t n) noexcept {
    float m = x[0];
    for (uint32_t i = 1; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    return m;
}

// Smallest level k (0..8) with |increment| x 2048 <= 2^k, from the float's
// exponent and whether its mantissa is non-zero.
inline int32_t LevelFor(float increment) noexcept {
    uint32_t bits;
    const float a = std::fabs(increment) * float(kPoints);
    std::memcpy(&bits, &a, sizeof(bits));
    const int32_t k = int32_t(bits >> 23) - 127 + ((bits & 0x7FFFFFu) != 0 ? 1 : 0);
    return k < 0 ? 0 : (k > int32_t(kLevelCount) - 1 ? int32_t(kLevelCount) - 1 : k);
}

// The position in a 2048-point table of a phase in [0, 1): a position that
// rounds up to the full cycle counts as 0.
inline float TablePosition(double phase) noexcept {
    const auto q = float(phase * double(kPoints));
    return q < float(kPoints) ? q : 0.0f;
}

// The fraction of a value in [0, 2^23) (truncation is the floor there); a
// result that rounds up to 1 counts as 0.
inline float FracOfPositive(float x) noexcept {
    const float r = x - float(int32_t(x));
    return r < 1.0f ? r : 0.0f;
}

// Linear interpolation in one level of one frame at q in [0, 2048), wrapping
// at the end of the cycle.
inline float ReadLevel(const float* level, float q) noexcept {
    const auto k = uint32_t(q);
    const float a = level[k];
    const float b = level[(k + 1) & (kPoints - 1)];
    return a + (b - a) * (q - float(k));
}

// A 2049-point table at position z (in points), wrapped by a positive modulo
// into one cycle; a non-finite z reads position 0.
inline float ReadCyclic(const float* table, float z) noexcept {
    float t = z * (1.0f / float(kPoints));
    // Truncation is the floor for the positions a fold of a normalised frame
    // produces (0 .. 14 cycles); anything else takes the general path.
    if (t >= 0.0f && t < 8388608.0f)  // 2^23: every float above is whole
        t -= float(int32_t(t));
    else
        t -= std::floor(t);
    if (!(t >= 0.0f && t < 1.0f))
        t = 0.0f;
    const float p = t * float(kPoints);
    uint32_t k = uint32_t(p);
    k = k < kPoints ? k : kPoints - 1;
    return table[k] + (table[k + 1] - table[k]) * (p - float(k));
}

}  // namespace

float WTOsc::ModulatedOwn(const ProcessContext& context, uint32_t param, uint32_t input) noexcept {
    if (!ModuleParam::IsModulationInput(context, input))
        return OwnPlain(param);
    return OwnParam(param - kFirstOwnParam).GetModulatedValue(context, input);
}

float WTOsc::NormalisedPlusInput(const ProcessContext& context, uint32_t param, uint32_t input) noexcept {
    const float n = std::clamp(OwnParam(param - kFirstOwnParam).GetNormalizedValue(), 0.0f, 1.0f);
    if (!ModuleParam::IsModulationInput(context, input))
        return n;
    const float v = n + context.inputs[input][0];
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // a NaN sum counts as 0
}

// Frames are numbered from 0; a morphing reader moves continuously over
// 0 .. count - 1, a stepping one sits in the middle of frame
// floor(x count), at most the last.
float WTOsc::FramePosition(float x) const noexcept {
    const uint32_t count = wavetable.frameCount;
    if (count == 0)
        return 0.0f;
    x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    if (morphOn)
        return x * float(count - 1);
    return std::min(float(count - 1), std::floor(x * float(count)) + 0.5f);
}

float WTOsc::ReaderFrequency(const ProcessContext& context, float base) noexcept {
    const bool coarseIn = ModuleParam::IsModulationInput(context, kCoarseIn);
    const bool fineIn = ModuleParam::IsModulationInput(context, kFineIn);
    if (!coarseIn && !fineIn)
        return frequency;
    const float knob = OwnPlain(kCoarse);
    float coarse = coarseIn ? ModulatedOwn(context, kCoarse, kCoarseIn) : knob;
    // Only the modulation snaps to the scale, relative to the knob.
    if (coarseIn && quantizeOn)
        coarse = quantizer.Quantize(coarse, knob);
    const float fine = fineIn ? ModulatedOwn(context, kFine, kFineIn) : OwnPlain(kFine);
    return masterTune * base * std::exp2((coarse + fine) * (1.0f / 12.0f));
}

void WTOsc::RunModulationOscillators(const ProcessContext& context, uint32_t copies, float readerHz, float baseHz) {
    const uint32_t n = context.numFrames;
    if (crossMod) {
        const float* in = context.numInputs > kCrossModIn && context.inputs ? context.inputs[kCrossModIn] : nullptr;
        if (in)
            CopyBounded(in, crossModSignal, n, kMaxCrossModulation);
        else
            std::fill(crossModSignal, crossModSignal + n, 0.0f);
        for (uint32_t v = 0; v < copies; ++v)
            modulator[v] = crossModSignal;
        return;
    }
    auto input = [&](uint32_t i) -> const float* {
        return i < context.numInputs && context.inputs ? context.inputs[i] : nullptr;
    };
    const bool fixed = modOscTuningMode >= 2;
    modOscInputs[0] = fixed ? nullptr : input(kModOscSemitoneIn);
    modOscInputs[1] = input(kModOscFineIn);
    float hz = readerHz;
    if (modOscTuningMode == 1) {
        hz = masterTune * baseHz;
    } else if (modOscTuningMode == 2) {
        hz = masterTune * ModulatedOwn(context, kModOscFreq, kModOscSemitoneIn);
    } else if (modOscTuningMode == 3) {
        const auto index = int32_t(ModulatedOwn(context, kModOscRatio, kModOscSemitoneIn));
        hz = ModOscRatioTable[uint32_t(std::clamp<int32_t>(index, 0, int32_t(kModOscRatioCount) - 1))] * readerHz;
    }
    const Unison& unison = GetUnison();
    ProcessContext sub = context;
    sub.inputs = modOscInputs;
    sub.numInputs = 2;
    sub.numOutputs = ModOsc::kNumOutputs;
    for (uint32_t v = 0; v < copies; ++v) {
        const float f = unison.GetVoiceRatio(v) * hz;
        modOscs[v].SetParameterPlain(ModOsc::kFreq, f > ModOsc::kMinFrequency
                                                        ? (f < ModOsc::kMaxFrequency ? f : ModOsc::kMaxFrequency)
                                                        : ModOsc::kMinFrequency);
        float* outs[ModOsc::kNumOutputs] = {modSignal[v], modSync[v], modSyncTime[v]};
        sub.outputs = outs;
        modOscs[v].RunBlock(sub);
        modulator[v] = modSignal[v];
    }
}

void WTOsc::RenderControlBuffers(const ProcessContext& context, uint32_t copies, uint32_t n) noexcept {
    framePosSmoother.SetTarget(FramePosition(ModulatedOwn(context, kFrameIndex, kFrameIndexIn)));
    framePosSmoother.ProcessBlock(framePos, n);
    phaseSmoother.SetTarget(0.5f * NormalisedPlusInput(context, kPhase, kPhaseIn));
    phaseSmoother.ProcessBlock(offsetSteps[0], n);
    pmSmoother.SetTarget(ModulatedOwn(context, kPMAmount, kPMAmountIn));
    pmSmoother.ProcessBlock(pmDepth, n);
    phaseDistSmoother.SetTarget(NormalisedPlusInput(context, kPhaseDist, kPhaseDistIn));
    phaseDistSmoother.ProcessBlock(distAmount[0], n);
    pdAmountSmoother.SetTarget(ModulatedOwn(context, kPDAmount, kPDAmountIn));
    pdAmountSmoother.ProcessBlock(pdDepth, n);
    foldSmoother.SetTarget(NormalisedPlusInput(context, kFold, kFoldIn));
    foldSmoother.ProcessBlock(foldAmount[0], n);
    foldAmountSmoother.SetTarget(ModulatedOwn(context, kFoldAmount, kFoldAmountIn));
    foldAmountSmoother.ProcessBlock(foldDepth, n);
    for (uint32_t v = 1; v < copies; ++v) {
        std::copy(offsetSteps[0], offsetSteps[0] + n, offsetSteps[v]);
        std::copy(distAmount[0], distAmount[0] + n, distAmount[v]);
        std::copy(foldAmount[0], foldAmount[0] + n, foldAmount[v]);
    }
}

void WTOsc::RenderCopyModulation(uint32_t v, uint32_t n) noexcept {
    const float F = coeffFrequency;
    const float h = halfInvSampleRate;
    const float* m = modulator[v];
    float* inc = increments[v];
    const float* e = pitchAr;
    // Increments per half sample.
    if (fmAmount < kMinFmAmount || modType == 2) {
        if (pitchActive)
            for (uint32_t i = 0; i < n; ++i)
                inc[i] = F * e[i] * h;
        else
            std::fill(inc, inc + n, F * h);
    } else if (modType == 0) {
        const float depth = kLinearFmHz * fmAmount;
        for (uint32_t i = 0; i < n; ++i)
            inc[i] = (m[i] * depth + F * (pitchActive ? e[i] : 1.0f)) * h;
    } else {
        // Exponential FM: 0.5 +- half the modulation through the frequency
        // factor's mapping, so the unmodulated point is the factor's centre.
        for (uint32_t i = 0; i < n; ++i)
            expFmScratch[i] = 0.5f + 0.5f * fmAmount * m[i];
        OwnParam(kFreqCoeff - kFirstOwnParam).MapNormalizedBuffer(expFmScratch, expFmScratch, n);
        for (uint32_t i = 0; i < n; ++i)
            inc[i] = F * expFmScratch[i] * h * (pitchActive ? e[i] : 1.0f);
    }
    int32_t* level = levels[v];
    for (uint32_t i = 0; i < n; ++i) {
        const float x = inc[i];
        const float bounded = x > kMaxIncrement ? kMaxIncrement : (x < -kMaxIncrement ? -kMaxIncrement : x);
        inc[i] = bounded == bounded ? bounded : 0.0f;
        level[i] = LevelFor(inc[i]);
    }
    // Phase offset: "Phase" (a cycle at full scale) plus 2 x PM depth x the
    // modulator plus the copy's unison start phase; the reader gets its
    // change from sample to sample.
    float* steps = offsetSteps[v];
    const float start = GetUnison().GetVoicePhase(v);
    float off = offset[v];
    for (uint32_t i = 0; i < n; ++i) {
        const float x = 2.0f * (m[i] * pmDepth[i] + steps[i]) + start;
        steps[i] = x - off;
        off = Frac(x);
    }
    offset[v] = off;
    float* dist = distAmount[v];
    float* fold = foldAmount[v];
    for (uint32_t i = 0; i < n; ++i) {
        dist[i] = std::clamp(dist[i] + m[i] * pdDepth[i], 0.0f, 1.0f);
        fold[i] = std::clamp(fold[i] + m[i] * foldDepth[i], 0.0f, 1.0f);
    }
    OwnParam(kFold - kFirstOwnParam).MapNormalizedBuffer(fold, fold, n);
}

void WTOsc::MixModulationOscillators(uint32_t copies, uint32_t n, float* left, float* right) noexcept {
    const double c = modOscGainSmoother.GetCurrent();
    const double t = modOscGainSmoother.GetTarget();
    if (crossMod || (c == t && c == double(modOscSilenceGain)))
        return;
    const Unison& unison = GetUnison();
    for (uint32_t v = 0; v < copies; ++v) {
        const float* m = modulator[v];
        const float* lg = unison.GetLeftGains(v);
        const float* rg = stereo ? unison.GetRightGains(v) : lg;
        for (uint32_t i = 0; i < n; ++i) {
            left[i] += m[i] * lg[i];
            right[i] += m[i] * rg[i];
        }
    }
    if (c == t) {
        if (c != 1.0) {
            const auto g = float(c);
            for (uint32_t i = 0; i < n; ++i) {
                left[i] *= g;
                right[i] *= g;
            }
        }
        return;
    }
    modOscGainSmoother.ProcessBlock(modOscGain, n);
    for (uint32_t i = 0; i < n; ++i) {
        left[i] *= modOscGain[i];
        right[i] *= modOscGain[i];
    }
}

// Two read positions per output sample: the phase before and after half a
// step (the first half also takes the offset's step). The phase is summed in
// double precision and wrapped only when it leaves [0, 1), so the sum is the
// only chain from sample to sample. Sync mode 1 restarts
// at the modulation oscillator's wraps, mode 2 at the wraps of an internal
// master running at the unmodulated pitch times the copy's ratio; the restart
// lands on the copy's phase offset plus the time since the wrap.
template <int32_t kSyncMode>
void WTOsc::AdvancePhases(uint32_t v, uint32_t n) noexcept {
    const float d = GetUnison().GetVoiceRatio(v);
    const float* s = increments[v];
    const float* steps = offsetSteps[v];
    const float off = offset[v];
    const float* flags = modSync[v];
    const float* since = modSyncTime[v];
    const float masterStep = masterIncrement * d;
    double p = phase[v];
    float mp = masterPhase[v];
    bool pending = syncPending[v];
    for (uint32_t i = 0; i < n; ++i) {
        const float sd = s[i] * d;
        if constexpr (kSyncMode == 2) {
            if (pending) {
                // Samples since the master's wrap, times the copy's step per sample.
                p = Frac(masterStep > 0.0f ? 2.0f * sd * mp / masterStep + off : off);
                pending = false;
            }
        } else if constexpr (kSyncMode == 1) {
            if (flags[i] > 0.0f)
                p = Frac(2.0f * sd * since[i] + off);
        }
        readPhases[2 * i] = TablePosition(p);
        p += double(steps[i]) + double(sd);
        if (!(p >= 0.0 && p < 1.0))
            p = Frac(p);
        readPhases[2 * i + 1] = TablePosition(p);
        p += double(sd);
        if (!(p >= 0.0 && p < 1.0))
            p = Frac(p);
        if constexpr (kSyncMode == 2) {
            if (masterStep > 0.0f) {
                const float y = mp + masterStep;
                pending = y >= 1.0f;
                mp = pending ? Frac(y) : y;
            }
        }
    }
    phase[v] = p;
    masterPhase[v] = mp;
    syncPending[v] = pending;
}

// kShape: 0 plain read, 1 phase-transform curve, 2 gap.
template <bool kMorph, int32_t kShape>
void WTOsc::ReadFrames(uint32_t v, uint32_t n) noexcept {
    const uint32_t count = wavetable.frameCount;
    const float* const* frames = wavetable.frames.data();
    const int32_t* level = levels[v];
    const float* dist = distAmount[v];
    const float* curve = tables_->phaseTransforms[lastTransform];
    const auto last = int32_t(count) - 1;
    for (uint32_t i = 0; i < n; ++i) {
        const float pos = framePos[i];
        int32_t g = int32_t(pos);
        g = g < 0 ? 0 : (g > last ? last : g);
        const size_t offsetInFrame = size_t(level[i]) * kPoints;
        const float* a = frames[g] + offsetInFrame;
        const float* b = nullptr;
        float w = 0.0f;
        if constexpr (kMorph) {
            if (g < last) {
                b = frames[g + 1] + offsetInFrame;
                w = pos - float(g);
            }
        }
        const float u = dist[i];
        // Gap: the first half of the cycle over 0..lo, silence up to hi, the
        // second half over hi..2048 (1023.98975: the widest gap that keeps lo
        // above 0).
        bool silent = false;
        float hi = 1024.0f, lo = 1024.0f, loScale = 1.0f;
        if constexpr (kShape == 2) {
            silent = u >= 0.99999f;
            const float e = u * 1023.98975f;
            hi = 1024.0f + e;
            lo = 1024.0f - e;
            loScale = hi / lo;
        }
#pragma GCC unroll 2
        for (uint32_t j = 0; j < 2; ++j) {
            const float p = readPhases[2 * i + j];
            float q = p;
            if constexpr (kShape == 1) {
                const auto k = uint32_t(p);
                const float t = curve[k] + (curve[k + 1] - curve[k]) * (p - float(k));
                // 2048 t u + p (1 - u): never negative (t >= 0), below 8 cycles.
                q = float(kPoints) * FracOfPositive(((float(kPoints) * t - p) * u + p) * (1.0f / float(kPoints)));
            } else if constexpr (kShape == 2) {
                if (silent || (p > lo && p < hi)) {
                    readValues[2 * i + j] = 0.0f;
                    continue;
                }
                const float r = p / hi;  // 0 .. 2
                const auto k = float(int32_t(r));
                q = float(kPoints) * FracOfPositive(((r - k) * loScale + k) * 0.5f);
            }
            float y = ReadLevel(a, q);
            if constexpr (kMorph) {
                if (b)
                    y += (ReadLevel(b, q) - y) * w;
            }
            readValues[2 * i + j] = y;
        }
    }
}

// Fold (sine, triangle or three-partial source), ring modulation and the
// copy's pan into the doubled-rate mix.
template <bool kFold, bool kRing, bool kStereo>
void WTOsc::FoldAndMix(uint32_t v, uint32_t n) noexcept {
    const float* source = tables_->foldSources[foldSource];
    const float* fold = foldAmount[v];
    const float* m = modulator[v];
    const Unison& unison = GetUnison();
    const float* lg = unison.GetLeftGains(v);
    const float* rg = unison.GetRightGains(v);
    const float wrapOffset = 1.0f + foldMax;  // cycles that keep the fold position positive
    for (uint32_t i = 0; i < n; ++i) {
        const float g = fold[i];
        float ringGain = 1.0f;
        if constexpr (kRing) {
            const float r = rmDepth[i];
            ringGain = (kRingCompensation * r + 1.0f) * (m[i] * r + (1.0f - r));
        }
#pragma GCC unroll 2
        for (uint32_t j = 0; j < 2; ++j) {
            float y = readValues[2 * i + j];
            if constexpr (kFold) {
                if (g >= 1.0f)
                    y = ReadCyclic(source, (0.5f * g * y + wrapOffset) * float(kPoints));
                else if (g > 0.0f)
                    y += g * (ReadCyclic(source, 1024.0f * y + 4096.0f) - y);
            }
            if constexpr (kRing) {
                y *= ringGain;
                if (doubleCrossMod)
                    y = std::clamp(y, -kRingClamp, kRingClamp);
            }
            overLeft[2 * i + j] += lg[i] * y;
            if constexpr (kStereo)
                overRight[2 * i + j] += rg[i] * y;
        }
    }
}

void WTOsc::RenderReader(uint32_t copies, uint32_t n, float* left, float* right) noexcept {
    std::fill(overLeft, overLeft + 2 * n, 0.0f);
    if (stereo)
        std::fill(overRight, overRight + 2 * n, 0.0f);
    const bool ring = modType == 2;
    for (uint32_t v = 0; v < copies; ++v) {
        switch (syncMode) {
        case 1:
            if (!crossMod) {  // the sync flags are those of the modulation oscillators
                AdvancePhases<1>(v, n);
                break;
            }
            [[fallthrough]];
        default: AdvancePhases<0>(v, n); break;
        case 2: AdvancePhases<2>(v, n); break;
        }
        const bool distorted = MaxOf(distAmount[v], n) > 0.0f;
        const int32_t shape = !distorted ? 0 : (transform != 0 ? 1 : 2);
        switch (shape + (morphOn ? 3 : 0)) {
        case 0: ReadFrames<false, 0>(v, n); break;
        case 1: ReadFrames<false, 1>(v, n); break;
        case 2: ReadFrames<false, 2>(v, n); break;
        case 3: ReadFrames<true, 0>(v, n); break;
        case 4: ReadFrames<true, 1>(v, n); break;
        default: ReadFrames<true, 2>(v, n); break;
        }
        const bool folded = MaxOf(foldAmount[v], n) > 0.0f;
        switch ((folded ? 4 : 0) + (ring ? 2 : 0) + (stereo ? 1 : 0)) {
        case 0: FoldAndMix<false, false, false>(v, n); break;
        case 1: FoldAndMix<false, false, true>(v, n); break;
        case 2: FoldAndMix<false, true, false>(v, n); break;
        case 3: FoldAndMix<false, true, true>(v, n); break;
        case 4: FoldAndMix<true, false, false>(v, n); break;
        case 5: FoldAndMix<true, false, true>(v, n); break;
        case 6: FoldAndMix<true, true, false>(v, n); break;
        default: FoldAndMix<true, true, true>(v, n); break;
        }
    }
    // The right filter follows the left one while the stack is mono; when
    // stereo begins it starts from the left filter's state, so the right
    // channel continues without a step.
    if (stereo) {
        if (rightFollows)
            decimators[1] = decimators[0];
        WavetableDecimator::DecimateStereo(decimators[0], decimators[1], overLeft, overRight, mainGain, decimated,
                                           decimatedRight, n);
        for (uint32_t i = 0; i < n; ++i) {
            left[i] += decimated[i];
            right[i] += decimatedRight[i];
        }
    } else {
        decimators[0].Decimate(overLeft, mainGain, decimated, n);
        for (uint32_t i = 0; i < n; ++i) {
            left[i] += decimated[i];
            right[i] += decimated[i];
        }
    }
    rightFollows = !stereo;
}

bool WTOsc::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    float* left =
        context.numOutputs > kLeft && context.outputs && context.outputs[kLeft] ? context.outputs[kLeft] : discard[0];
    float* right = context.numOutputs > kRight && context.outputs && context.outputs[kRight] ? context.outputs[kRight]
                                                                                             : discard[1];
    if (n == 0)
        return true;
    if (blockSize == 0 || n > PaddedBlockSize(blockSize)) {
        // Not initialised, or a block beyond the one the buffers were made for.
        if (left && left != discard[0])
            std::fill(left, left + n, 0.0f);
        if (right && right != discard[1])
            std::fill(right, right + n, 0.0f);
        return true;
    }

    // Smoothers start at their targets after a reset, and the frame position
    // inside a newly installed table.
    if (resetPending) {
        mainGainSmoother.Reset(DbToGain(ModulatedOwn(context, kMainVolume, kMainVolumeIn)));
        modOscGainSmoother.Reset(DbToGain(ModulatedOwn(context, kModOscVolume, kModOscVolumeIn)));
        framePosSmoother.Reset(FramePosition(ModulatedOwn(context, kFrameIndex, kFrameIndexIn)));
        phaseSmoother.Reset(0.5f * NormalisedPlusInput(context, kPhase, kPhaseIn));
        pmSmoother.Reset(ModulatedOwn(context, kPMAmount, kPMAmountIn));
        foldSmoother.Reset(NormalisedPlusInput(context, kFold, kFoldIn));
        foldAmountSmoother.Reset(ModulatedOwn(context, kFoldAmount, kFoldAmountIn));
        rmSmoother.Reset(ModulatedOwn(context, kRMAmount, kFMAmountIn));
    }
    if (wavetable.tableChanged) {
        framePosSmoother.Reset(FramePosition(ModulatedOwn(context, kFrameIndex, kFrameIndexIn)));
        wavetable.tableChanged = false;
    }

    // The stack.
    auto input = [&](uint32_t i) -> const float* {
        return i < context.numInputs && context.inputs ? context.inputs[i] : nullptr;
    };
    Unison& unison = GetUnison();
    {
        const float* unisonInputs[Unison::kNumInputs] = {input(kUnisonVoicesIn), input(kUnisonDetuneIn),
                                                         input(kUnisonStereoIn), input(kUnisonChordIn),
                                                         input(kUnisonMixIn)};
        ProcessContext sub = context;
        sub.inputs = unisonInputs;
        sub.numInputs = Unison::kNumInputs;
        sub.outputs = nullptr;
        sub.numOutputs = 0;
        RunChild<0>(sub);
    }
    const uint32_t copies = std::clamp<uint32_t>(unison.GetActiveVoiceCount(), 1, kMaxCopies);
    stereo = unison.IsStereoActive();
    // A copy that comes in takes copy 0's phase, moved by the difference of
    // their phase offsets.
    const uint32_t added = std::min(unison.GetNewVoiceCount(), copies);
    for (uint32_t v = copies - added; v < copies; ++v)
        if (v > 0)
            phase[v] = Frac(phase[0] - offset[0] + offset[v]);

    const float base = keyTrack ? OwnPlain(kFreq) : kUnTrackedFrequency;
    const float readerHz = ReaderFrequency(context, base);

    // Audio-rate pitch: a factor per sample, shared by the copies.
    const float* pitchIn = pitchArOn ? input(kPitchIn) : nullptr;
    pitchActive = pitchIn != nullptr;
    if (pitchActive) {
        CopyBounded(pitchIn, pitchAr, n, kMaxPitchModulation);
        const float octaves = kPitchOctaves * pitchArAmount;
        for (uint32_t i = 0; i < n; ++i)
            pitchAr[i] = std::exp2(octaves * pitchAr[i]);
    }

    RunModulationOscillators(context, copies, readerHz, base);
    if (modOut && context.numOutputs > kModOscOut && context.outputs && context.outputs[kModOscOut])
        std::copy(modulator[0], modulator[0] + n, context.outputs[kModOscOut]);

    // Levels: the reader's level is rendered while it moves or sits above
    // its bottom; settled at the bottom the reader is silent.
    mainGainSmoother.SetTarget(DbToGain(ModulatedOwn(context, kMainVolume, kMainVolumeIn)));
    const bool readerOn = (mainGainSmoother.GetTarget() != mainGainSmoother.GetCurrent() ||
                           mainGainSmoother.GetCurrent() != double(silenceGain)) &&
                          wavetable.frameCount > 0;
    if (readerOn)
        mainGainSmoother.ProcessBlock(mainGain, n);
    modOscGainSmoother.SetTarget(DbToGain(ModulatedOwn(context, kModOscVolume, kModOscVolumeIn)));

    coeffFrequency = ModulatedOwn(context, kFreqCoeff, kFreqCoeffIn) * readerHz;
    fmAmount = ModulatedOwn(context, kFMAmount, kFMAmountIn);
    rmSmoother.SetTarget(modType == 2 ? ModulatedOwn(context, kRMAmount, kFMAmountIn) : 0.0f);
    if (modType == 2)
        rmSmoother.ProcessBlock(rmDepth, n);

    RenderControlBuffers(context, copies, n);
    for (uint32_t v = 0; v < copies; ++v)
        RenderCopyModulation(v, n);

    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    MixModulationOscillators(copies, n, left, right);
    if (readerOn) {
        RenderReader(copies, n, left, right);
    } else {
        // Nothing of the reader is heard: it stays where it is, and its
        // filters start from rest when it comes back.
        decimators[0].Reset();
        decimators[1].Reset();
        rightFollows = true;
    }

    SetParameter(kIsStereo, stereo || ModuleParam::IsModulationInput(context, kUnisonVoicesIn) ? 1.0f : 0.0f);
    return true;
}

}  // namespace Quillon::dsp
