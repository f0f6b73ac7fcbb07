#pragma once
#include <cstdint>

#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-in for the modulation section until the modulation subsystem lands:
// 16783 parameter ids, no name, no channels, silent.
//
// Inner layout of the real section (local ids): LFOs "Vibrato", "Tremolo",
// "LFO1", "LFO2" (25 each, 0..99), two random generators (18 each), two
// sample-and-hold modules (26 each), two function generators (351 each), six
// envelopes (37 each, 890..1111), five response curves (26 each), the matrix
// (amounts, activations and remap curves, 5160 each, 1242..16721) and 61 own
// records from 16722 ("Modwheel" .. the modulator switches).
class Modulations final : public standins::StandInModule {
public:
    static constexpr uint32_t kNumParameters = 16783;
    static constexpr uint32_t kFirstOwnId = 16722;
    static constexpr uint32_t kModwheel = 16722;
    static constexpr uint32_t kLayerAVCFPoly = 16769;
    static constexpr uint32_t kLayerBVCFPoly = 16770;
    static constexpr uint32_t kFirstEnvelopeId = 890;
    static constexpr uint32_t kEnvelopeIds = 37;
    static constexpr uint32_t kFirstMatrixId = 1242;
    static constexpr uint32_t kMatrixEntries = 5160;  // 172 destinations x 30 sources

    Modulations();
};

} // namespace Quillon::Processor
