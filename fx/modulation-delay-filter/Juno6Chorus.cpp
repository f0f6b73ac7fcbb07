/*
 * Runs a stereo chorus in which each channel passes through its own ring of cells, clocked at a
 * rate swept by one LFO child. UpdateParameters turns the mode or the manual controls into LFO
 * settings and a range of cell periods. Process then renders the LFO into scratch_, lets RunLine
 * read those slices to produce the wet signals, and mixes them with the dry input. The scratch
 * slices and the random state are shared between the two lines, so the LFO must be rendered before
 * RunLine, and DoInit must have sized the scratch before either.
 */
#include "fx/modulation-delay-filter/Juno6Chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/framework/Seed.h"
#include "fx/modulation-delay-filter/EffectBlock.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

namespace {
constexpr float kBias = 6.960326f;  // idle level riding on every cell, removed at the read-out
constexpr float kFixedMix = 0.70795f;  // -3 dB: (wet + dry) with the mix knob off
constexpr float kReadoutGain = 1.15f;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// One row per fixed mode. Mode 3 has no row, as it takes its settings from the manual parameters.
struct ModePreset {
    float waveform;
    float spread;  // degrees between the two lines' LFOs
    float rate;    // Hz
    float fmin;    // clock range, Hz
    float fmax;
};
constexpr ModePreset kModes[3] = {
    {1.0f, 180.0f, 0.40896f, 23227.0f, 119030.0f},
    {1.0f, 180.0f, 0.74727f, 23227.0f, 119030.0f},
    {0.0f, 0.0f, 8.016f, 36846.0f, 42446.0f},
};
}  // namespace

// At least four cells are kept, because the read-out looks at the current cell and the three after
// it, which must be distinct.
Juno6Chorus::Juno6Chorus(bool randomisePhase, uint32_t cellCount, uint32_t seed)
    : ModuleContainer("Juno6Chorus", 6, 2, ModuleParamSet(Juno6ChorusOwnParameters()),
                      ChildArgs(std::string("LFO"), seed != 0 ? MixSeed(seed, 1) : 0u)),
      cellCount_(std::max<uint32_t>(cellCount, 4)), randomState_(MakeSeed(seed)) {
    // A xorshift generator never leaves state 0, so a zero state would yield constant values
    // instead of noise.
    if (randomState_ == 0)
        randomState_ = 0x9E3779B9u;
    LFO& lfo = Child<0>();
    lfo.RedefineParameter(LFO::kRateUnSynced, 1, false, 0.0f, 100.0f, 1.0f, 0.5f);
    lfo.SetParameterPlain(LFO::kStereoSpread, 180.0f);
    lfo.SetParameterPlain(LFO::kWaveform, 1.0f);
    lfo.SetParameterPlain(LFO::kRateUnSynced, 0.5f);
    lfo.SetParameterPlain(LFO::kStereo, 1.0f);
    lfo.SetParameterPlain(LFO::kPhaseInit, randomisePhase ? RandomAngle() : 0.0f);
    lfo.SetSyncRateTable(TempoRatioTable28);
    SetParameter(kMidiSync, 0.0f);
    lfo.SetParameterPlain(LFO::kPhaseInit, randomisePhase ? RandomAngle() : 0.0f);
    for (Line& line : lines_)
        line.cells.assign(cellCount_, -kBias);
}

void Juno6Chorus::UpdateFilterCoefficients() noexcept {
    const double sr = sampleRate_;
    hp1_.SetHighPass(0.022259431 * sr);
    aa4_.Design({4.3098487e-5, 8.6995354e-10, 1.0538228e-14, 5.8751995e-20}, 0.99923529, kTwoPi * 9500.0, sr);
    lp1_.SetLowPassTan(std::tan(22726.281 / sr));
    hp2_.SetHighPass(0.043904811 * sr);
    rec5_.Design({5.0296992e-5, 1.1928738e-9, 1.6246488e-14, 1.3063396e-19, 3.1892192e-25}, 0.88626732,
                 kTwoPi * 10000.0, sr);
    lp2_.SetLowPassTan(std::tan(12566.371 / sr));
    // Clock-noise band-pass: constant peak gain at 10.8 kHz, Q 1.55.
    const double w = 67858.41 / sr;
    // This is sin(w) / (2 Q), as 0.32258 = 1 / (2 x 1.55). At 48 kHz alpha is about 0.319 and nb0_
    // about 0.242. The middle feed-forward coefficient of this band-pass is 0, so it is neither
    // stored nor used in RunLine.
    const double alpha = std::sin(w) * 0.32258067;
    nb0_ = float(alpha / (1.0 + alpha));
    nb2_ = -nb0_;
    na1_ = float(-2.0 * std::cos(w) / (1.0 + alpha));
    na2_ = float((1.0 - alpha) / (1.0 + alpha));
}

void Juno6Chorus::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    blockSize_ = blockSize;
    padded_ = PaddedBlockSize(blockSize);
    // Six slices of padded_ floats: two for the LFO, two for the wet signals and two for the wet
    // and dry gains. Process relies on this order.
    scratch_.assign(size_t(6) * padded_, 0.0f);
    UpdateFilterCoefficients();
    // White noise of fixed amplitude spreads its power up to half the sample rate, so its
    // amplitude grows with the root of the rate to keep the level within a given band.
    noiseScale_ = std::sqrt(sampleRate) * 3.8095238e-6f;
    wetMix_.SetRate(sampleRate);
    wetMix_.SetRampLength(blockSize);
    wetMix_.UpdateCoefficients();
}

void Juno6Chorus::DoReset(bool) {
    UpdateFilterCoefficients();
    // The resting cell value is what RunLine writes for silent input: the saturation turns 0 into
    // the first distortion coefficient, and the bias is then subtracted. Starting there makes the
    // read-out 0 at once, so no step is heard. The parameter is read directly because distA_ is
    // only refreshed in UpdateParameters.
    const float idle = GetOwnParameterValue(kDistA - FirstOwnId()) - kBias;
    for (Line& line : lines_) {
        std::fill(line.cells.begin(), line.cells.end(), idle);
        line.h1 = line.h2 = line.h3 = line.previous = idle;
        line.phase = 0.0f;
        line.write = 0;
    }
    hp1_.Clear();
    lp1_.Clear();
    hp2_.Clear();
    lp2_.Clear();
    aa4_.Clear();
    rec5_.Clear();
    for (auto& s : ns_)
        s[0] = s[1] = 0.0f;
    // Makes the next manual-mode update recompute the period range, even if the depth has not
    // changed.
    depthModulated_ = true;
    gainsValid_ = false;
}

// Scales the clock with the cell count so the total delay depends only on the frequencies: it is
// 128 / f seconds. The first two modes sweep from 128 / 119030, about 1.08 ms, to 128 / 23227,
// about 5.51 ms, whatever the ring size.
void Juno6Chorus::ApplyClockRange(float fmin, float fmax) noexcept {
    const float u = float(cellCount_) * 0.0078125f;  // cells per 128
    minPeriod_ = 1.0f / (fmax * u);
    periodRange_ = 1.0f / (fmin * u) - minPeriod_;
}

void Juno6Chorus::ApplyManualRange(const ProcessContext& context) noexcept {
    // Centred on 3.29 ms until the lower end would pass 0.1 ms; deeper sweeps
    // run from 0.1 ms to depth + 0.1 ms.
    const float h = OwnParam(kDepthMs - FirstOwnId()).GetModulatedValue(context, kDepthInput) * 0.5f;
    // The part of the half depth that would cross the lower limit, added to both ends. A depth of
    // 4 ms gives w = 0 and a sweep of 1.29 to 5.29 ms; 10 ms gives w = 1.81 and 0.1 to 10.1 ms.
    const float w = std::clamp(h - 3.1930935f, 0.0f, 100.0f);
    const float minimum = std::clamp(3.2930934f - h + w, 0.1f, 100.0f);
    const float maximum = std::clamp(3.2930934f + h + w, 0.1f, 100.0f);
    // Converts a total delay in milliseconds to seconds per cell.
    const float perCell = 0.001f / float(cellCount_);
    minPeriod_ = minimum * perCell;
    periodRange_ = maximum * perCell - minPeriod_;
}

bool Juno6Chorus::UpdateParameters(const ProcessContext& context) {
    const uint32_t own = FirstOwnId();
    auto changed = [&](uint32_t id) { return IsOwnParameterChanged(id - own); };
    LFO& lfo = Child<0>();
    // Truncated to a whole mode after clamping, so the value can index kModes or equal 3.
    const auto m = int32_t(std::clamp(GetOwnParameterValue(kModeSelector - own), 0.0f, 3.0f));
    const bool depthModulated = ModuleParam::IsModulationInput(context, kDepthInput);
    if (m == 3) {
        lfo.SetParameterPlain(LFO::kStereoSpread, OwnParam(kManLFOPhase - own).GetModulatedValue(context, kPhaseInput));
        lfo.SetParameterPlain(LFO::kWaveform, 1.0f);
        // Besides real changes, entering mode 3 also rewrites the rate, because the fixed modes
        // have overwritten the LFO's settings.
        if (changed(kModeSelector) || changed(kRateHz) || changed(kMidiSync) || changed(kRateSync) || m != mode_) {
            if (OwnParam(kMidiSync - own).GetNormalizedValue() >= 0.5f) {
                lfo.SetParameter(LFO::kMidiSync, 1.0f);
                lfo.SetParameterPlain(LFO::kRateSynced, GetOwnParameterValue(kRateSync - own));
            } else {
                lfo.SetParameter(LFO::kMidiSync, 0.0f);
                lfoRate_ = GetOwnParameterValue(kRateHz - own);
                lfo.SetParameterPlain(LFO::kRateUnSynced, lfoRate_);
            }
        }
        // Checking the previous block's modulation flag gives one more recomputation after
        // modulation ends, which restores the unmodulated depth.
        if (changed(kModeSelector) || changed(kDepthMs) || depthModulated || depthModulated_ || m != mode_)
            ApplyManualRange(context);
    } else {
        // The fixed modes write their settings on each update without checking for changes, so
        // other values set on the LFO child do not last.
        const ModePreset& p = kModes[m];
        lfo.SetParameter(LFO::kMidiSync, 0.0f);
        lfo.SetParameterPlain(LFO::kWaveform, p.waveform);
        lfo.SetParameterPlain(LFO::kStereoSpread, p.spread);
        lfoRate_ = p.rate;
        lfo.SetParameterPlain(LFO::kRateUnSynced, p.rate);
        ApplyClockRange(p.fmin, p.fmax);
    }
    mode_ = m;
    depthModulated_ = depthModulated;
    if (changed(kNoiseGaindB)) {
        // Off at the bottom of the range; 10^(dB / 20) above it.
        noiseGain_ = OwnParam(kNoiseGaindB - own).GetNormalizedValue() > 0.0f
                         ? std::exp2(GetOwnParameterValue(kNoiseGaindB - own) * 0.1660964f)
                         : 0.0f;
    }
    outputGain_ = GetOwnParameterValue(kOutputGainLin - own);
    distA_ = GetOwnParameterValue(kDistA - own);
    distB_ = GetOwnParameterValue(kDistB - own);
    // With both coefficients at or below 1e-6 the polynomial is skipped in RunLine.
    nonlinear_ = distA_ > 1e-6f || distB_ > 1e-6f;
    return true;
}

// Filters, saturates and delays one channel. Line state is held in locals during the loop and
// stored at the end. The LFO slice c must already be filled.
void Juno6Chorus::RunLine(uint32_t c, const float* in, float* wet, uint32_t n) noexcept {
    Line& line = lines_[c];
    const float* lfo = scratch_.data() + c * padded_;
    const float l0 = lfo[0];
    const float a = noiseGain_ * noiseScale_;
    const bool noise = a > 0.0f;
    // Taken from the first LFO value and held for the block: 0 at -1, where the clock is fastest,
    // and 100 at +1, where it is slowest.
    const float clockNoiseGain = 50.0f * l0 + 50.0f;
    const float invRate = 1.0f / sampleRate_;
    const uint32_t cells = cellCount_;
    float* cell = line.cells.data();
    uint32_t R = line.write;
    float phase = line.phase;
    float h1 = line.h1, h2 = line.h2, h3 = line.h3;
    float p = line.previous;
    // Cancels both the bias and the constant that the saturation adds, so a resting line reads out
    // as 0.
    const float offset = kBias - distA_;
    for (uint32_t i = 0; i < n; ++i) {
        float u1 = 0.0f;
        float q = 0.0f;
        if (noise) {
            // Two draws per sample, one for broadband noise and one for the band-pass. The second
            // line continues the sequence where the first stopped, so their noise differs and
            // depends on the call order.
            const uint32_t s1 = NextXorShift32(randomState_);
            const uint32_t s2 = NextXorShift32(randomState_);
            u1 = float(s1) * 4.656612873e-10f - 1.0f;  // 2^-31
            const float nx = a * (float(s2) * 4.656612873e-10f - 1.0f);
            q = nb0_ * nx + ns_[c][0];
            ns_[c][0] = ns_[c][1] - na1_ * q;
            ns_[c][1] = nb2_ * nx - na2_ * q;
        }
        float y = lp1_.Tick(aa4_.Tick(hp1_.Tick(in[i], c), c), c);
        // The constant distA_ is the resting value that offset and DoReset account for. With
        // distA_ = 0.02 and distB_ = 0.01, an input of 1 becomes 0.02 + 1 - 0.02 - 0.01 = 0.99.
        if (nonlinear_)
            y = distA_ + y - distA_ * y * y - distB_ * y * y * y;

        // The LFO child's records are host-settable: keep its value in -1..1 so
        // the cell period stays positive and the edge loop ends.
        const float l = lfo[i] >= -1.0f ? (lfo[i] <= 1.0f ? lfo[i] : 1.0f) : -1.0f;
        const float period = minPeriod_ + periodRange_ * 0.5f * (l + 1.0f);
        // At 48 kHz with 128 cells, the first mode runs from about 0.48 edges per sample at the
        // slow end to 2.48 at the fast end, so a sample may see no edge or several.
        const float inc = invRate / period;  // clock edges per sample
        phase += inc;
        const float v = a * u1 - kBias + q * clockNoiseGain + y;
        if (phase >= 1.0f) {
            const float invInc = 1.0f / inc;
            do {
                // Each edge moves the cell being held into the history and reuses its slot for new
                // input, which will come out one full turn later.
                h3 = h2;
                h2 = h1;
                h1 = cell[R];
                // Interpolates the input at the moment of the edge, which lies (phase - 1) / inc
                // samples back. With inc = 0.5 and phase = 1.25 that is half a sample, so the cell
                // gets the midpoint of p and v.
                cell[R] = p + (v - p) * (1.0f + (1.0f - phase) * invInc);
                if (++R == cells)
                    R = 0;
                phase -= 1.0f;
            } while (phase >= 1.0f);
        }

        const float X = cell[R];
        float r;
        if (plainReadout_) {
            r = kReadoutGain * (X + offset);
        } else {
            // The next three cells are the values about to be read out, so upcoming steps are
            // known without adding latency.
            uint32_t k1 = R + 1 == cells ? 0 : R + 1;
            uint32_t k2 = k1 + 1 == cells ? 0 : k1 + 1;
            uint32_t k3 = k2 + 1 == cells ? 0 : k2 + 1;
            const float V = cell[k1], W = cell[k2], U = cell[k3];
            const float O = 1.0f / inc;  // samples per clock edge
            // Distances in samples to the last step and to the next one. With phase = 0.25 and inc
            // = 0.5, O is 2, tp is 0.5 and tf is 1.5.
            const float tp = phase * O;
            const float tf = (1.0f - phase) * O;
            // Sums three past and three coming steps, each weighted by its height, to smooth the
            // staircase of held values. All six are spaced by the current clock period. Equal
            // cells give no correction.
            const float correction = bbd::StepKernel(tp) * (h1 - X) + bbd::StepKernel(tp + O) * (h2 - h1) +
                                     bbd::StepKernel(tp + 2.0f * O) * (h3 - h2) + bbd::StepKernel(tf) * (V - X) +
                                     bbd::StepKernel(tf + O) * (W - V) + bbd::StepKernel(tf + 2.0f * O) * (U - W);
            r = kReadoutGain * (X + offset - correction);
        }
        p = v;
        wet[i] = lp2_.Tick(rec5_.Tick(hp2_.Tick(r, c), c), c);
    }
    line.write = R;
    line.phase = phase;
    line.h1 = h1;
    line.h2 = h2;
    line.h3 = h3;
    line.previous = p;
}

bool Juno6Chorus::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (!HasAudioBlock(context))
        return true;
    const uint32_t own = FirstOwnId();
    float* lfoL = scratch_.data();
    float* lfoR = lfoL + padded_;
    float* wetL = lfoR + padded_;
    float* wetR = wetL + padded_;
    float* wetGain = wetR + padded_;
    float* dryGain = wetGain + padded_;

    const float* rate = ModuleParam::IsModulationInput(context, kRateInput) ? context.inputs[kRateInput] : nullptr;
    RunOscillatorBlock(Child<0>(), context, rate, 3, lfoL, lfoR);
    // The LFO is still run before its output is replaced by the held value.
    if (holdSweep_) {
        std::fill(lfoL, lfoL + n, heldValue_);
        std::fill(lfoR, lfoR + n, heldValue_);
    }

    // Equal-power gains, recomputed while the mix moves and whenever they are
    // not known to match the mix (after a reset, or while the knob was off).
    const float mix = OwnParam(kWetMix - own).GetModulatedValue(context, kWetMixInput);
    if (resetPending)
        wetMix_.Reset(mix);
    const bool knobOn = OwnParam(kWetMixKnobOn - own).GetNormalizedValue() > 0.5f;
    if (knobOn) {
        wetMix_.SetTarget(mix);
        // Read before the smoother advances, so the block in which the mix arrives is not marked
        // valid. The next one computes constant gains and marks them for reuse.
        const bool settled = wetMix_.IsSettled();
        if (!settled || resetPending || !gainsValid_) {
            wetMix_.ProcessBlock(wetGain, n);
            constexpr float halfPi = 0.5f * std::numbers::pi_v<float>;
            for (uint32_t i = 0; i < n; ++i) {
                const float v = wetGain[i];
                // Sine and cosine keep the summed power constant: a mix of 0.5 gives 0.707 for
                // both, 0 is fully dry and 1 fully wet.
                wetGain[i] = std::sin(v * halfPi);
                dryGain[i] = std::cos(v * halfPi);
            }
            gainsValid_ = settled;
            if (settled)  // a later, longer block reads the same constant gains
                for (uint32_t i = n; i < padded_; ++i) {
                    wetGain[i] = wetGain[n - 1];
                    dryGain[i] = dryGain[n - 1];
                }
        }
    }

    const float* in0 = context.inputs[0];
    // With a missing second input both lines process the first one, and still differ through their
    // LFO phases when the spread is not 0.
    const float* in1 = context.numInputs > 1 && context.inputs[1] != nullptr ? context.inputs[1] : in0;
    RunLine(0, in0, wetL, n);
    RunLine(1, in1, wetR, n);

    float* out0 = context.outputs[0];
    float* out1 = context.numOutputs > 1 ? context.outputs[1] : nullptr;
    // With a single output the two wet signals are averaged into the first slice, so neither line
    // is lost; the dry part comes from the first input alone.
    if (out1 == nullptr)
        for (uint32_t i = 0; i < n; ++i)
            wetL[i] = 0.5f * (wetL[i] + wetR[i]);
    const float g = outputGain_;
    for (uint32_t c = 0; c < 2; ++c) {
        float* out = c == 0 ? out0 : out1;
        if (out == nullptr)
            continue;
        const float* wet = c == 0 ? wetL : wetR;
        const float* dry = c == 0 ? in0 : in1;
        if (knobOn)
            for (uint32_t i = 0; i < n; ++i)
                out[i] = (wet[i] * wetGain[i] + dry[i] * dryGain[i]) * g;
        else
            for (uint32_t i = 0; i < n; ++i)
                out[i] = (wet[i] + dry[i]) * kFixedMix * g;
    }
    return true;
}

}  // namespace Quillon::dsp
