/*
 * Carries each slot's path from the audio side to a loader thread that polls, and plays kit voices
 * from whatever has loaded. Atomic slot states decide who acts next, so the audio side neither
 * locks nor signals when it requests a load. Started voices sit in a list sorted by voice index,
 * each with the bank chosen at its start, so release and end reach the same players even if the
 * other bank loads in between. Both the destructor and a failed construction destroy the kit
 * players.
 */
#include "samples/SFZMaster.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstring>
#include <new>

#include "infra/Thread.h"
#include "log/Log.h"
#include "processorcore/ThreadStart.h"

namespace Quillon::Processor {

namespace {

constexpr const char* kCategory = "audio_engine";
// Pause between two polls of the slot states. Nothing wakes the loader for a new request, so an
// idle loader may notice one about this much later.
constexpr auto kLoaderPeriod = std::chrono::milliseconds(10);

// Kit message levels.
constexpr int kKitError = 1;
constexpr int kKitWarning = 2;
constexpr int kKitInformation = 4;
constexpr int kKitDebug = 8;

// The version is filled in before the record is handed to SfzPlayerGetInfo; the other fields start
// at zero.
SfzPlayerInfo EmptyInfo() noexcept {
    SfzPlayerInfo info{};
    info.version = kSfzInfoVersion;
    return info;
}

// Ends a load unless the slot has been given another path meanwhile: the
// newer PathChanged (or Requested) stays and is loaded next.
void FinishLoad(std::atomic<uint32_t>& state, uint32_t result) noexcept {
    uint32_t expected = SFZMaster::kLoading;
    state.compare_exchange_strong(expected, result);
}

}  // namespace

SFZMaster::SFZMaster(std::string name) : name_(std::move(name)) {
    for (PlayerBank* bank : {&full_, &light_}) {
        for (uint32_t i = 0; i < kNumMicrophones; ++i) {
            bank->states[i].store(kNone);
            bank->info[i] = EmptyInfo();
            bank->keyMaps[i].fill(0);
        }
        for (auto& flag : bank->macroPresent)
            flag.store(0);
    }
    // A constructor that throws never reaches the destructor, so the players made so far are
    // destroyed in the handler. Starting the thread is the last step that can throw, so the
    // handler has no thread to join.
    try {
        for (PlayerBank* bank : {&full_, &light_})
            for (uint32_t i = 0; i < kNumMicrophones; ++i) {
                bank->players[i] = SfzPlayerCreate(kMaxVoices, kKitBlockSize);
                if (bank->players[i] == nullptr)
                    throw std::bad_alloc();
                SfzPlayerSetDSPSettings(bank->players[i], kKitBlockSize, 0, kKitSampleRate);
            }
        // Both callbacks are set before the loader runs, so they are in place for the first load.
        SfzPlayerSetThreadCallback(&SFZMaster::KitThreadCallback, this);
        SfzPlayerSetLogCallback(&SFZMaster::KitLogForwarder, nullptr);
        AnnounceThreadStart(kLoaderThreadName);
        loader_ = std::thread([this] { LoaderThreadMain(); });
    } catch (...) {
        DestroyPlayers();
        throw;
    }
}

SFZMaster::~SFZMaster() {
    {
        // Setting the flag under the lock keeps the loader from missing the wake-up between
        // testing stop_ and going to sleep.
        const std::lock_guard<std::mutex> lock(stopLock_);
        stop_ = true;
    }
    stopWake_.notify_all();
    // Waits for a load in progress to finish, since the loader uses the players destroyed next.
    if (loader_.joinable())
        loader_.join();
    DestroyPlayers();
}

// After a failed construction, entries that were never created are still null here.
void SFZMaster::DestroyPlayers() noexcept {
    for (PlayerBank* bank : {&light_, &full_})
        for (SfzPlayer*& player : bank->players) {
            SfzPlayerDestroy(player);
            player = nullptr;
        }
}

// ---------------------------------------------------------------------------
// Paths and loading

std::pair<bool, uint32_t> SFZMaster::SetSamplePath(size_t length, const char* text, uint32_t slot) noexcept {
    if (slot >= kNumMicrophones || length > engine::SamplePath::kCapacity || (length > 0 && text == nullptr))
        return {false, 0};
    // Slashes are unified before the comparison, so "Kits\Grand.sfz" and "Kits/Grand.sfz" count as
    // the same path. LightVariantPath also relies on it, as it looks only for '/'.
    std::array<char, engine::SamplePath::kCapacity> bytes{};
    if (length > 0)
        std::replace_copy(text, text + length, bytes.begin(), '\\', '/');
    engine::SamplePath path;
    path.Assign(bytes.data(), length);
    if (pathSet_[slot] && path == paths_[slot])
        return {true, 0};
    // The part's sounding kit voices stop; their entries leave through EndVoice.
    for (uint32_t a = 0; a < numActiveVoices_; ++a)
        for (SfzPlayer* player : activeVoices_[a].bank->players)
            SfzPlayerKillVoice(player, activeVoices_[a].voice);
    paths_[slot] = path;
    pathSet_[slot] = true;
    const uint32_t previous = full_.states[slot].exchange(kPathChanged);
    light_.states[slot].exchange(kPathChanged);
    return {true, previous};
}

void SFZMaster::RequestPendingLoads() noexcept {
    for (uint32_t i = 0; i < kNumMicrophones; ++i) {
        // Testing the full bank is enough, because SetSamplePath marks both banks together.
        if (full_.states[i].load() != kPathChanged)
            continue;
        // Posted before the state says Requested: the loader that sees the
        // state finds this path (or a newer one).
        requests_[i].Post(paths_[i]);
        light_.states[i].exchange(kRequested);
        full_.states[i].exchange(kRequested);
    }
}

bool SFZMaster::IsLoading() const noexcept {
    if (light_.states[0].load() == kLoaded)
        return false;
    // The full state passes from PathChanged to Requested to Loading with no None in between, so
    // the answer stays true throughout the hand-over.
    for (uint32_t i = 0; i < kNumMicrophones; ++i) {
        const uint32_t s = full_.states[i].load();
        if (s == kRequested || s == kLoading || s == kPathChanged)
            return true;
    }
    return false;
}

void SFZMaster::LoaderThreadMain() {
    SetCurrentThreadName(kLoaderThreadName, std::strlen(kLoaderThreadName));
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stop_) {
        // The lock is released while loading, so the destructor can set stop_ without waiting for
        // a load to end.
        lock.unlock();
        try {
            LoadBank(light_, true);
            // An exception leaving the thread function would end the process. After one is caught,
            // the rest of the pass is skipped, and slots still Requested are tried again in the
            // next pass.
            LoadBank(full_, false);
        } catch (const std::exception& e) {
            CLog::Log(kCategory, kLogError, "SFZMaster ", name_, ": loading failed: ", e.what());
        }
        lock.lock();
        stopWake_.wait_for(lock, kLoaderPeriod, [this] { return stop_; });
    }
}

std::string SFZMaster::LightVariantPath(std::string_view path) {
    if (path.empty())
        return {};
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view stem = path.substr(nameStart);
    // Only the file name is searched for a dot, so "Kits.v2/Grand" gives "Kits.v2/Grand
    // Light.sfz". A dot in first position is not taken as the start of an extension.
    const size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos && dot > 0)
        stem = stem.substr(0, dot);
    std::string light(path.substr(0, nameStart));
    light += stem;
    light += kLightSuffix;
    return light;
}

// Loader thread. A slot's information record and key map are written only
// while its state is Loading in this bank, when no reader uses them.
void SFZMaster::LoadBank(PlayerBank& bank, bool isLight) {
    bool attempted = false;
    for (uint32_t i = 0; i < kNumMicrophones; ++i) {
        if (bank.states[i].load() != kRequested)
            continue;
        // When Take returns null the stored path stays in use; this is how the full bank gets a
        // path that the light bank's pass has already taken out.
        if (const engine::SamplePath* posted = requests_[i].Take())
            loaderPaths_[i] = *posted;
        const engine::SamplePath& requested = loaderPaths_[i];
        // c_str() would end at an embedded NUL and name a different file, so such a path is
        // treated as empty.
        std::string path = requested.HasNulByte() ? std::string() : requested.ToString();
        if (isLight) {
            path = LightVariantPath(path);
            // With the error code, exists() reports a failed lookup without throwing, and the slot
            // then counts as having no light variant. The compare-exchange leaves a PathChanged
            // set meanwhile untouched.
            boost::system::error_code error;
            if (path.empty() || !boost::filesystem::exists(path, error) || error) {
                uint32_t expected = kRequested;
                bank.states[i].compare_exchange_strong(expected, kNone);
                continue;
            }
        }
        uint32_t expected = kRequested;
        // Fails if SetSamplePath has changed the slot since the test above; the outdated path is
        // then not loaded.
        if (!bank.states[i].compare_exchange_strong(expected, kLoading))
            continue;
        attempted = true;
        const bool loaded = SfzPlayerLoad(bank.players[i], path.c_str());
        SfzPlayerInfo& info = bank.info[i];
        // The record and the key map are completed before FinishLoad publishes Loaded, because
        // readers may use them from then on. A query that fails leaves blank data but does not
        // fail the load.
        info = EmptyInfo();
        if (!SfzPlayerGetInfo(bank.players[i], &info))
            info = EmptyInfo();
        if (!SfzPlayerGetKeyMap(bank.players[i], bank.keyMaps[i].data()))
            bank.keyMaps[i].fill(0);
        FinishLoad(bank.states[i], loaded ? kLoaded : kNone);
    }
    if (!attempted)
        return;
    // The flags cover the whole bank, so they are recomputed over both slots after any load
    // attempt. Macro 23 checks controller 280 for exactly "ReleaseSamplesOnOff", and one loaded
    // slot with that label is enough.
    for (uint32_t e = 0; e < kNumMacros; ++e) {
        bool present = false;
        for (uint32_t i = 0; i < kNumMicrophones && !present; ++i) {
            if (bank.states[i].load() != kLoaded)
                continue;
            const char* label = SfzPlayerGetLabel(bank.players[i], kFirstMacroController + e);
            present = label != nullptr && MacroLabels[e] == label;
        }
        bank.macroPresent[e].store(present ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// Voices

int SFZMaster::FindActiveVoice(uint32_t voice) const noexcept {
    // The binary search depends on StartVoice and EndVoice keeping the list sorted. The result is
    // a position in the list, or -1.
    const auto* end = activeVoices_.data() + numActiveVoices_;
    const auto* it = std::lower_bound(activeVoices_.data(), end, voice,
                                      [](const ActiveVoice& a, uint32_t v) { return a.voice < v; });
    return it != end && it->voice == voice ? int(it - activeVoices_.data()) : -1;
}

const SFZMaster::PlayerBank* SFZMaster::GetVoiceBank(uint32_t voice) const noexcept {
    const int index = FindActiveVoice(voice);
    return index < 0 ? nullptr : activeVoices_[size_t(index)].bank;
}

void SFZMaster::StartVoice(uint32_t voice, uint32_t note, uint32_t velocity, bool legato) noexcept {
    // A legato start keeps the sounding kit note, and a voice still in the list must go through
    // EndVoice before it can start again.
    if (legato || voice >= kMaxVoices || FindActiveVoice(voice) >= 0)
        return;
    bool fullLoaded = false;
    bool lightLoaded = false;
    for (uint32_t i = 0; i < kNumMicrophones; ++i) {
        fullLoaded = fullLoaded || full_.states[i].load() == kLoaded;
        lightLoaded = lightLoaded || light_.states[i].load() == kLoaded;
    }
    // One bank serves the whole voice, and a single loaded slot is enough to choose the full one.
    // With slot 0 loaded in full and slot 1 only in light, the voice takes the full bank.
    PlayerBank* bank = fullLoaded ? &full_ : lightLoaded ? &light_ : nullptr;
    if (bank == nullptr)
        return;
    // Fewer entries than voice indices, so there is room.
    ActiveVoice* begin = activeVoices_.data();
    ActiveVoice* end = begin + numActiveVoices_;
    // Inserts in order: starting voice 5 with 2 and 9 active gives 2, 5, 9.
    ActiveVoice* at =
        std::lower_bound(begin, end, voice, [](const ActiveVoice& a, uint32_t v) { return a.voice < v; });
    std::move_backward(at, end, end + 1);
    *at = {voice, bank};
    ++numActiveVoices_;
    for (uint32_t i = 0; i < kNumMicrophones; ++i)
        if (IsMicrophoneLoaded(i))
            SfzPlayerStartVoice(bank->players[i], voice, note, velocity);
}

// The entry stays in the list after the release, so the voice's bank can still be found until
// EndVoice.
void SFZMaster::ReleaseVoice(uint32_t voice) noexcept {
    const int index = FindActiveVoice(voice);
    if (index < 0)
        return;
    PlayerBank* bank = activeVoices_[size_t(index)].bank;
    for (uint32_t i = 0; i < kNumMicrophones; ++i)
        if (IsMicrophoneLoaded(i))
            SfzPlayerStopVoice(bank->players[i], voice);
}

void SFZMaster::EndVoice(uint32_t voice) noexcept {
    const int index = FindActiveVoice(voice);
    if (index < 0)
        return;
    // The bank is copied out first, because closing the gap overwrites this entry or drops it from
    // the counted range.
    PlayerBank* bank = activeVoices_[size_t(index)].bank;
    ActiveVoice* at = activeVoices_.data() + index;
    std::move(at + 1, activeVoices_.data() + numActiveVoices_, at);
    --numActiveVoices_;
    // Voices that have already finished by themselves are not killed again.
    for (uint32_t i = 0; i < kNumMicrophones; ++i)
        if (IsMicrophoneLoaded(i) && !SfzPlayerIsVoiceFree(bank->players[i], voice))
            SfzPlayerKillVoice(bank->players[i], voice);
}

// ---------------------------------------------------------------------------
// Kit callbacks

void SFZMaster::KitThreadCallback(int phase, const char*, void*) {
    // SetCurrentThreadName acts on the calling thread, so the kit has to make this call from the
    // thread being named.
    if (phase == 0)
        SetCurrentThreadName(kStreamerThreadName, std::strlen(kStreamerThreadName));
}

void SFZMaster::KitLogForwarder(int level, const char* message, void*) {
    if (message == nullptr)
        return;
    // Levels are matched as whole values, not as bits: a combined level such as 3 is dropped.
    switch (level) {
        case kKitError: CLog::Log(kCategory, kLogError, message); break;
        case kKitWarning:
        case kKitInformation: CLog::Log(kCategory, kLogWarning, message); break;
        case kKitDebug: CLog::Log(kCategory, kLogDebug, message); break;
        default: break;
    }
}

}  // namespace Quillon::Processor
