/*
 * Turns a Standard MIDI File into a MidiSong without letting a bad file take the host down.
 * ReadMidiFile loads the bytes, has StructureCheck walk them, then forks; the child runs Parse and
 * sends the outcome through a pipe as the bytes Serialise builds. The parent collects them under a
 * deadline, reaps the child and rebuilds song or error with Deserialise. The fork must come before
 * the host starts other threads, and the two serialising functions must keep the same field order.
 */
#include "tools/tzhost/MidiFile.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <smf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/hostcommon/InputFile.h"

namespace Quillon::tzhost {

namespace {

constexpr size_t kMaxMidiFileBytes = size_t(64) << 20;
constexpr double kMicrosecondsPerMinute = 60e6;
constexpr auto kReaderTimeout = std::chrono::seconds(10);

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// libsmf reports its errors through the GLib log; while a file is parsed this
// keeps the first critical message (the reason) and swallows the rest, so the
// user sees one line of ours instead of GLib's.
class GlibMessageCapture {
public:
    // The default log handler is process-wide, so the one it replaces is kept and put back by the
    // destructor. The handler holds a pointer to this object, which is why copying is ruled out.
    GlibMessageCapture() { previous_ = g_log_set_default_handler(&GlibMessageCapture::Handle, this); }
    ~GlibMessageCapture() { g_log_set_default_handler(previous_, nullptr); }
    GlibMessageCapture(const GlibMessageCapture&) = delete;
    GlibMessageCapture& operator=(const GlibMessageCapture&) = delete;

    const std::string& Reason() const { return reason_; }

private:
    static void Handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
        auto& capture = *static_cast<GlibMessageCapture*>(self);
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) && capture.reason_.empty() && message)
            capture.reason_ = message;
    }

    GLogFunc previous_ = nullptr;
    std::string reason_;
};

// "SMF error: file is too short, it cannot be a MIDI file." -> "file is too
// short, it cannot be a MIDI file"
std::string Tidy(std::string reason) {
    for (const char* prefix : {"SMF error: ", "SMF warning: "})
        if (reason.rfind(prefix, 0) == 0)
            reason.erase(0, std::char_traits<char>::length(prefix));
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n'))
        reason.pop_back();
    // A load can fail without any critical message having been logged; the error line still needs
    // a reason then.
    return reason.empty() ? "unreadable" : reason;
}

// Accepts only complete channel messages: status 0x80 to 0xEF and data bytes below 0x80. The
// length limit also keeps Parse's copy inside the three bytes of TimedMessage::msg.
bool IsChannelMessage(const smf_event_t& e) {
    if (e.midi_buffer_length < 2 || e.midi_buffer_length > 3)
        return false;
    const int status = e.midi_buffer[0];
    if (status < 0x80 || status >= 0xF0)
        return false;
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
    // messages two.
    const int expected = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    if (e.midi_buffer_length != expected)
        return false;
    for (int i = 1; i < expected; ++i)
        if (e.midi_buffer[i] & 0x80)
            return false;
    return true;
}

// Walks the chunk and event structure of a Standard MIDI File so that only
// files whose every length stays inside its chunk reach libsmf, which reads
// past the end of its buffer on a meta or system exclusive length that runs
// over (and then parses whatever lies there). False with a reason otherwise.
class StructureCheck {
public:
    // Keeps a reference, so the bytes must outlive the check.
    explicit StructureCheck(const std::string& bytes) : b_(bytes) {}

    bool Run(std::string& reason) {
        if (b_.size() < 14 || b_.compare(0, 4, "MThd") != 0)
            return Fail(reason, "it does not start with a MIDI header");
        if (Be32(4) != 6)
            return Fail(reason, "its header has the wrong length");
        if (Be16(12) == 0)
            return Fail(reason, "its header gives a division of 0 (no unit of time)");
        const uint32_t promised = Be16(10);
        // The header chunk takes 14 bytes: 4 of name, 4 of length and the 6 of content checked
        // above.
        size_t at = 14;
        int track = 0;
        while (at < b_.size()) {
            if (b_.size() - at < 8)
                return Fail(reason, "it ends inside a chunk header");
            const uint64_t length = Be32(at + 4);
            const bool isTrack = b_.compare(at, 4, "MTrk") == 0;
            at += 8;
            // Compared with the bytes left, not added to `at` first, so a huge length cannot push
            // the position past the end. Chunks that are not tracks must fit as well, but are then
            // stepped over unread.
            if (length > b_.size() - at)
                return Fail(reason, (isTrack ? "track " + std::to_string(track + 1) : std::string("a chunk")) +
                                        " runs past the end of the file");
            if (isTrack && !Track(at, at + size_t(length), ++track, reason))
                return false;
            at += size_t(length);
        }
        // More tracks than announced are accepted, fewer are not: a header promising 3 with one
        // track behind it is refused with "announces 3 tracks but 1 follows".
        if (track < int(promised))
            return Fail(reason, "its header announces " + std::to_string(promised) + " track" +
                                    (promised == 1 ? "" : "s") + " but " +
                                    (track == 0 ? std::string("none follows")
                                                : std::to_string(track) + (track == 1 ? " follows" : " follow")));
        return true;
    }

private:
    static bool Fail(std::string& reason, const std::string& why) {
        reason = why;
        return false;
    }
    uint32_t Be16(size_t at) const { return uint32_t(uint8_t(b_[at])) << 8 | uint32_t(uint8_t(b_[at + 1])); }
    uint32_t Be32(size_t at) const {
        return uint32_t(uint8_t(b_[at])) << 24 | uint32_t(uint8_t(b_[at + 1])) << 16 |
               uint32_t(uint8_t(b_[at + 2])) << 8 | uint32_t(uint8_t(b_[at + 3]));
    }
    // A variable-length quantity of at most 4 bytes ending before `end`.
    bool Vlq(size_t& at, size_t end, uint32_t& value) const {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= end)
                return false;
            const auto byte = uint8_t(b_[at++]);
            // Each byte adds seven bits, and a clear top bit marks the last one: 0x81 0x48 gives 1
            // * 128 + 72 = 200.
            value = (value << 7) | (byte & 0x7F);
            if (!(byte & 0x80))
                return true;
        }
        // The fourth byte still asked for another one, so the quantity is too long.
        return false;
    }

    bool Track(size_t at, size_t end, int track, std::string& reason) const {
        const std::string where = "track " + std::to_string(track) + ": ";
        uint8_t running = 0;  // running status of channel messages
        uint32_t value = 0;
        bool ended = false;  // the last event was the end-of-track meta event
        while (at < end) {
            // Cleared for each event, so an end-of-track event counts only when nothing follows
            // it. An empty track never sets it and fails the check after the loop.
            ended = false;
            // After the time at least one more byte must be left, since the status is read from it
            // right away.
            if (!Vlq(at, end, value) || at >= end)
                return Fail(reason, where + "an event time runs past the end of the track");
            uint8_t status = uint8_t(b_[at]);
            // A status byte is consumed here, while a data byte stays in place to be counted as
            // part of the message. In 90 3C 64 00 40 64 the second event starts at 40 and takes
            // over status 0x90.
            if (status & 0x80)
                ++at;
            else if (running)
                status = running;
            else
                return Fail(reason, where + "a data byte where an event should start");
            if (status == 0xFF || status == 0xF0 || status == 0xF7) {
                if (status == 0xFF) {
                    if (at >= end)
                        return Fail(reason, where + "a meta event runs past the end of the track");
                    const auto type = uint8_t(b_[at++]);
                    if (type & 0x80)
                        return Fail(reason, where + "a meta event of an unknown kind");
                    ended = type == kEndOfTrack;
                }
                // `at` never exceeds `end`, so the subtraction cannot wrap, and a length equal to
                // the bytes left is still accepted.
                if (!Vlq(at, end, value) || value > end - at)
                    return Fail(reason, where + "an event's length runs past the end of the track");
                at += value;
                // Meta and system exclusive events end running status, so the next event has to
                // bring its own status byte.
                running = 0;
                continue;
            }
            if (status >= 0xF0)
                return Fail(reason, where + "a system message inside a track");
            running = status;
            const size_t data = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (end - at < data)
                return Fail(reason, where + "a message runs past the end of the track");
            // A set top bit means that a new status byte begins before this message has all its
            // data.
            for (size_t i = 0; i < data; ++i)
                if (uint8_t(b_[at + i]) & 0x80)
                    return Fail(reason, where + "a message is missing data bytes");
            at += data;
        }
        if (!ended)
            return Fail(reason, where + "it does not close with an end-of-track event");
        return true;
    }

    static constexpr uint8_t kEndOfTrack = 0x2F;

    const std::string& b_;
};

// The file read with libsmf, in this process.
bool Parse(const std::string& path, const std::string& bytes, MidiSong& song, std::string& error) {
    std::unique_ptr<smf_t, SmfDeleter> smf;
    std::string reason;
    {
        // The capture lives only for the load. Its reason has to be copied out before the block
        // ends, because the text goes with it.
        GlibMessageCapture capture;
        // The cast to int holds because ReadMidiFile caps the file at 64 MiB.
        smf.reset(smf_load_from_memory(bytes.data(), int(bytes.size())));
        reason = capture.Reason();
    }
    if (!smf) {
        error = "'" + path + "' is not a MIDI file that can be read: " + Tidy(reason);
        return false;
    }
    if (smf->format != 0 && smf->format != 1) {
        error = "'" + path + "' is a type " + std::to_string(smf->format) +
                " MIDI file (independent sequences); only types 0 and 1 can be played";
        return false;
    }
    // The pulses are divided by ppqn below, so a file without a positive count cannot be placed in
    // beats.
    if (smf->ppqn <= 0) {
        error = "'" + path + "' counts time in SMPTE frames; only files in pulses per quarter note can be played";
        return false;
    }

    song = MidiSong{};
    for (int i = 0;; ++i) {
        const smf_tempo_t* t = smf_get_tempo_by_number(smf.get(), i);
        if (!t)
            break;
        // A tempo of zero would divide by zero in the BPM formula; such an entry leaves the
        // previous tempo in force.
        if (t->microseconds_per_quarter_note <= 0)
            continue;
        TempoPoint p;
        p.seconds = t->time_seconds;
        // At 480 pulses per quarter note, pulse 960 lies 2 beats in; an entry of 500000
        // microseconds per quarter note gives 120 BPM.
        p.beats = double(t->time_pulses) / smf->ppqn;
        p.bpm = kMicrosecondsPerMinute / t->microseconds_per_quarter_note;
        if (!song.tempo.empty() && song.tempo.back().seconds == p.seconds)
            song.tempo.back() = p;  // a time signature entry at the same point repeats the tempo
        else
            song.tempo.push_back(p);
    }

    smf_rewind(smf.get());
    GlibMessageCapture capture;  // stray warnings of the walk stay quiet
    while (const smf_event_t* e = smf_get_next_event(smf.get())) {
        // Taken before the filter, so skipped events count too: an end-of-track event after the
        // last note makes the song longer than its last message.
        song.lengthSeconds = std::max(song.lengthSeconds, e->time_seconds);
        if (!IsChannelMessage(*e))
            continue;  // meta (tempo is in the map), system exclusive, system common
        TimedMessage m;
        m.seconds = e->time_seconds;
        for (int i = 0; i < e->midi_buffer_length; ++i)
            m.msg[i] = e->midi_buffer[i];
        m.track = e->track_number;
        song.messages.push_back(m);
    }
    return true;
}

// Song and error as bytes through the pipe from the reading child.
template <class T>
void Put(std::string& out, const T& v) {
    // Raw bytes, padding included, will do because both ends of the pipe are the same program
    // after a fork. T must be trivially copyable: a string or vector member in TempoPoint or
    // TimedMessage would send pointers that mean nothing in the parent.
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool Take(const std::string& in, size_t& at, T& v) {
    // `at` moves only after a successful check, so it never passes the end and the subtraction
    // cannot wrap.
    if (in.size() - at < sizeof v)
        return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

// The first byte says which form follows: a refusal is a length and its text; a song is its length
// in seconds, then the tempo points and the messages, each list behind its count.
std::string Serialise(bool ok, const MidiSong& song, const std::string& error) {
    std::string out;
    Put(out, uint8_t(ok));
    if (!ok) {
        Put(out, uint32_t(error.size()));
        out += error;
        return out;
    }
    Put(out, song.lengthSeconds);
    Put(out, uint32_t(song.tempo.size()));
    for (const TempoPoint& t : song.tempo)
        Put(out, t);
    Put(out, uint32_t(song.messages.size()));
    for (const TimedMessage& m : song.messages)
        Put(out, m);
    return out;
}

// Has three outcomes: true is a whole song; false with `complete` set is the child's own refusal,
// now in `error`; false without it means the reply broke off or does not add up, as when the child
// died while writing.
bool Deserialise(const std::string& in, MidiSong& song, std::string& error, bool& complete) {
    size_t at = 0;
    uint8_t ok = 0;
    uint32_t count = 0;
    complete = false;
    if (!Take(in, at, ok))
        return false;
    if (!ok) {
        if (!Take(in, at, count) || in.size() - at != count)
            return false;
        error = in.substr(at);
        complete = true;
        return false;
    }
    song = MidiSong{};
    // The count is checked against the bytes left before the resize, so a broken reply cannot ask
    // for a huge allocation. Dividing avoids the overflow that multiplying could bring, and the
    // Take calls in the loop cannot run short.
    if (!Take(in, at, song.lengthSeconds) || !Take(in, at, count) || (in.size() - at) / sizeof(TempoPoint) < count)
        return false;
    song.tempo.resize(count);
    for (TempoPoint& t : song.tempo)
        Take(in, at, t);
    if (!Take(in, at, count) || (in.size() - at) / sizeof(TimedMessage) < count)
        return false;
    song.messages.resize(count);
    for (TimedMessage& m : song.messages)
        Take(in, at, m);
    // Bytes left over make the reply as invalid as missing ones.
    complete = at == in.size();
    return complete;
}

}  // namespace

// The structure is checked first (StructureCheck). libsmf may still stop the
// process (a failed assertion) on a file it cannot take, so it reads the file
// in a child process: a child that dies or hangs is a file
// that cannot be read, never a crash of the host. The child is forked while
// the host has no other thread (before the library is loaded).
bool ReadMidiFile(const std::string& path, MidiSong& song, std::string& error) {
    std::string bytes;
    if (!ReadRegularFile(path, kMaxMidiFileBytes, bytes, error))
        return false;
    const std::string unreadable = "'" + path + "' is not a MIDI file that can be read: ";
    if (std::string reason; !StructureCheck(bytes).Run(reason)) {
        error = unreadable + reason;
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Empties the stdio buffers before they are duplicated, so pending text cannot be written by
    // both processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDERR_FILENO);  // the reader's own complaints
        MidiSong parsed;
        std::string reason;
        const bool ok = Parse(path, bytes, parsed, reason);
        const std::string out = Serialise(ok, parsed, reason);
        // A pipe may take only part of the data per write, so the loop goes on from what was
        // accepted. The child leaves through _exit, which skips the exit handlers and static
        // destructors it shares with the host.
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0 && errno != EINTR)
                ::_exit(1);
            done += n > 0 ? size_t(n) : 0;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    char buffer[1 << 16];
    // One deadline covers the whole reply; a timeout per read would start afresh with every piece
    // that arrives.
    const auto deadline = std::chrono::steady_clock::now() + kReaderTimeout;
    bool timedOut = false;
    // The parent's write end is closed by now, so read returns 0 once the child has gone. With it
    // still open, the end of the reply would never show and each file would run into the deadline.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        // Clamped at 0 because a negative timeout makes poll wait without limit.
        const int ready = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    // Has to come before waitpid, which would otherwise block for as long as the child hangs.
    if (timedOut)
        ::kill(child, SIGKILL);
    // Waiting reaps the child so that no zombie stays behind. Its exit status is not consulted;
    // whether the reply is complete decides.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool complete = false;
    if (Deserialise(reply, song, error, complete)) {
        // A note-on with velocity 0 is a release, so it does not count as a note. In this refusal
        // `song` has already been filled although the result is false.
        const bool playsNotes = std::any_of(song.messages.begin(), song.messages.end(), [](const TimedMessage& m) {
            return (m.msg[0] & 0xF0) == 0x90 && m.msg[2] != 0;
        });
        if (playsNotes)
            return true;
        error = "'" + path + "' holds no notes (no note-on event in any track)";
        return false;
    }
    if (complete)
        return false;  // the reader's own refusal
    error = unreadable + (timedOut ? "reading it did not finish" : "its events are malformed");
    return false;
}

}  // namespace Quillon::tzhost
