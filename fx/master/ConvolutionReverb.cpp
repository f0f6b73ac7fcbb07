/*
 * Delays a mono or stereo input, convolves it with an engine built from an impulse response, and
 * mixes the result with the undelayed input. Engines are replaced while audio runs: host calls and
 * changed parameters post requests to mailboxes, ServiceRequests builds from them on the resource
 * worker, and Process picks up the finished engine through handOver_ at the start of a block. Up
 * to three engines are held: the current one, the next one being faded to, and one queued behind
 * it. crossfade_ drives the change and rests at 1. DoInit builds directly and takes the engine
 * before any block runs. Without an engine the delayed input passes through at the IR gain.
 */
#include "fx/master/ConvolutionReverb.h"

#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include "log/Log.h"
#include "processorcore/ThreadStart.h"

namespace Quillon::dsp {

namespace {

constexpr const char* kCategory = "audio_engine";
// 2^(0.1660964 dB) is 10^(dB / 20).
constexpr float kDbToLog2 = 0.1660964f;
// Libresample's range of factors (1/256 .. 256), high quality.
constexpr double kMinResampleFactor = 1.0 / 256.0;
constexpr double kMaxResampleFactor = 256.0;
// Below two samples of pre-delay the interpolated read would reach past the
// newest sample: no delay in that block.
constexpr float kMinPreDelaySamples = 2.0f;
// The shortest cross-fade time the ramp accepts: a change then switches
// within one sample.
constexpr float kMinCrossfadeSeconds = 1e-12f;

// The constants such as kIRGain index params, so the order of these entries must agree with them;
// inserting an entry in the middle shifts the meaning of every later index.
std::vector<ModuleParam> MakeParameters() {
    std::vector<ModuleParam> p;
    p.emplace_back("Wet");
    p.emplace_back("IRGain", 1, false, -40.0f, 40.0f, 0.0f, 0.5f);
    p.emplace_back("PreDelayMs", 1, false, 0.0f, 1000.0f, 0.0f, 0.5f);
    p.emplace_back("Decay");
    p.emplace_back("Stretch", 1, false, 0.1f, 2.0f, 0.0f, 0.5f);
    p.emplace_back("LengthFactor");
    p.emplace_back("EngineCrossfadeDuration");
    p.emplace_back("ImpulseUpdateBehaviour", 2, 0.0f, 1.0f);
    p.emplace_back("ImpulseUpdatePollingTime", 1, false, 100.0f, 1000.0f, 0.0f, 0.5f);
    p.emplace_back("ImpulseFadeBehaviour", 2, 0.0f, 1.0f);
    return p;
}

// Sets the value and its target together, so a reset starts at the parameter's present value
// instead of gliding to it from the old one.
void SnapSmoother(SmootherLPF& s, float value) noexcept {
    s.Reset(value);
    s.SetTarget(value);
}

}  // namespace

// Defaults come first because ReadParams and PublishBuildValues copy them. The worker starts last,
// since its round task reads members that are set up here.
ConvolutionReverb::ConvolutionReverb(const std::string& name) : UnitModule(name, 2, 2, MakeParameters()) {
    params[kPreDelayMs].StoreNormalized(0.0f);
    params[kDecay].StoreNormalized(1.0f);
    params[kEngineCrossfadeDuration].StoreNormalized(1.0f);
    params[kIRGain].StorePlain(0.0f);
    params[kStretch].StorePlain(1.0f);
    params[kLengthFactor].StorePlain(1.0f);
    params[kImpulseUpdatePollingTime].StorePlain(500.0f);

    resampler_.Reset(resample_open(1, kMinResampleFactor, kMaxResampleFactor));
    makeEngineConfig_ = MakeConvoEngineConfig(DefaultConvoEngineConfig());
    // The default loader reads a file and leaves the decay data argument untouched, so no decay
    // data comes from it.
    loadImpulseResponse_ = [](const std::string& path, IrVector& left, IrVector& right, float& fileRate,
                              std::optional<IrDecayData>&) {
        return LoadImpulseResponseFile(path, left, right, fileRate);
    };
    // requestedParams_ is the baseline that UpdateParameters compares with; the worker keeps its
    // own copy so the two threads do not share one.
    requestedParams_ = ReadParams();
    workerParams_ = requestedParams_;
    PublishBuildValues();
    crossfade_.Reset(1.0f);
    UpdateCrossfadeTime();

    resources_.SetRoundTask([this] { ServiceRequests(); });
    Processor::AnnounceThreadStart("Resource worker");
    resources_.Start();
}

ConvolutionReverb::~ConvolutionReverb() { Terminate(); }

// The values are filled in by position, so their order must be gain, decay, stretch, length
// factor, the same as in the hostParams_ assignment in SetImpulseResponse.
ConvolutionReverb::SwapEngineParams ConvolutionReverb::ReadParams() noexcept {
    return {GetParameterValue(kIRGain), GetParameterValue(kDecay), GetParameterValue(kStretch),
            GetParameterValue(kLengthFactor)};
}

// ---------------------------------------------------------------------------
// Requests

bool ConvolutionReverb::SetImpulseResponse(const char* path, size_t length, bool force, bool fade,
                                           float sampleRate) {
    // A length of 0 is accepted even with a null pointer and stores an empty path; a null pointer
    // with any other length is refused.
    if (length > kMaxPathBytes || (length > 0 && path == nullptr)) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response path of ", length,
                  " bytes refused (at most ", kMaxPathBytes, ")");
        return false;
    }
    // Once Terminate has set this flag no worker round will take the mailbox, so a path posted now
    // would never be served.
    if (stopped_.load(std::memory_order_acquire)) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: impulse response not loaded: the worker has stopped");
        return false;
    }
    engine::SamplePath p;
    p.Assign(path, length);
    // Held up to the post, so path, build values, rate and flags of two concurrent callers do not
    // interleave. ServiceRequests takes the same lock just long enough to copy hostParams_.
    const std::lock_guard<std::mutex> lock(hostMutex_);
    path_ = p;
    if (sampleRate == 0.0f)
        return true;  // Init builds it
    // The response is built with the values in force now (a value set just
    // before the path counts even if no block has run since).
    hostParams_ = {publishedIRGain_.load(std::memory_order_relaxed), publishedDecay_.load(std::memory_order_relaxed),
                   publishedStretch_.load(std::memory_order_relaxed),
                   publishedLengthFactor_.load(std::memory_order_relaxed)};
    // The flags go first: the worker reads them after it has taken the path.
    hostRate_.store(sampleRate, std::memory_order_relaxed);
    hostFade_.store(fade, std::memory_order_relaxed);
    if (force)
        hostForceCount_.fetch_add(1, std::memory_order_relaxed);
    hostPaths_.Post(p);
    return true;
}

// Copies the four values an engine build depends on into atomics, from which SetImpulseResponse
// reads them on the host's thread without touching params.
void ConvolutionReverb::PublishBuildValues() noexcept {
    publishedIRGain_.store(params[kIRGain].PeekValue(), std::memory_order_relaxed);
    publishedDecay_.store(params[kDecay].PeekValue(), std::memory_order_relaxed);
    publishedStretch_.store(params[kStretch].PeekValue(), std::memory_order_relaxed);
    publishedLengthFactor_.store(params[kLengthFactor].PeekValue(), std::memory_order_relaxed);
}

bool ConvolutionReverb::SetParameter(uint32_t index, float normalised) {
    const bool ok = UnitModule::SetParameter(index, normalised);
    // Published at once rather than at the next block, so a path set right after this call is
    // built with the new value.
    PublishBuildValues();
    return ok;
}

bool ConvolutionReverb::SetParameterPlain(uint32_t index, float plain) {
    const bool ok = UnitModule::SetParameterPlain(index, plain);
    PublishBuildValues();
    return ok;
}

// Covers the time from posting to the end of the build, not the wait for the audio thread to take
// the engine or the fade that follows. After Terminate the answer is false even if a request is
// still in a mailbox.
bool ConvolutionReverb::IsLoading() const noexcept {
    if (stopped_.load(std::memory_order_acquire))
        return false;
    // The mailboxes first: the worker raises the building flag before it takes
    // from them, so a request taken since is seen as a build.
    if (hostPaths_.HasFresh() || parameterRequests_.HasFresh())
        return true;
    return building_.load(std::memory_order_seq_cst);
}

// One round on the worker. It takes both mailboxes and merges them into at most one build. A path
// request brings its own force and fade flags; a parameter request alone builds the remembered
// path unforced and with a fade.
void ConvolutionReverb::ServiceRequests() noexcept {
    if (!hostPaths_.HasFresh() && !parameterRequests_.HasFresh())
        return;
    building_.store(true, std::memory_order_seq_cst);
    try {
        // Held for the whole build. DoInit stores the new rate before it takes this mutex, so
        // reading the rate after locking shows that rate to any round that follows DoInit's
        // update.
        const std::lock_guard<std::mutex> lock(rebuildMutex_);
        const float rate = sampleRate_.load();
        bool build = false;
        bool force = false;
        bool fade = true;
        if (const engine::SamplePath* p = hostPaths_.Take()) {
            // Remembered even when the rate check below prevents a build, because later parameter
            // requests rebuild from this path.
            workerPath_ = *p;
            {
                const std::lock_guard<std::mutex> hostLock(hostMutex_);
                workerParams_ = hostParams_;
            }
            // A running count instead of a flag, so the worker never has to clear anything the
            // host writes. If the count went from 3 to 5 since the last round, the two forced
            // requests lead to one forced build and 5 is remembered.
            const uint32_t forced = hostForceCount_.load(std::memory_order_relaxed);
            force = forced != forceServed_;
            forceServed_ = forced;
            fade = hostFade_.load(std::memory_order_relaxed);
            // A request made for another rate was overtaken by Init, which
            // built the stored path at the new rate.
            build = hostRate_.load(std::memory_order_relaxed) == rate;
        }
        // Taken after the path, so its values replace the host's when both are waiting: a new path
        // and a new decay in the same round give one build with that path and that decay.
        if (ParameterRequest* r = parameterRequests_.Take()) {
            workerParams_ = r->params;
            // Values equal to those of the engine in place build nothing
            // (the host's path may already have been built with them).
            if (r->sampleRate == rate)
                build = true;
        }
        if (build)
            BuildLocked(workerPath_, force, rate, workerParams_, fade);
    } catch (const std::exception& e) {
        // Logging can throw as well, and an exception leaving this noexcept function would end the
        // process.
        try {
            CLog::Log(kCategory, kLogError, "ConvolutionReverb: building an engine failed: ", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached after a failed build too, since both handlers fall through to here; otherwise
    // IsLoading would stay true.
    building_.store(false, std::memory_order_seq_cst);
}

// The request carries the rate it was made at, which lets ServiceRequests ignore one that a later
// DoInit has overtaken.
void ConvolutionReverb::PostParameterRequest() noexcept {
    parameterRequests_.Post(ParameterRequest{requestedParams_, sampleRate_.load(std::memory_order_relaxed)});
}

// ---------------------------------------------------------------------------
// Hand-over

void ConvolutionReverb::TakeHandOver() noexcept {
    HandOver* h = handOver_.Take();
    if (!h || !h->engine)
        return;
    // Moving leaves a null pointer in the slot, so this engine is owned by the local variable
    // until SwapEngine places it.
    std::shared_ptr<Convolver> engine = std::move(h->engine);
    // An engine built for a rate the reverb no longer runs at is left to the
    // worker (Init has built the right one).
    if (engine->sampleRate != sampleRate_.load(std::memory_order_relaxed))
        return;
    SwapEngine(std::move(engine), h->fade);
}

// Places a new engine in one of three ways: at once, by fading out and in again, or by a
// cross-fade. The ramp's meaning depends on the way: in fade-out mode it is the gain of the
// current engine, in a cross-fade it is the share of nextEngine_. A value of 1 with no next engine
// is the resting state of both.
void ConvolutionReverb::SwapEngine(std::shared_ptr<Convolver> engine, bool fade) noexcept {
    if (!fade) {
        currentEngine_ = std::move(engine);
        nextEngine_.reset();
        queuedEngine_.reset();
        crossfade_.Reset(1.0f);
        return;
    }
    if (GetParameterValue(kImpulseFadeBehaviour) >= 0.5f) {
        // An engine that arrives during the fade-out replaces the one waiting, so only the latest
        // fades in.
        nextEngine_ = std::move(engine);
        // A fade-out already under way keeps going; a fade-in is turned round from the gain it has
        // reached.
        if (crossfade_.GetTarget() == 1.0f)
            crossfade_.SetTarget(0.0f);
        return;
    }
    if (!nextEngine_) {
        nextEngine_ = std::move(engine);
        crossfade_.Set(0.0f, 1.0f);
    } else {
        // A running cross-fade is not disturbed. If B, C and D arrive while A plays, B fades in, D
        // overwrites C in the queue, and D follows when B's fade is done.
        queuedEngine_ = std::move(engine);
    }
}

// ---------------------------------------------------------------------------
// Module

void ConvolutionReverb::DoInit(uint32_t blockSize, float sampleRate) {
    PublishBuildValues();
    sampleRate_.store(sampleRate);
    blockSize_.store(blockSize);
    // stride_ is the length of one scratch slice and also the largest number of frames Process
    // handles per call.
    stride_ = PaddedBlockSize(std::max<uint32_t>(blockSize, 4));
    scratch_.assign(stride_ * kNumSlices, 0.0f);

    // With all three slots empty, a failed build below leaves the pass-through in place rather
    // than an engine made for the old block size or rate.
    currentEngine_.reset();
    nextEngine_.reset();
    queuedEngine_.reset();

    engine::SamplePath path;
    {
        // The path is copied so that the host's mutex is free again during the build, which may
        // take long.
        const std::lock_guard<std::mutex> lock(hostMutex_);
        path = path_;
    }
    // No block runs: the values are read here, and later parameter changes
    // are measured against them.
    requestedParams_ = ReadParams();
    {
        const std::lock_guard<std::mutex> lock(rebuildMutex_);
        workerPath_ = path;
        workerParams_ = requestedParams_;
    }
    try {
        RebuildEngine(path, true, sampleRate, requestedParams_, false);
    } catch (const std::exception& e) {
        CLog::Log(kCategory, kLogError, "ConvolutionReverb: building the engine failed: ", e.what());
    }
    // Built without a fade, so this puts the engine straight into currentEngine_ and the first
    // block already uses it.
    TakeHandOver();

    crossfade_.SetRate(sampleRate);
    UpdateCrossfadeTime();
    // 1000 ms (the top of "PreDelayMs") and 5 samples, plus a block: a
    // settled delay writes its block before it reads it back.
    const uint32_t lineSize = uint32_t(0.001 * double(sampleRate) * 1000.0) + 5 + uint32_t(stride_);
    // At 48 kHz with a stride of 512, each line holds 48000 + 5 + 512 = 48517 samples.
    for (DelayLineBase<float>& line : preDelayLines_)
        line.Resize(lineSize);
    preDelaySmoother_.SetRate(sampleRate);
    preDelaySmoother_.UpdateCoefficients();
    drySmoother_.SetRate(sampleRate);
    drySmoother_.UpdateCoefficients();
    wetSmoother_.SetRate(sampleRate);
    wetSmoother_.UpdateCoefficients();
    pollCounter_ = 0;
    // The interval is counted in samples: 500 ms at 48 kHz is 24000.
    pollInterval_ = uint64_t(double(sampleRate) * (GetParameterValue(kImpulseUpdatePollingTime) * 0.001));
    updatePending_ = false;
}

void ConvolutionReverb::DoReset(bool hard) {
    // A pending change is completed without a fade. The queued engine is newer than the next one,
    // so it wins if both exist.
    if (queuedEngine_)
        currentEngine_ = std::move(queuedEngine_);
    else if (nextEngine_)
        currentEngine_ = std::move(nextEngine_);
    if (currentEngine_) {
        currentEngine_->engine.Reset(hard);
        // The converters hold filter history of their own, which would otherwise bring old signal
        // into the first block after the reset.
        if (currentEngine_->leftResampler)
            currentEngine_->leftResampler->Reset();
        if (currentEngine_->rightResampler)
            currentEngine_->rightResampler->Reset();
    }
    nextEngine_.reset();
    queuedEngine_.reset();
    crossfade_.Reset(1.0f);
    for (DelayLineBase<float>& line : preDelayLines_)
        line.Clear();
    const float rate = sampleRate_.load(std::memory_order_relaxed);
    // The smoother works in samples: 20 ms at 48 kHz is 960.
    SnapSmoother(preDelaySmoother_, GetParameterValue(kPreDelayMs) * 0.001f * rate);
    // Wet turns a quarter circle, so the squares of the two gains sum to 1: at 0.5 both are about
    // 0.707, at 0 the output is all dry.
    const float angle = GetParameterValue(kWet) * float(std::numbers::pi * 0.5);
    SnapSmoother(drySmoother_, std::cos(angle));
    SnapSmoother(wetSmoother_, std::sin(angle));
    // Used only while there is no engine. At 20 dB the exponent is about 3.32 and the gain about
    // 10.
    passGain_ = std::exp2(kDbToLog2 * GetParameterValue(kIRGain));
}

void ConvolutionReverb::UpdateCrossfadeTime() noexcept {
    crossfade_.SetTime(std::max(GetParameterValue(kEngineCrossfadeDuration), kMinCrossfadeSeconds));
    crossfade_.UpdateCoefficients();
}

// Gathers changes of the four build values into one request per block at most. With polling on,
// changes are only noted and a request goes out when the interval has elapsed; with it off, it
// goes out in the same block.
bool ConvolutionReverb::UpdateParameters(const ProcessContext& context) {
    PublishBuildValues();
    const float rate = sampleRate_.load(std::memory_order_relaxed);
    pollCounter_ += context.numFrames;
    if (IsParameterChanged(kImpulseUpdatePollingTime))
        pollInterval_ = uint64_t(double(rate) * (GetParameterValue(kImpulseUpdatePollingTime) * 0.001));

    const bool polled = GetParameterValue(kImpulseUpdateBehaviour) >= 0.5f;
    bool due = false;
    const auto track = [&](uint32_t id, float& requested) {
        if (!IsParameterChanged(id))
            return;
        const float value = GetParameterValue(id);
        // A change back to the value last recorded needs no new build.
        if (value == requested)
            return;
        // Recorded in polling mode as well, so the request posted later carries the latest values
        // and not those of the first change.
        requested = value;
        if (polled)
            updatePending_ = true;
        else
            due = true;
    };
    if (AnyParameterChanged()) {
        track(kIRGain, requestedParams_.irGainDb);
        track(kDecay, requestedParams_.decay);
        track(kStretch, requestedParams_.stretch);
        track(kLengthFactor, requestedParams_.lengthFactor);
    }
    // With 24000 samples and blocks of 512, the 47th block brings the counter to 24064, which
    // triggers the check and leaves 64. Keeping the remainder stops the interval from drifting by
    // the block size.
    if (polled && pollInterval_ > 0 && pollCounter_ > pollInterval_) {
        pollCounter_ %= pollInterval_;
        if (updatePending_) {
            updatePending_ = false;
            due = true;
        }
    }
    if (due)
        PostParameterRequest();

    if (IsParameterChanged(kEngineCrossfadeDuration))
        UpdateCrossfadeTime();
    if (IsParameterChanged(kPreDelayMs))
        preDelaySmoother_.SetTarget(GetParameterValue(kPreDelayMs) * 0.001f * rate);
    if (IsParameterChanged(kWet)) {
        const float angle = GetParameterValue(kWet) * float(std::numbers::pi * 0.5);
        drySmoother_.SetTarget(std::cos(angle));
        wetSmoother_.SetTarget(std::sin(angle));
    }
    // Takes effect at once for the pass-through, whereas an engine gets a new gain through a
    // rebuild.
    if (IsParameterChanged(kIRGain))
        passGain_ = std::exp2(kDbToLog2 * GetParameterValue(kIRGain));
    return true;
}

// Runs one engine over the block, at a reduced rate if it has a decimation factor and both
// converters. With a factor of 2, 512 frames become 256 for the engine and are converted back to
// 512 afterwards.
void ConvolutionReverb::RunEngine(Convolver& c, const ProcessContext& context, const float* preL, const float* preR,
                                  float* outL, float* outR, uint32_t frames) noexcept {
    const uint32_t d = c.decimation;
    const bool reduced = d != 0 && c.leftResampler && c.rightResampler;
    const uint32_t n = reduced ? frames / d : frames;
    const float* inputs[2] = {preL, preR};
    float* outputs[2] = {outL, outR};
    if (reduced) {
        // Each engine converts with its own filters, so each keeps a
        // continuous history whichever engines run around it.
        float* inL = SliceOf(kReducedInLeft);
        float* inR = SliceOf(kReducedInRight);
        c.leftResampler->Downsample(preL, inL, n);
        inputs[0] = inL;
        // Equal pointers mean one input feeding two outputs, so the signal is converted once and
        // shared. A null preR stays null in inputs[1], which tells the engine there is no second
        // input.
        if (preR == preL) {
            inputs[1] = inL;
        } else if (preR) {
            c.rightResampler->Downsample(preR, inR, n);
            inputs[1] = inR;
        }
        outputs[0] = SliceOf(kReducedOutLeft);
        outputs[1] = outR ? SliceOf(kReducedOutRight) : nullptr;
        // An engine whose initialisation failed writes nothing; the slices would then still hold
        // samples of an earlier block.
        std::fill(outputs[0], outputs[0] + n, 0.0f);
        if (outputs[1])
            std::fill(outputs[1], outputs[1] + n, 0.0f);
    }
    ProcessContext sub;
    sub.midiIn = context.midiIn;
    sub.midiOut = context.midiOut;
    sub.tempo = context.tempo;
    sub.songPosition = context.songPosition;
    sub.isPlaying = context.isPlaying;
    sub.offline = context.offline;
    sub.inputs = inputs;
    sub.numInputs = 2;
    sub.outputs = outputs;
    sub.numOutputs = 2;
    sub.numFrames = n;
    // Set before each block. Offline, every stage is computed on this thread, so no result can
    // arrive after its output window.
    c.engine.workersEnabled = context.offline == 0;
    c.engine.RunBlock(sub);
    if (reduced) {
        c.leftResampler->Upsample(outputs[0], outL, n);
        if (outR)
            c.rightResampler->Upsample(outputs[1], outR, n);
    }
}

// The order matters: take a new engine, pre-delay, run the current engine into A, apply the change
// of engines, then mix with the dry input.
bool ConvolutionReverb::Process(const ProcessContext& context) {
    TakeHandOver();
    const uint32_t frames = std::min<uint32_t>(context.numFrames, uint32_t(stride_));
    if (frames == 0 || context.numOutputs == 0 || !context.outputs || !context.outputs[0])
        return true;

    // This slice stands in for a missing first input and must stay zero, so nothing may use it as
    // an output.
    const float* zeros = SliceOf(kZeros);
    const float* in0 = context.numInputs > 0 && context.inputs && context.inputs[0] ? context.inputs[0] : zeros;
    // Unlike the first input, a missing second one stays null, because the null selects the mono
    // handling below.
    const float* in1 = context.numInputs > 1 && context.inputs ? context.inputs[1] : nullptr;
    const uint32_t channels = in1 ? 2 : 1;
    float* out0 = context.outputs[0];
    float* out1 = context.numOutputs > 1 ? context.outputs[1] : nullptr;
    // 0: one output; 1: stereo in and out; 2: one input to two outputs.
    const uint32_t mode = out1 ? (channels == 2 ? 1 : 2) : 0;

    float* aL = SliceOf(kALeft);
    float* aR = SliceOf(kARight);
    std::fill(aL, aL + frames, 0.0f);
    std::fill(aR, aR + frames, 0.0f);

    // Pre-delay.
    float* pre[2] = {SliceOf(kPreLeft), SliceOf(kPreRight)};
    const float* in[2] = {in0, in1};
    float* trajectory = SliceOf(kPreDelayTrajectory);
    preDelaySmoother_.ProcessBlock(trajectory, frames);
    if (trajectory[0] < kMinPreDelaySamples || trajectory[frames - 1] < kMinPreDelaySamples) {
        for (uint32_t k = 0; k < channels; ++k) {
            std::copy(in[k], in[k] + frames, pre[k]);
            // The line is written even though it is not read, so the delay finds real history when
            // it is turned up.
            preDelayLines_[k].WriteBlock(in[k], frames);
        }
    } else if (trajectory[0] == trajectory[frames - 1]) {
        // A settled delay: the block is written first, then read back as one
        // span. Sample n, read before input n was written, is now F - n
        // writes further back; span[j] holds the entry whole + F + 2 - j
        // writes back, so sample n interpolates span[n + 3] .. span[n].
        const float d = trajectory[0];
        const auto whole = int32_t(d);
        const float x = d - float(whole);
        float* span = SliceOf(kPreDelaySpan);
        for (uint32_t k = 0; k < channels; ++k) {
            DelayLineBase<float>& line = preDelayLines_[k];
            line.WriteBlock(in[k], frames);
            // Each output sample interpolates between four neighbours, hence three entries more
            // than the block. With a delay of 100.25 and 64 frames, whole is 100 and x is 0.25,
            // and sample 0 uses span[0] to span[3], which lie 166 to 163 writes back.
            line.ReadBlock(whole, span, frames + 3);
            float* out = pre[k];
            if (x == 0.0f)
                std::copy(span + 2, span + 2 + frames, out);  // a whole number of samples: y0 itself
            else
                for (uint32_t n = 0; n < frames; ++n)
                    out[n] = DelayLineBase<float>::Interpolate(span[n + 3], span[n + 2], span[n + 1], span[n], x);
        }
    } else {
        for (uint32_t k = 0; k < channels; ++k) {
            DelayLineBase<float>& line = preDelayLines_[k];
            for (uint32_t i = 0; i < frames; ++i) {
                const float d = trajectory[i];
                const auto whole = int32_t(d);
                // While the delay moves, each sample has its own distance. It is read before the
                // current input is written, so the distance counts from the preceding input, the
                // convention the settled branch compensates for.
                pre[k][i] = line.ReadInterpolated(whole, d - float(whole));
                line.Write(in[k][i]);
            }
        }
    }
    const float* preL = pre[0];
    // Mode 2 passes the same pointer twice, which RunEngine recognises as a shared input. In mode
    // 0 a second input is still written to its delay line but is not heard.
    const float* preR = mode == 0 ? nullptr : (mode == 2 ? pre[0] : pre[1]);

    // Engine A: the current engine, or the pre-delayed input at "IRGain".
    if (currentEngine_) {
        RunEngine(*currentEngine_, context, preL, preR, aL, mode == 0 ? nullptr : aR, frames);
    } else {
        for (uint32_t i = 0; i < frames; ++i)
            aL[i] = passGain_ * preL[i];
        if (mode != 0)
            for (uint32_t i = 0; i < frames; ++i)
                aR[i] = passGain_ * preR[i];
    }

    // Engine changes.
    float* ramp = SliceOf(kRamp);
    if (GetParameterValue(kImpulseFadeBehaviour) >= 0.5f) {
        // At rest the gain is 1 and the ramp is skipped. The target is tested too, since a
        // fade-out has to start from a current value of 1.
        if (!(crossfade_.GetCurrent() == 1.0f && crossfade_.GetTarget() == 1.0f)) {
            crossfade_.ProcessBlock(ramp, frames);
            for (uint32_t i = 0; i < frames; ++i)
                aL[i] *= ramp[i];
            if (mode != 0)
                for (uint32_t i = 0; i < frames; ++i)
                    aR[i] *= ramp[i];
            // Both values are tested: a fade-in also starts at 0, but with a target of 1, and must
            // not exchange engines again. The waiting engine first runs in the next block, at the
            // bottom of the ramp.
            if (crossfade_.GetCurrent() == 0.0f && crossfade_.GetTarget() == 0.0f) {
                // Faded out: the waiting engine (or the pass-through) fades in.
                currentEngine_ = std::move(nextEngine_);
                nextEngine_.reset();
                crossfade_.SetTarget(1.0f);
            }
        }
    } else if (!crossfade_.IsSettled() && nextEngine_) {
        // A fade-out begun under behaviour 1 turns into a cross-fade from where it stands.
        if (crossfade_.GetTarget() != 1.0f)
            crossfade_.SetTarget(1.0f);
        // During a cross-fade both engines run on the same delayed input, so the block costs two
        // convolutions.
        float* bL = SliceOf(kBLeft);
        float* bR = SliceOf(kBRight);
        std::fill(bL, bL + frames, 0.0f);
        std::fill(bR, bR + frames, 0.0f);
        RunEngine(*nextEngine_, context, preL, preR, bL, mode == 0 ? nullptr : bR, frames);
        crossfade_.ProcessBlock(ramp, frames);
        // A linear blend from A to B: with A = 1.0, B = 0.6 and a ramp of 0.25 the result is 0.9.
        for (uint32_t i = 0; i < frames; ++i)
            aL[i] += (bL[i] - aL[i]) * ramp[i];
        if (mode != 0)
            for (uint32_t i = 0; i < frames; ++i)
                aR[i] += (bR[i] - aR[i]) * ramp[i];
        if (crossfade_.IsSettled()) {
            currentEngine_ = std::move(nextEngine_);
            nextEngine_.reset();
            // The queued engine starts a cross-fade of its own, heard from the next block on.
            if (queuedEngine_) {
                nextEngine_ = std::move(queuedEngine_);
                queuedEngine_.reset();
                crossfade_.Set(0.0f, 1.0f);
            }
        }
    }

    // Dry and wet.
    float* dry = SliceOf(kDryRamp);
    float* wet = SliceOf(kWetRamp);
    drySmoother_.ProcessBlock(dry, frames);
    wetSmoother_.ProcessBlock(wet, frames);
    // The dry part comes from the raw input, so the pre-delay shifts only the wet part.
    for (uint32_t i = 0; i < frames; ++i)
        out0[i] = dry[i] * in0[i] + wet[i] * aL[i];
    if (mode == 2)
        for (uint32_t i = 0; i < frames; ++i)
            out1[i] = dry[i] * in0[i] + wet[i] * aR[i];
    else if (mode == 1)
        for (uint32_t i = 0; i < frames; ++i)
            out1[i] = dry[i] * in1[i] + wet[i] * aR[i];
    return true;
}

// Also called by the destructor, so it may run a second time. The flag is set first so that new
// paths are refused; then the worker is stopped, and only after that are the engines' own threads
// ended.
void ConvolutionReverb::Terminate() {
    stopped_.store(true, std::memory_order_release);
    resources_.Stop();
    for (const std::shared_ptr<Convolver>* slot : {&currentEngine_, &nextEngine_, &queuedEngine_})
        if (*slot)
            (*slot)->engine.Terminate();
    // The engine waiting for the audio thread too (the worker has stopped:
    // nothing posts any more); it stays in the hand-over slot.
    if (const HandOver* waiting = handOver_.Peek(); waiting && waiting->engine)
        waiting->engine->engine.Terminate();
}

}  // namespace Quillon::dsp
