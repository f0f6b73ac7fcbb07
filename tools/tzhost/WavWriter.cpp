#include "tools/tzhost/WavWriter.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quillon::tzhost {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFull;  // RIFF sizes are 32-bit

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

WavWriter::~WavWriter() {
    if (file_)
        Close();
}

bool WavWriter::Fail(const std::string& what) {
    if (error_.empty())
        error_ = what + " '" + path_ + "'" + (errno ? std::string(": ") + std::strerror(errno) : "");
    ok_ = false;
    return false;
}

bool WavWriter::Open(const std::string& path, uint32_t sampleRate, uint16_t channels, Format format) {
    path_ = path;
    sampleRate_ = sampleRate;
    channels_ = channels;
    format_ = format;
    frames_ = 0;
    error_.clear();
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return Fail("cannot create");
    ok_ = true;
    return WriteHeader();
}

// Header for the current frame count; Open writes it with 0 frames, Close
// rewrites it in place (same length).
bool WavWriter::WriteHeader() {
    const bool isFloat = format_ == Format::Float32;
    const uint16_t bytesPerSample = isFloat ? 4 : 2;
    const uint16_t blockAlign = uint16_t(channels_ * bytesPerSample);
    const uint64_t dataBytes = frames_ * blockAlign;
    const uint32_t fmtBytes = isFloat ? 18 : 16;  // float: with cbSize
    const uint32_t factBytes = isFloat ? 12 : 0;  // "fact" + size + frame count
    const uint64_t riffBytes = 4 + (8 + fmtBytes) + factBytes + 8 + dataBytes;
    if (riffBytes > kMaxRiffBytes)
        return Fail("too long for a WAV file");

    std::vector<uint8_t> h;
    PutTag(h, "RIFF");
    Put32(h, uint32_t(riffBytes));
    PutTag(h, "WAVE");
    PutTag(h, "fmt ");
    Put32(h, fmtBytes);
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
        Put32(h, uint32_t(frames_));
    }
    PutTag(h, "data");
    Put32(h, uint32_t(dataBytes));
    errno = 0;
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size())
        return Fail("cannot write");
    return true;
}

bool WavWriter::Write(const float* interleaved, uint32_t frames) {
    if (!file_ || !ok_)
        return false;
    const size_t samples = size_t(frames) * channels_;
    errno = 0;
    if (format_ == Format::Float32) {
        static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
        if (std::fwrite(interleaved, sizeof(float), samples, file_) != samples)
            return Fail("cannot write");
    } else {
        std::vector<uint8_t> bytes(samples * 2);
        for (size_t i = 0; i < samples; ++i) {
            float x = interleaved[i];
            x = std::isnan(x) ? 0.0f : std::fmin(1.0f, std::fmax(-1.0f, x));
            const auto v = int16_t(std::lrintf(x * 32767.0f));
            bytes[2 * i] = uint8_t(uint16_t(v));
            bytes[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            return Fail("cannot write");
    }
    frames_ += frames;
    return true;
}

bool WavWriter::Close() {
    if (!file_)
        return ok_;
    if (ok_) {
        errno = 0;
        if (std::fseek(file_, 0, SEEK_SET) != 0)
            Fail("cannot seek in");
        else
            WriteHeader();
    }
    errno = 0;
    if (std::fclose(file_) != 0)
        Fail("cannot close");
    file_ = nullptr;
    return ok_;
}

}  // namespace Quillon::tzhost
