#pragma once
#include <cstdint>

namespace Quillon::Processor {
struct MidiEventQueue;
}  // namespace Quillon::Processor

namespace Quillon::dsp {

// What a module sees for one block. Compound modules build sub-contexts by
// copying this record and replacing inputs, outputs and their counts; every
// other field travels unchanged. A module never keeps a pointer to a context
// beyond the call. Buffers hold numFrames floats, 16-byte aligned.
struct ProcessContext {
    const float* const* inputs = nullptr;           // audio inputs, then modulation inputs
    const float* const* sidechainInputs = nullptr;  // host side-chain, carried unchanged
    float* const* outputs = nullptr;
    float* const* auxOutputs = nullptr;  // host auxiliary outputs, carried unchanged
    Processor::MidiEventQueue* midiIn = nullptr;
    Processor::MidiEventQueue* midiOut = nullptr;
    uint32_t numInputs = 0;
    uint32_t numSidechainInputs = 0;
    uint32_t numOutputs = 0;
    uint32_t numAuxOutputs = 0;
    uint32_t numFrames = 0;     // a multiple of 4, at most the block size given to Init
    float tempo = 120.0f;       // beats per minute
    float songPosition = 0.0f;  // quarter notes at the block start
    uint8_t isPlaying = 0;
    int32_t offline = 0;         // 1: rendering without editor feedback
    int32_t reservedInt = 0;     // host value, passed through
    float reservedFloat = 0.0f;  // host value, passed through
};

}  // namespace Quillon::dsp
