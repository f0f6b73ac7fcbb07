// Grain engine of the granular sample oscillator: triggers from the grain
// clock with the density skip, slot re-selection, start position with scan
// and random spreads, one grain per unison voice (two in pair mode), the
// eight envelopes, the stop fade, the resonator stages and the crusher per
// grain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "samples/SmartSampleData.h"
#include "synth/extra/GranularMath.h"
#include "synth/extra/SampleGranularOsc.h"

namespace Quillon::dsp {

namespace {

constexpr float kTwoPow32Inverse = 2.3283064e-10f;  // 2^-32
constexpr float kTwoPow31Inverse = 4.6566129e-10f;  // 2^-31
constexpr uint64_t kMinStdModulus = 2147483647u;    // 2^31 - 1
constexpr uint64_t kMinStdMultiplier = 48271u;
constexpr float kMaxGrainMs = 2000.0f;
constexpr float kVolumeDropScale = 7.9726276f;  // log2 units: at most about 48 dB
constexpr float kPitchDecimationScale = 0.0029662764f;
constexpr float kFmFrames = 4000.0f;
constexpr std::array<float, ResonatorStage::kBands> kBandWeights = {1.0f,        0.5f,   1.0f / 3.0f, 0.25f,
                                                                    1.0f / 6.0f, 0.125f, 0.125f,      0.125f};
constexpr uint32_t kHeardBands = 6;

}  // namespace

using granular::Lerp;
using granular::Svf;

// What one trigger decides for its grains.
struct SampleGranularOsc::Trigger {
    bool registration = false;
    bool inSlotDirection = true;
    float pitchRatio[2] = {1.0f, 1.0f};
    float start[2] = {0.0f, 0.0f};  // frames
    float sizeMs[2] = {0.0f, 0.0f};
    float gainLeft[2] = {0.0f, 0.0f};
    float gainRight[2] = {0.0f, 0.0f};
    int32_t envelopeType = 0;
    granular::EnvelopeValues envelope;
};

float SampleGranularOsc::ArrowDraw(int32_t mode) noexcept {
    const uint32_t x = NextRandom();
    if (mode == 0)
        return -float(x) * kTwoPow32Inverse;
    if (mode == 1)
        return float(x) * kTwoPow32Inverse;
    return float(x) * kTwoPow31Inverse - 1.0f;
}

uint32_t SampleGranularOsc::NextDirection() noexcept {
    directionState = uint32_t(uint64_t(directionState) * kMinStdMultiplier % kMinStdModulus);
    return directionState;
}

// Semitones of a pitch draw p (up to +-100), scaled and optionally snapped.
float SampleGranularOsc::PitchOffset(float p) const noexcept {
    float s = std::clamp(37.0f * p, -3600.0f, 3600.0f) * 0.01f * randomPitch;
    if (quantizeOn) {
        const auto n = int32_t(s);  // towards zero
        const int32_t octave = n >= 0 ? n / 12 : -((11 - n) / 12);
        s = float(12 * octave + int32_t(scaleQuantizer.nearest[n - 12 * octave]));
    }
    return s;
}

void SampleGranularOsc::RenderGrains(const ProcessContext& context, const VoiceStack& stack, float coarse,
                                     float fine) noexcept {
    const uint32_t frames = context.numFrames;
    float* left = context.outputs[0];
    float* right = context.outputs[1];
    std::memset(left, 0, sizeof(float) * frames);
    std::memset(right, 0, sizeof(float) * frames);

    // Surplus grains over the limit fade out, oldest first (pairs together).
    for (uint32_t v = 0; v < stack.count; ++v) {
        const GrainPool& pool = grainPools[v];
        if (pool.GetActiveCount() <= maxGrainsLimit)
            continue;
        uint32_t surplus = pool.GetActiveCount() - maxGrainsLimit;
        if (panMode == 1)
            surplus = std::min<uint32_t>(surplus + (surplus & 1u), pool.GetActiveCount());
        for (uint16_t i = pool.GetLiveHead(); surplus > 0 && i != GrainPool::kNone; i = pool.NextLive(i), --surplus)
            grains[v][i].stopping = 1;
    }

    bool stereo = false;
    for (uint32_t k = 0; k < loadedSlots.count; ++k) {
        const uint32_t s = loadedSlots.items[k];
        stereo = stereo || (slotSamples[s] && slotSamples[s]->GetNumChannels() == 2) || SlotPlain(kSlot1Pan, s) != 0.5f;
    }
    stereo = stereo || (randomPan != 0.0f && panMode == 0) || (width != 0.0f && panMode == 1) || resonatorFx;
    if (unisonFx)
        stereo = stereo || stack.stereo || stack.stereoInput;
    SetParameter(kIsStereo, stereo ? 1.0f : 0.0f);

    ScheduleGrains(context, stack, coarse, fine);

    const uint32_t crushChannels = stereo ? 2 : 1;
    if (resonatorFx)
        for (auto& input : resonatorInput) {
            std::fill_n(input[0], frames, 0.0f);
            std::fill_n(input[1], frames, 0.0f);
        }
    for (uint32_t v = 0; v < stack.count; ++v)
        RenderVoiceGrains(v, stack, frames, crushChannels, left, right);
    if (resonatorFx)
        RunResonatorStages(left, right, frames);

    ToneFilter(left, 0, frames);
    ToneFilter(right, 1, frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] *= mainVolumeBuffer[i];
        right[i] *= mainVolumeBuffer[i];
    }
    requestCounter += frames;
}

void SampleGranularOsc::ScheduleGrains(const ProcessContext& context, const VoiceStack& stack, float coarse,
                                       float fine) noexcept {
    GranularPhaseHelper& clock = GetGrainClock();
    const float* ticks = clock.GetTriggerBuffer();
    if (!ticks)
        return;
    // Clock frequency: the free rate in Hz, or the tempo over the synced
    // cycle (whole notes) x 240.
    const float rate = clock.GetRateBuffer()[0];
    float clockHz = clock.IsSynced() ? tempo / (std::max(rate, 1e-6f) * 240.0f) : rate;
    if (!(clockHz > 1e-3f))
        clockHz = 1e-3f;
    const float skip = arrowModeDensity == 1 ? std::clamp(1.0f - 0.25f / clockHz, 0.25f, 0.95f) * randomDensity : 0.0f;

    const uint32_t frames = context.numFrames;
    for (uint32_t i = 0; i < frames; ++i) {
        const float u0 = float(NextRandom()) * kTwoPow32Inverse;
        if (ticks[i] > 0.5f && (u0 >= skip || startFlag)) {
            Trigger t;
            if (!StartTrigger(context, coarse, fine, t))
                return;  // no slot: scheduling ends for this block, the sounding grains go on
            for (uint32_t v = 0; v < stack.count; ++v) {
                GrainPool& pool = grainPools[v];
                if (pool.GetActiveCount() >= maxGrainsLimit)
                    continue;
                const bool made = MakeGrain(v, stack, t, false, i);
                if (panMode == 1 && pool.GetActiveCount() < maxGrainsLimit)
                    MakeGrain(v, stack, t, true, i);
                if (made && pool.GetActiveCount() >= maxGrainsLimit) {
                    // At the limit: the oldest (pair) fades out.
                    const uint16_t oldest = pool.GetLiveHead();
                    grains[v][oldest].stopping = 1;
                    if (panMode == 1 && pool.NextLive(oldest) != GrainPool::kNone)
                        grains[v][pool.NextLive(oldest)].stopping = 1;
                }
            }
        }
        if (context.songPosition >= 0.0f) {
            scanOffset += speed;
            const auto length = double(std::abs(region.playEnd - region.playStart));
            if (scanOffset >= length)
                scanOffset -= length;
            if (scanOffset <= -length)
                scanOffset += length;
        }
    }
}

bool SampleGranularOsc::StartTrigger(const ProcessContext& context, float coarse, float fine, Trigger& t) noexcept {
    startFlag = false;
    if (requestCounter >= fiftyMs) {
        requestCounter = 0;
        t.registration = true;
    }
    if (!gateActive) {
        gateActive = true;
        gateCounter = 0;
    }
    const int32_t mode = Step(kSampleMode);
    if (!(roundRobinPerKey && (mode == kRoundRobin || mode == kRandom))) {
        roundRobinCounter = loadedSlots.count > 0 ? (roundRobinCounter + 1) % loadedSlots.count : 0;
        SelectSlot(context);
    }
    const SmartSampleData* sample = CurrentSample();
    if (!sample)
        return false;
    const auto s = uint32_t(currentSlot);
    reverse = SlotPlain(kSlot1Reverse, s) > 0.5f;
    const float startFraction = Modulated(context, kStart, kStartIn);
    PrepareSlotPlayback(HeadPlacement::kAtStart, true, startFraction);

    // Start position with the scan, wrapped into the play region.
    const Region& r = region;
    const auto playStart = double(r.playStart), playEnd = double(r.playEnd);
    const double span = playEnd - playStart;
    const double length = std::fabs(span);
    const float speedNow = Modulated(context, kSpeed, kSpeedIn);
    double start = playStart + scanOffset + span * double(startFraction);
    if (start == playEnd) {
        start = reverse ? playEnd + 1.0 : playEnd - 1.0;
    } else if (!reverse) {
        if (start == playStart && speedNow < 0.0f) {
            start = playEnd - 1.0;
        } else {
            if (start > playEnd)
                start -= length;
            if (start < playStart)
                start += length;
        }
    } else if (start == playStart) {
        start = speedNow <= 0.0f ? playStart - 1.0 : playEnd + 1.0;
    } else {
        if (start < playEnd)
            start += length;
        if (start > playStart)
            start -= length;
    }
    grainStartPos = int32_t(start);
    UpdatePlaybackRate(coarse, fine);

    if (arrowModeDensity == 0) {
        const float u = NextUniform();
        densityRateOffset = randomDensity * (GetGrainClock().IsSynced() ? 0.9f - 0.8f * u * u : 0.2f + 0.6f * u);
    } else {
        densityRateOffset = 0.0f;
    }

    // Pitch: two draws of 0..100 combined by the arrow mode.
    const auto pitchDraw = [this] {
        const float r1 = float(NextRandom()) * kTwoPow32Inverse * 100.0f;
        const float r2 = float(NextRandom()) * kTwoPow32Inverse * 100.0f;
        return arrowModePitch == 0 ? (r1 + r2) * 0.5f : arrowModePitch == 1 ? -(r1 + r2) * 0.5f : r1 - r2;
    };
    const float p1 = pitchDraw();
    t.pitchRatio[0] = std::exp2(PitchOffset(p1) / 12.0f);

    const float startDraw = ArrowDraw(arrowModeStart);
    const auto startOffset = float(span) * startDraw * randomStart;

    float z = grainSizeMs;
    if (sizeMode >= 1 && sizeMode <= 3)
        z = grainSizeSeconds * 1000.0f;
    else if (sizeMode >= 4)
        z = grainSizeRatio * 1000.0f / GetClockFrequency();
    const auto sizeOffset = [this, z](float r) {
        return r != 0.0f ? (r > 0.0f ? kMaxGrainMs - z : z - 1.0f) * r * randomSize : 0.0f;
    };
    const float e1 = sizeOffset(ArrowDraw(arrowModeSize));

    // Direction: a uniform double from two MINSTD draws.
    const uint32_t x1 = NextDirection();
    const uint32_t x2 = NextDirection();
    const double d = (double(x2 - 1) * 2147483646.0 + double(x1 - 1)) / (2147483646.0 * 2147483646.0);
    t.inSlotDirection = d < double(randomDirection);

    // Level and pan.
    const uint32_t a = NextRandom();
    const uint32_t b = NextRandom();
    const float drop = float(a > b ? a - b : b - a) * kTwoPow32Inverse * kVolumeDropScale * randomVolume;
    const float gain = std::exp2(0.1660964f * SlotPlain(kSlot1Gain, s) - drop);
    const float q = float(NextRandom()) * kTwoPow31Inverse - 1.0f;
    const float panSpread = randomPan * 0.5f * q;
    const float pan = SlotPlain(kSlot1Pan, s);
    if (panMode == 0) {
        t.gainLeft[0] = (1.0f - pan) * (0.5f - panSpread) * 4.0f * gain;
        t.gainRight[0] = pan * (0.5f + panSpread) * 4.0f * gain;
    } else {
        t.gainLeft[0] = (1.0f - pan) * 2.0f * gain;
        t.gainRight[1] = pan * 2.0f * gain;
    }
    t.envelopeType = Step(kEnvelope);
    if (t.envelopeType < 0 || t.envelopeType > 7)
        t.envelopeType = 0;
    t.envelope = granular::EnvelopeShape(t.envelopeType, Modulated(context, kEnvelopeParam, kEnvelopeParamIn));

    const auto clampStart = [&r](float position) {
        return std::clamp(position, float(r.trimStart), float(r.trimStop));
    };
    t.start[0] = clampStart(float(grainStartPos) + startOffset);
    t.sizeMs[0] = z + e1;
    if (panMode == 1) {
        // The second grain of a pair: its own draws, pulled towards the
        // first grain's by "Width" (0: identical).
        const float p2 = pitchDraw();
        t.pitchRatio[1] = std::exp2(PitchOffset((p2 - p1) * width + p1) / 12.0f);
        const float startDraw2 = ArrowDraw(arrowModeStart);
        t.start[1] = clampStart(float(grainStartPos) +
                                ((startDraw2 - startDraw) * width + startDraw) * float(span) * randomStart);
        const float e3 = sizeOffset(ArrowDraw(arrowModeSize));
        t.sizeMs[1] = z + (e3 - e1) * width + e1;
    }
    return true;
}

float SampleGranularOsc::GetClockFrequency() noexcept {
    GranularPhaseHelper& clock = GetGrainClock();
    const float* rates = clock.GetRateBuffer();
    const float rate = rates ? rates[0] : 0.0f;
    const float hz = clock.IsSynced() ? tempo / (std::max(rate, 1e-6f) * 240.0f) : rate;
    return hz > 1e-3f ? hz : 1e-3f;
}

bool SampleGranularOsc::MakeGrain(uint32_t v, const VoiceStack& stack, const Trigger& t, bool second,
                                  uint32_t sampleIndex) noexcept {
    const SmartSampleData& sample = *CurrentSample();
    const uint32_t k = second ? 1 : 0;
    const Region& r = region;
    const double sign = reverse ? -1.0 : 1.0;
    const double origin =
        std::clamp(double(t.start[k]) + sign * double(kVoiceStartOffsets[v]), double(r.trimStart), double(r.trimStop));
    const double room = reverse ? origin - double(r.playEnd) : double(r.playEnd) - origin;
    const double increment = double(playbackRate) * double(stack.ratios[v]) * double(t.pitchRatio[k]);
    double length =
        double(std::clamp(t.sizeMs[k], 1.0f, kMaxGrainMs)) * double(sampleRate) / 1000.0 * std::fabs(increment);
    length = std::clamp(length, 0.0, std::max(room, 0.0));
    if (!(length > 0.0))
        return false;

    GrainPool& pool = grainPools[v];
    const uint16_t index = pool.AcquireLowest();
    Grain& g = grains[v][index];
    g = Grain{};
    g.rangeFirst = float(origin);
    g.rangeSecond = float(origin + sign * length);
    g.phaseFromFirst = 1;
    if (t.inSlotDirection) {
        g.position = origin;
        g.increment = increment;
        g.stopPosition = origin + sign * length;
    } else {
        g.position = origin + sign * std::trunc(length);
        g.increment = -increment;
        g.stopPosition = origin;
    }
    g.readPosition = g.position;
    g.descending = g.increment < 0.0 ? 1 : 0;
    g.startOffset = sampleIndex;
    g.slot = uint32_t(currentSlot);
    g.length = float(length);
    g.gainLeft = t.gainLeft[k];
    g.gainRight = t.gainRight[k];
    g.rootFrequency = rootFrequency;
    g.frames = sample.GetNumFrames();
    g.dataLeft = sample.GetLeft();
    g.dataRight = sample.GetNumChannels() == 2 ? sample.GetRight() : sample.GetLeft();
    g.envelopeType = t.envelopeType;
    g.envelopeShape = t.envelope.a;
    g.envelopeParam = t.envelope.b;
    g.slotReverse = reverse ? 1 : 0;
    g.resonatorIndex = resonatorIndex;

    if (t.registration && v == 0 && !second && requestPool.GetActiveCount() < kRequestPoolSize) {
        const uint16_t entry = requestPool.AcquireLowest();
        requestRecords[entry] = index;
        g.requestIndex = entry;
        g.registered = 1;
    }
    if (resonatorFx && v == 0) {
        TuneResonator(resonators[resonatorIndex],
                      std::exp2(resonatorCoarse / 12.0f) * targetFrequency * t.pitchRatio[k], inharmonicityBuffer[0]);
        resonatorIndex = (resonatorIndex + 1) % kResonatorStages;
    } else if (bitCrushFx) {
        float factor = decimation;
        if (bitCrushPitchFollow)
            factor = currentDecimate * kPitchDecimationScale * sample.GetSampleRate() /
                     std::max(targetFrequency * t.pitchRatio[k], 0.01f);
        g.decimation = std::max(factor, 1.0f);
        g.inverseDecimation = 1.0f / g.decimation;
    }
    return true;
}

namespace {

// Envelope values over [from, to) from the phases in env, one type per loop.
template <int32_t kType>
void FillEnvelope(float* env, uint32_t from, uint32_t to, float a, float b, float halfMsShare) noexcept {
    uint32_t j = from;
    if constexpr (kType == 3) {
        // The Gaussian four samples at a time: P2(-0.7213475 a (phi - 0.5)^2).
        using Ops = simd::NativeOps;
        const auto scale = Ops::Set1(-0.7213475f * a);
        for (; j + 4 <= to; j += 4) {
            const auto phi = Ops::Min(Ops::Max(Ops::Load(env + j), Ops::Set1(0.0f)), Ops::Set1(1.0f));
            const auto d = Ops::Sub(phi, Ops::Set1(0.5f));
            Ops::Store(env + j, granular::Pow2<Ops>(Ops::Mul(scale, Ops::Mul(d, d))));
        }
    }
    for (; j < to; ++j)
        env[j] = granular::Envelope(kType, env[j], a, b, halfMsShare);
}

void ApplyEnvelope(int32_t type, float* env, uint32_t from, uint32_t to, float a, float b, float q) noexcept {
    switch (type) {
    case 1: FillEnvelope<1>(env, from, to, a, b, q); break;
    case 2: FillEnvelope<2>(env, from, to, a, b, q); break;
    case 3: FillEnvelope<3>(env, from, to, a, b, q); break;
    case 4: FillEnvelope<4>(env, from, to, a, b, q); break;
    case 5: FillEnvelope<5>(env, from, to, a, b, q); break;
    case 6: FillEnvelope<6>(env, from, to, a, b, q); break;
    case 7: FillEnvelope<7>(env, from, to, a, b, q); break;
    default: FillEnvelope<0>(env, from, to, a, b, q); break;
    }
}

}  // namespace

void SampleGranularOsc::RenderGrain(Grain& g, uint32_t v, const VoiceStack& stack, uint32_t frames,
                                    uint32_t crushChannels, float* left, float* right, uint8_t* active,
                                    bool& finished) noexcept {
    const uint32_t first = std::min(g.startOffset, frames);
    const auto last = double(g.frames - 2);
    const double increment = g.increment;
    const double origin = g.phaseFromFirst ? double(g.rangeFirst) : double(g.rangeSecond);
    const float phaseSign = g.slotReverse ? -1.0f : 1.0f;
    const float inverseLength = g.length > 0.0f ? 1.0f / g.length : 0.0f;
    const float fm = fmFx ? kFmFrames * fmAmount / std::max(g.rootFrequency, 0.01f) : 0.0f;
    const float* m = modSignal[v];
    float* valueLeft = grainLeft;
    float* valueRight = grainRight;
    float* env = envelopeBuffer;
    double position = g.position;
    double read = g.readPosition;
    uint32_t end = frames;
    for (uint32_t j = first; j < frames; ++j) {
        const double at = std::clamp(fm != 0.0f ? read : position, 0.0, last);
        valueLeft[j] = Lerp(g.dataLeft, at);
        valueRight[j] = Lerp(g.dataRight, at);
        env[j] = phaseSign * float(position - origin) * inverseLength;
        const double next = position + increment;
        const bool ends = g.descending ? g.stopPosition >= next : g.stopPosition <= next;
        position = next;
        read = fm != 0.0f ? std::clamp(read + increment + double(m[j] * fm), 0.0, last) : next;
        // A fading grain ends at its stop position too: it never reads past
        // its segment while its fade runs out.
        if (ends) {
            end = j + 1;
            finished = true;
            break;
        }
    }
    if (g.stopping) {
        // The stop fade: from the last envelope level to 0 in steps of 4 ms
        // full scale, then the grain is dead. The level may start below 0
        // (the windowed sinc's side lobes), so it steps towards 0 from either
        // side.
        float level = g.fadeLevel;
        for (uint32_t j = first; j < end; ++j) {
            env[j] = level;
            level += level > 0.0f ? -rampStep : rampStep;
            if (std::abs(level) <= rampStep) {
                level = 0.0f;
                g.dead = 1;
                if (!finished) {
                    end = j + 1;
                    finished = true;
                }
                break;
            }
        }
        g.fadeLevel = level;
    } else {
        ApplyEnvelope(g.envelopeType, env, first, end, g.envelopeShape, g.envelopeParam,
                      g.length > 0.0f ? halfMs / g.length : 1.0f);
        g.fadeLevel = end > first ? env[end - 1] : g.fadeLevel;
    }
    if (bitCrushFx)
        BitCrushBlock(valueLeft, valueRight, crushChannels, first, end, g.decimation, g.inverseDecimation, g.crushDc,
                      g.crushCounter, g.crushSlope, g.crushHeld, 0, 2);
    const float* panLeft = stack.leftGains[v];
    const float* panRight = stack.rightGains[v];
    const float gl = g.gainLeft, gr = g.gainRight;
    using Ops = simd::NativeOps;
    uint32_t j = first;
    for (const auto vgl = Ops::Set1(gl), vgr = Ops::Set1(gr); j + 4 <= end; j += 4) {
        const auto e = Ops::Load(env + j);
        Ops::Store(left + j, Ops::Add(Ops::Load(left + j), Ops::Mul(Ops::Mul(Ops::Load(panLeft + j), vgl),
                                                                    Ops::Mul(Ops::Load(valueLeft + j), e))));
        Ops::Store(right + j,
                   Ops::Add(Ops::Load(right + j),
                            Ops::Mul(Ops::Mul(e, vgr), Ops::Mul(Ops::Load(valueRight + j), Ops::Load(panRight + j)))));
    }
    for (; j < end; ++j) {
        left[j] += panLeft[j] * gl * valueLeft[j] * env[j];
        right[j] += env[j] * gr * valueRight[j] * panRight[j];
    }
    if (active)
        std::fill(active + first, active + end, uint8_t(1));
    g.position = position;
    g.readPosition = read;
    g.startOffset = 0;
}

void SampleGranularOsc::RenderVoiceGrains(uint32_t v, const VoiceStack& stack, uint32_t frames, uint32_t crushChannels,
                                          float* out0, float* out1) noexcept {
    GrainPool& pool = grainPools[v];
    uint32_t finishedCount = 0;
    for (uint16_t i = pool.GetLiveHead(); i != GrainPool::kNone; i = pool.NextLive(i)) {
        Grain& g = grains[v][i];
        if (!g.dataLeft || !g.dataRight)
            continue;
        float* left = out0;
        float* right = out1;
        uint8_t* active = nullptr;
        if (resonatorFx) {
            const uint32_t stage = std::min(g.resonatorIndex, kResonatorStages - 1);
            left = resonatorInput[stage][0];
            right = resonatorInput[stage][1];
            active = resonators[stage].active.data();
        }
        bool finished = false;
        RenderGrain(g, v, stack, frames, crushChannels, left, right, active, finished);
        if (finished && finishedCount < finishedList.size())
            finishedList[finishedCount++] = i;
    }
    // Released newest-finished first.
    while (finishedCount > 0) {
        const uint16_t i = finishedList[--finishedCount];
        const Grain& g = grains[v][i];
        if (g.registered)
            requestPool.Release(uint16_t(g.requestIndex));
        pool.Release(i);
    }
}

void SampleGranularOsc::RunResonatorStages(float* out0, float* out1, uint32_t frames) noexcept {
    for (uint32_t c = 0; c < 2; ++c) {
        float* out = c == 0 ? out0 : out1;
        for (uint32_t i = 0; i < frames; ++i) {
            const float mix = resonatorMixBuffer[i];
            const float spread = std::clamp(inharmonicityBuffer[i], 1.0f, 2.0f);
            float wet = 0.0f;
            float dry = 0.0f;
            for (uint32_t s = 0; s < kResonatorStages; ++s) {
                ResonatorStage& stage = resonators[s];
                const bool on = stage.active[i] != 0;
                float x = 0.0f;
                if (on) {
                    const float in = resonatorInput[s][c][i];
                    dry += (1.0f - mix) * in;
                    x = Svf(stage.highPass, stage.highPassState[c], Svf(stage.lowPass, stage.lowPassState[c], in));
                }
                auto& s1 = stage.s1[c];
                auto& s2 = stage.s2[c];
                float bands = 0.0f;
                for (uint32_t n = 0; n < ResonatorStage::kBands; ++n) {
                    const float v3 = x - s2[n];
                    const float b = stage.a1[n] * s1[n] + stage.a2[n] * v3;
                    const float l = s2[n] + stage.a2[n] * s1[n] + stage.a3[n] * v3;
                    s1[n] = 2.0f * b - s1[n];
                    s2[n] = 2.0f * l - s2[n];
                    if (n < kHeardBands)
                        bands += kBandWeights[n] * b;
                }
                wet += bands / spread;
            }
            out[i] += mix * (1.0f / 6.0f) * wet + dry;
        }
    }
    for (ResonatorStage& stage : resonators)
        std::fill(stage.active.begin(), stage.active.end(), uint8_t(0));
}

}  // namespace Quillon::dsp
