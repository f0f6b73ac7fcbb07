#pragma once
#include <atomic>
#include <memory>
#include <mutex>

// One process-wide instance per type, created on first use.
//
// Double-checked creation: the created flag is an atomic set after the instance
// is stored, so GetInstance takes the mutex only until the instance exists. The
// holder is a function-local static (thread-safe initialisation) destroyed at
// process exit; its destruction releases the mutex, then deletes the instance.
template <class T>
class CSingleton {
public:
    virtual ~CSingleton() = default;

    static T* GetInstance() {
        Holder& h = GetHolder();
        if (h.created.load(std::memory_order_acquire))
            return h.instance.get();
        std::lock_guard<std::mutex> lock(h.mutex);
        if (!h.created.load(std::memory_order_relaxed)) {
            std::unique_ptr<T> fresh(new T());  // a throwing constructor leaves the flag clear
            h.instance = std::move(fresh);
            h.created.store(true, std::memory_order_release);
        }
        return h.instance.get();
    }

    static void DestroyInstance() {
        Holder& h = GetHolder();
        if (!h.created.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.created.load(std::memory_order_relaxed)) {
            h.created.store(false, std::memory_order_release);
            h.instance.reset();
        }
    }

protected:
    CSingleton() = default;

private:
    struct Holder {
        std::unique_ptr<T> instance;
        std::atomic<bool> created{false};
        std::mutex mutex;
    };
    static Holder& GetHolder() {
        static Holder holder;
        return holder;
    }
};

// A process-wide instance that lives while references to it exist: the first
// Acquire creates it, the last released reference destroys it.
template <class T>
class CRefCountedSingleton {
public:
    static std::shared_ptr<T> Acquire() {
        static std::mutex mutex;
        static std::weak_ptr<T> current;
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<T> p = current.lock();
        if (!p) {
            p = std::make_shared<T>();
            current = p;
        }
        return p;
    }
};
