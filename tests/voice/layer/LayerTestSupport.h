#pragma once
// Small engines and a modulation-buffer source for driving parts and layers
// without the instrument's real engines:
// - ToneEngine renders the voices it has started (the synth part's way): per
//   voice a sine at the note's frequency, scaled by its "Level" and by the
//   voice's first engine input when that input is present;
// - PlayerEngine plays through players shared by all voices (the
//   multi-sample part's way), under the engine's voice lock, and reports a
//   voice free once it is released;
// - ModulationBufferSource: zero buffers (no modulation) for every
//   destination and source, any of which a test can fill and mark modulated.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/UnitModule.h"
#include "processorcore/ModulationBuffers.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "voice/layer/SinglePartEngine.h"

namespace Quillon::test {

// One voice of the test engines: a sine (the note's frequency, equal
// temperament around 440 Hz) times "Level", times engine input 0 per sample
// when present. "Stereo" above 0.5 puts the right channel a fifth above;
// "Dc" above 0.5 renders the constant "Level" instead of the sine.
class ToneVoice final : public dsp::UnitModule {
public:
    enum Param : uint32_t { kLevel, kStereo, kDc, kNumParams };
    static constexpr uint32_t kInputs = 3;

    ToneVoice()
        : UnitModule("Tone", kInputs, 2,
                     {dsp::ModuleParam("Level"), dsp::ModuleParam("Stereo", 2, 0.0f, 1.0f),
                      dsp::ModuleParam("Dc", 2, 0.0f, 1.0f)}) {
        SetParameter(kLevel, 0.5f);
    }

    void Start(uint8_t note) {
        hz_ = 440.0 * std::exp2((double(note) - 69.0) / 12.0);
        phase_ = 0.0;
        phaseRight_ = 0.0;
    }
    void DoInit(uint32_t, float sampleRate) override { rate_ = sampleRate; }
    void DoReset(bool) override {
        phase_ = 0.0;
        phaseRight_ = 0.0;
    }
    bool UpdateParameters(const dsp::ProcessContext&) override {
        level_ = GetParameterValue(kLevel);
        stereo_ = GetParameterValue(kStereo) > 0.5f;
        dc_ = GetParameterValue(kDc) > 0.5f;
        return true;
    }
    bool Process(const dsp::ProcessContext& c) override {
        renders.fetch_add(1, std::memory_order_relaxed);
        if (!c.outputs || c.numOutputs < 2)
            return true;
        const float* gain = c.inputs && c.numInputs > 0 ? c.inputs[0] : nullptr;
        if (dc_) {
            for (uint32_t i = 0; i < c.numFrames; ++i) {
                const float g = level_ * (gain ? gain[i] : 1.0f);
                c.outputs[0][i] = g;
                c.outputs[1][i] = g;
            }
            return true;
        }
        const double step = hz_ / rate_;
        const double stepRight = stereo_ ? step * 1.5 : step;
        for (uint32_t i = 0; i < c.numFrames; ++i) {
            const float g = level_ * (gain ? gain[i] : 1.0f);
            c.outputs[0][i] = g * float(std::sin(2.0 * std::numbers::pi * phase_));
            c.outputs[1][i] = g * float(std::sin(2.0 * std::numbers::pi * phaseRight_));
            phase_ += step;
            phase_ -= std::floor(phase_);
            phaseRight_ += stepRight;
            phaseRight_ -= std::floor(phaseRight_);
        }
        return true;
    }

    std::atomic<uint32_t> renders{0};

private:
    double rate_ = 48000.0;
    double hz_ = 440.0;
    double phase_ = 0.0;
    double phaseRight_ = 0.0;
    float level_ = 0.5f;
    bool stereo_ = false;
    bool dc_ = false;
};

using ToneVoices = engine::ModuleCloner<ToneVoice, 16>;

// Ids: the voices' "Level" 0, "Stereo" 1 and "Dc" 2, then
// "EnginePresetLoading" 3 and "LayerTuning" 4 of its own.
template <bool VoicePlayers>
class TestEngine : public dsp::ModuleContainer<ToneVoices> {
public:
    static constexpr uint32_t kInputsPerVoice = ToneVoice::kInputs;
    static constexpr uint32_t kEnginePresetLoading = 3;
    static constexpr uint32_t kLayerTuning = 4;
    static constexpr uint32_t kNumParameters = 5;
    static constexpr uint32_t kVoices = 16;

    explicit TestEngine(const std::string& name)
        : ModuleContainer(name, kVoices * kInputsPerVoice, 2 * kVoices,
                          dsp::ModuleParamSet({dsp::ModuleParam("EnginePresetLoading", 2, 0.0f, 1.0f),
                                               dsp::ModuleParam("LayerTuning", 1, false, -24.0f, 24.0f, 0.0f, 0.0f)}),
                          std::string()) {}

    ToneVoices& GetVoiceCloner() noexcept { return Child<0>(); }
    ToneVoices& GetVoicePlayers() noexcept { return Child<0>(); }

    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override {
        if (IsOwnParameterChanged(0) && GetOwnParameterValue(0) > 0.0f && !resetPending)
            startedCount = 0;
        return true;
    }
    bool Process(const dsp::ProcessContext&) override {
        ++transports;
        return true;
    }

    // The render-list face.
    bool UpdateVoices(const dsp::ProcessContext& c, Processor::VoiceSpan voices) {
        RunBlock(c);
        renderCount = 0;
        for (const uint32_t v : voices) {
            if (IsStarted(v))
                renderList[renderCount++] = v;
            else
                Processor::ILayerPart::SilenceVoice(c, v);
        }
        return true;
    }
    Processor::VoiceSpan GetRenderVoices() const noexcept { return {renderList.data(), renderCount}; }
    bool IsVoiceRendered(uint32_t v) const noexcept {
        return std::find(renderList.begin(), renderList.begin() + renderCount, v) != renderList.begin() + renderCount;
    }

    // The voice-player face.
    std::atomic<uint8_t>& GetVoiceLock() noexcept { return voiceLock; }
    void ReleaseVoice(uint32_t v) { released[v] = 1; }
    bool IsVoiceFree(uint32_t v) const noexcept { return !IsStarted(v) || released[v] != 0; }

    // Both.
    void StartVoice(uint32_t v, uint8_t note, uint8_t, bool legato) {
        GetVoiceCloner().GetClone(v).Start(note);
        released[v] = 0;
        if (!legato && !IsStarted(v))
            started[startedCount++] = v;
    }
    void EndVoice(uint32_t v) {
        auto end = started.begin() + startedCount;
        auto it = std::find(started.begin(), end, v);
        if (it != end) {
            std::copy(it + 1, end, it);
            --startedCount;
        }
    }
    bool IsStarted(uint32_t v) const noexcept {
        return std::find(started.begin(), started.begin() + startedCount, v) != started.begin() + startedCount;
    }
    bool IsStereo() { return startedCount > 0 && GetVoiceCloner().GetParameter(ToneVoice::kStereo) > 0.5f; }

    std::array<uint32_t, kVoices> started{};
    size_t startedCount = 0;
    std::array<uint32_t, kVoices> renderList{};
    size_t renderCount = 0;
    std::array<uint8_t, kVoices> released{};
    std::atomic<uint8_t> voiceLock{0};
    uint32_t transports = 0;
};

using ToneEngine = TestEngine<false>;
// The voice-player engine differs in its face only: it leaves out the render
// list, so the part takes the voice-player path.
class PlayerEngine final : public TestEngine<true> {
public:
    using TestEngine::TestEngine;
    void UpdateVoices() = delete;
    void GetRenderVoices() = delete;
};

using TonePart = Processor::SinglePartEngine<ToneEngine>;
using PlayerPart = Processor::SinglePartEngine<PlayerEngine>;

// Modulation buffers: one block each with the marker float in front; all
// zero and unmarked until a test fills one.
class ModulationBufferSource final : public Processor::IModulationBuffers {
public:
    static constexpr uint32_t kDestinations = 172;
    static constexpr uint32_t kSources = 30;
    static constexpr uint32_t kVoices = 16;

    explicit ModulationBufferSource(uint32_t blockSize)
        : stride_(blockSize + kHead),
          storage_(size_t(stride_) * (kDestinations + kVoices * kDestinations + kVoices * kSources), 0.0f) {}

    const float* GetMonoDestinationBuffer(uint32_t d) const noexcept override {
        return d < kDestinations ? At(d) : nullptr;
    }
    const float* GetVoiceDestinationBuffer(uint32_t v, uint32_t d) const noexcept override {
        return v < kVoices && d < kDestinations ? At(kDestinations + v * kDestinations + d) : nullptr;
    }
    const float* GetVoiceSourceBuffer(uint32_t v, uint32_t s) const noexcept override {
        return v < kVoices && s < kSources ? At(kDestinations + kVoices * kDestinations + v * kSources + s) : nullptr;
    }
    // Fills a buffer with a value and marks it modulated (marker 1.23456).
    static void Modulate(const float* buffer, float value, uint32_t frames) {
        auto* b = const_cast<float*>(buffer);
        b[-1] = 1.23456f;
        std::fill(b, b + frames, value);
    }

private:
    static constexpr uint32_t kHead = 4;
    const float* At(uint32_t k) const noexcept { return storage_.data() + size_t(k) * stride_ + kHead; }

    uint32_t stride_;
    dsp::AlignedFloatVector storage_;
};

}  // namespace Quillon::test
