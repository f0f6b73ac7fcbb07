/*
 * Runs second-order filters in series over one or two channels, with coefficients prepared per
 * block and read per sample. UpdateParameters reads the modulation, steps the smoothers and hands
 * each band its mode, gain, cutoff and inverse Q; the band turns these into targets and then into
 * per-sample buffers that both channels share. Process filters from those buffers, so it has to
 * follow UpdateParameters within a block, just as FillCoefficients has to follow SetParameters.
 * DoInit comes before both, because it allocates the buffers and sets the cutoff limits.
 */
#include "fx/insert/ParamEq.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

namespace {

// log2(10) / 40: 2^(x dB * this) is the square root of the linear gain.
constexpr float kHalfGainExponent = 0.0830482f;
constexpr double kGainSeconds = 0.02;
constexpr double kCutoffSeconds = 0.02;
constexpr double kQSeconds = 0.05;

// 1 / x from the fast estimate and one Newton-Raphson step, four at a time.
inline __m128 Reciprocal(__m128 x) noexcept {
    const __m128 r = _mm_rcp_ps(x);
    // r + r (1 - x r): for x = 2 and r = 0.499 the correction is 0.499 * 0.002, giving 0.499998.
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(x, r)), r), r);
}

// 1 / sqrt(a) from the fast estimate and one Newton-Raphson step.
inline float ReciprocalSqrt(float a) noexcept {
    const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(a)));
    // Equals 0.5 r (3 - a r^2); a = 4 with r = 0.49 gives 0.4997. a must be above 0, since at 0
    // the estimate is infinite and the product NaN.
    return -0.5f * r * (a * r * r - 3.0f);
}

}  // namespace

// --- EqBand -------------------------------------------------------------------

void EqBand::Allocate(uint32_t blockSize) {
    blockSize_ = blockSize;
    inverseBlock_ = blockSize > 0 ? 1.0f / float(blockSize) : 1.0f;
    // One allocation holds all coefficients, each padded so that the four-wide normaliser loop can
    // write past blockSize. The pointers must be set again after the assign, which may move the
    // memory.
    const uint32_t padded = PaddedBlockSize(blockSize);
    storage_.assign(size_t(kNumCoefficients) * padded, 0.0f);
    for (uint32_t c = 0; c < kNumCoefficients; ++c)
        buffers_[c] = storage_.data() + size_t(c) * padded;
}

void EqBand::ClearState() noexcept {
    s1_[0] = s1_[1] = s2_[0] = s2_[1] = 0.0f;
    snap_ = true;
}

void EqBand::SetParameters(uint32_t mode, float a, float f, float q) noexcept {
    // The known flags make the first call count as a change, whatever values the members start
    // with.
    const bool modeChanged = !modeKnown_ || mode != mode_;
    const bool aChanged = !aKnown_ || a != a_;
    const bool fChanged = !fKnown_ || f != f_;
    const bool qChanged = !qKnown_ || q != q_;
    if (modeChanged) {
        mode_ = mode;
        modeKnown_ = true;
        // Without the jump, a change from low-pass to high-pass would spend a block on mixed
        // weights, cL falling from 1 while cH rises from 0.
        ClearState();
    }
    if (!(modeChanged || aChanged || fChanged || qChanged)) {
        // The targets still hold from an earlier call, so a pending jump after a reset needs no
        // new computation.
        if (snap_)
            Snap();
        return;
    }
    // Kept without the shelf factor s, so a gain change alone reuses the tangent; f = 0.25 gives
    // w_ = 1.
    if (fChanged)
        w_ = std::tan(3.1415927f * f);
    a_ = a;
    f_ = f;
    q_ = q;
    aKnown_ = fKnown_ = qKnown_ = true;

    float s = 1.0f, r = 0.5f * q, cl = 0.0f, cb = 0.0f, ch = 0.0f;
    switch (mode_) {
    case kLowPass: cl = 1.0f; break;
    case kBandPass: cb = 1.0f; break;
    case kHighPass: ch = 1.0f; break;
    // At 0 Hz only lp remains and equals the input, so the gain there is cL = A^2; far above the
    // cutoff hp dominates with weight 1. A = 2 gives 4 and 1.
    case kLowShelf:
        s = a > 0.0f ? ReciprocalSqrt(a) : 1.0f;
        cl = a * a;
        cb = a * q;
        ch = 1.0f;
        break;
    // At the centre hp and lp cancel and bp is x / (2R), so the gain is A q / (q / A) = A^2. With
    // A = 2 and q = 1, R is 0.25, bp is 2x and y is 4x.
    case kBell:
        r = a > 0.0f ? 0.5f * q / a : r;
        cl = 1.0f;
        cb = a * q;
        ch = 1.0f;
        break;
    default:  // high shelf
        s = std::sqrt(a);
        cl = 1.0f;
        cb = a * q;
        ch = a * a;
        break;
    }
    const float g = w_ * s;
    ramps_[Ramped(kR)].target = r;
    ramps_[Ramped(kG)].target = g;
    ramps_[Ramped(kCL)].target = cl;
    ramps_[Ramped(kCB)].target = cb;
    ramps_[Ramped(kCH)].target = ch;
    normTarget_ = 1.0f / ((2.0f * r + g) * g + 1.0f);
    if (snap_)
        Snap();
}

// The flag is needed because FillCoefficients would otherwise find target equal to current and
// leave the old buffer contents in place.
void EqBand::Snap() noexcept {
    for (Ramp& ramp : ramps_) {
        ramp.current = ramp.target;
        ramp.ramping = true;  // the buffers take the new constants once
    }
    snap_ = false;
}

// A changed coefficient gets one block of ramp, the next block is filled with the constant, and
// later blocks leave the buffer alone. From 1 to 2 over four samples this writes 1, 1.25, 1.5,
// 1.75, then 2 throughout.
void EqBand::FillCoefficients() noexcept {
    const uint32_t n = blockSize_;
    bool normRamps = false, normWasRamping = false;
    for (uint32_t k = 0; k < kRamped; ++k) {
        Ramp& ramp = ramps_[k];
        const bool wasRamping = ramp.ramping;
        ramp.ramping = ramp.target != ramp.current;
        float* buffer = buffers_[kRampedCoefficient[k]];
        if (ramp.ramping) {
            const float step = (ramp.target - ramp.current) * inverseBlock_;
            for (uint32_t i = 0; i < n; ++i)
                buffer[i] = ramp.current + step * float(i);
            ramp.current = ramp.target;
        } else if (wasRamping) {
            std::fill(buffer, buffer + n, ramp.target);
        }
        if (k == Ramped(kR) || k == Ramped(kG)) {
            normRamps = normRamps || ramp.ramping;
            normWasRamping = normWasRamping || wasRamping;
        }
    }
    float* norm = buffers_[kN];
    if (normRamps) {
        const float* r = buffers_[kR];
        const float* g = buffers_[kG];
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 two = _mm_set1_ps(2.0f);
        // Entries of R and g past n keep the zeros from Allocate, so the divisor there is 1.
        for (uint32_t i = 0; i < PaddedBlockSize(n); i += 4) {
            const __m128 gv = _mm_load_ps(g + i);
            const __m128 e = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(two, _mm_load_ps(r + i)), gv), gv), one);
            _mm_store_ps(norm + i, Reciprocal(e));
        }
    } else if (normWasRamping) {
        std::fill(norm, norm + n, normTarget_);
    }
}

// The factor n solves the loop in which hp depends on its own bp and lp. From cleared state with x
// = 1, R = 0.5, g = 1 and n = 1/3, hp, bp and lp are all 1/3 and both states become 2/3. Each
// state is updated only after the output that needs its old value.
void EqBand::Process(const float* in, float* out, uint32_t n, uint32_t channel) noexcept {
    const float* R = buffers_[kR];
    const float* G = buffers_[kG];
    const float* N = buffers_[kN];
    const float* CL = buffers_[kCL];
    const float* CB = buffers_[kCB];
    const float* CH = buffers_[kCH];
    float s1 = s1_[channel], s2 = s2_[channel];
    for (uint32_t k = 0; k < n; ++k) {
        const float g = G[k];
        const float hp = (in[k] - (2.0f * R[k] + g) * s1 - s2) * N[k];
        const float bp = s1 + g * hp;
        s1 = bp + g * hp;
        const float lp = s2 + g * bp;
        s2 = lp + g * bp;
        out[k] = CH[k] * hp + CB[k] * bp + CL[k] * lp;
    }
    s1_[channel] = s1;
    s2_[channel] = s2;
}

// --- ParamEq ------------------------------------------------------------------

template <uint32_t Bands>
ParamEq<Bands>::ParamEq(const std::string& name) : UnitModule(name, kNumInputs, 2, ParamEqParameters()) {
    static_assert(Bands == 5, "the record table describes five bands");
    for (uint32_t b = 0; b < Bands; ++b) {
        gainSmoothers_[b] = SmootherLPF(kGainSeconds, 1);
        cutoffSmoothers_[b] = SmootherLPF(kCutoffSeconds, 1);
        qSmoothers_[b] = SmootherLPF(kQSeconds, 1);
    }
    SetParameter(kStereo, 1.0f);
    SetParameter(kFMAmount, 0.0f);
}

template <uint32_t Bands>
void ParamEq<Bands>::DoInit(uint32_t blockSize, float sampleRate) {
    inverseRate_ = 1.0f / sampleRate;
    blockSize_ = blockSize;
    const uint32_t ticks = std::max(blockSize, 1u);
    for (uint32_t b = 0; b < Bands; ++b) {
        bands_[b].Allocate(blockSize);
        for (SmootherLPF* s : {&gainSmoothers_[b], &cutoffSmoothers_[b], &qSmoothers_[b]}) {
            s->SetRate(sampleRate);
            s->SetTicks(ticks);
            s->UpdateCoefficients();
        }
    }
    // Cutoffs travel as fractions of the sample rate; at 48000 Hz the limits are about 0.00042 and
    // 0.4167, below the pole of the tangent at 0.5.
    lowestF_ = kMinCutoff * inverseRate_;
    highestF_ = kMaxCutoff * inverseRate_;
    fmSmoother_.SetRate(sampleRate);
    fmSmoother_.SetTicks(ticks);
    fmSmoother_.UpdateCoefficients();
    smootherFrames_ = ticks;
}

template <uint32_t Bands>
void ParamEq<Bands>::DoReset(bool) {
    for (EqBand& band : bands_)
        band.ClearState();
}

template <uint32_t Bands>
float ParamEq<Bands>::GainOf(const ProcessContext& c, uint32_t b) noexcept {
    // At scale 1, 12 dB gives about 1.995, whose square 3.98 is the linear gain. Scale 0 gives 1,
    // which makes shelves and bells flat.
    return std::exp2(scale_ * kHalfGainExponent * params[kGain1 + b].GetModulatedValue(c, kInGain1 + b));
}

template <uint32_t Bands>
float ParamEq<Bands>::CutoffOf(const ProcessContext& c, uint32_t b) noexcept {
    return params[kCutoff1 + b].GetModulatedValue(c, kInCutoff1 + b) * inverseRate_;
}

template <uint32_t Bands>
float ParamEq<Bands>::InverseQOf(const ProcessContext& c, uint32_t b) noexcept {
    return 1.0f / params[kQ1 + b].GetModulatedValue(c, kInQ1 + b);
}

template <uint32_t Bands>
void ParamEq<Bands>::ResetSmoothers(const ProcessContext& c) {
    for (uint32_t b = 0; b < Bands; ++b) {
        qSmoothers_[b].Reset(InverseQOf(c, b));
        gainSmoothers_[b].Reset(GainOf(c, b));
        cutoffSmoothers_[b].Reset(CutoffOf(c, b));
    }
    // Same law as in UpdateParameters: x = 0.1 with amount 1 gives 12 / 12 = 1, so cutoffs double.
    const float x = ModuleParam::IsModulationInput(c, kInFMSource) ? 120.0f * c.inputs[kInFMSource][0] : 0.0f;
    const float amount = params[kFMAmount].GetModulatedValue(c, kInFMAmount);
    const float target = amount > 0.0f ? std::exp2(x / 12.0f * amount) : 1.0f;
    fmSmoother_.Reset(target);
    fmMultiplier_ = target;
}

template <uint32_t Bands>
bool ParamEq<Bands>::UpdateParameters(const ProcessContext& c) {
    // Channel 1's filter state stands still while mono, so it is cleared rather than resumed with
    // old content.
    if (IsParameterChanged(kStereo)) {
        stereo_ = params[kStereo].GetNormalizedValue() > 0.5f;
        for (EqBand& band : bands_)
            band.ClearState();
    }
    // Read before ResetSmoothers and the band loop, because GainOf uses scale_.
    scale_ = params[kScale].GetModulatedValue(c, kInScale);
    if (IsParameterChanged(kSmoothOn))
        smoothing_ = GetParameterValue(kSmoothOn) > 0.5f;
    if (resetPending)
        ResetSmoothers(c);
    // The smoothers step once per block; a host may send blocks shorter than
    // the block size, and each step then covers only the frames of this block,
    // so the glides keep their times.
    const uint32_t frames = std::max(c.numFrames, 1u);
    if (frames != smootherFrames_) {
        for (uint32_t b = 0; b < Bands; ++b)
            for (SmootherLPF* s : {&gainSmoothers_[b], &cutoffSmoothers_[b], &qSmoothers_[b]}) {
                s->SetTicks(frames);
                s->UpdateCoefficients();
            }
        fmSmoother_.SetTicks(frames);
        fmSmoother_.UpdateCoefficients();
        smootherFrames_ = frames;
    }

    const float amount = params[kFMAmount].GetModulatedValue(c, kInFMAmount);
    const float x = ModuleParam::IsModulationInput(c, kInFMSource) ? c.inputs[kInFMSource][0] : 0.0f;
    fmSmoother_.SetTarget(amount > 0.0f ? std::exp2(10.0f * amount * x) : 1.0f);
    // Stepped even when smoothing_ is off, so the FM glide remains.
    fmMultiplier_ = fmSmoother_.Tick();

    for (uint32_t b = 0; b < Bands; ++b) {
        EqBand& band = bands_[b];
        if (IsParameterChanged(kOn1 + b)) {
            on_[b] = params[kOn1 + b].GetNormalizedValue() > 0.5f;
            // Process skips a band that is off, so its state is stale when it comes back on.
            band.ClearState();
        }
        bool modeChanged = false;
        if (IsParameterChanged(kMode1 + b)) {
            mode_[b] = std::min(uint32_t(GetParameterValue(kMode1 + b)), uint32_t(EqBand::kHighShelf));
            modeChanged = true;
        }
        // Relies on the enum order: the three modes with gain come last.
        const bool gained = mode_[b] >= EqBand::kLowShelf;
        float a = 0.0f, f = 0.0f, q = 0.0f;
        if (smoothing_) {
            if (gained) {
                // The gain smoother is not stepped in the modes without gain, so a mode change
                // jumps it to the present gain instead of gliding from an old one.
                if (modeChanged)
                    gainSmoothers_[b].Reset(GainOf(c, b));
                else
                    gainSmoothers_[b].SetTarget(GainOf(c, b));
                a = gainSmoothers_[b].Tick();
            }
            cutoffSmoothers_[b].SetTarget(CutoffOf(c, b));
            f = cutoffSmoothers_[b].Tick();
            qSmoothers_[b].SetTarget(InverseQOf(c, b));
            q = qSmoothers_[b].Tick();
        } else {
            // Without smoothers, changes still ramp across one block in FillCoefficients.
            a = gained ? GainOf(c, b) : 0.0f;
            f = CutoffOf(c, b);
            q = InverseQOf(c, b);
        }
        // Clamped after FM: at 48000 Hz, 15000 Hz times 2 is held to 20000 Hz.
        f = std::clamp(f * fmMultiplier_, lowestF_, highestF_);
        // Bands that are off are updated too, so they start with current coefficients when
        // switched on.
        band.SetParameters(mode_[b], a, f, q);
        band.FillCoefficients();
    }
    return true;
}

template <uint32_t Bands>
bool ParamEq<Bands>::Process(const ProcessContext& c) {
    // The coefficient buffers hold blockSize_ samples, so frames beyond that are not processed.
    const uint32_t n = std::min(c.numFrames, blockSize_);
    if (n == 0 || c.numOutputs < 1 || c.numInputs < 1 || !c.outputs[0])
        return true;
    const uint32_t channels = stereo_ && c.numOutputs > 1 && c.numInputs > 1 ? 2u : 1u;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        float* out = c.outputs[ch];
        const float* in = c.inputs[ch];
        if (!out)
            continue;
        // A missing input counts as silence, which lets the filters ring out.
        if (!in) {
            std::fill(out, out + n, 0.0f);
            in = out;
        }
        bool first = true;
        for (uint32_t b = 0; b < Bands; ++b) {
            if (!on_[b])
                continue;
            // With only bands 1 and 3 on, band 1 reads the input and band 3 works in place on its
            // output.
            bands_[b].Process(first ? in : out, out, n, ch);
            first = false;
        }
        if (first && in != out)
            std::memcpy(out, in, sizeof(float) * n);
    }
    // Mono: the processed channel 0 goes to both outputs, so output 1 never
    // replays what its buffer held before.
    if (channels == 1 && c.numOutputs > 1 && c.outputs[1] && c.outputs[1] != c.outputs[0])
        std::memcpy(c.outputs[1], c.outputs[0], sizeof(float) * n);
    return true;
}

// The member bodies are only in this source file, so the header's extern declaration depends on
// this instantiation.
template class ParamEq<5u>;

}  // namespace Quillon::dsp
