#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/StandInModule.h"

namespace Quillon::engine {

// Stand-in for the chord generator until the arpeggiator subsystem lands: 27
// parameter ids, no channels. It behaves as the real one does with no chord
// set: every event of its MIDI input goes to its MIDI output unchanged.
class ChordGenerator final : public Processor::standins::StandInModule {
public:
    static constexpr uint32_t kNumParameters = 27;

    explicit ChordGenerator(const std::string& name) : StandInModule(name, 0, 0, kNumParameters, {}) {}

    bool Process(const dsp::ProcessContext& context) override {
        PassMidiThrough(context);
        return true;
    }
};

}  // namespace Quillon::engine
