/*
 * Keeps one mutex-guarded set of callbacks and load settings, which the C functions write and the
 * kit's own functions copy out under the lock, so that work on the copy happens unlocked.
 */
#include "sfzkit/KitContext.h"

#include <mutex>
#include <utility>

namespace Quillon::sfz {
namespace {

struct Context {
    std::mutex lock;
    SfzLogCallback log = nullptr;
    void* logUser = nullptr;
    SfzThreadCallback thread = nullptr;
    void* threadUser = nullptr;
    // One second of head per sample; 1 GiB of heads per load.
    SfzKitSettings settings{1.0, uint64_t(1) << 30};
};

Context& Get() {
    // Built on the first call, with thread-safe initialisation, so callers need no setup step.
    static Context context;
    return context;
}

}  // namespace

// A callback and its user pointer, read together under the lock.
template <class Callback>
std::pair<Callback, void*> Read(Callback Context::*callback, void* Context::*user) {
    Context& c = Get();
    const std::lock_guard<std::mutex> guard(c.lock);
    return {c.*callback, c.*user};
}

void KitLog(int level, const std::string& message) {
    const auto [callback, user] = Read(&Context::log, &Context::logUser);
    // The lock is already released here, so the callback may itself call the setters without
    // deadlocking. A call in progress can outlast a replacement, so the old user pointer must stay
    // valid until it returns.
    if (callback)
        callback(level, message.c_str(), user);
}

void KitAnnounceThread(int phase, const char* name) {
    const auto [callback, user] = Read(&Context::thread, &Context::threadUser);
    if (callback)
        callback(phase, name, user);
}

SfzKitSettings KitSettings() {
    Context& c = Get();
    const std::lock_guard<std::mutex> guard(c.lock);
    return c.settings;
}

}  // namespace Quillon::sfz

extern "C" {

void SfzPlayerSetThreadCallback(SfzThreadCallback callback, void* user) {
    auto& c = Quillon::sfz::Get();
    const std::lock_guard<std::mutex> guard(c.lock);
    // Null turns the announcements off.
    c.thread = callback;
    c.threadUser = user;
}

void SfzPlayerSetLogCallback(SfzLogCallback callback, void* user) {
    auto& c = Quillon::sfz::Get();
    const std::lock_guard<std::mutex> guard(c.lock);
    c.log = callback;
    c.logUser = user;
}

void SfzKitSetSettings(const SfzKitSettings* settings) {
    if (!settings)
        return;
    auto& c = Quillon::sfz::Get();
    const std::lock_guard<std::mutex> guard(c.lock);
    // NaN fails both comparisons. A rejected value keeps the previous one, while the memory limit
    // below still changes: {-1.0, 0} after the defaults gives {1.0, 0}.
    if (settings->preloadSeconds >= 0.0 && settings->preloadSeconds <= 3600.0)
        c.settings.preloadSeconds = settings->preloadSeconds;
    c.settings.preloadMemoryBytes = settings->preloadMemoryBytes;
}

void SfzKitGetSettings(SfzKitSettings* settings) {
    if (settings)
        *settings = Quillon::sfz::KitSettings();
}

}  // extern "C"
