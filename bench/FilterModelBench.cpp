// Cost of the voice filter's models: ns per voice-sample (one stereo frame of
// one voice) at 48 kHz with the engine's 48-frame block, reported as the
// "per_sample" counter. Each model runs in stereo as the voice filter installs
// it, its frequency modulated by an envelope that moves every block (so
// per-block coefficient work is included). BM_VoiceFilter adds the voice
// filter around the model (envelope term, translation, output gain).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "fx/modulation-delay-filter/CombFilter.h"
#include "fx/modulation-delay-filter/FormantFilter.h"
#include "fx/modulation-delay-filter/PhaserFilter.h"
#include "fx/modulation-delay-filter/SemMultiModeFilter.h"
#include "fx/modulation-delay-filter/SurgeonFilter.h"
#include "voice/MultiModeFilterPresets.h"
#include "voice/layer/VCF.h"

namespace {

using namespace Quillon;
using Ids = Processor::FilterVariant::Ids;

// Times filter models one block at a time, first on their own and then inside the whole voice
// filter. A benchmark sets up its model, builds a BenchContext with the input count and the
// modulated inputs it wants, and hands both to Run. Run initialises the model, then for each block
// moves the envelope and processes the audio. The context owns the sample buffers, and the model
// reads them through the pointers stored in it, so changes made by Step show up without further
// wiring.
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr float kRate = 48000.0f;
constexpr uint32_t kHeader = 4;  // floats before each input; the last is the modulation marker

benchmark::Counter PerSample(double samplesPerIteration) {
    return benchmark::Counter(samplesPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A block context with audio on inputs 0 and 1, a marked envelope on the
// given inputs and an audio-rate source on the others listed.
class BenchContext {
public:
    // numInputs has to be at least 2 and greater than each listed index, as the indices are not
    // checked. Apart from the audio pair, inputs in neither list keep a null pointer.
    BenchContext(uint32_t numInputs, std::vector<uint32_t> envelopeInputs, std::vector<uint32_t> sourceInputs)
        : storage_(numInputs), inputs_(numInputs, nullptr), envelope_(std::move(envelopeInputs)) {
        // The buffers get their full size before any pointer into them is taken, because a later
        // resize could move the data.
        for (auto& s : storage_)
            s.assign(kHeader + kBlock, 0.0f);
        for (uint32_t ch : {0u, 1u}) {
            // The second channel is shifted by 1 radian, so the two sides carry different samples.
            for (uint32_t i = 0; i < kBlock; ++i)
                storage_[ch][kHeader + i] = 0.5f * std::sin(0.07f * float(i) + float(ch));
            inputs_[ch] = storage_[ch].data() + kHeader;
        }
        for (uint32_t ch : envelope_) {
            // The marker sits in the last header float, just ahead of the first sample, so it is
            // found at index -1 from the input pointer. The audio inputs keep 0 there.
            storage_[ch][kHeader - 1] = 1.23456f;
            inputs_[ch] = storage_[ch].data() + kHeader;
        }
        for (uint32_t ch : sourceInputs) {
            storage_[ch][kHeader - 1] = 1.23456f;
            for (uint32_t i = 0; i < kBlock; ++i)
                storage_[ch][kHeader + i] = 0.3f * std::sin(0.01f * float(i));
            inputs_[ch] = storage_[ch].data() + kHeader;
        }
        for (auto& o : out_)
            o.assign(kBlock, 0.0f);
        outputs_[0] = out_[0].data();
        outputs_[1] = out_[1].data();
        // The context points into this object, so a BenchContext must stay where it was built: the
        // context in a copy would still refer to the old outputs_ array.
        context.inputs = inputs_.data();
        context.numInputs = numInputs;
        context.outputs = outputs_;
        context.numOutputs = 2;
        context.numFrames = kBlock;
    }
    // Moves the envelope: a slow triangle, one step per block.
    void Step() {
        // The phase climbs by 0.01 per block and restarts once it reaches 1, so a cycle takes
        // about 100 blocks. The envelope peaks at 0.3 * 0.5 = 0.15 halfway and is constant within
        // a block.
        phase_ = phase_ >= 1.0f ? 0.0f : phase_ + 0.01f;
        const float e = 0.3f * (phase_ < 0.5f ? phase_ : 1.0f - phase_);
        for (uint32_t ch : envelope_)
            std::fill_n(storage_[ch].data() + kHeader, kBlock, e);
    }
    float* Output() { return out_[0].data(); }

    dsp::ProcessContext context;

private:
    std::vector<dsp::AlignedFloatVector> storage_;
    std::vector<const float*> inputs_;
    std::vector<uint32_t> envelope_;
    dsp::AlignedFloatVector out_[2];
    float* outputs_[2] = {nullptr, nullptr};
    float phase_ = 0.0f;
};

void Run(benchmark::State& state, dsp::Module& m, BenchContext& c) {
    // Parameters and redefined ranges are in place by now. No block runs ahead of the timing, so
    // the first one counts in the figure.
    m.Init(kBlock, kRate);
    for (auto _ : state) {
        c.Step();
        m.RunBlock(c.context);
        benchmark::DoNotOptimize(c.Output());
        benchmark::ClobberMemory();
    }
    state.counters["per_sample"] = PerSample(kBlock);
}

void BM_SemMultiModeFilter(benchmark::State& state) {
    const bool fm = state.range(0) != 0;
    dsp::SemMultiModeFilter m("SemMultiModeFilter");
    // The range is redefined before the value is set, so that 1000 is placed within 20..20000.
    m.RedefineParameter(dsp::SemMultiModeFilter::kCutoff, 4, false, 20.0f, 20000.0f, 7.1f, 0.5f);
    m.SetParameterPlain(dsp::SemMultiModeFilter::kCutoff, 1000.0f);
    m.SetParameterPlain(dsp::SemMultiModeFilter::kResonance, 0.5f);
    m.SetParameterPlain(dsp::SemMultiModeFilter::kFMAmount, fm ? 0.2f : 0.0f);
    // Input 6 carries a signal only in the run with a non-zero FM amount; in the other it stays
    // null, so the gap between the two is the cost of the modulation.
    BenchContext c(7, {2}, fm ? std::vector<uint32_t>{6} : std::vector<uint32_t>{});
    Run(state, m, c);
}
BENCHMARK(BM_SemMultiModeFilter)->ArgName("audioRateFM")->Arg(0)->Arg(1);

void BM_MultiModeBiquad(benchmark::State& state) {
    dsp::MultiModeFilterPresetVesperFilter m("MultiModeBiquad");
    m.SetParameterPlain(dsp::MultiModeFilterPresetVesperFilter::kMode, 2.0f);  // low-pass 24 dB/oct
    m.SetParameterPlain(dsp::MultiModeFilterPresetVesperFilter::kFreq, 1000.0f);
    m.SetParameterPlain(dsp::MultiModeFilterPresetVesperFilter::kStereo, 1.0f);
    BenchContext c(7, {2}, {});
    Run(state, m, c);
}
BENCHMARK(BM_MultiModeBiquad);

void BM_SurgeonFilter(benchmark::State& state) {
    dsp::SurgeonFilter m("SurgeonFilter");
    m.RedefineParameter(dsp::SurgeonFilter::kFreq, 4, false, 20.0f, 20000.0f, 7.1f, 0.5f);
    // Both width ranges are set whichever mode runs, so the four modes share one setup.
    m.RedefineParameter(dsp::SurgeonFilter::kWidth, 1, false, 5.0f, 50.0f, 0.0f, 0.5f);
    m.RedefineParameter(dsp::SurgeonFilter::kWidthBP, 1, false, 70.0f, 200.0f, 0.0f, 0.5f);
    m.SetParameterPlain(dsp::SurgeonFilter::kFreq, 1000.0f);
    m.SetParameterPlain(dsp::SurgeonFilter::kMode, float(state.range(0)));
    m.SetParameter(dsp::SurgeonFilter::kStereo, 1.0f);
    BenchContext c(6, {2}, {});
    Run(state, m, c);
}
BENCHMARK(BM_SurgeonFilter)->ArgName("mode")->DenseRange(0, 3);

void BM_CombFilter(benchmark::State& state) {
    dsp::CombFilter m("CombFilter");
    m.RedefineParameter(dsp::CombFilter::kKbdAmount, 1, false, 0.0f, 0.5f, 0.0f, 0.5f);
    // The argument is the plain index of the type. The five types get the same frequency, gain and
    // all-pass setting, so the figures differ by type alone.
    m.SetParameterPlain(dsp::CombFilter::kFilterType, float(state.range(0)));
    m.SetParameterPlain(dsp::CombFilter::kFreq, 220.0f);
    m.SetParameterPlain(dsp::CombFilter::kGain, 0.8f);
    m.SetParameterPlain(dsp::CombFilter::kAllPassFreq, 0.3f);
    m.SetParameter(dsp::CombFilter::kStereo, 1.0f);
    BenchContext c(9, {2}, {});
    Run(state, m, c);
}
BENCHMARK(BM_CombFilter)->ArgName("type")->DenseRange(0, 4);

void BM_PhaserFilter(benchmark::State& state) {
    dsp::PhaserFilter m;
    // Apart from stereo, the model runs with the parameters it was constructed with.
    m.SetParameter(dsp::PhaserFilter::kStereo, 1.0f);
    BenchContext c(6, {2}, {});
    Run(state, m, c);
}
BENCHMARK(BM_PhaserFilter);

void BM_FormantFilter(benchmark::State& state) {
    dsp::FormantFilter m("FormantFilter");
    // A range of 0.25 to 4 reaches a factor of 4 either side of 1, so the 1.0 set below for shift
    // and Q lies in the middle as a ratio.
    m.RedefineParameter(dsp::FormantFilter::kFreqShift, 12, false, 0.25f, 4.0f, 4.0f, 0.5f);
    m.RedefineParameter(dsp::FormantFilter::kQ, 12, false, 0.25f, 4.0f, 4.0f, 0.5f);
    m.RedefineParameter(dsp::FormantFilter::kBlend, 4, false, -120.0f, 0.0f, -6.0f, 0.5f);
    m.SetParameterPlain(dsp::FormantFilter::kFreqShift, 1.0f);
    m.SetParameterPlain(dsp::FormantFilter::kQ, 1.0f);
    m.SetParameterPlain(dsp::FormantFilter::kStereo, 1.0f);
    BenchContext c(6, {2}, {});
    Run(state, m, c);
}
BENCHMARK(BM_FormantFilter);

// The whole voice filter with model "ModuleType" = arg, envelope amount 0.5.
void BM_VoiceFilter(benchmark::State& state) {
    Processor::VCF m;
    m.SetParameterPlain(Processor::VCF::kVolume, -6.0f);
    m.SetParameterPlain(Processor::VCF::kEnvelopeAmount, 0.5f);
    m.SetParameter(Processor::VCF::kIsStereo, 1.0f);
    m.SetParameterPlain(Ids::kCutoff, 1000.0f);
    m.SetParameterPlain(Ids::kResonance, 0.5f);
    // The comb and formant controls are set in each run, whichever model is chosen. These values
    // and the cutoff repeat those of the separate benchmarks above, so the figures can be set side
    // by side.
    m.SetParameterPlain(Ids::kCombFreqInternal, 220.0f);
    m.SetParameterPlain(Ids::kFormantFreqShiftInternal, 1.0f);
    m.SetParameterPlain(Ids::kModuleType, float(state.range(0)));
    // The moving envelope goes to the voice filter's own envelope input, where the amount of 0.5
    // set above applies to it.
    BenchContext c(Processor::VCF::kNumInputs, {Processor::VCF::kEnvelopeInput}, {});
    Run(state, m, c);
}
BENCHMARK(BM_VoiceFilter)->ArgName("model")->DenseRange(0, 5);

}  // namespace
