/*
 * Gives a module a block of parameter records with generated names and renders silence. The
 * constructor turns the range counts into index ranges, which GetParameterName searches later,
 * while Process only clears the outputs; PassMidiThrough is a helper for derived classes.
 */
#include "processor/standins/StandInModule.h"

#include <algorithm>
#include <cstring>

#include "dsp/framework/MidiEventQueue.h"

namespace Quillon::Processor::standins {

StandInModule::StandInModule(const std::string& moduleName, uint32_t inputs, uint32_t outputs, uint32_t numParameters,
                             std::initializer_list<NameRange> ranges)
    : dsp::UnitModule(moduleName, inputs, outputs, std::vector<dsp::ModuleParam>(numParameters, dsp::ModuleParam(""))) {
    uint32_t first = 0;
    ranges_.reserve(ranges.size());
    for (const NameRange& r : ranges) {
        // Ranges are half-open: counts 3 and 2 give 0 to 3 and 3 to 5. Only the prefix pointer is
        // kept, so the string must outlive the module.
        ranges_.push_back({first, first + r.count, r.prefix});
        first += r.count;
    }
}

void StandInModule::GetParameterName(uint32_t index, dsp::ParameterNameSink& out) {
    // The index is not checked here and must be below the record count.
    const std::string& own = params[index].GetName();
    if (!own.empty()) {
        dsp::UnitModule::GetParameterName(index, out);
        return;
    }
    if (!name.empty()) {
        out.Append(name);
        out.Append("_", 1);
    }
    for (const Range& r : ranges_) {
        if (index >= r.first && index < r.end && r.prefix[0] != 0) {
            out.Append(r.prefix, std::strlen(r.prefix));
            out.Append("_", 1);
            break;
        }
    }
    out.Append("StandIn");
    // The number counts from the module's first record, not from the start of the range.
    out.AppendNumber(index);
}

bool StandInModule::Process(const dsp::ProcessContext& context) {
    ClearOutputs(context);
    return true;
}

void StandInModule::ClearOutputs(const dsp::ProcessContext& context) noexcept {
    if (!context.outputs)
        return;
    for (uint32_t ch = 0; ch < context.numOutputs; ++ch) {
        if (context.outputs[ch])
            std::memset(context.outputs[ch], 0, sizeof(float) * context.numFrames);
    }
}

void StandInModule::PassMidiThrough(const dsp::ProcessContext& context) noexcept {
    const MidiEventQueue* in = context.midiIn;
    MidiEventQueue* out = context.midiOut;
    // With one queue on both sides the events are already there, and pushing would duplicate them.
    if (!in || !out || in == out)
        return;
    const uint32_t count = std::min(in->count, MidiEventQueue::kCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const MidiEventQueue::Event& e = in->events[i];
        if (!out->Push(e.kind, e.sampleOffset, e.data))
            break;
    }
}

}  // namespace Quillon::Processor::standins
