// The kit's player operations.
//
// Instrument hand-over: voice operations enter by incrementing `users` and
// then reading `current` (both sequentially consistent); a loader empties the
// player by exchanging `current` for null and waiting until `users` is 0.
// After that no voice operation holds the old instrument or touches voice
// state, so the loader resets the voices, frees the old instrument on its own
// thread, builds the new one aside and installs it with one store. Voice
// operations that arrive meanwhile find no instrument and do nothing (render
// silence), so a loading player never plays a stale instrument.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sfzkit/Instrument.h"
#include "sfzkit/KitContext.h"
#include "sfzkit/RegionVoice.h"
#include "sfzkit/SampleStore.h"
#include "sfzkit/SfzKit.h"

namespace {

using namespace Quillon::sfz;

// Plays a loaded instrument through numbered voice slots, each able to sound up to 32 regions at
// once. A start picks matching regions from the note's attack list, a stop releases them and
// starts those of the note's release list, and rendering mixes whatever still sounds, one slot per
// call. Settings, loading and queries take turns on `apiLock`, while voice operations take only a
// counted hold on the instrument. That hold does not keep voice operations apart from each other,
// and they share the random state, the age counter and the render context, so the caller must not
// run them concurrently.
constexpr uint32_t kRegionsPerVoice = 32;
constexpr uint32_t kSustainController = 64;

// The mask has one bit per place, so kRegionsPerVoice cannot exceed the 32 bits of `used` without
// widening it.
struct VoiceSlot {
    std::array<RegionVoice, kRegionsPerVoice> regions;
    uint32_t used = 0;  // bit i: regions[i] may be sounding

    // Calls f on every sounding region; forgets the ones that have ended.
    template <class F>
    void ForEachSounding(F&& f) {
        // Walks a snapshot of the mask, lowest bit first, so clearing bits in `used` meanwhile is
        // harmless: 0b1010 visits places 1 and 3.
        for (uint32_t bits = used; bits != 0; bits &= bits - 1) {
            const int i = __builtin_ctz(bits);
            if (regions[static_cast<size_t>(i)].IsActive())
                f(regions[static_cast<size_t>(i)]);
            // Checked again after the call because f itself may end the region, as rendering its
            // last frames does.
            if (!regions[static_cast<size_t>(i)].IsActive())
                used &= ~(1u << i);
        }
    }
    uint32_t note = 0;
    uint32_t velocity = 0;
    bool held = false;            // started and not stopped yet
    bool releasePending = false;  // stopped while the sustain pedal was down
    float pitchCents = 0.0f;
    uint64_t framesSinceStart = 0;
};

}  // namespace

struct SfzPlayer {
    std::mutex apiLock;  // Load, SetDSPSettings, GetInfo, GetLabel, GetKeyMap, Destroy
    uint32_t maxVoices = 0;
    uint32_t maxBlock = 0;
    double sampleRate = 44100.0;

    std::atomic<Instrument*> current{nullptr};
    std::atomic<uint32_t> users{0};
    // Guarded by `apiLock`; null after a failed load, which is how the query functions know there
    // is nothing to report.
    std::unique_ptr<Instrument> owned;  // what `current` points to, when set

    std::vector<VoiceSlot> voices;
    std::unique_ptr<std::atomic<float>[]> controllers;  // maxVoices x kSfzControllers, 0..1
    RenderContext ctx;
    uint32_t random = 0x9E3779B9u;
    // Grows with each attempted region start, so a smaller age means an older region; stealing and
    // choking both rely on it.
    uint64_t age = 0;
    std::atomic<uint64_t> lateFrames{0};
    std::atomic<uint32_t> droppedRegions{0};
    SfzTransport transport{};

    // One flat array, a row per voice: controller 64 of voice 2 is at 2 * kSfzControllers + 64.
    // The size_t cast keeps the product out of 32-bit arithmetic.
    std::atomic<float>* ControllersOf(uint32_t voice) { return controllers.get() + size_t(voice) * kSfzControllers; }

    // Xorshift step scaled by 2^-32. The state must never become 0, or it would stay 0. Large
    // states round up in the conversion to float, so the result can be exactly 1.0.
    float NextRandom() {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return static_cast<float>(random) * 2.3283064e-10f;
    }

    // Empties the player for a loader (api lock held): returns the old instrument.
    std::unique_ptr<Instrument> Detach() {
        // The null must be stored before the count is read. With sequential consistency, either
        // this loop sees a voice operation's increment or that operation sees the null; weaker
        // ordering would allow both to miss.
        current.store(nullptr, std::memory_order_seq_cst);
        while (users.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
        // Regions are stopped outright, without a fade, as they may refer to the instrument about
        // to go. Pitch and controller values are left alone and carry over to the next instrument.
        for (VoiceSlot& v : voices) {
            for (RegionVoice& r : v.regions)
                r.Stop();
            v.used = 0;
            v.held = v.releasePending = false;
        }
        return std::move(owned);
    }

    // Also accepts null, which leaves the player empty; new settings on a player without an
    // instrument take this path.
    void Attach(std::unique_ptr<Instrument> inst) {
        owned = std::move(inst);
        current.store(owned.get(), std::memory_order_seq_cst);
    }
};

namespace {

// A voice operation's hold on the player's instrument.
class Use {
public:
    explicit Use(SfzPlayer* p) : p_(p) {
        if (p_) {
            // Counted even when no instrument turns out to be set, so the destructor can always
            // subtract. The pointer from Get() may be used only while this object lives.
            p_->users.fetch_add(1, std::memory_order_seq_cst);
            inst_ = p_->current.load(std::memory_order_seq_cst);
        }
    }
    ~Use() {
        if (p_)
            p_->users.fetch_sub(1, std::memory_order_seq_cst);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Instrument* Get() const { return inst_; }

private:
    SfzPlayer* p_;
    Instrument* inst_ = nullptr;
};

bool ControllersAllow(const Region& r, const std::atomic<float>* cc) {
    for (const ControllerRange& c : r.ccRanges) {
        // Controllers are stored as 0..1 but ranges are written in 0..127. The small tolerance
        // keeps a value such as 64/127, which may not scale back to exactly 64, inside a range
        // that starts at 64.
        const float v = cc[c.cc].load(std::memory_order_relaxed) * 127.0f;
        if (v < c.lo - 1e-3f || v > c.hi + 1e-3f)
            return false;
    }
    return true;
}

// Starts the regions of `list` that the note selects.
void StartRegions(SfzPlayer& p, Instrument& inst, uint32_t voice, const std::vector<uint32_t>& list,
                  const StartInfo& base) {
    VoiceSlot& slot = p.voices[voice];
    const std::atomic<float>* cc = p.ControllersOf(voice);
    p.ctx.cc = cc;
    // Regions started by this call get this age or a higher one. With `age` at 10 they are
    // numbered from 11, so the choke below spares them and reaches only those up to 10.
    const uint64_t firstAge = p.age + 1;
    for (const uint32_t index : list) {
        const Region& r = inst.regions[index];
        if (base.velocity < r.lovel || base.velocity > r.hivel)
            continue;
        // The range is half open, and all regions of the note share one random1, so 0..0.5 and
        // 0.5..1 never both play: 0.5 selects the second. A hirand of 1 has no upper check,
        // because random1 can be exactly 1.
        if (base.random1 < r.lorand || (base.random1 >= r.hirand && r.hirand < 1.0f))
            continue;
        if (!ControllersAllow(r, cc))
            continue;
        // The counter advances only for notes that passed the velocity, random and controller
        // tests above. With seqLength 3 and seqPosition 2, counts 0, 1, 2, 3, 4 play at 1 and 4.
        // Moving this test up would change the rotation.
        if (r.seqLength > 1) {
            const uint32_t count = inst.sequenceCounters[index]++;
            if (count % r.seqLength != r.seqPosition - 1)
                continue;
        }
        // A free place, else the oldest one that is fading out.
        RegionVoice* place = nullptr;
        for (uint32_t i = 0; i < kRegionsPerVoice; ++i) {
            RegionVoice& v = slot.regions[i];
            if (!(slot.used & (1u << i)) || !v.IsActive()) {
                place = &v;
                break;
            }
            // Only a candidate so far: a free place found later in the loop still replaces it.
            // Regions that are neither ended nor fading are never taken, so a full slot drops the
            // new region and counts it.
            if (v.IsFading() && (!place || v.Age() < place->Age()))
                place = &v;
        }
        if (!place) {
            p.droppedRegions.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        StartInfo info = base;
        info.random2 = p.NextRandom();
        info.random3 = p.NextRandom();
        if (!place->Start(r, info, p.ctx, ++p.age))
            continue;
        slot.used |= 1u << static_cast<uint32_t>(place - slot.regions.data());
        // Choke what this region's group turns off (not what this note started).
        if (r.group != 0) {
            // Looks through all voices, this one included, since a choke group spans notes.
            // Matching regions fade rather than stop at once.
            for (VoiceSlot& other : p.voices)
                other.ForEachSounding([&](RegionVoice& v) {
                    if (v.IsHeld() && v.Age() < firstAge && v.GetRegion()->offBy == r.group)
                        v.Fade(p.sampleRate);
                });
        }
    }
}

void ReleaseSlot(SfzPlayer& p, Instrument& inst, uint32_t voice) {
    VoiceSlot& slot = p.voices[voice];
    slot.releasePending = false;
    // Must come before StartRegions, or the release regions started below would be released at
    // once too.
    slot.ForEachSounding([](RegionVoice& r) { r.Release(); });
    const auto& list = inst.releaseRegions[slot.note];
    if (list.empty())
        return;
    StartInfo info;
    info.note = slot.note;
    info.velocity = slot.velocity;
    info.random1 = p.NextRandom();
    // Counts rendered frames, including those played while the pedal held the note: 22050 frames
    // at 44100 Hz give 0.5 s. It has to be computed here, as the next start resets the counter.
    info.heldSeconds = static_cast<float>(static_cast<double>(slot.framesSinceStart) / p.sampleRate);
    StartRegions(p, inst, voice, list, info);
}

}  // namespace

extern "C" {

SfzPlayer* SfzPlayerCreate(uint32_t maxVoices, uint32_t maxBlock) {
    if (maxVoices == 0)
        return nullptr;
    auto p = std::make_unique<SfzPlayer>();
    p->maxVoices = maxVoices;
    p->maxBlock = std::max<uint32_t>(4, maxBlock);
    p->voices.resize(maxVoices);
    p->controllers.reset(new std::atomic<float>[size_t(maxVoices) * kSfzControllers]);
    for (size_t i = 0; i < size_t(maxVoices) * kSfzControllers; ++i)
        p->controllers[i].store(0.0f, std::memory_order_relaxed);
    p->ctx.sampleRate = p->sampleRate;
    p->ctx.smoothing = SmoothingCoefficient(p->sampleRate);
    return p.release();
}

void SfzPlayerDestroy(SfzPlayer* player) {
    if (!player)
        return;
    {
        // The inner scope unlocks the mutex before the player holding it is deleted. Detach waits
        // for voice operations already under way, but the caller must make sure that no further
        // call uses the player.
        const std::lock_guard<std::mutex> guard(player->apiLock);
        player->Detach();
    }
    delete player;
}

bool SfzPlayerSetDSPSettings(SfzPlayer* player, uint32_t maxBlock, uint32_t /*flags*/, double sampleRate) {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
    if (!player || !(sampleRate >= 8000.0 && sampleRate <= 768000.0) || maxBlock == 0) {
        KitLog(2, "SetDSPSettings: unusable block size or sample rate ignored");
        return false;
    }
    const std::lock_guard<std::mutex> guard(player->apiLock);
    // Sounding voices were set up for the old rate: they stop.
    std::unique_ptr<Instrument> inst = player->Detach();
    player->maxBlock = maxBlock;
    player->sampleRate = sampleRate;
    player->ctx.sampleRate = sampleRate;
    player->ctx.smoothing = SmoothingCoefficient(sampleRate);
    // The same instrument goes back in, so its sequence counters continue where they were.
    player->Attach(std::move(inst));
    return true;
}

bool SfzPlayerLoad(SfzPlayer* player, const char* path) {
    if (!player)
        return false;
    const std::lock_guard<std::mutex> guard(player->apiLock);
    // Empty first: nothing of the old instrument plays while the new one loads.
    player->Detach().reset();
    // Tested only after the player was emptied, so loading an empty path unloads the instrument,
    // though it returns false.
    if (!path || !*path) {
        KitLog(1, "Load: empty path");
        return false;
    }
    const SfzKitSettings settings = KitSettings();
    SampleStore::EnsureStreamer();
    BuildLimits limits;
    limits.preloadSeconds = settings.preloadSeconds;
    limits.preloadMemoryBytes = settings.preloadMemoryBytes;
    std::unique_ptr<Instrument> inst;
    try {
        inst = BuildInstrument(path, limits, [](int level, const std::string& m) { KitLog(level, m); });
    } catch (const std::exception& e) {
        // Out of memory, or the audio-file library missing: nothing loaded.
        KitLog(1, std::string("instrument not loaded: ") + e.what() + ": " + path);
        return false;
    }
    if (!inst)
        return false;
    for (const auto& sample : inst->samples)
        SampleStore::Stream(sample);
    // Done before Attach, so the first note already sees the instrument's initial controller
    // values. Controllers it does not set keep their earlier values.
    for (uint32_t v = 0; v < player->maxVoices; ++v)
        for (const auto& [cc, value] : inst->setCC)
            player->ControllersOf(v)[cc].store(value, std::memory_order_relaxed);
    player->lateFrames.store(0, std::memory_order_relaxed);
    player->droppedRegions.store(0, std::memory_order_relaxed);
    KitLog(4, std::string("loaded ") + path + ": " + std::to_string(inst->regions.size()) + " regions, " +
                  std::to_string(inst->samples.size()) + " samples");
    // Last step, since voice operations can start notes as soon as this returns; the log line
    // above also still needs `inst`.
    player->Attach(std::move(inst));
    return true;
}

bool SfzPlayerGetInfo(SfzPlayer* player, SfzPlayerInfo* info) {
    // The caller fills in `version` before the call. The reset below wipes it, hence the second
    // assignment.
    if (!player || !info || info->version != kSfzInfoVersion)
        return false;
    const std::lock_guard<std::mutex> guard(player->apiLock);
    const Instrument* inst = player->owned.get();
    if (!inst)
        return false;
    *info = SfzPlayerInfo{};
    info->version = kSfzInfoVersion;
    info->regionCount = static_cast<uint32_t>(inst->regions.size());
    info->channels = inst->channels;
    info->sampleCount = static_cast<uint32_t>(inst->samples.size());
    // Start values for the min/max search. An instrument without mapped keys leaves them as they
    // are, so lowKey 127 above highKey 0 means an empty range.
    info->lowKey = 127;
    info->highKey = 0;
    for (uint32_t k = 0; k < 128; ++k)
        if (inst->keyMap[k]) {
            info->lowKey = std::min(info->lowKey, k);
            info->highKey = std::max(info->highKey, k);
        }
    info->residentBytes = inst->residentBytes;
    info->streamedFrames = inst->streamedFrames;
    info->lateFrames = player->lateFrames.load(std::memory_order_relaxed);
    info->labelCount = static_cast<uint32_t>(inst->labels.size());
    info->releaseRegions = inst->releaseRegionCount;
    info->droppedVoices = player->droppedRegions.load(std::memory_order_relaxed);
    return true;
}

const char* SfzPlayerGetLabel(SfzPlayer* player, uint32_t controller) {
    if (!player)
        return nullptr;
    const std::lock_guard<std::mutex> guard(player->apiLock);
    const Instrument* inst = player->owned.get();
    if (!inst)
        return nullptr;
    const auto it = inst->labels.find(controller);
    // The text belongs to the instrument, and the lock ends with this call: the pointer holds only
    // until the next load or the player's destruction. A settings change keeps the instrument and
    // so the pointer.
    return it == inst->labels.end() ? nullptr : it->second.c_str();
}

bool SfzPlayerGetKeyMap(SfzPlayer* player, uint8_t keyMap[128]) {
    if (!player || !keyMap)
        return false;
    const std::lock_guard<std::mutex> guard(player->apiLock);
    const Instrument* inst = player->owned.get();
    if (!inst)
        return false;
    std::memcpy(keyMap, inst->keyMap.data(), 128);
    return true;
}

void SfzPlayerStartVoice(SfzPlayer* player, uint32_t voice, uint32_t note, uint32_t velocity) {
    Use use(player);
    Instrument* inst = use.Get();
    // Velocity 0 is ignored here and does not act as a stop.
    if (!inst || voice >= player->maxVoices || note > 127 || velocity == 0)
        return;
    // Regions still sounding from an earlier note stay in the slot, and the next release reaches
    // them too.
    VoiceSlot& slot = player->voices[voice];
    slot.note = note;
    slot.velocity = std::min<uint32_t>(velocity, 127);
    slot.held = true;
    slot.releasePending = false;
    slot.framesSinceStart = 0;
    StartInfo info;
    info.note = note;
    info.velocity = slot.velocity;
    info.random1 = player->NextRandom();
    StartRegions(*player, *inst, voice, inst->attackRegions[note], info);
}

void SfzPlayerStopVoice(SfzPlayer* player, uint32_t voice) {
    Use use(player);
    Instrument* inst = use.Get();
    if (!inst || voice >= player->maxVoices)
        return;
    VoiceSlot& slot = player->voices[voice];
    // A repeated stop, or one after a kill, does nothing, so release regions are not started twice
    // for a note.
    if (!slot.held)
        return;
    slot.held = false;
    // The pedal is down from half way: 64/127 is about 0.504 and defers the release, 63/127 is
    // about 0.496 and does not. SfzPlayerRenderVoice carries out a deferred release.
    if (player->ControllersOf(voice)[kSustainController].load(std::memory_order_relaxed) >= 0.5f)
        slot.releasePending = true;
    else
        ReleaseSlot(*player, *inst, voice);
}

void SfzPlayerKillVoice(SfzPlayer* player, uint32_t voice) {
    Use use(player);
    if (!use.Get() || voice >= player->maxVoices)
        return;
    VoiceSlot& slot = player->voices[voice];
    // Clearing both flags means no later stop or pedal change can start release regions for the
    // killed note.
    slot.held = slot.releasePending = false;
    slot.ForEachSounding([player](RegionVoice& r) { r.Fade(player->sampleRate); });
}

bool SfzPlayerIsVoiceFree(SfzPlayer* player, uint32_t voice) {
    Use use(player);
    if (!use.Get() || voice >= player->maxVoices)
        return true;
    // Only held regions make the voice busy; one whose remaining regions are fading out may be
    // reused while they still sound.
    bool free = true;
    player->voices[voice].ForEachSounding([&free](RegionVoice& r) { free = free && !r.IsHeld(); });
    return free;
}

bool SfzPlayerRenderVoice(SfzPlayer* player, uint32_t voice, float* const outputs[2], uint32_t frames) {
    if (!outputs || !outputs[0] || !outputs[1])
        return false;
    // Cleared before the instrument is looked up, so the buffers hold silence even when the call
    // returns false.
    std::fill(outputs[0], outputs[0] + frames, 0.0f);
    std::fill(outputs[1], outputs[1] + frames, 0.0f);
    Use use(player);
    Instrument* inst = use.Get();
    if (!inst || voice >= player->maxVoices)
        return false;
    VoiceSlot& slot = player->voices[voice];
    std::atomic<float>* cc = player->ControllersOf(voice);
    // A lifted pedal is noticed at the start of a render call, so release regions begin with this
    // block and the sustain ends on a block boundary.
    if (slot.releasePending && cc[kSustainController].load(std::memory_order_relaxed) < 0.5f)
        ReleaseSlot(*player, *inst, voice);
    RenderContext& ctx = player->ctx;
    // The context is shared by all voices, so the per-voice fields are set anew on each call;
    // lateFrames restarts at 0 to tally this call alone.
    ctx.cc = cc;
    ctx.pitchCents = slot.pitchCents;
    ctx.lateFrames = 0;
    bool sounded = false;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kSubBlock, frames - done);
        // `|=` evaluates Render every time; a short-circuiting `||` would skip the remaining
        // regions once one had sounded.
        slot.ForEachSounding([&](RegionVoice& r) { sounded |= r.Render(outputs[0] + done, outputs[1] + done, n, ctx); });
        done += n;
    }
    slot.framesSinceStart += frames;
    if (ctx.lateFrames)
        player->lateFrames.fetch_add(ctx.lateFrames, std::memory_order_relaxed);
    return sounded;
}

void SfzPlayerSetVoicePitch(SfzPlayer* player, uint32_t voice, float cents) {
    if (!player || voice >= player->maxVoices || !std::isfinite(cents))
        return;
    // Keeps a loader waiting while the slot is written. The instrument is not checked, so a pitch
    // set on an empty player applies to the next one loaded.
    Use use(player);
    player->voices[voice].pitchCents = std::clamp(cents, -9600.0f, 9600.0f);
}

void SfzPlayerSetVoiceCC(SfzPlayer* player, uint32_t voice, uint32_t controller, float value) {
    if (!player || controller >= kSfzControllers || !std::isfinite(value))
        return;
    // Non-finite values were turned away above, because clamp would let a NaN through. The stores
    // below are atomic and need no hold on the instrument.
    value = std::clamp(value, 0.0f, 1.0f);
    if (voice == kSfzAllVoices) {
        for (uint32_t v = 0; v < player->maxVoices; ++v)
            player->ControllersOf(v)[controller].store(value, std::memory_order_relaxed);
    } else if (voice < player->maxVoices) {
        player->ControllersOf(voice)[controller].store(value, std::memory_order_relaxed);
    }
}

void SfzPlayerAdvance(SfzPlayer* player, const SfzTransport* transport, uint32_t /*frames*/) {
    if (!player || !transport)
        return;
    Use use(player);
    player->transport = *transport;
}

}  // extern "C"
