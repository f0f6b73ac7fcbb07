#pragma once
// Notch measurements shared by the phaser and the phaser filter tests.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/fx/modulation-delay-filter/FilterModelRig.h"

namespace Quillon::test {

// Where N first-order all-pass stages with corner `corner` (bilinear, not
// prewarped) reach an odd multiple of pi: the analog frequency
// corner x tan((2m + 1) pi / 2N), mapped to the digital axis.
inline std::vector<double> NotchFrequencies(double rate, double corner, uint32_t stages) {
    std::vector<double> f;
    for (uint32_t m = 0; m < stages / 2; ++m) {
        const double analog = 2.0 * std::numbers::pi * corner * std::tan((2.0 * m + 1.0) * std::numbers::pi / (2.0 * stages));
        f.push_back(rate / std::numbers::pi * std::atan(analog / (2.0 * rate)));
    }
    return f;
}

// Left-channel impulse response, long enough for twelve stages at 1 kHz to die out.
inline std::vector<float> ImpulseResponse(FilterModelRig& rig, double rate) {
    std::vector<float> x(Frames(0.25, rate), 0.0f);
    x[0] = 1.0f;
    return rig.Run(x, x)[0];
}

// Each predicted notch: the deepest point within +-3 % lies within 1 % of the
// prediction and at least `depthDb` below the input.
inline void ExpectNotches(const std::vector<float>& h, double rate, double corner, uint32_t stages, double depthDb) {
    for (double f : NotchFrequencies(rate, corner, stages)) {
        // Golden-section search for the minimum of the magnitude.
        double a = f * 0.97, b = f * 1.03;
        const double g = (std::sqrt(5.0) - 1.0) / 2.0;
        double c = b - g * (b - a), d = a + g * (b - a);
        double fc = ResponseDb(h, rate, c), fd = ResponseDb(h, rate, d);
        for (int i = 0; i < 40; ++i) {
            if (fc < fd) {
                b = d;
                d = c;
                fd = fc;
                c = b - g * (b - a);
                fc = ResponseDb(h, rate, c);
            } else {
                a = c;
                c = d;
                fc = fd;
                d = a + g * (b - a);
                fd = ResponseDb(h, rate, d);
            }
        }
        const double at = 0.5 * (a + b);
        EXPECT_NEAR(at, f, 0.01 * f) << stages << " stages at " << rate << " Hz";
        EXPECT_LT(ResponseDb(h, rate, at), -depthDb) << stages << " stages, notch " << f << " Hz at " << rate;
    }
}

}  // namespace Quillon::test
