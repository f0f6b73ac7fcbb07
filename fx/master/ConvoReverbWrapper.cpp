/*
 * Runs two filters and a convolution reverb as child modules between an input gain and a dry/wet
 * mix. Initialisation lays out one scratch buffer in slices and wires the filters to them through
 * cached pointers, so the low-pass's output slices are the high-pass's inputs. Reset places the
 * four smoothers on their current values, and each parameter update only moves their targets.
 * Processing then renders the ramps, passes the gained signal from slice to slice, lets the reverb
 * write straight into the host's outputs and blends the dry input in last.
 */
#include "fx/master/ConvoReverbWrapper.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Quillon::engine {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr float kHalfPi = 1.5707963f;
constexpr float kDbToLog2 = 0.1660964f;  // 2^(dB * this) = 10^(dB / 20)
// Above 48 kHz an odd integer rate cannot be halved exactly: no reduced rate.
constexpr float kMaxInternalRate = 48000.0f;

using Filter = dsp::MultiModeFilterPresetVesperFilter;
// The preset's filter modes: 0 its low-pass, 4 its high-pass.
constexpr float kLowPassMode = 0.0f;
constexpr float kHighPassMode = 4.0f;

// The order must match Param from kBypass on, because Own() and OwnChanged() index these records
// by p - kBypass. "InputGain", for example, is record 3 because kInputGain is kBypass + 3.
std::vector<dsp::ModuleParam> OwnRecords() {
    std::vector<dsp::ModuleParam> r;
    r.emplace_back("Bypass", 2u, 0.0f, 1.0f);
    r.emplace_back("DryWet_Internal");
    r.emplace_back("Monoize", 2u, 0.0f, 1.0f);
    r.emplace_back("InputGain", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
    r.emplace_back("OutputGain", kLinear, false, -24.0f, 24.0f, 1.0f, 0.5f);
    r.emplace_back("LPFOn", 2u, 0.0f, 1.0f);
    r.emplace_back("HPFOn", 2u, 0.0f, 1.0f);
    r.emplace_back("LPFFreq", kExponential, false, 100.0f, 20000.0f, 6.0f, 0.5f);
    r.emplace_back("HPFFreq", kExponential, false, 30.0f, 10000.0f, 6.0f, 0.5f);
    r.emplace_back("Impulse");
    return r;
}

// 0 dB gives exactly 1; -24 dB gives 2^-3.986, about 0.063, and +24 dB about 15.85.
float DbToGain(float db) noexcept { return std::exp2(kDbToLog2 * db); }

}  // namespace

template <bool kVariant>
ConvoReverbWrapper<kVariant>::ConvoReverbWrapper(const std::string& name)
    : Base(name, kNumInputs, 2, dsp::ModuleParamSet(OwnRecords()), std::string(), std::string("InputLPF"),
           std::string("InputHPF")) {
    using R = dsp::ConvolutionReverb;
    // The reverb delivers only its convolved signal; the mix is done here.
    SetParameter(R::kWet, 1.0f);
    RedefineParameter(R::kStretch, kLinear, false, 0.5f, 2.0f, 1.0f, 0.5f);
    SetParameterPlain(kInputGain, 0.0f);
    SetParameterPlain(kOutputGain, 0.0f);
    SetParameterPlain(kLPFOn, 0.0f);
    SetParameterPlain(kHPFOn, 0.0f);

    // The first argument counts within the own records (53 - 46 = 7), the second is a flat id (10
    // + 13 = 23). The range given next repeats the one in OwnRecords, so a change to either must
    // be made in both.
    LinkParameter(kLPFFreq - kBypass, kLowPassFirst + Filter::kFreq);
    RedefineParameter(kLPFFreq, kExponential, false, 100.0f, 20000.0f, 6.0f, 0.5f);
    SetParameter(kLPFFreq, 1.0f);  // the low-pass fully open
    SetParameterPlain(kLowPassFirst + Filter::kMode, kLowPassMode);
    SetParameterPlain(kLowPassFirst + Filter::kStereo, 1.0f);
    SetParameterPlain(kLowPassFirst + Filter::kGaindB, 0.0f);

    LinkParameter(kHPFFreq - kBypass, kHighPassFirst + Filter::kFreq);
    RedefineParameter(kHPFFreq, kExponential, false, 30.0f, 10000.0f, 6.0f, 0.5f);
    SetParameterPlain(kHighPassFirst + Filter::kMode, kHighPassMode);
    SetParameterPlain(kHighPassFirst + Filter::kStereo, 1.0f);
    SetParameterPlain(kHighPassFirst + Filter::kGaindB, 0.0f);
}

// Block size and rate go to the children unchanged; only the reverb's permission to decimate and
// its rate ceiling are set. The fraction of the rate is dropped before the parity test: 88200 may
// be halved to 44100, 88201 may not, and 44100 passes on the first condition whatever its parity.
template <bool kVariant>
std::pair<uint32_t, float> ConvoReverbWrapper<kVariant>::AdjustChildInit(uint32_t blockSize, float sampleRate) {
    const bool evenRate = std::fmod(std::floor(double(sampleRate)), 2.0) == 0.0;
    Reverb().SetDecimationAllowed(sampleRate <= kMaxInternalRate || evenRate);
    Reverb().SetMaxInternalRate(kMaxInternalRate);
    return {blockSize, sampleRate};
}

template <bool kVariant>
void ConvoReverbWrapper<kVariant>::DoInit(uint32_t blockSize, float sampleRate) {
    sampleRate_ = sampleRate;
    // One slice holds one channel of one block. Process writes numFrames samples per slice without
    // a check, so a block longer than the stride would run into the next slice.
    stride_ = dsp::PaddedBlockSize(std::max<uint32_t>(blockSize, 4));
    // This may move the storage, so the cached slice pointers below have to be taken afterwards.
    // It also zeroes kSilence, which must stay unwritten because it stands in for missing inputs.
    scratch_.assign(stride_ * kNumSlices, 0.0f);
    for (dsp::SmootherLPF* s : {&drySmoother_, &wetSmoother_, &inputGainSmoother_, &outputGainSmoother_}) {
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }
    // Entries beyond the two audio channels stay null, except the frequency modulation input,
    // which Process sets before each run of the filter.
    lowPassInputs_.fill(nullptr);
    lowPassInputs_[0] = SliceOf(kGainedLeft);
    lowPassInputs_[1] = SliceOf(kGainedRight);
    lowPassOutputs_ = {SliceOf(kLowLeft), SliceOf(kLowRight)};
    highPassInputs_.fill(nullptr);
    highPassInputs_[0] = SliceOf(kLowLeft);
    highPassInputs_[1] = SliceOf(kLowRight);
    highPassOutputs_ = {SliceOf(kHighLeft), SliceOf(kHighRight)};

    // The reverb's Init has just built its engine; a second build at this rate
    // and block size follows on its worker and replaces it without a fade.
    // Without a response there is nothing to build (and nothing to wait for).
    const SamplePath path = Reverb().GetImpulseResponsePath();
    if (!path.Empty())
        Reverb().SetImpulseResponse(path.Data(), path.Size(), true, false, sampleRate);
}

// The squares of the two gains sum to 1, which keeps the power of uncorrelated signals constant:
// theta = pi/4 gives about 0.707 for both, theta = 0 gives dry 1 and wet 0.
template <bool kVariant>
void ConvoReverbWrapper<kVariant>::MixTargets(float theta, double& dry, double& wet) const noexcept {
    dry = std::cos(double(theta));
    wet = std::sin(double(theta));
}

// Jumps to the values without a ramp. The gains have to be set here because UpdateParameters
// retargets them only when their parameter changes. The mix starts from the unmodulated parameter;
// modulation enters with the next update.
template <bool kVariant>
void ConvoReverbWrapper<kVariant>::DoReset(bool) {
    const float theta = Own(kBypass) > 0.5f ? 0.0f : Own(kDryWetInternal) * kHalfPi;
    double dry = 1.0, wet = 0.0;
    MixTargets(theta, dry, wet);
    drySmoother_.Reset(float(dry));
    wetSmoother_.Reset(float(wet));
    inputGainSmoother_.Reset(DbToGain(Own(kInputGain)));
    outputGainSmoother_.Reset(DbToGain(Own(kOutputGain)));
}

template <bool kVariant>
bool ConvoReverbWrapper<kVariant>::UpdateParameters(const dsp::ProcessContext& context) {
    float theta = 0.0f;
    if (Own(kBypass) <= 0.5f)
        theta = OwnParam(kDryWetInternal - kBypass).GetModulatedValue(context, kInDryWetMod) * kHalfPi;
    double dry = 1.0, wet = 0.0;
    MixTargets(theta, dry, wet);
    // Set on every update, not just on a parameter change, because the modulation input can move
    // the angle while the parameter stands still.
    drySmoother_.SetTarget(float(dry));
    wetSmoother_.SetTarget(float(wet));
    if (OwnChanged(kInputGain))
        inputGainSmoother_.SetTarget(DbToGain(Own(kInputGain)));
    if (OwnChanged(kOutputGain))
        outputGainSmoother_.SetTarget(DbToGain(Own(kOutputGain)));
    return true;
}

template <bool kVariant>
bool ConvoReverbWrapper<kVariant>::Process(const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    // Output 0 is required, as the reverb renders into it; a missing second output is tolerated
    // further down.
    if (context.numOutputs == 0 || !context.outputs || !context.outputs[0])
        return true;
    const float* silence = SliceOf(kSilence);
    const auto input = [&](uint32_t k) -> const float* {
        return k < context.numInputs && context.inputs && context.inputs[k] ? context.inputs[k] : nullptr;
    };
    const float* in[2] = {input(kInLeft) ? input(kInLeft) : silence, input(kInRight) ? input(kInRight) : silence};
    const uint32_t channels = std::min<uint32_t>(context.numOutputs, 2);
    float* out[2] = {context.outputs[0], channels > 1 && context.outputs[1] ? context.outputs[1] : nullptr};

    // Bypassed and the fade to dry over: a plain copy, no child runs.
    if (Own(kBypass) > 0.5f && drySmoother_.IsSettled() && wetSmoother_.IsSettled()) {
        for (uint32_t c = 0; c < channels; ++c)
            if (out[c] && out[c] != in[c])
                std::copy(in[c], in[c] + n, out[c]);
        return true;
    }
    float* reverbOut[2] = {out[0], out[1] ? out[1] : out[0]};

    // Rendered once into a slice so that both channels get the same gain per sample and the
    // smoother advances n samples, not 2n.
    float* gain = SliceOf(kInputGainRamp);
    inputGainSmoother_.ProcessBlock(gain, n);
    float* gained[2] = {SliceOf(kGainedLeft), SliceOf(kGainedRight)};
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < n; ++i)
            gained[c][i] = gain[i] * in[c][i];

    // Before each filter runs, its right output receives its right input: a
    // filter the host switched to one channel ("Stereo" off) renders channel
    // 0 alone, and the right channel then passes unfiltered. Otherwise the
    // scratch slice kept the last block the filter wrote in stereo, and the
    // reverb's right input played that block again every block.
    dsp::ProcessContext sub = context;
    // The children always get two outputs, even when the host supplies one.
    sub.numOutputs = 2;
    if (Own(kLPFOn) != 0.0f) {
        std::copy(gained[1], gained[1] + n, lowPassOutputs_[1]);
        lowPassInputs_[Filter::kInFreqModulation] = input(kInLowPassMod);
        sub.inputs = lowPassInputs_.data();
        sub.numInputs = Filter::kNumInputs;
        sub.outputs = lowPassOutputs_.data();
        RunChild<1>(sub);
    } else {
        // With the filter off its output slices must still be filled, since the next stage reads
        // them either way.
        for (uint32_t c = 0; c < 2; ++c)
            std::copy(gained[c], gained[c] + n, lowPassOutputs_[c]);
    }
    if (Own(kHPFOn) != 0.0f) {
        std::copy(lowPassOutputs_[1], lowPassOutputs_[1] + n, highPassOutputs_[1]);
        highPassInputs_[Filter::kInFreqModulation] = input(kInHighPassMod);
        sub.inputs = highPassInputs_.data();
        sub.numInputs = Filter::kNumInputs;
        sub.outputs = highPassOutputs_.data();
        RunChild<2>(sub);
    } else {
        for (uint32_t c = 0; c < 2; ++c)
            std::copy(lowPassOutputs_[c], lowPassOutputs_[c] + n, highPassOutputs_[c]);
    }

    // Left 0.8 and right 0.2 become 0.5. The reverb then gets a single input, so the null second
    // entry is not counted.
    if (Own(kMonoize) > 0.5f) {
        float* mono = SliceOf(kMono);
        for (uint32_t i = 0; i < n; ++i)
            mono[i] = (highPassOutputs_[0][i] + highPassOutputs_[1][i]) * 0.5f;
        reverbInputs_ = {mono, nullptr};
        sub.numInputs = 1;
    } else {
        reverbInputs_ = {highPassOutputs_[0], highPassOutputs_[1]};
        sub.numInputs = 2;
    }
    sub.inputs = reverbInputs_.data();
    sub.outputs = reverbOut;
    RunChild<0>(sub);

    float* wet = SliceOf(kWetRamp);
    float* dry = SliceOf(kDryRamp);
    float* outputGain = SliceOf(kOutputGainRamp);
    // These smoothers stand still while the bypass copy is in use, so an output gain changed
    // meanwhile begins its ramp here once processing resumes.
    wetSmoother_.ProcessBlock(wet, n);
    drySmoother_.ProcessBlock(dry, n);
    outputGainSmoother_.ProcessBlock(outputGain, n);
    for (uint32_t c = 0; c < channels; ++c) {
        float* o = out[c];
        if (!o)
            continue;
        const float* x = in[c];
        // o[i] still holds the raw reverb signal at this point. The output gain scales that part
        // alone: with the mix at 0.5 and +6 dB, the reverb is weighted by about 0.707 x 2 = 1.41
        // and the input stays at 0.707.
        for (uint32_t i = 0; i < n; ++i)
            o[i] = wet[i] * o[i] * outputGain[i] + dry[i] * x[i];
    }
    return true;
}

// The member bodies live in this source file and the header declares this instance extern, so
// users of the class link against the code generated here.
template class ConvoReverbWrapper<false>;

}  // namespace Quillon::engine
