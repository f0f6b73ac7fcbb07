#pragma once
// A layer with a test part in each slot, wired as the processor wires them:
// the parts' input tables carry every voice's amplitude signal (1 unless a
// test changes it), the layer's modulation buffers come from a
// ModulationBufferSource, the layer context has its 20 inputs (filter
// envelopes, then the mono modulation of "Volume", "Part1Volume",
// "Part2Volume" and "Tuning") and 2 outputs. Renders in one call
// (ProcessBlock) or as the render jobs split it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "tests/voice/layer/PartRig.h"
#include "voice/layer/Layer.h"

namespace Quillon::test {

// Ids of a voice filter the layer tests set and read.
struct Filter {
    using Ids = Processor::FilterVariant::Ids;
    static constexpr uint32_t kModuleType = Ids::kModuleType;
    static constexpr uint32_t kCutoff = Ids::kCutoff;
    static constexpr uint32_t kResonance = Ids::kResonance;
    static constexpr uint32_t kCombFreq = Ids::kCombFreqInternal;
    static constexpr uint32_t kCombGain = Processor::FilterVariant::kCombFirst + 2;
    static constexpr uint32_t kVolume = Processor::VCF::kVolume;
    static constexpr uint32_t kEnvelopeAmount = Processor::VCF::kEnvelopeAmount;
    static constexpr uint32_t kIsStereo = Processor::VCF::kIsStereo;
};

template <class Part>
struct PartInputs {
    explicit PartInputs(uint32_t blockSize) : table(Part::kNumInputs, nullptr), amplitude(16 * (blockSize + 4), 1.0f) {
        for (uint32_t v = 0; v < 16; ++v)
            table[Part::AmplitudeInput(v)] = Amplitude(v, blockSize);
    }
    float* Amplitude(uint32_t v, uint32_t blockSize) { return amplitude.data() + size_t(v) * (blockSize + 4) + 4; }
    std::vector<const float*> table;
    dsp::AlignedFloatVector amplitude;
};

template <class Part1 = TonePart, class Part2 = TonePart>
class LayerRig {
public:
    static constexpr uint32_t kHead = 4;

    explicit LayerRig(uint32_t blockSize = 48, float rate = 48000.0f, uint32_t layerIndex = 0)
        : layer(layerIndex == 0 ? "LayerA" : "LayerB", int32_t(layerIndex)), part1("Synth1"), part2("Synth2"),
          blockSize_(blockSize), modulations(blockSize), inputs1_(blockSize), inputs2_(blockSize),
          monoStorage_(4 * (blockSize + kHead), 0.0f), outputStorage_(2 * (blockSize + kHead), 0.0f) {
        layer.SetModulationMatrix(&modulations);
        layer.GetPartSlots()[0] = {&part1, inputs1_.table.data(), Part1::kNumInputs};
        layer.GetPartSlots()[1] = {&part2, inputs2_.table.data(), Part2::kNumInputs};
        for (uint32_t k = 0; k < 4; ++k)
            layerInputs_[16 + k] = MonoInput(k);
        for (uint32_t ch = 0; ch < 2; ++ch)
            outputs_[ch] = outputStorage_.data() + size_t(ch) * (blockSize + kHead) + kHead;
        for (dsp::Module* m : std::initializer_list<dsp::Module*>{&part1, &part2})
            m->Init(blockSize, rate);
        layer.Init(blockSize, rate);
        for (auto* p : {static_cast<dsp::Module*>(&part1), static_cast<dsp::Module*>(&part2)}) {
            p->SetParameterPlain(Part1::kVolume, 0.0f);  // the parts' amplifiers at 0 dB
            p->SetParameter(Part1::kVeloModAmount, 0.0f);
        }
        // Both part volumes full, the pans centred: each part passes at unity.
        layer.SetParameter(Processor::Layer::kPart1Volume, 1.0f);
        layer.SetParameter(Processor::Layer::kPart2Volume, 1.0f);
        layer.GetPanMixers().SetParameter(Processor::PanMixer::kPart1Pan, 0.5f);
        layer.GetPanMixers().SetParameter(Processor::PanMixer::kPart2Pan, 0.5f);
        layer.Reset(false);
    }

    // Mono modulation input k (0 "Volume", 1 "Part1Volume", 2 "Part2Volume",
    // 3 "Tuning"): unmarked zeros until a test fills it.
    float* MonoInput(uint32_t k) { return monoStorage_.data() + size_t(k) * (blockSize_ + kHead) + kHead; }
    void SetFilterEnvelopeInput(uint32_t v, const float* channel) { layerInputs_[v] = channel; }
    float* Amplitude(uint32_t slot, uint32_t v) {
        return slot == 0 ? inputs1_.Amplitude(v, blockSize_) : inputs2_.Amplitude(v, blockSize_);
    }

    // Both parts play voice v as constant levels (left = right).
    void StartDcVoice(uint32_t v, float level1, float level2, uint8_t note = 69) {
        for (dsp::Module* p : {static_cast<dsp::Module*>(&part1), static_cast<dsp::Module*>(&part2)})
            p->SetParameter(ToneVoice::kDc, 1.0f);
        part1.GetEngine().GetVoiceCloner().GetClone(v).SetParameter(ToneVoice::kLevel, level1);
        part2.GetEngine().GetVoiceCloner().GetClone(v).SetParameter(ToneVoice::kLevel, level2);
        StartVoice(v, note);
    }
    // As the processor starts a voice: both parts, and the voice's filter and
    // fader reset.
    void StartVoice(uint32_t v, uint8_t note, uint8_t velocity = 100, bool legato = false) {
        part1.StartVoice(v, note, velocity, legato);
        part2.StartVoice(v, note, velocity, legato);
        if (!legato)
            layer.ResetVoiceChain(v);
    }

    dsp::ProcessContext Context(uint32_t frames = 0) {
        dsp::ProcessContext c;
        c.inputs = layerInputs_.data();
        c.numInputs = Processor::Layer::kNumInputs;
        c.outputs = outputs_.data();
        c.numOutputs = 2;
        c.numFrames = frames ? frames : blockSize_;
        return c;
    }
    void Render(const std::vector<uint32_t>& voices, RenderPath path, uint32_t frames = 0) {
        for (float* out : outputs_)
            std::fill(out, out + blockSize_, 7.0f);
        const dsp::ProcessContext c = Context(frames);
        if (path == RenderPath::Single) {
            layer.ProcessBlock(c, voices);
            return;
        }
        layer.UpdateVoices(c, voices);
        for (auto it = voices.rbegin(); it != voices.rend(); ++it)
            layer.ProcessVoice(c, *it);
        layer.MixVoices(c, voices);
        layer.UpdateMeters(c);
        layer.ClearParameterChanges();
    }
    const float* Output(uint32_t ch) const { return outputs_[ch]; }
    void Append(std::vector<float>& out, uint32_t ch) const {
        out.insert(out.end(), outputs_[ch], outputs_[ch] + blockSize_);
    }
    uint32_t BlockSize() const { return blockSize_; }

    Processor::Layer layer;
    Part1 part1;
    Part2 part2;

private:
    uint32_t blockSize_;

public:
    ModulationBufferSource modulations;

private:
    PartInputs<Part1> inputs1_;
    PartInputs<Part2> inputs2_;
    dsp::AlignedFloatVector monoStorage_;
    dsp::AlignedFloatVector outputStorage_;
    std::array<const float*, Processor::Layer::kNumInputs> layerInputs_{};
    std::array<float*, 2> outputs_{};
};

}  // namespace Quillon::test
