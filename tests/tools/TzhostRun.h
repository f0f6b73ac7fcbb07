#pragma once
// Runs the built tzhost executable as a user would (a child process with its
// own standard output and error) and reads what it wrote: exit code, the two
// streams, the wall time, and WAV files.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Quillon::test {

struct HostRun {
    int exitCode = -1;  // the child's exit code; 128 + signal when a signal ended it
    std::string out;    // standard output
    std::string err;    // standard error
    double seconds = 0.0;

    // Standard error as lines (without their newlines).
    std::vector<std::string> ErrLines() const;
};

// tzhost with `args`, the library of this build (--lib) first. With a
// `fileSizeLimitBytes` the child runs under that file-size limit (as on a
// nearly full disk); a `wrapper` (a command and its arguments, such as
// "timeout -s INT 2") runs tzhost in its place. Standard input is /dev/null.
// A child still running after a minute is killed (exit code 128 + 9).
HostRun RunTzhost(const std::vector<std::string>& args, uint64_t fileSizeLimitBytes = 0,
                  const std::vector<std::string>& wrapper = {});

// Appends "--set NAME=VALUE" for each setting.
template <class Settings>
void AddSettings(std::vector<std::string>& args, const Settings& settings) {
    for (const auto& s : settings) {
        args.emplace_back("--set");
        args.emplace_back(s);
    }
}
inline void AddSettings(std::vector<std::string>& args, std::initializer_list<const char*> settings) {
    AddSettings<std::initializer_list<const char*>>(args, settings);
}
inline void AddSettings(std::vector<std::string>& args, std::initializer_list<std::string> settings) {
    AddSettings<std::initializer_list<std::string>>(args, settings);
}

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` to `name`; returns the path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    // Names of the entries, sorted.
    std::vector<std::string> Entries() const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);

// A WAV file read back independently of the host's writer: 32-bit float or
// 16- or 24-bit PCM, any channel count.
struct WavData {
    bool ok = false;
    std::string error;
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t format = 0;  // 1 PCM, 3 float
    uint16_t bits = 0;
    std::vector<float> samples;  // interleaved; PCM as value / full scale (32767, 8388607)
    uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};
WavData ParseWav(const std::string& bytes);

// The number after "\"key\":" in a one-line JSON text; NaN when missing or
// null.
double JsonNumber(const std::string& json, const std::string& key);
// The JSON lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace Quillon::test
