// Wavetable oscillator: construction, buffers, reset and the control update.
// The block rendering is in WTOscRender.cpp.
#include "synth/WTOsc.h"

#include <algorithm>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinear = 1;       // knob mapping kinds (PotardMappingUtils)
constexpr uint32_t kExponential = 4;  //
constexpr float kCurve2 = 0.5f;       // second shape value of every mapped record here

// Exponential "ModOscFreq": 20 Hz .. 20 kHz with the centre of the knob near
// 630 Hz.
constexpr float kModOscFreqCurve = 4.85547018f;

// The order here is the order of enum Param from kFreq on, because OwnParam(param -
// kFirstOwnParam) finds a record by position. An entry added, dropped or moved here needs the same
// change in the enum, or each later id reads its neighbour's record.
std::vector<ModuleParam> OwnParameters() {
    auto linear = [](const char* name, float lo, float hi) {
        return ModuleParam(name, kLinear, false, lo, hi, 1.0f, kCurve2);
    };
    auto stepped = [](const char* name, uint32_t count) { return ModuleParam(name, count, 0.0f, 1.0f); };
    std::vector<ModuleParam> p;
    p.reserve(WTOsc::kNumOwnParams);
    p.push_back(linear("Freq", 0.01f, 40000.0f));
    p.emplace_back("Coarse");
    p.emplace_back("Quantize");
    p.push_back(stepped("Scale", 4096));
    p.push_back(linear("Fine", -1.0f, 1.0f));
    p.emplace_back("FrameIndex");
    p.push_back(stepped("Morph", 2));
    p.push_back(stepped("ModOscWf", 10));
    p.push_back(stepped("ModOscTuningMode", 4));
    p.emplace_back("ModOscCoarse");
    p.emplace_back("ModOscFreq", kExponential, false, 20.0f, 20000.0f, kModOscFreqCurve, kCurve2);
    p.push_back(linear("ModOscFine", -1.0f, 1.0f));
    p.push_back(stepped("ModOscRatio", kModOscRatioCount));
    p.emplace_back("FreqCoeff");
    p.emplace_back("FMAmount");
    p.emplace_back("RMAmount", kExponential, false, 0.0f, 1.0f, 1.0f, kCurve2);
    p.push_back(stepped("ModType", 3));
    // The rendering reads this record's normalised value, not the plain one: 0.25 stands for a
    // plain 512 points and shifts the reader by a quarter cycle.
    p.push_back(linear("Phase", 0.0f, 2048.0f));
    p.emplace_back("PMAmount");
    p.push_back(stepped("PhaseTransform", 7));
    p.emplace_back("PhaseDist");
    p.emplace_back("PDAmount");
    p.emplace_back("Fold");
    p.emplace_back("FoldAmount");
    p.push_back(stepped("FoldSourceIndex", 3));
    p.push_back(stepped("Sync", 4));
    p.emplace_back("MainVolume");
    p.emplace_back("ModOscVolume");
    p.push_back(linear("MasterTuneFactor", 0.0f, 2.0f));
    p.emplace_back("KeyTrack");
    p.emplace_back("IsStereo");
    p.emplace_back("CrossModConnected");
    p.emplace_back("DoubleCrossModConnected");
    p.push_back(stepped("ConfModOscOutOn", 2));
    p.emplace_back("PitchARModAmount");
    p.push_back(stepped("ConfPitchARModOn", 2));
    p.push_back(linear("RandomPhaseRange", 0.0f, 1.0f));
    return p;
}

}  // namespace

WTOsc::WTOsc(const std::string& name)
    : ModuleContainer(name, kNumInputs, kNumOutputs, ModuleParamSet(OwnParameters()), kMaxCopies),
      modOscs(ConstructModOscs()), tables_(&WTOscTables::Get()) {
    randomState = MakeSeed(0);
    // This factor multiplies the reader's frequency, so it starts at the neutral 1, which is the
    // middle of its 0..2 range.
    SetParameterPlain(kMasterTuneFactor, 1.0f);
    SetParameter(kRandomPhaseRange, 1.0f);
    // The modulation oscillators' transposition as this oscillator passes it
    // on: "Semitone" -36..36 in 73 steps (normalised 0.5 = 0), "Finetune"
    // -1..1 semitone.
    for (ModOsc& m : modOscs) {
        // One semitone per step from -36 makes an odd count of steps and puts 0 exactly in the
        // middle. UpdateParameters relies on that when it sends 0.5 for "no transposition".
        m.SetParameterStepCount(ModOsc::kSemitone, 73, -36.0f, 1.0f);
        m.RedefineParameter(ModOsc::kFinetune, kLinear, false, -1.0f, 1.0f, 1.0f, kCurve2);
    }
}

// Takes an id from the full enum, which must not be below kFirstOwnParam, as the unsigned
// subtraction would wrap. The stored value stays as it was and only the result is held: a plain 5
// in the 0..2 "MasterTuneFactor" reads as 2. The bounds are sorted first, so a record with lo
// above hi works too.
float WTOsc::OwnPlain(uint32_t param) noexcept {
    ModuleParam& p = OwnParam(param - kFirstOwnParam);
    const float v = p.GetValue();
    const float lo = std::min(p.lo, p.hi), hi = std::max(p.lo, p.hi);
    return v >= lo ? (v <= hi ? v : hi) : lo;  // NaN: the bottom
}

// Mixing in the copy's index gives each modulation oscillator its own seed. The state mixed here
// is the fresh one, before a reset draws from it, so the noise seeds do not depend on earlier
// notes.
void WTOsc::SetRandomSeed(uint32_t seed) noexcept {
    randomState = MakeSeed(seed);
    for (uint32_t v = 0; v < kMaxCopies; ++v)
        modOscs[v].SetNoiseSeed(MixSeed(randomState, v));
}

uint32_t WTOsc::NextRandom() noexcept { return NextXorShift32(randomState); }

void WTOsc::DoInit(uint32_t newBlockSize, float newSampleRate) {
    blockSize = newBlockSize;
    sampleRate = newSampleRate;
    // Turns Hz into cycles per half sample. At 48000 Hz, 440 Hz gives about 0.00458, or 9.4 table
    // points per read, for which LevelFor picks level 4 (up to 16 points).
    halfInvSampleRate = 0.5f / newSampleRate;
    for (ModOsc& m : modOscs)
        m.Init(newBlockSize, newSampleRate);

    // Process accepts blocks up to this padded size, so the buffers are measured by n and not by
    // newBlockSize.
    const uint32_t n = PaddedBlockSize(newBlockSize);
    // Per copy: increments, modulation signal, sync flags, sync times, offset
    // steps, transform amounts, fold amounts (7 x 8); then frame position,
    // main gain, modulation gain, FM scratch, PM, PD and fold depths, ring
    // depth, pitch modulation, cross-modulation copy, two stand-in outputs
    // and the decimated reader, left and right (14).
    constexpr uint32_t kPerCopy = 7;
    // These counts must match the take() calls below, 7 x 8 + 14 = 70 blocks. take() only moves a
    // pointer and checks no bound, so one more buffer needs a higher count here.
    constexpr uint32_t kShared = 14;
    workBuffers.assign(size_t(n) * (kPerCopy * kMaxCopies + kShared), 0.0f);
    levelBuffers.assign(size_t(n) * kMaxCopies, 0);
    overBuffers.assign(size_t(n) * 2 * 4, 0.0f);
    // The members hold raw pointers into these vectors, and assign may move the storage, so every
    // pointer is taken again on each DoInit.
    float* w = workBuffers.data();
    auto take = [&]() {
        float* p = w;
        w += n;
        return p;
    };
    for (uint32_t v = 0; v < kMaxCopies; ++v) {
        increments[v] = take();
        modSignal[v] = take();
        modSync[v] = take();
        modSyncTime[v] = take();
        offsetSteps[v] = take();
        distAmount[v] = take();
        foldAmount[v] = take();
        levels[v] = levelBuffers.data() + size_t(n) * v;
    }
    framePos = take();
    mainGain = take();
    modOscGain = take();
    expFmScratch = take();
    pmDepth = take();
    pdDepth = take();
    foldDepth = take();
    rmDepth = take();
    pitchAr = take();
    crossModSignal = take();
    discard[0] = take();
    discard[1] = take();
    decimated = take();
    decimatedRight = take();
    overLeft = overBuffers.data();
    overRight = overLeft + 2 * n;
    readPhases = overRight + 2 * n;
    readValues = readPhases + 2 * n;

    for (SmootherInterpLPF* s : {&mainGainSmoother, &modOscGainSmoother, &pmSmoother, &foldSmoother,
                                 &foldAmountSmoother, &framePosSmoother, &rmSmoother}) {
        s->SetRate(newSampleRate);
        s->SetRampLength(newBlockSize);
        s->UpdateCoefficients();
    }
    phaseSmoother.SetRate(newSampleRate);
    phaseSmoother.UpdateCoefficients();
    for (SmootherSRL* s : {&phaseDistSmoother, &pdAmountSmoother}) {
        s->SetRate(newSampleRate);
        s->UpdateCoefficients();
    }
    // The ranges of "Fold" and the two volumes are read once, here, so an owner that changes them
    // must do so before DoInit.
    foldMax = OwnParam(kFold - kFirstOwnParam).hi;
    // Process compares the settled smoother with this value for exact equality, so it has to come
    // from the same DbToGain. A bottom of -70 dB gives about 0.000316, not 0.
    silenceGain = DbToGain(OwnParam(kMainVolume - kFirstOwnParam).lo);
    modOscSilenceGain = DbToGain(OwnParam(kModOscVolume - kFirstOwnParam).lo);
}

void WTOsc::DoReset(bool hard) {
    // Start phases: copy 0 at 0, or at a random point of the first
    // "RandomPhaseRange" of a cycle in "Sync" mode 3; the other copies at
    // their unison start phases (the Unison child was reset first).
    syncMode = int32_t(OwnPlain(kSync));
    const Unison& unison = GetUnison();
    // A number is drawn in mode 3 only, so resets in other modes leave the random sequence where
    // it is.
    float r = 0.0f;
    if (syncMode == 3)
        r = OwnPlain(kRandomPhaseRange) * float(NextRandom()) * 0x1p-32f;
    offset[0] = 0.0f;
    // The largest draws round up to 2^32 as a float, so r can be exactly 1 with the full range.
    // Frac makes that 0 and keeps the phase in [0, 1).
    phase[0] = Frac(r);
    masterPhase[0] = 0.0f;
    for (uint32_t v = 1; v < kMaxCopies; ++v) {
        const float p = unison.GetVoicePhase(v);
        // Offset and phase start equal, so the first step in RenderCopyModulation carries only
        // "Phase" and phase modulation. The start phase is already in and is not added twice.
        offset[v] = p;
        phase[v] = p;
        masterPhase[v] = p;
    }
    // This smoother and the next start from their settings without input modulation. Process does
    // not restart them as it does the others, so modulation present at the start glides in from
    // here.
    phaseDistSmoother.Reset(std::clamp(OwnParam(kPhaseDist - kFirstOwnParam).GetNormalizedValue(), 0.0f, 1.0f));
    pdAmountSmoother.Reset(OwnPlain(kPDAmount));
    rmSmoother.Reset(OwnPlain(kRMAmount));
    modOscs[0].Reset(hard);
    for (uint32_t v = 1; v < kMaxCopies; ++v) {
        modOscs[v].SetParameter(ModOsc::kPhase, unison.GetVoicePhase(v));
        modOscs[v].Reset(hard);
    }
    // A master wrap on a block's last sample is carried over to the next block. Clearing it stops
    // the previous note's wrap from restarting the new one.
    std::fill(std::begin(syncPending), std::end(syncPending), false);
    decimators[0].Reset();
    decimators[1].Reset();
    rightFollows = true;
}

bool WTOsc::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyOwnParameterChanged())
        return true;
    auto changed = [&](Param p) { return IsOwnParameterChanged(p - kFirstOwnParam); };
    auto plain = [&](Param p) { return OwnPlain(p); };
    auto normalised = [&](Param p) { return OwnParam(p - kFirstOwnParam).GetNormalizedValue(); };
    auto toModOscs = [&](uint32_t id, float value) {
        for (ModOsc& m : modOscs)
            m.SetParameter(id, value);
    };

    // With "Freq" 440, "Coarse" 12, "Fine" 0 and a tune factor of 1, frequency is 880 Hz.
    // ReaderFrequency replaces it when the coarse or fine input is marked, while masterIncrement
    // keeps the unmodulated pitch.
    if (changed(kFreq) || changed(kCoarse) || changed(kFine) || changed(kMasterTuneFactor) || changed(kKeyTrack)) {
        keyTrack = normalised(kKeyTrack) > 0.5f;
        masterTune = plain(kMasterTuneFactor);
        const float base = keyTrack ? plain(kFreq) : kUnTrackedFrequency;
        if (changed(kFreq) || changed(kMasterTuneFactor))
            modOscs[0].SetParameterPlain(ModOsc::kFreq, masterTune * base);
        frequency = base * masterTune * std::exp2((plain(kFine) + plain(kCoarse)) * (1.0f / 12.0f));
        masterIncrement = frequency * 2.0f * halfInvSampleRate;
    }
    if (changed(kModType))
        modType = int32_t(plain(kModType));
    if (changed(kModOscWf))
        toModOscs(ModOsc::kWaveform, normalised(kModOscWf));
    // The mode is updated before "ModOscCoarse" is looked at below, so that test sees the new
    // mode. Modes 2 and 3 set their own frequency, so the transposition is centred; going back to
    // 0 or 1 restores the knob, including any move made in between.
    if (changed(kModOscTuningMode)) {
        modOscTuningMode = int32_t(plain(kModOscTuningMode));
        toModOscs(ModOsc::kSemitone, modOscTuningMode >= 2 ? 0.5f : normalised(kModOscCoarse));
    }
    if (changed(kModOscCoarse) && modOscTuningMode < 2)
        toModOscs(ModOsc::kSemitone, normalised(kModOscCoarse));
    if (changed(kModOscFine))
        toModOscs(ModOsc::kFinetune, normalised(kModOscFine));
    if (changed(kMorph))
        morphOn = plain(kMorph) > 0.5f;
    if (changed(kPhaseTransform)) {
        transform = int32_t(plain(kPhaseTransform));
        // lastTransform indexes the curve table, and ReadFrames forms that pointer even for the
        // gap. Going from 3 to 0 therefore leaves it at 2 instead of making it -1.
        if (transform != 0)
            lastTransform = transform - 1;
    }
    if (changed(kFoldSourceIndex))
        foldSource = int32_t(plain(kFoldSourceIndex));
    if (changed(kSync)) {
        syncMode = int32_t(plain(kSync));
        toModOscs(ModOsc::kHardSyncMaster, syncMode == 1 ? 1.0f : 0.0f);
    }
    if (changed(kQuantize))
        quantizeOn = normalised(kQuantize) > 0.5f;
    if (changed(kScale))
        quantizer.SetNoteMask(uint32_t(plain(kScale)));
    if (changed(kCrossModConnected) || changed(kDoubleCrossModConnected) || changed(kConfModOscOutOn)) {
        crossMod = normalised(kCrossModConnected) > 0.5f;
        doubleCrossMod = normalised(kDoubleCrossModConnected) > 0.5f;
        modOut = normalised(kConfModOscOutOn) > 0.5f;
    }
    if (changed(kConfPitchARModOn) || changed(kPitchARModAmount)) {
        pitchArOn = normalised(kConfPitchARModOn) > 0.5f;
        // Zero while the switch is off; a change of the switch alone also comes through here, so
        // turning it on picks up the current depth.
        pitchArAmount = pitchArOn ? plain(kPitchARModAmount) : 0.0f;
    }
    return true;
}

}  // namespace Quillon::dsp
