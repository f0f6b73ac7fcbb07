/*
 * Loads samples on the worker thread, sending encrypted ones through a path that reads the whole
 * file, decrypts it in memory and decodes it from there. Other paths go to LoadPlainSample. In the
 * encrypted path each early return first delivers a failure, and success ends in one
 * DeliverSample, so a new exit must deliver too. ReadFileToString reports trouble in two ways, by
 * throwing or by leaving little or nothing in its output, and the loader handles both.
 */
#include "samples/KestrionSampleManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/Log.h"
#include "audiofile/RegularFile.h"
#include "audiofile/sndfile_wrapper.h"

namespace Quillon::engine {
// Emits this specialisation's members in this translation unit, so units that declare it extern
// can link to them.
template class SampleManager<dsp::SmartSampleData, 12, 60000>;
}  // namespace Quillon::engine

namespace Quillon::Processor {
namespace {

// Matched anywhere in the path, not just at the end: "kit.vemx/snare.wav" also counts as
// encrypted.
constexpr std::string_view kEncryptedMarker = ".vemx";

}  // namespace

// The cipher may be null: plain samples still load and encrypted ones are delivered as failures.
// With any start value but Now, the worker is not started here.
KestrionSampleManager::KestrionSampleManager(std::unique_ptr<SampleCipher> cipher, WorkerStart start)
    : Base(WorkerStart::Later), cipher_(std::move(cipher)) {
    // Started only now that the override and the cipher exist.
    if (start == WorkerStart::Now)
        StartWorker();
}

// Members of this class are destroyed before the Base destructor runs, so stopping the worker
// there would be too late.
KestrionSampleManager::~KestrionSampleManager() {
    // No load may run while the cipher and this class's part are destroyed.
    StopWorker();
}

void KestrionSampleManager::LoadEncryptedSampleOnWorkerThread(const LoadRequest& request) {
    if (request.path.View().find(kEncryptedMarker) == std::string_view::npos) {
        LoadPlainSample(request);
        return;
    }
    // The file is opened through a C string, which ends at the first zero byte, so the file opened
    // could differ from the path just checked for the marker.
    if (request.path.HasNulByte()) {
        CLog::Log(kCategory, kLogError, "KestrionSampleManager: refused a sample path with a zero byte in it");
        DeliverFailure(request, MakeEmptySample());
        return;
    }
    const std::string path = request.path.ToString();
    if (!cipher_) {
        CLog::Log(kCategory, kLogError,
                  "KestrionSampleManager: encrypted sample refused, no sample key is configured (",
                  kSampleKeyFileVariable, "): ", path);
        DeliverFailure(request, MakeEmptySample());
        return;
    }

    // Declared outside the try block so the decoded audio outlives the reader and the decrypted
    // memory.
    SndFileWrapper::Vector left;
    SndFileWrapper::Vector right;
    float rate = 0.0f;
    try {
        std::string content;
        ReadFileToString(path, content, kMaxEncryptedFileBytes);
        // Covers a missing file, a read error that gave no bytes and a file of length zero.
        // Nothing is logged here because ReadFileToString has already logged the errors it
        // reports.
        if (content.empty()) {
            DeliverFailure(request, MakeEmptySample());
            return;
        }
        MemoryFile memory(cipher_->DecryptBase64(content));
        // The encrypted text is no longer needed; dropping it before decoding lowers peak memory
        // use.
        content.clear();
        content.shrink_to_fit();
        SndFileWrapper reader;  // closed before memory goes (reverse declaration order)
        if (!reader.OpenMemoryFile(memory)) {
            DeliverFailure(request, MakeEmptySample());
            return;
        }
        reader.ReadAllFrames(left, right, kEncryptedReadLimitMs);
        rate = static_cast<float>(reader.GetInfo().samplerate);
        reader.Close();
    } catch (const std::exception& e) {
        CLog::Log(kCategory, kLogError,
                  "KestrionSampleManager::LoadEncryptedSampleOnWorkerThread caught an exception with sample ", path,
                  " -> ", e.what());
        DeliverFailure(request, MakeEmptySample());
        return;
    }

    // Must run before left is moved from below. Audio that is too short is delivered with a null
    // sample, unlike the failures above, which pass an empty one.
    if (!LastsAtLeastOneMillisecond(left.size(), rate)) {
        DeliverFailure(request, nullptr);
        return;
    }
    // Zeroed rather than read from the file, so base note and loop data in an encrypted file do
    // not reach the sample.
    const sndfile::SF_INSTRUMENT noInstrument{};
    SamplePtr sample =
        right.empty() ? std::make_shared<dsp::SmartSampleData>(std::move(left), noInstrument, rate)
                      : std::make_shared<dsp::SmartSampleData>(std::move(left), std::move(right), noInstrument, rate);
    DeliverSample(request, std::move(sample));
}

// Throws for a non-regular file, a size above maxBytes or a failed allocation. Pass an empty
// string: when opening or fstat fails, out is left untouched.
void ReadFileToString(const std::string& path, std::string& out, uint64_t maxBytes) {
    const RegularFileOpen opened = Quillon::OpenRegularFileForReading(path.c_str());
    if (opened.fd < 0) {
        if (opened.notRegular)
            throw std::runtime_error(opened.error);
        // A path that does not exist is not logged; the caller just sees no content.
        if (opened.errorNumber != ENOENT && opened.errorNumber != ENOTDIR)
            CLog::Log("sample", kLogError, "Error reading: ", path, " (", opened.error, ")");
        return;
    }
    const int fd = opened.fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        CLog::Log("sample", kLogError, "Error reading: ", path);
        return;
    }
    // Sized on the open descriptor, so the file measured is the file read;
    // the read below never goes past this size even if the file grows.
    const auto size = static_cast<uint64_t>(st.st_size);
    // Checked before allocating, so an oversized file costs no memory; a size equal to maxBytes is
    // accepted.
    if (size > maxBytes) {
        ::close(fd);
        throw std::runtime_error("file too large (" + std::to_string(size) + " bytes, at most " +
                                 std::to_string(maxBytes) + "): " + path);
    }
    // The descriptor has no owning object, so it must be closed by hand before the exception
    // leaves.
    try {
        out.assign(size, '\0');
    } catch (...) {
        ::close(fd);
        throw;
    }
    size_t got = 0;
    bool failed = false;
    // read may return less than asked: a 10-byte file can arrive as 4 and then 6. An interrupted
    // call is retried, and 0 means the file shrank after it was measured.
    while (got < size) {
        const ssize_t n = ::read(fd, out.data() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < size) {
        CLog::Log("sample", kLogError, failed ? "Error reading: " : "Unexpected end of file while reading: ", path);
        // Cuts the unread zero filling: if 4 of 10 bytes arrived, out keeps those 4, so the caller
        // can receive a partial file.
        out.resize(got);
    }
}

}  // namespace Quillon::Processor
