#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>

#include "dsp/framework/ModuleCloner.h"
#include "modulation/FunctionGenerator.h"

namespace Quillon::dsp {

// Multi-point envelope: the function generator with an envelope mode. With
// "EnvMode" on and "Mode" 0 the phase runs through the curve once per gate,
// stops at the sustain point while the gate is held (or loops from the loop
// start point back to it), and plays the rest of the curve as the release when
// the gate falls; with "EnvMode" off or a cycling "Mode" it is exactly the
// function generator.
//
// Holding and looping rewrite the phase per frame and write the last one back
// to the generator base once per block, so the base's phase computation stays
// as it is. In envelope mode the last active point keeps its own X; when it sits
// at 1 it is pulled back by an end gap of 0.05, and a loop whose sustain point is
// such a pulled-back point holds the sustain value for that 0.05 of phase before
// jumping back to the loop start (a point the user placed at 0.95 loops without
// the hold). A gate falling before the sustain point moves the phase to it, and
// the first release segment starts from the output at gate-off, converted back
// through "Bipolar" and "Scale" to the curve's 0..1 range, so the release
// continues from where the output stood.
//
// Lifecycle: idle after a reset (finished; "GateOut" 0) -> running (gate rises)
// -> sustaining -> releasing (gate falls) -> finished (the phase passed the last
// active point: held at its value).
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw.
template <uint32_t N>
class MultiPointEnvelope final : public FunctionGenerator<N, false> {
    using FG = FunctionGenerator<N, false>;
    using Helper = typename FG::Helper;

public:
    enum Param : uint32_t {
        kLoopOn = FG::kNumParams,  // > 0.5: loop from "LoopStartPoint" to "SustainPoint" while the gate is held
        kSustainPoint,             // number (1..N) of the point the envelope holds at
        kLoopStartPoint,           // number (1..N) of the point a loop pass restarts at
        kEnvMode,                  // > 0.5: envelope behaviour (with "Mode" 0)
        kNumParams
    };
    // Phase the last point at X = 1 is pulled back by in envelope mode.
    static constexpr float kEndGap = 0.05f;

    MultiPointEnvelope() {
        this->AddParameter(ModuleParam("LoopOn", 2u, 0.0f, 1.0f));
        this->AddParameter(ModuleParam("SustainPoint", N, 1.0f, 1.0f));
        this->AddParameter(ModuleParam("LoopStartPoint", N, 1.0f, 1.0f));
        ModuleParam envMode("EnvMode", 2u, 0.0f, 1.0f);
        envMode.WithDefaultPlain(1.0f);
        this->AddParameter(std::move(envMode));
        this->lastPointAtOne = false;
        // A new envelope is one-shot; set without telling observers.
        UnitModule::SetParameterPlain(IGenerator::kMode, 0.0f);
    }

    void DoReset(bool hard) override {
        UpdateEnvelopeMode();
        FG::DoReset(hard);
        this->finished = 1;  // idle until the gate rises
    }

    void Retrigger() override {
        FG::Retrigger();
        released = false;
        releaseStart = 0.0f;
        lastPhase = 0.0f;
        loopHold = false;
    }

    bool UpdateParameters(const ProcessContext& context) override {
        if (this->IsParameterChanged(kEnvMode) || this->IsParameterChanged(IGenerator::kMode))
            UpdateEnvelopeMode();
        if (!envelopeActive)
            return FG::UpdateParameters(context);
        const float sustainX = SustainX();  // from the tables before this update
        FG::UpdateParameters(context);
        if (!this->IsParameterChanged(IGenerator::kGateIn) || GateOn())
            return true;
        // The gate fell.
        const uint32_t s = SustainNumber();
        if (this->synced) {
            if (s == N)
                this->finished = 1;
            else
                this->syncedPhase = sustainX;
        } else {
            const float* phase = this->GetPhaseBuffer();
            if (!(sustainX > (phase ? phase[0] : 0.0f)))
                return true;  // already past the sustain point: the release runs on
            if (s == N)
                this->finished = 1;
            else
                this->freePhase = sustainX;
        }
        released = true;
        releaseStart = Helper::UnmapOutput(this->output);
        return true;
    }

    bool Generate(const ProcessContext& context) override {
        if (!envelopeActive)
            return FG::Generate(context);
        const uint32_t n = context.numFrames;
        float* out = context.numOutputs > 0 ? context.outputs[0] : nullptr;
        if (out)
            std::fill(out, out + n, 0.0f);
        this->scale = this->params[FG::kScaleId].GetModulatedValue(context, FG::kScaleInput);

        const uint32_t s = SustainNumber();
        const float sustainX = SustainX();
        const float endX = EndX();
        const uint64_t last = this->lastIndex;
        const bool gateOn = GateOn();
        const bool loopOn = this->GetParameterValue(kLoopOn) > 0.5f;
        const uint32_t loopStart = PointNumber(kLoopStartPoint);
        const float loopX = loopStart - 1 <= last ? this->pointX[loopStart - 1] : 0.0f;
        // The loop holds at the end only when the sustain point was pulled back
        // by the end gap.
        const bool endGapHold = this->IsPulledBackByEndGap(s - 1);
        const float gap = this->endGap;
        const float nextX = s <= last ? this->pointX[s] : 0.0f;  // the point after the sustain point
        const float* phase = this->GetPhaseBuffer();
        const float step = this->StepPerComputedSample();

        bool holding = false, jumped = false, writeBack = false;
        for (uint32_t k = 0; k < n; ++k) {
            float m = phase[k];
            if (gateOn && m >= sustainX) {
                writeBack = true;
                if (!loopOn) {
                    m = sustainX;
                    holding = true;
                } else if (loopStart == s) {
                    m = sustainX;
                } else if (endGapHold && !jumped && !loopHold) {
                    loopHold = true;
                    m -= gap;
                    jumped = true;
                } else if (endGapHold && jumped && loopHold) {
                    m -= gap;
                } else {
                    m = m - sustainX + loopX;
                    loopHold = false;
                    jumped = true;
                }
            }
            if (m > endX) {
                this->finished = 1;
                m = endX;
            }
            float target;
            if (holding || loopHold)
                target = s - 1 > last ? 0.0f : Helper::MapOutput(this->pointY[s - 1]);
            else if (this->finished)
                target = Helper::Evaluate(s == N ? m : endX, -1.0f);
            else if (released && m < nextX)
                target = Helper::EvaluateFrom(m, true, releaseStart);
            else
                target = Helper::Evaluate(m, -1.0f);
            this->Slew(target, step);
            if (holding || loopHold) {
                this->NotifyPlain(Helper::Id(Helper::kFeedbackNextPoint), float(s % N));
                this->NotifyPlain(Helper::Id(Helper::kFeedbackPositionInSegment), 0.0f);
                if (!loopHold)
                    m = sustainX;
            }
            if (out)
                out[k] = this->output;
            lastPhase = m;
        }
        this->params[FG::kGateOut].StorePlain(this->finished ? 0.0f : 1.0f);
        this->NotifyPlain(FG::kOutputValue, std::clamp(this->output, -1.0f, 1.0f));
        if (writeBack) {
            if (this->synced)
                this->syncedPhase = lastPhase;
            else
                this->freePhase = lastPhase;
        }
        return true;
    }

    bool IsEnvelopeActive() const noexcept { return envelopeActive; }
    bool IsReleased() const noexcept { return released; }
    bool IsLoopHolding() const noexcept { return loopHold; }
    float GetReleaseStart() const noexcept { return releaseStart; }

private:
    bool GateOn() noexcept { return this->params[IGenerator::kGateIn].GetNormalizedValue() > 0.5f; }
    // A point-number record (1..N), clamped.
    uint32_t PointNumber(uint32_t id) noexcept {
        return uint32_t(std::clamp(this->GetParameterValue(id), 1.0f, float(N)));
    }
    uint32_t SustainNumber() noexcept { return PointNumber(kSustainPoint); }
    float SustainX() noexcept {
        const uint32_t s = SustainNumber();
        return s - 1 <= this->lastIndex ? this->pointX[s - 1] : 0.0f;
    }
    float EndX() noexcept {
        const auto last = uint32_t(
            std::clamp(this->GetParameterValue(Helper::Id(Helper::kLastActivePointIndex)), 0.0f, float(N - 1)));
        return last <= this->lastIndex ? this->pointX[last] : 0.0f;
    }
    void UpdateEnvelopeMode() noexcept {
        if (this->GetParameterValue(kEnvMode) <= 0.5f) {
            envelopeActive = false;
            this->endGap = 0.0f;
        } else {
            envelopeActive = int32_t(this->GetParameterValue(IGenerator::kMode)) == 0;
            this->endGap = envelopeActive ? kEndGap : 0.0f;
        }
    }

    bool released = false;      // the gate fell and the phase moved to the sustain point
    float releaseStart = 0.0f;  // curve value (0..1) the first release segment starts from
    float lastPhase = 0.0f;     // phase of the last frame, written back after a hold, loop or jump
    bool envelopeActive = false;
    bool loopHold = false;  // a loop pass is in its end-gap hold
};

}  // namespace Quillon::dsp

namespace Quillon::engine {
// The per-voice bank the modulation section holds two of ("Function1",
// "Function2"): 16 voices and a mono copy.
using MultiPointEnvelopeBank = ModuleCloner<dsp::MultiPointEnvelope<64>, 16, ClonerMode::PolyOrMono, 0>;
}  // namespace Quillon::engine
