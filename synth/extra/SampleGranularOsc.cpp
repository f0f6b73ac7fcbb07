/*
 * Builds the parameter table of a granular sample oscillator, sizes its buffers and turns
 * parameters into the settings a voice plays with. The constructor does the work that needs no
 * sample rate; DoInit then carves the block buffers out of one allocation and derives the time
 * constants. DoReset clears the running state, and the voice-start branch of UpdateParameters
 * rebuilds it in steps that lean on one another: slot, play region, smoothers, tone filter,
 * effects. Modulated values are read again on every update, plain switches mainly after a change.
 * Random draws share one state, which a reset advances but does not reseed.
 */
#include "synth/extra/SampleGranularOsc.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "samples/SmartSampleData.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;
constexpr uint32_t kPolynomial = 2;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kReverse = 13;
constexpr float kSecond = 0.5f;  // second shape value of every mapped record

ModuleParam Pass(const std::string& name, float value = 0.0f) { return ModuleParam(name).WithDefaultPlain(value); }
// The plain value is the step index itself, 0 to count - 1, which is why Step() can simply cast it
// to an integer.
ModuleParam Stepped(const std::string& name, uint32_t count, float value = 0.0f) {
    return ModuleParam(name, count, 0.0f, 1.0f).WithDefaultPlain(value);
}
ModuleParam Mapped(const std::string& name, uint32_t kind, float min, float max, float curve, float value) {
    return ModuleParam(name, kind, false, min, max, curve, kSecond).WithDefaultPlain(value);
}
ModuleParam Linear(const std::string& name, float min, float max, float value) {
    return Mapped(name, kLinear, min, max, 1.0f, value);
}

// The own records, ids 22..168 in order, at their construction values.
std::vector<ModuleParam> OwnParams() {
    constexpr float kSemitones = 36.0f;
    constexpr float kMaxHz = 40000.0f;
    constexpr float kMinHz = 0.01f;
    constexpr float kMiddleCHz = 261.626f;
    constexpr float kVolumeFloorDb = -70.0f;
    constexpr float kVolumeCurve = -1.5f;
    std::vector<ModuleParam> p;
    // 169 - 22 = 147 records, reserved in one go.
    p.reserve(SampleGranularOsc::kNumParams - SampleGranularOsc::kFirstOwnId);
    p.push_back(Pass("Start"));
    p.push_back(Linear("Speed", -2.0f, 2.0f, 0.0f));
    p.push_back(Linear("Freq", kMinHz, kMaxHz, kMinHz));
    p.push_back(Mapped("Coarse", kExponential, -kSemitones, kSemitones, 1.0f, 0.0f));
    p.push_back(Pass("Quantize"));
    // One value per combination of twelve bits, 2^12 = 4096. The default 4095 has all twelve set;
    // UpdateParameters passes the number to the quantizer as its note mask.
    p.push_back(Stepped("Scale", 4096, 4095.0f));
    p.push_back(Linear("Fine", -1.0f, 1.0f, 0.0f));
    p.push_back(Linear("Filter", -1.0f, 1.0f, 0.0f));
    // Per slot, six records each, "Slot<n>_<suffix>".
    const auto perSlot = [&p](const char* suffix, auto make) {
        // Names count slots from 1 while the code counts from 0, so slot index s sits at the row's
        // first id + s: "Slot3_Gain" is index 2, id 90 + 2 = 92.
        for (uint32_t n = 1; n <= SampleGranularOsc::kNumSlots; ++n)
            p.push_back(make("Slot" + std::to_string(n) + "_" + suffix));
    };
    perSlot("Transpose", [&](const std::string& n) { return Linear(n, -kSemitones, kSemitones, 0.0f); });
    perSlot("Fine", [](const std::string& n) { return Linear(n, -1.0f, 1.0f, 0.0f); });
    // The root is held in Hz, not as a note number, with middle C as the default.
    perSlot("RootNote", [&](const std::string& n) { return Linear(n, kMinHz, kMaxHz, kMiddleCHz); });
    perSlot("TrimStart", [](const std::string& n) { return Pass(n); });
    perSlot("TrimStop", [](const std::string& n) { return Pass(n, 1.0f); });
    perSlot("LoopStart", [](const std::string& n) { return Pass(n); });
    perSlot("LoopStop", [](const std::string& n) { return Pass(n, 1.0f); });
    perSlot("LoopOn", [](const std::string& n) { return Pass(n); });
    perSlot("LoopType", [](const std::string& n) { return Stepped(n, 2); });
    perSlot("Reverse", [](const std::string& n) { return Pass(n); });
    perSlot("Gain", [](const std::string& n) { return Linear(n, -20.0f, 20.0f, 0.0f); });
    perSlot("Pan", [](const std::string& n) { return Pass(n, 0.5f); });
    perSlot("CrossFade", [](const std::string& n) { return Pass(n); });
    p.push_back(Stepped("SampleMode", 6));
    p.push_back(Stepped("RoundRobinRandomPerKey", 2));
    p.push_back(Stepped("SinglePick", 6));
    p.push_back(Stepped("KeyMap", 5));
    p.push_back(Stepped("KVKeyMap", 8));
    p.push_back(Stepped("KVVeloMap", 128));
    p.push_back(Pass("SamplePick"));
    p.push_back(Stepped("RoundRobinCounter", 6));
    p.push_back(Pass("GranularOn"));
    p.push_back(Stepped("DensityType", 4));
    p.push_back(Mapped("RandomDensity", kPolynomial, 0.0f, 1.0f, 1.5f, 0.0f));
    p.push_back(Stepped("RandomDensityArrow", 2));
    p.push_back(Mapped("RandomStart", kPolynomial, 0.0f, 1.0f, 2.0f, 0.1f));
    p.push_back(Stepped("RandomStartArrow", 3, 1.0f));
    p.push_back(Mapped("RandomPitch", kPolynomial, 0.0f, 1.0f, 2.6f, 0.1f));
    p.push_back(Stepped("RandomPitchArrow", 3, 2.0f));
    p.push_back(Pass("RandomDirection", 1.0f));
    p.push_back(Stepped("SizeMode", 6));
    p.push_back(Mapped("GrainSizeAbsolute", kExponential, 1.0f, 1000.0f, 4.4145f, 200.0f));
    p.push_back(Stepped("GrainSizeSynced", 7, 3.0f));
    p.push_back(Stepped("GrainSizeRatio", 7, 2.0f));
    p.push_back(Mapped("GrainSizeRatioContinuous", kExponential, 0.0625f, 4.0f, 4.15f, 1.5f));
    p.push_back(Mapped("RandomSize", kExponential, 0.0f, 1.0f, 1.5f, 0.0f));
    p.push_back(Stepped("RandomSizeArrow", 3, 2.0f));
    p.push_back(Pass("RandomPan"));
    p.push_back(Stepped("PanMode", 2, 1.0f));
    p.push_back(Pass("RandomVolume"));
    p.push_back(Stepped("Envelope", 8));
    p.push_back(Pass("EnvelopeParam", 0.5f));
    p.push_back(Linear("MasterTuneFactor", 0.0f, 2.0f, 1.0f));
    p.push_back(Stepped("MidiNote", 128));
    p.push_back(Stepped("Velocity", 128));
    p.push_back(Stepped("MaxGrains", 10, 9.0f));
    p.push_back(Pass("IsStereo"));
    p.push_back(Mapped("MainVolume", kExponential, kVolumeFloorDb, 0.0f, kVolumeCurve, 0.0f));
    // Rests at the floor by default, so the modulation oscillator is silent until it is turned up,
    // whereas "MainVolume" starts at 0 dB.
    p.push_back(Mapped("ModOscVolume", kExponential, kVolumeFloorDb, 0.0f, kVolumeCurve, kVolumeFloorDb));
    p.push_back(Stepped("ModOscWf", 10));
    p.push_back(Stepped("ModOscTuningMode", 4));
    p.push_back(Pass("ModOscCoarse"));
    p.push_back(Mapped("ModOscFreq", kExponential, 0.1f, 20000.0f, 8.0f, 1.0f));
    p.push_back(Linear("ModOscFine", -1.0f, 1.0f, 0.0f));
    p.push_back(Stepped("ModOscRatio", 50, 2.0f));
    p.push_back(Pass("FXOn"));
    p.push_back(Stepped("FXType", 5));
    p.push_back(Pass("RingModAmount"));
    p.push_back(Pass("ResonatorDryWet"));
    p.push_back(Linear("ResonatorFcCoarse", -kSemitones, kSemitones, 0.0f));
    // The default is given as a position in the curved range rather than as a Q value, hence no
    // Mapped() here, which takes plain defaults.
    p.push_back(
        ModuleParam("ResonatorQ", kExponential, false, 1.0f, 1000.0f, 5.0f, kSecond).WithDefaultNormalized(0.3f));
    p.push_back(Linear("ResonatorInharmonicity", -1.0f, 1.0f, 0.0f));
    p.push_back(Mapped("BitCrushDecimate", kExponential, 1.0f, 80.0f, 3.0f, 1.0f));
    p.push_back(Stepped("BitCrushMode", 2));
    p.push_back(Mapped("BitCrushBitDepth", kReverse, 1.5f, 16.0f, 1.0f, 16.0f));
    p.push_back(Pass("BitCrushPitchFollow"));
    p.push_back(Mapped("FMAmount", kExponential, 0.0f, 1.0f, 4.0f, 0.0f));
    p.push_back(Stepped("GateOut", 2));
    p.push_back(Mapped("Width", kPolynomial, 0.0f, 1.0f, 3.0f, 0.5f));
    p.push_back(Pass("KeyTrack"));
    p.push_back(Stepped("BehaviorOnNewSample", 3, 1.0f));
    p.push_back(Pass("CrossModConnected"));
    p.push_back(Pass("DoubleCrossModConnected"));
    p.push_back(Pass("ConfModOscOutOn"));
    return p;
}

// The grain clock's tempo ratios in whole notes: 2, 1, 1/2 .. 1/256.
const std::vector<float>& GrainClockRates() {
    static const std::vector<float> rates = {2.0f,         1.0f,         0.5f,         0.25f,         0.125f,
                                             1.0f / 16.0f, 1.0f / 32.0f, 1.0f / 64.0f, 1.0f / 128.0f, 1.0f / 256.0f};
    return rates;
}

// The damping k is 1 / Q: 1.414 gives Q 0.707, a flat response without a peak, while the
// resonator's 0.707 gives Q 1.414 and a bump at the cutoff.
constexpr float kToneK = 1.4142071f;       // tone filter damping (Butterworth)
constexpr float kResonatorK = 0.7072136f;  // damping of the resonator's low- and high-pass
constexpr float kPi = 3.14159265f;
constexpr float kVolumeFloorDb = -70.0f;  // "MainVolume" and "ModOscVolume": the bottom is silence
// Must equal the number of take() calls in DoInit: 7 control ramps, 8 modulation signals, 8 x 2
// spares, 5 x 2 resonator inputs, 3 grain buffers and 1 zero buffer, together 45.
constexpr uint32_t kScratchBuffers = 45;
constexpr float kModulationMarker = 1.23456f;

// The state-variable filter's coefficients for g = tan(pi fc / rate).
SvfCoefficients MakeSvf(float g, float k, bool highPass) noexcept {
    SvfCoefficients c;
    c.a1 = 1.0f / (1.0f + g * (g + k));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    if (highPass) {
        c.m0 = 1.0f;
        c.m1 = -k;
        c.m2 = -1.0f;
    } else {
        c.m0 = 0.0f;
        c.m1 = 0.0f;
        c.m2 = 1.0f;
    }
    return c;
}

// tan(pi fc / rate) with fc kept below the Nyquist frequency.
float Prewarp(float cutoff, float sampleRate) noexcept {
    return std::tan(kPi * std::min(cutoff, 0.49f * sampleRate) / sampleRate);
}

}  // namespace

SampleGranularOsc::SampleGranularOsc()
    : ModuleContainer("SampleGranularOsc", kNumInputs, kNumOutputs, ModuleParamSet(OwnParams()), kMaxUnisonVoices,
                      ChildArgs()),
      modOscs(ConstructModOscs()) {
    // Needs modOscs to exist already, since it also seeds their noise.
    SetRandomSeed(0);
    // Unison: off, one voice, no supersaw mix, stereo, chord 1.
    Unison& unison = Child<0>();
    unison.SetParameter(Unison::kOn, 0.0f);
    unison.SetParameter(Unison::kVoices, 0.0f);
    unison.SetParameter(Unison::kMix, 0.0f);
    unison.SetParameter(Unison::kStereo, 1.0f);
    unison.SetParameter(Unison::kChord, 1.0f);
    // Grain clock: looping, free rate 0.05..250 Hz (25 Hz), synced table of ten
    // tempo ratios (entry 0 selected), rate modulated once per block by input 0.
    GranularPhaseHelper& clock = Child<1>();
    clock.SetSyncRateTable(GrainClockRates());
    clock.SetParameterPlain(IGenerator::kMode, 1.0f);
    // The new range comes before the plain 25 Hz below, so that the value is set within 0.05..250
    // and not within the child's former range.
    clock.RedefineParameter(IGenerator::kRateUnSynced, kExponential, false, 0.05f, 250.0f, 6.0f, kSecond);
    clock.SetParameterPlain(IGenerator::kRateUnSynced, 25.0f);
    clock.SetParameter(IGenerator::kRateSynced, 0.125f);
    clock.SetRateInput(IGenerator::kRateInputPerBlock, 0);
    // Modulation oscillators: "Semitone" -36..36 in 73 steps (normalised 0.5
    // = 0), "Finetune" -1..1 semitone.
    for (ModOsc& m : modOscs) {
        m.SetParameterStepCount(ModOsc::kSemitone, 73, -36.0f, 1.0f);
        m.SetParameterPlain(ModOsc::kSemitone, 0.0f);
        m.RedefineParameter(ModOsc::kFinetune, kLinear, false, -1.0f, 1.0f, 1.0f, kSecond);
        m.SetParameterPlain(ModOsc::kFinetune, 0.0f);
    }
    // Pools: 258 grains per unison voice with their live lists and records,
    // 20 grain references.
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v) {
        // Pool and record array run in parallel: index i handed out by grainPools[v] names the
        // record grains[v][i], so both must keep the same size.
        grainPools[v].Resize(kGrainsPerPool);
        grainPools[v].Reset();
        grains[v].assign(kGrainsPerPool, Grain{});
    }
    requestPool.Resize(kRequestPoolSize);
    requestPool.Reset();
    unityRatios.fill(1.0f);
    keySplitUpper.fill(-1);
    lowLayerUpper.fill(-1);
    highLayerUpper.fill(-1);
}

// The state is set before the loop because each oscillator's noise seed is mixed from it and the
// voice number. One seed therefore fixes all the noise streams while keeping them different from
// each other.
void SampleGranularOsc::SetRandomSeed(uint32_t seed) noexcept {
    randomState = MakeSeed(seed);
    directionState = 1;
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v)
        modOscs[v].SetNoiseSeed(MixSeed(randomState, v));
}

uint32_t SampleGranularOsc::NextRandom() noexcept { return NextXorShift32(randomState); }

// NaN, infinity, zero and negative values leave the stored tempo alone, so UpdateGrainSize can
// divide by it without a check. After 140, a host value of 0 still yields 140.
float SampleGranularOsc::ValidTempo(float hostTempo) noexcept {
    if (std::isfinite(hostTempo) && hostTempo > 0.0f)
        tempo = hostTempo;
    return tempo;
}

void SampleGranularOsc::DoInit(uint32_t newBlockSize, float newSampleRate) {
    // The slot is forgotten until the next voice start chooses one; code that indexes per-slot
    // parameters tests for -1 first.
    currentSlot = -1;
    sampleRate = newSampleRate;
    inverseSampleRate = 1.0f / newSampleRate;
    blockSize = newBlockSize;
    const uint32_t n = PaddedBlockSize(newBlockSize);
    scratch.assign(std::size_t(n) * kScratchBuffers, 0.0f);
    float* w = scratch.data();
    // Hands out consecutive slices of n floats and does not check the end, so an extra take()
    // without a higher kScratchBuffers would run past the allocation. The pointers are valid until
    // the next DoInit, which assigns the vector again.
    const auto take = [&w, n] {
        float* p = w;
        w += n;
        return p;
    };
    slotGainBuffer = take();
    slotPanBuffer = take();
    mainVolumeBuffer = take();
    modOscVolumeBuffer = take();
    ringModBuffer = take();
    resonatorMixBuffer = take();
    inharmonicityBuffer = take();
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v)
        modSignal[v] = take();
    for (auto& spare : modSpare)
        spare = {take(), take()};
    for (auto& input : resonatorInput)
        input = {take(), take()};
    grainLeft = take();
    grainRight = take();
    envelopeBuffer = take();
    zeroBuffer = take();  // stays 0: an absent cross-modulation input
    // Sixteen block-long gain curves of 1: voices 0..7 left, then 0..7 right. With n = 64, voice 2
    // on the right starts at 64 * (8 + 2) = 640.
    unityGains.assign(std::size_t(n) * 2 * kMaxUnisonVoices, 1.0f);
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v) {
        unityLeft[v] = unityGains.data() + std::size_t(n) * v;
        unityRight[v] = unityGains.data() + std::size_t(n) * (kMaxUnisonVoices + v);
    }
    positionScratch.assign(std::size_t(newBlockSize) + 1, 0.0);
    readScratch.assign(std::size_t(newBlockSize) + 1, 0.0);
    envelopeScratch.assign(newBlockSize, 0.0f);
    // Element 3 carries the modulation marker, so the clock always reads its
    // input; the block starts at element 4 (16-byte aligned).
    clockInput.assign(std::size_t(newBlockSize) + 4, 0.0f);
    clockInput[3] = kModulationMarker;
    for (ModOsc& m : modOscs)
        m.Init(newBlockSize, newSampleRate);

    filterSmoother.SetRate(newSampleRate);
    // This smoother advances a whole block per step, while those in the loop below step per sample
    // and ramp over a block. The lower limit of 1 keeps a block size of 0 from giving an empty
    // step.
    filterSmoother.SetTicks(std::max(newBlockSize, 1u));
    filterSmoother.UpdateCoefficients();
    filterFrames = std::max(newBlockSize, 1u);
    for (SmootherInterpLPF* s : {&slotGainSmoother, &slotPanSmoother, &mainVolumeSmoother, &modOscVolumeSmoother,
                                 &ringModSmoother, &resonatorMixSmoother, &inharmonicitySmoother}) {
        s->SetRate(newSampleRate);
        s->SetTicks(1);
        s->SetRampLength(std::max(newBlockSize, 1u));
        s->UpdateCoefficients();
    }
    for (ResonatorStage& r : resonators)
        r.active.assign(newBlockSize, 0);

    // Level change per sample: 4 ms at 48 kHz is 192 samples and 250 / 48000 = 1 / 192. The next
    // three are sample counts, 24, 960 and 2400 at that rate.
    rampStep = 250.0f / newSampleRate;  // a full-level fade in 4 ms
    halfMs = 0.0005f * newSampleRate;
    twentyMs = uint32_t(0.02f * newSampleRate);
    fiftyMs = uint32_t(0.05f * newSampleRate);
    // DC blocker of the bit crusher: a first-order high-pass at 5 Hz
    // (31.415928 = 2 pi 5).
    dcB0 = newSampleRate / (newSampleRate + 31.415928f);
    dcA1 = (31.415928f - newSampleRate) / (newSampleRate + 31.415928f);
    // Computed by the same DbToGain that converts the volume parameters, so a parameter at -70 dB
    // gives exactly this gain, about 0.000316, and can be compared with it.
    mainVolumeFloor = DbToGain(kVolumeFloorDb);
    modOscVolumeFloor = DbToGain(kVolumeFloorDb);
}

// The slot, the smoothers and the effect choice are left as they are; the voice-start branch of
// UpdateParameters sets them anew. The hard flag only reaches the modulation oscillators.
void SampleGranularOsc::DoReset(bool hard) {
    restartRequested = false;
    for (auto& h : headFinished)
        h = {};
    for (auto& h : headBackward)
        h = {};
    for (auto& h : headWrapped)
        h = {};
    loopExitRequest = false;
    toneHighPassState = {};
    toneLowPassState = {};
    for (ResonatorStage& r : resonators) {
        r.ClearStates();
        std::fill(r.active.begin(), r.active.end(), uint8_t(0));
    }
    gateCounter = 0;
    gateActive = false;
    crushDc = {};
    crushCounter = {};
    crushSlope = {};
    crushHeld = {};
    densityRateOffset = 0.0f;
    resonatorIndex = 0;
    startFlag = true;
    // Resetting a pool drops its grains from the live list. The records in grains keep their old
    // contents, so only indices on the live list may be read as sounding grains.
    for (GrainPool& pool : grainPools)
        pool.Reset();
    requestPool.Reset();
    roundRobinCounter = 0;
    // Oscillator 0 starts at phase 0, the others at random phases.
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v) {
        modOscs[v].Reset(hard);
        // Takes seven draws from the shared random state per reset, so successive notes start with
        // different phases, yet a fixed seed repeats the whole series.
        if (v > 0)
            modOscs[v].SetParameter(ModOsc::kPhase, NextUniform());
    }
}

// One bipolar control moves two filters, ten octaves each way. At 0 they rest at 20 Hz and 20 kHz.
// At 0.5 the factor is 32: the high-pass rises to 640 Hz and the low-pass stays. At -0.5 the
// low-pass falls to 625 Hz and the high-pass stays.
void SampleGranularOsc::SetToneFilter(float filter) noexcept {
    const float e = std::exp2(10.0f * filter);
    toneHighPass = MakeSvf(Prewarp(std::max(20.0f * e, 20.0f), sampleRate), kToneK, true);
    toneLowPass = MakeSvf(Prewarp(std::min(20000.0f * e, 20000.0f), sampleRate), kToneK, false);
}

// Follows the same cutoff law as SetToneFilter with the other damping. The coefficients are worked
// out once and copied to each stage; the filter states are not touched.
void SampleGranularOsc::SetResonatorFilters(float filter) noexcept {
    const float e = std::exp2(10.0f * filter);
    const SvfCoefficients hp = MakeSvf(Prewarp(std::max(20.0f * e, 20.0f), sampleRate), kResonatorK, true);
    const SvfCoefficients lp = MakeSvf(Prewarp(std::min(20000.0f * e, 20000.0f), sampleRate), kResonatorK, false);
    for (ResonatorStage& r : resonators) {
        r.highPass = hp;
        r.lowPass = lp;
    }
}

// Sets the smoothers straight to their values, so a new note does not glide from the levels of the
// last one. It must follow SelectSlot, because gain and pan come from the chosen slot; without a
// slot they rest at 0 dB and centre. Volumes are smoothed as linear gains, not in dB.
void SampleGranularOsc::SnapSmoothers(const ProcessContext& context) noexcept {
    const bool slot = currentSlot >= 0;
    slotGainSmoother.Reset(DbToGain(slot ? SlotPlain(kSlot1Gain, uint32_t(currentSlot)) : 0.0f));
    slotPanSmoother.Reset(slot ? SlotPlain(kSlot1Pan, uint32_t(currentSlot)) : 0.5f);
    filterSmoother.Reset(Modulated(context, kFilter, kFilterIn));
    mainVolumeSmoother.Reset(DbToGain(Modulated(context, kMainVolume, kMainVolumeIn)));
    modOscVolumeSmoother.Reset(DbToGain(Modulated(context, kModOscVolume, kModOscVolumeIn)));
    ringModSmoother.Reset(Modulated(context, kRingModAmount, kRingModAmountIn));
    resonatorMixSmoother.Reset(Modulated(context, kResonatorDryWet, kResonatorDryWetIn));
    inharmonicitySmoother.Reset(
        InharmonicityFactor(Modulated(context, kResonatorInharmonicity, kResonatorInharmonicityIn)));
}

void SampleGranularOsc::SelectEffects() noexcept {
    unisonFx = resonatorFx = bitCrushFx = ringModFx = fmFx = false;
    // An effect switched off counts as type 0, which sets no flag.
    const int32_t type = Switch(kFXOn) ? Step(kFXType) : 0;
    switch (type) {
    case 1: unisonFx = true; break;
    case 2:
        resonatorFx = true;
        // Uses the smoothed filter value, so at a voice start the smoothers must be snapped first
        // or the stages would be tuned to the previous note.
        SetResonatorFilters(float(filterSmoother.GetCurrent()));
        break;
    case 3: bitCrushFx = true; break;
    case 4:
        ringModFx = true;
        fmFx = true;
        break;
    default: break;
    }
    // The resonator needs one voice: it forces the stack off like every type
    // but the unison one.
    GetUnison().SetParameter(Unison::kOn, unisonFx ? 1.0f : 0.0f);
    unisonPhaseControl = GetUnison().GetParameter(Unison::kPhaseControl);
}

// Walks the live list from its head, the oldest grain, and marks as many as exceed the limit: 40
// active with a limit of 33 marks the first 7. Grains are only flagged here and stay in the pool,
// so they can still fade out.
void SampleGranularOsc::ApplyGrainLimit() noexcept {
    for (uint32_t v = 0; v < kMaxUnisonVoices; ++v) {
        const GrainPool& pool = grainPools[v];
        uint32_t surplus = pool.GetActiveCount() > maxGrainsLimit ? pool.GetActiveCount() - maxGrainsLimit : 0;
        for (uint16_t i = pool.GetLiveHead(); surplus > 0 && i != GrainPool::kNone; i = pool.NextLive(i), --surplus)
            grains[v][i].stopping = 1;
    }
}

void SampleGranularOsc::UpdateGrainSize(const ProcessContext& context) noexcept {
    // The cast drops the fraction and the clamp keeps the index inside the table, whatever the
    // modulation adds.
    const auto index = [](float v, size_t size) { return std::clamp<int32_t>(int32_t(v), 0, int32_t(size) - 1); };
    switch (sizeMode) {
    case 0: grainSizeMs = Modulated(context, kGrainSizeAbsolute, kGrainSizeIn); break;
    case 1:
    case 2:
    case 3: {
        const float note = kSyncedSizes[index(Modulated(context, kGrainSizeSynced, kGrainSizeIn), 7)];
        // A whole note lasts 240 / tempo seconds; triplet 2/3, dotted 1.5.
        const float factor = sizeMode == 2 ? 2.0f / 3.0f : sizeMode == 3 ? 1.5f : 1.0f;
        // At 120 BPM an eighth gives 0.125 * 240 / 120 = 0.25 s, as a triplet 0.167 s and dotted
        // 0.375 s. Only the field of the current mode is written; the others keep their last
        // values.
        grainSizeSeconds = note * 240.0f / tempo * factor;
        break;
    }
    case 4: grainSizeRatio = kSizeRatios[index(Modulated(context, kGrainSizeRatio, kGrainSizeIn), 7)]; break;
    case 5: grainSizeRatio = Modulated(context, kGrainSizeRatioContinuous, kGrainSizeIn); break;
    default: break;
    }
}

bool SampleGranularOsc::UpdateParameters(const ProcessContext& context) {
    // Comes first so that everything below works on the state the reset leaves behind.
    if (restartRequested) {
        // A new sample restarts the note: the reset a voice start does.
        restartRequested = false;
        Reset(false);
    }
    // The grain sizes below need the tempo of this block.
    ValidTempo(context.tempo);
    const bool anyChanged = AnyOwnParameterChanged();
    // The maps are rebuilt before SelectSlot runs, so that a note starting in this block already
    // uses the new settings.
    if (anyChanged) {
        if (Changed(kKeyMap))
            RebuildKeySplit();
        if (Changed(kKVKeyMap))
            RebuildKeyVelocitySplit();
    }

    if (resetPending) {
        // Voice start: slot, region, smoothers snapped, effects chosen.
        SelectSlot(context);
        // Within this method the engine is chosen only at a voice start, so switching "GranularOn"
        // leaves a sounding note in its present mode.
        granularOn = Switch(kGranularOn);
        PrepareSlotPlayback(HeadPlacement::kAtStart, false, Modulated(context, kStart, kStartIn));
        SnapSmoothers(context);
        scanOffset = 0.0;
        SetToneFilter(float(filterSmoother.GetCurrent()));
        SelectEffects();
    } else if (currentSlot >= 0 && Changed(kSlot1LoopOn + uint32_t(currentSlot))) {
        if (loopActive && loopType == 1) {
            loopExitRequest = true;  // a ping-pong loop ends once every head has turned
        } else if (loopActive) {
            loopActive = false;
        } else {
            // Switching the loop on catches a head that has not yet passed it. With a loop of
            // 1000..5000, a forward head at 3000 joins it, one at 6000 plays on to the end; in
            // reverse the test is against the loop start. The first channel of unison voice 0
            // decides for all.
            const double head = readHeads[0][0];
            loopActive = reverse ? head >= region.loopStart : head <= region.loopEnd;
        }
    }

    if (anyChanged) {
        if (Changed(kMaxGrains)) {
            // The stored limit is one above the table entry: step 6 gives 32 + 1 = 33, and the top
            // step gives 257, still within the 258 records of a pool.
            maxGrainsLimit = kGrainLimits[std::clamp(Step(kMaxGrains), 0, int32_t(kGrainLimits.size()) - 1)] + 1;
            ApplyGrainLimit();
        }
        quantizeOn = Switch(kQuantize);
        if (Changed(kScale))
            scaleQuantizer.SetNoteMask(uint32_t(Step(kScale)));
        keyTrackOn = Switch(kKeyTrack);
        roundRobinPerKey = Switch(kRoundRobinRandomPerKey);
    }

    // Every block: the modulated values.
    filterSmoother.SetTarget(Modulated(context, kFilter, kFilterIn));
    randomDirection = Modulated(context, kRandomDirection, kRandomDirectionIn);
    randomDensity = Modulated(context, kRandomDensity, kRandomDensityIn);
    randomPitch = Modulated(context, kRandomPitch, kRandomPitchIn);
    randomStart = Modulated(context, kRandomStart, kRandomStartIn);
    randomSize = Modulated(context, kRandomSize, kRandomSizeIn);
    randomPan = Modulated(context, kRandomPan, kRandomPanIn);
    // Shares its input with "RandomPan", so one modulation source moves both.
    width = Modulated(context, kWidth, kRandomPanIn);
    randomVolume = Modulated(context, kRandomVolume, kRandomVolumeIn);
    // Without the ring modulator the amount heads for 0 instead of holding its last value.
    ringModSmoother.SetTarget(ringModFx ? Modulated(context, kRingModAmount, kRingModAmountIn) : 0.0f);
    resonatorMixSmoother.SetTarget(Modulated(context, kResonatorDryWet, kResonatorDryWetIn));
    resonatorCoarse = Modulated(context, kResonatorFcCoarse, kResonatorFcCoarseIn);
    resonatorQ = Modulated(context, kResonatorQ, kResonatorQIn);
    inharmonicitySmoother.SetTarget(
        InharmonicityFactor(Modulated(context, kResonatorInharmonicity, kResonatorInharmonicityIn)));
    fmAmount = Modulated(context, kFMAmount, kFMAmountIn);
    speed = Modulated(context, kSpeed, kSpeedIn);

    if (bitCrushFx) {
        const float d = Modulated(context, kBitCrushBitDepth, kBitCrushBitDepthIn);
        // The two values are the range and step of a d-bit quantiser: d = 8 gives 128 and 1/256, d
        // = 16 gives 32768 and 1/65536. Fractional depths work as well, since both are powers of
        // two of d.
        crushHalfRange = 0.5f * std::exp2(d);
        crushStep = std::exp2(-d);
        crushDoubleStep = 2.0f * crushStep;
        // Below 9 bits the dead zone stays at 2^-8.
        crushDeadZone = std::exp2(-(d > 8.0f ? Plain(kBitCrushBitDepth) : 8.0f));
    }

    if (anyChanged) {
        bitCrushPitchFollow = Switch(kBitCrushPitchFollow);
        bitCrushMode = Step(kBitCrushMode);
        // Changes to other slots need no action here; their gain and pan are read when a voice
        // start selects them.
        if (currentSlot >= 0) {
            const auto s = uint32_t(currentSlot);
            if (Changed(kSlot1Gain + s))
                slotGainSmoother.SetTarget(DbToGain(SlotPlain(kSlot1Gain, s)));
            if (Changed(kSlot1Pan + s))
                slotPanSmoother.SetTarget(SlotPlain(kSlot1Pan, s));
        }
        if (Changed(kModOscWf))
            for (ModOsc& m : modOscs)
                m.SetParameter(ModOsc::kWaveform, Normalised(kModOscWf));
        if (Changed(kModOscTuningMode)) {
            modOscTuningMode = Step(kModOscTuningMode);
            // Modes 2 and 3 ignore "ModOscCoarse" and hold the oscillators at 0 semitones, which
            // is 0.5 normalised. Returning to mode 0 or 1 brings the coarse value back, even if it
            // was changed in between.
            const float semitone = modOscTuningMode >= 2 ? 0.5f : Normalised(kModOscCoarse);
            for (ModOsc& m : modOscs)
                m.SetParameter(ModOsc::kSemitone, semitone);
        }
        if (Changed(kModOscCoarse) && modOscTuningMode < 2)
            for (ModOsc& m : modOscs)
                m.SetParameter(ModOsc::kSemitone, Normalised(kModOscCoarse));
        if (Changed(kModOscFine))
            for (ModOsc& m : modOscs)
                m.SetParameter(ModOsc::kFinetune, Normalised(kModOscFine));
        masterTune = Plain(kMasterTuneFactor);
        arrowModeDensity = Step(kRandomDensityArrow);
        arrowModeStart = Step(kRandomStartArrow);
        arrowModePitch = Step(kRandomPitchArrow);
        arrowModeSize = Step(kRandomSizeArrow);
        if (Changed(kDensityType)) {
            // 0: free rate in Hz; 1..3: synced straight, triplet, dotted.
            GranularPhaseHelper& clock = GetGrainClock();
            const int32_t type = Step(kDensityType);
            // The clock counts its synced types from 0, hence type - 1: 2 here becomes 1, triplet.
            // Free running leaves the clock's synced type as it was.
            clock.SetParameter(IGenerator::kMidiSync, type == 0 ? 0.0f : 1.0f);
            if (type > 0)
                clock.SetParameterPlain(IGenerator::kRateSyncedType, float(type - 1));
        }
        panMode = Step(kPanMode);
        crossModConnected = Switch(kCrossModConnected);
        doubleCrossModConnected = Switch(kDoubleCrossModConnected);
        modOscOutOn = Switch(kConfModOscOutOn);
        sizeMode = Step(kSizeMode);
    }

    // Stays last because it depends on the tempo and size mode stored above; run earlier, it would
    // fill the field of the old mode in the block where the mode changes.
    UpdateGrainSize(context);
    return true;
}

}  // namespace Quillon::dsp
