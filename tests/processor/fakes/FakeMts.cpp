// A stand-in tuning master library for the client tests. It exports the C
// functions the client looks up by name, with the signatures documented in
// processor/MtsClient.h, plus FakeMts_* controls that the tests reach through
// dlsym on the same handle, so both sides see one state.
#include <cmath>
#include <cstring>

namespace {

struct State {
    bool hasMaster = false;
    int registered = 0;
    // Frequencies in Hz indexed by note number. The per-channel tables are separate storage, so a
    // change here after a reset does not reach them.
    double table[128];
    double channelTable[16][128];
    bool multiChannel[16];
    bool filtered[128];
    bool channelFiltered[16][128];
    char scaleName[64];

    State() { Reset(); }
    void Reset() {
        hasMaster = false;
        // The count goes back to zero too, so a client that stays registered across a reset takes
        // it to -1 when it deregisters.
        registered = 0;
        for (int k = 0; k < 128; ++k) {
            // Twelve-tone equal temperament around note 69: k = 69 gives 440 Hz, k = 81 gives 880
            // Hz and k = 57 gives 220 Hz.
            table[k] = 440.0 * std::exp2((k - 69) / 12.0);
            filtered[k] = false;
            for (int c = 0; c < 16; ++c) {
                channelTable[c][k] = table[k];
                channelFiltered[c][k] = false;
            }
        }
        for (bool& m : multiChannel)
            m = false;
        std::strcpy(scaleName, "Fake scale");
    }
};

// Constructed when the library is loaded, so the tables are already filled before a test control
// is called.
State gState;

// Notes arrive as char from the client functions. Where char is signed, a byte above 127 turns
// negative, and the lower bound rejects it before it can index an array.
bool ValidNote(int note) { return note >= 0 && note < 128; }
bool ValidChannel(int channel) { return channel >= 0 && channel < 16; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void MTS_RegisterClient() { ++gState.registered; }
__attribute__((visibility("default"))) void MTS_DeregisterClient() { --gState.registered; }
__attribute__((visibility("default"))) bool MTS_HasMaster() { return gState.hasMaster; }

// The channel argument is ignored: only the global flags answer here, and flags set for a single
// channel show through the multi-channel variant alone.
__attribute__((visibility("default"))) bool MTS_ShouldFilterNote(char note, char) {
    return ValidNote(note) && gState.filtered[static_cast<int>(note)];
}

__attribute__((visibility("default"))) bool MTS_ShouldFilterNoteMultiChannel(char note, char channel) {
    return ValidNote(note) && ValidChannel(channel) &&
           gState.channelFiltered[static_cast<int>(channel)][static_cast<int>(note)];
}

// Hands out the live array, so a caller that keeps the pointer sees later retuning without asking
// again.
__attribute__((visibility("default"))) const double* MTS_GetTuningTable() { return gState.table; }

// The table is returned whether or not the channel's multi-channel flag is on; null comes back
// only for a channel outside 0 to 15.
__attribute__((visibility("default"))) const double* MTS_GetMultiChannelTuningTable(char channel) {
    return ValidChannel(channel) ? gState.channelTable[static_cast<int>(channel)] : nullptr;
}

__attribute__((visibility("default"))) bool MTS_UseMultiChannelTuning(char channel) {
    return ValidChannel(channel) && gState.multiChannel[static_cast<int>(channel)];
}

__attribute__((visibility("default"))) const char* MTS_GetScaleName() { return gState.scaleName; }

// Test controls.
__attribute__((visibility("default"))) void FakeMts_Reset() { gState.Reset(); }
__attribute__((visibility("default"))) void FakeMts_SetHasMaster(bool on) { gState.hasMaster = on; }
__attribute__((visibility("default"))) int FakeMts_RegisteredClients() { return gState.registered; }

// An out-of-range note is dropped silently, here and in the other indexed controls, so a wrong
// index in a test shows up as an unchanged value and not as an error.
__attribute__((visibility("default"))) void FakeMts_SetNoteFrequency(int note, double hz) {
    if (ValidNote(note))
        gState.table[note] = hz;
}

__attribute__((visibility("default"))) void FakeMts_SetChannelNoteFrequency(int channel, int note, double hz) {
    if (ValidChannel(channel) && ValidNote(note))
        gState.channelTable[channel][note] = hz;
}

__attribute__((visibility("default"))) void FakeMts_SetMultiChannel(int channel, bool on) {
    if (ValidChannel(channel))
        gState.multiChannel[channel] = on;
}

__attribute__((visibility("default"))) void FakeMts_SetFiltered(int note, bool on) {
    if (ValidNote(note))
        gState.filtered[note] = on;
}

__attribute__((visibility("default"))) void FakeMts_SetChannelFiltered(int channel, int note, bool on) {
    if (ValidChannel(channel) && ValidNote(note))
        gState.channelFiltered[channel][note] = on;
}

__attribute__((visibility("default"))) void FakeMts_SetScaleName(const char* name) {
    // strncpy writes no terminator when the name has 63 characters or more, so the last byte is
    // set by hand and longer names are cut to 63. The name must not be null.
    std::strncpy(gState.scaleName, name, sizeof(gState.scaleName) - 1);
    gState.scaleName[sizeof(gState.scaleName) - 1] = '\0';
}

}  // extern "C"
