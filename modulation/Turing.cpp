/*
 * Turns clock triggers into a held pseudo-random level. Seed fills the register, Process passes
 * non-empty blocks to the generator base, and Generate reads the base's trigger and phase buffers,
 * advancing register and random state only on a step. The last value is kept in a member, so
 * blocks without a trigger repeat it.
 */
#include "modulation/Turing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "modulation/LFO.h"

namespace Quillon::dsp {

namespace {

// 2^-32: a u32 state to [0, 1).
constexpr float kInvTwoPow32 = 2.3283064e-10f;
constexpr int32_t kMaxBits = 32;

// The order must match the Param enum, whose values index params.
std::vector<ModuleParam> OwnParams() {
    std::vector<ModuleParam> p;
    p.emplace_back("Flip");
    p.emplace_back("Bits", 32u, 1.0f, 1.0f);
    p.emplace_back("GateOut");
    return p;
}

// Clamps to 0..1; a NaN sum counts as 0.
inline float Clamp01(float x) noexcept { return x > 0.0f ? std::min(x, 1.0f) : 0.0f; }

}  // namespace

Turing::Turing(const std::string& moduleName, uint32_t seed) : IGenerator(moduleName, 3, 1, OwnParams()) {
    SetRateInput(kRateInputPerBlock, kRateInput);
    SetParameterPlain(kMode, 2.0f);
    Seed(seed);
}

// Leaves the output value alone: the new register is heard only from the next step.
void Turing::Seed(uint32_t seed) noexcept {
    randomState = MakeSeed(seed);
    shiftRegister = 0;
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (LFO::DrawBipolar(randomState) >= 0.0f)
            shiftRegister |= 1u << bit;
}

uint32_t Turing::WindowMask(int32_t bits) noexcept {
    const int32_t e = std::clamp(bits, 1, kMaxBits);
    return uint32_t((uint64_t(1) << e) - 1u);
}

bool Turing::Process(const ProcessContext& context) {
    if (context.numFrames == 0)
        return true;  // nothing to render; the clock stays where it is
    return IGenerator::Process(context);
}

bool Turing::Generate(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    const float bits = params[kBits].GetModulatedValue(context, kBitsInput);
    float flipProbability = params[kFlip].GetNormalizedValue();
    if (ModuleParam::IsModulationInput(context, kFlipInput))
        flipProbability = Clamp01(flipProbability + context.inputs[kFlipInput][0]);

    const float* trigger = GetTriggerBuffer();
    bool step = false;
    // Several triggers in one block collapse into a single step.
    for (uint32_t i = 0; i < n; ++i)
        step = step || trigger[i] > 0.5f;

    if (step) {
        // Truncation of the clamped value; the clamp also turns an infinite plain
        // value into a valid length.
        const auto length = int32_t(std::clamp(bits, 1.0f, float(kMaxBits)));
        const uint32_t mask = WindowMask(length);
        const uint32_t old = (shiftRegister >> (length - 1)) & 1u;
        const float u = float(NextXorShift32(randomState)) * kInvTwoPow32;
        // The inclusive comparison makes a probability of 1 flip on every draw; the zero test
        // keeps 0 locked whatever is drawn.
        const uint32_t flip = (u <= flipProbability && flipProbability != 0.0f) ? 1u : 0u;
        // With length 4, window 1011 and no flip, the shift gives 10110, the recycled 1 makes
        // 10111, and the mask leaves 0111: 7 / 15, about 0.467.
        const uint32_t window = (((shiftRegister & mask) << 1) | (old ^ flip)) & mask;
        shiftRegister = (shiftRegister & ~mask) | window;
        value = float(window) / float(mask);
    }

    if (context.numOutputs > 0 && context.outputs[0])
        std::fill(context.outputs[0], context.outputs[0] + n, value);
    // Sample 0 of the phase exists only when the block has frames.
    if (n > 0)
        params[kGateOut].StorePlain(GetPhaseBuffer()[0] < 0.5f ? 1.0f : 0.0f);
    return true;
}

}  // namespace Quillon::dsp
