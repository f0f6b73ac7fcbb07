#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-ins for the four parts until the voice path and the engines land.
//
// A part's ids: its engine's records, then the three records of its per-voice
// amplifiers ("Volume" in dB -70..12, "VeloModAmount", "Velocity"), then its
// own "BypassInternal" (2 steps). Channel counts are those of the real part: the
// engine's per-voice inputs plus four per voice for the amplifiers, and a
// stereo pair per voice out. Silent.

// Multi-sample part, 54 ids: voice players 0..45, engine records 46..49
// ("LayerTuning" at 49), amplifier 50..52, "BypassInternal" 53.
class MultiSampleEngines final : public standins::StandInModule {
public:
    enum Param : uint32_t {
        kLayerTuning = 49,
        kVolume = 50,
        kVeloModAmount = 51,
        kVelocity = 52,
        kBypassInternal = 53,
        kNumParameters = 54,
    };
    static constexpr uint32_t kNumInputs = 208;  // 16 voices x (9 engine + 4 amplifier)
    static constexpr uint32_t kNumOutputs = 32;  // 16 voices x stereo

    explicit MultiSampleEngines(const std::string& name);
};

// Synth part, 348 ids: engine variants 0..341, engine records
// "EnginePresetLoading" 342 and "LayerTuning" 343, amplifier 344..346,
// "BypassInternal" 347.
class SynthEngines final : public standins::StandInModule {
public:
    enum Param : uint32_t {
        kEnginePresetLoading = 342,
        kLayerTuning = 343,
        kVolume = 344,
        kVeloModAmount = 345,
        kVelocity = 346,
        kBypassInternal = 347,
        kNumParameters = 348,
    };
    static constexpr uint32_t kNumInputs = 1872;  // 16 voices x (113 engine + 4 amplifier)
    static constexpr uint32_t kNumOutputs = 32;

    explicit SynthEngines(const std::string& name);

    // Display value k (0..4) of a voice's active oscillator: none yet.
    float GetOscillatorFeedback(uint32_t /*k*/) const noexcept { return 0.0f; }
};

} // namespace Quillon::Processor
