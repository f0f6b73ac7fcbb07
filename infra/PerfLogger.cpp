/*
 * Collects named duration measures and prints them periodically as text, with an optional
 * histogram of one measure. Settings come from the environment first, then from a configuration
 * file. Register puts a set on the logger's list and starts the report thread if needed; AddSample
 * then writes into the buffer chosen by current_, while Report flips that index and prints the
 * buffer just left. The mutex guards the list, and samples are added without taking it. A set and
 * its logger keep each other alive, so a registered set must go through Unregister before either
 * can be destroyed.
 */
#include "infra/PerfLogger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "log/Path.h"
#include "infra/Resources.h"
#include "infra/Thread.h"
#include "log/Log.h"

namespace Quillon {
namespace {

constexpr const char* kErrorPrefix = "PerfLogger error: ";

// Glyphs of a histogram cell, from empty to full.
const std::vector<std::vector<const char*>>& Charsets() {
    // The rows are indexed by the charset setting, so their order must match the numbers
    // MakePerfLoggerConf assigns. Row lengths may differ, because Report derives the number of
    // fill levels from the row's size.
    static const std::vector<std::vector<const char*>> sets = {
        {" ", "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"},  // FillBlock
        {" ", "\u2591", "\u2592", "\u2593", "\u2588"},                                          // Shaded
        {" ", "_", ".", ":", "!", "|"},                                                         // Ascii
    };
    return sets;
}

// Indexed by PerfUnit, so the order must follow that enum.
constexpr const char* kUnitNames[3] = {"ns", "us", "ms"};

int64_t InUnit(int64_t ns, PerfUnit unit) {
    // One division by 1000 per step of the enum. Each truncates, so 2,500,000 ns shows as 2 in
    // milliseconds and 999 ns as 0 in microseconds.
    for (int i = 0; i < unit; ++i)
        ns /= 1000;
    return ns;
}

std::string FormatDuration(int64_t ns, PerfUnit unit) { return std::to_string(InUnit(ns, unit)) + kUnitNames[unit]; }

struct Bound {
    // ns has a meaning only with kDuration; the other kinds leave it 0.
    enum Kind { kDuration, kPercent, kTooBig, kBadUnit } kind;
    int64_t ns = 0;
};

// "<number><unit>" with unit ns, us, ms, s or %; the number is truncated to an
// integer before the unit factor applies ("1.5ms" is 1 ms).
Bound ParseBound(const std::string& text, std::string& numberText, std::string& unit) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Without a leading number strtod leaves end at begin: numberText is then empty, the number is
    // 0 and the whole text becomes the unit. A blank before the unit stays part of it, so "10 ms"
    // matches no factor.
    const double number = std::strtod(begin, &end);
    numberText.assign(begin, size_t(end - begin));
    unit = end;
    if (unit == "%")
        return {Bound::kPercent};
    static const std::pair<const char*, int64_t> kFactors[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    for (const auto& [name, factor] : kFactors) {
        if (unit != name)
            continue;
        const double whole = std::trunc(number);
        // Whole values beyond +-2^63 / factor do not fit an int64 of nanoseconds.
        if (!(std::fabs(whole) < 9223372036854775807.0 / double(factor)))
            return {Bound::kTooBig};
        return {Bound::kDuration, int64_t(whole) * factor};
    }
    return {Bound::kBadUnit};
}

std::string Center(const std::string& text, size_t width) {
    if (text.size() >= width)
        return text;
    // An odd space goes to the right: 3 characters in a width of 6 get 1 space before and 2 after.
    const size_t left = (width - text.size()) / 2;
    return std::string(left, ' ') + text + std::string(width - text.size() - left, ' ');
}

}  // namespace

std::map<std::string, std::string> ParsePerfConfLines(std::istream& in) {
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const size_t keyBegin = line.find_first_not_of(" \t\r");
        if (keyBegin == std::string::npos)
            continue;
        // find_first_of gives npos when the key runs to the end of the line; min turns that into
        // the line's length.
        const size_t keyEnd = std::min(line.find_first_of(" \t\r", keyBegin), line.size());
        const std::string key = line.substr(keyBegin, keyEnd - keyBegin);
        if (key[0] == '#' || key[0] == '/')
            continue;
        if (key.size() < 5 || key.compare(0, 5, "PERF_") != 0)
            continue;
        // A key with nothing after it is still stored, with an empty value. MakePerfLoggerConf
        // tells an empty value from an absent key for some settings.
        size_t v = line.find_first_not_of(" \t", keyEnd);
        std::string value;
        if (v != std::string::npos) {
            if (line[v] == '"') {
                // Quotes let a value hold blanks, '#' or '/'. Without a closing quote the value is
                // the rest of the line.
                const size_t close = line.find('"', v + 1);
                value = line.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
            } else {
                // Stopping at '\r' keeps the line ending of a CRLF file out of the value. "5ms #
                // note" gives "5ms".
                const size_t stop = line.find_first_of(" \t#/\r", v);
                value = line.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
            }
        }
        values[key] = value;
    }
    return values;
}

PerfLoggerConf MakePerfLoggerConf(const PerfConfLookup& env, const std::map<std::string, std::string>& file,
                                  std::ostream& messages) {
    auto get = [&](const std::string& key) -> std::optional<std::string> {
        // A variable that is set but empty still counts as present, so it hides the file's value.
        if (auto value = env(key))
            return value;
        const auto it = file.find(key);
        if (it != file.end())
            return it->second;
        return std::nullopt;
    };
    auto integer = [&](const std::string& key, int32_t fallback) {
        const auto value = get(key);
        // The fallback covers absent or empty values only. Text that is not a number reads as 0,
        // which the callers below raise to 1.
        return (value && !value->empty()) ? int32_t(std::atoi(value->c_str())) : fallback;
    };

    PerfLoggerConf c;
    // Comparing optionals settles the absent case: a missing PERF_LOGGER differs from "1" and
    // leaves logging off, and a missing PERF_LOGGER_COLOR differs from "0" and leaves colours on.
    c.enabled = get("PERF_LOGGER") == std::optional<std::string>("1");
    c.colours = get("PERF_LOGGER_COLOR") != std::optional<std::string>("0");
    c.histogramMeasure = get("PERF_HISTO").value_or("");
    // Without a measure to draw, the remaining keys are not looked at, so mistakes in them print
    // no message.
    if (c.histogramMeasure.empty())
        return c;

    // The report draws 1..20 bars in at least one row: anything else would write
    // past the bin arrays or divide by zero.
    c.histogramHeight = std::max(1, integer("PERF_HISTO_HEIGHT", c.histogramHeight));
    c.histogramBars = std::clamp(integer("PERF_HISTO_NB_BARS", c.histogramBars), 1, kPerfMaxBars);

    if (const auto charset = get("PERF_HISTO_CHARSET")) {
        if (*charset == "FillBlock")
            c.charset = 0;
        else if (*charset == "Shaded")
            c.charset = 1;
        else if (*charset == "Ascii")
            c.charset = 2;
        else
            messages << kErrorPrefix << "unknown PERF_HISTO_CHARSET : " << *charset << '\n';
    }

    const auto minText = get("PERF_HISTO_MIN");
    const auto maxText = get("PERF_HISTO_MAX");
    if (!minText || minText->empty() || !maxText || maxText->empty()) {
        messages << kErrorPrefix << "PERF_HISTO_MIN and PERF_HISTO_MAX are required if PERF_HISTO is not empty.\n";
        // The measure name stays set, so the histogram is still drawn, over the default range of 0
        // to 1 ms.
        return c;
    }
    std::string number, unit, maxNumber, maxUnit;
    const Bound lo = ParseBound(*minText, number, unit);
    const Bound hi = ParseBound(*maxText, maxNumber, maxUnit);
    if (lo.kind == Bound::kPercent) {
        // Percent bounds are not durations: the duration bounds keep their defaults.
        if (hi.kind != Bound::kPercent)
            messages << kErrorPrefix << "PERF_HISTO_MIN and PERF_HISTO_MAX must have the same unit.\n";
        return c;
    }
    // The number and unit texts are passed along so that the message can quote what was written.
    auto apply = [&](const Bound& b, const std::string& n, const std::string& u, int64_t& target, int64_t fallback) {
        switch (b.kind) {
        case Bound::kDuration: target = b.ns; break;
        case Bound::kPercent: break;
        case Bound::kTooBig:
            messages << kErrorPrefix << n << u << " is too big for a measure duration.\n";
            target = fallback;
            break;
        case Bound::kBadUnit:
            messages << kErrorPrefix
                     << "PERF_HISTO_MIN and PERF_HISTO_MAX must have one of these units: %, ns, us, "
                        "ms, s.\n";
            target = fallback;
            break;
        }
    };
    // The fallbacks equal the defaults in PerfLoggerConf. The order of the two bounds is not
    // checked here; Register sorts them.
    apply(lo, number, unit, c.histogramMin, 0);
    apply(hi, maxNumber, maxUnit, c.histogramMax, 1000000);
    return c;
}

void PerfMeasureSet::Stats::Reset() {
    // The largest value as a start lets the first sample below it become the minimum. Relaxed
    // stores are enough, because Report publishes the cleared buffer with a release store
    // afterwards.
    min.store(INT64_MAX, std::memory_order_relaxed);
    max.store(0, std::memory_order_relaxed);
    total.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
}

PerfMeasureSet::~PerfMeasureSet() = default;

namespace {

std::optional<std::string> Environment(const std::string& key) {
    if (const char* v = std::getenv(key.c_str()))
        return std::string(v);
    return std::nullopt;
}

// The performance keys of the first "log.conf" that opens: through the resource
// folders, else next to this image, else two folder levels above it.
std::map<std::string, std::string> ReadConfFileValues() {
    std::vector<std::string> candidates;
    std::string found;
    if (CSingleton<Resources>::GetInstance()->FindFile("log.conf", found, false, false))
        candidates.push_back(found);
    const std::string folder = GetParentFolder(Resources::GetDyLibFullPath());
    candidates.push_back(folder + "/log.conf");
    candidates.push_back(GetParentFolder(GetParentFolder(folder)) + "/log.conf");
    // The first file that opens ends the search even if it holds no PERF_ keys; values from
    // several files are not merged.
    for (const std::string& path : candidates) {
        std::ifstream in(path);
        if (in.is_open())
            return ParsePerfConfLines(in);
    }
    return {};
}

PerfLoggerConf ReadPerfLoggerConf() {
    // Messages are gathered first, so that all configuration errors go out in a single write.
    std::ostringstream messages;
    PerfLoggerConf conf = MakePerfLoggerConf(Environment, ReadConfFileValues(), messages);
    if (!messages.str().empty())
        CLog::GetInstance()->WriteToStdout(messages.str());
    return conf;
}

}  // namespace

PerfLogger::PerfLogger()
    : PerfLogger(ReadPerfLoggerConf(), [](const std::string& text) { CLog::GetInstance()->WriteToStdout(text); }) {}

// No thread starts here; Register starts it with the first set, once there is something to report.
PerfLogger::PerfLogger(const PerfLoggerConf& conf, Sink sink) : PerfLoggerConf(conf), sink_(std::move(sink)) {}

PerfLogger::~PerfLogger() {
    {
        // Setting the flag under the mutex closes the gap between the report thread testing it and
        // going to sleep. Otherwise the notification could fall in between and the join would last
        // until the period ends.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    // The join comes after the lock is released, since the report thread needs the mutex to leave
    // its wait. It must finish before the members it uses are destroyed.
    if (thread_.joinable())
        thread_.join();
}

void PerfLogger::StartReportThread() {
    try {
        // Register calls this with the mutex held, so the new thread blocks at its first lock
        // until Register is done.
        stop_.store(false);
        thread_ = std::thread([this] { ReportLoop(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

PerfMeasureSet* PerfLogger::Register(PerfMeasureSet*& set, const std::shared_ptr<PerfLogger>& logger,
                                     const std::vector<std::string>& names, PerfUnit unit, ITickClock& clock) {
    // The set is filled completely before it joins the list, because the report thread may read it
    // from then on. The caller's pointer is assigned last, so an exception leaves it unchanged.
    std::unique_ptr<PerfMeasureSet> s(new PerfMeasureSet());
    int32_t histogram = -1;
    if (!logger->histogramMeasure.empty()) {
        const auto it = std::find(names.begin(), names.end(), logger->histogramMeasure);
        if (it != names.end())
            histogram = int32_t(it - names.begin());
    }
    s->microsecondsPerTick_ = clock.CalibrateMicrosecondsPerTick();
    s->enabled_ = logger->enabled;
    // The unit indexes kUnitNames, so a value beyond the enum is cut to milliseconds.
    s->unit_ = unit <= kPerfMilliseconds ? unit : kPerfMilliseconds;
    s->names_ = names;
    s->starts_ = std::make_unique<uint64_t[]>(names.size());
    for (auto& buffer : s->stats_)
        buffer = std::make_unique<PerfMeasureSet::Stats[]>(names.size());
    // This reference closes a cycle with the list that owns the set; Unregister breaks it.
    s->logger_ = logger;
    if (histogram >= 0) {
        s->histogramIndex_ = uint32_t(histogram);
        s->histogramOn_ = true;
        // The limits are applied again because a configuration handed straight to the constructor
        // has not passed through MakePerfLoggerConf.
        s->bars_ = std::clamp(logger->histogramBars, 1, kPerfMaxBars);
        s->height_ = std::max(1, logger->histogramHeight);
        s->min_ = std::min(logger->histogramMin, logger->histogramMax);
        s->max_ = std::max(logger->histogramMin, logger->histogramMax);
        s->charset_ = std::clamp(logger->charset, 0, 2);
    }

    PerfMeasureSet* raw = s.get();
    std::lock_guard<std::mutex> lock(logger->mutex_);
    logger->sets_.push_back(std::move(s));
    // The thread starts with the first set and keeps running while the logger
    // lives; a second start while it runs would abandon a joinable thread.
    if (logger->sets_.size() == 1 && logger->enabled && logger->reportPeriodMs != 0 && !logger->thread_.joinable()) {
        try {
            logger->StartReportThread();
        } catch (...) {
            // A failed thread start takes the new set off the list again, so the caller is not
            // left with a set it has no pointer to.
            logger->sets_.pop_back();
            throw;
        }
    }
    set = raw;
    return raw;
}

void PerfLogger::Unregister(PerfMeasureSet*& set) {
    if (!set)
        return;
    // Keep the logger alive until the set is gone and its mutex released: the
    // set's reference may be the last one.
    std::shared_ptr<PerfLogger> logger = set->logger_;
    // Declared outside the locked block so that the set is destroyed after the mutex is released.
    // No thread may still be adding samples to the set at this point.
    std::unique_ptr<PerfMeasureSet> owned;
    {
        std::lock_guard<std::mutex> lock(logger->mutex_);
        auto& sets = logger->sets_;
        const auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& p) { return p.get() == set; });
        if (it != sets.end()) {
            owned = std::move(*it);
            sets.erase(it);
        }
    }
    owned.reset();
    set = nullptr;
}

void PerfLogger::AddSample(PerfMeasureSet& set, uint32_t i, int64_t d) noexcept {
    if (i >= set.Size())
        return;
    if (set.enabled_) {
        // The acquire pairs with the release store in Report: whoever sees the new index also sees
        // that buffer cleared.
        const uint32_t b = set.logger_->current_.load(std::memory_order_acquire);
        PerfMeasureSet::Stats& s = set.stats_[b][i];
        // Minimum and maximum use a separate load and store, not one atomic step, so each measure
        // expects one sampling thread at a time.
        if (d < s.min.load(std::memory_order_relaxed))
            s.min.store(d, std::memory_order_relaxed);
        if (d > s.max.load(std::memory_order_relaxed))
            s.max.store(d, std::memory_order_relaxed);
        s.total.fetch_add(d, std::memory_order_relaxed);
        s.count.fetch_add(1, std::memory_order_relaxed);
        if (set.histogramOn_ && i == set.histogramIndex_) {
            uint32_t bin;
            // The range is half open: a value equal to the minimum falls in the first bar, one
            // equal to the maximum in the over bin. With equal bounds no value reaches the
            // division below.
            if (d < set.min_) {
                bin = PerfMeasureSet::kUnderBin;
            } else if (d >= set.max_) {
                bin = PerfMeasureSet::kOverBin;
            } else {
                // In double: the differences and the product could overflow an int64.
                const double x = (double(d) - double(set.min_)) * set.bars_ / (double(set.max_) - double(set.min_));
                // Rounding in double can yield exactly the number of bars for a value just under
                // the maximum; this keeps it in the last bar.
                bin = std::min(uint32_t(x), uint32_t(set.bars_ - 1));
            }
            set.bins_[b][bin].fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The stamp is cleared even when logging is disabled.
    set.starts_[i] = 0;
}

void PerfLogger::ReportLoop() {
    SetCurrentThreadName("PerfLogger", 10);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
        // Report locks the same mutex, which is not recursive, so it must be free during the call.
        lock.unlock();
        Report();
        lock.lock();
        // The predicate ignores spurious wake-ups and returns at once if the stop came during
        // Report. Samples taken since the last report are not printed on stopping.
        wake_.wait_for(lock, std::chrono::milliseconds(reportPeriodMs), [this] { return stop_.load(); });
    }
}

// Calls must not overlap: a second one would flip the index back and clear the buffer the first
// has yet to print.
void PerfLogger::Report() {
    uint32_t retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retired = current_.load();
        const uint32_t next = 1 - retired;
        // The other buffer still holds the figures printed last time, so it is cleared before the
        // switch makes it current.
        for (auto& s : sets_) {
            for (uint32_t i = 0; i < s->Size(); ++i)
                s->stats_[next][i].Reset();
            for (auto& bin : s->bins_[next])
                bin.store(0, std::memory_order_relaxed);
        }
        current_.store(next, std::memory_order_release);
    }
    // Samples that read the old index just before the switch complete meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::ostringstream out;
    bool any = false;
    // Taken again because sets may have come or gone during the pause; a set added then has an
    // empty retired buffer and is skipped. The lock is held through the sink call, so a sink must
    // not register or unregister sets on this logger.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t width = 0;
    for (const auto& s : sets_)
        for (const std::string& name : s->names_)
            width = std::max(width, name.size());

    for (const auto& s : sets_) {
        std::lock_guard<std::mutex> setLock(s->mutex_);
        for (uint32_t i = 0; i < s->Size(); ++i) {
            const PerfMeasureSet::Stats& st = s->stats_[retired][i];
            const uint32_t count = st.count.load(std::memory_order_relaxed);
            // Skipping empty measures also avoids a division by zero and printing the initial
            // minimum.
            if (count == 0)
                continue;
            const int64_t avg = st.total.load(std::memory_order_relaxed) / int64_t(count);
            std::string name = s->names_[i];
            name.resize(std::max(width, name.size()), ' ');
            out << name << "| Avg: " << FormatDuration(avg, s->unit_)
                << ", Min: " << FormatDuration(st.min.load(std::memory_order_relaxed), s->unit_)
                << ", Max: " << FormatDuration(st.max.load(std::memory_order_relaxed), s->unit_) << ", N: " << count
                << ".\n";
            any = true;
        }

        if (!s->histogramOn_)
            continue;
        // Works on a copy so that the scale and all cells use the same counts.
        std::array<uint32_t, PerfMeasureSet::kBins> bins{};
        for (uint32_t k = 0; k < PerfMeasureSet::kBins; ++k)
            bins[k] = s->bins_[retired][k].load(std::memory_order_relaxed);
        const uint32_t largest = *std::max_element(bins.begin(), bins.end());
        if (largest == 0)
            continue;
        any = true;
        const std::vector<const char*>& glyphs = Charsets()[size_t(s->charset_)];
        const int64_t levels = int64_t(glyphs.size()) - 1;
        // Never more rows than the largest count, which keeps step at 1 or more: a largest count
        // of 3 with height 4 gives 3 rows.
        const uint32_t rows = std::min(uint32_t(s->height_), largest);
        const int64_t step = int64_t(largest / rows);
        const std::string top = std::to_string(largest) + "|";
        // Glyph for count c in row r, where row 0 is the bottom. With a largest count of 10, 4
        // rows and so step 2, a count of 3 in FillBlock fills row 0, gets glyph 1 * 8 / 2 = 4 in
        // row 1 and is empty above.
        auto cell = [&](uint32_t c, uint32_t r) -> const char* {
            const int64_t v = int64_t(c) - int64_t(r) * step;
            if (v <= 0)
                return glyphs[0];
            if (v >= step)
                return glyphs[size_t(levels)];
            int64_t g = v * levels / step;
            if (r == 0)
                g = std::max<int64_t>(g, 1);  // a non-empty bin always shows on the bottom row
            return glyphs[size_t(g)];
        };
        out << s->names_[s->histogramIndex_] << ":\n";
        // Rows are written from the top down; testing before the decrement lets the unsigned
        // counter stop at 0.
        for (uint32_t r = rows; r-- > 0;) {
            // The top row carries the largest count; the others are padded to its width so that
            // the left edges line up.
            const std::string left = (r == rows - 1) ? top : std::string("|");
            out << std::string(top.size() - left.size(), ' ') << left << cell(bins[PerfMeasureSet::kUnderBin], r);
            for (int32_t b = 0; b < s->bars_; ++b)
                out << ' ' << cell(bins[size_t(b)], r);
            out << ' ' << cell(bins[PerfMeasureSet::kOverBin], r) << "|\n";
        }
        // Bar boundaries: min + (max - min) * k / bars, k = 0..bars.
        std::vector<std::string> labels;
        size_t labelWidth = 0;
        for (int32_t k = 0; k <= s->bars_; ++k) {
            // Long double keeps the difference of two far-apart bounds from overflowing an int64.
            // For 0 to 1,000,000 ns, 10 bars and microseconds, k = 3 gives "300us".
            const long double at = (long double)s->min_ + ((long double)s->max_ - (long double)s->min_) * k / s->bars_;
            labels.push_back(FormatDuration(int64_t(at), s->unit_));
            labelWidth = std::max(labelWidth, labels.back().size());
        }
        out << std::string(top.size(), ' ');
        for (size_t k = 0; k < labels.size(); ++k)
            out << (k ? " " : "") << Center(labels[k], labelWidth);
        out << '\n';
    }
    if (any) {
        out << '\n';
        // An empty std::function would throw when called, so a logger without a sink drops the
        // text.
        if (sink_)
            sink_(out.str());
    }
}

}  // namespace Quillon
