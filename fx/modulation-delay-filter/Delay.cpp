/*
 * Runs a two-line audio delay, either as plain stereo or as ping-pong, whose repeats pass a
 * high-pass and a low-pass on their way round the loop. DoInit must come first, since it sizes the
 * lines and the control slices for the block size and rate. UpdateParameters then caches the tempo
 * and the modes, and Process turns parameters and modulation into scalars for the block or
 * per-sample slices before it picks one RunLoop variant. The lines, smoothers and filter histories
 * carry over between blocks, so the sound continues across block borders until DoReset or a
 * non-finite filter state empties the loop.
 */
#include "fx/modulation-delay-filter/Delay.h"

#include <algorithm>
#include <cmath>

#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/FilterMath.h"
#include "fx/modulation-delay-filter/LineCursor.h"

namespace Quillon::dsp {

namespace {

using filtermath::AllFinite;
using filtermath::ClampSignal;

constexpr float kTwoPi = 6.2831855f;
constexpr float kButterworthScale = 0.70710355f;  // sin(w0) / (2 Q) with Q = 1/sqrt(2)
constexpr float kLineSeconds = 4.0f;               // line length unless the time range reaches further
// At 0 Hz alpha would be 0 and a2 would be 1, which puts both poles on the unit circle, so the
// filter would no longer decay.
constexpr float kMinCutoff = 1.0f;
constexpr float kMaxCutoffShare = 0.49f;  // of the rate: below Nyquist, where sin(w0) turns negative
// Floor of every synced time, in seconds. It is also the result when the note table is empty or no
// note fits below the upper limit.
constexpr float kMinSyncedSeconds = 0.0001f;
constexpr float kTripletFactor = 0.6666667f;
constexpr float kDottedFactor = 1.5f;
// Seconds per whole note at one beat per minute, for straight, triplet and
// dotted notes (the fall-back search uses these rounded factors).
constexpr float kWholeNoteFactor[3] = {240.0f, 160.0f, 360.0f};

// One biquad's states for both channels, channel-wise in each field, so the
// two channels' sections run side by side.
struct PairState {
    // The fields have no initial values; RunLoop fills all of them from the members before the
    // first tick.
    float x1[2], x2[2], y1[2], y2[2];
};

// Direct form I: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, both channels.
template <class Coefficients>
inline void TickPair(const Coefficients& b, PairState& s, const float (&in)[2], float (&out)[2]) noexcept {
    // The older history is moved before the newer one is overwritten: swapping the two x lines, or
    // the two y lines, would put the same sample in both places.
    for (int ch = 0; ch < 2; ++ch) {
        const float y = b.b0 * in[ch] + b.b1 * s.x1[ch] + b.b2 * s.x2[ch] - b.a1 * s.y1[ch] - b.a2 * s.y2[ch];
        s.x2[ch] = s.x1[ch];
        s.x1[ch] = in[ch];
        s.y2[ch] = s.y1[ch];
        s.y1[ch] = y;
        out[ch] = y;
    }
}

// The dry and wet gains for a smoothed twice-"Wet" value w: both 1 at w = 1.
inline float DryGain(float w) noexcept { return std::min(std::max(2.0f - w, 0.0f), 1.0f); }
// For example, "Wet" 0.25 gives w = 0.5, so dry stays 1 and wet is 0.5; "Wet" 0.75 gives w = 1.5,
// so dry falls to 0.5 and wet stays 1.
inline float WetGain(float w) noexcept { return std::min(std::max(w, 0.0f), 1.0f); }

// Moves a once-per-block slew limiter (its step is per sample) by n samples
// and returns the new value.
float SlewBlock(SmootherSRL& s, uint32_t n) noexcept {
    // The filters are designed once per block, so only the value at the block's end is needed.
    // With a step of 2 and 64 frames the value moves by up to 128. The min or max stops it exactly
    // on the target, which lets the equality test below end the movement.
    const float target = s.GetTarget();
    const float current = s.GetCurrent();
    if (current == target)
        return current;
    const float move = s.GetStep() * float(n);
    const float next = target > current ? std::min(current + move, target) : std::max(current - move, target);
    s.Set(next, target);
    return next;
}

}  // namespace

Delay::Delay(const std::string& moduleName)
    : UnitModule(moduleName, kNumInputs, 2, DelayParameters()), syncedTable_(SyncedDelayTable) {}

void Delay::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    blockSize_ = blockSize;

    // The lines hold at least four seconds, or the top of the time range if that is longer.
    // Process clamps its target to this length.
    const float maxSeconds = params[kDelayTimeMs].hi * 0.001f;
    const float lineSeconds = maxSeconds < kLineSeconds ? kLineSeconds : maxSeconds;
    maxWidth_ = std::max(params[kStereoWidth].hi, 0.0f);
    const auto length = uint32_t(lineSeconds * sampleRate);
    // The right channel reads at (1 + width) times the left delay, so its line must be longer by
    // the largest width. With 4 s at 48 kHz and a top width of 0.5 that is 192000 samples left and
    // 288000 right. The 5 cells added to each lie beyond the longest delay the clamps allow.
    const auto rightLength = uint32_t(float(length) * (1.0f + maxWidth_));
    lineLength_ = float(length);
    lines_[0].Resize(length + 5);
    lines_[1].Resize(rightLength + 5);
    // The shortest delay in whole samples, at least 2 whatever the range says: a low end of 1 ms
    // at 48 kHz gives 48.
    minDelay_ = std::max(2.0f, std::trunc(0.001f * sampleRate * params[kDelayTimeMs].lo));

    for (SmootherLPF* s : {&timeSmoother_, &widthSmoother_}) {
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }
    for (SmootherInterpLPF* s : {&wetSmoother_, &pingPongSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(blockSize);
        s->UpdateCoefficients();
    }
    hpSmoother_.SetRange(params[kHPFreq].hi - params[kHPFreq].lo);
    lpSmoother_.SetRange(params[kLPFreq].hi - params[kLPFreq].lo);
    for (SmootherSRL* s : {&hpSmoother_, &lpSmoother_}) {
        s->SetRate(sampleRate);
        s->UpdateCoefficients();
    }

    // One buffer holds all control slices, each stride_ floats from the next. Process writes
    // numFrames values to a slice, so a block longer than the stride would run into the following
    // slice.
    stride_ = PaddedBlockSize(blockSize);
    work_.assign(size_t(kNumSlices) * stride_, 0.0f);
    work_.shrink_to_fit();

    // Gives both filters valid coefficients and a stored cutoff before the first block; from then
    // on Process redesigns them only when the slewed cutoff differs from the stored one.
    Design(highPass_, GetParameterValue(kHPFreq), true);
    Design(lowPass_, GetParameterValue(kLPFreq), false);
}

// Drops the histories of both filters on both channels but leaves the coefficients alone, so
// filtering can go on at once with the same cutoffs.
void Delay::ClearFilterStates() noexcept {
    for (uint32_t ch = 0; ch < 2; ++ch) {
        hpState_[ch] = BiquadState{};
        lpState_[ch] = BiquadState{};
    }
}

// The delay time is not snapped here but in UpdateParameters while resetPending is set, because
// the start value depends on the tempo, sync mode and note type read there.
void Delay::DoReset(bool /*hard*/) {
    for (auto& line : lines_)
        line.Clear();
    widthSmoother_.Reset(GetParameterValue(kStereoWidth));
    // The smoother runs on twice "Wet", the scale DryGain and WetGain expect, so each value given
    // to it has to be doubled.
    wetSmoother_.Reset(2.0f * GetParameterValue(kWet));
    lpSmoother_.Reset(GetParameterValue(kLPFreq));
    hpSmoother_.Reset(GetParameterValue(kHPFreq));
    ClearFilterStates();
}

// Butterworth sections from the cookbook forms: w0 = 2 pi f / rate,
// alpha = sin(w0) / sqrt(2); the high-pass with numerator (1 + c)/2 (1, -2, 1),
// the low-pass with (1 - c)/2 (1, 2, 1).
void Delay::Design(Biquad& b, float cutoff, bool highPass) const noexcept {
    // Keeps the requested cutoff, not the clamped one. Process compares it with the slewed value,
    // and a clamped copy would never match an out-of-range request and would force a redesign
    // every block.
    b.cutoff = cutoff;
    const float f = ClampSignal(cutoff, kMinCutoff, kMaxCutoffShare * rate_);
    const float w0 = kTwoPi * f / rate_;
    const float c = std::cos(w0);
    const float alpha = std::sin(w0) * kButterworthScale;
    const float norm = 1.0f + alpha;
    // Everything is divided by norm so that the leading feedback coefficient is 1, as TickPair
    // assumes. At a quarter of the rate c is 0 and alpha 0.7071, so the low-pass gets b1 = 0.586,
    // b0 = b2 = 0.293, a1 = 0 and a2 = 0.172, which gives a gain of 1 at DC.
    b.b1 = highPass ? -(1.0f + c) / norm : (1.0f - c) / norm;
    b.b0 = b.b2 = highPass ? -b.b1 * 0.5f : b.b1 * 0.5f;
    b.a1 = -2.0f * c / norm;
    b.a2 = (1.0f - alpha) / norm;
}

float Delay::SyncedSeconds(float index) const noexcept {
    // Must come before the index is computed: size() - 1 on an empty table would wrap to a huge
    // unsigned value.
    if (syncedTable_.empty())
        return kMinSyncedSeconds;
    const auto last = float(syncedTable_.size() - 1);
    // A modulated index can be fractional or out of range; it is cut to the entry below and held
    // inside the table, so 3.9 picks entry 3.
    const auto i = size_t(ClampSignal(std::trunc(index), 0.0f, last));
    // Entries are fractions of a whole note of four beats. An entry of 0.25 at 120 beats per
    // minute gives 0.25 x 240 / 120 = 0.5 s, dotted 0.75 s and triplet 0.333 s.
    float t = syncedTable_[i] * 240.0f / tempo_;
    if (syncedType_ == 2)
        t *= kDottedFactor;
    else if (syncedType_ == 1)
        t *= kTripletFactor;
    if (t > kMaxSyncedSeconds) {
        // The longest note of the same kind that still fits below the limit.
        const float k = kWholeNoteFactor[syncedType_];
        // Stays 0 if even the shortest entry is too long, and the final max then returns the
        // floor. The table need not be sorted, since each entry is tried.
        float fit = 0.0f;
        for (const float e : syncedTable_) {
            const float candidate = e * k / tempo_;
            if (candidate < kMaxSyncedSeconds)
                fit = std::max(fit, candidate);
        }
        t = fit;
    }
    return std::max(t, kMinSyncedSeconds);
}

bool Delay::UpdateParameters(const ProcessContext& context) {
    // A zero, negative or non-finite tempo is ignored and the last usable one stays in force,
    // because SyncedSeconds divides by it.
    if (context.tempo > 0.0f && std::isfinite(context.tempo))
        tempo_ = context.tempo;
    // Values from 0.5 up select ping-pong, values below it stereo.
    if (IsParameterChanged(kStereoMode))
        stereo_ = GetParameterValue(kStereoMode) < 0.5f;
    if (IsParameterChanged(kMidiSync))
        synced_ = GetParameterValue(kMidiSync) >= 0.5f;
    // The clamp matters because the type indexes kWholeNoteFactor: 0 is straight, 1 triplet, 2
    // dotted.
    if (IsParameterChanged(kRateSyncedType))
        syncedType_ = int32_t(ClampSignal(std::trunc(GetParameterValue(kRateSyncedType)), 0.0f, 2.0f));
    if (IsParameterChanged(kVibratoMaxAmount))
        vibratoScale_ = GetParameterValue(kVibratoMaxAmount);
    if (resetPending) {
        // Start on the unmodulated time; the first block glides from there to
        // the full target (fine offset, vibrato, modulation, limits).
        const float start = synced_ ? SyncedSeconds(GetParameterValue(kDelayTimeSynced)) * rate_
                                    : GetParameterValue(kDelayTimeMs) * rate_ * 0.001f;
        timeSmoother_.Reset(start);
    }
    return true;
}

bool Delay::Process(const ProcessContext& c) {
    const uint32_t n = c.numFrames;
    // Leaves before any smoother moves, so an empty block does not change the glides.
    if (n == 0 || !c.outputs || !c.outputs[0])
        return true;
    if (!c.inputs || c.numInputs == 0 || !c.inputs[0]) {
        // No audio to delay: silence, the loop left as it is.
        for (uint32_t ch = 0; ch < std::min(c.numOutputs, 2u); ++ch)
            if (c.outputs[ch])
                std::fill_n(c.outputs[ch], n, 0.0f);
        return true;
    }

    // Delay target in samples.
    float target;
    // The same input modulates the table index when synced and the milliseconds otherwise.
    if (synced_)
        target = SyncedSeconds(params[kDelayTimeSynced].GetModulatedValue(c, kTimeInput)) * rate_;
    else
        target = params[kDelayTimeMs].GetModulatedValue(c, kTimeInput) * rate_ * 0.001f;
    target += params[kDelayFineMs].GetModulatedValue(c, kFineInput) * rate_ * 0.001f;
    const bool vibrato = ModuleParam::IsModulationInput(c, kVibratoInput);
    // Vibrato takes the input's first sample for the whole block and leaves the glide to the time
    // smoother. With a scale of 5 ms at 48 kHz, an input of 0.5 adds 120 samples.
    if (vibrato)
        target += vibratoScale_ * rate_ * 0.001f * c.inputs[kVibratoInput][0];
    // Clamped only after all offsets are added, since fine time and vibrato can push a valid base
    // time below the minimum or past the end of the line.
    target = ClampSignal(target, minDelay_, lineLength_);
    timeSmoother_.SetTarget(target);

    // Time and width: per-sample trajectories while they move or are
    // modulated (interpolated reads); whole-sample reads at rest.
    const bool widthModulated = stereo_ && ModuleParam::IsModulationInput(c, kWidthInput);
    // Without the upper limit the right read could reach past the length DoInit gave the right
    // line. In ping-pong the same input drives the ping-pong width instead, further down.
    if (stereo_)
        widthSmoother_.SetTarget(ClampSignal(params[kStereoWidth].GetModulatedValue(c, kWidthInput), 0.0f, maxWidth_));
    const bool modulated = ModuleParam::IsModulationInput(c, kTimeInput) || vibrato || widthModulated;
    const auto moving = [&] { return !timeSmoother_.IsSettled() || (stereo_ && !widthSmoother_.IsSettled()); };
    bool interpolated = modulated || moving();
    if (interpolated) {
        timeSmoother_.ProcessBlock(Slice(kTimeSlice), n);
        if (stereo_)
            widthSmoother_.ProcessBlock(Slice(kWidthSlice), n);
        else
            std::fill_n(Slice(kWidthSlice), n, 0.0f);
        // Asked again because the smoothers may have settled during this block. If so, the loop
        // reads whole samples at the final delay and ignores the slices just filled.
        interpolated = modulated || moving();
    }
    LoopScalars s;
    const auto d = float(timeSmoother_.GetCurrent());
    const float w = stereo_ ? float(widthSmoother_.GetCurrent()) : 0.0f;
    // Both delays are cut to whole samples for the reads at rest: d = 101 and w = 0.5 give 101 on
    // the left and 151 on the right. In ping-pong w is 0, so both are equal.
    s.delay = int64_t(d);
    s.rightDelay = int64_t((w + 1.0f) * d);

    // Gains: per-sample while the wet or ping-pong smoother moves.
    wetSmoother_.SetTarget(2.0f * params[kWet].GetModulatedValue(c, kWetInput));
    if (!stereo_)
        pingPongSmoother_.SetTarget(params[kStereoWidthPP].GetModulatedValue(c, kWidthInput));
    const bool constantGains = wetSmoother_.IsSettled() && (stereo_ || pingPongSmoother_.IsSettled());
    if (constantGains) {
        // What a block of a settled smoother leaves: its ramp finished.
        wetSmoother_.Reset(float(wetSmoother_.GetTarget()));
        if (!stereo_)
            pingPongSmoother_.Reset(float(pingPongSmoother_.GetTarget()));
    } else {
        float* wet = Slice(kWetGain);
        float* dry = Slice(kDryGain);
        wetSmoother_.ProcessBlock(wet, n);
        for (uint32_t k = 0; k < n; ++k) {
            // The slice holds the raw smoothed value at first, so dry has to be taken from it
            // before wet is overwritten in place.
            dry[k] = DryGain(wet[k]);
            wet[k] = WetGain(wet[k]);
        }
        if (!stereo_)
            pingPongSmoother_.ProcessBlock(Slice(kPingPongSlice), n);
    }
    // RunLoop uses these three scalars only in its constant-gain variants; the others read the
    // slices.
    s.dry = DryGain(float(wetSmoother_.GetCurrent()));
    s.wet = WetGain(float(wetSmoother_.GetCurrent()));
    s.pingPong = float(pingPongSmoother_.GetCurrent());

    s.feedback = params[kFeedback].GetModulatedValue(c, kFeedbackInput);

    hpSmoother_.SetTarget(params[kHPFreq].GetModulatedValue(c, kHPFreqInput));
    lpSmoother_.SetTarget(params[kLPFreq].GetModulatedValue(c, kLPFreqInput));
    const float hp = SlewBlock(hpSmoother_, n);
    const float lp = SlewBlock(lpSmoother_, n);
    // An exact comparison is enough, as Design stores the very value it was given. At rest this
    // saves the sine and cosine in each block.
    if (hp != highPass_.cutoff)
        Design(highPass_, hp, true);
    if (lp != lowPass_.cutoff)
        Design(lowPass_, lp, false);

    // One loop per case, so the per-sample path has no mode branches.
    const bool right = c.numInputs > 1 && c.inputs[1];
    const auto run = [&]<bool Interpolated, bool PingPong>() {
        if (right)
            constantGains ? RunLoop<Interpolated, PingPong, true, true>(c, s)
                          : RunLoop<Interpolated, PingPong, true, false>(c, s);
        else
            constantGains ? RunLoop<Interpolated, PingPong, false, true>(c, s)
                          : RunLoop<Interpolated, PingPong, false, false>(c, s);
    };
    if (interpolated)
        stereo_ ? run.template operator()<true, false>() : run.template operator()<true, true>();
    else
        stereo_ ? run.template operator()<false, false>() : run.template operator()<false, true>();

    // A non-finite input poisons the loop; start it afresh rather than repeat it.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // A bad sample is noticed once it is read from the line into a filter, where the y history
        // would hold on to it. One bad channel clears both, because in ping-pong the lines feed
        // each other.
        const BiquadState& h = hpState_[ch];
        const BiquadState& l = lpState_[ch];
        if (!AllFinite(h.x1, h.x2, h.y1, h.y2, l.x1, l.x2, l.y1, l.y2)) {
            ClearFilterStates();
            for (auto& line : lines_)
                line.Clear();
            break;
        }
    }
    return true;
}

template <bool Interpolated, bool PingPong, bool HasRight, bool ConstantGains>
void Delay::RunLoop(const ProcessContext& c, const LoopScalars& s) noexcept {
    const float g = s.feedback;
    const uint32_t n = c.numFrames;
    const float* inL = c.inputs[0];
    const float* inR = HasRight ? c.inputs[1] : nullptr;
    float* outL = c.outputs[0];
    float* outR = c.numOutputs > 1 ? c.outputs[1] : nullptr;  // may be absent too
    const float* time = Slice(kTimeSlice);
    const float* width = Slice(kWidthSlice);
    const float* pp = Slice(kPingPongSlice);
    const float* wet = Slice(kWetGain);
    const float* dry = Slice(kDryGain);
    LineCursor left(lines_[0]), rightLine(lines_[1]);

    const Biquad h = highPass_;
    const Biquad l = lowPass_;
    PairState hs, ls;
    for (int ch = 0; ch < 2; ++ch) {
        hs.x1[ch] = hpState_[ch].x1, hs.x2[ch] = hpState_[ch].x2, hs.y1[ch] = hpState_[ch].y1, hs.y2[ch] = hpState_[ch].y2;
        ls.x1[ch] = lpState_[ch].x1, ls.x2[ch] = lpState_[ch].x2, ls.y1[ch] = lpState_[ch].y1, ls.y2[ch] = lpState_[ch].y2;
    }

    for (uint32_t k = 0; k < n; ++k) {
        // Both inputs of a frame are read before either output is written, so an output may use
        // the same buffer as an input.
        const float xL = inL[k];
        const float xR = HasRight ? inR[k] : 0.0f;
        float rL, rR = 0.0f;
        if constexpr (Interpolated) {
            const float d = time[k];
            // The whole part selects the sample and the rest is the interpolation fraction. A time
            // of 100.25 gives 100 and 0.25; with width 0.5 the right delay is 150.375, so 150 and
            // 0.375.
            const float di = std::trunc(d);
            rL = left.ReadInterpolated(int64_t(di), d - di);
            if constexpr (HasRight) {
                const float dR = (width[k] + 1.0f) * d;
                const float dRi = std::trunc(dR);
                rR = rightLine.ReadInterpolated(int64_t(dRi), dR - dRi);
            }
        } else {
            rL = left.Read(s.delay);
            if constexpr (HasRight)
                rR = rightLine.Read(s.rightDelay);
        }
        float h2[2], y2[2];
        // Both lines are read before anything is written in this frame, and the low-pass takes the
        // high-pass output. In ping-pong yR goes unused, since the right line is fed with yL,
        // which is already filtered.
        TickPair(h, hs, {rL, rR}, h2);
        TickPair(l, ls, h2, y2);
        const float yL = y2[0];
        const float yR = y2[1];
        float wL, wR;
        if constexpr (PingPong) {
            // The mono mix enters the left line, its filtered output enters the right line, and
            // the right output returns to the left scaled by g. An echo therefore alternates
            // sides, and feedback acts once per trip through both lines.
            rightLine.Write(yL);
            left.Write(0.5f * (xL + xR) + g * rR);
            const float mid = 0.5f * (yL + rR);
            const float p = ConstantGains ? s.pingPong : pp[k];
            // At p = 1 the sides stay apart, at p = 0 both get the middle signal. With yL = 1, rR
            // = 0 and p = 0.5, the left gets 0.75 and the right 0.25.
            wL = p * yL + (1.0f - p) * mid;
            wR = p * rR + (1.0f - p) * mid;
        } else {
            // The filtered signal is fed back, so each repeat passes both filters once more and
            // its band narrows with every pass.
            left.Write(xL + g * yL);
            rightLine.Write(xR + g * yR);
            wL = yL;
            wR = yR;
        }
        const float dryK = ConstantGains ? s.dry : dry[k];
        const float wetK = ConstantGains ? s.wet : wet[k];
        outL[k] = xL * dryK + wL * wetK;
        if (outR)
            outR[k] = xR * dryK + wR * wetK;
    }

    left.Finish(n);
    rightLine.Finish(n);
    // Without this copy the next block would start from old histories, and the non-finite check in
    // Process, which looks at these members, would miss what happened in the loop.
    for (int ch = 0; ch < 2; ++ch) {
        hpState_[ch] = {hs.x1[ch], hs.x2[ch], hs.y1[ch], hs.y2[ch]};
        lpState_[ch] = {ls.x1[ch], ls.x2[ch], ls.y1[ch], ls.y2[ch]};
    }
}

}  // namespace Quillon::dsp
