#pragma once
// The stand-in AAX host's description side: a collection, effect and component
// descriptors and property maps that record everything a bundle declares, the
// host services that record failed checks, and a JSON print of the result.
// Failures can be injected to see how a bundle copes.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

namespace Quillon::aaxhost {

// What the host refuses while a bundle describes itself.
struct DescribeFailures {
    bool noEffectDescriptor = false;
    bool noComponentDescriptor = false;
    bool noPropertyMap = false;
    std::set<AAX_CFieldIndex> failingFields;  // registrations of these fields answer an error
    bool failAddEffect = false;
};

// A failed check a bundle reported.
struct AssertRecord {
    std::string file;
    int32_t line = 0;
    std::string condition;
    int32_t flags = 0;
};

class HostServices final : public AAX_IHostServices {
public:
    AAX_Result Assert(const char* inFile, int32_t inLine, const char* inNote, int32_t inFlags) override;
    std::vector<AssertRecord> Asserts() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<AssertRecord> asserts_;
};

class HostPropertyMap final : public AAX_IPropertyMap {
public:
    AAX_Result AddProperty(AAX_EProperty inProperty, AAX_CPropertyValue inValue) override;
    bool GetProperty(AAX_EProperty inProperty, AAX_CPropertyValue* outValue) const override;
    // In the order added; a property added again keeps its place, takes the new value.
    std::vector<std::pair<int32_t, int32_t>> properties;
};

enum class FieldKind { AudioIn, AudioOut, BufferLength, SampleRate, PrivateData, DataInPort, MIDINode };
const char* FieldKindName(FieldKind kind);

struct FieldRecord {
    AAX_CFieldIndex index = 0;
    FieldKind kind = FieldKind::PrivateData;
    int32_t size = 0;         // private data bytes, data-in port packet bytes
    int32_t option = 0;       // private data options, data-in port type, MIDI node type
    std::string name;         // MIDI node name
    uint32_t channelMask = 0;
};

struct ProcessProcRecord {
    AAX_CProcessProc proc = nullptr;
    std::vector<std::pair<int32_t, int32_t>> properties;
    bool hasInstanceInit = false;
    bool hasBackground = false;
};

class HostComponentDescriptor final : public AAX_IComponentDescriptor {
public:
    explicit HostComponentDescriptor(const DescribeFailures& failures) : failures_(failures) {}
    AAX_Result AddAudioIn(AAX_CFieldIndex inFieldIndex) override;
    AAX_Result AddAudioOut(AAX_CFieldIndex inFieldIndex) override;
    AAX_Result AddAudioBufferLength(AAX_CFieldIndex inFieldIndex) override;
    AAX_Result AddSampleRate(AAX_CFieldIndex inFieldIndex) override;
    AAX_Result AddPrivateData(AAX_CFieldIndex inFieldIndex, int32_t inDataSize, int32_t inOptions) override;
    AAX_Result AddDataInPort(AAX_CFieldIndex inFieldIndex, uint32_t inPacketSize,
                             AAX_EDataInPortType inPortType) override;
    AAX_Result AddMIDINode(AAX_CFieldIndex inFieldIndex, AAX_EMIDINodeType inNodeType, const char* inNodeName,
                           uint32_t inChannelMask) override;
    AAX_IPropertyMap* NewPropertyMap() override;
    AAX_Result AddProcessProc_Native(AAX_CProcessProc inProcessProc, AAX_IPropertyMap* inProperties,
                                     AAX_CInstanceInitProc inInstanceInitProc,
                                     AAX_CBackgroundProc inBackgroundProc) override;

    // Registered fields in registration order (failed ones left out).
    std::vector<FieldRecord> fields;
    std::vector<ProcessProcRecord> processProcs;

private:
    AAX_Result AddField(FieldRecord field);
    const DescribeFailures& failures_;
    std::vector<std::unique_ptr<HostPropertyMap>> maps_;
};

class HostEffectDescriptor final : public AAX_IEffectDescriptor {
public:
    explicit HostEffectDescriptor(const DescribeFailures& failures) : failures_(failures) {}
    AAX_IComponentDescriptor* NewComponentDescriptor() override;
    AAX_Result AddComponent(AAX_IComponentDescriptor* inComponentDescriptor) override;
    AAX_Result AddName(const char* inPlugInName) override;
    AAX_Result AddCategory(uint32_t inCategory) override;
    AAX_Result AddProcPtr(void* inProcPtr, AAX_EProcPtrID inProcID) override;

    std::vector<std::string> names;
    uint32_t category = 0;
    std::vector<const HostComponentDescriptor*> components;  // added ones
    std::vector<std::pair<int32_t, void*>> procPtrs;          // by id, in order registered
    void* ProcPtr(int32_t id) const;

private:
    const DescribeFailures& failures_;
    std::vector<std::unique_ptr<HostComponentDescriptor>> made_;
};

struct EffectRecord {
    std::string id;
    const HostEffectDescriptor* descriptor = nullptr;
};

class HostCollection final : public AAX_ICollection {
public:
    explicit HostCollection(HostServices* services, DescribeFailures failures = {})
        : services_(services), failures_(std::move(failures)) {}
    AAX_IEffectDescriptor* NewDescriptor() override;
    AAX_Result AddEffect(const char* inEffectID, AAX_IEffectDescriptor* inEffectDescriptor) override;
    AAX_Result SetManufacturerName(const char* inPackageName) override;
    AAX_Result AddPackageName(const char* inPackageName) override;
    AAX_Result SetPackageVersion(uint32_t inVersion) override;
    AAX_IHostServices* GetHostServices() override { return services_; }

    std::vector<EffectRecord> effects;
    std::string manufacturerName;
    std::vector<std::string> packageNames;
    uint32_t packageVersion = 0;
    bool packageVersionSet = false;

private:
    HostServices* services_;
    DescribeFailures failures_;
    std::vector<std::unique_ptr<HostEffectDescriptor>> made_;
};

// JSON of a description: result, package data, effects with their names,
// category, procedures, components (fields in registration order, process
// procedures with their properties) and the recorded asserts.
std::string DescriptionJson(const HostCollection& collection, AAX_Result result,
                            const std::vector<AssertRecord>& asserts);

}  // namespace Quillon::aaxhost
