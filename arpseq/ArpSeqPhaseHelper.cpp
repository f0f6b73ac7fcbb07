/*
 * Sets up the step clock with one rate input and no outputs.
 */
#include "arpseq/ArpSeqPhaseHelper.h"

namespace Quillon::engine {

ArpSeqPhaseHelper::ArpSeqPhaseHelper() : dsp::IGenerator("", 1, 0) {
    SetRateInput(kRateInputPerBlock, 0);
}

}  // namespace Quillon::engine
