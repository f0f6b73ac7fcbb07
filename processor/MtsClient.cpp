/*
 * Answers tuning questions by asking the loaded library afresh on each call, so a master that
 * appears or leaves changes the next answer. MasterTable picks the table in force for a channel,
 * GetNoteFrequency reads the note from it, and RetuningInSemitones turns that frequency into an
 * offset from the equal-tempered table filled at construction. The client keeps only a reference
 * to its library, which must outlive it.
 */
#include "processor/MtsClient.h"

#include <dlfcn.h>

#include <cmath>

namespace Quillon::Processor {

namespace {

constexpr const char* kEqualTemperamentName = "12-TET";

template <class Fn>
Fn Lookup(void* handle, const char* name) {
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

// Opened while the engine library's static initialisers run, so that the
// first processor finds the tuning library ready.
[[maybe_unused]] const MtsLibrary& gLoadedAtStartUp = MtsLibrary::Default();

}  // namespace

MtsLibrary::MtsLibrary(const char* path) {
    if (path == nullptr || *path == '\0')
        return;
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load rather than a
    // later call; RTLD_LOCAL keeps the library's symbols out of other libraries' lookups.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return;
    registerClient = Lookup<VoidFn>(handle, "MTS_RegisterClient");
    deregisterClient = Lookup<VoidFn>(handle, "MTS_DeregisterClient");
    hasMaster = Lookup<BoolFn>(handle, "MTS_HasMaster");
    shouldFilterNote = Lookup<NoteQueryFn>(handle, "MTS_ShouldFilterNote");
    shouldFilterNoteMultiChannel = Lookup<NoteQueryFn>(handle, "MTS_ShouldFilterNoteMultiChannel");
    getTuningTable = Lookup<TableFn>(handle, "MTS_GetTuningTable");
    getMultiChannelTuningTable = Lookup<ChannelTableFn>(handle, "MTS_GetMultiChannelTuningTable");
    useMultiChannelTuning = Lookup<ChannelQueryFn>(handle, "MTS_UseMultiChannelTuning");
    getScaleName = Lookup<NameFn>(handle, "MTS_GetScaleName");
}

MtsLibrary::~MtsLibrary() {
    if (handle != nullptr)
        dlclose(handle);
}

const char* MtsLibrary::DefaultPath() noexcept {
#if defined(__APPLE__)
    return "/Library/Application Support/MTS-ESP/libMTS.dylib";
#else
    return "/usr/local/lib/libMTS.so";
#endif
}

const MtsLibrary& MtsLibrary::Default() {
    static const MtsLibrary library(DefaultPath());
    return library;
}

MtsClient::MtsClient(const MtsLibrary& library) : lib(library) {
    // Note 69 is 440 Hz and twelve notes double it: note 81 gives 880 Hz, note 57 gives 220 Hz.
    for (int k = 0; k < 128; ++k)
        equalTempered[k] = 440.0 * std::exp2((k - 69) / 12.0);
    if (lib.registerClient != nullptr) {
        lib.registerClient();
        registered = true;
    }
}

MtsClient::~MtsClient() {
    if (registered && lib.deregisterClient != nullptr)
        lib.deregisterClient();
}

bool MtsClient::HasMaster() const noexcept { return lib.hasMaster != nullptr && lib.hasMaster(); }

bool MtsClient::ShouldFilterNote(uint8_t note, uint8_t channel) noexcept {
    // Set before the master check, so the question counts as asked even with no master running.
    filtersNotes = true;
    if (!HasMaster())
        return false;
    const char n = static_cast<char>(note & 0x7F);
    const char c = static_cast<char>(channel);
    // The channel's tuning mode alone chooses the query; if the chosen one is not exported, the
    // note is not filtered and the other is not tried.
    const bool multiChannel = lib.useMultiChannelTuning != nullptr && lib.useMultiChannelTuning(c);
    const MtsLibrary::NoteQueryFn query = multiChannel ? lib.shouldFilterNoteMultiChannel : lib.shouldFilterNote;
    return query != nullptr && query(n, c);
}

const double* MtsClient::MasterTable(uint8_t channel) const noexcept {
    if (!HasMaster())
        return nullptr;
    const char c = static_cast<char>(channel);
    if (lib.useMultiChannelTuning != nullptr && lib.getMultiChannelTuningTable != nullptr &&
        lib.useMultiChannelTuning(c)) {
        // A null channel table falls through to the table shared by all channels.
        if (const double* table = lib.getMultiChannelTuningTable(c))
            return table;
    }
    return lib.getTuningTable != nullptr ? lib.getTuningTable() : nullptr;
}

double MtsClient::GetNoteFrequency(uint8_t note, uint8_t channel) const noexcept {
    // The mask keeps the index within the 128 entries: 130 reads entry 2.
    const uint8_t n = note & 0x7F;
    if (const double* table = MasterTable(channel)) {
        const double f = table[n];
        // A master that reports nothing usable leaves the note equal-tempered.
        if (std::isfinite(f) && f > 0.0)
            return f;
    }
    return equalTempered[n];
}

double MtsClient::RetuningInSemitones(uint8_t note, uint8_t channel) const noexcept {
    const uint8_t n = note & 0x7F;
    if (MasterTable(channel) == nullptr)
        return 0.0;
    // A table value of 880 Hz for note 69 gives 12 * log2(880 / 440) = 12 semitones. An unusable
    // entry comes back equal-tempered, so the ratio is 1 and the result 0.
    return 12.0 * std::log2(GetNoteFrequency(n, channel) / equalTempered[n]);
}

const char* MtsClient::GetScaleName() const noexcept {
    if (HasMaster() && lib.getScaleName != nullptr) {
        if (const char* name = lib.getScaleName())
            return name;
    }
    return kEqualTemperamentName;
}

}  // namespace Quillon::Processor
