#include "sfzkit/RegionVoice.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>

namespace Quillon::sfz {
namespace {

constexpr size_t Index(Target t) { return static_cast<size_t>(t); }
// The target of equaliser band `band` (0..2) of the kind `first` is band 0's.
constexpr Target Band(Target first, size_t band) { return static_cast<Target>(Index(first) + band); }

float DbToGain(float db) { return std::exp2(db * 0.16609640f); }  // 10^(db/20)

// Controller smoothing time constant, seconds.
constexpr double kSmoothingSeconds = 0.005;
// Kill and choke fade, seconds.
constexpr double kFadeSeconds = 0.001;
// Most sample frames read per output frame: ten octaves above the output
// rate, where nothing but aliasing is left to hear. Pitches the opcodes
// accept reach far beyond (keytracking alone up to 2^127), where adding the
// increment no longer moves the read position at all.
constexpr double kMaxIncrement = 1024.0;

// The range the instrument reader clamps each target's opcode to. Controller
// depths are accepted far beyond them, so an opcode moved by its controllers
// is kept in the same range; a volume or a tremolo depth of hundreds of dB
// would make the output infinite. Cutoff bounds the cutoff in Hz that its
// cents move, Offset the frames its controllers add to the start.
struct Range {
    float lo, hi;
};
constexpr Range kRanges[] = {
    {-144.0f, 48.0f},      // Volume
    {0.0f, 100.0f},        // Amplitude
    {-100.0f, 100.0f},     // Pan
    {-100.0f, 100.0f},     // Width
    {-100.0f, 100.0f},     // Position
    {-9600.0f, 9600.0f},   // Pitch, as tune
    {1.0f, 100000.0f},     // Cutoff
    {0.0f, 40.0f},         // Resonance
    {-48.0f, 48.0f},       // LfoDepth
    {0.0f, 100.0f},        // LfoFreq
    {-96.0f, 24.0f},       // Eq1Gain
    {-96.0f, 24.0f},       // Eq2Gain
    {-96.0f, 24.0f},       // Eq3Gain
    {0.0f, 30000.0f},      // Eq1Freq
    {0.0f, 30000.0f},      // Eq2Freq
    {0.0f, 30000.0f},      // Eq3Freq
    {0.001f, 4.0f},        // Eq1Bw
    {0.001f, 4.0f},        // Eq2Bw
    {0.001f, 4.0f},        // Eq3Bw
    {0.0f, 4294967295.0f}, // Offset
    {0.0f, 100.0f},        // AmpDelay
    {0.0f, 100.0f},        // AmpStart
    {0.0f, 100.0f},        // AmpAttack
    {0.0f, 100.0f},        // AmpHold
    {0.0f, 100.0f},        // AmpDecay
    {0.0f, 100.0f},        // AmpSustain
    {0.0f, 100.0f},        // AmpRelease
    {0.0f, 100.0f},        // FilDelay
    {0.0f, 100.0f},        // FilStart
    {0.0f, 100.0f},        // FilAttack
    {0.0f, 100.0f},        // FilHold
    {0.0f, 100.0f},        // FilDecay
    {0.0f, 100.0f},        // FilSustain
    {0.0f, 100.0f},        // FilRelease
    {-12000.0f, 12000.0f}, // FilDepth
};
static_assert(std::size(kRanges) == kTargetCount);

// A target's value kept within its opcode's range.
float InRange(Target t, float value) { return std::clamp(value, kRanges[Index(t)].lo, kRanges[Index(t)].hi); }

float VelocityCurve(const Region& r, uint32_t velocity) {
    // Points given by amp_velcurve_N, with 0 at velocity 0 and 1 at 127 unless set.
    int lo = 0;
    float loValue = r.velcurveSet[0] ? r.velcurve[0] : 0.0f;
    for (int v = 1; v <= 127; ++v) {
        if (!r.velcurveSet[static_cast<size_t>(v)] && v != 127)
            continue;
        const float value = r.velcurveSet[static_cast<size_t>(v)] ? r.velcurve[static_cast<size_t>(v)] : 1.0f;
        if (static_cast<int>(velocity) <= v) {
            const float t = v == lo ? 1.0f : static_cast<float>(static_cast<int>(velocity) - lo) / static_cast<float>(v - lo);
            return loValue + t * (value - loValue);
        }
        lo = v;
        loValue = value;
    }
    return loValue;
}

// Peaking band (bilinear transform of the analogue prototype; bandwidth in octaves).
void PeakingCoefficients(float freq, float bwOctaves, float gainDb, double rate, float& b0, float& b1, float& b2,
                         float& a1, float& a2) {
    const double w0 = 2.0 * std::numbers::pi * std::clamp<double>(freq, 10.0, 0.45 * rate) / rate;
    const double A = std::pow(10.0, gainDb / 40.0);
    const double sw = std::sin(w0);
    const double alpha = sw * std::sinh(std::numbers::ln2 / 2.0 * std::max(0.01f, bwOctaves) * w0 / sw);
    const double a0 = 1.0 + alpha / A;
    b0 = static_cast<float>((1.0 + alpha * A) / a0);
    b1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
    b2 = static_cast<float>((1.0 - alpha * A) / a0);
    a1 = b1;
    a2 = static_cast<float>((1.0 - alpha / A) / a0);
}

// Output gains ramping across a sub-block, and the two-pole filter's state
// (left s1, s2, right s1, s2) when the filter runs in the output loop.
struct MixState {
    float c[4], step[4], s[4];
};
using Mix = void (*)(const float*, const float*, const float*, float*, float*, uint32_t, const TwoPoleCoefficients&,
                     MixState&);

// Adds a region's frames to the voice's outputs through the gain matrix,
// optionally filtering each frame and applying a gain per frame; one
// instance per case keeps the loops free of branches.
template <bool Stereo, bool Filter, bool PerFrameGain>
void MixOut(const float* x0, const float* x1, const float* gain, float* left, float* right, uint32_t n,
            const TwoPoleCoefficients& coefficients, MixState& m) {
    const TwoPoleCoefficients f = coefficients;
    float c0 = m.c[0], c1 = m.c[1], c2 = m.c[2], c3 = m.c[3];
    const float d0 = m.step[0], d1 = m.step[1], d2 = m.step[2], d3 = m.step[3];
    float a1 = m.s[0], a2 = m.s[1], b1 = m.s[2], b2 = m.s[3];
    for (uint32_t i = 0; i < n; ++i) {
        float l = Filter ? f.Step(x0[i], a1, a2) : x0[i];
        if (PerFrameGain)
            l *= gain[i];
        if constexpr (Stereo) {
            float r = Filter ? f.Step(x1[i], b1, b2) : x1[i];
            if (PerFrameGain)
                r *= gain[i];
            left[i] += c0 * l + c1 * r;
            right[i] += c2 * l + c3 * r;
            c1 += d1, c3 += d3;
        } else {
            left[i] += c0 * l;
            right[i] += c2 * l;
        }
        c0 += d0, c2 += d2;
    }
    m.s[0] = a1, m.s[1] = a2, m.s[2] = b1, m.s[3] = b2;
}

}  // namespace

float SmoothingCoefficient(double sampleRate, uint32_t frames) {
    return static_cast<float>(1.0 - std::exp(-static_cast<double>(frames) / (kSmoothingSeconds * sampleRate)));
}

void RegionVoice::ReadControllers(const RenderContext& ctx, float sums[kContinuousTargets]) const {
    std::fill(sums, sums + kContinuousTargets, 0.0f);
    for (const Modulation& m : region_->mods) {
        const auto t = static_cast<size_t>(m.target);
        if (t < kContinuousTargets)
            sums[t] += m.depth * ctx.cc[m.cc].load(std::memory_order_relaxed);
    }
}

bool RegionVoice::Start(const Region& r, const StartInfo& info, const RenderContext& ctx, uint64_t age) {
    const Sample& s = *r.sample;
    const double rate = ctx.sampleRate;
    float at[kTargetCount] = {};  // start-time controller amounts
    for (const Modulation& m : r.mods)
        at[static_cast<size_t>(m.target)] += m.depth * ctx.cc[m.cc].load(std::memory_order_relaxed);

    lastFrame_ = static_cast<int64_t>(s.frames) - 1;
    if (r.end >= 0)
        lastFrame_ = std::min(r.end, lastFrame_);
    const double start = static_cast<double>(r.offset) +
                         std::floor(static_cast<double>(info.random3) * static_cast<double>(r.offsetRandom + 1)) +
                         std::round(InRange(Target::Offset, at[Index(Target::Offset)]));
    if (lastFrame_ < 0 || start > static_cast<double>(lastFrame_))
        return false;

    LoopMode mode = r.loopMode;
    if (mode == LoopMode::FromFile)
        mode = s.hasLoop ? LoopMode::Continuous : LoopMode::NoLoop;
    // A release sample plays out once, whatever its loop.
    if (r.trigger == Trigger::Release && (mode == LoopMode::Continuous || mode == LoopMode::Sustain))
        mode = LoopMode::NoLoop;
    loopStart_ = r.loopStart >= 0 ? r.loopStart : (s.hasLoop ? static_cast<int64_t>(s.loopStart) : 0);
    loopEnd_ = std::min(r.loopEnd >= 0 ? r.loopEnd : (s.hasLoop ? static_cast<int64_t>(s.loopEnd) : lastFrame_), lastFrame_);
    if ((mode == LoopMode::Continuous || mode == LoopMode::Sustain) && loopEnd_ <= loopStart_)
        mode = LoopMode::NoLoop;
    looping_ = mode == LoopMode::Continuous || mode == LoopMode::Sustain;
    loopSustain_ = mode == LoopMode::Sustain;
    oneShot_ = mode == LoopMode::OneShot;

    const float velocity = static_cast<float>(info.velocity) / 127.0f;
    baseCents_ = static_cast<float>(static_cast<int>(info.note) - r.keycenter) * r.keytrack +
                 static_cast<float>(r.transpose) * 100.0f + r.tune + r.pitchVeltrack * velocity +
                 r.pitchRandom * (2.0f * info.random2 - 1.0f);
    baseRatio_ = s.rate / rate;

    float velGain;
    if (r.hasVelcurve) {
        velGain = VelocityCurve(r, info.velocity);
    } else {
        const float track = r.ampVeltrack / 100.0f;
        const float v = track >= 0.0f ? velocity : 1.0f - velocity + 1.0f / 127.0f;
        velGain = 1.0f - std::abs(track) + std::abs(track) * v * v;
    }
    staticGain_ = velGain * (r.trigger == Trigger::Release ? DbToGain(-r.rtDecay * info.heldSeconds) : 1.0f);

    // Each stage's opcode moved by its start-time controllers.
    const auto stage = [&at](Target t, float base) { return InRange(t, base + at[Index(t)]); };
    const EnvelopeSettings& a = r.ampeg;
    amp_.Start(stage(Target::AmpDelay, a.delay), stage(Target::AmpStart, a.start) / 100.0f,
               stage(Target::AmpAttack, a.attack), stage(Target::AmpHold, a.hold), stage(Target::AmpDecay, a.decay),
               stage(Target::AmpSustain, a.sustain) / 100.0f, stage(Target::AmpRelease, a.release), rate);
    const EnvelopeSettings& f = r.fileg;
    filDepth_ = stage(Target::FilDepth, f.depth);
    hasFilEnv_ = r.hasFilter && filDepth_ != 0.0f;
    if (hasFilEnv_)
        fil_.Start(stage(Target::FilDelay, f.delay), stage(Target::FilStart, f.start) / 100.0f,
                   stage(Target::FilAttack, f.attack), stage(Target::FilHold, f.hold), stage(Target::FilDecay, f.decay),
                   stage(Target::FilSustain, f.sustain) / 100.0f, stage(Target::FilRelease, f.release), rate);
    cutoffBaseCents_ = static_cast<float>(static_cast<int>(info.note) - r.filKeycenter) * r.filKeytrack +
                       r.filVeltrack * velocity;
    lastCutoff_ = -1.0f;
    lastCutoffCents_ = std::numeric_limits<float>::quiet_NaN();
    lastPitchCents_ = std::numeric_limits<float>::quiet_NaN();
    gainFollows_ = r.modulates[Index(Target::Volume)] || r.modulates[Index(Target::Amplitude)] ||
                   r.modulates[Index(Target::Pan)] || r.modulates[Index(Target::Width)] ||
                   r.modulates[Index(Target::Position)];
    svf_ = Svf{};
    for (Biquad& b : eq_)
        b = Biquad{};
    lfoPhase_ = 0.0;
    lfoTime_ = 0.0;
    lfoGain_ = 1.0f;

    region_ = &r;
    sample_ = &s;
    ReadControllers(ctx, smoothed_);
    position_ = start;
    fadeLeft_ = 0;
    fading_ = false;
    released_ = false;
    active_ = true;
    age_ = age;
    float target[4];
    TargetGains(target);
    std::copy(target, target + 4, coef_);
    return true;
}

void RegionVoice::Release() {
    if (!active_ || fading_ || released_ || oneShot_)
        return;
    released_ = true;
    if (loopSustain_)
        looping_ = false;
    amp_.Release();
    if (hasFilEnv_)
        fil_.Release();
}

void RegionVoice::Fade(double sampleRate) {
    if (!active_ || fading_)
        return;
    fading_ = true;
    fadeLeft_ = static_cast<uint32_t>(std::max(1.0, std::floor(kFadeSeconds * sampleRate)));
    fadeStep_ = 1.0f / static_cast<float>(fadeLeft_);
}

float RegionVoice::Moved(Target t, float base) const { return InRange(t, base + smoothed_[Index(t)]); }

float RegionVoice::EqGain(size_t band) const { return Moved(Band(Target::Eq1Gain, band), region_->eq[band].gain); }

void RegionVoice::TargetGains(float out[4]) const {
    const Region& r = *region_;
    const float gain = staticGain_ * DbToGain(Moved(Target::Volume, r.volume)) *
                       Moved(Target::Amplitude, r.amplitude) * 0.01f;
    const float pan = Moved(Target::Pan, r.pan) * 0.01f;
    if (sample_->channels == 1) {
        // Equal power, unity at the centre.
        const float theta = (pan + 1.0f) * static_cast<float>(std::numbers::pi / 4.0);
        out[0] = gain * std::numbers::sqrt2_v<float> * std::cos(theta);
        out[2] = gain * std::numbers::sqrt2_v<float> * std::sin(theta);
        out[1] = out[3] = 0.0f;
        return;
    }
    // Stereo: width narrows (0) or swaps (-100) the channels, position and pan
    // move the image as a balance that never boosts a side.
    const float width = Moved(Target::Width, r.width) * 0.01f;
    const float balance = std::clamp(pan + Moved(Target::Position, r.position) * 0.01f, -1.0f, 1.0f);
    const float theta = (balance + 1.0f) * static_cast<float>(std::numbers::pi / 4.0);
    const float gl = gain * std::min(1.0f, std::numbers::sqrt2_v<float> * std::cos(theta));
    const float gr = gain * std::min(1.0f, std::numbers::sqrt2_v<float> * std::sin(theta));
    const float same = 0.5f * (1.0f + width), cross = 0.5f * (1.0f - width);
    out[0] = gl * same;
    out[1] = gl * cross;
    out[2] = gr * cross;
    out[3] = gr * same;
}

void RegionVoice::UpdateFilter(float cutoffHz, float resonanceDb, double rate) {
    if (cutoffHz == lastCutoff_ && resonanceDb == lastResonance_)
        return;
    lastCutoff_ = cutoffHz;
    lastResonance_ = resonanceDb;
    const double fc = std::clamp<double>(cutoffHz, 10.0, 0.45 * rate);
    g_ = static_cast<float>(std::tan(std::numbers::pi * fc / rate));
    // 0 dB of resonance: Q 0.7071, no peak.
    const float q = std::max(0.70710678f, DbToGain(resonanceDb) * 0.70710678f);
    k_ = 1.0f / q;
    const float g = g_, k = k_;
    const float a1 = 1.0f / (1.0f + g * (g + k)), a2 = g * a1, a3 = g * a2;
    TwoPoleCoefficients& f = twoPole_;
    f.c11 = 2.0f * a1 - 1.0f;
    f.c12 = -2.0f * a2;
    f.d1 = 2.0f * a2;
    f.c21 = 2.0f * a2;
    f.c22 = 1.0f - 2.0f * a3;
    f.d2 = 2.0f * a3;
    switch (region_->filType) {
    case FilterType::Highpass2:
        f.o1 = -k * a1 - a2, f.o2 = k * a2 - 1.0f + a3, f.o3 = 1.0f - k * a2 - a3;
        break;
    case FilterType::Bandpass2: f.o1 = a1, f.o2 = -a2, f.o3 = a2; break;
    case FilterType::Bandreject2: f.o1 = -k * a1, f.o2 = k * a2, f.o3 = 1.0f - k * a2; break;
    default: f.o1 = a2, f.o2 = 1.0f - a3, f.o3 = a3; break;
    }
}

template <int Channels>
uint32_t RegionVoice::Fetch(float* out0, float* out1, uint32_t n, RenderContext& ctx) {
    // Interleaved frames, the head resident, the tail streamed.
    const Sample& smp = *sample_;
    const auto available = static_cast<int64_t>(smp.available.load(std::memory_order_acquire));
    const auto headFrames = static_cast<int64_t>(smp.headFrames);
    double pos = position_;
    const double inc = increment_;
    uint32_t i = 0;
    while (i < n) {
        const int64_t bound = looping_ ? loopEnd_ : lastFrame_;
        // Positions below `limit` read frames idx and idx + 1 of one storage block.
        int64_t limit = std::min(bound, available - 1);
        const bool inHead = pos < static_cast<double>(headFrames);
        if (inHead)
            limit = std::min(limit, headFrames - 1);
        if (pos < static_cast<double>(limit)) {
            const float* d = inHead ? smp.head.get() : smp.tail.get();
            const int64_t first = inHead ? 0 : headFrames;
            const double room = std::floor((static_cast<double>(limit) - pos) / inc);
            const uint32_t count = static_cast<uint32_t>(std::clamp(room, 1.0, static_cast<double>(n - i)));
            for (uint32_t k = 0; k < count; ++k, ++i) {
                const auto idx = static_cast<int64_t>(pos);
                const float frac = static_cast<float>(pos - static_cast<double>(idx));
                const float* a = d + (idx - first) * Channels;
                out0[i] = a[0] + frac * (a[Channels] - a[0]);
                if constexpr (Channels == 2)
                    out1[i] = a[1] + frac * (a[3] - a[1]);
                pos += inc;
            }
            continue;
        }
        // At a boundary: the loop's or the sample's end, or frames not streamed yet.
        if (looping_ && pos >= static_cast<double>(loopEnd_ + 1)) {
            // In one step, however many loop lengths a high pitch ran past the end.
            const double first = static_cast<double>(loopStart_);
            pos = first + std::fmod(pos - first, static_cast<double>(loopEnd_ - loopStart_ + 1));
            continue;
        }
        if (!looping_ && pos >= static_cast<double>(lastFrame_ + 1))
            break;  // the sample has ended
        const auto idx = static_cast<int64_t>(pos);
        const int64_t next = idx < bound ? idx + 1 : (looping_ ? loopStart_ : -1);
        if (idx >= available || next >= available) {
            out0[i] = 0.0f;
            if constexpr (Channels == 2)
                out1[i] = 0.0f;
            ++ctx.lateFrames;
        } else {
            const float frac = static_cast<float>(pos - static_cast<double>(idx));
            const float* a = smp.Frame(static_cast<uint64_t>(idx));
            const float* b = next >= 0 ? smp.Frame(static_cast<uint64_t>(next)) : nullptr;
            out0[i] = a[0] + frac * ((b ? b[0] : 0.0f) - a[0]);
            if constexpr (Channels == 2)
                out1[i] = a[1] + frac * ((b ? b[1] : 0.0f) - a[1]);
        }
        pos += inc;
        ++i;
    }
    position_ = pos;
    return i;
}

bool RegionVoice::Render(float* left, float* right, uint32_t n, RenderContext& ctx) {
    if (!active_)
        return false;
    const Region& r = *region_;
    const double rate = ctx.sampleRate;

    // Controllers that follow the voice, smoothed.
    if (!r.mods.empty()) {
        float sums[kContinuousTargets];
        ReadControllers(ctx, sums);
        const float smooth = n == kSubBlock ? ctx.smoothing : SmoothingCoefficient(rate, n);
        for (size_t t = 0; t < kContinuousTargets; ++t)
            if (r.modulates[t])
                smoothed_[t] += smooth * (sums[t] - smoothed_[t]);
    }

    // The region's tune is part of its base pitch: the controllers move it
    // no further than tune's range allows.
    const Range& tune = kRanges[Index(Target::Pitch)];
    const float cents = baseCents_ + ctx.pitchCents +
                        std::clamp(smoothed_[Index(Target::Pitch)], tune.lo - r.tune, tune.hi - r.tune);
    if (cents != lastPitchCents_) {
        lastPitchCents_ = cents;
        increment_ = std::min(baseRatio_ * std::exp2(static_cast<double>(cents) / 1200.0), kMaxIncrement);
    }

    float* env = ctx.env;
    // In sustain the envelope is one level: it scales the output gains
    // instead of filling a buffer, unless a fade or the tremolo needs one.
    const bool steady = amp_.GetStage() == Envelope::Stage::Sustain;
    const float steadyLevel = amp_.Level();
    if (!steady)
        amp_.Fill(env, n);
    const bool stereo = sample_->channels == 2;
    const uint32_t got = stereo ? Fetch<2>(ctx.left, ctx.right, n, ctx) : Fetch<1>(ctx.left, ctx.right, n, ctx);
    const int channels = stereo ? 2 : 1;

    bool eqActive = false;
    for (size_t b = 0; b < 3; ++b)
        eqActive = eqActive || EqGain(b) != 0.0f;
    const bool onePole = r.filType == FilterType::Lowpass1 || r.filType == FilterType::Highpass1;
    // Without equaliser bands the two-pole filter runs inside the output loop,
    // where the mixing work fills the wait on the filter's recursion.
    const bool fuseFilter = r.hasFilter && !onePole && !eqActive;
    if (r.hasFilter && got > 0) {
        float envLevel = 0.0f;
        if (hasFilEnv_) {
            envLevel = fil_.Level();
            fil_.Fill(ctx.scratch, n);
        }
        const float cutoffCents = cutoffBaseCents_ + smoothed_[Index(Target::Cutoff)] + filDepth_ * envLevel;
        if (cutoffCents != lastCutoffCents_) {
            lastCutoffCents_ = cutoffCents;
            cutoffHz_ = InRange(Target::Cutoff, r.cutoff * std::exp2(cutoffCents / 1200.0f));
        }
        UpdateFilter(cutoffHz_, Moved(Target::Resonance, r.resonance), rate);
        for (int c = 0; c < channels && !fuseFilter; ++c) {
            float* x = c == 0 ? ctx.left : ctx.right;
            float s1 = svf_.ic1[c], s2 = svf_.ic2[c];
            if (onePole) {
                const float G = g_ / (1.0f + g_);
                const bool low = r.filType == FilterType::Lowpass1;
                for (uint32_t i = 0; i < got; ++i) {
                    const float v = (x[i] - s1) * G;
                    const float lp = v + s1;
                    s1 = lp + v;
                    x[i] = low ? lp : x[i] - lp;
                }
            } else {
                const TwoPoleCoefficients f = twoPole_;
                for (uint32_t i = 0; i < got; ++i)
                    x[i] = f.Step(x[i], s1, s2);
            }
            svf_.ic1[c] = s1;
            svf_.ic2[c] = s2;
        }
    }

    for (size_t b = 0; b < 3 && got > 0 && eqActive; ++b) {
        const float gain = EqGain(b);
        if (gain == 0.0f)
            continue;
        Biquad& q = eq_[b];
        const float freq = Moved(Band(Target::Eq1Freq, b), r.eq[b].freq);
        const float bw = Moved(Band(Target::Eq1Bw, b), r.eq[b].bw);
        if (freq != q.freq || bw != q.bw || gain != q.gain) {
            PeakingCoefficients(freq, bw, gain, rate, q.b0, q.b1, q.b2, q.a1, q.a2);
            q.freq = freq;
            q.bw = bw;
            q.gain = gain;
        }
        for (int c = 0; c < channels; ++c) {
            float* x = c == 0 ? ctx.left : ctx.right;
            float z1 = q.z1[c], z2 = q.z2[c];
            for (uint32_t i = 0; i < got; ++i) {
                const float in = x[i];
                const float y = q.b0 * in + z1;
                z1 = q.b1 * in - q.a1 * y + z2;
                z2 = q.b2 * in - q.a2 * y;
                x[i] = y;
            }
            q.z1[c] = z1;
            q.z2[c] = z2;
        }
    }

    // Tremolo: the gain at the end of the sub-block, reached by a ramp.
    const double dt = static_cast<double>(n) / rate;
    const float depth = Moved(Target::LfoDepth, r.lfoDepth);
    const float freq = Moved(Target::LfoFreq, r.lfoFreq);
    float lfoEnd = 1.0f;
    lfoTime_ += dt;
    if (depth != 0.0f && freq > 0.0f && lfoTime_ > r.lfoDelay) {
        lfoPhase_ += freq * dt;
        lfoPhase_ -= std::floor(lfoPhase_);
        const double sinceDelay = lfoTime_ - r.lfoDelay;
        const float fadeIn = r.lfoFade > 0.0f ? static_cast<float>(std::min(1.0, sinceDelay / r.lfoFade)) : 1.0f;
        lfoEnd = DbToGain(depth * fadeIn * static_cast<float>(std::sin(2.0 * std::numbers::pi * lfoPhase_)));
    }
    const float lfoStep = (lfoEnd - lfoGain_) / static_cast<float>(n);
    float lfo = lfoGain_;
    lfoGain_ = lfoEnd;

    // Envelope, tremolo and kill fade into one gain per frame.
    const bool perFrameGain = !steady || fading_ || lfoStep != 0.0f || lfo != 1.0f;
    if (steady && perFrameGain)
        std::fill(env, env + n, steadyLevel);
    if (fading_) {
        uint32_t left = fadeLeft_;
        for (uint32_t i = 0; i < got; ++i) {
            env[i] *= lfo * static_cast<float>(left) * fadeStep_;
            lfo += lfoStep;
            left -= left > 0;
        }
        fadeLeft_ = left;
    } else if (lfoStep != 0.0f || lfo != 1.0f) {
        for (uint32_t i = 0; i < got; ++i) {
            env[i] *= lfo;
            lfo += lfoStep;
        }
    }

    float target[4];
    if (gainFollows_)
        TargetGains(target);
    else
        std::copy(coef_, coef_ + 4, target);
    const float inv = 1.0f / static_cast<float>(n);
    MixState m;
    const float scale = perFrameGain ? 1.0f : steadyLevel;
    for (int k = 0; k < 4; ++k) {
        m.c[k] = coef_[k] * scale;
        m.step[k] = (target[k] - coef_[k]) * scale * inv;
    }
    m.s[0] = svf_.ic1[0], m.s[1] = svf_.ic2[0], m.s[2] = svf_.ic1[1], m.s[3] = svf_.ic2[1];
    const Mix mix = stereo ? (fuseFilter ? (perFrameGain ? &MixOut<true, true, true> : &MixOut<true, true, false>)
                                         : (perFrameGain ? &MixOut<true, false, true> : &MixOut<true, false, false>))
                           : (fuseFilter ? (perFrameGain ? &MixOut<false, true, true> : &MixOut<false, true, false>)
                                         : (perFrameGain ? &MixOut<false, false, true> : &MixOut<false, false, false>));
    mix(ctx.left, ctx.right, env, left, right, got, twoPole_, m);
    if (fuseFilter)
        svf_.ic1[0] = m.s[0], svf_.ic2[0] = m.s[1], svf_.ic1[1] = m.s[2], svf_.ic2[1] = m.s[3];
    std::copy(target, target + 4, coef_);

    if (got < n || amp_.IsDone() || (fading_ && fadeLeft_ == 0))
        active_ = false;
    return true;
}

}  // namespace Quillon::sfz
