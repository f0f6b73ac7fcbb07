/*
 * Turns parameters into per-frame gain ramps and runs each channel through drive, optional
 * feedback, shaping and output gain. UpdateParameters has to run before Process in every block: it
 * sets frames_ and fills drive_ in dB and outGain_ as linear gain, and Process then overwrites
 * drive_ with linear gain. The make-up gain, curve id, oversamplers and anti-aliasing states carry
 * over from block to block, so a change of curve or mode has to keep them consistent.
 */
#include "fx/insert/MultiDist.h"

#include <algorithm>
#include <iterator>

#include "basictools/math/Simd.h"
#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

using namespace distortion;

MultiDist::MultiDist(const std::string& name) : UnitModule(name, kNumInputs, kNumOutputs, MultiDistParameters()) {
    std::fill(std::begin(positions_), std::end(positions_), -1);
}

// If an id occurs twice, its last position wins: {3, 1, 3} gives curve 3 position 2. Ids of
// kNumCurves or more stay in the list but get no position. curve_ is not refreshed here; it
// follows the next change of "DistType".
void MultiDist::SetTypeIds(const std::vector<uint32_t>& ids) {
    typeIds_ = ids;
    std::fill(std::begin(positions_), std::end(positions_), -1);
    for (size_t k = 0; k < ids.size(); ++k)
        if (ids[k] < kNumCurves)
            positions_[ids[k]] = int32_t(k);
}

uint32_t MultiDist::CurveAt(float position) const noexcept {
    // The cast truncates, so 2.9 selects entry 2; the position must not be negative.
    const auto p = size_t(position);
    return p < typeIds_.size() ? typeIds_[p] : kNoCurve;
}

void MultiDist::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    const uint32_t padded = PaddedBlockSize(blockSize);
    const uint32_t padded2 = PaddedBlockSize(2 * blockSize);
    storage_.assign(size_t(4) * padded + padded2, 0.0f);
    float* p = storage_.data();
    for (float** b : {&drive_, &driven_, &outGain_, &makeUpGain_}) {
        *b = p;
        p += padded;
    }
    // Twice as long as the other slices, because the upsampled block holds 2 * n samples.
    work_ = p;
    for (SmootherInterpLPF* s : {&driveSmoother_, &outGainSmoother_}) {
        s->SetRate(double(sampleRate));
        // Keeps the ramp length at 1 or more when the block size is 0.
        s->SetRampLength(std::max(blockSize, 1u));
        s->UpdateCoefficients();
    }
}

void MultiDist::DoReset(bool) {
    for (Oversampler& o : oversampler_)
        o.Reset();
    for (uint32_t c = 0; c < 2; ++c) {
        state_[c] = {};
        lastShaperInput_[c] = 0.0f;
    }
}

// The anti-aliased form needs the antiderivative of the present curve at the
// previous input: recomputed after a reset, a change of curve, and when the
// form is switched on (then from the last input the plain path shaped).
void MultiDist::SeedAntialiasing() noexcept {
    for (auto& s : state_)
        s.FPrev = Antiderivative(curve_, s.xPrev);
}

bool MultiDist::UpdateParameters(const ProcessContext& context) {
    if (resetPending) {
        const float t = params[kDrive].GetModulatedValue(context, kInDrive) + GetParameterValue(kConfGainStagingIn);
        driveSmoother_.Reset(t);
        // The curve and the staging gain are read from the parameters here, as curve_ and
        // stagingIn_ are only refreshed further down and may still hold old values.
        makeUp_ = DbToGain(AutoCompensationDb(CurveAt(GetParameterValue(kDistType)), t));
        if (antialiasing_)
            SeedAntialiasing();
    }
    if (IsParameterChanged(kConfFeedbackOn))
        feedback_ = params[kConfFeedbackOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kConfGainStagingIn))
        stagingIn_ = GetParameterValue(kConfGainStagingIn);
    if (IsParameterChanged(kConfGainStagingOut))
        stagingOut_ = GetParameterValue(kConfGainStagingOut);
    if (IsParameterChanged(kStereo))
        channels_ = params[kStereo].GetNormalizedValue() >= 0.5f ? 2u : 1u;
    if (IsParameterChanged(kConfAntiAl)) {
        const bool on = GetParameterValue(kConfAntiAl) > 0.5f;
        if (on && !antialiasing_) {
            for (uint32_t c = 0; c < 2; ++c)
                state_[c].xPrev = lastShaperInput_[c];
            SeedAntialiasing();
        }
        antialiasing_ = on;
    }
    if (IsParameterChanged(kConfUpsamp))
        oversampling_ = GetParameterValue(kConfUpsamp) > 0.5f;
    // Handled after "ConfAntiAl" so that, when both change in one block, antialiasing_ is current
    // and the state is seeded again with the new curve.
    if (IsParameterChanged(kDistType)) {
        curve_ = CurveAt(GetParameterValue(kDistType));
        if (antialiasing_)
            SeedAntialiasing();
    }

    // The smoothers advance by the frames this block holds.
    frames_ = std::min(context.numFrames, blockSize_);
    // The drive is smoothed in dB because Process looks up the make-up gain by dB; the output gain
    // is converted first and smoothed as a linear factor.
    driveSmoother_.SetTarget(params[kDrive].GetModulatedValue(context, kInDrive) + stagingIn_);
    driveSmoother_.ProcessBlock(drive_, frames_);
    const float gain = DbToGain(params[kOutputGain].GetModulatedValue(context, kInOutputGain) + stagingOut_);
    if (resetPending)
        outGainSmoother_.Reset(gain);
    else
        outGainSmoother_.SetTarget(gain);
    outGainSmoother_.ProcessBlock(outGain_, frames_);
    if (IsParameterChanged(kAutoComp))
        autoComp_ = params[kAutoComp].GetNormalizedValue() > 0.5f;
    return true;
}

bool MultiDist::Process(const ProcessContext& context) {
    using O = simd::NativeOps;
    const uint32_t n = std::min(frames_, context.numFrames);
    if (n == 0)
        return true;
    if (autoComp_) {
        // Must precede the conversion below, while drive_ still holds dB.
        const float target = DbToGain(AutoCompensationDb(curve_, drive_[n - 1]));
        const float step = (target - makeUp_) / float(n);
        for (uint32_t i = 0; i < n; ++i)
            makeUpGain_[i] = makeUp_ + float(i + 1) * step;
        // The ramp ends on the target, and the next block starts from there. From 1.0 to 0.5 over
        // 4 frames it runs 0.875, 0.75, 0.625, 0.5.
        makeUp_ = makeUpGain_[n - 1];
    }
    const bool feedback = feedback_ && FeedbackPathPresent(context, kInReturnLeft);
    // Drive gains for the whole block, four at a time (e^(dB ln10/20)).
    const uint32_t padded = PaddedBlockSize(n);
    // The count is rounded up so that whole vectors cover the last frames; values past n are not
    // used afterwards.
    for (uint32_t i = 0; i < padded; i += 4)
        O::Store(drive_ + i, simd::Exp<O>(O::Mul(O::Load(drive_ + i), O::Set1(kDbToLn))));

    ForEachChannel(context, channels_, n, [&](uint32_t c, const float* in, float* out) {
        for (uint32_t i = 0; i < n; ++i)
            driven_[i] = drive_[i] * in[i];
        if (feedback) {
            const float* ret = context.inputs[kInReturnLeft + c];
            for (uint32_t i = 0; i < n; ++i)
                driven_[i] += ret[i];
        }
        uint32_t m = n;
        if (oversampling_) {
            oversampler_[c].Upsample(driven_, work_, n);
            m = 2 * n;
        } else {
            std::copy(driven_, driven_ + n, work_);
        }
        // Saved before shaping, which overwrites work_ in place. m is at least 1 because empty
        // blocks returned earlier.
        lastShaperInput_[c] = work_[m - 1];
        if (antialiasing_)
            multidist::ShapeAntialiased(curve_, work_, m, state_[c]);
        else
            multidist::ShapePlain(curve_, work_, m);
        if (oversampling_)
            oversampler_[c].Downsample(work_, out, n);
        else
            std::copy(work_, work_ + n, out);
        // Copied before the gains are applied, so neither make-up nor output gain enters the loop
        // through the send.
        if (feedback)
            std::copy(out, out + n, context.outputs[2 + c]);
        if (autoComp_) {
            for (uint32_t i = 0; i < n; ++i)
                out[i] *= makeUpGain_[i] * outGain_[i];
        } else {
            for (uint32_t i = 0; i < n; ++i)
                out[i] *= outGain_[i];
        }
    });
    return true;
}

}  // namespace Quillon::dsp
