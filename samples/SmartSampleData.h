#pragma once
#include <cstdint>

#include "dsp/framework/AlignedVector.h"
#include "audiofile/sndfile_wrapper.h"

namespace Quillon::dsp {

// One decoded sample file: one or two channels of 32-bit float samples at the
// file's sample rate, the file's instrument record, and the normalisation gain
// that was applied when it was built.
//
// Built on a loader thread, immutable afterwards. Construction normalises the
// data to a peak magnitude of 1.0 (unless the source peak is 0.001 or less,
// which keeps gain 1.0); non-finite samples (NaN, infinities in float files)
// are replaced by 0 first so that they cannot reach the voices. Channel storage
// is 16-byte aligned and contiguous.
//
// The empty sample (default construction, and any form given no frames) has 0
// channels, 44100 Hz, no frames and gain 1.0; readers treat it like no sample.
//
// Shared by std::shared_ptr between the sample manager's slots and its release
// list; the audio thread reads it through plain pointers and never allocates,
// copies or frees one.
class SmartSampleData {
public:
    using Channel = AlignedFloatVector;
    using Instrument = sndfile::SF_INSTRUMENT;

    // The empty sample.
    SmartSampleData();
    // Mono, taking the channel (no copy).
    SmartSampleData(Channel&& mono, const Instrument& instrument, float sampleRate);
    // Stereo, taking both channels. Channels of unequal length are cut to the
    // shorter one, so both always hold numFrames samples.
    SmartSampleData(Channel&& left, Channel&& right, const Instrument& instrument, float sampleRate);
    // Mono, copying numFrames samples.
    SmartSampleData(uint32_t numFrames, const float* samples, const Instrument& instrument, float sampleRate);
    // Stereo, copying; numFrames is the shorter of the two counts, so neither
    // source is read past its end.
    SmartSampleData(uint32_t leftFrames, const float* left, uint32_t rightFrames, const float* right,
                    const Instrument& instrument, float sampleRate);

    // 1 mono, 2 stereo, 0 the empty sample.
    int32_t GetNumChannels() const { return numChannels_; }
    bool IsEmpty() const { return numChannels_ == 0; }
    // Hz.
    float GetSampleRate() const { return sampleRate_; }
    uint32_t GetNumFrames() const { return numFrames_; }
    const float* GetLeft() const { return left_.data(); }
    // Null for mono and for the empty sample.
    const float* GetRight() const { return numChannels_ == 2 ? right_.data() : nullptr; }
    const Channel& GetLeftChannel() const { return left_; }
    const Channel& GetRightChannel() const { return right_; }
    const Instrument& GetInstrument() const { return instrument_; }
    // The factor every stored sample was multiplied by, and 20·log10 of it.
    float GetGain() const { return gain_; }
    float GetGainDb() const { return gainDb_; }

private:
    // Sets numChannels/numFrames from the channels (empty when no frames) and
    // normalises.
    void Finish(int32_t channels);
    void Normalise();

    int32_t numChannels_ = 0;
    float sampleRate_ = 44100.0f;  // the empty sample's nominal rate
    uint32_t numFrames_ = 0;
    Channel left_;
    Channel right_;
    Instrument instrument_{};
    float gain_ = 1.0f;
    float gainDb_ = 0.0f;
};

}  // namespace Quillon::dsp
