#pragma once
#include <cstdint>
#include <string>

#include "dsp/framework/UnitModule.h"
#include "synth/PolyBlepKernels.h"

namespace Quillon::dsp {

template <bool kBandLimited>
class PolyBlepPhaseGenBase;

// Phase source of the band-limited oscillators: a normalised phase in [0, 1)
// accumulated at "frequency", with optional per-sample linear frequency
// modulation (input 3, in Hz) and hard sync as master, slave or both. Besides
// the phase and the frame's increment it describes its discontinuities for the
// waveform shapers: an event flag (the phase wrapped or was reset at this
// frame) and the fractional samples until the next and since the last event,
// polyblep::kNoEvent when none is known.
//
// Modes:
// - off ("on" < 0.5): outputs 0, 0, 0, kNoEvent, kNoEvent; the phase holds;
// - free running: the phase of frame k is wrap(phase + (k + 1) increment),
//   four lanes at a time, each lane advancing by 4 x increment per group (FM
//   on: frame by frame); no events reported;
// - slave: a non-zero trigger (input 0) restarts the phase at
//   wrap(increment x master's samples since its event (input 2) + "HSPhase0"),
//   so the restart already holds the part of the frame after the master's
//   event; outputs 2..4 pass the master's event data (inputs 0..2) on;
// - master: outputs 2..4 describe the own wraps (from the phase after the
//   frame's step); master and slave: own wraps and resets, distances the
//   nearer of the own and the master's.
// A negative frame increment (through FM) runs the phase backwards and the
// distances mirror. A zero frame increment holds the phase and reports no own
// event.
//
// Guarantees: the phase output is always in [0, 1) (the wrap is clamped below
// 1); "frequency" is limited to +-40000 Hz (increments below 1 at every
// supported rate); a non-finite FM frame counts as no modulation; missing
// slave or FM inputs (fewer channels or null buffers) count as no events / no
// modulation. Process neither allocates nor locks; any frame count works (the
// free-running path renders whole groups of four and the rest frame by frame).
template <>
class PolyBlepPhaseGenBase<true> final : public UnitModule {
public:
    enum Param : uint32_t {
        kOn,         // >= 0.5 runs; any change restarts at "Phase0"
        kFrequency,  // Hz, linear 0.01..40000 (written as a plain value)
        kPhase0,     // start phase in cycles, taken at reset and "on" changes
        kHSMaster,   // >= 0.5: report own wraps as events
        kHSSlave,    // >= 0.5: restart at the events on inputs 0..2
        kHSPhase0,   // phase a sync restart begins at
        kFMOn,       // >= 0.5: add input 3 (Hz) to the frequency per frame
        kNumParams
    };
    enum Input : uint32_t { kSyncTrigger, kMasterUntilNext, kMasterSinceLast, kFrequencyModulation, kNumInputs };
    enum Output : uint32_t { kPhase, kIncrement, kEventFlag, kUntilNext, kSinceLast, kNumOutputs };

    static constexpr float kMaxFrequency = 40000.0f;

    explicit PolyBlepPhaseGenBase(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    bool Process(const ProcessContext& context) override;

    // Phase the next frame advances from.
    float GetPhase() const noexcept { return phase; }

private:
    struct Channels {
        const float* trigger;
        const float* masterNext;
        const float* masterSince;
        const float* fm;
        float* out[kNumOutputs];
    };
    void RenderFreeConstant(const Channels& ch, uint32_t frames) noexcept;
    template <bool kMaster, bool kSlave, bool kFm>
    void RenderFrames(const Channels& ch, uint32_t frames) noexcept;

    float sampleRate = 44100.0f;
    float inverseSampleRate = 1.0f / 44100.0f;
    float frequency = -1.0f;       // Hz; -1 until the first parameter update
    float syncResetPhase = -1.0f;  // wrapped "HSPhase0"; -1 until the first update
    float increment = 0.0f;        // cycles per sample
    float period = 0.0f;           // samples per cycle, 1 / |increment|
    float phase = 0.0f;            // in [0, 1)
    uint8_t running = 0;
    uint8_t master = 0;
    uint8_t slave = 0;
    uint8_t fmOn = 0;
};

using PolyBlepPhaseGen = PolyBlepPhaseGenBase<true>;

}  // namespace Quillon::dsp
