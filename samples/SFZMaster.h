#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "samples/SamplePath.h"
#include "sfzkit/SfzKit.h"

namespace Quillon::Processor {

// The owner of a multi-sample part's SFZ kit players: for each of its two
// microphone slots one player of the full instrument (the ".sfz" file the
// user chose) and one of its light variant ("<stem> Light.sfz" beside it),
// which loads first so the part can play while the full instrument loads.
// It stores the paths, keeps an atomic load state per player, runs the "SFZ
// WT" loader thread, starts, releases and ends kit voices for the voice
// manager's voice indices, and records which of the 26 macro controllers
// (257..282) each bank's loaded instruments label.
//
// Loading: SetSamplePath stores a new path, kills the part's kit voices and
// marks the slot PathChanged in both banks; RequestPendingLoads hands each
// changed path to the loader and marks it Requested; the loader loads the
// light variant (None when there is no such file), then the full instrument:
// Loading, then Loaded or None. A load ends by compare-exchange from Loading,
// so a path changed meanwhile stays PathChanged and is requested at the next
// drain.
//
// Threads: SetSamplePath, RequestPendingLoads, the voice operations and the
// readers of loaded slots (key maps, information records, macro flags) run on
// the processor's audio side (its drain and its blocks, never at the same
// time); IsLoading and the state readers on any thread. Nothing of this is
// locked: the path goes to the loader through a latest-value mailbox, the
// states are atomic, and a slot's information record and key map are written
// by the loader only while that player's state is Loading. The kit's voice
// operations are safe while a player loads (it plays nothing then).
class SFZMaster {
public:
    enum SlotState : uint32_t { kNone = 0, kRequested = 1, kLoading = 2, kLoaded = 3, kPathChanged = 4 };
    enum Bank : uint32_t { kFullBank = 0, kLightBank = 1 };
    static constexpr uint32_t kNumMicrophones = 2;
    static constexpr uint32_t kNumBanks = 2;
    static constexpr uint32_t kMaxVoices = 16;
    static constexpr uint32_t kNumMacros = 26;
    static constexpr uint32_t kFirstMacroController = 257;
    static constexpr uint32_t kKitBlockSize = 4096;
    static constexpr double kKitSampleRate = 44100.0;
    static constexpr uint32_t kNumKeys = 128;
    static constexpr std::string_view kLightSuffix = " Light.sfz";
    static constexpr const char* kLoaderThreadName = "SFZ WT";
    static constexpr const char* kStreamerThreadName = "Fermata Streamer";
    // The instrument label that marks macro e (controller 257 + e). Entry 7
    // is "eAmpDecay": no reader uses that flag.
    static constexpr std::array<std::string_view, kNumMacros> MacroLabels = {
        "SampleStartPosition", "FilterCutoff",   "FilterRes",        "TremoloDepth",     "TremoloRate",
        "Dynamics",            "AmpAttack",      "eAmpDecay",        "AmpSustain",       "AmpRelease",
        "FilterAttack",        "FilterDecay",    "FilterSustain",    "FilterRelease",    "EnvFilterAmount",
        "EQFreq1",             "EQFreq2",        "EQFreq3",          "EQBand1",          "EQBand2",
        "EQBand3",             "PitchRandom",    "FilterVelTrack",   "ReleaseSamplesOnOff",
        "LayerTremoloRate",    "LayerTremoloDepth"};

    using KeyMap = std::array<uint8_t, kNumKeys>;

    struct PlayerBank {
        std::array<SfzPlayer*, kNumMicrophones> players{};
        std::array<std::atomic<uint32_t>, kNumMicrophones> states{};
        std::array<std::atomic<uint8_t>, kNumMacros> macroPresent{};
        // Written by the loader while the player is Loading; read once Loaded.
        std::array<SfzPlayerInfo, kNumMicrophones> info{};
        std::array<KeyMap, kNumMicrophones> keyMaps{};
    };
    struct ActiveVoice {
        uint32_t voice;
        PlayerBank* bank;
    };

    // Creates both banks' players and starts the loader (announced first
    // through AnnounceThreadStart, which may throw); throws std::system_error
    // when the thread cannot be started, std::bad_alloc when the kit cannot
    // create a player.
    explicit SFZMaster(std::string name = {});
    virtual ~SFZMaster();
    SFZMaster(const SFZMaster&) = delete;
    SFZMaster& operator=(const SFZMaster&) = delete;

    // Backslashes become slashes; an unchanged path changes nothing and
    // returns (true, 0). A new one kills the part's kit voices, is stored and
    // marks the slot PathChanged in both banks: (true, previous full state).
    // (false, 0) for more than 256 bytes or an unknown slot.
    std::pair<bool, uint32_t> SetSamplePath(size_t length, const char* text, uint32_t slot) noexcept;
    // Each changed path to the loader.
    void RequestPendingLoads() noexcept;
    // False once slot 0's light instrument is loaded; otherwise true while a
    // slot's full instrument waits for a request, is requested or loads.
    bool IsLoading() const noexcept;

    virtual void StartVoice(uint32_t voice, uint32_t note, uint32_t velocity, bool legato) noexcept;
    virtual void ReleaseVoice(uint32_t voice) noexcept;
    virtual void EndVoice(uint32_t voice) noexcept;

    uint32_t GetLoadState(uint32_t bank, uint32_t slot) const noexcept {
        return Bank(bank).states[slot].load(std::memory_order_seq_cst);
    }
    // Loaded in the full or the light bank: the slot plays.
    bool IsMicrophoneLoaded(uint32_t slot) const noexcept {
        return GetLoadState(kFullBank, slot) == kLoaded || GetLoadState(kLightBank, slot) == kLoaded;
    }
    // The kit player of a bank's slot (always there; it plays only when Loaded).
    SfzPlayer* GetKitPlayer(uint32_t bank, uint32_t slot) const noexcept { return Bank(bank).players[slot]; }
    // The player of a slot Loaded in that bank, else null.
    SfzPlayer* GetPlayer(uint32_t bank, uint32_t slot) const noexcept {
        return GetLoadState(bank, slot) == kLoaded ? GetKitPlayer(bank, slot) : nullptr;
    }
    // Of a slot Loaded in that bank.
    const SfzPlayerInfo& GetInstrumentInfo(uint32_t bank, uint32_t slot) const noexcept {
        return Bank(bank).info[slot];
    }
    const KeyMap& GetKeyMap(uint32_t bank, uint32_t slot) const noexcept { return Bank(bank).keyMaps[slot]; }
    // Whether a Loaded instrument of the full or the light bank labels macro e.
    bool IsMacroPresent(uint32_t macro) const noexcept {
        return full_.macroPresent[macro].load() != 0 || light_.macroPresent[macro].load() != 0;
    }
    bool IsMacroPresent(uint32_t bank, uint32_t macro) const noexcept {
        return Bank(bank).macroPresent[macro].load() != 0;
    }
    std::string_view GetSamplePath(uint32_t slot) const noexcept {
        return pathSet_[slot] ? paths_[slot].View() : std::string_view{};
    }
    // The sorted list of started voices and the bank each plays on.
    const ActiveVoice* GetActiveVoices() const noexcept { return activeVoices_.data(); }
    uint32_t GetNumActiveVoices() const noexcept { return numActiveVoices_; }
    // The bank a voice plays on, null when it is not in the list.
    const PlayerBank* GetVoiceBank(uint32_t voice) const noexcept;
    const std::string& GetName() const noexcept { return name_; }
    bool IsLoaderRunning() const noexcept { return loader_.joinable(); }

    // The light variant beside an instrument path: "…/Piano/Grand.sfz" gives
    // "…/Piano/Grand Light.sfz", "Grand.sfz" gives "Grand Light.sfz"; empty
    // for an empty path.
    static std::string LightVariantPath(std::string_view path);
    // The kit's thread announcement: names a starting kit thread "Fermata
    // Streamer".
    static void KitThreadCallback(int phase, const char* name, void* user);
    // The kit's messages to "audio_engine": levels 1, 2, 4, 8 become error,
    // warning, warning, debug; other levels are dropped.
    static void KitLogForwarder(int level, const char* message, void* user);

private:
    PlayerBank& Bank(uint32_t bank) noexcept { return bank == kLightBank ? light_ : full_; }
    const PlayerBank& Bank(uint32_t bank) const noexcept { return bank == kLightBank ? light_ : full_; }
    void LoaderThreadMain();
    void LoadBank(PlayerBank& bank, bool isLight);
    int FindActiveVoice(uint32_t voice) const noexcept;
    void DestroyPlayers() noexcept;

    std::string name_;
    PlayerBank full_;
    PlayerBank light_;
    std::array<ActiveVoice, kMaxVoices> activeVoices_{};
    uint32_t numActiveVoices_ = 0;
    // Audio side: the stored paths (the first path, even an empty one, is a
    // change).
    std::array<engine::SamplePath, kNumMicrophones> paths_{};
    std::array<bool, kNumMicrophones> pathSet_{};
    // Audio side to loader: the newest requested path of each slot.
    std::array<engine::PathMailbox, kNumMicrophones> requests_{};
    // Loader thread only.
    std::array<engine::SamplePath, kNumMicrophones> loaderPaths_{};

    std::mutex stopLock_;
    std::condition_variable stopWake_;
    bool stop_ = false;
    std::thread loader_;  // last: joined before anything it uses goes
};

}  // namespace Quillon::Processor
