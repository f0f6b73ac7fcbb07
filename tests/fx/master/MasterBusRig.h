#pragma once
// A master bus driven as the processor drives it: 46 inputs (the two layer
// mixes, the modulation inputs left null), 2 outputs, the block protocol once
// per block. Ids are the bus's local ids.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "fx/master/MasterFXBus.h"

namespace Quillon::test {

namespace bus {
using Processor::MasterDelay;
using Processor::MasterFXBus;
using Processor::MasterReverb;
constexpr uint32_t kFxEnable = MasterFXBus::kFxEnable;
// The delay stage's own ids and its selector's bypass.
constexpr uint32_t kDelayOutputGain = 82, kDelayRoutingMode = 83, kDelaySendLevel = 84, kDelayWet = 85;
constexpr uint32_t kDelayBypass = MasterDelay::kBypass;
// The reverb stage: its selector's ids + 86, then its own.
constexpr uint32_t R(uint32_t selectorId) { return MasterFXBus::kReverbFirst + selectorId; }
constexpr uint32_t kReverbOutputGain = 166, kReverbRoutingMode = 167, kReverbSendLevel = 168, kReverbWet = 169;
using Convo = MasterReverb::ConvoWrapper;
constexpr uint32_t C(uint32_t convoId) { return R(MasterReverb::kConvoFirst + convoId); }
}  // namespace bus

class BusRig {
public:
    // Layer A's left and right sample at frame i (layer B stays silent).
    using Source = std::function<std::array<float, 2>(uint64_t frame)>;

    explicit BusRig(float rate = 48000.0f)
        : bus(std::make_unique<Processor::MasterFXBus>("MasterFX")), rate_(rate),
          block_(4 * uint32_t(std::lround(double(rate) * 11.0 / 44100.0))) {
        for (auto* v : {&a_[0], &a_[1], &out_[0], &out_[1]})
            v->assign(block_, 0.0f);
    }

    void Init() { bus->Init(block_, rate_); }
    uint32_t Block() const noexcept { return block_; }
    float Rate() const noexcept { return rate_; }
    uint64_t Frames() const noexcept { return frame_; }

    // One block of `frames` (default: the block size); appends the outputs.
    void Run(uint32_t frames = 0) {
        const uint32_t n = frames ? frames : block_;
        for (uint32_t i = 0; i < n; ++i) {
            const std::array<float, 2> x = source ? source(frame_ + i) : std::array<float, 2>{0.0f, 0.0f};
            a_[0][i] = x[0];
            a_[1][i] = x[1];
        }
        std::array<const float*, Processor::MasterFXBus::kNumInputs> inputs{};
        inputs[0] = a_[0].data();
        inputs[1] = a_[1].data();
        std::array<float*, 2> outputs = {out_[0].data(), out_[1].data()};
        dsp::ProcessContext c;
        c.inputs = inputs.data();
        c.numInputs = uint32_t(inputs.size());
        c.outputs = outputs.data();
        c.numOutputs = 2;
        c.numFrames = n;
        bus->RunBlock(c);
        for (uint32_t ch = 0; ch < 2; ++ch)
            rendered[ch].insert(rendered[ch].end(), out_[ch].begin(), out_[ch].begin() + n);
        frame_ += n;
    }
    void RunSeconds(double seconds) {
        const auto target = uint64_t(seconds * double(rate_));
        while (frame_ < target)
            Run();
    }

    std::unique_ptr<Processor::MasterFXBus> bus;
    Source source;
    std::array<std::vector<float>, 2> rendered;

private:
    float rate_;
    uint32_t block_;
    uint64_t frame_ = 0;
    std::array<dsp::AlignedFloatVector, 2> a_;
    std::array<dsp::AlignedFloatVector, 2> out_;
};

}  // namespace Quillon::test
