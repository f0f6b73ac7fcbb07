#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/Generator.h"
#include "dsp/framework/Smoother.h"
#include "modulation/FunctionHelper.h"
#include "modulation/Observable.h"

namespace Quillon::dsp {

// Function generator: the generator base's phase (free or tempo-synced, one
// cycle after each gate in "Mode" 0, cycling in modes 1 and 2) read through an
// N-point breakpoint curve (FunctionHelper, ids 14 .. 13 + 6 + 5N; the last
// active point at X = 1), then slew-limited: the output moves towards the curve
// value by at most 1 / (0.3 "Smooth" seconds) per second. At control rate one
// value per block is computed and the slew step covers the frames of the block
// actually processed.
//
// "Mode" 0 with "ConfResetToLastAfterOneIsFinished" on: once the cycle has run,
// the output slews to the last active point's value and stays there. "GateOut"
// reads 0 in a block in which a new cycle began and after a one-shot run ended,
// else 1. A gate rising restarts the phase and puts the output back to the
// restart value: the curve at phase 0, computed at every reset from the current
// parameters.
//
// Inputs: 0 rate modulation (once per block), 1 modulation of "Scale".
// Output 0: the slewed value per computed sample. Feedback records
// ("FeedbackNextPoint", "FeedbackPositionInSegment", "OutputValue") are written
// as plain values without marking them changed, and observers are told; "GateOut"
// is stored without telling them.
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw.
template <uint32_t N, bool RandomOffsets = false>
class FunctionGenerator
    : public Observable<IGenerator>,
      public FunctionHelper<N, FunctionGenerator<N, RandomOffsets>, IGenerator::kNumGeneratorParams, RandomOffsets> {
public:
    using Helper =
        FunctionHelper<N, FunctionGenerator<N, RandomOffsets>, IGenerator::kNumGeneratorParams, RandomOffsets>;
    friend Helper;

    static constexpr uint32_t kFirstOwnParam = IGenerator::kNumGeneratorParams + Helper::kBlockSize;
    enum Param : uint32_t {
        kCntrlSrc = kFirstOwnParam,          // not read here
        kOutputValue,                        // written: the output clamped to -1..1
        kSmooth,                             // slew: 0.3 x Smooth seconds per unit change, 0.00001..1
        kDestination,                        // not read here
        kAmount,                             // not read here
        kGateOut,                            // written: 0 in a block starting a cycle and after a one-shot run
        kConfResetToLastAfterOneIsFinished,  // > 0.5: a finished one-shot run outputs the last point
        kNumParams
    };
    static constexpr uint32_t kRateInput = 0;
    static constexpr uint32_t kScaleInput = 1;
    static constexpr uint32_t kScaleId = Helper::Id(Helper::kScale);
    // Seconds of slew per unit change for each unit of "Smooth".
    static constexpr float kSlewSecondsPerSmooth = 0.3f;

    FunctionGenerator() : Observable<IGenerator>("MultiPointEnvelope", 2, 1, MakeParameters()) {
        SetRateInput(kRateInputPerBlock, kRateInput);
        SetParameter(kConfResetToLastAfterOneIsFinished, 1.0f);
        this->lastPointAtOne = true;
        FunctionGenerator::DoReset(true);
        resetPending = 1;
        refreshAllParameters = 1;
        anyParameterChanged = 1;
    }

    void DoInit(uint32_t newBlockSize, float newSampleRate) override {
        IGenerator::DoInit(newBlockSize, newSampleRate);
        outputSmoother.SetRate(newSampleRate);
        slewPerFrame = SlewPerFrame();
    }

    // The restart value (the curve at phase 0) is computed from the parameters as
    // they are now, before the restart, so the output starts from it.
    void DoReset(bool hard) override {
        this->scale = GetParameterValue(kScaleId);
        Helper::UpdatePoints();
        outputSmoother.Reset(Helper::Evaluate(0.0f, -1.0f));
        IGenerator::DoReset(hard);
    }

    bool UpdateParameters(const ProcessContext& context) override {
        if (IsParameterChanged(kSmooth)) {
            outputSmoother.SetTime(std::max(kSlewSecondsPerSmooth * GetParameterValue(kSmooth), 1e-12f));
            slewPerFrame = SlewPerFrame();
        }
        IGenerator::UpdateParameters(context);
        if (AnyParameterChanged())
            Helper::UpdatePoints();
        if (IsParameterChanged(kGateIn) && params[kGateIn].GetNormalizedValue() <= 0.5f) {
            NotifyPlain(Helper::Id(Helper::kFeedbackNextPoint), 0.0f);
            NotifyPlain(Helper::Id(Helper::kFeedbackPositionInSegment), 0.0f);
        }
        return true;
    }

    bool Process(const ProcessContext& context) override {
        if (context.numFrames == 0)
            return true;  // nothing to render; the phase stays where it is
        blockFrames = context.numFrames;
        return IGenerator::Process(context);
    }

    void Retrigger() override {
        IGenerator::Retrigger();
        output = outputSmoother.GetCurrent();
        NotifyPlain(Helper::Id(Helper::kFeedbackNextPoint), 0.0f);
        NotifyPlain(Helper::Id(Helper::kFeedbackPositionInSegment), 0.0f);
        NotifyPlain(kOutputValue, std::clamp(output, -1.0f, 1.0f));
    }

    bool Generate(const ProcessContext& context) override {
        const uint32_t n = context.numFrames;
        float* out = context.numOutputs > 0 ? context.outputs[0] : nullptr;
        if (out)
            std::fill(out, out + n, 0.0f);
        this->scale = params[kScaleId].GetModulatedValue(context, kScaleInput);
        const float* phase = GetPhaseBuffer();
        const float* trigger = GetTriggerBuffer();
        bool triggered = false;
        for (uint32_t k = 0; k < n; ++k)
            triggered = triggered || trigger[k] > 0.5f;

        const float step = StepPerComputedSample();
        for (uint32_t k = 0; k < n; ++k) {
            const bool hold =
                mode == 0 && finished && params[kConfResetToLastAfterOneIsFinished].GetNormalizedValue() > 0.5f;
            const float target = hold ? LastPointOutput() : Helper::Evaluate(phase[k], -1.0f);
            Slew(target, step);
            if (out)
                out[k] = output;
        }
        params[kGateOut].StorePlain(triggered || (mode == 0 && finished) ? 0.0f : 1.0f);
        NotifyPlain(kOutputValue, std::clamp(output, -1.0f, 1.0f));
        return true;
    }

    // Feedback write of the breakpoint curve.
    void WriteFeedback(uint32_t id, float plain) noexcept { NotifyPlain(id, plain); }

    float GetOutput() const noexcept { return output; }
    // Largest change of the output per computed sample in the last block.
    float GetSlewStep() const noexcept { return StepPerComputedSample(); }

protected:
    static std::vector<ModuleParam> MakeParameters() {
        constexpr uint32_t kLinear = 1;
        std::vector<ModuleParam> p = Helper::MakeParameters();
        p.emplace_back("CntrlSrc");
        p.emplace_back("OutputValue", kLinear, false, -1.0f, 1.0f, 1.0f, 0.5f);
        p.emplace_back("Smooth", kLinear, false, 0.00001f, 1.0f, 1.0f, 0.5f);
        p.emplace_back("Destination");
        p.emplace_back("Amount", kLinear, false, -1.0f, 1.0f, 1.0f, 0.5f);
        p.emplace_back("GateOut");
        p.emplace_back("ConfResetToLastAfterOneIsFinished");
        return p;
    }

    // Output slew step for one computed sample.
    float StepPerComputedSample() const noexcept { return slewPerFrame * float(controlRate ? blockFrames : 1); }
    void Slew(float target, float step) noexcept {
        const float diff = target - output;
        if (diff > step)
            output += step;
        else if (diff < -step)
            output -= step;
        else
            output = target;
    }
    // The held value of a finished one-shot run: the last active point (the one
    // before it when both share their X), through the output mapping.
    float LastPointOutput() noexcept {
        const auto last =
            uint32_t(std::clamp(GetParameterValue(Helper::Id(Helper::kLastActivePointIndex)), 0.0f, float(N - 1)));
        const uint32_t idx = last > 0 && this->pointX[last] == this->pointX[last - 1] ? last - 1 : last;
        return idx > this->lastIndex ? 0.0f : Helper::MapOutput(this->pointY[idx]);
    }

    float output = 0.0f;
    // Holds the slew time and the restart value (its current value).
    SmootherSRL outputSmoother{0.00001f, 1, 1.0f};
    uint32_t blockFrames = 0;  // frames of the block being processed

private:
    float SlewPerFrame() const noexcept { return float(1.0 / (double(sampleRate) * double(outputSmoother.GetTime()))); }

    float slewPerFrame = 0.0f;  // largest change per frame
};

}  // namespace Quillon::dsp
