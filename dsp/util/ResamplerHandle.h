#pragma once

// Owns an open libresample handle (opened by the owner with resample_open) and
// closes it with resample_close when destroyed. Move-only; an empty holder closes
// nothing.
namespace Quillon::dsp {

class ResamplerHandle {
public:
    ResamplerHandle() noexcept = default;
    explicit ResamplerHandle(void* openHandle) noexcept : handle(openHandle) {}
    ResamplerHandle(const ResamplerHandle&) = delete;
    ResamplerHandle& operator=(const ResamplerHandle&) = delete;
    ResamplerHandle(ResamplerHandle&& other) noexcept;
    ResamplerHandle& operator=(ResamplerHandle&& other) noexcept;
    ~ResamplerHandle();

    // Closes the held handle (if any) and takes openHandle over.
    void Reset(void* openHandle = nullptr) noexcept;
    void* Get() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle != nullptr; }

private:
    void* handle = nullptr;
};

}  // namespace Quillon::dsp
