#include "synth/VA3Osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/framework/Seed.h"

namespace Quillon::dsp {

namespace {

std::vector<ModuleParam> OwnParameters() {
    std::vector<ModuleParam> p;
    p.reserve(VA3Osc::kNumOwnParams);
    p.emplace_back("Freq", 1, false, 0.01f, 40000.0f, 0.0f, 0.0f);
    p.emplace_back("CoarseTune");
    p.emplace_back("Quantize");
    p.emplace_back(ModuleParam("Scale", 4096, 0.0f, 1.0f).WithDefaultPlain(4095.0f));
    p.emplace_back("FineTune");
    p.emplace_back("ModMix");
    p.emplace_back("FMGain");
    p.emplace_back("HardSync");
    for (const char* name : {"Osc1Range", "Osc2Range", "Osc3Range"})
        p.emplace_back(name, 7, -3.0f, 1.0f);
    for (const char* name : {"Osc1Wave", "Osc2Wave", "Osc3Wave"})
        p.emplace_back(name, uint32_t(VA3Osc::kNumWaves), 0.0f, 1.0f);
    for (const char* name : {"Osc1PulseWidth", "Osc2PulseWidth", "Osc3PulseWidth"})
        p.emplace_back(name);
    for (const char* name : {"Osc1Volume", "Osc2Volume", "Osc3Volume"})
        p.emplace_back(name);
    for (const char* name : {"Osc1Detune", "Osc2Detune", "Osc3Detune"})
        p.emplace_back(name);
    for (const char* name : {"Osc2FreqOffset", "Osc3FreqOffset"})
        p.emplace_back(name, 1, false, -15.0f, 15.0f, 0.0f, 0.0f);
    for (const char* name : {"Osc2FreqOffsetMode", "Osc3FreqOffsetMode", "Osc1Key", "Osc2Key", "Osc3Key", "Osc1FM",
                             "Osc2FM", "Osc3FM", "NoiseGain", "NoiseType", "ModOscOn", "PitchDriftST"})
        p.emplace_back(name);
    p.emplace_back(ModuleParam("MasterTuneFactor", 1, false, 0.0f, 2.0f, 0.0f, 0.0f).WithDefaultPlain(1.0f));
    for (const char* name : {"KeyTrack", "IsStereo", "CrossModConnected"})
        p.emplace_back(name);
    p.emplace_back("ConfModOscOutOn", 2, 0.0f, 1.0f);
    return p;
}

}  // namespace

VA3Osc::OscillatorPath::OscillatorPath()
    : phaseGen("PolyBlepPhaseGen"), sine("PolyBlepSine"), pulse("PolyBlepSquare"), saw("PolyBlepSaw"),
      triangle("PolyBlepTriangle"), postFilter("PolyBlepPostFilter") {
    sine.SetParameter(PolyBlepSine::kAAOn, 1.0f);
    pulse.SetParameter(PolyBlepSquare::kAAOn, 1.0f);
    saw.SetParameter(PolyBlepSaw::kAAOn, 1.0f);
    triangle.SetParameter(PolyBlepTriangle::kAAOn, 1.0f);
}

VA3Osc::VA3Osc(const std::string& name, uint32_t seed)
    : ModuleContainer(name, kNumInputs, kNumOutputs, ModuleParamSet(OwnParameters()),
                      ChildArgs(Unison::kMaxCapacity, seed == 0 ? 0u : MixSeed(seed, 1))),
      noise("NoiseGenerator", seed == 0 ? 0u : MixSeed(seed, 2)), randomState(MakeSeed(seed)) {
    noise.SetParameterPlain(NoiseGenerator::kNoiseType, float(NoiseGenerator::kColourMorph));
}

void VA3Osc::DoInit(uint32_t size, float rate) {
    blockSize = size;
    sampleRate = rate;
    padded = std::max(PaddedBlockSize(size), 4u);
    scratch.assign(size_t(padded) * kNumScratch, 0.0f);
}

void VA3Osc::DoReset(bool /*hard*/) {}

bool VA3Osc::UpdateParameters(const ProcessContext& /*context*/) { return true; }

bool VA3Osc::Process(const ProcessContext& context) {
    for (uint32_t o = 0; o < std::min<uint32_t>(context.numOutputs, 2); ++o)
        if (context.outputs && context.outputs[o])
            std::fill_n(context.outputs[o], context.numFrames, 0.0f);
    return true;
}

}  // namespace Quillon::dsp
