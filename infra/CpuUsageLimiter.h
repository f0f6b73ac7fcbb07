#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "infra/PerfLogger.h"
#include "infra/TickClock.h"

namespace Quillon::engine {

// Keeps block processing within an allowed share of the block's real-time
// duration.
//
// Three stages are timed with the time-stamp counter: "FullProcess" (the whole
// block), "VoicesProcess" (rendering the active voices) and "StartVoice" (one
// voice start). The last three durations of each are kept, with the last three
// per-voice costs ("VoicesProcess" / rendered voices) and fixed costs (block
// without voices and voice starts). From their maxima the limiter decides whether
// a new voice may start (Decide), how many voices the budget affords, and how
// many voices to kill when a block ran more than 5 % over the limit. Durations
// also go to the performance logger as the measure set "FullProcess",
// "VoicesProcess", "StartVoice" in microseconds.
//
// Audio thread only after construction: no allocation, lock or exception. The
// histories follow the load with a delay of at most three blocks.
class CpuUsageLimiter {
public:
    // Reports voice counts; implemented by the voice manager (GetVoiceCount,
    // GetTotalVoiceCount, GetPendingNoteCount) and the processor (CountDyingVoices).
    class Target {
    public:
        virtual ~Target() = default;
        virtual uint32_t GetVoiceCount() = 0;        // voices being rendered
        virtual uint32_t GetTotalVoiceCount() = 0;   // rendered plus limited voices
        virtual uint32_t CountDyingVoices() = 0;     // voices being faded out
        virtual uint32_t GetPendingNoteCount() = 0;  // notes waiting for a voice
    };

    enum Stage : uint32_t { kFullProcess = 0, kVoicesProcess = 1, kStartVoice = 2 };
    static constexpr uint32_t kNumStages = 3;

    // Results of Decide.
    enum Decision : uint32_t {
        kStartNow = 0,      // start the voice now
        kStartLimited = 1,  // start it as limited: rendered from the next block on
        kDefer = 2,         // do not start it now: queue it
        kSteal = 3,         // the budget cannot take another voice: steal one instead
    };

    struct AffordableVoices {
        uint32_t count;
        bool valid;
    };

    // Last values of one quantity, at most three; the oldest is dropped first.
    class History {
    public:
        void Push(int64_t v) noexcept;
        int64_t Max() const noexcept;   // largest value held, 0 when empty
        int64_t Last() const noexcept;  // most recent value, 0 when empty
        uint32_t Count() const noexcept { return count_; }
        void Clear() noexcept { count_ = 0; }

    private:
        std::array<int64_t, 3> values_{};
        uint32_t count_ = 0;
    };

    // Times with the processor's time-stamp counter and reports to the
    // process-wide performance logger.
    CpuUsageLimiter();
    // Times with `clock`; reports to `logger` (null: the process-wide one).
    explicit CpuUsageLimiter(ITickClock& clock, std::shared_ptr<PerfLogger> logger = nullptr);
    ~CpuUsageLimiter();
    CpuUsageLimiter(const CpuUsageLimiter&) = delete;
    CpuUsageLimiter& operator=(const CpuUsageLimiter&) = delete;

    // Stores the stage's start stamp; only when enabled.
    void StartMeasure(uint32_t stage) noexcept;
    // Appends the time since the stage's start stamp (0 without a stamp) to the
    // stage's history and derives the fixed or per-voice cost; only when enabled.
    void StopMeasure(uint32_t stage) noexcept;
    // Decision 0..3 (see Decision) for a voice start; requeued: a note replayed
    // from the pending queue.
    uint32_t Decide(bool requeued) noexcept;
    // Voices the budget affords; not valid when disabled or no voice cost is known.
    AffordableVoices GetAffordableVoiceCount() noexcept;

    // Block start: "FullProcess" starts, in block, no voice starts yet (when enabled).
    void BeginBlock() noexcept;
    // A voice start: "StartVoice" starts and, inside a block, counts (when enabled).
    void BeginVoiceStart() noexcept;
    // Voices to kill after "FullProcess" stopped: when the last block's load
    // exceeds min(limit x 1.05, 100) %, just enough to return to the limit, at most
    // the rendered voices; 0 when disabled or without a target.
    uint32_t GetOverloadKillCount() noexcept;
    // Empties all five histories and the block's start count (end of a preset load).
    void ClearHistories() noexcept;

    void SetTarget(Target* target) noexcept { target_ = target; }
    Target* GetTarget() const noexcept { return target_; }
    // "PolyMaxAllowedCPU" x in percent: enabled when x > 0, limit max(x, 0).
    void SetMaxAllowedCpu(float percent) noexcept;
    void SetEnabled(bool enabled) noexcept { enabled_ = enabled; }
    void SetLimit(float percent) noexcept { limit_ = percent; }
    // sample rate / (block size x 1e9): times a duration in ns and 100 gives
    // percent of the block duration.
    void SetScale(float scale) noexcept { scale_ = scale; }
    bool IsEnabled() const noexcept { return enabled_; }
    bool IsInBlock() const noexcept { return inBlock_; }
    uint32_t GetStartsInBlock() const noexcept { return startsInBlock_; }
    float GetLimit() const noexcept { return limit_; }
    float GetScale() const noexcept { return scale_; }
    const History& GetStageHistory(uint32_t stage) const { return stageHistory_[stage]; }
    const History& GetVoiceCostHistory() const { return voiceCostHistory_; }
    const History& GetFixedCostHistory() const { return fixedCostHistory_; }

private:
    ITickClock& clock_;
    Target* target_ = nullptr;
    bool inBlock_ = false;
    float limit_ = 0.0f;
    bool enabled_ = false;
    float scale_ = 0.0f;
    PerfMeasureSet* measures_ = nullptr;
    std::array<History, kNumStages> stageHistory_{};
    History voiceCostHistory_;
    History fixedCostHistory_;
    uint32_t startsInBlock_ = 0;
};

}  // namespace Quillon::engine
