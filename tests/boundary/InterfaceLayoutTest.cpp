// Virtual slot order of the boundary interfaces. A shell compiled against an
// older header calls operations by slot number, so reordering or inserting a
// declaration must fail here. Under the Itanium C++ ABI a pointer to a virtual
// member function holds 1 + the byte offset of its slot in the virtual table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "processorsdk/IProcessor.h"

namespace {

using namespace Quillon::Processor;

template <class MemberPointer>
long SlotOf(MemberPointer member) {
    struct Representation {
        uintptr_t ptr;
        ptrdiff_t adj;
    };
    static_assert(sizeof(MemberPointer) == sizeof(Representation));
    Representation r;
    std::memcpy(&r, &member, sizeof(r));
    if ((r.ptr & 1u) == 0)
        return -1;  // not a virtual function
    return long((r.ptr - 1) / sizeof(void*));
}

struct SlotCase {
    const char* name;
    long slot;
    long expected;
};

TEST(InterfaceLayout, ProcessorSlotsKeepTheirNumbers) {
    using P = IProcessor_V9;
    const std::vector<SlotCase> cases = {
        {"GetInfo", SlotOf(&P::GetInfo), 0},
        {"GetOptionalInterface", SlotOf(&P::GetOptionalInterface), 1},
        {"SetSampleRate", SlotOf(&P::SetSampleRate), 2},
        {"Init", SlotOf(&P::Init), 3},
        {"Terminate", SlotOf(&P::Terminate), 4},
        {"Reserved5", SlotOf(&P::Reserved5), 5},
        {"Reserved6", SlotOf(&P::Reserved6), 6},
        {"GetParameter", SlotOf(&P::GetParameter), 7},
        {"SetParameter", SlotOf(&P::SetParameter), 8},
        {"GetParameterBlob", SlotOf(&P::GetParameterBlob), 9},
        {"SetParameterBlob", SlotOf(&P::SetParameterBlob), 10},
        {"GetParameterInfo", SlotOf(&P::GetParameterInfo), 11},
        {"GetParameterInfoByIndex", SlotOf(&P::GetParameterInfoByIndex), 12},
        // 13 and 14: the two destructor entries.
        {"GetVersion", SlotOf(&P::GetVersion), 15},
        {"GetParameterCount", SlotOf(&P::GetParameterCount), 16},
        {"Reserved17", SlotOf(&P::Reserved17), 17},
        {"AddMidiEvent", SlotOf(&P::AddMidiEvent), 18},
        {"PostInit", SlotOf(&P::PostInit), 19},
        {"OnTerminate", SlotOf(&P::OnTerminate), 20},
        {"Reserved21", SlotOf(&P::Reserved21), 21},
        {"ClearEvents", SlotOf(&P::ClearEvents), 22},
        {"Reserved23", SlotOf(&P::Reserved23), 23},
        {"GetOutputPackets", SlotOf(&P::GetOutputPackets), 24},
        {"GetOutputBlobs", SlotOf(&P::GetOutputBlobs), 25},
        {"GetOutputExtras", SlotOf(&P::GetOutputExtras), 26},
        {"GetBlockSize", SlotOf(&P::GetBlockSize), 27},
        {"Reserved28", SlotOf(&P::Reserved28), 28},
        {"Reserved29", SlotOf(&P::Reserved29), 29},
        {"GetLatency", SlotOf(&P::GetLatency), 30},
        {"GetExtraLatency", SlotOf(&P::GetExtraLatency), 31},
        {"Reserved32", SlotOf(&P::Reserved32), 32},
        {"Reserved33", SlotOf(&P::Reserved33), 33},
        {"Reserved34", SlotOf(&P::Reserved34), 34},
        {"GetInfoV6", SlotOf(&P::GetInfoV6), 35},
        {"IsBusy", SlotOf(&P::IsBusy), 36},
        {"DoIdleWork", SlotOf(&P::DoIdleWork), 37},
        {"Process", SlotOf(&P::Process), 38},
        // The factory and the host callback.
        {"IProcessorFactory::GetInterfaceVersion", SlotOf(&IProcessorFactory::GetInterfaceVersion), 0},
        {"IProcessorFactory::CreateProcessor", SlotOf(&IProcessorFactory::CreateProcessor), 1},
        {"HostCallback::Log", SlotOf(&HostCallback::Log), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.slot, c.expected) << c.name;
}

}  // namespace
