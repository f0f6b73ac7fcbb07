#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "modulation/DADSR.h"

namespace Quillon::Processor {

// The envelope as the instrument exposes it: one DADSR child ("ADSR") behind
// knob-level parameters. Attack, decay and release are knobs up to 20 s times
// a shared "TimeMultiplier" (0.1..10, so up to 200 s), with a second release
// time ("NaturalRelease", capped at 20 s after the multiplier) picked by
// "ReleaseMode", a lowest attack while a delay is set ("MinAttackWithDelay"),
// the gate, and the control-rate switch.
//
// Ids: 0..24 the child's ("ADSR_" + name), 25..36 own. Own "DelayTime",
// "CtrlRate" and "GateIn" forward to the child's "DelayTime", "ControlRate"
// and "DADSRGate"; the others act through UpdateParameters, which computes the
// child's "Attack", "Decay" and "Release" in seconds every block and writes
// those that differ from the child's records.
//
// Inputs (13): 0 attack, 2 decay, 4 sustain, 5 release, 7 delay, 12 time
// multiplier (modulation inputs; 1, 3, 6 and 8..11 are not read). Outputs: 0
// the envelope (every sample at audio rate, sample 0 at control rate); 1, when
// present, a copy of output sample 0 (the block's matrix source value).
//
// A voice counts as finished when "GateIn" is below 0.5 and "OutState" is 0
// (IsFinished). Ids written by the engine rather than by the user (the gate,
// the state read-outs, the per-voice note and velocity, the times recomputed
// every block, the rate fixed by the owner) are listed by
// IsEngineDrivenParameter, so the processor can ignore host writes to them.
//
// Audio thread: no allocation after Init; UpdateParameters and Process
// neither lock nor throw. Times outside the knob ranges (only reachable by
// plain writes) are held to the child's ranges.
class ADSREnvelope : public dsp::ModuleContainer<dsp::DADSR> {
public:
    using Dadsr = dsp::DADSR;
    static constexpr uint32_t kFirstOwnId = Dadsr::kNumDADSRParams;  // 25
    enum Param : uint32_t {
        kDelayTime = kFirstOwnId,  // 25: knob 0..1, forwarded to the child's delay (0..4 s)
        kAttack,                   // 26: 0..20 s before the multiplier
        kDecay,                    // 27: 0.001..20 s
        kRelease,                  // 28: 0.001..20 s, "ReleaseMode" 0
        kNaturalRelease,           // 29: 0.001..20 s, "ReleaseMode" 1
        kReleaseMode,              // 30
        kTimeMultiplier,           // 31: 0.1..10, 1 at the knob's centre
        kCtrlRate,                 // 32: 1 one value per block
        kGateIn,                   // 33: the gate
        kOutState,                 // 34: output, the inner stage / 4
        kOutStatePhase,            // 35: output, the inner stage's phase
        kMinAttackWithDelay,       // 36: 0..0.01 s
        kNumParams                 // 37
    };
    enum Input : uint32_t {
        kAttackInput = 0,
        kDecayInput = 2,
        kSustainInput = 4,
        kReleaseInput = 5,
        kDelayInput = 7,
        kTimeMultiplierInput = 12,
        kNumInputs = 13,
    };
    static constexpr uint32_t kNumOutputs = 2;

    explicit ADSREnvelope(const std::string& name = std::string());

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // --- What the modulation section and the processor use on a clone ------
    // Gate on (note start) or off (release).
    void SetGate(bool on) { SetParameter(kGateIn, on ? 1.0f : 0.0f); }
    // The voice's note (0..127) and velocity (0..127) for keyboard and velocity
    // scaling, on this clone only; called at each voice start, before the gate.
    void StartVoice(float note, float velocity);
    // Gate off and the envelope back at idle: the voice may end.
    bool IsFinished() { return GetParameter(kGateIn) < 0.5f && GetParameter(kOutState) == 0.0f; }
    // Whether id (0..36, also a cloner's id) is driven by the engine: the
    // processor keeps host writes (and saved states) away from these ids; they
    // stay readable.
    static constexpr bool IsEngineDrivenParameter(uint32_t id) noexcept {
        switch (id) {
        case Dadsr::kAttack:         // recomputed from the knobs every block
        case Dadsr::kDecay:          // likewise
        case Dadsr::kRelease:        // likewise
        case Dadsr::kGateIn:         // driven by the DADSR
        case Dadsr::kControlRate:    // follows "CtrlRate"
        case Dadsr::kOutState:       // output
        case Dadsr::kOutStatePhase:  // output
        case Dadsr::kDADSRGate:      // follows "GateIn"
        case Dadsr::kKeyboardNote:   // per voice, written at voice start
        case Dadsr::kVelocityValue:  // likewise
        case kCtrlRate:              // fixed by the owner: audio rate for amplifier envelopes
        case kGateIn:                // gated by the modulation section per voice
        case kOutState:              // output
        case kOutStatePhase:         // output
            return true;
        default: return false;
        }
    }

    Dadsr& Envelope() noexcept { return Child<0>(); }

private:
    float minAttackWithDelay_ = 0.0f;
    // Attack, decay and release (s) last written to the child, and whether a
    // time input carried modulation then.
    std::array<float, 3> timesSent_{};
    bool timesModulated_ = true;
    std::array<const float*, Dadsr::kNumDADSRInputs> childInputs_{};
    std::array<float*, 1> childOutput_{};
};

// The four amplifier envelopes: always one envelope per voice, at audio rate.
using VoiceEnvelopeCloner = engine::ModuleCloner<ADSREnvelope, 16, engine::PolyOnly, 0>;
// The two layer filter envelopes: per voice or one shared instance (clone 0 on
// channel group 16), at control rate.
using SwitchableEnvelopeCloner = engine::ModuleCloner<ADSREnvelope, 16, engine::PolyOrMono, 0>;

}  // namespace Quillon::Processor
