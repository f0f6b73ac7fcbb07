#pragma once
#include <array>
#include <cmath>
#include <cstdint>

namespace Quillon::Processor {

// Records and encodings of the editor feedback: what the processor publishes
// about its modulation sources and destinations, its grains and harmonics.
// The byte layouts are those the editor reads.
namespace feedback {

inline constexpr uint32_t kNumSources = 25;  // sources shown in the frames
inline constexpr uint32_t kNumDestinations = 172;
inline constexpr uint32_t kSamplesPerFrame = 8;  // one every fourth block
inline constexpr uint32_t kBlocksPerSample = 4;
inline constexpr uint32_t kBlocksPerFrame = 32;  // publication period
inline constexpr uint32_t kFrameBuffers = 3;     // a published frame stays intact for two more
inline constexpr uint32_t kFrameBytes = kSamplesPerFrame * (kNumSources + kNumDestinations);  // 1576
inline constexpr uint32_t kFirstDestinationByte = kSamplesPerFrame * kNumSources;             // 200
inline constexpr uint32_t kNumVisualiserValues = 34;
inline constexpr uint32_t kMaxGrains = 20;
inline constexpr uint32_t kNumPartials = 512;

// Destinations shown by the visualisers, in publication order (repeats are
// intended: two displays read the same value).
inline constexpr std::array<uint8_t, kNumVisualiserValues> kVisualiserDestinations = {
    29, 30, 32, 33, 34, 35, 34, 35, 31, 37, 38, 40, 41, 42, 43, 42, 43,
    39, 45, 46, 46, 45, 46, 45, 46, 47, 57, 58, 58, 57, 58, 57, 58, 59};

// Blob and value ids.
inline constexpr uint32_t kGrainsId = 20162;     // + synth part
inline constexpr uint32_t kHarmonicsId = 20164;  // + synth part
inline constexpr uint32_t kBigChunkId = 20166;
inline constexpr uint32_t kVisualizersId = 20167;
inline constexpr uint32_t kAssignedSourcesId = 20202;
inline constexpr uint32_t kAssignedDestinationsId = 20203;
// Arpeggiator/sequencer step feedback.
inline constexpr uint32_t kSequencerStatusIds[2] = {19770, 19772};
inline constexpr uint32_t kSequencerRangeA = 19856;  // 32 ids, change flag 2
inline constexpr uint32_t kSequencerRangeB = 19920;  // 32 ids, change flag 4
inline constexpr uint32_t kSequencerRangeLength = 32;
inline constexpr uint32_t kSequencerChangeFlags = 6;

// A source value (-1..1) as a frame byte: trunc(127.5 x value + 127.5), so -1
// gives 0, 0 gives 127 and 1 gives 255. Out-of-range values are clamped first
// and NaN counts as 0, so the conversion is always defined.
inline uint8_t EncodeSourceSample(float value) noexcept {
    const float v = std::isnan(value) ? 0.0f : (value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value));
    return static_cast<uint8_t>(127.5f * v + 127.5f);
}

// A destination value (0..1) as a frame byte: trunc(255 x value), clamped the
// same way (NaN counts as 0).
inline uint8_t EncodeDestinationSample(float value) noexcept {
    const float v = std::isnan(value) ? 0.0f : (value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value));
    return static_cast<uint8_t>(255.0f * v);
}

// "Synth<n>_Engine_SampleGranularOsc_GrainsFeedback": 164 bytes.
struct GrainsRecord {
    uint32_t count = 0;  // at most kMaxGrains
    float slot[kMaxGrains] = {};
    float position[kMaxGrains] = {};  // 0..1 within the sample
};
static_assert(sizeof(GrainsRecord) == 164);

// "Synth<n>_Engine_HarmonicOsc_HarmonicsFeedback": 6144 bytes.
struct HarmonicsRecord {
    struct Partial {
        float frequency;
        float amplitude1;
        float amplitude2;
    };
    Partial partials[kNumPartials] = {};
};
static_assert(sizeof(HarmonicsRecord) == 6144);

// What a harmonic oscillator shows of one voice.
struct HarmonicDisplay {
    const float* factors = nullptr;           // a(i) per partial
    const float* amplitudes = nullptr;        // per partial
    const float* secondAmplitudes = nullptr;  // the table the oscillator selects
    float spread = 0.0f;                      // g
    float baseFrequency = 0.0f;               // f0
    uint32_t activePartials1 = 0;
    uint32_t activePartials2 = 0;
    float frequencyLimit = 0.0f;
};

// Partial i: frequency (a(i) g + 1) f0; its two amplitudes only while i is
// below both active counts and the frequency is not above the limit, else 0.
void FillHarmonicsRecord(const HarmonicDisplay& osc, HarmonicsRecord& out) noexcept;

// What a granular sample oscillator shows of one voice. Frame counts of the
// sample slots come from the caller (0: the slot holds no loaded sample).
struct GrainDisplay {
    struct Grain {
        int32_t slot = -1;      // -1: none
        double position = 0.0;  // frames
    };
    bool playsGrains = false;  // its grain switch is on
    const Grain* grains = nullptr;
    uint32_t numGrains = 0;
    // Direct playback.
    int32_t currentSlot = -1;
    double playPosition = 0.0;  // frames, offset already added
    double rangeLength = 0.0;   // frames of the active playback range
};

// frameCount(slot) -> frames of the sample loaded in that slot, 0 for none.
template <class FrameCount>
void FillGrainsRecord(const GrainDisplay& osc, FrameCount&& frameCount, GrainsRecord& out) noexcept {
    out.count = 0;
    const auto position = [&](int32_t slot, double frames) -> float {
        const double length = slot >= 0 ? double(frameCount(slot)) : 0.0;
        return length > 0.0 ? float(frames / length) : 0.0f;
    };
    if (osc.playsGrains) {
        const uint32_t n = osc.numGrains < kMaxGrains ? osc.numGrains : kMaxGrains;
        for (uint32_t j = 0; j < n; ++j) {
            out.slot[j] = float(osc.grains[j].slot);
            out.position[j] = position(osc.grains[j].slot, osc.grains[j].position);
        }
        out.count = n;
        return;
    }
    if (osc.currentSlot < 0 || frameCount(osc.currentSlot) == 0)
        return;
    double p = osc.playPosition;
    if (osc.rangeLength > 0.0) {
        p = std::fmod(p, osc.rangeLength);
        if (p < 0.0)
            p += osc.rangeLength;
    }
    out.count = 1;
    out.slot[0] = float(osc.currentSlot);
    out.position[0] = position(osc.currentSlot, p);
}

// The arpeggiator/sequencer's step feedback: while the sequence is not
// loading, every set change flag is cleared and reported through push(id,
// value) with the two status ids and, for flags 2 and 4, their 32 step ids;
// value(id) gives the normalised value to send.
template <class Value, class Push>
void PublishSequencerSteps(std::array<uint8_t, kSequencerChangeFlags>& changeFlags, float sequenceLoading,
                           Value&& value, Push&& push) {
    if (sequenceLoading != 0.0f)
        return;
    for (uint32_t k = 0; k < kSequencerChangeFlags; ++k) {
        if (changeFlags[k] == 0)
            continue;
        changeFlags[k] = 0;
        for (const uint32_t id : kSequencerStatusIds)
            push(id, value(id));
        const uint32_t first = k == 2 ? kSequencerRangeA : (k == 4 ? kSequencerRangeB : 0);
        for (uint32_t i = 0; first != 0 && i < kSequencerRangeLength; ++i)
            push(first + i, value(first + i));
    }
}

}  // namespace feedback

// The processor's publishing state (all preallocated).
struct EditorFeedbackState {
    uint32_t frameCounter = 0;  // 0..31: blocks since the last publication
    uint32_t frameBuffer = 0;   // 0..2: the buffer being filled
    std::array<std::array<uint8_t, feedback::kFrameBytes>, feedback::kFrameBuffers> frames{};
    std::array<std::array<float, feedback::kNumVisualiserValues>, feedback::kFrameBuffers> visualisers{};
    std::array<uint8_t, feedback::kNumSources> assignedSources{};
    std::array<uint8_t, feedback::kNumDestinations> assignedDestinations{};
    std::array<feedback::GrainsRecord, 2> grains{};
    std::array<feedback::HarmonicsRecord, 2> harmonics{};
};

}  // namespace Quillon::Processor
