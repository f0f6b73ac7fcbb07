#include "dsp/util/ScaleQuantizer.h"

#include <cmath>

namespace Quillon::dsp {

void ScaleQuantizer::SetNoteMask(uint32_t mask) noexcept {
    if (mask < 1 || mask > 4095)
        mask = 1;

    nearest[0] = 0;
    for (uint32_t i = 1; i < 12; ++i)
        nearest[i] = (mask >> i) & 1u ? i : kNotAllowed;

    // Replace every disallowed class by the nearest allowed one, searching both
    // ways around the octave; a tie goes down. Rewritten entries never equal their
    // own index, so they never count as allowed. The root ends every search.
    for (uint32_t i = 0; i < 12; ++i) {
        if (nearest[i] == i)
            continue;
        uint32_t up = 1;
        while (nearest[(i + up) % 12] != (i + up) % 12)
            ++up;
        uint32_t down = 1;
        while (nearest[(i + 12 - down) % 12] != (i + 12 - down) % 12)
            ++down;
        nearest[i] = up < down ? nearest[(i + up) % 12] : nearest[(i + 12 - down) % 12];
    }

    // Classes whose nearest note is the next octave's root read 12.
    for (uint32_t i = 1; i < 12; ++i)
        if (nearest[i] < nearest[i - 1])
            nearest[i] += 12;

    lowest = float(nearest[0]);
    for (uint32_t i = 0; i < 12; ++i)
        if (nearest[i] <= 11)
            highest = float(nearest[i]);

    count = 1;
    notes[0] = nearest[0];
    for (uint32_t i = 1; i < 12; ++i)
        if (nearest[i] <= 11 && nearest[i] != notes[count - 1])
            notes[count++] = nearest[i];
    for (uint32_t i = count; i < 12; ++i)
        notes[i] = kNotAllowed;
}

void ScaleQuantizer::UpdateDegreeThresholds() noexcept {
    // Uneven shares for the common scale sizes (pentatonic, hexatonic, heptatonic),
    // even shares otherwise.
    static constexpr float kTwo[] = {0.5f, 1.0f};
    static constexpr float kFive[] = {0.3f, 0.5f, 0.7f, 0.9f, 1.0f};
    static constexpr float kSix[] = {2.0f / 9.0f, 4.0f / 9.0f, 5.0f / 9.0f, 6.0f / 9.0f, 8.0f / 9.0f, 1.0f};
    static constexpr float kSeven[] = {3.0f / 11.0f, 4.0f / 11.0f,  6.0f / 11.0f, 7.0f / 11.0f,
                                       9.0f / 11.0f, 10.0f / 11.0f, 1.0f};
    const float* fixed = nullptr;
    switch (count) {
    case 0: return;
    case 2: fixed = kTwo; break;
    case 5: fixed = kFive; break;
    case 6: fixed = kSix; break;
    case 7: fixed = kSeven; break;
    default: break;
    }
    const uint32_t n = count > 12 ? 12 : count;
    if (fixed) {
        for (uint32_t i = 0; i < n; ++i)
            thresholds[i] = fixed[i];
        return;
    }
    const float step = 1.0f / float(n);
    for (uint32_t i = 0; i < n; ++i)
        thresholds[i] = float(i + 1) * step;
}

float ScaleQuantizer::Quantize(float pitch, float root) const noexcept {
    const long d = std::lround(pitch - root);  // halves away from zero
    long octave = d / 12;
    long pc = d % 12;
    if (pc < 0) {
        pc += 12;
        --octave;
    }
    return root + 12.0f * float(octave) + float(nearest[pc]);
}

}  // namespace Quillon::dsp
