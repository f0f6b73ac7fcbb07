#pragma once
#include <cstdint>

namespace Quillon::Processor {

// The modulation section's per-block buffers as the voice path reads them:
// one block of floats each, the float just before the first frame being the
// destination's modulation marker (non-zero: the matrix modulates it this
// block). Pointers stay valid from the section's Init to its next Init; a
// number out of range gives null, which every reader takes as "not
// modulated". The voice path resolves them once in its own DoInit and only
// reads through them while rendering.
class IModulationBuffers {
public:
    virtual const float* GetMonoDestinationBuffer(uint32_t destination) const noexcept = 0;
    virtual const float* GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept = 0;
    virtual const float* GetVoiceSourceBuffer(uint32_t voice, uint32_t source) const noexcept = 0;

protected:
    ~IModulationBuffers() = default;
};

}  // namespace Quillon::Processor
