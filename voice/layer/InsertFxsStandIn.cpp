/*
 * Builds the parameter records of a two-slot insert chain and passes its audio through unchanged.
 * A record's position in the list serves as its id, so the table, the order of the appends and the
 * slot-local ids in the header have to agree. The list is complete before the base module is
 * constructed and holds slot 1's records behind slot 0's. Rendering then copies channels, and the
 * feedback query finds a slot's mix record by adding the slot's offset.
 */
#include "voice/layer/InsertFxsStandIn.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Quillon::Processor {

namespace {

// The counts add up to 425, which is why the slot's own records start at local id 425; changing
// one count moves every later id.
struct EffectRange {
    uint32_t count;
    const char* name;
};
// The seventeen alternatives of a slot in id order (module names).
constexpr EffectRange kEffects[] = {
    {1, "EmptyModule"},     {18, "MultiModeFilter"}, {29, "ParamEq"},     {23, "Compressor"},   {64, "Disto"},
    {16, "BitCrusher"},     {16, "Chorus"},          {37, "Juno6Chorus"}, {36, "StereoPan"},    {32, "Phaser"},
    {34, "FlangerBelLite"}, {18, "Reverb"},          {13, "Delay"},       {47, "OctaverDelay"}, {14, "TapeEcho"},
    {18, "Flanger"},        {9, "SuperUnison"}};
constexpr const char* kRateTypes[] = {"Delay_RateType",          "OctaverDelay_RateType", "StereoPan_RateType",
                                      "Chorus_RateType",         "Juno6Chorus_RateType",  "Phaser_RateType",
                                      "FlangerBelLite_RateType", "Flanger_RateType"};
constexpr uint32_t kEffectTypes = 17;
constexpr uint32_t kRateTypeValues = 4;

std::vector<dsp::ModuleParam> SlotRecords(const std::string& slot) {
    std::vector<dsp::ModuleParam> r;
    r.reserve(InsertFxs::kSlotParameters);
    const std::string prefix = slot + "_";
    for (const EffectRange& e : kEffects) {
        for (uint32_t k = 0; k < e.count; ++k) {
            // The suffix is the running local id, not a count within the effect: "MultiModeFilter"
            // starts at 1 and "ParamEq" at 1 + 18 = 19.
            if (r.empty())
                r.emplace_back(prefix + e.name + "_Dummy");
            else
                r.emplace_back(prefix + e.name + "_StandIn" + std::to_string(r.size()));
        }
    }
    r.emplace_back(prefix + "ModuleType", kEffectTypes, 0.0f, 1.0f);
    r.emplace_back(prefix + "Bypass", 2, 0.0f, 1.0f);
    r.emplace_back(prefix + "CopyOnBypass", 2, 0.0f, 1.0f);
    r.back().StorePlain(1.0f);
    r.emplace_back(prefix + "CrossfadeOnBypass", 2, 0.0f, 1.0f);
    r.emplace_back(prefix + "FadeOnModuleChange", 2, 0.0f, 1.0f);
    r.emplace_back(prefix + "Dry_Wet");
    for (const char* rate : kRateTypes)
        r.emplace_back(prefix + rate, kRateTypeValues, 0.0f, 1.0f);
    return r;
}

std::vector<dsp::ModuleParam> ChainRecords() {
    std::vector<dsp::ModuleParam> r = SlotRecords("InsertFx1");
    std::vector<dsp::ModuleParam> second = SlotRecords("InsertFx2");
    r.insert(r.end(), second.begin(), second.end());
    return r;
}

}  // namespace

InsertFxs::InsertFxs(const std::string& name) : UnitModule(name, kNumInputs, kNumOutputs, ChainRecords()) {}

bool InsertFxs::Process(const dsp::ProcessContext& c) {
    ++processed_;
    if (!c.outputs)
        return true;
    for (uint32_t ch = 0; ch < std::min(c.numOutputs, kNumOutputs); ++ch) {
        float* out = c.outputs[ch];
        const float* in = c.inputs && ch < c.numInputs ? c.inputs[ch] : nullptr;
        // In-place channels already hold their audio, and memcpy must not be given overlapping
        // ranges.
        if (!out || in == out)
            continue;
        if (in)
            std::memcpy(out, in, sizeof(float) * c.numFrames);
        else
            std::memset(out, 0, sizeof(float) * c.numFrames);
    }
    return true;
}

float InsertFxs::GetSlotFeedbackValue(uint32_t slot, uint32_t j) {
    if (slot > 1 || j != 0)
        return 0.0f;
    // For slot 1 this reads id 439 + 430 = 869.
    return GetParameter(slot * kSlotParameters + kDryWet);
}

}  // namespace Quillon::Processor
