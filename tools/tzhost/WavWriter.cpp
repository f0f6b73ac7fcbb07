/*
 * Writes WAV data as a stream whose length is fixed at the start. Open picks the target (standard
 * output, a device or FIFO, or a temporary file beside a regular one) and sends the final header;
 * Write converts and appends samples; Commit checks the count and renames the temporary file into
 * place. The first failure is kept in error_ and clears ok_, after which Write refuses and Commit
 * discards. CaptureFileMode has to run before Open for new files to follow the umask.
 */
#include "tools/tzhost/WavWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace Quillon::tzhost {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFull;  // RIFF sizes are 32-bit
constexpr size_t kStreamBufferBytes = size_t(1) << 16;
constexpr int kMaxSymbolicLinks = 40;  // as the kernel follows at most
constexpr auto kReaderPoll = std::chrono::milliseconds(20);

mode_t gFileMode = 0644;

uint16_t BytesPerSample(SampleFormat f) {
    switch (f) {
    case SampleFormat::Pcm16: return 2;
    case SampleFormat::Pcm24: return 3;
    case SampleFormat::Float32: break;
    }
    return 4;
}

// A name without a slash gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Where `path` leads after its final symbolic links (relative links are taken
// from the link's folder); the path itself when it is no link. A loop or a
// chain too long to follow fails with ELOOP.
bool FollowLinks(const std::string& path, std::string& target, int& error) {
    target = path;
    for (int i = 0; i < kMaxSymbolicLinks; ++i) {
        struct stat st {};
        // A failing lstat ends the walk with success: the name may not exist yet, and a link to a
        // missing file then leads to that file being created.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        // Some file systems report a link size of 0, hence the fallback length. readlink adds no
        // terminator, so the string is cut to the count it returns.
        std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) {
            error = errno;
            return false;
        }
        link.resize(size_t(n));
        target = !link.empty() && link[0] == '/' ? link : FolderOf(target) + "/" + link;
    }
    error = ELOOP;
    return false;
}
// Bytes the RIFF size counts besides the samples: "WAVE", the fmt chunk (18
// bytes of body for float, with cbSize; 16 for PCM), the float's fact chunk
// and the data chunk's header.
uint64_t HeaderBytes(SampleFormat f) { return f == SampleFormat::Float32 ? 4 + 26 + 12 + 8 : 4 + 24 + 8; }

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

}  // namespace

const char* FormatName(SampleFormat f) {
    switch (f) {
    case SampleFormat::Pcm16: return "pcm16";
    case SampleFormat::Pcm24: return "pcm24";
    case SampleFormat::Float32: break;
    }
    return "float32";
}

// The header bytes come off first, so that header and samples together fit the 32-bit size: 16-bit
// stereo gives (4294967295 - 36) / 4 = 1073741814 frames. `channels` must not be 0.
uint64_t WavWriter::MaxFrames(Format format, uint16_t channels) {
    return (kMaxRiffBytes - HeaderBytes(format)) / (uint64_t(channels) * BytesPerSample(format));
}

void WavWriter::CaptureFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    gFileMode = 0666 & ~mask;
}

WavWriter::~WavWriter() { Discard(); }

bool WavWriter::Fail(const std::string& what, int error) {
    // The first error is kept, so a later one cannot hide the cause. A zero `error` means there is
    // no system reason to add.
    if (error_.empty()) {
        const std::string target = toStdout_ ? std::string("standard output") : "'" + path_ + "'";
        error_ = what + " " + target + (error ? std::string(": ") + std::strerror(error) : "");
    }
    ok_ = false;
    return false;
}

void WavWriter::Discard() {
    // Standard output belongs to the process and is only let go. Unlinking needs just the name, so
    // this also works after Commit has closed the stream.
    if (file_ && !toStdout_)
        std::fclose(file_);
    file_ = nullptr;
    if (!tempPath_.empty())
        ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

bool WavWriter::Open(const std::string& path, uint32_t sampleRate, uint16_t channels, Format format, uint64_t frames,
                     const std::atomic<bool>* interrupted, void (*waiting)(const std::string&)) {
    Discard();
    path_ = path;
    target_ = path;
    sampleRate_ = sampleRate;
    channels_ = channels;
    format_ = format;
    announced_ = frames;
    frames_ = 0;
    error_.clear();
    ok_ = true;
    toStdout_ = path == "-";
    // Checked before anything is opened; WriteHeader relies on it when it narrows the sizes to 32
    // bits.
    if (frames > MaxFrames(format, channels))
        return Fail("too many frames for a WAV file:", 0);
    if (toStdout_) {
        if (::isatty(STDOUT_FILENO))
            return Fail("refusing to write audio to a terminal on", 0);
        file_ = stdout;
        return WriteHeader();
    }
    int linkError = 0;
    if (!FollowLinks(path, target_, linkError))
        return Fail("cannot follow the symbolic link", linkError);
    mode_t mode = gFileMode;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Fail("cannot write to a folder:", 0);
        if (!S_ISREG(st.st_mode))
            return OpenDirect(interrupted, waiting);
        // Replacing the file by renaming would ignore its permissions: an
        // existing file must be writable, and the new one keeps its mode.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(target_.c_str(), W_OK) != 0) {
            // The mode bits are tested as well as access(), because access() tells root that a
            // file without write bits is writable.
            error_ = "'" + path + "' is read-only";
            ok_ = false;
            return false;
        }
        mode = st.st_mode & 07777;
    }
    const std::string folder = FolderOf(target_);
    const size_t slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // The same folder keeps the rename within one file system, where it replaces the target in one
    // step. mkostemp creates the file with mode 0600, hence the fchmod below.
    std::string temp = folder + "/." + base + ".partial-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail("cannot create", errno);
    // Recorded at once, so that a failure from here on still has the file removed.
    tempPath_ = temp;
    ::fchmod(fd, mode);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        const int e = errno;
        ::close(fd);
        return Fail("cannot create", e);
    }
    std::setvbuf(file_, nullptr, _IOFBF, kStreamBufferBytes);
    return WriteHeader();
}

// A device or FIFO, written as it is. The open never blocks: a FIFO without a
// reader (ENXIO) is tried again every few milliseconds until one comes or the
// run is interrupted; then the descriptor blocks again for the writes.
bool WavWriter::OpenDirect(const std::atomic<bool>* interrupted, void (*waiting)(const std::string&)) {
    int fd = -1;
    bool announced = false;
    for (;;) {
        fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != ENXIO)
            return Fail("cannot open", errno);
        // Checked on each round before sleeping, so a signal ends the wait within about one poll
        // of 20 ms.
        if (interrupted && interrupted->load()) {
            error_ = "interrupted while waiting for a reader of '" + path_ + "'";
            ok_ = false;
            return false;
        }
        if (!announced && waiting)
            waiting(path_);
        announced = true;
        std::this_thread::sleep_for(kReaderPoll);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // With O_NONBLOCK left on, a full pipe would make fwrite fail with EAGAIN instead of waiting
    // for the reader.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        const int e = errno;
        ::close(fd);
        return Fail("cannot open", e);
    }
    return WriteHeader();
}

bool WavWriter::WriteHeader() {
    const bool isFloat = format_ == Format::Float32;
    const uint16_t bytesPerSample = BytesPerSample(format_);
    const uint16_t blockAlign = uint16_t(channels_ * bytesPerSample);
    // One second of float stereo at 48000 Hz has 8 bytes a frame, 384000 bytes of data, a RIFF
    // size of 384050 and a header of 58 bytes.
    const uint64_t dataBytes = announced_ * blockAlign;
    const uint64_t riffBytes = HeaderBytes(format_) + dataBytes;

    std::vector<uint8_t> h;
    PutTag(h, "RIFF");
    Put32(h, uint32_t(riffBytes));
    PutTag(h, "WAVE");
    PutTag(h, "fmt ");
    Put32(h, isFloat ? 18 : 16);
    Put16(h, isFloat ? kFormatIeeeFloat : kFormatPcm);
    Put16(h, channels_);
    Put32(h, sampleRate_);
    Put32(h, sampleRate_ * blockAlign);
    Put16(h, blockAlign);
    Put16(h, uint16_t(bytesPerSample * 8));
    if (isFloat) {
        Put16(h, 0);  // cbSize
        PutTag(h, "fact");
        Put32(h, 4);
        Put32(h, uint32_t(announced_));
    }
    PutTag(h, "data");
    Put32(h, uint32_t(dataBytes));
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size())
        return Fail("cannot write", errno);
    return true;
}

bool WavWriter::Write(const float* interleaved, uint32_t frames) {
    if (!file_ || !ok_)
        return false;
    // frames_ never exceeds announced_, so the subtraction cannot wrap.
    if (frames > announced_ - frames_)
        return Fail("more frames than announced for", 0);
    const size_t samples = size_t(frames) * channels_;
    if (format_ == Format::Float32) {
        static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
        if (std::fwrite(interleaved, sizeof(float), samples, file_) != samples)
            return Fail("cannot write", errno);
    } else {
        // Full scale is 2^(bits-1) - 1, so +1 and -1 map to values of equal size.
        const uint16_t width = BytesPerSample(format_);
        const float scale = width == 2 ? 32767.0f : 8388607.0f;
        std::vector<uint8_t> bytes(samples * width);
        for (size_t i = 0; i < samples; ++i) {
            float x = interleaved[i];
            // NaN is caught first, since fmax(-1, NaN) returns -1 and would give a full-scale
            // sample.
            x = std::isnan(x) ? 0.0f : std::fmin(1.0f, std::fmax(-1.0f, x));
            // The unsigned copy keeps the two's complement bits, of which the low `width` bytes
            // are stored: -1.0 in 16 bits is -32767, written as 0x01 0x80.
            const auto v = uint32_t(int32_t(std::lrintf(x * scale)));
            for (uint16_t b = 0; b < width; ++b)
                bytes[width * i + b] = uint8_t(v >> (8 * b));
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            return Fail("cannot write", errno);
    }
    frames_ += frames;
    return true;
}

bool WavWriter::Commit() {
    if (!file_)
        return false;
    if (ok_ && frames_ != announced_)
        Fail("fewer frames than announced for", 0);
    if (ok_ && std::fflush(file_) != 0)
        Fail("cannot write", errno);
    // fclose can report a write error that surfaces only now, so its result counts before the
    // rename. Standard output was flushed above and stays open for the rest of the process.
    if (!toStdout_) {
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (ok_ && closed != 0)
            Fail("cannot write", errno);
    }
    file_ = nullptr;
    // tempPath_ is empty for standard output, devices and FIFOs, which have nothing to move. After
    // a failed rename it stays set, so Discard removes the temporary file.
    if (ok_ && !tempPath_.empty()) {
        if (::rename(tempPath_.c_str(), target_.c_str()) != 0)
            Fail("cannot move the finished file to", errno);
        else
            tempPath_.clear();
    }
    if (!ok_)
        Discard();
    return ok_;
}

}  // namespace Quillon::tzhost
