/*
 * Renders a stereo reverb tail from a mono input, block by block, through a predelay, four
 * diffusion all-passes and two halves that feed each other. DoInit sizes the lines and cuts the
 * work slices, DoReset empties the lines, and then every block needs UpdateParameters before
 * Process, because the excursion trajectory is rendered in the former and read in the latter.
 * Process fills the control trajectories first (offsets, decay, predelay), then runs the predelay,
 * then the network, which carries the smoothed size and the damping states from sample to sample.
 * The network loop is a template over the kind of line, so one body serves both the filling phase
 * and the faster phase once all lines are full.
 */
#include "fx/master/DattorroCore.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "fx/master/PolySine.h"

namespace Quillon::dsp {

namespace {

constexpr float kReferenceRate = 29761.0f;  // the rate the published lengths are given at
constexpr float kFallbackBelow = 10000.0f;  // rates at or below this run as kReferenceRate
constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxPredelaySeconds = 0.2f;  // the "Predelay" maximum
constexpr float kMaxExcursionMs = 1.0f;      // the "E_Excursion" maximum (milliseconds)
constexpr uint32_t kCapacityMargin = 5;      // cells beyond the longest read (interpolation, the +-1 reads)

// Reference lengths at 29761 Hz, in LineId order.
constexpr float kLineReference[DattorroCore::kNumLines] = {142,  407,  379,  277,  908,  4217,
                                                           2656, 3163, 672, 4453, 1800, 3720};
// Marks the lines that DoInit gives all-pass capacity and a minimum length of 1; it must stay in
// LineId order like the lengths above.
constexpr bool kIsAllPass[DattorroCore::kNumLines] = {true, true,  true, true,  true, false,
                                                      true, false, true, false, true, false};

// A read position inside one of the tank's lines, in samples at 29761 Hz. Each reference in the
// table is shorter than its line's own (2974 against 4217 in kA2), and both scale by the same
// factor, so a tap stays inside its line at any size.
struct Tap {
    DattorroCore::LineId line;
    float reference;
    float sign;
};
constexpr Tap kTaps[DattorroCore::kNumTaps] = {
    // output 0
    {DattorroCore::kA2, 266, 1.0f},
    {DattorroCore::kA2, 2974, 1.0f},
    {DattorroCore::kA3, 1913, -1.0f},
    {DattorroCore::kA4, 1996, 1.0f},
    {DattorroCore::kB2, 1990, -1.0f},
    {DattorroCore::kB3, 187, -1.0f},
    {DattorroCore::kB4, 1066, -1.0f},
    // output 1
    {DattorroCore::kB2, 353, 1.0f},
    {DattorroCore::kB2, 3627, 1.0f},
    {DattorroCore::kB3, 1228, -1.0f},
    {DattorroCore::kB4, 2673, 1.0f},
    {DattorroCore::kA2, 2111, -1.0f},
    {DattorroCore::kA3, 335, -1.0f},
    {DattorroCore::kA4, 121, -1.0f},
};

ModuleParam Pass(const char* name, float plain) {
    ModuleParam p(name);
    p.StorePlain(plain);
    return p;
}
ModuleParam Mapped(const char* name, uint32_t kind, float min, float max, float curve) {
    return ModuleParam(name, kind, false, min, max, curve, 0.5f);
}

}  // namespace

// Rounding up to a power of two lets mask replace a modulo, and it keeps unsigned wrap-around
// correct: with write at 0, write - 1 masks to the last cell. A request for 8017 cells gives 8192
// and a mask of 8191.
void DattorroCore::Line::Allocate(uint32_t minCapacity) {
    const uint32_t capacity = std::bit_ceil(std::max<uint32_t>(minCapacity, 4));
    cells.assign(capacity, 0.0f);
    mask = capacity - 1;
    Clear();
}

// The modulo wraps an index of 14 or more back into the table, so 14 answers for tap 0.
DattorroCore::LineId DattorroCore::TapLine(uint32_t tap) noexcept { return kTaps[tap % kNumTaps].line; }

// The records must follow the order of enum Param, since params and the setters are indexed by it.
// The records built by Pass start at 0 and receive their defaults in the body.
DattorroCore::DattorroCore(const std::string& name)
    : UnitModule(name, kNumCoreInputs, 2,
                 {Mapped("Predelay", 4, 0.0f, kMaxPredelaySeconds, 3.0f), Pass("E_Id1", 0.0f),
                  Pass("E_Id2", 0.0f), Mapped("Decay", 1, 0.0f, 0.925f, 1.0f), Pass("E_Dd1", 0.0f),
                  Pass("E_Dd2", 0.0f), Mapped("Damping", 1, 0.0f, 1.0f, 1.0f), Pass("E_Excursion", 0.0f),
                  Pass("E_MKFosc", 0.0f), Pass("E_MDFosc", 0.0f), Mapped("E_Size", 1, 0.1f, 1.9f, 1.0f),
                  Pass("SmoothTimeDelay", 0.0f), ModuleParam("Freeze", 2, 0.0f, 1.0f),
                  ModuleParam("InterpType", 5, 0.0f, 1.0f)}) {
    SetParameterPlain(kId1, 0.75f);
    SetParameterPlain(kId2, 0.625f);
    SetParameterPlain(kDd1, 0.7f);
    SetParameterPlain(kDd2, 0.5f);
    SetParameterPlain(kExcursion, 0.8f);
    SetParameterPlain(kMKFosc, 1.0f);
    SetParameterPlain(kMDFosc, 0.02f);
    SetParameterPlain(kSmoothTimeDelay, 0.5f);
    SetParameter(kPredelay, 0.0001f);  // about 3.1 us: under one sample
    SetParameter(kDecay, 0.5f);
    SetParameter(kDamping, 0.0005f);
    SetParameterPlain(kSize, 1.0f);
}

// ---------------------------------------------------------------- set-up

void DattorroCore::DoInit(uint32_t blockSize, float sampleRate) {
    // The comparison is also false for NaN, so such a rate falls back too. A rate of 8000 runs as
    // 29761 with a ratio of 1, while 48000 gives a ratio of about 1.613.
    rate_ = sampleRate > kFallbackBelow ? sampleRate : kReferenceRate;
    ratio_ = double(rate_) / double(kReferenceRate);
    blockSize_ = blockSize;
    sizeMin_ = params[kSize].lo;
    sizeMax_ = params[kSize].hi;

    // Capacities for the largest size and excursion.
    const double s = sizeMax_;
    const uint32_t excursion = uint32_t(0.001 * double(rate_) * kMaxExcursionMs);
    for (uint32_t k = 0; k < kNumLines; ++k) {
        const double scaled = double(kLineReference[k]) * ratio_;
        // An all-pass gets the size factor twice, a plain delay once. At 29761 Hz and size 1.9,
        // kI1 goes 142 to 269 to 511, plus 5 is 516, allocated as 1024; kA2 goes 4217 to 8012,
        // plus 5 is 8017, allocated as 8192.
        uint32_t capacity = kIsAllPass[k] ? uint32_t(double(uint32_t(scaled * s)) * s)
                                          : uint32_t(double(uint32_t(scaled)) * s);
        capacity += kCapacityMargin;
        // The oscillators lengthen these two delays by up to one excursion, so they need room
        // beyond their nominal length. At 44100 Hz the excursion is 44 samples and 88 cells are
        // added.
        if (k == kA1 || k == kB1)
            capacity += 2 * excursion;
        lines_[k].Allocate(capacity);
    }
    predelay_.Allocate(uint32_t(kMaxPredelaySeconds * rate_) + kCapacityMargin);
    // One table holds the lines first and the taps after them, so entry kNumLines + t is tap t.
    // Capacities and this table both depend on ratio_, which must be set before.
    for (uint32_t k = 0; k < Lengths::kCount; ++k) {
        const bool line = k < kNumLines;
        const double reference = line ? kLineReference[k] : kTaps[k - kNumLines].reference;
        scaledReference_[k] = float(reference * ratio_);
        // An all-pass reads its line before writing to it. A delay of 0 would then fetch the
        // oldest cell, a whole buffer back, instead of the current sample, hence the floor of 1.
        minimumLength_[k] = line && kIsAllPass[k] ? 1.0f : 0.0f;
    }
    ApplyDiffusionGains(true);
    // Needs the two tables filled just above.
    UpdateDelayLengths();

    for (SmootherLPF* smoother : {&predelaySmoother_, &decaySmoother_, &dampingSmoother_}) {
        smoother->SetRate(rate_);
        smoother->UpdateCoefficients();
    }
    for (SmootherInterpLPF* smoother : {&sizeSmoother_, &excursionSmoother_}) {
        smoother->SetRate(rate_);
        smoother->SetRampLength(blockSize);
        smoother->UpdateCoefficients();
    }

    const uint32_t n = PaddedBlockSize(blockSize);
    // The factor 10 must match the number of pointers in the list below. Reassigning may move the
    // storage, so every slice pointer is set again here. The zero fill also matters: silence_ is
    // never written afterwards and relies on it.
    work_.assign(size_t(10) * n, 0.0f);
    float* slice = work_.data();
    for (float** p : {&decayTrajectory_, &predelayTrajectory_, &offset1_, &offset2_, &silence_, &predelayed_,
                      &excursionTrajectory_, &cleanInput_, &discard0_, &discard1_}) {
        *p = slice;
        slice += n;
    }
}

void DattorroCore::DoReset(bool /*hard*/) {
    for (Line& line : lines_)
        line.Clear();
    predelay_.Clear();
    // Must fall together with the written counts: the full-line loop does not check them and would
    // play the cells left from before the reset.
    allFull_ = false;
    dampA_ = dampB_ = 0.0f;
    phase1_ = 0.0f;
    phase2_ = 1.0f;  // radians: the two oscillators start apart
    lastOffset1_ = lastOffset2_ = 0.0f;
    // The slices exist only after DoInit; before that the pointers are null.
    if (offset1_) {
        std::fill(offset1_, offset1_ + blockSize_, 0.0f);
        std::fill(offset2_, offset2_ + blockSize_, 0.0f);
    }
}

// With all set, every gain is loaded whatever the change flags say, as DoInit needs; otherwise
// only changed ones are.
void DattorroCore::ApplyDiffusionGains(bool all) {
    if (all || IsParameterChanged(kId1))
        gainId1_ = GetParameterValue(kId1);
    if (all || IsParameterChanged(kId2))
        gainId2_ = GetParameterValue(kId2);
    if (all || IsParameterChanged(kDd1))
        gainDd1_ = GetParameterValue(kDd1);
    if (all || IsParameterChanged(kDd2))
        gainDd2_ = GetParameterValue(kDd2);
}

void DattorroCore::UpdateDelayLengths() noexcept {
    // Runs every sample while the size glides: one multiply per length on a
    // table scaled to the rate in DoInit, branch-free so it vectorises.
    const float size = appliedSize_;
    for (uint32_t k = 0; k < Lengths::kCount; ++k) {
        // Lengths are never negative, so the cast below rounds down and the fraction lies in [0,
        // 1). At 29761 Hz and size 1.25, kI1 becomes 177.5, stored as 177 and 0.5.
        const float length = std::max(scaledReference_[k] * size, minimumLength_[k]);
        const int32_t whole = int32_t(length);
        lengths_.whole[k] = uint32_t(whole);
        lengths_.fraction[k] = length - float(whole);
    }
}

// Pole of the damping low-pass: R at 29761 Hz, and at other rates the pole of
// the one-pole with the same time constant.
float DattorroCore::DampingCoefficient(float r) const noexcept {
    // Scales r / (1 - r) by the rate ratio. With r = 0.5 and a ratio of 2, open is 0.5 and the
    // denominator 1.5, giving a pole of 0.667; r = 0 stays 0, r = 1 stays 1, and a ratio of 1
    // returns r. A NaN fails the test below and yields 0.
    const double open = 1.0 - double(r);
    const double denominator = open + double(r) * ratio_;
    return denominator > 0.0 ? float(1.0 - open / denominator) : 0.0f;
}

// Leaves out the predelay, which keeps its written count and is always read through it.
bool DattorroCore::AllLinesFull() const noexcept {
    for (const Line& line : lines_)
        if (!line.Full())
            return false;
    return true;
}

// ---------------------------------------------------------------- block path

bool DattorroCore::UpdateParameters(const ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, blockSize_);
    // After a reset the smoothers jump to the current values, so the new sound does not begin with
    // a glide from the old settings. appliedSize_ has to be set before the lengths are recomputed
    // from it.
    if (resetPending) {
        predelaySmoother_.Reset(GetParameterValue(kPredelay) * rate_);
        decaySmoother_.Reset(GetParameterValue(kDecay));
        sizeSmoother_.Reset(GetParameterValue(kSize));
        excursionSmoother_.Reset(GetParameterValue(kExcursion) * 0.001f * rate_);
        // Keeps the early return below from skipping the excursion update, so constantExcursion_
        // is refreshed.
        excursionSettled_ = false;
        appliedSize_ = float(sizeSmoother_.GetCurrent());
        UpdateDelayLengths();
        dampingSmoother_.Reset(DampingCoefficient(params[kDamping].GetModulatedValue(context, kDampingMod)));
    }
    // While the excursion glides this must run on even without a parameter change, since each call
    // renders the trajectory for the block about to be processed.
    if (!AnyParameterChanged() && excursionSettled_)
        return true;

    if (IsParameterChanged(kFreeze))
        frozen_ = params[kFreeze].GetNormalizedValue() > 0.5f;

    const bool excursionChanged = IsParameterChanged(kExcursion);
    if (excursionChanged) {
        const float target = GetParameterValue(kExcursion) * 0.001f * rate_;
        // An unchanged target is not set again, so rewriting the same value leaves a running glide
        // alone.
        if (double(target) != excursionSmoother_.GetTarget())
            excursionSmoother_.SetTarget(target);
        constantExcursion_ = target;
        excursionSettled_ = false;
    }
    if (!excursionSettled_ || excursionChanged) {
        // The block in which the glide arrives is still rendered from the trajectory. The next
        // call finds target and current equal and switches to the constant.
        if (excursionSmoother_.GetTarget() != excursionSmoother_.GetCurrent()) {
            excursionSmoother_.ProcessBlock(excursionTrajectory_, frames);
        } else {
            excursionSettled_ = true;
            constantExcursion_ = excursionSmoother_.Tick();
        }
    }

    if (IsParameterChanged(kMKFosc) || IsParameterChanged(kMDFosc)) {
        // Radians per sample: 1 Hz at 48000 Hz is about 0.000131. With a detune of 0.02 the second
        // oscillator runs at 0.98 Hz, so the pair drifts through a full cycle in 50 seconds.
        omega1_ = GetParameterValue(kMKFosc) * kTwoPi / rate_;
        omega2_ = (1.0f - GetParameterValue(kMDFosc)) * omega1_;
    }
    ApplyDiffusionGains(false);
    if (IsParameterChanged(kSmoothTimeDelay)) {
        // Keeps the smoothing time above zero when the parameter is 0.
        const double seconds = std::max(double(GetParameterValue(kSmoothTimeDelay)), 1e-12);
        predelaySmoother_.SetTime(seconds);
        predelaySmoother_.UpdateCoefficients();
        sizeSmoother_.SetTime(seconds);
        sizeSmoother_.UpdateCoefficients();
    }
    return true;
}

void DattorroCore::RunOscillators(uint32_t frames) noexcept {
    // The phases stand still while frozen, so the oscillators resume where they stopped. Rounding
    // is stable from block to block: 12.4 becomes 12, is stored as the last offset, and stays 12.
    if (frozen_) {
        // Held at whole samples, so a settled tank reads whole-sample delays.
        std::fill(offset1_, offset1_ + frames, std::nearbyint(lastOffset1_));
        std::fill(offset2_, offset2_ + frames, std::nearbyint(lastOffset2_));
    } else {
        // Phases accumulate sample by sample; the sines then run in a loop of
        // their own.
        float p1 = phase1_, p2 = phase2_;
        // The offset slices hold raw phases until the sine loops below overwrite them in place.
        for (uint32_t k = 0; k < frames; ++k) {
            p1 += omega1_;
            p2 += omega2_;
            offset1_[k] = p1;
            offset2_[k] = p2;
        }
        // Wrapping once per block keeps the phases small, so adding the tiny increments does not
        // lose float precision over time.
        phase1_ = std::fmod(p1, kTwoPi);
        phase2_ = std::fmod(p2, kTwoPi);
        if (excursionSettled_) {
            const float x = constantExcursion_;
            for (uint32_t k = 0; k < frames; ++k) {
                offset1_[k] = PolySin(offset1_[k]) * x;
                offset2_[k] = PolySin(offset2_[k]) * x;
            }
        } else {
            const float* x = excursionTrajectory_;
            for (uint32_t k = 0; k < frames; ++k) {
                offset1_[k] = PolySin(offset1_[k]) * x[k];
                offset2_[k] = PolySin(offset2_[k]) * x[k];
            }
        }
    }
    // Needs at least one frame; Process returns earlier on an empty block.
    lastOffset1_ = offset1_[frames - 1];
    lastOffset2_ = offset2_[frames - 1];
}

void DattorroCore::RunPredelay(const float* source, uint32_t frames) noexcept {
    // A non-finite sample would circulate in the tank for ever: it enters as 0.
    float* input = cleanInput_;
    for (uint32_t k = 0; k < frames; ++k) {
        const float x = source[k];
        // An exponent field of all ones marks infinity and NaN in IEEE single precision, so one
        // integer test catches both.
        input[k] = (std::bit_cast<uint32_t>(x) & 0x7f800000u) == 0x7f800000u ? 0.0f : x;
    }
    const float* p = predelayTrajectory_;
    Line& line = predelay_;
    // With a constant delay the fraction is dropped: 480.7 reads 480 samples back, with no
    // interpolation.
    if (predelaySmoother_.IsSettled() && p[0] == p[frames - 1]) {
        const uint32_t d = uint32_t(p[frames - 1]);
        for (uint32_t k = 0; k < frames; ++k) {
            predelayed_[k] = d < 1 ? input[k] : line.Read(line.write - d);
            line.Write(input[k]);
        }
    } else {
        for (uint32_t k = 0; k < frames; ++k) {
            // The current sample is not in the line yet, so a delay below one sample takes the
            // input directly. It is still written below, so the history is there when the delay
            // grows.
            const uint32_t d = uint32_t(p[k]);
            if (d < 1) {
                predelayed_[k] = input[k];
            } else {
                // Blends two neighbouring cells: a delay of 10.25 gives 0.75 of the sample 10 back
                // and 0.25 of the one 11 back.
                const float f = p[k] - float(d);
                const float v0 = line.Read(line.write - d);
                const float v1 = line.Read(line.write - d - 1);
                predelayed_[k] = v0 + (v1 - v0) * f;
            }
            line.Write(input[k]);
        }
    }
}

// One sample of the tank. kFractional reads every line at its fractional
// length (the size glides); otherwise the whole parts alone. The modulated
// all-passes always read fractionally. LineT is Line (cells past the written
// count read 0) or FullLine (every cell written).
template <bool kFractional, class LineT>
[[gnu::always_inline]] inline float DattorroCore::Sample(LineT* lines, Tank& tank, float x, float gd, float off1, float off2,
                                  const Lengths& len, float* out0) noexcept {
    // Value of `line` at delay (length k + shift) from index `base`.
    const auto read = [&](const LineT& line, uint32_t base, uint32_t k, int32_t shift) {
        // The shift is added in signed arithmetic because it can be negative; base - d may then
        // wrap below zero, which the mask in Read resolves.
        const uint32_t d = uint32_t(int32_t(len.whole[k]) + shift);
        const float v0 = line.Read(base - d);
        if constexpr (kFractional) {
            const float v1 = line.Read(base - d - 1);
            return v0 + (v1 - v0) * len.fraction[k];
        } else {
            return v0;
        }
    };
    const auto allPass = [&](LineT& line, uint32_t k, float g, float in) {
        // The old value has to be read before the write. With g = 0.75 and an empty line, an input
        // of 1 stores 1 and returns 0.75; one line length later, with silent input, z is 1, v is
        // -0.75 and the output is 0.4375.
        const float z = read(line, line.write, k, 0);
        const float v = in - g * z;
        line.Write(v);
        return g * v + z;
    };
    const auto modulatedAllPass = [&](LineT& line, uint32_t k, float g, float offset, float in) {
        float delay = float(len.whole[k]) + offset;
        if constexpr (kFractional)
            delay += len.fraction[k];
        // A delay under 1 would reach a cell not yet written for this sample, and a negative one
        // could not be converted to an unsigned index. A length of 1464 with offset -20.3 gives
        // 1443.7, a mix of 0.3 of cell 1443 and 0.7 of cell 1444 back.
        delay = std::max(delay, 1.0f);
        const uint32_t d = uint32_t(delay);
        const float f = delay - float(d);
        const float v0 = line.Read(line.write - d);
        const float v1 = line.Read(line.write - d - 1);
        const float z = v0 + (v1 - v0) * f;
        const float v = in - g * z;
        line.Write(v);
        return g * v + z;
    };

    // The four input diffusers run in series, the first pair on id1 and the second on id2; the
    // result u enters both halves.
    float u = allPass(lines[kI1], kI1, tank.id1, x);
    u = allPass(lines[kI2], kI2, tank.id1, u);
    u = allPass(lines[kI3], kI3, tank.id2, u);
    u = allPass(lines[kI4], kI4, tank.id2, u);

    LineT& a2 = lines[kA2];
    LineT& a3 = lines[kA3];
    LineT& a4 = lines[kA4];
    LineT& b2 = lines[kB2];
    LineT& b3 = lines[kB3];
    LineT& b4 = lines[kB4];
    const float a = tank.damping;

    // Half A, fed by half B's last delay before this sample's write to it.
    const float inA = u + gd * read(b4, b4.write, kB4, -1);
    const float toA2 = modulatedAllPass(lines[kA1], kA1, -tank.dd1, off1, inA);
    // Reading before the write below makes the delay exactly the stored length.
    const float rA = read(a2, a2.write, kA2, 0);
    a2.Write(toA2);
    // A one-pole low-pass with unity gain at DC. A pole of 0 passes rA through unchanged, which is
    // what freeze relies on.
    tank.sA = a * tank.sA + (1.0f - a) * rA;
    a4.Write(allPass(a3, kA3, tank.dd2, tank.sA));

    // Half B, fed by half A's last delay after this sample's write to it.
    const float inB = u + gd * read(a4, a4.write - 1, kA4, -2);
    // The line has already advanced, so write - 1 is the cell just written. The shift of -2 gives
    // 3161 samples for a length of 3163. Base and shift belong together: changing one alone moves
    // the delay.
    const float toB2 = modulatedAllPass(lines[kB1], kB1, -tank.dd1, off2, inB);
    const float rB = read(b2, b2.write, kB2, 0);
    b2.Write(toB2);
    tank.sB = a * tank.sB + (1.0f - a) * rB;
    b4.Write(allPass(b3, kB3, tank.dd2, tank.sB));

    // Taps, after every write of the sample: delay (length - 1) from the
    // index just written.
    const auto tap = [&](const LineT& line, uint32_t t) { return read(line, line.write - 1, kNumLines + t, -1); };
    *out0 = tap(a2, 0) + tap(a2, 1) - tap(a3, 2) + tap(a4, 3) - tap(b2, 4) - tap(b3, 5) - tap(b4, 6);
    // The tap number picks only the length from the shared table; the line named here must be the
    // one kTaps gives for that number. A tap length of 353 reads 352 samples behind the newest
    // cell.
    return tap(b2, 7) + tap(b2, 8) - tap(b3, 9) + tap(b4, 10) - tap(a2, 11) - tap(a3, 12) - tap(a4, 13);
}

template <class LineT>
void DattorroCore::RunNetwork(LineT* lines, uint32_t frames, float* out0, float* out1) noexcept {
    // Gains and filter states in locals: the line writes cannot reach them.
    Tank tank{gainId1_, gainId2_, gainDd1_, gainDd2_, damping_, dampA_, dampB_};
    const float* x = predelayed_;
    const float* gd = decayTrajectory_;
    const float* o1 = offset1_;
    const float* o2 = offset2_;
    float left = 0.0f;
    if (sizeSmoother_.IsSettled()) {
        // With the size at rest the lengths cannot change during the block, so a local copy serves
        // the whole loop and the whole-sample reads suffice.
        const Lengths len = lengths_;
        for (uint32_t k = 0; k < frames; ++k) {
            const float right = Sample<false>(lines, tank, x[k], gd[k], o1[k], o2[k], len, &left);
            out0[k] = left;
            out1[k] = right;
        }
    } else {
        for (uint32_t k = 0; k < frames; ++k) {
            // Sampled before the tick, so the sample on which the glide arrives is still read
            // fractionally; the rest of the block uses whole lengths.
            const bool moving = !sizeSmoother_.IsSettled();
            if (moving) {
                const float size = sizeSmoother_.Tick();
                if (size != appliedSize_) {
                    appliedSize_ = size;
                    UpdateDelayLengths();
                }
            }
            const float right = moving ? Sample<true>(lines, tank, x[k], gd[k], o1[k], o2[k], lengths_, &left)
                                       : Sample<false>(lines, tank, x[k], gd[k], o1[k], o2[k], lengths_, &left);
            out0[k] = left;
            out1[k] = right;
        }
    }
    // The filter states lived in the local Tank and must be stored for the next block.
    dampA_ = tank.sA;
    dampB_ = tank.sB;
}

bool DattorroCore::Process(const ProcessContext& context) {
    // The work slices are sized for blockSize_, so no more frames than that are rendered.
    const uint32_t frames = std::min(context.numFrames, blockSize_);
    if (frames == 0 || work_.empty())
        return true;

    RunOscillators(frames);

    const float* input = silence_;
    // Freeze feeds silence, bypasses the damping and glides the decay to 1, so the loop gain
    // reaches unity. What the predelay still holds goes on draining into the tank. The damping
    // smoother is not advanced, so it continues from its held value afterwards.
    if (frozen_) {
        damping_ = 0.0f;
        decaySmoother_.SetTarget(1.0f);
    } else {
        if (context.numInputs > kAudio && context.inputs && context.inputs[kAudio])
            input = context.inputs[kAudio];
        decaySmoother_.SetTarget(params[kDecay].GetModulatedValue(context, kDecayMod));
        dampingSmoother_.SetTarget(DampingCoefficient(params[kDamping].GetModulatedValue(context, kDampingMod)));
        // One step per frame of this block, read once at its end.
        for (uint32_t k = 0; k < frames && !dampingSmoother_.IsSettled(); ++k)
            dampingSmoother_.Tick();
        damping_ = float(dampingSmoother_.GetCurrent());
    }
    decaySmoother_.ProcessBlock(decayTrajectory_, frames);

    // The smoother works in samples, not seconds, hence the rate factor.
    predelaySmoother_.SetTarget(params[kPredelay].GetModulatedValue(context, kPredelayMod) * rate_);
    predelaySmoother_.ProcessBlock(predelayTrajectory_, frames);

    float size = params[kSize].GetModulatedValue(context, kSizeMod);
    // An extra input of 0.5 adds 0.05 to the size. The clamp keeps the sum within the range the
    // line capacities were computed for.
    if (ModuleParam::IsModulationInput(context, kExtraSize))
        size = std::clamp(size + context.inputs[kExtraSize][0] * 0.1f, sizeMin_, sizeMax_);
    // A NaN passes through the clamp, and once in the smoother it would reach every length; the
    // size in force is kept instead.
    if (!std::isfinite(size))
        size = appliedSize_;
    // Only a new end point restarts the ramp: a glide keeps its pace however
    // the host splits its blocks.
    if (double(size) != sizeSmoother_.GetTarget())
        sizeSmoother_.SetTarget(size);

    // The input is copied into the work slices here, before any output is written, so an output
    // may share the input's buffer.
    RunPredelay(input, frames);

    // Absent outputs still run the tank (its state must advance) into spare slices.
    float* out0 = context.numOutputs > 0 && context.outputs && context.outputs[0] ? context.outputs[0] : discard0_;
    float* out1 = context.numOutputs > 1 && context.outputs && context.outputs[1] ? context.outputs[1] : discard1_;
    // Tested at block start, so a line that fills midway keeps the counted loop until the next
    // block. At 48000 Hz the longest lines hold 16384 cells, about 0.34 seconds of audio.
    if (!allFull_)
        allFull_ = AllLinesFull();
    if (allFull_) {
        // Every cell has been written: the loop works on plain views of the
        // lines (no written count) and hands their write indices back.
        FullLine views[kNumLines];
        for (uint32_t k = 0; k < kNumLines; ++k)
            views[k] = {lines_[k].cells.data(), lines_[k].mask, lines_[k].write};
        RunNetwork(views, frames, out0, out1);
        // Only the write index needs returning: the cells were written in place, and the written
        // count of a full line no longer changes.
        for (uint32_t k = 0; k < kNumLines; ++k)
            lines_[k].write = views[k].write;
    } else {
        RunNetwork(lines_, frames, out0, out1);
    }
    return true;
}

}  // namespace Quillon::dsp
