/*
 * Builds the oscillator's parameter list and shared lookup tables, sizes its buffers, and once per
 * block turns parameters and modulation inputs into smoothed values, partial ranges and dirty
 * flags. DoInit derives everything that depends on the sample rate and block length, and DoReset
 * clears the running state and plants impossible previous values so that the next comparisons
 * count as changes. UpdateParameters then settles the effect selection first, the limit next and
 * the partial count after that, because each later step reads the earlier ones. A changed limit
 * forces nearly every law to be redone. Dirty flags are only raised here, so a request stays
 * standing until the stage that does the work takes it.
 */
#include "synth/extra/HarmonicOsc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "synth/extra/HarmonicForms.h"
#include "synth/extra/HarmonicOscMath.h"
#include "synth/extra/HarmonicOscPartials.h"

namespace Quillon::dsp {

using namespace harmonic;

namespace {

// Shape codes passed as the second argument of ModuleParam; the stepped records pass their step
// count in that place instead.
constexpr uint32_t kLinear = 1;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kBipolarExponential = 5;
constexpr float kSecond = 0.5f;  // second shape value of every mapped record

ModuleParam Linear(const char* name, float min, float max) {
    return ModuleParam(name, kLinear, false, min, max, 1.0f, kSecond);
}
ModuleParam Exponential(const char* name, float min, float max, float curve) {
    return ModuleParam(name, kExponential, false, min, max, curve, kSecond);
}
// Plain values run from start in steps of 1, so a count of 512 with start 1 covers 1 to 512.
ModuleParam Stepped(const char* name, uint32_t count, float start = 0.0f) {
    return ModuleParam(name, count, start, 1.0f);
}
ModuleParam Switch(const char* name) { return Stepped(name, 2); }

// The order must match the Param enum exactly, because values are looked up as params[id].
// Inserting or moving a record here without the same edit in the enum shifts every later
// parameter.
std::vector<ModuleParam> HarmonicParams() {
    constexpr float kPartials = 512.0f;
    constexpr float kPartialWindow = 1024.0f;
    constexpr float kPartialCurve = 8.0f;
    constexpr float kGainDb = 60.0f;
    constexpr float kGainCurve = 5.0f;
    constexpr float kVolumeFloorDb = -70.0f;
    constexpr float kVolumeCurve = -1.5f;
    std::vector<ModuleParam> p;
    p.reserve(HarmonicOsc::kNumParams);
    p.push_back(Exponential("HarmNb", 1.0f, kPartials, kPartialCurve));
    p.push_back(Stepped("Limit", 7));
    p.push_back(Switch("AmpSmoother"));
    p.push_back(Linear("Tilt", -1.0f, 1.0f));
    p.push_back(Exponential("TiltOffset", 1.0f, kPartials, kPartialCurve));
    p.push_back(Linear("OddEven", -1.0f, 1.0f));
    p.push_back(Linear("FormSection", -1.0f, 1.0f));
    p.push_back(Linear("FormDepth", 0.0f, 2.0f));
    p.push_back(Linear("FormAB", -1.0f, 1.0f));
    p.push_back(Stepped("FormA", 12));
    p.push_back(Stepped("FormB", 12));
    p.push_back(Switch("HiPassOn"));
    p.push_back(Switch("LoPassOn"));
    p.push_back(Linear("Ratio", -1.0f, 5.0f));
    p.push_back(Linear("FM", 0.0f, 1.0f));
    p.push_back(Stepped("SelEffect", 3));
    // Cluster select counts partials from 1; UpdateEffectControls subtracts 1 to get the
    // zero-based index used by the arrays.
    p.push_back(Stepped("ClusterSelect", 512, 1.0f));
    p.push_back(Stepped("ClusterWindow", 512, 1.0f));
    p.push_back(Linear("ClusterSize", 1.0f, 20.0f));
    p.push_back(Exponential("ClusterDW", 0.0f, 100.0f, -5.0f));
    p.push_back(Exponential("PartialSelect", 1.0f, kPartials, kPartialCurve));
    p.push_back(Exponential("PartialWindow", 1.0f, kPartialWindow, kPartialCurve));
    p.push_back(Linear("ParSeFM", -1.0f, 1.0f));
    p.push_back(ModuleParam("ParSeGain", kBipolarExponential, false, -kGainDb, kGainDb, kGainCurve, kSecond));
    p.push_back(Exponential("ShepSelect", 1.0f, kPartials, kPartialCurve));
    p.push_back(Exponential("ShepWindow", 1.0f, kPartialWindow, kPartialCurve));
    p.push_back(Linear("ShepPhi", 0.0f, 1.0f));
    p.push_back(ModuleParam("ShepGain", kBipolarExponential, false, -kGainDb, kGainDb, kGainCurve, kSecond));
    p.push_back(Stepped("SelStereo", 3));
    p.push_back(Linear("StereoOdd", -1.0f, 1.0f));
    p.push_back(Linear("StereoEven", -1.0f, 1.0f));
    p.push_back(Linear("StereoRndDepth", 0.0f, 1.0f));
    p.push_back(Linear("StereoRndRate", 0.0f, 1.0f));
    p.push_back(Linear("StereoPerDepth", 0.0f, 1.0f));
    p.push_back(Linear("StereoPeriods", 0.0f, 1.0f));
    p.push_back(Exponential("Volume", kVolumeFloorDb, 0.0f, kVolumeCurve));
    p.push_back(Exponential("ModOscVolume", kVolumeFloorDb, 0.0f, kVolumeCurve));
    p.push_back(Stepped("ModOscWf", 10));
    p.push_back(Stepped("ModOscTuningMode", 4));
    // Holds a normalised position, not semitones: it is copied unchanged into the modulation
    // oscillator's 73-step semitone record.
    p.push_back(Linear("ModOscCoarse", 0.0f, 1.0f));
    p.push_back(Exponential("ModOscFreq", 20.0f, 20000.0f, 4.8554702f));
    p.push_back(Linear("ModOscFine", -1.0f, 1.0f));
    p.push_back(Stepped("ModOscRatio", kModOscRatioCount));
    p.push_back(Linear("Freq", 0.01f, 40000.0f));
    p.push_back(Linear("Coarse", -60.0f, 60.0f));
    p.push_back(Linear("Fine", -1.0f, 1.0f));
    p.push_back(Switch("Quantize"));
    p.push_back(Stepped("Scale", 4096));
    p.push_back(Switch("KeyTrack"));
    // A neutral factor of 1 sits in the middle of the range; it multiplies the base frequency, so
    // 0 would give 0 Hz.
    p.push_back(Linear("MasterTuneFactor", 0.0f, 2.0f).WithDefaultPlain(1.0f));
    p.push_back(Switch("CrossModConnected"));
    p.push_back(Stepped("ModType", 2));
    p.push_back(Switch("RandPhaseOn"));
    p.push_back(Switch("EnableEffect").WithDefaultNormalized(1.0f));
    p.push_back(Switch("ConfModOscOutOn"));
    return p;
}

// Indexed by the plain value of "Limit"; step 3, for example, allows 64 partials. Every entry is a
// multiple of four, which suits loops over groups of four.
constexpr uint32_t kLimitTable[7] = {8, 16, 32, 64, 128, 256, 512};
constexpr float kPmScale = 327680.0f;            // 5 cycles of 65536 table units
constexpr float kVolumeOffsetLog2 = 1.4948677f;  // 9 dB below the "Volume" gain
// 73 steps from -36 in steps of 1 end at +36, so the middle step, number 36, lies at 36 / 72 =
// 0.5.
constexpr float kModOscCoarseCentre = 0.5f;      // "Semitone" 0 of the 73-step record
// A fixed seed gives the same cluster phase spread in every instance and after every DoInit.
constexpr uint32_t kClusterSeed = 123456789u;

// A NaN fails both comparisons and comes back unchanged, which is why Clamp01 tests for it first
// and returns 0.
float Clamp(float v, float lo, float hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }
float Clamp01(float v) noexcept { return std::isnan(v) ? 0.0f : Clamp(v, 0.0f, 1.0f); }

}  // namespace

namespace harmonic {

// Built on the first call and shared by all instances; the constructor makes that call so the
// audio thread finds the table ready.
const float* SineTable() noexcept {
    static const std::vector<float> table = [] {
        std::vector<float> t(kSineSize + 1);
        for (uint32_t i = 0; i <= kSineSize; ++i)
            t[i] = float(std::sin(2.0 * std::numbers::pi * double(i) / double(kSineSize)));
        // The extra point repeats the first one exactly, so an interpolating reader can fetch i +
        // 1 at the last index without wrapping. The computed sine of a full turn would be slightly
        // off zero.
        t[kSineSize] = t[0];
        return t;
    }();
    return table.data();
}

// Each form owns kFormTableSize floats, preset to 1. Its data starts kFormPoints into that
// stretch, so positions before the data read as unity gain. The returned pointer addresses the
// start of the padding, not the first data point.
const float* FormTable(uint32_t form) noexcept {
    static const std::vector<float> tables = [] {
        std::vector<float> t(size_t(kNumForms) * kFormTableSize, 1.0f);
        for (uint32_t f = 0; f < kNumForms; ++f)
            std::copy(kFormData[f], kFormData[f] + kFormPoints, t.begin() + f * kFormTableSize + kFormPoints);
        return t;
    }();
    // A form number past the end selects the last form instead of reading outside the tables.
    return tables.data() + std::min(form, kNumForms - 1) * kFormTableSize;
}

// Two ramps of 128 gains in steps of 0.46875 dB. Entries 0 to 127 rise from -127 * 0.46875 =
// -59.53 dB to 0 dB, and entries 128 to 255 fall from 0 dB back to -59.53 dB.
const float* PassRamps() noexcept {
    static const std::array<float, 256> ramps = [] {
        std::array<float, 256> r{};
        constexpr double kStepDb = 0.46875;
        for (int i = 0; i < 128; ++i) {
            r[size_t(i)] = float(std::pow(10.0, (double(i - 127) * kStepDb) / 20.0));
            r[size_t(128 + i)] = float(std::pow(10.0, (-double(i) * kStepDb) / 20.0));
        }
        return r;
    }();
    return ramps.data();
}

}  // namespace harmonic

HarmonicOsc::HarmonicOsc()
    : UnitModule("HarmonicOsc", kNumInputs, kNumOutputs, HarmonicParams()),
      modOsc_("ModOsc"),
      tiltPositive_({0.0f, 0.003f, 0.006f, 0.009f, 0.012f, 0.017f, 0.025f, 0.04f, 0.067f, 0.12f, 1.0f}),
      tiltNegative_({0.0f, 0.004f, 0.008f, 0.014f, 0.022f, 0.032f, 0.045f, 0.06f, 0.1f, 0.2f, 1.0f}),
      glideTime_(5.0f),
      p_(std::make_unique<Partials>()) {
    // The semitone and fine-tune ranges must agree with what UpdateModOscParameters sends, since
    // it copies normalised positions and leaves the conversion to these records.
    modOsc_.SetParameterStepCount(ModOsc::kSemitone, 73, -36.0f, 1.0f);
    modOsc_.RedefineParameter(ModOsc::kFinetune, kLinear, false, -1.0f, 1.0f, 1.0f, kSecond);
    SetParameterPlain(kMasterTuneFactor, 1.0f);
    // From the clock, or from the fixed seed base of a reproducible render.
    stereoRandom_ = MakeSeed(0);
    // Warm the shared tables outside the audio thread.
    (void)SineTable();
    (void)FormTable(0);
    (void)PassRamps();
}

// Defined here because Partials is incomplete in the header, and the unique_ptr needs the full
// type to delete it.
HarmonicOsc::~HarmonicOsc() = default;

// Two separate streams: stereo draws differ with the seed taken in the constructor, while phase
// draws continue the fixed cluster sequence. Drawing from one does not disturb the other.
uint32_t HarmonicOsc::NextStereoRandom() noexcept { return NextXorShift32(stereoRandom_); }
uint32_t HarmonicOsc::NextPhaseRandom() noexcept { return NextXorShift32(phaseRandom_); }

const float* HarmonicOsc::GetRatioIndices() const noexcept { return p_->ratioIndex; }
const float* HarmonicOsc::GetAmplitudes(uint32_t channel) const noexcept {
    return channel == 0 ? p_->smoothL : p_->smoothR;
}
// The pointer refers to a buffer that DoInit may reallocate, so fetch it again after an
// initialisation.
const float* HarmonicOsc::GetDisplaySignal(uint32_t channel) const noexcept {
    return channel == 0 ? displayL_.data() : displayR_.data();
}

// Must run before the first block, as it sizes the buffers and sets all rate-dependent factors. A
// rate that is zero, negative or NaN falls back to 48000.
void HarmonicOsc::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    rate_ = sampleRate > 0.0f ? sampleRate : 48000.0f;
    // Rounds up to a multiple of four, so 441 frames get 444 floats and a loop over groups of four
    // stays inside the buffer.
    const size_t padded = (size_t(blockSize) + 3) & ~size_t(3);
    for (AlignedFloatVector* b : {&modOut0_, &modOut1_, &modOut2_, &modGain_, &volume_, &displayL_, &displayR_})
        b->assign(padded, 0.0f);
    modOsc_.Init(blockSize, rate_);

    // Converts Hz to sine-table units per sample: at 48000, 440 Hz becomes about 600.7 of the
    // 65536 units in a cycle.
    hzToInc_ = 65536.0f / rate_;
    ceilingInc_ = kCeilingHz * hzToInc_;
    fmAllowanceInc_ = kFmAllowanceHz * hzToInc_;
    periodicStep_ = 254016.02f / rate_;

    // At least one tick, since the block rate below divides by it.
    const uint32_t ticks = std::max(blockSize, 1u);
    for (SmootherLPF* s : {&ratioSmoother_, &countSmoother_, &fmSmoother_, &clusterDwSmoother_, &stereoOddSmoother_,
                           &stereoEvenSmoother_}) {
        s->SetTicks(ticks);
        s->SetRate(rate_);
        s->UpdateCoefficients();
    }
    // Records the length the control smoothers are now set for, so UpdateParameters recomputes
    // their coefficients only when a block differs.
    controlFrames_ = ticks;
    // These step once per sample. The cast is needed because a braced list must hold a single
    // pointer type and the gain smoother is of a derived class.
    for (SmootherLPF* s : {&volumeSmoother_, &displayFade_, static_cast<SmootherLPF*>(&modGainSmoother_)}) {
        s->SetTicks(1);
        s->SetRate(rate_);
        s->UpdateCoefficients();
    }
    modGainSmoother_.SetRampLength(ticks);

    Partials& p = *p_;
    uint32_t cluster = kClusterSeed;
    for (uint32_t k = 0; k < kMaxPartials; ++k) {
        p.identity[k] = float(k);
        p.ratioIndex[k] = float(k);
        p.rndDirection[k] = k % 2 == 0 ? 1.0f : -1.0f;
        // Even partials get a bound between 0 and 1, odd ones between -1 and 0, so neighbours lean
        // to opposite sides.
        p.rndBound[k] = p.rndDirection[k] * float(NextStereoRandom()) * 0x1p-32f;
        p.rndNext[k] = float(NextStereoRandom()) * 0x1p-31f - 1.0f;
        // A phase offset of up to one full cycle in table units. The fundamental keeps 0 and draws
        // nothing, so the sequence advances 511 times.
        p.clusterSpread[k] = k == 0 ? 0.0f : float(NextXorShift32(cluster)) * 0x1p-16f;
        // The roll-off formula gives 1.122 for the fundamental, hence the fixed 1 and the cap.
        // Partial index 1 gets about 1.122 * 2^-0.3 = 0.91 and index 3 about 0.74.
        p.natural[k] = k == 0 ? 1.0f : std::min(1.0f, FastPow2(kDbToLog2 - 6.0f * 0.05f * FastLog2(float(k + 1))));
    }
    // Phase draws carry on from where the cluster sequence stopped, which makes them repeatable
    // after each DoInit.
    phaseRandom_ = cluster;

    const float blockRate = rate_ / float(ticks);
    for (uint32_t j = 0; j < 12; ++j) {
        // Glide time in seconds for each of twelve steps. Since 2^-7.213475 equals e^-5, a glide
        // applied once per block has about 0.7 % of its distance left after t seconds. A time of 0
        // gives coefficient 1, an immediate jump.
        const float t = 0.4f * glideTime_.Map(1.0f - float(j) / 12.0f);
        glideCoef_[j] = t > 0.0f ? 1.0f - std::exp2(-7.213475f / (t * blockRate)) : 1.0f;
    }
    // Blocks needed to cover 0.4 s, rounded up: with 512 frames at 48000 the block rate is 93.75,
    // giving 37.5 and so 38.
    glideBlocks_ = uint32_t(std::ceil(0.4f * blockRate));
}

// Returns the running state to a fresh start. The smoothers are not touched here; the first
// UpdateParameters sees resetPending and places them on their targets. The hard flag matters only
// to the embedded oscillator.
void HarmonicOsc::DoReset(bool hard) {
    modOsc_.Reset(hard);
    Partials& p = *p_;
    for (float* a : {p.incBase, p.incCurrent, p.ampL, p.ampR, p.perPhase, p.perOffset, p.rndDrift, p.rndPrev,
                     p.formGlideA, p.formGlideB, p.voiced, p.stereoL, p.stereoR, p.smoothL, p.smoothR,
                     p.clusterApplied})
        std::fill(a, a + kMaxPartials, 0.0f);
    std::fill(p.phase, p.phase + kMaxPartials, 0u);
    // The accumulators were just zeroed, so no partial carries a random offset any more; this
    // count has to follow them.
    randPhaseApplied_ = 0;
    // Lies outside the -1 to 1 range of "Tilt", so the next comparison sees a change and
    // recomputes the exponent.
    prevTilt_ = 2.0f;
    // One random starting angle shared by the partials above the fundamental, so their periodic
    // panning starts together. The spacing between them is added later, when the period offsets
    // are applied.
    const float c = float(NextPhaseRandom()) * 0x1p-16f;
    for (uint32_t k = 1; k < limitCount_; ++k)
        p.perPhase[k] = c;
    prevModulator_ = 0.0f;
    // A count cannot be negative, so this forces the partial count and the laws that depend on it
    // to be redone.
    prevCount_ = -1.0f;
    shWrapped_ = false;
    rndPosition_ = 0.0f;
    // Normalised values lie in 0 to 1, so -1 forces a recompute. For the periods this is
    // essential, because perOffset was cleared above and the spacing must be put back.
    prevPeriods_ = -1.0f;
    prevRndDepth_ = -1.0f;
}

// Adds the first sample of a connected input to the normalised value, so modulation acts once per
// block. The sum is held in 0 to 1: 0.8 with an input of 0.5 gives 1, and NaN gives 0.
float HarmonicOsc::NormalisedWithInput(const ProcessContext& context, uint32_t param, uint32_t input) noexcept {
    float v = params[param].GetNormalizedValue();
    if (ModuleParam::IsModulationInput(context, input))
        v += context.inputs[input][0];
    return Clamp01(v);
}

// Runs once per block before rendering. The order matters: the count target asks whether Shepard
// is active, and the effect and stereo controls read the limit, the count and the change flags set
// before them.
bool HarmonicOsc::UpdateParameters(const ProcessContext& context) {
    // On the first block after a reset, smoothers are placed on their targets instead of ticking,
    // so nothing glides in from earlier values.
    const bool first = resetPending != 0;
    const auto changed = [this](uint32_t id) { return IsParameterChanged(id); };
    const auto modulated = [&](uint32_t id, uint32_t input) { return params[id].GetModulatedValue(context, input); };
    const auto on = [this](uint32_t id) { return params[id].GetNormalizedValue() > 0.5f; };
    const auto onPlain = [this](uint32_t id) { return GetParameterValue(id) > 0.5f; };
    // Truncation maps the three steps 0, 0.5 and 1 to 0, 1 and 2.
    const auto select3 = [this](uint32_t id) {
        return std::min(uint32_t(2.0f * params[id].GetNormalizedValue()), 2u);
    };

    // The control smoothers step once per block; a host may send blocks
    // shorter than the block size, and each step then covers only the frames
    // of this block, so the glides keep their times.
    const uint32_t frames = std::max(context.numFrames, 1u);
    if (frames != controlFrames_) {
        for (SmootherLPF* s : {&ratioSmoother_, &countSmoother_, &fmSmoother_, &clusterDwSmoother_,
                               &stereoOddSmoother_, &stereoEvenSmoother_}) {
            s->SetTicks(frames);
            s->UpdateCoefficients();
        }
        controlFrames_ = frames;
    }

    // Effect switch and selection; a new selection restores the plain ratio
    // series and reruns the effect stage.
    if (changed(kEnableEffect)) {
        effectEnabled_ = onPlain(kEnableEffect);
        effectSwitchReread_ = true;
    }
    // limitChanged_ still holds the previous block's result here, as it is cleared and set again
    // only below. A new limit therefore reruns the selection one block later.
    if (changed(kSelEffect) || limitChanged_ || effectSwitchReread_) {
        effect_ = select3(kSelEffect);
        if (effect_ == kPartialSelectEffect)
            partialWindow_.windowDirty = true;
        else if (effect_ == kShepardEffect)
            shepardWindow_.windowDirty = true;
        else
            effectRerun_ = true;
        // Copies the full array whatever the limit, so no index moved by the former effect
        // survives if the limit grows later.
        std::copy(p_->identity, p_->identity + kMaxPartials, p_->ratioIndex);
        effectSwitchChanged_ = true;
        effectSwitchReread_ = false;
    }
    limitChanged_ = false;
    if (changed(kLimit)) {
        limitCount_ = kLimitTable[std::min(uint32_t(GetParameterValue(kLimit)), 6u)];
        // Stays set for the rest of this call and forces the laws below to refresh even where
        // their own inputs stand still.
        limitChanged_ = true;
    }
    const float lc = float(limitCount_);
    const bool pm = params[kModType].GetNormalizedValue() >= 0.5f;
    // Shepard asks for one partial more than the knob, unless the limit is already reached.
    const float countTarget = Clamp(modulated(kHarmNb, kHarmNbIn) + (ShepardActive() ? 1.0f : 0.0f), 0.0f, lc);
    const float fmTarget = [&] {
        const float fm = modulated(kFM, kFMIn);
        // In phase modulation the amount is squared, so 0.5 becomes 0.25 and the sign is lost;
        // frequency modulation keeps the value as it is.
        return pm ? fm * fm : fm;
    }();
    if (first) {
        // Unlike the other smoothers, the display fade deliberately starts at 0 and moves to 1.
        displayFade_.Reset(0.0f);
        displayFade_.SetTarget(1.0f);
        ratioSmoother_.Reset(modulated(kRatio, kRatioIn));
        stereoOddSmoother_.Reset(std::min(NormalisedWithInput(context, kStereoOdd, kStereoOddIn), 1.0f));
        stereoEvenSmoother_.Reset(std::min(NormalisedWithInput(context, kStereoEven, kStereoEvenIn), 1.0f));
        clusterDwSmoother_.Reset(modulated(kClusterDW, kClusterDWIn) * 0.01f);
        modGainSmoother_.Reset(std::pow(10.0f, modulated(kModOscVolume, kModOscVolumeIn) / 20.0f));
        countSmoother_.Reset(countTarget);
        fmSmoother_.Reset(fmTarget);
    }

    // Partial count: the newest partial fades in as the smoothed count grows.
    countSmoother_.SetTarget(countTarget);
    const float count = first ? countTarget : countSmoother_.Tick();
    bool countChanged = false;
    if (count != prevCount_ || limitChanged_) {
        prevCount_ = count;
        // The smoothed count may still lie above a limit just lowered: it
        // counts as the limit, for the partials and the top partial's gain
        // alike (2^(count - n + 1) of the count beyond them ran away).
        const float within = Clamp(count, 0.0f, lc);
        const float n = std::ceil(within);
        numPartials_ = uint32_t(n);
        // Fades the top partial with the fractional count: 10.25 gives n = 11 and a gain of 2^0.25
        // - 1 = 0.19, while exactly 10 gives n = 10 and 2^1 - 1 = 1. A count of 0 leaves no
        // partials.
        topGain_ = FastPow2(within - n + 1.0f) - 1.0f;
        tiltDirty_ = oddEvenDirty_ = formsDirty_ = lookupDirty_ = true;
        countChanged = true;
    }
    if (changed(kAmpSmoother) || limitChanged_) {
        const float t = onPlain(kAmpSmoother) ? 0.6f : 0.02f;
        // As 2^-1.442695 equals e^-1, the time constant is 0.2 * t: 0.12 s with the smoother on
        // and 4 ms with it off. A block of 48 frames at 48000 with it off gives 1 - e^-0.25 =
        // 0.22.
        ampCoef_ = 1.0f - std::exp2(-float(context.numFrames) * 1.442695f / (t * 0.2f * rate_));
    }
    if (changed(kFreq) || changed(kMasterTuneFactor) || changed(kCoarse) || changed(kFine) || changed(kKeyTrack))
        UpdatePitch();
    if (changed(kRandPhaseOn)) {
        const bool v = on(kRandPhaseOn);
        // Accumulates, so a switch stays recorded until it is handled; rewriting the same value
        // does not count.
        randPhaseSwitched_ = randPhaseSwitched_ || v != randPhaseOn_;
        randPhaseOn_ = v;
    }
    UpdateModOscParameters();
    if (changed(kQuantize))
        quantize_ = on(kQuantize);
    // The 4096 steps cover every 12-bit mask, from 0 to 4095.
    if (changed(kScale))
        scale_.SetNoteMask(uint32_t(GetParameterValue(kScale)));

    ratioSmoother_.SetTarget(modulated(kRatio, kRatioIn));
    ratio_ = first ? float(ratioSmoother_.GetCurrent()) : ratioSmoother_.Tick();
    if (changed(kModType)) {
        pm_ = pm;
        fmScale_ = pm ? kPmScale : 1.0f;
    }
    fmSmoother_.SetTarget(fmTarget);
    fmAmount_ = first ? float(fmSmoother_.GetCurrent()) : fmSmoother_.Tick();

    // Tilt: its exponent runs from -1 (tilt +1) through 0 to +1 (tilt -1).
    const float tilt = modulated(kTilt, kTiltIn);
    if (tilt != prevTilt_ || limitChanged_) {
        prevTilt_ = tilt;
        tiltDirty_ = true;
        tiltExponent_ = tilt > 0.0f ? -tiltPositive_.Map(tilt) : tiltNegative_.Map(-tilt);
    }
    tiltOffset_ = modulated(kTiltOffset, kTiltOffsetIn);
    if (tiltOffset_ != prevTiltOffset_ || limitChanged_) {
        prevTiltOffset_ = tiltOffset_;
        tiltDirty_ = true;
        // Raised to 0 before the conversion, since turning a negative float into an unsigned
        // integer is undefined.
        tiltFloor_ = uint32_t(std::max(std::floor(tiltOffset_), 0.0f));
    }
    oddEven_ = NormalisedWithInput(context, kOddEven, kOddEvenIn);
    if (oddEven_ != prevOddEven_ || limitChanged_) {
        prevOddEven_ = oddEven_;
        oddEvenDirty_ = true;
    }
    {
        // Depth is split at 1: the part below scales the form, the part above becomes a boost by
        // its fifth power. Depth 1.5 gives d = 1 and b = 100 * 0.5^5 = 3.125; depth 2 gives b =
        // 100.
        const float depth = modulated(kFormDepth, kFormDepthIn);
        const float boost = Clamp(depth - 1.0f, 0.0f, 1.0f);
        const float d = Clamp(depth, 0.0f, 1.0f);
        const float b = 100.0f * boost * boost * boost * boost * boost;
        if (d != formDepth_ || b != formBoost_ || limitChanged_ || first)
            formsDirty_ = true;
        formDepth_ = d;
        formBoost_ = b;
        const float section = -modulated(kFormSection, kFormSectionIn);
        // The section moves the positions read from the form tables, so it needs a new lookup as
        // well as a new gain; depth and A/B balance need only the gain.
        if (section != formSection_ || limitChanged_ || first)
            formsDirty_ = lookupDirty_ = true;
        formSection_ = section;
        const float ab = NormalisedWithInput(context, kFormAB, kFormABIn);
        if (ab != formAB_ || limitChanged_ || first)
            formsDirty_ = true;
        formAB_ = ab;
        if (changed(kFormA) || changed(kFormB) || limitChanged_) {
            formsDirty_ = lookupDirty_ = true;
            // A change of form starts the glide counter again from zero.
            glideCount_ = 0;
            formA_ = std::min(uint32_t(GetParameterValue(kFormA)), kNumForms - 1);
            formB_ = std::min(uint32_t(GetParameterValue(kFormB)), kNumForms - 1);
        }
        if (changed(kHiPassOn) || changed(kLoPassOn) || limitChanged_) {
            hiPass_ = onPlain(kHiPassOn);
            loPass_ = onPlain(kLoPassOn);
            lookupDirty_ = true;
        }
    }
    // Must follow the count step, because the Shepard bounds use numPartials_ and countChanged.
    UpdateEffectControls(context, countChanged);
    UpdateStereoControls(context);

    // Main volume, 9 dB below the knob, per sample.
    const float volumeTarget = FastPow2(modulated(kVolume, kVolumeIn) * kDbToLog2 - kVolumeOffsetLog2);
    if (first)
        volumeSmoother_.Reset(volumeTarget);
    volumeSmoother_.SetTarget(volumeTarget);
    // Limited to the buffer's size, so a block longer than DoInit announced cannot write past its
    // end.
    volumeSmoother_.ProcessBlock(volume_.data(), std::min<uint32_t>(context.numFrames, uint32_t(volume_.size())));

    if (changed(kCrossModConnected))
        crossMod_ = on(kCrossModConnected);
    if (changed(kConfModOscOutOn))
        modOscOut_ = on(kConfModOscOutOn);
    return true;
}

// With key tracking off the note frequency is replaced by a fixed 261.6 Hz. The modulation
// oscillator receives the tuned base frequency without "Coarse" and "Fine", which move the
// partials only.
void HarmonicOsc::UpdatePitch() noexcept {
    const bool keyTrack = params[kKeyTrack].GetNormalizedValue() > 0.5f;
    baseHz_ = keyTrack ? GetParameterValue(kFreq) : kDefaultBaseHz;
    masterTune_ = GetParameterValue(kMasterTuneFactor);
    if (IsParameterChanged(kFreq) || IsParameterChanged(kMasterTuneFactor))
        modOsc_.SetParameterPlain(ModOsc::kFreq,
                                  Clamp(masterTune_ * baseHz_, ModOsc::kMinFrequency, ModOsc::kMaxFrequency));
    // Coarse and fine are added in semitones, so a sum of 12 doubles the frequency, for example
    // 261.6 to 523.3 Hz.
    f0Plain_ = masterTune_ * baseHz_ * std::exp2((GetParameterValue(kCoarse) + GetParameterValue(kFine)) / 12.0f);
    inc0Plain_ = f0Plain_ * hzToInc_;
    // While pitch modulation is in force, the sounding pitch is left alone so the plain one does
    // not overwrite it.
    if (!pitchModulated_) {
        f0_ = f0Plain_;
        inc0_ = inc0Plain_;
    }
}

// Normalised values into the modulation oscillator; its changed flags only
// move when a value differs.
void HarmonicOsc::UpdateModOscParameters() noexcept {
    const auto write = [this](uint32_t id, float normalised) {
        if (modOsc_.GetParameter(id) != normalised)
            modOsc_.SetParameter(id, normalised);
    };
    if (IsParameterChanged(kModOscWf))
        write(ModOsc::kWaveform, params[kModOscWf].GetNormalizedValue());
    if (IsParameterChanged(kModOscTuningMode)) {
        modOscMode_ = std::min(uint32_t(GetParameterValue(kModOscTuningMode)), 3u);
        // Modes 2 and 3 do not use the coarse knob and hold the transposition at 0 semitones.
        write(ModOsc::kSemitone, modOscMode_ < 2 ? params[kModOscCoarse].GetNormalizedValue() : kModOscCoarseCentre);
    }
    // Reads the mode just updated above. If both changed together, this write finds the same value
    // and does nothing.
    if (IsParameterChanged(kModOscCoarse) && modOscMode_ < 2)
        write(ModOsc::kSemitone, params[kModOscCoarse].GetNormalizedValue());
    if (IsParameterChanged(kModOscFine))
        write(ModOsc::kFinetune, params[kModOscFine].GetNormalizedValue());
}

void HarmonicOsc::UpdateEffectControls(const ProcessContext& context, bool countChanged) noexcept {
    const auto modulated = [&](uint32_t id, uint32_t input) { return params[id].GetModulatedValue(context, input); };
    const float lcLast = float(limitCount_ - 1);
    // Kept at 0 or more for a partial count of 0.
    const float nLast = std::max(float(numPartials_) - 1.0f, 0.0f);

    // Partial select.
    partialWindow_.Place(modulated(kPartialSelect, kPartialSelectIn) - 1.0f,
                         0.5f * modulated(kPartialWindow, kPartialWindowIn) + 0.5f, limitChanged_, lcLast);
    psFmFactor_ = 2.0f * modulated(kParSeFM, kParSeFMIn);
    partialWindow_.SetGain(modulated(kParSeGain, kParSeGainIn), limitChanged_);
    // Cluster.
    {
        const float c0 = GetParameterValue(kClusterSelect) - 1.0f;
        const float w = GetParameterValue(kClusterWindow);
        clSize_ = std::max(modulated(kClusterSize, kClusterSizeIn), 1.0f);
        if (clSize_ != clPrevSize_ || c0 != clPrevC0_ || w != clPrevW_ || countChanged || limitChanged_) {
            clPrevSize_ = clSize_;
            clPrevC0_ = c0;
            clPrevW_ = w;
            clFirst_ = uint32_t(Clamp(std::ceil(c0), 0.0f, lcLast));
            // The cluster range is window times size partials long: window 4 and size 3 starting
            // at index 8 end at 20, or at the last allowed partial.
            clEnd_ = uint32_t(Clamp(std::floor(w * clSize_) + float(clFirst_), 0.0f, lcLast));
            clMapDirty_ = true;
        }
        clusterDwSmoother_.SetTarget(Clamp(modulated(kClusterDW, kClusterDWIn) * 0.01f, 0.0f, 1.0f));
        // After a reset the smoother already stands on its value, so it is read without a step.
        clDw_ = resetPending ? float(clusterDwSmoother_.GetCurrent()) : clusterDwSmoother_.Tick();
        if (clDw_ != clPrevDw_) {
            clPrevDw_ = clDw_;
            clMapDirty_ = true;
        }
    }
    // Shepard: bounds within the partial count; a new window redoes its gain.
    shepardWindow_.Place(modulated(kShepSelect, kShepSelectIn) - 1.0f,
                         0.5f * modulated(kShepWindow, kShepWindowIn) + 0.5f, countChanged || limitChanged_, nLast);
    shepardWindow_.gainDirty = shepardWindow_.gainDirty || shepardWindow_.windowDirty;
    shPhi_ = Clamp(modulated(kShepPhi, kShepPhiIn), 0.0f, 1.0f);
    // Makes the first block show no phase movement, so a jump from an earlier note is not taken
    // for a glide.
    if (resetPending)
        shPrevPhi_ = shPhi_;
    shepardWindow_.SetGain(modulated(kShepGain, kShepGainIn), limitChanged_);
}

// Index 9 with a half width of 2.5 gives edges 6.5 and 11.5, first = 7 and end = 11. Only the
// integer bounds are clamped; lo and hi keep their true positions, so a window cut off at partial
// 0 keeps its shape. The extreme initial previous values make the first call take effect.
void HarmonicOsc::EffectWindow::Place(float select, float half, bool force, float last) noexcept {
    if (select == prevSelect && half == prevHalf && !force)
        return;
    prevSelect = select;
    prevHalf = half;
    lo = select - half;
    hi = select + half;
    first = uint32_t(Clamp(std::ceil(lo), 0.0f, last));
    end = uint32_t(Clamp(std::floor(hi), 0.0f, last));
    windowDirty = true;
}

void HarmonicOsc::EffectWindow::SetGain(float dB, bool force) noexcept {
    gainDb = dB;
    if (dB != prevGainDb || force) {
        prevGainDb = dB;
        gainDirty = true;
    }
}

// Prepares the controls of all three stereo modes in every block, whichever is selected, so a
// change of mode finds current values.
void HarmonicOsc::UpdateStereoControls(const ProcessContext& context) noexcept {
    Partials& p = *p_;
    const bool first = resetPending != 0;
    stereoOddSmoother_.SetTarget(std::min(NormalisedWithInput(context, kStereoOdd, kStereoOddIn), 1.0f));
    stereoEvenSmoother_.SetTarget(std::min(NormalisedWithInput(context, kStereoEven, kStereoEvenIn), 1.0f));
    if (!first) {
        stereoOddSmoother_.Tick();
        stereoEvenSmoother_.Tick();
    }
    const float rndDepth = NormalisedWithInput(context, kStereoRndDepth, kStereoRndDepthIn);
    // Higher partials react more strongly, and the 0.1 offset keeps small depths silent at the low
    // end. Depth 0.5 gives about 0.40 at k = 1, and 1.15 clamped to 1 at k = 256. The fundamental
    // is left out.
    if ((rndDepth != prevRndDepth_ || limitChanged_) && limitCount_ > 1) {
        prevRndDepth_ = rndDepth;
        for (uint32_t k = 1; k < limitCount_; ++k)
            p.rndDepth[k] = Clamp((1.0f + float(k) * 3.0f / 512.0f) * rndDepth - 0.1f, 0.0f, 1.0f);
    }
    rndDepth_ = rndDepth;
    rndRate_ = NormalisedWithInput(context, kStereoRndRate, kStereoRndRateIn) * 0.01f;
    const float perDepth = NormalisedWithInput(context, kStereoPerDepth, kStereoPerDepthIn);
    // Steeper than the random law and without an offset: depth 0.25 gives about 0.50 at k = 1 and
    // 0.875 at k = 256, and from 0.5 upwards every partial is at full depth.
    if ((perDepth != prevPerDepth_ || limitChanged_) && limitCount_ > 1) {
        prevPerDepth_ = perDepth;
        for (uint32_t k = 1; k < limitCount_; ++k)
            p.perDepth[k] = Clamp((2.0f + float(k) * 3.0f / 512.0f) * perDepth, 0.0f, 1.0f);
    }
    perDepth_ = perDepth;
    // Periods: successive partials sit P half-cycles apart.
    const float periods = NormalisedWithInput(context, kStereoPeriods, kStereoPeriodsIn);
    if (periods != prevPeriods_ || limitChanged_) {
        prevPeriods_ = periods;
        for (uint32_t k = 0; k < limitCount_; ++k) {
            const float offset = -32768.0f * periods * float(k);
            // Takes out the old offset before adding the new one, so the running phase survives a
            // change of periods. At 0.5 periods and k = 3 the offset is -49152; from phase 0 that
            // wraps to 16384. The extra addition is needed because fmod keeps the sign of its
            // first argument.
            float phase = std::fmod(p.perPhase[k] - p.perOffset[k] + offset, 65536.0f);
            if (phase < 0.0f)
                phase += 65536.0f;
            p.perPhase[k] = phase;
            p.perOffset[k] = offset;
        }
    }
    stereoMode_ = std::min(uint32_t(2.0f * params[kSelStereo].GetNormalizedValue()), 2u);
    const auto present = [&](uint32_t input) { return ModuleParam::IsModulationInput(context, input); };
    // A connected input keeps stereo active even while its value leaves the image centred. In
    // odd/even mode 0.5 is the centre, and the smoothed values are tested, so stereo stays on
    // until a glide back has arrived.
    switch (stereoMode_) {
    case kStereoOddEvenMode:
        stereoActive_ = present(kStereoOddIn) || present(kStereoEvenIn) ||
                        stereoOddSmoother_.GetCurrent() != 0.5 || stereoEvenSmoother_.GetCurrent() != 0.5;
        break;
    case kStereoRandomMode: stereoActive_ = present(kStereoRndDepthIn) || rndDepth_ > 0.0f; break;
    default: stereoActive_ = present(kStereoPerDepthIn) || perDepth_ > 0.0f; break;
    }
}

}  // namespace Quillon::dsp
