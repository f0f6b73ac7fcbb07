#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleAdapters.h"
#include "dsp/framework/ModuleVariant.h"
#include "fx/insert/MultiDist.h"
#include "fx/insert/TubeScreamer808.h"
#include "fx/insert/Wavefolder.h"
#include "fx/insert/Waveshaper.h"

namespace Quillon::Processor {

// Distortion selector: the framework's variant over the four distortion
// models (waveshaper, overdrive, wavefolder, multi-type), one model per block
// (a model change with "FadeOnModuleChange" fades the old model out, then the
// new one in). On top of the variant:
// - "InternalDistoType" (16 positions) picks the model and, for the
//   multi-type model, its curve (ids 0..12);
// - the macros "Drive", "AutoGain" and "OutputGain" forward their normalised
//   value to every model's drive, make-up switch and output level; the
//   models' ranges are re-ranged so one position means the same decibels in
//   the waveshaper, wavefolder and multi-type models (0..48 dB of drive,
//   -24..3 dB of output gain);
// - each model gets its modulation inputs at its own positions (routing table
//   in RouteInputs);
// - with the overdrive running and "AutoGain" on, the output is cut by 12 dB
//   (also while bypassed), over whole groups of four frames.
// The models' feedback paths have no sends inside the adapters and stay off.
//
// Inputs (8): 0, 1 audio; 2 wet modulation; 3 drive; 4 tone; 5 output
// level; inputs 6, 7 unused. Outputs: 0, 1. Audio thread: no allocation, no
// locks.
class DistoVariant final
    : public engine::ModuleVariant<8, 2, dsp::Waveshaper, dsp::TubeScreamer808,
                                   engine::IOSubset<dsp::Wavefolder, 7u, 2u>, engine::IOSubset<dsp::MultiDist, 6u, 2u>> {
public:
    enum Model : uint32_t { kWaveshaper, kOverdrive, kWavefolder, kMultiDist };
    enum Param : uint32_t {
        kModuleTypeId = 35,
        kBypassId,
        kCopyOnBypassId,
        kCrossfadeOnBypassId,
        kFadeOnModuleChangeId,
        kInternalDistoType,  // 40
        kDrive,
        kAutoGain,
        kOutputGain,
        kNumParams
    };
    static constexpr uint32_t kNumInputs = 8;
    static constexpr uint32_t kNumTypes = 16;
    static constexpr uint32_t kMultiCurves = 13;
    // 10^(-12/20): the overdrive's trim with "AutoGain".
    static constexpr float kOverdriveTrim = 0.251189f;

    // linkOutputGain: "OutputGain" reaches the models' output levels.
    DistoVariant(const std::string& name, bool linkOutputGain);

    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // The model and (-1 for the others) the multi-type curve position of a
    // "InternalDistoType" position.
    static uint32_t ModelOfType(uint32_t type) noexcept;
    static int32_t CurveOfType(uint32_t type) noexcept;

    // The model whose inputs are routed: "ModuleType", or the running model
    // while a fade to another one is pending.
    uint32_t RoutedModel() noexcept;
    const std::array<const float*, kNumInputs>& GetRoutedInputs() const noexcept { return routed_; }

private:
    dsp::ProcessContext Route(const dsp::ProcessContext& context) noexcept;
    float OwnNormalised(uint32_t id) noexcept { return OwnParam(id - FirstOwnId()).GetNormalizedValue(); }

    std::array<const float*, kNumInputs> routed_{};
};

}  // namespace Quillon::Processor
