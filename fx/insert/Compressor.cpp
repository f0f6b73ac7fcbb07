/*
 * Turns the level of a stereo pair or side chain into a gain and applies it to the audio, with
 * optional look-ahead. UpdateDynamicsParameters refreshes the cached switches and steps the input
 * and output gains; ProcessDynamics then steps threshold and ratio and, for each detector in turn,
 * fills level_, lets ComputeGains turn it into gain_ and has Apply write the output. Both
 * detectors share level_ and gain_ as scratch, so one must be finished before the next starts.
 * DoInitDynamics has to size these buffers and the delay lines before the first block.
 */
#include "fx/insert/Compressor.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "fx/insert/InsertEffectParameters.h"

namespace Quillon::dsp {

namespace {

// log2(10) / 20: 2^(dB * this) is the linear gain.
constexpr float kDbToLog2 = 0.1660964f;
// 20 / ln(10): ln(x) * this is x in dB.
constexpr float kLnToDb = 8.68588924f;
// 20 log10(1e-7) is -140, so this value meets the floor below and the dB curve has no jump where
// the logarithm is skipped.
constexpr float kSilenceDb = -140.0f;
constexpr float kLevelFloor = 1e-7f;
// The share of the reduction at 0 dB that make-up gives back.
constexpr float kMakeupShare = 0.70711f;
constexpr double kGainSeconds = 0.05;
constexpr double kWetSeconds = 0.01;
// Longest look-ahead (10 ms) plus room for the reads.
constexpr float kLineSeconds = 0.01f;
// Apply works in chunks of line size minus look-ahead, so this spare also keeps a chunk from
// shrinking to 0 frames at the longest look-ahead.
constexpr uint32_t kLineSpare = 5;

inline float DbToGain(float db) noexcept { return std::exp2(db * kDbToLog2); }

}  // namespace

Compressor::Compressor(const std::string& name)
    : DynamicsModuleInterface(name, kNumInputs, 2, CompressorParameters(), Output::kFinishedAudio),
      inputGain_(kGainSeconds), outputGain_(kGainSeconds), ratio_(kGainSeconds), threshold_(kGainSeconds),
      wet_(kWetSeconds) {
    SetParameterStepCount(kStereoMode, 2, 0.0f);
    SetParameterPlain(kInputGain, 0.0f);
    SetParameterPlain(kInGainCompensated, 0.0f);
    SetParameter(kKneeWidth, 0.0f);
    SetParameter(kStereoMode, 0.0f);
    SetParameterPlain(kLevelMeasureSmoothAR, 0.0f);
    SetParameterPlain(kLevelMeasureAtMs, 0.1f);
    SetParameterPlain(kLevelMeasureReMs, 1.0f);
    SetParameter(kRatioInfinite, 0.0f);
    SetParameter(kLookaheadEnable, 0.0f);
    SetParameter(kConfStereo, 1.0f);
    SetParameter(kSideChain, 0.0f);
    SetParameter(kGRLimitEnable, 0.0f);
    SetParameterPlain(kGRLimit, -140.0f);
    SetParameter(kConfOnlyComputeGain, 1.0f);
    // The level smoother's times are bound to their parameters here; those of gainSmoother_ are
    // set in ProcessDynamics instead, every block, from modulated values.
    ConnectParameter(kLevelMeasureAtMs, &Compressor::levelSmoother_, &DynamicsTools::SmootherAR::SetAttack,
                     &Compressor::bindingRate_);
    ConnectParameter(kLevelMeasureReMs, &Compressor::levelSmoother_, &DynamicsTools::SmootherAR::SetRelease,
                     &Compressor::bindingRate_);
}

// A cubic in Horner form, rising over the whole range: 20 dB reads about 0.52 and 60 dB just over
// 1, which the clamp cuts.
float Compressor::MeterValue(float e) noexcept {
    return std::clamp(((3.465e-6f * e - 5.11e-4f) * e + 0.03486f) * e, 0.0f, 1.0f);
}

// The compensated gain is added here and subtracted in OutputGainTarget. Apply multiplies both
// gains, so once they have settled it cancels in the audio and only drives the detector harder.
float Compressor::InputGainTarget() noexcept { return DbToGain(Plain(kInputGain) + Plain(kInGainCompensated)); }
float Compressor::OutputGainTarget() noexcept { return DbToGain(Plain(kOutputGain) - Plain(kInGainCompensated)); }

void Compressor::ClearLines() noexcept {
    for (DelayLineBase<float>& line : lines_)
        line.Clear();
}

// Buffers are rounded up to a multiple of 4 frames (30 becomes 32), and that padded size is also
// the limit ProcessDynamics puts on a block.
void Compressor::DoInitDynamics(uint32_t blockSize, float sampleRate) {
    bindingRate_ = sampleRate;
    const uint32_t padded = (blockSize + 3u) & ~3u;
    for (AlignedFloatVector* v : {&wetBuffer_, &level_, &gain_}) {
        v->resize(padded);
        v->shrink_to_fit();
    }
    wet_.SetRate(sampleRate);
    // One tick is one sample for "Wet", which is smoothed per sample; the four smoothers below
    // take a whole block per tick.
    wet_.SetTicks(1);
    wet_.SetRampLength(std::max(blockSize, 1u));
    wet_.UpdateCoefficients();
    for (SmootherLPF* s : {&inputGain_, &outputGain_, &ratio_, &threshold_}) {
        s->SetRate(sampleRate);
        s->SetTicks(blockSize);
        s->UpdateCoefficients();
    }
    // Records the length the ticks were just set for, so full-size blocks skip the recalculation
    // in SetBlockFrames. A block size of 0 matches no clamped length, so the first block then sets
    // the ticks.
    blockFrames_ = blockSize;
    const auto size = uint32_t(std::max(0.0f, std::floor(sampleRate * kLineSeconds))) + kLineSpare;
    for (DelayLineBase<float>& line : lines_)
        line.Resize(size);
}

// Smoothers jump to their targets, so nothing glides in from values before the reset. "Wet",
// threshold and ratio start from the unmodulated settings and move to the modulated ones from the
// next block on.
void Compressor::DoResetDynamics(bool) {
    inputGain_.Reset(InputGainTarget());
    outputGain_.Reset(OutputGainTarget());
    ratio_.Reset(Plain(kRatio));
    threshold_.Reset(Plain(kThreshold));
    wet_.Reset(Plain(kWet));
    OwnParam(kOutGainReduction).StoreNormalized(0.0f);
    ClearLines();
}

void Compressor::SetBlockFrames(uint32_t frames) noexcept {
    // An empty block still ticks the smoothers, so it counts as one frame rather than giving a
    // step of length 0.
    frames = std::max(frames, 1u);
    if (frames == blockFrames_)
        return;
    for (SmootherLPF* s : {&inputGain_, &outputGain_, &ratio_, &threshold_}) {
        s->SetTicks(frames);
        s->UpdateCoefficients();
    }
    blockFrames_ = frames;
}

bool Compressor::UpdateDynamicsParameters(const ProcessContext& context) {
    // The gain, ratio and threshold smoothers step once per block; a host may
    // send blocks shorter than the block size, and each step then covers only
    // the frames of this block, so the glides keep their 0.05 s.
    SetBlockFrames(context.numFrames);
    if (Changed(kConfStereo))
        stereo_ = Plain(kConfStereo) > 0.5f;
    if (Changed(kStereoMode)) {
        linked_ = Normalised(kStereoMode) >= 0.5f;
        detectors_ = linked_ ? 1 : 2;
    }
    if (Changed(kKneeWidth))
        knee_ = Plain(kKneeWidth);
    if (Changed(kRatioInfinite))
        infinite_ = Normalised(kRatioInfinite) >= 0.5f;
    if (Changed(kMakeup))
        makeupOn_ = Normalised(kMakeup) >= 0.5f;
    if (Changed(kLookaheadEnable) || Changed(kLookaheadTimeMs)) {
        if (Normalised(kLookaheadEnable) > 0.5f) {
            // With look-ahead off neither ComputeGains nor Apply writes the lines, so they still
            // hold audio and gains from when it was last on. They are emptied when it is switched
            // on, unless a pending reset will do that anyway.
            if (Changed(kLookaheadEnable) && !resetPending)
                ClearLines();
            const float samples = Plain(kLookaheadTimeMs) * 0.001f * bindingRate_;
            // Avoids unsigned wrap-around while the line has no storage yet. At 48 kHz a line of
            // 485 entries leaves room for 480, so 5 ms gives 240 samples.
            const uint32_t room = lines_[kGain0].Size() > kLineSpare ? lines_[kGain0].Size() - kLineSpare : 0;
            lookahead_ = std::min(uint32_t(std::max(samples, 0.0f)), room);
        } else {
            lookahead_ = 0;
        }
    }
    if (Changed(kInputGain) || Changed(kInGainCompensated))
        inputGain_.SetTarget(InputGainTarget());
    if (Changed(kOutputGain) || Changed(kInGainCompensated))
        outputGain_.SetTarget(OutputGainTarget());
    // These two stay constant for the whole block; ratio and threshold tick in ProcessDynamics,
    // once their modulated targets are known.
    gi_ = inputGain_.Tick();
    go_ = outputGain_.Tick();
    if (Changed(kLevelMeasureSmoothAR))
        levelSmoothing_ = Normalised(kLevelMeasureSmoothAR) > 0.5f;
    if (Changed(kSideChain))
        sideChain_ = Normalised(kSideChain) > 0.5f;
    if (Changed(kGRLimitEnable))
        limitOn_ = Plain(kGRLimitEnable) > 0.5f;
    if (Changed(kGRLimit))
        limitDb_ = Plain(kGRLimit);
    return true;
}

// A drop to g: the gains still waiting in the line (1 .. l - 1 samples before
// the newest) are pulled down onto the line from g towards the gain l samples
// back, g + k step at distance k, newest first, until one already lies on or
// below it. Entries not written since the last reset read 0 and stop the walk;
// during the line's first pass they are exactly the positions before index 0.
void Compressor::FadeIn(DelayLineBase<float>& line, uint32_t l, float g, float step) noexcept {
    float* data = line.Data();
    const uint32_t size = line.Size();
    const uint32_t newest = line.WritePosition() == 0 ? size - 1 : line.WritePosition() - 1;
    // Distance l is left out because its gain is the one leaving the line now and is the ramp's
    // end point.
    const uint32_t reach = line.Filled() < size ? std::min(l - 1, newest) : l - 1;
    // Distance k lies at index newest - k, first down to index 0, then from
    // the top of the storage down.
    uint32_t k = 1;
    // Returns true if it ran off index 0 with distances left, so a second call continues from the
    // top. With 485 entries and newest at 2, distances 1 and 2 sit at indices 1 and 0, and
    // distance 3 at 484.
    const auto segment = [&](uint32_t last) {  // distances k .. last, contiguous below newest
        int64_t i = int64_t(newest) - k;
        if (i < 0)
            i += size;
        // Indices i - 3 .. i hold distances k + 3 .. k; eight at a time, the
        // ramp advanced by addition.
        const __m128 vstep4 = _mm_set1_ps(4.0f * step);
        // _mm_set_ps takes its highest lane first, so lane 0 gets distance k + 3 and matches the
        // lowest address, i - 3.
        __m128 ramp = _mm_add_ps(_mm_set1_ps(g), _mm_mul_ps(_mm_add_ps(_mm_set1_ps(float(k)),
                                                                       _mm_set_ps(0.0f, 1.0f, 2.0f, 3.0f)),
                                                            _mm_set1_ps(step)));
        while (k + 7 <= last && i >= 7) {
            const __m128 ramp2 = _mm_add_ps(ramp, vstep4);
            const __m128 above = _mm_and_ps(_mm_cmpgt_ps(_mm_loadu_ps(data + i - 3), ramp),
                                            _mm_cmpgt_ps(_mm_loadu_ps(data + i - 7), ramp2));
            // If even one of the eight is on or below the ramp, nothing is stored; the scalar loop
            // redoes them and stops at the exact entry.
            if (_mm_movemask_ps(above) != 0xF)
                break;
            _mm_storeu_ps(data + i - 3, ramp);
            _mm_storeu_ps(data + i - 7, ramp2);
            ramp = _mm_add_ps(ramp2, vstep4);
            k += 8;
            i -= 8;
        }
        for (; k <= last && i >= 0; ++k, --i) {
            // With l = 4, g = 0.5 and a gain of 1 leaving the line, step is 0.125 and waiting
            // gains of 1 become 0.625, 0.75 and 0.875 at distances 1 to 3.
            const float ramp = g + float(k) * step;
            if (data[i] <= ramp)
                return false;
            data[i] = ramp;
        }
        return k <= last;
    };
    if (segment(reach))
        segment(reach);
}

// The caller picks the true version just when lookahead_ is above 0, so l is at least 1 there. The
// gain line advances one entry per frame, in step with the audio lines Apply fills later.
template <bool kLookahead>
void Compressor::ComputeGains(uint32_t d, uint32_t n, float threshold, float k) noexcept {
    SmootherAR& ballistics = gainSmoother_;
    const float knee = knee_;
    const float floorDb = limitOn_ ? limitDb_ : -HUGE_VALF;
    const float* level = level_.data();
    float* gain = gain_.data();
    DelayLineBase<float>& line = lines_[kGain0 + d];
    const uint32_t l = lookahead_;
    const float invL = l > 0 ? 1.0f / float(l) : 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        const float x = level[j];
        const float db = x >= kLevelFloor ? std::log(x) * kLnToDb : kSilenceDb;
        // GainComputer returns 0 or less; the sign is flipped so that more compression is a rising
        // value and takes the attack time. Detector d has its own smoother state.
        const float reduction = ballistics.Step(d, -GainComputer(db, threshold, k, knee));
        // The limit comes after the ballistics, so the smoother and the meter still follow the
        // full reduction. A reduction of 15 dB gives 0.178, or 0.501 with a limit of -6 dB.
        const float g = DbToGain(std::max(-reduction, floorDb));
        if constexpr (!kLookahead) {
            gain[j] = g;
        } else {
            line.Write(g);
            // Read(1) is the gain just written, so l + 1 reaches the one from l samples ago. The
            // fade needs at least one entry between the two, hence l >= 2 below, and starts just
            // when the gain falls.
            const float gd = line.Read(int64_t(l) + 1);
            if (l >= 2 && line.Read(2) > g)
                FadeIn(line, l, g, (gd - g) * invL);
            gain[j] = gd;
        }
    }
}

// The gains are folded into the wet share, so the dry share is the raw input. With w = 0.5 and a
// total gain of 0.5 the factor is 0.75.
void Compressor::Apply(const float* in, float* out, Line line, uint32_t n) noexcept {
    const float* w = wetBuffer_.data();
    const float* g = gain_.data();
    const float scale = gi_ * go_ * (makeupOn_ ? makeup_ : 1.0f);
    if (lookahead_ == 0) {
        for (uint32_t j = 0; j < n; ++j)
            out[j] = in[j] * (1.0f - w[j] + g[j] * scale * w[j]);
        return;
    }
    // In chunks short enough that the delayed entries are still in the line.
    DelayLineBase<float>& audio = lines_[line];
    // After m frames are written, the oldest one read lies l + m entries back, which must not
    // exceed the line. With 485 entries and l = 240, a block of 512 runs as 245, 245 and 22.
    const uint32_t chunk = audio.Size() - lookahead_;
    // level_ can be overwritten here because ComputeGains has already used the levels; gain_ must
    // stay intact for the second channel when linked.
    float* delayed = level_.data();
    for (uint32_t j0 = 0; j0 < n; j0 += chunk) {
        const uint32_t m = std::min(chunk, n - j0);
        // The chunk is stored before any of it is output, so out may be the same buffer as in.
        audio.WriteBlock(in + j0, m);
        audio.ReadBlock(int64_t(lookahead_) + 1, delayed, m);
        for (uint32_t j = 0; j < m; ++j)
            out[j0 + j] = delayed[j] * (1.0f - w[j0 + j] + g[j0 + j] * scale * w[j0 + j]);
    }
}

bool Compressor::ProcessDynamics(const ProcessContext& context) {
    const uint32_t n = std::min(context.numFrames, uint32_t(level_.size()));
    const float* const* in = context.inputs;
    float* const* out = context.outputs;
    const float* in0 = in && context.numInputs > 0 ? in[kInLeft] : nullptr;
    const float* in1 = in && context.numInputs > 1 ? in[kInRight] : nullptr;
    float* out0 = out && context.numOutputs > 0 ? out[0] : nullptr;
    float* out1 = out && context.numOutputs > 1 ? out[1] : nullptr;
    const bool mono = !stereo_ || !in1 || !out1;

    wet_.SetTarget(OwnParam(kWet).GetModulatedValue(context, kInWet));
    wet_.ProcessBlock(wetBuffer_.data(), n);
    threshold_.SetTarget(OwnParam(kThreshold).GetModulatedValue(context, kInThreshold));
    ratio_.SetTarget(OwnParam(kRatio).GetModulatedValue(context, kInRatio));
    gainSmoother_.SetAttack(OwnParam(kAttack).GetModulatedValue(context, kInAttack), bindingRate_);
    gainSmoother_.SetRelease(OwnParam(kRelease).GetModulatedValue(context, kInRelease), bindingRate_);
    const float ratio = ratio_.Tick();
    const float threshold = threshold_.Tick();
    // The negated test also catches a NaN ratio. A ratio of 0 or less acts as infinite (k = -1); a
    // ratio of 4 gives k = -0.75.
    const float invR = infinite_ || !(ratio > 0.0f) ? 0.0f : 1.0f / ratio;
    const float k = invR - 1.0f;
    // Uses this block's threshold and k, so it must follow the ticks. Threshold -20 dB, ratio 4
    // and a hard knee give -15 dB at 0 dB, hence 10.6 dB of make-up.
    if (makeupOn_)
        makeup_ = DbToGain(-kMakeupShare * GainComputer(0.0f, threshold, k, knee_));

    // Side chain when it is switched on and its input is there; otherwise the
    // audio is the detector's source.
    const float* sc0 = sideChain_ && in && context.numInputs > kInSideChainLeft ? in[kInSideChainLeft] : nullptr;
    // With a side chain both unlinked detectors read the same level: the louder of the two inputs,
    // or the left one alone if the right is absent.
    const float* sc1 = sc0 && !mono && context.numInputs > kInSideChainRight ? in[kInSideChainRight] : nullptr;

    float e = 0.0f;
    const uint32_t detectors = mono ? 1 : detectors_;
    for (uint32_t d = 0; d < detectors; ++d) {
        float* level = level_.data();
        const float gi = gi_;
        // Without a left input the detector is fed silence instead of being skipped, so the
        // reduction keeps releasing while the outputs are zeroed.
        if (!in0) {
            std::fill(level, level + n, 0.0f);
        } else if (sc0 && sc1) {
            for (uint32_t j = 0; j < n; ++j)
                level[j] = std::max(std::fabs(sc0[j]), std::fabs(sc1[j])) * gi;
        } else if (sc0) {
            for (uint32_t j = 0; j < n; ++j)
                level[j] = std::fabs(sc0[j] * gi);
        } else if (mono || !linked_) {
            const float* x = d == 0 ? in0 : in1;
            for (uint32_t j = 0; j < n; ++j)
                level[j] = std::fabs(x[j] * gi);
        } else {
            for (uint32_t j = 0; j < n; ++j)
                level[j] = std::max(std::fabs(in0[j] * gi), std::fabs(in1[j] * gi));
        }
        if (levelSmoothing_)
            for (uint32_t j = 0; j < n; ++j)
                level[j] = levelSmoother_.Step(d, level[j]);
        if (lookahead_ > 0)
            ComputeGains<true>(d, n, threshold, k);
        else
            ComputeGains<false>(d, n, threshold, k);

        if (!in0) {
            for (float* o : {out0, mono ? nullptr : out1})
                if (o)
                    std::fill(o, o + n, 0.0f);
        } else if (mono) {
            if (out0)
                Apply(in0, out0, kAudioLeft, n);
        } else if (linked_) {
            Apply(in0, out0, kAudioLeft, n);
            Apply(in1, out1, kAudioRight, n);
        } else {
            Apply(d == 0 ? in0 : in1, d == 0 ? out0 : out1, d == 0 ? kAudioLeft : kAudioRight, n);
        }
        // The reduction at the end of the block, not its peak, goes to the meter; of two detectors
        // the larger counts.
        e = std::max(e, gainSmoother_.state[d]);
    }
    OwnParam(kOutGainReduction).StoreNormalized(MeterValue(e));
    return true;
}

}  // namespace Quillon::dsp
