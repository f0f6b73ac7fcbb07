#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Quillon::tzhost {

enum class SampleFormat { Float32, Pcm16, Pcm24 };

// "float32", "pcm16", "pcm24"
const char* FormatName(SampleFormat f);

// Writes an interleaved WAV file (RIFF, little-endian) as 32-bit float
// (WAVE_FORMAT_IEEE_FLOAT, with a fact chunk) or 16- or 24-bit PCM.
//
// The frame count is given up front, so the header is final when it is
// written and the file can be streamed to standard output ("-") or a pipe.
// A regular file is written under a temporary name in the target folder and
// renamed into place by Commit; a writer destroyed without a successful Commit
// (a write error such as a full disk, an interruption, any early exit) removes
// the temporary file, so neither a partial file nor a truncated older file is
// left. An existing file keeps its permissions; a read-only one is refused.
// A symbolic link is written through: the file it leads to is replaced and
// the link stays.
//
// Other targets (a device such as /dev/null, a FIFO) are written directly.
// A FIFO is opened without blocking: while it has no reader the writer waits
// in short steps and gives up as soon as the interrupt flag is raised, so
// SIGINT and SIGTERM always end the wait.
class WavWriter {
public:
    using Format = SampleFormat;

    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Most frames a file of this format and channel count can hold (the RIFF
    // sizes are 32-bit).
    static uint64_t MaxFrames(Format format, uint16_t channels);

    // The file mode new files get (0666 less the process's umask); read once
    // before any thread starts, since the umask can only be read by setting it.
    static void CaptureFileMode();

    // `interrupted`, when given, is polled while a FIFO waits for its reader;
    // `waiting` is called once when that wait begins.
    bool Open(const std::string& path, uint32_t sampleRate, uint16_t channels, Format format, uint64_t frames,
              const std::atomic<bool>* interrupted = nullptr, void (*waiting)(const std::string&) = nullptr);
    // `frames` frames of `channels` interleaved samples. PCM output clips to
    // [-1, 1] and maps NaN to 0. Writing more frames than announced fails.
    bool Write(const float* interleaved, uint32_t frames);
    // Flushes, checks that every announced frame was written, closes and moves
    // the file into place; false (with the file removed) when anything failed.
    bool Commit();

    const std::string& Error() const { return error_; }
    bool ToStandardOutput() const { return toStdout_; }

private:
    bool WriteHeader();
    bool OpenDirect(const std::atomic<bool>* interrupted, void (*waiting)(const std::string&));
    bool Fail(const std::string& what, int error);
    void Discard();

    std::FILE* file_ = nullptr;
    std::string path_;      // the target the user named
    std::string target_;    // the file written: the path, or where its symbolic links lead
    std::string tempPath_;  // where a regular file is written until Commit
    std::string error_;
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    Format format_ = Format::Float32;
    uint64_t announced_ = 0;
    uint64_t frames_ = 0;
    bool toStdout_ = false;
    bool ok_ = false;
};

}  // namespace Quillon::tzhost
