#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

#include "dsp/framework/ProcessContext.h"
#include "dsp/framework/StackFunction.h"
#include "processor/RendererJobQueue.h"
#include "processor/RendererWorker.h"
#include "processor/ThreadShares.h"

namespace Quillon::engine {

// Renders the jobs of one block on the calling (audio) thread and three worker
// threads ("Processing Thread") at once.
//
// A render pass gets a small dependency graph: a build callable adds at most
// MaxJobs jobs (inline callables of CallableBytes) and at most MaxDependencies
// dependencies per job. The jobs then go, in the order they were added, into a
// lock-free FIFO (RendererJobQueue) from which the woken workers and the audio
// thread take them. A job taken before its dependencies are done spins until
// they are: since every job is added after the jobs it depends on, those were
// taken earlier and are running on other threads. The audio thread runs jobs
// itself and returns only when every job has run, so a pass never depends on a
// worker being awake; a late worker finds nothing left.
//
// Voice state stays on one core: a job may name the thread it belongs to (0
// the audio thread, 1 to 3 the workers), and every thread first runs the
// jobs of the pass that name it, straight from the table, before it takes
// jobs from the queue. A voice whose job always goes to the same thread keeps
// its oscillators, filters and records in that core's cache; handed to a new
// core every block, they would cross between caches each time, which costs
// more than the voice's own work. Every job is still queued, so a thread that
// is late has its jobs taken from the queue by the others. A job is run by
// the thread that takes it first: its ticket (pass number, thread, taken bit)
// is claimed by compare-and-swap, and a worker still scanning the table of an
// earlier pass can claim nothing, since the pass number it holds no longer
// matches. A thread that waits for a dependency nobody has taken yet runs it
// itself.
//
// Jobs that render voices carry their voice count: each thread measures the
// time it spends in them, and GetVoiceShares splits the next block's voices
// by the threads' measured speeds (ThreadShares).
//
// Workers wait for a wake-up by spinning (up to about 100 microseconds) and
// then sleeping (RenderWorker). WakeWorkers tells them when the next wake-up
// is due at the pace of the last few, and a worker wakes shortly before it:
// the audio thread then finds it awake, and waking it takes no system call.
// A thread that spins for another (a wake-up, a publication, a dependency,
// the end of the pass) yields its processor at once only when a thread of
// the renderer last noted that same processor, and otherwise every 20
// microseconds (SpinBackoff): each thread notes its processor when it
// starts running jobs, the audio thread also when it wakes the workers.
//
// On Linux the workers take on the scheduling class of the thread that wakes
// them: SCHED_FIFO (or SCHED_RR) when the audio thread has it and it is
// permitted, the default class otherwise.
//
// Audio-thread guarantee: AddJob, AddDependency, WakeWorkers and Render never
// allocate, lock or throw (provided the job callables do not). The object must
// be 64-byte aligned (the queue words sit on their own cache lines).
//
// The fourth template argument has no effect here.
template <std::size_t MaxJobs, std::size_t MaxDependencies, std::size_t CallableBytes, std::size_t Reserved>
class MultiThreadedEngineRenderer {
public:
    static constexpr std::size_t kMaxJobs = MaxJobs;
    static constexpr std::size_t kMaxDependencies = MaxDependencies;
    static constexpr std::size_t kWorkerCount = 3;
    // A job any thread may take first.
    static constexpr uint32_t kAnyThread = 0x7F;

    enum JobState : uint32_t {
        kWaiting = 0,  // for its dependencies
        kReady = 1,    // or running
        kDone = 2,
    };

    struct Job {
        stlutils::stack_function<void(), CallableBytes> callable;
        std::atomic<uint32_t> state{kReady};
        std::array<Job*, MaxDependencies> dependencies{};  // a null entry counts as done
        uint64_t dependencyCount = 0;
        // Pass number << 8 | thread << 1 | taken.
        std::atomic<uint64_t> ticket{0};
        uint32_t voices = 0;  // voices the job renders, for the threads' speeds
    };
    using VoiceShares = typename ThreadShares<kWorkerCount + 1>::Shares;

    // A worker that pops a job another thread has already taken may finish
    // its pop after the pass has ended, holding one node: the pool keeps a
    // node per worker beyond the jobs of a pass.
    using JobQueue = RendererJobQueue<Job, MaxJobs + kWorkerCount>;
    using Worker = RenderWorker;

    MultiThreadedEngineRenderer() = default;
    MultiThreadedEngineRenderer(const MultiThreadedEngineRenderer&) = delete;
    MultiThreadedEngineRenderer& operator=(const MultiThreadedEngineRenderer&) = delete;

    virtual ~MultiThreadedEngineRenderer() {
        StopWorkers();
        for (uint64_t i = 0; i < jobCount_; ++i)
            jobs_[i].callable.Reset();
        while (queue_.Pop() != nullptr) {
        }
    }

    // Starts the worker threads that do not run yet; throws std::system_error
    // when a thread cannot be started (the ones started are stopped by
    // StopWorkers or the destructor).
    void StartWorkers() {
        for (std::size_t i = 0; i < kWorkerCount; ++i)
            StartWorker(i);
    }
    // Starts worker `index` (0..2) unless it runs; throws as StartWorkers.
    void StartWorker(std::size_t index) {
        Worker& worker = workers_[index];
        if (!worker.thread.joinable())
            worker.thread = std::thread(&MultiThreadedEngineRenderer::WorkerMain, this, &worker);
    }
    bool IsWorkerRunning(std::size_t index) const { return workers_[index].thread.joinable(); }

    // Stops and joins the workers, in order. Never during a render pass.
    void StopWorkers() {
        for (Worker& worker : workers_)
            StopRenderWorker(worker);
    }

    // Workers that WakeWorkers wakes, at most kWorkerCount.
    void SetWakeCount(uint64_t count) { wakeCount_ = count < kWorkerCount ? count : kWorkerCount; }
    uint64_t GetWakeCount() const { return wakeCount_; }

    // Wakes the first wake-count workers (audio thread, lock-free); they take
    // on the calling thread's scheduling class. Reading the class takes two
    // system calls, which cost microseconds on some machines: it is read
    // again every kSchedulingReadInterval wake-ups, and at once when another
    // thread wakes the workers.
    void WakeWorkers() {
        if (wakeCount_ > 0) {
            processors_[0].Note();
            const std::thread::id caller = std::this_thread::get_id();
            if (schedulingCountdown_ == 0 || caller != schedulingReader_) {
                callerScheduling_.store(ReadCallingThreadScheduling(), std::memory_order_relaxed);
                schedulingReader_ = caller;
                schedulingCountdown_ = kSchedulingReadInterval;
            }
            --schedulingCountdown_;
            // Blocks come at a steady pace, give or take the host's jitter:
            // the next wake-up is due the shortest of the last few intervals
            // from now, unless the workers rest between blocks.
            const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            recentIntervals_[intervalIndex_] = now - lastWake_;
            intervalIndex_ = (intervalIndex_ + 1) % recentIntervals_.size();
            lastWake_ = now;
            int64_t shortest = recentIntervals_[0];
            for (const int64_t interval : recentIntervals_)
                shortest = std::min(shortest, interval);
            nextWake_.store(shortest > 0 && shortest <= kPaceLimit ? now + shortest : 0, std::memory_order_relaxed);
        }
        for (uint64_t i = 0; i < wakeCount_; ++i)
            WakeRenderWorker(workers_[i]);
    }

    // Inside a build callable only. Takes the callable into the next job slot,
    // to be run first by thread `thread` (0 the audio thread, 1 to 3 the
    // workers; any other value: whoever takes it), rendering `voices` voices;
    // null (and the callable dropped) when the table is full.
    template <class F>
    Job* AddJob(F&& callable, uint32_t thread = kAnyThread, uint32_t voices = 0) {
        if (jobCount_ >= MaxJobs)
            return nullptr;
        Job& job = jobs_[jobCount_];
        job.callable = std::forward<F>(callable);
        job.state.store(kReady, std::memory_order_relaxed);
        job.dependencyCount = 0;
        job.voices = voices;
        job.ticket.store(Ticket(pass_, thread <= kWorkerCount ? thread : kAnyThread), std::memory_order_relaxed);
        ++jobCount_;
        return &job;
    }

    // Inside a build callable only. The job will not run before dependency is
    // done; false (nothing recorded) when the job is null or has MaxDependencies
    // dependencies already.
    bool AddDependency(Job* job, Job* dependency) {
        if (job == nullptr || job->dependencyCount >= MaxDependencies)
            return false;
        job->dependencies[job->dependencyCount++] = dependency;
        job->state.exchange(kWaiting);
        return true;
    }

    // One render pass on the audio thread: build() adds the jobs, OnRenderBegin
    // runs, the jobs are queued in order and published, this thread runs jobs
    // until the queue is empty and waits until every job is done; then
    // OnRenderEnd runs, the publication ends and the table is cleared.
    template <class Build>
    void Render(Build&& build, const dsp::ProcessContext& context) {
        pass_ = pass_ + 1 < kPassLimit ? pass_ + 1 : 1;
        build();
        OnRenderBegin(context);
        // Queued only now that the graph is complete: a worker still leaving an
        // earlier pass may pop a job as soon as it is queued, and must then find
        // its callable and dependencies final.
        for (uint64_t i = 0; i < jobCount_; ++i)
            queue_.Push(&jobs_[i]);
        tableCount_.store(jobCount_, std::memory_order_relaxed);
        published_.exchange(pass_);
        RunJobs(0);
        const uint64_t count = jobCount_;
        SpinUntil([&] { return doneCount_.load(std::memory_order_acquire) == count; }, Backoff(0));
        // Every job is done: each thread's measured voice work is final.
        for (uint32_t t = 0; t <= kWorkerCount; ++t) {
            VoiceWork& work = voiceWork_[t];
            shares_.Report(t, work.ns, work.voices);
            work = VoiceWork{};
        }
        shares_.EndPass(uint32_t(wakeCount_) + 1);
        OnRenderEnd(context);
        published_.exchange(0);
        for (uint64_t i = 0; i < jobCount_; ++i)
            jobs_[i].callable.Reset();
        jobCount_ = 0;
        doneCount_.exchange(0);
    }

    // Runs the jobs of the published pass that belong to `thread` (0 the
    // audio thread, 1 to 3 the workers), then takes and runs jobs until the
    // queue is empty, skipping those another thread took first.
    void RunJobs(uint32_t thread) {
        processors_[thread].Note();
        const uint64_t pass = published_.load(std::memory_order_acquire);
        if (pass != 0) {
            const uint64_t count = tableCount_.load(std::memory_order_relaxed);
            const uint64_t mine = Ticket(pass, thread);
            for (uint64_t i = 0; i < count && i < MaxJobs; ++i) {
                uint64_t expected = mine;
                if (jobs_[i].ticket.load(std::memory_order_relaxed) == mine &&
                    jobs_[i].ticket.compare_exchange_strong(expected, mine | kTaken, std::memory_order_acq_rel))
                    RunTaken(jobs_[i], thread);
            }
        }
        while (Job* job = queue_.Pop())
            if (Take(*job, thread))
                RunTaken(*job, thread);
    }

    // Inside a build callable: voices per thread for `count` voices on the
    // audio thread and the workers that wake, in thread order.
    VoiceShares GetVoiceShares(uint32_t count) noexcept { return shares_.Split(count, uint32_t(wakeCount_) + 1); }
    // Between passes: the slowest thread's measured cost per voice over the
    // fastest one's, among the threads of the last pass that rendered voices.
    double GetThreadSpread() const noexcept { return shares_.GetSpread(); }

    // Between passes: jobs in the table, jobs done, publication flag, and
    // whether the queue is empty with every node but the dummy free.
    uint64_t GetJobCount() const { return jobCount_; }
    uint64_t GetDoneCount() const { return doneCount_.load(); }
    bool IsPublished() const { return published_.load() != 0; }
    bool IsQueueQuiescentAndComplete() const { return queue_.IsQuiescentAndComplete(); }
    // Workers asleep on their condition variable right now.
    uint64_t GetSleepingWorkerCount() const {
        uint64_t n = 0;
        for (const Worker& worker : workers_)
            n += worker.sleeping.load() != 0 ? 1 : 0;
        return n;
    }

protected:
    virtual void OnRenderBegin(const dsp::ProcessContext& /*context*/) {}
    virtual void OnRenderEnd(const dsp::ProcessContext& /*context*/) {}

private:
    static constexpr uint64_t kTaken = 1;
    static constexpr uint32_t kSchedulingReadInterval = 64;  // wake-ups, about 64 ms of blocks
    // Wake-ups further apart than this are not a pace the workers wait for.
    static constexpr int64_t kPaceLimit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20)).count();
    static constexpr uint64_t kPassLimit = uint64_t{1} << 55;  // pass numbers wrap before the ticket overflows
    static constexpr uint64_t kPassShift = 8;
    static constexpr uint64_t Ticket(uint64_t pass, uint64_t thread) noexcept {
        return pass << kPassShift | thread << 1;
    }

    // Claims a job whatever thread it names; false when it was taken. A job
    // is claimed only while its own pass is published. A worker may pop a
    // job's pointer in one pass and look at it only when the table is being
    // built for the next: the slot then holds a new ticket while its callable
    // is still being written. Such a job waits for its pass to be published
    // (the pass is built and queued by then) and is claimed only if nobody
    // took it meanwhile.
    bool Take(Job& job, uint32_t thread) noexcept {
        SpinBackoff backoff = Backoff(thread);
        for (;;) {
            const uint64_t pass = published_.load(std::memory_order_acquire);
            uint64_t ticket = job.ticket.load(std::memory_order_acquire);
            if ((ticket & kTaken) != 0)
                return false;
            if (ticket >> kPassShift != pass)
                backoff.Pause();
            else if (job.ticket.compare_exchange_weak(ticket, ticket | kTaken, std::memory_order_acq_rel))
                return true;
        }
    }

    // Runs a job this thread has claimed, after its dependencies: one nobody
    // has taken yet runs here first, one taken elsewhere is waited for.
    void RunTaken(Job& job, uint32_t thread) {
        if (job.state.load(std::memory_order_acquire) == kWaiting) {
            for (uint64_t d = 0; d < job.dependencyCount; ++d) {
                Job* dependency = job.dependencies[d];
                if (dependency == nullptr)
                    continue;
                if (Take(*dependency, thread))
                    RunTaken(*dependency, thread);
                else
                    SpinUntil([&] { return dependency->state.load(std::memory_order_acquire) == kDone; },
                              Backoff(thread));
            }
            job.state.exchange(kReady);
        }
        if (job.voices > 0 && thread <= kWorkerCount) {
            const auto start = std::chrono::steady_clock::now();
            job.callable();
            VoiceWork& work = voiceWork_[thread];
            work.ns += double(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
            work.voices += job.voices;
        } else {
            job.callable();
        }
        job.state.exchange(kDone);
        doneCount_.fetch_add(1, std::memory_order_acq_rel);
    }

    // A wait of `thread` for the others.
    SpinBackoff Backoff(uint32_t thread) const noexcept {
        return SpinBackoff(processors_.data(), kWorkerCount + 1, thread);
    }

    static void RunJobsOf(void* renderer, uint32_t thread) {
        static_cast<MultiThreadedEngineRenderer*>(renderer)->RunJobs(thread);
    }
    void WorkerMain(Worker* worker) {
        const auto thread = static_cast<uint32_t>(worker - workers_.data()) + 1;
        const RenderWorkerShared shared{published_, callerScheduling_, nextWake_, processors_[0], &RunJobsOf, this,
                                        thread};
        RunRenderWorker(*worker, shared);
    }

    std::array<Job, MaxJobs> jobs_;
    uint64_t jobCount_ = 0;
    JobQueue queue_;
    alignas(64) std::atomic<uint64_t> doneCount_{0};
    // The number of the published pass, 0 between passes.
    alignas(64) std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> tableCount_{0};
    uint64_t pass_ = 0;
    std::atomic<uint64_t> callerScheduling_{kUnknownScheduling};
    std::thread::id schedulingReader_{};  // audio thread only, as the countdown
    uint32_t schedulingCountdown_ = 0;
    uint64_t wakeCount_ = kWorkerCount;
    alignas(64) std::atomic<int64_t> nextWake_{0};
    // Audio thread only: the last wake-up and the intervals before it.
    int64_t lastWake_ = 0;
    std::array<int64_t, 4> recentIntervals_{};
    std::size_t intervalIndex_ = 0;
    std::array<Worker, kWorkerCount> workers_;
    // Each thread's time in voice jobs this pass, written by that thread only
    // (before it counts the job done) and read and cleared by the audio thread
    // once the pass is done.
    struct alignas(64) VoiceWork {
        double ns = 0.0;
        uint32_t voices = 0;
    };
    std::array<VoiceWork, kWorkerCount + 1> voiceWork_{};
    // The processor each thread noted last (0 the audio thread).
    std::array<ProcessorNote, kWorkerCount + 1> processors_{};
    ThreadShares<kWorkerCount + 1> shares_;
};

extern template class MultiThreadedEngineRenderer<36, 16, 128, 128>;

}  // namespace Quillon::engine
