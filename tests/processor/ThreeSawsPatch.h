#pragma once
// The layer benchmark's patch: the demo patch (presets/demo.tzp: resonant
// state-variable low-pass voice filter with its envelope, amplifier envelope,
// vibrato) with its three oscillators as rising saws at 0, +7 and +12
// semitones, all following the keyboard, each at -9.5 dB, no unison; sixteen
// held notes from C3 up in semitones. Settings are normalised values by
// parameter name, over the preset.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quillon::test {

struct ThreeSawsPatch {
    static constexpr const char* kPreset = "demo.tzp";
    static constexpr uint8_t kFirstNote = 48;
    static constexpr uint8_t kNoteStep = 1;

    static std::vector<std::pair<std::string, float>> Settings() {
        constexpr float kRisingSaw = 0.75f;    // fourth of five waves
        constexpr float kMinus9p5Db = 0.742f;  // on the -70..0 dB knob, exponential curve -1.5
        // Ranges on the -36..36 semitone knob.
        constexpr float kUnison = 0.5f, kFifth = 43.0f / 72.0f, kOctave = 48.0f / 72.0f;
        std::vector<std::pair<std::string, float>> settings;
        const std::string osc = "Synth1_Engine_VA3Osc_Osc";
        int k = 1;
        for (const float range : {kUnison, kFifth, kOctave}) {
            const std::string prefix = osc + std::to_string(k++);
            settings.emplace_back(prefix + "Wave", kRisingSaw);
            settings.emplace_back(prefix + "Range", range);
            settings.emplace_back(prefix + "Volume", kMinus9p5Db);
            if (k > 2) {
                // Oscillators 2 and 3 follow the keyboard, undetuned.
                settings.emplace_back(prefix + "Key", 1.0f);
                settings.emplace_back(prefix + "Detune", kUnison);
            }
        }
        settings.emplace_back("Synth1_Engine_VA3Osc_Unison_On", 0.0f);
        return settings;
    }
};

}  // namespace Quillon::test
