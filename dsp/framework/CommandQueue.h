#pragma once
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dsp/framework/StackFunction.h"

namespace Quillon::dsp {

// How a command keeps the arguments of a member-function call: by-value and
// rvalue-reference parameters as a copy of the declared (decayed) type, lvalue
// reference parameters as a reference, so the referenced object must outlive
// the command. A std::shared_ptr argument thus holds its own reference while
// the command waits.
struct CommandQueueHelper {
    template <class P>
    using Stored = std::conditional_t<std::is_lvalue_reference_v<P>, std::reference_wrapper<std::remove_reference_t<P>>,
                                      std::decay_t<P>>;

    template <class P>
    static decltype(auto) Pass(Stored<P>& stored) {
        if constexpr (std::is_lvalue_reference_v<P>)
            return stored.get();
        else if constexpr (std::is_rvalue_reference_v<P>)
            return std::move(stored);
        else
            return static_cast<Stored<P>&>(stored);
    }

    template <class Object, class Method, class... Params, class... Values>
    static auto MakeCall(Object* object, Method method, Values&&... values) {
        return [object, method,
                args = std::tuple<Stored<Params>...>(std::forward<Values>(values)...)](bool cancelled) mutable {
            if (cancelled)
                return;
            std::apply([&](Stored<Params>&... a) { (object->*method)(Pass<Params>(a)...); }, args);
        };
    }
};

// Single-producer single-consumer ring of commands: inline callables called
// with false to do their work or with true to give up (cancelled).
//
// Capacity + 1 entries are allocated at construction (or capacity + 1 for the
// constructor that takes a capacity, sized by set-up code at run time); the
// ring is full when the write index is one step behind the read index, so it
// holds Capacity commands.
// The producer fills an entry and then publishes the write index with release
// order; the consumer reads it with acquire order before it touches the entry,
// and hands entries back the same way through the read index. The two indices
// sit on separate cache lines.
//
// Audio-thread guarantee: Enqueue and Dequeue never allocate, lock or throw
// (provided the callables' copies do not). EnqueueWaiting sleeps and is for
// non-audio producers only. Destruction destroys every queued command unrun.
template <std::size_t StorageBytes, std::size_t Capacity>
class CommandQueue {
public:
    using Command = stlutils::stack_function<void(bool cancelled), StorageBytes>;
    static constexpr std::size_t kCapacity = Capacity;

private:
    // The commands of the two Enqueue forms (declared before their use in
    // Enqueue's constraints).
    // clang-format off
    template <class Object, class Class, class Ret, class... Params, class... Values>
        requires(std::is_base_of_v<Class, std::remove_const_t<Object>> && sizeof...(Params) == sizeof...(Values))
    static Command MakeCommand(Object* object, Ret (Class::*method)(Params...), Values&&... values) {
        // clang-format on
        return Command(CommandQueueHelper::MakeCall<Object, decltype(method), Params...>(
            object, method, std::forward<Values>(values)...));
    }
    // clang-format off
    template <class Object, class Class, class Ret, class... Params, class... Values>
        requires(std::is_base_of_v<Class, std::remove_const_t<Object>> && sizeof...(Params) == sizeof...(Values))
    static Command MakeCommand(Object* object, Ret (Class::*method)(Params...) const, Values&&... values) {
        // clang-format on
        return Command(CommandQueueHelper::MakeCall<Object, decltype(method), Params...>(
            object, method, std::forward<Values>(values)...));
    }
    // clang-format off
    template <class Job, class OnCancel>
        requires(std::invocable<std::decay_t<Job>&> && std::invocable<std::decay_t<OnCancel>&>)
    static Command MakeCommand(Job&& job, OnCancel&& onCancel) {
        // clang-format on
        return Command(
            [job = std::forward<Job>(job), onCancel = std::forward<OnCancel>(onCancel)](bool cancelled) mutable {
                if (cancelled)
                    onCancel();
                else
                    job();
            });
    }

public:
    CommandQueue() : CommandQueue(Capacity) {}
    // A ring of `capacity` commands (at least 1).
    explicit CommandQueue(uint64_t capacity)
        : size_(capacity > 0 ? capacity + 1 : 2), entries_(std::make_unique<Command[]>(size_)) {}
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;
    ~CommandQueue() = default;  // the entries' holders destroy what they hold, running nothing

    // Producer side. Two forms:
    // - Enqueue(object, &Class::method, args...): queues object->method(args...),
    //   the arguments stored as the method declares them (CommandQueueHelper);
    //   cancelling it does nothing;
    // - Enqueue(job, onCancel): queues job(), or onCancel() when cancelled.
    // False, and nothing changed, when the ring is full.
    // clang-format off
    template <class... A>
        requires requires(A&&... a) { MakeCommand(std::forward<A>(a)...); }
    // clang-format on
    bool Enqueue(A&&... args) {
        if (IsFullForProducer())
            return false;
        return Push(MakeCommand(std::forward<A>(args)...));
    }

    // Producer side, never on the audio thread: like Enqueue, but while the ring
    // is full it sleeps 1 ms and tries again until the command is queued.
    // clang-format off
    template <class... A>
        requires requires(A&&... a) { MakeCommand(std::forward<A>(a)...); }
    // clang-format on
    void EnqueueWaiting(A&&... args) {
        Command command = MakeCommand(std::forward<A>(args)...);
        while (!Push(std::move(command)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Consumer side. Moves up to maxCount commands, oldest first, into
    // destination[0..n) (replacing what those holders held) and returns n.
    uint64_t Dequeue(Command* destination, uint64_t maxCount) {
        const uint64_t read = readIndex_.load(std::memory_order_relaxed);
        const uint64_t write = writeIndex_.load(std::memory_order_acquire);
        const uint64_t available = write >= read ? write - read : write + size_ - read;
        const uint64_t n = available < maxCount ? available : maxCount;
        uint64_t index = read;
        for (uint64_t i = 0; i < n; ++i) {
            destination[i] = std::move(entries_[index]);
            entries_[index].Reset();
            index = Next(index);
        }
        if (n > 0)
            readIndex_.store(index, std::memory_order_release);
        return n;
    }

    // Commands the ring holds at most.
    uint64_t GetCapacity() const { return size_ - 1; }

    // Consumer side: whether nothing is queued.
    bool IsEmpty() const {
        return readIndex_.load(std::memory_order_relaxed) == writeIndex_.load(std::memory_order_acquire);
    }

private:
    uint64_t Next(uint64_t index) const { return index + 1 == size_ ? 0 : index + 1; }

    bool IsFullForProducer() const {
        return Next(writeIndex_.load(std::memory_order_relaxed)) == readIndex_.load(std::memory_order_acquire);
    }

    // The entry is complete before the write index moves; the index is the last
    // thing the producer writes.
    bool Push(Command&& command) {
        const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
        const uint64_t next = Next(write);
        if (next == readIndex_.load(std::memory_order_acquire))
            return false;
        entries_[write] = std::move(command);
        writeIndex_.store(next, std::memory_order_release);
        return true;
    }

    static constexpr std::size_t kCacheLine = 64;
    alignas(kCacheLine) std::atomic<uint64_t> writeIndex_{0};
    alignas(kCacheLine) std::atomic<uint64_t> readIndex_{0};
    alignas(kCacheLine) uint64_t size_;  // capacity + 1
    std::unique_ptr<Command[]> entries_;
};

}  // namespace Quillon::dsp
