#include "tools/tzhost/MidiFile.h"

#include <glib.h>
#include <smf.h>

#include <memory>

#include "tools/tzhost/InputFile.h"

namespace Quillon::tzhost {

namespace {

constexpr size_t kMaxMidiFileBytes = size_t(64) << 20;
constexpr double kMicrosecondsPerMinute = 60e6;

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

// libsmf reports its errors through the GLib log; while a file is parsed this
// keeps the first critical message (the reason) and swallows the rest, so the
// user sees one line of ours instead of GLib's.
class GlibMessageCapture {
public:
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
    return reason.empty() ? "unreadable" : reason;
}

bool IsChannelMessage(const smf_event_t& e) {
    if (e.midi_buffer_length < 2 || e.midi_buffer_length > 3)
        return false;
    const int status = e.midi_buffer[0];
    if (status < 0x80 || status >= 0xF0)
        return false;
    const int expected = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    if (e.midi_buffer_length != expected)
        return false;
    for (int i = 1; i < expected; ++i)
        if (e.midi_buffer[i] & 0x80)
            return false;
    return true;
}

}  // namespace

bool ReadMidiFile(const std::string& path, MidiSong& song, std::string& error) {
    std::string bytes;
    if (!ReadRegularFile(path, kMaxMidiFileBytes, bytes, error))
        return false;
    std::unique_ptr<smf_t, SmfDeleter> smf;
    std::string reason;
    {
        GlibMessageCapture capture;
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
    if (smf->ppqn <= 0) {
        error = "'" + path + "' counts time in SMPTE frames; only files in pulses per quarter note can be played";
        return false;
    }

    song = MidiSong{};
    for (int i = 0;; ++i) {
        const smf_tempo_t* t = smf_get_tempo_by_number(smf.get(), i);
        if (!t)
            break;
        if (t->microseconds_per_quarter_note <= 0)
            continue;
        TempoPoint p;
        p.seconds = t->time_seconds;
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

}  // namespace Quillon::tzhost
