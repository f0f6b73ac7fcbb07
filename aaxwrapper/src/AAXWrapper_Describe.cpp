/*
 * Tells the host what the plug-in bundle contains. GetEffectDescriptions is the entry: it sets up
 * logging, has AAXWrapper_GetPlugInDescription fill one effect descriptor and hands that to the
 * collection. On the way the algorithm component receives its context fields, then its properties
 * and process procedure, and the factories for the parameters and GUI objects follow. A failed
 * registration is reported through AAX_ASSERT and does not stop the sequence.
 */
#include "aaxwrapper/src/AAXWrapper_Describe.h"

#include <cstdio>
#include <string>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/src/AAXWrapper_Config.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_StandIns.h"
#include "infra/Resources.h"
#include "log/Log.h"

namespace {

constexpr const char* kCategory = "description";
// A mask with one bit for each of the sixteen MIDI channels.
constexpr uint32_t kAllMIDIChannels = 0xffff;
// Instances the process procedure accepts in one call: no limit.
constexpr AAX_CPropertyValue kUnlimitedInstancesPerCall = 0x7fffffff;

}  // namespace

// Reports a failed registration to the host (at the caller's line) and goes on.
#define CHECK_REGISTRATION(call)                                                                                       \
    do {                                                                                                               \
        const AAX_Result err = (call);                                                                                 \
        AAX_ASSERT(err == AAX_SUCCESS);                                                                                \
    } while (0)

// Ties each field index to the kind of data the host puts there. The indices come from member
// offsets in AAXWrapper_AlgorithmContext, so moving a member there changes its index, and the kind
// registered here must fit the member's type. mInputPP, for instance, has five pointers before it,
// so audio input is field 5.
void AAXWrapper_DescribeAlgorithmComponent(AAX_IComponentDescriptor& component) {
    std::printf(" AAXWrapper_DescribeAlgorithmComponent %s \n", VST_PLUGIN_NAME);
    const int32_t privateSize = int32_t(sizeof(AAXWrapper_PrivateData));
    CHECK_REGISTRATION(component.AddAudioIn(eAAXWrapperField_AudioIn));
    CHECK_REGISTRATION(component.AddAudioOut(eAAXWrapperField_AudioOut));
    // The two reserved fields are unused, yet they are declared with the same 8-byte size as the
    // real private block, so that indices 7 and 9 are registered like the rest.
    CHECK_REGISTRATION(component.AddPrivateData(eAAXWrapperField_Reserved7, privateSize, AAX_ePrivateDataOptions_DefaultOptions));
    CHECK_REGISTRATION(component.AddPrivateData(eAAXWrapperField_Reserved9, privateSize, AAX_ePrivateDataOptions_DefaultOptions));
    CHECK_REGISTRATION(component.AddAudioBufferLength(eAAXWrapperField_BufferLength));
    CHECK_REGISTRATION(component.AddMIDINode(eAAXWrapperField_MIDIIn, AAX_eMIDINodeType_LocalInput, VST_PLUGIN_NAME,
                                kAllMIDIChannels));
    CHECK_REGISTRATION(component.AddMIDINode(eAAXWrapperField_MIDIOut, AAX_eMIDINodeType_LocalOutput, VST_PLUGIN_NAME,
                                kAllMIDIChannels));
    CHECK_REGISTRATION(component.AddMIDINode(eAAXWrapperField_Transport, AAX_eMIDINodeType_Transport, VST_PLUGIN_NAME,
                                kAllMIDIChannels));
    CHECK_REGISTRATION(component.AddSampleRate(eAAXWrapperField_SampleRate));
    // The size must match the int32_t that mMasterBypass points to.
    CHECK_REGISTRATION(component.AddDataInPort(eAAXWrapperField_MasterBypass, sizeof(int32_t), AAX_eDataInPortType_Buffered));
    CHECK_REGISTRATION(component.AddPrivateData(eAAXWrapperField_PrivateData, privateSize,
                                   AAX_ePrivateDataOptions_DefaultOptions));
    CLog::Log(kCategory, kLogInfo, "Private data added");
}

// Fails only when no component descriptor can be made. Failed registrations further down leave the
// result at AAX_SUCCESS, so the caller still goes on to add the effect.
AAX_Result AAXWrapper_GetPlugInDescription(AAX_IEffectDescriptor& descriptor) {
    std::printf(" AAXWrapper_GetPlugInDescription %s \n", VST_PLUGIN_NAME);
    AAX_IComponentDescriptor* component = descriptor.NewComponentDescriptor();
    if (!component)
        return AAX_ERROR_NULL_OBJECT;
    descriptor.AddName(VST_PLUGIN_NAME);
    descriptor.AddCategory(AAX_ePlugInCategory_SWGenerators);

    AAXWrapper_DescribeAlgorithmComponent(*component);

    if (AAX_IPropertyMap* properties = component->NewPropertyMap()) {
        properties->AddProperty(AAX_eProperty_ManufacturerID, AAX_CPropertyValue(cWrapper_ManufacturerID));
        properties->AddProperty(AAX_eProperty_ProductID, AAX_CPropertyValue(cWrapper_ProductID));
        properties->AddProperty(AAX_eProperty_CanBypass, 1);
        properties->AddProperty(AAX_eProperty_SupportsSaveRestore, 0);
        // The effect is listed as a generator but declares a stereo input too, in step with the
        // audio input field of the component.
        properties->AddProperty(AAX_eProperty_InputStemFormat, AAX_eStemFormat_Stereo);
        properties->AddProperty(AAX_eProperty_OutputStemFormat, AAX_eStemFormat_Stereo);
        // The product id doubles as the native plug-in id, so a change to cWrapper_ProductID
        // changes both, and hosts recognise a plug-in by these ids.
        properties->AddProperty(AAX_eProperty_PlugInID_Native, AAX_CPropertyValue(cWrapper_ProductID));
        properties->AddProperty(AAX_eProperty_UsesClientGUI, 0);
        properties->AddProperty(AAX_eProperty_MaxInstancesPerCall, kUnlimitedInstancesPerCall);
        // The cast removes the context type, so the compiler cannot check that the process
        // function expects the record described above; the two must be changed together.
        CHECK_REGISTRATION(component->AddProcessProc_Native(reinterpret_cast<AAX_CProcessProc>(&AAXWrapper_AlgorithmProcessFunction),
                                               properties, nullptr, nullptr));
    } else {
        AAX_ASSERT(properties);
    }
    CHECK_REGISTRATION(descriptor.AddComponent(component));
    // The factories are passed as untyped pointers, and the id beside each one is what tells the
    // host how to call it. A pointer paired with the wrong id would still compile.
    CHECK_REGISTRATION(descriptor.AddProcPtr(reinterpret_cast<void*>(&AAXWrapper_Parameters::Create),
                                kAAX_ProcPtrID_Create_EffectParameters));
    CHECK_REGISTRATION(descriptor.AddProcPtr(reinterpret_cast<void*>(&CWrapperGUI::Create), kAAX_ProcPtrID_Create_EffectGUI));
    return AAX_SUCCESS;
}

AAX_Result GetEffectDescriptions(AAX_ICollection* collection) {
    std::printf(" Entry point on our plugin %s \n", VST_PLUGIN_NAME);
    std::string confPath;
    // Read before the description starts, so that the messages logged on the way follow this
    // configuration. Without the file the description goes ahead all the same.
    if (CSingleton<Quillon::Resources>::GetInstance()->FindFile("log.conf", confPath, true, false)) {
        CLog::GetInstance()->ReadConf(confPath, false, true);
        CLog::Log(kCategory, kLogInfo, "GetEffectDescriptions");
    }

    // Remains the result when the collection hands out no descriptor.
    AAX_Result result = AAX_ERROR_NULL_OBJECT;
    if (AAX_IEffectDescriptor* descriptor = collection->NewDescriptor()) {
        result = AAXWrapper_GetPlugInDescription(*descriptor);
        // The effect joins the collection only if its description succeeded; the assertion after
        // it covers both steps.
        if (result == AAX_SUCCESS)
            result = collection->AddEffect(cWrapper_EffectID, descriptor);
        AAX_ASSERT(result == AAX_SUCCESS);
    }

    collection->SetManufacturerName(cWrapper_ManufacturerName);
    collection->AddPackageName(VST_PLUGIN_NAME);
    collection->SetPackageVersion(cWrapper_PackageVersion);
    return result;
}
