#include "fx/insert/InsertFxs.h"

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
    scratchPair_ = {scratch_.data(), scratch_.data() + padded};
}

bool InsertFxs::Process(const dsp::ProcessContext& context) {
    dsp::ProcessContext first = context;
    first.numInputs = kSlotInputs;
    first.outputs = scratchPair_.data();
    first.numOutputs = 2;
    Child<0>().RunBlock(first);

    std::array<const float*, kSlotInputs> inputs{};
    inputs[0] = scratchPair_[0];
    inputs[1] = scratchPair_[1];
    for (uint32_t i = 2; i < kSlotInputs && kSlotInputs + i < context.numInputs; ++i)
        inputs[i] = context.inputs[kSlotInputs + i];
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
