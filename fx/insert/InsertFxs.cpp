/*
 * Runs two effect slots in series for each block: the first writes a stereo scratch pair, the
 * second reads that pair plus its own further inputs and writes the caller's outputs. DoInit has
 * to come before Process, because it allocates the scratch and sets the pointers through which the
 * slots are joined.
 */
#include "fx/insert/InsertFxs.h"

#include <algorithm>
#include <cstring>

#include "dsp/framework/Seed.h"

namespace Quillon::Processor {

InsertFxs::InsertFxs(const std::string& name, uint32_t seed)
    : ModuleContainer(name, kNumInputs, kNumOutputs, dsp::ModuleParamSet(),
                      dsp::ChildArgs(std::string("InsertFx1"), seed != 0 ? dsp::MixSeed(seed, 0) : 0u),
                      dsp::ChildArgs(std::string("InsertFx2"), seed != 0 ? dsp::MixSeed(seed, 1) : 0u)) {}

void InsertFxs::DoInit(uint32_t blockSize, float) {
    const uint32_t padded = dsp::PaddedBlockSize(blockSize);
    scratch_.assign(size_t(2) * padded, 0.0f);
    scratch_.shrink_to_fit();
    // Taken after assign and shrink_to_fit, since either may move the storage.
    scratchPair_ = {scratch_.data(), scratch_.data() + padded};
}

bool InsertFxs::Process(const dsp::ProcessContext& context) {
    dsp::ProcessContext first = context;
    first.numInputs = std::min(context.numInputs, kSlotInputs);  // fewer: slot 1 refuses the block
    first.outputs = scratchPair_.data();
    first.numOutputs = 2;
    Child<0>().RunBlock(first);

    std::array<const float*, kSlotInputs> inputs;
    inputs[0] = scratchPair_[0];
    inputs[1] = scratchPair_[1];
    constexpr uint32_t kOwn = kSlotInputs - 2;  // slot 2's inputs 2..105 are chain inputs 108..211
    // The comparison guards an unsigned subtraction: 110 inputs give 110 - 108 = 2, while 107
    // would wrap to a huge count.
    const uint32_t given = context.numInputs > kSlotInputs + 2 ? std::min(context.numInputs - kSlotInputs - 2, kOwn) : 0;
    if (given > 0)
        std::memcpy(&inputs[2], context.inputs + kSlotInputs + 2, sizeof(const float*) * given);
    // Inputs the caller did not supply become null, so slot 2's list has no uninitialised entries.
    std::fill(inputs.begin() + 2 + given, inputs.end(), nullptr);
    dsp::ProcessContext second = context;
    second.inputs = inputs.data();
    second.numInputs = kSlotInputs;
    Child<1>().RunBlock(second);
    return true;
}

float InsertFxs::GetSlotFeedbackValue(uint32_t slot, uint32_t j) {
    return slot < 2 ? Slot(slot).GetFeedbackValue(j) : 0.0f;
}

}  // namespace Quillon::Processor
