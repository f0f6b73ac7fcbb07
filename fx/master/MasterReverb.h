#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleVariant.h"
#include "fx/master/ConvoReverbWrapper.h"
#include "fx/master/Reverb.h"

namespace Quillon::Processor {

// The master bus's reverb selector: the plate reverb ("Reverb", ids 0..17) or
// the convolution reverb with its input stage ("ConvoReverb", ids 18..73),
// chosen by "ModuleType", with the variant's bypass, copy-on-bypass and fades
// (ids 74..78) and "WetInternal" (79), which forwards its value to the plate's
// "Wet" (15) and the convolution wrapper's "DryWet_Internal" (65).
//
// Inputs (13): 0, 1 audio and 2 the wet amount's modulation, shared; 3..10 the
// plate's modulation inputs 3..10; 11, 12 the convolution wrapper's 3, 4.
//
// Only the running alternative is updated and processed. While the plate
// runs, engines the convolution reverb's worker finishes wait in its hand-over
// and changes of its parameters stay marked changed, until it runs again (its
// soft reset on taking over leaves both in place). Init and Terminate reach
// both, so the convolution reverb prepares its response and stops its threads
// whichever alternative is selected.
class MasterReverb final : public engine::ModuleVariant<3, 2, dsp::Reverb, engine::ConvoReverbWrapper<false>> {
    using Base = engine::ModuleVariant<3, 2, dsp::Reverb, engine::ConvoReverbWrapper<false>>;

public:
    using ConvoWrapper = engine::ConvoReverbWrapper<false>;
    static constexpr uint32_t kPlate = 0;
    static constexpr uint32_t kConvolution = 1;
    static constexpr uint32_t kConvoFirst = dsp::Reverb::kNumParams;  // 18
    enum Param : uint32_t {
        kModuleType = kConvoFirst + ConvoWrapper::kNumParams,  // 74
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kWetInternal,
        kNumParams  // 80
    };

    explicit MasterReverb(const std::string& name);

    dsp::Reverb& Plate() noexcept { return Child<0>(); }
    ConvoWrapper& Convolution() noexcept { return Child<1>(); }

    // The alternative that runs: "ModuleType", or the one still fading out
    // while a faded change waits.
    uint64_t GetRunningAlternative() noexcept;
};

}  // namespace Quillon::Processor
