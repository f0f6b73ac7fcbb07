/*
 * Counts live shares in a function-local static, built thread-safely on first use, and destroys
 * the logger with the mutex still held when the count falls from 1 to 0; a later share starts
 * again at 1.
 */
#include "aaxwrapper/src/AAXWrapper_LogReference.h"

#include <mutex>

#include "log/Log.h"

namespace {

struct Shares {
    std::mutex mutex;
    int count = 0;
};

Shares& TheShares() {
    static Shares shares;
    return shares;
}

}  // namespace

AAXWrapper_LogReference::AAXWrapper_LogReference() {
    Shares& s = TheShares();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.count;
}

AAXWrapper_LogReference::~AAXWrapper_LogReference() {
    Shares& s = TheShares();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.count == 0)
        CLog::DestroyInstance();
}

int AAXWrapper_LogReference::Count() {
    Shares& s = TheShares();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.count;
}
