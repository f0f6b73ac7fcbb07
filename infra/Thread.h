#pragma once
#include <cstddef>

namespace Quillon {

// Names the calling thread (UTF-8 text of the given length). Linux keeps at most
// 15 bytes of a thread name; longer names are cut at a character boundary.
void SetCurrentThreadName(const char* name, size_t length);

}  // namespace Quillon
