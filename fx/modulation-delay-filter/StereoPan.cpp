/*
 * Turns an LFO pair and a static pan into one gain per channel and sample, and can keep the lowest
 * band out of the movement. UpdateParameters sets the smoother targets and switches, and Process
 * turns them into per-sample curves, so it relies on the values the latest update left. Process
 * runs the LFO child first, smooths its block values, optionally splits the input, applies one of
 * two gain laws and finally adds the mono lows back. DoInit has to size the buffers beforehand,
 * because Process refuses a block longer than they are.
 */
#include "fx/modulation-delay-filter/StereoPan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/FastSine.h"

namespace Quillon::dsp {

namespace {
constexpr float kQuarterPi = float(std::numbers::pi / 4.0);
}  // namespace

StereoPan::StereoPan(const std::string& name, uint32_t seed)
    : ModuleContainer(name, 6, 2, ModuleParamSet(StereoPanOwnParameters()), ChildArgs(std::string("LFO"), seed),
                      std::string("MultibandSplitter")) {
    LFO& lfo = Child<0>();
    lfo.SetParameterPlain(LFO::kWaveform, 0.0f);
    lfo.SetParameter(LFO::kControlRate, 1.0f);
    lfo.SetParameter(LFO::kStereo, 1.0f);
    lfo.SetParameter(LFO::kStereoSpread, 0.5f);  // right output half a cycle after the left
    lfo.SetParameterPlain(LFO::kPhaseInit, 0.0f);
    MultibandSplitter& splitter = Child<1>();
    // This crossover is a placeholder, since Process writes the smoothed cutoff over it before
    // each splitter run.
    splitter.SetParameter(MultibandSplitter::kLowMidCrossover, 0.0f);
    splitter.SetParameter(MultibandSplitter::kMidHighCrossover, 0.0f);
    splitter.SetParameter(MultibandSplitter::kLowOnOff, 1.0f);
    splitter.SetParameter(MultibandSplitter::kHighOnOff, 0.0f);
    splitter.SetParameter(MultibandSplitter::kStereo, 1.0f);
}

// The padded buffer length also becomes the largest block Process accepts. Tick counts and ramp
// lengths are held at 1 or more, so a block size of 0 still gives the smoothers a valid step.
void StereoPan::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    const uint32_t padded = PaddedBlockSize(blockSize);
    for (AlignedFloatVector* b : {&lfoLeft, &lfoRight, &amount, &pan})
        b->assign(padded, 0.0f);
    for (AlignedFloatVector& b : bands)
        b.assign(padded, 0.0f);
    for (SmootherInterpLPF* s : {&lfoLeftSmoother, &lfoRightSmoother, &amountSmoother, &panSmoother}) {
        s->SetRate(sampleRate);
        s->SetRampLength(std::max(blockSize, 1u));
        s->UpdateCoefficients();
    }
    cutoffSmoother.SetRate(sampleRate);
    cutoffSmoother.SetTicks(std::max(blockSize, 1u));
    cutoffSmoother.UpdateCoefficients();
    cutoffFrames_ = std::max(blockSize, 1u);
}

// The LFO smoothers restart from 0, the middle of the sweep. Amount, pan and cutoff are left alone
// here because UpdateParameters snaps them to their targets while resetPending is set.
void StereoPan::DoReset(bool /*hard*/) {
    lfoLeftSmoother.Reset(0.0f);
    lfoRightSmoother.Reset(0.0f);
}

bool StereoPan::UpdateParameters(const ProcessContext& context) {
    const float amountTarget = OwnParam(OwnIndex(kAmount)).GetModulatedValue(context, kAmountInput);
    const float panTarget = OwnParam(OwnIndex(kPan)).GetModulatedValue(context, kPanInput);
    const float cutoffTarget = OwnParam(OwnIndex(kLoMonoCutoff)).GetModulatedValue(context, kCutoffInput);
    // After a reset the values jump straight to their targets, so no glide from the old settings
    // is heard.
    if (resetPending) {
        amountSmoother.Reset(amountTarget);
        panSmoother.Reset(panTarget);
        cutoffSmoother.Reset(cutoffTarget);
    } else {
        amountSmoother.SetTarget(amountTarget);
        panSmoother.SetTarget(panTarget);
        cutoffSmoother.SetTarget(cutoffTarget);
    }
    if (IsOwnParameterChanged(OwnIndex(kLoMono)))
        lowMono = OwnParam(OwnIndex(kLoMono)).GetNormalizedValue() > 0.5f ? 1 : 0;
    // Law 1 selects the sine law in Process, and any other value takes the linear one.
    if (IsOwnParameterChanged(OwnIndex(kPanMode)))
        law = int32_t(GetOwnParameterValue(OwnIndex(kPanMode)));
    if (IsOwnParameterChanged(OwnIndex(kInvert)))
        invert = OwnParam(OwnIndex(kInvert)).GetNormalizedValue() > 0.5f ? 1 : 0;
    return true;
}

bool StereoPan::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > lfoLeft.size() || !context.outputs || context.numOutputs < 2 || !context.outputs[0] ||
        !context.outputs[1])
        return false;
    float* outLeft = context.outputs[0];
    float* outRight = context.outputs[1];
    // Without both audio inputs the block is silent but counts as handled. The LFO and the
    // smoothers stand still meanwhile and carry on from the same point later.
    if (!context.inputs || context.numInputs < 2 || !context.inputs[0] || !context.inputs[1]) {
        std::fill(outLeft, outLeft + n, 0.0f);
        std::fill(outRight, outRight + n, 0.0f);
        return true;
    }

    // The LFO, one value per block on each channel.
    const float* lfoIn[1] = {ModuleParam::IsModulationInput(context, kLfoInput) ? context.inputs[kLfoInput] : nullptr};
    float* lfoOut[2] = {lfoLeft.data(), lfoRight.data()};
    ProcessContext sub = context;
    sub.inputs = lfoIn;
    sub.numInputs = lfoIn[0] ? 1 : 0;
    sub.outputs = lfoOut;
    sub.numOutputs = 2;
    RunChild<0>(sub);
    // Take the first sample as target before ProcessBlock runs, because the smoothed curve then
    // overwrites the same buffer.
    lfoLeftSmoother.SetTarget(lfoLeft[0]);
    lfoRightSmoother.SetTarget(lfoRight[0]);
    lfoLeftSmoother.ProcessBlock(lfoLeft.data(), n);
    lfoRightSmoother.ProcessBlock(lfoRight.data(), n);

    // The cutoff steps once per block; a host may send blocks shorter than the
    // block size, and each step then covers only the frames of this block, so
    // the glide keeps its 0.05 s.
    const uint32_t frames = std::max(n, 1u);
    if (frames != cutoffFrames_) {
        cutoffSmoother.SetTicks(frames);
        cutoffSmoother.UpdateCoefficients();
        cutoffFrames_ = frames;
    }
    // This ticks even while low-mono is off, so the cutoff is already up to date when the switch
    // goes on.
    const float cutoff = cutoffSmoother.Tick();
    const float* left = context.inputs[0];
    const float* right = context.inputs[1];
    if (lowMono) {
        Child<1>().SetParameterPlain(MultibandSplitter::kLowMidCrossover, cutoff);
        float* bandOut[6] = {bands[0].data(), bands[1].data(), bands[2].data(),
                             bands[3].data(), bands[4].data(), bands[5].data()};
        sub.inputs = context.inputs;
        sub.numInputs = 2;
        sub.outputs = bandOut;
        sub.numOutputs = 6;
        RunChild<1>(sub);
        // From here on the gains act on the band above the crossover, and the lows in bands 0 and
        // 1 wait for the mono sum below.
        left = bands[2].data();
        right = bands[3].data();
    }

    amountSmoother.ProcessBlock(amount.data(), n);
    panSmoother.ProcessBlock(pan.data(), n);
    const float sign = invert ? -1.0f : 1.0f;
    const float* lL = lfoLeft.data();
    const float* lR = lfoRight.data();
    if (law == 1) {
        for (uint32_t j = 0; j < n; ++j) {
            const float p = pan[j];
            // With amount 1 and pan 0.5 the depth shrinks to 0.5, so the right gain term spans 1
            // to 2 and the left 0 to 1.
            const float a = amount[j] * std::min(1.0f - p, 1.0f + p) * sign;
            // Dividing by the sine at the largest possible term keeps the peak gain at 1. With
            // depth and pan both 0 it is 1 / sin(pi/4), which cancels the sin(pi/4) of each
            // channel and gives unity. The absolute value of a is needed because inversion makes
            // it negative.
            const float norm = 1.0f / SineQuarter((1.0f + std::fabs(a) + std::fabs(p)) * kQuarterPi);
            // The clamp holds the argument within the quarter wave, 0 to pi/2, even if rounding
            // carries the sum slightly past an end.
            const float gl = SineQuarter(std::clamp((1.0f + a * lL[j] - p) * kQuarterPi, 0.0f, 2.0f * kQuarterPi));
            const float gr = SineQuarter(std::clamp((1.0f + a * lR[j] + p) * kQuarterPi, 0.0f, 2.0f * kQuarterPi));
            outLeft[j] = gl * norm * left[j];
            outRight[j] = gr * norm * right[j];
        }
    } else {
        for (uint32_t j = 0; j < n; ++j) {
            const float p = pan[j];
            const float a = amount[j] * std::min(1.0f - p, 1.0f + p) * sign;
            outLeft[j] = (1.0f + a * lL[j] - p) * left[j];
            outRight[j] = (1.0f + a * lR[j] + p) * right[j];
        }
    }
    if (lowMono) {
        const float* lowL = bands[0].data();
        const float* lowR = bands[1].data();
        for (uint32_t j = 0; j < n; ++j) {
            // Averaging keeps the level of lows common to both sides: 0.4 and 0.4 give 0.4, while
            // 0.4 and -0.4 cancel. Adding the result after the gains leaves it unpanned.
            const float mono = 0.5f * (lowL[j] + lowR[j]);
            outLeft[j] += mono;
            outRight[j] += mono;
        }
    }
    return true;
}

}  // namespace Quillon::dsp
