#include "dsp/framework/Smoother.h"

#include <algorithm>
#include <cmath>

namespace Quillon::dsp {

// ---------------------------------------------------------------- SmootherSRL

float SmootherSRL::Tick() {
    if (current == target)
        return current;
    const float d = target - current;
    if (d > step_)
        current += step_;
    else if (d < -step_)
        current -= step_;
    else
        current = target;
    return current;
}

void SmootherSRL::UpdateCoefficients() {
    step_ = float((double(range_) * double(ticks_)) / (double(rate_) * double(time_)));
}

void SmootherSRL::ProcessBlock(float* out, uint32_t n) noexcept {
    if (n == 0)
        return;
    if (current == target) {
        std::fill(out, out + n, target);
        return;
    }
    const float c = current;
    const float s = step_;
    const float d = target - c;
    // out[i] is the value after i + 1 steps.
    if (d > 0.0f) {
        if (d >= s * float(n)) {
            for (uint32_t i = 0; i < n; ++i)
                out[i] = c + s * float(i + 1);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const float moved = s * float(i + 1);
                out[i] = moved < d ? c + moved : target;
            }
        }
    } else {
        if (d > -s * float(n)) {
            for (uint32_t i = 0; i < n; ++i) {
                const float moved = s * float(i + 1);
                out[i] = d < -moved ? c - moved : target;
            }
        } else {
            for (uint32_t i = 0; i < n; ++i)
                out[i] = c - s * float(i + 1);
        }
    }
    current = out[n - 1];
}

// ---------------------------------------------------------------- SmootherLPF

double SmootherLPF::EpsilonFor(double v) noexcept { return std::max(std::fabs(v) * 1e-12, 1e-20); }

float SmootherLPF::Tick() {
    const double c = (target - current) * k_;
    if (std::fabs(c) < epsilon_)
        current = target;
    else
        current += c;
    return float(current);
}

void SmootherLPF::UpdateCoefficients() {
    // exp(-5 ticks / (time rate)): after `time` seconds e^-5 of a step is left.
    a_ = std::exp(double(ticks_) / (time_ * -0.2 * rate_));
    k_ = 1.0 - a_;
    invK_ = 1.0 / k_;
    a4_ = a_ * a_ * a_ * a_;
}

void SmootherLPF::DecayBlock(float* out, uint32_t from, uint32_t n, double goal) noexcept {
    if (from >= n)
        return;
    // Tick snaps when a step would be below epsilon, i.e. when the distance
    // before the step is below epsilon / k; after the step that distance has
    // shrunk by a, hence the threshold on the deviation after the step.
    const double threshold = epsilon_ * a_ * invK_;
    const double d = current - goal;
    double lanes[4] = {d * a_, d * a_ * a_, d * a_ * a_ * a_, d * a4_};
    double last = current;
    uint32_t i = from;
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) {
            const double dev = lanes[j];
            const double v = std::fabs(dev) < threshold ? goal : goal + dev;
            out[i + j] = float(v);
            last = v;
            lanes[j] *= a4_;
        }
    }
    for (int j = 0; i < n; ++i, ++j) {
        const double dev = lanes[j];
        last = std::fabs(dev) < threshold ? goal : goal + dev;
        out[i] = float(last);
    }
    current = last;
}

void SmootherLPF::ProcessBlock(float* out, uint32_t n) noexcept {
    if (n == 0)
        return;
    if (current == target) {
        std::fill(out, out + n, float(target));
        return;
    }
    DecayBlock(out, 0, n, target);
}

// ---------------------------------------------------------- SmootherInterpLPF

void SmootherInterpLPF::SetRampLength(uint32_t steps) noexcept {
    rampLength_ = std::max<uint32_t>(steps, 1);
    invRampLength_ = 1.0 / double(rampLength_);
    rampIndex_ = rampLength_ - 1;
    rampIncrement_ = 0.0;
}

void SmootherInterpLPF::RestartRamp(float v) noexcept {
    rampIndex_ = 0;
    rampIncrement_ = (double(v) - rampValue_) * invRampLength_;
    epsilon_ = EpsilonFor(v);
}

void SmootherInterpLPF::Reset(float v) {
    target = v;
    current = v;
    rampValue_ = v;
    rampIndex_ = rampLength_ - 1;
    rampIncrement_ = 0.0;
}

void SmootherInterpLPF::Set(float currentValue, float targetValue) {
    if (currentValue != targetValue) {
        epsilon_ = EpsilonFor(targetValue);
        rampIndex_ = 0;
        rampIncrement_ = (double(targetValue) - double(currentValue)) * invRampLength_;
    } else {
        rampIndex_ = rampLength_ - 1;
        rampIncrement_ = 0.0;
    }
    target = targetValue;
    current = currentValue;
    rampValue_ = currentValue;
}

float SmootherInterpLPF::Tick() {
    if (RampRunning()) {
        ++rampIndex_;
        rampValue_ += rampIncrement_;
    } else {
        rampValue_ = target;
    }
    const double c = (rampValue_ - current) * k_;
    if (std::fabs(c) < epsilon_)
        current = rampValue_;
    else
        current += c;
    return float(current);
}

void SmootherInterpLPF::ProcessBlock(float* out, uint32_t n) noexcept {
    if (n == 0)
        return;
    if (current == target) {
        std::fill(out, out + n, float(target));
        // Settled: nothing is left of a ramp either.
        rampIndex_ = rampLength_ - 1;
        rampValue_ = target;
        return;
    }
    uint32_t done = 0;
    if (RampRunning()) {
        // The ramp runs for the ticks it has left, never past its end: a block
        // shorter than the ramp leaves the rest for the next block.
        const uint32_t m = std::min(n, rampLength_ - 1 - rampIndex_);
        const double r0 = rampValue_;
        const double inc = rampIncrement_;
        // Closed form of the Tick recurrence on a ramp r_i = r0 + inc i:
        // current_i = r_i - lag + (current - r0 + lag) a^i, lag = a inc / k.
        const double lag = a_ * inc * invK_;
        const double threshold = epsilon_ * a_ * invK_;
        double transient = current - r0 + lag;
        double last = current;
        for (uint32_t i = 1; i <= m; ++i) {
            transient *= a_;
            const double r = r0 + inc * double(i);
            const double dev = transient - lag;
            last = std::fabs(dev) < threshold ? r : r + dev;
            out[i - 1] = float(last);
        }
        current = last;
        rampIndex_ += m;
        rampValue_ = r0 + inc * double(m);
        done = m;
    }
    if (done < n) {
        // Ramp finished: the input of the low-pass is the target itself.
        rampValue_ = target;
        DecayBlock(out, done, n, target);
    }
}

}  // namespace Quillon::dsp
