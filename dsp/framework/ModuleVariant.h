#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"

namespace Quillon::engine {

namespace detail {
// The five own records of a variant of n alternatives (out of line: they
// depend on n only, not on the alternatives' types).
dsp::ModuleParamSet MakeVariantOwnParams(uint32_t numAlternatives);
}  // namespace detail

// Container that runs one selected alternative per block, with bypass and
// fades. Own parameters (ids after the alternatives' ids, in this order; a
// derived class may append more):
//   0 "ModuleType"          N steps: the selected alternative
//   1 "Bypass"              >= 0.5: bypassed
//   2 "CopyOnBypass"        > 0.5: bypassed output = inputs 0/1 (those of
//                           them that are shared inputs), else silence
//   3 "CrossfadeOnBypass"   > 0.5: entering/leaving bypass fades over 50 ms
//   4 "FadeOnModuleChange"  > 0.5: a type change fades the old alternative out
//                           over 25 ms, then the new one in (from a soft reset)
// The fades are slew-rate limited gains (SmootherSRL) rendered as block ramps
// into a scratch buffer allocated in DoInit; they act on outputs 0 and 1 (and
// inputs 0 and 1 for the dry path).
//
// Inputs: the first NIn context inputs are shared; every alternative k with
// n_k > NIn inputs owns a further slice of n_k - NIn inputs, the slices in
// template order. Alternative k sees the first min(n_k, NIn) shared inputs
// followed by its slice. The context must carry at least K = NIn + sum of the
// slices; K is the variant's input count (a derived class may raise it).
template <uint32_t NIn, uint32_t NOut, class... Alternatives>
class ModuleVariant : public dsp::ModuleContainer<Alternatives...> {
    using Base = dsp::ModuleContainer<Alternatives...>;

public:
    static constexpr uint32_t kNumAlternatives = uint32_t(sizeof...(Alternatives));
    enum VariantParam : uint32_t {
        kModuleType = 0,
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kNumOwnParams,
    };
    static constexpr float kBypassFadeSeconds = 0.05f;
    static constexpr float kChangeFadeSeconds = 0.025f;

    // Alternatives built by their default constructors.
    explicit ModuleVariant(const std::string& name)
        : Base(name, 0, NOut, detail::MakeVariantOwnParams(kNumAlternatives)) {
        SetUpInputs();
    }
    // One initialiser per alternative (see ModuleContainer).
    // clang-format off
    template <class... AltInit>
        requires(sizeof...(AltInit) == sizeof...(Alternatives))
    ModuleVariant(const std::string& name, AltInit&&... init)
        : Base(name, 0, NOut, detail::MakeVariantOwnParams(kNumAlternatives), std::forward<AltInit>(init)...) {
        // clang-format on
        SetUpInputs();
    }

    // Index of the alternative that runs (follows "ModuleType" at once, or after
    // the fade-out with "FadeOnModuleChange").
    uint64_t GetCurrent() const noexcept { return current_; }
    // The next block runs alternative k alone, its outputs left as it writes
    // them (no bypass, no fade, no switch), unless an own parameter changes
    // before it.
    bool RunsAlone(uint64_t k) noexcept {
        return current_ == k && SelectedType() == k && !this->AnyOwnParameterChanged() && OwnValue(kBypass) <= 0.5f &&
               bypassGain_.IsSettled() && (changeGain_.IsSettled() || !Flag(kFadeOnModuleChange));
    }
    uint32_t GetRequiredInputs() const noexcept { return requiredInputs_; }
    // "Bypass" on and no bypass cross-fade left to run: the alternative no
    // longer runs and the outputs are the bypass output.
    bool IsFullyBypassed() noexcept {
        return OwnValue(kBypass) > 0.5f &&
               (!Flag(kCrossfadeOnBypass) || (bypassGain_.IsSettled() && bypassGain_.GetCurrent() == 0.0f));
    }
    // The per-sample bypass gains (1 processed, 0 bypassed) of the last
    // Process when a bypass cross-fade moved in it; null otherwise.
    const float* GetBypassRampOfLastBlock() const noexcept { return bypassRampMoved_ ? scratch_.data() : nullptr; }

    void DoInit(uint32_t blockSize, float sampleRate) override {
        for (dsp::SmootherSRL* s : {&bypassGain_, &changeGain_}) {
            s->SetRate(sampleRate);
            s->SetTicks(1);
            s->UpdateCoefficients();
        }
        bypassGain_.Reset(0.0f);
        changeGain_.Reset(1.0f);
        current_ = SelectedType();
        const uint32_t padded = dsp::PaddedBlockSize(blockSize);
        scratch_.assign(size_t(2) * padded, 0.0f);
        rampOffset_ = padded;
    }

    void DoReset(bool) override {
        const float g = Flag(kCrossfadeOnBypass) ? (OwnValue(kBypass) >= 0.5f ? 0.0f : 1.0f) : 0.0f;
        bypassGain_.Reset(g);
        changeGain_.Reset(1.0f);
        current_ = SelectedType();
    }

    // Resets only the running alternative (not every alternative, as a plain
    // container would), then the variant itself; a hard reset marks all own
    // parameters changed.
    void Reset(bool hard) override {
        const uint64_t t = SelectedType();
        if (t != current_ && !Flag(kFadeOnModuleChange))
            current_ = t;
        if (current_ < kNumAlternatives)
            this->VisitChild(size_t(current_), [&](auto& alt) { ResetAlternative(alt, hard); });
        DoReset(hard);
        this->resetPending = 1;
        if (hard) {
            this->refreshAllParameters = 1;
            std::fill(this->ownChanged_.begin(), this->ownChanged_.end(), uint8_t(1));
            this->anyParameterChanged = 1;
        }
    }

    void DoTerminate() override {}

    bool UpdateParameters(const dsp::ProcessContext&) override {
        const uint64_t t = SelectedType();
        const bool fade = Flag(kFadeOnModuleChange);
        if (this->IsOwnParameterChanged(kFadeOnModuleChange) && !fade) {
            // A pending fade is abandoned: the selected alternative at full gain.
            changeGain_.Reset(1.0f);
            current_ = t;
        }
        const bool typeChanged = this->IsOwnParameterChanged(kModuleType);
        const bool bypassChanged = this->IsOwnParameterChanged(kBypass);
        const bool onlyBypassOn = bypassChanged && !typeChanged && OwnValue(kBypass) >= 0.5f;
        if ((typeChanged || bypassChanged) && !onlyBypassOn) {
            const uint64_t d = current_;
            if (typeChanged && t != d) {
                if (fade) {
                    changeGain_.SetTarget(0.0f);  // fade out; the switch follows
                } else {
                    current_ = t;
                    changeGain_.SetTarget(1.0f);
                }
            }
            // A newly selected alternative without fade, or the running one
            // leaving bypass, starts from a soft reset.
            if ((t != d || !this->resetPending) && (!fade || t == d))
                SoftResetAlternative(t);
        }
        if (Flag(kCrossfadeOnBypass) && bypassChanged)
            bypassGain_.SetTarget(OwnValue(kBypass) > 0.5f ? 0.0f : 1.0f);
        else if (this->IsOwnParameterChanged(kCrossfadeOnBypass) && OwnValue(kCrossfadeOnBypass) < 0.5f)
            bypassGain_.Reset(0.0f);
        return true;
    }

    bool Process(const dsp::ProcessContext& context) override {
        bypassRampMoved_ = false;
        if (context.numInputs < requiredInputs_)
            return false;
        const bool moving = !bypassGain_.IsSettled();
        bypassRampMoved_ = moving;
        if (Flag(kCrossfadeOnBypass) && moving)
            RunSelected(context);
        if (OwnValue(kBypass) <= 0.5f && !moving)
            return RunSelected(context);

        const uint32_t n = context.numFrames;
        const bool copy = Flag(kCopyOnBypass);
        float* ramp = scratch_.data();
        if (moving)
            bypassGain_.ProcessBlock(ramp, n);
        const float g = bypassGain_.GetCurrent();
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float* out = ch < context.numOutputs ? context.outputs[ch] : nullptr;
            if (!out)
                continue;
            // Only shared inputs are a dry signal: a variant without them
            // (its inputs all modulation) has none to pass on.
            const float* in = ch < NIn && ch < context.numInputs ? context.inputs[ch] : nullptr;
            if (copy) {
                if (moving) {
                    for (uint32_t i = 0; i < n; ++i) {
                        const float dry = in ? in[i] : 0.0f;
                        out[i] = dry + (out[i] - dry) * ramp[i];  // dry input -> processed output
                    }
                } else if (g == 0.0f) {
                    if (!in)
                        std::fill(out, out + n, 0.0f);
                    else if (in != out)
                        std::copy(in, in + n, out);
                } else if (g != 1.0f) {
                    for (uint32_t i = 0; i < n; ++i)
                        out[i] = out[i] * g + (in ? in[i] : 0.0f) * (1.0f - g);
                }
            } else {
                if (moving) {
                    for (uint32_t i = 0; i < n; ++i)
                        out[i] *= ramp[i];
                } else if (g == 0.0f) {
                    std::fill(out, out + n, 0.0f);
                } else if (g != 1.0f) {
                    for (uint32_t i = 0; i < n; ++i)
                        out[i] *= g;
                }
            }
        }
        return true;
    }

protected:
    float OwnValue(uint32_t k) noexcept { return this->GetOwnParameterValue(k); }
    bool Flag(uint32_t k) noexcept { return OwnValue(k) > 0.5f; }
    uint64_t SelectedType() noexcept { return uint64_t(OwnValue(kModuleType)); }

    // Runs the alternative `current` on its inputs and the variant's outputs;
    // while a type-change fade runs, its ramp scales outputs 0 and 1 and the
    // switch happens once the fade-out has reached 0.
    bool RunSelected(const dsp::ProcessContext& context) {
        const uint64_t t = SelectedType();
        if (t != current_ && !Flag(kFadeOnModuleChange))
            current_ = t;
        if (current_ >= kNumAlternatives)
            return false;
        const size_t k = size_t(current_);
        dsp::Module& alt = this->ChildModule(k);
        dsp::ProcessContext sub = context;
        sub.inputs = AlternativeInputs(context, k, alt.numInputs);
        sub.numInputs = alt.numInputs;
        if (dryUnderRightOutput_)
            PutDryUnderRightOutput(context);
        const bool result = alt.RunBlock(sub);
        if (Flag(kFadeOnModuleChange) && !changeGain_.IsSettled()) {
            const uint32_t n = context.numFrames;
            float* ramp = scratch_.data() + rampOffset_;
            changeGain_.ProcessBlock(ramp, n);
            for (uint32_t ch = 0; ch < 2 && ch < context.numOutputs; ++ch)
                if (float* out = context.outputs[ch])
                    for (uint32_t i = 0; i < n; ++i)
                        out[i] *= ramp[i];
            if (changeGain_.GetTarget() == 0.0f && changeGain_.GetCurrent() == 0.0f) {
                current_ = t;
                SoftResetAlternative(t);
                changeGain_.SetTarget(1.0f);  // fade in
            }
        }
        return result;
    }

    // Set by a variant whose owner scales its outputs in place: before an
    // alternative runs, output 1 receives input 1, so an alternative that
    // renders channel 0 alone ("Stereo" off, which the host may set) leaves
    // the dry right channel there, as processing in place would. Otherwise
    // output 1 kept an earlier block's samples, and the owner's gain
    // compounded them block after block.
    void SetDryUnderRightOutput(bool on) noexcept { dryUnderRightOutput_ = on; }
    void PutDryUnderRightOutput(const dsp::ProcessContext& context) noexcept {
        if (NIn < 2 || context.numOutputs < 2 || !context.outputs[1])
            return;
        float* out = context.outputs[1];
        const float* in = context.numInputs > 1 ? context.inputs[1] : nullptr;
        if (!in)
            std::fill(out, out + context.numFrames, 0.0f);
        else if (in != out)
            std::copy(in, in + context.numFrames, out);
    }

    // Recomputes the input slices from the alternatives' input counts, for a
    // derived class that sets an alternative's count after construction (an
    // adapter handed more inputs than its module reads). Set-up time only.
    void RefreshInputLayout() {
        uint32_t next = NIn;
        uint32_t widest = 0;
        size_t k = 0;
        this->ForEachChild([&](dsp::Module& alt) {
            sliceStart_[k++] = next;
            if (alt.numInputs > NIn)
                next += alt.numInputs - NIn;
            widest = std::max(widest, alt.numInputs);
        });
        requiredInputs_ = next;
        this->numInputs = next;
        inputScratch_.assign(widest, nullptr);
    }

private:
    void SetUpInputs() {
        RefreshInputLayout();
        bypassGain_ = dsp::SmootherSRL(kBypassFadeSeconds, 1, 1.0f);
        changeGain_ = dsp::SmootherSRL(kChangeFadeSeconds, 1, 1.0f);
        bypassGain_.Reset(0.0f);
        changeGain_.Reset(0.0f);
    }

    // The input list alternative k sees: the context's own list when it needs
    // only shared inputs, else shared inputs + its slice gathered in scratch.
    const float* const* AlternativeInputs(const dsp::ProcessContext& c, size_t k, uint32_t n) {
        if (n <= NIn)
            return c.inputs;
        for (uint32_t i = 0; i < NIn; ++i)
            inputScratch_[i] = c.inputs[i];
        for (uint32_t i = NIn; i < n; ++i)
            inputScratch_[i] = c.inputs[sliceStart_[k] + (i - NIn)];
        return inputScratch_.data();
    }

    // The alternative's own Reset: a leaf's DoReset and flags, a compound
    // alternative's children as well (an oscillator inside a wrapper).
    template <class Alt>
    static void ResetAlternative(Alt& alt, bool hard) {
        alt.Reset(hard);
    }
    void SoftResetAlternative(uint64_t t) {
        if (t < kNumAlternatives)
            this->ChildModule(size_t(t)).Reset(false);
    }

    uint64_t current_ = 0;
    dsp::SmootherSRL bypassGain_;
    dsp::SmootherSRL changeGain_;
    dsp::AlignedFloatVector scratch_;  // bypass ramp, then type-change ramp
    uint32_t rampOffset_ = 0;
    bool bypassRampMoved_ = false;
    bool dryUnderRightOutput_ = false;
    uint32_t requiredInputs_ = NIn;
    std::array<uint32_t, sizeof...(Alternatives)> sliceStart_{};
    std::vector<const float*> inputScratch_;
};

}  // namespace Quillon::engine
