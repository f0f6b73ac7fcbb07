/*
 * Turns stage timings into short cost histories in nanoseconds and compares their sums, scaled to
 * percent of a block, with the limit. BeginBlock opens a block, and stopping the full-process
 * stage closes it and derives the fixed cost. The voices stage must therefore stop first, so that
 * its last duration belongs to the same block. Decisions on new voices use the maxima, while the
 * overload check uses the latest values.
 */
#include "infra/CpuUsageLimiter.h"

#include <algorithm>
#include <cmath>

#include "log/Singleton.h"

namespace Quillon::engine {

void CpuUsageLimiter::History::Push(int64_t v) noexcept {
    // When full, the values move down one place: 5, 7, 9 followed by 4 becomes 7, 9, 4.
    if (count_ == values_.size()) {
        values_[0] = values_[1];
        values_[1] = values_[2];
        --count_;
    }
    values_[count_++] = v;
}

int64_t CpuUsageLimiter::History::Max() const noexcept {
    if (count_ == 0)
        return 0;
    return *std::max_element(values_.begin(), values_.begin() + count_);
}

int64_t CpuUsageLimiter::History::Last() const noexcept { return count_ == 0 ? 0 : values_[count_ - 1]; }

CpuUsageLimiter::CpuUsageLimiter() : CpuUsageLimiter(GetTimeStampCounter()) {}

CpuUsageLimiter::CpuUsageLimiter(ITickClock& clock, std::shared_ptr<PerfLogger> logger) : clock_(clock) {
    if (!logger)
        logger = CRefCountedSingleton<PerfLogger>::Acquire();
    // The names must stay in the order of the Stage enum, whose values index the measures.
    PerfLogger::Register(measures_, logger, {"FullProcess", "VoicesProcess", "StartVoice"}, kPerfMicroseconds, clock);
}

CpuUsageLimiter::~CpuUsageLimiter() { PerfLogger::Unregister(measures_); }

void CpuUsageLimiter::SetMaxAllowedCpu(float percent) noexcept {
    enabled_ = percent > 0.0f;
    limit_ = std::max(percent, 0.0f);
}

void CpuUsageLimiter::StartMeasure(uint32_t stage) noexcept {
    if (enabled_ && stage < kNumStages)
        measures_->SetStartStamp(stage, clock_.Now());
}

void CpuUsageLimiter::BeginBlock() noexcept {
    if (!enabled_)
        return;
    StartMeasure(kFullProcess);
    inBlock_ = true;
    startsInBlock_ = 0;
}

void CpuUsageLimiter::BeginVoiceStart() noexcept {
    if (!enabled_)
        return;
    StartMeasure(kStartVoice);
    // Starts outside a block are timed but not charged to any block.
    if (inBlock_)
        ++startsInBlock_;
}

void CpuUsageLimiter::StopMeasure(uint32_t stage) noexcept {
    if (!enabled_ || stage >= kNumStages)
        return;
    int64_t d = 0;
    const uint64_t start = measures_->StartStamp(stage);
    if (start != 0) {
        const uint64_t now = clock_.Now();
        // A clock that appears to run backwards counts as 0 instead of wrapping to a huge
        // duration.
        const uint64_t ticks = now > start ? now - start : 0;
        d = int64_t(double(ticks) * 1000.0 * measures_->MicrosecondsPerTick());
        PerfLogger::AddSample(*measures_, stage, d);
    }
    stageHistory_[stage].Push(d);

    if (stage == kFullProcess) {
        inBlock_ = false;
        const History& starts = stageHistory_[kStartVoice];
        const int64_t startCost = (startsInBlock_ > 0 && starts.Count() > 0) ? starts.Max() * startsInBlock_ : 0;
        // A block of 500000 ns with 300000 ns of voices and two starts of at most 50000 ns leaves
        // 100000 ns. Starts are charged at their recent maximum, so the result is an estimate and
        // can be negative.
        fixedCostHistory_.Push(d - (stageHistory_[kVoicesProcess].Last() + startCost));
    } else if (stage == kVoicesProcess && target_) {
        const uint32_t n = target_->GetVoiceCount();
        if (n > 0)
            voiceCostHistory_.Push(d / int64_t(n));
    }
}

uint32_t CpuUsageLimiter::Decide(bool requeued) noexcept {
    if (!enabled_)
        return kStartNow;
    // A queued note gets through when no start has been counted in this block, whatever the load,
    // so the queue keeps moving.
    if (requeued && startsInBlock_ == 0)
        return kStartNow;
    const int64_t pv = voiceCostHistory_.Max();
    const int64_t fx = fixedCostHistory_.Max();
    const int64_t st = stageHistory_[kStartVoice].Max();
    if (!target_)
        return kStartNow;
    const uint32_t total = target_->GetTotalVoiceCount();
    if (total == 0)
        return kStartNow;
    if (pv == 0)
        return kDefer;  // no voice cost measured yet: wait a block

    int64_t n = total;
    if (!requeued) {
        // Signed: more dying voices than counted ones must not wrap to a huge count.
        n = int64_t(total) + int64_t(target_->GetPendingNoteCount()) - int64_t(target_->CountDyingVoices());
        n = std::max<int64_t>(n, 0);
    }
    // The sums add up in steps: a is the present load, b adds one voice, c its start, d the starts
    // already made. If a = 45, a voice costs 3.75, a start 3 and two were made, then b = 48.75, c
    // = 51.75 and d = 57.75. A limit of 60 starts now, 55 defers, 50 starts limited because voice
    // and start fit singly but not together, and 48 steals.
    const float s = scale_ * 100.0f;
    const float a = float(n * pv + fx) * s;
    const float b = a + float(pv) * s;
    const float c = b + float(st) * s;
    const float d = c + float(st) * float(startsInBlock_) * s;
    if (d < limit_)
        return kStartNow;
    if (c < limit_)
        return kDefer;
    if (b >= limit_ || a + float(st) * s >= limit_)
        return kSteal;
    return kStartLimited;
}

CpuUsageLimiter::AffordableVoices CpuUsageLimiter::GetAffordableVoiceCount() noexcept {
    if (!enabled_)
        return {0, false};
    const float p = float(voiceCostHistory_.Max()) * 100.0f * scale_;
    if (p <= 0.0f)
        return {0, false};
    const float f = float(fixedCostHistory_.Max()) * 100.0f * scale_;
    const float t = float(stageHistory_[kStartVoice].Max()) * 100.0f * scale_;
    // Room for one voice, or for a start if that costs more, is set aside first and counted back
    // by the + 1. With limit 61, f = 7.5, p = 3.75 and t = 3, r is 49.75 and the result 14.
    const float r = limit_ - (f + std::max(t, p));
    if (r < 0.0f)
        return {0, true};
    return {uint32_t(std::floor(r / p)) + 1, true};
}

uint32_t CpuUsageLimiter::GetOverloadKillCount() noexcept {
    if (!enabled_ || !target_)
        return 0;
    const float p = float(voiceCostHistory_.Last()) * 100.0f * scale_;
    const uint32_t rendered = target_->GetVoiceCount();
    // Dying voices are left out of the load, as they are already on their way out.
    const int64_t sounding = int64_t(rendered) - int64_t(target_->CountDyingVoices());
    const float load = float(fixedCostHistory_.Last()) * 100.0f * scale_ + float(sounding) * p;
    constexpr float kTolerance = 1.05f;  // overloads within 5 % of the limit are let pass
    constexpr float kMinVoiceCost = 0.0001f;
    if (!(load > std::min(limit_ * kTolerance, 100.0f) && p > kMinVoiceCost))
        return 0;
    // A load of 70 against a limit of 60 at 3.75 per voice gives 2.67, so 3 voices.
    const double k = std::ceil(double(load - limit_) / double(p));
    // With a limit above 100 the load can pass the 100 % cap and still be below the limit, which
    // makes k negative.
    if (k < 0.0)
        return 0;
    return k >= double(rendered) ? rendered : uint32_t(k);
}

// With no voice cost left, Decide defers new notes while other voices exist, until a block with
// voices has been measured.
void CpuUsageLimiter::ClearHistories() noexcept {
    for (History& h : stageHistory_)
        h.Clear();
    voiceCostHistory_.Clear();
    fixedCostHistory_.Clear();
    startsInBlock_ = 0;
}

}  // namespace Quillon::engine
