#pragma once
#include <cstdint>

namespace Quillon::dsp {

// Parameter smoothers: turn values that change once per block (a knob, a gate,
// a bypass switch) into per-sample trajectories without clicks.
// - SmootherSRL: slew-rate limiter in float; constant speed, lands exactly on
//   the target. A full-range change takes `time` seconds.
// - SmootherLPF: one-pole low-pass in double; after `time` seconds e^-5 (about
//   0.7 %, -43 dB) of a step remains; snaps to the target below a relative 1e-12.
// - SmootherInterpLPF: the LPF driven by a linear ramp of its target over N
//   ticks (owners set N to the block size), so a target set once per block is
//   reached by the ramp at the block's end and the low-pass rounds the corners.
//
// Owners set time/ticks/range at construction and the rate in DoInit, then call
// UpdateCoefficients. Tick and ProcessBlock allocate nothing and never throw;
// ProcessBlock(out, n) writes exactly what n calls of Tick would return (to
// rounding) and leaves the same state behind, for any n, including blocks
// shorter than the ramp. A time or rate of 0 makes the SRL jump at once.
template <class T>
class Smoother {
public:
    virtual ~Smoother() = default;
    // Advances one step and returns the new current value.
    virtual float Tick() = 0;
    virtual void SetTarget(float v) { target = T(v); }
    // Starts at v with no transition.
    virtual void Reset(float v) {
        target = T(v);
        current = T(v);
    }
    virtual void Set(float currentValue, float targetValue) {
        current = T(currentValue);
        target = T(targetValue);
    }
    // Recomputes the per-step coefficient from the timing fields.
    virtual void UpdateCoefficients() = 0;

    T GetTarget() const noexcept { return target; }
    T GetCurrent() const noexcept { return current; }
    bool IsSettled() const noexcept { return current == target; }

protected:
    T target{};
    T current{};
};

class SmootherSRL final : public Smoother<float> {
public:
    // time: seconds for a change of `range`; ticks: samples per Tick.
    explicit SmootherSRL(float timeSeconds = 0.0f, uint32_t ticksPerStep = 1, float rangeSize = 1.0f)
        : time_(timeSeconds), ticks_(ticksPerStep), range_(rangeSize) {}

    float Tick() override;
    void UpdateCoefficients() override;
    // n values (a multiple of 4 in the framework; any n works) of successive
    // ticks into out; current becomes the last.
    void ProcessBlock(float* out, uint32_t n) noexcept;

    void SetTime(float seconds) noexcept { time_ = seconds; }
    void SetTicks(uint32_t ticks) noexcept { ticks_ = ticks; }
    void SetRange(float range) noexcept { range_ = range; }
    void SetRate(float sampleRate) noexcept { rate_ = sampleRate; }
    float GetTime() const noexcept { return time_; }
    float GetStep() const noexcept { return step_; }

private:
    float time_;
    uint32_t ticks_;
    float rate_ = 0.0f;
    float range_;
    float step_ = 0.0f;
};

class SmootherLPF : public Smoother<double> {
public:
    explicit SmootherLPF(double timeSeconds = 0.0, uint32_t ticksPerStep = 1)
        : time_(timeSeconds), ticks_(ticksPerStep) {}

    float Tick() override;
    // Changes the target and the snap threshold; setting the present target
    // again changes nothing (inline: that case is a comparison).
    void SetTarget(float v) override {
        if (double(v) == target)
            return;
        target = v;
        epsilon_ = EpsilonFor(v);
    }
    void UpdateCoefficients() override;
    // n successive ticks into out (closed form, four samples per step of a^4).
    void ProcessBlock(float* out, uint32_t n) noexcept;

    void SetTime(double seconds) noexcept { time_ = seconds; }
    void SetTicks(uint32_t ticks) noexcept { ticks_ = ticks; }
    void SetRate(double sampleRate) noexcept { rate_ = sampleRate; }
    double GetPole() const noexcept { return a_; }
    double GetEpsilon() const noexcept { return epsilon_; }

protected:
    static double EpsilonFor(double v) noexcept;
    // Closed-form decay towards `goal` from current for samples [from, n).
    void DecayBlock(float* out, uint32_t from, uint32_t n, double goal) noexcept;

    double time_;
    uint32_t ticks_;
    double rate_ = 0.0;
    double a_ = 0.0;     // pole: the share of the distance left after one step
    double k_ = 1.0;     // 1 - a
    double invK_ = 1.0;  // 1 / k
    double a4_ = 0.0;    // a^4, four steps at once
    double epsilon_ = 1e-20;
};

class SmootherInterpLPF final : public SmootherLPF {
public:
    explicit SmootherInterpLPF(double timeSeconds = 0.0, uint32_t ticksPerStep = 1, uint32_t rampSteps = 1)
        : SmootherLPF(timeSeconds, ticksPerStep) {
        SetRampLength(rampSteps);
    }

    float Tick() override;
    // Restarts the ramp when v differs from the ramp's present value (inline:
    // a resting target set every block costs a comparison).
    void SetTarget(float v) override {
        target = v;
        if (double(v) != rampValue_)
            RestartRamp(v);
    }
    void Reset(float v) override;
    void Set(float currentValue, float targetValue) override;
    void ProcessBlock(float* out, uint32_t n) noexcept;

    // N, the number of ticks a ramp takes (at least 1); ends a running ramp.
    void SetRampLength(uint32_t steps) noexcept;
    uint32_t GetRampLength() const noexcept { return rampLength_; }
    double GetRampValue() const noexcept { return rampValue_; }

private:
    bool RampRunning() const noexcept { return rampIndex_ + 1 < rampLength_; }
    void RestartRamp(float v) noexcept;

    uint32_t rampLength_ = 1;
    double invRampLength_ = 1.0;
    uint32_t rampIndex_ = 0;  // ticks taken on the ramp; N - 1 = finished
    double rampIncrement_ = 0.0;
    double rampValue_ = 0.0;  // input of the low-pass
};

}  // namespace Quillon::dsp
