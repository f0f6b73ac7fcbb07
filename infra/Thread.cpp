#include "infra/Thread.h"

#include <pthread.h>
#include <cstring>

namespace Quillon {

void SetCurrentThreadName(const char* name, size_t length) {
    constexpr size_t kMaxBytes = 15;  // the kernel's limit, without the terminator
    if (!name)
        return;
    size_t n = length < kMaxBytes ? length : kMaxBytes;
    // Do not split a UTF-8 sequence: back up over continuation bytes.
    if (n < length)
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    char buf[kMaxBytes + 1];
    std::memcpy(buf, name, n);
    buf[n] = 0;
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace Quillon
