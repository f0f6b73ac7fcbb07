#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleParam.h"
#include "dsp/framework/ModuleParamSet.h"
#include "dsp/framework/StackFunction.h"

namespace Quillon::dsp {

// Holder of the attack/release smoother the dynamics modules share.
class DynamicsTools {
public:
    // One-pole follower with separate rising (attack) and falling (release)
    // coefficients and one state per channel. A coefficient of 1 follows the
    // input at once; 0 (the construction value) never moves.
    struct SmootherAR {
        float attack = 0.0f;
        float release = 0.0f;
        float state[2] = {0.0f, 0.0f};

        // 1 - e^(-1 / (ms * 0.001 * rate)) for a positive time, else 1.
        static float Coefficient(float ms, float sampleRate) noexcept {
            const float samples = ms * 0.001f * sampleRate;
            return samples > 0.0f ? 1.0f - std::exp(-1.0f / samples) : 1.0f;
        }
        void SetAttack(float ms, float sampleRate) noexcept { attack = Coefficient(ms, sampleRate); }
        void SetRelease(float ms, float sampleRate) noexcept { release = Coefficient(ms, sampleRate); }
        // Moves channel c toward x (attack when rising, release when falling;
        // an equal input leaves it) and returns the new state.
        float Step(uint32_t c, float x) noexcept {
            float& s = state[c];
            if (x > s)
                s += (x - s) * attack;
            else if (x < s)
                s += (x - s) * release;
            return s;
        }
        void Clear() noexcept { state[0] = state[1] = 0.0f; }
    };
};

// Frame of the dynamics modules: maps the module protocol onto four hooks the
// derived module implements (DoInitDynamics, DoResetDynamics,
// UpdateDynamicsParameters, ProcessDynamics; PostProcessDynamics is optional),
// holds two attack/release smoothers by role (the detector's level smoother
// and the gain smoother), binds parameters to smoother setters, and can apply
// a gain signal the hook wrote into the outputs to the inputs.
//
// Parameter 0 is the frame's own "ConfOnlyComputeGain"; the derived module's
// records follow from id 1. Above 0.5 the outputs stay as the hook wrote
// them; at or below 0.5 outputs 0 and 1 are multiplied by inputs 0 and 1
// after the hook, unless the derived module declares that its hook writes
// finished audio (then the frame never multiplies and the record is only
// read back).
//
// Bindings are made at construction; each holds its callable inline and
// addresses the smoother and the extra argument as members of the frame, so
// a copied module calls its own smoothers. A binding runs at the update after
// Init or a hard reset, and afterwards only when its parameter changed.
template <class LevelSmoother, class GainSmoother>
class DynamicsModuleInterface : public ModuleContainer<>, public DynamicsTools {
public:
    enum Param : uint32_t { kConfOnlyComputeGain = 0, kFirstDerivedParam = 1 };
    enum class Output { kGainSignal, kFinishedAudio };
    static constexpr uint32_t kChannels = 2;

    DynamicsModuleInterface(const std::string& name, uint32_t numInputs, uint32_t numOutputs,
                            const std::vector<ModuleParam>& derived, Output output = Output::kGainSignal)
        : ModuleContainer<>(name, numInputs, numOutputs,
                            ModuleParamSet(std::vector<ModuleParam>{ModuleParam("ConfOnlyComputeGain")})),
          output_(output) {
        AddParameters(derived);
    }

    void Init(uint32_t blockSize, float sampleRate) override {
        ClearSmoothers();
        ModuleContainer<>::Init(blockSize, sampleRate);
    }
    void Reset(bool hard) override {
        ClearSmoothers();
        ModuleContainer<>::Reset(hard);
    }
    void DoInit(uint32_t blockSize, float sampleRate) final { DoInitDynamics(blockSize, sampleRate); }
    void DoReset(bool hard) final { DoResetDynamics(hard); }

    bool UpdateParameters(const ProcessContext& context) final {
        const bool result = UpdateDynamicsParameters(context);
        if (IsOwnParameterChanged(kConfOnlyComputeGain))
            onlyComputeGain_ = OwnParam(kConfOnlyComputeGain).GetNormalizedValue() > 0.5f;
        for (Connection& c : connections_)
            if (IsOwnParameterChanged(c.id))
                c.call(*this, OwnParam(c.id).GetValue());
        return result;
    }

    bool Process(const ProcessContext& context) final {
        ProcessDynamics(context);
        if (!onlyComputeGain_ && output_ == Output::kGainSignal && context.inputs && context.outputs) {
            const uint32_t channels = std::min({kChannels, context.numInputs, context.numOutputs});
            for (uint32_t c = 0; c < channels; ++c) {
                const float* in = context.inputs[c];
                float* out = context.outputs[c];
                if (!in || !out)
                    continue;
                for (uint32_t k = 0; k < context.numFrames; ++k)
                    out[k] *= in[k];
            }
        }
        PostProcessDynamics(context);
        return true;
    }

    bool IsOnlyComputingGain() const noexcept { return onlyComputeGain_; }
    const LevelSmoother& GetLevelSmoother() const noexcept { return levelSmoother_; }
    const GainSmoother& GetGainSmoother() const noexcept { return gainSmoother_; }

protected:
    using SmootherMember = LevelSmoother DynamicsModuleInterface::*;
    using Setter = void (LevelSmoother::*)(float, float);

    virtual void DoInitDynamics(uint32_t blockSize, float sampleRate) = 0;
    virtual void DoResetDynamics(bool hard) = 0;
    virtual bool UpdateDynamicsParameters(const ProcessContext& context) = 0;
    virtual bool ProcessDynamics(const ProcessContext& context) = 0;
    virtual void PostProcessDynamics(const ProcessContext&) {}

    // Calls (target.*setter)(plain value of parameter id, *extra) whenever the
    // parameter is applied; the smoother and the float are members of this
    // frame.
    void ConnectParameter(uint32_t id, SmootherMember target, Setter setter, float DynamicsModuleInterface::*extra) {
        connections_.push_back(
            {id, [target, setter, extra](DynamicsModuleInterface& self, float v) {
                 ((self.*target).*setter)(v, self.*extra);
             }});
    }

    LevelSmoother levelSmoother_{};
    GainSmoother gainSmoother_{};
    // The extra argument of the bindings (the derived module's sample rate).
    float bindingRate_ = 0.0f;

private:
    struct Connection {
        uint32_t id;
        stlutils::stack_function<void(DynamicsModuleInterface&, float), 64> call;
    };
    void ClearSmoothers() noexcept {
        levelSmoother_.Clear();
        gainSmoother_.Clear();
    }

    std::vector<Connection> connections_;
    Output output_;
    bool onlyComputeGain_ = false;
};

}  // namespace Quillon::dsp
