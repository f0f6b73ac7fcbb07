#pragma once
// Host-side helpers: the event list of a block, the process data with its
// bus records, and the message and attribute list a host makes for a
// plug-in's connection points.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "aaxwrapper/interfaces/vst3/VST3Controller.h"

namespace Steinberg::Vst {

// A fixed number of events, filled in order; a full list refuses more.
// Owned by its host, not by references.
class EventList final : public IEventList {
public:
    static constexpr int32 kDefaultMaxSize = 2048;

    explicit EventList(int32 maxSize = kDefaultMaxSize) : events_(size_t(maxSize > 0 ? maxSize : 0)) {}

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }

    int32 getEventCount() override { return count_; }
    tresult getEvent(int32 index, Event& e) override;
    // kResultFalse when full.
    tresult addEvent(Event& e) override;

    void clear() { count_ = 0; }
    int32 getMaxSize() const { return int32(events_.size()); }

private:
    std::vector<Event> events_;
    int32 count_ = 0;
};

// Process data with bus records for a component's audio buses. Each bus gets
// an array of channel pointers as long as its channel count (its capacity):
// null pointers, or with bufferSamples > 0 buffers of its own.
class HostProcessData : public ProcessData {
public:
    HostProcessData() = default;
    ~HostProcessData() { unprepare(); }
    HostProcessData(const HostProcessData&) = delete;
    HostProcessData& operator=(const HostProcessData&) = delete;

    // Replaces the bus records; allocates. False when the sample size is
    // neither kSample32 nor kSample64.
    bool prepare(IComponent& component, int32 bufferSamples, int32 symbolicSampleSize);
    void unprepare();

    int32 inputCapacity(int32 bus) const;
    int32 outputCapacity(int32 bus) const;

private:
    struct Bus {
        int32 capacity = 0;
        std::vector<Sample32*> pointers32;
        std::vector<Sample64*> pointers64;
        std::vector<Sample32> buffer32;
        std::vector<Sample64> buffer64;
    };
    void PrepareSide(IComponent& component, int32 dir, int32 bufferSamples, std::vector<AudioBusBuffers>& records,
                     std::vector<Bus>& buses);

    std::vector<AudioBusBuffers> inputRecords_, outputRecords_;
    std::vector<Bus> inputBuses_, outputBuses_;
};

// Attributes by name: integers, floats, 16-bit strings and binary blocks.
// Made with one reference (the creator's).
class HostAttributeList final : public IAttributeList {
public:
    virtual ~HostAttributeList() = default;
    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override;

    tresult setInt(AttrID id, int64 value) override;
    tresult getInt(AttrID id, int64& value) override;
    tresult setFloat(AttrID id, double value) override;
    tresult getFloat(AttrID id, double& value) override;
    tresult setString(AttrID id, const TChar* string) override;
    tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) override;
    tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) override;
    tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) override;

private:
    using Value = std::variant<int64, double, std::u16string, std::vector<char>>;
    template <class T>
    const T* Find(AttrID id) const;

    RefCount refs_;
    std::map<std::string, Value, std::less<>> values_;
};

// A message with an id text and its attribute list. Made with one reference.
class HostMessage final : public IMessage {
public:
    HostMessage();
    virtual ~HostMessage();
    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return refs_.AddRef(); }
    uint32 release() override;

    FIDString getMessageID() override { return hasId_ ? id_.c_str() : nullptr; }
    void setMessageID(FIDString id) override;
    IAttributeList* getAttributes() override { return attributes_; }

private:
    RefCount refs_;
    std::string id_;
    bool hasId_ = false;
    HostAttributeList* attributes_;
};

}  // namespace Steinberg::Vst
