#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/GeneratorTables.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// Base of every phase-driven generator (LFOs, random and function generators, the
// arpeggiator clock, the grain clock). It turns fourteen common parameters, the
// host tempo and the host transport into three streams per step: a phase in
// [0, kJustBelowOne], a trigger (1 at the step where a cycle begins, else 0) and a
// cycle counter. A derived class turns them into its output in Generate.
//
// Rate: free (cycles per second, "RateUnSynced") or tempo-synced (a cycle of
// 4 x R quarter notes for a note value R in whole notes, from the sync table,
// optionally x 2/3 triplet or x 1.5 dotted). Modes: 0 one cycle then hold, 1 loop,
// 2 locked to the host transport (the synced phase follows the song position).
// A cycle begins whenever the phase passes the start phase ("PhaseInit"), not 0.
// Swing stretches every first cycle of a pair and shortens the second; key
// tracking scales the rate by 2^(amount x log2(f / 261.6256 Hz)). With
// "ControlRate" one step covers the whole block.
//
// The synced paths of modes 1 and 2 are absolute: the phase is a function of the
// beat position relative to the sync origin, so a host loop that jumps back
// moves the beat clock and the origin together and keeps the phase. Mode 0 and
// the free rate advance incrementally.
//
// Audio thread: UpdateParameters and Process neither allocate, lock nor throw;
// the four working buffers are sized in DoInit. SetSyncRateTable allocates and
// belongs to construction. A block of more frames than DoInit's block size renders
// nothing (Process returns false). A non-finite or negative host tempo counts as 0;
// a non-finite song position is ignored.
class IGenerator : public UnitModule {
public:
    enum Param : uint32_t {
        kMode,              // 0 single cycle, 1 looping, 2 locked to the transport
        kMidiSync,          // >= 0.5 normalised: tempo sync
        kRateUnSynced,      // plain value in cycles per second
        kRateSynced,        // index into the sync table
        kAllRateSynced,     // index into the all-rates table
        kRateSyncedType,    // 0 straight, 1 triplet, 2 dotted (five kinds in rate selector mode 1)
        kPhaseInit,         // start phase, degrees 0..360
        kKbTracking,        // > 0.5 normalised: key tracking on
        kKbTrackingAmount,  // plain value in percent
        kKbTrackingFreq,    // Hz of the note driving key tracking
        kGateIn,            // a change to > 0.5 retriggers (not in mode 2)
        kControlRate,       // >= 0.5: one step per block
        kSppHardFollow,     // >= 0.5: synced phase follows the song position
        kSwing,             // percent, 50 (straight) .. 75
        kNumGeneratorParams
    };

    // How ProcessSyncInput reads the rate modulation input.
    enum RateInputMode : int32_t { kRateInputNone = 0, kRateInputPerSample = 1, kRateInputPerBlock = 2 };
    // Rate selector mode 0: "MidiSync" switches sync and "RateSyncedType" picks
    // straight/triplet/dotted. Mode 1: "RateSyncedType" is 0 free, 1 all rates,
    // 2 straight, 3 triplet, 4 dotted.
    enum RateSelectorMode : int32_t { kSelectorSyncSwitch = 0, kSelectorFiveWay = 1 };

    // Builds the fourteen records, then appends the derived class's own records.
    IGenerator(const std::string& name, uint32_t numInputs, uint32_t numOutputs,
               std::vector<ModuleParam> extraParams = {});

    void DoInit(uint32_t blockSize, float sampleRate) override;
    // Clears the remembered transport state and a finished single cycle, then
    // Retrigger.
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Restarts the cycle at the next Process.
    virtual void Retrigger();
    // The derived class's output from the buffers; context.numFrames is the number
    // of computed steps.
    virtual bool Generate(const ProcessContext& context) = 0;
    // Recomputes the current rate from the parameters.
    virtual void UpdatePhaseIncrement();
    // Fills the rate buffer for the block.
    virtual void ProcessSyncInput(const ProcessContext& context);

    // Installs a new table of note values (whole notes); the all-rates table is
    // built from allRatesSource, or from table when that is empty. Both stepped
    // rate parameters are re-declared to the new sizes. Allocates: construction only.
    void SetSyncRateTable(const std::vector<float>& table, const std::vector<float>& allRatesSource = {});
    // Normalised value of the rate parameter in use, for display.
    float GetActiveRateValue();

    void SetRateInput(RateInputMode inputMode, uint32_t inputIndex) noexcept {
        rateInputMode = inputMode;
        rateInputIndex = inputIndex;
    }
    // Mode 2 reads "KbTrackingAmount" with the modulation of input inputIndex.
    void SetAmountInput(int32_t inputMode, uint32_t inputIndex) noexcept {
        amountInputMode = inputMode;
        amountInputIndex = inputIndex;
    }
    void SetRateSelectorMode(RateSelectorMode selectorMode) noexcept { rateSelectorMode = selectorMode; }

    // Working buffers (null before DoInit): one entry per step of the last block.
    const float* GetRateBuffer() const noexcept { return Buffer(0); }
    const float* GetPhaseBuffer() const noexcept { return Buffer(1); }
    const float* GetTriggerBuffer() const noexcept { return Buffer(2); }
    const float* GetCycleCountBuffer() const noexcept { return Buffer(3); }

    float GetRate() const noexcept { return rate; }
    bool IsSynced() const noexcept { return synced != 0; }
    bool IsFinished() const noexcept { return finished != 0; }
    int32_t GetMode() const noexcept { return mode; }
    double GetFreePhase() const noexcept { return freePhase; }
    double GetSyncedPhase() const noexcept { return syncedPhase; }
    double GetBeatClock() const noexcept { return beatClock; }
    double GetSyncOrigin() const noexcept { return syncOrigin; }
    float GetStartPhase() const noexcept { return startPhase; }
    const std::vector<float>& GetSyncTable() const noexcept { return syncTable; }
    const std::vector<float>& GetAllRatesTable() const noexcept { return allRates; }

protected:
    float* Buffer(uint32_t k) noexcept { return storage.empty() ? nullptr : storage.data() + size_t(k) * padded; }
    const float* Buffer(uint32_t k) const noexcept {
        return storage.empty() ? nullptr : storage.data() + size_t(k) * padded;
    }
    const std::vector<float>& ActiveTable() const noexcept { return useAllRates ? allRates : syncTable; }
    // Note value (whole notes) of a stepped-parameter value v in the active table.
    float SyncedRateOf(float v) const noexcept;
    static std::vector<float> BuildAllRates(const std::vector<float>& source);

    double beatClock = 0.0;    // beat (quarter-note) position of the last computed step
    double syncedPhase = 0.0;  // running phase when tempo-synced
    double freePhase = 0.0;    // running phase when free
    uint32_t blockSize = 0;
    float rate = 0.0f;  // cycles per second (free) or cycle length in whole notes (synced)
    std::vector<float> syncTable;
    double minuteFactor = 1.0 / 60.0;  // 1 / (60 x sample rate)
    double beatsPerSample = 0.0;
    double syncOrigin = 0.0;        // beat position where the synced cycle count is 0
    float lastSongPosition = 0.0f;  // never negative
    // Frames of the previous block, which the song played on from the last
    // song position; kNoBlockYet before the first block.
    static constexpr uint32_t kNoBlockYet = UINT32_MAX;
    uint32_t lastBlockFrames = kNoBlockYet;
    int32_t mode = 0;
    float syncFactor = 1.0f;  // 1, 2/3 (triplet) or 1.5 (dotted)
    float sampleRate = 1.0f;
    float stepRate = 0.0f;  // rate of the previous free-running step
    float startPhase = 0.0f;
    double startPhaseD = 0.0;
    double startPhaseComplement = 1.0;
    float tempo = 1.0f;
    float cycleCount = -1.0f;
    int32_t rateInputMode = kRateInputNone;
    uint32_t rateInputIndex = 0;
    std::vector<float> allRates;
    uint8_t useAllRates = 0;                   // active table: 0 sync table, 1 all-rates table
    uint32_t activeSyncedParam = kRateSynced;  // kRateSynced or kAllRateSynced
    int32_t amountInputMode = 0;
    uint32_t amountInputIndex = 0;
    float swing = 0.5f;
    uint8_t swingOn = 0;
    uint8_t restartPending = 0;
    uint8_t synced = 0;
    int32_t rateSelectorMode = kSelectorSyncSwitch;
    uint8_t finished = 0;
    uint8_t previousPlaying = 0;
    uint8_t controlRate = 0;
    uint8_t hardFollow = 0;

private:
    void UpdateSyncSwitch();
    void UpdateSyncFactor();

    // One allocation for the four working buffers (rate, phase, trigger, cycle
    // count), each `padded` floats.
    AlignedFloatVector storage;
    uint32_t padded = 0;
};

}  // namespace Quillon::dsp
