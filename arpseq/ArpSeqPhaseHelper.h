#pragma once
#include <cstdint>

#include "dsp/framework/Generator.h"

namespace Quillon::engine {

// The arpeggiator/sequencer's step clock: the shared generator base without a
// waveform. One cycle of its phase is one clock pulse; tempo sync, song-position
// following, swing, key tracking and rate modulation are the generator's own.
// The sequencer reads the phase, the pulse stream and the cycle count of each
// run. Rate modulation arrives on input 0, read once per block.
class ArpSeqPhaseHelper final : public dsp::IGenerator {
public:
    ArpSeqPhaseHelper();
    // The clock computes no output of its own.
    bool Generate(const dsp::ProcessContext&) override { return true; }
};

}  // namespace Quillon::engine
