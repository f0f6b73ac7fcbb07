#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

// First-order DC-blocking high-pass on N channels (N at most 4), module
// "DCBlocker" with N inputs and N outputs and one parameter "ConfCutoff"
// (linear 1..20 Hz).
//
// The filter is the bilinear transform of s / (s + wc) without frequency
// prewarping: with g = 2 fs / (2 pi fc) and h = 1 / (g + 1),
//   b0 = g h, b1 = -b0, a1 = (1 - g) h,
//   y = b0 x + s;  s = b1 x - a1 y   (transposed direct form II, s starts at 0).
// The coefficients are computed in double precision and kept as floats, one
// lane per channel (lanes past N unused), so all channels run in one pass per
// frame. At 2 Hz and 44.1 kHz the pole sits at about 0.99972: a step decays
// with a time constant of about 3500 samples.
//
// DoInit stores the rate and computes the coefficients; UpdateParameters
// recomputes them when "ConfCutoff" changed; DoReset clears the states.
// Process runs the channels the context carries on both sides (up to N) and
// always returns true. Audio thread: no allocation, lock or throw.
template <uint32_t N>
class DCBlockerN final : public UnitModule {
    static_assert(N >= 1 && N <= 4, "one lane per channel, four lanes");

public:
    enum Param : uint32_t { kConfCutoff, kNumParams };
    static constexpr uint32_t kLanes = 4;

    DCBlockerN();

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    float GetB0() const noexcept { return b0_[0]; }
    float GetB1() const noexcept { return b1_[0]; }
    float GetA1() const noexcept { return a1_[0]; }
    float GetState(uint32_t channel) const noexcept { return state_[channel]; }

    // Voices side by side: with deferral on, Process leaves its loop pending
    // (keeping the context's channel pointers); RunPending then runs the
    // pending loops of several blockers one channel to an SSE lane, four lanes
    // to a register and two registers side by side (the last group padded
    // with repeats of its last channel), each lane with the loop's own steps,
    // so every channel gets exactly the samples it gets alone.
    void SetDeferChannels(bool on) noexcept { defer_ = on; }
    bool HasPendingChannels() const noexcept { return pendingChannels_ != 0; }
    static void RunPending(DCBlockerN* const* blockers, uint32_t count) noexcept;
    // Channel `to` takes channel `from`'s state (an owner that ran `from`
    // alone on the signal both carry keeps `to` where running it would have
    // left it).
    void CopyState(uint32_t from, uint32_t to) noexcept {
        if (from < N && to < N)
            state_[to] = state_[from];
    }

private:
    struct Lane {
        DCBlockerN* blocker;
        uint32_t channel;
    };
    void UpdateCoefficients() noexcept;
    template <uint32_t G>
    static void RunLanes(const Lane* lanes, uint32_t n) noexcept;

    float sampleRate_ = 1.0f;
    float cutoff_ = 1.0f;
    alignas(16) std::array<float, kLanes> b0_{};
    alignas(16) std::array<float, kLanes> b1_{};
    alignas(16) std::array<float, kLanes> a1_{};
    alignas(16) std::array<float, kLanes> state_{};
    const float* pendingIn_[kLanes] = {};
    float* pendingOut_[kLanes] = {};
    uint32_t pendingFrames_ = 0;
    uint32_t pendingChannels_ = 0;  // 0: nothing pending
    bool defer_ = false;
};

extern template class DCBlockerN<2>;

}  // namespace Quillon::dsp
