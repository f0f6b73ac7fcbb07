#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/ParameterNameSink.h"
#include "dsp/framework/ProcessContext.h"

namespace Quillon::dsp {

class ModuleParam;

// Receives flat ids one at a time (Module::VisitLinkedIds); an owner that
// routes an id down to a child shifts what the child reports into its own
// numbering.
class IdVisitor {
public:
    virtual void Visit(uint32_t id) = 0;

protected:
    ~IdVisitor() = default;
};

// Abstract base of every DSP module: a name, fixed channel counts, parameters
// addressed by index and one life cycle (Init, Reset, UpdateParameters once per
// block, Process, Terminate). Modules are held by value inside their parents, so
// the whole tree is one object. DoInit is the only place that allocates; the
// block path (UpdateParameters, Process) never allocates, locks or throws.
class Module {
public:
    Module(std::string moduleName, uint32_t inputs, uint32_t outputs)
        : name(std::move(moduleName)), numInputs(inputs), numOutputs(outputs) {}
    Module(const Module&) = default;
    Module(Module&&) = default;
    Module& operator=(const Module&) = default;
    Module& operator=(Module&&) = default;
    virtual ~Module() = default;

    // DoInit, then DoReset(true); both pending flags set.
    virtual void Init(uint32_t blockSize, float sampleRate) {
        DoInit(blockSize, sampleRate);
        DoReset(true);
        resetPending = 1;
        refreshAllParameters = 1;
    }
    // Modules owning threads stop and join them here; containers forward it.
    virtual void Terminate() {}
    virtual void Reset(bool hard) {
        DoReset(hard);
        resetPending = 1;
        if (hard)
            refreshAllParameters = 1;
    }
    virtual bool SetParameter(uint32_t index, float normalised) = 0;
    virtual float GetParameter(uint32_t index) = 0;
    virtual void GetParameterName(uint32_t index, ParameterNameSink& out) = 0;
    // Extra latency in samples beyond the block; 0 unless a module looks ahead.
    virtual uint32_t GetExtraLatency() { return 0; }
    virtual void DoInit(uint32_t blockSize, float sampleRate) = 0;
    virtual void DoReset(bool hard) = 0;
    // Once per block, before Process; returns whether Process should run.
    virtual bool UpdateParameters(const ProcessContext& context) = 0;
    virtual void SetAllParametersChanged(bool /*changed*/) {}
    virtual bool Process(const ProcessContext& context) = 0;
    // Sets a parameter by its plain value; false when the module has no such
    // parameter. Leaf modules and containers implement it.
    virtual bool SetParameterPlain(uint32_t /*index*/, float /*plain*/) { return false; }

    // Number of parameter ids the module answers to (for a compound module, the
    // whole sub-tree's, in its flat numbering).
    virtual uint32_t GetNumParameters() const { return 0; }
    // The record that parameter id designates, or null (no such id, or a
    // module without records). Set-up and read-out code use it; the block path
    // reads its own records directly. Its normalised value is what
    // GetParameter returns for the id (the host adapter reads values in force
    // through it).
    virtual ModuleParam* GetParameterRecord(uint32_t /*index*/) { return nullptr; }
    // visit.Visit(target) for every id of this module that a write to
    // parameter `index` passes its value on to: the ids a container's own
    // record is linked to, and those that they pass it on to in turn. Nothing
    // for a parameter that keeps its value to itself, as every leaf's does.
    // The host adapter uses it to publish the values the targets then hold
    // and to apply a record that forwards before the ids it reaches. Allocates
    // nothing.
    virtual void VisitLinkedIds(uint32_t /*index*/, IdVisitor& /*visit*/) {}
    // Retypes parameter id as a mapped record (kind, range, shape) or as a stepped
    // record, value back to the bottom of the range and marked changed. Returns
    // false for an id the module does not have.
    virtual bool RedefineParameter(uint32_t /*index*/, uint32_t /*kind*/, bool /*inverted*/, float /*min*/,
                                   float /*max*/, float /*curve*/, float /*curve2*/) {
        return false;
    }
    virtual bool SetParameterStepCount(uint32_t /*index*/, uint32_t /*count*/, float /*start*/, float /*step*/) {
        return false;
    }
    bool SetParameterStepCount(uint32_t index, uint32_t count, float start) {
        return SetParameterStepCount(index, count, start, 1.0f);
    }

    // The block protocol a parent applies to a child (and the adapter to the
    // processor): update, then process when the context's channel counts fit,
    // then clear the pending flags and the changed flags. When the update asks
    // to skip or the channels do not fit, nothing is cleared, so the changes and
    // the reset stay pending for the next block.
    bool RunBlock(const ProcessContext& context) {
        return RunBlockClearing(context, [this] { SetAllParametersChanged(false); });
    }
    // The steps of RunBlock with the changed flags cleared by `clearChanged`
    // (a type that knows its own flags clears them without a virtual call).
    template <class ClearChanged>
    bool RunBlockClearing(const ProcessContext& context, ClearChanged clearChanged) {
        if (!UpdateParameters(context))
            return false;
        if (context.numInputs > numInputs || context.numOutputs > numOutputs)
            return false;
        const bool result = Process(context);
        resetPending = 0;
        refreshAllParameters = 0;
        clearChanged();
        return result;
    }

    const std::string& GetName() const noexcept { return name; }
    uint32_t GetNumInputs() const noexcept { return numInputs; }
    uint32_t GetNumOutputs() const noexcept { return numOutputs; }

    std::string name;
    uint32_t numInputs = 0;
    uint32_t numOutputs = 0;
    uint8_t resetPending = 1;          // set by Init and every Reset, cleared after a processed block
    uint8_t refreshAllParameters = 0;  // set by Init and a hard Reset: every parameter counts as changed
};

}  // namespace Quillon::dsp
