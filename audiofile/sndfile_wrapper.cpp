#include "audiofile/sndfile_wrapper.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "infra/Resources.h"
#include "log/Log.h"

namespace {

constexpr const char* kCategory = "audio_engine";
// Base name of the library in the shared-library folders.
constexpr const char* kSharedLibraryName = "libsndfile-2";
// Name under which the system installs the library (soname of major version 1).
constexpr const char* kSystemLibraryName = "libsndfile.so.1";
// Prefix of the failed-open line; log readers search for it.
constexpr const char* kOpenErrorPrefix = "sndfile_wrapper:309 [open_impl] libsndfile error: ";

// Frames per read of the stereo de-interleaving scratch (on the stack, 32 KB):
// large enough that the library's file reads, not the calls, set the pace.
constexpr sndfile::sf_count_t kStereoChunkFrames = 4096;
// Frames per read of a mono file, read straight into the vector.
constexpr sndfile::sf_count_t kMonoChunkFrames = 65536;
// Up-front reservation cap (frames): about 16 MB per channel; beyond it the
// vectors grow only as decoded data arrives.
constexpr sndfile::sf_count_t kReserveLimitFrames = sndfile::sf_count_t{1} << 22;

sndfile::sf_count_t SaturatingAdd(sndfile::sf_count_t a, sndfile::sf_count_t b) {
    sndfile::sf_count_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<sndfile::sf_count_t>::max()
                     : std::numeric_limits<sndfile::sf_count_t>::min();
    return sum;
}

// Why a library file found in a shared folder must not be loaded; empty when
// it may be, with resolved set to its real path (the file that is then
// loaded, so a symbolic link cannot point elsewhere between check and load).
std::string UntrustedLibraryReason(const std::string& path, std::string& resolved) {
    if (path.empty() || path[0] != '/')
        return "not an absolute path";
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return std::strerror(errno);
    struct stat st;
    if (::stat(real, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    resolved = real;
    const size_t slash = resolved.rfind('/');
    const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0)
        return std::strerror(errno);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "its folder is writable by group or others";
    return {};
}

// The file that holds address (a symbol of a loaded library), or empty.
std::string FileHolding(const void* address) {
    Dl_info info{};
    if (address && ::dladdr(address, &info) != 0 && info.dli_fname)
        return info.dli_fname;
    return {};
}

// The reason of the last failed open (the caller holds the open lock).
std::string LastOpenError(SndFileLibrary& lib) {
    const char* text = lib.sf_strerror ? lib.sf_strerror(nullptr) : nullptr;
    return text ? text : "unknown error";
}

}  // namespace

// ---------------------------------------------------------------------------
// SndFileLibrary

SndFileLibrary::SndFileLibrary(const std::vector<std::string>& candidates) {
    std::string tried = "(no candidate)";
    std::string error = "no library to try";
    bool opened = false;
    for (const std::string& candidate : candidates) {
        tried = candidate;
        if (library_.Open(candidate, false)) {
            opened = true;
            break;
        }
        error = library_.GetLastError();
    }
    if (!opened)
        throw std::runtime_error("ERROR : unable to load libsndfile at " + tried + ": " + error);

    auto look = [this](const char* name) { return library_.GetFunction(name, false); };
    sf_open_fd = reinterpret_cast<OpenFd>(look("sf_open_fd"));
    sf_open_virtual = reinterpret_cast<OpenVirtual>(look("sf_open_virtual"));
    sf_close = reinterpret_cast<Close>(look("sf_close"));
    sf_readf_float = reinterpret_cast<ReadfFloat>(look("sf_readf_float"));
    sf_strerror = reinterpret_cast<StrError>(look("sf_strerror"));
    sf_command = reinterpret_cast<Command>(look("sf_command"));
    sf_seek = reinterpret_cast<Seek>(look("sf_seek"));

    loadedFile_ = FileHolding(reinterpret_cast<const void*>(sf_close));
    if (loadedFile_.empty())
        loadedFile_ = tried;
    CLog::Log(kCategory, kLogNotice, "libsndfile: loaded ", loadedFile_);
}

std::vector<std::string> SndFileLibrary::DefaultCandidates(Quillon::Resources& resources) {
    std::vector<std::string> candidates;
    std::string shared;
    try {
        shared = resources.GetSharedLibraryPath(kSharedLibraryName);
    } catch (const std::exception&) {
        // No shared-library folder holds it: the system's copy below.
    }
    if (!shared.empty()) {
        std::string resolved;
        const std::string reason = UntrustedLibraryReason(shared, resolved);
        if (reason.empty())
            candidates.push_back(resolved);
        else
            CLog::Log(kCategory, kLogWarning, "libsndfile: not loading ", shared, " (", reason,
                      "); the system library is used");
    }
    candidates.emplace_back(kSystemLibraryName);
    return candidates;
}

SndFileLibrary& SndFileLibrary::Get() {
    // A throwing initialisation leaves the static unbuilt: the next call retries.
    static const std::unique_ptr<SndFileLibrary> instance = [] {
        try {
            return std::make_unique<SndFileLibrary>(DefaultCandidates(*Quillon::Resources::GetInstance()));
        } catch (const std::exception& e) {
            CLog::Log(kCategory, kLogError, "libsndfile: audio files cannot be read: ", e.what());
            throw;
        }
    }();
    return *instance;
}

void SndFileLibrary::ThrowMissing() { throw std::bad_function_call(); }

// ---------------------------------------------------------------------------
// MemoryFile

MemoryFile::MemoryFile(std::string bytes)
    : io_{&MemoryFile::GetLength, &MemoryFile::Seek, &MemoryFile::Read, &MemoryFile::Write, &MemoryFile::Tell},
      bytes_(std::move(bytes)) {}

sndfile::sf_count_t MemoryFile::GetLength(void* user) {
    return static_cast<sndfile::sf_count_t>(static_cast<MemoryFile*>(user)->bytes_.size());
}

sndfile::sf_count_t MemoryFile::Seek(sndfile::sf_count_t offset, int whence, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    switch (whence) {
    case SEEK_SET: m.position_ = offset; break;
    case SEEK_CUR: m.position_ = SaturatingAdd(m.position_, offset); break;
    case SEEK_END: m.position_ = SaturatingAdd(static_cast<sndfile::sf_count_t>(m.bytes_.size()), offset); break;
    default: break;
    }
    return m.position_;
}

sndfile::sf_count_t MemoryFile::Read(void* destination, sndfile::sf_count_t count, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    const auto size = static_cast<sndfile::sf_count_t>(m.bytes_.size());
    if (count <= 0 || m.position_ < 0 || m.position_ >= size)
        return 0;
    const sndfile::sf_count_t n = std::min(count, size - m.position_);
    std::memcpy(destination, m.bytes_.data() + m.position_, static_cast<size_t>(n));
    m.position_ += n;
    return n;
}

sndfile::sf_count_t MemoryFile::Write(const void*, sndfile::sf_count_t, void*) { return 0; }

sndfile::sf_count_t MemoryFile::Tell(void* user) { return static_cast<MemoryFile*>(user)->position_; }

// ---------------------------------------------------------------------------
// SndFileWrapper

SndFileWrapper::~SndFileWrapper() { Close(); }

bool SndFileWrapper::Open(const char* path, int mode) { return OpenImpl(path, mode); }

void SndFileWrapper::Fail(OpenFailure failure, std::string reason) {
    lastFailure_ = failure;
    lastError_ = std::move(reason);
    CLog::Log(kCategory, kLogError, kOpenErrorPrefix, lastError_);
}

bool SndFileWrapper::OpenImpl(const char* path, int mode) {
    Close();
    lastFailure_ = OpenFailure::None;
    // Cleared for an empty path too: nothing is open, so no earlier file's
    // frame count or rate may be read as this one's.
    info_ = {};
    if (path == nullptr || path[0] == '\0')
        return true;
    if (mode != sndfile::SFM_READ) {
        Fail(OpenFailure::CannotOpen, "only reading is supported");
        return false;
    }
    // The file is checked before the library is needed, so a refused path is
    // reported as such even when the library is missing.
    Quillon::RegularFileOpen opened = Quillon::OpenRegularFileForReading(path);
    if (opened.fd < 0) {
        Fail(opened.notRegular ? OpenFailure::NotRegularFile : OpenFailure::CannotOpen, std::move(opened.error));
        return false;
    }
    // Until the library takes the descriptor it is ours: a throw below leaves
    // it to Close (or the destructor).
    fd_ = opened.fd;
    SndFileLibrary& lib = SndFileLibrary::Get();
    const SndFileLibrary::OpenFd openFd = SndFileLibrary::Require(lib.sf_open_fd);
    // The library owns it from the call on (closeDescriptor 1): it closes it
    // at sf_close, and also when the open fails, which it does even when asked
    // not to; closing it here as well would close whatever file another
    // thread has just been given the same number for.
    const int fd = std::exchange(fd_, -1);
    std::string reason;
    {
        const std::lock_guard<std::mutex> lock(lib.OpenLock());
        file_ = openFd(fd, mode, &info_, 1);
        if (!file_)
            reason = LastOpenError(lib);
    }
    if (!file_) {
        Fail(OpenFailure::NotDecodable, std::move(reason));
        return false;
    }
    CLog::Log(kCategory, kLogNotice, "libsndfile: Opened sample file ", path);
    return true;
}

bool SndFileWrapper::OpenMemoryFile(MemoryFile& memory) {
    Close();
    lastFailure_ = OpenFailure::None;
    SndFileLibrary& lib = SndFileLibrary::Get();
    info_ = {};
    const std::lock_guard<std::mutex> lock(lib.OpenLock());
    file_ = SndFileLibrary::Require(lib.sf_open_virtual)(memory.Callbacks(), sndfile::SFM_READ, &info_, &memory);
    if (!file_) {
        lastFailure_ = OpenFailure::NotDecodable;
        lastError_ = LastOpenError(lib);
    }
    return file_ != nullptr;
}

sndfile::sf_count_t SndFileWrapper::ReadFrames(float* buffer, sndfile::sf_count_t frames) {
    if (!file_ || frames <= 0)
        return 0;
    return SndFileLibrary::Require(SndFileLibrary::Get().sf_readf_float)(file_, buffer, frames);
}

bool SndFileWrapper::ReadAllFrames(Vector& left, Vector& right, uint64_t limitMs) {
    const int channels = info_.channels;
    if (channels != 1 && channels != 2)
        return false;
    uint64_t n = info_.frames > 0 ? static_cast<uint64_t>(info_.frames) : 0;
    if (limitMs > 0) {
        const uint64_t rate = info_.samplerate > 0 ? static_cast<uint64_t>(info_.samplerate) : 0;
        // Saturate instead of wrapping for absurd header values.
        const uint64_t cap = rate != 0 && limitMs > std::numeric_limits<uint64_t>::max() / rate
                                 ? std::numeric_limits<uint64_t>::max()
                                 : limitMs * rate / 1000;
        n = std::min(n, cap);
    }
    const auto total =
        static_cast<sndfile::sf_count_t>(std::min<uint64_t>(n, std::numeric_limits<sndfile::sf_count_t>::max()));

    left.clear();
    left.reserve(static_cast<size_t>(std::min(total, kReserveLimitFrames)));
    sndfile::sf_count_t index = 0;
    if (channels == 2) {
        right.clear();
        right.reserve(static_cast<size_t>(std::min(total, kReserveLimitFrames)));
        float scratch[kStereoChunkFrames * 2];
        while (index < total) {
            const sndfile::sf_count_t want = std::min(kStereoChunkFrames, total - index);
            const sndfile::sf_count_t got = std::min(ReadFrames(scratch, want), want);
            if (got <= 0)
                break;
            left.resize(static_cast<size_t>(index + got));
            right.resize(static_cast<size_t>(index + got));
            for (sndfile::sf_count_t i = 0; i < got; ++i) {
                left[static_cast<size_t>(index + i)] = scratch[2 * i];
                right[static_cast<size_t>(index + i)] = scratch[2 * i + 1];
            }
            index += got;
        }
    } else {
        while (index < total) {
            const sndfile::sf_count_t want = std::min(kMonoChunkFrames, total - index);
            left.resize(static_cast<size_t>(index + want));
            const sndfile::sf_count_t got = std::min(ReadFrames(left.data() + index, want), want);
            if (got <= 0) {
                left.resize(static_cast<size_t>(index));
                break;
            }
            if (got < want)
                left.resize(static_cast<size_t>(index + got));
            index += got;
        }
    }
    return index == total;
}

sndfile::sf_count_t SndFileWrapper::SeekFrame(sndfile::sf_count_t frame) {
    if (!file_ || frame < 0)
        return -1;
    return SndFileLibrary::Require(SndFileLibrary::Get().sf_seek)(file_, frame, SEEK_SET);
}

bool SndFileWrapper::GetInstrument(sndfile::SF_INSTRUMENT* instrument) {
    if (!file_ || !instrument)
        return false;
    return SndFileLibrary::Require(SndFileLibrary::Get().sf_command)(
               file_, sndfile::SFC_GET_INSTRUMENT, instrument, static_cast<int>(sizeof(sndfile::SF_INSTRUMENT))) != 0;
}

void SndFileWrapper::Close() {
    if (file_) {
        // The library was loaded when the file was opened, so Get() cannot throw here.
        SndFileLibrary& lib = SndFileLibrary::Get();
        if (!lib.sf_close || lib.sf_close(file_) != 0)
            CLog::Log(kCategory, kLogError, "libsndfile: error while closing sample file");
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
