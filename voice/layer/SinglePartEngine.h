#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "voice/VCA.h"
#include "voice/layer/VoiceLock.h"

namespace Quillon::Processor {

// What every part engine offers the part wrapper: a module built from a name
// (the wrapper passes an empty one), 16 voices of kInputsPerVoice inputs and
// 2 outputs each, kNumParameters ids with "LayerTuning" at kLayerTuning, and
// voice start, voice end and its stereo state.
template <class E>
concept PartEngineBase = std::derived_from<E, dsp::Module> && std::constructible_from<E, const std::string&> &&
    requires(E& e, uint32_t v, uint8_t b, bool f) {
    { E::kInputsPerVoice } -> std::convertible_to<uint32_t>;
    { E::kNumParameters } -> std::convertible_to<uint32_t>;
    { E::kLayerTuning } -> std::convertible_to<uint32_t>;
    e.StartVoice(v, b, b, f);
    e.EndVoice(v);
    { e.IsStereo() } -> std::convertible_to<bool>;
};

// An engine that renders the voices it has started (the synth part's):
// - UpdateVoices(context, voices): its own parameter update through the block
//   protocol, then its render list = the listed voices it has started, the
//   outputs of the other listed voices zeroed;
// - GetRenderVoices(): that list; IsVoiceRendered(v): v is on it;
// - GetVoiceCloner(): the per-voice cloner of its voice engines;
// - EndVoice(v) drops v from the started voices.
template <class E>
concept RenderListEngine = PartEngineBase<E> &&
    requires(E& e, const dsp::ProcessContext& c, VoiceSpan voices, uint32_t v, const uint32_t* list) {
    e.UpdateVoices(c, voices);
    { e.GetRenderVoices() } -> std::convertible_to<VoiceSpan>;
    { e.IsVoiceRendered(v) } -> std::convertible_to<bool>;
    e.GetVoiceCloner().ProcessVoices(c, v, list);
    e.GetVoiceCloner().GetClone(v).RunBlock(c);
};

// An engine whose voice players share outside players (the multi-sample
// part's): its Process hands the transport on; GetVoicePlayers() is the
// per-voice cloner, whose copies only run while GetVoiceLock() is held when
// voices render on several threads; ReleaseVoice(v) is the note-off;
// IsVoiceFree(v) tells that the voice no longer plays anywhere (no bank for
// it, or every loaded player reports it free), so the amplitude envelope
// need not be asked.
template <class E>
concept VoicePlayerEngine = PartEngineBase<E> &&
    requires(E& e, const dsp::ProcessContext& c, uint32_t v, const uint32_t* list) {
    e.GetVoicePlayers().ProcessVoices(c, v, list);
    e.GetVoicePlayers().GetClone(v).RunBlock(c);
    e.GetVoicePlayers().UpdateParameters(c);
    { e.GetVoiceLock() } -> std::same_as<std::atomic<uint8_t>&>;
    e.ReleaseVoice(v);
    { e.IsVoiceFree(v) } -> std::convertible_to<bool>;
};

// One part of the instrument: an engine E that renders 16 voices, behind each
// voice its own amplifier (VCA, 16 copies sharing "Volume", "VeloModAmount"
// and "Velocity"), and the part's bypass switch "BypassInternal", which fades
// the part out or in over 10 ms (slew-rate limited, range 1) and, once the
// fade has arrived on the bypassed side, stops the part from rendering.
//
// The fade moves only while the part renders, so it is kept for parts that
// sound: a part none of whose started voices still plays (each finished by
// the engine or the amplitude envelope) has nothing to fade, and its gain
// goes straight to where the switch sends it, when it is asked whether it is
// fully bypassed and when a voice starts. A part switched off while it plays
// therefore fades out and then counts as bypassed; one switched off while
// silent counts as bypassed at once; a voice started on a silent part does
// not fade in.
//
// Ids: the engine's 0 .. kNumParameters(E) - 1, the amplifiers' next three,
// "BypassInternal" last. Channels: the engine's 16 x kInputsPerVoice inputs,
// then four per voice for amplifier v (inputs 0, 1 unused, since the
// amplifier reads the engine's output of v; 2 the voice's amplitude signal,
// 3 its volume modulation); outputs 2v, 2v + 1 carry voice v.
//
// Rendering (ILayerPart): Process renders the listed voices in one call;
// UpdateVoices, ProcessVoice and ClearParameterChanges split the same work
// into the control step (the part's own parameters, the engine's control
// step, the gain ramp of the block) and one call per voice that touches only
// that voice's engine copy, amplifier copy, buffers and output pair. Both
// paths compute the same samples: the gain is applied as ramp x amplifier
// output in both, or as a copy where the settled gain is exactly 1.
//
// Buffers (engine outputs, amplifier outputs, the gain ramp) live in one
// block allocated by DoInit; one 64-byte line per voice buffer start, so
// voice jobs on different cores never share a cache line. Nothing on the
// render path allocates, locks (the voice-player lock aside, taken only on
// the job path) or throws.
template <class E>
requires RenderListEngine<E> || VoicePlayerEngine<E>
class SinglePartEngine : public dsp::ModuleContainer<E, VCAs>, public ILayerPart {
    using Base = dsp::ModuleContainer<E, VCAs>;

public:
    using Engine = E;
    using VoiceFinishedTest = std::function<bool(uint32_t voice)>;

    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kEngineInputs = kNumVoices * E::kInputsPerVoice;
    static constexpr uint32_t kAmplifierInputs = VCA::kNumInputs;  // per voice
    static constexpr uint32_t kNumInputs = kEngineInputs + kNumVoices * kAmplifierInputs;
    static constexpr uint32_t kNumOutputs = 2 * kNumVoices;
    static constexpr uint32_t kEngineParameters = E::kNumParameters;
    // Ids of the part.
    static constexpr uint32_t kLayerTuning = E::kLayerTuning;
    static constexpr uint32_t kVolume = kEngineParameters + VCA::kVolume;
    static constexpr uint32_t kVeloModAmount = kEngineParameters + VCA::kVeloModAmount;
    static constexpr uint32_t kVelocity = kEngineParameters + VCA::kVelocity;
    static constexpr uint32_t kBypassInternal = kEngineParameters + VCA::kNumParams;
    static constexpr uint32_t kNumParameters = kBypassInternal + 1;
    // Input of voice v's amplitude signal and volume modulation.
    static constexpr uint32_t AmplitudeInput(uint32_t v) { return kEngineInputs + kAmplifierInputs * v + 2; }
    static constexpr uint32_t VolumeModulationInput(uint32_t v) { return AmplitudeInput(v) + 1; }

    static constexpr float kBypassFadeSeconds = 0.01f;
    // 1 / 127: a MIDI velocity to the amplifier's "Velocity" (127 gives 1).
    static constexpr float kVelocityScale = 0.00787401572f;

    explicit SinglePartEngine(const std::string& name)
        : Base(name, kNumInputs, kNumOutputs, dsp::ModuleParamSet({dsp::ModuleParam("BypassInternal", 2, 0.0f, 1.0f)}),
               std::string(), std::string()) {}

    E& GetEngine() noexcept { return this->template Child<0>(); }
    const E& GetEngine() const noexcept { return this->template Child<0>(); }
    VCAs& GetAmplifiers() noexcept { return this->template Child<1>(); }

    // The processor's test over the part's amplitude envelope: the voice has
    // ended once its gate is closed and the envelope has run out. Without
    // one, every voice the engine does not hold counts as finished.
    void SetVoiceFinishedTest(VoiceFinishedTest test) { voiceFinished_ = std::move(test); }
    bool HasVoiceFinishedTest() const noexcept { return static_cast<bool>(voiceFinished_); }

    // The part's gain (1 playing, 0 bypassed) and where its fade is heading.
    float GetBypassGain() const noexcept { return bypass_.GetCurrent(); }
    float GetBypassTarget() const noexcept { return bypass_.GetTarget(); }

    // --- Module protocol -------------------------------------------------------
    void DoInit(uint32_t blockSize, float sampleRate) override {
        stride_ = CacheLineStride(blockSize);
        buffers_.assign(size_t(kBuffers) * stride_, 0.0f);
        buffers_.shrink_to_fit();
        for (uint32_t v = 0; v < kNumVoices; ++v) {
            for (uint32_t ch = 0; ch < 2; ++ch) {
                float* engineOut = Buffer(2 * v + ch);
                engineOutputs_[2 * v + ch] = engineOut;
                amplifierInputs_[kAmplifierInputs * v + ch] = engineOut;
                amplifierOutputs_[2 * v + ch] = Buffer(kNumOutputs + 2 * v + ch);
            }
            amplifierInputs_[kAmplifierInputs * v + 2] = nullptr;
            amplifierInputs_[kAmplifierInputs * v + 3] = nullptr;
        }
        ramp_ = Buffer(kBuffers - 1);
        bypass_.SetRate(sampleRate);
        bypass_.SetTicks(1);
        bypass_.UpdateCoefficients();
    }
    // The gain jumps to its target: no fade after a reset.
    void DoReset(bool /*hard*/) override { bypass_.Reset(1.0f - BypassSwitch()); }
    bool UpdateParameters(const dsp::ProcessContext& /*context*/) override {
        if (this->IsOwnParameterChanged(kOwnBypass))
            bypass_.SetTarget(1.0f - BypassSwitch());
        return true;
    }
    // A part renders only through the ILayerPart operations.
    bool Process(const dsp::ProcessContext& /*context*/) override { return true; }

    // --- ILayerPart: rendering ---------------------------------------------------
    bool Process(const dsp::ProcessContext& context, VoiceSpan voices) override {
        this->RunBlock(context);
        if (IsFullyBypassedNow()) {
            for (const uint32_t v : voices)
                SilenceVoice(context, v);
            return true;
        }
        const dsp::ProcessContext engineContext = EngineContext(context);
        if constexpr (RenderListEngine<E>) {
            E& e = GetEngine();
            e.UpdateVoices(engineContext, voices);
            if constexpr (requires { e.ProcessVoices(engineContext); }) {
                // The engine renders its list itself (voices side by side).
                e.ProcessVoices(engineContext);
            } else {
                const VoiceSpan rendered = e.GetRenderVoices();
                e.GetVoiceCloner().ProcessVoices(engineContext, uint32_t(rendered.size()), rendered.data());
            }
        } else {
            E& e = GetEngine();
            e.RunBlock(engineContext);
            e.GetVoicePlayers().ProcessVoices(engineContext, uint32_t(voices.size()), voices.data());
        }
        CopyAmplifierInputs(context);
        GetAmplifiers().ProcessVoices(AmplifierContext(context), uint32_t(voices.size()), voices.data());
        if (voices.empty())
            return true;
        const uint32_t frames = std::min(context.numFrames, stride_);
        const bool settled = bypass_.IsSettled();
        const float gain = bypass_.GetCurrent();
        if (!settled)
            bypass_.ProcessBlock(ramp_, frames);
        for (const uint32_t v : voices)
            WriteVoice(context, v, settled ? nullptr : ramp_, gain);
        return true;
    }

    bool UpdateVoices(const dsp::ProcessContext& context, VoiceSpan voices) override {
        this->RunBlock(context);
        const bool fully = IsFullyBypassedNow();
        const dsp::ProcessContext engineContext = EngineContext(context);
        if constexpr (RenderListEngine<E>) {
            GetEngine().UpdateVoices(engineContext, voices);
        } else {
            E& e = GetEngine();
            e.Process(engineContext);
            e.UpdateParameters(engineContext);
            e.GetVoicePlayers().UpdateParameters(engineContext);
        }
        if (fully) {
            bypassedThisBlock_ = true;
            return true;
        }
        GetAmplifiers().UpdateParameters(AmplifierContext(context));
        CopyAmplifierInputs(context);
        // The ramp is constant only when the gain was settled before it: a
        // fade that lands during this block still shapes its first samples.
        gainSettled_ = bypass_.IsSettled();
        bypass_.ProcessBlock(ramp_, std::min(context.numFrames, stride_));
        bypassedThisBlock_ = false;
        gainAtBlockEnd_ = bypass_.GetCurrent();
        return true;
    }

    bool ProcessVoice(const dsp::ProcessContext& context, uint32_t v) override {
        return ProcessVoiceGroup(context, VoiceSpan(&v, 1));
    }

    // The engine renders the group's voices side by side where it can (an
    // engine with voice groups: its DC blockers' loops run in lanes), then
    // each voice goes through its amplifier.
    bool ProcessVoiceGroup(const dsp::ProcessContext& context, VoiceSpan voices) override {
        if (bypassedThisBlock_) {
            for (const uint32_t v : voices)
                SilenceVoice(context, v);
            return true;
        }
        E& e = GetEngine();
        if constexpr (requires { e.BeginVoiceGroup(voices); })
            e.BeginVoiceGroup(voices);
        for (const uint32_t v : voices)
            if (v < kNumVoices)
                RenderEngineVoice(context, v);
        if constexpr (requires { e.EndVoiceGroup(voices); })
            e.EndVoiceGroup(voices);
        const bool unity = gainSettled_ && gainAtBlockEnd_ == 1.0f;
        for (const uint32_t v : voices) {
            if (v >= kNumVoices)
                continue;
            dsp::ProcessContext amplifierContext = context;
            amplifierContext.inputs = amplifierInputs_.data() + kAmplifierInputs * v;
            amplifierContext.numInputs = kAmplifierInputs;
            amplifierContext.outputs = amplifierOutputs_.data() + 2 * v;
            amplifierContext.numOutputs = 2;
            GetAmplifiers().GetClone(v).RunBlock(amplifierContext);
            WriteVoice(context, v, unity ? nullptr : ramp_, 1.0f);
        }
        return true;
    }

    bool ClearParameterChanges() override {
        if (bypassedThisBlock_)
            return true;
        if constexpr (RenderListEngine<E>) {
            ClearFlags(GetEngine().GetVoiceCloner());
            ClearFlags(GetEngine());
        } else {
            ClearFlags(GetEngine());
            ClearFlags(GetEngine().GetVoicePlayers());
        }
        ClearFlags(GetAmplifiers());
        return true;
    }

    // --- ILayerPart: voices and state ------------------------------------------
    void StartVoice(uint32_t v, uint8_t note, uint8_t velocity, bool legato) override {
        if (v >= kNumVoices)
            return;
        SettleBypassIfSilent();
        liveVoices_ |= 1u << v;
        GetEngine().StartVoice(v, note, velocity, legato);
        // The copy's velocity first, then (unless legato) its smoothers jump.
        GetAmplifiers().GetClone(v).StartVoice(float(velocity) * kVelocityScale, legato);
    }
    void ReleaseVoice(uint32_t v) override {
        if constexpr (requires(E & e) { e.ReleaseVoice(uint32_t{}); }) {
            if (v < kNumVoices)
                GetEngine().ReleaseVoice(v);
        }
    }
    void EndVoice(uint32_t v) override {
        if (v >= kNumVoices)
            return;
        liveVoices_ &= ~(1u << v);
        GetEngine().EndVoice(v);
    }
    bool IsVoiceFinished(uint32_t v) override {
        if constexpr (!RenderListEngine<E>) {
            if (v < kNumVoices && GetEngine().IsVoiceFree(v))
                return true;
        }
        return !voiceFinished_ || voiceFinished_(v);
    }
    BypassState IsFullyBypassed() override {
        SettleBypassIfSilent();
        const float b = BypassSwitch();
        if (b > 0.5f)
            return {IsFullyBypassedNow(), bypass_.GetCurrent()};
        return {false, b};
    }
    bool IsStereo() override { return GetEngine().IsStereo() && !IsFullyBypassedNow(); }
    // Called every block: a tuning the engine's record already holds is not
    // written again (the write would reach every voice's copy).
    bool SetLayerTuning(float semitones) override {
        E& e = GetEngine();
        const dsp::ModuleParam& record = e.OwnParam(kLayerTuning - e.FirstOwnId());
        if (record.state != dsp::ModuleParam::kNormalizedNewer && record.plain == semitones)
            return true;
        return e.SetParameterPlain(kLayerTuning, semitones);
    }

private:
    static constexpr uint32_t kOwnBypass = 0;
    // Engine outputs, amplifier outputs, the gain ramp.
    static constexpr uint32_t kBuffers = 2 * kNumOutputs + 1;
    static constexpr uint32_t kLineFloats = 16;  // one 64-byte cache line

    using LineAlignedVector = std::vector<float, dsp::AlignedAllocator<float, 64>>;

    static uint32_t CacheLineStride(uint32_t blockSize) noexcept {
        return (blockSize + kLineFloats - 1) / kLineFloats * kLineFloats;
    }
    float* Buffer(uint32_t k) noexcept { return buffers_.data() + size_t(k) * stride_; }
    float BypassSwitch() noexcept { return this->GetOwnParameterValue(kOwnBypass); }
    // Bypassed, and the gain has arrived where the switch sends it. (Compared
    // with the switch rather than with the fade's stored target, which only
    // the next rendered block updates: a sounding part switched off between
    // blocks still fades out instead of counting as silent at once.)
    bool IsFullyBypassedNow() noexcept {
        const float b = BypassSwitch();
        return b > 0.5f && bypass_.GetCurrent() == 1.0f - b;
    }
    // Some started voice still plays.
    bool PlaysAnyVoice() {
        for (uint32_t live = liveVoices_; live != 0; live &= live - 1)
            if (!IsVoiceFinished(uint32_t(std::countr_zero(live))))
                return true;
        return false;
    }
    // Nothing sounds: the gain goes where the switch sends it, without a fade.
    void SettleBypassIfSilent() {
        const float target = 1.0f - BypassSwitch();
        if (bypass_.GetCurrent() != target && !PlaysAnyVoice())
            bypass_.Reset(target);
    }

    // A copy of the context with other channel lists; channels the context
    // does not carry stay out of the copy.
    // Voice v's copy of the engine, on its slice of the part's inputs and
    // outputs.
    void RenderEngineVoice(const dsp::ProcessContext& context, uint32_t v) noexcept {
        const dsp::ProcessContext voiceContext =
            Slice(context, E::kInputsPerVoice * v, E::kInputsPerVoice, engineOutputs_.data() + 2 * v, 2);
        E& e = GetEngine();
        if constexpr (RenderListEngine<E>) {
            if (e.IsVoiceRendered(v))
                e.GetVoiceCloner().GetClone(v).RunBlock(voiceContext);
        } else {
            const VoiceLockGuard lock(e.GetVoiceLock());
            e.GetVoicePlayers().GetClone(v).RunBlock(voiceContext);
        }
    }
    static dsp::ProcessContext Slice(const dsp::ProcessContext& context, uint32_t firstInput, uint32_t inputs,
                                     float* const* outputs, uint32_t numOutputs) noexcept {
        dsp::ProcessContext c = context;
        const uint32_t available =
            context.inputs && context.numInputs > firstInput ? std::min(inputs, context.numInputs - firstInput) : 0;
        c.inputs = available ? context.inputs + firstInput : nullptr;
        c.numInputs = available;
        c.outputs = outputs;
        c.numOutputs = numOutputs;
        return c;
    }
    dsp::ProcessContext EngineContext(const dsp::ProcessContext& context) noexcept {
        return Slice(context, 0, kEngineInputs, engineOutputs_.data(), kNumOutputs);
    }
    dsp::ProcessContext AmplifierContext(const dsp::ProcessContext& context) noexcept {
        dsp::ProcessContext c = context;
        c.inputs = amplifierInputs_.data();
        c.numInputs = uint32_t(amplifierInputs_.size());
        c.outputs = amplifierOutputs_.data();
        c.numOutputs = kNumOutputs;
        return c;
    }
    // Every voice's amplitude signal and volume modulation, from the context.
    void CopyAmplifierInputs(const dsp::ProcessContext& context) noexcept {
        for (uint32_t v = 0; v < kNumVoices; ++v) {
            for (const uint32_t k : {2u, 3u}) {
                const uint32_t in = kEngineInputs + kAmplifierInputs * v + k;
                amplifierInputs_[kAmplifierInputs * v + k] =
                    context.inputs && in < context.numInputs ? context.inputs[in] : nullptr;
            }
        }
    }
    // Output pair of v = gain x amplifier output of v: per sample from ramp,
    // or the constant `gain` (a copy when it is 1).
    void WriteVoice(const dsp::ProcessContext& context, uint32_t v, const float* ramp, float gain) noexcept {
        if (v >= kNumVoices || !context.outputs || 2 * v + 1 >= context.numOutputs)
            return;
        const uint32_t frames = std::min(context.numFrames, stride_);
        const uint32_t n = frames & ~3u;
        for (uint32_t ch = 0; ch < 2; ++ch) {
            float* out = context.outputs[2 * v + ch];
            const float* in = amplifierOutputs_[2 * v + ch];
            if (!out)
                continue;
            // The amplifier renders whole groups of 4: a tail gets silence.
            std::fill(out + n, out + frames, 0.0f);
            if (ramp) {
                for (uint32_t i = 0; i < n; ++i)
                    out[i] = ramp[i] * in[i];
            } else if (gain == 1.0f) {
                std::memcpy(out, in, sizeof(float) * n);
            } else {
                for (uint32_t i = 0; i < n; ++i)
                    out[i] = gain * in[i];
            }
        }
    }
    static void ClearFlags(dsp::Module& m) noexcept {
        m.resetPending = 0;
        m.refreshAllParameters = 0;
        m.SetAllParametersChanged(false);
    }

    dsp::SmootherSRL bypass_{kBypassFadeSeconds, 1, 1.0f};
    LineAlignedVector buffers_;
    uint32_t stride_ = 0;
    float* ramp_ = nullptr;
    std::array<float*, kNumOutputs> engineOutputs_{};
    std::array<const float*, kNumVoices * kAmplifierInputs> amplifierInputs_{};
    std::array<float*, kNumOutputs> amplifierOutputs_{};
    VoiceFinishedTest voiceFinished_;
    uint32_t liveVoices_ = 0;  // bit v: started and not ended
    // Written by UpdateVoices for the ProcessVoice calls of the same block.
    bool bypassedThisBlock_ = false;
    bool gainSettled_ = false;
    float gainAtBlockEnd_ = 0.0f;
};

}  // namespace Quillon::Processor
