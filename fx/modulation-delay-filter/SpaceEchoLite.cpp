/*
 * Stereo tape echo: the input is boosted, band-limited and pre-emphasised, written to two delay
 * lines, and read back at positions that glide toward the target delay and are shaken by wow,
 * flutter and drift. Each read is saturated, de-emphasised and low-passed according to its own
 * delay, then partly fed back. DoInit sizes the lines and designs the fixed filters, and DoReset
 * needs its block size. UpdateParameters must run before Process in each block, because it sets
 * the smoother targets, the user filters and the gains that the sample loop uses.
 */
#include "fx/modulation-delay-filter/SpaceEchoLite.h"

#include <algorithm>
#include <cmath>

#include "dsp/framework/Seed.h"
#include "dsp/framework/XorShift.h"
#include "fx/modulation-delay-filter/EffectParameters.h"

namespace Quillon::dsp {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kButterworthAlpha = 0.70710355f;  // sin w0 x this: quality 1/sqrt 2
constexpr float kPreEmphasisGain = 1.41253757f;   // +6 dB shelf
constexpr float kDeEmphasisGain = 0.707945764f;   // -6 dB shelf
constexpr float kHeadOffset = 0.0913043395f;      // head delay per sample of tape delay

// Speed-dependent playback settings: breakpoints (ms, value), linear between.
struct Breakpoint {
    float ms, value;
};
// Times must rise strictly, since FillTable divides by the distance between neighbours, and must
// span 60 to 163 ms.
constexpr Breakpoint kFiveStageCutoff[] = {{60, 16000},      {110, 16000},     {124, 15619.05f},
                                           {125, 15591.18f}, {138, 15208.82f}, {139, 15188.03f},
                                           {150, 15000},     {162, 14500},     {163, 14500}};
constexpr Breakpoint kFiveStageQuality[] = {{60, 0.8f},        {110, 0.8f},       {124, 0.7809524f},
                                            {125, 0.7795588f}, {138, 0.7604412f}, {139, 0.7594017f},
                                            {150, 0.75f},      {163, 0.75f}};
constexpr Breakpoint kSingleCutoff[] = {{60, 16100},      {61, 15790.65f},  {71, 12800},      {83, 10068.29f},
                                        {84, 9919.23f},   {96, 8534.615f},  {97, 8423.357f},  {110, 7000},
                                        {124, 6238.095f}, {125, 6188.971f}, {138, 5711.029f}, {139, 5676.068f},
                                        {150, 5300},      {162, 5000},      {163, 5000}};
constexpr Breakpoint kSingleQuality[] = {{60, 0.49f},       {61, 0.4893458f},  {71, 0.48f},       {83, 0.48f},
                                         {84, 0.4783846f},  {96, 0.4506923f},  {97, 0.45f},       {124, 0.45f},
                                         {125, 0.4497794f}, {138, 0.4402206f}, {139, 0.4394017f}, {150, 0.43f},
                                         {162, 0.4f},       {163, 0.4f}};

constexpr uint32_t kTableSize = 104;  // 60..163 ms in steps of 1 ms
using PlaybackTables = std::array<std::array<float, kTableSize>, 4>;

// Resamples a breakpoint list to one entry per millisecond. For 117 ms in kFiveStageCutoff the
// segment is 110 to 124 ms, so the entry is 16000 - 380.95 x 7 / 14 = 15809.5.
template <size_t N>
void FillTable(std::array<float, kTableSize>& table, const Breakpoint (&points)[N]) {
    for (uint32_t i = 0; i < kTableSize; ++i) {
        const float ms = 60.0f + float(i);
        size_t j = 0;
        // Stopping at N - 2 keeps points[j + 1] valid: the last entry, 163 ms, is the end of the
        // final segment and not the start of a new one.
        while (j + 2 < N && points[j + 1].ms <= ms)
            ++j;
        const Breakpoint a = points[j], b = points[j + 1];
        table[i] = a.value + (b.value - a.value) * (ms - a.ms) / (b.ms - a.ms);
    }
}

// A function-local static is built on first use, so a caller running during static initialisation
// of another source file still finds filled tables.
const PlaybackTables& Tables() {
    static const PlaybackTables tables = [] {
        PlaybackTables t{};
        FillTable(t[0], kFiveStageCutoff);
        FillTable(t[1], kFiveStageQuality);
        FillTable(t[2], kSingleCutoff);
        FillTable(t[3], kSingleQuality);
        return t;
    }();
    return tables;
}
const PlaybackTables& kTablesAtLoad = Tables();  // built before any audio thread runs

// Wow and flutter amplitudes: first set (harmonics 1..11), second set (1..9).
constexpr float kAmplitudes[20] = {50.0f,         1.41994166f,   0.484873772f, 0.226225212f, 0.125236094f,
                                   0.0772501305f, 0.0513440706f, 0.0360422172f, 0.0263789389f, 0.0199526213f,
                                   0.0154991997f, 8.37250042f,   3.66455722f,  0.0f,         1.89689374f,
                                   0.0f,          1.29049492f,   0.0f,         0.981893778f, 0.0f};

// Rational approximation of tanh. The fraction reaches exactly 1 at s = 3 (3 x 36 / 108) and would
// go on rising like s / 9, so the clamp holds it at 1 from there on.
inline float Saturate(float r) noexcept {
    const float s = 1.08f * r;
    const float s2 = s * s;
    return std::clamp(s * (s2 + 27.0f) / (9.0f * s2 + 27.0f), -1.0f, 1.0f);
}

// Positions here are never negative, so truncation is the floor (and needs no
// library call).
inline float ReadFractional(const DelayLineBase<float>& line, float position) noexcept {
    const auto whole = int32_t(position);
    return line.ReadInterpolated(whole, position - float(whole));
}

}  // namespace

// ---------------------------------------------------------------------------
// Speed smoother

void SpaceEchoSmootherLPFDouble::UpdateCoefficients() noexcept {
    // The time constant is a fifth of time, so after time seconds e^-5, about 0.7 % of the
    // distance, is left. With time = 2, one tick and 48 kHz, k is about 1 / 19200.
    k = 1.0 - std::exp(double(ticks) / (time * -0.2 * rate));
}

// A new target also sets the snap distance to the length of the first step, at least 1e-6. With k
// = 1 / 19200 a jump of 9600 samples starts with a step of 0.5, and Tick lands on the target once
// less than 0.5 is left. An unchanged target returns early, so calling this for each sample does
// not shrink the snap distance.
void SpaceEchoSmootherLPFDouble::SetTarget(double value) noexcept {
    if (value == target)
        return;
    target = value;
    const double d = std::fabs(current - value);
    const double x = d >= threshold ? current + (value - current) * k : value;
    threshold = std::max(std::fabs(x - current), 1e-6);
}

void SpaceEchoSmootherLPFDouble::Tick() noexcept {
    if (std::fabs(current - target) >= threshold)
        current += (target - current) * k;
    else
        current = target;
}

// ---------------------------------------------------------------------------
// Biquads (direct form I)

void SpaceEchoLite::Biquad::Clear() noexcept {
    // Only the histories are cleared. The coefficients must survive, because DoReset does not
    // redesign the filters that DoInit set up.
    for (uint32_t c = 0; c < 2; ++c)
        x1[c] = x2[c] = y1[c] = y2[c] = 0.0f;
}

// Bilinear low-pass with alpha = sin w0 / (2 x quality), divided through by 1 + alpha. The gain at
// 0 Hz is exactly 1, and the histories are left alone, so it can be retuned while running.
void SpaceEchoLite::Biquad::LowPass(float w0, float alpha) noexcept {
    const float c = std::cos(w0);
    const float norm = 1.0f / (1.0f + alpha);
    b1 = (1.0f - c) * norm;
    b0 = b2 = 0.5f * b1;
    a1 = -2.0f * c * norm;
    a2 = (1.0f - alpha) * norm;
}

// Mirror of LowPass: the numerator has its double zero at 0 Hz and the gain is 1 at the Nyquist
// frequency.
void SpaceEchoLite::Biquad::HighPass(float w0, float alpha) noexcept {
    const float c = std::cos(w0);
    const float norm = 1.0f / (1.0f + alpha);
    b1 = -(1.0f + c) * norm;
    b0 = b2 = -0.5f * b1;
    a1 = -2.0f * c * norm;
    a2 = (1.0f - alpha) * norm;
}

// A is the square root of the shelf's linear gain: the gain is 1 at 0 Hz and A x A at the Nyquist
// frequency, so 1.4125 gives 1.995, or +6 dB. Passing 1 / A yields the exact inverse filter, which
// is how the de-emphasis undoes the pre-emphasis.
void SpaceEchoLite::Biquad::HighShelf(float w0, float A) noexcept {
    const float c = std::cos(w0);
    const float beta = 2.0f * std::sqrt(A) * std::sin(w0) / (2.0f * 0.65f);
    const float a0 = 1.0f / ((A + 1.0f) - (A - 1.0f) * c + beta);
    b0 = A * ((A + 1.0f) + (A - 1.0f) * c + beta) * a0;
    b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) * a0;
    b2 = A * ((A + 1.0f) + (A - 1.0f) * c - beta) * a0;
    a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c) * a0;
    a2 = ((A + 1.0f) - (A - 1.0f) * c - beta) * a0;
}

// ---------------------------------------------------------------------------

float SpaceEchoLite::PlaybackTable(uint32_t table, float ms) noexcept {
    const auto& t = Tables()[std::min(table, 3u)];
    // The upper limit is 162, not 163, because the interpolation also reads entry i + 1: 162 ms
    // gives i = 102 and reads entry 103, the last one.
    ms = std::clamp(ms, 60.0f, 162.0f);
    const auto i = uint32_t(ms - 60.0f);
    const float f = ms - 60.0f - float(i);
    return t[i] + (t[i + 1] - t[i]) * f;
}

// Two falling lines that nearly meet at 174 ms: 60 ms gives 7.64 Hz, 174 ms about 0.83 Hz, and
// 1000 ms the floor of 0.001 Hz.
float SpaceEchoLite::WowBaseFrequency(float ms) noexcept {
    ms = std::clamp(ms, 60.0f, 1000.0f);
    const float f = ms > 174.0f ? std::max(1.0108747f - 0.001010775f * ms, 0.001f)
                                : std::max(11.22f - 0.05973f * ms, 0.0001f);
    return std::min(f, 100.0f);
}

SpaceEchoLite::SpaceEchoLite(const std::string& name, uint32_t seed)
    : UnitModule(name, 10, 2, TapeEchoParameters()),
      syncedTable_(SyncedDelayTable),
      follower_("EnvFollower", -1),
      random_(MakeSeed(seed)) {
    (void)kTablesAtLoad;
    SetParameter(kHPFreq, 0.0f);
    SetParameter(kLPFreq, 1.0f);
    SetParameterPlain(kConfInGainCompensated, 0.0f);
    follower_.SetParameterPlain(EnvFollower::kAttack, 0.001f);
    follower_.SetParameterPlain(EnvFollower::kRelease, 0.5f);
    follower_.SetParameter(EnvFollower::kStereoInput, 0.0f);
    for (auto& channel : speed_) {
        // Process uses index 0 while the delay grows and index 1 while it shrinks, so lengthening
        // glides take twice as long as shortening ones.
        channel[0].time = 2.0;
        channel[1].time = 1.0;
    }
}

// Yields an unscaled value from 0 up to 2^32; each caller brings it into its own range.
float SpaceEchoLite::NextRandom() noexcept { return float(NextXorShift32(random_)); }

void SpaceEchoLite::DoInit(uint32_t blockSize, float sampleRate) {
    rate_ = sampleRate;
    invRate_ = 1.0f / sampleRate;
    msRate_ = sampleRate * 0.001f;
    rateRatio_ = sampleRate / 48000.0f;
    // Four seconds is the longest delay TapeTargets returns, and the tape and comb reads in
    // Process are clamped to it.
    maxRead_ = int32_t(std::ceil(4.0f * sampleRate));
    blockSize_ = blockSize;

    const auto headSize = uint32_t(std::ceil(0.162f * sampleRate)) + 105;
    for (uint32_t c = 0; c < 2; ++c) {
        tape_[c].Resize(uint32_t(maxRead_) + 5);
        comb_[c].Resize(uint32_t(maxRead_) + 5);
        head_[c].Resize(headSize);
    }
    // Rounds up to a multiple of four, so a block of 70 gets slices of 72 floats.
    padded_ = (blockSize + 3) & ~3u;
    // Of the ten slices, the last is never written after this; Process reads it as silence when an
    // input is absent.
    scratch_.assign(size_t(padded_) * 10, 0.0f);

    // A block size of 0 would otherwise give the smoothers a ramp of no length.
    const uint32_t ramp = std::max(blockSize, 1u);
    for (SmootherInterpLPF* s : {&feedback_, &width_, &widthPP_, &inputGain_, &dryWet_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(ramp);
        s->UpdateCoefficients();
    }
    for (SmootherSRL* s : {&lpSmoother_, &hpSmoother_}) {
        s->SetRate(sampleRate);
        s->SetTicks(ramp);
        s->UpdateCoefficients();
    }
    cutoffFrames_ = ramp;
    for (auto& channel : speed_)
        for (auto& s : channel) {
            s.rate = sampleRate;
            // The speed smoothers advance once per sample, unlike the cutoff smoothers above,
            // which advance once per block.
            s.ticks = 1;
            s.UpdateCoefficients();
        }

    follower_.Init(blockSize, sampleRate);

    // A low-pass at 2.62 Hz that turns white noise into slow speed drift.
    const float noiseW0 = 16.4619446f / sampleRate;
    noise_.LowPass(noiseW0, std::sin(noiseW0) * kButterworthAlpha);
    // 100 Hz; passing the plain sine as alpha means a quality of 0.5.
    const float hpW0 = 628.318542f / sampleRate;
    highPass100_.HighPass(hpW0, std::sin(hpW0));
    const float shelfW0 = 17592.9199f / sampleRate;
    preEmphasis_.HighShelf(shelfW0, kPreEmphasisGain);
    deEmphasis_.HighShelf(shelfW0, kDeEmphasisGain);
    // First-order high-pass at about 10 Hz that keeps any offset out of the output, with a gain
    // near 0.97 above it. At 48 kHz p is 1487.7 and outA_ is -0.99866.
    const float p = 0.0309944208f * sampleRate;
    outB_ = 0.0300544221f * sampleRate / (1.0f + p);
    outA_ = (1.0f - p) / (1.0f + p);
    // No cutoff is negative, so the next UpdateParameters finds both changed and redesigns the
    // user filters for the new rate.
    hpCutoff_ = lpCutoff_ = -1.0f;
}

void SpaceEchoLite::DoReset(bool hard) {
    follower_.Reset(hard);
    for (Biquad* b : {&noise_, &userHP_, &userLP_, &preEmphasis_, &deEmphasis_, &highPass100_})
        b->Clear();
    for (uint32_t c = 0; c < 2; ++c) {
        stage1_[c].Clear();
        for (Biquad& b : stage5_[c])
            b.Clear();
    }
    for (uint32_t c = 0; c < 2; ++c) {
        headAcc_[c] = outPrevIn_[c] = outPrev_[c] = 0.0f;
        tape_[c].Clear();
        comb_[c].Clear();
        head_[c].Clear();
    }
    for (uint32_t i = 0; i < 20; ++i) {
        // Scales the random number to 0..2 pi. The generator is not reseeded here, so each reset
        // starts the wow from different phases.
        phase_[i] = NextRandom() * 1.46291812e-09f;
        amplitude_[i] = kAmplitudes[i];
    }
    // With both frequencies at 0 the call below leaves the phases in place and only evaluates the
    // sum, giving the first block's ramp its true starting value.
    f1_ = f2_ = 0.0f;
    vPrev_ = AdvanceWowFlutter(blockSize_);
}

// Moves all 20 oscillators on by n samples and returns their weighted sum at the new position. It
// changes the stored phases, so it must run once per block.
float SpaceEchoLite::AdvanceWowFlutter(uint32_t n) noexcept {
    float sum = 0.0f;
    for (uint32_t i = 0; i < 20; ++i) {
        const bool first = i < 11;
        // Entries 0..10 are harmonics 1..11 of f1_, and entries 11..19 are harmonics 1..9 of f2_.
        const float h = float(first ? i + 1 : i - 10);
        float phase = phase_[i] + h * kTwoPi * float(n) * (first ? f1_ : f2_) * invRate_;
        // Dividing by 2 pi and dropping the whole turns keeps the stored phase small, so it does
        // not lose float precision over a long run.
        const float u = phase * 0.15915494f;
        phase = kTwoPi * (u - std::trunc(u));
        phase_[i] = phase;
        const float x = phase > 3.1415927f ? phase - kTwoPi : phase;
        // Sine by a parabola and one correction, valid for -pi..pi, hence the shift above. For x =
        // pi / 6 the parabola gives 0.5556 and the correction brings it to 0.5.
        float y = (1.2732395f - 0.40528473f * std::fabs(x)) * x;
        y = (std::fabs(y) * y - y) * 0.225f + y;
        sum += y * amplitude_[i];
    }
    return sum;
}

// Computes both tape lengths in samples. Positive width lengthens only the right one: 500 ms at
// width 1 gives 500 and 600 ms.
void SpaceEchoLite::TapeTargets(const ProcessContext& context, float width, float& left, float& right) noexcept {
    float d;
    const float fine = params[kDelayTimeFine].GetModulatedValue(context, 4);
    if (timeType_ == 0) {
        d = (params[kDelayTime].GetModulatedValue(context, 3) + fine) * msRate_;
    } else {
        double t = 0.01;
        if (!syncedTable_.empty()) {
            const float index = params[kDelayTimeSynced].GetModulatedValue(context, 3);
            const auto i = size_t(std::clamp(index, 0.0f, float(syncedTable_.size() - 1)));
            // 240 / tempo is the length of four beats in seconds, so an entry of 0.25 at tempo 120
            // gives 0.5 s.
            t = double(syncedTable_[i]) * 240.0 / double(tempo_);
        }
        t = std::clamp(t, 0.01, 4.0);
        // The factor comes after the clamp, so 4 s can become 6 s here; the limits on left and
        // right below bring it back to 4 s.
        if (timeType_ == 3)
            t *= 1.5;
        else if (timeType_ == 2)
            t *= 0.6666667;
        d = float((t + double(fine) * 0.001) * double(rate_));
    }
    const float lo = 0.01f * rate_, hi = 4.0f * rate_;
    // std::fmax returns the other operand when one is NaN, so a NaN delay ends up at the 10 ms
    // minimum.
    left = std::fmin(std::fmax(d, lo), hi);
    right = std::fmin(std::fmax(d * (1.0f + 0.2f * width), lo), hi);
}

bool SpaceEchoLite::UpdateParameters(const ProcessContext& context) {
    // TapeTargets divides by the tempo, so a zero, negative or non-finite one is ignored and the
    // last usable value stays.
    if (std::isfinite(context.tempo) && context.tempo > 0.0f)
        tempo_ = context.tempo;
    if (IsParameterChanged(kConfInGainCompensated)) {
        const float c = GetParameterValue(kConfInGainCompensated) + 20.0f;
        // Decibels to linear, as 0.1661 is log2(10) / 20. A parameter value of 0 gives 20 dB: the
        // signal enters the tape 10 times larger and leaves multiplied by 0.1, which changes the
        // saturation but not the level of quiet signals.
        gainIn_ = std::exp2(0.166096404f * c);
        gainOut_ = std::exp2(-0.166096404f * c);
    }
    if (IsParameterChanged(kDelayType))
        delayType_ = std::clamp(int32_t(GetParameterValue(kDelayType)), 0, 1);
    if (IsParameterChanged(kDelayTimeType))
        timeType_ = std::clamp(int32_t(GetParameterValue(kDelayTimeType)), 0, 3);

    // The cutoffs step once per block; a host may send blocks shorter than the
    // block size, and each step then covers only the frames of this block, so
    // a slew over the whole range keeps its 4 ms.
    const uint32_t frames = std::max(context.numFrames, 1u);
    if (frames != cutoffFrames_) {
        for (SmootherSRL* s : {&lpSmoother_, &hpSmoother_}) {
            s->SetTicks(frames);
            s->UpdateCoefficients();
        }
        cutoffFrames_ = frames;
    }
    const bool reset = resetPending != 0;
    const float hpTarget = params[kHPFreq].GetModulatedValue(context, 8);
    const float lpTarget = params[kLPFreq].GetModulatedValue(context, 9);
    // After a reset the smoothers jump to their targets, so playback does not begin with a sweep
    // from old values.
    if (reset) {
        hpSmoother_.Reset(hpTarget);
        lpSmoother_.Reset(lpTarget);
    } else {
        hpSmoother_.SetTarget(hpTarget);
        lpSmoother_.SetTarget(lpTarget);
        hpSmoother_.Tick();
        lpSmoother_.Tick();
    }
    // Keeps w0 below pi, where the filter designs stop being valid.
    const float nyquistGuard = 0.49f * rate_;
    // The unlimited cutoff is what gets compared and stored, so the sine and cosine are computed
    // only while the smoother moves.
    if (hpSmoother_.GetCurrent() != hpCutoff_) {
        hpCutoff_ = hpSmoother_.GetCurrent();
        const float w0 = kTwoPi * std::min(hpCutoff_, nyquistGuard) * invRate_;
        userHP_.HighPass(w0, std::sin(w0) * kButterworthAlpha);
    }
    if (lpSmoother_.GetCurrent() != lpCutoff_) {
        lpCutoff_ = lpSmoother_.GetCurrent();
        const float w0 = kTwoPi * std::min(lpCutoff_, nyquistGuard) * invRate_;
        userLP_.LowPass(w0, std::sin(w0) * kButterworthAlpha);
    }

    const float feedback = 0.915f * params[kIntensity].GetModulatedValue(context, 5);
    const float dryWet = 2.0f * params[kDryWet].GetModulatedValue(context, 2);
    const float inputGain = std::exp2(0.1660964f * params[kInputVolume].GetModulatedValue(context, 6));
    const bool pingPong = delayType_ == 1;
    // Both widths read input 7, and the one not used by the current mode glides to 0. In ping-pong
    // this makes the two tapes equally long.
    const float widthTarget = pingPong ? 0.0f : params[kStereoWidth].GetModulatedValue(context, 7);
    const float widthPPTarget = pingPong ? params[kStereoWidthPP].GetModulatedValue(context, 7) : 0.0f;
    if (reset) {
        feedback_.Reset(feedback);
        dryWet_.Reset(dryWet);
        inputGain_.Reset(inputGain);
        width_.Reset(widthTarget);
        widthPP_.Reset(widthPPTarget);
        float left, right;
        TapeTargets(context, pingPong ? 0.0f : GetParameterValue(kStereoWidth), left, right);
        const float targets[2] = {left, right};
        for (uint32_t c = 0; c < 2; ++c) {
            // Position and both smoothers start on the target, so the tape begins at its full
            // length without a pitch glide.
            position_[c] = targets[c];
            for (auto& s : speed_[c])
                s.target = s.current = targets[c];
        }
    } else {
        feedback_.SetTarget(feedback);
        dryWet_.SetTarget(dryWet);
        inputGain_.SetTarget(inputGain);
        width_.SetTarget(widthTarget);
        widthPP_.SetTarget(widthPPTarget);
    }
    return true;
}

void SpaceEchoLite::SetBlockCoefficients() noexcept {
    // Wow rate and depth follow the faster-moving (longer) tape.
    const float ms = std::clamp(std::max(position_[0], position_[1]) * 1000.0f * invRate_, 60.0f, 1000.0f);
    f1_ = WowBaseFrequency(ms);
    f2_ = f1_ * 0.142857149f;
    // Depth is a line in ms, depthA_ x ms + depthB_, with pieces that almost join: 60 ms gives
    // 0.2, 134 ms gives 0.77 on either side, and 200 ms about 1.8.
    if (ms <= 134.0f) {
        depthA_ = 0.0077f;
        depthB_ = -0.262f;
    } else if (ms <= 174.0f) {
        depthA_ = 0.0183f;
        depthB_ = -1.68f;
    } else if (ms <= 200.0f) {
        depthA_ = 0.0115f;
        depthB_ = -0.508f;
    } else {
        depthA_ = 0.00275f;
        depthB_ = 1.25f;
    }
    // Playback low-passes: per channel from its own tape speed.
    for (uint32_t c = 0; c < 2; ++c) {
        const float msC = position_[c] * 1000.0f * invRate_;
        const float w5 = kTwoPi * PlaybackTable(0, msC) * invRate_;
        Biquad five;
        five.LowPass(w5, std::sin(w5) / (2.0f * PlaybackTable(1, msC)));
        for (Biquad& b : stage5_[c]) {
            // Only the coefficients are copied. Assigning the whole Biquad would also overwrite
            // the histories and click at each block.
            b.b0 = five.b0, b.b1 = five.b1, b.b2 = five.b2, b.a1 = five.a1, b.a2 = five.a2;
        }
        const float w1 = kTwoPi * PlaybackTable(2, msC) * invRate_;
        stage1_[c].LowPass(w1, std::sin(w1) / (2.0f * PlaybackTable(3, msC)));
    }
}

bool SpaceEchoLite::Process(const ProcessContext& context) {
    const uint32_t n = context.numFrames;
    const bool pingPong = delayType_ == 1;
    const float s = width_.Tick();
    float target[2];
    TapeTargets(context, s, target[0], target[1]);
    // Scratch slices hold blockSize_ frames, so a longer block cannot be rendered; in these cases
    // the outputs stay unwritten.
    if (n == 0 || n > blockSize_ || context.numOutputs < 2 || !context.outputs || !context.outputs[0] ||
        !context.outputs[1])
        return true;

    float* const zero = Scratch(9);
    const float* inL = context.numInputs > 0 && context.inputs[0] ? context.inputs[0] : zero;
    const float* inR = context.numInputs > 1 && context.inputs[1] ? context.inputs[1] : inL;
    float* const outL = context.outputs[0];
    float* const outR = context.outputs[1];

    float* const wow = Scratch(0);
    float* const ppWidth = Scratch(1);
    float* const wet = Scratch(2);
    float* const dry = Scratch(3);
    float* const gain = Scratch(4);
    float* const feed = Scratch(5);
    float* const envelope = Scratch(6);
    float* const driveL = Scratch(7);
    float* const driveR = Scratch(8);

    widthPP_.ProcessBlock(ppWidth, n);
    inputGain_.ProcessBlock(gain, n);
    dryWet_.ProcessBlock(wet, n);
    for (uint32_t k = 0; k < n; ++k) {
        const float w = wet[k];
        // The control runs from 0 to 2 and both paths are at full level in the middle: 0.5 gives
        // dry 1 and wet 0.5, while 1.5 gives dry 0.5 and wet 1.
        dry[k] = std::min(std::max(2.0f - w, 0.0f), 1.0f);
        wet[k] = std::min(std::max(w, 0.0f), 1.0f);
    }

    // Must come before AdvanceWowFlutter, which uses the frequencies set here.
    SetBlockCoefficients();
    const float v = AdvanceWowFlutter(n);
    const float step = (v - vPrev_) / float(n);
    for (uint32_t k = 0; k < n; ++k)
        wow[k] = vPrev_ + float(k + 1) * step;
    // Stores the value the ramp really reached, rounding included, so the next block continues
    // from it without a step.
    vPrev_ = wow[n - 1];

    for (uint32_t k = 0; k < n; ++k) {
        driveL[k] = gainIn_ * inL[k] * gain[k];
        driveR[k] = gainIn_ * inR[k] * gain[k];
    }

    const float lowHead = 0.06f * rate_, highHead = 0.162f * rate_;
    const float maxRead = float(maxRead_);
    const float modulation = speedModulation_ ? 1.0f : 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const float fL = userLP_.Run(0, userHP_.Run(0, driveL[k]));
        const float fR = userLP_.Run(1, userHP_.Run(1, driveR[k]));

        // Tape speed: glide each channel's position toward its target.
        for (uint32_t c = 0; c < 2; ++c) {
            // Index 1 also covers a tape that has arrived, where target and position are equal.
            const uint32_t use = target[c] <= position_[c] ? 1 : 0;
            SpaceEchoSmootherLPFDouble& active = speed_[c][use];
            active.SetTarget(target[c]);
            active.Tick();
            position_[c] = float(active.current);
            SpaceEchoSmootherLPFDouble& other = speed_[c][1 - use];
            // The idle smoother follows along, so a change of direction continues from the present
            // position.
            other.target = other.current = position_[c];
        }

        // Speed error: wow and flutter scaled by the speed law, plus drift.
        const float noise = noise_.Run(0, NextRandom() * 9.31322575e-10f - 2.0f);
        const float ms = std::clamp(std::max(position_[0], position_[1]) * 1000.0f * invRate_, 60.0f, 1000.0f);
        const float error =
            modulation * rateRatio_ * 0.1f * ((ms * depthA_ + depthB_) * 0.8f * wow[k] + noise * 561.012451f);

        float raw[2], played[2], out[2];
        for (uint32_t c = 0; c < 2; ++c) {
            const float p = position_[c];
            // Delays outside 60..162 ms use the head geometry of the nearest limit. At 100 ms and
            // 48 kHz e is 4800, offset 438.3 and weight 0.0034.
            const float e = std::clamp(p, lowHead, highHead);
            const float offset = pingPong && c == 1 ? 0.0f : kHeadOffset * e;
            const float weight = (288.96002f - 1257.6f * e * invRate_) * invRate_;

            const float combDelay = std::clamp(p - offset, 1.0f, maxRead);
            // Adds 0.9 of the error from about one delay earlier, when the sound now being read
            // was recorded. The line stores the plain error and not m, so the sum cannot build up.
            const float m = 0.9f * comb_[c].Read(int64_t(combDelay)) + error;
            comb_[c].Write(error);

            // The offset is taken off because the centre tap of the head line below adds it back,
            // which leaves a total delay of p + m.
            const float position = std::clamp(p + m - offset, 1.0f, maxRead);
            raw[c] = ReadFractional(tape_[c], position);

            float y = deEmphasis_.Run(c, Saturate(raw[c]));
            for (Biquad& b : stage5_[c])
                y = b.Run(c, y);
            y = highPass100_.Run(c, stage1_[c].Run(c, y));

            if (pingPong && c == 1) {
                head_[c].Write(y);
                played[c] = y;
            } else {
                // Running sum over the last 2 x offset samples: the newest enters and the one
                // leaving the window is subtracted. Both reads come before the write, so their
                // delays count from the previous sample.
                headAcc_[c] += y - ReadFractional(head_[c], 2.0f * offset);
                const float centre = ReadFractional(head_[c], offset);
                head_[c].Write(y);
                // The centre tap carries the full signal, and the window sum adds mainly low
                // frequencies, whose periods are long against the window.
                played[c] = (1.00052f - weight) * centre + weight * headAcc_[c];
            }
            out[c] = outB_ * (played[c] - outPrevIn_[c]) - outA_ * outPrev_[c];
            outPrevIn_[c] = played[c];
            outPrev_[c] = out[c];
        }

        const float eL = preEmphasis_.Run(0, fL);
        const float eR = preEmphasis_.Run(1, fR);
        const float g = feedback_.Tick();
        if (!pingPong) {
            tape_[0].Write(eL + g * played[0]);
            tape_[1].Write(eR + g * played[1]);
            outL[k] = out[0];
            outR[k] = out[1];
            // Meter signal, taken without the pre-emphasis; it is the larger signed value of the
            // two channels.
            feed[k] = std::max(fL + g * played[0], fR + g * played[1]);
        } else {
            // Ping-pong: the mono input enters tape 0, whose playback feeds tape 1, whose raw read
            // returns to tape 0. Echoes thus appear left after one delay, right after two and left
            // again after three, scaled by g on each return.
            tape_[1].Write(played[0]);
            tape_[0].Write(0.5f * (eL + eR) + g * raw[1]);
            const float mid = 0.5f * (out[0] + out[1]);
            const float q = ppWidth[k];
            // Width 0 puts the mean on both sides, and width 1 leaves the channels untouched.
            outL[k] = mid + (out[0] - mid) * q;
            outR[k] = mid + (out[1] - mid) * q;
            feed[k] = std::max(0.5f * (fL + fR) + g * raw[1], played[0]);
        }
    }

    for (uint32_t k = 0; k < n; ++k) {
        // Only the wet path passed through gainIn_, so only it is multiplied by gainOut_.
        outL[k] = dry[k] * inL[k] + wet[k] * gainOut_ * outL[k];
        outR[k] = dry[k] * inR[k] + wet[k] * gainOut_ * outR[k];
    }

    // Meter: the envelope of the tape feed at the block's start.
    ProcessContext meter = context;
    // The follower gets one mono input and no sidechain, whatever the host connected to this
    // module.
    const float* meterIn[1] = {feed};
    float* meterOut[1] = {envelope};
    meter.inputs = meterIn;
    meter.numInputs = 1;
    meter.outputs = meterOut;
    meter.numOutputs = 1;
    meter.numSidechainInputs = 0;
    follower_.RunBlock(meter);
    SetParameter(kPeakMeter, std::fabs(envelope[0]) > 0.4f ? 1.0f : 0.0f);
    return true;
}

}  // namespace Quillon::dsp
