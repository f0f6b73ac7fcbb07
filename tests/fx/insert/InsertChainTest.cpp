// The insert chain: two slots in series through the chain's scratch pair.
#include <gtest/gtest.h>

#include <vector>

#include "fx/insert/InsertFxs.h"
#include "tests/fx/insert/InsertTestSupport.h"

namespace Quillon::test {
namespace {

using Processor::FXVariant;
using Processor::InsertFxs;

struct ChainBlock : SlotBlock {
    explicit ChainBlock(uint32_t frames) : SlotBlock(InsertFxs::kNumInputs, frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            in0[i] = 0.25f * float(i % 7) - 0.5f;
            in1[i] = 0.125f * float(i % 5);
        }
    }
};

TEST(InsertChain, IdsAndNamesOfBothSlots) {
    InsertFxs chain;
    EXPECT_EQ(chain.GetNumParameters(), InsertFxs::kNumParameters);
    EXPECT_EQ(chain.numInputs, InsertFxs::kNumInputs);
    EXPECT_EQ(NameOfId(chain, 438), "InsertFx1_Flanger_RateType");
    EXPECT_EQ(NameOfId(chain, 439), "InsertFx2_EmptyModule_Dummy");
    EXPECT_EQ(NameOfId(chain, 877), "InsertFx2_Flanger_RateType");
    EXPECT_EQ(NameOfId(chain, 878), "");
    chain.SetParameter(439 + FXVariant::kDryWet, 0.4f);
    EXPECT_EQ(chain.Slot(1).GetParameter(FXVariant::kDryWet), 0.4f);
    EXPECT_EQ(chain.Slot(0).GetParameter(FXVariant::kDryWet), 0.0f);
}

// Empty slots pass the input through bit for bit; inputs 106 and 107 are never
// read; a silent slot 1 silences the chain (slot 2 reads the scratch pair).
TEST(InsertChain, EmptySlotsPassTheInputAndSlotTwoReadsSlotOne) {
    InsertFxs chain;
    chain.Init(64, 48000.0f);
    ChainBlock block(64);
    const std::vector<float> junk(64, 1e30f);
    block.ins[106] = junk.data();
    block.ins[107] = junk.data();
    for (int b = 0; b < 3; ++b) {
        ASSERT_TRUE(chain.RunBlock(block.ctx));
        EXPECT_EQ(block.out0, block.in0);
        EXPECT_EQ(block.out1, block.in1);
    }
    chain.SetParameter(FXVariant::kCopyOnBypass, 0.0f);
    chain.SetParameter(FXVariant::kBypass, 1.0f);
    ASSERT_TRUE(chain.RunBlock(block.ctx));
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_EQ(block.out0[i], 0.0f) << i;
}

// A context short of inputs: slot 1 refuses it (its outputs, the scratch
// pair, stay silent) and nothing past the context's list is read.
TEST(InsertChain, ShortContextReadsNothingBeyondIt) {
    InsertFxs chain;
    chain.Init(16, 48000.0f);
    SlotBlock block(50, 16);
    ASSERT_TRUE(chain.RunBlock(block.ctx));
    for (const float x : block.out0)
        ASSERT_EQ(x, 0.0f);
}

TEST(InsertChain, BlockSizeZeroAndEmptyBlocks) {
    InsertFxs chain;
    chain.Init(0, 48000.0f);
    ChainBlock block(0);
    EXPECT_TRUE(chain.RunBlock(block.ctx));
    chain.Init(12, 384000.0f);
    ChainBlock twelve(12);
    EXPECT_TRUE(chain.RunBlock(twelve.ctx));
    EXPECT_EQ(twelve.out0, twelve.in0);
}

}  // namespace
}  // namespace Quillon::test
