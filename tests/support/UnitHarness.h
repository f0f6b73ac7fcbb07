#pragma once
// Shared invariants every DSP unit must keep, as a typed GoogleTest suite.
//
// A unit's test instantiates the suite with a traits type describing how to
// build and drive the unit:
//
//   struct DriveHarness {
//       using Unit = Quillon::dsp::Drive;
//       static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Drive"); }
//       // Optional members (defaults in brackets):
//       static std::vector<Quillon::test::HarnessSetting> Settings();   // applied before Init [none]
//       static constexpr uint32_t kInputs = 2, kOutputs = 2;             // context channels [unit's counts]
//       static constexpr uint32_t kAudioInputs = 2;                      // leading audio inputs [min(2, kInputs)]
//       static bool FillInput(Quillon::test::InputBlock& block);         // input channel content [see below]
//       static void Start(Unit& unit);                                   // after Init and Reset [nothing]
//       static bool RunBlock(Unit& unit, const Quillon::dsp::ProcessContext& c);  // [unit.RunBlock(c)]
//       static std::vector<Quillon::test::HarnessJump> Jumps();         // parameter jumps [none]
//       static constexpr float kMaxJumpStep = 0.1f;                      // bound for the jump test [0.1]
//       static constexpr float kTolerance = 1e-5f;                       // split/reset comparisons [1e-5]
//       static std::vector<uint32_t> ExtremeParameters();                // ids the extremes test sets [all]
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Drive, UnitHarness, ::testing::Types<DriveHarness>);
//
// What each test checks, at 44.1, 48, 96, 192 and 384 kHz with the block size
// the processor reports for the rate (4 x round(rate x 11 / 44100)):
// - splitting: rendering in blocks of changing sizes (multiples of 4 up to the
//   block size) gives the output of full blocks, within kTolerance (relative
//   to the peak);
// - reset: Reset(true) after some blocks gives the output of a fresh unit;
// - extremes: every parameter at 0 and at 1 alone, all at 0, all at 1 and
//   random settings, with full-scale inputs and random modulation, never
//   produce NaN or infinity;
// - jumps: each listed parameter jump changes the output by no more than
//   kMaxJumpStep from one sample to the next;
// - allocation: UpdateParameters and Process allocate nothing, also across
//   parameter changes, a reset and a restart.
//
// Inputs: by default audio channels carry a 110 Hz sine at -6 dBFS (the right
// channel a 165 Hz one) and every other channel is absent (a null pointer),
// which units must read as "no modulation". FillInput may fill any channel and
// set the modulation marker (the float before the first sample); returning
// false leaves the channel null.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/Module.h"
#include "dsp/framework/ProcessContext.h"
#include "tests/support/AllocationCounter.h"

namespace Quillon::test {

struct HarnessSetting {
    uint32_t id;
    float normalised;
};

struct HarnessJump {
    uint32_t id;
    float from;  // normalised
    float to;    // normalised
};

// One block of one input channel, handed to FillInput.
struct InputBlock {
    uint32_t channel = 0;
    uint32_t frames = 0;
    uint64_t firstFrame = 0;  // frames rendered before this block
    float sampleRate = 48000.0f;
    bool extreme = false;     // the extremes test asks for full-scale content
    float* data = nullptr;    // frames floats, 16-byte aligned
    float* marker = nullptr;  // the float before data[0]; 0 means "carries no modulation"
};

// The sample rates every unit is checked at, and the processor's block size there.
inline constexpr float kHarnessRates[] = {44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f};
inline uint32_t HarnessBlockSize(float rate) { return 4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0)); }

namespace harness {

template <class T>
concept HasSettings = requires {
    T::Settings();
};
template <class T>
concept HasChannels = requires {
    T::kInputs;
    T::kOutputs;
};
template <class T>
concept HasAudioInputs = requires {
    T::kAudioInputs;
};
template <class T>
concept HasFillInput = requires(InputBlock& b) {
    { T::FillInput(b) } -> std::convertible_to<bool>;
};
template <class T>
concept HasStart = requires(typename T::Unit& u) {
    T::Start(u);
};
template <class T>
concept HasRunBlock = requires(typename T::Unit& u, const dsp::ProcessContext& c) {
    { T::RunBlock(u, c) } -> std::convertible_to<bool>;
};
template <class T>
concept HasJumps = requires {
    T::Jumps();
};
template <class T>
concept HasMaxJumpStep = requires {
    T::kMaxJumpStep;
};
template <class T>
concept HasTolerance = requires {
    T::kTolerance;
};
template <class T>
concept HasExtremeParameters = requires {
    T::ExtremeParameters();
};

// Builds, initialises and drives one unit with the traits' inputs; keeps every
// output sample rendered so far.
template <class Traits>
class Rig {
public:
    using Unit = typename Traits::Unit;
    static constexpr uint32_t kHeader = 4;  // floats before each input buffer (keeps 16-byte alignment)

    explicit Rig(float rate, bool applySettings = true) : rate_(rate), blockSize_(HarnessBlockSize(rate)) {
        unit_ = Traits::Make();
        if (applySettings)
            ApplySettings();
        if constexpr (HasChannels<Traits>) {
            numInputs_ = Traits::kInputs;
            numOutputs_ = Traits::kOutputs;
        } else {
            numInputs_ = unit_->GetNumInputs();
            numOutputs_ = unit_->GetNumOutputs();
        }
        if constexpr (HasAudioInputs<Traits>)
            audioInputs_ = Traits::kAudioInputs;
        else
            audioInputs_ = std::min<uint32_t>(2, numInputs_);
        inputStorage_.resize(numInputs_);
        inputs_.assign(numInputs_, nullptr);
        for (auto& s : inputStorage_)
            s.assign(kHeader + blockSize_, 0.0f);
        outputStorage_.resize(numOutputs_);
        outputs_.resize(numOutputs_);
        for (uint32_t c = 0; c < numOutputs_; ++c) {
            outputStorage_[c].assign(blockSize_, 0.0f);
            outputs_[c] = outputStorage_[c].data();
        }
        rendered_.resize(numOutputs_);
        unit_->Init(blockSize_, rate_);
        Start();
    }

    Unit& unit() { return *unit_; }
    uint32_t blockSize() const { return blockSize_; }
    uint32_t numParameters() const { return unit_->GetNumParameters(); }
    const std::vector<std::vector<float>>& rendered() const { return rendered_; }
    // Moves the input signals' time (frames since the start) without rendering.
    void SetInputPosition(uint64_t frames) { framesDone_ = frames; }
    void ClearRendered() {
        for (auto& r : rendered_)
            r.clear();
    }

    void ApplySettings() {
        if constexpr (HasSettings<Traits>)
            for (const HarnessSetting& s : Traits::Settings())
                unit_->SetParameter(s.id, s.normalised);
    }
    void Start() {
        if constexpr (HasStart<Traits>)
            Traits::Start(*unit_);
    }
    void Reset() {
        unit_->Reset(true);
        Start();
    }

    // Renders `frames` frames (a multiple of 4, at most the block size) as one
    // block. With extreme set, audio inputs carry full-scale noise and present
    // modulation inputs random values in -1..1.
    // With allocations given, the allocations of the unit's block (and only
    // those) are added to it.
    bool Render(uint32_t frames, bool extreme = false, size_t* allocations = nullptr) {
        PrepareInputs(frames, extreme);
        dsp::ProcessContext c;
        c.inputs = numInputs_ ? inputs_.data() : nullptr;
        c.outputs = numOutputs_ ? outputs_.data() : nullptr;
        c.numInputs = numInputs_;
        c.numOutputs = numOutputs_;
        c.numFrames = frames;
        for (uint32_t ch = 0; ch < numOutputs_; ++ch)
            std::fill(outputs_[ch], outputs_[ch] + frames, 0.0f);
        bool result;
        if (allocations)
            ArmAllocationCounter();
        if constexpr (HasRunBlock<Traits>)
            result = Traits::RunBlock(*unit_, c);
        else
            result = unit_->RunBlock(c);
        if (allocations)
            *allocations += DisarmAllocationCounter();
        for (uint32_t ch = 0; ch < numOutputs_; ++ch)
            rendered_[ch].insert(rendered_[ch].end(), outputs_[ch], outputs_[ch] + frames);
        framesDone_ += frames;
        return result;
    }
    void RenderBlocks(uint32_t blocks, bool extreme = false) {
        for (uint32_t b = 0; b < blocks; ++b)
            Render(blockSize_, extreme);
    }

private:
    void PrepareInputs(uint32_t frames, bool extreme) {
        for (uint32_t ch = 0; ch < numInputs_; ++ch) {
            float* data = inputStorage_[ch].data() + kHeader;
            float* marker = data - 1;
            *marker = 0.0f;
            InputBlock block{ch, frames, framesDone_, rate_, extreme, data, marker};
            bool present;
            if constexpr (HasFillInput<Traits>)
                present = Traits::FillInput(block);
            else
                present = DefaultInput(block, ch < audioInputs_);
            if (present && extreme) {
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                if (ch < audioInputs_) {
                    for (uint32_t i = 0; i < frames; ++i)
                        data[i] = u(random_) < 0.0f ? -1.0f : 1.0f;
                } else if (*marker != 0.0f) {
                    for (uint32_t i = 0; i < frames; ++i)
                        data[i] = u(random_);
                }
            }
            inputs_[ch] = present ? data : nullptr;
        }
    }
    static bool DefaultInput(InputBlock& b, bool audio) {
        if (!audio)
            return false;
        const double f = b.channel == 0 ? 110.0 : 165.0;
        for (uint32_t i = 0; i < b.frames; ++i)
            b.data[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * f * double(b.firstFrame + i) / b.sampleRate));
        return true;
    }

    float rate_;
    uint32_t blockSize_;
    uint32_t numInputs_ = 0;
    uint32_t numOutputs_ = 0;
    uint32_t audioInputs_ = 0;
    uint64_t framesDone_ = 0;
    std::unique_ptr<Unit> unit_;
    std::vector<dsp::AlignedFloatVector> inputStorage_;
    std::vector<const float*> inputs_;
    std::vector<dsp::AlignedFloatVector> outputStorage_;
    std::vector<float*> outputs_;
    std::vector<std::vector<float>> rendered_;
    std::mt19937 random_{20261216u};
};

template <class Traits>
float Tolerance() {
    if constexpr (HasTolerance<Traits>)
        return Traits::kTolerance;
    else
        return 1e-5f;
}

// Largest difference between two renderings relative to their peak (or to 1
// when quieter), channel by channel.
inline float RelativeDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    float worst = 0.0f;
    for (size_t ch = 0; ch < a.size() && ch < b.size(); ++ch) {
        const size_t n = std::min(a[ch].size(), b[ch].size());
        float peak = 1.0f;
        for (size_t i = 0; i < n; ++i)
            peak = std::max({peak, std::fabs(a[ch][i]), std::fabs(b[ch][i])});
        for (size_t i = 0; i < n; ++i) {
            const float d = std::fabs(a[ch][i] - b[ch][i]);
            worst = std::max(worst, std::isnan(d) ? INFINITY : d / peak);
        }
    }
    return worst;
}

inline bool AllFinite(const std::vector<std::vector<float>>& x) {
    for (const auto& ch : x)
        for (float v : ch)
            if (!std::isfinite(v))
                return false;
    return true;
}

inline float MaxStep(const std::vector<std::vector<float>>& x) {
    float worst = 0.0f;
    for (const auto& ch : x)
        for (size_t i = 1; i < ch.size(); ++i)
            worst = std::max(worst, std::fabs(ch[i] - ch[i - 1]));
    return worst;
}

}  // namespace harness

template <class Traits>
class UnitHarness : public ::testing::Test {};

TYPED_TEST_SUITE_P(UnitHarness);

TYPED_TEST_P(UnitHarness, SplitBlocksGiveTheSameOutput) {
    for (const float rate : kHarnessRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        harness::Rig<TypeParam> whole(rate);
        harness::Rig<TypeParam> split(rate);
        const uint32_t block = whole.blockSize();
        const uint32_t total = 12 * block;
        whole.RenderBlocks(12);
        // Sizes cycle through small, odd-looking and full blocks.
        const uint32_t pattern[] = {4, block, 8, block - 4, 12, block / 2 & ~3u, block, 16};
        uint32_t done = 0;
        for (size_t k = 0; done < total; ++k) {
            const uint32_t n = std::min(std::max(4u, pattern[k % std::size(pattern)]), total - done);
            split.Render(n);
            done += n;
        }
        EXPECT_TRUE(harness::AllFinite(whole.rendered()));
        EXPECT_LE(harness::RelativeDifference(whole.rendered(), split.rendered()), harness::Tolerance<TypeParam>());
    }
}

TYPED_TEST_P(UnitHarness, ResetEqualsAFreshUnit) {
    for (const float rate : kHarnessRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        harness::Rig<TypeParam> used(rate);
        used.RenderBlocks(7);
        used.Reset();
        used.ClearRendered();
        // The fresh unit is fed the same input span as the used one after its reset.
        harness::Rig<TypeParam> fresh(rate);
        fresh.SetInputPosition(uint64_t(7) * fresh.blockSize());
        used.RenderBlocks(6);
        fresh.RenderBlocks(6);
        EXPECT_LE(harness::RelativeDifference(used.rendered(), fresh.rendered()), harness::Tolerance<TypeParam>());
    }
}

TYPED_TEST_P(UnitHarness, ExtremeParameterValuesStayFinite) {
    for (const float rate : kHarnessRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        harness::Rig<TypeParam> rig(rate);
        std::vector<uint32_t> ids;
        if constexpr (harness::HasExtremeParameters<TypeParam>) {
            ids = TypeParam::ExtremeParameters();
        } else {
            for (uint32_t id = 0; id < rig.numParameters(); ++id)
                ids.push_back(id);
        }
        auto check = [&](const char* what, uint32_t id) {
            rig.ClearRendered();
            rig.Render(rig.blockSize(), true);
            rig.Render(rig.blockSize(), true);
            rig.Render(rig.blockSize() / 2 & ~3u ? rig.blockSize() / 2 & ~3u : 4, true);
            if (!harness::AllFinite(rig.rendered()))
                ADD_FAILURE() << "non-finite output with " << what << " (id " << id << ")";
        };
        for (const float v : {0.0f, 1.0f}) {
            for (uint32_t id : ids)
                rig.unit().SetParameter(id, v);
            check(v == 0.0f ? "every parameter at 0" : "every parameter at 1", 0);
        }
        for (uint32_t id : ids) {
            for (const float v : {0.0f, 1.0f}) {
                rig.ApplySettings();
                rig.unit().SetParameter(id, v);
                check(v == 0.0f ? "one parameter at 0" : "one parameter at 1", id);
            }
        }
        std::mt19937 random(7u);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int trial = 0; trial < 12; ++trial) {
            for (uint32_t id : ids)
                rig.unit().SetParameter(id, u(random));
            check("random settings", uint32_t(trial));
        }
    }
}

TYPED_TEST_P(UnitHarness, ParameterJumpsGiveNoClick) {
    if constexpr (harness::HasJumps<TypeParam>) {
        float bound = 0.1f;
        if constexpr (harness::HasMaxJumpStep<TypeParam>)
            bound = TypeParam::kMaxJumpStep;
        for (const float rate : kHarnessRates) {
            for (const HarnessJump& jump : TypeParam::Jumps()) {
                SCOPED_TRACE(::testing::Message()
                             << "rate " << rate << ", id " << jump.id << " " << jump.from << " -> " << jump.to);
                harness::Rig<TypeParam> rig(rate);
                rig.unit().SetParameter(jump.id, jump.from);
                rig.RenderBlocks(8);
                rig.unit().SetParameter(jump.id, jump.to);
                rig.RenderBlocks(8);
                EXPECT_TRUE(harness::AllFinite(rig.rendered()));
                EXPECT_LE(harness::MaxStep(rig.rendered()), bound);
            }
        }
    } else {
        GTEST_SKIP() << "no parameter jumps listed for this unit";
    }
}

TYPED_TEST_P(UnitHarness, ProcessAllocatesNothing) {
    for (const float rate : kHarnessRates) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        harness::Rig<TypeParam> rig(rate);
        std::vector<HarnessJump> jumps;
        if constexpr (harness::HasJumps<TypeParam>)
            jumps = TypeParam::Jumps();
        rig.RenderBlocks(2);  // first blocks may differ from steady ones; warm up outside the count
        rig.ClearRendered();
        size_t count = 0;
        auto counted = [&](uint32_t frames) { rig.Render(frames, false, &count); };
        for (int round = 0; round < 2; ++round) {
            for (const HarnessJump& j : jumps) {
                rig.unit().SetParameter(j.id, round == 0 ? j.to : j.from);
                counted(rig.blockSize());
            }
            counted(4);
            counted(rig.blockSize());
            rig.Reset();
            counted(rig.blockSize());
        }
        EXPECT_EQ(count, 0u) << "allocations on the block path";
        rig.ClearRendered();
    }
}

REGISTER_TYPED_TEST_SUITE_P(UnitHarness, SplitBlocksGiveTheSameOutput, ResetEqualsAFreshUnit,
                            ExtremeParameterValuesStayFinite, ParameterJumpsGiveNoClick, ProcessAllocatesNothing);

}  // namespace Quillon::test
