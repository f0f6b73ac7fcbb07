#pragma once
#include <cstdint>

namespace Quillon::Processor {

// The MTS-ESP tuning library, loaded at run time and reached only through C
// functions looked up by name. Every function is optional: one the library does
// not export stays null and its question is answered as "no" (no master, no
// filtering, no table), so the tuning stays twelve-tone equal temperament.
//
// The signatures this client expects (C linkage, channel 0..15, note 0..127):
//   void          MTS_RegisterClient(void);
//   void          MTS_DeregisterClient(void);
//   bool          MTS_HasMaster(void);
//   bool          MTS_ShouldFilterNote(char note, char channel);
//   bool          MTS_ShouldFilterNoteMultiChannel(char note, char channel);
//   const double* MTS_GetTuningTable(void);                  // 128 frequencies in Hz
//   const double* MTS_GetMultiChannelTuningTable(char channel);  // 128 frequencies in Hz
//   bool          MTS_UseMultiChannelTuning(char channel);
//   const char*   MTS_GetScaleName(void);
class MtsLibrary {
public:
    using VoidFn = void (*)();
    using BoolFn = bool (*)();
    using NoteQueryFn = bool (*)(char, char);
    using TableFn = const double* (*)();
    using ChannelTableFn = const double* (*)(char);
    using ChannelQueryFn = bool (*)(char);
    using NameFn = const char* (*)();

    // Opens the library at path; a missing file or a failed load leaves every
    // function null. Tests pass the path of a stand-in library.
    explicit MtsLibrary(const char* path);
    ~MtsLibrary();
    MtsLibrary(const MtsLibrary&) = delete;
    MtsLibrary& operator=(const MtsLibrary&) = delete;

    // The platform's library ("/Library/Application Support/MTS-ESP/libMTS.dylib"
    // on macOS, "/usr/local/lib/libMTS.so" elsewhere), opened once per process,
    // when the engine library is loaded.
    static const MtsLibrary& Default();
    static const char* DefaultPath() noexcept;

    bool IsLoaded() const noexcept { return handle != nullptr; }

    VoidFn registerClient = nullptr;
    VoidFn deregisterClient = nullptr;
    BoolFn hasMaster = nullptr;
    NoteQueryFn shouldFilterNote = nullptr;
    NoteQueryFn shouldFilterNoteMultiChannel = nullptr;
    TableFn getTuningTable = nullptr;
    ChannelTableFn getMultiChannelTuningTable = nullptr;
    ChannelQueryFn useMultiChannelTuning = nullptr;
    NameFn getScaleName = nullptr;

private:
    void* handle = nullptr;
};

// One processor's connection to the tuning master. Construction registers the
// client with the library (when it exports the call), destruction deregisters
// it. Without a library or a master every note keeps its equal-tempered pitch
// around 440 Hz and no note is filtered.
//
// Audio thread: HasMaster, ShouldFilterNote and RetuningInSemitones neither
// allocate nor lock on this side; they read the master's tables through the
// library.
class MtsClient {
public:
    explicit MtsClient(const MtsLibrary& library = MtsLibrary::Default());
    ~MtsClient();
    MtsClient(const MtsClient&) = delete;
    MtsClient& operator=(const MtsClient&) = delete;

    bool IsLibraryLoaded() const noexcept { return lib.IsLoaded(); }
    // True when the library is loaded and reports a running master.
    bool HasMaster() const noexcept;
    // Whether the master asks this client not to play the note. Multi-channel
    // masters are asked per channel; false without a library, a master or the
    // function.
    bool ShouldFilterNote(uint8_t note, uint8_t channel) noexcept;
    // The master's pitch of the note minus its equal-tempered pitch, in
    // semitones; 0 without a master or a usable table entry.
    double RetuningInSemitones(uint8_t note, uint8_t channel) const noexcept;
    // The note's frequency in Hz as the master tunes it (equal temperament
    // without one).
    double GetNoteFrequency(uint8_t note, uint8_t channel) const noexcept;
    // "12-TET" unless the master names its scale.
    const char* GetScaleName() const noexcept;
    // Set once the block has asked whether to filter a note.
    bool FiltersNotes() const noexcept { return filtersNotes; }

private:
    // The master's 128-entry table for the channel, or null.
    const double* MasterTable(uint8_t channel) const noexcept;

    const MtsLibrary& lib;
    double equalTempered[128];
    bool registered = false;
    bool filtersNotes = false;
};

}  // namespace Quillon::Processor
