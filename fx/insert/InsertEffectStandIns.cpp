// STAND-INS: see InsertEffectStandIns.h.
#include "fx/insert/InsertEffectStandIns.h"

#include "dsp/framework/EmptyModule.h"

namespace Quillon::dsp {

using namespace records;

namespace {
constexpr uint32_t kLfo = 0;  // the LFO is the first child of the LFO-driven effects
}  // namespace

bool PassThroughUnit::Process(const ProcessContext& context) {
    engine::EmptyModule::CopyStereo(context);
    return true;
}

// Keeps the list as given and builds its inverse: {2, 0} puts 0 at positions_[2], 1 at
// positions_[0] and -1 elsewhere. An id listed twice keeps its last position; one of 17 or more
// stays in the list but gets no position.
void MultiDist::SetTypeIds(const std::vector<uint32_t>& ids) {
    typeIds_ = ids;
    // Needed because the array starts zeroed, which would read as "listed first", and because a
    // second call must not keep old positions.
    std::fill(std::begin(positions_), std::end(positions_), -1);
    for (size_t k = 0; k < ids.size(); ++k)
        if (ids[k] < kNumCurves)
            positions_[ids[k]] = int32_t(k);
}

}  // namespace Quillon::dsp

namespace Quillon::Processor {

namespace {
// Ids run through the models in template order, each in its table's order, starting at 0, 6, 13
// and 25. "Level", fourth in the TS808 table, is 6 + 3 = 9. A change of length in a table shifts
// the models after it, and also kInternalDistoType: 35 model records plus the variant's five give
// 40.
enum DistoId : uint32_t {
    kShaperDrive = 0,
    kShaperOutGain = 1,
    kShaperWet = 2,
    kShaperStereo = 4,
    kShaperAutoComp = 5,
    kOdDryWet = 6,
    kOdDrive = 7,
    kOdLevel = 9,
    kOdInGainCompensated = 11,
    kFolderWet = 14,
    kFolderDrive = 15,
    kFolderOutputGain = 16,
    kFolderStereo = 18,
    kFolderAutoComp = 21,
    kMultiStereo = 25,
    kMultiDistType = 26,
    kMultiDrive = 27,
    kMultiOutputGain = 28,
    kMultiAutoComp = 29,
};
// Has to stay within MultiDist::kNumCurves, or the surplus ids would get no position.
constexpr uint32_t kMultiCurves = 13;
}  // namespace

DistoVariant::DistoVariant(const std::string& name, bool linkOutputGain)
    : ModuleVariant(name, std::string("Waveshaper"), std::string("TS808"), std::string("Wavefolder"),
                    std::string("MultiDist")) {
    AddParameters(DistoVariantOwnParameters());
    // Both adapted models take the counts declared in their IOSubset, MultiDist going from 4
    // outputs to 2, before the input layout is refreshed.
    Child<2>().numInputs = 7;
    Child<2>().numOutputs = 2;
    Child<3>().numInputs = 6;
    Child<3>().numOutputs = 2;
    RefreshInputLayout();

    SetParameterPlain(kOdInGainCompensated, -10.0f);
    SetParameter(kOdDryWet, 1.0f);
    // These drives had no explicit range in their tables; they now share 0 to 48 with MultiDist.
    // The output gains get the -24 to 3 of the "OutputGain" macro, which MultiDist already has.
    RedefineParameter(kShaperDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
    RedefineParameter(kShaperOutGain, 1, false, -24.0f, 3.0f, 1.0f, 0.5f);
    SetParameter(kShaperStereo, 1.0f);
    SetParameter(kShaperWet, 1.0f);
    RedefineParameter(kFolderDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
    RedefineParameter(kFolderOutputGain, 1, false, -24.0f, 3.0f, 1.0f, 0.5f);
    SetParameter(kFolderStereo, 1.0f);
    SetParameter(kFolderWet, 1.0f);
    SetParameter(kMultiStereo, 1.0f);
    RedefineParameter(kMultiDrive, 1, false, 0.0f, 48.0f, 1.0f, 0.5f);
    SetParameterStepCount(kMultiDistType, kMultiCurves, 0.0f, 1.0f);
    // An identity list, so step k means curve k; curves 13 to 16 end up at position -1. Its length
    // and the step count above must match.
    std::vector<uint32_t> curves(kMultiCurves);
    for (uint32_t k = 0; k < kMultiCurves; ++k)
        curves[k] = k;
    Child<3>().SetTypeIds(curves);

    // LinkParameter takes the macro relative to the first own id but the target as a full id.
    const uint32_t own = FirstOwnId();
    for (const uint32_t id : {kFolderDrive, kShaperDrive, kOdDrive, kMultiDrive})
        LinkParameter(kDrive - own, id);
    // Three targets only, as the TS808 table has no automatic gain record.
    for (const uint32_t id : {kShaperAutoComp, kFolderAutoComp, kMultiAutoComp})
        LinkParameter(kAutoGain - own, id);
    // Without the link the "OutputGain" record still exists, so ids do not depend on this flag.
    if (linkOutputGain)
        for (const uint32_t id : {kShaperOutGain, kFolderOutputGain, kOdLevel, kMultiOutputGain})
            LinkParameter(kOutputGain - own, id);
}

DistoContainer<DistoDefaultFilterModes>::DistoContainer(const std::string& name, const std::string& selectorName,
                                                        const std::string& filterName, bool linkOutputGain)
    : PassThroughContainer(name, 8, 2, dsp::ModuleParamSet(DistoContainerOwnParameters(filterName)),
                           dsp::ChildArgs(selectorName, linkOutputGain), filterName) {
    LinkParameter(kType - FirstOwnId(), DistoVariant::kInternalDistoType);
    dsp::MultiModeFilter& filter = Child<1>();
    filter.SetParameter(dsp::MultiModeFilter::kStereo, 1.0f);
    filter.SetParameter(dsp::MultiModeFilter::kFMAmount, 0.0f);
    // Fifteen modes are offered; 0, 4 and 8 are left out.
    filter.SetAvailableModes({1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    SetParameter(kFilterDarkOn, 0.0f);
}

}  // namespace Quillon::Processor
