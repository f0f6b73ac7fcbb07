#include "aaxwrapper/src/AAXWrapper_Process.h"

#include <cstring>

#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "infra/CException.h"
#include "log/Log.h"

namespace {

// n samples of source into destination, zeros without a source.
void CopyOrSilence(float* destination, const float* source, int32_t n) {
    if (source)
        std::memmove(destination, source, sizeof(float) * size_t(n));
    else
        std::memset(destination, 0, sizeof(float) * size_t(n));
}

// Master bypass without a plug-in bypass parameter: the input straight through,
// by channel mode (0 mono to mono, 1 stereo, 2 mono to stereo).
void BypassCopy(const AAXWrapper_AlgorithmContext& context, int32_t mode) {
    const int32_t n = context.mNumSamples ? *context.mNumSamples : 0;
    if (n <= 0)
        return;
    float* const* in = context.mInputPP;
    float* const* out = context.mOutputPP;
    CopyOrSilence(out[0], in ? in[0] : nullptr, n);
    if (mode != 0 && out[1])
        CopyOrSilence(out[1], in ? in[mode == 2 ? 0 : 1] : nullptr, n);
}

}  // namespace

void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd) {
    try {
        for (AAXWrapper_AlgorithmContext* const* it = inInstancesBegin; it != inInstancesEnd; ++it) {
            AAXWrapper_AlgorithmContext* context = *it;
            if (!context)
                continue;
            const AAXWrapper_Parameters* parameters =
                context->mPrivateData ? context->mPrivateData->mParameters : nullptr;
            if (!context->mOutputPP || !context->mOutputPP[0] || !parameters || parameters->IsStateLoading())
                continue;
            IFakeHost* host = parameters->GetFakeHost();
            if (!host)
                continue;
            const int32_t bypass = context->mMasterBypass ? *context->mMasterBypass : 0;
            if (bypass == 0 || host->GetBypassParameterIndex() != -1)
                host->Process(context);
            else
                BypassCopy(*context, host->GetChannelMode());
        }
    } catch (const Quillon::CException& e) {
        // The remaining instances of this call wait for the next cycle.
        CLog::Log("process", kLogError, "Exception in Process - ", e.what());
    }
}
