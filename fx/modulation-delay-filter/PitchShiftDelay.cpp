/*
 * A stereo delay with a pitch shifter and two filters inside its feedback loop, so each repeat is
 * shifted and filtered again. Input plus feedback enters the main line; its delayed output enters
 * a short second line, where two overlapping grains, or one fixed tap when no shift is wanted,
 * read it at a moving distance. DoInit sizes the lines and buffers. For each block
 * UpdateParameters must run before Process with the same frame count, because it fills the delay
 * and offset curves and designs the filters that RunLoop uses. RunLoop works on copies of the
 * channel state and writes them back at the end.
 */
#include "fx/modulation-delay-filter/PitchShiftDelay.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/FilterMath.h"
#include "fx/modulation-delay-filter/LineCursor.h"

namespace Quillon::dsp {

namespace {

using filtermath::AllFinite;
using filtermath::ClampSignal;

constexpr float kTwoPi = 6.2831855f;
constexpr float kPiF = 3.1415927f;
constexpr float kButterworthScale = 0.70710355f;  // sin(w0) / (2 Q), Q close to 1/sqrt(2)
constexpr float kMinCutoff = 1.0f;
constexpr float kMaxCutoffShare = 0.49f;  // of the rate: below Nyquist
constexpr float kLineSeconds = 4.02f;     // main line unless the time range reaches further
constexpr float kLineMargin = 0.02f;      // seconds beyond a longer time range
constexpr float kShifterSeconds = 2.0f;   // spray (0.5 s) + the widest window (0.37 s), with room
constexpr float kMinSyncedSeconds = 0.0001f;
constexpr float kMaxSyncedSeconds = 4.0f;
constexpr float kTripletFactor = 0.6666667f;
constexpr float kDottedFactor = 1.5f;
constexpr float kMaxDetuneCents = 100.0f;
constexpr float kUnitScale = 2.3283064e-10f;  // 2^-32: a 32-bit state to 0..1
constexpr float kBypassTap = 0.5001f;         // tap C, in windows
// Window argument of tap C at no crossfade: just inside the rising edge of
// the narrowest window, so the tap plays at full gain.
constexpr float kBypassArgument = 0.00020003319f;
constexpr float kTinyCrossfade = 1e-8f;

// Fast sine: a parabola through 0, pi/2 and pi, refined once (error about
// 0.1 %); theta in -pi..2 pi.
inline float FastSine(float theta) noexcept {
    // Folds the upper half of the range down to -pi..0, where the parabola below holds.
    if (theta > kPiF)
        theta -= kTwoPi;
    // At pi/6 the parabola gives 0.5556 and the refinement brings it to 0.5; at pi/2 both give 1.
    const float y = (1.2732395f - 0.40528473f * std::fabs(theta)) * theta;
    return y + 0.225f * (std::fabs(y) * y - y);
}

inline float Frac(float x) noexcept { return x - std::trunc(x); }

// 2^x for |x| below 126: 2^round(x) from the exponent bits times a degree-7
// series of 2^f for f in -0.5..0.5 (relative error below 1e-7).
inline float FastExp2(float x) noexcept {
    // The limits keep i + 127 within 1..253, a normal exponent. For x = 1.7, i is 2 and the series
    // covers 2^-0.3, so the result is 4 x 0.812 = 3.25.
    x = std::min(std::max(x, -126.0f), 126.0f);
    const auto i = int32_t(x + (x >= 0.0f ? 0.5f : -0.5f));
    const float f = (x - float(i)) * 0.6931472f;
    const float p =
        1.0f + f * (1.0f + f * (0.5f + f * (1.0f / 6.0f + f * (1.0f / 24.0f + f * (1.0f / 120.0f + f * (1.0f / 720.0f + f * (1.0f / 5040.0f)))))));
    return p * std::bit_cast<float>(uint32_t(i + 127) << 23);
}

// log2(x) for a positive normal x: the exponent bits plus 2 atanh(t) / ln 2
// with t = (m - 1) / (m + 1) for the mantissa m folded into 0.71..1.42
// (error below 1e-7).
inline float FastLog2(float x) noexcept {
    const auto bits = std::bit_cast<uint32_t>(x);
    int32_t e = int32_t((bits >> 23) & 0xff) - 127;
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);
    // Folding keeps t small, which is what makes four terms enough. For 12 = 1.5 x 2^3 the
    // mantissa becomes 0.75 and e becomes 4, giving 4 - 0.415 = 3.585.
    if (m > 1.4142135f) {
        m *= 0.5f;
        ++e;
    }
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (2.0f + t2 * (2.0f / 3.0f + t2 * (2.0f / 5.0f + t2 * (2.0f / 7.0f))));
    return float(e) + series * 1.4426950f;
}

// Edge shape E(u), u in 0..1 from silent to full.
inline float Edge(int32_t shape, float u) noexcept {
    // At u = 0.5 the shapes give 0.5, 0.707 and 0.5. Shapes 0 and 2 add up to 1 with their mirror
    // image across a crossfade, while the quarter sine keeps the sum of the squares at 1.
    switch (shape) {
    case 0: return 0.5f + 0.5f * FastSine(kTwoPi * Frac(u * 0.5f + 0.75f));  // raised cosine
    case 1: return FastSine(kTwoPi * Frac(u * 0.25f));                       // quarter sine
    default: return u;                                                       // linear
    }
}

// Limits without the library calls of fmin/fmax (finite values only).
inline float Clamp(float x, float lo, float hi) noexcept { return std::min(std::max(x, lo), hi); }

// Gain of a grain whose window argument is a, with edges of share x (a
// share of exactly 0 counts as 1e-8); invX = 1 / that share.
inline float WindowGain(int32_t shape, float a, float x, float invX) noexcept {
    if (a < x)
        return Edge(shape, a * invX);
    if (1.0f - a < x)
        return Edge(shape, (1.0f - a) * invX);
    return 1.0f;
}
// The share is inverted for WindowGain, and an exact 0 would make that infinite.
inline float EdgeShare(float xf) noexcept { return xf == 0.0f ? kTinyCrossfade : xf; }

// Linear read between the samples written i and i + 1 writes ago.
inline float ReadLinear(const LineCursor& line, float position) noexcept {
    const float i = std::trunc(position);
    const auto k = int64_t(i);
    const float v0 = line.Read(k);
    const float v1 = line.Read(k + 1);
    return v0 + (v1 - v0) * (position - i);
}

// Direct form I: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
template <class B, class S>
inline float Tick(const B& b, S& s, float x) noexcept {
    // The feedback terms are subtracted, so a1 and a2 must come from Design with their signs
    // unchanged, already divided by the leading coefficient.
    const float y = b.b0 * x + b.b1 * s.x1 + b.b2 * s.x2 - b.a1 * s.y1 - b.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// Moves a once-per-block slew limiter by n samples' worth of steps.
float SlewBlock(SmootherSRL& s, uint32_t n) noexcept {
    const float target = s.GetTarget();
    const float current = s.GetCurrent();
    if (current == target)
        return current;
    // With a step of 0.5 and 64 samples, a value of 100 heading for 200 reaches 132. Scaling by n
    // makes the speed independent of how the host divides its blocks.
    const float move = s.GetStep() * float(n);
    const float next = target > current ? std::min(current + move, target) : std::max(current - move, target);
    s.Set(next, target);
    return next;
}

}  // namespace

PitchShiftDelay::PitchShiftDelay(const std::string& name, uint32_t seed)
    : UnitModule(name, 2, 2, PitchShiftDelayParameters()), random_(MakeSeed(seed)), syncedTable_(SyncedDelayTable) {
    SetParameter(kStereo, 1.0f);
}

// Replaces the table and matches the parameter's steps to its length. Copying the vector can
// allocate memory. SyncedDelaySamples copes with an empty table.
void PitchShiftDelay::SetSyncedTable(const std::vector<float>& table) {
    syncedTable_ = table;
    SetParameterStepCount(kDelayTimeSynced, uint32_t(table.size()), 0.0f, 1.0f);
}

// Derives window length in seconds, grain cycles per second and crossfade share from a pitch in
// semitones. The read distance changes by length x rate samples per sample, which has to equal the
// pitch ratio minus 1. At +12 the length is about 0.120 s and the rate 8.33, so the distance
// shrinks by 1 per sample and the line is read at double speed.
PitchShiftDelay::Grain PitchShiftDelay::GrainFor(float pitch) noexcept {
    const float a = std::fabs(pitch);
    float length = 0.029985627f;
    if (a > 2.63155f)
        length = 0.0100279f * a - 0.0002163307f +
                 (0.02872614f - 0.008806685f * a) / (1.0f + FastExp2(8.770802f * FastLog2(0.34744045f * a)));
    const float ratio = FastExp2(pitch * 0.083333336f);
    const float m = (pitch >= 0.0f ? ratio - 1.0f : 1.0f - ratio) / length;
    Grain g;
    g.length = length;
    // A negative rate runs the phase backwards, so the read distance grows and the pitch falls.
    g.rate = pitch >= 0.0f ? m : -m;
    const float share = 0.498f * m;
    // The share is 0 at no shift and approaches half a window as the grains turn faster: about
    // 0.088 at 0.1 semitone, 0.497 at 1 semitone and the limit of 0.5 at an octave up.
    g.crossfade = std::min(std::max(share / (1.0f + share), 0.0f), 0.5f);
    return g;
}

void PitchShiftDelay::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    invRate_ = 1.0f / sampleRate;
    samplesPerMs_ = sampleRate * 0.001f;
    blockSize_ = blockSize;

    const float upper = params[kDelayTimeMs].hi;
    // A time range reaching 8000 ms gets a line of 8.02 s. The 5 extra samples below leave room
    // beyond maxDelay_ for the neighbours that interpolation reads.
    const float lineSeconds = upper < 4000.0f ? kLineSeconds : 0.001f * upper + kLineMargin;
    maxDelay_ = sampleRate * lineSeconds;
    minDelay_ = sampleRate * 0.001f * params[kDelayTimeMs].lo;
    const auto shifterLength = uint32_t(std::ceil(kShifterSeconds * sampleRate)) + 5;
    for (uint32_t c = 0; c < 2; ++c) {
        main_[c].Resize(uint32_t(sampleRate * lineSeconds) + 5);
        shifter_[c].Resize(shifterLength);
    }

    for (Channel& ch : ch_)
        for (SmootherLPF* s : {&ch.pitch, &ch.windowFast, &ch.windowSlow, &ch.crossfade}) {
            s->SetRate(sampleRate);
            s->UpdateCoefficients();
        }
    bypass_.SetRange(1.0f);
    detuneMix_.SetRampLength(blockSize);
    hpCutoff_.SetRange(params[kHPFreq].hi - params[kHPFreq].lo);
    lpCutoff_.SetRange(params[kLPFreq].hi - params[kLPFreq].lo);
    for (SmootherSRL* s : {&bypass_, &hpCutoff_, &lpCutoff_}) {
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }
    detuneMix_.SetRate(sampleRate);
    detuneMix_.UpdateCoefficients();
    // Per-sample share of a one-pole that has covered all but e^-5, about 0.7 %, of a change after
    // half a second.
    glide_ = 1.0 - std::exp(-5.0 / (0.5 * double(sampleRate)));

    stride_ = PaddedBlockSize(blockSize);
    // Two curves share this buffer: delay times from the start and channel offsets from stride_.
    work_.assign(size_t(2) * stride_, 0.0f);
    work_.shrink_to_fit();
}

// Empties the lines and parks the grains. Filter states, smoothers and delay glides are set by
// ApplyReset in the next UpdateParameters.
void PitchShiftDelay::DoReset(bool /*hard*/) {
    for (uint32_t c = 0; c < 2; ++c) {
        main_[c].Clear();
        shifter_[c].Clear();
        ch_[c].sprayA = ch_[c].sprayB = 0.0f;
        ch_[c].phase = kParkedPhase;
        ch_[c].previousRampA = kParkedPreviousRamp;
    }
}

// Puts the active channels' grains back to their starting phase, so the next shift starts from the
// same point. This jumps the read positions, so the grains must be silent when it is called.
void PitchShiftDelay::Park() noexcept {
    for (uint32_t c = 0; c < channels_; ++c) {
        ch_[c].phase = kParkedPhase;
        ch_[c].previousRampA = kParkedPreviousRamp;
    }
}

float PitchShiftDelay::SyncedDelaySamples() noexcept {
    if (syncedTable_.empty())
        return kMinSyncedSeconds * rate_;
    const auto last = float(syncedTable_.size() - 1);
    const auto index = size_t(ClampSignal(std::trunc(params[kDelayTimeSynced].GetValue()), 0.0f, last));
    // 240 / tempo is four beats in seconds, so an entry of 0.25 at 120 beats per minute gives 0.5
    // s, dotted 0.75 s and triplet 0.333 s. The dotted factor comes after this limit and can pass
    // 4 s; DelayTargetSamples then holds the result within the line.
    float t = ClampSignal(syncedTable_[index] * 240.0f / tempo_, kMinSyncedSeconds, kMaxSyncedSeconds);
    if (rateType_ == 2)
        t *= kDottedFactor;
    else if (rateType_ == 1)
        t *= kTripletFactor;
    return t * rate_;
}

float PitchShiftDelay::DelayTargetSamples() noexcept {
    const float d = synced_ ? SyncedDelaySamples() : samplesPerMs_ * params[kDelayTimeMs].GetValue();
    return ClampSignal(d, minDelay_, maxDelay_);
}

// Puts the grain smoothers on their targets and fills the cache with them, so the steady test in
// Process can pass on the first block. That test compares for exact equality, so the length must
// be computed by the same float expression in each place.
void PitchShiftDelay::ResetGrainParameters(uint32_t channel, float pitch) {
    Channel& ch = ch_[channel];
    const Grain g = GrainFor(pitch);
    ch.windowFast.Reset(g.length * rate_);
    ch.windowSlow.Reset(g.length * rate_);
    ch.crossfade.Reset(g.crossfade);
    ch.rate = g.rate;
    ch.cachedPitch = pitch;
    ch.cached = g;
    ch.cacheValid = true;
}

// Runs inside UpdateParameters while a reset is pending. The tempo, note type and sync flag come
// first because DelayTargetSamples reads them. An invalid tempo leaves the stored one in place.
void PitchShiftDelay::ApplyReset(float tempo) {
    if (tempo > 0.0f && std::isfinite(tempo))
        tempo_ = tempo;
    rateType_ = int32_t(ClampSignal(std::trunc(Plain(kRateSyncedType)), 0.0f, 2.0f));
    synced_ = Plain(kMidiSync) >= 0.5f;

    delayCurrent_ = delayTarget_ = DelayTargetSamples();
    offsetCurrent_ = offsetTarget_ = 0.5 * double(samplesPerMs_) * double(Plain(kDelayOffset));

    for (Channel& ch : ch_)
        ch.hp = ch.lp = BiquadState{};

    const float cents = ClampSignal(Plain(kDetune), -kMaxDetuneCents, kMaxDetuneCents);
    // Half a semitone is kept free at both ends, since detune moves a channel by up to that much:
    // 100 cents x 0.005 = 0.5 semitone down on the left and up on the right, one semitone apart.
    const float p = ClampSignal(Plain(kPitchShift), -kMaxPitch + 0.5f, kMaxPitch - 0.5f);
    const float d = 0.005f * cents;
    // The right channel's own grains are fully mixed in from 2 cents of detune; 1 cent gives half.
    detuneMix_.Reset(ClampSignal(0.5f * std::fabs(cents), 0.0f, 1.0f));
    ch_[0].pitch.Reset(p - d);
    ch_[1].pitch.Reset(p + d);
    ResetGrainParameters(0, p - d);
    ResetGrainParameters(1, p + d);
    bypass_.Reset(p == 0.0f ? 1.0f : 0.0f);
}

void PitchShiftDelay::Design(Biquad& b, float cutoff, bool highPass) const noexcept {
    const float f = ClampSignal(cutoff, kMinCutoff, kMaxCutoffShare * rate_);
    const float w = kTwoPi * f * invRate_;
    const float s = std::sin(w);
    const float k = std::cos(w);
    // The leading coefficient is divided out here, so the per-sample filter needs no division.
    const float n = 1.0f / (1.0f + kButterworthScale * s);
    if (highPass) {
        b.b1 = -(1.0f + k) * n;
        b.b0 = b.b2 = -0.5f * b.b1;
    } else {
        b.b1 = (1.0f - k) * n;
        b.b0 = b.b2 = 0.5f * b.b1;
    }
    b.a1 = -2.0f * k * n;
    b.a2 = (1.0f - kButterworthScale * s) * n;
}

void PitchShiftDelay::FillGlide(float* out, uint32_t n, double& current, double target, double snap) const noexcept {
    if (current == target) {
        std::fill_n(out, n, float(target));
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        const double step = (target - current) * glide_;
        // At 48 kHz a jump of 48000 samples starts with steps of about 10. Without the snap the
        // glide would only creep towards its target, and Process tests for exact equality before
        // it reads whole samples.
        current = std::fabs(step) < snap ? target : current + step;
        out[k] = float(current);
    }
}

bool PitchShiftDelay::UpdateParameters(const ProcessContext& context) {
    if (resetPending)
        ApplyReset(context.tempo);
    if (IsParameterChanged(kStereo))
        channels_ = Plain(kStereo) > 0.5f ? 2 : 1;
    if (IsParameterChanged(kWindow))
        window_ = int32_t(ClampSignal(std::trunc(Plain(kWindow)), 0.0f, 2.0f));
    if (IsParameterChanged(kMidiSync))
        synced_ = Plain(kMidiSync) >= 0.5f;
    if (IsParameterChanged(kRateSyncedType))
        rateType_ = int32_t(ClampSignal(std::trunc(Plain(kRateSyncedType)), 0.0f, 2.0f));

    const float cents = ClampSignal(Plain(kDetune), -kMaxDetuneCents, kMaxDetuneCents);
    const float p = ClampSignal(Plain(kPitchShift), -kMaxPitch + 0.5f, kMaxPitch - 0.5f);
    const float d = 0.005f * cents;
    ch_[0].pitch.SetTarget(p - d);
    ch_[1].pitch.SetTarget(p + d);

    // The fixed tap replaces the grains only with no shift, no detune and no connected pitch
    // modulation. Parking waits until the bypass has fully arrived, when the grains no longer
    // sound.
    const bool rest = p == 0.0f && Plain(kModPitchShiftConnected) <= 0.5f && d == 0.0f;
    bypass_.SetTarget(rest ? 1.0f : 0.0f);
    if (rest && bypass_.GetCurrent() == 1.0f)
        Park();

    detuneMix_.SetTarget(ClampSignal(0.5f * std::fabs(cents), 0.0f, 1.0f));

    spray_ = samplesPerMs_ * ClampSignal(Plain(kSpray), 0.0f, params[kSpray].hi);
    const uint32_t n = std::min(context.numFrames, blockSize_);
    delayTarget_ = DelayTargetSamples();
    // The limit scales with the delay and so stays above the rounding of a double at long times;
    // the fixed floor serves a target near 0.
    snap_ = std::max(std::fabs(delayTarget_) * 1e-12, 1e-15);
    FillGlide(work_.data(), n, delayCurrent_, delayTarget_, snap_);
    // Each channel moves by half the offset, in opposite directions: 10 ms at 48 kHz is 240
    // samples each way.
    offsetTarget_ = 0.5 * double(samplesPerMs_) * double(Plain(kDelayOffset));
    FillGlide(work_.data() + stride_, n, offsetCurrent_, offsetTarget_, 1e-20);

    hpCutoff_.SetTarget(Plain(kHPFreq));
    lpCutoff_.SetTarget(Plain(kLPFreq));
    float hp, lp;
    if (resetPending) {
        hpCutoff_.Reset(Plain(kHPFreq));
        lpCutoff_.Reset(Plain(kLPFreq));
        hp = hpCutoff_.GetCurrent();
        lp = lpCutoff_.GetCurrent();
    } else {
        hp = SlewBlock(hpCutoff_, n);
        lp = SlewBlock(lpCutoff_, n);
    }
    // A reset forces a new design even at an unchanged cutoff, because the coefficients also
    // depend on the sample rate.
    if (resetPending || hp != hpDesigned_) {
        Design(highPass_, hp, true);
        hpDesigned_ = hp;
    }
    if (resetPending || lp != lpDesigned_) {
        Design(lowPass_, lp, false);
        lpDesigned_ = lp;
    }

    feedback_ = ClampSignal(Plain(kFeedback), 0.0f, 1.0f);
    return true;
}

bool PitchShiftDelay::Process(const ProcessContext& c) {
    // SyncedDelaySamples picks this tempo up in the next UpdateParameters, as the curves for this
    // block are already filled.
    if (c.tempo > 0.0f && std::isfinite(c.tempo))
        tempo_ = c.tempo;
    const uint32_t n = std::min(c.numFrames, blockSize_);
    if (n == 0 || !c.outputs || c.numOutputs < 1 || !c.outputs[0])
        return true;
    const bool stereo = channels_ == 2 && c.numOutputs > 1 && c.outputs[1];
    // A connected modulation counts as moving even when its value rests, which keeps the main
    // lines interpolated.
    const bool interpolated = Plain(kModDelayConnected) > 0.5f || Plain(kModOffsetConnected) > 0.5f ||
                              delayCurrent_ != delayTarget_ || offsetCurrent_ != offsetTarget_;
    // At rest every smoother already sits on its target, so ticking them
    // changes nothing: the steady loop takes their values as constants.
    bool steady = bypass_.IsSettled() && detuneMix_.IsSettled();
    for (uint32_t ch = 0; ch < (stereo ? 2u : 1u); ++ch) {
        const Channel& s = ch_[ch];
        steady = steady && s.pitch.IsSettled() && s.cacheValid && float(s.pitch.GetCurrent()) == s.cachedPitch &&
                 s.windowFast.IsSettled() && s.windowSlow.IsSettled() && s.crossfade.IsSettled() &&
                 s.windowFast.GetTarget() == double(s.cached.length * rate_) &&
                 s.crossfade.GetTarget() == double(s.cached.crossfade);
    }
    if (stereo)
        steady ? RunLoop<true, true>(c, !interpolated) : RunLoop<true, false>(c, !interpolated);
    else
        steady ? RunLoop<false, true>(c, !interpolated) : RunLoop<false, false>(c, !interpolated);

    // A non-finite input poisons the loop; start it afresh rather than repeat it.
    for (const Channel& ch : ch_) {
        // Audio from both lines passes through these filters before it is heard or fed back, so a
        // bad sample shows up in their states. Both channels are cleared together, hence the early
        // exit.
        if (!AllFinite(ch.hp.x1, ch.hp.x2, ch.hp.y1, ch.hp.y2, ch.lp.x1, ch.lp.x2, ch.lp.y1, ch.lp.y2)) {
            for (Channel& reset : ch_)
                reset.hp = reset.lp = BiquadState{};
            for (uint32_t k = 0; k < 2; ++k) {
                main_[k].Clear();
                shifter_[k].Clear();
            }
            break;
        }
    }
    return true;
}

// Compares what drives the grains and leaves out the filter states, which follow the audio and may
// differ between the channels.
bool PitchShiftDelay::SameGrains(const Channel& a, const Channel& b) noexcept {
    const auto same = [](const GrainSmoother& x, const GrainSmoother& y) {
        return x.GetCurrent() == y.GetCurrent() && x.GetTarget() == y.GetTarget() && x.GetEpsilon() == y.GetEpsilon();
    };
    return same(a.pitch, b.pitch) && same(a.windowFast, b.windowFast) && same(a.windowSlow, b.windowSlow) &&
           same(a.crossfade, b.crossfade) && a.phase == b.phase && a.rate == b.rate &&
           a.previousRampA == b.previousRampA && a.sprayA == b.sprayA && a.sprayB == b.sprayB &&
           a.cacheValid == b.cacheValid && a.cachedPitch == b.cachedPitch;
}

// With Steady set, the smoothers are not advanced and their resting values serve the whole block.
// Within a frame the order matters: both lines are read first, then the filters run, and the new
// samples are written last.
template <bool Stereo, bool Steady>
void PitchShiftDelay::RunLoop(const ProcessContext& c, bool wholeSampleReads) noexcept {
    constexpr uint32_t kChannels = Stereo ? 2 : 1;
    const uint32_t n = std::min(c.numFrames, blockSize_);
    const float* in[2] = {c.numInputs > 0 ? c.inputs[0] : nullptr, nullptr};
    if constexpr (Stereo)
        in[1] = c.numInputs > 1 ? c.inputs[1] : nullptr;
    float* out[2] = {c.outputs[0], Stereo ? c.outputs[1] : nullptr};
    const float* delay = work_.data();
    const float* offset = work_.data() + stride_;

    // Local copies, so the per-sample path keeps its state out of memory the
    // outputs could alias; written back after the loop.
    Channel ch[2] = {ch_[0], ch_[1]};
    SmootherInterpLPF mixSmoother = detuneMix_;
    SmootherSRL bypass = bypass_;
    LineCursor mainLine[2] = {LineCursor(main_[0]), LineCursor(main_[1])};
    LineCursor shifter[2] = {LineCursor(shifter_[0]), LineCursor(shifter_[1])};
    const Biquad hpB = highPass_;
    const Biquad lpB = lowPass_;
    const float minDelay = minDelay_;
    const float maxDelay = maxDelay_;
    const int32_t shape = window_;
    const float sprayMax = spray_;
    const float fb = feedback_;
    const float invRate = invRate_;
    const float rate = rate_;
    uint32_t random = random_;

    // Constants of the steady loop (the smoothers' resting values).
    float pitch[2] = {float(ch[0].pitch.GetCurrent()), float(ch[1].pitch.GetCurrent())};
    float w[2] = {float(ch[0].windowFast.GetCurrent()), float(ch[1].windowFast.GetCurrent())};
    float v[2] = {float(ch[0].windowSlow.GetCurrent()), float(ch[1].windowSlow.GetCurrent())};
    float xf[2] = {float(ch[0].crossfade.GetCurrent()), float(ch[1].crossfade.GetCurrent())};
    float mix = float(mixSmoother.GetCurrent());
    float beta = bypass.GetCurrent();
    float step[2] = {ch[0].rate * invRate, ch[1].rate * invRate};
    // The slow window is part of the main read position, so whole-sample reads must wait until it
    // has settled too.
    bool whole = wholeSampleReads && ch[0].windowSlow.IsSettled() && ch[1].windowSlow.IsSettled();
    // Without detune the right channel's grains often move exactly as the
    // left's (same state, same pitch, same draws): they are then worked out
    // once and copied after the block, and the right channel only reads.
    const bool twin = Stereo && mixSmoother.IsSettled() && mix == 0.0f && SameGrains(ch[0], ch[1]);
    const uint32_t grainChannels = twin ? 1u : kChannels;
    float edge[2] = {EdgeShare(xf[0]), EdgeShare(xf[1])};
    float invEdge[2] = {1.0f / edge[0], 1.0f / edge[1]};

    for (uint32_t k = 0; k < n; ++k) {
        float sA[2], sB[2], rampA[2], rampB[2];
        for (uint32_t i = 0; i < grainChannels; ++i) {
            Channel& s = ch[i];
            if constexpr (!Steady) {
                const float p = s.pitch.Step();
                pitch[i] = p;
                // GrainFor is costly, so it runs only when the pitch has moved. Channel 0 is
                // handled first, so its cached grain is current when channel 1 borrows it.
                if (p != s.cachedPitch || !s.cacheValid) {
                    // Without detune the right channel's pitch is the left's.
                    s.cached = i == 1 && p == ch[0].cachedPitch ? ch[0].cached : GrainFor(p);
                    s.cachedPitch = p;
                    s.cacheValid = true;
                    const float length = s.cached.length * rate;
                    s.windowFast.Aim(length);
                    s.windowSlow.Aim(length);
                    s.crossfade.Aim(s.cached.crossfade);
                    s.rate = s.cached.rate;
                    step[i] = s.rate * invRate;
                }
                w[i] = s.windowFast.Step();
                v[i] = s.windowSlow.Step();
            }
            // The phase keeps the sign of the rate, and adding 1 or 1.5 lets trunc act as floor.
            // At phase 0.25 ramp A is 0.75 and ramp B 0.25, half a cycle apart.
            s.phase = Frac(s.phase + step[i]);
            const float a1 = s.phase + 1.0f;
            const float b1 = s.phase + 1.5f;
            sA[i] = 2.0f * (std::trunc(a1) - a1) + 1.0f;
            sB[i] = 2.0f * (std::trunc(b1) - b1) + 1.0f;
            rampA[i] = Clamp(0.5f * sA[i] + 0.5f, 0.0f, 1.0f);
            rampB[i] = Clamp(0.5f * sB[i] + 0.5f, 0.0f, 1.0f);
        }
        if constexpr (!Steady) {
            // The main line loop below reads v for both channels, though a twin's own smoothers
            // are not stepped.
            if (twin)
                v[1] = v[0];
            whole = wholeSampleReads && ch[0].windowSlow.IsSettled() && (twin || ch[1].windowSlow.IsSettled());
        }

        // Main lines: the set time less half the slow window, offset apart.
        float x[2];
        for (uint32_t i = 0; i < kChannels; ++i) {
            const float shiftHalf = i == 0 ? -offset[k] : offset[k];
            // The grains add half a window of delay on average, so that much is taken off here and
            // the echo keeps its set time. At 48 kHz and no shift the window is about 1439
            // samples, so 720 come off.
            const float d = Clamp(delay[k] - 0.5f * v[i] + shiftHalf, minDelay, maxDelay);
            const float di = std::trunc(d);
            x[i] = whole ? mainLine[i].Read(int64_t(di)) : mainLine[i].ReadInterpolated(int64_t(di), d - di);
        }

        // Both numbers are drawn each frame whether or not a grain restarts. The sequence thus
        // depends on the frame count alone, and the two channels share the draws.
        const uint32_t u1 = NextXorShift32(random);
        const uint32_t u2 = NextXorShift32(random);

        if constexpr (!Steady) {
            mix = mixSmoother.Tick();
            beta = bypass.Tick();
        }

        // Grain restarts draw new spray; gains and read positions of the
        // grains and the tap where they are heard.
        float gA[2] = {}, gB[2] = {}, gC[2] = {}, pA[2] = {}, pB[2] = {}, pC[2] = {};
        for (uint32_t i = 0; i < grainChannels; ++i) {
            Channel& s = ch[i];
            if constexpr (!Steady)
                xf[i] = s.crossfade.Step();
            const float p = pitch[i];
            const float previous = s.previousRampA;
            const bool up = p >= 0.0f;
            // Upward shifts let ramp A fall from 1 to 0, so a rise means a restart; downward
            // shifts mirror this. Ramp B runs half a cycle away and restarts where ramp A crosses
            // 0.5.
            const bool wrapA = up ? rampA[i] > previous : rampA[i] < previous;
            const bool wrapB = up ? (rampA[i] <= 0.5f && previous > 0.5f) : (rampA[i] >= 0.5f && previous < 0.5f);
            if (wrapA || wrapB) {
                // Spray fades out with the shift: half strength at 0.01 semitone, 99 % at 1
                // semitone and none at 0. It changes only at a restart, where the window closes
                // the grain and hides the jump.
                const float sprayScale = std::fabs(p) / (std::fabs(p) + 0.01f) * sprayMax;
                if (wrapA)
                    s.sprayA = sprayScale * (float(u1) * kUnitScale);
                if (wrapB)
                    s.sprayB = sprayScale * (float(u2) * kUnitScale);
            }
            // Must come before the skip below, or a muted right channel would compare against an
            // old ramp when detune brings it in.
            s.previousRampA = rampA[i];
            // The right channel's own grains only sound once detune mixes
            // them in; the left's always do.
            if (i == 1 && mix == 0.0f)
                continue;
            const float keep = 1.0f - xf[i];
            if constexpr (!Steady) {
                edge[i] = EdgeShare(xf[i]);
                invEdge[i] = 1.0f / edge[i];
            }
            if (beta != 1.0f) {
                // With a crossfade of 0.2 and sA = -0.125 the argument is 0.1, halfway down the
                // edge. Grain B then has sB = 0.875 and argument 0.9, halfway up its own, so
                // linear gains add to 1.
                gA[i] = WindowGain(shape, Clamp(sA[i] * keep + xf[i], 0.0f, 1.0f), edge[i], invEdge[i]);
                gB[i] = WindowGain(shape, Clamp(sB[i] * keep + xf[i], 0.0f, 1.0f), edge[i], invEdge[i]);
                // The leading 1 is the newest sample in the line, because this frame's sample is
                // written after the reads. The ramp sweeps the rest of the window.
                pA[i] = 1.0f + s.sprayA + w[i] * rampA[i];
                pB[i] = 1.0f + s.sprayB + w[i] * rampB[i];
            }
            if (beta != 0.0f) {
                gC[i] = WindowGain(shape, Clamp(kBypassArgument * keep + xf[i], 0.0f, 1.0f), edge[i], invEdge[i]);
                // The tap sits near the middle of the window, matching the half window taken off
                // the main delay, so the echo time holds in bypass.
                pC[i] = 1.0f + kBypassTap * w[i];
            }
        }

        // Grains, and the bypass tap while it sounds.
        float y[2];
        {
            float grains = 0.0f, tap = 0.0f;
            if (beta != 1.0f)
                grains = gA[0] * ReadLinear(shifter[0], pA[0]) + gB[0] * ReadLinear(shifter[0], pB[0]);
            if (beta != 0.0f)
                tap = gC[0] * ReadLinear(shifter[0], pC[0]);
            y[0] = beta * tap + (1.0f - beta) * grains;
        }
        if constexpr (Stereo) {
            // The right channel takes the left's grain timing until detune
            // brings in its own.
            float grains = 0.0f, tap = 0.0f;
            if (mix != 1.0f) {
                if (beta != 1.0f)
                    grains += (1.0f - mix) * (gA[0] * ReadLinear(shifter[1], pA[0]) + gB[0] * ReadLinear(shifter[1], pB[0]));
                if (beta != 0.0f)
                    tap += (1.0f - mix) * gC[0] * ReadLinear(shifter[1], pC[0]);
            }
            if (mix != 0.0f) {
                if (beta != 1.0f)
                    grains += mix * (gA[1] * ReadLinear(shifter[1], pA[1]) + gB[1] * ReadLinear(shifter[1], pB[1]));
                if (beta != 0.0f)
                    tap += mix * gC[1] * ReadLinear(shifter[1], pC[1]);
            }
            y[1] = (1.0f - beta) * grains + beta * tap;
        }

        for (uint32_t i = 0; i < kChannels; ++i) {
            shifter[i].Write(x[i]);
            Channel& s = ch[i];
            // The filtered signal is both the output and the feedback, so the filters cut further
            // on each repeat.
            const float z = Tick(lpB, s.lp, Tick(hpB, s.hp, y[i]));
            const float input = in[i] ? in[i][k] : 0.0f;
            mainLine[i].Write(input + fb * z);
            out[i][k] = z;
        }
    }

    random_ = random;
    // The right channel's grain state was not advanced in a twin block, so it takes over the
    // left's. Its filters did run on its own audio and are kept.
    if (twin) {
        const BiquadState hp = ch[1].hp, lp = ch[1].lp;
        ch[1] = ch[0];
        ch[1].hp = hp;
        ch[1].lp = lp;
    }
    ch_[0] = ch[0];
    ch_[1] = ch[1];
    detuneMix_ = mixSmoother;
    bypass_ = bypass;
    for (uint32_t i = 0; i < kChannels; ++i) {
        // The cursors are copies, so the lines learn of the n samples written here; in mono the
        // right lines were not written and stay as they are.
        mainLine[i].Finish(n);
        shifter[i].Finish(n);
    }
}

}  // namespace Quillon::dsp
