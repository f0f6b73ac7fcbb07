/*
 * Records what a bundle registers while it describes itself and writes the record out as JSON. The
 * collection hands out effect descriptors, these hand out component descriptors, and those hand
 * out property maps; each maker owns what it made and compares pointers passed back against its
 * own list. Making an object does not register it: that takes the matching Add call. The failure
 * switches passed down the chain make chosen calls refuse, which exercises a bundle's error paths.
 * Asserts are logged separately, under a mutex.
 */
#include "tools/aaxhost/host/HostDescription.h"

#include <cstdio>
#include <sstream>

namespace Quillon::aaxhost {

// Null texts become empty strings, since building a std::string from null is undefined. The call
// reports success, so an assert is recorded without stopping the bundle.
AAX_Result HostServices::Assert(const char* inFile, int32_t inLine, const char* inNote, int32_t inFlags) {
    std::lock_guard<std::mutex> lock(mutex_);
    asserts_.push_back({inFile ? inFile : "", inLine, inNote ? inNote : "", inFlags});
    return AAX_SUCCESS;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add asserts.
std::vector<AssertRecord> HostServices::Asserts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asserts_;
}

void HostServices::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    asserts_.clear();
}

// Keeps one entry per property: adding the same one with 1 and then 2 leaves a single entry of 2
// in its first position.
AAX_Result HostPropertyMap::AddProperty(AAX_EProperty inProperty, AAX_CPropertyValue inValue) {
    for (auto& p : properties)
        if (p.first == inProperty) {
            p.second = inValue;
            return AAX_SUCCESS;
        }
    properties.emplace_back(inProperty, inValue);
    return AAX_SUCCESS;
}

// A null outValue turns this into a plain presence test. When the property is absent, *outValue is
// left as it was.
bool HostPropertyMap::GetProperty(AAX_EProperty inProperty, AAX_CPropertyValue* outValue) const {
    for (const auto& p : properties)
        if (p.first == inProperty) {
            if (outValue)
                *outValue = p.second;
            return true;
        }
    return false;
}

// Without a default label, compilers that check switches over enums can warn about a kind added
// later. The final return covers values outside the enum.
const char* FieldKindName(FieldKind kind) {
    switch (kind) {
    case FieldKind::AudioIn: return "audio in";
    case FieldKind::AudioOut: return "audio out";
    case FieldKind::BufferLength: return "buffer length";
    case FieldKind::SampleRate: return "sample rate";
    case FieldKind::PrivateData: return "private data";
    case FieldKind::DataInPort: return "data-in port";
    case FieldKind::MIDINode: return "MIDI node";
    }
    return "?";
}

namespace {
// The meaning of size and option depends on the kind: bytes and option flags for private data,
// packet size and port type for a data-in port. The name and channel mask keep their defaults, so
// MIDI nodes are built separately.
FieldRecord Field(AAX_CFieldIndex index, FieldKind kind, int32_t size = 0, int32_t option = 0) {
    FieldRecord f;
    f.index = index;
    f.kind = kind;
    f.size = size;
    f.option = option;
    return f;
}
}  // namespace

// Every Add method for fields ends here, which keeps indices unique and non-negative within a
// component. A requested failure, a duplicate and a negative index return the same error, and none
// of them adds a field.
AAX_Result HostComponentDescriptor::AddField(FieldRecord field) {
    if (failures_.failingFields.count(field.index))
        return AAX_ERROR_INVALID_FIELD_INDEX;
    for (const FieldRecord& f : fields)
        if (f.index == field.index)
            return AAX_ERROR_INVALID_FIELD_INDEX;
    if (field.index < 0)
        return AAX_ERROR_INVALID_FIELD_INDEX;
    fields.push_back(std::move(field));
    return AAX_SUCCESS;
}

AAX_Result HostComponentDescriptor::AddAudioIn(AAX_CFieldIndex i) { return AddField(Field(i, FieldKind::AudioIn)); }
AAX_Result HostComponentDescriptor::AddAudioOut(AAX_CFieldIndex i) { return AddField(Field(i, FieldKind::AudioOut)); }
AAX_Result HostComponentDescriptor::AddAudioBufferLength(AAX_CFieldIndex i) {
    return AddField(Field(i, FieldKind::BufferLength));
}
AAX_Result HostComponentDescriptor::AddSampleRate(AAX_CFieldIndex i) { return AddField(Field(i, FieldKind::SampleRate)); }

AAX_Result HostComponentDescriptor::AddPrivateData(AAX_CFieldIndex i, int32_t inDataSize, int32_t inOptions) {
    if (inDataSize <= 0)
        return AAX_ERROR_NULL_OBJECT;
    return AddField(Field(i, FieldKind::PrivateData, inDataSize, inOptions));
}

AAX_Result HostComponentDescriptor::AddDataInPort(AAX_CFieldIndex i, uint32_t inPacketSize,
                                                  AAX_EDataInPortType inPortType) {
    // Packets travel as one 32-bit word (see HostInstance).
    if (inPacketSize == 0 || inPacketSize > sizeof(int32_t))
        return AAX_ERROR_NULL_OBJECT;
    // The size is 1 to 4 at this point, so the cast to a signed type cannot change it.
    return AddField(Field(i, FieldKind::DataInPort, int32_t(inPacketSize), inPortType));
}

AAX_Result HostComponentDescriptor::AddMIDINode(AAX_CFieldIndex i, AAX_EMIDINodeType inNodeType,
                                                const char* inNodeName, uint32_t inChannelMask) {
    // The size is 0 because a MIDI node has none, and the node type travels in the option slot.
    return AddField({i, FieldKind::MIDINode, 0, inNodeType, inNodeName ? inNodeName : "", inChannelMask});
}

AAX_IPropertyMap* HostComponentDescriptor::NewPropertyMap() {
    if (failures_.noPropertyMap)
        return nullptr;
    // The component owns the map. Holding it by unique_ptr keeps the returned address valid when
    // maps_ grows.
    maps_.push_back(std::make_unique<HostPropertyMap>());
    return maps_.back().get();
}

AAX_Result HostComponentDescriptor::AddProcessProc_Native(AAX_CProcessProc inProcessProc,
                                                          AAX_IPropertyMap* inProperties,
                                                          AAX_CInstanceInitProc inInstanceInitProc,
                                                          AAX_CBackgroundProc inBackgroundProc) {
    if (!inProcessProc)
        return AAX_ERROR_NULL_OBJECT;
    // Just the presence of the init and background procedures is kept, while the process procedure
    // itself is stored.
    ProcessProcRecord record{inProcessProc, {}, inInstanceInitProc != nullptr, inBackgroundProc != nullptr};
    // The properties are copied now, so later changes to the map do not reach this record. A null
    // map, or one made by another component, matches nothing and leaves the properties empty, yet
    // the registration succeeds.
    for (const auto& m : maps_)
        if (m.get() == inProperties)
            record.properties = m->properties;
    processProcs.push_back(std::move(record));
    return AAX_SUCCESS;
}

AAX_IComponentDescriptor* HostEffectDescriptor::NewComponentDescriptor() {
    if (failures_.noComponentDescriptor)
        return nullptr;
    made_.push_back(std::make_unique<HostComponentDescriptor>(failures_));
    return made_.back().get();
}

AAX_Result HostEffectDescriptor::AddComponent(AAX_IComponentDescriptor* inComponentDescriptor) {
    // Accepts just descriptors this effect made; null and foreign pointers fall through to the
    // error. The list stores the pointer, so fields added after this call still appear in the
    // JSON.
    for (const auto& c : made_)
        if (c.get() == inComponentDescriptor) {
            components.push_back(c.get());
            return AAX_SUCCESS;
        }
    return AAX_ERROR_NULL_OBJECT;
}

AAX_Result HostEffectDescriptor::AddName(const char* inPlugInName) {
    if (!inPlugInName)
        return AAX_ERROR_NULL_OBJECT;
    names.emplace_back(inPlugInName);
    return AAX_SUCCESS;
}

AAX_Result HostEffectDescriptor::AddCategory(uint32_t inCategory) {
    // Categories accumulate as bits: 1 followed by 4 gives 5.
    category |= inCategory;
    return AAX_SUCCESS;
}

AAX_Result HostEffectDescriptor::AddProcPtr(void* inProcPtr, AAX_EProcPtrID inProcID) {
    if (!inProcPtr)
        return AAX_ERROR_NULL_OBJECT;
    procPtrs.emplace_back(inProcID, inProcPtr);
    return AAX_SUCCESS;
}

// The first entry for an id wins if it was registered more than once.
void* HostEffectDescriptor::ProcPtr(int32_t id) const {
    for (const auto& p : procPtrs)
        if (p.first == id)
            return p.second;
    return nullptr;
}

AAX_IEffectDescriptor* HostCollection::NewDescriptor() {
    if (failures_.noEffectDescriptor)
        return nullptr;
    made_.push_back(std::make_unique<HostEffectDescriptor>(failures_));
    return made_.back().get();
}

AAX_Result HostCollection::AddEffect(const char* inEffectID, AAX_IEffectDescriptor* inEffectDescriptor) {
    if (failures_.failAddEffect)
        return AAX_ERROR_DUPLICATE_EFFECT_ID;
    if (!inEffectID)
        return AAX_ERROR_NULL_OBJECT;
    // Compares the text of the ids, not their addresses. This comes before the descriptor lookup,
    // so a repeated id is reported as a duplicate even with a foreign descriptor.
    for (const EffectRecord& e : effects)
        if (e.id == inEffectID)
            return AAX_ERROR_DUPLICATE_EFFECT_ID;
    for (const auto& d : made_)
        if (d.get() == inEffectDescriptor) {
            effects.push_back({inEffectID, d.get()});
            return AAX_SUCCESS;
        }
    return AAX_ERROR_NULL_OBJECT;
}

AAX_Result HostCollection::SetManufacturerName(const char* inPackageName) {
    // Unlike the package names, which accumulate and refuse null, this keeps the last value and
    // stores null as an empty name.
    manufacturerName = inPackageName ? inPackageName : "";
    return AAX_SUCCESS;
}

AAX_Result HostCollection::AddPackageName(const char* inPackageName) {
    if (!inPackageName)
        return AAX_ERROR_NULL_OBJECT;
    packageNames.emplace_back(inPackageName);
    return AAX_SUCCESS;
}

AAX_Result HostCollection::SetPackageVersion(uint32_t inVersion) {
    packageVersion = inVersion;
    // Tells a version of 0 that was set apart from one that was not.
    packageVersionSet = true;
    return AAX_SUCCESS;
}

namespace {

std::string Quote(const std::string& s) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps UTF-8 bytes above 0x7f from looking negative and being
    // escaped as control characters; they pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Puts the separator before every item but the first, so there is no trailing comma, and an empty
// vector gives "[]". The callback writes to the same stream, which lets lists nest.
template <class T, class F>
void List(std::ostringstream& o, const std::vector<T>& items, F each) {
    o << "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            o << ", ";
        each(items[i]);
    }
    o << "]";
}

}  // namespace

std::string DescriptionJson(const HostCollection& c, AAX_Result result, const std::vector<AssertRecord>& asserts) {
    std::ostringstream o;
    o << "{\n  \"result\": " << result << ",\n  \"manufacturer\": " << Quote(c.manufacturerName)
      << ",\n  \"packageNames\": ";
    List(o, c.packageNames, [&](const std::string& n) { o << Quote(n); });
    o << ",\n  \"packageVersion\": " << c.packageVersion << ",\n  \"effects\": ";
    List(o, c.effects, [&](const EffectRecord& e) {
        const HostEffectDescriptor& d = *e.descriptor;
        o << "{\n    \"id\": " << Quote(e.id) << ",\n    \"names\": ";
        List(o, d.names, [&](const std::string& n) { o << Quote(n); });
        o << ",\n    \"category\": " << d.category << ",\n    \"procPtrs\": ";
        // Prints the ids without the pointers, whose values can differ from run to run.
        List(o, d.procPtrs, [&](const std::pair<int32_t, void*>& p) { o << p.first; });
        o << ",\n    \"components\": ";
        List(o, d.components, [&](const HostComponentDescriptor* comp) {
            o << "{\n      \"fields\": ";
            List(o, comp->fields, [&](const FieldRecord& f) {
                o << "{\"index\": " << f.index << ", \"kind\": " << Quote(FieldKindName(f.kind));
                if (f.kind == FieldKind::PrivateData || f.kind == FieldKind::DataInPort)
                    o << ", \"size\": " << f.size;
                if (f.kind == FieldKind::PrivateData)
                    o << ", \"options\": " << f.option;
                if (f.kind == FieldKind::DataInPort)
                    o << ", \"portType\": " << f.option;
                if (f.kind == FieldKind::MIDINode)
                    o << ", \"nodeType\": " << f.option << ", \"name\": " << Quote(f.name)
                      << ", \"channelMask\": " << f.channelMask;
                o << "}";
            });
            o << ",\n      \"processProcs\": ";
            List(o, comp->processProcs, [&](const ProcessProcRecord& p) {
                o << "{\"native\": true, \"instanceInit\": " << (p.hasInstanceInit ? "true" : "false")
                  << ", \"background\": " << (p.hasBackground ? "true" : "false") << ", \"properties\": {";
                // JSON object keys must be strings, so the numeric property ids are quoted while
                // their values stay numbers.
                for (size_t i = 0; i < p.properties.size(); ++i)
                    o << (i ? ", " : "") << "\"" << p.properties[i].first << "\": " << p.properties[i].second;
                o << "}}";
            });
            o << "\n    }";
        });
        o << "\n  }";
    });
    o << ",\n  \"asserts\": ";
    // The flags passed to Assert are recorded but not printed.
    List(o, asserts, [&](const AssertRecord& a) {
        o << "{\"condition\": " << Quote(a.condition) << ", \"file\": " << Quote(a.file) << ", \"line\": " << a.line
          << "}";
    });
    o << "\n}\n";
    return o.str();
}

}  // namespace Quillon::aaxhost
