// Designs the eight low-pass kernels of the wavetable mip-map levels and writes
// them as the C++ source synth/MipMapKernelTables.cpp (the half kernels, centre
// tap first).
//
// Each kernel is a symmetric (zero-phase) FIR filter of 2m + 1 taps designed by
// the Parks-McClellan (Remez exchange) algorithm: a weighted Chebyshev
// approximation of 1 in the pass band and 0 in the stop band, with one more
// band of zero width that pins the response at the level's band edge to
// -10.5 dB. An equiripple design meets the stop-band depth with the fixed tap
// counts where a windowed sinc of the same length does not.
//
// Frequencies are in cycles per sample; harmonic j of a 2048-sample frame is
// j / 2048. Level k keeps about H = 1024 / 2^k harmonics: the pass band ends at
// harmonic 0.9 H and the stop band starts at harmonic 1.1 H, each rounded to
// the nearest whole harmonic on its own side (only whole harmonics exist in a
// periodic frame, so the response between them never reaches a level).
//
// The exchange works on the amplitude A(x) = sum a_t cos(t w), x = cos w, a
// polynomial of degree m, through the barycentric form of its Lagrange
// interpolant. The barycentric weights are products of up to 5000 factors, so
// they are formed as logarithms and kept in long double, whose exponent range
// holds them all; that keeps the exchange stable for the 10001-tap kernel.
//
// Usage: DesignMipMapKernels <output file>   (prints a report to stdout)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using Real = long double;

struct Band {
    double low, high;  // cycles per sample
    double desired;
    double weight;
};

struct GridPoint {
    double f;
    Real x;  // cos(2 pi f)
    double desired, weight;
    int band;
};

struct Result {
    std::vector<double> half;       // h(0) .. h(m)
    std::vector<double> reference;  // the final extremal frequencies
    double delta = 0;
    int iterations = 0;
    bool converged = false;
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::vector<GridPoint> MakeGrid(int m, const std::vector<Band>& bands, int density) {
    std::vector<GridPoint> grid;
    const double step = 0.5 / (double(density) * double(m + 1));
    for (int b = 0; b < int(bands.size()); ++b) {
        const Band& band = bands[b];
        const auto push = [&](double f) {
            grid.push_back({f, std::cos(Real(kTwoPi) * Real(f)), band.desired, band.weight, b});
        };
        if (band.high <= band.low) {
            push(band.low);
            continue;
        }
        const int count = std::max(1, int(std::ceil((band.high - band.low) / step)));
        for (int i = 0; i < count; ++i)
            push(band.low + (band.high - band.low) * double(i) / double(count));
        push(band.high);
    }
    return grid;
}

// Barycentric weights of the nodes, scaled so the largest is 1 in magnitude.
std::vector<Real> BarycentricWeights(const std::vector<Real>& x) {
    const size_t n = x.size();
    std::vector<Real> logs(n), signs(n);
    for (size_t k = 0; k < n; ++k) {
        Real s = 0, sign = 1;
        for (size_t j = 0; j < n; ++j) {
            if (j == k)
                continue;
            const Real d = x[k] - x[j];
            s -= std::log(std::fabs(d));
            if (d < 0)
                sign = -sign;
        }
        logs[k] = s;
        signs[k] = sign;
    }
    const Real top = *std::max_element(logs.begin(), logs.end());
    std::vector<Real> w(n);
    for (size_t k = 0; k < n; ++k)
        w[k] = signs[k] * std::exp(logs[k] - top);
    return w;
}

// The interpolant through (x[k], c[k]) with weights w, at t.
Real Interpolate(const std::vector<Real>& x, const std::vector<Real>& c, const std::vector<Real>& w, Real t) {
    Real num = 0, den = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        const Real d = t - x[k];
        if (d == 0)
            return c[k];
        const Real q = w[k] / d;
        num += q * c[k];
        den += q;
    }
    return num / den;
}

// Runs body(i) for i in [0, n) on a few threads.
template <class Body>
void ParallelFor(size_t n, Body body) {
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (size_t i = t; i < n; i += threads)
                body(i);
        });
    for (auto& thread : pool)
        thread.join();
}

// A first reference: one point in each band of zero width, the rest spread
// evenly over the other bands' grid points.
std::vector<size_t> EvenReference(const std::vector<GridPoint>& grid, const std::vector<Band>& bands, size_t n) {
    const auto single = [&](const GridPoint& p) { return bands[size_t(p.band)].high <= bands[size_t(p.band)].low; };
    size_t points = 0;
    for (const GridPoint& p : grid)
        points += single(p) ? 0 : 1;
    const size_t spread = n - (grid.size() - points);
    std::vector<size_t> extremal;
    size_t seen = 0, taken = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
        if (single(grid[i])) {
            extremal.push_back(i);
            continue;
        }
        if (taken < spread && seen == size_t(std::llround(double(taken) * double(points - 1) / double(spread - 1)))) {
            extremal.push_back(i);
            ++taken;
        }
        ++seen;
    }
    return extremal;
}

// The grid points nearest to the given frequencies, strictly increasing.
std::vector<size_t> OnGrid(const std::vector<double>& frequencies, const std::vector<GridPoint>& grid) {
    std::vector<size_t> indices;
    size_t i = 0;
    for (double f : frequencies) {
        while (i + 1 < grid.size() && std::fabs(grid[i + 1].f - f) <= std::fabs(grid[i].f - f))
            ++i;
        if (!indices.empty() && i <= indices.back())
            i = indices.back() + 1;
        indices.push_back(std::min(i, grid.size() - 1));
    }
    return indices;
}

// Reference scaling: the converged reference of a lower degree stretched to n
// points band by band (a band of zero width keeps its one point), a start
// close to the reference of the higher degree.
std::vector<double> ScaleReference(const std::vector<double>& reference, const std::vector<Band>& bands, size_t n) {
    std::vector<std::vector<double>> perBand(bands.size());
    for (double f : reference)
        for (size_t b = 0; b < bands.size(); ++b)
            if (f >= bands[b].low - 1e-12 && f <= bands[b].high + 1e-12) {
                perBand[b].push_back(f);
                break;
            }
    size_t singles = 0, widest = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        if (bands[b].high <= bands[b].low)
            ++singles;
        else if (perBand[b].size() > perBand[widest].size())
            widest = b;
    }
    const double ratio = double(n - singles) / double(reference.size() - singles);
    std::vector<size_t> counts(bands.size());
    size_t total = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        counts[b] = bands[b].high <= bands[b].low ? 1 : size_t(std::llround(double(perBand[b].size()) * ratio));
        total += counts[b];
    }
    counts[widest] += n - total;
    std::vector<double> scaled;
    for (size_t b = 0; b < bands.size(); ++b) {
        const std::vector<double>& old = perBand[b];
        for (size_t i = 0; i < counts[b]; ++i) {
            if (old.size() == 1 || counts[b] == 1) {
                scaled.push_back(old.front());
                continue;
            }
            const double u = double(i) * double(old.size() - 1) / double(counts[b] - 1);
            const size_t j = std::min(size_t(u), old.size() - 2);
            scaled.push_back(old[j] + (old[j + 1] - old[j]) * (u - double(j)));
        }
    }
    return scaled;
}

// The classic single exchange: the grid point of largest error joins the
// reference in place of the neighbour whose error has its sign, so the errors
// at the reference still alternate.
std::vector<size_t> SingleExchange(std::vector<size_t> reference, const std::vector<Real>& error) {
    size_t z = 0;
    for (size_t i = 1; i < error.size(); ++i)
        if (std::fabs(error[i]) > std::fabs(error[z]))
            z = i;
    const auto sameSign = [&](size_t a, size_t b) { return (error[a] > 0) == (error[b] > 0); };
    const auto at = std::lower_bound(reference.begin(), reference.end(), z);
    if (at != reference.end() && *at == z)
        return reference;
    if (at == reference.begin()) {
        if (sameSign(z, reference.front())) {
            reference.front() = z;
        } else {
            reference.pop_back();
            reference.insert(reference.begin(), z);
        }
    } else if (at == reference.end()) {
        if (sameSign(z, reference.back())) {
            reference.back() = z;
        } else {
            reference.erase(reference.begin());
            reference.push_back(z);
        }
    } else {
        *(sameSign(z, *at) ? at : at - 1) = z;
    }
    return reference;
}

Result Remez(int m, const std::vector<Band>& bands, int density, int maxIterations,
             const std::vector<double>& initial) {
    const std::vector<GridPoint> grid = MakeGrid(m, bands, density);
    const size_t g = grid.size();
    const size_t n = size_t(m) + 2;  // extremal points
    if (g < n) {
        std::fprintf(stderr, "grid too small\n");
        std::exit(1);
    }
    std::vector<size_t> extremal = initial.empty() ? EvenReference(grid, bands, n) : OnGrid(initial, grid);

    Result result;
    std::vector<Real> x(n), w, c(n), error(g);
    std::vector<Real> xi(n - 1), ci(n - 1), wi(n - 1);
    Real delta = 0;
    // The reference before the last exchange, its levelled error and its
    // error function: the levelled error grows from one exchange to the next,
    // and when a multiple exchange makes it shrink (rounding, or a reference
    // that lost a band's only point) the exchange is redone as a single one.
    std::vector<size_t> previous;
    Real previousDelta = 0;
    std::vector<Real> previousError(g);
    for (int iteration = 1; iteration <= maxIterations; ++iteration) {
        result.iterations = iteration;
        for (size_t k = 0; k < n; ++k)
            x[k] = grid[extremal[k]].x;
        w = BarycentricWeights(x);
        Real num = 0, den = 0;
        for (size_t k = 0; k < n; ++k) {
            const GridPoint& p = grid[extremal[k]];
            const Real alternate = (k % 2 == 0) ? 1 : -1;
            num += w[k] * p.desired;
            den += w[k] * alternate / p.weight;
        }
        delta = num / den;
        if (!previous.empty() && std::fabs(delta) < previousDelta * (1 - Real(1e-9))) {
            extremal = SingleExchange(previous, previousError);
            continue;
        }
        for (size_t k = 0; k < n; ++k) {
            const GridPoint& p = grid[extremal[k]];
            const Real alternate = (k % 2 == 0) ? 1 : -1;
            c[k] = p.desired - alternate * delta / p.weight;
        }
        // The degree-m interpolant through the first n - 1 points.
        for (size_t k = 0; k + 1 < n; ++k) {
            xi[k] = x[k];
            ci[k] = c[k];
            wi[k] = w[k] * (x[k] - x[n - 1]);
        }
        ParallelFor(g, [&](size_t i) {
            const Real a = Interpolate(xi, ci, wi, grid[i].x);
            error[i] = grid[i].weight * (grid[i].desired - a);
        });

        // Local extrema of the error, band by band, then alternation.
        std::vector<size_t> candidates;
        for (size_t i = 0; i < g; ++i) {
            const bool hasLeft = i > 0 && grid[i - 1].band == grid[i].band;
            const bool hasRight = i + 1 < g && grid[i + 1].band == grid[i].band;
            const Real e = error[i];
            const bool isMax = (!hasLeft || e >= error[i - 1]) && (!hasRight || e > error[i + 1]);
            const bool isMin = (!hasLeft || e <= error[i - 1]) && (!hasRight || e < error[i + 1]);
            if ((isMax && e > 0) || (isMin && e < 0))
                candidates.push_back(i);
        }
        std::vector<size_t> alternating;
        for (size_t i : candidates) {
            if (!alternating.empty() && (error[alternating.back()] > 0) == (error[i] > 0)) {
                if (std::fabs(error[i]) > std::fabs(error[alternating.back()]))
                    alternating.back() = i;
            } else {
                alternating.push_back(i);
            }
        }
        while (alternating.size() > n) {
            const auto magnitude = [&](size_t j) { return std::fabs(error[alternating[j]]); };
            if (alternating.size() == n + 1) {
                alternating.erase(magnitude(0) < magnitude(alternating.size() - 1) ? alternating.begin()
                                                                                   : alternating.end() - 1);
                continue;
            }
            size_t smallest = 0;
            for (size_t j = 1; j < alternating.size(); ++j)
                if (magnitude(j) < magnitude(smallest))
                    smallest = j;
            if (smallest == 0 || smallest + 1 == alternating.size()) {
                alternating.erase(alternating.begin() + std::ptrdiff_t(smallest));
                continue;
            }
            // Dropping an inner extremum leaves two neighbours of one sign:
            // the smaller of them goes too.
            const size_t drop = magnitude(smallest - 1) < magnitude(smallest + 1) ? smallest - 1 : smallest + 1;
            const size_t first = std::min(smallest, drop);
            alternating.erase(alternating.begin() + std::ptrdiff_t(first),
                              alternating.begin() + std::ptrdiff_t(first) + 2);
        }
        Real largest = 0;
        for (size_t i = 0; i < g; ++i)
            largest = std::max(largest, std::fabs(error[i]));
        const Real spread = (largest - std::fabs(delta)) / std::fabs(delta);
        if (alternating.size() < n)
            alternating = SingleExchange(extremal, error);
        const bool same = alternating == extremal;
        previous = extremal;
        previousDelta = std::fabs(delta);
        previousError.swap(error);
        extremal = alternating;
        if (spread < Real(1e-6) || same) {
            result.converged = spread < Real(1e-4);
            break;
        }
    }

    // Taps from the amplitude sampled at 2 pi j / (2m + 1).
    const size_t length = 2 * size_t(m) + 1;
    std::vector<Real> samples(size_t(m) + 1);
    ParallelFor(samples.size(), [&](size_t j) {
        samples[j] = Interpolate(xi, ci, wi, std::cos(Real(kTwoPi) * Real(j) / Real(length)));
    });
    std::vector<Real> cosines(length);
    for (size_t r = 0; r < length; ++r)
        cosines[r] = std::cos(Real(kTwoPi) * Real(r) / Real(length));
    result.half.resize(size_t(m) + 1);
    ParallelFor(result.half.size(), [&](size_t t) {
        Real s = samples[0];
        for (size_t j = 1; j <= size_t(m); ++j)
            s += 2 * samples[j] * cosines[(j * t) % length];
        result.half[t] = double(s / Real(length));
    });
    result.delta = double(std::fabs(delta));
    for (size_t k : extremal)
        result.reference.push_back(grid[k].f);
    return result;
}

// The design of degree m: first from an even reference; when that exchange
// does not settle (the levelled error of an even reference can be too small
// for the rounding of the long kernels), through designs of growing degree,
// each started from the scaled reference of the one before.
Result Design(int m, const std::vector<Band>& bands) {
    Result r = Remez(m, bands, 16, 60, {});
    std::printf("    even start: delta %.3e after %d iterations%s\n", r.delta, r.iterations,
                r.converged ? "" : ", not settled");
    if (r.converged)
        return r;
    constexpr int kFirstDegree = 200;
    std::vector<int> degrees = {m};
    while (degrees.back() > kFirstDegree)
        degrees.push_back(degrees.back() / 2);
    r = Result{};
    for (auto d = degrees.rbegin(); d != degrees.rend(); ++d) {
        const std::vector<double> start =
            r.reference.empty() ? std::vector<double>{} : ScaleReference(r.reference, bands, size_t(*d) + 2);
        r = Remez(*d, bands, 16, 60, start);
        std::printf("    degree %d: delta %.3e after %d iterations%s\n", *d, r.delta, r.iterations,
                    r.converged ? "" : ", not settled");
    }
    return r;
}

// Amplitude of a half kernel at f, in double.
double Amplitude(const std::vector<float>& half, double f) {
    double s = half[0];
    for (size_t t = 1; t < half.size(); ++t)
        s += 2.0 * double(half[t]) * std::cos(kTwoPi * f * double(t));
    return s;
}

struct Level {
    int margin;
    double stopDb;  // required depth from 1.1 H on
};

constexpr Level kLevels[8] = {{50, 100}, {95, 100},  {185, 100}, {325, 82},
                              {600, 82}, {1250, 82}, {3000, 82}, {5000, 72}};
constexpr double kPassDb = 0.04;     // pass-band flatness
constexpr double kEdgeDb = -10.5;    // response at the band edge
constexpr double kFrame = 2048.0;    // samples per frame
constexpr double kEdgeWeight = 1e4;  // pins the edge value

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output .cpp>\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<float>> kernels;
    bool allMet = true;
    for (int k = 1; k <= 8; ++k) {
        const Level& level = kLevels[k - 1];
        const double h = 1024.0 / double(1 << k);
        const double passEdge = std::floor(0.9 * h) / kFrame;
        const double stopEdge = std::ceil(1.1 * h) / kFrame;
        const double edge = h / kFrame;
        const double passRipple = std::pow(10.0, kPassDb / 20.0) - 1.0;
        const double stopRipple = std::pow(10.0, -level.stopDb / 20.0);
        // Weights that leave the same share of headroom to both limits.
        const std::vector<Band> bands = {{0.0, passEdge, 1.0, 1.0},
                                         {edge, edge, std::pow(10.0, kEdgeDb / 20.0), kEdgeWeight},
                                         {stopEdge, 0.5, 0.0, passRipple / stopRipple}};
        std::printf("level %d: %d taps, pass to %.1f, edge %.0f, stop from %.1f harmonics\n", k, 2 * level.margin + 1,
                    passEdge * kFrame, h, stopEdge * kFrame);
        const Result r = Design(level.margin, bands);
        std::vector<float> half(r.half.begin(), r.half.end());

        // The float taps at every harmonic.
        double passDev = 0, stopPeak = 0;
        for (int j = 0; j <= 1024; ++j) {
            const double a = Amplitude(half, j / kFrame);
            if (j <= 0.9 * h)
                passDev = std::max(passDev, std::fabs(20.0 * std::log10(std::fabs(a))));
            if (j >= 1.1 * h)
                stopPeak = std::max(stopPeak, std::fabs(a));
        }
        const double edgeDb = 20.0 * std::log10(std::fabs(Amplitude(half, edge)));
        const double stopDb = -20.0 * std::log10(stopPeak);
        double sum = half[0];
        for (size_t t = 1; t < half.size(); ++t)
            sum += 2.0 * half[t];
        const bool met = r.converged && passDev <= kPassDb && edgeDb <= -10.1 && edgeDb >= -10.9 &&
                         stopDb >= level.stopDb && std::fabs(sum - 1.0) <= 0.005;
        allMet = allMet && met;
        std::printf("  delta %.3e (%d iterations%s): pass +-%.4f dB, edge %.2f dB, stop %.1f dB, centre %.6f, "
                    "sum %.5f%s\n",
                    r.delta, r.iterations, r.converged ? "" : ", NOT CONVERGED", passDev, edgeDb, stopDb, half[0], sum,
                    met ? "" : "  <-- LIMITS NOT MET");
        kernels.push_back(std::move(half));
    }

    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(
        out,
        "// Generated by tools/mipmapkernels/DesignMipMapKernels.cpp; do not edit.\n"
        "// The half kernels of the wavetable mip-map levels 1..8: centre tap first.\n"
        "#include \"synth/MipMapKernels.h\"\n\n// clang-format off\nnamespace Quillon::Processor {\n\nnamespace {\n");
    for (int k = 1; k <= 8; ++k) {
        const auto& half = kernels[size_t(k - 1)];
        std::fprintf(out, "\nconstexpr float kHalf%d[%zu] = {\n", k, half.size());
        for (size_t t = 0; t < half.size(); ++t)
            std::fprintf(out, "%s%.9g,%s", t % 6 == 0 ? "    " : "", double(half[t]),
                         (t % 6 == 5 || t + 1 == half.size()) ? "\n" : " ");
        std::fprintf(out, "};\n");
    }
    std::fprintf(out, "\n}  // namespace\n\nconst float* const kMipMapKernelHalves[kMipMapLevels] = {\n"
                      "    kHalf1, kHalf2, kHalf3, kHalf4, kHalf5, kHalf6, kHalf7, kHalf8};\n\n"
                      "}  // namespace Quillon::Processor\n// clang-format on\n");
    std::fclose(out);
    return allMet ? 0 : 1;
}
