#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dsp/framework/UnitModule.h"

namespace Quillon::Processor::standins {

// Stand-in leaf for a subsystem of the module tree that is not built yet.
//
// It occupies the subsystem's exact share of the flat parameter space (count,
// channel counts, and every record whose name, kind or value the processor
// relies on) so that ids, names and links of the whole tree are final before
// the real module arrives. It renders silence: Process clears its outputs and
// nothing else happens on the block path.
//
// Records the caller does not define are pass-through records without a name of
// their own; they are named "<range prefix>_StandIn<local id>" after the range
// that holds them (just "StandIn<local id>" for an empty prefix), so every name
// is unique and visibly generated. The ranges mirror the real module's inner
// layout where it is known.
//
// Each real module replaces its stand-in behind the same type name; nothing in
// the processor depends on this class.
class StandInModule : public dsp::UnitModule {
public:
    // Test seam: told of every parameter write and reset the stand-in receives,
    // in call order (operation "SetParameter", "SetParameterPlain", "Reset" or a
    // stand-in's own operation name). Set by tests only; never called from a
    // render worker.
    class IObserver {
    public:
        virtual void OnStandInCall(const std::string& module, const char* operation, uint32_t index, float value) = 0;

    protected:
        ~IObserver() = default;
    };

    struct NameRange {
        uint32_t count;
        const char* prefix;
    };

    // numParameters pass-through records; the ranges are laid end to end from
    // local id 0 (ids past the last range take an empty prefix).
    StandInModule(const std::string& name, uint32_t numInputs, uint32_t numOutputs, uint32_t numParameters,
                  std::initializer_list<NameRange> ranges);

    void GetParameterName(uint32_t index, dsp::ParameterNameSink& out) override;
    bool SetParameter(uint32_t index, float normalised) override {
        Notify("SetParameter", index, normalised);
        return dsp::UnitModule::SetParameter(index, normalised);
    }
    bool SetParameterPlain(uint32_t index, float plain) override {
        Notify("SetParameterPlain", index, plain);
        return dsp::UnitModule::SetParameterPlain(index, plain);
    }
    void Reset(bool hard) override {
        Notify("Reset", hard ? 1 : 0, 0.0f);
        dsp::UnitModule::Reset(hard);
    }
    void SetObserver(IObserver* observer) noexcept { observer_ = observer; }
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }
    // Silence on every output channel the context carries.
    bool Process(const dsp::ProcessContext& context) override;

    // Plain value of record id (the flat-id walk); nothing for an id beyond the
    // records.
    using dsp::UnitModule::GetParameterValue;
    void GetParameterValue(uint32_t id, float& out) noexcept {
        if (id < params.size())
            out = params[id].GetValue();
    }

protected:
    // Appends every event of the context's MIDI input to its MIDI output (when
    // both exist and differ), as far as the output has room.
    static void PassMidiThrough(const dsp::ProcessContext& context) noexcept;
    // Zeroes numFrames samples of every output channel the context carries.
    static void ClearOutputs(const dsp::ProcessContext& context) noexcept;
    void Notify(const char* operation, uint32_t index, float value) {
        if (observer_)
            observer_->OnStandInCall(name, operation, index, value);
    }
    // Replaces placeholder record `index` with a named (and typed) record.
    void Define(uint32_t index, dsp::ModuleParam&& record) { params[index] = std::move(record); }
    // A named pass-through record.
    void Define(uint32_t index, const char* recordName) { Define(index, dsp::ModuleParam(recordName)); }

private:
    struct Range {
        uint32_t first;
        uint32_t end;
        const char* prefix;
    };
    std::vector<Range> ranges_;
    IObserver* observer_ = nullptr;
};

}  // namespace Quillon::Processor::standins
