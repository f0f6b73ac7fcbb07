// Building the processor: the module tree and its records, the threads in
// their order, the voice-finished tests, the default routing, wavetables and
// seeds, and the links and values that tie processor-level parameters to the
// tree.
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>

#include "dsp/framework/Seed.h"
#include "processor/Kestrion.h"

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;
using Arp = engine::ArpSeq<16>;

constexpr const char* kResourceWorkerName = "Resource worker";
constexpr const char* kRenderWorkerName = "Processing Thread";

// Knob mapping kinds of the records the processor redefines.
constexpr uint32_t kLinearMapping = 1;
constexpr uint32_t kExponentialMapping = 4;
// Glider "Time": seconds 0..10, exponential with curve 4.4.
constexpr float kGlideTimeMax = 10.0f;
constexpr float kGlideTimeCurve = 4.4f;
// Arpeggiator clock: free rate 0.4666..40 Hz (exponential, curve 2), swing
// 50..75 %, five synced rate types.
constexpr float kArpRateMin = 0.4666f;
constexpr float kArpRateMax = 40.0f;
constexpr float kArpRateCurve = 2.0f;
constexpr float kArpSwingMin = 50.0f;
constexpr float kArpSwingMax = 75.0f;
constexpr uint32_t kArpSyncedRateTypes = 5;
// Modulus of the voice engines' minimal-standard random generator.
constexpr uint32_t kMinStdModulus = 2147483647u;  // 2^31 - 1

// The sample cipher from the key-file setting; then the sample manager's
// worker start is announced, which the manager's construction performs next.
std::unique_ptr<SampleCipher> SampleCipherBeforeWorkerStart() {
    std::unique_ptr<SampleCipher> cipher = CreateSampleCipherFromSetting();
    AnnounceThreadStart(kResourceWorkerName);
    return cipher;
}

// A seed of 0 would leave a generator stuck: the clock's count stands in.
uint32_t NonZeroSeed(uint32_t seed) {
    if (seed != 0)
        return seed;
    const auto count = uint32_t(std::chrono::system_clock::now().time_since_epoch().count());
    return count != 0 ? count : 1u;
}

}  // namespace

Kestrion::Kestrion() : Kestrion(MtsLibrary::Default()) {}

// The children are built last template argument first: the master bus starts
// its reverb's "Resource worker", "MultiSample2" and then "MultiSample1" their
// "SFZ WT" loaders, and the modulation section, last, its "DSP Scheduler". The
// base then adds the MPE records, creates the tuning client and appends the
// remaining records; the sample manager and the wavetable loaders start their
// workers as members. The body starts the render workers and then ties
// everything together.
Kestrion::Kestrion(const MtsLibrary& tuningLibrary)
    : KestrionTree(&tuningLibrary, MakeProcessorRecordsHead(), MakeProcessorRecordsTail(),
                   dsp::ChildArgs(),  // modulation section, no name
                   dsp::ChildArgs(),  // "Glider"
                   dsp::ChildArgs("LayerA", 0), dsp::ChildArgs("LayerB", 1), "MultiSample1", "MultiSample2", "Synth1",
                   "Synth2", "MasterFX", "ChordGenerator",
                   dsp::ChildArgs("ArpSeq", static_cast<engine::ArpSeq<16>::INoteHelper*>(this)), "MasterVuL",
                   "MasterVuR"),
      sampleManager(SampleCipherBeforeWorkerStart()) {
    lastVoiceFrequencies.fill(-1.0f);
    chordQueue.Clear();
    arpQueue.Clear();
    StartRenderWorkers();
    InstallVoiceFinishedTests();
    for (uint32_t l = 0; l < 2; ++l)
        GetLayer(l).SetModulationMatrix(&modulationBuffers);
    SetPartsRouting(PartRouting::kDefaultRouting.data());
    // The clock's second, or the fixed seed base of a reproducible render.
    const auto fixedSeed = dsp::FixedSeedBase();
    seedBase = fixedSeed ? uint32_t(*fixedSeed) : uint32_t(std::time(nullptr));
    InstallDefaultWavetablesAndSeeds();
    ApplyConstructionSettings();
    BuildEngineDrivenIds();
    ConnectHooks();
}

void Kestrion::BuildEngineDrivenIds() {
    for (uint32_t id = 0; id < Modulations::kNumParameters; ++id)
        engineDriven_[id] = Modulations::IsEngineDrivenParameter(id) || Modulations::IsWrittenBySection(id) ||
                            Modulations::IsReadOut(id);
    // Matrix switches the vibrato and tremolo parameters set, and the
    // multi-sample envelopes' release modes, which follow the parts' own.
    const uint32_t modulations = FirstChildId(kModulations);
    for (uint32_t p = 0; p < kNumParts; ++p) {
        engineDriven_[modulations + Modulations::kFirstMatrixId + kVibratoMatrixIndex[p]] = true;
        engineDriven_[modulations + Modulations::kFirstMatrixId + kTremoloMatrixIndex[p]] = true;
    }
    for (const uint32_t envelope : {Modulations::kMultiSample1VCAEnv, Modulations::kMultiSample2VCAEnv})
        engineDriven_[modulations + Modulations::kFirstEnvelopeId + envelope * Modulations::kEnvelopeIds +
                      Modulations::kEnvelopeReleaseMode] = true;
    for (const size_t layer : {kLayerA, kLayerB})
        for (uint32_t id = 0; id < Layer::kNumParameters; ++id)
            engineDriven_[FirstChildId(layer) + id] = GetLayer(layer == kLayerA ? 0 : 1).IsEngineDrivenParameter(id);
    // The layer writes each part's tuning every block; the part switches set
    // its bypass; the voice's note, pitch, coarse tuning and the part's release mode
    // and tuning reach the multi-sample voice players.
    for (const size_t part : {kMultiSample1, kMultiSample2}) {
        for (const uint32_t record :
             {uint32_t(MultiSampleEngines::kLayerTuning), uint32_t(MultiSampleEngines::kBypassInternal),
              uint32_t(MultiSampleEngine::kVoicePlayerFreq), uint32_t(MultiSampleEngine::kVoicePlayerReleaseMode),
              uint32_t(MultiSampleEngine::kVoicePlayerLayerTuning), uint32_t(MultiSampleEngine::kVoicePlayerCoarse),
              uint32_t(SFZVoicePlayer::kFirstOwnId + SFZVoicePlayer::kMidiNote)})
            engineDriven_[FirstChildId(part) + record] = true;
    }
    for (const size_t part : {kSynth1, kSynth2})
        for (const uint32_t record : {uint32_t(SynthEngines::kLayerTuning), uint32_t(SynthEngines::kBypassInternal)})
            engineDriven_[FirstChildId(part) + record] = true;
    using Arp = engine::ArpSeq<16>;
    for (const uint32_t record : {Arp::kArpSeqMode, Arp::kArpMode, Arp::kPlayMode, Arp::kAllowDuplicatedNotes})
        engineDriven_[FirstChildId(kArpSeq) + record] = true;
    for (uint32_t record = 0; record < Arp::kNumParameters; ++record)
        if (Arp::IsOutputParameter(record))
            engineDriven_[FirstChildId(kArpSeq) + record] = true;
    for (uint32_t id = 0; id < MasterFXBus::kNumParameters; ++id)
        if (MasterFXBus::IsEngineDrivenParameter(id))
            engineDriven_[FirstChildId(kMasterFX) + id] = true;
    engineDriven_[FirstChildId(kMasterVuL)] = true;  // "Level"
    engineDriven_[FirstChildId(kMasterVuR)] = true;
    for (uint32_t index = 0; index < ProcessorParams::kNumProcessorParams; ++index)
        engineDriven_[kFirstProcessorParameterId + index] = IsProcessorOutput(index);
}

Kestrion::~Kestrion() {
    // The render workers may run jobs on anything below; they go first. The
    // members follow: the wavetable loaders join their threads, the sample
    // manager joins its worker, then releases the cipher; the children, last,
    // stop their own threads.
    StopWorkers();
}

void Kestrion::StartRenderWorkers() {
    for (std::size_t i = 0; i < KestrionRenderer::kWorkerCount; ++i) {
        AnnounceThreadStart(kRenderWorkerName);
        StartWorker(i);
    }
}

// Each part's voice is finished once its amplitude envelope's gate is closed
// and the envelope has ended.
void Kestrion::InstallVoiceFinishedTests() {
    Modulations* modulations = &GetModulations();
    const auto test = [modulations](uint32_t envelope) {
        return [modulations, envelope](uint32_t v) {
            if (modulations->GetEnvelopeVoiceParameter(envelope, v, Modulations::kEnvelopeGateIn) >= 0.5f)
                return false;
            return modulations->GetEnvelopeVoiceParameter(envelope, v, Modulations::kEnvelopeOutState) == 0.0f;
        };
    };
    GetMultiSamplePart(0).SetVoiceFinishedTest(test(Modulations::kMultiSample1VCAEnv));
    GetMultiSamplePart(1).SetVoiceFinishedTest(test(Modulations::kMultiSample2VCAEnv));
    GetSynthPart(0).SetVoiceFinishedTest(test(Modulations::kSynth1VCAEnv));
    GetSynthPart(1).SetVoiceFinishedTest(test(Modulations::kSynth2VCAEnv));
}

// Each synth part's loader produces the built-in table on this thread; the
// table goes to all sixteen voice engines. Seeds run on from the seed base,
// voice by voice, Synth1 then Synth2, so two processors built within the same
// second seed alike. (The voice engines' phase and constant tables are the
// synth engine's to fill once it exists.)
void Kestrion::InstallDefaultWavetablesAndSeeds() {
    uint32_t b = seedBase;
    for (uint32_t w = 0; w < kNumSynthParts; ++w) {
        WavetableSlot& slot = wavetables[w];
        slot.loader.Load();
        slot.current.swap(slot.loader.GetResult());
        slot.loader.SetReleasePending(!slot.loader.GetResult().empty());
        SynthEngines& part = GetSynthPart(w);
        SynthEngine& engine = part.GetEngine();
        engine.SetWavetable(slot.current.data(), slot.current.size(), false);
        for (uint32_t k = 0; k < kNumVoices; ++k) {
            SynthEngine::VoiceSeeds seeds;
            seeds.plain = NonZeroSeed(b + 1);
            seeds.minStdSeed = NonZeroSeed(b + 2);
            const uint32_t state = (b + 2) % kMinStdModulus;
            seeds.minStdState = state != 0 ? state : 1u;
            engine.SetVoiceSeeds(k, seeds);
            b += 2;
        }
    }
}

void Kestrion::SetLinks(uint32_t index, std::initializer_list<uint32_t> ids) {
    additional.links[index].clear();
    for (const uint32_t id : ids)
        LinkParameter(index, id);
}

// Values and links the construction fixes, in this order: the glider's
// switches, then the links and redefinitions of the processor-level records
// and the arpeggiator's clock.
void Kestrion::ApplyConstructionSettings() {
    KestrionGlider& glider = GetGlider();
    glider.SetParameter(KestrionGlider::kContinuousTuning, 1.0f);
    glider.SetParameter(KestrionGlider::kStartFromLastTarget, 0.0f);

    SetLinks(P::kCtrlModWheel, {FirstChildId(kModulations) + Modulations::kModwheel});
    glider.RedefineParameter(KestrionGlider::kTime, kExponentialMapping, false, 0.0f, kGlideTimeMax, kGlideTimeCurve,
                             0.0f);
    glider.SetParameterPlain(KestrionGlider::kSpeed, 0.0f);
    glider.SetParameterPlain(KestrionGlider::kOn, 1.0f);
    SetLinks(P::kMtsRetuningMode, {FirstChildId(kGlider) + KestrionGlider::kContinuousTuning});

    auto& arp = GetArpSeq();
    arp.RedefineParameter(Arp::kRateUnSynced, kExponentialMapping, false, kArpRateMin, kArpRateMax, kArpRateCurve,
                          0.0f);
    arp.RedefineParameter(Arp::kSwing, kLinearMapping, false, kArpSwingMin, kArpSwingMax, 1.0f, 0.0f);
    arp.SetParameterStepCount(Arp::kRateSyncedType, kArpSyncedRateTypes, 0.0f);
    arp.SetSyncRateTable(std::vector<float>(kArpSyncRates.begin(), kArpSyncRates.end()));
    SetLinks(P::kCtrlSustainOnOff, {FirstChildId(kArpSeq) + Arp::kHold});
    arp.SetParameter(Arp::kVelocityAmount, 0.0f);
    arp.SetParameterPlain(Arp::kRandomizeRate, 1.0f);
    arp.SetParameterPlain(Arp::kRandomizeMode, 1.0f);

    InstallLinks();
}

void Kestrion::InstallLinks() {
    SetLinks(P::kVeloAmpAmount, {FirstChildId(kSynth1) + SynthEngines::kVeloModAmount,
                                 FirstChildId(kSynth2) + SynthEngines::kVeloModAmount,
                                 FirstChildId(kMultiSample1) + MultiSampleEngines::kVeloModAmount,
                                 FirstChildId(kMultiSample2) + MultiSampleEngines::kVeloModAmount});
    SetLinks(P::kFxEnable, {FirstChildId(kLayerA) + Layer::kFxEnable, FirstChildId(kLayerB) + Layer::kFxEnable,
                            FirstChildId(kMasterFX) + MasterFXBus::kFxEnable});
    SetLinks(P::kLayerAFilterEnvPoly, {FirstChildId(kModulations) + Modulations::kLayerAVCFPoly});
    SetLinks(P::kLayerBFilterEnvPoly, {FirstChildId(kModulations) + Modulations::kLayerBVCFPoly});
    SetLinks(P::kMorphMode, {FirstChildId(kLayerA) + Layer::kMorphMode, FirstChildId(kLayerB) + Layer::kMorphMode});
}

void Kestrion::ConnectHooks() {
    Connections c;
    c.modulations = &GetModulations();
    c.layers[0] = &GetLayer(0);
    c.layers[1] = &GetLayer(1);
    c.glider = &GetGlider();
    c.values = &hookValues;
    c.mtsClient = GetMtsClientObject();
    ConnectVoiceHooks(c);
}

float Kestrion::HookValues::GetHookValue(Value value, uint32_t channel) {
    const uint32_t c = channel & 0x0F;
    switch (value) {
    case Value::PitchBend: return kestrion.OwnValue(P::kPitchBend);
    case Value::PitchBendRange: return kestrion.OwnValue(P::kPitchBendRange);
    case Value::MpePitchRange: return kestrion.OwnValue(P::kMpePitchRange);
    case Value::MpeChannelPitchBend: return kestrion.OwnValue(P::kMpePitchBend0 + c);
    case Value::MpeChannelAftertouch: return kestrion.OwnValue(P::kMpeAftertouch0 + c);
    case Value::MpeChannelBrightness: return kestrion.OwnValue(P::kMpeBrightness0 + c);
    case Value::MpeGlobalBrightness: return kestrion.OwnValue(P::kMpeGlobalBrightness);
    case Value::VeloAmpCurveOn: return kestrion.OwnValue(P::kVeloAmpCurveOn);
    case Value::GliderMode: return kestrion.OwnValue(P::kGliderMode);
    case Value::Polyphony: return kestrion.OwnValue(P::kPolyphony);
    }
    return 0.0f;
}

}  // namespace Quillon::Processor
