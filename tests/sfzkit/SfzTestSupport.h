/*
 * Supplies the kit's tests with generated audio, a message recorder and a player that cleans up
 * after itself. A test writes signals into WAV files, creates the recorder before loading if it
 * wants the messages, then loads and renders through the player wrapper, which returns the audio
 * as vectors. The log callback is set without naming a player, so the recorder is not tied to one.
 */
#pragma once
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sfzkit/SfzKit.h"
#include "tests/infra/TestFiles.h"

// Fixtures of the kit's tests: sample files written with libsndfile, kit log
// capture, and a player that renders a voice into vectors.
namespace Quillon::test {

// Both ends belong to the loop: {100, 299} repeats 200 frames.
struct WavLoop {
    uint32_t start;  // first loop frame
    uint32_t end;    // last loop frame (inclusive)
};

// Writes 32-bit float WAV frames (channels of equal length), with an optional loop.
inline void WriteWav(const std::string& path, const std::vector<std::vector<float>>& channels, int rate = 48000,
                     std::optional<WavLoop> loop = std::nullopt) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed open returns no handle, so the error text is asked for with null.
    if (!f)
        throw std::runtime_error(std::string("cannot write ") + path + ": " + sf_strerror(nullptr));
    if (loop) {
        SF_INSTRUMENT ins{};
        ins.basenote = 60;
        ins.velocity_hi = 127;
        ins.key_hi = 127;
        ins.loop_count = 1;
        ins.loops[0].mode = SF_LOOP_FORWARD;
        ins.loops[0].start = loop->start;
        ins.loops[0].end = loop->end + 1;  // the library counts the end exclusively
        // Set before any frames are written, because the loop goes into the file's header data and
        // not into the audio.
        sf_command(f, SFC_SET_INSTRUMENT, &ins, sizeof(ins));
    }
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    // Frame i of channel c lands at i * channels + c, so the right sample of stereo frame 3 is at
    // index 7.
    std::vector<float> interleaved(frames * channels.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels.size(); ++c)
            interleaved[i * channels.size() + c] = channels[c][i];
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// The phase is worked out from the frame number in double precision, so long tones gather no
// rounding drift. At 48 kHz, 480 Hz repeats every 100 frames.
inline std::vector<float> Sine(size_t frames, double hz, double rate, float amplitude = 0.5f) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return v;
}

inline std::vector<float> Constant(size_t frames, float value) { return std::vector<float>(frames, value); }

// Kit messages of the test, from the log callback.
class KitLogCapture {
public:
    // The callback keeps this object's address, which is why copying is forbidden and the
    // destructor takes the callback away.
    KitLogCapture() { SfzPlayerSetLogCallback(&KitLogCapture::Receive, this); }
    ~KitLogCapture() { SfzPlayerSetLogCallback(nullptr, nullptr); }
    KitLogCapture(const KitLogCapture&) = delete;
    KitLogCapture& operator=(const KitLogCapture&) = delete;

    // Returns a copy, so callers can walk the lines while other threads go on logging.
    std::vector<std::string> Lines() {
        const std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // Counts matching lines, not matches: a line that holds the text twice adds one.
    size_t Count(const std::string& part) {
        size_t n = 0;
        for (const std::string& l : Lines())
            n += l.find(part) != std::string::npos;
        return n;
    }
    bool Contains(const std::string& part) { return Count(part) > 0; }
    std::string All() {
        std::string s;
        for (const std::string& l : Lines())
            s += l + "\n";
        return s;
    }
    void Clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    // A plain callback has no object of its own, so the recorder arrives through the user pointer.
    static void Receive(int level, const char* message, void* user) {
        auto* self = static_cast<KitLogCapture*>(user);
        const std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.push_back(std::to_string(level) + " " + message);
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A player at a given rate and block size, destroyed with the fixture.
class TestPlayer {
public:
    // Render asks for maxBlock frames at a time, so the same number sizes the player and the
    // buffers.
    explicit TestPlayer(double rate = 48000.0, uint32_t maxBlock = 64, uint32_t voices = 16)
        : player_(SfzPlayerCreate(voices, maxBlock)), block_(maxBlock) {
        SfzPlayerSetDSPSettings(player_, maxBlock, 0, rate);
    }
    ~TestPlayer() { SfzPlayerDestroy(player_); }
    TestPlayer(const TestPlayer&) = delete;
    TestPlayer& operator=(const TestPlayer&) = delete;

    SfzPlayer* get() const { return player_; }
    bool Load(const std::string& path) { return SfzPlayerLoad(player_, path.c_str()); }

    // Renders `frames` of one voice in blocks; left and right appended.
    bool Render(uint32_t voice, size_t frames, std::vector<float>& left, std::vector<float>& right) {
        std::vector<float> l(block_), r(block_);
        bool any = false;
        // Whole blocks only: 100 frames at a block size of 64 append 128. The result is true if at
        // least one block reported sound.
        for (size_t done = 0; done < frames; done += block_) {
            float* out[2] = {l.data(), r.data()};
            any |= SfzPlayerRenderVoice(player_, voice, out, block_);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
        return any;
    }
    std::vector<float> RenderLeft(uint32_t voice, size_t frames) {
        std::vector<float> l, r;
        Render(voice, frames, l, r);
        return l;
    }

private:
    SfzPlayer* player_;
    uint32_t block_;
};

}  // namespace Quillon::test
