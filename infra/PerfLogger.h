#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/TickClock.h"

namespace Quillon {

// Display unit of a measure set's durations.
enum PerfUnit : uint8_t { kPerfNanoseconds = 0, kPerfMicroseconds = 1, kPerfMilliseconds = 2 };

// Settings of the performance logger, from the environment or "PERF_" lines.
struct PerfLoggerConf {
    bool enabled = false;            // PERF_LOGGER "1"
    bool colours = true;             // PERF_LOGGER_COLOR; "0" turns it off (the report uses no colour)
    std::string histogramMeasure;    // PERF_HISTO: name of the measure drawn as a histogram
    int32_t histogramBars = 10;      // PERF_HISTO_NB_BARS, 1..20
    int32_t histogramHeight = 4;     // PERF_HISTO_HEIGHT, rows, at least 1
    int64_t histogramMin = 0;        // PERF_HISTO_MIN, ns
    int64_t histogramMax = 1000000;  // PERF_HISTO_MAX, ns
    int32_t charset = 0;             // PERF_HISTO_CHARSET: 0 FillBlock, 1 Shaded, 2 Ascii
    int64_t reportPeriodMs = 2000;   // 0: no report thread
};

// Most histogram bars the bin arrays hold.
inline constexpr int32_t kPerfMaxBars = 20;

// Lookup of one configuration key; nullopt when the key is absent.
using PerfConfLookup = std::function<std::optional<std::string>(const std::string& key)>;

// "PERF_" keys and their values in a "log.conf" text (a later line for a key
// wins). A value starting with '"' runs to the next '"'; otherwise it ends at a
// blank, tab, '#' or '/'.
std::map<std::string, std::string> ParsePerfConfLines(std::istream& in);

// The configuration: each key from `env` when present there (even empty), else
// from `file`. Invalid values print a "PerfLogger error: ..." line on `messages`
// and fall back; bars and height are clamped to what the report can draw.
PerfLoggerConf MakePerfLoggerConf(const PerfConfLookup& env, const std::map<std::string, std::string>& file,
                                  std::ostream& messages);

class PerfLogger;

// One client's named measures: start stamps kept by the client, statistics and
// an optional histogram kept by the logger. Two buffers of statistics: samples
// go into the current one while the report thread reads the retired one.
class PerfMeasureSet {
public:
    static constexpr uint32_t kOverBin = 20;   // values at or above the histogram maximum
    static constexpr uint32_t kUnderBin = 21;  // values below the histogram minimum
    static constexpr uint32_t kBins = 22;

    uint32_t Size() const { return uint32_t(names_.size()); }
    const std::string& Name(uint32_t i) const { return names_[i]; }
    // Start stamp of measure i (ticks of the registering clock; 0: none).
    uint64_t StartStamp(uint32_t i) const { return starts_[i]; }
    void SetStartStamp(uint32_t i, uint64_t ticks) { starts_[i] = ticks; }
    double MicrosecondsPerTick() const { return microsecondsPerTick_; }
    bool IsEnabled() const { return enabled_; }

    PerfMeasureSet(const PerfMeasureSet&) = delete;
    PerfMeasureSet& operator=(const PerfMeasureSet&) = delete;
    ~PerfMeasureSet();

private:
    friend class PerfLogger;
    PerfMeasureSet() = default;

    struct Stats {
        std::atomic<int64_t> min{INT64_MAX};
        std::atomic<int64_t> max{0};
        std::atomic<int64_t> total{0};
        std::atomic<uint32_t> count{0};
        void Reset();
    };

    PerfUnit unit_ = kPerfMicroseconds;
    std::vector<std::string> names_;
    std::unique_ptr<uint64_t[]> starts_;
    std::array<std::unique_ptr<Stats[]>, 2> stats_;
    uint32_t histogramIndex_ = 0;
    bool histogramOn_ = false;
    std::array<std::array<std::atomic<uint32_t>, kBins>, 2> bins_{};
    int32_t bars_ = 10;
    int32_t height_ = 4;
    int64_t min_ = 0;
    int64_t max_ = 1000000;
    int32_t charset_ = 0;
    double microsecondsPerTick_ = 0.0;
    bool enabled_ = false;
    std::mutex mutex_;
    std::shared_ptr<PerfLogger> logger_;
};

// Optional profiling aid: clients register named measures and send durations in
// nanoseconds; when enabled, a "PerfLogger" thread prints every report period one
// statistics line per measure with samples (average, minimum, maximum, count)
// and an optional text histogram of one measure.
//
// Process-wide through CRefCountedSingleton<PerfLogger>::Acquire (configuration
// read once per creation). AddSample is lock-free and allocation-free (a handful
// of relaxed atomic operations on the current buffer), so it may run on the
// audio thread; all formatting happens on the report thread. When disabled, no
// statistics are kept and no thread runs.
class PerfLogger : public PerfLoggerConf {
public:
    using Sink = std::function<void(const std::string& text)>;

    // Configuration from the environment and the "log.conf" found through the
    // resource folders; the report goes to standard output.
    PerfLogger();
    // A given configuration and report sink (tests).
    PerfLogger(const PerfLoggerConf& conf, Sink sink);
    ~PerfLogger();
    PerfLogger(const PerfLogger&) = delete;
    PerfLogger& operator=(const PerfLogger&) = delete;

    // Builds a set of the given measures (start stamps 0, empty statistics),
    // calibrates its tick length with `clock`, appends it to the logger's list
    // and stores it in `set`. The set holds a reference to the logger.
    static PerfMeasureSet* Register(PerfMeasureSet*& set, const std::shared_ptr<PerfLogger>& logger,
                                    const std::vector<std::string>& names, PerfUnit unit,
                                    ITickClock& clock = GetTimeStampCounter());
    // Removes the set from its logger's list, destroys it and nulls `set`.
    static void Unregister(PerfMeasureSet*& set);
    // Adds one duration to measure i and clears its start stamp.
    static void AddSample(PerfMeasureSet& set, uint32_t measure, int64_t nanoseconds) noexcept;

    // One report: retires the current buffer, waits 1 ms for samples in flight,
    // then prints the retired buffer. The report thread calls it every period.
    void Report();
    bool IsReportThreadRunning() const { return thread_.joinable(); }

private:
    void ReportLoop();
    void StartReportThread();

    Sink sink_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> current_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<PerfMeasureSet>> sets_;
};

}  // namespace Quillon
