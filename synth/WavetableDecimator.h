#pragma once
#include <cstdint>

namespace Quillon::dsp {

// The wavetable oscillator's 2:1 decimation filter: a fixed eighth-order
// low-pass, four second-order sections c (1 + z^-1)^2 / (1 - A z^-1 - B z^-2)
// in cascade (transposed direct form II, unity gain at DC), run at twice the
// output rate; every second output is kept.
//
// Response at the doubled rate, measured against the output rate: flat to
// about 0.95 of the output Nyquist frequency with about 1 dB of ripple (gains
// 1.0 .. 1.12), 25.7 dB down at the output Nyquist frequency, the zeros at
// the doubled rate's Nyquist frequency. It is a plain record: nothing
// allocates or throws; one channel per instance.
struct WavetableDecimator {
    struct Section {
        float c;  // input gain of the section (the numerator is c (1 + z^-1)^2)
        float a;  // feedback of the previous output
        float b;  // feedback of the output before it
    };
    static constexpr uint32_t kSections = 4;
    static constexpr Section kCoefficients[kSections] = {
        {0.411514193f, 0.286828607f, -0.932885349f},
        {0.31526807f, 0.537741065f, -0.798813283f},
        {0.16816178f, 0.986440241f, -0.65908736f},
        {0.0386385806f, 1.39719188f, -0.55174619f},
    };

    void Reset() noexcept {
        for (auto& s : state)
            s[0] = s[1] = 0.0f;
    }

    // One sample through the cascade; returns the cascade's output.
    float Tick(float u) noexcept {
        for (uint32_t k = 0; k < kSections; ++k) {
            const Section& q = kCoefficients[k];
            float* s = state[k];
            const float cu = q.c * u;
            const float y = cu + s[0];
            s[0] = 2.0f * cu + q.a * y + s[1];
            s[1] = cu + q.b * y;
            u = y;
        }
        return u;
    }

    // n output samples from 2n doubled-rate samples: out[i] = (the output
    // of in[2i]) x gain[i]; in[2i + 1] only advances the state.
    void Decimate(const float* in, const float* gain, float* out, uint32_t n) noexcept {
        for (uint32_t i = 0; i < n; ++i) {
            const float y = Tick(in[2 * i]);
            Tick(in[2 * i + 1]);
            out[i] = y * gain[i];
        }
    }

    float state[kSections][2] = {};  // s1, s2 of each section
};

}  // namespace Quillon::dsp
