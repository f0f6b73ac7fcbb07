/*
 * Implements the objects a host hands to a plug-in: a bounded event list, process data whose bus
 * records are built from what a component reports, and messages that carry named attributes. Two
 * ownership schemes meet here. The event list takes no part in reference counting and lives as
 * long as its host keeps it, while messages and attribute lists count references and delete
 * themselves at zero. Process data has no bus arrays until it is prepared, and preparing it again
 * frees the memory that earlier channel pointers refer to.
 */
#include "aaxwrapper/interfaces/vst3/VST3HostHelpers.h"

namespace Steinberg::Vst {

// Takes no reference on success, since addRef and release do nothing for this list.
tresult EventList::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IEventList::iid)) {
        *obj = static_cast<IEventList*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult EventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= count_)
        return kInvalidArgument;
    e = events_[size_t(index)];
    return kResultOk;
}

tresult EventList::addEvent(Event& e) {
    if (count_ >= getMaxSize())
        return kResultFalse;
    // The vector already has its full size, so adding an event is a plain assignment without
    // allocation; count_ alone tells which entries are current.
    events_[size_t(count_++)] = e;
    return kResultOk;
}

// An unknown sample size is refused before unprepare, so the records of an earlier call stay in
// place. The order after that matters: PrepareSide reads symbolicSampleSize, and the base pointers
// are taken once both record vectors have their final length.
bool HostProcessData::prepare(IComponent& component, int32 bufferSamples, int32 sampleSize) {
    if (sampleSize != kSample32 && sampleSize != kSample64)
        return false;
    unprepare();
    symbolicSampleSize = sampleSize;
    PrepareSide(component, kInput, bufferSamples, inputRecords_, inputBuses_);
    PrepareSide(component, kOutput, bufferSamples, outputRecords_, outputBuses_);
    numInputs = int32(inputRecords_.size());
    numOutputs = int32(outputRecords_.size());
    inputs = numInputs ? inputRecords_.data() : nullptr;
    outputs = numOutputs ? outputRecords_.data() : nullptr;
    return true;
}

// Builds one record and one Bus for each audio bus in direction dir. Both vectors get their full
// length first, because the records keep pointers into the vectors inside each Bus.
void HostProcessData::PrepareSide(IComponent& component, int32 dir, int32 bufferSamples,
                                  std::vector<AudioBusBuffers>& records, std::vector<Bus>& buses) {
    const int32 count = component.getBusCount(kAudio, dir);
    records.assign(size_t(count > 0 ? count : 0), AudioBusBuffers{});
    buses.assign(records.size(), Bus{});
    for (size_t i = 0; i < records.size(); ++i) {
        BusInfo info;
        // A bus whose info cannot be read still keeps its place, with zero channels, so record
        // indices go on matching the component's bus indices.
        const int32 channels = component.getBusInfo(kAudio, dir, int32(i), info) == kResultOk && info.channelCount > 0
                                   ? info.channelCount
                                   : 0;
        Bus& bus = buses[i];
        bus.capacity = channels;
        const size_t n = size_t(channels);
        if (symbolicSampleSize == kSample32) {
            bus.pointers32.assign(n, nullptr);
            if (bufferSamples > 0) {
                // One block serves the whole bus, channel after channel. With 2 channels and 512
                // samples it holds 1024 floats, and channel 1 starts at element 512.
                bus.buffer32.assign(n * size_t(bufferSamples), 0.0f);
                for (size_t c = 0; c < n; ++c)
                    bus.pointers32[c] = bus.buffer32.data() + c * size_t(bufferSamples);
            }
            records[i].channelBuffers32 = n ? bus.pointers32.data() : nullptr;
        } else {
            bus.pointers64.assign(n, nullptr);
            if (bufferSamples > 0) {
                bus.buffer64.assign(n * size_t(bufferSamples), 0.0);
                for (size_t c = 0; c < n; ++c)
                    bus.pointers64[c] = bus.buffer64.data() + c * size_t(bufferSamples);
            }
            records[i].channelBuffers64 = n ? bus.pointers64.data() : nullptr;
        }
        records[i].numChannels = channels;
    }
}

void HostProcessData::unprepare() {
    inputRecords_.clear();
    outputRecords_.clear();
    inputBuses_.clear();
    outputBuses_.clear();
    inputs = outputs = nullptr;
    numInputs = numOutputs = 0;
}

// Reads the private Bus rather than the record's numChannels, which code holding the process data
// can change. An index out of range gives 0.
int32 HostProcessData::inputCapacity(int32 bus) const {
    return bus >= 0 && bus < int32(inputBuses_.size()) ? inputBuses_[size_t(bus)].capacity : 0;
}

int32 HostProcessData::outputCapacity(int32 bus) const {
    return bus >= 0 && bus < int32(outputBuses_.size()) ? outputBuses_[size_t(bus)].capacity : 0;
}

tresult HostAttributeList::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IAttributeList::iid)) {
        addRef();
        *obj = static_cast<IAttributeList*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// The count is kept in a local because refs_ is gone once the object has deleted itself.
uint32 HostAttributeList::release() {
    const uint32 left = refs_.Release();
    if (left == 0)
        delete this;
    return left;
}

// Returns null both for a missing name and for a value stored as another type, so getFloat on an
// integer attribute fails instead of converting. The map's transparent comparison lets the
// string_view be looked up without building a std::string.
template <class T>
const T* HostAttributeList::Find(AttrID id) const {
    if (!id)
        return nullptr;
    const auto it = values_.find(std::string_view(id));
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
}

tresult HostAttributeList::setInt(AttrID id, int64 value) {
    if (!id)
        return kInvalidArgument;
    // Replaces whatever the name held before, even a value of another type.
    values_[id] = value;
    return kResultOk;
}

tresult HostAttributeList::getInt(AttrID id, int64& value) {
    const int64* v = Find<int64>(id);
    if (!v)
        return kResultFalse;
    value = *v;
    return kResultOk;
}

tresult HostAttributeList::setFloat(AttrID id, double value) {
    if (!id)
        return kInvalidArgument;
    values_[id] = value;
    return kResultOk;
}

tresult HostAttributeList::getFloat(AttrID id, double& value) {
    const double* v = Find<double>(id);
    if (!v)
        return kResultFalse;
    value = *v;
    return kResultOk;
}

tresult HostAttributeList::setString(AttrID id, const TChar* string) {
    if (!id || !string)
        return kInvalidArgument;
    values_[id] = std::u16string(string);
    return kResultOk;
}

// Copies as much as fits and still ends the text with a zero. A size of 10 bytes gives room for 5
// units, so at most 4 are copied; a cut text also returns kResultOk.
tresult HostAttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) {
    const std::u16string* v = Find<std::u16string>(id);
    const uint32 room = sizeInBytes / sizeof(TChar);
    if (!v || !string || room == 0)
        return kResultFalse;
    const size_t n = v->size() < room - 1 ? v->size() : room - 1;
    std::memcpy(string, v->data(), n * sizeof(TChar));
    string[n] = 0;
    return kResultOk;
}

tresult HostAttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
    // Null data is accepted with size 0 and stored as an empty block.
    if (!id || (!data && sizeInBytes))
        return kInvalidArgument;
    const char* bytes = static_cast<const char*>(data);
    values_[id] = std::vector<char>(bytes, bytes + sizeInBytes);
    return kResultOk;
}

tresult HostAttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
    const std::vector<char>* v = Find<std::vector<char>>(id);
    if (!v)
        return kResultFalse;
    // Hands out the stored bytes themselves, not a copy: the pointer holds until this name is set
    // again or the list is destroyed.
    data = v->data();
    sizeInBytes = uint32(v->size());
    return kResultOk;
}

HostMessage::HostMessage() : attributes_(new HostAttributeList()) {}

// Gives up the message's own reference instead of deleting, so a list that someone else has
// referenced outlives the message.
HostMessage::~HostMessage() { attributes_->release(); }

tresult HostMessage::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IMessage::iid)) {
        addRef();
        *obj = static_cast<IMessage*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 HostMessage::release() {
    const uint32 left = refs_.Release();
    if (left == 0)
        delete this;
    return left;
}

// hasId_ keeps a null id apart from an empty text, so getMessageID can return null again.
void HostMessage::setMessageID(FIDString id) {
    hasId_ = id != nullptr;
    id_ = id ? id : "";
}

}  // namespace Steinberg::Vst
