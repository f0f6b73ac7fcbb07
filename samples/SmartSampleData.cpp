#include "samples/SmartSampleData.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quillon::dsp {
namespace {

// Source peaks at or below this (-60 dBFS) are left as they are: scaling
// near-silence up would only amplify noise.
constexpr float kMinimumNormalisedPeak = 0.001f;

SmartSampleData::Channel CopyOf(uint32_t frames, const float* samples) {
    if (!samples || frames == 0)
        return {};
    return SmartSampleData::Channel(samples, samples + frames);
}

}  // namespace

SmartSampleData::SmartSampleData() = default;

SmartSampleData::SmartSampleData(Channel&& mono, const Instrument& instrument, float sampleRate)
    : sampleRate_(sampleRate), left_(std::move(mono)), instrument_(instrument) {
    Finish(1);
}

SmartSampleData::SmartSampleData(Channel&& left, Channel&& right, const Instrument& instrument, float sampleRate)
    : sampleRate_(sampleRate), left_(std::move(left)), right_(std::move(right)), instrument_(instrument) {
    Finish(2);
}

SmartSampleData::SmartSampleData(uint32_t numFrames, const float* samples, const Instrument& instrument,
                                 float sampleRate)
    : sampleRate_(sampleRate), left_(CopyOf(numFrames, samples)), instrument_(instrument) {
    Finish(1);
}

SmartSampleData::SmartSampleData(uint32_t leftFrames, const float* left, uint32_t rightFrames, const float* right,
                                 const Instrument& instrument, float sampleRate)
    : sampleRate_(sampleRate), left_(CopyOf(std::min(leftFrames, rightFrames), left)),
      right_(CopyOf(std::min(leftFrames, rightFrames), right)), instrument_(instrument) {
    Finish(2);
}

void SmartSampleData::Finish(int32_t channels) {
    size_t frames = left_.size();
    if (channels == 2)
        frames = std::min(frames, right_.size());
    frames = std::min<size_t>(frames, std::numeric_limits<uint32_t>::max());
    if (frames == 0) {
        // No audio: the empty sample, whatever the form.
        *this = SmartSampleData();
        return;
    }
    left_.resize(frames);
    if (channels == 2)
        right_.resize(frames);
    else
        right_.clear();
    numChannels_ = channels;
    numFrames_ = static_cast<uint32_t>(frames);
    Normalise();
}

void SmartSampleData::Normalise() {
    Channel* channels[2] = {&left_, &right_};
    float peak = 0.0f;
    for (int c = 0; c < numChannels_; ++c) {
        Channel& data = *channels[c];
        for (float& x : data)
            if (!std::isfinite(x))
                x = 0.0f;
        const auto [lo, hi] = std::minmax_element(data.begin(), data.end());
        peak = std::max({peak, std::fabs(*lo), std::fabs(*hi)});
    }
    gain_ = peak > kMinimumNormalisedPeak ? 1.0f / peak : 1.0f;
    gainDb_ = 20.0f * std::log10(gain_);
    for (int c = 0; c < numChannels_; ++c)
        for (float& x : *channels[c])
            x *= gain_;
}

}  // namespace Quillon::dsp
