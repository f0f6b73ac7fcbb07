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
        Channel c(*this);
        const float y = c.Tick(u);
        c.Store(*this);
        return y;
    }

    // n output samples from 2n doubled-rate samples: out[i] = (the output
    // of in[2i]) x gain[i]; in[2i + 1] only advances the state.
    void Decimate(const float* in, const float* gain, float* out, uint32_t n) noexcept {
        Channel c(*this);
        for (uint32_t i = 0; i < n; ++i) {
            const float y = c.Tick(in[2 * i]);
            c.Tick(in[2 * i + 1]);
            out[i] = y * gain[i];
        }
        c.Store(*this);
    }

    // Both channels of a stereo pair in one pass (their recursions overlap).
    static void DecimateStereo(WavetableDecimator& left, WavetableDecimator& right, const float* inLeft,
                               const float* inRight, const float* gain, float* outLeft, float* outRight,
                               uint32_t n) noexcept {
        Channel l(left), r(right);
        for (uint32_t i = 0; i < n; ++i) {
            const float yl = l.Tick(inLeft[2 * i]);
            const float yr = r.Tick(inRight[2 * i]);
            l.Tick(inLeft[2 * i + 1]);
            r.Tick(inRight[2 * i + 1]);
            outLeft[i] = yl * gain[i];
            outRight[i] = yr * gain[i];
        }
        l.Store(left);
        r.Store(right);
    }

    float state[kSections][2] = {};  // s1, s2 of each section

private:
    // The state in locals for a run of samples. Each section is computed as
    // y = c u + s1, s1' = (2 + A) c u + A s1 + s2, s2' = (1 + B) c u + B s1
    // (the same filter with y substituted), which keeps a multiply and an add
    // between one state value and the next.
    struct Channel {
        explicit Channel(const WavetableDecimator& d) noexcept {
            for (uint32_t k = 0; k < kSections; ++k) {
                s1[k] = d.state[k][0];
                s2[k] = d.state[k][1];
            }
        }
        void Store(WavetableDecimator& d) const noexcept {
            for (uint32_t k = 0; k < kSections; ++k) {
                d.state[k][0] = s1[k];
                d.state[k][1] = s2[k];
            }
        }
        float Tick(float u) noexcept {
#pragma GCC unroll 4
            for (uint32_t k = 0; k < kSections; ++k) {
                const Section& q = kCoefficients[k];
                const float cu = q.c * u;
                const float y = cu + s1[k];
                const float next = (2.0f + q.a) * cu + q.a * s1[k] + s2[k];
                s2[k] = (1.0f + q.b) * cu + q.b * s1[k];
                s1[k] = next;
                u = y;
            }
            return u;
        }
        float s1[kSections];
        float s2[kSections];
    };
};

}  // namespace Quillon::dsp
