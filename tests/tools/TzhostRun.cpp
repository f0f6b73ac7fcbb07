/*
 * Starts tzhost as a child process, waits for it to end and hands back what it wrote, with small
 * parsers for the results. RunTzhost sends the child's streams to files in a TempFolder of its own
 * and reads them into a HostRun afterwards. A test typically writes its inputs to another
 * TempFolder, passes their paths as arguments, then takes the rendered file through ReadFile to
 * ParseWav, or printed text through LinesWith to JsonNumber. Problems come back as values (text in
 * err or error, or NaN), so the calling test decides what fails.
 */
#include "tests/tools/TzhostRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

extern char** environ;

namespace Quillon::test {

namespace {

constexpr double kHangSeconds = 60.0;  // longer than any render of the tests

// Little-endian, built from the highest byte down: 01 02 00 00 gives 0x201, or 513. The caller
// must make sure that four bytes exist at `at`.
uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}
uint16_t Get16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); }

}  // namespace

std::vector<std::string> HostRun::ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

HostRun RunTzhost(const std::vector<std::string>& args, uint64_t fileSizeLimitBytes,
                  const std::vector<std::string>& wrapper) {
    // Removed when this function returns, so both streams have to be read into the result before
    // that.
    TempFolder streams;
    const std::string outPath = streams / "stdout", errPath = streams / "stderr";
    std::vector<std::string> argv;
    // The shell takes the executable as $0 and the later arguments as $@. Because of exec tzhost
    // replaces the shell under the same pid, so the kill and the exit status below concern tzhost
    // itself.
    if (fileSizeLimitBytes) {
        // ulimit -f counts 1024-byte blocks.
        argv = {"/bin/sh", "-c", "ulimit -f " + std::to_string(fileSizeLimitBytes / 1024) + " && exec \"$0\" \"$@\"",
                TZ_TZHOST_EXECUTABLE};
    } else {
        argv = wrapper;
        argv.push_back(TZ_TZHOST_EXECUTABLE);
    }
    argv.push_back("--lib");
    argv.push_back(TZ_PROCESSOR_LIBRARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // These pointers lead into the strings of argv, which must not change from here until the
    // spawn.
    for (std::string& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    // The child's leak checker (AddressSanitizer build) skips a known leak of
    // the MIDI file library; a seed base of the caller's environment is left
    // out (the tests choose it with --seed); other settings are kept.
    std::vector<std::string> environment;
    std::string lsan = std::string("LSAN_OPTIONS=suppressions=") + TZ_LSAN_SUPPRESSIONS + ":print_suppressions=0";
    // The caller's own LSAN_OPTIONS are joined on with a colon, so the child gets one variable
    // holding both sets.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0)
            lsan += std::string(":") + (*e + 13);
        else if (std::strncmp(*e, "TZ_SEED=", 8) == 0)
            continue;
        else
            environment.emplace_back(*e);
    }
    environment.push_back(lsan);
    std::vector<char*> environmentPointers;
    for (std::string& e : environment)
        environmentPointers.push_back(e.data());
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes: the child can't block on a full pipe while the parent only polls
    // for its end.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HostRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The exit code stays -1, which no child that ran
    // can produce.
    if (spawned != 0) {
        run.err = std::string("spawn failed: ") + std::strerror(spawned);
        return run;
    }
    // A child that hangs (on a FIFO, say) is ended so that the test reports it.
    int status = 0;
    const auto deadline = start + std::chrono::duration<double>(kHangSeconds);
    for (;;) {
        // WNOHANG returns 0 while the child still runs; an interrupted call is simply tried again.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so no zombie stays behind and status holds the signal.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An end by SIGINT (2) gives 130, as a shell would report it.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

TempFolder::TempFolder() {
    // mkdtemp overwrites the X's in place, hence a writable array. On failure path_ stays empty
    // and the destructor removes nothing.
    char pattern[] = "/tmp/tzhostXXXXXX";
    if (::mkdtemp(pattern))
        path_ = pattern;
}

TempFolder::~TempFolder() {
    // With an error code remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::Write(const std::string& name, const std::string& bytes) const {
    const std::string path = *this / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a child gets the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::vector<std::string> TempFolder::Entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that can't be opened reads as an empty string, which ParseWav then rejects.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

WavData ParseWav(const std::string& b) {
    WavData w;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        w.error = "not a RIFF WAVE file";
        return w;
    }
    // The RIFF size leaves out the first 8 bytes: a 48-byte file must state 40.
    if (Get32(b, 4) != b.size() - 8) {
        w.error = "RIFF size " + std::to_string(Get32(b, 4)) + " does not match the file (" +
                  std::to_string(b.size() - 8) + ")";
        return w;
    }
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = Get32(b, at + 4);
        const size_t body = at + 8;
        if (body + size > b.size()) {
            w.error = "chunk '" + id + "' runs past the end";
            return w;
        }
        if (id == "fmt ") {
            w.format = Get16(b, body);
            w.channels = Get16(b, body + 2);
            w.rate = Get32(b, body + 4);
            w.bits = Get16(b, body + 14);
            haveFormat = true;
        } else if (id == "data") {
            // The format decides how the sample bytes are decoded, so it has to come first.
            if (!haveFormat || w.channels == 0) {
                w.error = "data before fmt";
                return w;
            }
            if (w.format == 3 && w.bits == 32) {
                w.samples.resize(size / 4);
                std::memcpy(w.samples.data(), b.data() + body, w.samples.size() * 4);
            } else if (w.format == 1 && w.bits == 16) {
                w.samples.resize(size / 2);
                for (size_t i = 0; i < w.samples.size(); ++i)
                    w.samples[i] = float(int16_t(Get16(b, body + 2 * i))) / 32767.0f;
            } else if (w.format == 1 && w.bits == 24) {
                w.samples.resize(size / 3);
                for (size_t i = 0; i < w.samples.size(); ++i) {
                    const size_t at = body + 3 * i;
                    // The three bytes fill the top of a 32-bit word, and the shift back down
                    // extends the sign: FF FF FF becomes 0xFFFFFF00, then -1.
                    const auto v = int32_t(uint32_t(Get16(b, at)) << 8 | uint32_t(uint8_t(b[at + 2])) << 24) >> 8;
                    w.samples[i] = float(v) / 8388607.0f;
                }
            } else {
                w.error = "unexpected sample format";
                return w;
            }
            w.ok = true;
        }
        // Chunks start at even offsets: a 3-byte body is followed by one padding byte.
        at = body + size + (size & 1);
    }
    if (!w.ok && w.error.empty())
        w.error = "no data chunk";
    return w;
}

double JsonNumber(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    const size_t at = json.find(needle);
    if (at == std::string::npos)
        return NAN;
    const char* start = json.c_str() + at + needle.size();
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    // strtod consumes nothing from "null", so end stays at start. NaN equals nothing, so a
    // comparison in a test fails on it.
    return end == start ? NAN : v;
}

// A plain substring match that keeps whole lines, so each can go on to JsonNumber.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

}  // namespace Quillon::test
