#pragma once
// The wrapper's effect-parameters object, one per AAX instance: it finds the
// instrument's plug-in bundle, loads it through the host adapter its extension
// selects, accepts it only from the expected vendor and product, mirrors the
// plug-in's parameters (plus a master bypass) as AAX parameters, keeps both
// sides in step without echoing a change back to where it came from, and owns
// the adapter for the instance's life.
//
// Threads: every operation runs on the host's non-real-time thread. The audio
// thread reads the adapter pointer and the state-loading flag; the plug-in's
// editor thread may flip "process host updates" (begin and end of an edit).
// All three are atomics. The adapter pointer is written only by Create and by
// the destructor.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_CEffectParameters.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_LogReference.h"
#include "aaxwrapper/src/IFakeHost.h"

namespace Quillon {
class Resources;
}

// The identifier of the master bypass parameter.
inline constexpr const char* kAAXWrapper_MasterBypassID = "MasterBypassID";
// A hosted plug-in must report this vendor, compared in lower case: the
// instrument's plug-ins report the maker's name.
inline constexpr const char* kAAXWrapper_ExpectedVendor = "quillon";
// The system plug-in folders searched after the resource folders, in order.
inline constexpr const char* kAAXWrapper_VST2Folder = "/Library/Audio/Plug-Ins/VST/";
inline constexpr const char* kAAXWrapper_VST3Folder = "/Library/Audio/Plug-Ins/VST3/";

// What Create uses to set up an instance; the defaults are the bundle's own.
struct AAXWrapper_InstanceSetup {
    using AdapterMaker =
        std::function<std::unique_ptr<IFakeHost>(const std::string& extension, AAXWrapper_Parameters* owner,
                                                 const std::string& path)>;
    // Where "log.conf" and the plug-in bundle are looked for; null: the
    // image's own resource folders.
    Quillon::Resources* resources = nullptr;
    // Extension of the plug-in bundle: "vst3" or "vst" pick an adapter.
    std::string extension;
    // Builds the adapter for a known extension; empty: the built-in adapters.
    AdapterMaker makeAdapter;
};

class AAXWrapper_Parameters : public AAX_CEffectParameters {
public:
    // Procedure 0: an instance with the bundle's own configuration.
    static AAX_IEffectParameters* Create();
    static AAXWrapper_Parameters* CreateWith(const AAXWrapper_InstanceSetup& setup);

    ~AAXWrapper_Parameters() override;

    AAX_Result Initialize(AAX_IController* iController) override;
    AAX_Result NotificationReceived(AAX_CTypeID inNotificationType, const void* inNotificationData,
                                    uint32_t inNotificationDataSize) override;
    AAX_Result UpdateParameterNormalizedValue(AAX_CParamID inParamID, double inValue,
                                              AAX_EUpdateSource inSource) override;
    // Zeroes the block; field 10 also receives this object's address.
    AAX_Result ResetFieldData(AAX_CFieldIndex inFieldIndex, void* oData, uint32_t inDataSize) const override;

    // Chunks: index 0 the AAX parameters' values ('elck'), index 1 the
    // hosted plug-in's state (the product id). While a chunk is set the
    // process procedure skips the instance.
    AAX_Result GetNumberOfChunks(int32_t* oNumChunks) const override;
    AAX_Result GetChunkIDFromIndex(int32_t inIndex, AAX_CTypeID* oChunkID) const override;
    AAX_Result GetChunkSize(AAX_CTypeID inChunkID, uint32_t* oSize) const override;
    AAX_Result GetChunk(AAX_CTypeID inChunkID, AAX_SPlugInChunk* oChunk) const override;
    AAX_Result SetChunk(AAX_CTypeID inChunkID, const AAX_SPlugInChunk* iChunk) override;

    // After the plug-in restarted with other titles or values.
    AAX_Result RefreshParameterNames();
    AAX_Result RefreshParameterValues();

    // Null when no plug-in was found, loaded or accepted.
    IFakeHost* GetFakeHost() const { return mFakeHost.load(std::memory_order_acquire); }
    bool IsStateLoading() const { return mStateLoading.load(std::memory_order_acquire); }
    void SetStateLoading(bool loading) { mStateLoading.store(loading, std::memory_order_release); }
    // False while the plug-in's editor edits a parameter: host-side changes
    // are then not forwarded to the plug-in.
    bool IsProcessingHostUpdates() const { return mProcessHostUpdates.load(std::memory_order_acquire); }
    void SetProcessHostUpdates(bool process) { mProcessHostUpdates.store(process, std::memory_order_release); }
    const std::string& GetExtension() const { return mExtension; }

protected:
    AAX_Result EffectInit() override;

private:
    explicit AAXWrapper_Parameters(std::string extension);
    void FindAndAcceptPlugIn(const AAXWrapper_InstanceSetup& setup, Quillon::Resources& resources);
    // The AAX parameter that mirrors plug-in parameter index, or null.
    AAX_IParameter* MirrorOf(int32_t index) const;
    AAX_IParameter* FindParameter(std::string_view id) const;
    // The host's change: stored, its packet marked, counted when it moved.
    AAX_Result StoreHostValue(AAX_IParameter& parameter, double value);
    // A change from the plug-in's side: stored and reported to the host.
    AAX_Result SetMirroredValue(AAX_IParameter& parameter, double value);
    void ForwardToPlugIn(IFakeHost& host, int32_t index, double value);

    // Declared first: the logger share is released after everything else.
    AAXWrapper_LogReference mLogReference;
    std::string mExtension;
    std::atomic<IFakeHost*> mFakeHost{nullptr};  // owned
    std::atomic<bool> mStateLoading{false};
    std::atomic<bool> mProcessHostUpdates{true};
    // By plug-in parameter index: its AAX parameter (null where the plug-in's
    // query failed). Identifiers are the index in decimal, so this spares a
    // search by name among tens of thousands of parameters.
    std::vector<AAX_IParameter*> mMirrors;
};

// The adapter for `extension` ("vst3", "vst"), given the owner and the bundle
// path (possibly empty); null for any other extension.
std::unique_ptr<IFakeHost> AAXWrapper_MakeAdapter(const std::string& extension, AAXWrapper_Parameters* owner,
                                                  const std::string& path);

// Gives a VST3 plug-in a mono input: bus arrangement mono in, mono or stereo
// out, and the matching channel mode (0 mono to mono, 2 mono to stereo).
void AAXWrapper_SetMonoInput(IFakeHost& vst3Adapter, bool stereoOutput);
