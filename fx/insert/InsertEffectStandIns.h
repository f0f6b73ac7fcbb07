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

}  // namespace Quillon::dsp
