#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "dsp/util/StereoEnhancer.h"
#include "samples/BipolarFilter.h"
#include "samples/SFZMaster.h"

namespace Quillon::Processor {

// One voice of a multi-sample part: turns its parameters and modulation into
// the kit's per-voice pitch and macro controllers (257..282), renders the
// voice from each microphone slot's kit player, widens each slot with its own
// stereo enhancer ("Layer1", "Layer2"), mixes the slots with their volumes,
// switches and crossfade, and passes the mix through the tilt filter
// ("BipolarFilter") into its two outputs.
//
// Pitch and controllers go to the kit only on change, refresh, reset or
// modulation (and once more in the first block after modulation ends); a
// slot whose gain is settled at zero is not rendered, so its kit voice does
// not advance. Controllers reach the full and the light player of every
// loaded slot; pitch and rendering the player of the bank the voice plays on.
//
// Inputs: 0 "Coarse", 1 "Fine", 2 "LayerMix", 3 "FilterCutoff", 4
// "FilterRes", 5 the enhancers' width, 6 the filter's position, 7
// "LayerTremoloRate", 8 "LayerTremoloDepth". Outputs: left, right.
class SFZVoicePlayer final : public dsp::ModuleContainer<dsp::StereoEnhancer, dsp::StereoEnhancer, dsp::BipolarFilter> {
public:
    // Own parameters (flat id = 7 + index).
    enum Own : uint32_t {
        kFreq, kMidiNote, kCoarse, kFine, kSampleStartRandAmount, kFilterCutoff, kFilterRes, kDynamics,
        kAmpAttack, kAmpDecay, kAmpSustain, kAmpRelease, kFilterAttack, kFilterDecay, kFilterSustain,
        kFilterRelease, kEnvFilterAmount, kTremoloAmount, kTremoloRate, kEQ1Freq, kEQ2Freq, kEQ3Freq, kEQ1Gain,
        kEQ2Gain, kEQ3Gain, kPitchRandom, kFilterVelTrack, kReleaseSamplesOnOff, kLayer1Volume, kLayer2Volume,
        kLayer1Bypass, kLayer2Bypass, kNbActiveLayers, kLayerMix, kLayerMixOn, kLayerTremoloRate,
        kLayerTremoloDepth, kMidSideMix, kLayerTuning, kNumOwn
    };
    static constexpr uint32_t kFirstOwnId = 7;
    static constexpr uint32_t kNumParameters = kFirstOwnId + kNumOwn;  // 46
    enum Input : uint32_t {
        kCoarseInput, kFineInput, kLayerMixInput, kCutoffInput, kResInput, kWidthInput, kPositionInput,
        kTremoloRateInput, kTremoloDepthInput, kNumInputs
    };
    static constexpr uint32_t kNumSlots = SFZMaster::kNumMicrophones;

    SFZVoicePlayer();

    // Set once by the engine.
    void Attach(SFZMaster* master, int32_t voice, uint32_t seed) noexcept;

    // Sends, ahead of the voice's regions, the controllers its first block
    // would send that a region reads only when it starts: the sample start
    // (257) from this note's random values, and the envelope and other
    // macros changed since this voice last played. Sent from the first block
    // alone, they would arrive after the regions had started and shape the
    // next note on this voice instead. The engine calls this for a new note,
    // after the reset that draws its random values.
    void SendStartControllers() noexcept;

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    float GetCrossfadeTarget(uint32_t slot) const noexcept { return crossfade_[slot].GetTarget(); }
    float GetRandom(uint32_t slot) const noexcept { return random_[slot]; }

    // Fast base-2 logarithm of a positive x (error below 2e-4, 0.24 cent).
    static float FastLog2(float x) noexcept;
    // The kit value of controller 258 for a cutoff in Hz: semitones above
    // 20 Hz over 120, in 0..1.
    static float CutoffController(float hz) noexcept;
    // The crossfade gains of the two slots.
    static std::array<float, 2> CrossfadeGains(float activeLayers, float layerMix, float layerMixOn) noexcept;

private:
    float NextRandom() noexcept;
    bool Modulated(const dsp::ProcessContext& context, uint32_t input) const noexcept;
    // Controller value to the full and the light player of every loaded slot.
    void Send(uint32_t controller, float value) noexcept;
    // Controller 257, "SampleStartRandAmount" times each slot's random value.
    void SendSampleStart() noexcept;
    bool RenderMics(uint32_t slot, const dsp::ProcessContext& context);
    float SlotSwitch(uint32_t slot) noexcept;

    SFZMaster* master_ = nullptr;
    int32_t voice_ = -1;
    uint32_t rng_ = 2023;
    std::array<float, kNumSlots> random_{};
    std::array<uint8_t, kNumInputs> wasModulated_{};
    uint32_t blockSize_ = 0;

    // Per slot: kit output, enhancer output and three gain ramps; the mix.
    std::array<dsp::AlignedFloatVector, kNumSlots * 2> kitOut_;
    std::array<dsp::AlignedFloatVector, kNumSlots * 2> enhancerOut_;
    std::array<dsp::AlignedFloatVector, 2> mix_;
    std::array<dsp::AlignedFloatVector, kNumSlots * 3> ramps_;
    std::array<dsp::SmootherLPF, kNumSlots> volume_{dsp::SmootherLPF(0.01), dsp::SmootherLPF(0.01)};
    std::array<dsp::SmootherSRL, kNumSlots> switch_{dsp::SmootherSRL(0.01f), dsp::SmootherSRL(0.01f)};
    std::array<dsp::SmootherSRL, kNumSlots> crossfade_{dsp::SmootherSRL(0.01f), dsp::SmootherSRL(0.01f)};
};

}  // namespace Quillon::Processor
