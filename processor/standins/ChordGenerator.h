#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/StandInModule.h"

namespace Quillon::engine {

// Stand-in for the chord generator until the arpeggiator subsystem lands: 27
// parameter ids, no channels; it leaves the MIDI queues alone.
class ChordGenerator final : public Processor::standins::StandInModule {
public:
    static constexpr uint32_t kNumParameters = 27;

    explicit ChordGenerator(const std::string& name) : StandInModule(name, 0, 0, kNumParameters, {}) {}
};

} // namespace Quillon::engine
