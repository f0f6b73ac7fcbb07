// Loading a granular sample slot's file, against the least work that gets the
// same audio out of the same file, both in every iteration of one run:
// - BM_LoadSample/wav and /flac: 60 s of stereo 48 kHz 16-bit audio through
//   the sample manager's route (request, drain, the worker's load: open,
//   read, de-interleave, normalise, hand-over; the manager's worker is pumped
//   on the benchmark thread) beside a bare libsndfile read of the same file
//   (sf_open, one sf_readf_float of every frame, sf_close).
// - BM_LoadSample/vemx: the WAV file encrypted (Base64 text of AES-256-CBC)
//   through the manager's encrypted route beside OpenSSL's EVP Base64
//   decoding and decryption of the file plus the bare read of the result from
//   memory (sf_open_virtual).
// Counters: route_ms and reference_ms per load, ratio = route / reference;
// for ".vemx" also peak_mib, the largest growth of the resident memory during
// one load, measured in a child process, and peak_per_file_size, that growth
// over the file's size.
// The files are written at start into a temporary folder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "samples/KestrionSampleManager.h"
#include "samples/SampleCipher.h"
#include "tests/samples/SampleTestSupport.h"

namespace {

using Quillon::Processor::KestrionSampleManager;
using Quillon::Processor::SampleCipher;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr sf_count_t kFrames = sf_count_t{kRate} * kSeconds;

const std::vector<uint8_t> kKey(32, 0x5a);
const std::vector<uint8_t> kIv(16, 0xa5);

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 60 s of two detuned tones with a slow swell, written with libsndfile.
void WriteTone(const std::string& path, int format) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    std::vector<float> chunk(2 * 4800);
    for (sf_count_t start = 0; start < kFrames; start += 4800) {
        for (size_t i = 0; i < 4800; ++i) {
            const double t = double(start + sf_count_t(i)) / kRate;
            const double swell = 0.3 + 0.2 * std::sin(2.0 * M_PI * 0.25 * t);
            chunk[2 * i] = float(swell * std::sin(2.0 * M_PI * 220.0 * t));
            chunk[2 * i + 1] = float(swell * std::sin(2.0 * M_PI * 221.5 * t));
        }
        sf_writef_float(file, chunk.data(), 4800);
    }
    sf_close(file);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

struct Files {
    Files() {
        WriteTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        WriteTone(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        Quillon::test::WriteBytes(vemx, SampleCipher(kKey, kIv).EncryptBase64(ReadAll(wav)));
    }
    Quillon::test::TempFolder folder;
    std::string wav = folder / "tone.wav";
    std::string flac = folder / "tone.flac";
    std::string vemx = folder / "tone.vemx";
};

const Files& GetFiles() {
    static const Files files;
    return files;
}

// ---- the manager's route

std::unique_ptr<KestrionSampleManager> MakeManager() {
    return std::make_unique<KestrionSampleManager>(std::make_unique<SampleCipher>(kKey, kIv),
                                                   KestrionSampleManager::WorkerStart::Later);
}

// One load into slot 0; false unless a sample of every frame arrived.
bool LoadThroughManager(KestrionSampleManager& manager, const std::string& path) {
    if (!Quillon::test::RequestAndSettle(manager, 0, path))
        return false;
    const auto* sample = manager.GetSample(0);
    return sample && sample->GetNumChannels() == 2 && sample->GetNumFrames() == uint64_t(kFrames);
}

// ---- the references

struct Interleaved {
    std::unique_ptr<float[]> samples;
    sf_count_t frames = 0;
};

Interleaved BareRead(SNDFILE* file, const SF_INFO& info) {
    Interleaved out;
    if (!file)
        return out;
    out.samples = std::make_unique_for_overwrite<float[]>(size_t(info.frames) * size_t(info.channels));
    out.frames = sf_readf_float(file, out.samples.get(), info.frames);
    sf_close(file);
    return out;
}

Interleaved BareReadFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    return BareRead(file, info);
}

struct Memory {
    std::string bytes;
    sf_count_t position = 0;
};

SF_VIRTUAL_IO MemoryCallbacks() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* m) { return sf_count_t(static_cast<Memory*>(m)->bytes.size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        Memory& m = *static_cast<Memory*>(user);
        m.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m.position + offset
                                                                      : sf_count_t(m.bytes.size()) + offset;
        return m.position;
    };
    io.read = [](void* out, sf_count_t count, void* user) {
        Memory& m = *static_cast<Memory*>(user);
        const sf_count_t size = sf_count_t(m.bytes.size());
        if (m.position < 0 || m.position >= size)
            return sf_count_t{0};
        const sf_count_t n = std::min(count, size - m.position);
        std::memcpy(out, m.bytes.data() + m.position, size_t(n));
        m.position += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.tell = [](void* m) { return static_cast<Memory*>(m)->position; };
    return io;
}

// The file read whole, Base64-decoded and decrypted with OpenSSL's EVP
// interface, then read bare from memory.
Interleaved DecryptThenBareRead(const std::string& path) {
    const std::string text = ReadAll(path);
    std::string cipherText(text.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* decode = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(decode);
    int n = 0, tail = 0;
    EVP_DecodeUpdate(decode, reinterpret_cast<unsigned char*>(cipherText.data()), &n,
                     reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    EVP_DecodeFinal(decode, reinterpret_cast<unsigned char*>(cipherText.data()) + n, &tail);
    EVP_ENCODE_CTX_free(decode);
    cipherText.resize(size_t(n + tail));

    Memory memory;
    memory.bytes.resize(cipherText.size() + 16);
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(decrypt, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data());
    int plain = 0, last = 0;
    EVP_DecryptUpdate(decrypt, reinterpret_cast<unsigned char*>(memory.bytes.data()), &plain,
                      reinterpret_cast<const unsigned char*>(cipherText.data()), int(cipherText.size()));
    EVP_DecryptFinal_ex(decrypt, reinterpret_cast<unsigned char*>(memory.bytes.data()) + plain, &last);
    EVP_CIPHER_CTX_free(decrypt);
    memory.bytes.resize(size_t(plain + last));

    SF_VIRTUAL_IO io = MemoryCallbacks();
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    return BareRead(file, info);
}

// ---- peak memory

uint64_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0)
            return std::stoull(line.substr(length));
    return 0;
}

// Largest growth of the resident memory, in bytes, during one load of path
// through the manager, in a child process whose free heap memory is first
// given back, so that no earlier allocation's resident pages can absorb it.
// Large blocks are mapped and unmapped one by one (a fixed threshold), so a
// freed block leaves the resident set. 0 when it cannot be measured.
double PeakLoadBytes(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0)
        return 0.0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::malloc_trim(0);  // free memory the parent left resident goes back first
        std::unique_ptr<KestrionSampleManager> manager = MakeManager();
        const uint64_t before = StatusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
        const bool loaded = LoadThroughManager(*manager, path);
        const double peak = loaded ? 1024.0 * double(StatusKiB("VmHWM:") - std::min(before, StatusKiB("VmHWM:"))) : 0.0;
        (void)!::write(fds[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(fds[1]);
    double peak = 0.0;
    if (child < 0 || ::read(fds[0], &peak, sizeof peak) != sizeof peak)
        peak = 0.0;
    ::close(fds[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return peak;
}

// ---- the benchmark

enum Kind { kWav, kFlac, kVemx };

void BM_LoadSample(benchmark::State& state) {
    const Files& files = GetFiles();
    const auto kind = Kind(state.range(0));
    const std::string& path = kind == kWav ? files.wav : kind == kFlac ? files.flac : files.vemx;
    state.SetLabel(kind == kWav ? "wav" : kind == kFlac ? "flac" : "vemx");
    double routeMs = 0.0;
    double referenceMs = 0.0;
    for (auto _ : state) {
        std::unique_ptr<KestrionSampleManager> manager = MakeManager();
        auto start = Clock::now();
        const bool loaded = LoadThroughManager(*manager, path);
        const auto route = Clock::now() - start;
        if (!loaded) {
            state.SkipWithError("the manager did not load the file");
            break;
        }
        manager.reset();

        start = Clock::now();
        Interleaved reference = kind == kVemx ? DecryptThenBareRead(path) : BareReadFile(path);
        const auto bare = Clock::now() - start;
        if (reference.frames != kFrames) {
            state.SkipWithError("the reference did not read the file");
            break;
        }
        benchmark::DoNotOptimize(reference.samples[size_t(kFrames)]);
        routeMs += Milliseconds(route);
        referenceMs += Milliseconds(bare);
        state.SetIterationTime(std::chrono::duration<double>(route).count());
    }
    const double n = double(state.iterations());
    if (n <= 0.0 || referenceMs <= 0.0)
        return;
    state.counters["route_ms"] = routeMs / n;
    state.counters["reference_ms"] = referenceMs / n;
    state.counters["ratio"] = routeMs / referenceMs;
    if (kind == kVemx) {
        const double fileBytes = double(ReadAll(path).size());
        const double peak = PeakLoadBytes(path);
        state.counters["peak_mib"] = peak / (1024.0 * 1024.0);
        state.counters["peak_per_file_size"] = peak / fileBytes;
    }
}
BENCHMARK(BM_LoadSample)->Arg(kWav)->Arg(kFlac)->Arg(kVemx)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
