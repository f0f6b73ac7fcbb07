/*
 * Runs the instrument's modulators around one modulation matrix. The constructor builds and links
 * the children, DoInit points their input and output tables at matrix buffers, and
 * UpdateParameters copies changed own parameters into the banks and the matrix. For each block
 * ProcessVoices runs the modulators in scheduler order and recomputes a source's destinations
 * before the next modulator reads them. Voice events restart or close the generators and envelopes
 * and keep the list of sounding voices, whose last entry is the focus voice. DoInit must have run
 * with a non-zero block size before modulators produce anything.
 */
#include "modulation/Modulations.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::Processor {

namespace {

using dsp::IGenerator;
using dsp::LFO;
using dsp::ModuleParam;
using Dadsr = dsp::DADSR;
using DestinationSet = ModulationMatrix::DestinationSet;
using SourceSet = ModulationMatrix::SourceSet;
using FunctionBase = dsp::FunctionGenerator<64, false>;

// Knob mapping kinds.
constexpr uint32_t kLinear = 1;
constexpr uint32_t kPolynomial = 2;
constexpr uint32_t kExponential = 4;
constexpr uint32_t kBipolarExponential = 5;

// Free rates of the LFOs, function generators and random slots: 0.01..200 Hz
// on an exponential knob of curve 8.
constexpr float kMinRate = 0.01f;
constexpr float kMaxRate = 200.0f;
constexpr float kRateCurve = 8.0f;
constexpr float kRateCurve2 = 0.5f;  // second curve argument, unused by the exponential mapping
// Vibrato and tremolo depth knob, and the fade-in knob of every LFO (seconds).
constexpr float kVibratoMaxAmp = 0.4f;
constexpr float kMaxFadeSeconds = 10.0f;
constexpr float kFadeCurve = 4.0f;
// LFO1 and LFO2 smoothing knob, seconds (a share of a cycle when rate-linked).
constexpr float kMaxSmooth = 5.0f;
// Remap curves of the matrix: -20..20 on a bipolar exponential knob of curve 6.
constexpr float kRemapCurveRange = 20.0f;
constexpr float kRemapCurveShape = 6.0f;
// The tremolo runs unipolar, half a cycle after the vibrato's phase.
constexpr float kTremoloStartPhase = 180.0f;
// "LFO1_Shape" 6 is the random waveform smoothed by this many seconds.
constexpr int32_t kSmoothedRandomShape = 6;
constexpr float kSmoothedRandomSmooth = 3.0f;
// Trigger mode 2: free running; a modulator in it is always mono.
constexpr int32_t kFreeRunning = 2;
// Rate selector "RateSyncedType": free, all rates, straight, triplet, dotted.
constexpr uint32_t kRateTypeSteps = 5;

// 2^-31: a 32-bit draw to [0, 2).
constexpr double kDrawScale = 1.0 / 2147483648.0;
constexpr float kMaxVelocity = 127.0f;

constexpr uint32_t kNumVoices = Modulations::kNumVoices;

// Own parameters in id order.
std::vector<ModuleParam> MakeOwnParams() {
    std::vector<ModuleParam> p;
    p.reserve(Modulations::kNumOwnParameters);
    // A record's position in this list is its id. The records of slots 1 and 2 must stay next to
    // each other, because later code reaches the second slot as first id plus slot, for example
    // kLFO1Poly + 1 for LFO2.
    const auto pass = [&p](const char* name) { p.emplace_back(name, kLinear, false, 0.0f, 1.0f, 0.0f, 0.0f); };
    const auto steps = [&p](const char* name, uint32_t count) { p.emplace_back(name, count, 0.0f, 1.0f); };
    for (const char* name : {"Modwheel", "Morph", "Colour", "Time", "Movement", "FXA", "FXB", "Delay", "Reverb"})
        pass(name);
    for (const char* name : {"Vibrato_Poly", "Tremolo_Poly", "Vibrato_Retrig", "Tremolo_Retrig"})
        steps(name, 2);
    steps("LFO1_Shape", 7);
    steps("LFO2_Shape", 7);
    steps("LFO1_Poly", 2);
    steps("LFO2_Poly", 2);
    steps("LFO1_TrigMode", 3);
    steps("LFO2_TrigMode", 3);
    pass("LFO1_LFO_FadeInternal");
    pass("LFO2_LFO_FadeInternal");
    steps("Random1_ModuleType", 2);
    steps("Random2_ModuleType", 2);
    steps("Random1_TrigMode", 3);
    steps("Random2_TrigMode", 3);
    // The two free rates become rate knobs once their links exist.
    pass("Random1_RateUnSynced");
    pass("Random2_RateUnSynced");
    for (const char* name : {"Random1_RateSynced", "Random2_RateSynced", "Random1_AllRateSynced",
                             "Random2_AllRateSynced", "Random1_Amp", "Random2_Amp"})
        pass(name);
    steps("Random1_RateType", kRateTypeSteps);
    steps("Random2_RateType", kRateTypeSteps);
    for (const char* name : {"Random1_Poly", "Random2_Poly", "Function1_Poly", "Function2_Poly"})
        steps(name, 2);
    steps("Function1_TrigMode", 3);
    steps("Function2_TrigMode", 3);
    for (const char* name : {"MultiSample1_VCAEnv_Velocity",
                             "MultiSample2_VCAEnv_Velocity",
                             "Synth1_VCAEnv_Velocity",
                             "Synth2_VCAEnv_Velocity",
                             "LayerA_Filter_Env_Velocity",
                             "LayerB_Filter_Env_Velocity",
                             "LayerAVCFPoly",
                             "LayerBVCFPoly",
                             "LayerA_Humanise",
                             "LayerB_Humanise",
                             "Humanise_FilterCutoff",
                             "Humanise_FilterResonance",
                             "Humanise_Delay",
                             "Humanise_Attack",
                             "Humanise_Decay",
                             "Humanise_Release",
                             "Humanise_Fine",
                             "Humanise_Velocity",
                             "Humanise_Panning",
                             "Humanise_AttackMinDelay"})
        pass(name);
    return p;
}

// Flat ids of the children (first id of each child).
constexpr uint32_t kVibratoId = 0;
// Each first id is the previous one plus the id count of the child before it: 25 for an LFO bank,
// 18 for a Turing slot, 26 for a sample-and-hold bank and 351 for a function generator (188 + 351
// = 539). A record added to one of these children shifts every id after it.
constexpr uint32_t kTremoloId = 25;
constexpr uint32_t kLFO1Id = 50;
constexpr uint32_t kLFO2Id = 75;
constexpr uint32_t kTuringIds[2] = {100, 118};
constexpr uint32_t kSnHIds[2] = {136, 162};
constexpr uint32_t kFunctionFirstIds[2] = {188, 539};
constexpr uint32_t kEnvelopeIdsFirst = Modulations::kFirstEnvelopeId;

// Envelope inputs of an envelope's six destinations (delay, attack, decay,
// sustain, release, time multiplier), in destination order.
constexpr uint32_t kEnvelopeInputOf[Modulations::kEnvelopeDestinationCount] = {
    ADSREnvelope::kDelayInput,   ADSREnvelope::kAttackInput,  ADSREnvelope::kDecayInput,
    ADSREnvelope::kSustainInput, ADSREnvelope::kReleaseInput, ADSREnvelope::kTimeMultiplierInput};

// Macro nodes 17..24: the own parameter each one reads and the destination
// that modulates it.
constexpr uint32_t kMacroOwn[8] = {Modulations::kOwnMorph,    Modulations::kOwnColour, Modulations::kOwnTime,
                                   Modulations::kOwnMovement, Modulations::kOwnFXA,    Modulations::kOwnFXB,
                                   Modulations::kOwnDelay,    Modulations::kOwnReverb};
// Inverse of kMacroNodes in GetModuleFromModDest: node 17 is index 0 here and reads destination 2,
// and kMacroNodes[2] is 17. Both tables must change together, or the scheduler orders the macros
// by destinations they do not read.
constexpr uint32_t kMacroDestination[8] = {2, 0, 1, 3, 4, 5, 6, 7};

// Humanise amounts: the own parameter and the destinations it drives from
// each layer's humanise source (layer A, layer B).
struct HumaniseRoute {
    uint32_t own;
    // How many entries of each destinations row are valid. Shorter rows are filled up with 0, and
    // 0 is a real destination (a macro control), so every loop has to stop at this count.
    uint32_t count;
    uint32_t destinations[2][4];
};
// Filter and panning rows name different destinations for each layer, while the envelope and fine
// pitch rows are the same for both. The envelopes' destinations start at 87 and take six each, so
// delay is 87, 93, 99 and 105, and attack, decay and release are those numbers plus 1, 2 and 4.
constexpr HumaniseRoute kHumaniseRoutes[] = {
    {Modulations::kHumaniseFilterCutoff, 1, {{45}, {57}}},
    {Modulations::kHumaniseFilterResonance, 1, {{46}, {58}}},
    {Modulations::kHumanisePanning, 2, {{52, 53}, {64, 65}}},
    {Modulations::kHumaniseDelay, 4, {{99, 105, 87, 93}, {99, 105, 87, 93}}},
    {Modulations::kHumaniseAttack, 4, {{100, 106, 88, 94}, {100, 106, 88, 94}}},
    {Modulations::kHumaniseDecay, 4, {{101, 107, 89, 95}, {101, 107, 89, 95}}},
    {Modulations::kHumaniseRelease, 4, {{103, 109, 91, 97}, {103, 109, 91, 97}}},
    {Modulations::kHumaniseFine, 4, {{14, 22, 30, 38}, {14, 22, 30, 38}}},
};

// Velocity amounts: from source 27 (inverted curved velocity) to each
// envelope's time-multiplier destination.
constexpr uint32_t kInverseVelocitySource = 27;
struct VelocityRoute {
    uint32_t own;
    uint32_t destination;
};
// The time multiplier is the last of an envelope's six destinations. The first envelope starts at
// 87, which gives 87 + 5 = 92, and the sixth starts at 117, which gives 122.
constexpr VelocityRoute kVelocityRoutes[] = {
    {Modulations::kMultiSample1VCAEnvVelocity, 104}, {Modulations::kMultiSample2VCAEnvVelocity, 110},
    {Modulations::kSynth1VCAEnvVelocity, 92},        {Modulations::kSynth2VCAEnvVelocity, 98},
    {Modulations::kLayerAFilterEnvVelocity, 116},    {Modulations::kLayerBFilterEnvVelocity, 122},
};

// Vibrato (source 25) and tremolo (source 26) reach the four parts' fine
// pitch and level destinations by default.
constexpr uint32_t kVibratoDefaultRoutes[4] = {14, 22, 30, 38};
constexpr uint32_t kTremoloDefaultRoutes[4] = {16, 24, 36, 44};

constexpr uint32_t kAftertouchSource = 2;

// A plain comparison reports NaN as different from everything, so NaN on either side is ruled out
// here. RunMacro therefore never writes a NaN value into a source.
bool Differs(float a, float b) noexcept { return a != b && !std::isnan(a) && !std::isnan(b); }

// Converting NaN or infinity to an integer is undefined in C++, so both become 0. Finite values
// are cut towards zero (2.9 gives 2) and must fit an int32_t.
int32_t Truncated(float v) noexcept { return std::isfinite(v) ? int32_t(v) : 0; }

// "Mode" of a generator instance (LFO, Turing wrapper, sample-and-hold,
// function generator or a whole cloner), truncated.
int32_t ModeOf(dsp::Module& m) noexcept {
    // A module without the record reads as mode 0, which is not free running, so Restart resets
    // it.
    dsp::ModuleParam* r = m.GetParameterRecord(IGenerator::kMode);
    return r ? Truncated(r->GetValue()) : 0;
}

}  // namespace

// The child arguments must keep this order: it fixes the child indices, the flat ids above and the
// arithmetic kSynth1VCAEnvChild + e used for the envelopes. The LFO banks receive seed 0, which
// asks each LFO for a seed of its own.
Modulations::Modulations()
    : ModuleContainer(std::string(), 0, 0, dsp::ModuleParamSet(MakeOwnParams()),
                      dsp::ChildArgs(std::string("Vibrato"), std::string("LFO"), 0u),
                      dsp::ChildArgs(std::string("Tremolo"), std::string("LFO"), 0u),
                      dsp::ChildArgs(std::string("LFO1"), std::string("LFO"), 0u),
                      dsp::ChildArgs(std::string("LFO2"), std::string("LFO"), 0u), std::string("Random1_Turing"),
                      std::string("Random2_Turing"), dsp::ChildArgs(std::string("Random1_RandSnH"), std::string()),
                      dsp::ChildArgs(std::string("Random2_RandSnH"), std::string()), std::string("Function1"),
                      std::string("Function2"), std::string("Synth1_VCAEnv"), std::string("Synth2_VCAEnv"),
                      std::string("MultiSample1_VCAEnv"), std::string("MultiSample2_VCAEnv"),
                      std::string("LayerA_Filter_Env"), std::string("LayerB_Filter_Env"), std::string("Velo_Curve"),
                      std::string("AT_Curve"), std::string("MW_Curve"), std::string("KBD_Curve"),
                      std::string("MPE_Curve"), std::string("Modulations"), kModulationNodeCount) {
    resetPending = 1;

    // Vibrato and tremolo: mono-channel looping LFOs at one value per block.
    for (engine::LFOBank* bank : {&Child<kVibratoChild>(), &Child<kTremoloChild>()}) {
        bank->SetParameterPlain(LFO::kStereo, 0.0f);
        // Sources are read and written as one value per block, so the generators have to stay at
        // control rate. Modulations::SetParameter and SetParameterPlain drop later writes to this
        // record for the same reason; this call gets through because it goes to the bank directly.
        bank->SetParameterPlain(IGenerator::kControlRate, 1.0f);
        bank->SetParameterPlain(IGenerator::kMode, 1.0f);
        bank->RedefineParameter(IGenerator::kRateUnSynced, kExponential, false, kMinRate, kMaxRate, kRateCurve,
                                kRateCurve2);
        bank->RedefineParameter(LFO::kAmp, kLinear, false, 0.0f, kVibratoMaxAmp, 1.0f, 0.5f);
        bank->RedefineParameter(LFO::kFade, kPolynomial, false, 0.0f, kMaxFadeSeconds, kFadeCurve, 0.5f);
    }
    // Unipolar output runs from 0 to the amplitude, at most 0.4 on this knob, instead of swinging
    // around 0. The default tremolo routes set further down carry the amount -1 to go with it.
    Child<kTremoloChild>().SetParameterPlain(LFO::kUnipolar, 1.0f);
    Child<kTremoloChild>().SetParameterPlain(IGenerator::kPhaseInit, kTremoloStartPhase);

    // LFO1 and LFO2.
    LinkParameter(kLFO1TrigMode, kLFO1Id + IGenerator::kMode);
    LinkParameter(kLFO2TrigMode, kLFO2Id + IGenerator::kMode);
    for (engine::LFOBank* bank : {&Child<kLFO1Child>(), &Child<kLFO2Child>()}) {
        bank->RedefineParameter(IGenerator::kRateUnSynced, kExponential, false, kMinRate, kMaxRate, kRateCurve,
                                kRateCurve2);
        bank->RedefineParameter(LFO::kFade, kPolynomial, false, 0.0f, kMaxFadeSeconds, kFadeCurve, 0.5f);
        bank->SetParameter(IGenerator::kControlRate, 1.0f);
        // With the rate link on, LFO::Generate divides the smoothing value by the rate, so the
        // value counts cycles and not seconds. A value of 3 at a free rate of 2 Hz gives 3 / 2 =
        // 1.5 seconds.
        bank->SetParameterPlain(LFO::kSmoothRateLinked, 1.0f);
        bank->RedefineParameter(LFO::kSmooth, kLinear, false, 0.0f, kMaxSmooth, 1.0f, 0.5f);
        bank->SetParameter(LFO::kAmp, 1.0f);
    }

    // Random slots: the Turing register and the sample-and-hold bank. Each
    // bank gets its own seed base, so no two copies (of one bank, of the two
    // banks, of two instruments built in the same second) share a sequence.
    for (uint32_t slot = 0; slot < 2; ++slot) {
        Turing& turing = slot == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>();
        engine::SampleAndHoldBank& snh = slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>();
        turing.SetParameter(IGenerator::kControlRate, 1.0f);
        turing.SetParameterPlain(dsp::Turing::kFlip, 0.0f);
        engine::SeedBank(snh, dsp::MakeSeed(0));
        const uint32_t t = kTuringIds[slot];
        const uint32_t s = kSnHIds[slot];
        // Each own record drives both modules of the slot, so switching between the Turing
        // register and the sample-and-hold bank keeps mode, rate and amount. The s and t links
        // have to stay in pairs.
        LinkParameter(kRandom1TrigMode + slot, t + IGenerator::kMode);
        LinkParameter(kRandom1TrigMode + slot, s + IGenerator::kMode);
        LinkParameter(kRandom1RateUnSynced + slot, t + IGenerator::kRateUnSynced);
        LinkParameter(kRandom1RateUnSynced + slot, s + IGenerator::kRateUnSynced);
        LinkParameter(kRandom1RateSynced + slot, t + IGenerator::kRateSynced);
        LinkParameter(kRandom1RateSynced + slot, s + IGenerator::kRateSynced);
        LinkParameter(kRandom1AllRateSynced + slot, t + IGenerator::kAllRateSynced);
        LinkParameter(kRandom1AllRateSynced + slot, s + IGenerator::kAllRateSynced);
        LinkParameter(kRandom1RateType + slot, t + IGenerator::kRateSyncedType);
        LinkParameter(kRandom1RateType + slot, s + IGenerator::kRateSyncedType);
        // The Turing wrapper holds its amount directly behind the register's own records, so its
        // local id is the register's record count. The sample-and-hold bank uses the LFO's
        // amplitude id for the same knob.
        LinkParameter(kRandom1Amp + slot, t + dsp::Turing::kNumParams);
        LinkParameter(kRandom1Amp + slot, s + LFO::kAmp);
        // The own rate knob and, through its links, both modules' rates.
        RedefineParameter(kFirstOwnId + kRandom1RateUnSynced + slot, kExponential, false, kMinRate, kMaxRate,
                          kRateCurve, kRateCurve2);
    }

    // Function generators.
    LinkParameter(kFunction1TrigMode, kFunctionFirstIds[0] + IGenerator::kMode);
    LinkParameter(kFunction2TrigMode, kFunctionFirstIds[1] + IGenerator::kMode);
    for (engine::MultiPointEnvelopeBank* bank : {&Child<kFunction1>(), &Child<kFunction2>()}) {
        bank->RedefineParameter(IGenerator::kRateUnSynced, kExponential, false, kMinRate, kMaxRate, kRateCurve,
                                kRateCurve2);
        bank->SetParameter(IGenerator::kControlRate, 1.0f);
    }

    // Envelopes: the amplifier envelopes at audio rate, the filter envelopes
    // one value per block.
    for (uint32_t e = 0; e < kNumEnvelopes; ++e)
        ChildModule(kSynth1VCAEnvChild + e).SetParameter(ADSREnvelope::kCtrlRate, e < kLayerAFilterEnv ? 0.0f : 1.0f);
    Child<kKBDCurve>().SetParameterPlain(Curve::Id(Curve::kBipolar), 1.0f);

    // Matrix: the scheduler follows its assignments; voice 0 is the focus
    // voice until the first note.
    ModulationMatrix& matrix = GetMatrix();
    // The scheduler is registered before the default routes are set below, so it hears about those
    // assignments like any later one.
    matrix.AddListener(&GetScheduler());
    matrix.SetFocusVoice(int32_t(focusVoice_));
    matrix.ActivateVoice(focusVoice_);
    MappingTools::PotardMappingVariant remap;
    MappingTools::CreatePotardMapping(remap, kBipolarExponential, -1, -kRemapCurveRange, kRemapCurveRange,
                                      kRemapCurveShape, 0.0f);
    matrix.SetCurveMapping(remap);
    for (const uint32_t d : kVibratoDefaultRoutes)
        matrix.SetParameter(ModulationMatrix::PairIndex(kSourceVibrato, d), 1.0f);
    // The base class setter works on flat ids, so the own index is raised by kFirstOwnId.
    // LinkParameter and OwnPlain take the own index without it.
    ModuleContainer::SetParameter(kFirstOwnId + kLayerAHumanise, 0.0f);
    ModuleContainer::SetParameter(kFirstOwnId + kLayerBHumanise, 0.0f);
    // UpdateParameters writes the humanise amounts only after one of them changed. The values the
    // own records are built with are therefore pushed into the matrix once here, for both layers.
    ApplyHumaniseAmounts(kSourceLayerAHumanise);
    ApplyHumaniseAmounts(kSourceLayerBHumanise);
    for (const uint32_t d : kTremoloDefaultRoutes)
        matrix.SetParameterPlain(ModulationMatrix::PairIndex(kSourceTremolo, d), -1.0f);

    // Five rate types in every generator but the vibrato, on the clones and
    // on the cloners' shared records alike, so what the record reads back is
    // what the clones run with.
    const auto fiveWay = [](auto& bank) {
        bank.SetParameterStepCount(IGenerator::kRateSyncedType, kRateTypeSteps, 0.0f, 1.0f);
        for (uint32_t k = 0; k < kNumVoices; ++k) {
            // A sample-and-hold clone wraps its generator, while the other clones are generators
            // themselves. The choice is made at compile time because the lambda is instantiated
            // for both kinds and each branch compiles only for its own.
            auto& clone = bank.GetClone(k);
            if constexpr (std::is_same_v<std::decay_t<decltype(clone)>, SampleAndHold>)
                clone.Generator().SetRateSelectorMode(IGenerator::kSelectorFiveWay);
            else
                clone.SetRateSelectorMode(IGenerator::kSelectorFiveWay);
        }
    };
    fiveWay(Child<kTremoloChild>());
    fiveWay(Child<kLFO1Child>());
    fiveWay(Child<kLFO2Child>());
    fiveWay(Child<kFunction1>());
    fiveWay(Child<kFunction2>());
    fiveWay(Child<kRandom1SnH>());
    fiveWay(Child<kRandom2SnH>());
    // The Turing register is one instance without clones, so it cannot go through the lambda above
    // and gets its record and its generator set here.
    for (Turing* turing : {&Child<kRandom1Turing>(), &Child<kRandom2Turing>()}) {
        turing->SetParameterStepCount(IGenerator::kRateSyncedType, kRateTypeSteps, 0.0f, 1.0f);
        turing->Generator().SetRateSelectorMode(IGenerator::kSelectorFiveWay);
    }

    // A fixed non-zero start: xorshift32 never leaves 0. Every new instance begins with the same
    // humanise sequence, and StartVoice and RandomizeVoiceHumanise draw from this one state in
    // turn.
    humaniseState_ = 123456;
    LinkParameter(kHumaniseAttackMinDelay,
                  kEnvelopeIdsFirst + kMultiSample1VCAEnv * kEnvelopeIds + ADSREnvelope::kMinAttackWithDelay);
    LinkParameter(kHumaniseAttackMinDelay,
                  kEnvelopeIdsFirst + kMultiSample2VCAEnv * kEnvelopeIds + ADSREnvelope::kMinAttackWithDelay);

    // Tables: final sizes, all null until DoInit.
    const uint32_t inputs[kNumRows] = {51, 51, 51, 51, 4, 4, 68, 68, 34, 34, 208, 208, 208, 208, 221, 221};
    // Each size is entries per group times groups, where a group is one voice or the mono copy.
    // LFO rows take 3 x 17 = 51 inputs and 2 x 17 = 34 outputs, Turing rows a single group of 4
    // and 1, amplifier envelopes 13 x 16 = 208 inputs, and filter envelopes 13 x 17 = 221 because
    // they also have a mono group.
    const uint32_t outputs[kNumRows] = {34, 34, 34, 34, 1, 1, 34, 34, 17, 17, 32, 32, 32, 32, 34, 34};
    // The tables get their size once. DoInit only overwrites entries, so the pointers RowContext
    // takes from them stay valid when the section is initialised again.
    for (uint32_t r = 0; r < kNumRows; ++r) {
        inputTables_[r].assign(inputs[r], nullptr);
        outputTables_[r].assign(outputs[r], nullptr);
    }
}

// --- Ids ------------------------------------------------------------------------

bool Modulations::IsGeneratorControlRateId(uint32_t id) noexcept {
    // First ids of the ten generator children, whose control-rate record the section keeps for
    // itself. A new generator has to be added here, or outside writes could change its rate mode
    // and its gate would not count as engine driven.
    constexpr uint32_t kIds[] = {kVibratoId,           kTremoloId,          kLFO1Id,    kLFO2Id,
                                 kTuringIds[0],        kTuringIds[1],       kSnHIds[0], kSnHIds[1],
                                 kFunctionFirstIds[0], kFunctionFirstIds[1]};
    for (const uint32_t first : kIds)
        if (id == first + IGenerator::kControlRate)
            return true;
    return false;
}

// True for records that follow voice events or are fixed by the section. An envelope id is reduced
// to its local record first. A gate id is recognised by shifting it to where the same child's
// control-rate record lies; the test against kGateIn keeps that unsigned subtraction from wrapping
// for small ids.
bool Modulations::IsEngineDrivenParameter(uint32_t id) noexcept {
    if (id >= kEnvelopeIdsFirst && id < kEnvelopeIdsFirst + kNumEnvelopes * kEnvelopeIds)
        return ADSREnvelope::IsEngineDrivenParameter((id - kEnvelopeIdsFirst) % kEnvelopeIds);
    // The generators' gates follow the voice events.
    return IsGeneratorControlRateId(id) ||
           (id >= IGenerator::kGateIn && IsGeneratorControlRateId(id - IGenerator::kGateIn + IGenerator::kControlRate));
}

// True for child records the section overwrites from its own parameters: waveform, smoothing and
// fade of LFO1 and LFO2, and the matrix amounts behind the velocity and humanise knobs. A value
// stored there directly lasts only until the own parameter is applied again.
bool Modulations::IsWrittenBySection(uint32_t id) noexcept {
    for (const uint32_t lfo : {kLFO1Id, kLFO2Id})
        for (const uint32_t record : {uint32_t(LFO::kWaveform), uint32_t(LFO::kSmooth), uint32_t(LFO::kFade)})
            if (id == lfo + record)
                return true;
    if (id < kFirstMatrixId || id >= kFirstMatrixId + kMatrixEntries)
        return false;
    // Matrix amounts are stored destination by destination, 30 sources each. Source 27 into
    // destination 104 is pair 104 x 30 + 27 = 3147, and the remainder and the quotient by 30 give
    // both numbers back.
    const uint32_t pair = id - kFirstMatrixId;
    const uint32_t source = pair % kNumSources;
    const uint32_t destination = pair / kNumSources;
    if (source == kInverseVelocitySource)
        for (const VelocityRoute& r : kVelocityRoutes)
            if (destination == r.destination)
                return true;
    // The two humanise sources are neighbours, so the distance from layer A's source serves as the
    // row index, 0 or 1, into the destinations.
    if (source == kSourceLayerAHumanise || source == kSourceLayerBHumanise)
        for (const HumaniseRoute& r : kHumaniseRoutes)
            for (uint32_t k = 0; k < r.count; ++k)
                if (destination == r.destinations[source - kSourceLayerAHumanise][k])
                    return true;
    return false;
}

// True for records the modulators write themselves while running: phases, current values, gate and
// output values, and the curve positions of the function generators and response curves.
bool Modulations::IsReadOut(uint32_t id) noexcept {
    for (const uint32_t first : {kVibratoId, kTremoloId, kLFO1Id, kLFO2Id, kSnHIds[0], kSnHIds[1]})
        if (id == first + LFO::kCurrentPhaseFeedback || id == first + LFO::kCurrentValueLFeedback)
            return true;
    for (const uint32_t first : kTuringIds)
        if (id == first + dsp::Turing::kGateOut)
            return true;
    for (const uint32_t first : kFunctionFirstIds)
        if (id == first + kFunctionFeedbackNextPoint || id == first + kFunctionFeedbackPositionInSegment ||
            id == first + FunctionBase::kOutputValue || id == first + FunctionBase::kGateOut)
            return true;
    // The five response curves follow the envelopes, one record set each.
    constexpr uint32_t kFirstCurveId = kEnvelopeIdsFirst + kNumEnvelopes * kEnvelopeIds;
    constexpr uint32_t kCurves = kMPECurve - kVeloCurve + 1;
    // The ids between the last envelope and the matrix are shared out evenly among the five
    // curves, which works only while all curves have the same number of records. The assertion
    // below stops the build if the division leaves a remainder.
    constexpr uint32_t kCurveIds = (kFirstMatrixId - kFirstCurveId) / kCurves;
    static_assert(kFirstCurveId + kCurves * kCurveIds == kFirstMatrixId, "the curves end where the matrix begins");
    if (id < kFirstCurveId || id >= kFirstMatrixId)
        return false;
    const uint32_t record = (id - kFirstCurveId) % kCurveIds;
    return record == Curve::Id(Curve::kFeedbackNextPoint) || record == Curve::Id(Curve::kFeedbackPositionInSegment);
}

// A write to a control-rate record is dropped but reported as success, so that a caller restoring
// a whole parameter set does not take it for a failure.
bool Modulations::SetParameter(uint32_t id, float normalised) {
    if (IsGeneratorControlRateId(id))
        return true;
    return ModuleContainer::SetParameter(id, normalised);
}

bool Modulations::SetParameterPlain(uint32_t id, float plain) {
    if (IsGeneratorControlRateId(id))
        return true;
    return ModuleContainer::SetParameterPlain(id, plain);
}

float Modulations::GetParameterValue(uint32_t id) {
    float value = 0.0f;
    GetParameterValue(id, value);
    return value;
}

// An id without a record leaves out untouched. The overload above presets it to 0, so an unknown
// id reads as 0 there.
void Modulations::GetParameterValue(uint32_t id, float& out) {
    if (id >= kFirstMatrixId && id < kFirstMatrixId + kMatrixParameters) {
        out = GetMatrix().GetParameterValue(id - kFirstMatrixId);
        return;
    }
    if (dsp::ModuleParam* r = GetParameterRecord(id))
        out = r->GetValue();
}

bool Modulations::SetMatrixParameter(uint32_t i, float normalised) {
    if (i >= kMatrixParameters)
        return false;
    return GetMatrix().SetParameter(i, normalised);
}

float Modulations::GetMatrixParameter(uint32_t i) { return i < kMatrixParameters ? GetMatrix().GetParameter(i) : 0.0f; }

const float* Modulations::GetMonoDestinationBuffer(uint32_t destination) const noexcept {
    if (destination >= kNumDestinations)
        return nullptr;
    // The matrix hands out its buffers through a non-const method, hence the cast; nothing is
    // written here and the caller gets a read-only pointer.
    return const_cast<ModulationMatrix&>(Child<kMatrixChild>()).GetMonoDestinationBuffer(destination).data;
}

const float* Modulations::GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept {
    if (voice >= kNumVoices || destination >= kNumDestinations)
        return nullptr;
    return const_cast<ModulationMatrix&>(Child<kMatrixChild>()).GetVoiceDestinationBuffer(voice, destination).data;
}

uint32_t Modulations::GetSharedSourceMask() const noexcept {
    // All 30 sources fit in the low 32 bits of the first word, so the narrowing loses nothing.
    // More than 32 sources would need a wider return type.
    return uint32_t(Child<kMatrixChild>().GetMonoSources().words[0]);
}

uint32_t Modulations::GetChangedSourceMask() const noexcept {
    return uint32_t(Child<kMatrixChild>().GetChangedSources().words[0]);
}

// The first four envelopes live in per-voice cloners and the two filter envelopes in switchable
// ones. The casts are unchecked and rely on the child order in the constructor. Both indices must
// be in range; the public methods test them before calling.
ADSREnvelope& Modulations::GetEnvelopeClone(uint32_t envelope, uint32_t voice) noexcept {
    dsp::Module& m = ChildModule(kSynth1VCAEnvChild + envelope);
    if (envelope < kLayerAFilterEnv)
        return static_cast<VoiceEnvelopeCloner&>(m).GetClone(voice);
    return static_cast<SwitchableEnvelopeCloner&>(m).GetClone(voice);
}

// No case returns the mod wheel curve, which UpdateParameters evaluates itself. A value outside
// the enumeration falls back to the velocity curve.
Modulations::Curve& Modulations::GetCurve(IVoiceModulations::Curve curve) noexcept {
    switch (curve) {
    case IVoiceModulations::Curve::Velocity: return Child<kVeloCurve>();
    case IVoiceModulations::Curve::Aftertouch: return Child<kATCurve>();
    case IVoiceModulations::Curve::Brightness: return Child<kMPECurve>();
    case IVoiceModulations::Curve::Keyboard: return Child<kKBDCurve>();
    }
    return Child<kVeloCurve>();
}

// --- Wiring -----------------------------------------------------------------------

void Modulations::DoInit(uint32_t blockSize, float) {
    // The block size raised to a multiple of 4 (0 stays 0).
    const uint64_t length = ((uint64_t(blockSize) - 1) & ~uint64_t(3)) + 4;
    // A head of 4 floats before the first slice keeps every slice aligned and
    // gives slice 0 a readable (zero) marker position.
    constexpr size_t kHead = 4;
    // Block size 0 leaves the vector empty, which ProcessVoices takes as not initialised. For 61
    // frames the slice length is 64, and the 6 x 16 slices plus the head need 96 x 64 + 4 = 6148
    // floats.
    envelopeScratch_.clear();
    if (length != 0)
        envelopeScratch_.assign(kHead + size_t(kNumEnvelopes) * kNumVoices * length, 0.0f);
    // Shrinking may move the storage, so it has to come before the slice addresses are taken
    // below. Nothing may resize the vector afterwards without running DoInit again.
    envelopeScratch_.shrink_to_fit();
    uint32_t c = 0;
    for (uint32_t e = 0; e < kNumEnvelopes; ++e)
        for (uint32_t v = 0; v < kNumVoices; ++v, ++c) {
            // Slices lie envelope by envelope and voice by voice. With a length of 64, envelope 1
            // and voice 2 make slice 18, which starts at float 4 + 18 x 64 = 1156.
            float* slice = length != 0 ? envelopeScratch_.data() + kHead + size_t(c) * length : nullptr;
            envelopeWrite_[e][v] = slice;
            envelopeBuffers_[e][v] = slice;
        }

    ModulationMatrix& m = GetMatrix();
    // V and M fetch a destination's buffer for a voice or for the mono copy, and VS and MS do the
    // same for a source. The tables keep these raw addresses, so the matrix buffers must exist by
    // now and must not move until the next DoInit.
    const auto V = [&m](uint32_t v, uint32_t d) -> const float* { return m.GetVoiceDestinationBuffer(v, d).data; };
    const auto M = [&m](uint32_t d) -> const float* { return m.GetMonoDestinationBuffer(d).data; };
    const auto VS = [&m](uint32_t v, uint32_t s) { return m.GetVoiceSourceBuffer(v, s).data; };
    const auto MS = [&m](uint32_t s) { return m.GetMonoSourceBuffer(s).data; };
    const auto reset = [this](uint32_t row) {
        std::fill(inputTables_[row].begin(), inputTables_[row].end(), nullptr);
        std::fill(outputTables_[row].begin(), outputTables_[row].end(), nullptr);
    };

    // LFO rows: inputs (rate, amount, phase) per group, both outputs into the
    // source.
    struct LfoRow {
        uint32_t row, rate, amount, phase, source;
    };
    // Marks an LFO without a phase destination. Its third input stays null from the reset.
    constexpr uint32_t kNone = ~0u;
    const LfoRow lfos[] = {{kRowVibrato, 10, 9, kNone, kSourceVibrato},
                           {kRowTremolo, 12, 11, kNone, kSourceTremolo},
                           {kRowLFO1, 69, 70, 71, kSourceLFO1},
                           {kRowLFO2, 72, 73, 74, kSourceLFO2}};
    for (const LfoRow& l : lfos) {
        reset(l.row);
        auto& in = inputTables_[l.row];
        auto& out = outputTables_[l.row];
        // Groups 0 to 15 are the voices and group 16 is the mono copy. For LFO1 and voice 2,
        // entries 6, 7 and 8 are that voice's destinations 69, 70 and 71, and the mono group fills
        // entries 48 to 50.
        for (uint32_t g = 0; g <= kNumVoices; ++g) {
            const bool mono = g == kNumVoices;
            in[3 * g] = mono ? M(l.rate) : V(g, l.rate);
            in[3 * g + 1] = mono ? M(l.amount) : V(g, l.amount);
            if (l.phase != kNone)
                in[3 * g + 2] = mono ? M(l.phase) : V(g, l.phase);
            out[2 * g] = out[2 * g + 1] = mono ? MS(l.source) : VS(g, l.source);
        }
    }

    // Turing rows: one mono group (rate, flip, bits, amount).
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const uint32_t row = kRowRandom1Turing + slot;
        // Each random slot owns four destinations, 75 to 78 and 79 to 82: rate, amount, bits or
        // rise time, and flip. Both modules of the slot read the same numbers, but the Turing
        // register expects them in another order, which explains the crossed offsets below.
        const uint32_t d = 75 + 4 * slot;
        std::fill(inputTables_[row].begin(), inputTables_[row].end(), nullptr);
        std::fill(outputTables_[row].begin(), outputTables_[row].end(), nullptr);
        inputTables_[row][0] = M(d);
        inputTables_[row][1] = M(d + 3);
        inputTables_[row][2] = M(d + 2);
        inputTables_[row][3] = M(d + 1);
        outputTables_[row][0] = MS(kSourceRandom1 + slot);
    }

    // Sample-and-hold rows: (rate, amount, not wired, rise time).
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const uint32_t row = kRowRandom1SnH + slot;
        const uint32_t d = 75 + 4 * slot;
        const uint32_t source = kSourceRandom1 + slot;
        reset(row);
        for (uint32_t g = 0; g <= kNumVoices; ++g) {
            const bool mono = g == kNumVoices;
            inputTables_[row][4 * g] = mono ? M(d) : V(g, d);
            inputTables_[row][4 * g + 1] = mono ? M(d + 1) : V(g, d + 1);
            inputTables_[row][4 * g + 3] = mono ? M(d + 2) : V(g, d + 2);
            outputTables_[row][2 * g] = outputTables_[row][2 * g + 1] = mono ? MS(source) : VS(g, source);
        }
    }

    // Function generator rows: (rate, scale), one output.
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const uint32_t row = kRowFunction1 + slot;
        const uint32_t d = 83 + 2 * slot;
        const uint32_t source = kSourceFunction1 + slot;
        reset(row);
        for (uint32_t g = 0; g <= kNumVoices; ++g) {
            const bool mono = g == kNumVoices;
            inputTables_[row][2 * g] = mono ? M(d) : V(g, d);
            inputTables_[row][2 * g + 1] = mono ? M(d + 1) : V(g, d + 1);
            outputTables_[row][g] = mono ? MS(source) : VS(g, source);
        }
    }

    // Envelope rows: six modulation inputs of 13; output 0 the envelope
    // buffer, output 1 the source. The filter envelopes have a mono group
    // (clone 0 writing voice 0's buffer).
    for (uint32_t e = 0; e < kNumEnvelopes; ++e) {
        const uint32_t row = kRowFirstEnvelope + e;
        // First of the envelope's six destinations. The first envelope starts at 87 and the third
        // at 87 + 2 x 6 = 99, which agrees with the node ranges in GetModuleFromModDest.
        const uint32_t b = kEnvelopeDestinations + kEnvelopeDestinationCount * e;
        const uint32_t source = kSourceFirstEnvelope + e;
        // Amplifier envelopes always run per voice, so they have no mono group and their tables
        // end after 16 groups. A seventeenth group would write past the end of those rows.
        const uint32_t groups = e < kLayerAFilterEnv ? kNumVoices : kNumVoices + 1;
        reset(row);
        for (uint32_t g = 0; g < groups; ++g) {
            const bool mono = g == kNumVoices;
            for (uint32_t k = 0; k < kEnvelopeDestinationCount; ++k)
                inputTables_[row][ADSREnvelope::kNumInputs * g + kEnvelopeInputOf[k]] = mono ? M(b + k) : V(g, b + k);
            outputTables_[row][2 * g] = envelopeWrite_[e][mono ? 0 : g];
            outputTables_[row][2 * g + 1] = mono ? MS(source) : VS(g, source);
        }
    }
}

void Modulations::DoReset(bool) {
    // Setting the count to 0 is enough to empty the voice list, since entries at or above it are
    // never read.
    activeCount_ = 0;
    focusVoice_ = 0;
    ModulationMatrix& matrix = GetMatrix();
    // The matrix keeps voice 0 alone active, as after construction, so no
    // voice of the previous run is still evaluated.
    matrix.GetActiveVoices().ForEach([&matrix](uint32_t v) {
        if (v != 0)
            matrix.DeactivateVoice(v);
    });
    matrix.ActivateVoice(0);
    if (matrix.GetFocusVoice() != 0)
        matrix.SetFocusVoice(0);
    for (uint32_t e = 0; e < kNumEnvelopes; ++e)
        for (uint32_t v = 0; v < kNumVoices; ++v)
            GetEnvelopeClone(e, v).SetGate(false);
}

// --- Own parameters ---------------------------------------------------------------

void Modulations::ApplySwitchable(uint32_t source, uint32_t firstDestination, uint32_t lastDestination, bool mono) {
    ModulationMatrix& matrix = GetMatrix();
    // Source, bank and destinations must change mode together. A mono bank writes the mono source
    // buffer and reads the mono inputs, so leaving one of the three behind would make the matrix
    // and the bank use different buffers.
    matrix.SetSourceMono(source, mono, mono);
    dsp::Module* clone0 = nullptr;
    const auto set = [&](auto& bank) {
        bank.SetPoly(!mono);
        clone0 = &bank.GetClone(0);
    };
    switch (source) {
    case kSourceVibrato: set(Child<kVibratoChild>()); break;
    case kSourceTremolo: set(Child<kTremoloChild>()); break;
    case kSourceLFO1: set(Child<kLFO1Child>()); break;
    case kSourceLFO2: set(Child<kLFO2Child>()); break;
    case kSourceFunction1: set(Child<kFunction1>()); break;
    case kSourceFunction2: set(Child<kFunction2>()); break;
    case kSourceFirstEnvelope + kLayerAFilterEnv: set(Child<kLayerAFilterEnvChild>()); break;
    case kSourceFirstEnvelope + kLayerBFilterEnv: set(Child<kLayerBFilterEnvChild>()); break;
    default: break;
    }
    matrix.SetDestinationsMono(DestinationSet::Range(firstDestination, lastDestination), mono);
    // Clone 0 does the work in mono mode and may still carry the state of voice 0, so it starts
    // afresh. Switching to per-voice mode resets nothing, because the next non-legato start
    // restarts that voice's clone.
    if (mono && clone0)
        clone0->Reset(false);
}

// Sets up a random slot for its module type. Type 1, sample and hold, runs per voice unless it is
// free running or its poly switch is off. Type 0, the Turing register, always runs mono. Any other
// type leaves everything as it was. Each mono result resets both modules, so the one in use starts
// from a known state.
void Modulations::ApplyRandomState(uint32_t slot) {
    ModulationMatrix& matrix = GetMatrix();
    const uint32_t source = kSourceRandom1 + slot;
    const DestinationSet destinations = DestinationSet::Range(75 + 4 * slot, 78 + 4 * slot);
    engine::SampleAndHoldBank& snh = slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>();
    Turing& turing = slot == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>();
    const int32_t type = Truncated(OwnPlain(kRandom1ModuleType + slot));
    if (type == 1) {
        const bool mono =
            Truncated(OwnPlain(kRandom1TrigMode + slot)) == kFreeRunning || !(OwnPlain(kRandom1Poly + slot) > 0.0f);
        matrix.SetSourceMono(source, mono, mono);
        snh.SetPoly(!mono);
        if (!mono) {
            matrix.SetDestinationsMono(destinations, false);
            return;
        }
    } else if (type == 0) {
        // The Turing register is one instance for all voices.
        matrix.SetSourceMono(source, true, true);
        snh.SetPoly(false);
    } else {
        return;
    }
    turing.Reset(false);
    snh.GetClone(0).Reset(false);
    matrix.SetDestinationsMono(destinations, true);
}

// Shapes 0 to 5 are the LFO's own waveform numbers. Shape 6 has no waveform of its own and becomes
// the random one plus smoothing, so the other shapes must set the smoothing back to 0.
void Modulations::SetLfoShape(uint32_t child, uint32_t own) {
    engine::LFOBank& bank = child == kLFO1Child ? Child<kLFO1Child>() : Child<kLFO2Child>();
    const int32_t shape = Truncated(OwnPlain(own));
    const bool smoothedRandom = shape == kSmoothedRandomShape;
    bank.SetParameterPlain(LFO::kWaveform, float(smoothedRandom ? int32_t(LFO::kRandom) : shape));
    bank.SetParameterPlain(LFO::kSmooth, smoothedRandom ? kSmoothedRandomSmooth : 0.0f);
}

// Applies trigger mode and poly switch of LFO1 (slot 0) or LFO2 (slot 1). Free running forces mono
// whatever the poly switch says, and it leaves the fade at 0. Slot 1 switches destinations 69 + 3
// = 72 to 74.
void Modulations::ApplyLfoSwitches(uint32_t slot) {
    engine::LFOBank& bank = slot == 0 ? Child<kLFO1Child>() : Child<kLFO2Child>();
    const bool freeRunning = Truncated(OwnPlain(kLFO1TrigMode + slot)) == kFreeRunning;
    const bool mono = freeRunning || !(OwnPlain(kLFO1Poly + slot) > 0.0f);
    ApplySwitchable(kSourceLFO1 + slot, 69 + 3 * slot, 71 + 3 * slot, mono);
    // 0 first, so the fade counts as changed whenever it was not 0.
    bank.SetParameter(LFO::kFade, 0.0f);
    // The own fade record is a plain 0 to 1 knob, so its position is copied and the bank's mapping
    // turns it into 0 to 10 seconds.
    if (!freeRunning)
        bank.SetParameter(LFO::kFade, OwnParam(kLFO1FadeInternal + slot).GetNormalizedValue());
}

// Writes how strongly a layer's humanise source reaches each of its destinations. The layer's
// overall amount is not part of this: StartVoice multiplies it into the source value. Other
// sources are ignored, as the layer index would leave the route table.
void Modulations::ApplyHumaniseAmounts(uint32_t source) {
    if (source != kSourceLayerAHumanise && source != kSourceLayerBHumanise)
        return;
    const uint32_t layer = source - kSourceLayerAHumanise;
    ModulationMatrix& matrix = GetMatrix();
    for (const HumaniseRoute& r : kHumaniseRoutes) {
        const float amount = OwnPlain(r.own);
        for (uint32_t k = 0; k < r.count; ++k)
            matrix.SetParameterPlain(ModulationMatrix::PairIndex(source, r.destinations[layer][k]), amount);
    }
}

bool Modulations::UpdateParameters(const dsp::ProcessContext&) {
    ModulationMatrix& matrix = GetMatrix();
    const auto changed = [this](uint32_t k) { return IsOwnParameterChanged(k); };

    if (changed(kOwnModwheel)) {
        float value = Child<kMWCurve>().Evaluate(OwnPlain(kOwnModwheel), -1.0f);
        if (std::isnan(value))
            value = 0.0f;
        // The wheel is global, so its curve value goes to the mono buffer. A NaN from the curve
        // has been replaced by 0 before it can spread to the destinations.
        matrix.GetMonoSourceBuffer(kSourceModwheel).data[0] = value;
        matrix.MarkSourceChanged(kSourceModwheel);
    }
    // The switches are tested as not greater than 0, so a NaN value counts as off, which means
    // mono.
    if (changed(kVibratoPoly))
        ApplySwitchable(kSourceVibrato, 9, 10, !(OwnPlain(kVibratoPoly) > 0.0f));
    if (changed(kTremoloPoly))
        ApplySwitchable(kSourceTremolo, 11, 12, !(OwnPlain(kTremoloPoly) > 0.0f));
    if (changed(kLFO1Shape))
        SetLfoShape(kLFO1Child, kLFO1Shape);
    if (changed(kLFO2Shape))
        SetLfoShape(kLFO2Child, kLFO2Shape);
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (changed(kLFO1Poly + slot) || changed(kLFO1TrigMode + slot))
            ApplyLfoSwitches(slot);
    // A fade change by itself takes this path and not ApplyLfoSwitches, which would also reset a
    // mono LFO. In free running the fade has to stay 0, so the knob is ignored until the trigger
    // mode changes.
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (changed(kLFO1FadeInternal + slot) && Truncated(OwnPlain(kLFO1TrigMode + slot)) != kFreeRunning)
            (slot == 0 ? Child<kLFO1Child>() : Child<kLFO2Child>())
                .SetParameter(LFO::kFade, OwnParam(kLFO1FadeInternal + slot).GetNormalizedValue());
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (changed(kRandom1ModuleType + slot) || changed(kRandom1Poly + slot) || changed(kRandom1TrigMode + slot))
            ApplyRandomState(slot);
    for (uint32_t slot = 0; slot < 2; ++slot)
        if (changed(kFunction1Poly + slot) || changed(kFunction1TrigMode + slot)) {
            const bool mono = Truncated(OwnPlain(kFunction1TrigMode + slot)) == kFreeRunning ||
                              !(OwnPlain(kFunction1Poly + slot) > 0.0f);
            ApplySwitchable(kSourceFunction1 + slot, 83 + 2 * slot, 84 + 2 * slot, mono);
        }
    // One changed amount rewrites all 24 routes of both layers. That is cheap enough to do without
    // tracking rows, because the matrix ignores amounts that did not change.
    bool humanise = false;
    for (const HumaniseRoute& r : kHumaniseRoutes)
        humanise = humanise || changed(r.own);
    if (humanise) {
        ApplyHumaniseAmounts(kSourceLayerAHumanise);
        ApplyHumaniseAmounts(kSourceLayerBHumanise);
    }
    if (changed(kLayerAVCFPolyOwn))
        ApplySwitchable(kSourceFirstEnvelope + kLayerAFilterEnv, 111, 116, !(OwnPlain(kLayerAVCFPolyOwn) > 0.0f));
    if (changed(kLayerBVCFPolyOwn))
        ApplySwitchable(kSourceFirstEnvelope + kLayerBFilterEnv, 117, 122, !(OwnPlain(kLayerBVCFPolyOwn) > 0.0f));
    for (const VelocityRoute& r : kVelocityRoutes)
        if (changed(r.own))
            // The matrix's plain setter ignores an unchanged or NaN amount and
            // tells the listeners only when the pair starts or stops counting.
            matrix.SetParameterPlain(ModulationMatrix::PairIndex(kInverseVelocitySource, r.destination),
                                     OwnPlain(r.own));
    return true;
}

// Rebuilds the breakpoint tables of the curves whose parameters changed, so that ApplyCurve can
// evaluate them outside the block. The flags are cleared only after the rebuild; clearing them
// first would hide the change and leave the old table in place.
bool Modulations::RefreshCurveTables() {
    for (uint32_t c = kVeloCurve; c <= kMPECurve; ++c) {
        Curve& curve = c == kVeloCurve  ? Child<kVeloCurve>()
                       : c == kATCurve  ? Child<kATCurve>()
                       : c == kMWCurve  ? Child<kMWCurve>()
                       : c == kKBDCurve ? Child<kKBDCurve>()
                                        : Child<kMPECurve>();
        if (curve.AnyParameterChanged())
            curve.UpdatePoints();
        curve.SetAllParametersChanged(false);
        curve.resetPending = 0;
        curve.refreshAllParameters = 0;
    }
    return true;
}

// --- Block ------------------------------------------------------------------------

dsp::ProcessContext Modulations::RowContext(const dsp::ProcessContext& context, uint32_t row) const noexcept {
    dsp::ProcessContext c = context;
    // Only the channel pointers and counts are replaced; frame count and the other context fields
    // come from the caller. The pointers lead into this section's tables, so the result must not
    // outlive it.
    c.inputs = inputTables_[row].data();
    c.numInputs = uint32_t(inputTables_[row].size());
    c.outputs = outputTables_[row].data();
    c.numOutputs = uint32_t(outputTables_[row].size());
    return c;
}

// The row must be the one built for this cloner. Entries per group differ (3 inputs for an LFO, 13
// for an envelope), and a mismatch is not detected here.
template <class Cloner>
void Modulations::RunCloner(Cloner& cloner, const dsp::ProcessContext& context, uint32_t row, const uint32_t* voices,
                            uint32_t count) {
    cloner.ProcessVoices(RowContext(context, row), count, voices);
}

// Computes one macro source from its knob and the modulation of that knob. Node 18 gives k = 1, so
// it reads kOwnColour and destination 0. The sum is formed on the normalised value and clamped: a
// knob at 0.9 with a modulation of 0.3 ends at 1.0.
void Modulations::RunMacro(uint32_t node) noexcept {
    ModulationMatrix& matrix = GetMatrix();
    const uint32_t k = node - kSourceFirstMacro;
    float* source = matrix.GetMonoSourceBuffer(node).data;
    const float previous = source[0];
    const float* destination = matrix.GetMonoDestinationBuffer(kMacroDestination[k]).data;
    dsp::ModuleParam& p = OwnParam(kMacroOwn[k]);
    float value;
    // The float in front of a destination buffer tells whether its value is to be used. Without
    // the marker the modulation is left out and the knob's own value counts.
    if (destination[-1] == ModulationMatrix::kMarker)
        value = p.NormalizedToPlain(std::clamp(p.GetNormalizedValue() + destination[0], 0.0f, 1.0f));
    else
        value = p.GetValue();
    // Marking the source only when its value moved spares the recomputation of its destinations
    // while a macro stands still.
    if (Differs(value, previous)) {
        source[0] = value;
        matrix.MarkSourceChanged(node);
    }
}

void Modulations::RunNode(uint32_t node, const dsp::ProcessContext& context, const uint32_t* voices, uint32_t count) {
    switch (node) {
    case kSourceLFO1: RunCloner(Child<kLFO1Child>(), context, kRowLFO1, voices, count); break;
    case kSourceLFO2: RunCloner(Child<kLFO2Child>(), context, kRowLFO2, voices, count); break;
    case kSourceRandom1:
    case kSourceRandom2: {
        const uint32_t slot = node - kSourceRandom1;
        // Both modules of a slot write to the same mono source buffer, so only the selected one
        // may run. With an unknown type neither runs and the source keeps its last value.
        const int32_t type = Truncated(OwnPlain(kRandom1ModuleType + slot));
        if (type == 1)
            RunCloner(slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>(), context, kRowRandom1SnH + slot, voices,
                      count);
        else if (type == 0)
            (slot == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>())
                .RunBlock(RowContext(context, kRowRandom1Turing + slot));
        break;
    }
    case kSourceFunction1: RunCloner(Child<kFunction1>(), context, kRowFunction1, voices, count); break;
    case kSourceFunction2: RunCloner(Child<kFunction2>(), context, kRowFunction2, voices, count); break;
    case kSourceFirstEnvelope + kSynth1VCAEnv:
        RunCloner(Child<kSynth1VCAEnvChild>(), context, kRowFirstEnvelope + kSynth1VCAEnv, voices, count);
        break;
    case kSourceFirstEnvelope + kSynth2VCAEnv:
        RunCloner(Child<kSynth2VCAEnvChild>(), context, kRowFirstEnvelope + kSynth2VCAEnv, voices, count);
        break;
    case kSourceFirstEnvelope + kMultiSample1VCAEnv:
        RunCloner(Child<kMultiSample1VCAEnvChild>(), context, kRowFirstEnvelope + kMultiSample1VCAEnv, voices, count);
        break;
    case kSourceFirstEnvelope + kMultiSample2VCAEnv:
        RunCloner(Child<kMultiSample2VCAEnvChild>(), context, kRowFirstEnvelope + kMultiSample2VCAEnv, voices, count);
        break;
    case kSourceFirstEnvelope + kLayerAFilterEnv:
        RunCloner(Child<kLayerAFilterEnvChild>(), context, kRowFirstEnvelope + kLayerAFilterEnv, voices, count);
        break;
    case kSourceFirstEnvelope + kLayerBFilterEnv:
        RunCloner(Child<kLayerBFilterEnvChild>(), context, kRowFirstEnvelope + kLayerBFilterEnv, voices, count);
        break;
    default:
        if (node >= kSourceFirstMacro && node < kSourceFirstMacro + 8)
            RunMacro(node);
        break;
    }
}

bool Modulations::ProcessVoices(const dsp::ProcessContext& context, const VoiceList& voices) {
    return ProcessVoices(context, voices.begin(), voices.Size());
}

bool Modulations::ProcessVoices(const dsp::ProcessContext& context, const uint32_t* voices, uint32_t count) {
    // The section and the matrix have no audio channels of their own. The modulators get theirs
    // from RowContext, so the caller's channels are never touched.
    dsp::ProcessContext bare = context;
    bare.inputs = nullptr;
    bare.numInputs = 0;
    bare.outputs = nullptr;
    bare.numOutputs = 0;
    const uint32_t frames = context.numFrames;

    RunBlock(bare);
    ModulationMatrix& matrix = GetMatrix();
    matrix.RunBlock(bare);
    if (envelopeScratch_.empty())
        return true;  // not initialised: nothing is wired

    // Voices to run: the listed ones, or the focus voice during silence.
    uint32_t list[kNumVoices];
    uint32_t n = 0;
    // Voice numbers out of range are skipped, and the bound on n keeps a longer list from
    // overrunning the array. Duplicates are not removed, so the caller should name each voice
    // once.
    for (uint32_t i = 0; i < count && n < kNumVoices; ++i)
        if (voices[i] < kNumVoices)
            list[n++] = voices[i];
    if (n == 0)
        list[n++] = focusVoice_;

    ModulationScheduler& scheduler = GetScheduler();
    scheduler.RunBlock(bare);
    // A modulator that feeds another must run first. If LFO1 modulates LFO2's rate (destination
    // 72), LFO1 runs and destination 72 is recomputed before LFO2 reads it, so the change arrives
    // within the same block.
    for (const uint32_t node : scheduler.GetProcessingOrder()) {
        if (node < kSourceLFO1 || node >= kSourceFirstMacro + 8)
            continue;
        // An envelope that nothing uses and that has no matrix assignment is skipped. Its
        // destination set is empty, so no destination misses an update.
        if (node >= kSourceFirstEnvelope && node < kSourceFirstEnvelope + kNumEnvelopes &&
            !IsEnvelopeRunning(node - kSourceFirstEnvelope))
            continue;
        RunNode(node, context, list, n);
        // Destinations are recomputed at once, ahead of the next node. A block length different
        // from the matrix's last one forces this even when the source did not change.
        if (matrix.TakeSourceChange(node) || matrix.GetLastFrameCount() != frames)
            matrix.ComputeDestinations(matrix.GetAssignedDestinations(node), frames);
    }
    // Vibrato and tremolo are sources 25 and 26 and have no scheduler node. They run after the
    // loop so that their rate and amount, destinations 9 to 12, already contain this block's
    // modulation.
    RunCloner(Child<kVibratoChild>(), context, kRowVibrato, list, n);
    RunCloner(Child<kTremoloChild>(), context, kRowTremolo, list, n);

    // Vibrato, tremolo, inverted velocity and the humanise sources.
    DestinationSet trailing;
    for (uint32_t s = kSourceVibrato; s <= kSourceLayerBHumanise; ++s)
        if (matrix.TakeSourceChange(s))
            trailing |= matrix.GetAssignedDestinations(s);
    // The sets are joined first, so a destination reached by several of these sources is computed
    // once.
    matrix.ComputeDestinations(trailing, frames);
    return true;
}

// --- Voice events -----------------------------------------------------------------

template <class M>
void Modulations::Restart(M& instance) {
    // The gate is closed and opened again so that the generator sees a new start even if the
    // previous note never closed it. A free-running instance gets the gate but keeps its phase,
    // since only the other modes are reset.
    instance.SetParameter(IGenerator::kGateIn, 0.0f);
    if (ModeOf(instance) != kFreeRunning)
        instance.Reset(false);
    instance.SetParameter(IGenerator::kGateIn, 1.0f);
}

// A per-voice modulator restarts the voice's own clone on every call. A mono one lives in clone 0,
// which all voices share, so it restarts only when the caller asks for a retrigger.
template <class Bank>
void Modulations::RestartBank(Bank& bank, uint32_t source, uint32_t voice, bool retrigger) {
    if (!IsSourceMono(source))
        Restart(bank.GetClone(voice));
    else if (retrigger)
        Restart(bank.GetClone(0));
}

// A mono modulator keeps its gate until the last key is up. With two keys down, releasing one
// leaves heldKeys at 1 and clone 0 stays open.
template <class Bank>
void Modulations::GateOffBank(Bank& bank, uint32_t source, uint32_t voice, uint32_t heldKeys) {
    if (!IsSourceMono(source))
        GateOff(bank.GetClone(voice));
    else if (heldKeys == 0)
        GateOff(bank.GetClone(0));
}

// A slot runs per voice only with sample and hold selected, so that branch has no Turing register
// to restart. In mono mode both modules restart, whichever is selected.
void Modulations::RestartRandom(uint32_t slot, uint32_t voice, bool retrigger) {
    engine::SampleAndHoldBank& snh = slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>();
    if (!IsSourceMono(kSourceRandom1 + slot)) {
        Restart(snh.GetClone(voice));
    } else if (retrigger) {
        Restart(slot == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>());
        Restart(snh.GetClone(0));
    }
}

void Modulations::GateOffRandom(uint32_t slot, uint32_t voice, uint32_t heldKeys) {
    engine::SampleAndHoldBank& snh = slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>();
    if (!IsSourceMono(kSourceRandom1 + slot)) {
        GateOff(snh.GetClone(voice));
    } else if (heldKeys == 0) {
        GateOff(slot == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>());
        GateOff(snh.GetClone(0));
    }
}

// Note and velocity are handed over before the gate opens. The voice argument is really a clone
// index: a mono filter envelope passes 0 here, whichever voice started it.
void Modulations::StartEnvelope(uint32_t envelope, uint32_t voice, uint8_t note, uint8_t velocity) {
    ADSREnvelope& clone = GetEnvelopeClone(envelope, voice);
    clone.StartVoice(float(note), float(velocity));
    clone.SetGate(true);
}

// Returns a bipolar value by dividing the draw by 2^31 and subtracting 1: a draw of 2^31 gives 0
// and one of 3 x 2^29 gives 0.75 - 1 = -0.25. Every call advances the shared state, so adding or
// dropping a draw changes all values that follow.
float Modulations::DrawHumanise() noexcept {
    const uint32_t x = dsp::NextXorShift32(humaniseState_);
    return float(double(x) * kDrawScale - 1.0);
}

// Later entries move up by one so that the starting order survives: removing 7 from 3, 7, 5 leaves
// 3, 5. The order matters because the last entry becomes the focus voice. A voice that is not
// listed changes nothing.
void Modulations::RemoveVoice(uint32_t voice) noexcept {
    for (uint32_t i = 0; i < activeCount_; ++i)
        if (activeVoices_[i] == voice) {
            for (uint32_t j = i + 1; j < activeCount_; ++j)
                activeVoices_[j - 1] = activeVoices_[j];
            --activeCount_;
            return;
        }
}

// An empty list keeps the previous focus voice, which ProcessVoices goes on running during
// silence. The matrix is told only when the focus really moves.
void Modulations::FocusLastVoice() noexcept {
    if (activeCount_ == 0)
        return;
    focusVoice_ = activeVoices_[activeCount_ - 1];
    ModulationMatrix& matrix = GetMatrix();
    if (matrix.GetFocusVoice() != int32_t(focusVoice_))
        matrix.SetFocusVoice(int32_t(focusVoice_));
}

// Lists and activates the voice first, then restarts modulators, then sets its aftertouch and
// humanise sources. A legato start skips the restarts, so running LFOs and envelopes carry on. The
// parameter heldKeys is the number of keys down including this one, as far as the retrigger test
// is concerned.
void Modulations::StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, uint32_t heldKeys, bool legato) {
    if (voice >= kNumVoices)
        return;
    ModulationMatrix& matrix = GetMatrix();
    // The voice run during silence gives up its per-voice values.
    if (activeCount_ == 0)
        matrix.DeactivateVoice(focusVoice_);
    // A fresh start puts the voice last (a restarted listed voice moves
    // there); a legato start keeps a listed voice where it is and lists an
    // unlisted one, so the list and the focus voice stay defined.
    bool listed = false;
    for (uint32_t i = 0; i < activeCount_ && !listed; ++i)
        listed = activeVoices_[i] == voice;
    if (!legato || !listed) {
        // Removing before adding keeps each voice in the list at most once. Voices are below 16,
        // so the list never grows beyond 16 entries.
        RemoveVoice(voice);
        activeVoices_[activeCount_++] = voice;
    }
    // This has to follow the deactivation above: the starting voice may be the very one that ran
    // during silence, and the reverse order would switch it off.
    matrix.ActivateVoice(voice);
    FocusLastVoice();

    // Mono modulators restart with the first key after silence only.
    const bool retrigger = !legato && !(heldKeys >= 2 && heldKeyCount_ != 0);
    // With one key down retrigger is true. With two down after a previous count of 1 it is false,
    // so mono modulators carry on. With two down after a count of 0 it is true, since nothing was
    // held before.
    if (!legato) {
        // The retrigger switch restarts the whole bank on every start that is not legato, even
        // with other keys held. RestartBank below covers only this voice's clone, or clone 0 after
        // silence.
        if (OwnPlain(kVibratoRetrig) > 0.5f)
            Restart(Child<kVibratoChild>());
        if (OwnPlain(kTremoloRetrig) > 0.5f)
            Restart(Child<kTremoloChild>());
        RestartBank(Child<kLFO1Child>(), kSourceLFO1, voice, retrigger);
        RestartBank(Child<kLFO2Child>(), kSourceLFO2, voice, retrigger);
        RestartBank(Child<kVibratoChild>(), kSourceVibrato, voice, retrigger);
        RestartBank(Child<kTremoloChild>(), kSourceTremolo, voice, retrigger);
        RestartRandom(0, voice, retrigger);
        RestartRandom(1, voice, retrigger);
        RestartBank(Child<kFunction1>(), kSourceFunction1, voice, retrigger);
        RestartBank(Child<kFunction2>(), kSourceFunction2, voice, retrigger);
        for (uint32_t e = kSynth1VCAEnv; e <= kMultiSample2VCAEnv; ++e)
            StartEnvelope(e, voice, note, velocity);
        for (uint32_t e = kLayerAFilterEnv; e <= kLayerBFilterEnv; ++e) {
            if (!IsSourceMono(kSourceFirstEnvelope + e))
                StartEnvelope(e, voice, note, velocity);
            else if (retrigger)
                StartEnvelope(e, 0, note, velocity);
        }
    }

    // A per-voice aftertouch starts at 0, marked changed so that no
    // destination keeps the previous note's pressure.
    if (!IsSourceMono(kAftertouchSource)) {
        matrix.GetVoiceSourceBuffer(voice, kAftertouchSource).data[0] = 0.0f;
        matrix.MarkSourceChanged(kAftertouchSource);
    }

    // Humanise sources, legato starts included.
    const float a = DrawHumanise();
    matrix.GetVoiceSourceBuffer(voice, kSourceLayerAHumanise).data[0] = OwnPlain(kLayerAHumanise) * a;
    // Both layers draw on every start, even at an amount of 0, so turning one layer's knob does
    // not shift the random sequence of the other. The amount is read here once, and a later knob
    // change reaches this voice with its next start.
    const float b = DrawHumanise();
    matrix.GetVoiceSourceBuffer(voice, kSourceLayerBHumanise).data[0] = OwnPlain(kLayerBHumanise) * b;
    matrix.MarkSourceChanged(kSourceLayerAHumanise);
    matrix.MarkSourceChanged(kSourceLayerBHumanise);

    // Stored last, because the retrigger test above needs the count left by the previous event.
    heldKeyCount_ = heldKeys;
}

// Only closes gates, whatever its name suggests; opening is up to StartVoice. The count is the
// number of keys still held after this release. Amplifier envelopes close with their voice, while
// a mono filter envelope waits until no key is left.
void Modulations::SetVoiceGate(uint32_t voice, uint32_t heldKeys) {
    if (voice >= kNumVoices)
        return;
    GateOffBank(Child<kLFO1Child>(), kSourceLFO1, voice, heldKeys);
    GateOffBank(Child<kLFO2Child>(), kSourceLFO2, voice, heldKeys);
    GateOffBank(Child<kVibratoChild>(), kSourceVibrato, voice, heldKeys);
    GateOffBank(Child<kTremoloChild>(), kSourceTremolo, voice, heldKeys);
    GateOffRandom(0, voice, heldKeys);
    GateOffRandom(1, voice, heldKeys);
    GateOffBank(Child<kFunction1>(), kSourceFunction1, voice, heldKeys);
    GateOffBank(Child<kFunction2>(), kSourceFunction2, voice, heldKeys);
    for (uint32_t e = kSynth1VCAEnv; e <= kMultiSample2VCAEnv; ++e)
        GetEnvelopeClone(e, voice).SetGate(false);
    for (uint32_t e = kLayerAFilterEnv; e <= kLayerBFilterEnv; ++e) {
        if (!IsSourceMono(kSourceFirstEnvelope + e))
            GetEnvelopeClone(e, voice).SetGate(false);
        else if (heldKeys == 0)
            GetEnvelopeClone(e, 0).SetGate(false);
    }
    heldKeyCount_ = heldKeys;
}

void Modulations::EndVoice(uint32_t voice) {
    if (voice >= kNumVoices)
        return;
    RemoveVoice(voice);
    // The last voice to end stays active and in focus: the modulators keep
    // running for it until the next start.
    if (activeCount_ != 0) {
        GetMatrix().DeactivateVoice(voice);
        FocusLastVoice();
    }
    for (uint32_t e = 0; e < kNumEnvelopes; ++e) {
        const bool monoFilter = e >= kLayerAFilterEnv && IsSourceMono(kSourceFirstEnvelope + e);
        // A mono filter envelope runs in clone 0 for all voices. If voice 0 ends while keys are
        // still held, closing that clone would release the filter of the voices that go on
        // sounding.
        if (!(monoFilter && heldKeyCount_ != 0))
            GetEnvelopeClone(e, voice).SetGate(false);
    }
}

// Adds a random offset between -127 and 127, scaled by the velocity amount and the layer's amount.
// Velocity 100 with an offset of 63.5 and amounts 0.5 and 0.4 gives 100 + 12.7, cut to 112. The
// clamp comes before the cast because converting an out-of-range float to uint8_t is undefined. A
// NaN result returns the velocity unchanged.
uint8_t Modulations::RandomizeVoiceHumanise(uint8_t velocity, uint32_t layer) {
    const uint32_t x = dsp::NextXorShift32(humaniseState_);
    const float h = OwnPlain(kHumaniseVelocity);
    const float l = OwnPlain(layer != 0 ? kLayerBHumanise : kLayerAHumanise);
    const float offset = float(double(x) * 127.0 * kDrawScale - 127.0);
    const float v = float(velocity) + offset * (h * l);
    if (std::isnan(v))
        return velocity;
    return uint8_t(std::max(std::min(v, kMaxVelocity), 0.0f));
}

// --- Sources ----------------------------------------------------------------------

float Modulations::ApplyCurve(IVoiceModulations::Curve curve, float x) {
    // NaN input is read as 0. The curve's points must be up to date, so a parameter change needs
    // RefreshCurveTables or the block's own update first.
    return GetCurve(curve).Evaluate(std::isnan(x) ? 0.0f : x, -1.0f);
}

// The flag works against the method's name: true makes the source mono. Only the matrix setting
// changes here, so a modulator with its own bank and destinations has to be switched by
// ApplySwitchable or ApplyRandomState.
void Modulations::SetSourcePolyphonic(uint32_t source, bool shared) {
    if (source < kNumSources)
        GetMatrix().SetSourceMono(source, shared, false);
}

float Modulations::GetVoiceSourceValue(uint32_t voice, uint32_t source) {
    if (voice >= kNumVoices || source >= kNumSources)
        return 0.0f;
    ModulationMatrix& m = GetMatrix();
    return m.IsSourceMono(source) ? m.GetMonoSourceBuffer(source).data[0]
                                  : m.GetVoiceSourceBuffer(voice, source).data[0];
}

// Writes to whichever buffer the source currently uses, so for a mono source the value applies to
// all voices. The source is marked changed even if the value is the same.
void Modulations::SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) {
    if (voice >= kNumVoices || source >= kNumSources)
        return;
    ModulationMatrix& m = GetMatrix();
    float* target =
        m.IsSourceMono(source) ? m.GetMonoSourceBuffer(source).data : m.GetVoiceSourceBuffer(voice, source).data;
    target[0] = value;
    m.MarkSourceChanged(source);
}

// Writes the mono buffer without asking which mode the source is in. For a per-voice source the
// voices' own values stay as they are.
void Modulations::SetSharedSourceValue(uint32_t source, float value) {
    if (source >= kNumSources)
        return;
    ModulationMatrix& m = GetMatrix();
    m.GetMonoSourceBuffer(source).data[0] = value;
    m.MarkSourceChanged(source);
}

// --- Editor values ------------------------------------------------------------------

float Modulations::GetEnvelopeVoiceParameter(uint32_t envelope, uint32_t voice, uint32_t index) {
    if (envelope >= kNumEnvelopes || voice >= kNumVoices || index >= kEnvelopeIds)
        return 0.0f;
    // A mono filter envelope runs only in clone 0, so every voice is answered from there.
    if (envelope >= kLayerAFilterEnv && IsSourceMono(kSourceFirstEnvelope + envelope))
        voice = 0;
    return GetEnvelopeClone(envelope, voice).GetParameter(index);
}

// Reads a record from the clone that serves the given voice, which is clone 0 when the modulator
// is mono. Ids without clones, such as the Turing registers' 100 to 135, and voices out of range
// fall back to the shared record.
float Modulations::GetVoiceParameter(uint32_t id, uint32_t voice) {
    if (voice >= kNumVoices)
        return GetParameter(id);
    const auto read = [this, voice](auto& bank, uint32_t source, uint32_t local) {
        return bank.GetClone(IsSourceMono(source) ? 0 : voice).GetParameter(local);
    };
    // The four LFO banks fill the ids below 100. Id 57 lies in the third bank, which starts at 50,
    // so it is record 7 of LFO1.
    if (id < kTuringIds[0]) {
        const uint32_t local = id % kLfoIds;
        switch (id / kLfoIds) {
        case kVibrato: return read(Child<kVibratoChild>(), kSourceVibrato, local);
        case kTremolo: return read(Child<kTremoloChild>(), kSourceTremolo, local);
        case kLfo1: return read(Child<kLFO1Child>(), kSourceLFO1, local);
        default: return read(Child<kLFO2Child>(), kSourceLFO2, local);
        }
    }
    for (uint32_t slot = 0; slot < 2; ++slot) {
        if (id >= kSnHIds[slot] && id < kSnHIds[slot] + SampleAndHold::kRiseTime + 1)
            return read(slot == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>(), kSourceRandom1 + slot,
                        id - kSnHIds[slot]);
        if (id >= kFunctionFirstIds[slot] && id < kFunctionFirstIds[slot] + kFunctionIds)
            return read(slot == 0 ? Child<kFunction1>() : Child<kFunction2>(), kSourceFunction1 + slot,
                        id - kFunctionFirstIds[slot]);
    }
    if (id >= kEnvelopeIdsFirst && id < kEnvelopeIdsFirst + kNumEnvelopes * kEnvelopeIds)
        return GetEnvelopeVoiceParameter((id - kEnvelopeIdsFirst) / kEnvelopeIds, voice,
                                         (id - kEnvelopeIdsFirst) % kEnvelopeIds);
    return GetParameter(id);
}

bool Modulations::IsEnvelopeRunning(uint32_t envelope) noexcept {
    if (envelope >= kNumEnvelopes)
        return false;
    // Either reason is enough: bit e of envelopesInUse_ set for envelope e, or at least one matrix
    // destination assigned. Envelope 4, for example, is tested with the bit of value 16.
    return ((envelopesInUse_ >> envelope) & 1u) != 0 ||
           !GetMatrix().GetAssignedDestinations(kSourceFirstEnvelope + envelope).Empty();
}

// Indices out of range count as finished, so a caller waiting for an envelope to end is not held
// up by one that does not exist.
bool Modulations::IsEnvelopeFinished(uint32_t envelope, uint32_t voice) {
    if (envelope >= kNumEnvelopes || voice >= kNumVoices)
        return true;
    return GetEnvelopeClone(envelope, voice).IsFinished();
}

// The kinds follow the slot's destinations: 0 rate, 1 amount, 2 bits or rise time, 3 flip. The
// rate comes from the knob the rate type selects: type 0 the free one, 1 the all-rates one,
// anything else the synced one. Results are normalised, and a kind the current module lacks
// returns 0.
float Modulations::GetRandomParameterValue(uint32_t random, uint32_t kind) {
    if (random > 1)
        return 0.0f;
    const int32_t type = Truncated(OwnPlain(kRandom1ModuleType + random));
    Turing& turing = random == 0 ? Child<kRandom1Turing>() : Child<kRandom2Turing>();
    switch (kind) {
    case 0: {
        const int32_t rateType = Truncated(OwnPlain(kRandom1RateType + random));
        const uint32_t own = rateType == 0   ? kRandom1RateUnSynced
                             : rateType == 1 ? kRandom1AllRateSynced
                                             : kRandom1RateSynced;
        return OwnParam(own + random).GetNormalizedValue();
    }
    case 1: return OwnParam(kRandom1Amp + random).GetNormalizedValue();
    case 2:
        if (type == 0)
            return turing.GetParameter(dsp::Turing::kBits);
        if (type == 1)
            return (random == 0 ? Child<kRandom1SnH>() : Child<kRandom2SnH>()).GetParameter(SampleAndHold::kRiseTime);
        return 0.0f;
    case 3: return type == 0 ? turing.GetParameter(dsp::Turing::kFlip) : 0.0f;
    default: return 0.0f;
    }
}

// Clone 0 answers for the whole bank, also when it runs per voice.
float Modulations::GetLfoActiveRate(Lfo lfo) {
    switch (lfo) {
    case kVibrato: return Child<kVibratoChild>().GetClone(0).GetActiveRateValue();
    case kTremolo: return Child<kTremoloChild>().GetClone(0).GetActiveRateValue();
    case kLfo1: return Child<kLFO1Child>().GetClone(0).GetActiveRateValue();
    case kLfo2: return Child<kLFO2Child>().GetClone(0).GetActiveRateValue();
    }
    return 0.0f;
}

// The function is given as a matrix source number and not as a slot: kSourceFunction1 selects the
// first bank and any other value the second.
float Modulations::GetFunctionParameterValue(uint32_t function, uint32_t kind) {
    engine::MultiPointEnvelopeBank& bank = function == kSourceFunction1 ? Child<kFunction1>() : Child<kFunction2>();
    if (kind == 0)
        return bank.GetClone(0).GetActiveRateValue();
    if (kind == 1)
        return bank.GetParameter(FunctionBase::kScaleId);
    return 0.0f;
}

// Expects a matrix source number, 11 to 16, unlike the other envelope methods, which count from 0.
// The kinds are in the order of the envelope's six destinations: delay, attack, decay, sustain,
// release, time multiplier.
float Modulations::GetEnvelopeParameterValue(uint32_t envelope, uint32_t kind) {
    if (envelope < kSourceFirstEnvelope || envelope >= kSourceFirstEnvelope + kNumEnvelopes)
        return 0.0f;
    dsp::Module& cloner = ChildModule(kSynth1VCAEnvChild + (envelope - kSourceFirstEnvelope));
    switch (kind) {
    case 0: return cloner.GetParameter(Dadsr::kDelayTime);
    case 1: return cloner.GetParameter(ADSREnvelope::kAttack);
    case 2: return cloner.GetParameter(ADSREnvelope::kDecay);
    case 3: return cloner.GetParameter(Dadsr::kSustain);
    case 4: {
        // Release has two records, and the mode decides which one is in effect: mode 1 reads the
        // natural release, every other mode or a missing mode record the ordinary one.
        dsp::ModuleParam* mode = cloner.GetParameterRecord(ADSREnvelope::kReleaseMode);
        const bool natural = mode && Truncated(mode->GetValue()) == 1;
        return cloner.GetParameter(natural ? ADSREnvelope::kNaturalRelease : ADSREnvelope::kRelease);
    }
    case 5: return cloner.GetParameter(ADSREnvelope::kTimeMultiplier);
    default: return 0.0f;
    }
}

}  // namespace Quillon::Processor
