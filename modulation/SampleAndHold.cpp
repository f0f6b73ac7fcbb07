/*
 * Drives an LFO child as a stepped random source. The constructor fixes the child's waveform and
 * control rate, UpdateParameters hands it the modulated rise time, and Process runs it on a
 * trimmed copy of the context.
 */
#include "modulation/SampleAndHold.h"

#include <algorithm>

namespace Quillon::Processor {

namespace {
constexpr uint32_t kExponentialMapping = 4;
// Second curve argument of the exponential knob (not used by that mapping).
constexpr float kUnusedCurve2 = 0.5f;
}  // namespace

SampleAndHold::SampleAndHold(const std::string& moduleName, uint32_t seed)
    : ModuleContainer(moduleName, 4, 2,
                      dsp::ModuleParamSet({dsp::ModuleParam("RiseTime", kExponentialMapping, false, 0.0f,
                                                            kMaxRiseSeconds, kRiseCurve, kUnusedCurve2)}),
                      dsp::ChildArgs(std::string(), seed)) {
    dsp::LFO& lfo = Generator();
    // Same mapping, range and curve as RiseTime, so seconds can be passed on as a plain value.
    lfo.RedefineParameter(dsp::LFO::kSmooth, kExponentialMapping, false, 0.0f, kMaxRiseSeconds, kRiseCurve,
                          kUnusedCurve2);
    lfo.SetParameterPlain(dsp::LFO::kWaveform, float(dsp::LFO::kRandom));
    lfo.SetParameter(dsp::IGenerator::kControlRate, 1.0f);
    lfo.SetParameter(dsp::LFO::kAmp, 1.0f);
}

bool SampleAndHold::UpdateParameters(const dsp::ProcessContext& context) {
    const float rise = OwnParam(0).GetModulatedValue(context, kRiseInput);
    Generator().SetParameterPlain(dsp::LFO::kSmooth, rise);
    return true;
}

bool SampleAndHold::Process(const dsp::ProcessContext& context) {
    dsp::ProcessContext sub = context;
    // With four inputs the child sees three, which keeps the rise-time modulation from it; smaller
    // counts pass unchanged.
    sub.numInputs = std::min<uint32_t>(context.numInputs, 3);
    return RunChild<0>(sub);
}

}  // namespace Quillon::Processor
