#include "aaxwrapper/src/AAXWrapper_StandIns.h"

#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "log/Log.h"

namespace {

// The VST2 adapter until it is built: it loads nothing.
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
    // An empty product chunk: nothing is written.
    void GetState(int* outSize, void*) override {
        if (outSize)
            *outSize = 60;
    }
    bool SetState(int, void*) override { return true; }
};

}  // namespace

std::unique_ptr<IFakeHost> AAXWrapper_MakeAdapter(const std::string& extension, AAXWrapper_Parameters* owner,
                                                  const std::string& path) {
    if (extension == "vst3")
        return std::make_unique<CFakeHostVST3>(owner, path);
    if (extension == "vst")
        return std::make_unique<CUnloadedFakeHost>(owner, path);
    return nullptr;
}

void AAXWrapper_SetMonoInput(IFakeHost& vst3Adapter, bool stereoOutput) {
    if (auto* adapter = dynamic_cast<CFakeHostVST3*>(&vst3Adapter))
        adapter->SetMonoInput(stereoOutput);
}

