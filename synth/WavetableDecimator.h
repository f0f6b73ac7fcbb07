#pragma once
#include <cstdint>

namespace Quillon::dsp {

// The wavetable oscillator's 2:1 decimation filter: a fixed eighth-order
// low-pass, four second-order sections c (1 + z^-1)^2 / (1 - A z^-1 - B z^-2)
// in cascade (transposed direct form II, unity gain at DC), run at twice the
// output rate; every second output is kept.
//
// Response, against the output rate: a pass band up to 0.9 of the output
// Nyquist frequency that ripples between 0 and +1 dB (gains 1.0 .. 1.12), a
// steep edge (-0.6 dB at 0.91, -13 dB at 0.95), 25.7 dB down at the output
// Nyquist frequency and falling (-59 dB at 1.2, -104 dB at 1.5), the zeros
// at the doubled rate's Nyquist frequency. It is a plain record: nothing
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
    // The state in scalar locals for a run of samples (so it stays in
    // registers). Each section is computed as y = c u + s1,
    // s1' = (2 + A) c u + s2 + A s1, s2' = (1 + B) c u + B s1 (the same filter
    // with y substituted), which keeps one multiply and one add between one
    // s1 and the next.
    template <uint32_t k>
    static float RunSection(float u, float& s1, float& s2) noexcept {
        constexpr Section q = kCoefficients[k];
        constexpr float k1 = (2.0f + q.a) * q.c;
        constexpr float k2 = (1.0f + q.b) * q.c;
        const float y = s1 + q.c * u;
        const float next = (k1 * u + s2) + q.a * s1;
        s2 = k2 * u + q.b * s1;
        s1 = next;
        return y;
    }
    struct Channel {
        explicit Channel(const WavetableDecimator& d) noexcept
            : a1(d.state[0][0]), a2(d.state[0][1]), b1(d.state[1][0]), b2(d.state[1][1]), c1(d.state[2][0]),
              c2(d.state[2][1]), d1(d.state[3][0]), d2(d.state[3][1]) {}
        void Store(WavetableDecimator& d) const noexcept {
            d.state[0][0] = a1;
            d.state[0][1] = a2;
            d.state[1][0] = b1;
            d.state[1][1] = b2;
            d.state[2][0] = c1;
            d.state[2][1] = c2;
            d.state[3][0] = d1;
            d.state[3][1] = d2;
        }
        float Tick(float u) noexcept {
            u = RunSection<0>(u, a1, a2);
            u = RunSection<1>(u, b1, b2);
            u = RunSection<2>(u, c1, c2);
            return RunSection<3>(u, d1, d2);
        }
        float a1, a2, b1, b2, c1, c2, d1, d2;  // s1, s2 of sections 1..4
    };
    static_assert(kSections == 4, "Channel holds four sections");
};

}  // namespace Quillon::dsp
