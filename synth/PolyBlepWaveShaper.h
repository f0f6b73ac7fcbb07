#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp::polyblep {

struct ShaperInputs;

// The waveforms the shared shaper body renders.
enum class Shape : uint8_t {
    kSaw,       // 2 phi - 1; a value step of -2 at the wrap
    kPulse,     // +1 below the width, -1 above; steps +2 at the wrap, -2 at the width
    kTriangle,  // -1 at 0, +1 at the width, -1 at 1; slope steps at both corners
};

// Body shared by the saw, pulse and triangle shapers: turns a phase
// generator's five outputs (phase, increment, event flag, samples until the
// next and since the last event) into one waveform, naive or band-limited.
//
// Band-limiting (PolyBLEP / PolyBLAMP): every value step of the waveform, and
// every slope step, that lies less than two samples from a frame adds a
// polynomial residual to the naive value (four-sample kernels, two samples on
// each side; see PolyBlepKernels.h). The waveform's own events sit at fixed
// phases (wrap, pulse edge, triangle corners) and are found from the phase
// and the increment; in hard-sync slave mode the phase resets reported on
// inputs 2..4 are events too, with the value (and slope) step between the
// phase reached before the reset and the restart phase "HSPhase0". The slave
// path runs a short scalar pass that tracks the phase reached at each reset,
// then the same four-lane kernel as the free-running path, with the reset
// terms added near resets only; its output is clamped to [-1, 1].
//
// Increments: the first frame's for the whole block, or with FM on each
// frame's own; a zero increment gives the naive value (no own-event terms).
// Width (pulse, triangle): the "PulseWidth" value, or with PWM on input 5 per
// frame (pulse: clamped to [0, 1]; triangle: wrapped, then clamped to
// [0.001, 0.999]). The triangle also keeps "PulseWidth" within
// [0.001, 0.999] so its slopes stay finite.
//
// Missing inputs: no phase gives silence, no increment the naive waveform,
// missing slave inputs the free-running result, a missing width input the
// "PulseWidth" value. Buffers are made in DoInit; Process neither allocates
// nor locks and renders any frame count (four-lane groups, the rest through
// one padded group; blocks longer than DoInit's block size in pieces).
template <Shape kShape>
class WaveShaper : public UnitModule {
public:
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool Process(const ProcessContext& context) override;

    // Shape values derived from the width, computed when it changes.
    struct Width {
        float w = 0.5f;
        float rise = 4.0f;        // triangle: 2 / w, slope of the rising line per unit phase
        float fall = -4.0f;       // triangle: -2 / (1 - w)
        float intercept = 3.0f;   // triangle: (1 + w) / (1 - w), the falling line at phase 0
        float cornerStep = 8.0f;  // triangle: 2 / (w (1 - w)), slope change at each corner
        static Width Make(float w) noexcept;
    };

protected:
    WaveShaper(const std::string& name, uint32_t numInputs, std::vector<ModuleParam>&& params);

    // Where each setting sits in a member's parameter list (kNone: absent).
    static constexpr uint32_t kNone = ~0u;
    struct ParameterIds {
        uint32_t on, slave, syncPhase, antiAliasing, frequencyModulation;
        uint32_t width = kNone, widthModulation = kNone;
    };
    // The members' UpdateParameters: reads the changed settings (a switch is on
    // at 0.5 and above). Turning the shaper or the slave mode on or off forgets
    // the reset phases tracked so far.
    void ReadParameters(const ParameterIds& ids) noexcept;

private:
    void RenderNaive(const ShaperInputs& in, float* out, uint32_t frames) noexcept;
    void RenderFree(const ShaperInputs& in, float* out, uint32_t frames) noexcept;
    void RenderSlave(const ShaperInputs& in, float* out, uint32_t frames) noexcept;

    float syncPhase = -1.0f;  // h, the wrapped "HSPhase0"; -1 until the first update
    Width width;              // from "PulseWidth" (pulse and triangle)
    float resetFrom = 0.0f;   // W: phase reached when the waveform was last reset
    float nextReset = 0.0f;   // E: phase it will have reached at the next reset
    uint8_t running = 0;
    uint8_t slave = 0;
    uint8_t antiAliasing = 0;
    uint8_t pulseWidthModulation = 0;
    uint8_t frequencyModulation = 0;
    uint32_t padded = 0;             // block size rounded up to four
    AlignedFloatVector resetFromAt;  // W of every frame of a block (slave path)
};

extern template class WaveShaper<Shape::kSaw>;
extern template class WaveShaper<Shape::kPulse>;
extern template class WaveShaper<Shape::kTriangle>;

}  // namespace Quillon::dsp::polyblep
