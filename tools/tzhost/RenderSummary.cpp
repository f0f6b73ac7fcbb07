/*
 * Measures a render's samples on their way to the output and prints the results as text or JSON.
 * Add repairs and counts samples in place and feeds libebur128; Finish turns the running totals
 * into the level fields of a RenderSummary, whose other fields the caller fills in. Add has to run
 * before the same buffer is written, since its changes are meant to reach the file. Both printers
 * only read the finished summary.
 */
#include "tools/tzhost/RenderSummary.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Quillon::tzhost {

// Running totals over the buffers added so far; `peak` is a linear magnitude, and stays 0 while
// only zeros or non-finite samples have come.
struct OutputMeter::State {
    ebur128_state* loudness = nullptr;
    uint16_t channels = 2;
    float peak = 0.0f;
    uint64_t clipped = 0;
    uint64_t nonFinite = 0;
};

OutputMeter::OutputMeter(uint32_t rate, uint16_t channels) : state_(std::make_unique<State>()) {
    state_->channels = channels;
    state_->loudness = ebur128_init(channels, rate, EBUR128_MODE_I);
    if (!state_->loudness)
        throw std::runtime_error("cannot set up the loudness meter");
}

// Defined here because State is incomplete in the header and unique_ptr needs the whole type to
// delete it.
OutputMeter::~OutputMeter() {
    if (state_ && state_->loudness)
        ebur128_destroy(&state_->loudness);
}

void OutputMeter::Add(float* interleaved, uint32_t frames, bool clipToFullScale) {
    State& s = *state_;
    const size_t samples = size_t(frames) * s.channels;
    for (size_t i = 0; i < samples; ++i) {
        float x = interleaved[i];
        // Zeroed before the loudness call below, because libebur128's recursive filters would
        // carry one NaN into later results. The `continue` also keeps the sample out of the peak
        // and the clip count.
        if (!std::isfinite(x)) {
            ++s.nonFinite;
            interleaved[i] = 0.0f;
            continue;
        }
        const float magnitude = std::fabs(x);
        // Counted for float output too, where the sample stays as it is. For -1.5, PCM stores -1.0
        // and sees a peak of 1.0 (0 dBFS); float keeps -1.5 and sees 1.5 (about +3.52 dBFS).
        if (magnitude > 1.0f) {
            ++s.clipped;
            if (clipToFullScale)
                interleaved[i] = x = std::copysign(1.0f, x);
        }
        s.peak = std::max(s.peak, std::fabs(x));
    }
    ebur128_add_frames_float(s.loudness, interleaved, frames);
}

void OutputMeter::Finish(RenderSummary& summary) const {
    const State& s = *state_;
    // A peak of 0 has no logarithm and becomes -infinity, the exact value Silent() compares with;
    // 0.5 gives about -6.02 dBFS.
    summary.peakDbfs = s.peak > 0.0f ? 20.0 * std::log10(double(s.peak)) : -INFINITY;
    double lufs = -INFINITY;
    if (ebur128_loudness_global(s.loudness, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        lufs = -INFINITY;
    summary.integratedLufs = lufs;
    summary.clippedSamples = s.clipped;
    summary.nonFiniteSamples = s.nonFinite;
}

void PrintJsonString(std::FILE* to, const std::string& text) {
    std::fputc('"', to);
    for (const char c : text) {
        if (c == '"' || c == '\\')
            std::fprintf(to, "\\%c", c);
        else if (static_cast<unsigned char>(c) < 0x20)
            std::fprintf(to, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
        else
            std::fputc(c, to);
    }
    std::fputc('"', to);
}

void PrintJsonNumber(std::FILE* to, double v) {
    // Nine significant digits are enough to give back any float exactly; JSON has no notation for
    // infinity or NaN.
    if (std::isfinite(v))
        std::fprintf(to, "%.9g", v);
    else
        std::fputs("null", to);
}

namespace {

std::string Decibels(double v, const char* unit) {
    char text[64];
    if (std::isfinite(v))
        std::snprintf(text, sizeof text, "%.2f %s", v, unit);
    else
        std::snprintf(text, sizeof text, "-inf %s", unit);
    return text;
}

}  // namespace

void PrintSummaryText(const RenderSummary& s, std::FILE* to) {
    std::fprintf(to, "tzhost: wrote %s: %.3f s, %u Hz, %s, stereo, %u-frame host blocks\n",
                 s.file == "-" ? "standard output" : s.file.c_str(), s.Seconds(), unsigned(s.rate), s.format.c_str(),
                 unsigned(s.hostFrames));
    // The c_str() pointers into temporary strings are valid only until this call ends, so the
    // strings are built inside its arguments.
    std::fprintf(to, "tzhost: %llu events, each applied at its own frame (%llu library calls)%s\n",
                 static_cast<unsigned long long>(s.events), static_cast<unsigned long long>(s.processCalls),
                 s.seed ? (", seed " + std::to_string(*s.seed)).c_str() : "");
    std::fprintf(to, "tzhost: peak %s, loudness %s%s, %llu clipped samples%s\n", Decibels(s.peakDbfs, "dBFS").c_str(),
                 Decibels(s.integratedLufs, "LUFS").c_str(), s.Silent() ? " (silence)" : "",
                 static_cast<unsigned long long>(s.clippedSamples),
                 s.nonFiniteSamples ? (", " + std::to_string(s.nonFiniteSamples) + " non-finite samples").c_str() : "");
    std::fprintf(to, "tzhost: render took %.3f s (CPU %.3f s), real-time factor %.4f\n", s.wallSeconds, s.cpuSeconds,
                 s.RealTimeFactor());
    if (s.libraryMessages)
        std::fprintf(to, "tzhost: the library sent %u messages (--verbose shows them)\n", unsigned(s.libraryMessages));
}

void PrintSummaryJson(const RenderSummary& s, std::FILE* to) {
    std::fputs("{\"file\":", to);
    PrintJsonString(to, s.file);
    std::fprintf(to, ",\"rate\":%u,\"channels\":%u,\"format\":", unsigned(s.rate), unsigned(s.channels));
    PrintJsonString(to, s.format);
    std::fprintf(to, ",\"host_frames\":%u,\"frames\":%llu,\"events\":%llu,\"process_calls\":%llu,\"seed\":",
                 unsigned(s.hostFrames), static_cast<unsigned long long>(s.frames),
                 static_cast<unsigned long long>(s.events), static_cast<unsigned long long>(s.processCalls));
    if (s.seed)
        std::fprintf(to, "%llu", static_cast<unsigned long long>(*s.seed));
    else
        std::fputs("null", to);
    std::fputs(",\"seconds\":", to);
    PrintJsonNumber(to, s.Seconds());
    std::fputs(",\"peak_dbfs\":", to);
    // Silence has a peak of -infinity and shows as null here.
    PrintJsonNumber(to, s.peakDbfs);
    std::fputs(",\"integrated_lufs\":", to);
    PrintJsonNumber(to, s.integratedLufs);
    std::fprintf(to, ",\"clipped_samples\":%llu,\"non_finite_samples\":%llu,\"cpu_seconds\":",
                 static_cast<unsigned long long>(s.clippedSamples),
                 static_cast<unsigned long long>(s.nonFiniteSamples));
    PrintJsonNumber(to, s.cpuSeconds);
    std::fputs(",\"wall_seconds\":", to);
    PrintJsonNumber(to, s.wallSeconds);
    std::fputs(",\"realtime_factor\":", to);
    PrintJsonNumber(to, s.RealTimeFactor());
    std::fprintf(to, ",\"silent\":%s,\"clipped\":%s", s.Silent() ? "true" : "false", s.Clipped() ? "true" : "false");
    std::fprintf(to, ",\"library_messages\":%u,\"library\":", unsigned(s.libraryMessages));
    PrintJsonString(to, s.library);
    std::fputs("}\n", to);
}

}  // namespace Quillon::tzhost
