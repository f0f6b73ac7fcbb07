#pragma once
#include <array>
#include <cstdint>

#include "infra/CpuUsageLimiter.h"
#include "processorcore/VoiceManagerTypes.h"

namespace Quillon::Processor {
class MtsClient;
}  // namespace Quillon::Processor

namespace Quillon::engine {

// Binds notes to NumVoices voices; the voice index is the index of every
// per-voice clone in the module tree.
//
// Allocation: retrigger of a sounding note on its own voice and note memory
// (allocation mode 1), then round-robin over the usable voices; without a free
// voice, or when the CPU limiter says so, the oldest released voice is stolen
// (else the oldest held one, lower index on ties): it fades out and the note
// waits on it as its pending start. Notes the limiter defers wait in a 16-entry
// queue and are replayed each block while their key is held. Mono plays voice 0
// with last-note priority over a note stack; legato changes its note without a
// restart.
//
// The owner implements the hooks (start, release, kill, end of a voice, and
// whether a voice has fallen silent). Per block: BeginBlock, the note events,
// UpdateVoices, rendering of the active list, KillVoices.
//
// A voice started as limited (rendered from the next block on) whose key has
// been let go by then is ended at once instead of being kept: a kept voice would
// stay active without being rendered or checked, and a note queued on it by
// stealing would never play.
//
// Audio thread only: no allocation, lock or exception; all lists are fixed-size.
template <uint32_t NumVoices, class VoiceInfo, uint32_t CpuLimiterFlag>
class IVoiceManager : public CpuUsageLimiter::Target {
    static_assert(NumVoices >= 2 && NumVoices <= 32);
    static_assert(CpuLimiterFlag == 0 || CpuLimiterFlag == 1);

public:
    using Voice = VoiceInfo;
    using Note = decltype(VoiceInfo::note);
    using VoiceList = VoiceIndexList<NumVoices>;
    static constexpr uint32_t kNumVoices = NumVoices;
    static constexpr uint32_t kPendingQueueSize = 16;
    static constexpr uint32_t kNoteStackSize = 128;
    // Added to the age of a held steal candidate so that any released one wins.
    static constexpr uint64_t kHeldScoreOffset = uint64_t{1} << 51;

    struct StealCandidate {
        uint32_t voice;
        uint64_t score;
    };

    IVoiceManager() { limiter.SetTarget(this); }
    ~IVoiceManager() override = default;
    IVoiceManager(const IVoiceManager&) = delete;
    IVoiceManager& operator=(const IVoiceManager&) = delete;

    // Fades voice v out to free it.
    virtual void StealVoice(uint32_t v) {
        OnKillVoice(v);
        voices[v].stolen = 1;
    }

    // The steal victim: among the usable voices that are active, not already
    // fading and without a pending start, the released one started first, else
    // the held one started first; lower index on equal age. Voice 0 with an
    // all-ones score when nothing qualifies.
    virtual StealCandidate FindStealCandidate() {
        int32_t released = -1;
        int32_t held = -1;
        for (uint32_t v = 0; v < polyphony; ++v) {
            const Voice& r = voices[v];
            if (!r.active || r.stolen || pending[v].set)
                continue;
            int32_t& best = r.released ? released : held;
            if (best < 0 || r.age < voices[static_cast<uint32_t>(best)].age)
                best = static_cast<int32_t>(v);
        }
        if (released >= 0)
            return {static_cast<uint32_t>(released), voices[static_cast<uint32_t>(released)].age};
        if (held >= 0)
            return {static_cast<uint32_t>(held), voices[static_cast<uint32_t>(held)].age + kHeldScoreOffset};
        return {0, ~uint64_t{0}};
    }

    virtual uint32_t GetActiveVoiceCount() const { return activeList.Size(); }
    virtual uint32_t GetActiveAndLimitedVoiceCount() const { return activeList.Size() + limitedList.Size(); }
    // Set pending starts plus deferred notes.
    uint32_t GetPendingNoteCount() override {
        uint32_t n = pendingQueue.Size();
        for (const PendingStart& p : pending)
            n += p.set;
        return n;
    }

    // Hooks of the owner.
    virtual void OnStartVoice(uint32_t v, const Note& n, bool legato) = 0;
    virtual bool IsVoiceSilent(uint32_t v) = 0;
    virtual void OnReleaseVoice(uint32_t v) = 0;
    virtual Processor::MtsClient* GetMtsClient() { return nullptr; }
    virtual void OnKillVoice(uint32_t v) = 0;
    virtual void OnVoiceEnded(uint32_t /*v*/) {}

    // All voices free, round-robin restarted. The block counter, the limited
    // list, the pending queue, the held keys and the note stack are kept.
    virtual void Reset() {
        roundRobin = 0;
        activeList.Clear();
        for (uint32_t v = 0; v < NumVoices; ++v) {
            voices[v] = Voice{};
            voices[v].note = Note{};
            pending[v].set = 0;
        }
    }

    // Forgets the held keys and the note stack without running any hook (the
    // processor's reset, together with Reset).
    void ClearHeldNotes() noexcept {
        heldKeys.fill(0);
        heldKeySum = 0;
        stackCount = 0;
    }

    virtual void NoteOn(const Note& n) {
        if (mono == 0)
            NoteOnPoly(n);
        else
            NoteOnMono(n);
    }

    virtual void NoteOnPoly(const Note& n) {
        uint32_t d = 0;
        if (allocationMode == 1) {
            // Retrigger: a voice still sounding this note (held or released)
            // fades out and takes the note again.
            for (uint32_t v = 0; v < polyphony; ++v) {
                Voice& r = voices[v];
                if (r.active && r.note.note == n.note && !r.stolen) {
                    OnKillVoice(v);
                    r.stolen = 1;
                    r.released = 0;
                    SetPendingStart(v, n);
                    return;
                }
            }
            d = DecideStart(n.requeued != 0);
            // Note memory: a free voice that last played this note takes it
            // again without advancing the round-robin.
            if (d == 0) {
                for (uint32_t v = 0; v < polyphony; ++v) {
                    if (!voices[v].active && voices[v].lastNote == n.note) {
                        --roundRobin;
                        StartByDecision(v, n, 0);
                        return;
                    }
                }
            }
        } else {
            d = DecideStart(false);
        }
        if (d != 3) {
            for (uint32_t k = 0; k < polyphony; ++k) {
                const uint32_t v = (roundRobin + k) % polyphony;
                if (!voices[v].active) {
                    StartByDecision(v, n, d);
                    return;
                }
            }
        }
        StealAndQueueNote(n);
    }

    virtual void NoteOnMono(const Note& n) {
        Voice& r = voices[0];
        if (!r.active) {
            StartVoiceGroup(0, n, false);
        } else if (r.released) {
            if (IsVoiceSilent(0)) {
                // The old note has died away: end it properly before the new one
                // starts on the same voice.
                r.active = 0;
                r.stolen = 0;
                OnVoiceEnded(0);
                StartVoiceOnSlot(0, n, false);
                ++roundRobin;
            } else {
                StealVoice(0);
                SetPendingStart(0, n);
            }
        } else if (legato) {
            StartVoiceGroup(0, n, true);
        } else {
            StealVoice(0);
            SetPendingStart(0, n);
        }
    }

    virtual void StealAndQueueNote(const Note& n) {
        const uint32_t c = FindStealCandidate().voice;
        StealVoice(c);
        SetPendingStart(c, n);
    }

    virtual void NoteOff(const Note& n) {
        if (mono == 0)
            NoteOffPoly(n);
        else
            NoteOffMono(n);
    }

    virtual void NoteOffPoly(const Note& n) {
        for (uint32_t v = 0; v < NumVoices; ++v) {
            Voice& r = voices[v];
            if (r.note.note == n.note && r.active && !r.released && !r.stolen) {
                r.note.velocity = n.velocity;
                ReleaseVoiceSlot(v);
                return;
            }
        }
        // Not sounding yet: the note waiting on a fading voice never starts.
        for (uint32_t v = 0; v < NumVoices; ++v) {
            if (pending[v].set && pending[v].note.note == n.note) {
                pending[v].set = 0;
                return;
            }
        }
    }

    virtual void NoteOffMono(const Note& n) {
        Voice& r = voices[0];
        if (r.note.note != n.note || !r.active || r.released)
            return;
        if (heldKeySum > 0 && stackCount > 0) {
            // Back to the most recent key still held.
            const Note p = noteStack[stackCount - 1];
            r.note = p;
            if (legato) {
                OnStartVoice(0, p, true);
            } else {
                StealVoice(0);
                SetPendingStart(0, p);
            }
        } else {
            r.note.velocity = n.velocity;
            ReleaseVoiceSlot(0);
        }
    }

    virtual void StartVoiceOnSlot(uint32_t v, const Note& n, bool legatoStart) {
        Voice& r = voices[v];
        r.note = n;
        r.active = 1;
        r.age = blockCounter;
        r.released = 0;
        r.stolen = 0;
        r.lastNote = n.note;
        pending[v].set = 0;
        if (!legatoStart)
            activeList.Insert(v);
        OnStartVoice(v, n, legatoStart);
    }

    virtual void StartVoiceGroup(uint32_t v, const Note& n, bool legatoStart) {
        StartVoiceOnSlot(v, n, legatoStart);
        ++roundRobin;
    }

    virtual void ReleaseVoiceSlot(uint32_t v) {
        OnReleaseVoice(v);
        voices[v].released = 1;
    }

    // Once per block after the note events: ends the voices that have fallen
    // silent, starts the notes waiting on them, then replays the deferred notes
    // whose keys are still held.
    virtual void UpdateVoices() {
        const uint32_t queued = pendingQueue.Size();
        const VoiceList snapshot = activeList;
        for (uint32_t v : snapshot) {
            if (IsVoiceSilent(v))
                RetireVoice(v);
        }
        for (uint32_t k = 0; k < queued; ++k) {
            Note n = pendingQueue.Pop();
            if (HeldCount(n.note) > 0) {
                n.requeued = 1;
                NoteOn(n);
            }
        }
    }

    // Fades out count voices chosen as for stealing; 0 or less does nothing.
    virtual void KillVoices(int32_t count) {
        for (int32_t i = 0; i < count; ++i)
            StealVoice(FindStealCandidate().voice);
    }

    // CPU limiter target (the owner counts the dying voices).
    uint32_t GetVoiceCount() override { return activeList.Size(); }
    uint32_t GetTotalVoiceCount() override { return GetActiveAndLimitedVoiceCount(); }

    // Start of a block, before its note events: limited voices whose key is
    // still held join the rendered voices; the others end now.
    void BeginBlock() {
        ++blockCounter;
        const VoiceList snapshot = limitedList;
        for (uint32_t v : snapshot) {
            limitedList.Erase(v);
            if (!voices[v].active)
                continue;  // freed by a reset in the meantime
            if (HeldCount(voices[v].note.note) > 0) {
                activeList.Insert(v);
            } else {
                // Keep it in the limited list while the waiting note, if any, is
                // decided on, so the limiter counts it as the voice it still is.
                limitedList.Insert(v);
                RetireVoice(v);
            }
        }
    }

    // A note-on event: the note stack and held keys, then NoteOn.
    void HandleNoteOnEvent(const Note& n) {
        bool stacked = false;
        for (uint32_t i = 0; i < stackCount && !stacked; ++i)
            stacked = noteStack[i].note == n.note;
        if (!stacked && stackCount < kNoteStackSize)
            noteStack[stackCount++] = n;
        uint8_t& held = heldKeys[n.note & 0x7F];
        if ((mono == 0 || held == 0) && held < 255) {
            ++held;
            ++heldKeySum;
        }
        NoteOn(n);
    }

    // A note-off event (n.velocity is the release velocity): the held keys and
    // the note stack, then NoteOff.
    void HandleNoteOffEvent(const Note& n) {
        uint8_t& held = heldKeys[n.note & 0x7F];
        if (held > 0) {
            --held;
            --heldKeySum;
        }
        for (uint32_t i = 0; i < stackCount; ++i) {
            if (noteStack[i].note == n.note) {
                for (uint32_t j = i + 1; j < stackCount; ++j)
                    noteStack[j - 1] = noteStack[j];
                --stackCount;
                break;
            }
        }
        NoteOff(n);
    }

    // n from 2 to NumVoices (clamped). Lowering it fades out the voices above
    // the new count; they end in UpdateVoices and stay unused while the count is
    // lower.
    void SetPolyphony(uint32_t n) {
        n = n < 2 ? 2 : (n > NumVoices ? NumVoices : n);
        if (n >= polyphony) {
            polyphony = n;
            return;
        }
        if (roundRobin >= n)
            roundRobin = 0;
        polyphony = n;
        for (uint32_t v : activeList) {
            if (v >= n)
                StealVoice(v);
        }
    }

    // The integer part of the "Polyphony" setting: 0 mono, 1 mono legato, 2..8
    // that many voices, 9 twelve, 10 sixteen. Entering mono from poly fades out
    // every sounding voice and forgets the notes waiting on them.
    void ApplyPolyphonySetting(uint32_t setting) {
        if (setting <= 1) {
            if (mono == 0) {
                for (uint32_t v : activeList)
                    StealVoice(v);
                for (PendingStart& p : pending)
                    p.set = 0;
            }
            mono = 1;
            legato = setting;
            return;
        }
        mono = 0;
        SetPolyphony(setting <= 8 ? setting : (setting == 9 ? 12 : 16));
    }

    // 1 when "PolyMode" is 0: retrigger and note memory; 0 otherwise.
    void SetAllocationMode(uint32_t mode) { allocationMode = mode; }

    // Read access for the owner and the tests.
    const Voice& GetVoice(uint32_t v) const { return voices[v]; }
    const VoiceList& GetActiveVoices() const { return activeList; }
    const VoiceList& GetLimitedVoices() const { return limitedList; }
    bool HasPendingStart(uint32_t v) const { return pending[v].set != 0; }
    const Note& GetPendingStart(uint32_t v) const { return pending[v].note; }
    const NoteQueue<kPendingQueueSize>& GetPendingQueue() const { return pendingQueue; }
    uint8_t GetHeldKeyCount(uint8_t note) const { return HeldCount(note); }
    uint32_t GetHeldKeySum() const { return heldKeySum; }
    uint32_t GetNoteStackSize() const { return stackCount; }
    const Note& GetNoteStackEntry(uint32_t i) const { return noteStack[i]; }
    bool IsOnNoteStack(uint8_t note) const {
        for (uint32_t i = 0; i < stackCount; ++i) {
            if (noteStack[i].note == note)
                return true;
        }
        return false;
    }
    uint32_t GetPolyphony() const { return polyphony; }
    uint32_t GetRoundRobin() const { return roundRobin; }
    uint64_t GetBlockCounter() const { return blockCounter; }
    bool IsMono() const { return mono != 0; }
    bool IsLegato() const { return legato != 0; }
    uint32_t GetAllocationMode() const { return allocationMode; }
    CpuUsageLimiter& GetCpuLimiter() { return limiter; }

    // Written by the owner's end-of-block overload check.
    uint8_t limiting = 0;
    uint32_t limitCountdown = 0;

protected:
    // The limiter's decision for a new start: 0 now, 1 as limited, 2 defer,
    // 3 steal instead.
    virtual uint32_t DecideStart(bool requeued) {
        if constexpr (CpuLimiterFlag == 1)
            return limiter.Decide(requeued);
        else
            return 0;
    }

private:
    struct PendingStart {
        Note note{};
        uint8_t set = 0;
    };

    uint8_t HeldCount(uint8_t note) const { return heldKeys[note & 0x7F]; }

    void SetPendingStart(uint32_t v, const Note& n) {
        pending[v].note = n;
        pending[v].set = 1;
    }

    void Defer(const Note& n) { pendingQueue.Push(n); }  // dropped when 16 wait already

    void StartByDecision(uint32_t v, const Note& n, uint32_t d) {
        if (d == 2) {
            Defer(n);
            return;
        }
        StartVoiceGroup(v, n, false);
        if (d == 1) {
            activeList.Erase(v);
            limitedList.Insert(v);
        }
    }

    // Voice v (in the active or the limited list) has ended: free it, then start
    // the note waiting on it, if that note's key is still held.
    void RetireVoice(uint32_t v) {
        Voice& r = voices[v];
        r.active = 0;
        r.stolen = 0;
        OnVoiceEnded(v);
        if (!pending[v].set) {
            Leave(v);
            return;
        }
        const Note p = pending[v].note;
        if (HeldCount(p.note) > 0) {
            switch (DecideStart(true)) {
            case 0:
                limitedList.Erase(v);
                StartVoiceOnSlot(v, p, false);
                return;
            case 1:
                StartVoiceOnSlot(v, p, false);
                activeList.Erase(v);
                limitedList.Insert(v);
                return;
            case 2:
                pending[v].set = 0;
                Leave(v);
                Defer(p);
                return;
            default:
                pending[v].set = 0;
                Leave(v);
                StealAndQueueNote(p);
                return;
            }
        }
        if (mono != 0) {
            if (heldKeySum == 0) {
                // A key tapped while the old note faded: it still sounds, and
                // is released at once.
                limitedList.Erase(v);
                StartVoiceOnSlot(v, p, false);
                ReleaseVoiceSlot(v);
                return;
            }
            if (stackCount > 0) {
                // The waiting key was let go while older keys are held: the most
                // recent of them takes the voice, as after any note-off in mono.
                limitedList.Erase(v);
                StartVoiceOnSlot(v, noteStack[stackCount - 1], false);
                return;
            }
        }
        pending[v].set = 0;
        Leave(v);
    }

    void Leave(uint32_t v) {
        activeList.Erase(v);
        limitedList.Erase(v);
    }

    std::array<Voice, NumVoices> voices{};
    std::array<PendingStart, NumVoices> pending{};
    VoiceList activeList;
    VoiceList limitedList;
    NoteQueue<kPendingQueueSize> pendingQueue;
    std::array<uint8_t, 128> heldKeys{};
    uint32_t heldKeySum = 0;
    std::array<Note, kNoteStackSize> noteStack{};
    uint64_t stackCount = 0;
    uint32_t polyphony = NumVoices;
    uint32_t roundRobin = 0;
    uint64_t blockCounter = 1;
    uint32_t mono = 0;
    uint32_t legato = 0;
    uint32_t allocationMode = 1;
    CpuUsageLimiter limiter;
};

}  // namespace Quillon::engine
