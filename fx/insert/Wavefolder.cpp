/*
 * Folds a driven signal back into +-1 and scales the result before mixing it with the dry input.
 * DoInit must come first, as it allocates the per-frame buffers. UpdateParameters then has to run
 * before each Process: it fills the drive, wet and output gain buffers, and Process converts the
 * drive buffer from dB to linear gain in place. The gains are shared by the channels, and each
 * channel goes through one of six Fold variants, carrying its filter states and last folder input
 * from block to block.
 */
#include "fx/insert/Wavefolder.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "fx/insert/DistortionTools.h"
#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

using namespace distortion;

namespace folder {

// Entry 20 belongs to 0 dB of drive. The last value is stored twice so that interpolation has a
// neighbour to read beyond +60 dB.
const float kSineMakeUpDb[kMakeUpEntries] = {
    53.754f,    51.7144f,  49.2497f,  46.8803f,  44.0501f,   41.0556f,   38.0556f,   35.0556f,   32.0556f,
    29.0611f,   26.0722f,  23.0723f,  20.0727f,  17.0735f,   14.0755f,   11.0803f,   8.09697f,   5.12346f,
    2.19147f,   -0.651196f, -3.29832f, -5.5241f, -7.00587f,  -8.0698f,   -8.72657f,  -8.89905f,  -8.89301f,
    -8.68224f,  -8.2875f,  -7.78439f, -7.23755f, -6.62496f,  -5.97009f,  -5.27472f,  -4.60851f,  -3.94233f,
    -3.27304f,  -2.58922f, -1.8807f,  -1.14916f, -0.408865f, -0.408865f};
// From about -48 dB to 0 dB this table nearly negates the drive: entry 18, at -6 dB, holds 6 dB.
const float kTriangleMakeUpDb[kMakeUpEntries] = {
    54.0938f,  54.0938f,  52.4422f,  50.0216f,  47.6875f, 44.9617f,  41.9725f,   38.978f,    35.978f,
    32.978f,   29.9835f,  26.989f,   23.9945f,  20.9945f, 17.9945f,  14.9945f,   11.9945f,   9.0f,
    6.0f,      3.0f,      0.0f,      -2.90761f, -4.7683f, -6.04439f, -6.91709f,  -7.15648f,  -7.16777f,
    -6.93724f, -6.56175f, -6.05787f, -5.47978f, -4.86922f, -4.22489f, -3.52478f, -2.84191f,  -2.1825f,
    -1.51126f, -0.829122f, -0.119285f, 0.611195f, 1.35192f, 1.35192f};

namespace {
// Inputs of the anti-aliased folder are clamped to +-998 so that the segment
// index stays within the 500 antiderivative constants.
constexpr float kFoldLimit = 998.0f;
// An input of 998 gives k = floor(499.5) = 499, the last valid index.
constexpr int kSegments = 500;
// Antiderivative constants per segment k: 2 k^2 for even k, 1 - 2 k^2 for odd k.
struct SegmentConstants {
    // The constants join the parabolas of neighbouring segments without a jump: at x = 1 segment 0
    // gives 0.5 and segment 1 gives -1 + 1.5 = 0.5. Otherwise the difference quotient in
    // TriangleFoldAntialiased would spike whenever u and v lie in different segments.
    double c[kSegments];
    constexpr SegmentConstants() : c() {
        for (int k = 0; k < kSegments; ++k)
            c[k] = (k % 2 == 0) ? 2.0 * k * k : 1.0 - 2.0 * k * k;
    }
};
constexpr SegmentConstants kConstants;

// The result of fmod keeps the sign of k, so an odd negative k yields -1; comparing with 0 covers
// both signs.
inline bool IsOdd(double k) noexcept { return std::fmod(k, 2.0) != 0.0; }
}  // namespace

float SineFold(float x) noexcept { return std::sin(1.5707964f * x); }

// Segment k spans 2k - 1 up to 2k + 1 and rises for even k, falls for odd k. For x = 1.5, k is 1
// and the result 2 - 1.5 = 0.5; for x = -1.5, k is -1 and the result -0.5.
float TriangleFold(float x) noexcept {
    const float k = std::floor(0.5f * x + 0.5f);
    return IsOdd(double(k)) ? 2.0f * k - x : x - 2.0f * k;
}

// The folder is odd, so its integral is even and segments k and -k share one constant. Terms near
// 500000 cancel down to a value between 0 and 0.5 at the outer segments, which is why this runs in
// double. The min keeps the index inside the array for larger |x|.
double TriangleFoldIntegral(double x) noexcept {
    const double k = std::floor(0.5 * x + 0.5);
    const double c = kConstants.c[std::min(int(std::fabs(k)), kSegments - 1)];
    return IsOdd(k) ? c + (2.0 * k - 0.5 * x) * x : c + (0.5 * x - 2.0 * k) * x;
}

// Going from u = 0.5 to v = 1.5 the integral rises from 0.125 to 0.875, so the result is 0.75, the
// mean across the peak, although folding either end gives 0.5.
float TriangleFoldAntialiased(float u, float v) noexcept {
    u = std::clamp(u, -kFoldLimit, kFoldLimit);
    v = std::clamp(v, -kFoldLimit, kFoldLimit);
    if (std::fabs(v - u) > kAdaaTolerance)
        return float((TriangleFoldIntegral(v) - TriangleFoldIntegral(u)) / (double(v) - double(u)));
    // For nearly equal inputs the quotient would magnify rounding errors, so the folder is
    // evaluated directly at s / 2.
    const float s = u + v;
    const float k = std::floor(0.25f * s + 0.5f);
    return IsOdd(double(k)) ? 2.0f * k - 0.5f * s : 0.5f * s - 2.0f * k;
}

float MakeUpGain(const float* table, float driveDb) noexcept {
    // Entry i belongs to -60 + 3 i dB; positions beyond the table (a total
    // drive of 63 dB or more, reachable through "ConfGainStagingIn") hold the
    // last entry, NaN reads as the first.
    const float u = std::fmax(0.0f, std::fmin(driveDb * 0.33333334f + 20.0f, float(kMakeUpEntries - 1)));
    // Capping i at 40 keeps table[i + 1] in range; u = 41 then reads the guard entry with weight
    // 1. A drive of 4.5 dB gives u = 21.5, which in the triangle table interpolates to about -3.84
    // dB, a gain of about 0.643.
    const auto i = std::min(uint32_t(u), kMakeUpEntries - 2);
    const float value = table[i] + (table[i + 1] - table[i]) * (u - float(i));
    return std::exp2(value * kDbToLog2);
}

}  // namespace folder

Wavefolder::Wavefolder(const std::string& name) : UnitModule(name, kNumInputs, kNumOutputs, WavefolderParameters()) {}

void Wavefolder::DoInit(uint32_t blockSize, float sampleRate) {
    blockSize_ = blockSize;
    inverseBlockSize_ = 1.0f / float(std::max(blockSize, 1u));
    const uint32_t padded = PaddedBlockSize(blockSize);
    // One allocation holds the seven buffers. The pointers are set again each time because assign
    // may move the storage.
    storage_.assign(size_t(7) * padded, 0.0f);
    float* p = storage_.data();
    for (float** b : {&drive_, &wet_, &root_, &inverseRoot_, &outGain_, &makeUpGain_, &folderIn_}) {
        *b = p;
        p += padded;
    }
    for (SmootherInterpLPF* s : {&driveSmoother_, &wetSmoother_}) {
        s->SetRate(sampleRate);
        s->SetRampLength(std::max(blockSize, 1u));
        s->UpdateCoefficients();
    }
    outGainSmoother_.SetRate(sampleRate);
    outGainSmoother_.SetTicks(1);
    outGainSmoother_.UpdateCoefficients();
    // Whole blocks in 50 ms.
    holdBlocks_ = blockSize > 0 ? uint32_t(sampleRate * 0.05f) / blockSize : 0;
}

// The smoothers and makeUp_ are not touched here; UpdateParameters sets them while resetPending is
// on, when the modulation inputs are at hand.
void Wavefolder::DoReset(bool) {
    overload_ = false;
    holdCounter_ = 0;
    channel_[0] = Channel{};
    channel_[1] = Channel{};
    SetParameter(kOverload, 0.0f);
}

const float* Wavefolder::MakeUpTable() const noexcept {
    return sine_ ? folder::kSineMakeUpDb : folder::kTriangleMakeUpDb;
}

// Reads the cached stagingOut_, so UpdateParameters calls it only after refreshing that value.
float Wavefolder::OutputGainTarget(const ProcessContext& context) noexcept {
    return DbToGain(params[kOutputGain].GetModulatedValue(context, kInOutputGain) + stagingOut_);
}

bool Wavefolder::UpdateParameters(const ProcessContext& context) {
    // The parameters are read directly because sine_, stagingIn_ and stagingOut_ are refreshed
    // further down. Starting on the targets avoids a glide from values that predate the reset.
    if (resetPending) {
        const float d = params[kDrive].GetModulatedValue(context, kInDrive) + GetParameterValue(kConfGainStagingIn);
        driveSmoother_.Reset(d);
        wetSmoother_.Reset(params[kWet].GetModulatedValue(context, kInWet));
        outGainSmoother_.Reset(DbToGain(params[kOutputGain].GetModulatedValue(context, kInOutputGain) +
                                        GetParameterValue(kConfGainStagingOut)));
        makeUp_ = folder::MakeUpGain(GetParameterValue(kType) < 0.5f ? folder::kSineMakeUpDb
                                                                      : folder::kTriangleMakeUpDb,
                                     d);
    }
    if (IsParameterChanged(kType))
        sine_ = GetParameterValue(kType) < 0.5f;
    // A value of 0 selects one channel, 1 or more selects two. Clearing both keeps a channel that
    // stood idle from resuming with old filter contents.
    if (IsParameterChanged(kStereo)) {
        channels_ = std::min(uint32_t(GetParameterValue(kStereo)) + 1u, 2u);
        channel_[0] = Channel{};
        channel_[1] = Channel{};
    }
    if (IsParameterChanged(kUpsmp))
        oversampling_ = GetParameterValue(kUpsmp) >= 0.5f;
    if (IsParameterChanged(kAntiAl))
        antialiasing_ = GetParameterValue(kAntiAl) >= 0.5f;
    if (IsParameterChanged(kAutoComp))
        makeUpOn_ = params[kAutoComp].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kConfFeedbackOn))
        feedbackOn_ = params[kConfFeedbackOn].GetNormalizedValue() > 0.5f;
    if (IsParameterChanged(kConfGainStagingIn))
        stagingIn_ = GetParameterValue(kConfGainStagingIn);
    if (IsParameterChanged(kConfGainStagingOut))
        stagingOut_ = GetParameterValue(kConfGainStagingOut);

    // The smoothers advance by the frames this block holds.
    frames_ = std::min(context.numFrames, blockSize_);
    // The drive glides in dB, the unit in which the make-up lookup expects it.
    driveSmoother_.SetTarget(params[kDrive].GetModulatedValue(context, kInDrive) + stagingIn_);
    driveSmoother_.ProcessBlock(drive_, frames_);
    outGainSmoother_.SetTarget(OutputGainTarget(context));
    outGainSmoother_.ProcessBlock(outGain_, frames_);
    wetSmoother_.SetTarget(params[kWet].GetModulatedValue(context, kInWet));
    wetSmoother_.ProcessBlock(wet_, frames_);
    return true;
}

// The sine folder has no anti-aliased form, so Antialiased has no effect when Sine is set. Each
// variant keeps ch.previous up to date, which gives the anti-aliased folder a valid starting point
// after a mode change.
template <bool Oversampled, bool Antialiased, bool Sine>
void Wavefolder::Fold(Channel& ch, const float* v, float* out, uint32_t n) noexcept {
    const auto fold = [](float u, float x) {
        if constexpr (Sine)
            return folder::SineFold(x);
        else if constexpr (Antialiased)
            return folder::TriangleFoldAntialiased(u, x);
        else
            return folder::TriangleFold(x);
    };
    // Filter states in locals: stores to `out` cannot alias them.
    float up[4], down[4];
    std::copy(std::begin(ch.up), std::end(ch.up), up);
    std::copy(std::begin(ch.down), std::end(ch.down), down);
    float previous = ch.previous;
    bool overload = false;
    for (uint32_t i = 0; i < n; ++i) {
        const float d = v[i];
        if constexpr (Oversampled) {
            // The sample followed by a zero is fed through the filter to double the rate. In time
            // order the folder inputs are previous, a, b, hence the pairs passed to fold below.
            const float a = OversamplingFilter::Up(d, up);
            const float b = OversamplingFilter::Up(0.0f, up);
            const float y1 = fold(previous, a);
            const float y2 = fold(a, b);
            previous = b;
            overload |= std::fabs(a) > 1.0f || std::fabs(b) > 1.0f;
            out[i] = OversamplingFilter::Down(y1, down);
            // The second result is dropped to return to the original rate, but the call must stay
            // because it advances the filter state.
            OversamplingFilter::Down(y2, down);
        } else {
            out[i] = fold(previous, d);
            previous = d;
            overload |= std::fabs(d) > 1.0f;
        }
    }
    std::copy(up, up + 4, ch.up);
    std::copy(down, down + 4, ch.down);
    ch.previous = previous;
    // Combining with the old flag keeps an overload found in the other channel or in an earlier
    // block until Process clears it.
    overload_ = overload_ || overload;
}

bool Wavefolder::Process(const ProcessContext& context) {
    const uint32_t n = std::min(frames_, context.numFrames);
    if (n == 0)
        return true;
    // The counter runs freely and is not restarted by an overload. At 48 kHz with blocks of 64
    // frames, holdBlocks_ is 2400 / 64 = 37 and the flag is cleared on every 38th block; with
    // holdBlocks_ at 0 it is cleared on each one.
    if (holdCounter_ == holdBlocks_) {
        overload_ = false;
        holdCounter_ = 0;
    } else {
        ++holdCounter_;
    }
    if (makeUpOn_) {
        // This lookup has to precede the loop that overwrites drive_ with linear gains.
        const float target = folder::MakeUpGain(MakeUpTable(), drive_[n - 1]);
        // The step is sized for a full block, so a shorter one covers only its share: 32 frames of
        // 64 move makeUp_ halfway to the target.
        const float step = (target - makeUp_) * inverseBlockSize_;
        for (uint32_t i = 0; i < n; ++i)
            makeUpGain_[i] = makeUp_ + float(i + 1) * step;
        makeUp_ = makeUpGain_[n - 1];
    } else {
        std::fill(makeUpGain_, makeUpGain_ + n, 1.0f);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const float gain = DbToGainClamped(drive_[i]);
        drive_[i] = gain;
        // With a gain of 16 the root is 2: an input of 0.01 reaches the triangle folder as 0.32
        // and is halved to 0.16, which is 16 times the input. A gain of 0 must bypass the
        // logarithm, and its inverse root of 0 mutes the wet part.
        const float r = gain > 0.0f ? std::exp(0.25f * std::log(gain)) : 0.0f;
        root_[i] = r;
        inverseRoot_[i] = r > 0.0f ? 1.0f / r : 0.0f;
    }

    const bool feedback = feedbackOn_ && FeedbackPathPresent(context, kInReturnLeft);
    ForEachChannel(context, channels_, n, [&](uint32_t c, const float* in, float* out) {
        for (uint32_t i = 0; i < n; ++i)
            folderIn_[i] = drive_[i] * in[i] * root_[i];
        // The return joins after the drive stage, so neither the drive nor its root scales it.
        if (feedback) {
            const float* ret = context.inputs[kInReturnLeft + c];
            for (uint32_t i = 0; i < n; ++i)
                folderIn_[i] += ret[i];
        }
        Channel& ch = channel_[c];
        if (sine_)
            oversampling_ ? Fold<true, false, true>(ch, folderIn_, out, n) : Fold<false, false, true>(ch, folderIn_, out, n);
        else if (antialiasing_)
            oversampling_ ? Fold<true, true, false>(ch, folderIn_, out, n) : Fold<false, true, false>(ch, folderIn_, out, n);
        else
            oversampling_ ? Fold<true, false, false>(ch, folderIn_, out, n)
                          : Fold<false, false, false>(ch, folderIn_, out, n);
        // The send is copied before the mix overwrites out.
        if (feedback)
            std::copy(out, out + n, context.outputs[2 + c]);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = wet_[i] * outGain_[i] * inverseRoot_[i] * makeUpGain_[i] * out[i] + (1.0f - wet_[i]) * in[i];
    });
    SetParameter(kOverload, overload_ ? 1.0f : 0.0f);
    return true;
}

}  // namespace Quillon::dsp
