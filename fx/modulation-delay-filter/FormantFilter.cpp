/*
 * Renders four parallel band-pass filters per channel whose settings are looked up in vowel
 * tables. Once per block, UpdateParameters glides the frequency and Q factors, picks the singer
 * and vowel, and lets UpdateCoefficients write the result to target_ and raise moved_. Process
 * then walks from current_ to target_ over the block, adds the dry signal and clears moved_, so
 * UpdateParameters has to come before Process for a change to be heard in the same block. DoInit
 * has to run first, because it sizes the two gain slices that Process fills and sets the rate on
 * which the tangent depends.
 */
#include "fx/modulation-delay-filter/FormantFilter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fx/modulation-delay-filter/FilterMath.h"

namespace Quillon::dsp {

namespace {

using filtermath::ClampSignal;
using filtermath::kPi;

constexpr uint32_t S = FormantFilter::kSingers;
constexpr uint32_t V = FormantFilter::kVowels;
constexpr uint32_t F = FormantFilter::kFormants;

// Formant table, singer-major, then vowel, then formant: frequencies (Hz),
// bandwidths (Hz) and levels (dB; the first formant is always 0 dB).
constexpr float kFrequency[S][V][F] = {
    {{800, 1150, 2900, 3900},
     {350, 2000, 2800, 3600},
     {270, 2140, 2950, 3900},
     {450, 800, 2830, 3800},
     {325, 700, 2700, 3800}},
    {{800, 1150, 2800, 3500},
     {400, 1600, 2700, 3300},
     {350, 1700, 2700, 3700},
     {450, 800, 2830, 3500},
     {325, 700, 2530, 3500}},
    {{660, 1120, 2750, 3000},
     {440, 1800, 2700, 3000},
     {270, 1850, 2900, 3350},
     {430, 820, 2700, 3000},
     {370, 630, 2750, 3000}},
    {{650, 1080, 2650, 2900},
     {400, 1700, 2600, 3200},
     {290, 1870, 2800, 3250},
     {400, 800, 2600, 2800},
     {350, 600, 2700, 2900}},
    {{600, 1040, 2250, 2450},
     {400, 1620, 2400, 2800},
     {250, 1750, 2600, 3050},
     {400, 750, 2400, 2600},
     {350, 600, 2400, 2675}},
    {{650, 1080, 2650, 2900},
     {400, 1620, 2400, 2800},
     {290, 1870, 2800, 3250},
     {400, 800, 2600, 2800},
     {202, 1400, 2200, 3800}},
    {{609, 1000, 2450, 2700},
     {400, 1700, 2300, 2900},
     {238, 1741, 2450, 2900},
     {325, 700, 2550, 2850},
     {360, 750, 2400, 2675}},
};
// No entry is 0, which matters because UpdateCoefficients divides by a blend of two of them.
constexpr float kBandwidth[S][V][F] = {
    {{80, 90, 120, 130}, {60, 100, 120, 150}, {60, 90, 100, 120}, {70, 80, 100, 130}, {50, 60, 170, 180}},
    {{80, 90, 120, 130}, {60, 80, 120, 150}, {50, 100, 120, 150}, {70, 80, 100, 130}, {50, 60, 170, 180}},
    {{80, 90, 120, 130}, {70, 80, 100, 120}, {40, 90, 100, 120}, {40, 80, 100, 120}, {40, 60, 100, 120}},
    {{80, 90, 120, 130}, {70, 80, 100, 120}, {40, 90, 100, 120}, {40, 80, 100, 120}, {40, 60, 100, 120}},
    {{60, 70, 110, 120}, {40, 80, 100, 120}, {60, 90, 100, 120}, {40, 80, 100, 120}, {40, 80, 100, 120}},
    {{80, 90, 120, 130}, {40, 80, 100, 120}, {40, 90, 100, 120}, {40, 80, 100, 120}, {40, 60, 100, 120}},
    {{78, 88, 123, 119}, {64, 81, 101, 119}, {73, 108, 123, 132}, {73, 80, 125, 131}, {51, 61, 168, 184}},
};
constexpr float kLevelDb[S][V][F] = {
    {{0, -6, -32, -20}, {0, -20, -15, -40}, {0, -12, -26, -26}, {0, -11, -22, -22}, {0, -16, -35, -40}},
    {{0, -4, -20, -36}, {0, -24, -30, -35}, {0, -20, -30, -36}, {0, -9, -16, -28}, {0, -12, -30, -40}},
    {{0, -6, -23, -24}, {0, -14, -18, -20}, {0, -24, -24, -36}, {0, -10, -26, -22}, {0, -20, -23, -30}},
    {{0, -6, -7, -8}, {0, -14, -12, -14}, {0, -15, -18, -20}, {0, -10, -12, -12}, {0, -20, -17, -14}},
    {{0, -7, -9, -9}, {0, -12, -9, -12}, {0, -30, -16, -22}, {0, -11, -21, -20}, {0, -20, -32, -28}},
    {{0, -6, -7, -8}, {0, -12, -9, -12}, {0, -15, -18, -20}, {0, -10, -12, -12}, {0, -12, -19, -20}},
    {{0, -6, -12, -11}, {0, -9, -8, -11}, {0, -19, -16, -19}, {0, -11, -26, -21}, {0, -11, -29, -26}},
};

constexpr float kMinFactor = 1.0f / 64.0f;  // shift and Q factors never reach 0
constexpr float kMinFormantHz = 1.0f;
constexpr float kMaxFormantShare = 0.45f;  // below Nyquist, where the tangent has its pole
constexpr float kDbToLog2 = 0.166096404f;  // dB x this = log2 of the gain

// Wet level for a Q factor q (9.4 dB at 0.25, 15.4 dB at 1, 20.5 dB at 4): a
// narrower formant passes less energy, so its level is raised.
float WetLevel(float q) {
    // For q of 0 or more the result stays between about 2.25 (q = 0) and 10.6 (large q), since the
    // constant term keeps the denominator above zero and the exponential fades out.
    return 5.62341309f * std::sqrt(1.0f / (5.96263552f * std::exp(-2.26211333f * q) + 0.279854149f));
}

// The order has to match the Param enum, whose values are used to index params.
std::vector<ModuleParam> FormantParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("FreqShift");
    p.emplace_back("Vowel", 1u, false, 0.0f, 4.0f, 0.0f, 0.5f);
    p.emplace_back("Q");
    p.emplace_back("Blend");
    p.emplace_back("Stereo");
    p.emplace_back("Singer", 7u, 0.0f, 1.0f);
    return p;
}

void SetTargetIfChanged(SmootherInterpLPF& s, float v) {
    // Widening a float to double is exact, so the comparison itself introduces no rounding
    // difference.
    if (double(v) != s.GetTarget())
        s.SetTarget(v);
}

}  // namespace

// Out-of-range indices fall back to the last row instead of failing: singer 9 reads singer 6, and
// vowel 7 reads vowel 4.
FormantFilter::Formants FormantFilter::TableEntry(uint32_t singer, uint32_t vowel) noexcept {
    singer = std::min(singer, S - 1);
    vowel = std::min(vowel, V - 1);
    Formants f;
    for (uint32_t j = 0; j < F; ++j) {
        f.frequency[j] = kFrequency[singer][vowel][j];
        f.bandwidth[j] = kBandwidth[singer][vowel][j];
        f.levelDb[j] = kLevelDb[singer][vowel][j];
    }
    return f;
}

FormantFilter::FormantFilter(const std::string& moduleName) : UnitModule(moduleName, kNumInputs, 2, FormantParams()) {
    // Keeps the parameter in step with the initial value of singer_, which is also 5.
    SetParameterPlain(kSinger, 5.0f);
}

void FormantFilter::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    piOverRate_ = kPi / sampleRate;
    // These two smoothers advance once per block, so a tick is told to span blockSize frames. The
    // wet and dry smoothers below produce a value per frame and ramp across a block instead.
    for (SmootherLPF* s : {&shiftSmoother_, &qSmoother_}) {
        s->SetRate(sampleRate);
        s->SetTicks(blockSize);
        s->UpdateCoefficients();
    }
    // Remembers the length the ticks were set for, so UpdateParameters recomputes them only when a
    // block of another length arrives.
    factorFrames_ = blockSize;
    for (SmootherInterpLPF* s : {&wetSmoother_, &drySmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    // The padded length is both the offset of the wet slice and the longest block Process accepts.
    stride_ = PaddedBlockSize(blockSize);
    work_.assign(size_t(2) * stride_, 0.0f);
    work_.shrink_to_fit();
    ClearStates();
}

// Only the integrators are zeroed. Coefficients and smoothers keep their values here; the
// smoothers jump to their parameters in UpdateParameters while resetPending is set.
void FormantFilter::ClearStates() noexcept {
    for (Bank& b : banks_)
        b = Bank{};
}

void FormantFilter::DoReset(bool /*hard*/) { ClearStates(); }

float FormantFilter::ReadFactor(const ProcessContext& c, uint32_t param, uint32_t input) {
    // fmax returns the other argument when one is NaN, so a NaN modulation value also ends up at
    // the minimum factor.
    return std::fmax(params[param].GetModulatedValue(c, input), kMinFactor);
}

// Turns the singer, the vowel position and the smoothed factors into target_, leaving current_
// alone so that Process can ramp between them. Vowel 1.25 with singer 5 gives i = 1, next = 2 and
// m = 0.146, so the first formant lies at 400 + (290 - 400) x 0.146, about 384 Hz.
void FormantFilter::UpdateCoefficients() noexcept {
    const float v = ClampSignal(vowel_, 0.0f, float(V - 1));
    const uint32_t i = std::min(uint32_t(v), V - 1);
    // At vowel 4 both indices are 4, so the morph blends the last vowel with itself and never
    // reads past the table.
    const uint32_t next = std::min(i + 1, V - 1);
    // The raised cosine is flat at both ends, so the morph slows down as it reaches a table vowel
    // and has no corner there.
    const float m = 0.5f - 0.5f * std::cos(kPi * (v - float(i)));
    const float shift = float(shiftSmoother_.GetCurrent());
    const float q = float(qSmoother_.GetCurrent());
    const float maxFrequency = kMaxFormantShare * rate_;
    for (uint32_t j = 0; j < F; ++j) {
        auto morph = [&](const float(&table)[S][V][F]) {
            const float a = table[singer_][i][j];
            return a + (table[singer_][next][j] - a) * m;
        };
        // The limit is applied after the shift, because a large factor could otherwise push the
        // upper formants beyond the range where the tangent is usable. At 48 kHz the ceiling is
        // 21600 Hz.
        const float frequency = ClampSignal(morph(kFrequency) * shift, kMinFormantHz, maxFrequency);
        // The shifted frequency is divided by the unshifted bandwidth, so shifting a formant keeps
        // its width in Hz: 650 Hz over 80 Hz gives 8.125, and a shift of 2 gives 16.25.
        const float quality = frequency * q / morph(kBandwidth);
        const float level = j == 0 ? 1.0f : std::exp2(morph(kLevelDb) * kDbToLog2);
        // The band-pass output peaks at its quality, so dividing by it brings the peak back to the
        // formant's level.
        target_.weight[j] = level / quality;
        const float g = filtermath::PadeTan(frequency * piOverRate_);
        const float k = 1.0f / quality;
        target_.g[j] = g;
        target_.gk[j] = g + k;
        // Computed once here so the sample loop needs no division. g and k are both positive,
        // which keeps the denominator above 1.
        target_.h[j] = 1.0f / (1.0f + g * (g + k));
    }
    moved_ = true;
}

bool FormantFilter::UpdateParameters(const ProcessContext& c) {
    bool update = false;
    // "FreqShift" and "Q" step once per block; a host may send blocks shorter
    // than the block size, and each step then covers only the frames of this
    // block, so the glides keep their times.
    const uint32_t frames = std::max(c.numFrames, 1u);
    if (frames != factorFrames_) {
        for (SmootherLPF* s : {&shiftSmoother_, &qSmoother_}) {
            s->SetTicks(frames);
            s->UpdateCoefficients();
        }
        factorFrames_ = frames;
    }
    // After a reset the smoothers jump straight to the parameter values. qSmoother_ must be reset
    // before wetSmoother_, whose level is derived from the current Q.
    if (resetPending) {
        drySmoother_.Reset(std::exp2(params[kBlend].GetModulatedValue(c, kBlendInput) * kDbToLog2));
        shiftSmoother_.Reset(ReadFactor(c, kFreqShift, kFreqShiftInput));
        qSmoother_.Reset(ReadFactor(c, kQ, kQInput));
        wetSmoother_.Reset(WetLevel(float(qSmoother_.GetCurrent())));
        update = true;
    }
    const uint8_t shiftMarked = ModuleParam::IsModulationInput(c, kFreqShiftInput);
    // The mark from the previous block is tested too, so when modulation stops, one more read
    // returns the target to the unmodulated value. Vowel and Q follow the same pattern.
    if (IsParameterChanged(kFreqShift) || shiftMarked || shiftInputMarked_)
        shiftSmoother_.SetTarget(ReadFactor(c, kFreqShift, kFreqShiftInput));
    shiftInputMarked_ = shiftMarked;
    if (!shiftSmoother_.IsSettled()) {
        shiftSmoother_.Tick();
        update = true;
    }

    const uint8_t vowelMarked = ModuleParam::IsModulationInput(c, kVowelInput);
    if (IsParameterChanged(kVowel) || vowelMarked || vowelInputMarked_) {
        // The vowel has no smoother of its own; a jump is spread over one block by the coefficient
        // ramp in Process.
        vowel_ = params[kVowel].GetModulatedValue(c, kVowelInput);
        update = true;
    }
    vowelInputMarked_ = vowelMarked;

    const uint8_t qMarked = ModuleParam::IsModulationInput(c, kQInput);
    if (IsParameterChanged(kQ) || qMarked || qInputMarked_)
        qSmoother_.SetTarget(ReadFactor(c, kQ, kQInput));
    qInputMarked_ = qMarked;
    if (!qSmoother_.IsSettled()) {
        qSmoother_.Tick();
        // Follows the gliding Q rather than its target, so loudness compensation moves together
        // with the formant widths.
        SetTargetIfChanged(wetSmoother_, WetLevel(float(qSmoother_.GetCurrent())));
        update = true;
    }

    if (IsParameterChanged(kStereo)) {
        const uint32_t channels =
            uint32_t(std::clamp(int32_t(ClampSignal(GetParameterValue(kStereo), 0.0f, 1.0f)) + 1, 1, 2));
        if (channels == 2 && channels_ == 1)
            banks_[1] = banks_[0];  // the right channel continues from the left's state
        channels_ = channels;
    }
    if (IsParameterChanged(kSinger)) {
        singer_ = uint32_t(std::clamp(int32_t(ClampSignal(GetParameterValue(kSinger), 0.0f, 6.0f)), 0, 6));
        update = true;
    }
    if (update)
        UpdateCoefficients();
    return true;
}

bool FormantFilter::Process(const ProcessContext& c) {
    const uint32_t n = c.numFrames;
    // Refuses a block longer than a gain slice before anything is written; moved_ stays set, so
    // the pending change is kept for the next accepted block.
    if (n > stride_ || !c.inputs || !c.outputs)
        return false;
    float* dry = work_.data();
    float* wet = work_.data() + stride_;
    SetTargetIfChanged(drySmoother_, std::exp2(params[kBlend].GetModulatedValue(c, kBlendInput) * kDbToLog2));
    drySmoother_.ProcessBlock(dry, n);
    wetSmoother_.ProcessBlock(wet, n);
    // After a reset the new coefficients apply at once; otherwise they are
    // reached by a linear ramp over the block.
    const bool ramp = moved_ && !resetPending && n > 0;
    Coefficients step;
    if (ramp) {
        const float inv = 1.0f / float(n);
        for (uint32_t j = 0; j < F; ++j) {
            step.g[j] = (target_.g[j] - current_.g[j]) * inv;
            step.gk[j] = (target_.gk[j] - current_.gk[j]) * inv;
            step.h[j] = (target_.h[j] - current_.h[j]) * inv;
            step.weight[j] = (target_.weight[j] - current_.weight[j]) * inv;
        }
    } else if (moved_) {
        current_ = target_;
    }
    const uint32_t channels = std::min({channels_, c.numInputs, c.numOutputs});
    for (uint32_t ch = 0; ch < channels; ++ch) {
        const float* in = c.inputs[ch];
        float* out = c.outputs[ch];
        if (!in || !out)
            continue;
        // Works on local copies. Each channel starts again from current_, so both follow the same
        // ramp.
        Bank b = banks_[ch];
        Coefficients k = current_;
        for (uint32_t i = 0; i < n; ++i) {
            if (ramp) {
                for (uint32_t j = 0; j < F; ++j) {
                    // The step is added before use, so the last frame of the block already runs at
                    // the target.
                    k.g[j] += step.g[j];
                    k.gk[j] += step.gk[j];
                    k.h[j] += step.h[j];
                    k.weight[j] += step.weight[j];
                }
            }
            const float x = in[i];
            float sum = 0.0f;
            for (uint32_t j = 0; j < F; ++j) {
                // Solves the filter's feedback loop for the high-pass value directly, so no delay
                // is inserted into the loop. The low-pass is never formed: adding 2 g bp to s2
                // gives its next state at once.
                const float hp = k.h[j] * (x - k.gk[j] * b.s1[j] - b.s2[j]);
                const float v = k.g[j] * hp;
                const float bp = b.s1[j] + v;
                b.s1[j] = bp + v;
                b.s2[j] += 2.0f * k.g[j] * bp;
                sum += k.weight[j] * bp;
            }
            out[i] = x * dry[i] + wet[i] * sum;
        }
        // A NaN or infinity in the integrators would circulate forever, so the bank restarts from
        // silence. The check runs once per block, after that block's output has been written.
        bool finite = true;
        for (uint32_t j = 0; j < F; ++j)
            finite = finite && filtermath::AllFinite(b.s1[j], b.s2[j]);
        if (!finite)
            b = Bank{};
        banks_[ch] = b;
    }
    if (ramp)
        current_ = target_;
    moved_ = false;
    return true;
}

}  // namespace Quillon::dsp
