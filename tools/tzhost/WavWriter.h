#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace Quillon::tzhost {

// Writes an interleaved WAV file (RIFF, little-endian) as 32-bit float
// (WAVE_FORMAT_IEEE_FLOAT, with a fact chunk) or 16-bit PCM. The header is
// written with zero sizes on Open and patched by Close.
class WavWriter {
public:
    enum class Format { Float32, Pcm16 };

    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    bool Open(const std::string& path, uint32_t sampleRate, uint16_t channels, Format format);
    // `frames` frames of `channels` interleaved samples. 16-bit output clips to
    // [-1, 1] and maps NaN to 0.
    bool Write(const float* interleaved, uint32_t frames);
    // Patches the sizes and closes; false when anything failed.
    bool Close();

    uint64_t FramesWritten() const { return frames_; }
    const std::string& Error() const { return error_; }

private:
    bool WriteHeader();
    bool Fail(const std::string& what);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    Format format_ = Format::Float32;
    uint64_t frames_ = 0;
    bool ok_ = false;
};

}  // namespace Quillon::tzhost
