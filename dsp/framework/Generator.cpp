/*
 * Turns tempo, song position and rate settings into a block of phase, gate and cycle-count values,
 * which Process leaves in buffers 1 to 3 before it calls Generate. UpdateParameters condenses
 * changed settings into a few fields such as synced, rate and startPhase, and Process combines
 * those with the transport state. Retrigger only marks a restart; the next Process carries it out,
 * once the rates and the beat position are known. DoInit has to come first, because it sizes the
 * buffers and sets the time scale. Phases are counted in cycles and song positions in quarter
 * notes.
 */
#include "dsp/framework/Generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quillon::dsp {

namespace {

constexpr uint32_t kLinearMapping = 1;
constexpr float kTriplet = 0.6666667f;
constexpr float kDotted = 1.5f;
// 1 / 261.6256 Hz (middle C): key tracking is relative to that note.
constexpr double kInvMiddleC = 0.003822256;
// Added to the start phase to hold a finished single cycle just before it.
constexpr double kJustBeforeStart = 0.999999;

inline double Frac(double x) noexcept { return x - std::trunc(x); }
inline float FracF(float x) noexcept { return x - std::trunc(x); }
// Narrowing to float can round a phase such as 0.99999999 up to 1, so the limit is applied after
// the conversion.
inline float ClampPhase(double x) noexcept { return std::clamp(float(x), 0.0f, kJustBelowOne); }

// 1 / (4 R): cycles per quarter note of a note value R in whole notes; a
// non-positive note value stands still instead of dividing by zero.
inline double CyclesPerBeat(float noteValue) noexcept { return noteValue > 0.0f ? 0.25 / double(noteValue) : 0.0; }

// The order has to match the index constants (kMode, kMidiSync and so on), since params is
// accessed by index.
std::vector<ModuleParam> GeneratorParams(uint32_t syncTableSize) {
    std::vector<ModuleParam> p;
    p.reserve(IGenerator::kNumGeneratorParams);
    p.emplace_back("Mode", 3u, 0.0f, 1.0f);
    p.emplace_back("MidiSync");
    p.emplace_back("RateUnSynced");
    p.emplace_back("RateSynced", syncTableSize, 0.0f, 1.0f);
    p.emplace_back("AllRateSynced");  // made stepped once the all-rates table exists
    p.emplace_back("RateSyncedType", 3u, 0.0f, 1.0f);
    p.emplace_back("PhaseInit", kLinearMapping, false, 0.0f, 360.0f, 0.0f, 0.0f);
    p.emplace_back("KbTracking");
    p.emplace_back("KbTrackingAmount");
    p.emplace_back("KbTrackingFreq", kLinearMapping, false, 1.0f, 40000.0f, 0.0f, 0.0f);
    p.emplace_back("GateIn");
    p.emplace_back("ControlRate");
    p.emplace_back("SppHardFollow");
    p.emplace_back("Swing", kLinearMapping, false, 50.0f, 75.0f, 0.0f, 0.0f);
    return p;
}

}  // namespace

IGenerator::IGenerator(const std::string& moduleName, uint32_t inputs, uint32_t outputs,
                       std::vector<ModuleParam> extraParams)
    : UnitModule(moduleName, inputs, outputs, GeneratorParams(uint32_t(SyncedRateTable.size()))),
      syncTable(SyncedRateTable), allRates(BuildAllRates(SyncedRateTable)) {
    // The step count needs the finished table. Extra parameters are appended afterwards, so the
    // generator's own indices stay put.
    SetParameterStepCount(kAllRateSynced, uint32_t(allRates.size()), 0.0f, 1.0f);
    for (ModuleParam& extra : extraParams)
        AddParameter(std::move(extra));
}

// Longest note first: {0.5, 0.25} becomes about {0.75, 0.5, 0.375, 0.333, 0.25, 0.167}. Equal
// values are kept, so the result has three entries per source rate.
std::vector<float> IGenerator::BuildAllRates(const std::vector<float>& source) {
    std::vector<float> all;
    all.reserve(source.size() * 3);
    for (float x : source) {
        all.push_back(x * kDotted);
        all.push_back(x);
        all.push_back(x * kTriplet);
    }
    std::sort(all.begin(), all.end(), [](float a, float b) { return a > b; });
    return all;
}

void IGenerator::SetSyncRateTable(const std::vector<float>& table, const std::vector<float>& allRatesSource) {
    syncTable = table;
    SetParameterStepCount(kRateSynced, uint32_t(syncTable.size()), 0.0f, 1.0f);
    allRates = BuildAllRates(allRatesSource.empty() ? table : allRatesSource);
    SetParameterStepCount(kAllRateSynced, uint32_t(allRates.size()), 0.0f, 1.0f);
    anyParameterChanged = 1;
}

float IGenerator::GetActiveRateValue() {
    if (rateSelectorMode == kSelectorSyncSwitch)
        return params[params[kMidiSync].GetNormalizedValue() > 0.5f ? kRateSynced : kRateUnSynced].GetNormalizedValue();
    const int type = int(GetParameterValue(kRateSyncedType));
    const uint32_t index = type == 1 ? kAllRateSynced : type == 0 ? kRateUnSynced : kRateSynced;
    return params[index].GetNormalizedValue();
}

void IGenerator::DoInit(uint32_t newBlockSize, float newSampleRate) {
    blockSize = newBlockSize;
    sampleRate = newSampleRate;
    // Beats per sample at a tempo of 1: 120 bpm at 48000 Hz gives 120 / 60 / 48000, or 1/24000
    // beat per sample.
    minuteFactor = (1.0 / 60.0) / double(newSampleRate);
    beatsPerSample = double(tempo) * minuteFactor;
    padded = PaddedBlockSize(newBlockSize);
    storage.assign(size_t(padded) * 4, 0.0f);
}

void IGenerator::DoReset(bool /*hard*/) {
    // A reset also ends a held single cycle, so a reset generator runs like a
    // fresh one.
    previousPlaying = 0;
    // Cleared here because Retrigger leaves it alone; with finished still set, a restart in mode 0
    // would go back to the held end position.
    finished = 0;
    Retrigger();
}

void IGenerator::Retrigger() {
    if (!storage.empty()) {
        std::memset(Buffer(1), 0, sizeof(float) * blockSize);
        std::memset(Buffer(3), 0, sizeof(float) * blockSize);
    }
    // The first crossing of the start phase raises this to 0 and opens a cycle; the next one gives
    // 1, which tells Process that a full cycle has passed.
    cycleCount = -1.0f;
    beatClock = 0.0;
    syncOrigin = 0.0;
    restartPending = 1;
}

// The value is truncated to a table index and clamped, so modulation beyond the table picks its
// first or last entry. An empty table gives 0, for which CyclesPerBeat returns 0 and the phase
// stands still.
float IGenerator::SyncedRateOf(float v) const noexcept {
    const std::vector<float>& table = ActiveTable();
    if (table.empty())
        return 0.0f;
    const auto last = int64_t(table.size()) - 1;
    const int64_t index = std::clamp<int64_t>(int64_t(v), 0, last);
    return syncFactor * table[size_t(index)];
}

void IGenerator::UpdatePhaseIncrement() {
    rate = synced ? SyncedRateOf(GetParameterValue(activeSyncedParam)) : GetParameterValue(kRateUnSynced);
}

void IGenerator::UpdateSyncSwitch() {
    const int type = int(GetParameterValue(kRateSyncedType));
    synced = params[kMidiSync].GetNormalizedValue() >= 0.5f ? 1 : 0;
    if (rateSelectorMode == kSelectorFiveWay && type != 0)
        synced = 1;
    Retrigger();
    if (rateSelectorMode == kSelectorFiveWay && synced) {
        useAllRates = type == 1 ? 1 : 0;
        activeSyncedParam = type == 1 ? kAllRateSynced : kRateSynced;
    }
}

// Five-way types 0 to 2 need no factor: type 1 reads the all-rates table, which already contains
// triplet and dotted values. Types 3 and 4 scale the plain table, so 0.25 becomes 0.1667 or 0.375.
void IGenerator::UpdateSyncFactor() {
    static constexpr float kSyncSwitchFactors[] = {1.0f, kTriplet, kDotted};
    static constexpr float kFiveWayFactors[] = {1.0f, 1.0f, 1.0f, kTriplet, kDotted};
    const int type = int(GetParameterValue(kRateSyncedType));
    if (rateSelectorMode == kSelectorSyncSwitch)
        syncFactor = params[kMidiSync].GetNormalizedValue() > 0.5f ? kSyncSwitchFactors[std::clamp(type, 0, 2)] : 1.0f;
    else
        syncFactor = kFiveWayFactors[std::clamp(type, 0, 4)];
}

bool IGenerator::UpdateParameters(const ProcessContext& context) {
    // The tempo is followed every block, changed parameters or not.
    const float hostTempo = std::isfinite(context.tempo) && context.tempo > 0.0f ? context.tempo : 0.0f;
    if (hostTempo != tempo) {
        tempo = hostTempo;
        beatsPerSample = double(tempo) * minuteFactor;
    }
    if (!AnyParameterChanged())
        return true;

    if (IsParameterChanged(kMode)) {
        mode = int32_t(GetParameterValue(kMode));
        if (mode == 2)
            syncOrigin = 0.0;
    }

    const bool syncChanged = IsParameterChanged(kMidiSync);
    const bool typeChanged = IsParameterChanged(kRateSyncedType);
    // The order matters from here to UpdatePhaseIncrement: the switch decides which rate parameter
    // is active, the factor scales the table entries, and the increment reads both.
    if (syncChanged || (rateSelectorMode == kSelectorFiveWay && typeChanged))
        UpdateSyncSwitch();

    if (syncChanged || typeChanged || IsParameterChanged(kRateUnSynced) || IsParameterChanged(kRateSynced) ||
        IsParameterChanged(kAllRateSynced)) {
        if (syncChanged || typeChanged)
            UpdateSyncFactor();
        UpdatePhaseIncrement();
    }

    if (IsParameterChanged(kPhaseInit)) {
        const float p = GetParameterValue(kPhaseInit) * (1.0f / 360.0f);
        // Both running phases keep their offset to the start phase.
        const float delta = 1.0f + p - startPhase;
        // The 1 in delta keeps it from going negative. Moving the start from 0.75 to 0.25 gives
        // 0.5, so a phase of 0.9 goes to 0.4, still 0.15 past the start.
        freePhase = FracF(float(freePhase) + delta);
        syncedPhase = FracF(float(syncedPhase) + delta);
        startPhase = p;
        startPhaseD = double(p);
        startPhaseComplement = 1.0 - double(p);
    }

    // Mode 2 ignores the gate. In the others, clearing finished lets a held single cycle run
    // again.
    if (IsParameterChanged(kGateIn) && GetParameterValue(kGateIn) > 0.5f && mode != 2) {
        finished = 0;
        Retrigger();
    }
    if (IsParameterChanged(kControlRate))
        controlRate = GetParameterValue(kControlRate) >= 0.5f ? 1 : 0;
    if (IsParameterChanged(kSppHardFollow))
        hardFollow = GetParameterValue(kSppHardFollow) >= 0.5f ? 1 : 0;
    if (IsParameterChanged(kSwing)) {
        swingOn = params[kSwing].GetNormalizedValue() > 0.0f ? 1 : 0;
        swing = GetParameterValue(kSwing) * 0.01f;
    }
    return true;
}

void IGenerator::ProcessSyncInput(const ProcessContext& context) {
    float* rates = Buffer(0);
    const uint32_t n = context.numFrames;
    if (rateInputMode != kRateInputNone && ModuleParam::IsModulationInput(context, rateInputIndex)) {
        // Modulation acts on the parameter now in use; when synced its values are table indices
        // and have to pass through SyncedRateOf.
        ModuleParam& param = params[synced ? activeSyncedParam : uint32_t(kRateUnSynced)];
        if (rateInputMode == kRateInputPerBlock) {
            const float v = param.GetModulatedValue(context, rateInputIndex);
            std::fill(rates, rates + n, synced ? SyncedRateOf(v) : v);
            return;
        }
        if (rateInputMode == kRateInputPerSample) {
            param.GetModulatedBuffer(context, rateInputIndex, rates);
            if (synced)
                for (uint32_t i = 0; i < n; ++i)
                    rates[i] = SyncedRateOf(rates[i]);
            return;
        }
    }
    std::fill(rates, rates + n, rate);
}

bool IGenerator::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    if (n > padded)
        return false;  // more frames than DoInit prepared for (or no DoInit yet)

    float* R = Buffer(0);
    float* P = Buffer(1);
    float* G = Buffer(2);
    float* C = Buffer(3);

    const uint32_t steps = controlRate ? 1 : n;
    // Samples per step; a block of 0 frames advances nothing.
    const double r = controlRate ? double(n) : 1.0;
    const double T = beatsPerSample;
    const bool playing = context.isPlaying != 0;
    const bool wasPlaying = previousPlaying != 0;
    const bool justStarted = playing && !wasPlaying;
    // The step loop sets a gate only where a cycle starts, so the rest must already be 0.
    if (G)
        std::memset(G, 0, sizeof(float) * n);

    if (justStarted && mode == 2)
        Retrigger();

    if (R)
        ProcessSyncInput(context);

    // A song position that moved backwards (a host loop) moves the beat clock and,
    // outside mode 2, the sync origin back by the length of the jump: from where
    // the song had got to, the last position plus the previous block's frames,
    // to the new position. A loop often ends on a shorter block than the one
    // after it, so measuring with this block's frames would shift the phase on
    // every pass.
    // A non-finite host position is ignored (the last one stands).
    const float songPosition = std::isfinite(context.songPosition) ? context.songPosition : lastSongPosition;
    const uint32_t playedFrames = lastBlockFrames == kNoBlockYet ? n : lastBlockFrames;
    lastBlockFrames = n;
    if (songPosition != lastSongPosition) {
        // A transport start has its own handling. Example: the last block began at beat 3.99 and
        // covered 0.01 beat, and the song is now at 0; d is 4, and the distance to the origin runs
        // on unbroken.
        if (!justStarted && songPosition < lastSongPosition && (mode != 2 || playing)) {
            const float d = (lastSongPosition - songPosition) + float(T) * float(playedFrames);
            beatClock -= d;
            if (mode != 2)
                syncOrigin -= d;
        }
        lastSongPosition = std::max(songPosition, 0.0f);
    }

    // On a start, the origin moves by the gap between the song position and where the free clock
    // would have been, so B - syncOrigin is unchanged and the synced phase continues. The clock is
    // then set one step back, which makes B equal the song position.
    if (mode != 2 && playing != wasPlaying) {
        if (playing)
            syncOrigin += double(lastSongPosition) - (beatClock + r * T);
        beatClock = double(lastSongPosition) - r * T;
    }

    // beatClock holds the position of the last step done, so a stopped transport goes on from
    // there at the current tempo.
    const double B = playing ? double(lastSongPosition) : beatClock + r * T;

    // Key tracking multiplier.
    double g = 1.0;
    if (params[kKbTracking].GetNormalizedValue() > 0.5f) {
        const float amountPercent = amountInputMode == 2
                                        ? params[kKbTrackingAmount].GetModulatedValue(context, amountInputIndex)
                                        : GetParameterValue(kKbTrackingAmount);
        const double a = 0.01 * double(amountPercent);
        const double f = double(GetParameterValue(kKbTrackingFreq));
        double e = a * std::log2(f * kInvMiddleC);
        // Whole octaves only, so a synced rate is multiplied by a power of two: e = 0.7 gives g =
        // 2 here, but about 1.62 when unsynced.
        if (synced)
            e = std::round(e);
        g = std::exp2(e);
        if (!std::isfinite(g))
            g = 1.0;
    }

    const double p = startPhaseD;
    // A restart places the phase one step before the start phase, so the first
    // step reaches it and starts a cycle. In the incremental paths that crossing
    // is taken as given rather than left to the rounding of the sums.
    bool restartStep = false;
    if (restartPending && R && steps > 0) {
        const float R0 = R[0];
        stepRate = R0;
        // With swing on, the first cycle of a pair runs at 1 / (2 x swing) of the normal speed,
        // and the step back must have that same size.
        const double w = swingOn ? 0.5 / double(swing) : 1.0;
        if (synced) {
            const double perBeat = g * CyclesPerBeat(R0);
            if (!(mode == 2 && playing)) {
                // With the origin at B, the first step lies in cycle 0 and beatClock just before
                // it in cycle -1, which the loop sees as a new cycle. Hard follow counts from song
                // position 0 instead.
                syncOrigin = (hardFollow && playing) ? 0.0 : B;
                beatClock = B - g * T * r;
                syncedPhase = (mode == 0 && finished) ? Frac(p + kJustBeforeStart) : p - w * T * r * perBeat;
                restartStep = true;
            } else {
                syncOrigin = 0.0;
                beatClock = B - g * T * r;
                // Joins the song mid-cycle: R0 = 0.5 and g = 1 make half a cycle per beat, so beat
                // 3 lies 1.5 cycles on, half a cycle past p. One step is taken off for the loop to
                // add again.
                syncedPhase = Frac(p + B * perBeat) - w * T * r * perBeat;
            }
        } else if (!(mode == 2 && playing && !justStarted)) {
            freePhase =
                (mode == 0 && finished) ? Frac(p + kJustBeforeStart) : p - double(R0) * w * g * r / double(sampleRate);
            restartStep = true;
        }
        restartPending = 0;
    }

    // Local copies of the running state for the step loop.
    double sPhase = syncedPhase, fPhase = freePhase;
    float count = cycleCount;
    float prevRate = stepRate;
    bool done = finished != 0;
    const double S = syncOrigin;
    const double twoSwing = 2.0 * double(swing);
    const double pComplement = startPhaseComplement;
    const double invRate = 1.0 / double(sampleRate);

    double prev = beatClock;
    double cur = beatClock;
    for (uint32_t i = 0; i < steps; ++i) {
        cur = B + double(i) * T;
        if (mode == 0 && done) {
            P[i] = ClampPhase(synced ? sPhase : fPhase);
            C[i] = 0.0f;
        } else if (synced && mode == 0) {
            const double inc = T * r * g * CyclesPerBeat(R[i]);
            // x passes a whole number where the phase passes p: with p = 0.25, phase 0.2 and inc
            // 0.1 it goes from 0.95 to 1.05.
            const double x = sPhase - p + 1.0;
            bool justFinished = false;
            if (std::trunc(x) != std::trunc(x + inc) || (restartStep && i == 0 && inc > 0.0)) {
                G[i] = 1.0f;
                count += 1.0f;
                C[i] = count;
                // The cycle has come round to its start again: hold the phase just before it and
                // withdraw the gate, so that no second cycle is announced.
                if (count > 0.0f) {
                    done = true;
                    justFinished = true;
                    sPhase = Frac(p + kJustBeforeStart);
                    G[i] = 0.0f;
                    C[i] = 0.0f;
                }
            }
            if (!justFinished)
                sPhase = Frac(sPhase + inc);
            P[i] = ClampPhase(sPhase);
        } else if (synced) {
            const double k = g * CyclesPerBeat(R[i]);
            // Positions of this step and the one before, in cycles since the origin; a gate falls
            // where their whole parts differ.
            double F = (cur - S) * k;
            double H = (prev - S) * k;
            if (swingOn) {
                // Warp the position within each pair of cycles: the first takes
                // 2 x swing of the pair, the second the rest.
                auto warp = [twoSwing](double pos) {
                    // With swing = 0.6 the first cycle fills 0 to 1.2 of the pair: 0.6 becomes
                    // 0.5, 1.2 becomes 1 and 1.6 becomes 1.5.
                    const double h = Frac(pos * 0.5) * 2.0;
                    const double warped = h < twoSwing ? h / twoSwing : (h - twoSwing) / (2.0 - twoSwing) + 1.0;
                    return pos - h + warped;
                };
                F = warp(F);
                H = warp(H);
            }
            const double cycle = std::floor(F);
            C[i] = float(cycle);
            if (cycle != std::floor(H)) {
                G[i] = 1.0f;
                // Taking the phase from the position at each new cycle drops the rounding error
                // that the increments below have summed up.
                sPhase = Frac(F + p);
                if (C[i] > 0.0f)
                    done = true;
            } else if (mode == 2 && hardFollow) {
                sPhase = Frac(F + p);
            } else {
                double inc = r * g * T * CyclesPerBeat(R[i]);
                // The slope that matches warp: even cycles are stretched to twoSwing of the normal
                // length and odd ones get the remainder.
                if (swingOn)
                    inc /= (Frac(cycle * 0.5) * 2.0 < 1.0) ? twoSwing : 2.0 - twoSwing;
                sPhase = Frac(sPhase + inc);
            }
            P[i] = ClampPhase(sPhase);
        } else {
            // The advance to this step uses the rate of the step before, which stepRate carries
            // from block to block.
            double inc = double(prevRate) * r * g * invRate;
            if (swingOn)
                inc /= (FracF(count * 0.5f) * 2.0f < 1.0f) ? twoSwing : 2.0 - twoSwing;
            const double x = fPhase + pComplement;
            if (std::trunc(x) != std::trunc(x + inc) || (restartStep && i == 0 && inc > 0.0)) {
                G[i] = 1.0f;
                count += 1.0f;
                if (count > 0.0f)
                    done = true;
            }
            if (mode == 0 && done) {
                fPhase = Frac(p + kJustBeforeStart);
                G[i] = 0.0f;
            } else {
                // The 1 guards against a negative sum: after a restart the phase is p minus one
                // step, and adding the step back can round to just below 0 when p is 0.
                fPhase = Frac((fPhase + inc) + 1.0);
            }
            P[i] = ClampPhase(fPhase);
            C[i] = count;
            prevRate = R[i];
        }
        prev = cur;
    }
    syncedPhase = sPhase;
    freePhase = fPhase;
    cycleCount = count;
    stepRate = prevRate;
    finished = done ? 1 : 0;
    if (steps > 0)
        beatClock = cur;

    // At control rate Generate sees a single frame, because only the first phase, gate and count
    // were computed.
    ProcessContext stepContext = context;
    stepContext.numFrames = steps;
    Generate(stepContext);

    if (playing != wasPlaying)
        previousPlaying = playing ? 1 : 0;
    return true;
}

}  // namespace Quillon::dsp
