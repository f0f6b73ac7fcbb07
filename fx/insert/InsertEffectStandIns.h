#pragma once
// ===========================================================================
// STAND-INS for the insert effects whose processing is not built yet.
//
// Every class here carries the real module's name, constructor, channel
// counts, children and parameter records (names, kinds, ranges, values after
// construction, links), so the slot's flat parameter space and its
// redefinitions are already final; Process passes inputs 0 and 1 through to
// outputs 0 and 1 (a null input gives silence; further outputs are left
// alone). Each effect's own change replaces its class here by the real one
// (in this folder, fx/modulation-delay-filter or the master bus's folder) and
// removes it from this file; the record tables stay where they are.
// ===========================================================================
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/EmptyModule.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleAdapters.h"
#include "dsp/framework/ModuleVariant.h"
#include "dsp/framework/UnitModule.h"
#include "fx/insert/InsertEffectParameters.h"
#include "fx/insert/TubeScreamer808.h"
#include "fx/insert/Wavefolder.h"
#include "fx/insert/Waveshaper.h"
#include "fx/modulation-delay-filter/Chorus.h"
#include "fx/modulation-delay-filter/Flanger.h"
#include "fx/modulation-delay-filter/FlangerBelLite.h"
#include "fx/modulation-delay-filter/Juno6Chorus.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/OctaverDelay.h"
#include "fx/modulation-delay-filter/SpaceEchoLite.h"
#include "fx/modulation-delay-filter/Phaser.h"
#include "fx/modulation-delay-filter/StereoPan.h"
#include "fx/modulation-delay-filter/SuperUnison.h"
#include "modulation/LFO.h"
#include "voice/MultiModeFilter.h"

namespace Quillon::dsp {

// Leaf placeholder: its records and channel counts, audio passed through.
class PassThroughUnit : public UnitModule {
public:
    PassThroughUnit(const std::string& name, uint32_t numInputs, uint32_t numOutputs,
                    std::vector<ModuleParam>&& records)
        : UnitModule(name, numInputs, numOutputs, std::move(records)) {}
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& context) override;
};

// Compound placeholder: children and own records, audio passed through.
template <class... Children>
class PassThroughContainer : public ModuleContainer<Children...> {
public:
    using ModuleContainer<Children...>::ModuleContainer;
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& context) override {
        engine::EmptyModule::CopyStereo(context);
        return true;
    }
};

// The multi-type model of the distortion selector (the other three are
// fx/insert/Waveshaper.h, TubeScreamer808.h and Wavefolder.h).
class MultiDist : public PassThroughUnit {
public:
    static constexpr uint32_t kNumCurves = 17;
    explicit MultiDist(const std::string& name) : PassThroughUnit(name, 6, 4, MultiDistParameters()) {}
    // The curve ids "DistType" steps through, and each curve id's position in
    // that list (-1: not listed).
    void SetTypeIds(const std::vector<uint32_t>& ids);
    const std::vector<uint32_t>& GetTypeIds() const noexcept { return typeIds_; }

private:
    std::vector<uint32_t> typeIds_;
    int32_t positions_[kNumCurves] = {};
};

}  // namespace Quillon::dsp

namespace Quillon::Processor {

// Distortion selector: the variant over the four models, "InternalDistoType",
// the "Drive", "AutoGain" and "OutputGain" macros and the models' re-ranging.
class DistoVariant final
    : public engine::ModuleVariant<8, 2, dsp::Waveshaper, dsp::TubeScreamer808,
                                   engine::IOSubset<dsp::Wavefolder, 7u, 2u>, engine::IOSubset<dsp::MultiDist, 6u, 2u>> {
public:
    enum Param : uint32_t { kInternalDistoType = 40, kDrive, kAutoGain, kOutputGain };
    DistoVariant(const std::string& name, bool linkOutputGain);
};

struct DistoDefaultFilterModes {};

template <class Modes>
class DistoContainer;

// The insert distortion: the selector, a multimode filter and own records
// (ids 56..63).
template <>
class DistoContainer<DistoDefaultFilterModes> final
    : public dsp::PassThroughContainer<DistoVariant, dsp::MultiModeFilter> {
public:
    enum Param : uint32_t { kDryWet = 56, kType, kFilterRouting, kFilterOnOff, kFilterType, kFilterSlope, kFilterDarkOn };
    DistoContainer(const std::string& name, const std::string& selectorName, const std::string& filterName,
                   bool linkOutputGain);
};

}  // namespace Quillon::Processor
