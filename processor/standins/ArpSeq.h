#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "processor/standins/StandInModule.h"

namespace Quillon::engine {

// Stand-in for the arpeggiator/sequencer until the arpeggiator subsystem lands:
// 340 parameter ids (its clock's 14 records first), 2 inputs, no outputs. It
// behaves as the real one does while it is off: every event of its MIDI input
// goes to its MIDI output unchanged, and it holds no notes.
class ArpSeqStandIn : public Processor::standins::StandInModule {
public:
    // The processor's face the arpeggiator asks whether a note still sounds.
    class INoteHelper {
    public:
        virtual uint8_t IsNoteSounding(uint8_t note) = 0;

    protected:
        ~INoteHelper() = default;
    };

    // Records 0..13 are the clock's: 1 synced switch, 2 free rate, 3 synced
    // rate (the base of modulation destination 171 is 3 when 1 is not 0, else 2).
    enum Param : uint32_t {
        kClockSynced = 1,
        kRateUnSynced = 2,
        kClockSyncedRate = 3,
        kRateSyncedType = 5,
        kSwing = 13,
        kArpSeqMode = 14,  // 3 steps
        kArpMode = 15,     // 7 steps
        kPlayMode = 16,    // 3 steps: mono, mono legato, poly
        kAllowDuplicatedNotes = 18,
        kHold = 21,
        kVelocityAmount = 37,
        kRandomizeRate = 49,
        kRandomizeMode = 50,
        kSequenceLoading = 338,  // 0 allows publishing step changes
        kNumParameters = 340,
    };
    static constexpr uint32_t kNumInputs = 2;

    ArpSeqStandIn(const std::string& name, INoteHelper* noteHelper);

    // Whether any of the note lists holds a note (never, here).
    bool HasNotes() const noexcept { return false; }
    // Release-all request, taken up at the start of the next Process.
    void RequestReleaseAll() noexcept { releaseAllRequested_ = true; }
    void SetReleaseAllRequest(bool on) noexcept { releaseAllRequested_ = on; }
    bool IsReleaseAllRequested() const noexcept { return releaseAllRequested_; }
    INoteHelper* GetNoteHelper() const noexcept { return noteHelper_; }

    // The clock's tempo-sync table (note values in whole notes) and the source
    // of all rates; construction only (allocates).
    void SetSyncRateTable(const std::vector<float>& table, const std::vector<float>& allRatesSource = {}) {
        syncRates_ = table;
        allRates_ = allRatesSource;
    }
    const std::vector<float>& GetSyncRateTable() const noexcept { return syncRates_; }

    bool Process(const dsp::ProcessContext& context) override {
        releaseAllRequested_ = false;  // no notes to release
        PassMidiThrough(context);
        return StandInModule::Process(context);
    }

private:
    INoteHelper* noteHelper_;
    bool releaseAllRequested_ = false;
    std::vector<float> syncRates_;
    std::vector<float> allRates_;
};

template <uint32_t Steps>
class ArpSeq final : public ArpSeqStandIn {
    static_assert(Steps == 16, "the sequencer has 16 steps");

public:
    ArpSeq(const std::string& name, INoteHelper* noteHelper) : ArpSeqStandIn(name, noteHelper) {}
};

}  // namespace Quillon::engine
