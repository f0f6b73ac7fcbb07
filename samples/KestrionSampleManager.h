#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "samples/SampleCipher.h"
#include "samples/SampleManager.h"
#include "samples/SmartSampleData.h"

namespace Quillon::engine {
extern template class SampleManager<dsp::SmartSampleData, 12, 60000>;
}  // namespace Quillon::engine

namespace Quillon::Processor {

// The instrument's sample manager: the twelve granular sample slots (0-5 the
// first synth part's, 6-11 the second's), reading plain audio files and
// encrypted ".vemx" samples.
//
// A path containing ".vemx" anywhere (case-sensitive) is read whole, decrypted
// with the sample cipher (SampleCipher.h) and decoded from memory, at most
// 60000 ms; the instrument chunk is not read on this route. A ".vemx" load that
// fails (missing or empty file, not a regular file, a file larger than
// kMaxEncryptedFileBytes, Base64 or decryption error, bytes that are not
// audio, no cipher configured) empties the slot and the slots that waited for
// it; one that decodes to less than 1 ms of audio leaves the slot as it was.
// Other paths load as plain audio files (SampleManager).
//
// Processor surface (see SampleManager for the threads):
// - construction: KestrionSampleManager(CreateSampleCipherFromSetting())
//   starts the "Resource worker";
// - byte-value setter, any host thread: RequestSample(slot, bytes, size);
// - start of each block and idle work, never both at once:
//   Drain([&](unsigned slot, const dsp::SmartSampleData* sample) {
//       /* SetSlotSample(sample, slot % 6) on the 16 voices of part slot / 6 */ });
// - busy query, any thread: IsLoading();
// - terminate: StopWorker(). Destruction stops the worker before the cipher
//   goes, so no load can outlive it.
class KestrionSampleManager : public engine::SampleManager<dsp::SmartSampleData, 12, 60000> {
public:
    using Base = engine::SampleManager<dsp::SmartSampleData, 12, 60000>;
    // Milliseconds read from an encrypted sample.
    static constexpr uint64_t kEncryptedReadLimitMs = 60000;
    // Largest encrypted file read (256 MiB): more than the Base64 text of 60 s
    // of 32-bit stereo at 384 kHz. A larger one is refused before any memory
    // is taken for it, like an unreadable one (empty slot, handler's line).
    static constexpr uint64_t kMaxEncryptedFileBytes = uint64_t{256} << 20;

    // cipher may be null: encrypted samples are then refused with a log line.
    explicit KestrionSampleManager(std::unique_ptr<SampleCipher> cipher, WorkerStart start = WorkerStart::Now);
    ~KestrionSampleManager() override;

    bool HasCipher() const { return cipher_ != nullptr; }

protected:
    void LoadSampleOnWorkerThread(const LoadRequest& request) override { LoadEncryptedSampleOnWorkerThread(request); }

private:
    void LoadEncryptedSampleOnWorkerThread(const LoadRequest& request);

    std::unique_ptr<SampleCipher> cipher_;
};

// Reads the whole file at path into out (worker thread). A path that does not
// exist leaves out empty without a log line; one that is not a regular file
// (FIFO, device, folder) or that is larger than maxBytes throws
// std::runtime_error without being read or allocated for; one that cannot be
// opened leaves out empty with a log line. A short read logs
// "Unexpected end of file while reading: <path>" or "Error reading: <path>"
// (category "sample") and keeps the bytes that arrived.
void ReadFileToString(const std::string& path, std::string& out,
                      uint64_t maxBytes = std::numeric_limits<uint64_t>::max());

}  // namespace Quillon::Processor
