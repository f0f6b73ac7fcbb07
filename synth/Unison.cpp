/*
 * Works out, for one block at a time, how many copies of an oscillator voice sound and which
 * frequency ratio and left and right gain curves each gets. UpdateParameters caches only the mode
 * and the on switch; the other settings are read with their modulation while the block is
 * processed. Process turns the fractional voice count into targets for the per-copy level and pan
 * smoothers, and the active count is then read back from those smoothers, so a copy that is fading
 * out still counts. Ratios and gains follow from that count, which is why it must be settled
 * first. DoInit has to run before any gains are written, because it creates the buffer they live
 * in.
 */
#include "synth/Unison.h"

#include <algorithm>
#include <cmath>

#include "basictools/math/Simd.h"
#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"

namespace Quillon::dsp {

namespace {

// Pan position (0 left .. 1 right) of copy v when c copies sound, column c - 1;
// the ninth column repeats the eighth so a fractional count of 8 reads it.
constexpr float kPanTable[Unison::kMaxCapacity][9] = {
    {0.5f, 1.0f, 0.5f, 0.666666f, 0.5f, 0.6f, 0.5f, 0.5714286f, 0.5714286f},
    {0.0f, 0.0f, 0.0f, 0.3333333f, 0.25f, 0.4f, 0.3333333f, 0.4285714f, 0.4285714f},
    {0.0f, 0.0f, 1.0f, 1.0f, 0.75f, 0.8f, 0.6666667f, 0.7142857f, 0.7142857f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.1666667f, 0.2857143f, 0.2857143f},
    {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.8333333f, 0.8571429f, 0.8571429f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1428571f, 0.1428571f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
};

// Fixed start-phase spread of the detune and chord modes (cycles), by copy.
constexpr float kPhaseTable[8] = {0.0f, 0.25f, 0.375f, 0.472222f, 0.055555f, 0.483333f, 0.05f, 0.988888f};

// The order of the notes matters when fewer copies sound than the chord has notes: two copies of
// the minor seventh play 0 and 10, not 0 and 3. Entries past the length are padding that
// ComputeRatios does not reach.
constexpr std::array<Unison::Chord, Unison::kChordCount> kChords = {{
    {1, {0, 0, 0, 0}},   // unison: octaves
    {2, {0, 7, 0, 0}},   // fifth
    {3, {0, 3, 7, 0}},   // minor
    {4, {0, 10, 3, 7}},  // minor seventh
    {4, {0, 14, 3, 7}},  // minor add nine
    {3, {0, 4, 7, 0}},   // major
    {4, {0, 10, 4, 7}},  // dominant seventh
    {4, {0, 11, 4, 7}},  // major seventh
    {4, {0, 14, 4, 7}},  // major add nine
    {4, {0, 14, 9, 4}},  // six-nine
    {3, {0, 2, 7, 0}},   // suspended second
    {3, {0, 5, 7, 0}},   // suspended fourth
}};

// Detune spread: the outer copies sit at +-0.005 x "Detune" octaves
// (+-0.06 x "Detune" semitones).
constexpr float kSpreadOctaves = 0.005f;
// Must stay 12 x kSpreadOctaves. ComputeRatios places the outer copies in octaves and the inner
// ones in semitones, so the inner grid would no longer meet the outer copies if only one constant
// changed.
constexpr float kSpreadSemitones = 0.06f;
// Supersaw ratios per unit of d^3: upward offsets of copies 1..3, downward of
// copies 4..6 (1.0625 x the upward ones).
constexpr float kSupersawOffsets[Unison::kSupersawCopies] = {0.0f,        0.105f,      0.063f,     0.021f,
                                                             -0.0223125f, -0.0669375f, -0.1115625f};
// Level and pan slew: a full unit in 0.2 s.
constexpr float kSlewSeconds = 0.2f;

// Needs copies in 1..9, since 0 would wrap the unsigned column index. VoiceCountValue never asks
// for fewer than one copy.
float PanAt(uint32_t copy, uint32_t copies) noexcept { return kPanTable[copy][copies - 1]; }

}  // namespace

const std::array<Unison::Chord, Unison::kChordCount>& Unison::ChordTable() noexcept { return kChords; }

// The same clamp limits the top of the "Voices" range and maxVoices, so an unmodulated count
// cannot ask for more copies than the arrays hold.
Unison::Unison(uint32_t capacity, uint32_t seed)
    : UnitModule("Unison", kNumInputs, 0,
                 {ModuleParam("Mode", 3, 0.0f, 1.0f),
                  ModuleParam("Voices", 1, false, 1.0f, float(std::clamp(capacity, 1u, kMaxCapacity)), 0.0f, 0.0f),
                  ModuleParam("Detune"), ModuleParam("Stereo"), ModuleParam("Chord", kChordCount, 0.0f, 1.0f),
                  ModuleParam("Mix"), ModuleParam("On"), ModuleParam("PhaseControl")}),
      maxVoices(std::clamp(capacity, 1u, kMaxCapacity)), stereoSmoother(kSlewSeconds, 1, 1),
      randomState(MakeSeed(seed)) {
    voiceRatios.fill(1.0f);
    for (uint32_t v = 0; v < kMaxCapacity; ++v) {
        gainSmoothers[v] = SmootherSRL(kSlewSeconds, 1, 1.0f);
        panSmoothers[v] = SmootherSRL(kSlewSeconds, 1, 1.0f);
        // All pans start at the centre, as they do again after every reset.
        panSmoothers[v].Reset(0.5f);
    }
    SetParameter(kOn, 1.0f);
    SetParameter(kPhaseControl, 1.0f);
}

// Phases already drawn stay as they are; the new sequence shows from the next ComputePhases in
// supersaw mode.
void Unison::SetSeed(uint32_t seed) noexcept { randomState = MakeSeed(seed); }

// Sets the smoother rates and carves one buffer into 1 + 2 x 8 = 17 curves of equal stride. It is
// sized for kMaxCapacity, not maxVoices, so every gain pointer is valid whatever the capacity.
void Unison::DoInit(uint32_t size, float sampleRate) {
    blockSize = size;
    for (uint32_t v = 0; v < kMaxCapacity; ++v) {
        gainSmoothers[v].SetRate(sampleRate);
        gainSmoothers[v].UpdateCoefficients();
        panSmoothers[v].SetRate(sampleRate);
        panSmoothers[v].UpdateCoefficients();
    }
    stereoSmoother.SetRate(sampleRate);
    stereoSmoother.SetRampLength(std::max(size, 1u));
    stereoSmoother.UpdateCoefficients();
    // The padding lets RenderConstantGains store whole groups of four past the last frame without
    // touching the next curve. The minimum of 4 keeps sample 0 readable even for a block size of
    // 0.
    const size_t stride = std::max(PaddedBlockSize(size), 4u);
    blockBuffer.assign(stride * (1 + 2 * kMaxCapacity), 0.0f);
    stereoBuffer = blockBuffer.data();
    for (uint32_t v = 0; v < kMaxCapacity; ++v) {
        leftGains[v] = blockBuffer.data() + stride * (1 + v);
        rightGains[v] = blockBuffer.data() + stride * (1 + kMaxCapacity + v);
    }
}

void Unison::DoReset(bool /*hard*/) {
    previousVoiceCount = 1;
    // A real count is at least 1, so 0 forces the next Process to set fresh smoother targets.
    lastVoices = 0.0f;
    voiceRatios.fill(1.0f);
    for (auto& pan : panSmoothers)
        pan.Reset(0.5f);
    // The phase scale, switch and mode must be loaded before ComputePhases uses them. The scale is
    // read only here, so turning "PhaseControl" has no effect until the next reset, even if a mode
    // change recomputes the phases earlier.
    phaseControl = params[kPhaseControl].GetNormalizedValue();
    stackOn = GetParameterValue(kOn) > 0.5f;
    mode = std::clamp(int32_t(GetParameterValue(kMode)), int32_t(kDetuneSpread), int32_t(kSupersaw));
    ComputePhases();
}

bool Unison::UpdateParameters(const ProcessContext& /*context*/) {
    if (!AnyParameterChanged())
        return true;
    const bool onChanged = IsParameterChanged(kOn);
    const bool modeChanged = IsParameterChanged(kMode);
    if (onChanged)
        stackOn = GetParameterValue(kOn) > 0.5f;
    if (modeChanged)
        mode = std::clamp(int32_t(GetParameterValue(kMode)), int32_t(kDetuneSpread), int32_t(kSupersaw));
    // Both cached values are updated first, because the phases depend on the mode and, in
    // supersaw, on the switch. In supersaw this draws new random phases.
    if (onChanged || modeChanged)
        ComputePhases();
    return true;
}

float Unison::NextUniform() noexcept { return float(NextXorShift32(randomState)) * 0x1p-32f; }

// Fills the start phases by mode. In detune spread a phase control of 0.5 starts copy 1 at 0.25 x
// 0.5 = 0.125; chords ignore the control. Supersaw draws one number for each copy of the capacity,
// sounding or not, so the sequence does not depend on how many are heard.
void Unison::ComputePhases() noexcept {
    switch (mode) {
    case kDetuneSpread:
        for (uint32_t i = 0; i < kMaxCapacity; ++i)
            voicePhases[i] = kPhaseTable[i % 8] * phaseControl;
        break;
    case kChordStack:
        for (uint32_t i = 0; i < kMaxCapacity; ++i)
            voicePhases[i] = kPhaseTable[i % 8];
        break;
    default:
        if (stackOn) {
            // float(x) * 2^-32 rounds up to 1 for the largest states; keep [0, 1).
            for (uint32_t i = 0; i < maxVoices; ++i)
                voicePhases[i] = std::min(NextUniform(), 0x1.fffffep-1f);
        } else {
            // With stacking off only copy 0 sounds, so the others keep their old phases and no
            // random number is used up.
            voicePhases[0] = 0.0f;
        }
        break;
    }
}

float Unison::VoiceCountValue(const ProcessContext& context) noexcept {
    if (!stackOn)
        return 1.0f;
    if (mode == kSupersaw)
        return float(std::min(kSupersawCopies, maxVoices));
    const float v = params[kVoices].GetModulatedValue(context, kVoicesInput);
    return std::clamp(v, 1.0f, float(maxVoices));  // a NaN record clamps to 1 as well
}

// Splits the count into whole copies and a fraction that sets the level of the next copy and
// blends the two pan layouts. For 2.5, copies 0 and 1 get level 1 and copy 2 gets 0.5; copy 0 sits
// at 0.75, halfway between 1.0 (two copies) and 0.5 (three). With jump the values apply at once,
// otherwise they are slewed.
void Unison::TargetsFor(float voices, bool jump) noexcept {
    const auto n = uint32_t(voices);
    const float f = voices - float(n);
    const uint32_t nextColumn = std::min(n + 1, 9u);
    for (uint32_t i = 0; i < maxVoices; ++i) {
        const float level = i < n ? 1.0f : (i == n ? f : 0.0f);
        const float pan = PanAt(i, n) + (PanAt(i, nextColumn) - PanAt(i, n)) * f;
        if (jump) {
            gainSmoothers[i].Reset(level);
            // A copy that is only partly in keeps the centre pan from the reset and slides to its
            // place once Process sets the targets.
            if (i < n)
                panSmoothers[i].Reset(pan);
        } else {
            gainSmoothers[i].SetTarget(level);
            panSmoothers[i].SetTarget(pan);
        }
    }
}

float Unison::StereoAmount(const ProcessContext& context) noexcept {
    const float s = params[kStereo].GetModulatedValue(context, kStereoInput);
    // A NaN amount becomes 0, which centres every copy.
    return std::isnan(s) ? 0.0f : std::clamp(s, 0.0f, 1.0f);
}

// Relies on activeVoiceCount and the smoothers being up to date for this block, since the detune
// layout depends on how far the top copy has faded in.
void Unison::ComputeRatios(const ProcessContext& context) noexcept {
    const uint32_t count = activeVoiceCount;
    switch (mode) {
    case kDetuneSpread: {
        const float h = params[kDetune].GetModulatedValue(context, kDetuneInput);
        const float b = gainSmoothers[count - 1].GetCurrent();
        voiceRatios[0] = 1.0f;
        // Copy 0 moves down only as far as copy 1 has faded in. At b = 0 its ratio is 1, so it
        // meets the single-copy case without a pitch jump.
        if (count == 2) {
            voiceRatios[0] = std::exp2(-kSpreadOctaves * b * h);
            voiceRatios[1] = std::exp2(kSpreadOctaves * h);
        } else if (count >= 3) {
            voiceRatios[0] = std::exp2(-kSpreadOctaves * h);
            voiceRatios[count - 1] = std::exp2(kSpreadOctaves * h);
            // Inner copies: the even layout of count copies when the top one
            // is fully in (b = 1), that of count - 1 copies when it is out.
            const float g = (2.0f * kSpreadSemitones * h / float(count - 1)) * (1.0f + (1.0f - b) / float(count - 2));
            // With four copies and h = 1, b = 1 gives g = 0.04 and inner copies at -0.02 and +0.02
            // semitones. At b = 0, g = 0.06 puts them at 0 and +0.06, exactly where three copies
            // have them.
            for (uint32_t j = 1; j + 1 < count; ++j)
                voiceRatios[j] = std::exp2((float(j) * g - kSpreadSemitones * h) / 12.0f);
        }
        break;
    }
    case kChordStack: {
        const float c = params[kChord].GetModulatedValue(context, kChordInput);
        const auto index = uint32_t(std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, float(kChordCount - 1)));
        const Chord& chord = kChords[index];
        for (uint32_t j = 0; j < count; ++j) {
            // Copy 4 of a three-note minor chord takes note 4 % 3 = 1 one octave up: 12 + 3 = 15
            // semitones, a ratio of about 2.378.
            const int32_t semitones = 12 * int32_t(j / chord.length) + chord.notes[j % chord.length];
            voiceRatios[j] = std::exp2(float(semitones) / 12.0f);
        }
        break;
    }
    default: {
        // Supersaw starts from the normalised knob, so a re-mapped "Detune" range does not change
        // it, and adds the first sample of the modulation. At d = 0.5 the cube is 0.125 and copy 1
        // runs at 1 + 0.105 x 0.125 = 1.013125.
        float d = params[kDetune].GetNormalizedValue();
        if (ModuleParam::IsModulationInput(context, kDetuneInput))
            d += context.inputs[kDetuneInput][0];
        d = std::isnan(d) ? 0.0f : std::clamp(d, 0.0f, 1.0f);
        const float k = d * d * d;
        for (uint32_t j = 0; j < std::min(kSupersawCopies, maxVoices); ++j)
            voiceRatios[j] = 1.0f + kSupersawOffsets[j] * k;
        break;
    }
    }
}

bool Unison::Process(const ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, blockSize);
    // The jump waits until here because the starting count and stereo amount may be modulated,
    // which needs the block's inputs.
    if (resetPending) {
        TargetsFor(VoiceCountValue(context), true);
        stereoSmoother.Reset(StereoAmount(context));
    }

    const float voices = VoiceCountValue(context);
    if (voices != lastVoices) {
        TargetsFor(voices, false);
        lastVoices = voices;
    }

    // Copies sound up to the highest one whose level is above 0 or moving.
    uint32_t count = 1;
    for (uint32_t i = 1; i < maxVoices; ++i)
        if (gainSmoothers[i].GetCurrent() > 0.0f || !gainSmoothers[i].IsSettled())
            count = i + 1;
    activeVoiceCount = count;
    // Stays 0 when copies drop out. After a reset the previous count is 1, so four sounding copies
    // report three new ones.
    newVoiceCount = count > previousVoiceCount ? count - previousVoiceCount : 0;
    previousVoiceCount = count;

    ComputeRatios(context);

    stereoActive = count >= 2 && (panSmoothers[0].GetCurrent() > 0.0f || !panSmoothers[0].IsSettled() ||
                                  ModuleParam::IsModulationInput(context, kStereoInput));

    stereoSmoother.SetTarget(StereoAmount(context));
    // At rest the smoother fills the block with one value.
    const bool stereoConstant = stereoSmoother.GetCurrent() == stereoSmoother.GetTarget();
    // Comes after the comparison above, because processing moves the current value and a ramp that
    // ends in this block would otherwise pass for a constant one.
    stereoSmoother.ProcessBlock(stereoBuffer, frames);

    if (mode == kSupersaw && stackOn) {
        const float m = params[kMix].GetModulatedValue(context, kMixInput);
        // Side level rises from 0.1 at m = 0 through 0.475 at m = 0.5 to 0.6 at m = 1, while the
        // centre falls from 1 to 0.5.
        const float side = 0.6f - 0.5f * (1.0f - m) * (1.0f - m);
        for (uint32_t i = 0; i < std::min(kSupersawCopies, maxVoices); ++i)
            gainSmoothers[i].Reset(side);
        // The loop has just written the side level to copy 0 as well, so the centre must be set
        // after it.
        gainSmoothers[0].Reset(1.0f - 0.5f * m);
    }

    bool resting = stereoConstant;
    for (uint32_t k = 0; k < count && resting; ++k)
        resting = gainSmoothers[k].IsSettled() && panSmoothers[k].IsSettled();
    gainsConstant = resting;
    if (resting)
        RenderConstantGains(frames);
    else
        RenderGains(frames);
    return true;
}

namespace {

// Left and right gains of `count` copies from their levels, pans and the stereo
// amount, normalised to constant power (a channel with no gain stays at 0).
template <class Gain, class Pan>
void Normalise(uint32_t count, float stereo, Gain&& gain, Pan&& pan, float* left, float* right) noexcept {
    // Two full-level copies panned to 1 and 0 with stereo 1 give left values 0 and 2, scaled by 1
    // / sqrt(2) to 0 and 1.414. Two centred copies get 0.707 on each side, and one centred copy at
    // full level gets exactly 1.
    float sumLeft = 0.0f, sumRight = 0.0f;
    for (uint32_t k = 0; k < count; ++k) {
        const float g = gain(k);
        const float u = (pan(k) - 0.5f) * stereo;
        left[k] = (0.5f - u) * 2.0f * g;
        right[k] = (0.5f + u) * 2.0f * g;
        sumLeft += left[k];
        sumRight += right[k];
    }
    const float scaleLeft = sumLeft > 0.0f ? 1.0f / std::sqrt(sumLeft) : 0.0f;
    const float scaleRight = sumRight > 0.0f ? 1.0f / std::sqrt(sumRight) : 0.0f;
    for (uint32_t k = 0; k < count; ++k) {
        left[k] *= scaleLeft;
        right[k] *= scaleRight;
    }
}

}  // namespace

// Used when nothing moves, so one normalisation serves the whole block and the smoothers need no
// ticks. With no frames the stereo buffer was not written this block, hence the 0.
void Unison::RenderConstantGains(uint32_t frames) noexcept {
    const uint32_t count = activeVoiceCount;
    float left[kMaxCapacity], right[kMaxCapacity];
    Normalise(
        count, frames > 0 ? stereoBuffer[0] : 0.0f, [&](uint32_t k) { return gainSmoothers[k].GetCurrent(); },
        [&](uint32_t k) { return panSmoothers[k].GetCurrent(); }, left, right);
    using O = simd::NativeOps;
    for (uint32_t k = 0; k < count; ++k) {
        const O::V l = O::Set1(left[k]), r = O::Set1(right[k]);
        // Buffers are padded to whole groups of four.
        for (uint32_t i = 0; i < frames; i += 4) {
            O::Store(leftGains[k] + i, l);
            O::Store(rightGains[k] + i, r);
        }
    }
}

// Ticks each active smoother once per frame, so slew time does not depend on the block size. All
// copies must be ticked before normalising, because each gain depends on the sum over the copies.
// Copies above the count are not ticked, so their pans wait until they sound again.
void Unison::RenderGains(uint32_t frames) noexcept {
    const uint32_t count = activeVoiceCount;
    float gain[kMaxCapacity], pan[kMaxCapacity], left[kMaxCapacity], right[kMaxCapacity];
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t k = 0; k < count; ++k) {
            gain[k] = gainSmoothers[k].Tick();
            pan[k] = panSmoothers[k].Tick();
        }
        Normalise(
            count, stereoBuffer[i], [&](uint32_t k) { return gain[k]; }, [&](uint32_t k) { return pan[k]; }, left,
            right);
        for (uint32_t k = 0; k < count; ++k) {
            leftGains[k][i] = left[k];
            rightGains[k][i] = right[k];
        }
    }
}

}  // namespace Quillon::dsp
