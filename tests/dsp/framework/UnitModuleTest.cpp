/*
 * Pins down how a unit module records parameter writes and when it forgets them. A setter stores a
 * value as normalised or plain and raises a per-parameter flag and a module-wide flag if the value
 * changed. RunBlock shows those flags to the unit and clears them only once a block has been
 * processed, so a refused block loses no change. The other tests cover clamping, name building and
 * redefining a parameter in place, all through a probe module that counts calls and notes the
 * flags it saw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/dsp/framework/FrameworkTestSupport.h"

using Quillon::dsp::ModuleParam;
using Quillon::dsp::ParameterNameSink;
using Quillon::dsp::ProcessContext;
using Quillon::test::NameOf;
using Quillon::test::ProbeModule;

namespace {

using Quillon::test::Block;

TEST(UnitModule, ChangeFlagsFollowValues) {
    ProbeModule m("Osc", 0, 1, 2);
    m.SetParameter(0, 0.0f);  // the value it already has
    EXPECT_EQ(m.parameterChanged[0], 0);
    // The write is recorded even though the value is equal: the normalised side becomes the newer
    // one, but no change flag rises.
    EXPECT_EQ(m.params[0].state, ModuleParam::kNormalizedNewer);
    EXPECT_EQ(m.anyParameterChanged, 0);

    m.SetParameter(1, 0.3f);
    m.SetParameter(1, 0.0f);  // restores the old value: still changed this block
    EXPECT_EQ(m.parameterChanged[1], 1);
    EXPECT_EQ(m.anyParameterChanged, 1);

    m.SetAllParametersChanged(false);
    EXPECT_EQ(m.parameterChanged[1], 0);
    EXPECT_EQ(m.anyParameterChanged, 0);
    // The plain setter follows the same rule: an equal value raises no flag, a different one does.
    m.SetParameterPlain(0, 0.0f);
    EXPECT_EQ(m.parameterChanged[0], 0);
    m.SetParameterPlain(0, 0.5f);
    EXPECT_EQ(m.parameterChanged[0], 1);
    EXPECT_FLOAT_EQ(m.GetParameter(0), 0.5f);
}

TEST(UnitModule, OutsideValuesAreClampedAndNaNIgnored) {
    ProbeModule m("", 0, 1, 1);
    struct Case {
        float in;
        bool accepted;
        float stored;
    };
    // The cases share one module, so their order matters: each NaN must leave the value stored by
    // the case before it, first 0.0 and then 0.25. A clamped value still counts as accepted.
    for (const Case& c : {Case{1.5f, true, 1.0f}, Case{-0.2f, true, 0.0f}, Case{NAN, false, 0.0f},
                          Case{0.25f, true, 0.25f}, Case{NAN, false, 0.25f}}) {
        EXPECT_EQ(m.SetParameter(0, c.in), c.accepted) << c.in;
        EXPECT_EQ(m.GetParameter(0), c.stored) << c.in;
    }
    EXPECT_FALSE(m.SetParameterPlain(0, NAN));
    EXPECT_EQ(m.GetParameterValue(0), 0.25f);
}

TEST(UnitModule, NamesJoinModuleAndParameter) {
    ProbeModule named("Osc", 0, 1, 1);
    ProbeModule anonymous("", 0, 1, 1);
    // The underscore belongs to the module prefix, so an empty module name drops it too.
    EXPECT_EQ(NameOf(named, 0), "Osc_P0");
    EXPECT_EQ(NameOf(anonymous, 0), "P0");

    std::vector<ModuleParam> p;
    p.emplace_back(std::string(300, 'x'));
    ProbeModule longName("", 0, 0, 0);
    longName.AddParameter(std::move(p[0]));
    char buf[256];
    ParameterNameSink sink(buf, sizeof(buf));
    longName.GetParameterName(0, sink);
    // The 256-byte buffer holds 255 characters and the terminator, while required reports the full
    // need, 300 + 1 = 301, so a caller can detect the truncation.
    EXPECT_EQ(sink.length, 255u);
    EXPECT_EQ(buf[255], 0);
    EXPECT_EQ(sink.required, 301u);
}

// Module::RunBlock (a parent holding the unit as a Module) and the unit's own
// RunBlock (a parent holding its concrete type) apply the same protocol.
TEST(UnitModule, BlockProtocolClearsFlagsOnlyAfterProcessing) {
    for (const bool asModule : {true, false}) {
        SCOPED_TRACE(asModule ? "as Module" : "as unit");
        ProbeModule m("M", 1, 2, 2);
        const auto run = [&](const ProcessContext& c) {
            return asModule ? static_cast<Quillon::dsp::Module&>(m).RunBlock(c) : m.RunBlock(c);
        };
        m.Init(48, 48000.0f);
        EXPECT_EQ(m.inits, 1);
        EXPECT_EQ(m.initBlockSize, 48u);

        // Too many outputs: Process is skipped and everything stays pending.
        Block wide(1, 3, 8);
        m.SetParameter(1, 0.7f);
        EXPECT_FALSE(run(wide.ctx));
        EXPECT_EQ(m.processed, 0);
        // The unit sees the pending flags although processed stays 0, so they are presented before
        // the block is refused.
        EXPECT_TRUE(m.sawRefresh);
        EXPECT_TRUE(m.sawResetPending);
        EXPECT_EQ(m.parameterChanged[1], 1);

        // An update that declines the block also leaves everything pending.
        Block fits(1, 2, 8);
        m.updateResult = false;
        EXPECT_FALSE(run(fits.ctx));
        EXPECT_EQ(m.parameterChanged[1], 1);
        EXPECT_EQ(m.refreshAllParameters, 1);

        m.updateResult = true;
        // The refresh and reset left pending by Init have survived two failed blocks; this first
        // success delivers them and then clears all the flags.
        EXPECT_TRUE(run(fits.ctx));
        EXPECT_EQ(m.processed, 1);
        EXPECT_TRUE(m.sawRefresh);
        EXPECT_EQ(m.parameterChanged[1], 0);
        EXPECT_EQ(m.anyParameterChanged, 0);
        EXPECT_EQ(m.refreshAllParameters, 0);
        EXPECT_EQ(m.resetPending, 0);

        // With nothing written since the last block, the unit must see neither a refresh nor a
        // change.
        EXPECT_TRUE(run(fits.ctx));
        EXPECT_FALSE(m.sawRefresh);
        EXPECT_FALSE(m.sawAnyChanged);

        m.Reset(true);
        EXPECT_EQ(m.refreshAllParameters, 1);
        EXPECT_EQ(m.anyParameterChanged, 1);
        // This block uses up the flags from Reset(true). Without it, refreshAllParameters would
        // still be 1 and the check after Reset(false) would say nothing.
        run(fits.ctx);
        m.Reset(false);
        EXPECT_EQ(m.resetPending, 1);
        EXPECT_EQ(m.refreshAllParameters, 0);
    }
}

// The per-block setters write only a value the record does not hold already;
// a write that happens is tracked as by the plain setters.
TEST(UnitModule, IfDiffersSettersWriteOnlyNewValues) {
    ProbeModule m("M", 0, 1, 2);
    m.SetParameterPlain(0, 0.5f);
    m.SetAllParametersChanged(false);
    // An equal plain value leaves the record untouched, so the plain side stays the newer one.
    m.SetParameterPlainIfDiffers(0, 0.5f);
    EXPECT_EQ(m.parameterChanged[0], 0);
    EXPECT_EQ(m.params[0].state, ModuleParam::kPlainNewer);
    m.SetParameterPlainIfDiffers(0, 0.25f);
    EXPECT_EQ(m.parameterChanged[0], 1);
    EXPECT_EQ(m.GetParameterValue(0), 0.25f);

    // A normalised value newer than the plain one is written through, so the
    // record ends holding the plain value given.
    m.SetAllParametersChanged(false);
    m.SetParameter(1, 0.75f);
    m.SetAllParametersChanged(false);
    // The normalised and plain values are both 0.75 here, so only the newer side switches and no
    // change is flagged.
    m.SetParameterPlainIfDiffers(1, 0.75f);
    EXPECT_EQ(m.params[1].state, ModuleParam::kPlainNewer);
    EXPECT_EQ(m.parameterChanged[1], 0);
    // The same holds in the other direction: the plain side is newer, so an equal normalised value
    // is still written, without a flag.
    m.SetParameterIfDiffers(1, 0.75f);
    EXPECT_EQ(m.params[1].state, ModuleParam::kNormalizedNewer);
    m.SetParameterIfDiffers(1, 0.75f);
    m.SetParameterIfDiffers(1, 1.5f);  // clamped as by SetParameter
    EXPECT_EQ(m.GetParameter(1), 1.0f);
    EXPECT_EQ(m.parameterChanged[1], 1);
}

TEST(UnitModule, RedefineAndStepCountRetypeInPlace) {
    ProbeModule m("M", 0, 0, 2);
    m.SetParameter(0, 0.6f);
    m.SetAllParametersChanged(false);
    // Redefining discards the old 0.6: the parameter restarts at normalised 0, which reads as the
    // new lower bound 0.01, and is flagged so that the unit picks it up.
    EXPECT_TRUE(m.RedefineParameter(0, 4, false, 0.01f, 200.0f, 8.0f, 0.5f));
    EXPECT_EQ(m.GetParameter(0), 0.0f);
    EXPECT_FLOAT_EQ(m.GetParameterValue(0), 0.01f);
    EXPECT_EQ(m.parameterChanged[0], 1);
    EXPECT_EQ(m.anyParameterChanged, 1);
    EXPECT_TRUE(m.SetParameterStepCount(1, 4, 2.0f));
    m.SetParameter(1, 1.0f);
    // Full scale reads 2 + (4 - 1) = 5, as for four values counted up from 2: 2, 3, 4, 5.
    EXPECT_FLOAT_EQ(m.GetParameterValue(1), 5.0f);
    // The module has parameters 0 and 1, so index 2 is refused.
    EXPECT_FALSE(m.RedefineParameter(2, 1, false, 0, 1, 0, 0));
}

}  // namespace
