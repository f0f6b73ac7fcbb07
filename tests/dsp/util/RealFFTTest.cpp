/*
 * Tests a real FFT, the spectrum products used with it and the float buffer that holds their data.
 * Forward turns n samples into n + 2 floats, the real and imaginary parts of bins 0 to n / 2,
 * without scaling; the inverse brings back the original level, so a round trip needs no
 * correction. That is why buffers transformed in place have at least n + 2 floats. For
 * convolution, two spectra are multiplied pair by pair between the forward and the inverse
 * transform.
 */
#include "dsp/util/RealFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace Quillon::dsp {
namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = d(rng);
    return x;
}

// In place means that one array holds signal and spectrum in turn; unaligned means that the arrays
// start one float past an aligned address.
enum class Path { OutOfPlace, InPlace, OutOfPlaceUnaligned, InPlaceUnaligned };

struct RoundTripCase {
    uint64_t length;
    Path path;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.length << " path " << int(c.path); }

class FftRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FftRoundTrip, ForwardThenInverseReturnsTheInput) {
    const auto [n, path] = GetParam();
    RealFFT fft(n);
    ASSERT_EQ(fft.GetLength(), n);
    const auto x = Noise(n, uint32_t(n));
    // One float of offset gives a 4-byte aligned but not 16-byte aligned array.
    const bool unaligned = path == Path::OutOfPlaceUnaligned || path == Path::InPlaceUnaligned;
    // Room for the n + 2 spectrum floats plus the one float of offset.
    AlignedFloatBuffer a(n + 3), b(n + 3);
    float* in = a.Data() + (unaligned ? 1 : 0);
    float* spectrum = b.Data() + (unaligned ? 1 : 0);
    std::copy(x.begin(), x.end(), in);
    if (path == Path::InPlace || path == Path::InPlaceUnaligned) {
        fft.ForwardInPlace(in);
        fft.InverseInPlace(in);
        // The allowed error grows with the number of FFT stages: for n = 64, log2 is 6 and the
        // limit is 6.1e-5; for n = 32768 it is 1.51e-4.
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_NEAR(in[i], x[i], 1e-5f * std::log2(float(n)) + 1e-6f) << i;
    } else {
        fft.Forward(in, spectrum);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(in[i], x[i]) << "forward changed its input";
        // Copies all n + 2 floats, so a change to the Nyquist pair by the inverse is noticed as
        // well.
        std::vector<float> keep(spectrum, spectrum + n + 2);
        AlignedFloatBuffer c(n + 3);
        float* out = c.Data() + (unaligned ? 1 : 0);
        fft.Inverse(spectrum, out);
        for (uint64_t i = 0; i < n + 2; ++i)
            ASSERT_EQ(spectrum[i], keep[i]) << "inverse changed its input";
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_NEAR(out[i], x[i], 1e-5f * std::log2(float(n)) + 1e-6f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftRoundTrip,
                         ::testing::Values(RoundTripCase{2, Path::OutOfPlace}, RoundTripCase{4, Path::InPlace},
                                           RoundTripCase{64, Path::OutOfPlace}, RoundTripCase{64, Path::InPlace},
                                           RoundTripCase{64, Path::OutOfPlaceUnaligned},
                                           RoundTripCase{64, Path::InPlaceUnaligned},
                                           RoundTripCase{1024, Path::OutOfPlace}, RoundTripCase{4096, Path::InPlace},
                                           RoundTripCase{32768, Path::OutOfPlaceUnaligned}));

// Packed layout and scaling: a cosine of amplitude A at bin k gives R_k = A N / 2,
// DC gives R_0 = N x mean, and the imaginary slots of DC and Nyquist are 0.
TEST(RealFFT, PacksBinsAsInterleavedPairsUnscaled) {
    const uint64_t n = 256;
    RealFFT fft(n);
    ASSERT_EQ(fft.GetSpectrumSize(), n + 2);
    AlignedFloatBuffer x(n), spectrum(n + 2);
    const uint64_t k = 5;
    // Each term lands in its own bin: the offset in bin 0, the cosine in bin 5, the sine in bin 17
    // and the alternating 0.1 in bin 128, the Nyquist bin. With n = 256 the expected values are
    // 0.25 * 256 = 64, 0.5 * 128 = 64, -0.125 * 128 = -16 and 0.1 * 256 = 25.6.
    for (uint64_t i = 0; i < n; ++i)
        x[i] = 0.25f + 0.5f * std::cos(2.0 * std::numbers::pi * double(k * i) / double(n)) +
               0.125f * std::sin(2.0 * std::numbers::pi * double(17 * i) / double(n)) + (i % 2 ? -0.1f : 0.1f);
    fft.Forward(x.Data(), spectrum.Data());
    EXPECT_NEAR(spectrum[0], 0.25f * n, 1e-3f);
    EXPECT_EQ(spectrum[1], 0.0f);
    EXPECT_NEAR(spectrum[2 * k], 0.5f * n / 2, 1e-3f);
    EXPECT_NEAR(spectrum[2 * k + 1], 0.0f, 1e-3f);
    EXPECT_NEAR(spectrum[2 * 17], 0.0f, 1e-3f);
    EXPECT_NEAR(spectrum[2 * 17 + 1], -0.125f * n / 2, 1e-3f);  // sine: negative imaginary part
    EXPECT_NEAR(spectrum[n], 0.1f * n, 1e-3f);                  // Nyquist real part
    EXPECT_EQ(spectrum[n + 1], 0.0f);
    // The remaining bins must be empty, since both waves have a whole number of periods in n
    // samples and so do not leak into their neighbours.
    for (uint64_t bin = 1; bin < n / 2; ++bin)
        if (bin != k && bin != 17) {
            EXPECT_NEAR(spectrum[2 * bin], 0.0f, 1e-3f) << bin;
            EXPECT_NEAR(spectrum[2 * bin + 1], 0.0f, 1e-3f) << bin;
        }
}

TEST(RealFFT, LengthThatIsNotAPowerOfTwoUsesTheNextLowerOne) {
    struct Case {
        uint64_t asked, used;
    };
    // 2 is the smallest length in use, so 0 and 1 are raised to it, while 3 and 1025 are lowered
    // to 2 and 1024.
    for (const Case c : {Case{1000, 512}, Case{1024, 1024}, Case{1025, 1024}, Case{3, 2}, Case{1, 2}, Case{0, 2}}) {
        RealFFT fft(c.asked);
        EXPECT_EQ(fft.GetLength(), c.used) << c.asked;
    }
}

TEST(RealFFT, TransformsDoNotAllocate) {
    RealFFT fft(512);
    // 514 is n + 2 for n = 512; both buffers hold a spectrum at some point.
    AlignedFloatBuffer x(514), y(514);
    test::ScopedAllocationCounter counter;
    fft.Forward(x.Data(), y.Data());
    fft.ForwardInPlace(x.Data());
    fft.InverseInPlace(x.Data());
    fft.Inverse(y.Data(), x.Data());
    EXPECT_EQ(counter.Stop(), 0u);
}

TEST(RealFFT, ConcurrentSetUpAndTransformsAgree) {
    // Several threads plan new sizes and transform at the same time; every result
    // must still round-trip.
    std::vector<std::thread> threads;
    // Sized before the threads start and written by each thread only in its own slot, so no lock
    // is needed. The GoogleTest checks wait until after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 20; ++round) {
                // Runs through lengths 8 to 2048. Within one round number the eight threads have
                // eight different lengths, but the same length comes up in different threads at
                // other rounds: thread 0 in round 1 and thread 1 in round 0 both use 16.
                const uint64_t n = uint64_t(1) << (3 + (t + round) % 9);
                RealFFT fft(n);
                const auto x = Noise(n, uint32_t(t * 100 + round));
                AlignedFloatBuffer buf(n + 2);
                std::copy(x.begin(), x.end(), buf.Data());
                fft.ForwardInPlace(buf.Data());
                fft.InverseInPlace(buf.Data());
                for (uint64_t i = 0; i < n; ++i)
                    if (std::fabs(buf[i] - x[i]) > 1e-4f)
                        ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Multiplying two spectra is circular convolution of the signals; every bin,
// Nyquist included, must take part for the result to match.
TEST(MultiplySpectra, GivesCircularConvolution) {
    const uint64_t n = 64;
    RealFFT fft(n);
    const auto x = Noise(n, 1), h = Noise(n, 2);
    AlignedFloatBuffer a(n + 2), b(n + 2), out(n + 2);
    std::copy(x.begin(), x.end(), a.Data());
    std::copy(h.begin(), h.end(), b.Data());
    fft.ForwardInPlace(a.Data());
    fft.ForwardInPlace(b.Data());
    for (uint64_t i = 0; i < n + 2; ++i)
        out[i] = 1000.0f;  // stale contents must not survive
    MultiplySpectra(a, b, out);
    fft.InverseInPlace(out.Data());
    for (uint64_t i = 0; i < n; ++i) {
        double direct = 0.0;
        // The sum is x[j] * h[i - j] with the index taken modulo n. Adding n first keeps the
        // unsigned difference from dropping below zero: i = 0, j = 63 gives (0 + 64 - 63) % 64 =
        // 1.
        for (uint64_t j = 0; j < n; ++j)
            direct += double(x[j]) * h[(i + n - j) % n];
        EXPECT_NEAR(out[i], direct, 1e-4) << i;
    }
}

TEST(MultiplySpectra, StaysWithinTheShortestBuffer) {
    // The shortest buffer, b, has 4 floats or two bins, so the third bin of a, 5 + 6i, has no
    // partner and out keeps its -1 from index 4 on.
    AlignedFloatBuffer a(6), b(4), out(8);
    for (uint64_t i = 0; i < 6; ++i)
        a[i] = float(i + 1);
    for (uint64_t i = 0; i < 4; ++i)
        b[i] = 2.0f;
    for (uint64_t i = 0; i < 8; ++i)
        out[i] = -1.0f;
    MultiplySpectra(a, b, out);
    // (1 + 2i)(2 + 2i) = -2 + 6i; (3 + 4i)(2 + 2i) = -2 + 14i; the rest untouched.
    const float expected[8] = {-2.0f, 6.0f, -2.0f, 14.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;

    AlignedFloatBuffer one(1), empty;
    one[0] = 5.0f;
    MultiplySpectra(a, b, one);  // fewer than one complete bin: nothing written
    EXPECT_EQ(one[0], 5.0f);
    MultiplySpectra(a, b, empty);
    MultiplySpectra(empty, b, out);
    EXPECT_EQ(out[0], -2.0f);
}

// The multiply-accumulate adds a x b to what the accumulator holds, bin by bin
// (Nyquist and the zero padding included), on aligned and unaligned buffers
// alike; the pointer form of the product overwrites.
TEST(MultiplyAccumulateSpectra, AddsTheBinProductsToTheAccumulator) {
    const uint64_t n = 36;  // 17 bins plus a padded one
    const auto a = Noise(n + 1, 3), b = Noise(n + 1, 4), start = Noise(n + 1, 5);
    // The extra float in each buffer makes room for the shifted run. Shift 1 starts 4 bytes past a
    // 16-byte boundary, and the reference values are read from the same indices, so both runs are
    // checked alike.
    for (const uint64_t shift : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(shift ? "unaligned" : "aligned");
        AlignedFloatBuffer pa(n + 1), pb(n + 1), acc(n + 1), prod(n + 1);
        std::copy(a.begin(), a.end(), pa.Data());
        std::copy(b.begin(), b.end(), pb.Data());
        std::copy(start.begin(), start.end(), acc.Data());
        MultiplyAccumulateSpectra(pa.Data() + shift, pb.Data() + shift, acc.Data() + shift, n);
        MultiplySpectra(pa.Data() + shift, pb.Data() + shift, prod.Data() + shift, n);
        for (uint64_t i = shift; i < n + shift; i += 2) {
            const double re = double(a[i]) * b[i] - double(a[i + 1]) * b[i + 1];
            const double im = double(a[i + 1]) * b[i] + double(a[i]) * b[i + 1];
            EXPECT_NEAR(acc[i], start[i] + re, 1e-6) << i;
            EXPECT_NEAR(acc[i + 1], start[i + 1] + im, 1e-6) << i;
            EXPECT_NEAR(prod[i], re, 1e-6) << i;
            EXPECT_NEAR(prod[i + 1], im, 1e-6) << i;
        }
        // Nothing past the n floats is touched.
        EXPECT_EQ(acc[(n + shift) % (n + 1)], start[(n + shift) % (n + 1)]);
    }
}

TEST(AlignedFloatBuffer, IsZeroedAlignedAndCopiedDeeply) {
    AlignedFloatBuffer buf(37);
    ASSERT_FALSE(buf.Empty());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.Data()) % 16, 0u);
    for (uint64_t i = 0; i < buf.Size(); ++i)
        ASSERT_EQ(buf[i], 0.0f);
    buf[3] = 2.5f;
    AlignedFloatBuffer copy(buf);
    EXPECT_NE(copy.Data(), buf.Data());
    EXPECT_EQ(copy.Size(), 37u);
    EXPECT_EQ(copy[3], 2.5f);
    // Changing the source after the copy shows that the two share no memory.
    buf[3] = 0.0f;
    EXPECT_EQ(copy[3], 2.5f);
    copy.Release();
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(copy.Size(), 0u);
    AlignedFloatBuffer none(0);
    EXPECT_TRUE(none.Empty());
    AlignedFloatBuffer fromEmpty(none);
    EXPECT_TRUE(fromEmpty.Empty());
}

}  // namespace
}  // namespace Quillon::dsp
