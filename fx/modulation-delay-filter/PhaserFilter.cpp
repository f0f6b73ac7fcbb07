/*
 * Runs audio through a chain of first-order all-pass stages with feedback and sums the chain's
 * input and output, which makes the notches. DoInit must come first, since it sizes the feedback
 * and level buffers and Process handles no more frames than they hold. UpdateParameters then turns
 * the modulated corner into the coefficient and adapts the recursion state to a new stage count or
 * stereo setting. Process follows it for the same block: it smooths the feedback, looks up the
 * matching level and runs both channels side by side in one vector.
 */
#include "fx/modulation-delay-filter/PhaserFilter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fx/modulation-delay-filter/FilterMath.h"
#include "fx/modulation-delay-filter/PhaserShared.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr float kFMOctaves = 10.0f;  // "FMAmount" 1: ten octaves per unit of the source
constexpr double kTwoPi = 6.283185307179586;

// The order of the entries has to follow Param, whose values index this table in the rest of the
// class.
std::vector<ModuleParam> PhaserFilterParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Freq", kExponential, false, 20.0f, 20000.0f, 6.0f, 0.5f);
    p.emplace_back("Feedback", kLinear, false, 0.0f, 0.99f, 0.0f, 0.5f);
    p.emplace_back("NPoles", 6u, 2.0f, 2.0f);
    p.emplace_back("Stereo", 2u, 0.0f, 1.0f);
    p.emplace_back("FMAmount");
    return p;
}

// A null channel array, an index beyond the count and a null channel all come back as null, so
// callers test one pointer.
const float* InputOrNull(const ProcessContext& c, uint32_t i) noexcept {
    return c.inputs && c.numInputs > i ? c.inputs[i] : nullptr;
}

float* OutputOrNull(const ProcessContext& c, uint32_t i) noexcept {
    return c.outputs && c.numOutputs > i ? c.outputs[i] : nullptr;
}

}  // namespace

PhaserFilter::PhaserFilter() : UnitModule("PhaserFilter", kNumInputs, 2, PhaserFilterParams()) {
    SetParameterPlain(kFreq, 5000.0f);
}

// At 44.1 kHz a corner of 5000 Hz gives (88200 - 31416) / (88200 + 31416), about 0.475. The four
// lanes get the same value, so both channels share one corner.
void PhaserFilter::SetCoefficient(double frequency) noexcept {
    const float c = phaser::Coefficient(twoFs_, kTwoPi * frequency);
    for (float& lane : coefficient_)
        lane = c;
}

void PhaserFilter::DoInit(uint32_t blockSize, float sampleRate) {
    twoFs_ = 2.0 * double(sampleRate);
    SetCoefficient(GetParameterValue(kFreq));
    frequencySmoother_.SetRate(sampleRate);
    frequencySmoother_.SetTicks(std::max(blockSize, 1u));
    frequencySmoother_.UpdateCoefficients();
    frequencyFrames_ = std::max(blockSize, 1u);
    feedbackSmoother_.SetRate(sampleRate);
    feedbackSmoother_.SetRampLength(blockSize);
    feedbackSmoother_.UpdateCoefficients();
    stride_ = PaddedBlockSize(blockSize);
    feedback_.assign(stride_, 0.0f);
    halfCompensation_.assign(stride_, 0.0f);
    // The lower limit is at least 1 Hz and the upper one no smaller than it, so the clamp range in
    // TargetFrequency cannot be inverted.
    fLow_ = std::max(params[kFreq].lo, 1.0f);
    fHigh_ = std::max(params[kFreq].hi, fLow_);
}

void PhaserFilter::ClearState() noexcept { std::memset(&state_, 0, sizeof(state_)); }

// Clears the recursion only; the smoothers jump to their targets in UpdateParameters while
// resetPending is set.
void PhaserFilter::DoReset(bool /*hard*/) { ClearState(); }

float PhaserFilter::TargetFrequency(const ProcessContext& c) {
    float f = params[kFreq].GetModulatedValue(c, kFreqInput);
    const float a = params[kFMAmount].GetModulatedValue(c, kFMAmountInput);
    if (a > 0.0f) {
        // An absent or null source reads as 0 (no frequency modulation).
        const float* source = InputOrNull(c, kFMSourceInput);
        const float s = source && c.numFrames > 0 ? source[0] : 0.0f;
        // With an amount of 0.2 and a source of 0.5 the exponent is 10 x 0.2 x 0.5 = 1, so 5000 Hz
        // becomes 10000 Hz. The clamp comes after this, because full modulation could ask for 1024
        // times the frequency.
        f *= std::exp2(kFMOctaves * a * s);
    }
    return filtermath::ClampSignal(f, fLow_, fHigh_);
}

bool PhaserFilter::UpdateParameters(const ProcessContext& c) {
    const float target = TargetFrequency(c);
    // A reset puts the corner straight on its target. The coefficient is set here as well, because
    // the comparison further down sees no movement after such a jump.
    if (resetPending) {
        frequencySmoother_.Reset(target);
        SetCoefficient(target);
        feedbackSmoother_.Reset(std::clamp(params[kFeedback].GetModulatedValue(c, kFeedbackInput), 0.0f,
                                           phaser::kMaxFeedback));
    }
    // State left by another stage count does not belong to the new chain, so the recursion starts
    // from silence. The lower limit of 1 also keeps stages_ - 1 in Process from wrapping around.
    if (IsParameterChanged(kNPoles)) {
        stages_ = std::clamp(uint32_t(std::lround(GetParameterValue(kNPoles))), 1u, kMaxStages);
        ClearState();
    }
    if (IsParameterChanged(kStereo)) {
        const bool stereo = params[kStereo].GetNormalizedValue() > 0.5f;
        // In mono, lane 1 keeps running on a zero input, so its state has drifted away from the
        // left's by the time stereo comes on.
        if (stereo && !stereo_) {
            // The right channel continues from the left's state.
            state_.previousInput[1] = state_.previousInput[0];
            for (uint32_t k = 0; k < kMaxStages; ++k) {
                state_.stage[k][1] = state_.stage[k][0];
                state_.working[k][1] = state_.working[k][0];
            }
        }
        stereo_ = stereo;
    }
    // The corner steps once per block; a host may send blocks shorter than the
    // block size, and each step then covers only the frames of this block, so
    // the glide keeps its time constant.
    const uint32_t frames = std::max(c.numFrames, 1u);
    if (frames != frequencyFrames_) {
        frequencySmoother_.SetTicks(frames);
        frequencySmoother_.UpdateCoefficients();
        frequencyFrames_ = frames;
    }
    const double before = frequencySmoother_.GetCurrent();
    frequencySmoother_.SetTarget(target);
    frequencySmoother_.Tick();
    // The division in the coefficient is skipped while the corner rests.
    if (frequencySmoother_.GetCurrent() != before)
        SetCoefficient(frequencySmoother_.GetCurrent());
    return true;
}

bool PhaserFilter::Process(const ProcessContext& c) {
    const uint32_t n = std::min(c.numFrames, stride_);
    if (n == 0)
        return true;
    float* fb = feedback_.data();
    float* comp = halfCompensation_.data();
    // The all-pass chain has unit gain at every frequency, so a feedback held below 1 lets the
    // recursion die away.
    feedbackSmoother_.SetTarget(
        std::clamp(params[kFeedback].GetModulatedValue(c, kFeedbackInput), 0.0f, phaser::kMaxFeedback));
    feedbackSmoother_.ProcessBlock(fb, n);
    // A feedback of 0.5 reads entry 50, 0.97499, and stores 0.487495; the half belongs to the sum
    // of two signals below.
    if (fb[0] == fb[n - 1]) {
        // A settled feedback (the usual case): one table look-up for the block.
        std::fill_n(comp, n, 0.5f * phaser::Compensation(fb[0]));
    } else {
        for (uint32_t i = 0; i < n; ++i)
            comp[i] = 0.5f * phaser::Compensation(fb[i]);
    }

    const float* inL = InputOrNull(c, 0);
    const float* inR = stereo_ ? InputOrNull(c, 1) : nullptr;
    float* outL = OutputOrNull(c, 0);
    float* outR = stereo_ ? OutputOrNull(c, 1) : nullptr;

    const uint32_t last = stages_ - 1;
    const __m128 coef = _mm_load_ps(coefficient_);
    __m128 previous = _mm_load_ps(state_.previousInput);
    __m128 stage[kMaxStages];
    for (uint32_t k = 0; k < stages_; ++k)
        stage[k] = _mm_load_ps(state_.stage[k]);
    for (uint32_t i = 0; i < n; ++i) {
        const float l = inL ? inL[i] : 0.0f;
        const float r = inR ? inR[i] : 0.0f;
        const __m128 in = _mm_setr_ps(l, r, 0.0f, 0.0f);
        // The last stage still holds the previous frame's output here, so the feedback path is one
        // sample long and needs no equation solved.
        const __m128 x = _mm_add_ps(in, _mm_mul_ps(_mm_set1_ps(fb[i]), stage[last]));
        // Stage k: y = C (X_k - input) + previous input of the stage, which is
        // the previous chain input for stage 0 and stage k-1's old output.
        __m128 input = x;
        __m128 inputBefore = previous;
        for (uint32_t k = 0; k < stages_; ++k) {
            const __m128 old = stage[k];
            const __m128 y = _mm_add_ps(_mm_mul_ps(coef, _mm_sub_ps(old, input)), inputBefore);
            stage[k] = y;
            input = y;
            inputBefore = old;
        }
        previous = x;
        alignas(16) float out[kLanes];
        // After the stage loop `input` is the chain's output. Both input samples were read before
        // either output is written, so a block may be processed in place.
        _mm_store_ps(out, _mm_mul_ps(_mm_add_ps(x, input), _mm_set1_ps(comp[i])));
        if (outL)
            outL[i] = out[0];
        if (outR)
            outR[i] = out[1];
    }
    // A non-finite input sample must not stay in the recursion: any
    // non-finite lane clears the whole state (0 x inf is NaN, so the product
    // with zero flags every kind).
    __m128 probe = _mm_mul_ps(previous, _mm_setzero_ps());
    for (uint32_t k = 0; k < stages_; ++k)
        probe = _mm_add_ps(probe, _mm_mul_ps(stage[k], _mm_setzero_ps()));
    // The registers are dropped rather than stored, so the next block starts from the cleared
    // state.
    if (_mm_movemask_ps(_mm_cmpunord_ps(probe, probe)) != 0) {
        ClearState();
        return true;
    }
    _mm_store_ps(state_.previousInput, previous);
    for (uint32_t k = 0; k < stages_; ++k) {
        _mm_store_ps(state_.stage[k], stage[k]);
        _mm_store_ps(state_.working[k], stage[k]);
    }
    return true;
}

}  // namespace Quillon::dsp
