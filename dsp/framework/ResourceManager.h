#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/framework/CommandQueue.h"

namespace Quillon::dsp {

// One shared object kept alive by a resource list.
class ResourceBase {
public:
    virtual ~ResourceBase() = default;
    // Owners of the object, the list's own reference included.
    virtual int64_t UseCount() const = 0;
};

template <class T>
class Resource final : public ResourceBase {
public:
    explicit Resource(std::shared_ptr<T> object) : object_(std::move(object)) {}
    int64_t UseCount() const override { return object_.use_count(); }

private:
    std::shared_ptr<T> object_;
};

// Objects waiting to be freed, guarded by a mutex that only the owner's append
// and the worker's sweep take.
class ResourceList {
public:
    ResourceList() = default;
    ResourceList(const ResourceList&) = delete;
    ResourceList& operator=(const ResourceList&) = delete;
    ~ResourceList();  // destroys what is left, last first

    void Add(std::unique_ptr<ResourceBase> resource);
    // Destroys, under the mutex, every entry that is empty or that only this
    // list still holds; the others keep their order.
    void Sweep();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<ResourceBase>> resources_;
};

// The end of a pause of the given milliseconds from now, the conversion to
// nanoseconds and the sum saturating at the clock's last time point.
std::chrono::steady_clock::time_point ResourceWorkerDeadline(int64_t milliseconds);
// Names the calling thread "Resource worker".
void NameResourceWorkerThread();

// Deferred release and a worker for off-audio jobs.
//
// Shared objects registered with AddResource stay in the list until nobody but
// the list holds them; the audio side replaces an object by dropping its
// std::shared_ptr, which never frees anything there, because the list still
// holds one. The "Resource worker" thread then frees the object on its next
// round: every period it sweeps the list under the mutex and runs the commands
// of its worker queue (commands queued during the run join that round). The
// result queue carries commands the other way, for the owner's audio side.
//
// Queues: the owner produces into WorkerQueue and the worker consumes it; the
// worker (through the commands it runs) produces into ResultQueue and the
// owner's audio side consumes it.
//
// Round task: an owner whose requests come from more than one thread (each
// with its own latest-value mailbox, since the worker queue takes one
// producer) installs a task before Start; the worker runs it at the end of
// every round, after the commands, and the task polls the mailboxes.
//
// The pause between rounds is a wait on a condition variable that only Stop
// signals, so the period holds while the worker runs and Stop need not wait it
// out. Stop (and the destructor) sets the stop flag, wakes the worker and
// joins; a round under way is finished first, and no round starts after it.
// Destruction then destroys the queued commands unrun, results first, and frees
// the remaining resources, last first.
template <std::size_t StorageBytes, std::size_t Capacity>
class ResourceManager {
public:
    using ResourceBase = dsp::ResourceBase;
    template <class T>
    using Resource = dsp::Resource<T>;
    using Queue = CommandQueue<StorageBytes, Capacity>;
    using Command = typename Queue::Command;

    // period: pause between rounds in milliseconds (10 for every user here); 0
    // starts the next round at once.
    explicit ResourceManager(int64_t periodMilliseconds = 10) : period_(periodMilliseconds) {}
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    ~ResourceManager() {
        Stop();
        Command unrun;
        while (results_.Dequeue(&unrun, 1) == 1)
            unrun.Reset();
        while (workerCommands_.Dequeue(&unrun, 1) == 1)
            unrun.Reset();
    }

    // Before Start only: the task the worker runs at the end of every round.
    // It must not throw.
    void SetRoundTask(std::function<void()> task) { roundTask_ = std::move(task); }

    // Starts the "Resource worker"; throws std::system_error when the thread
    // cannot be started.
    void Start() {
        if (!thread_.joinable())
            thread_ = std::thread([this] { WorkerThreadMain(); });
    }

    // Sets the stop flag, ends the worker's pause and joins the worker when it
    // runs; a second call finds no thread.
    void Stop() {
        {
            // Under the pause's mutex, so the flag cannot be set between the
            // worker's test of it and the start of its wait.
            std::lock_guard<std::mutex> lock(pauseMutex_);
            stop_.exchange(1);
        }
        pauseEnd_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Keeps object alive until only this list holds it. Takes the mutex: not
    // for the audio thread.
    template <class T>
    void AddResource(std::shared_ptr<T> object) {
        resources_.Add(std::make_unique<Resource<T>>(std::move(object)));
    }

    Queue& WorkerQueue() { return workerCommands_; }
    Queue& ResultQueue() { return results_; }

    // Objects still waiting in the list.
    size_t PendingResourceCount() const { return resources_.Size(); }

private:
    void WorkerThreadMain() {
        NameResourceWorkerThread();
        Command command;
        std::unique_lock<std::mutex> lock(pauseMutex_);
        while (stop_.load() == 0) {
            lock.unlock();
            resources_.Sweep();
            while (workerCommands_.Dequeue(&command, 1) == 1) {
                command(false);
                command.Reset();
            }
            if (roundTask_)
                roundTask_();
            lock.lock();
            if (period_ > 0)
                pauseEnd_.wait_until(lock, ResourceWorkerDeadline(period_), [this] { return stop_.load() != 0; });
        }
    }

    ResourceList resources_;
    Queue workerCommands_;
    Queue results_;
    std::atomic<uint8_t> stop_{0};
    const int64_t period_;
    std::mutex pauseMutex_;  // guards only the worker's pause
    std::condition_variable pauseEnd_;
    std::function<void()> roundTask_;
    std::thread thread_;
};

}  // namespace Quillon::dsp
