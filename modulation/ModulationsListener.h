#pragma once
#include <cstdint>

namespace Quillon::dsp {

// Told by the modulation matrix whenever a (source, destination) pair starts
// or stops being effective (its effective amount becomes non-zero or zero).
// Called synchronously on the thread of the parameter setter that caused it,
// which may be a host thread or the audio thread: implementations must be
// lock-free, must not allocate and must tolerate concurrent calls for
// different pairs.
class ModulationsListener {
public:
    virtual void OnModulationAssigned(uint32_t source, uint32_t destination, bool assigned) = 0;

protected:
    ~ModulationsListener() = default;
};

}  // namespace Quillon::dsp
