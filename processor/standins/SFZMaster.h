#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "processor/standins/PollingThread.h"
#include "samples/SamplePath.h"

namespace Quillon::Processor {

// Stand-in for the sample-player kit's player of one loaded microphone slot
// and bank: it plays nothing, so every voice is free; it keeps the last value
// each controller was given.
struct SfzPlayer {
    static constexpr uint32_t kControllers = 512;
    std::array<float, kControllers> controllers{};
    uint32_t controllerCalls = 0;  // how many controller values reached the player

    bool IsVoiceFree(uint32_t /*voice*/) const noexcept { return true; }
};

// The kit's controller entry: `voice` is a voice id, or kAllVoices.
inline constexpr uint32_t kAllVoices = 0xFFFFFFFFu;
void SfzPlayerSetVoiceCC(SfzPlayer* player, uint32_t voice, uint32_t controller, float value) noexcept;

// Stand-in for a multi-sample part's SFZ master until the multi-sample layer
// lands: the microphone paths, the load state of each microphone slot in the
// full and the light bank, the instrument information of loaded slots, and an
// "SFZ WT" loader thread. It plays no samples. Each multi-sample part holds one
// (MultiSampleEngines::GetSfzMaster); its loader runs from the master's
// construction to its destruction.
//
// Loading (the real master's contract): SetSamplePath records a path and marks
// the slot "path changed" (4) in both banks; RequestPendingLoads, run by the
// processor's drain, hands each changed path to the loader and marks it
// "requested" (1); the loader marks it "loading" (2) and then "loaded" (3) or
// "none" (0). The light bank loads "<name> Light.sfz" next to "<name>.sfz"
// first; it stays "none" when there is no such file.
//
// What the stand-in reads of an instrument file: only the file itself, opened
// when it is a regular file (a FIFO, device or folder is refused with a log
// line and leaves the slot empty, so the loader never blocks), at most
// kMaxFileBytes, and of its text the key ranges of its regions ("key",
// "lokey", "hikey", in <global>, <master>, <group> and <region> headers, as
// numbers or note names with c4 = 60) and its "label_cc257" .. "label_cc282"
// opcodes (in any header). Channel counts are not known without the samples: 0.
//
// Threads: SetSamplePath, RequestPendingLoads and the readers of loaded slots
// on the drain's thread (the processor takes the host's paths from its own
// mailboxes there); IsLoading on any thread. The hand-over to the loader is lock-free
// (atomic states and a latest-value path mailbox); the loader copies the path,
// so the host may set the next one while a load runs. A load whose slot was
// given another path meanwhile is discarded by a compare-and-swap on the state.
class SFZMaster {
public:
    static constexpr uint32_t kNumMicrophones = 2;
    static constexpr uint32_t kNumBanks = 2;
    enum Bank : uint32_t { kFullBank = 0, kLightBank = 1 };
    enum LoadState : uint32_t { kNone = 0, kRequested = 1, kLoading = 2, kLoaded = 3, kPathChanged = 4 };
    // Controllers whose labels an instrument may define (257..282).
    static constexpr uint32_t kFirstLabelledController = 257;
    static constexpr uint32_t kLabelledControllers = 26;
    static constexpr size_t kMaxFileBytes = size_t(8) << 20;
    static constexpr std::string_view kLightSuffix = " Light.sfz";

    struct InstrumentInfo {
        uint32_t channels = 0;
        std::array<uint8_t, 128> keyMap{};  // 1 for each key that has a sample
        std::array<uint8_t, kLabelledControllers> controllerLabels{};
    };

    // Starts the "SFZ WT" loader (announced first, see AnnounceThreadStart);
    // throws std::system_error when it cannot be started.
    SFZMaster();
    ~SFZMaster();
    SFZMaster(const SFZMaster&) = delete;
    SFZMaster& operator=(const SFZMaster&) = delete;

    bool IsLoaderRunning() const { return loader_.IsRunning(); }

    // Host side. Backslashes become slashes; an unchanged path changes nothing.
    // Always true for a path of at most 256 bytes; false (nothing changed) for
    // a longer one or an unknown microphone.
    bool SetSamplePath(size_t length, const char* path, uint32_t microphone);
    // Drain: changed paths go to the loader.
    void RequestPendingLoads() noexcept;
    // False when the light bank's first slot is loaded; otherwise true while a
    // slot of the full bank waits to be handed over, is requested or loads.
    bool IsLoading() const noexcept;

    uint32_t GetLoadState(uint32_t bank, uint32_t microphone) const noexcept {
        return states_[bank][microphone].load(std::memory_order_acquire);
    }
    // Loaded in the full or the light bank.
    bool IsMicrophoneLoaded(uint32_t microphone) const noexcept {
        return GetLoadState(kFullBank, microphone) == kLoaded || GetLoadState(kLightBank, microphone) == kLoaded;
    }
    // Drain side: the information of a slot loaded in that bank.
    const InstrumentInfo& GetInstrumentInfo(uint32_t bank, uint32_t microphone) const noexcept {
        return info_[bank][microphone];
    }
    // Drain side: the player of a slot loaded in that bank, else null.
    SfzPlayer* GetPlayer(uint32_t bank, uint32_t microphone) noexcept {
        return GetLoadState(bank, microphone) == kLoaded ? &players_[bank][microphone] : nullptr;
    }
    std::string_view GetSamplePath(uint32_t microphone) const noexcept { return paths_[microphone].View(); }

    // The light variant's path of an instrument path: "<name>.sfz" gives
    // "<name> Light.sfz"; a path without that ending has none (empty).
    static std::string LightVariantPath(std::string_view path);
    // Reads an instrument file as the loader does; false when it cannot be
    // used (log line for refusals and read errors, none for a missing file).
    static bool ReadInstrument(const std::string& path, InstrumentInfo& out, bool logMissing);
    // The key ranges and controller labels of an instrument text.
    static void ScanInstrumentText(std::string_view text, InstrumentInfo& out);

private:
    static constexpr char kLoaderThreadName[] = "SFZ WT";

    void LoaderStep();
    void LoadMicrophone(uint32_t microphone, const engine::SamplePath& path);
    // Ends a bank's load unless the slot has been given another path since.
    void FinishBank(uint32_t bank, uint32_t microphone, uint32_t state) noexcept;

    std::array<engine::SamplePath, kNumMicrophones> paths_{};
    std::array<std::array<std::atomic<uint32_t>, kNumMicrophones>, kNumBanks> states_{};
    std::array<engine::PathMailbox, kNumMicrophones> requests_{};
    std::array<engine::SamplePath, kNumMicrophones> loaderPaths_{};  // loader thread only
    std::array<std::array<InstrumentInfo, kNumMicrophones>, kNumBanks> info_{};
    std::array<std::array<SfzPlayer, kNumMicrophones>, kNumBanks> players_{};
    // Last: stopped and joined before anything it uses goes.
    standins::PollingThread loader_;
};

}  // namespace Quillon::Processor
