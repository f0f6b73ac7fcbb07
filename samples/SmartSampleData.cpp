/*
 * Turns raw float channels into a cleaned, peak-normalised sample. The constructors that take
 * audio move or copy it in and end in Finish, which settles the frame count; Normalise then finds
 * the peak in one pass and scales in a second. Finish has to cut the channels before Normalise
 * runs, because the channel sizes decide what is scanned.
 */
#include "samples/SmartSampleData.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quillon::dsp {
namespace {

// Source peaks at or below this (-60 dBFS) are left as they are: scaling
// near-silence up would only amplify noise.
constexpr float kMinimumNormalisedPeak = 0.001f;

// A null pointer or a zero count gives an empty channel, which Finish then turns into the empty
// sample.
SmartSampleData::Channel CopyOf(uint32_t frames, const float* samples) {
    if (!samples || frames == 0)
        return {};
    return SmartSampleData::Channel(samples, samples + frames);
}

// Replaces NaN and infinite samples by 0 and returns the largest magnitude
// left, four samples at a time: a lane is kept when its magnitude compares
// below infinity, which NaN never does.
float ZeroNonFiniteAndFindPeak(float* data, size_t n) {
    // Clearing the sign bit gives the magnitude, so -infinity fails the comparison below just as
    // +infinity does.
    const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 peaks = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(data + i);
        const __m128 magnitude = _mm_and_ps(x, magnitudeMask);
        const __m128 finite = _mm_cmplt_ps(magnitude, infinity);
        if (_mm_movemask_ps(finite) != 0xf) {
            _mm_storeu_ps(data + i, _mm_and_ps(x, finite));  // only here: the usual pass just reads
            // The magnitude is masked too: _mm_max_ps hands back its second operand when either is
            // NaN, so an unmasked lane would spoil the running peak.
            peaks = _mm_max_ps(peaks, _mm_and_ps(magnitude, finite));
        } else {
            peaks = _mm_max_ps(peaks, magnitude);
        }
    }
    float lanes[4];
    _mm_storeu_ps(lanes, peaks);
    float peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    // Up to three samples are left over, for n = 10 the last two.
    for (; i < n; ++i) {
        if (!std::isfinite(data[i]))
            data[i] = 0.0f;
        peak = std::max(peak, std::fabs(data[i]));
    }
    return peak;
}

void Scale(float* data, size_t n, float gain) {
    const __m128 g = _mm_set1_ps(gain);
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(data + i, _mm_mul_ps(_mm_loadu_ps(data + i), g));
    for (; i < n; ++i)
        data[i] *= gain;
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
    // Assigning a fresh object also discards the given sample rate and instrument record.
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
    // One peak over both channels keeps the stereo balance: peaks of 0.25 left and 0.5 right give
    // gain 2 (about 6.02 dB), so the left ends at 0.5 and the right at 1.
    for (int c = 0; c < numChannels_; ++c)
        peak = std::max(peak, ZeroNonFiniteAndFindPeak(channels[c]->data(), channels[c]->size()));
    // A peak above 1 is scaled down: 4 gives 0.25, about -12.04 dB. The threshold also keeps the
    // division away from 0.
    gain_ = peak > kMinimumNormalisedPeak ? 1.0f / peak : 1.0f;
    gainDb_ = 20.0f * std::log10(gain_);
    for (int c = 0; c < numChannels_; ++c)
        Scale(channels[c]->data(), channels[c]->size(), gain_);
}

}  // namespace Quillon::dsp
