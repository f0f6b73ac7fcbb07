#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace Quillon::tzhost {

// What a render produced, for the end summary.
struct RenderSummary {
    std::string file;
    uint32_t rate = 0;
    uint16_t channels = 2;
    std::string format;  // "float32", "pcm16" or "pcm24"
    uint32_t hostFrames = 0;
    uint64_t frames = 0;
    uint64_t events = 0;        // events and parameter changes, each applied at its own frame
    uint64_t processCalls = 0;  // library calls: the host buffers split at the events
    std::optional<uint64_t> seed;
    double peakDbfs = -INFINITY;        // sample peak of the written samples
    double integratedLufs = -INFINITY;  // gated integrated loudness
    uint64_t clippedSamples = 0;        // magnitude above full scale (1.0)
    uint64_t nonFiniteSamples = 0;      // NaN or infinite; written as 0
    double cpuSeconds = 0.0;            // process CPU time of the render, worker threads included
    double wallSeconds = 0.0;
    uint32_t libraryMessages = 0;  // lines the library sent to the host callback
    std::string library;           // vendor, title and version of the library

    double Seconds() const { return rate ? double(frames) / rate : 0.0; }
    bool Silent() const { return peakDbfs == -INFINITY && nonFiniteSamples == 0; }
    bool Clipped() const { return clippedSamples > 0; }
    // Render time over audio time: below 1 is faster than real time.
    double RealTimeFactor() const { return Seconds() > 0 ? wallSeconds / Seconds() : 0.0; }
};

// Measures the samples as they are written: sample peak, clipped and
// non-finite counts, and the integrated loudness (ITU-R BS.1770 gating, through
// libebur128). Non-finite samples are replaced by 0 in the buffer (so the file
// never holds them) and counted.
class OutputMeter {
public:
    OutputMeter(uint32_t rate, uint16_t channels);
    ~OutputMeter();
    OutputMeter(const OutputMeter&) = delete;
    OutputMeter& operator=(const OutputMeter&) = delete;

    // `frames` interleaved frames; `clipToFullScale` when the file format
    // clips (PCM), so that the peak is that of the written file.
    void Add(float* interleaved, uint32_t frames, bool clipToFullScale);
    void Finish(RenderSummary& summary) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One line per fact for people ("tzhost: wrote out.wav: 5.25 s, ..."), on
// `to`.
void PrintSummaryText(const RenderSummary& s, std::FILE* to);
// One JSON object on one line.
void PrintSummaryJson(const RenderSummary& s, std::FILE* to);

// JSON helpers shared with the feedback dump.
void PrintJsonString(std::FILE* to, const std::string& text);
void PrintJsonNumber(std::FILE* to, double v);  // null when not finite

}  // namespace Quillon::tzhost
