#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/Smoother.h"
#include "fx/modulation-delay-filter/PitchShiftDelay.h"

namespace Quillon::dsp {

// Stereo delay of two pitch-shifting delay voices ("PitchShiftDelay1",
// "PitchShiftDelay2") and a dry/wet mix of the input with their summed echoes.
//
// Modes ("Mode"):
// - 0: the first voice alone, its own "Feedback" set to the octaver's; echoes
//   at s, 2s, 3s, ... for a shift s; the second voice does not run;
// - 1 and 2: the loop runs through both voices: the first voice's echo, times
//   the cross-feedback gain g, feeds the second, whose echo, times g, returns
//   to the first one block later. The second voice shifts by 12 - s (mode 1)
//   or -12 - s (mode 2), so a round trip moves the pitch one octave: echoes at
//   s, 12, 12 + s, 24, ... (mode 1) or s, -12, -12 + s, -24, ... (mode 2).
// A mode change resets the whole effect (every echo and the cross-feedback
// memory stop at once).
//
// Every block the octaver writes the voices' plain values from its own
// parameters with their modulation (time, synced index, shift, detune with
// the second voice's negated, spray, offset, cutoffs, the first voice's
// feedback, the "Mod...Connected" flags); "Stereo", "MidiSync" and
// "RateSyncedType" reach them through parameter links. "DryWet" x gives wet
// gain clamp(2x, 0, 1) and dry gain clamp(2 - 2x, 0, 1), smoothed over 10 ms;
// the cross-feedback gain over 50 ms.
//
// With "Stereo" off the voices process only their left channel; the octaver
// then copies each voice's left echo to its right, so both sides carry the
// echo (a voice leaves its right output untouched in that state).
//
// Channels: inputs 0, 1 audio (a missing right input takes the left), 2..10
// modulation of "DryWet", the time (free and synced), "Feedback", "HPFreq",
// "LPFreq", "PitchShift", "Spray", "DelayOffset", "Detune" (each read once per
// block); outputs 0, 1.
//
// Differences from a literal reading of the design, kept on purpose: the gain
// smoothers render the block's frame count rather than the block size, so a
// split block keeps real time. DoInit allocates (the voices' lines and the
// eleven scratch slices); the block path never allocates, locks or throws.
class OctaverDelay final : public ModuleContainer<PitchShiftDelay, PitchShiftDelay> {
public:
    enum Param : uint32_t {
        kMode = 32,        // 0 one voice; 1 round trip an octave up; 2 an octave down
        kStereo,           // linked to both voices' "Stereo"
        kDryWet,           // 0.5: dry and wet both at unity
        kDelayTimeMs,      // ms (the owners re-range it to 16..2000)
        kDelayTimeSynced,  // index into the synced note lengths
        kFeedback,         // mode 0: the first voice's feedback; else the cross-feedback gain
        kPitchShift,       // semitones, -24..24: the first voice's shift
        kWindow,           // both voices' grain edges
        kSpray,            // ms, 0..500
        kHPFreq,           // Hz
        kLPFreq,           // Hz
        kMidiSync,         // linked to both voices
        kRateSyncedType,   // linked to both voices
        kDelayOffset,      // ms, -20..20
        kDetune,           // cents: the first voice's, negated for the second
        kNumParams
    };
    enum Input : uint32_t {
        kDryWetInput = 2,
        kTimeInput,
        kFeedbackInput,
        kHPFreqInput,
        kLPFreqInput,
        kPitchShiftInput,
        kSprayInput,
        kOffsetInput,
        kDetuneInput,
        kNumInputs
    };
    static constexpr uint32_t kSecondVoice = 16;  // first id of the second voice

    // seed 0 lets each voice seed itself; otherwise each gets its own mix of it.
    explicit OctaverDelay(const std::string& name, uint32_t seed = 0);

    // Installs the tempo-sync note lengths (whole notes): own
    // "DelayTimeSynced" and both voices' re-stepped to the table's length, at
    // index 0. Set-up only: it allocates.
    void SetSyncedRates(const std::vector<float>& table);
    const std::vector<float>& GetSyncedRates() const noexcept { return syncedRates_; }
    uint32_t GetMode() const noexcept { return mode_; }

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

private:
    enum Slice : uint32_t {
        kWet,
        kDry,
        kCross,
        kIn1L,
        kIn1R,
        kOut1L,
        kOut1R,
        kIn2L,
        kIn2R,
        kOut2L,
        kOut2R,
        kNumSlices
    };
    float* Slice(uint32_t s) noexcept { return work_.data() + size_t(s) * stride_; }
    float Modulated(uint32_t id, const ProcessContext& c, uint32_t input) noexcept {
        return OwnParam(id - FirstOwnId()).GetModulatedValue(c, input);
    }
    // Sets plain `value` of voice id `id` on the first voice, then the second.
    void ToBoth(uint32_t id, float value) {
        Child<0>().SetParameterPlain(id, value);
        Child<1>().SetParameterPlain(id, value);
    }
    template <size_t I>
    void RunVoice(const ProcessContext& c, uint32_t inL, uint32_t outL);

    std::vector<float> syncedRates_;
    uint32_t channels_ = 2;
    uint32_t mode_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t stride_ = 0;
    AlignedFloatVector work_;
    SmootherInterpLPF wetSmoother_{0.01};
    SmootherInterpLPF crossSmoother_{0.05};
};

}  // namespace Quillon::dsp
