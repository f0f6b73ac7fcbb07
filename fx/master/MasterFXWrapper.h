#pragma once
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "basictools/math/Simd.h"
#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"

namespace Quillon::Processor {

// What the wrapper needs of its selector: its "CopyOnBypass" and "WetInternal" ids,
// whether it is bypassed with no cross-fade left, the bypass cross-fade's
// per-sample gains of its last block (null when none moved) and the effect
// type that runs.
template <class T>
concept MasterEffectSelector = requires(T& t) {
    { T::kWetInternal } -> std::convertible_to<uint32_t>;
    { T::kCopyOnBypass } -> std::convertible_to<uint32_t>;
    { t.IsFullyBypassed() } -> std::same_as<bool>;
    { t.GetBypassRampOfLastBlock() } -> std::same_as<const float*>;
    { t.GetRunningAlternative() } -> std::same_as<uint64_t>;
};

// One stage of the master bus: a selector of effect types behind an output
// gain, in one of two routings:
//   insert: y = G * E(x)           (the effect's own wet amount = "Wet")
//   send:   y = G * (x + E(S * x)) (the effect fully wet)
//   fully bypassed: y = the selector's bypass output (x), without G.
// G ("OutputGain", -24..24 dB) glides on a 10 ms one-pole; S ("SendLevel",
// -70..0 dB) along a one-block linear ramp into the same one-pole. While the
// selector's bypass cross-fade runs, the gain and the dry part of the send act
// on the processed share only, so the output moves from the processed level to
// the bypassed signal without a step at either end:
//   y = B * (1 - r) + r * P,  P the settled processed output above, B the
// bypass output (x with "CopyOnBypass", else 0), r the selector's ramp.
//
// Ids: the selector's first, then "OutputGain", "RoutingMode", "SendLevel",
// "Wet". Inputs: 0, 1 audio; 2 modulation of "OutputGain", 3 of
// "SendLevel"; inputs 4, 5 unused; 6 and up the selector's inputs 2 and up.
// The selector writes the outputs. Changing from insert to send resets the
// running effect once.
// Samples are processed in groups of 4 (the frame count is a multiple of 4).
// Audio thread: nothing allocates; buffers come from DoInit.
template <MasterEffectSelector T>
class MasterFXWrapper final : public dsp::ModuleContainer<T> {
    using Base = dsp::ModuleContainer<T>;

public:
    enum OwnId : uint32_t { kOutputGain, kRoutingMode, kSendLevel, kWet, kNumOwnParams };
    enum Input : uint32_t { kInLeft, kInRight, kInOutputGainMod, kInSendLevelMod, kFirstSelectorInput = 6 };
    static constexpr double kSmoothingSeconds = 0.01;

    explicit MasterFXWrapper(const std::string& name)
        : Base(name, 0, 2, dsp::ModuleParamSet(OwnRecords()), std::string()) {
        this->numInputs = Selector().numInputs + 4;
        selectorInputs_.assign(Selector().numInputs, nullptr);
    }

    T& Selector() noexcept { return this->template Child<0>(); }
    // Flat id of own parameter k.
    uint32_t IdOf(OwnId k) const noexcept { return this->FirstOwnId() + k; }
    bool IsSendMode() const noexcept { return sendMode_; }

    void DoInit(uint32_t blockSize, float sampleRate) override {
        stride_ = dsp::PaddedBlockSize(blockSize);
        buffers_.assign(size_t(4) * stride_, 0.0f);
        for (dsp::SmootherLPF* s : {static_cast<dsp::SmootherLPF*>(&gainSmoother_),
                                    static_cast<dsp::SmootherLPF*>(&sendSmoother_)}) {
            s->SetRate(sampleRate);
            s->SetTicks(1);
            s->UpdateCoefficients();
        }
        sendSmoother_.SetRampLength(blockSize);
    }

    void DoReset(bool) override {
        gainSmoother_.Reset(DbToGain(Own(kOutputGain)));
        sendSmoother_.Reset(sendMode_ ? DbToGain(Own(kSendLevel)) : 1.0f);
    }

    bool UpdateParameters(const dsp::ProcessContext& context) override {
        gainSmoother_.SetTarget(
            DbToGain(this->OwnParam(kOutputGain).GetModulatedValue(context, kInOutputGainMod)));
        if (this->IsOwnParameterChanged(kRoutingMode) || this->IsOwnParameterChanged(kWet)) {
            const bool send = int32_t(Own(kRoutingMode)) == 1;
            if (send && !sendMode_)
                Selector().Reset(false);
            sendMode_ = send;
        }
        Selector().SetParameterPlain(T::kWetInternal, sendMode_ ? 1.0f : Own(kWet));
        sendSmoother_.SetTarget(
            sendMode_ ? DbToGain(this->OwnParam(kSendLevel).GetModulatedValue(context, kInSendLevelMod)) : 1.0f);
        gainSmoother_.ProcessBlock(Buffer(kGainTrajectory), context.numFrames);
        return true;
    }

    bool Process(const dsp::ProcessContext& context) override {
        const uint32_t n = context.numFrames;
        const bool fullyBypassed = Selector().IsFullyBypassed();
        const float* in[2] = {Input(context, kInLeft), Input(context, kInRight)};
        const bool scaled = sendMode_ && !fullyBypassed;
        if (scaled) {
            float* send = Buffer(kSendTrajectory);
            sendSmoother_.ProcessBlock(send, n);
            for (uint32_t c = 0; c < 2; ++c) {
                float* s = Buffer(Slice(kSendLeft + c));
                if (!in[c]) {
                    std::fill(s, s + n, 0.0f);
                    continue;
                }
                for (uint32_t i = 0; i + 4 <= n; i += 4)
                    Ops::Store(s + i, Ops::Mul(Ops::Load(send + i), Ops::Load(in[c] + i)));
            }
            selectorInputs_[0] = Buffer(kSendLeft);
            selectorInputs_[1] = Buffer(kSendRight);
        } else {
            selectorInputs_[0] = in[0];
            selectorInputs_[1] = in[1];
        }
        for (uint32_t k = 2; k < selectorInputs_.size(); ++k)
            selectorInputs_[k] = Input(context, kFirstSelectorInput + k - 2);

        dsp::ProcessContext sub = context;
        sub.inputs = selectorInputs_.data();
        sub.numInputs = uint32_t(selectorInputs_.size());
        sub.numOutputs = 2;
        this->template RunChild<0>(sub);
        if (fullyBypassed)
            return true;

        const float* g = Buffer(kGainTrajectory);
        const float* ramp = Selector().GetBypassRampOfLastBlock();
        const bool copy = this->Selector().GetParameter(T::kCopyOnBypass) > 0.5f;
        for (uint32_t c = 0; c < 2 && c < context.numOutputs; ++c) {
            float* out = context.outputs[c];
            if (!out)
                continue;
            const float* x = in[c];
            if (ramp) {
                // out = u + (E - u) r (copy) or E r: recover E r, then
                // B (1 - r) + r P.
                const float* u = selectorInputs_[c];
                for (uint32_t i = 0; i < n; ++i) {
                    const float xi = x ? x[i] : 0.0f;
                    const float r = ramp[i];
                    const float er = copy ? out[i] - (u ? u[i] : 0.0f) * (1.0f - r) : out[i];
                    const float processed = sendMode_ ? xi * r + er : er;
                    out[i] = (copy ? xi * (1.0f - r) : 0.0f) + g[i] * processed;
                }
            } else if (sendMode_ && x) {
                for (uint32_t i = 0; i + 4 <= n; i += 4)
                    Ops::Store(out + i, Ops::Mul(Ops::Add(Ops::Load(out + i), Ops::Load(x + i)), Ops::Load(g + i)));
            } else {
                for (uint32_t i = 0; i + 4 <= n; i += 4)
                    Ops::Store(out + i, Ops::Mul(Ops::Load(out + i), Ops::Load(g + i)));
            }
        }
        return true;
    }

private:
    using Ops = simd::NativeOps;
    enum Slice : uint32_t { kSendLeft, kSendRight, kGainTrajectory, kSendTrajectory };

    static std::vector<dsp::ModuleParam> OwnRecords() {
        constexpr uint32_t kLinear = 1;
        constexpr uint32_t kExponential = 4;
        std::vector<dsp::ModuleParam> r;
        r.emplace_back("OutputGain", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
        r.emplace_back("RoutingMode", 2u, 0.0f, 1.0f);
        r.emplace_back("SendLevel", kExponential, false, -70.0f, 0.0f, -1.5f, 0.5f);
        r.emplace_back("Wet");
        return r;
    }
    static float DbToGain(float db) noexcept {
        constexpr float kDbToLog2 = 0.1660964f;  // 2^(dB * this) = 10^(dB / 20)
        return std::exp2(kDbToLog2 * db);
    }
    float Own(OwnId k) noexcept { return this->GetOwnParameterValue(k); }
    float* Buffer(Slice s) noexcept { return buffers_.data() + size_t(s) * stride_; }
    static const float* Input(const dsp::ProcessContext& c, uint32_t k) noexcept {
        return k < c.numInputs && c.inputs ? c.inputs[k] : nullptr;
    }

    bool sendMode_ = false;
    dsp::SmootherLPF gainSmoother_{kSmoothingSeconds, 1};
    dsp::SmootherInterpLPF sendSmoother_{kSmoothingSeconds, 1, 1};
    dsp::AlignedFloatVector buffers_;
    size_t stride_ = 0;
    std::vector<const float*> selectorInputs_;
};

}  // namespace Quillon::Processor
