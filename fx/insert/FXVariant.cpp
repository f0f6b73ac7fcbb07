#include "fx/insert/FXVariant.h"

#include <iterator>
#include <vector>

#include "dsp/framework/GeneratorTables.h"
#include "dsp/framework/Seed.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::Processor {

namespace {

using dsp::ChildArgs;

constexpr uint32_t kRateTypeValues = 4;
constexpr const char* kRateTypeNames[] = {"Delay_RateType",          "OctaverDelay_RateType", "StereoPan_RateType",
                                          "Chorus_RateType",         "Juno6Chorus_RateType",  "Phaser_RateType",
                                          "FlangerBelLite_RateType", "Flanger_RateType"};

// What each rate type drives: the alternative, its sync switch and its synced
// type (ids within the alternative; the LFO-driven effects' LFO is their first
// child, so its ids are theirs).
struct RateTarget {
    uint32_t alternative;
    uint32_t syncSwitch;
    uint32_t syncedType;
};
constexpr RateTarget kRateTargets[] = {
    {FXVariant::kDelay, 8, 9},         {FXVariant::kOctaverDelay, 43, 44},  {FXVariant::kStereoPan, 1, 5},
    {FXVariant::kChorus, 9, 10},       {FXVariant::kJunoChorus, 28, 5},     {FXVariant::kPhaser, 1, 5},
    {FXVariant::kFlangerBelLite, 29, 5}, {FXVariant::kFlanger, 9, 10},
};

// The ids "Dry_Wet" is forwarded to, in order: every effect's wet or amount.
constexpr uint32_t kDryWetTargets[] = {13, 49, 127, 135, 151, 193, 265, 297, 234, 20, 321, 326, 371, 388, 421, 398};

// Feedback values: for destination j and alternative t, the alternative's id
// whose normalised value the editor shows (-1: none): the parameter the
// destination modulates. Destination 0 shows the slot's "Dry_Wet" where no id
// is given; the entries marked in GetFeedbackValue depend on the effect's sync
// switch. The compressor's destinations 1 to 3 reach its threshold, ratio and
// release inputs, in that order.
constexpr int8_t kFeedbackIds[FXVariant::kFeedbackValues][FXVariant::kNumAlternatives] = {
    // 0  1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16
    {-1, -1, 1, -1, -1, -1, -1, -1, 30, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, 14, 19, 7, 41, 1, 3, -1, 2, 2, -1, 13, 0, 35, 1, 3, 3},
    {-1, 15, 20, 8, 46, 2, 4, -1, -1, 28, -1, 14, 1, 37, 3, -1, 0},
    {-1, -1, 21, 6, 48, 10, -1, -1, -1, 26, -1, 3, 3, 41, 0, -1, 4},
    {-1, -1, 22, -1, -1, 6, -1, -1, -1, -1, -1, -1, 4, 42, 2, -1, 6},
    {-1, -1, 23, -1, -1, -1, -1, -1, -1, -1, -1, -1, 11, 38, -1, -1, 7},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 40, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 46, -1, -1, -1},
};

uint32_t ChildSeed(uint32_t seed, uint32_t k) noexcept {
    return seed != 0 ? dsp::MixSeed(seed, k) : 0u;
}

}  // namespace

void BuildInsertEffectAlternatives(FXVariant& slot) {
    auto& eq = slot.Child<FXVariant::kParamEq>();
    eq.numInputs = 21;
    auto& crusher = slot.Child<FXVariant::kBitCrusher>();
    crusher.numInputs = 10;
    crusher.numOutputs = 2;
    auto& pan = slot.Child<FXVariant::kStereoPan>();
    pan.numInputs = 7;
}

FXVariant::FXVariant(const std::string& name, uint32_t seed, const InsertEffectDescription& d)
    : FXVariantBase(name, std::string("EmptyModule"), std::string("MultiModeFilter"), std::string("ParamEq"),
                    std::string("Compressor"),
                    ChildArgs(d.distoName, d.selectorName, d.filterName, d.linkOutputGain),
                    ChildArgs(std::string("BitCrusher"), ChildSeed(seed, kBitCrusher)), std::string("Chorus"),
                    ChildArgs(true, 512u, ChildSeed(seed, kJunoChorus)),
                    ChildArgs(std::string("StereoPan"), ChildSeed(seed, kStereoPan)),
                    ChildArgs(ChildSeed(seed, kPhaser)),
                    ChildArgs(std::string("FlangerBelLite"), ChildSeed(seed, kFlangerBelLite)),
                    std::string("Reverb"), std::string("Delay"),
                    ChildArgs(std::string("OctaverDelay"), ChildSeed(seed, kOctaverDelay)),
                    ChildArgs(std::string("TapeEcho"), ChildSeed(seed, kTapeEcho)), std::string("Flanger"),
                    ChildArgs(std::string("SuperUnison"), ChildSeed(seed, kSuperUnison))) {
    BuildInsertEffectAlternatives(*this);
    RefreshInputLayout();

    std::vector<dsp::ModuleParam> own{dsp::ModuleParam("Dry_Wet")};
    for (const char* rate : kRateTypeNames)
        own.emplace_back(rate, kRateTypeValues, 0.0f, 1.0f);
    AddParameters(own);
    for (const uint32_t id : kDryWetTargets)
        LinkParameter(kDryWet - FirstOwnId(), id);
    SetParameter(kCopyOnBypass, 1.0f);
    SetDryUnderRightOutput(true);  // the layer scales the chain's outputs in place
    ApplyInsertRanges();
    MarkWrittenBySlot();
}

// The effects' general-purpose ranges become the ranges an insert slot
// offers; each redefinition puts the value back at the bottom of its range.
void FXVariant::ApplyInsertRanges() {
    const auto redefine = [this](uint32_t alt, uint32_t id, uint32_t kind, float min, float max, float shape = 1.0f) {
        RedefineParameter(kFirstId[alt] + id, kind, false, min, max, shape, 0.5f);
    };
    const auto steps = [this](uint32_t alt, uint32_t id, uint32_t count, float start = 0.0f, float step = 1.0f) {
        SetParameterStepCount(kFirstId[alt] + id, count, start, step);
    };
    const auto plain = [this](uint32_t alt, uint32_t id, float value) {
        SetParameterPlain(kFirstId[alt] + id, value);
    };
    const auto normalised = [this](uint32_t alt, uint32_t id, float value) {
        SetParameter(kFirstId[alt] + id, value);
    };
    constexpr uint32_t kLinear = 1, kExp = 4, kBipolarExp = 5, kReverse = 13;

    redefine(kFilter, 14, kExp, 20.0f, 20000.0f, 6.0f);
    redefine(kFilter, 15, kExp, 0.5f, 15.0f, 5.0f);
    steps(kFilter, 13, 3);

    const float modes[] = {3.0f, 4.0f, 4.0f, 4.0f, 5.0f};
    for (uint32_t b = 0; b < 5; ++b)
        plain(kParamEq, 9 + b, modes[b]);
    redefine(kParamEq, 19, kExp, 50.0f, 500.0f, 6.0f);
    redefine(kParamEq, 14, kLinear, -15.0f, 15.0f);
    redefine(kParamEq, 24, kLinear, 0.1f, 2.0f);
    redefine(kParamEq, 23, kExp, 1000.0f, 10000.0f, 6.0f);
    redefine(kParamEq, 18, kLinear, -15.0f, 15.0f);
    redefine(kParamEq, 28, kLinear, 0.1f, 2.0f);
    normalised(kParamEq, 0, 1.0f);
    for (uint32_t b = 1; b <= 3; ++b) {
        redefine(kParamEq, 19 + b, kExp, 40.0f, 20000.0f, 6.0f);
        redefine(kParamEq, 14 + b, kLinear, -15.0f, 15.0f);
        redefine(kParamEq, 24 + b, kExp, 0.1f, 15.0f, 5.0f);
    }
    for (const uint32_t on : {5u, 6u, 7u, 4u, 8u})
        normalised(kParamEq, on, 1.0f);

    redefine(kCompressor, 7, kLinear, -60.0f, 20.0f);
    redefine(kCompressor, 8, kExp, 1.0f, 100.0f, 9.0f);
    redefine(kCompressor, 5, kExp, 0.01f, 1000.0f, 10.0f);
    redefine(kCompressor, 6, kExp, 1.0f, 2000.0f, 3.0f);
    redefine(kCompressor, 4, kBipolarExp, -36.0f, 36.0f, 2.0f);
    plain(kCompressor, 2, 20.0f);

    redefine(kBitCrusher, 1, kReverse, 1.5f, 16.0f, 1.0f);
    redefine(kBitCrusher, 2, kExp, 1.0f, 80.0f, 3.0f);
    plain(kBitCrusher, 15, 12.0f);
    plain(kBitCrusher, 13, 1.0f);

    redefine(kChorus, 3, kExp, 0.1f, 5.0f, 1.0f);
    redefine(kChorus, 7, kLinear, 1.0f, 3.0f);
    redefine(kChorus, 1, kLinear, 0.6f, 20.0f);
    redefine(kChorus, 2, kLinear, 0.0f, 10.0f);
    redefine(kChorus, 4, kLinear, 0.0f, 0.9f);
    steps(kChorus, 6, 2);

    normalised(kJunoChorus, dsp::Juno6Chorus::kWetMixKnobOn, 1.0f);
    plain(kJunoChorus, dsp::Juno6Chorus::kModeSelector, 3.0f);

    redefine(kStereoPan, 2, kExp, 0.1f, 20.0f, 6.0f);
    redefine(kStereoPan, 30, kLinear, 0.0f, 1.0f);
    steps(kStereoPan, 31, 2);
    redefine(kStereoPan, 32, kLinear, 50.0f, 200.0f);
    steps(kStereoPan, 34, 2);

    redefine(kPhaser, 2, kExp, 0.1f, 10.0f, 6.0f);
    redefine(kPhaser, 26, kExp, 30.0f, 15000.0f, 6.0f);
    redefine(kPhaser, 28, kLinear, 0.0f, 0.99f);
    redefine(kPhaser, 29, kLinear, 0.0f, 1.0f);
    redefine(kPhaser, 30, kLinear, 0.0f, 180.0f);
    steps(kPhaser, 27, 6, 2.0f, 2.0f);
    plain(kPhaser, 31, 1.0f);

    redefine(kReverb, 10, kLinear, 0.1f, 1.9f);
    redefine(kReverb, 0, kExp, 0.0f, 0.2f, 3.0f);
    redefine(kReverb, 3, kLinear, 0.0f, 0.925f);
    redefine(kReverb, 13, kExp, 100.0f, 20000.0f, 6.0f);
    redefine(kReverb, 14, kExp, 30.0f, 10000.0f, 6.0f);
    redefine(kReverb, 15, kBipolarExp, 0.0f, 1.0f, -3.0f);

    Child<kDelay>().SetSyncedDelayTable(dsp::SyncedDelayTable);
    steps(kDelay, dsp::Delay::kDelayTimeSynced, uint32_t(dsp::SyncedDelayTable.size()));
    redefine(kDelay, 3, kExp, 20.0f, 10000.0f, 6.0f);
    redefine(kDelay, 4, kExp, 250.0f, 20000.0f, 6.0f);

    Child<kOctaverDelay>().SetSyncedRates(dsp::SyncedDelayTable);
    redefine(kOctaverDelay, 35, kExp, 16.0f, 2000.0f, 3.0f);

    Child<kTapeEcho>().SetSyncedDelayTable(dsp::SyncedDelayTable);
    steps(kTapeEcho, dsp::SpaceEchoLite::kDelayTimeSynced, uint32_t(dsp::SyncedDelayTable.size()));
    redefine(kTapeEcho, 0, kLinear, -12.0f, 12.0f);
    redefine(kTapeEcho, 3, kLinear, 0.0f, 1.2f);

    // The flanger's own two: always linear up to 10 ms.
    redefine(kFlanger, 16, kLinear, 0.001f, 10.0f);
    redefine(kFlanger, 17, kLinear, 0.0f, 10.0f);
    redefine(kFlanger, 3, kExp, 0.005f, 10.0f, 3.0f);
    redefine(kFlanger, 12, kExp, 1000.0f, 20000.0f, 4.0f);
    redefine(kFlanger, 13, kExp, 30.0f, 800.0f, 4.0f);
    redefine(kFlanger, 4, kExp, 0.0f, 0.99f, -1.0f);

    Child<kFlangerBelLite>().Child<0>().SetSyncRateTable(dsp::SyncedRateTable);
    steps(kFlangerBelLite, dsp::FlangerBelLite::kAutoRateSync, uint32_t(dsp::SyncedRateTable.size()));
}

bool FXVariant::UpdateParameters(const dsp::ProcessContext& context) {
    FXVariantBase::UpdateParameters(context);
    if (!AnyOwnParameterChanged())
        return true;
    const uint32_t own = FirstOwnId();
    if (IsOwnParameterChanged(kBypass - own) && GetParameter(kBypass) > 0.5f)
        SetParameterPlain(kFirstId[kCompressor] + dsp::Compressor::kOutGainReduction, 0.0f);
    for (uint32_t r = 0; r < std::size(kRateTargets); ++r) {
        if (!IsOwnParameterChanged(kDelayRateType - own + r))
            continue;
        const float v = GetOwnParameterValue(kDelayRateType - own + r);
        const RateTarget& t = kRateTargets[r];
        SetParameterPlain(kFirstId[t.alternative] + t.syncSwitch, v > 0.0f ? 1.0f : 0.0f);
        if (v > 0.0f)
            SetParameterPlain(kFirstId[t.alternative] + t.syncedType, v - 1.0f);
    }
    return true;
}

void FXVariant::MarkWrittenBySlot() {
    writtenBySlot_.assign(kNumParams, false);
    writtenBySlot_[kFirstId[kCompressor] + dsp::Compressor::kOutGainReduction] = true;
    writtenBySlot_[kFirstId[kTapeEcho] + dsp::SpaceEchoLite::kPeakMeter] = true;
    // The distortion's models light their indicators, and its selector turns
    // "InternalDistoType" into the running model and the multi-type curve.
    {
        DistoVariant& selector = Child<kDisto>().Selector();
        const auto mark = [&](uint32_t model, uint32_t id) {
            writtenBySlot_[kFirstId[kDisto] + selector.FirstChildId(model) + id] = true;
        };
        mark(DistoVariant::kWaveshaper, dsp::Waveshaper::kOverload);
        mark(DistoVariant::kOverdrive, dsp::TubeScreamer808::kClippingLED);
        mark(DistoVariant::kWavefolder, dsp::Wavefolder::kOverload);
        mark(DistoVariant::kMultiDist, dsp::MultiDist::kDistType);
        writtenBySlot_[kFirstId[kDisto] + DistoVariant::kModuleTypeId] = true;
    }
    // The phaser drives its oscillator's spread and waveform from its own
    // "Stereo" and "LFOWaveform", and the running oscillator writes its read-outs.
    for (const uint32_t id : {dsp::LFO::kStereoSpread, dsp::LFO::kWaveform, dsp::LFO::kCurrentPhaseFeedback,
                              dsp::LFO::kCurrentValueLFeedback})
        writtenBySlot_[kFirstId[kPhaser] + id] = true;
    // The auto-pan's LFO reports its phase and value, and the auto-pan sets
    // its splitter's crossover to the smoothed low-mono cutoff.
    writtenBySlot_[kFirstId[kStereoPan] + dsp::LFO::kCurrentPhaseFeedback] = true;
    writtenBySlot_[kFirstId[kStereoPan] + dsp::LFO::kCurrentValueLFeedback] = true;
    writtenBySlot_[kFirstId[kStereoPan] + dsp::StereoPan::kSplitterCrossover] = true;
    for (const RateTarget& t : kRateTargets) {
        VisitChild(t.alternative, [&](auto& effect) {
            for (const uint32_t id : {t.syncSwitch, t.syncedType}) {
                writtenBySlot_[kFirstId[t.alternative] + id] = true;
                // An effect's own record may forward the value to its children.
                if constexpr (requires { effect.additional.links; }) {
                    if (id >= effect.FirstOwnId() && id - effect.FirstOwnId() < effect.additional.Size())
                        for (const uint32_t target : effect.additional.links[id - effect.FirstOwnId()])
                            writtenBySlot_[kFirstId[t.alternative] + target] = true;
                }
            }
        });
    }
    // The flanger sets its chorus's delay and depth every block; the ensemble
    // chorus and the vintage flanger drive their LFO child's rate, sync and
    // (ensemble) shape and spread, and the LFO writes its phase and value.
    writtenBySlot_[kFirstId[kFlanger] + dsp::Chorus::kDelay] = true;
    writtenBySlot_[kFirstId[kFlanger] + dsp::Chorus::kDepth] = true;
    for (const uint32_t t : {uint32_t(kJunoChorus), uint32_t(kFlangerBelLite)})
        for (const uint32_t lfoId : {uint32_t(dsp::LFO::kRateUnSynced), uint32_t(dsp::LFO::kMidiSync),
                                     uint32_t(dsp::LFO::kRateSynced), uint32_t(dsp::LFO::kCurrentPhaseFeedback),
                                     uint32_t(dsp::LFO::kCurrentValueLFeedback)})
            writtenBySlot_[kFirstId[t] + lfoId] = true;
    for (const uint32_t lfoId : {uint32_t(dsp::LFO::kStereoSpread), uint32_t(dsp::LFO::kWaveform)})
        writtenBySlot_[kFirstId[kJunoChorus] + lfoId] = true;
    // The octaver sets its voices' values from its own every block (the
    // second voice's feedback stays at 0).
    using Voice = dsp::PitchShiftDelay;
    for (const uint32_t first : {0u, dsp::OctaverDelay::kSecondVoice})
        for (const uint32_t id : {Voice::kDelayTimeMs, Voice::kDelayTimeSynced, Voice::kFeedback, Voice::kPitchShift,
                                  Voice::kWindow, Voice::kSpray, Voice::kHPFreq, Voice::kLPFreq, Voice::kDelayOffset,
                                  Voice::kDetune, Voice::kModDelayConnected, Voice::kModOffsetConnected,
                                  Voice::kModPitchShiftConnected})
            if (first == 0 || id != Voice::kFeedback)
                writtenBySlot_[kFirstId[kOctaverDelay] + first + id] = true;
}

uint64_t FXVariant::GetRunningAlternative() noexcept {
    const uint64_t selected = SelectedType();
    return selected != GetCurrent() && Flag(kFadeOnModuleChange - FirstOwnId()) ? GetCurrent() : selected;
}

float FXVariant::GetFeedbackValue(uint32_t j) {
    if (j >= kFeedbackValues)
        return 0.0f;
    const uint64_t running = GetRunningAlternative();
    if (running >= kNumAlternatives)
        return 0.0f;
    const auto t = uint32_t(running);
    if (j == 1) {
        // The time or rate knob the effect listens to: synced or free.
        switch (t) {
        case kChorus: {
            dsp::ModuleParam* sync = GetParameterRecord(kFirstId[t] + dsp::Chorus::kMidiSync);
            return Read(t, sync && sync->GetValue() >= 0.5f ? 11 : 3);
        }
        case kDelay: return Read(t, Read(t, 8) != 0.0f ? 10 : 0);
        case kOctaverDelay: return Read(t, Read(t, 8) != 0.0f ? 36 : 35);
        case kTapeEcho: return Read(t, Read(t, 8) != 0.0f ? 6 : 1);
        default: break;
        }
    }
    const int8_t id = kFeedbackIds[j][t];
    if (id >= 0)
        return Read(t, uint32_t(id));
    return j == 0 ? GetParameter(kDryWet) : 0.0f;
}

}  // namespace Quillon::Processor
