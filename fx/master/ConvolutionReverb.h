#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/DelayLine.h"
#include "dsp/framework/ResourceManager.h"
#include "dsp/framework/Smoother.h"
#include "dsp/framework/UnitModule.h"
#include "dsp/util/Oversampler.h"
#include "dsp/util/ResamplerHandle.h"
#include "fx/master/ConvolutionEngine.h"
#include "fx/master/LatestValue.h"
#include "samples/SamplePath.h"

namespace Quillon::dsp {

// Convolution reverb: convolves its input with an impulse response (IR) read
// from an audio file, through a zero-latency partitioned ConvolutionEngine.
//
// Three threads share the work so that the audio thread never reads a file,
// allocates or frees:
// - host (control) thread: SetImpulseResponse hands in a path; Init builds the
//   engine synchronously from the stored path;
// - the reverb's "Resource worker": reads and prepares the IR (length, reduced
//   rate, resampling, stretch, gain, decay), builds a Convolver (engine plus,
//   at a reduced rate, its two rate converters) and hands it to the audio
//   thread; later it frees every engine the audio thread has let go of;
// - audio thread: installs each new engine, cross-fades from the old one by
//   "ImpulseFadeBehaviour" (0: cross-fade; 1: fade out, then in), pre-delays
//   the wet path, runs the engines and mixes dry and wet equal-power.
//
// Requests and hand-over (every way in has one producer, and the newest value
// always wins; nothing blocks, retries or is dropped in favour of an older
// value):
// - the host's path goes through a path mailbox (latest value; host callers
//   are serialised by a mutex of the reverb);
// - the audio thread's parameter-driven requests ("IRGain", "Decay",
//   "Stretch", "LengthFactor"; each block with behaviour 0, at most once per
//   polling interval with behaviour 1) go through a latest-value mailbox of
//   their own;
// - the worker polls both at the end of each round (every 10 ms) and builds
//   one engine from the newest path and the newest values;
// - the built engine goes to the audio thread through a latest-value slot: a
//   newer engine replaces one still waiting, which the worker then frees.
// A request made for a sample rate that is no longer the reverb's builds
// nothing (Init has rebuilt already).
//
// Reduced rate: above 48 kHz (maxInternalRate) the engine may run at 1/2 or
// 1/4 of the rate, between a decimator and an interpolator of its own (the
// oversampler's designs, OversamplerDesigns: flat within 0.3 dB to 10 kHz
// through both; the gentler ResamplingDesigns lose 2 dB there at 96 kHz).
// Each engine converts its own input, so its filters keep a continuous
// history while two engines cross-fade. Only factors that divide every frame
// count the processor passes (a multiple of 4) are used: where 6 or 8 would
// bring the rate down to 48 kHz, 4 is taken, so no block ever loses frames.
// Each Convolver keeps its factor.
//
// Every engine is registered in the resource list before it is handed over,
// so its last reference is dropped on the worker (or by the destructor),
// never on the audio thread. Process allocates nothing and takes no lock.
class ConvolutionReverb final : public UnitModule {
public:
    enum Param : uint32_t {
        kWet,                       // equal-power dry/wet, 0..1
        kIRGain,                    // dB, -40..40: IR gain, and the pass-through's gain without an engine
        kPreDelayMs,                // 0..1000 ms, the wet path's delay
        kDecay,                     // 0..1; 1 leaves the IR's decay, 0 weights it by e^(-5t)
        kStretch,                   // 0.1..2: time scale of the IR (2: twice as long, an octave down)
        kLengthFactor,              // 0..1: share of the IR kept
        kEngineCrossfadeDuration,   // 0..1 s, each fade between engines
        kImpulseUpdateBehaviour,    // 0: rebuild in the block of a change; 1: at most once per polling interval
        kImpulseUpdatePollingTime,  // 100..1000 ms
        kImpulseFadeBehaviour,      // 0: cross-fade; 1: fade out, switch, fade in
        kNumParams
    };

    static constexpr size_t kMaxPathBytes = engine::SamplePath::kCapacity;
    static constexpr uint64_t kMaxIrMilliseconds = 100000;
    static constexpr float kDefaultMaxInternalRate = 48000.0f;

    // The plain values of "IRGain", "Decay", "Stretch" and "LengthFactor" an
    // engine is (to be) built with.
    struct SwapEngineParams {
        float irGainDb = 0.0f;
        float decay = 1.0f;
        float stretch = 1.0f;
        float lengthFactor = 1.0f;
        bool operator==(const SwapEngineParams&) const = default;
    };
    // A loader may report the IR's own decay (dB per second) and where the
    // reshaping by "Decay" starts; the file loader never does.
    struct IrDecayData {
        float decayRateDb = 0.0f;
        float onsetSeconds = 0.0f;
    };
    // One engine with the rate it was built for and, at a reduced rate, its
    // factor and its two rate converters.
    struct Convolver {
        Convolver() : engine("ConvolutionEngine") {}
        ConvolutionEngine engine;
        std::optional<Oversampler> leftResampler;
        std::optional<Oversampler> rightResampler;
        uint32_t decimation = 0;  // 0: full rate, else 2 or 4
        float sampleRate = 0.0f;  // the full rate it was built for
    };
    using IrVector = AlignedFloatVector;
    // Told of every IR as the engine receives it (both channels), on the
    // building thread.
    using PreparedObserver = std::function<void(const std::vector<float>& left, const std::vector<float>& right)>;
    using LoadFunction =
        std::function<bool(const std::string& path, IrVector& left, IrVector& right, float& fileRate,
                           std::optional<IrDecayData>& decay)>;
    // What the worker last built (or refused), for diagnostics and tests.
    struct BuildReport {
        uint64_t enginesBuilt = 0;  // engines handed over since construction
        size_t irLength = 0;        // samples per channel of the last engine's IR
        uint32_t decimation = 0;    // its rate factor (0: full rate)
        uint32_t fileChannels = 0;  // its file's channel count
        float fileRate = 0.0f;
        SwapEngineParams params;  // the values it was built with
    };

    // Starts the "Resource worker" (announced first); throws std::system_error
    // when it cannot be started.
    explicit ConvolutionReverb(const std::string& name);
    ~ConvolutionReverb() override;
    ConvolutionReverb(const ConvolutionReverb&) = delete;
    ConvolutionReverb& operator=(const ConvolutionReverb&) = delete;

    // Host (control) thread; never waits for the worker. Stores the path (at
    // most kMaxPathBytes bytes) and, when sampleRate is not 0, asks the worker
    // to build it: force builds even an unchanged path, fade cross-fades to
    // the new engine. sampleRate is the processor's current rate (0 before the
    // first Init: only stored, Init builds it). False, with a log line and
    // nothing changed, for a longer path or after Terminate.
    bool SetImpulseResponse(const char* path, size_t length, bool force, bool fade, float sampleRate);

    // Control thread: the path last handed in (the one Init builds).
    engine::SamplePath GetImpulseResponsePath() const {
        const std::lock_guard<std::mutex> lock(hostMutex_);
        return path_;
    }

    // Any thread: a response requested (by the host or by a parameter change)
    // or being built; false once it waits for the audio thread, and after
    // Terminate.
    bool IsLoading() const noexcept;

    // Control thread, before Init: whether the engine may run at a reduced
    // rate, and the highest internal rate.
    void SetDecimationAllowed(bool allowed) noexcept { decimationAllowed_.store(allowed); }
    void SetMaxInternalRate(float rate) noexcept { maxInternalRate_.store(rate); }

    // Prepares the IR of path with the given values and hands the engine to
    // the audio thread. Worker, or the control thread inside Init; serialised
    // by the rebuild mutex.
    void RebuildEngine(const engine::SamplePath& path, bool force, float sampleRate, SwapEngineParams params,
                       bool fade);
    // The file loader: reads at most kMaxIrMilliseconds of a one- or
    // two-channel regular file; false (logged) otherwise.
    static bool LoadImpulseResponseFile(const std::string& path, IrVector& left, IrVector& right, float& fileRate);
    // The rate factor for a sample rate and block size: 2 or 4 (never one that
    // could split a block of a multiple of 4 frames), or 0 for full rate.
    static uint32_t ChooseDecimation(float sampleRate, size_t blockSize, bool allowed, float maxInternalRate);

    // Audio thread: installs an engine (fade false: at once, ending any fade).
    void SwapEngine(std::shared_ptr<Convolver> engine, bool fade) noexcept;

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext& context) override;
    // Writers (the audio thread in the processor) also publish the values a
    // host-side path request builds with.
    bool SetParameter(uint32_t index, float normalised) override;
    bool SetParameterPlain(uint32_t index, float plain) override;
    bool Process(const ProcessContext& context) override;
    // Stops the worker (requests still waiting are never built) and the
    // partition workers of every engine held or waiting; the engines go on
    // playing, every stage on the audio thread.
    void Terminate() override;

    // Test and tool seams.
    void SetLoader(LoadFunction loader) { loadImpulseResponse_ = std::move(loader); }
    void SetEngineConfig(ConvoEngineConfigFitter makeConfig) { makeEngineConfig_ = std::move(makeConfig); }
    void SetPreparedObserver(PreparedObserver observer) { preparedObserver_ = std::move(observer); }
    BuildReport GetBuildReport() const;
    // Audio thread: the engines in their slots.
    const Convolver* GetCurrentEngine() const noexcept { return currentEngine_.get(); }
    const Convolver* GetNextEngine() const noexcept { return nextEngine_.get(); }
    const Convolver* GetQueuedEngine() const noexcept { return queuedEngine_.get(); }
    float GetSampleRate() const noexcept { return sampleRate_.load(); }
    size_t GetResourceCount() const { return resources_.PendingResourceCount(); }

private:
    static constexpr size_t kCommandBytes = 328;
    static constexpr size_t kQueueCapacity = 10;
    using Resources = ResourceManager<kCommandBytes, kQueueCapacity>;

    struct HandOver {
        std::shared_ptr<Convolver> engine;
        bool fade = true;
    };
    struct ParameterRequest {
        SwapEngineParams params;
        float sampleRate = 0.0f;
    };
    enum Slice : uint32_t {
        kPreLeft,
        kPreRight,
        kALeft,
        kARight,
        kBLeft,
        kBRight,
        kReducedInLeft,
        kReducedInRight,
        kReducedOutLeft,
        kReducedOutRight,
        kRamp,
        kPreDelayTrajectory,
        kDryRamp,
        kWetRamp,
        kZeros,
        kPreDelaySpan,  // a block and 3 samples (two slices)
        kPreDelaySpanEnd,
        kNumSlices
    };

    // Worker: the round task polling both request mailboxes.
    void ServiceRequests() noexcept;
    // With the rebuild mutex held.
    void BuildLocked(const engine::SamplePath& path, bool force, float sampleRate, const SwapEngineParams& params,
                     bool fade);
    // Audio thread (or Init): takes the engine waiting in the hand-over slot.
    void TakeHandOver() noexcept;
    // Runs one engine for the block into outL/outR (outR null for one output).
    void RunEngine(Convolver& c, const ProcessContext& context, const float* preL, const float* preR, float* outL,
                   float* outR, uint32_t frames) noexcept;
    float* SliceOf(Slice s) noexcept { return scratch_.data() + size_t(s) * stride_; }
    SwapEngineParams ReadParams() noexcept;
    void PostParameterRequest() noexcept;
    void UpdateCrossfadeTime() noexcept;

    // Set-up.
    ConvoEngineConfigFitter makeEngineConfig_;
    LoadFunction loadImpulseResponse_;
    PreparedObserver preparedObserver_;
    ResamplerHandle resampler_;  // pristine high-quality handle; each channel is resampled by a copy of it
    std::atomic<float> sampleRate_{0.0f};
    std::atomic<size_t> blockSize_{0};
    std::atomic<bool> decimationAllowed_{true};
    std::atomic<float> maxInternalRate_{kDefaultMaxInternalRate};
    std::atomic<uint64_t> decimationFactor_{0};  // of the last build

    // Host side.
    mutable std::mutex hostMutex_;
    engine::SamplePath path_;  // the path last handed in
    engine::PathMailbox hostPaths_;
    std::atomic<float> hostRate_{0.0f};
    std::atomic<bool> hostFade_{true};
    std::atomic<uint32_t> hostForceCount_{0};
    SwapEngineParams hostParams_;  // the values in force when the path was handed in (under hostMutex_)
    // The build values as last written, readable from the host thread.
    std::atomic<float> publishedIRGain_{0.0f}, publishedDecay_{1.0f}, publishedStretch_{1.0f},
        publishedLengthFactor_{1.0f};
    void PublishBuildValues() noexcept;
    std::atomic<bool> stopped_{false};

    // Audio side requests.
    LatestValue<ParameterRequest> parameterRequests_;
    SwapEngineParams requestedParams_;
    bool updatePending_ = false;
    uint64_t pollCounter_ = 0;
    uint64_t pollInterval_ = 0;

    // Worker (under the rebuild mutex).
    mutable std::mutex rebuildMutex_;
    engine::SamplePath workerPath_;
    SwapEngineParams workerParams_;
    uint32_t forceServed_ = 0;
    std::string lastBuiltPath_;
    SwapEngineParams lastBuiltParams_;
    BuildReport report_;
    std::atomic<bool> building_{false};

    // Worker to audio.
    LatestValue<HandOver> handOver_;

    // Audio side.
    std::shared_ptr<Convolver> currentEngine_;
    std::shared_ptr<Convolver> nextEngine_;
    std::shared_ptr<Convolver> queuedEngine_;
    AlignedFloatVector scratch_;
    size_t stride_ = 0;
    SmootherSRL crossfade_{1.0f, 1, 1.0f};
    SmootherLPF preDelaySmoother_{0.2, 1};
    SmootherLPF drySmoother_{0.002, 1};
    SmootherLPF wetSmoother_{0.002, 1};
    DelayLineBase<float> preDelayLines_[2];
    float passGain_ = 1.0f;

    // Last: its worker stops before the members above go.
    Resources resources_;
};

}  // namespace Quillon::dsp
