/*
 * Each factory creates one model, replaces some parameter ranges and hands ownership to the
 * caller, leaving Init and the input setup to it. The ranges come first because the tests then set
 * values against them, either normalised or in physical units. The response tests take the block
 * size for Init and the rig from the helper at the end.
 */
#pragma once
#include <cstdint>
#include <memory>

#include "fx/modulation-delay-filter/CombFilter.h"
#include "fx/modulation-delay-filter/FormantFilter.h"
#include "fx/modulation-delay-filter/PhaserFilter.h"
#include "fx/modulation-delay-filter/SemMultiModeFilter.h"
#include "fx/modulation-delay-filter/SurgeonFilter.h"

// The filter models as the voice filter installs them before Init: the
// physical ranges of their frequency, width, gain and factor records.
namespace Quillon::test {

inline constexpr uint32_t kLinearMapping = 1;
inline constexpr uint32_t kExponentialMapping = 4;
inline constexpr uint32_t kHarmonicMapping = 12;

inline std::unique_ptr<dsp::SemMultiModeFilter> MakeSem() {
    auto m = std::make_unique<dsp::SemMultiModeFilter>("SemMultiModeFilter");
    m->RedefineParameter(dsp::SemMultiModeFilter::kCutoff, kExponentialMapping, false, 20.0f, 20000.0f, 7.1f, 0.5f);
    return m;
}

inline std::unique_ptr<dsp::SurgeonFilter> MakeSurgeon() {
    auto m = std::make_unique<dsp::SurgeonFilter>("SurgeonFilter");
    m->RedefineParameter(dsp::SurgeonFilter::kFreq, kExponentialMapping, false, 20.0f, 20000.0f, 7.1f, 0.5f);
    // Judging by the response tests, the band edges lie at f / r and f x r with r = 2^(width /
    // 50): width 50 at 1 kHz gives 500 Hz and 2 kHz.
    m->RedefineParameter(dsp::SurgeonFilter::kWidth, kLinearMapping, false, 5.0f, 50.0f, 0.0f, 0.5f);
    m->RedefineParameter(dsp::SurgeonFilter::kWidthBP, kLinearMapping, false, 70.0f, 200.0f, 0.0f, 0.5f);
    return m;
}

inline std::unique_ptr<dsp::CombFilter> MakeComb() {
    auto m = std::make_unique<dsp::CombFilter>("CombFilter");
    m->RedefineParameter(dsp::CombFilter::kFreq, kExponentialMapping, false, 20.0f, 2000.0f, 6.0f, 0.5f);
    // Staying below 1 keeps the feedback comb's 1 / (1 - g) finite: 100 at 0.99, before level
    // compensation.
    m->RedefineParameter(dsp::CombFilter::kGain, kLinearMapping, false, 0.0f, 0.99f, 0.0f, 0.5f);
    m->RedefineParameter(dsp::CombFilter::kKbdAmount, kLinearMapping, false, 0.0f, 0.5f, 0.0f, 0.5f);
    return m;
}

inline std::unique_ptr<dsp::FormantFilter> MakeFormant() {
    auto m = std::make_unique<dsp::FormantFilter>("FormantFilter");
    // Factor 1 leaves the formants at their table frequencies; 2 moves 800 Hz to 1600 Hz.
    m->RedefineParameter(dsp::FormantFilter::kFreqShift, kHarmonicMapping, false, 0.25f, 4.0f, 4.0f, 0.5f);
    m->RedefineParameter(dsp::FormantFilter::kQ, kHarmonicMapping, false, 0.25f, 4.0f, 4.0f, 0.5f);
    m->RedefineParameter(dsp::FormantFilter::kBlend, kExponentialMapping, false, -120.0f, 0.0f, -6.0f, 0.5f);
    return m;
}

inline std::unique_ptr<dsp::PhaserFilter> MakePhaser() {
    auto m = std::make_unique<dsp::PhaserFilter>();
    // PhaserVoicesHarness repeats these two calls on its cloner and reuses PhaserHarness's
    // settings, so change both together.
    m->RedefineParameter(dsp::PhaserFilter::kFeedback, kLinearMapping, false, 0.0f, 0.975f, 0.0f, 0.5f);
    m->SetParameterStepCount(dsp::PhaserFilter::kNPoles, 3u, 4.0f, 2.0f);
    return m;
}

inline uint32_t ProcessorBlockSize(float rate) { return 4u * uint32_t(std::lround(double(rate) * 11.0 / 44100.0)); }

}  // namespace Quillon::test
