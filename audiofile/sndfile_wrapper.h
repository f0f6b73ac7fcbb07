#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "infra/DynamicLibrary.h"
#include "audiofile/RegularFile.h"

namespace Quillon {
class Resources;
}  // namespace Quillon

// The few types of libsndfile's public C interface that this system passes
// across the boundary, declared here because the library is loaded at run time
// and never linked. Layouts follow the library's published header.
namespace sndfile {

using sf_count_t = int64_t;

struct SNDFILE;  // opaque handle of one open file

struct SF_INFO {
    sf_count_t frames;
    int samplerate;
    int channels;
    int format;
    int sections;
    int seekable;
};

struct SF_LOOP {
    int mode;
    uint32_t start;
    uint32_t end;
    uint32_t count;
};

// The file's instrument chunk (base note, ranges, loops).
struct SF_INSTRUMENT {
    int gain;
    char basenote, detune;
    char velocity_lo, velocity_hi;
    char key_lo, key_hi;
    int loop_count;
    SF_LOOP loops[16];
};
static_assert(sizeof(SF_INSTRUMENT) == 272, "instrument record must match the library's layout");

// Callbacks of an open over caller-provided I/O, in the library's order.
struct SF_VIRTUAL_IO {
    sf_count_t (*get_filelen)(void* user);
    sf_count_t (*seek)(sf_count_t offset, int whence, void* user);
    sf_count_t (*read)(void* destination, sf_count_t count, void* user);
    sf_count_t (*write)(const void* source, sf_count_t count, void* user);
    sf_count_t (*tell)(void* user);
};

constexpr int SFM_READ = 0x10;
constexpr int SFC_GET_INSTRUMENT = 0x10D0;

}  // namespace sndfile

// Process-wide table of the libsndfile entry points this system calls, plus the
// loaded library.
//
// The library is looked for first as "libsndfile-2" in the shared-library
// folders (Quillon::Resources), then by its system name "libsndfile.so.1"
// through the dynamic loader's normal search. The shared folders' copy is taken
// only when nobody else can have planted it: a regular file owned by root or by
// the running user that neither group nor others may write, in a folder that
// neither group nor others may write; a refused copy is logged (warning) with
// the reason. The file that was loaded is logged once (notice). Only the entry
// points that are called are looked up; one the library does not export stays
// null and calling it throws std::bad_function_call.
//
// Get() builds the table once, thread-safely (a function-local static, whose
// initialisation runs once even when loader threads reach it together), on
// first use and keeps it until process exit. When no candidate loads, Get() logs one error line and throws
// std::runtime_error ("ERROR : unable to load libsndfile at ..."); the table
// stays unbuilt and the next call tries again. Read-only once built, so
// readers on several threads share it.
class SndFileLibrary {
public:
    using OpenFd = sndfile::SNDFILE* (*)(int fd, int mode, sndfile::SF_INFO* info, int closeDescriptor);
    using OpenVirtual = sndfile::SNDFILE* (*)(sndfile::SF_VIRTUAL_IO* io, int mode, sndfile::SF_INFO* info, void* user);
    using Close = int (*)(sndfile::SNDFILE* file);
    using ReadfFloat = sndfile::sf_count_t (*)(sndfile::SNDFILE* file, float* buffer, sndfile::sf_count_t frames);
    using StrError = const char* (*)(sndfile::SNDFILE* file);
    using Command = int (*)(sndfile::SNDFILE* file, int command, void* data, int dataSize);
    using Seek = sndfile::sf_count_t (*)(sndfile::SNDFILE* file, sndfile::sf_count_t frames, int whence);

    // Loads the first candidate path (file path or bare loader name) that
    // opens and logs the file it loaded; throws std::runtime_error naming the
    // last one tried otherwise.
    explicit SndFileLibrary(const std::vector<std::string>& candidates);
    SndFileLibrary(const SndFileLibrary&) = delete;
    SndFileLibrary& operator=(const SndFileLibrary&) = delete;

    static SndFileLibrary& Get();

    // The candidates Get() tries: the shared-library folders' copy, resolved
    // to its real path, when it passes the ownership and permission checks
    // above, then the system library's name.
    static std::vector<std::string> DefaultCandidates(Quillon::Resources& resources);

    // Full path of the file that was loaded.
    const std::string& GetLoadedFile() const { return loadedFile_; }

    OpenFd sf_open_fd = nullptr;
    OpenVirtual sf_open_virtual = nullptr;
    Close sf_close = nullptr;
    ReadfFloat sf_readf_float = nullptr;
    StrError sf_strerror = nullptr;
    Command sf_command = nullptr;
    Seek sf_seek = nullptr;

    // libsndfile writes the reason of a failed open into process-wide storage
    // (read back by sf_strerror(nullptr)) while it opens a file, so two
    // loader threads opening at once race inside it. Every open, and the read
    // of that reason, holds this lock (loader threads only, never the audio
    // thread); reads and closes of open files need none.
    std::mutex& OpenLock() noexcept { return openLock_; }

    // The entry point, or std::bad_function_call when the library lacks it.
    template <class F>
    static F Require(F function) {
        if (!function)
            ThrowMissing();
        return function;
    }

private:
    [[noreturn]] static void ThrowMissing();

    Quillon::DynamicLibrary library_;
    std::string loadedFile_;
    std::mutex openLock_;
};

// Bytes in memory read by libsndfile through its virtual I/O (the decrypted
// form of an encrypted sample). The record itself is the user pointer handed to
// the library; it and its bytes must outlive the file opened over them.
class MemoryFile {
public:
    explicit MemoryFile(std::string bytes);
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    sndfile::SF_VIRTUAL_IO* Callbacks() { return &io_; }
    sndfile::sf_count_t Position() const { return position_; }
    const std::string& Bytes() const { return bytes_; }

    // The callbacks; user is the MemoryFile. Seek takes whence 0 (from the
    // start), 1 (from the position) or 2 (from the end); any other whence keeps
    // the position. Positions are not clamped (a read outside the bytes reads
    // nothing) but saturate instead of overflowing.
    static sndfile::sf_count_t GetLength(void* user);
    static sndfile::sf_count_t Seek(sndfile::sf_count_t offset, int whence, void* user);
    static sndfile::sf_count_t Read(void* destination, sndfile::sf_count_t count, void* user);
    static sndfile::sf_count_t Write(const void* source, sndfile::sf_count_t count, void* user);
    static sndfile::sf_count_t Tell(void* user);

private:
    sndfile::SF_VIRTUAL_IO io_;
    std::string bytes_;
    sndfile::sf_count_t position_ = 0;
};

// One audio file decoded by libsndfile: open by path or over a MemoryFile,
// read frames, read the whole file into one or two 16-byte aligned float
// vectors, read the instrument chunk.
//
// Open accepts only regular files (Quillon::OpenRegularFileForReading), so a
// FIFO or a device never blocks the reading thread. The first operation that
// needs the library loads it (SndFileLibrary::Get) and lets its
// std::runtime_error through. A wrapper belongs to one thread at a time; it closes its file when
// destroyed. Not for the audio thread: every operation may do file I/O.
class SndFileWrapper {
public:
    using Vector = Quillon::dsp::AlignedFloatVector;
    enum class OpenFailure { None, CannotOpen, NotRegularFile, NotDecodable };

    SndFileWrapper() = default;
    ~SndFileWrapper();
    SndFileWrapper(const SndFileWrapper&) = delete;
    SndFileWrapper& operator=(const SndFileWrapper&) = delete;

    // Opens a file for reading (mode sndfile::SFM_READ; other modes are
    // refused). An empty path succeeds with nothing open and the info
    // cleared. Logs "libsndfile: Opened sample file <path>" (notice) or the
    // error line "sndfile_wrapper:309 [open_impl] libsndfile error: <reason>".
    bool Open(const char* path, int mode);
    // Opens the bytes of memory (position 0); no log line.
    bool OpenMemoryFile(MemoryFile& memory);

    // Interleaved frames; 0 when nothing is open.
    sndfile::sf_count_t ReadFrames(float* buffer, sndfile::sf_count_t frames);

    // Reads up to the file's frame count, at most limitMs milliseconds of it
    // (0: no limit), de-interleaving two channels into left and right or one
    // channel into left (right untouched). The vectors hold exactly the frames
    // that arrived; storage grows with the data actually decoded, so a header
    // that overstates its length cannot force a huge allocation. True when all
    // requested frames arrived. Any other channel count: false, both vectors
    // untouched.
    bool ReadAllFrames(Vector& left, Vector& right, uint64_t limitMs);

    // Moves the read position to frame `frame` from the start; the new
    // position, or -1 when nothing is open or the file cannot seek there.
    sndfile::sf_count_t SeekFrame(sndfile::sf_count_t frame);

    // The instrument chunk into instrument (untouched when the file has none,
    // so callers zero it first). False when nothing is open.
    bool GetInstrument(sndfile::SF_INSTRUMENT* instrument);

    // The reason of this wrapper's last failed open.
    const char* GetLastErrorString() const { return lastError_.c_str(); }
    OpenFailure GetLastOpenFailure() const { return lastFailure_; }

    // Closes the open file, if any; a failing close is logged ("libsndfile:
    // error while closing sample file") and the handle cleared anyway.
    void Close();

    bool IsOpen() const { return file_ != nullptr; }
    const sndfile::SF_INFO& GetInfo() const { return info_; }

private:
    bool OpenImpl(const char* path, int mode);
    void Fail(OpenFailure failure, std::string reason);

    sndfile::SNDFILE* file_ = nullptr;
    sndfile::SF_INFO info_{};
    int fd_ = -1;  // a descriptor of ours not yet handed to the library
    std::string lastError_;
    OpenFailure lastFailure_ = OpenFailure::None;
};
