#include "synth/PolyBlepPhaseGen.h"

#include <algorithm>
#include <cmath>

namespace Quillon::dsp {

using polyblep::kNoEvent;
using polyblep::Wrap;

namespace {

const float* InputOrNull(const ProcessContext& c, uint32_t index) noexcept {
    return index < c.numInputs && c.inputs ? c.inputs[index] : nullptr;
}

// Four-lane fill (the compiler leaves std::fill_n of a value as a scalar loop).
void Fill(float* out, uint32_t frames, float value) noexcept {
    using O = simd::NativeOps;
    const auto v = O::Set1(value);
    const uint32_t whole = frames & ~3u;
    for (uint32_t k = 0; k < whole; k += 4)
        O::Store(out + k, v);
    for (uint32_t k = whole; k < frames; ++k)
        out[k] = value;
}

// phase = wrap(phase + i); true when it wrapped. Below one cycle per frame a
// single, rarely taken correction gives exactly x - floor(x) (x - 1 is exact
// for x in [1, 2)), which keeps the frame-to-frame dependency short; FM beyond
// that takes the full wrap.
inline bool Advance(float& phase, float i) noexcept {
    const float p = phase + i;
    if (std::fabs(i) < 1.0f) {
        if (p >= 1.0f) {
            phase = p - 1.0f;
            return true;
        }
        if (p < 0.0f) {
            phase = std::fmin(p + 1.0f, polyblep::kBelowOne);
            return true;
        }
        phase = p;
        return false;
    }
    phase = Wrap(p);
    return phase != p;
}

}  // namespace

PolyBlepPhaseGenBase<true>::PolyBlepPhaseGenBase(const std::string& name)
    : UnitModule(name, kNumInputs, kNumOutputs,
                 {ModuleParam("on"), ModuleParam("frequency", 1, false, 0.01f, kMaxFrequency, 0.0f, 0.0f),
                  ModuleParam("Phase0"), ModuleParam("HSMaster"), ModuleParam("HSSlave"), ModuleParam("HSPhase0"),
                  ModuleParam("FMOn")}) {
    SetParameter(kPhase0, 0.0f);
}

void PolyBlepPhaseGenBase<true>::DoInit(uint32_t /*blockSize*/, float rate) {
    sampleRate = rate;
    inverseSampleRate = 1.0f / rate;
}

void PolyBlepPhaseGenBase<true>::DoReset(bool /*hard*/) { phase = Wrap(GetParameterValue(kPhase0)); }

bool PolyBlepPhaseGenBase<true>::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    if (IsParameterChanged(kOn)) {
        running = GetParameterValue(kOn) >= 0.5f;
        phase = Wrap(GetParameterValue(kPhase0));
    }
    if (IsParameterChanged(kFrequency)) {
        frequency = std::clamp(GetParameterValue(kFrequency), -kMaxFrequency, kMaxFrequency);
        increment = frequency * inverseSampleRate;
        // A frequency of 0 keeps the old period; no event is reported then, so it is not read.
        if (frequency > 0.0f)
            period = 1.0f / increment;
        else if (frequency < 0.0f)
            period = -1.0f / increment;
    }
    if (IsParameterChanged(kFMOn))
        fmOn = GetParameterValue(kFMOn) >= 0.5f;
    if (IsParameterChanged(kHSMaster))
        master = GetParameterValue(kHSMaster) >= 0.5f;
    if (IsParameterChanged(kHSSlave))
        slave = GetParameterValue(kHSSlave) >= 0.5f;
    if (IsParameterChanged(kHSPhase0))
        syncResetPhase = Wrap(GetParameterValue(kHSPhase0));
    return true;
}

bool PolyBlepPhaseGenBase<true>::Process(const ProcessContext& context) {
    const uint32_t frames = context.numFrames;
    if (context.numOutputs < kNumOutputs || !context.outputs)
        return true;
    Channels ch{InputOrNull(context, kSyncTrigger),
                InputOrNull(context, kMasterUntilNext),
                InputOrNull(context, kMasterSinceLast),
                InputOrNull(context, kFrequencyModulation),
                {}};
    for (uint32_t o = 0; o < kNumOutputs; ++o) {
        ch.out[o] = context.outputs[o];
        if (!ch.out[o])
            return true;
    }

    if (!running) {
        Fill(ch.out[kPhase], frames, 0.0f);
        Fill(ch.out[kIncrement], frames, 0.0f);
        Fill(ch.out[kEventFlag], frames, 0.0f);
        Fill(ch.out[kUntilNext], frames, kNoEvent);
        Fill(ch.out[kSinceLast], frames, kNoEvent);
        return true;
    }

    // Without its inputs a slave has no events to follow and FM has nothing to add.
    const bool slaveActive = slave && ch.trigger && ch.masterNext && ch.masterSince;
    const bool fmActive = fmOn && ch.fm;
    const int mode = (master ? 4 : 0) | (slaveActive ? 2 : 0) | (fmActive ? 1 : 0);
    switch (mode) {
    case 0: RenderFreeConstant(ch, frames); break;
    case 1: RenderFrames<false, false, true>(ch, frames); break;
    case 2: RenderFrames<false, true, false>(ch, frames); break;
    case 3: RenderFrames<false, true, true>(ch, frames); break;
    case 4: RenderFrames<true, false, false>(ch, frames); break;
    case 5: RenderFrames<true, false, true>(ch, frames); break;
    case 6: RenderFrames<true, true, false>(ch, frames); break;
    default: RenderFrames<true, true, true>(ch, frames); break;
    }
    return true;
}

// Free running at a constant increment: four lanes at phase + increment x
// (1, 2, 3, 4), each advancing by 4 x increment per group and wrapped again.
void PolyBlepPhaseGenBase<true>::RenderFreeConstant(const Channels& ch, uint32_t frames) noexcept {
    using O = simd::NativeOps;
    Fill(ch.out[kIncrement], frames, increment);
    Fill(ch.out[kEventFlag], frames, 0.0f);
    Fill(ch.out[kUntilNext], frames, kNoEvent);
    Fill(ch.out[kSinceLast], frames, kNoEvent);
    float* out = ch.out[kPhase];
    if (increment == 0.0f) {
        Fill(out, frames, phase);
        return;
    }
    const uint32_t whole = frames & ~3u;
    if (whole > 0) {
        const float start[4] = {phase + increment, phase + 2.0f * increment, phase + 3.0f * increment,
                                phase + 4.0f * increment};
        auto lanes = polyblep::Wrap<O>(O::Load(start));
        const auto step = O::Set1(4.0f * increment);
        const auto one = O::Set1(1.0f);
        const auto zero = O::Set1(0.0f);
        const auto belowOne = O::Set1(polyblep::kBelowOne);
        // Below a quarter cycle per frame a lane moves less than one cycle per
        // group: one correction per lane gives the wrap exactly, with a much
        // shorter dependency from group to group than the floor.
        const int mode = std::fabs(increment) >= 0.25f ? 0 : (increment > 0.0f ? 1 : 2);
        for (uint32_t k = 0;;) {
            O::Store(out + k, lanes);
            k += 4;
            if (k >= whole)
                break;
            const auto x = O::Add(lanes, step);
            if (mode == 1)
                lanes = O::Select(O::Ge(x, one), O::Sub(x, one), x);
            else if (mode == 2)
                lanes = O::Select(O::Lt(x, zero), O::Min(O::Add(x, one), belowOne), x);
            else
                lanes = polyblep::Wrap<O>(x);
        }
        phase = out[whole - 1];
    }
    for (uint32_t k = whole; k < frames; ++k) {
        Advance(phase, increment);
        out[k] = phase;
    }
}

// Every other mode, frame by frame: the per-frame step (a sync restart or an
// advance with wrap detection), then the event outputs of the mode.
template <bool kMaster, bool kSlave, bool kFm>
void PolyBlepPhaseGenBase<true>::RenderFrames(const Channels& ch, uint32_t frames) noexcept {
    float ph = phase;
    const float h = syncResetPhase < 0.0f ? 0.0f : syncResetPhase;
    for (uint32_t k = 0; k < frames; ++k) {
        float i = increment;
        if constexpr (kFm) {
            const float modulated = increment + ch.fm[k] * inverseSampleRate;
            if (std::isfinite(modulated))
                i = modulated;
        }
        bool event = false;
        if constexpr (kSlave) {
            if (ch.trigger[k] != 0.0f) {
                // The restart already holds the part of the frame after the master's event.
                ph = i != 0.0f ? Wrap(i * ch.masterSince[k] + h) : h;
                event = true;
            }
        }
        if (!event && i != 0.0f)
            event = Advance(ph, i);
        ch.out[kPhase][k] = ph;
        ch.out[kIncrement][k] = i;

        if constexpr (!kMaster) {
            if constexpr (kSlave) {
                ch.out[kEventFlag][k] = ch.trigger[k];
                ch.out[kUntilNext][k] = ch.masterNext[k];
                ch.out[kSinceLast][k] = ch.masterSince[k];
            } else {
                ch.out[kEventFlag][k] = 0.0f;
                ch.out[kUntilNext][k] = kNoEvent;
                ch.out[kSinceLast][k] = kNoEvent;
            }
        } else {
            if (i == 0.0f) {
                if constexpr (kSlave) {
                    ch.out[kEventFlag][k] = ch.trigger[k];
                    ch.out[kUntilNext][k] = ch.masterNext[k];
                    ch.out[kSinceLast][k] = ch.masterSince[k];
                } else {
                    ch.out[kEventFlag][k] = 0.0f;
                    ch.out[kUntilNext][k] = kNoEvent;
                    ch.out[kSinceLast][k] = kNoEvent;
                }
                continue;
            }
            // Samples per unit of phase: the stored period at a constant increment.
            const float samplesPerCycle = kFm ? 1.0f / std::fabs(i) : period;
            float next = (i > 0.0f ? 1.0f - ph : ph) * samplesPerCycle;
            float since = (i > 0.0f ? ph : 1.0f - ph) * samplesPerCycle;
            if constexpr (kSlave) {
                next = std::min(next, ch.masterNext[k]);
                since = std::min(since, ch.masterSince[k]);
            }
            ch.out[kEventFlag][k] = event ? 1.0f : 0.0f;
            ch.out[kUntilNext][k] = next;
            ch.out[kSinceLast][k] = since;
        }
    }
    phase = ph;
}

}  // namespace Quillon::dsp
