#pragma once
#include <atomic>
#include <cstdint>

#include "sfzkit/Envelope.h"
#include "sfzkit/Region.h"

// One sounding region: reads its sample with linear interpolation at the
// region's pitch, loops, and shapes it with the amplitude envelope, the
// filter (a two-pole state-variable filter, or a one-pole one) with its
// envelope, the tremolo and up to three peaking equaliser bands, then pans it
// into the voice's two outputs.
//
// Work is done in sub-blocks of kSubBlock frames: pitch, gains, filter and
// equaliser coefficients and the controllers (smoothed over about 5 ms) are
// computed once per sub-block, gains ramp linearly across it. No allocation,
// lock or I/O; frames the streaming thread has not delivered read as silence
// and are counted.
namespace Quillon::sfz {

constexpr uint32_t kSubBlock = 64;

// What a region needs of its voice and player while it renders.
struct RenderContext {
    double sampleRate = 48000.0;
    const std::atomic<float>* cc = nullptr;  // the voice index's controllers
    float smoothing = 0.0f;                  // controller smoothing coefficient of one full sub-block
    float pitchCents = 0.0f;                 // the voice's pitch offset
    uint64_t lateFrames = 0;                 // added to by Render
    // Scratch of the region being rendered.
    alignas(16) float env[kSubBlock];
    alignas(16) float left[kSubBlock];
    alignas(16) float right[kSubBlock];
    alignas(16) float scratch[kSubBlock];
};

// One-pole coefficient that smooths controllers over about 5 ms, for a step of `frames`.
float SmoothingCoefficient(double sampleRate, uint32_t frames = kSubBlock);

// Note data a region starts with.
struct StartInfo {
    uint32_t note = 60;
    uint32_t velocity = 127;
    float random1 = 0.0f, random2 = 0.0f, random3 = 0.0f;  // [0, 1), drawn per start
    float heldSeconds = 0.0f;                              // release regions: how long the note was held (rt_decay)
};

// The two-pole state-variable filter's frame update written as a 2x2 state
// update, s' = C s + d x with output y = o . (s, x): each new state needs one
// multiply and two adds of the old ones, a short dependency chain.
struct TwoPoleCoefficients {
    float c11 = 0, c12 = 0, c21 = 0, c22 = 0, d1 = 0, d2 = 0, o1 = 0, o2 = 0, o3 = 1;

    float Step(float in, float& s1, float& s2) const {
        const float out = o3 * in + o2 * s2 + o1 * s1;
        const float n1 = (d1 * in + c12 * s2) + c11 * s1;
        const float n2 = (d2 * in + c21 * s1) + c22 * s2;
        s1 = n1;
        s2 = n2;
        return out;
    }
};

class RegionVoice {
public:
    bool IsActive() const { return active_; }
    // Sounding and not fading out after a kill or a choke.
    bool IsHeld() const { return active_ && !fading_; }
    bool IsFading() const { return active_ && fading_; }
    const Region* GetRegion() const { return region_; }
    uint64_t Age() const { return age_; }

    // False when the region has nothing to play (start past its end).
    bool Start(const Region& region, const StartInfo& info, const RenderContext& ctx, uint64_t age);
    // Note-off: release stage (a one-shot plays on; a sustain loop is left).
    void Release();
    // Fades out within a millisecond, whatever the stage.
    void Fade(double sampleRate);
    void Stop() { active_ = false; }

    // Adds n frames (n <= kSubBlock) to left and right; false when nothing sounded.
    bool Render(float* left, float* right, uint32_t n, RenderContext& ctx);

private:
    struct Svf {
        float ic1[2] = {0, 0}, ic2[2] = {0, 0};
    };
    struct Biquad {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float z1[2] = {0, 0}, z2[2] = {0, 0};
        float freq = -1.0f, bw = -1.0f, gain = 0.0f;  // the values the coefficients were made for
    };

    void ReadControllers(const RenderContext& ctx, float sums[kContinuousTargets]) const;
    // A continuous target's opcode value `base` moved by its smoothed
    // controllers, kept within the opcode's range.
    float Moved(Target t, float base) const;
    // Equaliser band `band`'s gain in dB, moved by its controllers.
    float EqGain(size_t band) const;
    template <int Channels>
    uint32_t Fetch(float* l, float* r, uint32_t n, RenderContext& ctx);
    void UpdateFilter(float cutoffHz, float resonanceDb, double rate);

    // The output matrix the region's gain, pan, width and position ask for now.
    void TargetGains(float out[4]) const;

    const Region* region_ = nullptr;
    const Sample* sample_ = nullptr;
    bool active_ = false;
    bool fading_ = false;
    bool released_ = false;
    bool looping_ = false;    // loops while held (continuous, or sustain before release)
    bool loopSustain_ = false;
    bool oneShot_ = false;
    uint64_t age_ = 0;

    double position_ = 0.0;
    double baseRatio_ = 1.0;  // sample rate / player rate
    double increment_ = 1.0;  // frames per output frame
    float baseCents_ = 0.0f;
    int64_t lastFrame_ = 0;
    int64_t loopStart_ = 0, loopEnd_ = 0;

    float staticGain_ = 1.0f;  // velocity and release decay
    float smoothed_[kContinuousTargets] = {};
    float coef_[4] = {};       // current matrix: L->L, R->L, L->R, R->R (mono: L->L, L->R)
    uint32_t fadeLeft_ = 0;     // frames of the kill fade still to go
    float fadeStep_ = 0.0f;     // 1 / the fade's length

    Envelope amp_, fil_;
    bool hasFilEnv_ = false;
    float filDepth_ = 0.0f;
    float cutoffBaseCents_ = 0.0f;  // key and velocity tracking
    float g_ = 0.0f, k_ = 1.0f;     // filter prewarped cutoff and damping
    TwoPoleCoefficients twoPole_;
    float lastCutoffCents_ = 0.0f, cutoffHz_ = 0.0f;
    float lastPitchCents_ = 0.0f;
    bool gainFollows_ = false;      // a controller moves gain, pan, width or position
    float lastCutoff_ = -1.0f, lastResonance_ = 0.0f;
    Svf svf_;
    Biquad eq_[3];
    double lfoPhase_ = 0.0;
    double lfoTime_ = 0.0;  // seconds since start
    float lfoGain_ = 1.0f;
};

}  // namespace Quillon::sfz
