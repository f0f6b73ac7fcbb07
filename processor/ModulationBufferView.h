#pragma once
#include <cstdint>

#include "modulation/Modulations.h"
#include "processorcore/ModulationBuffers.h"

namespace Quillon::Processor {

// The modulation section's buffers as the layers read them: forwards to the
// section and its matrix (one value per block each, a destination's marker
// float just before it; a voice source buffer has no marker, its readers take
// the first value). A voice, source or destination number out of range gives
// null, which the readers take as "not modulated". Holds a pointer only: the
// section's buffers stay where its Init put them until its next Init.
class ModulationBufferView final : public IModulationBuffers {
public:
    explicit ModulationBufferView(Modulations& section) noexcept : section_(&section) {}

    const float* GetMonoDestinationBuffer(uint32_t destination) const noexcept override {
        return destination < Modulations::kNumDestinations ? section_->GetMonoDestinationBuffer(destination) : nullptr;
    }
    const float* GetVoiceDestinationBuffer(uint32_t voice, uint32_t destination) const noexcept override {
        return voice < Modulations::kNumVoices && destination < Modulations::kNumDestinations
                   ? section_->GetVoiceDestinationBuffer(voice, destination)
                   : nullptr;
    }
    const float* GetVoiceSourceBuffer(uint32_t voice, uint32_t source) const noexcept override {
        return voice < Modulations::kNumVoices && source < Modulations::kNumSources
                   ? section_->GetMatrix().GetVoiceSourceBuffer(voice, source).data
                   : nullptr;
    }

private:
    Modulations* section_;
};

}  // namespace Quillon::Processor
