// The modulation section's share of a 16-voice patch: per block (48 kHz,
// 48 frames) the section's own update, the matrix, the scheduler hand-over,
// the four amplifier envelopes at audio rate (only the one the patch uses is
// shaped; the other three run idle as in the instrument), both filter
// envelopes per voice, the vibrato and tremolo LFOs and the evaluation of
// their destinations, for 16 held voices. Beside it, a lean reference written
// here that does the same musical work by hand: one linear-segment ADSR per
// voice at audio rate, one filter ADSR value per voice and block, one shared
// sine vibrato and the eight weighted sums of the default routing per voice.
//
// Counters: "per_voice_sample" (time per voice-sample) and
// "rt_budget_percent" (the block's time over its audio time, 1 ms: the share of
// one core the 16 voices take).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "bench/RealTimeBudget.h"
#include "dsp/framework/AlignedVector.h"
#include "modulation/Modulations.h"
#include "synth/PolyBlepKernels.h"
#include "synth/PolyBlepPostFilter.h"
#include "synth/VA3Osc.h"
#include "voice/layer/VCF.h"

namespace {

using Quillon::dsp::DADSR;
using Quillon::dsp::IGenerator;
using Quillon::dsp::LFO;
using Quillon::dsp::ProcessContext;
using Quillon::Processor::ADSREnvelope;
using Quillon::Processor::ModulationMatrix;
using Quillon::Processor::Modulations;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 48;  // the engine's block at 48 kHz
constexpr uint32_t kVoices = 16;
constexpr double kBlockSeconds = double(kBlock) / double(kRate);

void PerVoiceSample(benchmark::State& state) {
    state.counters["per_voice_sample"] = benchmark::Counter(
        double(kVoices * kBlock), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

float TimeKnob(float seconds, float min) { return float(std::pow((seconds - min) / (20.0f - min), 0.25f)); }
uint32_t EnvelopeId(uint32_t e, uint32_t local) {
    return Modulations::kFirstEnvelopeId + e * Modulations::kEnvelopeIds + local;
}

// A virtual-analog patch's modulation: amplifier envelope of "Synth1", per
// voice filter envelopes, vibrato on, velocity on the filter cutoff.
std::unique_ptr<Modulations> MakePatch() {
    auto m = std::make_unique<Modulations>();
    m->Init(kBlock, kRate);
    for (uint32_t e : {uint32_t(Modulations::kSynth1VCAEnv), uint32_t(Modulations::kLayerBFilterEnv)}) {
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kAttack), TimeKnob(0.01f, 0.0f));
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kDecay), TimeKnob(0.3f, 0.001f));
        m->SetParameter(EnvelopeId(e, DADSR::kSustain), 0.6f);
        m->SetParameter(EnvelopeId(e, ADSREnvelope::kRelease), TimeKnob(0.4f, 0.001f));
    }
    m->SetParameter(Modulations::kLayerBVCFPoly, 1.0f);
    m->SetParameter(LFO::kAmp, 0.5f);                                 // vibrato depth
    m->SetParameter(IGenerator::kRateUnSynced, 0.6f);                 // a few Hz
    m->SetMatrixParameter(ModulationMatrix::PairIndex(3, 57), 0.8f);  // velocity to layer B cutoff
    for (uint32_t v = 0; v < kVoices; ++v)
        m->StartVoice(v, uint8_t(48 + v), uint8_t(64 + 3 * v), v + 1, false);
    return m;
}

void BM_ModulationSection16Voices(benchmark::State& state) {
    auto m = MakePatch();
    std::array<uint32_t, kVoices> voices{};
    for (uint32_t v = 0; v < kVoices; ++v)
        voices[v] = v;
    ProcessContext c;
    c.numFrames = kBlock;
    for (int b = 0; b < 200; ++b)  // into the sustain
        m->ProcessVoices(c, voices.data(), kVoices);
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state) {
        m->RefreshCurveTables();
        m->ProcessVoices(c, voices.data(), kVoices);
        benchmark::DoNotOptimize(m->GetEnvelopeBuffer(0, 15)[kBlock - 1]);
        benchmark::ClobberMemory();
    }
    budget.Report(state);
    PerVoiceSample(state);
}
BENCHMARK(BM_ModulationSection16Voices);

// The same work written lean: what a hand-made engine would spend.
class LeanReference {
public:
    LeanReference() {
        for (uint32_t v = 0; v < kVoices; ++v) {
            voice_[v].velocity = float(64 + 3 * v) / 127.0f;
            amp_[v].assign(kBlock, 0.0f);
        }
    }
    void Block() {
        // Shared vibrato, one value per block.
        phase_ += 5.0 * kBlockSeconds;
        phase_ -= std::floor(phase_);
        vibrato_ = 0.2f * float(std::sin(2.0 * std::numbers::pi * phase_));
        const float vibrato = vibrato_;
        for (uint32_t v = 0; v < kVoices; ++v) {
            Voice& s = voice_[v];
            float* out = amp_[v].data();
            for (uint32_t i = 0; i < kBlock; ++i)
                out[i] = s.amp.Tick();
            s.filter.Tick(kBlock);
            // The default routing: vibrato on four fine-pitch destinations,
            // tremolo (off) on four levels, and velocity on the cutoff.
            for (uint32_t d = 0; d < 4; ++d) {
                s.fine[d] = vibrato;
                s.level[d] = -0.0f * vibrato;
            }
            s.cutoff = 0.6f * s.velocity;
        }
        benchmark::DoNotOptimize(amp_[15][kBlock - 1]);
        benchmark::DoNotOptimize(voice_[15].filter.level);
    }
    // What the voices read: this block's amplifier envelope, filter envelope,
    // velocity term on the cutoff and vibrato.
    const float* Amp(uint32_t v) const noexcept { return amp_[v].data(); }
    float FilterLevel(uint32_t v) const noexcept { return voice_[v].filter.level; }
    float Cutoff(uint32_t v) const noexcept { return voice_[v].cutoff; }
    float Vibrato() const noexcept { return vibrato_; }

private:
    // Linear-segment ADSR (attack 10 ms, decay 300 ms, sustain 0.6).
    struct Adsr {
        float level = 0.0f;
        int stage = 0;
        float Tick(uint32_t frames = 1) {
            const float attack = float(frames) / (0.01f * kRate);
            const float decay = float(frames) * 0.4f / (0.3f * kRate);
            if (stage == 0) {
                level += attack;
                if (level >= 1.0f) {
                    level = 1.0f;
                    stage = 1;
                }
            } else if (stage == 1) {
                level -= decay;
                if (level <= 0.6f) {
                    level = 0.6f;
                    stage = 2;
                }
            }
            return level;
        }
    };
    struct Voice {
        Adsr amp, filter;
        float velocity = 0.0f;
        float fine[4] = {};
        float level[4] = {};
        float cutoff = 0.0f;
    };
    std::array<Voice, kVoices> voice_{};
    std::array<Quillon::dsp::AlignedFloatVector, kVoices> amp_;
    double phase_ = 0.0;
    float vibrato_ = 0.0f;
};

void BM_ModulationLeanReference16Voices(benchmark::State& state) {
    LeanReference r;
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state)
        r.Block();
    budget.Report(state);
    PerVoiceSample(state);
}
BENCHMARK(BM_ModulationLeanReference16Voices);

// --- The whole voice ----------------------------------------------------------------
//
// The patch played by 16 voices: the section as above; per voice the
// virtual-analog oscillator with three saws (unison off, its fine tune read
// from the vibrato destination), the voice filter (state-variable model,
// low-pass, 1 kHz, resonance 0.5, moved by the filter envelope and by
// velocity) and the amplifier envelope applied per sample into a stereo sum.
// The processor's parts are still stand-ins, so the voice is composed here
// from the same units the parts will run. Beside it, a lean voice: the lean
// section above, three band-limited saws through the oscillator's post
// filter, a linear state-variable low-pass (one tangent per block) in stereo
// and the same amplifier multiply.

constexpr uint32_t kFirstNote = 48;
constexpr float kSemitones[3] = {0.0f, 7.0f, 12.0f};  // unison, fifth, octave
constexpr uint32_t kFinePitch = Modulations::kSynth1Destinations + 1;
constexpr uint32_t kLayerBCutoff = Modulations::kLayerBDestinations;

float NoteHz(uint32_t note) { return 440.0f * std::exp2((float(note) - 69.0f) / 12.0f); }

class SectionVoices {
public:
    SectionVoices() : m_(MakePatch()) {
        using Quillon::dsp::VA3Osc;
        using Quillon::Processor::VCF;
        using Ids = Quillon::Processor::FilterVariant::Ids;
        for (uint32_t v = 0; v < kVoices; ++v) {
            Voice& s = voice_[v];
            VA3Osc& osc = *s.osc;
            constexpr uint32_t kLinear = 1, kExponential = 4;
            for (uint32_t k = 0; k < 3; ++k) {
                osc.RedefineParameter(VA3Osc::kOsc1Range + k, kLinear, false, -36.0f, 36.0f, 0.0f, 0.0f);
                osc.RedefineParameter(VA3Osc::kOsc1Volume + k, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
                osc.SetParameterPlain(VA3Osc::kOsc1Volume + k, -9.5f);  // three saws summed below 0 dB
                osc.SetParameterPlain(VA3Osc::kOsc1Wave + k, float(VA3Osc::kSawUp));
                osc.SetParameterPlain(VA3Osc::kOsc1Range + k, kSemitones[k]);
            }
            osc.RedefineParameter(VA3Osc::kNoiseGain, kExponential, false, -70.0f, 0.0f, -1.5f, 0.0f);
            osc.SetParameterPlain(VA3Osc::kFreq, NoteHz(kFirstNote + v));
            for (uint32_t id : {VA3Osc::kKeyTrack, VA3Osc::kOsc2Key, VA3Osc::kOsc3Key})
                osc.SetParameter(id, 1.0f);
            osc.SetParameterPlain(VA3Osc::kUnisonVoices, 1.0f);
            osc.Init(kBlock, kRate);

            VCF& filter = *s.filter;
            filter.SetParameterPlain(VCF::kVolume, 0.0f);
            filter.SetParameterPlain(VCF::kEnvelopeAmount, 0.5f);
            filter.SetParameter(VCF::kIsStereo, 1.0f);
            filter.SetParameterPlain(Ids::kModuleType, 0.0f);
            filter.SetParameterPlain(Ids::kCutoff, 1000.0f);
            filter.SetParameterPlain(Ids::kResonance, 0.5f);
            filter.Init(kBlock, kRate);

            for (auto& b : s.buffers)
                b.assign(kBlock, 0.0f);
            s.oscInputs.fill(nullptr);
            s.oscInputs[VA3Osc::kFineTuneInput] = m_->GetVoiceDestinationBuffer(v, kFinePitch);
            s.oscOutputs = {s.buffers[0].data(), s.buffers[1].data(), s.buffers[2].data()};
            s.oscContext.inputs = s.oscInputs.data();
            s.oscContext.numInputs = VA3Osc::kNumInputs;
            s.oscContext.outputs = s.oscOutputs.data();
            s.oscContext.numOutputs = 3;
            s.oscContext.numFrames = kBlock;
            s.filterInputs.fill(nullptr);
            s.filterInputs[0] = s.buffers[0].data();
            s.filterInputs[1] = s.buffers[1].data();
            s.filterInputs[VCF::kEnvelopeInput] = m_->GetEnvelopeBuffer(Modulations::kLayerBFilterEnv, v);
            s.filterInputs[VCF::kCutoffModulationInput] = m_->GetVoiceDestinationBuffer(v, kLayerBCutoff);
            s.filterOutputs = {s.buffers[3].data(), s.buffers[4].data()};
            s.filterContext.inputs = s.filterInputs.data();
            s.filterContext.numInputs = VCF::kNumInputs;
            s.filterContext.outputs = s.filterOutputs.data();
            s.filterContext.numOutputs = 2;
            s.filterContext.numFrames = kBlock;
        }
        for (auto& b : bus_)
            b.assign(kBlock, 0.0f);
        for (uint32_t v = 0; v < kVoices; ++v)
            list_[v] = v;
        section_.numFrames = kBlock;
    }

    void Block() {
        m_->RefreshCurveTables();
        m_->ProcessVoices(section_, list_.data(), kVoices);
        std::fill(bus_[0].begin(), bus_[0].end(), 0.0f);
        std::fill(bus_[1].begin(), bus_[1].end(), 0.0f);
        for (uint32_t v = 0; v < kVoices; ++v) {
            Voice& s = voice_[v];
            s.osc->RunBlock(s.oscContext);
            s.filter->RunBlock(s.filterContext);
            const float* amp = m_->GetEnvelopeBuffer(Modulations::kSynth1VCAEnv, v);
            for (uint32_t ch = 0; ch < 2; ++ch) {
                const float* in = s.filterOutputs[ch];
                float* out = bus_[ch].data();
                for (uint32_t i = 0; i < kBlock; ++i)
                    out[i] += in[i] * amp[i];
            }
        }
        benchmark::DoNotOptimize(bus_[0].data());
        benchmark::DoNotOptimize(bus_[1].data());
        benchmark::ClobberMemory();
    }

    // Peak of the last block's left sum: both sets of voices sound.
    float Peak() const {
        float p = 0.0f;
        for (const float x : bus_[0])
            p = std::max(p, std::abs(x));
        return p;
    }

private:
    struct Voice {
        std::unique_ptr<Quillon::dsp::VA3Osc> osc = std::make_unique<Quillon::dsp::VA3Osc>("VA3Osc", 1);
        std::unique_ptr<Quillon::Processor::VCF> filter = std::make_unique<Quillon::Processor::VCF>();
        std::array<Quillon::dsp::AlignedFloatVector, 5> buffers;
        std::array<const float*, Quillon::dsp::VA3Osc::kNumInputs> oscInputs{};
        std::array<float*, 3> oscOutputs{};
        ProcessContext oscContext;
        std::array<const float*, Quillon::Processor::VCF::kNumInputs> filterInputs{};
        std::array<float*, 2> filterOutputs{};
        ProcessContext filterContext;
    };
    std::unique_ptr<Modulations> m_;
    std::array<Voice, kVoices> voice_;
    std::array<uint32_t, kVoices> list_{};
    std::array<Quillon::dsp::AlignedFloatVector, 2> bus_;
    ProcessContext section_;
};

void BM_Voices16ThreeSawsFilterEnvelopeVibrato(benchmark::State& state) {
    auto voices = std::make_unique<SectionVoices>();
    for (int b = 0; b < 200; ++b)  // into the sustain
        voices->Block();
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state)
        voices->Block();
    budget.Report(state);
    PerVoiceSample(state);
    state.counters["peak"] = voices->Peak();
}
BENCHMARK(BM_Voices16ThreeSawsFilterEnvelopeVibrato);

class LeanVoices {
public:
    LeanVoices() {
        for (uint32_t v = 0; v < kVoices; ++v)
            for (uint32_t k = 0; k < 3; ++k)
                voice_[v].baseIncrement[k] = NoteHz(kFirstNote + v) * std::exp2(kSemitones[k] / 12.0f) / kRate;
        mix_.assign(kBlock, 0.0f);
        for (auto& b : bus_)
            b.assign(kBlock, 0.0f);
    }

    void Block() {
        section_.Block();
        std::fill(bus_[0].begin(), bus_[0].end(), 0.0f);
        std::fill(bus_[1].begin(), bus_[1].end(), 0.0f);
        // Fine tune of the vibrato (its depth in semitones), once per block.
        const float pitch = std::exp2(section_.Vibrato() / 12.0f);
        const auto& h = Quillon::dsp::PolyBlepPostFilter::kCoefficients;
        for (uint32_t v = 0; v < kVoices; ++v) {
            Voice& s = voice_[v];
            std::fill(mix_.begin(), mix_.end(), 0.0f);
            for (uint32_t k = 0; k < 3; ++k) {
                // Band-limited saw: the naive ramp plus the residual of the
                // wrap behind and ahead when within two samples.
                const float increment = s.baseIncrement[k] * pitch;
                const float reciprocal = 1.0f / increment;
                float phase = s.phase[k];
                for (uint32_t i = 0; i < kBlock; ++i) {
                    phase += increment;
                    if (phase >= 1.0f)
                        phase -= 1.0f;
                    float y = 2.0f * phase - 1.0f;
                    const float since = phase * reciprocal;
                    const float until = (1.0f - phase) * reciprocal;
                    if (since < 2.0f)
                        y -= Quillon::dsp::polyblep::PolyBlepResidual(since);
                    if (until < 2.0f)
                        y += Quillon::dsp::polyblep::PolyBlepResidual(until);
                    s.window[k][8 + i] = y;
                }
                s.phase[k] = phase;
                // The 9-tap post filter, symmetric taps paired.
                const float* w = s.window[k].data() + 8;
                for (uint32_t i = 0; i < kBlock; ++i) {
                    const float* p = w + i;
                    mix_[i] += kSawLevel * (h[4] * p[-4] + h[0] * (p[0] + p[-8]) + h[1] * (p[-1] + p[-7]) +
                                            h[2] * (p[-2] + p[-6]) + h[3] * (p[-3] + p[-5]));
                }
                std::copy_n(s.window[k].data() + kBlock, 8, s.window[k].data());
            }
            // Linear state-variable low-pass (trapezoidal integrators): cutoff
            // from the filter envelope and velocity, resonance 0.5.
            const float octaves = 4.0f * std::clamp(0.5f * section_.FilterLevel(v) + section_.Cutoff(v), -1.0f, 1.0f);
            const float hz = std::min(1000.0f * std::exp2(octaves), 0.45f * kRate);
            const float g = std::tan(std::numbers::pi_v<float> * hz / kRate);
            constexpr float k = 1.0f;  // damping at resonance 0.5
            const float a1 = 1.0f / (1.0f + g * (g + k));
            const float a2 = g * a1;
            const float a3 = g * a2;
            const float* amp = section_.Amp(v);
            for (uint32_t ch = 0; ch < 2; ++ch) {
                float ic1 = s.state[ch][0], ic2 = s.state[ch][1];
                float* out = bus_[ch].data();
                for (uint32_t i = 0; i < kBlock; ++i) {
                    const float v3 = mix_[i] - ic2;
                    const float v1 = a1 * ic1 + a2 * v3;
                    const float v2 = ic2 + a2 * ic1 + a3 * v3;
                    ic1 = 2.0f * v1 - ic1;
                    ic2 = 2.0f * v2 - ic2;
                    out[i] += v2 * amp[i];
                }
                s.state[ch][0] = ic1;
                s.state[ch][1] = ic2;
            }
        }
        benchmark::DoNotOptimize(bus_[0].data());
        benchmark::DoNotOptimize(bus_[1].data());
        benchmark::ClobberMemory();
    }

    // Peak of the last block's left sum: both sets of voices sound.
    float Peak() const {
        float p = 0.0f;
        for (const float x : bus_[0])
            p = std::max(p, std::abs(x));
        return p;
    }

private:
    static constexpr float kSawLevel = 0.335f;  // -9.5 dB
    struct Voice {
        float baseIncrement[3] = {};
        float phase[3] = {};
        std::array<std::array<float, 8 + kBlock>, 3> window{};
        float state[2][2] = {};
    };
    LeanReference section_;
    std::array<Voice, kVoices> voice_{};
    Quillon::dsp::AlignedFloatVector mix_;
    std::array<Quillon::dsp::AlignedFloatVector, 2> bus_;
};

void BM_Voices16LeanReference(benchmark::State& state) {
    auto voices = std::make_unique<LeanVoices>();
    for (int b = 0; b < 200; ++b)
        voices->Block();
    Quillon::bench::RealTimeBudget budget(kBlockSeconds);
    for (auto _ : state)
        voices->Block();
    budget.Report(state);
    PerVoiceSample(state);
    state.counters["peak"] = voices->Peak();
}
BENCHMARK(BM_Voices16LeanReference);

}  // namespace
