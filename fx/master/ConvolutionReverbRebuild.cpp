// Impulse-response preparation: reading the file, shortening, reduced rate,
// resampling with stretch, gain and decay, then the engine build and its
// hand-over. Worker thread, or the control thread inside Init.
#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "audiofile/sndfile_wrapper.h"
#include "dsp/util/CoefficientTables.h"
#include "fx/master/ConvolutionReverb.h"
#include "log/Log.h"

namespace Quillon::dsp {

namespace {

constexpr const char* kCategory = "audio_engine";
constexpr float kDbToLog2 = 0.1660964f;  // 2^(0.1660964 dB) = 10^(dB / 20)
constexpr double kMinResampleFactor = 1.0 / 256.0;
constexpr double kMaxResampleFactor = 256.0;
// -ln(10) / 20: dB per second to the exponent of a per-second gain.
constexpr double kDbToNeper = -0.115129255;
// "Decay" d weights the IR by e^((5d - 5) t): 0 gives e^(-5t), about -43 dB
// per second.
constexpr double kDecayExponent = 5.0;
// The highest factor used: the processor's frame counts are multiples of 4,
// so a factor of 4 or less never splits a block.
constexpr uint32_t kMaxDecimation = 4;

// Resamples one channel by factor with a fresh copy of the pristine handle
// (each call starts from an empty filter history), lastFlag set; samples the
// library does not produce stay 0.
void ResampleChannel(void* pristine, double factor, ConvolutionReverb::IrVector& channel) {
    const size_t inLength = channel.size();
    auto n = size_t(std::floor(factor * double(inLength)));
    if (n == 0) {
        channel.resize(1);
        return;
    }
    ConvolutionReverb::IrVector out(n, 0.0f);
    ResamplerHandle handle(resample_dup(pristine));
    if (!handle)
        throw std::bad_alloc();
    int used = 0;
    resample_process(handle.Get(), factor, channel.data(), int(inLength), 1, &used, out.data(), int(n));
    channel.swap(out);
}

// Sets NaN and infinite samples to 0 and returns how many there were.
size_t ZeroNonFinite(ConvolutionReverb::IrVector& channel) noexcept {
    size_t replaced = 0;
    for (float& x : channel)
        if (!std::isfinite(x)) {
            x = 0.0f;
            ++replaced;
        }
    return replaced;
}

}  // namespace

bool ConvolutionReverb::LoadImpulseResponseFile(const std::string& path, IrVector& left, IrVector& right,
                                                float& fileRate) {
    SndFileWrapper reader;
    if (!reader.Open(path.c_str(), sndfile::SFM_READ) || !reader.IsOpen()) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: cannot load impulse response ", path, " (",
                  reader.GetLastErrorString(), ")");
        return false;
    }
    const sndfile::SF_INFO info = reader.GetInfo();
    const bool complete = reader.ReadAllFrames(left, right, kMaxIrMilliseconds);
    fileRate = float(info.samplerate);
    reader.Close();
    if (!complete)
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response ", path, " not used (", info.channels,
                  " channels, or a short read; one or two channels are read)");
    return complete;
}

uint32_t ConvolutionReverb::ChooseDecimation(float sampleRate, size_t blockSize, bool allowed,
                                             float maxInternalRate) {
    if (!allowed || !(sampleRate > maxInternalRate))
        return 0;
    const auto r = uint64_t(sampleRate);
    uint32_t d = 0;
    if (r % 2 == 0 && sampleRate * 0.5f <= maxInternalRate)
        d = 2;
    else if (r % 4 == 0 && sampleRate * 0.25f <= maxInternalRate)
        d = 4;
    else if (r % 6 == 0 && sampleRate * 0.16666667f <= maxInternalRate)
        d = 6;
    else if (r % 8 == 0 && sampleRate * 0.125f <= maxInternalRate)
        d = 8;
    // 6 and 8 would split blocks of a multiple of 4 frames: 4 runs the
    // engine a little above the internal rate instead.
    d = std::min(d, kMaxDecimation);
    if (d != 0 && blockSize % (4 * size_t(d)) != 0)
        d = 0;
    return d;
}

void ConvolutionReverb::RebuildEngine(const engine::SamplePath& path, bool force, float sampleRate,
                                      SwapEngineParams params, bool fade) {
    const std::lock_guard<std::mutex> lock(rebuildMutex_);
    BuildLocked(path, force, sampleRate, params, fade);
}

void ConvolutionReverb::BuildLocked(const engine::SamplePath& pathBytes, bool force, float sampleRate,
                                    const SwapEngineParams& params, bool fade) {
    // A request for a rate the reverb no longer runs at: Init has built (or
    // builds) the stored path at the new rate.
    if (sampleRate != sampleRate_.load() || sampleRate <= 0.0f)
        return;
    const std::string path = pathBytes.ToString();
    const bool changed = params != lastBuiltParams_;
    lastBuiltParams_ = params;
    if (path.empty() || path[0] == '\0')
        return;
    if (path == lastBuiltPath_ && !changed && !force)
        return;
    lastBuiltPath_ = path;
    if (pathBytes.HasNulByte()) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: refused an impulse response path with a zero byte in it");
        return;
    }

    IrVector left, right;
    float fileRate = 0.0f;
    std::optional<IrDecayData> decayData;
    if (!loadImpulseResponse_ || !loadImpulseResponse_(path, left, right, fileRate, decayData) || left.empty())
        return;
    const uint32_t fileChannels = right.empty() ? 1 : 2;
    if (!right.empty() && right.size() != left.size())
        right.resize(left.size(), 0.0f);
    // A float file may hold NaN or infinity: the resampler would spread it,
    // and in the engine one such sample turns every later block non-finite,
    // whatever the input and the mix.
    if (const size_t replaced = ZeroNonFinite(left) + ZeroNonFinite(right); replaced > 0)
        CLog::Log(kCategory, kLogWarning, "ConvolutionReverb: impulse response ", path, ": ", replaced,
                  " samples that were not finite numbers became 0");

    // Length.
    if (params.lengthFactor != 1.0f) {
        const float scaled = float(left.size()) * std::max(params.lengthFactor, 0.0f);
        const size_t keep = std::max<size_t>(1, size_t(scaled));
        left.resize(keep, 0.0f);
        if (!right.empty())
            right.resize(keep, 0.0f);
    }

    // The IR's own decay reshaped, when the loader reported it.
    if (decayData && params.decay != 1.0f && fileRate > 0.0f) {
        const double ownRate = decayData->decayRateDb;
        const double target = params.decay > 0.0f ? std::min(ownRate / double(params.decay), 20000.0) : 20000.0;
        const auto start = size_t(std::floor(double(fileRate) * double(decayData->onsetSeconds)));
        const size_t length = std::max(left.size(), right.size());
        for (size_t i = 0; start + i < length; ++i) {
            const auto g = float(std::exp(double(i) * (target - ownRate) * kDbToNeper / double(fileRate)));
            if (start + i < left.size())
                left[start + i] *= g;
            if (start + i < right.size())
                right[start + i] *= g;
        }
    }

    // Reduced rate.
    const size_t blockSize = blockSize_.load();
    const uint32_t d = ChooseDecimation(sampleRate, blockSize, decimationAllowed_.load(), maxInternalRate_.load());
    decimationFactor_.store(d);
    const float engineRate = d != 0 ? sampleRate / float(d) : sampleRate;

    // Resampling to the engine's rate, scaled by "Stretch".
    const float ratio = params.stretch * engineRate / (fileRate > 0.0f ? fileRate : engineRate);
    if (fileRate > 0.0f && ratio != 1.0f && std::isfinite(ratio) && ratio > 0.0f) {
        const double factor = std::clamp(double(ratio), kMinResampleFactor, kMaxResampleFactor);
        ResampleChannel(resampler_.Get(), factor, left);
        if (!right.empty())
            ResampleChannel(resampler_.Get(), factor, right);
    }

    // Always two channels for the engine.
    if (right.empty())
        right = left;

    // Gain; the division by the ratio keeps the IR's sum through resampling.
    const float gain = std::exp2(kDbToLog2 * params.irGainDb) / (ratio > 0.0f && std::isfinite(ratio) ? ratio : 1.0f);
    for (float& x : left)
        x *= gain;
    for (float& x : right)
        x *= gain;

    // "Decay" as an exponential weight, when the loader reported no decay.
    if (!decayData && params.decay != 1.0f) {
        const double k = kDecayExponent * double(params.decay) - kDecayExponent;
        const double step = std::exp(k / double(engineRate));
        double g = 1.0;
        for (size_t i = 0; i < left.size(); ++i) {
            left[i] = float(double(left[i]) * g);
            right[i] = float(double(right[i]) * g);
            g *= step;
        }
    }

    // Huge finite samples can overflow in the resampler or at the gain (up to
    // +40 dB): only finite samples reach the engine.
    if (const size_t replaced = ZeroNonFinite(left) + ZeroNonFinite(right); replaced > 0)
        CLog::Log(kCategory, kLogWarning, "ConvolutionReverb: impulse response ", path, ": ", replaced,
                  " samples that overflowed in resampling or at the gain became 0");

    // Plan and build (the plan is fitted with the full-rate block size and rate).
    const ConvoEngineConfig config = makeEngineConfig_(left.size(), blockSize, sampleRate);
    auto convolver = std::make_shared<Convolver>();
    const size_t irLength = left.size();
    {
        // The engine keeps its IR in plain vectors: each channel moves over
        // and its working copy goes at once.
        std::vector<float> engineLeft(left.begin(), left.end());
        IrVector().swap(left);
        std::vector<float> engineRight(right.begin(), right.end());
        IrVector().swap(right);
        if (preparedObserver_)
            preparedObserver_(engineLeft, engineRight);
        convolver->engine.SetImpulseResponse(std::move(engineLeft), std::move(engineRight), config);
    }
    convolver->engine.workersEnabled = true;
    convolver->decimation = d;
    convolver->sampleRate = sampleRate;
    if (d != 0) {
        const OversamplerDesign& design = OversamplerDesigns.at(d);
        convolver->leftResampler.emplace(d, design);
        convolver->rightResampler.emplace(d, design);
    }
    // Registered before anything can fail or hand it over: from here on its
    // last reference is dropped on the worker.
    resources_.AddResource(convolver);
    if (d != 0)
        convolver->engine.Init(uint32_t(blockSize / d), engineRate);
    else
        convolver->engine.Init(uint32_t(blockSize), sampleRate);

    // Hand-over: a newer engine replaces one still waiting, whose reference
    // is dropped here, on this thread.
    handOver_.Post(HandOver{std::move(convolver), fade});
    handOver_.ProducerSlot().engine.reset();
    ++report_.enginesBuilt;
    report_.irLength = irLength;
    report_.decimation = d;
    report_.fileChannels = fileChannels;
    report_.fileRate = fileRate;
    report_.params = params;
}

ConvolutionReverb::BuildReport ConvolutionReverb::GetBuildReport() const {
    const std::lock_guard<std::mutex> lock(rebuildMutex_);
    return report_;
}

}  // namespace Quillon::dsp
