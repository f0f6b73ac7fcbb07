/*
 * Mixes two gain-weighted parts into one stereo pair. For each block UpdateParameters sets the pan
 * targets and stereo flags that Process then reads. Process picks channel pointers, with a shared
 * zero buffer in place of missing signals, and mixes with constant factors when both pans rest or
 * with per-sample pan buffers while either moves. DoInit must come first, since it lays out those
 * buffers.
 */
#include "voice/PanMixer.h"

#include <algorithm>

namespace Quillon::Processor {

PanMixer::PanMixer()
    : UnitModule("", kNumInputs, 2,
                 {dsp::ModuleParam("Part1Pan"), dsp::ModuleParam("Part2Pan"),
                  dsp::ModuleParam("PanLink", 2, 0.0f, 1.0f), dsp::ModuleParam("Part1Stereo", 2, 0.0f, 1.0f),
                  dsp::ModuleParam("Part2Stereo", 2, 0.0f, 1.0f)}) {}

void PanMixer::DoInit(uint32_t blockSize, float sampleRate) {
    capacity_ = dsp::PaddedBlockSize(blockSize);
    // Two pan buffers and one silent channel for absent inputs.
    buffers_.assign(size_t(3) * capacity_, 0.0f);
    buffers_.shrink_to_fit();
    // Taken after assign and shrink_to_fit, since either may move the storage.
    panBuffer_[0] = buffers_.data();
    panBuffer_[1] = buffers_.data() + capacity_;
    silence_ = buffers_.data() + size_t(2) * capacity_;
    for (dsp::SmootherLPF& s : pan_) {
        s.SetRate(sampleRate);
        s.SetTicks(1);
        s.UpdateCoefficients();
    }
}

// Jumps to the stored pans without modulation; the next UpdateParameters includes it in the
// targets.
void PanMixer::DoReset(bool /*hard*/) {
    pan_[0].Reset(GetParameterValue(kPart1Pan));
    pan_[1].Reset(GetParameterValue(kPart2Pan));
}

bool PanMixer::UpdateParameters(const dsp::ProcessContext& context) {
    const bool linked = GetParameterValue(kPanLink) == 1.0f;
    const float pan1 = params[kPart1Pan].GetModulatedValue(context, kInPart1PanModulation);
    // A linked part 2 takes pan1 with its modulation included, so its own pan and modulation input
    // are not read.
    const float pan2 = linked ? pan1 : params[kPart2Pan].GetModulatedValue(context, kInPart2PanModulation);
    pan_[0].SetTarget(pan1);
    pan_[1].SetTarget(pan2);
    if (IsParameterChanged(kPart1Stereo))
        stereo_[0] = GetParameterValue(kPart1Stereo) > 0.0f;
    if (IsParameterChanged(kPart2Stereo))
        stereo_[1] = GetParameterValue(kPart2Stereo) > 0.0f;
    return true;
}

// Reads the parameters rather than stereo_, so a stereo switch counts before UpdateParameters has
// copied it. With two mono parts centred, both outputs are equal.
bool PanMixer::IsStereoOutput() noexcept {
    return GetParameterValue(kPart1Stereo) > 0.0f || GetParameterValue(kPart2Stereo) > 0.0f ||
           float(pan_[0].GetCurrent()) != 0.5f || float(pan_[1].GetCurrent()) != 0.5f;
}

bool PanMixer::Process(const dsp::ProcessContext& c) {
    const uint32_t n = c.numFrames & ~3u;
    if (!c.outputs || c.numOutputs < 2 || !c.outputs[0] || !c.outputs[1])
        return true;
    float* outL = c.outputs[0];
    float* outR = c.outputs[1];
    // A larger block would overrun the pan and silence buffers. Before DoInit the capacity is 0,
    // so four or more frames end here too.
    if (n > capacity_) {
        std::fill(outL, outL + n, 0.0f);
        std::fill(outR, outR + n, 0.0f);
        return true;
    }
    auto input = [&](uint32_t index) -> const float* {
        return c.inputs && index < c.numInputs ? c.inputs[index] : nullptr;
    };
    // Channel pointers for the block; a part without its left channel or gain
    // plays silence.
    const float* l[2];
    const float* r[2];
    const float* g[2];
    for (uint32_t k = 0; k < 2; ++k) {
        // For k = 1 the three indices are 2, 3 and 5.
        const float* left = input(kInPart1Left + 2 * k);
        const float* right = input(kInPart1Right + 2 * k);
        const float* gain = input(kInPart1Gain + k);
        if (!left || !gain) {
            left = silence_;
            // The gain is zeroed too, because a stereo part lacking only its left channel still
            // uses its right pointer below.
            gain = silence_;
        }
        l[k] = left;
        r[k] = stereo_[k] && right ? right : left;
        g[k] = gain;
    }
    const float* l1 = l[0];
    const float* l2 = l[1];
    const float* r1 = r[0];
    const float* r2 = r[1];
    const float* g1 = g[0];
    const float* g2 = g[1];
    if (pan_[0].IsSettled() && pan_[1].IsSettled()) {
        // Pans at rest (the common case): four constant side factors.
        const auto p1 = float(pan_[0].GetCurrent());
        const auto p2 = float(pan_[1].GetCurrent());
        for (uint32_t i = 0; i < n; ++i) {
            const float a = g1[i];
            const float b = g2[i];
            // At gain 1, a pan of 0.75 gives a factor of 0.5 on the left and 1.5 on the right.
            outL[i] = 2.0f * (a * l1[i] * (1.0f - p1) + b * l2[i] * (1.0f - p2));
            outR[i] = 2.0f * (a * r1[i] * p1 + b * r2[i] * p2);
        }
        return true;
    }
    // Both smoothers run even if only one moves, since the loop below reads both buffers.
    for (uint32_t k = 0; k < 2; ++k)
        pan_[k].ProcessBlock(panBuffer_[k], n);
    const float* p1 = panBuffer_[0];
    const float* p2 = panBuffer_[1];
    for (uint32_t i = 0; i < n; ++i) {
        const float a = g1[i];
        const float b = g2[i];
        outL[i] = 2.0f * (a * l1[i] * (1.0f - p1[i]) + b * l2[i] * (1.0f - p2[i]));
        outR[i] = 2.0f * (a * r1[i] * p1[i] + b * r2[i] * p2[i]);
    }
    return true;
}

}  // namespace Quillon::Processor
