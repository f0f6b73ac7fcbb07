/*
 * Gives tests typed access to the control functions of a tuning library loaded at run time. The
 * constructor opens the library, resolves each control by name into a public function pointer and
 * then resets the library's state; a failed open or lookup throws, so a constructed object has
 * every pointer set. Tests call the pointers directly or go through the retuning helpers, which
 * turn semitone offsets into Hz. The state lives in the library and not in the object, so two
 * controls alive together act on the same tables.
 */
#pragma once
#include <dlfcn.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "processor/MtsClient.h"

#ifndef TZ_FAKE_MTS_LIBRARY
#error "TZ_FAKE_MTS_LIBRARY must name the stand-in tuning library built by the tests"
#endif

namespace Quillon::test {

// Opens the stand-in tuning library (the same instance the client loads) and
// exposes its FakeMts_* controls. Construction resets the fake's state.
class FakeMtsControl {
public:
    // dlopen on a library that is already loaded returns the existing instance and raises its
    // reference count, which is what makes the state common to both users.
    FakeMtsControl() : handle(dlopen(TZ_FAKE_MTS_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr)
            throw std::runtime_error(std::string("cannot open ") + TZ_FAKE_MTS_LIBRARY);
        reset = Get<void (*)()>("FakeMts_Reset");
        setHasMaster = Get<void (*)(bool)>("FakeMts_SetHasMaster");
        registeredClients = Get<int (*)()>("FakeMts_RegisteredClients");
        setNoteFrequency = Get<void (*)(int, double)>("FakeMts_SetNoteFrequency");
        setChannelNoteFrequency = Get<void (*)(int, int, double)>("FakeMts_SetChannelNoteFrequency");
        setMultiChannel = Get<void (*)(int, bool)>("FakeMts_SetMultiChannel");
        setFiltered = Get<void (*)(int, bool)>("FakeMts_SetFiltered");
        setChannelFiltered = Get<void (*)(int, int, bool)>("FakeMts_SetChannelFiltered");
        setScaleName = Get<void (*)(const char*)>("FakeMts_SetScaleName");
        // Runs only after all lookups have succeeded, and clears whatever an earlier test left in
        // a library that stayed loaded.
        reset();
    }
    // Drops this object's reference only. Function pointers copied out of the object must not be
    // called afterwards, as the library may be unloaded.
    ~FakeMtsControl() { dlclose(handle); }
    // A copy would hold the same handle and close it a second time.
    FakeMtsControl(const FakeMtsControl&) = delete;
    FakeMtsControl& operator=(const FakeMtsControl&) = delete;

    static const char* Path() { return TZ_FAKE_MTS_LIBRARY; }
    static double EqualTempered(int note) { return 440.0 * std::exp2((note - 69) / 12.0); }

    // Tunes a note of the global table by an offset in semitones.
    void RetuneNote(int note, double semitones) const {
        // The offset counts from equal temperament and not from the current tuning, so repeated
        // calls do not add up: note 69 with 12 semitones is 880 Hz however often it is set.
        setNoteFrequency(note, EqualTempered(note) * std::exp2(semitones / 12.0));
    }
    // Writes the channel's table only; the channel's multi-channel flag has to be switched on
    // separately through setMultiChannel.
    void RetuneChannelNote(int channel, int note, double semitones) const {
        setChannelNoteFrequency(channel, note, EqualTempered(note) * std::exp2(semitones / 12.0));
    }

    void (*reset)() = nullptr;
    void (*setHasMaster)(bool) = nullptr;
    int (*registeredClients)() = nullptr;
    void (*setNoteFrequency)(int, double) = nullptr;
    void (*setChannelNoteFrequency)(int, int, double) = nullptr;
    void (*setMultiChannel)(int, bool) = nullptr;
    void (*setFiltered)(int, bool) = nullptr;
    void (*setChannelFiltered)(int, int, bool) = nullptr;
    void (*setScaleName)(const char*) = nullptr;

private:
    // Fn must match the exported function's signature exactly, because the cast from dlsym's
    // untyped pointer is checked neither at compile time nor at run time.
    template <class Fn>
    Fn Get(const char* name) {
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr)
            throw std::runtime_error(std::string("stand-in tuning library lacks ") + name);
        return reinterpret_cast<Fn>(symbol);
    }

    void* handle;
};

}  // namespace Quillon::test
