/*
 * Mixes two stereo inputs and runs the sum through a delay stage and then a reverb stage, fading
 * between the dry sum and the chain's result as the effects are switched on or off. DoInit lays
 * out the work buffers and wires the delay's output slices to the reverb's inputs.
 * UpdateParameters sets the fade's target, and Process follows it, skipping both stages once the
 * fade has settled at off. Two getters report the parameter values that currently stand behind the
 * numbered delay and reverb destinations.
 */
#include "fx/master/MasterFXBus.h"

#include <algorithm>
#include <vector>

#include "basictools/math/Simd.h"

namespace Quillon::Processor {

namespace {

// Bus inputs handed to each stage's inputs 2 and up: the stage's "OutputGain"
// and "SendLevel" modulation, two unused places, then its selector's inputs.
constexpr uint32_t kDelayOutputGainMod = 4;
constexpr uint32_t kReverbOutputGainMod = 5;
constexpr uint32_t kDelaySendLevelMod = 6;
constexpr uint32_t kReverbSendLevelMod = 7;
constexpr uint32_t kFirstDelaySelectorInput = 8;
// The delay selector takes 25 inputs from bus input 8 on, that is 8 to 32, so the reverb's begin
// at 8 + 25 = 33.
constexpr uint32_t kFirstReverbSelectorInput = 33;
constexpr uint32_t kStageSelectorPlaces = 4;  // stage inputs 4.. take the selector's inputs

// An absent input comes back as null, which Sum reads as silence.
const float* InputOf(const dsp::ProcessContext& c, uint32_t k) noexcept {
    return k < c.numInputs && c.inputs ? c.inputs[k] : nullptr;
}

using Ops = simd::NativeOps;

// a + b over n samples (in groups of 4), a null channel counting as silence.
void Sum(const float* a, const float* b, float* out, uint32_t n) noexcept {
    // Works on whole groups, so n has to be a multiple of 4. The output may be the same buffer as
    // a or b, because each group is loaded before it is stored.
    if (a && b) {
        for (uint32_t i = 0; i + 4 <= n; i += 4)
            Ops::Store(out + i, Ops::Add(Ops::Load(a + i), Ops::Load(b + i)));
    } else if (a || b) {
        const float* x = a ? a : b;
        if (x != out)
            std::copy(x, x + n, out);
    } else {
        std::fill(out, out + n, 0.0f);
    }
}

// out = dry + (out - dry) * f over n samples, in groups of 4.
void CrossFade(const float* dry, const float* f, float* out, uint32_t n) noexcept {
    // For example, dry 0.8, chain 0.4 and f 0.25 give 0.8 + (0.4 - 0.8) * 0.25 = 0.7; f = 0 leaves
    // the dry signal and f = 1 the chain.
    for (uint32_t i = 0; i + 4 <= n; i += 4) {
        const Ops::V d = Ops::Load(dry + i);
        Ops::Store(out + i, Ops::Add(d, Ops::Mul(Ops::Sub(Ops::Load(out + i), d), Ops::Load(f + i))));
    }
}

// Selector ids of the delay types' parameters behind destinations 158..164.
namespace delay {
constexpr uint32_t kDelayTimeMs = 0, kFeedback = 1, kHPFreq = 3, kLPFreq = 4, kMidiSync = 8, kDelayTimeSynced = 10;
// These ids count across the whole selector: the octaver starts at 13, so 56 is its own id 43, and
// the tape echo starts at 60. They have to move along with the layout in MasterDelay.
constexpr uint32_t kOctDelayTimeMs = 48, kOctDelayTimeSynced = 49, kOctFeedback = 50, kOctPitchShift = 51,
                   kOctSpray = 53, kOctHPFreq = 54, kOctLPFreq = 55, kOctMidiSync = 56, kOctDetune = 59;
constexpr uint32_t kTapeInputVolume = 60, kTapeDelayTime = 61, kTapeDelayTimeFine = 62, kTapeIntensity = 63,
                   kTapeDelayTimeType = 65, kTapeDelayTimeSynced = 66;
}  // namespace delay

}  // namespace

MasterFXBus::MasterFXBus(const std::string& name)
    : Base(name, kNumInputs, kNumOutputs, dsp::ModuleParamSet({dsp::ModuleParam("FX_Enable", 2, 0.0f, 1.0f)}),
           std::string("Delay"), std::string("Reverb")) {
    fade_.Reset(0.0f);
}

// A bus id is the stage's first id plus the selector id, so the delay's self-written ids are
// shifted by kDelayFirst before the comparison. The switch adds both WetInternal parameters and
// the reverb's two wet amounts.
bool MasterFXBus::IsEngineDrivenParameter(uint32_t id) noexcept {
    for (const uint32_t selfWritten : MasterDelay::kSelfWrittenIds)
        if (id == kDelayFirst + selfWritten)
            return true;
    switch (id) {
        case kDelayFirst + MasterDelay::kWetInternal:
        case kReverbFirst + MasterReverb::kWetInternal:
        case kReverbFirst + dsp::Reverb::kWet:
        case kReverbFirst + MasterReverb::kConvoFirst + MasterReverb::ConvoWrapper::kDryWetInternal:
            return true;
        default:
            return false;
    }
}

void MasterFXBus::DoInit(uint32_t blockSize, float sampleRate) {
    stride_ = dsp::PaddedBlockSize(blockSize);
    // Has to come before the SliceOf calls below, since assign may move the storage and the input
    // and output arrays keep pointers into it.
    buffers_.assign(stride_ * kNumSlices, 0.0f);
    fade_.SetRate(sampleRate);
    fade_.SetTicks(1);
    fade_.UpdateCoefficients();
    delayInputs_.fill(nullptr);
    reverbInputs_.fill(nullptr);
    delayInputs_[0] = SliceOf(kDryLeft);
    delayInputs_[1] = SliceOf(kDryRight);
    delayOutputs_ = {SliceOf(kDelayLeft), SliceOf(kDelayRight)};
    // The reverb reads what the delay writes, which puts the two stages in series.
    reverbInputs_[0] = SliceOf(kDelayLeft);
    reverbInputs_[1] = SliceOf(kDelayRight);
}

// Asks the parameter itself, because enabled_ only catches up with it in UpdateParameters.
void MasterFXBus::DoReset(bool) {
    // The fade restarts from the end opposite to where it will settle.
    fade_.Reset(GetOwnParameterValue(0) > 0.5f ? 0.0f : 1.0f);
}

bool MasterFXBus::UpdateParameters(const dsp::ProcessContext&) {
    if (IsOwnParameterChanged(0)) {
        enabled_ = GetOwnParameterValue(0) > 0.5f;
        // Switching off arms one reset of both stages. Switching on again before the fade has
        // settled disarms it, so the stages keep their state.
        resetArmed_ = !enabled_;
    }
    fade_.SetTarget(enabled_ ? 1.0f : 0.0f);
    return true;
}

bool MasterFXBus::Process(const dsp::ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (context.numOutputs < kNumOutputs || !context.outputs || !context.outputs[0] || !context.outputs[1])
        return true;
    float* out[2] = {context.outputs[0], context.outputs[1]};
    const float* a[2] = {InputOf(context, 0), InputOf(context, 1)};
    const float* b[2] = {InputOf(context, 2), InputOf(context, 3)};

    // Settled off before this block: the trajectory would be all 0, the chain
    // is skipped; otherwise the check follows the block's trajectory.
    float* f = SliceOf(kFadeTrajectory);
    // Taken before ProcessBlock, which can itself settle the fade. A block in which that happens
    // while the bus is off also goes out as the plain sum.
    const bool settledOff = !enabled_ && fade_.IsSettled();
    if (!settledOff)
        fade_.ProcessBlock(f, n);
    if (settledOff || (!enabled_ && fade_.IsSettled())) {
        for (uint32_t c = 0; c < 2; ++c)
            Sum(a[c], b[c], out[c], n);
        // Runs once per switch-off, after the chain is no longer heard, so that old tails do not
        // return when the effects are enabled again.
        if (resetArmed_) {
            Delay().Reset(false);
            Reverb().Reset(false);
            resetArmed_ = false;
        }
        return true;
    }

    // The dry sum gets its own slices because the final crossfade still needs it after the reverb
    // has written to the outputs.
    float* dry[2] = {SliceOf(kDryLeft), SliceOf(kDryRight)};
    for (uint32_t c = 0; c < 2; ++c)
        Sum(a[c], b[c], dry[c], n);

    // The copy keeps the block's other settings; only the channel arrays and their counts are
    // replaced for each stage.
    dsp::ProcessContext sub = context;
    delayInputs_[2] = InputOf(context, kDelayOutputGainMod);
    delayInputs_[3] = InputOf(context, kDelaySendLevelMod);
    // Stage input 4 takes bus input 8, input 5 takes 9, and so on. This is repeated for each block
    // because the context's pointers can change.
    for (uint32_t k = kStageSelectorPlaces; k < delayInputs_.size(); ++k)
        delayInputs_[k] = InputOf(context, kFirstDelaySelectorInput + k - kStageSelectorPlaces);
    sub.inputs = delayInputs_.data();
    sub.numInputs = uint32_t(delayInputs_.size());
    sub.outputs = delayOutputs_.data();
    sub.numOutputs = 2;
    RunChild<0>(sub);

    reverbInputs_[2] = InputOf(context, kReverbOutputGainMod);
    reverbInputs_[3] = InputOf(context, kReverbSendLevelMod);
    for (uint32_t k = kStageSelectorPlaces; k < reverbInputs_.size(); ++k)
        reverbInputs_[k] = InputOf(context, kFirstReverbSelectorInput + k - kStageSelectorPlaces);
    sub.inputs = reverbInputs_.data();
    sub.numInputs = uint32_t(reverbInputs_.size());
    // The reverb writes straight into the bus outputs, where the crossfade then blends in the dry
    // sum.
    sub.outputs = context.outputs;
    RunChild<1>(sub);

    for (uint32_t c = 0; c < 2; ++c)
        CrossFade(dry[c], f, out[c], n);
    return true;
}

// Follows the running delay, not the selected one, so during a faded type change the values still
// belong to the delay that is fading out. An unknown k gives 0.
float MasterFXBus::GetDelayDestinationValue(uint32_t k) {
    using namespace delay;
    DelayStage& stage = Delay();
    MasterDelay& s = stage.Selector();
    const auto plain = [&s](uint32_t id) { return s.GetParameterValue(id); };
    const uint64_t type = s.GetRunningAlternative();
    constexpr uint64_t kDigital = 0, kOctaver = 1;
    switch (k) {
        case 0:
            return stage.GetOwnParameterValue(DelayStage::kRoutingMode) != 0.0f
                       ? stage.GetParameter(stage.IdOf(DelayStage::kSendLevel))
                       : s.GetParameter(MasterDelay::kWetInternal);
        // The time parameter depends on sync: the octaver with sync on reports id 49, with sync
        // off id 48. The tape echo decides by its own time type.
        case 1:
            if (type == kDigital)
                return s.GetParameter(plain(kMidiSync) != 0.0f ? kDelayTimeSynced : kDelayTimeMs);
            if (type == kOctaver)
                return s.GetParameter(plain(kOctMidiSync) != 0.0f ? kOctDelayTimeSynced : kOctDelayTimeMs);
            return s.GetParameter(plain(kTapeDelayTimeType) != 0.0f ? kTapeDelayTimeSynced : kTapeDelayTime);
        case 2:
            return s.GetParameter(type == kDigital ? kFeedback : type == kOctaver ? kOctFeedback : kTapeIntensity);
        // For the tape echo, destinations 3 and 4 stand for input volume and fine delay time
        // instead of the two filter frequencies.
        case 3:
            return s.GetParameter(type == kDigital ? kHPFreq : type == kOctaver ? kOctHPFreq : kTapeInputVolume);
        case 4:
            return s.GetParameter(type == kDigital ? kLPFreq : type == kOctaver ? kOctLPFreq : kTapeDelayTimeFine);
        // Destinations 5 to 7 exist for the octaver alone and read 0 with the other types.
        case 5:
            return type == kOctaver ? s.GetParameter(kOctPitchShift) : 0.0f;
        case 6:
            return type == kOctaver ? s.GetParameter(kOctSpray) : 0.0f;
        case 7:
            return type == kOctaver ? s.GetParameter(kOctDetune) : 0.0f;
        case 8:
            return stage.GetParameter(stage.IdOf(DelayStage::kOutputGain));
        default:
            return 0.0f;
    }
}

float MasterFXBus::GetReverbDestinationValue(uint32_t k) {
    ReverbStage& stage = Reverb();
    MasterReverb& s = stage.Selector();
    using Convo = MasterReverb::ConvoWrapper;
    // Plate parameters are addressed without an offset, while those of the convolution reverb
    // start at kConvoFirst. Decay is reported for the plate only.
    const bool plate = s.GetRunningAlternative() == MasterReverb::kPlate;
    switch (k) {
        case 0:
            return stage.GetOwnParameterValue(ReverbStage::kRoutingMode) != 0.0f
                       ? stage.GetParameter(stage.IdOf(ReverbStage::kSendLevel))
                       : s.GetParameter(MasterReverb::kWetInternal);
        case 1:
            return s.GetParameter(plate ? dsp::Reverb::kLPBandWith : MasterReverb::kConvoFirst + Convo::kLPFFreq);
        case 2:
            return s.GetParameter(plate ? dsp::Reverb::kHPBandWith : MasterReverb::kConvoFirst + Convo::kHPFFreq);
        case 3:
            return plate ? s.GetParameter(dsp::DattorroCore::kDecay) : 0.0f;
        case 4:
            return stage.GetParameter(stage.IdOf(ReverbStage::kOutputGain));
        default:
            return 0.0f;
    }
}

}  // namespace Quillon::Processor
