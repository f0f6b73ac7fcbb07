// The plate reverb and its tank through the shared unit harness.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fx/master/DattorroCore.h"
#include "fx/master/Reverb.h"
#include "tests/support/UnitHarness.h"

namespace Quillon::test {
namespace {

using dsp::DattorroCore;
using dsp::Reverb;

// Glides the harness bounds: a size change (with the default 0.5 s and with a
// short smoothing time), the smoothing time itself, predelay and decay.
std::vector<HarnessJump> CoreJumps() {
    return {{DattorroCore::kSize, 0.5f, 0.95f},           {DattorroCore::kSize, 0.9f, 0.1f},
            {DattorroCore::kSmoothTimeDelay, 0.5f, 0.02f}, {DattorroCore::kPredelay, 0.0001f, 0.7f},
            {DattorroCore::kDecay, 0.2f, 1.0f},            {DattorroCore::kExcursion, 0.8f, 0.1f}};
}

struct CoreHarness {
    using Unit = DattorroCore;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>(""); }
    static constexpr uint32_t kAudioInputs = 1;
    static std::vector<HarnessJump> Jumps() { return CoreJumps(); }
};

struct ReverbHarness {
    using Unit = Reverb;
    static std::unique_ptr<Unit> Make() { return std::make_unique<Unit>("Reverb"); }
    static std::vector<HarnessSetting> Settings() { return {{Reverb::kWet, 0.8f}}; }
    static std::vector<HarnessJump> Jumps() {
        std::vector<HarnessJump> jumps = CoreJumps();
        jumps.push_back({Reverb::kWet, 0.0f, 1.0f});
        jumps.push_back({Reverb::kMSMix, 1.0f, 0.0f});
        jumps.push_back({Reverb::kLPBandWith, 1.0f, 0.2f});
        jumps.push_back({Reverb::kHPBandWith, 0.0f, 0.6f});
        return jumps;
    }
};

// The plate as the size glide's slower twin: a size change with a 20 ms
// smoothing time, set before the change.
struct FastGlideHarness : ReverbHarness {
    static std::vector<HarnessSetting> Settings() {
        return {{Reverb::kWet, 1.0f}, {DattorroCore::kSmoothTimeDelay, 0.02f}};
    }
    static std::vector<HarnessJump> Jumps() { return {{DattorroCore::kSize, 0.2f, 1.0f}}; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(PlateCore, UnitHarness, ::testing::Types<CoreHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(PlateReverb, UnitHarness, ::testing::Types<ReverbHarness>);
INSTANTIATE_TYPED_TEST_SUITE_P(PlateFastGlide, UnitHarness, ::testing::Types<FastGlideHarness>);

}  // namespace
}  // namespace Quillon::test
