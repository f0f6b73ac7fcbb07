/*
 * Keeps the host services pointer in an atomic and forwards failed checks through it.
 */
#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"

#include <atomic>

namespace {
std::atomic<AAX_IHostServices*> gHostServices{nullptr};
}

void AAX_VHostServices::Set(AAX_IHostServices* services) { gHostServices.store(services, std::memory_order_release); }

AAX_IHostServices* AAX_VHostServices::Get() { return gHostServices.load(std::memory_order_acquire); }

AAX_Result AAX_VHostServices::Assert(const char* inFile, int32_t inLine, const char* inNote, int32_t inFlags) {
    // Loaded once, so the null test and the call use the same pointer even if Set runs between
    // them.
    AAX_IHostServices* services = Get();
    return services ? services->Assert(inFile, inLine, inNote, inFlags) : AAX_SUCCESS;
}
