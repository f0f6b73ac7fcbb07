#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "arpseq/ArpSeqPhaseHelper.h"
#include "arpseq/NoteOffBacklog.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/util/ScaleQuantizer.h"

namespace Quillon::engine {

// Shared tables of the arpeggiator/sequencer, built once when the library loads.
namespace arpseq {
// Note values (whole notes) of one clock pulse, "RateSynced" 0..5.
inline constexpr std::array<float, 6> kRateTable = {0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f};
// Realign period in units of 16 pulses, "Realign" 0..5 (0: off).
inline constexpr std::array<float, 6> kRealignTable = {0.0f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
// Automatic regeneration period in units of 16 pulses, "RandomizeRate" 0..8.
inline constexpr std::array<float, 9> kRandomizeRateTable = {0.0f,  0.0625f, 0.125f, 0.25f, 0.5f,
                                                             1.0f,  2.0f,    4.0f,   8.0f};
// Pattern cycles to play, "RepeatCycles" 0..6; -1 (all ones unsigned) never ends.
inline constexpr std::array<int32_t, 7> kRepeatTable = {-1, 1, 2, 3, 4, 6, 8};
}  // namespace arpseq

// Arpeggiator and 16-step sequencer working on MIDI event lists.
//
// Off, played notes pass through. As an arpeggiator it plays the held notes one
// after another in a chosen order over one to four octaves; as a sequencer the
// newest held note is the root of a 16-step pitch pattern. Rhythm, octave,
// velocity, trigger probability, gate length and slide come from six lanes of
// 16 steps, each lane with its own length, clock divider and random deviations;
// the effective value a lane plays at a step is the step's knob moved by its
// deviation times the lane's amount.
//
// Parameters: local ids 0..13 are the step clock's (the generator base's
// fourteen), 14..339 the module's own 326 (own index k = local id - 14).
// Operations that rewrite step parameters (generation, clearing, applying,
// scale lock, on/off randomisation) write through the module's own setters,
// so the host reads the new values back; they raise a lane-generated flag the
// processor reads and clears after the block to tell the editor.
//
// Everything is allocated at construction: the four 2048-entry note lists live
// inside the object and the order list reserves its largest size (a full pool
// played up and down). UpdateParameters and Process neither allocate, lock nor
// throw. Audio thread only.
template <uint32_t Steps>
class ArpSeq final : public dsp::ModuleContainer<ArpSeqPhaseHelper> {
    static_assert(Steps == 16, "the sequencer has 16 steps");

public:
    static constexpr uint32_t kNumSteps = Steps;
    static constexpr uint32_t kNumLanes = 6;
    static constexpr uint32_t kNumInputs = 2;
    static constexpr uint32_t kNoteListCapacity = 2048;

    // How many voices still sound a note; the processor implements it.
    class INoteHelper {
    public:
        virtual uint8_t IsNoteSounding(uint8_t note) = 0;

    protected:
        ~INoteHelper() = default;
    };

    // Own parameters by own index k (local id 14 + k). Per-step families hold
    // 16 records from their first index; per-lane ones 6.
    enum Own : uint32_t {
        kOwnArpSeqMode = 0,
        kOwnArpMode = 1,
        kOwnPlayMode = 2,
        kOwnPlaybackMode = 3,
        kOwnAllowDuplicatedNotes = 4,
        kOwnGateClockOut = 5,
        kOwnGateStartOut = 6,
        kOwnHold = 7,
        kOwnPitchScale = 8,
        kOwnPitchScaleTranspose = 9,
        kOwnUserScale = 10,
        kOwnUserScaleWeight = 11,  // 12
        kOwnVelocityAmount = 23,
        kOwnPolyRhythm = 24,
        kOwnRealign = 25,
        kOwnRealignFeedback = 26,
        kOwnSeqLength = 27,  // 6
        kOwnRandomize = 33,
        kOwnApply = 34,
        kOwnRandomizeRate = 35,
        kOwnRandomizeMode = 36,
        kOwnRandomAmount = 37,   // 6
        kOwnClockDivider = 43,   // 6
        kOwnCurrentStep = 49,    // 6
        kOwnGenerate = 55,       // 6
        kOwnLaneValues = 61,     // lane L's values at 61 + 32 L, deviations at 77 + 32 L
        kOwnPitch = 61,
        kOwnPitchDev = 77,
        kOwnOctave = 93,
        kOwnOctaveDev = 109,
        kOwnVelocity = 125,
        kOwnVelocityDev = 141,
        kOwnTrigProba = 157,
        kOwnTrigProbaDev = 173,
        kOwnGateLength = 189,
        kOwnGateLengthDev = 205,
        kOwnSlide = 221,
        kOwnSlideDev = 237,
        kOwnOctaveRepeat = 253,
        kOwnColumnLocked = 254,  // 16
        kOwnChord = 270,         // 16
        kOwnOnOff = 286,         // 16
        kOwnCurrentStepIsOn = 302,
        kOwnStepOnOffRandom = 303,
        kOwnScaleLock = 304,
        kOwnSpread = 305,
        kOwnPitchGen = 306,  // 16
        kOwnClearPitch = 322,
        kOwnClearRandomize = 323,
        kOwnSequenceLoading = 324,
        kOwnRepeatCycles = 325,
        kNumOwnParameters = 326,
    };

    // Local ids the processor addresses (clock records 0..13 first).
    enum Param : uint32_t {
        kClockMode = dsp::IGenerator::kMode,
        kClockSynced = dsp::IGenerator::kMidiSync,
        kRateUnSynced = dsp::IGenerator::kRateUnSynced,
        kClockSyncedRate = dsp::IGenerator::kRateSynced,
        kRateSyncedType = dsp::IGenerator::kRateSyncedType,
        kClockGateIn = dsp::IGenerator::kGateIn,
        kSppHardFollow = dsp::IGenerator::kSppHardFollow,
        kSwing = dsp::IGenerator::kSwing,
        kFirstOwn = dsp::IGenerator::kNumGeneratorParams,
        kArpSeqMode = kFirstOwn + kOwnArpSeqMode,
        kArpMode = kFirstOwn + kOwnArpMode,
        kPlayMode = kFirstOwn + kOwnPlayMode,
        kAllowDuplicatedNotes = kFirstOwn + kOwnAllowDuplicatedNotes,
        kHold = kFirstOwn + kOwnHold,
        kVelocityAmount = kFirstOwn + kOwnVelocityAmount,
        kRandomizeRate = kFirstOwn + kOwnRandomizeRate,
        kRandomizeMode = kFirstOwn + kOwnRandomizeMode,
        kSequenceLoading = kFirstOwn + kOwnSequenceLoading,  // 0 allows publishing step changes
        kNumParameters = kFirstOwn + kNumOwnParameters,
    };

    // Records the module writes itself every block (the lanes' current steps,
    // the trigger state, the realign and gate outputs) and the clock's gate,
    // which restarts the clock: not for the host to set.
    static constexpr bool IsOutputParameter(uint32_t id) noexcept {
        const auto own = [](uint32_t k) { return uint32_t(kFirstOwn) + k; };
        return id == kClockGateIn || id == own(kOwnGateClockOut) || id == own(kOwnGateStartOut) ||
               id == own(kOwnRealignFeedback) || id == own(kOwnCurrentStepIsOn) ||
               (id >= own(kOwnCurrentStep) && id < own(kOwnCurrentStep) + kNumLanes);
    }

    // Fixed list of notes: pushes overwrite the oldest entry once full; the
    // entries stay contiguous from 0 (the write index equals the count except
    // after an overwrite).
    struct NoteList {
        struct Entry {
            uint8_t note = 0;
            uint8_t velocity = 0;
            uint8_t channel = 0;
            int32_t tag = 0;
            float value = 0.0f;
        };
        void Push(uint8_t note, uint8_t velocity, uint8_t channel, int32_t tag, float value) noexcept {
            entries[writeIndex] = {note, velocity, channel, tag, value};
            count = count + 1 < kNoteListCapacity ? count + 1 : kNoteListCapacity;
            writeIndex = (writeIndex + 1) % kNoteListCapacity;
        }
        void RemoveAt(uint32_t index) noexcept {
            if (index >= count)
                return;
            for (uint32_t i = index; i + 1 < count; ++i)
                entries[i] = entries[i + 1];
            entries[count - 1] = {};
            --count;
            writeIndex = count;
        }
        void Clear() noexcept {
            for (uint32_t i = 0; i < count; ++i)
                entries[i] = {};
            count = 0;
            writeIndex = 0;
        }
        bool Empty() const noexcept { return count == 0; }
        bool Full() const noexcept { return count == kNoteListCapacity; }
        // The entry the next push overwrites once the list is full.
        const Entry& Oldest() const noexcept { return entries[writeIndex]; }
        // The entry pushed last.
        const Entry& Newest() const noexcept { return entries[(writeIndex + kNoteListCapacity - 1) % kNoteListCapacity]; }
        // Index of the first entry with this note and channel (and tag, when
        // given), or count.
        uint32_t Find(uint8_t note, uint8_t channel) const noexcept {
            uint32_t i = 0;
            while (i < count && (entries[i].note != note || entries[i].channel != channel))
                ++i;
            return i;
        }
        uint32_t Find(uint8_t note, uint8_t channel, int32_t tag) const noexcept {
            uint32_t i = 0;
            while (i < count && (entries[i].note != note || entries[i].channel != channel || entries[i].tag != tag))
                ++i;
            return i;
        }

        std::array<Entry, kNoteListCapacity> entries{};
        uint32_t count = 0;
        uint32_t writeIndex = 0;
    };

    // seed 0 seeds from the clock (dsp::MakeSeed); tests inject one.
    ArpSeq(const std::string& name, INoteHelper* noteHelper, uint32_t seed = 0);

    void DoInit(uint32_t, float) override {}
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // Lanes one step before their start, the clock retriggered and the counters
    // one pulse short of their periods, so the next pulse lands on the first step.
    void ResetPositions() noexcept;
    // Order list (indices into the pool) for the current arpeggio order.
    void BuildNoteOrder() noexcept;
    // The held list repeated over "OctaveRepeat" octaves.
    void RebuildPool() noexcept;
    void GenerateLane(uint32_t lane, const dsp::ProcessContext& context) noexcept;
    void GeneratePitchLane(const dsp::ProcessContext& context) noexcept;
    void RandomizeStepOnOff() noexcept;
    void UpdateEffectiveSteps(const dsp::ProcessContext& context) noexcept;

    // Whether any of the key, held and sounding lists holds a note.
    bool HasNotes() const noexcept { return !keys.Empty() || !held.Empty() || !sounding.Empty(); }
    const NoteList& Sounding() const noexcept { return sounding; }
    const NoteList& Keys() const noexcept { return keys; }
    // Release-all (flush) request, taken up at the start of the next Process.
    void RequestReleaseAll() noexcept { flush = 1; }
    void SetReleaseAllRequest(bool on) noexcept { flush = on ? 1 : 0; }
    bool IsReleaseAllRequested() const noexcept { return flush != 0; }
    INoteHelper* GetNoteHelper() const noexcept { return noteHelper; }

    // The clock's tempo-sync table; construction only (allocates).
    void SetSyncRateTable(const std::vector<float>& table, const std::vector<float>& allRatesSource = {}) {
        Child<0>().SetSyncRateTable(table, allRatesSource);
        RefreshParameterLayout();
    }
    const std::vector<float>& GetSyncRateTable() const noexcept { return Child<0>().GetSyncTable(); }

    // Set when the module rewrote a lane's step parameters; the processor reads
    // and clears them after each block.
    std::array<uint8_t, kNumLanes>& LaneGeneratedFlags() noexcept { return laneGenerated; }

    // Read-outs for tests and the editor.
    float EffectiveValue(uint32_t lane, uint32_t step) const noexcept { return effective[lane][step]; }
    const dsp::ScaleQuantizer& Quantizer() const noexcept { return quantizer; }
    const std::vector<uint32_t>& NoteOrder() const noexcept { return order; }
    const NoteList& Pool() const noexcept { return pool; }
    NoteList& Held() noexcept { return held; }
    uint32_t LanePosition(uint32_t lane) const noexcept { return lanes[lane].position; }
    uint32_t LanePulseRemainder(uint32_t lane) const noexcept { return lanes[lane].pulseRemainder; }
    uint32_t RepeatLimit() const noexcept { return repeatLimit; }
    // Running pulse count of the clock (normally set by Process).
    void SetRunningPulseCount(float count) noexcept { runningPulseCount = count; }
    uint32_t NextRandom() noexcept;
    // Quantised pitch of x against the current scale (whole octaves below the
    // root included), and the same clamped to the scale's lowest and highest
    // pitch class.
    float Q(float x) const noexcept;
    float Qc(float x) const noexcept;

private:
    // The most note-offs one block can owe: every key, held and sounding note.
    static constexpr uint32_t kBacklogCapacity = 3 * kNoteListCapacity;

    struct Lane {
        uint32_t position = 0;
        uint32_t pulseRemainder = 0;
        uint8_t forward = 1;
        uint8_t firstStep = 0;
    };

    uint32_t Id(uint32_t own) const noexcept { return FirstOwnId() + own; }
    float Plain(uint32_t own) noexcept { return OwnParam(own).GetValue(); }
    float Norm(uint32_t own) noexcept { return OwnParam(own).GetNormalizedValue(); }
    bool Changed(uint32_t own) const noexcept { return IsOwnParameterChanged(own); }
    void WritePlain(uint32_t own, float plain) noexcept { SetParameterPlain(Id(own), plain); }
    void WriteNormalized(uint32_t own, float n) noexcept { SetParameter(Id(own), n); }
    void WriteOnOff(uint32_t step, bool on) noexcept;
    bool Locked(uint32_t step) noexcept { return Norm(kOwnColumnLocked + step) >= 0.5f; }
    bool ScaleLockOn() noexcept { return Norm(kOwnScaleLock) > 0.5f; }
    bool DrawnOnOff(uint32_t step) noexcept;
    float Draw01() noexcept { return float(NextRandom()) * 2.3283064e-10f; }               // [0, 1)
    float DrawBipolar() noexcept { return float(NextRandom()) * 4.6566129e-10f - 1.0f; }  // [-1, 1)
    uint32_t LaneLength(uint32_t lane) noexcept;

    // The effective pitch of a generated pitch y: transposed, and quantised again
    // while the scale lock is on.
    float Transposed(float y) noexcept;
    void ApplyScale() noexcept;
    void UseCumulativeWeights() noexcept;
    // Recomputes the quantised forms, deviations and effective pitch of step s.
    void RefreshPitchStep(uint32_t s) noexcept;
    void WritePitchStep(uint32_t s, bool quantised) noexcept;
    float LaneEffective(uint32_t lane, uint32_t step) noexcept;
    void BakePitchDeviations() noexcept;

    ArpSeqPhaseHelper& Clock() noexcept { return Child<0>(); }

    // Block steps.
    void NoteOn(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note, uint8_t velocity) noexcept;
    void NoteOff(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note) noexcept;
    void ReleaseLatchedNotes(Processor::MidiEventQueue* out) noexcept;
    // Runs the step clock; returns the pulses counted in the block.
    uint32_t RunClock(const dsp::ProcessContext& context) noexcept;
    void Pulses(const dsp::ProcessContext& context, Processor::MidiEventQueue* out, uint32_t pulses) noexcept;
    void AdvanceLanes(uint32_t pulses) noexcept;
    void StartNote(Processor::MidiEventQueue* out) noexcept;
    void StartSounding(Processor::MidiEventQueue* out, uint8_t note, uint8_t velocity, uint8_t channel,
                       uint8_t source, float gate) noexcept;
    void Idle(const dsp::ProcessContext& context) noexcept;
    // Whether lane L's current column is locked, and the value it plays there.
    bool LaneLocked(uint32_t lane) noexcept { return Norm(kOwnColumnLocked + lanes[lane].position % Steps) > 0.5f; }
    float LaneValue(uint32_t lane) noexcept;
    uint32_t LaneSteps(uint32_t lane) noexcept;
    void WriteOutput(uint32_t own, float plain) noexcept { WritePlain(own, plain); }

    INoteHelper* noteHelper;
    NoteList keys;
    NoteList held;
    NoteList sounding;
    NoteList pool;
    std::vector<uint32_t> order;

    uint32_t mode = 0;
    uint32_t arpOrder = 0;
    uint32_t playMode = 0;
    uint32_t pressCounter = 0;
    std::array<Lane, kNumLanes> lanes{};
    int32_t stepCounter = -1;
    uint32_t cycleCounter = 0;
    uint32_t repeatLimit = 8;
    uint8_t finished = 0;
    uint32_t realignPeriod = 0;
    uint32_t realignCounter = 0;
    uint32_t regenerationPeriod = 0;
    uint32_t regenerationCounter = 0;
    uint8_t realignHappened = 0;
    uint32_t referenceLane = 2;
    uint8_t triggerDividerAtZero = 0;

    uint8_t polyRhythm = 0;
    uint8_t holdLatched = 0;
    uint8_t justSwitchedOn = 0;
    uint8_t switchedOffWithNotes = 0;
    uint8_t releaseLatched = 0;
    uint8_t flush = 0;
    uint8_t restart = 0;
    uint8_t startPending = 0;
    uint8_t startHappened = 0;
    uint8_t sequenceLoading = 0;
    uint8_t bakePitchDeviations = 0;
    uint8_t pitchArraysValid = 0;
    uint8_t weightsChanged = 0;
    float lastTransposition = 0.0f;

    uint32_t randomState = 1;
    dsp::ScaleQuantizer quantizer;
    std::array<uint32_t, 12> weights{};

    float effective[kNumLanes][Steps] = {};
    std::array<uint8_t, Steps> savedOnOff{};
    std::array<uint8_t, Steps> randomOnOff{};
    std::array<float, Steps> onOffDraws{};
    // On/off states the module wrote itself this block: they do not become the
    // user's saved pattern.
    std::array<uint8_t, Steps> onOffWrittenByModule{};

    std::array<float, Steps> stepPitch{};
    std::array<float, Steps> generatedPitch{};
    std::array<float, Steps> quantisedStepPitch{};
    std::array<float, Steps> quantisedGeneratedPitch{};
    std::array<float, Steps> rawDeviation{};
    std::array<float, Steps> quantisedDeviation{};
    std::array<float, Steps> effectivePitch{};

    std::array<uint8_t, kNumLanes> laneGenerated{};
    float lastPhase = 0.0f;
    float runningPulseCount = 0.0f;
    uint8_t lastPlaying = 0;
    uint8_t realignReport = 0;
    uint8_t triggerBoundary = 0;
    NoteOffBacklog<kBacklogCapacity> backlog;
};

// The engine's one sequencer size, compiled in arpseq/.
extern template class ArpSeq<16>;

}  // namespace Quillon::engine
