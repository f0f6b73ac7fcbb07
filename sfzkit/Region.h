#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sfzkit/SampleStore.h"

// One region of an instrument: which notes start it and how it plays its
// sample, with the SFZ opcode values in their SFZ units (seconds, dB, cents,
// percent, Hz, frames).
namespace Quillon::sfz {

enum class Trigger : uint8_t { Attack, Release, First, Legato };
enum class LoopMode : uint8_t { FromFile, NoLoop, OneShot, Continuous, Sustain };
enum class FilterType : uint8_t { Lowpass1, Lowpass2, Highpass1, Highpass2, Bandpass2, Bandreject2 };

// Targets an `_onccN` opcode can move. The first kContinuousTargets follow
// the controller every block (smoothed); the others apply when the region starts.
enum class Target : uint8_t {
    Volume,     // dB
    Amplitude,  // percent
    Pan,        // -100..100
    Width,
    Position,
    Pitch,      // cents
    Cutoff,     // cents
    Resonance,  // dB
    LfoDepth,   // dB
    LfoFreq,    // Hz
    Eq1Gain, Eq2Gain, Eq3Gain,  // dB
    Eq1Freq, Eq2Freq, Eq3Freq,  // Hz
    Eq1Bw, Eq2Bw, Eq3Bw,        // octaves
    kContinuousEnd,
    Offset = kContinuousEnd,  // frames
    AmpDelay, AmpStart, AmpAttack, AmpHold, AmpDecay, AmpSustain, AmpRelease,
    FilDelay, FilStart, FilAttack, FilHold, FilDecay, FilSustain, FilRelease, FilDepth,
    kCount
};
constexpr size_t kContinuousTargets = static_cast<size_t>(Target::kContinuousEnd);
constexpr size_t kTargetCount = static_cast<size_t>(Target::kCount);

struct Modulation {
    Target target;
    uint16_t cc;
    float depth;  // target units at controller value 1
};

struct ControllerRange {
    uint16_t cc;
    float lo, hi;  // 0..127, inclusive
};

// Delay, start level, attack, hold, decay, sustain level, release (seconds and
// percent); `depth` is the filter envelope's cents.
struct EnvelopeSettings {
    float delay = 0.0f, start = 0.0f, attack = 0.0f, hold = 0.0f, decay = 0.0f, sustain = 100.0f, release = 0.0f;
    float depth = 0.0f;
};

struct EqBand {
    float freq, bw = 1.0f, gain = 0.0f;
};

struct Region {
    // Mapping.
    uint8_t lokey = 0, hikey = 127, lovel = 1, hivel = 127;
    float lorand = 0.0f, hirand = 1.0f;
    uint32_t seqLength = 1, seqPosition = 1;
    std::vector<ControllerRange> ccRanges;
    Trigger trigger = Trigger::Attack;
    int64_t group = 0, offBy = 0;
    // Pitch.
    int keycenter = 60;
    float keytrack = 100.0f;  // cents per key
    int transpose = 0;
    float tune = 0.0f, pitchVeltrack = 0.0f, pitchRandom = 0.0f;
    // Playback.
    std::string samplePath;
    std::shared_ptr<Sample> sample;
    uint64_t offset = 0, offsetRandom = 0;
    int64_t end = -1;  // last frame, -1: the sample's
    LoopMode loopMode = LoopMode::FromFile;
    int64_t loopStart = -1, loopEnd = -1;  // -1: the file's
    // Amplitude.
    float volume = 0.0f, amplitude = 100.0f, pan = 0.0f, width = 100.0f, position = 0.0f;
    float ampVeltrack = 100.0f;
    std::array<float, 128> velcurve{};  // valid where velcurveSet
    std::array<bool, 128> velcurveSet{};
    bool hasVelcurve = false;
    float rtDecay = 0.0f;  // dB per second since the note started
    EnvelopeSettings ampeg;
    // Filter (none until `cutoff` is given).
    bool hasFilter = false;
    FilterType filType = FilterType::Lowpass2;
    float cutoff = 0.0f, resonance = 0.0f, filKeytrack = 0.0f, filVeltrack = 0.0f;
    int filKeycenter = 60;
    EnvelopeSettings fileg;
    // Tremolo.
    float lfoFreq = 0.0f, lfoDepth = 0.0f, lfoDelay = 0.0f, lfoFade = 0.0f;
    // Equaliser bands.
    std::array<EqBand, 3> eq{EqBand{50.0f}, EqBand{500.0f}, EqBand{5000.0f}};
    std::vector<Modulation> mods;
    // Filled at build time.
    bool modulates[kTargetCount] = {};
};

}  // namespace Quillon::sfz
