#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "tests/infra/TestFiles.h"
#include "tests/support/WaitUntil.h"

// Fixtures for the sample-loading tests: a tiny WAV writer (independent of
// the reader under test), a log capture into a file, and manual pumping of a
// manager's worker queue.
namespace Quillon::test {

struct WavFormat {
    int rate = 48000;
    bool floatData = false;      // 32-bit float, else 16-bit PCM
    int baseNote = -1;           // >= 0 adds a "smpl" chunk with this unity note
    uint32_t claimedFrames = 0;  // > 0: the header claims this many frames (a truncated file)
};

namespace detail {
inline void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
}  // namespace detail

// A RIFF/WAVE file holding the given channels (all of the first channel's
// length), interleaved.
inline std::string MakeWav(const std::vector<std::vector<float>>& channels, const WavFormat& format = {}) {
    using detail::Put16;
    using detail::Put32;
    const auto numChannels = static_cast<uint16_t>(channels.size());
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    const uint16_t bytesPerSample = format.floatData ? 4 : 2;
    std::string data;
    for (size_t f = 0; f < frames; ++f) {
        for (const auto& c : channels) {
            if (format.floatData) {
                uint32_t bits;
                std::memcpy(&bits, &c[f], 4);
                Put32(data, bits);
            } else {
                const float clamped = c[f] > 1.0f ? 1.0f : (c[f] < -1.0f ? -1.0f : c[f]);
                Put16(data, static_cast<uint16_t>(static_cast<int16_t>(clamped * 32767.0f)));
            }
        }
    }
    const uint32_t dataBytes = format.claimedFrames > 0 ? format.claimedFrames * numChannels * bytesPerSample
                                                        : static_cast<uint32_t>(data.size());
    std::string body = "WAVE";
    body += "fmt ";
    Put32(body, 16);
    Put16(body, format.floatData ? 3 : 1);
    Put16(body, numChannels);
    Put32(body, static_cast<uint32_t>(format.rate));
    Put32(body, static_cast<uint32_t>(format.rate) * numChannels * bytesPerSample);
    Put16(body, static_cast<uint16_t>(numChannels * bytesPerSample));
    Put16(body, static_cast<uint16_t>(8 * bytesPerSample));
    if (format.floatData) {
        body += "fact";
        Put32(body, 4);
        Put32(body, static_cast<uint32_t>(frames));
    }
    if (format.baseNote >= 0) {
        body += "smpl";
        Put32(body, 36);
        const uint32_t fields[9] = {
            0, 0, 1000000000u / static_cast<uint32_t>(format.rate), static_cast<uint32_t>(format.baseNote), 0, 0, 0,
            0, 0};
        for (uint32_t v : fields)
            Put32(body, v);
    }
    body += "data";
    Put32(body, dataBytes);
    body += data;
    std::string file = "RIFF";
    Put32(file, static_cast<uint32_t>(body.size()));
    return file + body;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// n samples rising linearly from 0 to peak (the last one is peak).
inline std::vector<float> Ramp(size_t n, float peak) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = n > 1 ? peak * static_cast<float>(i) / static_cast<float>(n - 1) : peak;
    return v;
}

inline std::string MakeFifo(const TempFolder& folder, const std::string& name) {
    const std::string path = folder / name;
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// Every log line of every category at warning level and above (every level
// with everyLevel) goes into a file while alive.
class LogCapture {
public:
    explicit LogCapture(bool everyLevel = false) : path_(folder_ / "log.txt") {
        CLog::DestroyInstance();
        CLog::GetInstance();
        CLogConf conf;
        conf.debugAllFlag = everyLevel;
        conf.logOutputColors = false;
        conf.logFile.open(path_);
        conf.outputFile = path_;
        CLog::GetInstance()->ApplyConf(std::move(conf));
    }
    ~LogCapture() { CLog::DestroyInstance(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ReadFile(path_); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    TempFolder folder_;
    std::string path_;
};

// Runs the commands of a manager's worker queue on the calling thread (for a
// manager whose worker was not started); returns how many ran.
template <class Manager>
size_t RunWorkerCommands(Manager& manager) {
    typename Manager::Resources::Command command;
    size_t n = 0;
    while (manager.GetResources().WorkerQueue().Dequeue(&command, 1) == 1) {
        command(false);
        command.Reset();
        ++n;
    }
    return n;
}

// Requests path for slot and runs drains and the worker's commands on the
// calling thread (a manager whose worker was not started) until the manager
// is idle; false when it is still loading after 20 rounds.
template <class Manager>
bool RequestAndSettle(Manager& manager, unsigned slot, const std::string& path) {
    if (!manager.RequestSample(slot, path.data(), path.size()))
        return false;
    for (int i = 0; i < 20 && manager.IsLoading(); ++i) {
        manager.Drain([](unsigned, const auto*) {});
        RunWorkerCommands(manager);
    }
    return !manager.IsLoading();
}

}  // namespace Quillon::test
