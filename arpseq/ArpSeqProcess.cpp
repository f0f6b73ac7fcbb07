// Block processing of the arpeggiator/sequencer: the incoming notes kept in the
// note lists, the step clock, the six lanes, the trigger decision, note starts
// and gate ends. Every note it starts or ends takes effect at its block.
#include <algorithm>
#include <bitset>
#include <cmath>

#include "arpseq/ArpSeq.h"
#include "dsp/framework/MidiEventQueue.h"

namespace Quillon::engine {

namespace {

constexpr uint8_t kStatusNoteOff = 0x80;
constexpr uint8_t kStatusNoteOn = 0x90;
// 0x80 to 0x9F covers note off and note on for the sixteen channels, since the low four bits of
// the status carry the channel.
constexpr uint8_t kLastNoteStatus = 0x9F;
constexpr uint8_t kMaxNote = 127;

}  // namespace

// A locked column plays its bare knob value; the others play the randomised value that
// UpdateEffectiveSteps prepared. A lane's value records sit 32 apart, values first and deviations
// from 16 on. The position is wrapped to Steps because an arpeggio can be longer than the pattern.
template <uint32_t Steps>
float ArpSeq<Steps>::LaneValue(uint32_t lane) noexcept {
    const uint32_t p = lanes[lane].position % Steps;
    if (LaneLocked(lane))
        return Plain(kOwnLaneValues + 32 * lane + p);
    return effective[lane][p];
}

// Steps lane L cycles through: the arpeggio's length for the note lane in
// arpeggiator mode, else the lane's own length (or the first lane's).
template <uint32_t Steps>
uint32_t ArpSeq<Steps>::LaneSteps(uint32_t lane) noexcept {
    if (lane == 0 && mode == 1) {
        const uint32_t n = pool.count;
        // Both orders run up and back down. With four notes, order 5 takes 8 steps and order 4
        // takes 6, leaving out the second playing of the two ends. A single note in order 4 would
        // come to 0 steps, hence the special case.
        if (arpOrder == 5)
            return 2 * n;
        if (arpOrder == 4)
            return n == 1 ? 1 : 2 * n - 2;
        return n;
    }
    return LaneLength(lane);
}

// Keeps two lists: keys holds what is physically down, held holds what plays, including latched
// notes. Both entries of one press carry the same tag, and ReleaseLatchedNotes uses that tag to
// tell a latched note from one still down.
template <uint32_t Steps>
void ArpSeq<Steps>::NoteOn(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note, uint8_t velocity) noexcept {
    if (keys.Empty()) {
        if (held.Empty()) {
            pressCounter = 0;
            finished = 0;
        }
        // A new chord replaces the latched one.
        if (holdLatched && mode != 0) {
            // The old chord is not removed here. Process calls ReleaseLatchedNotes after the
            // block's input, when the new keys are in both lists and their tags match. With C
            // latched under tag 1 and E pressed under tag 2, C goes and E stays.
            releaseLatched = 1;
            finished = 0;
        }
    }
    if (mode == 0) {
        // In the block that switches the module off, Process sounds the whole held list after the
        // input. Sounding this note here as well would start it twice. A flush skips that later
        // loop, so the note then has to go out at once.
        if (!switchedOffWithNotes || flush)
            AppendNoteOn(out, channel, note, velocity);
        else if (held.Empty())
            ResetPositions();
    } else if (held.Empty()) {
        ResetPositions();
    } else if (mode == 2 && playMode != 1) {
        // A further note in this mode sends the lanes back to their start at the next pulse, while
        // the clock itself runs on.
        realignHappened = 1;
    }

    ++pressCounter;
    const auto tag = int32_t(pressCounter);
    // Find returns the list's count when nothing matches, so equality with held.count means the
    // note is new.
    const uint32_t existing = held.Find(note, channel);
    bool heldOverwrote = false;
    uint8_t overwrittenNote = 0;
    uint8_t overwrittenChannel = 0;
    if (Norm(kOwnAllowDuplicatedNotes) > 0.5f || existing == held.count) {
        if (held.Full()) {
            heldOverwrote = true;
            overwrittenNote = held.Oldest().note;
            overwrittenChannel = held.Oldest().channel;
            // A full list gives up its oldest note, which needs its note off now because its entry
            // is about to go.
            backlog.NoteOff(out, overwrittenChannel, overwrittenNote);
        }
        held.Push(note, velocity, channel, tag, 0.0f);
    } else {
        // A repeated note keeps its place in the list but takes the new velocity and tag. Without
        // the new tag, its key and its held entry would no longer match in ReleaseLatchedNotes.
        held.entries[existing].velocity = velocity;
        held.entries[existing].tag = tag;
    }
    if (keys.Full()) {
        const auto& oldest = keys.Oldest();
        // The same note may just have been ended for the held list above; a second note off for it
        // is avoided.
        if (!heldOverwrote || oldest.note != overwrittenNote || oldest.channel != overwrittenChannel)
            backlog.NoteOff(out, oldest.channel, oldest.note);
    }
    keys.Push(note, velocity, channel, tag, 0.0f);
    RebuildPool();
}

// Takes the key out first, then the held entry from the same press, found by its tag. While a mode
// is on no note off goes out here: the notes started by the steps end through their gates in
// Process.
template <uint32_t Steps>
void ArpSeq<Steps>::NoteOff(Processor::MidiEventQueue* out, uint8_t channel, uint8_t note) noexcept {
    const uint32_t k = keys.Find(note, channel);
    const bool found = k < keys.count;
    // The tag has to be read before the removal, after which index k no longer stands for this
    // key.
    const int32_t tag = found ? keys.entries[k].tag : 0;
    if (found)
        keys.RemoveAt(k);
    // Latched: the note stays held (and, while off, keeps sounding).
    if (found && holdLatched)
        return;
    held.RemoveAt(held.Find(note, channel, tag));
    RebuildPool();
    if (mode == 0)
        backlog.NoteOff(out, channel, note);
}

// Drops the held notes whose own press is no longer down. With a mode on, that is enough, as the
// gates end what sounds. While off, the voices got these notes directly and need their note offs
// here.
template <uint32_t Steps>
void ArpSeq<Steps>::ReleaseLatchedNotes(Processor::MidiEventQueue* out) noexcept {
    std::bitset<128> handled;
    uint32_t i = 0;
    while (i < held.count) {
        // Copied rather than referenced, because the entry is still needed after it has been
        // removed. The index stays put after a removal so that the entry moving into its place is
        // looked at too.
        const auto e = held.entries[i];
        if (keys.Find(e.note, e.channel, e.tag) < keys.count) {
            ++i;
            continue;
        }
        held.RemoveAt(i);
        if (mode != 0)
            continue;
        // Off: the released notes end in the voices too.
        if (!noteHelper) {
            backlog.NoteOff(out, e.channel, e.note);
            continue;
        }
        // The sounding count is asked per note number, so a second entry of the same note would
        // send the whole set of note offs again. The range check also protects the bitset index.
        if (e.note > kMaxNote || handled[e.note])
            continue;
        handled[e.note] = true;
        const uint32_t sounding = noteHelper->IsNoteSounding(e.note);
        const bool stillDown = keys.Find(e.note, e.channel) < keys.count;
        // One sounding instance is left for a key that is still down. Three sounding with the key
        // down gives 2 note offs, one sounding gives none; with the key up, all of them end.
        const uint32_t offs = stillDown ? (sounding < 2 ? 0 : sounding - 1) : sounding;
        for (uint32_t n = 0; n < offs; ++n)
            backlog.NoteOff(out, e.channel, e.note);
    }
    RebuildPool();
    releaseLatched = 0;
}

// Runs the clock over the block and returns how many pulses started in it. The phase and cycle
// count of the last frame are kept: Process compares gates with the phase, and a divider change
// realigns its lane from the count.
template <uint32_t Steps>
uint32_t ArpSeq<Steps>::RunClock(const dsp::ProcessContext& context) noexcept {
    dsp::ProcessContext sub = context;
    // The clock gets at most the first input, its rate modulation, and no output buffers, as the
    // remaining inputs are not meant for it.
    sub.numInputs = std::min(context.numInputs, 1u);
    sub.outputs = nullptr;
    sub.numOutputs = 0;
    ArpSeqPhaseHelper& clock = Clock();
    if (!clock.RunBlock(sub) || context.numFrames == 0)
        return 0;  // a block without frames counts no pulse and keeps phase and count
    const uint32_t last = context.numFrames - 1;
    const float* trigger = clock.GetTriggerBuffer();
    uint32_t pulses = 0;
    for (uint32_t f = 0; f < context.numFrames; ++f)
        pulses += trigger[f] > 0.0f ? 1 : 0;
    runningPulseCount = clock.GetCycleCountBuffer()[last];
    lastPhase = clock.GetPhaseBuffer()[last];
    return pulses;
}

// Moves the six lanes on by the block's pulses, each through its own divider, and records whether
// the trigger lane reached a new step. A pending realign overrides the movement and puts the lanes
// at their start.
template <uint32_t Steps>
void ArpSeq<Steps>::AdvanceLanes(uint32_t pulses) noexcept {
    const auto playback = uint32_t(Plain(kOwnPlaybackMode));
    const bool realign = realignHappened != 0;
    bool stepDrawn = false;
    uint32_t sharedStep = 0;
    for (uint32_t l = 0; l < kNumLanes; ++l) {
        Lane& lane = lanes[l];
        const uint32_t t = lane.pulseRemainder + pulses;
        const uint32_t divider = std::max(uint32_t(Plain(kOwnClockDivider + l)), 1u);
        // Pulses that do not fill a step carry over. With divider 4, remainder 3 and 2 pulses, t
        // is 5: one step forward and a remainder of 1.
        const uint32_t steps = t / divider;
        lane.pulseRemainder = realign ? 0 : t % divider;
        const bool boundary = realign || t >= divider;
        const uint32_t n = std::max(LaneSteps(l), 1u);
        // Positions wrap as 32-bit counts: a lane reset to "one before step 0"
        // (all ones) lands on step 0 with the first pulse.
        uint32_t q = realign ? 0 : lane.position + steps;
        switch (playback) {
        case 1:  // backward
            // Adding n first keeps the unsigned subtraction from going below zero: from step 0 of
            // 8, one step back is (8 + 0 - 1) % 8 = 7.
            q = realign ? n - 1 : (n + lane.position - steps) % n;
            break;
        case 2:  // pendulum: the ends repeat
            if (realign) {
                lane.forward = 1;
                q = 0;
            } else if (lane.forward) {
                // With four steps and divider 1 the lane plays 0 1 2 3 3 2 1 0 0 1. While
                // firstStep is set an overshoot does not turn the direction but wraps in the
                // modulo below.
                if (q > n - 1 && !lane.firstStep) {
                    lane.forward = 0;
                    q = lane.position;
                }
            } else if (lane.position == 0) {
                lane.forward = 1;
                q = 0;
            } else {
                q = lane.position > steps ? lane.position - steps : 0;
            }
            lane.firstStep = 0;
            break;
        case 3:  // random, drawn on a boundary
            // Without polyrhythm the lanes play one column: the first lane at a
            // boundary draws the step and the others take that step, wrapped to
            // their own length. A draw scaled by each lane's own length would
            // send the other lanes over their sixteen steps while the note lane
            // of an arpeggio picks among a few notes.
            if (boundary) {
                if (polyRhythm || !stepDrawn) {
                    sharedStep = uint32_t(Draw01() * float(n));
                    stepDrawn = true;
                }
                q = sharedStep;
            }
            break;
        default: break;
        }
        // The wrap also brings a position back into range when the lane has become shorter, for
        // example after a note was released from an arpeggio.
        lane.position = q % n;
        // StartNote is reached only when this is set, so a slow trigger lane does not start its
        // step again on the pulses in between. With the divider knob at zero each call counts as a
        // boundary.
        if (l == 3)
            triggerBoundary = boundary || triggerDividerAtZero ? 1 : 0;
        // In arpeggiator mode the first lane's position counts through the note order, not the
        // pattern's steps, so it is not published as a step.
        if (!(l == 0 && mode == 1))
            WriteOutput(kOwnCurrentStep + l, float(lane.position));
    }
    // Saved for the start gate that Process writes later in the block, since the request itself is
    // cleared here.
    realignReport = realignHappened;
    realignHappened = 0;
}

// Starts a note and records it for its gate end. In this list the tag slot holds the source note
// and the value slot the gate left, in pulses.
template <uint32_t Steps>
void ArpSeq<Steps>::StartSounding(Processor::MidiEventQueue* out, uint8_t note, uint8_t velocity, uint8_t channel,
                                  uint8_t source, float gate) noexcept {
    if (sounding.Full())
        backlog.NoteOff(out, sounding.Oldest().channel, sounding.Oldest().note);
    sounding.Push(note, velocity, channel, source, gate);
    AppendNoteOn(out, channel, note, velocity);
}

// Plays one step: picks the source note, applies the lanes' pitch, velocity and gate, deals with
// notes already sounding as the play mode asks, then starts one note or the held chord. Needs at
// least one held note, which Pulses checks.
template <uint32_t Steps>
void ArpSeq<Steps>::StartNote(Processor::MidiEventQueue* out) noexcept {
    // The source note the step plays.
    typename NoteList::Entry source;
    if (mode == 2 || pool.count == 1) {
        source = held.Newest();
    } else if (arpOrder == 6) {
        const float u = Draw01();
        // Rounding gives the two end notes half the share of the inner ones. With four notes, u
        // below 1/6 picks the first, up to 1/2 the second, up to 5/6 the third, and the rest the
        // fourth.
        source = pool.entries[std::min(uint32_t(std::lround(float(pool.count - 1) * u)), pool.count - 1)];
    } else {
        BuildNoteOrder();
        const uint32_t k = lanes[0].position < order.size() ? order[lanes[0].position] : 0;
        source = pool.entries[std::min(k, pool.count - 1)];
    }
    const float offset = mode == 2 ? std::trunc(LaneValue(0)) : 0.0f;
    // Truncation leaves whole octaves: a lane value of 0.5 adds 12 semitones, 0.4 adds none.
    const float octave = 12.0f * std::trunc(2.0f * LaneValue(1));
    const float pitch = float(source.note) + offset + octave;
    // A pitch outside the MIDI range skips the step before the sounding list is touched, so
    // earlier notes keep their gates.
    if (pitch < 0.0f || pitch > float(kMaxNote))
        return;
    const auto note = uint8_t(pitch);

    const float gate = LaneValue(4);
    const float velocityStep = LaneValue(2);
    // The amount blends from the step's velocity at 0 to the played one at 1. A source of 100 and
    // a step of 60 at amount 0.5 give 80.
    const auto velocity =
        uint8_t(std::trunc((float(source.velocity) - velocityStep) * Norm(kOwnVelocityAmount) + velocityStep));
    (void)LaneValue(5);  // the slide lane changes nothing in the notes

    // The note already sounding: tied, or ended before it starts again.
    uint32_t match = sounding.count;
    for (uint32_t i = 0; i < sounding.count && match == sounding.count; ++i)
        if (sounding.entries[i].note == note)
            match = i;
    if (match < sounding.count) {
        if (playMode == 1) {
            // A tie reloads the gate and sends neither note off nor note on, so the voice carries
            // on without a new attack.
            sounding.entries[match].value = gate;  // tied
            return;
        }
        backlog.NoteOff(out, sounding.entries[match].channel, sounding.entries[match].note);
        sounding.RemoveAt(match);
    }
    // One note or chord at a time: what still sounds ends first. The matching note was removed
    // above and so does not get a second note off.
    if (playMode == 0) {
        for (uint32_t i = 0; i < sounding.count; ++i)
            backlog.NoteOff(out, sounding.entries[i].channel, sounding.entries[i].note);
        sounding.Clear();
    }

    // The chord switch follows the position of the velocity lane. Chord notes keep their played
    // pitches, without the pitch offset or octave of the step.
    const uint32_t chordStep = lanes[2].position % Steps;
    if (Norm(kOwnChord + chordStep) > 0.5f) {
        // The held notes themselves, on the source's channel.
        if (pool.count == 1) {
            StartSounding(out, held.Newest().note, velocity, source.channel, source.note, gate);
        } else {
            for (uint32_t i = 0; i < held.count; ++i)
                StartSounding(out, held.entries[i].note, velocity, source.channel, source.note, gate);
        }
        return;
    }
    StartSounding(out, note, velocity, source.channel, source.note, gate);
}

// Handles a block in which the clock pulsed: gates and cycles are counted, lanes advanced, values
// regenerated, then the trigger is decided. That order lets the step play the new positions and
// values.
template <uint32_t Steps>
void ArpSeq<Steps>::Pulses(const dsp::ProcessContext& context, Processor::MidiEventQueue* out,
                           uint32_t pulses) noexcept {
    // Counted down before StartNote runs, so a note started in this call keeps its full gate. A
    // gate of 1.5 lasts through its first pulse, drops to 0.5 at the next and ends when the phase
    // gets there.
    for (uint32_t i = 0; i < sounding.count; ++i)
        sounding.entries[i].value -= 1.0f;

    stepCounter += int32_t(pulses);
    const auto cycle = int32_t(Plain(kOwnSeqLength + (polyRhythm ? referenceLane : 0)));
    // Idle leaves the counter at -1, so the first pulse is number 0. With a length of 16 the cycle
    // completes at the 17th pulse, after sixteen have played.
    if (stepCounter >= cycle) {
        stepCounter -= cycle;
        ++cycleCounter;
    }
    // Once finished, the sequence stays silent until NoteOn starts a new chord and clears the
    // flag. Notes still sounding run out their gates.
    finished = cycleCounter >= repeatLimit ? 1 : 0;
    if (finished || mode == 0 || held.Empty())
        return;

    // A realign already asked for by a new note takes the place of the periodic one, and the
    // period counter then waits. With period 32, counter 30 and 4 pulses the lanes realign and the
    // counter goes on from 2.
    if (realignPeriod != 0 && !realignHappened) {
        const uint32_t t = realignCounter + pulses;
        if (t >= realignPeriod)
            realignHappened = 1;
        realignCounter = t % realignPeriod;
        WriteOutput(kOwnRealignFeedback, float(t % realignPeriod) / float(realignPeriod));
    }
    AdvanceLanes(pulses);

    if (regenerationPeriod != 0) {
        const uint32_t t = regenerationCounter + pulses;
        regenerationCounter = t % regenerationPeriod;
        if (t >= regenerationPeriod) {
            for (uint32_t l = 0; l < kNumLanes; ++l)
                GenerateLane(l, context);
            // Brings the fresh pitches into the effective values, which LaneValue reads for the
            // step about to play.
            UpdateEffectiveSteps(context);
        }
    }

    // The trigger lane decides; one draw every time.
    const uint32_t p = lanes[3].position % Steps;
    const float u = Draw01();
    const float probability = LaneValue(3);
    const bool stepOn = LaneLocked(3) ? savedOnOff[p] != 0 : Norm(kOwnOnOff + p) >= 0.5f;
    // Probability 0 is tested on its own because a draw of exactly 0 would pass the comparison.
    const bool triggered = stepOn && probability != 0.0f && u <= probability;
    WriteOutput(kOwnCurrentStepIsOn, triggered ? 1.0f : 0.0f);
    if (triggerBoundary && triggered && !held.Empty())
        StartNote(out);

    if (startPending && lanes[0].position == 0) {
        startPending = 0;
        startHappened = 1;
    }
}

// Shows the lanes at their start, the last step when playing backward, and rewinds the cycle
// counters so that the next chord begins a full cycle.
template <uint32_t Steps>
void ArpSeq<Steps>::Idle(const dsp::ProcessContext& context) noexcept {
    const bool backward = uint32_t(Plain(kOwnPlaybackMode)) == 1;
    for (uint32_t l = 0; l < kNumLanes; ++l)
        WriteOutput(kOwnCurrentStep + l, backward ? float(LaneLength(l) - 1) : 0.0f);
    WriteOutput(kOwnRealignFeedback, 0.0f);
    WriteOutput(kOwnGateClockOut, 0.0f);
    WriteOutput(kOwnGateStartOut, 0.0f);
    WriteOutput(kOwnCurrentStepIsOn, 0.0f);
    // The clock follows the transport even while nothing plays.
    if (context.isPlaying != lastPlaying) {
        // The pulses of this run are dropped: it is there to let the clock see that the transport
        // started or stopped.
        RunClock(context);
        lastPlaying = context.isPlaying;
    }
    stepCounter = -1;
    cycleCounter = 0;
}

// Runs one block in a fixed order: pending note offs, incoming notes, requests to end or release
// notes, the clock and its steps, gate ends, outputs. UpdateParameters and NoteOn leave their
// requests as flags, which are cleared once handled here.
template <uint32_t Steps>
bool ArpSeq<Steps>::Process(const dsp::ProcessContext& context) {
    Processor::MidiEventQueue* out = context.midiOut;
    backlog.Flush(out);

    // Switched on, or flushed: the notes that passed through end.
    if (justSwitchedOn || flush) {
        for (uint32_t i = 0; i < held.count; ++i)
            backlog.NoteOff(out, held.entries[i].channel, held.entries[i].note);
        if (flush) {
            held.Clear();
            keys.Clear();
            pool.Clear();
        }
        justSwitchedOn = 0;
    }

    if (const Processor::MidiEventQueue* in = context.midiIn) {
        const uint32_t count = std::min(in->count, Processor::MidiEventQueue::kCapacity);
        for (uint32_t i = 0; i < count; ++i) {
            const auto& e = in->events[i];
            const uint8_t status = e.data[0];
            // Other messages (key pressure, controllers, bends) go on to the
            // voices as they came; a note byte past 127 goes nowhere (it would
            // index the 128-note sets).
            if (status < kStatusNoteOff || status > kLastNoteStatus) {
                if (out)
                    out->Push(Processor::MidiEventQueue::kKindMidi, e.sampleOffset, e.data);
                continue;
            }
            if (e.data[1] > kMaxNote)
                continue;
            const auto channel = uint8_t(status & 0x0F);
            // A note on with velocity 0 is a note off in MIDI.
            if ((status & 0xF0) == kStatusNoteOn && e.data[2] > 0)
                NoteOn(out, channel, e.data[1], e.data[2]);
            else
                NoteOff(out, channel, e.data[1]);
        }
    }

    if (restart || flush) {
        for (uint32_t i = 0; i < sounding.count; ++i)
            backlog.NoteOff(out, sounding.entries[i].channel, sounding.entries[i].note);
        sounding.Clear();
        restart = 0;
    }
    if (releaseLatched)
        ReleaseLatchedNotes(out);
    // Off with notes held: they sound on directly.
    if (switchedOffWithNotes && !flush)
        for (uint32_t i = 0; i < held.count; ++i)
            AppendNoteOn(out, held.entries[i].channel, held.entries[i].note, held.entries[i].velocity);
    switchedOffWithNotes = 0;
    // Cleared this late because NoteOn and the steps above all test it.
    flush = 0;

    // The clock also runs while a started note sounds, even with no key held or the mode off,
    // since its gate can end only against a moving phase.
    const bool clockRuns = !sounding.Empty() || (mode != 0 && !held.Empty() && !finished);
    if (!clockRuns) {
        Idle(context);
        return true;
    }
    const uint32_t pulses = RunClock(context);
    // Cleared first because a block without pulses does not reach AdvanceLanes and would repeat an
    // old report.
    realignReport = 0;
    if (pulses > 0)
        Pulses(context, out, pulses);

    // Gate ends, then the clock outputs.
    uint32_t i = 0;
    while (i < sounding.count) {
        // The gate left is compared with the phase at the block's end, so a note started in this
        // block with a gate of 0.25 ends at once if the phase is already past 0.25.
        if (sounding.entries[i].value <= lastPhase) {
            backlog.NoteOff(out, sounding.entries[i].channel, sounding.entries[i].note);
            sounding.RemoveAt(i);
        } else {
            ++i;
        }
    }
    // High for the first half of each pulse.
    WriteOutput(kOwnGateClockOut, lastPhase <= 0.5f ? 1.0f : 0.0f);
    WriteOutput(kOwnGateStartOut, realignReport || startHappened ? 1.0f : 0.0f);
    startHappened = 0;
    return true;
}

// The member templates are defined in this source file, so other files can link to them only
// through these instantiations. A new member called from elsewhere needs its own line.
template uint32_t ArpSeq<16>::LaneSteps(uint32_t) noexcept;
template float ArpSeq<16>::LaneValue(uint32_t) noexcept;
template void ArpSeq<16>::NoteOn(Processor::MidiEventQueue*, uint8_t, uint8_t, uint8_t) noexcept;
template void ArpSeq<16>::NoteOff(Processor::MidiEventQueue*, uint8_t, uint8_t) noexcept;
template void ArpSeq<16>::ReleaseLatchedNotes(Processor::MidiEventQueue*) noexcept;
template uint32_t ArpSeq<16>::RunClock(const dsp::ProcessContext&) noexcept;
template void ArpSeq<16>::AdvanceLanes(uint32_t) noexcept;
template void ArpSeq<16>::StartSounding(Processor::MidiEventQueue*, uint8_t, uint8_t, uint8_t, uint8_t,
                                        float) noexcept;
template void ArpSeq<16>::StartNote(Processor::MidiEventQueue*) noexcept;
template void ArpSeq<16>::Pulses(const dsp::ProcessContext&, Processor::MidiEventQueue*, uint32_t) noexcept;
template void ArpSeq<16>::Idle(const dsp::ProcessContext&) noexcept;
template bool ArpSeq<16>::Process(const dsp::ProcessContext&);

}  // namespace Quillon::engine
