/*
 * Evaluates piecewise-linear curves: two table-based time mappings, both ways, and the meter
 * scale. Going forward, the evenly spaced points let the segment index come straight from x; going
 * back, a linear search relies on the table values rising.
 */
#include "basictools/math/mapping/PotardMappings.h"

namespace Quillon::MappingTools {

const float EnveloppeTimeMapping::kTable[kPoints] = {
    0.0f,        0.00027507564f, 0.0010502888f, 0.0021755984f, 0.0035509765f, 0.005501513f, 0.008077221f,
    0.01192828f, 0.017554827f,   0.025682062f,  0.037835404f,  0.049538624f,  0.07797144f,  0.09225037f,
    0.1501913f,  0.19727924f,    0.29808196f,   0.37982947f,   0.5333717f,    0.6857886f,   1.0f};

const float MixerTimeMapping::kTable[kPoints] = {0.0f,        0.0014065391f, 0.0041949414f, 0.008587291f, 0.019222703f,
                                                 0.03842073f, 0.09179519f,   0.28584823f,   0.55262184f,  1.0f};

float EnveloppeTimeMapping::Map(float x) const {
    if (x >= 1.0f)
        return 1.0f;
    // Written as a negation so that NaN also gives 0.
    if (!(x > 0.0f))
        return 0.0f;
    // For x = 0.52, a is 10.4, so i is 10 and the result lies 0.4 of the way from kTable[10] to
    // kTable[11], about 0.0425. The cap on i keeps i + 1 inside the table.
    const float a = 20.0f * x;
    const int i = int(a) < kPoints - 2 ? int(a) : kPoints - 2;
    return kTable[i] + (kTable[i + 1] - kTable[i]) * (a - float(i));
}

float EnveloppeTimeMapping::Unmap(float y) const {
    if (y >= 1.0f)
        return 1.0f;
    if (!(y > 0.0f))
        return 0.0f;
    int c = 0;
    while (c < kPoints - 2 && y > kTable[c + 1])
        ++c;
    return (float(c) + (y - kTable[c]) / (kTable[c + 1] - kTable[c])) * 0.05f;
}

float MixerTimeMapping::Map(float x) const {
    if (x >= 1.0f)
        return 1.0f;
    if (!(x >= 0.0f))
        return 0.0f;
    const float a = 9.0f * x;
    const int i = int(a) < kPoints - 2 ? int(a) : kPoints - 2;
    return kTable[i] + (kTable[i + 1] - kTable[i]) * (a - float(i));
}

float MixerTimeMapping::Unmap(float y) const {
    if (y >= 1.0f)
        return 1.0f;
    if (!(y >= 0.0f))
        return 0.0f;
    // For y = 0.25 the search stops at c = 6, as kTable[7] is the first entry not below y; the
    // result is about 6.815 / 9 = 0.757.
    int c = 0;
    while (c < kPoints - 2 && y > kTable[c + 1])
        ++c;
    return (float(c) + (y - kTable[c]) / (kTable[c + 1] - kTable[c])) * 0.11111111f;
}

float VuMeterMapping::Unmap(float y) const {
    // a = 10^(-3y): the level in decades of a 60 dB meter; each segment of the
    // meter scale is a straight line in y.
    const float a = std::exp2(-9.965784f * y);
    // a falls as y grows, so the first threshold exceeded selects the segment. Neighbouring lines
    // meet: at y = 1/3 both give 0.5. For y = 0.25, a is about 0.178, b is 0.625 and the result
    // 0.375.
    float b;
    if (a > 0.1f)
        b = 1.0f - 1.5f * y;
    else if (a > 0.031622775f)
        b = 0.9f - 1.2f * y;
    else if (a > 0.01f)
        b = 0.75f - 0.9f * y;
    else if (a > 0.0031622776f)
        b = 0.45f - 0.45f * y;
    else if (a > 0.001f)
        b = 0.2f - 0.15f * y;
    else if (a > 0.00031622776f)
        b = 0.35f - 0.3f * y;
    else
        b = 0.0f;
    return 1.0f - b;
}

}  // namespace Quillon::MappingTools
