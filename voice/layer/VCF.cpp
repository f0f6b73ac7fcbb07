/*
 * Wraps a filter child with its own volume, envelope amount and stereo switch. UpdateParameters
 * turns the volume into a smoothed gain target and marks whether the cutoff needs an envelope
 * term; Process then computes that term, runs the child and scales its output in place. When the
 * child defers its channels for grouped rendering, Process returns before the gain, and
 * FinishGroupedBlock must be called once those channels are rendered to copy and scale them.
 */
#include "voice/layer/VCF.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quillon::Processor {

namespace {

using dsp::ModuleParam;

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr float kMaxDb = 12.0f;
constexpr float kVolumeCurve = -2.0f;
constexpr float kDbToLog2 = 0.166096404f;  // dB x this = log2 of the gain

dsp::ModuleParamSet OwnRecords() {
    std::vector<ModuleParam> p;
    // The range starts at kSilentDb, the exact value UpdateParameters maps to zero gain, so the
    // bottom of the range is true silence.
    p.emplace_back("Volume", kExponential, false, VCF::kSilentDb, kMaxDb, kVolumeCurve, 0.5f);
    p.emplace_back("EnvelopeAmount", kLinear, false, -1.0f, 1.0f, 0.0f, 0.5f);
    p.emplace_back("IsStereo", 2u, 0.0f, 1.0f);
    return dsp::ModuleParamSet(std::move(p));
}

const float* InputOrNull(const dsp::ProcessContext& c, uint32_t k) {
    return c.inputs && k < c.numInputs ? c.inputs[k] : nullptr;
}

}  // namespace

VCF::VCF() : ModuleContainer("Filter", kNumInputs, 2, OwnRecords()) {
    LinkParameter(kOwnIsStereo, FilterVariant::Ids::kStereo);
    // One slot holds the control value the child reads by pointer, another the marker that tells
    // Process whether to compute it.
    envelope_.assign(8, 0.0f);
    envelope_[kEnvelopeMarker] = kModulationMarker;
}

void VCF::DoInit(uint32_t blockSize, float sampleRate) {
    // The ramp bounds the block length: Process refuses more frames than it holds.
    gainRamp_.assign(dsp::PaddedBlockSize(blockSize), 0.0f);
    gainRamp_.shrink_to_fit();
    gainSmoother_.SetRate(sampleRate);
    gainSmoother_.SetTicks(1);
    gainSmoother_.UpdateCoefficients();
}

void VCF::DoReset(bool /*hard*/) {
    // The pending reset makes the next update take the gain at once.
}

bool VCF::UpdateParameters(const dsp::ProcessContext& context) {
    ModuleParam& volume = OwnParam(kOwnVolume);
    const bool volumeChanged = IsOwnParameterChanged(kOwnVolume);
    if (ModuleParam::IsModulationInput(context, kVolumeModulationInput)) {
        volumeModulated_ = true;
        const float m = context.inputs[kVolumeModulationInput][0];
        // With modulation connected, the level is recomputed only when the modulation's first
        // sample or the volume itself moved.
        if (m != lastVolumeModulation_ || volumeChanged) {
            lastVolumeModulation_ = m;
            volumeDb_ = volume.GetModulatedValue(context, kVolumeModulationInput);
        }
    } else if (volumeChanged || volumeModulated_) {
        // Clearing the flag makes the return to the unmodulated volume happen once after the input
        // disappears.
        volumeModulated_ = false;
        lastVolumeModulation_ = 0.0f;
        volumeDb_ = volume.GetValue();
    }
    if (volumeDb_ != gainDb_) {  // the exponential only when the level moved
        gainDb_ = volumeDb_;
        // For example, -6 dB gives 2^-0.997, about 0.501, and 0 dB gives exactly 1, which
        // ApplyGain can skip.
        gain_ = volumeDb_ == kSilentDb ? 0.0f : std::exp2(kDbToLog2 * volumeDb_);
    }
    const float gain = gain_;
    if (resetPending)
        gainSmoother_.Reset(gain);
    else
        gainSmoother_.SetTarget(gain);

    if (ModuleParam::IsModulationInput(context, kCutoffModulationInput) ||
        ModuleParam::IsModulationInput(context, kEnvelopeAmountModulationInput)) {
        if (envelope_[kEnvelopeMarker] == 0.0f)
            envelope_[kEnvelopeMarker] = kModulationMarker;
    } else {
        // Without modulation and with a zero amount the term would be 0, so Process skips
        // computing it.
        envelope_[kEnvelopeMarker] = GetOwnParameterValue(kOwnEnvelopeAmount) != 0.0f ? kModulationMarker : 0.0f;
    }
    return true;
}

bool VCF::Process(const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > gainRamp_.size() || !context.outputs || context.numOutputs < 2)
        return false;
    // Bypass replaces only the filter; the volume below still applies. A missing input gives
    // silence.
    if (Variant().GetParameter(FilterVariant::Ids::kBypass) > 0.5f) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float* out = context.outputs[ch];
            const float* in = InputOrNull(context, ch);
            if (!out)
                continue;
            if (!in)
                std::fill(out, out + n, 0.0f);
            else if (in != out)
                std::memcpy(out, in, sizeof(float) * n);
        }
    } else {
        if (envelope_[kEnvelopeMarker] != 0.0f) {
            const float amount =
                OwnParam(kOwnEnvelopeAmount).GetModulatedValue(context, kEnvelopeAmountModulationInput);
            const float* envelope = InputOrNull(context, kEnvelopeInput);
            const float e = envelope ? envelope[0] : 0.0f;
            const float c = ModuleParam::IsModulationInput(context, kCutoffModulationInput)
                                ? context.inputs[kCutoffModulationInput][0]
                                : 0.0f;
            const float term = amount * e + c;
            // One value serves the whole block: amount 0.5, envelope 0.8 and cutoff modulation 0.7
            // sum to 1.1 and clamp to 1. NaN needs its own test because clamp would let it
            // through.
            envelope_[kEnvelopeFrame] = std::isnan(term) ? 0.0f : std::clamp(term, -1.0f, 1.0f);
        }
        for (uint32_t k = 0; k < FilterVariant::kNumInputs; ++k)
            childInputs_[k] = InputOrNull(context, k);
        // Must follow the plain copy above, since it overwrites those entries with the combined
        // term.
        for (uint32_t k : FilterVariant::kEnvelopeInputs)
            childInputs_[k] = &envelope_[kEnvelopeFrame];
        dsp::ProcessContext sub = context;
        sub.inputs = childInputs_.data();
        sub.numInputs = FilterVariant::kNumInputs;
        dsp::SemMultiModeFilter& sem = Variant().GetSem();
        const bool group = grouping_ && Variant().RunsAlone(FilterVariant::kSem);
        sem.SetDeferChannels(group);
        RunChild<0>(sub);
        sem.SetDeferChannels(false);
        if (group && sem.HasPendingChannels()) {
            // Only the pointers are kept, so the output buffers must stay valid until
            // FinishGroupedBlock.
            pendingOutputs_[0] = context.outputs[0];
            pendingOutputs_[1] = context.outputs[1];
            pendingFrames_ = n;
            return true;
        }
    }
    ApplyGain(context.outputs[0], context.outputs[1], n);
    return true;
}

void VCF::FinishGroupedBlock() noexcept {
    if (pendingFrames_ == 0)
        return;
    Variant().CopyMonoOutput(pendingOutputs_[0], pendingOutputs_[1], pendingFrames_);
    ApplyGain(pendingOutputs_[0], pendingOutputs_[1], pendingFrames_);
    // Zero means nothing is pending, so a repeated call cannot apply the gain twice.
    pendingFrames_ = 0;
}

void VCF::ApplyGain(float* left, float* right, uint32_t n) {
    float* outs[2] = {left, right};
    if (gainSmoother_.IsSettled()) {
        const float g = float(gainSmoother_.GetTarget());
        if (g == 1.0f)
            return;
        for (float* out : outs) {
            if (!out)
                continue;
            // Filling also removes NaN or infinity, which multiplying by 0 would not.
            if (g == 0.0f)
                std::fill(out, out + n, 0.0f);
            else
                for (uint32_t i = 0; i < n; ++i)
                    out[i] *= g;
        }
        return;
    }
    float* ramp = gainRamp_.data();
    // The smoother advances once per block, and both channels share the resulting ramp.
    gainSmoother_.ProcessBlock(ramp, n);
    for (float* out : outs)
        if (out)
            for (uint32_t i = 0; i < n; ++i)
                out[i] *= ramp[i];
}

}  // namespace Quillon::Processor
