#include "aaxwrapper/src/AAXWrapper_StandIns.h"

#include "log/Log.h"

namespace {

// An adapter of a format that cannot load plug-ins yet.
class CUnloadedFakeHost final : public IFakeHost {
public:
    CUnloadedFakeHost(AAXWrapper_Parameters* owner, const std::string& path) : IFakeHost(owner) {
        CLog::Log("bundle", kLogInfo, "Load Bundle ", path);
    }
    int32_t Init() override { return 0; }
    void Setup() override {}
    void Quit() override {}
    std::string GetVendor() override { return {}; }
    std::string GetVersion() override { return {}; }
    int32_t GetUniqueID() override { return 0; }
    int32_t GetParameterCount() override { return -1; }
    bool GetParameterInfo(int, std::string*, float*, bool*) override { return false; }
    void Process(AAXWrapper_AlgorithmContext*) override {}
    void AddInputChangeForProcessing(int, double) override {}
    void UpdateControllerParameter(int, double) override {}
    void DeleteGUI() override {}
    void CreateGUI(AAX_IViewContainer*) override {}
    void GetViewSize(float*, float*) override {}
    void GetState(int* outSize, void*) override {
        if (outSize)
            *outSize = 0;
    }
    void SetState(int, void*) override {}
};

}  // namespace

std::unique_ptr<IFakeHost> AAXWrapper_MakeAdapter(const std::string& extension, AAXWrapper_Parameters* owner,
                                                  const std::string& path) {
    if (extension == "vst3" || extension == "vst")
        return std::make_unique<CUnloadedFakeHost>(owner, path);
    return nullptr;
}

// No VST3 adapter yet, so there is no bus arrangement to give.
void AAXWrapper_SetMonoInput(IFakeHost&, bool) {}

AAX_IEffectGUI* CWrapperGUI::Create() { return new CWrapperGUI(); }

void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd) {
    for (AAXWrapper_AlgorithmContext* const* it = inInstancesBegin; it != inInstancesEnd; ++it) {
        const AAXWrapper_AlgorithmContext* context = *it;
        const AAXWrapper_Parameters* parameters = context->mPrivateData ? context->mPrivateData->mParameters : nullptr;
        if (!context->mOutputPP || !context->mOutputPP[0] || !parameters || parameters->IsStateLoading() ||
            !parameters->GetFakeHost())
            continue;
    }
}
