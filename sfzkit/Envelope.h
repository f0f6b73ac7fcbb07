#pragma once
#include <cstdint>

// Delay-attack-hold-decay-sustain-release envelope of one region, per sample.
//
// Attack rises linearly from the start level to 1; decay falls exponentially
// (linear in dB) from 1 to the sustain level in exactly the decay time;
// release falls exponentially from the level it starts at to -90 dB in the
// release time and then ends. A sustain level of 0 ends the envelope after the
// decay. Levels are 0..1.
namespace Quillon::sfz {

class Envelope {
public:
    enum class Stage : uint8_t { Delay, Attack, Hold, Decay, Sustain, Release, Done };

    // Times in seconds, levels 0..1.
    void Start(float delay, float start, float attack, float hold, float decay, float sustain, float release,
               double sampleRate);
    // Enters the release stage from wherever the envelope is.
    void Release();
    // Writes the next n levels.
    void Fill(float* out, uint32_t n);
    bool IsDone() const { return stage_ == Stage::Done; }
    bool IsReleasing() const { return stage_ == Stage::Release; }
    Stage GetStage() const { return stage_; }
    float Level() const { return level_; }

private:
    void Enter(Stage stage);

    Stage stage_ = Stage::Done;
    float level_ = 0.0f;
    float step_ = 0.0f;    // per-sample increment (attack) or factor (decay, release)
    uint32_t left_ = 0;    // samples left in the stage
    uint32_t delay_ = 0, attack_ = 0, hold_ = 0, decay_ = 0, release_ = 0;
    float start_ = 0.0f, sustain_ = 1.0f;
};

}  // namespace Quillon::sfz
