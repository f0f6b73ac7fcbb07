/*
 * Keeps one owner per libresample handle: a move empties its source, and both assignment and
 * destruction close the old handle through Reset.
 */
#include "dsp/util/ResamplerHandle.h"

#include <libresample.h>

#include <utility>

namespace Quillon::dsp {

ResamplerHandle::ResamplerHandle(ResamplerHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}

ResamplerHandle& ResamplerHandle::operator=(ResamplerHandle&& other) noexcept {
    if (this != &other)
        Reset(std::exchange(other.handle, nullptr));
    return *this;
}

ResamplerHandle::~ResamplerHandle() { Reset(); }

void ResamplerHandle::Reset(void* openHandle) noexcept {
    // Pass a different handle from the held one, which gets closed.
    void* old = std::exchange(handle, openHandle);
    if (old)
        resample_close(old);
}

}  // namespace Quillon::dsp
