/*
 * Maps a plug-in file's extension to the adapter that hosts it, and forwards the mono-input
 * setting to VST3 adapters.
 */
#include "aaxwrapper/src/AAXWrapper_StandIns.h"

#include "aaxwrapper/src/vst2/CFakeHostVST2.h"
#include "aaxwrapper/src/vst3/CFakeHostVST3.h"
#include "log/Log.h"

std::unique_ptr<IFakeHost> AAXWrapper_MakeAdapter(const std::string& extension, AAXWrapper_Parameters* owner,
                                                  const std::string& path) {
    if (extension == "vst3")
        return std::make_unique<CFakeHostVST3>(owner, path);
    if (extension == "vst")
        return std::make_unique<CFakeHostVST2>(owner, path);
    // The match is exact, so "VST3" or ".vst3" ends here with null.
    return nullptr;
}

void AAXWrapper_SetMonoInput(IFakeHost& vst3Adapter, bool stereoOutput) {
    // Any other adapter is left unchanged.
    if (auto* adapter = dynamic_cast<CFakeHostVST3*>(&vst3Adapter))
        adapter->SetMonoInput(stereoOutput);
}

