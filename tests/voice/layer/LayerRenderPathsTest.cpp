// The layer's two render paths give the same samples, bit for bit, with 1, 2,
// 5 (the voice filters' lane groups padded) and 16 sounding voices while
// routings, the insert fade, volumes, pans, a part's bypass, a kill and a
// legato start all change; and the shared unit harness over the layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/UnitHarness.h"
#include "tests/voice/layer/LayerRig.h"

namespace {

using namespace Quillon;
using namespace Quillon::test;
using Processor::Layer;
using Processor::PanMixer;

// One step of the scenario, applied to a rig before block `block`.
template <class Rig>
void Scenario(Rig& rig, uint32_t block, uint32_t voices) {
    Layer& layer = rig.layer;
    switch (block) {
    case 0:
        // The voices play until the voice fader kills them.
        rig.part1.SetVoiceFinishedTest([](uint32_t) { return false; });
        rig.part2.SetVoiceFinishedTest([](uint32_t) { return false; });
        rig.part1.SetParameter(ToneVoice::kStereo, 1.0f);
        rig.part1.SetParameter(TonePart::kVeloModAmount, 0.6f);
        layer.GetVoiceFilters().SetParameterPlain(Filter::kVolume, -3.0f);
        for (uint32_t k = 0; k < voices; ++k)
            rig.StartVoice(k * 16 / voices, uint8_t(45 + 3 * k), uint8_t(60 + 4 * k));
        break;
    case 6: layer.SetParameter(Layer::kFilterOn1, 1.0f); break;
    case 12: layer.SetParameter(Layer::kFilterOn2, 1.0f); break;
    case 18: layer.SetParameter(Layer::kFilterOn1, 0.0f); break;
    case 24: layer.SetParameter(Layer::kFxEnable, 1.0f); break;
    case 28: layer.SetParameter(Layer::kVolume, 0.6f); break;
    case 31: layer.SetParameter(Layer::kPart2Volume, 0.3f); break;
    case 34: rig.part2.SetParameterPlain(TonePart::kBypassInternal, 1.0f); break;
    case 40: layer.SetParameter(Layer::kFxEnable, 0.0f); break;
    case 44: rig.part2.SetParameterPlain(TonePart::kBypassInternal, 0.0f); break;
    case 50: layer.GetPanMixers().SetParameter(PanMixer::kPart2Pan, 0.9f); break;
    case 55: layer.FadeOutVoice(0); break;
    case 60: rig.StartVoice((voices - 1) * 16 / voices, 80, 110, true); break;
    case 66: layer.SetParameterPlain(Layer::kMorphMode, 2.0f); break;
    default: break;
    }
    // Per-voice pan modulation that moves every block.
    for (uint32_t v = 0; v < 16; ++v)
        ModulationBufferSource::Modulate(rig.modulations.GetVoiceDestinationBuffer(v, 53),
                                         0.2f * std::sin(0.3f * float(block + v)), rig.BlockSize());
}

class LayerRenderPaths : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LayerRenderPaths, SingleAndJobRenderingAreBitIdentical) {
    const uint32_t voiceCount = GetParam();
    LayerRig<TonePart, PlayerPart> single;
    LayerRig<TonePart, PlayerPart> jobs;
    std::vector<float> a;
    std::vector<float> b;
    for (uint32_t block = 0; block < 80; ++block) {
        Scenario(single, block, voiceCount);
        Scenario(jobs, block, voiceCount);
        Layer::VoiceList all;
        for (uint32_t k = 0; k < voiceCount; ++k)
            all.Insert(k * 16 / voiceCount);
        Layer::VoiceList voicesA;
        Layer::VoiceList voicesB;
        single.layer.CollectActiveVoices(all, voicesA);
        jobs.layer.CollectActiveVoices(all, voicesB);
        ASSERT_EQ(voicesA.Size(), voicesB.Size());
        single.Render(std::vector<uint32_t>(voicesA.begin(), voicesA.end()), RenderPath::Single);
        jobs.Render(std::vector<uint32_t>(voicesB.begin(), voicesB.end()), RenderPath::Jobs);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            single.Append(a, ch);
            jobs.Append(b, ch);
        }
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
    double energy = 0.0;
    for (const float x : a)
        energy += double(x) * x;
    EXPECT_GT(energy / double(a.size()), 1e-3) << "the comparison is over sound";
}

INSTANTIATE_TEST_SUITE_P(Voices, LayerRenderPaths, ::testing::Values(1u, 2u, 5u, 16u));

// The layer with its two parts as one unit for the shared harness: three
// voices, both parts sounding, rendered by ProcessBlock.
class LayerUnit final : public dsp::Module {
public:
    static constexpr uint32_t kMaxBlock = 384;

    LayerUnit()
        : Module("", Layer::kNumInputs, Layer::kNumOutputs), layer("LayerA", 0), part1("Synth1"), part2("Synth2"),
          modulations(kMaxBlock), inputs1(kMaxBlock), inputs2(kMaxBlock) {
        layer.SetModulationMatrix(&modulations);
        layer.GetPartSlots()[0] = {&part1, inputs1.table.data(), TonePart::kNumInputs};
        layer.GetPartSlots()[1] = {&part2, inputs2.table.data(), TonePart::kNumInputs};
        for (TonePart* p : {&part1, &part2}) {
            p->SetParameterPlain(TonePart::kVolume, 0.0f);
            p->SetParameter(ToneVoice::kStereo, 1.0f);
        }
    }

    void Init(uint32_t blockSize, float sampleRate) override {
        part1.Init(blockSize, sampleRate);
        part2.Init(blockSize, sampleRate);
        layer.Init(blockSize, sampleRate);
    }
    void Reset(bool hard) override {
        part1.Reset(hard);
        part2.Reset(hard);
        layer.Reset(hard);
    }
    bool SetParameter(uint32_t id, float v) override { return layer.SetParameter(id, v); }
    float GetParameter(uint32_t id) override { return layer.GetParameter(id); }
    void GetParameterName(uint32_t id, dsp::ParameterNameSink& out) override { layer.GetParameterName(id, out); }
    uint32_t GetNumParameters() const override { return layer.GetNumParameters(); }
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    bool Process(const dsp::ProcessContext&) override { return true; }

    Layer layer;
    TonePart part1;
    TonePart part2;
    ModulationBufferSource modulations;
    PartInputs<TonePart> inputs1;
    PartInputs<TonePart> inputs2;
};

struct LayerHarness {
    using Unit = LayerUnit;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(); }
    static std::vector<HarnessSetting> Settings() {
        return {{Layer::kPart1Volume, 1.0f},
                {Layer::kPart2Volume, 0.7f},
                {uint32_t(Layer::kFirstPanMixerId) + PanMixer::kPart1Pan, 0.3f},
                {uint32_t(Layer::kFirstPanMixerId) + PanMixer::kPart2Pan, 0.6f}};
    }
    static constexpr uint32_t kAudioInputs = 0;
    // The mono modulation inputs are present and marked (0 unless the
    // extremes test fills them); the filter envelopes are absent.
    static bool FillInput(InputBlock& b) {
        if (b.channel < Layer::kVolumeInput)
            return false;
        *b.marker = 1.23456f;
        std::fill(b.data, b.data + b.frames, 0.0f);
        return true;
    }
    static void Start(Unit& unit) {
        for (const uint32_t v : {0u, 5u, 11u}) {
            unit.part1.StartVoice(v, uint8_t(50 + v), 100, false);
            unit.part2.StartVoice(v, uint8_t(62 + v), 90, false);
            unit.layer.ResetVoiceChain(v);
        }
    }
    static bool RunBlock(Unit& unit, const dsp::ProcessContext& c) {
        static const uint32_t voices[] = {0, 5, 11};
        return unit.layer.ProcessBlock(c, voices);
    }
    // The layer's smoothed controls. (The filter switches reroute at once by
    // design; the voice filter's own fades are its business.)
    static std::vector<HarnessJump> Jumps() {
        dsp::ModuleParam volume("Volume", 4, false, -70.0f, 12.0f, -2.0f, 0.0f);
        return {{Layer::kFxEnable, 0.0f, 1.0f},
                {Layer::kVolume, volume.PlainToNormalized(0.0f), 0.0f},
                {Layer::kPart1Volume, 1.0f, 0.0f}};
    }
    // Six sines of up to 0.35 each near 250 Hz move by about 0.12 per sample
    // at 44.1 kHz on their own; a click would add the signal's full level.
    static constexpr float kMaxJumpStep = 0.25f;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Layer, UnitHarness, ::testing::Types<LayerHarness>);

}  // namespace
