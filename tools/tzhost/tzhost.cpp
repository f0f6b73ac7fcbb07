// tzhost: the command-line host of the sound-engine library. It drives the
// library the way a plug-in shell with sample-accurate events does (Engine):
// sample rate, parameters as a preset load, byte values and their loads, then
// per host buffer one Process call from each event frame to the next (the
// events of that frame first), the feedback hand-out and ClearEvents after
// each call, and idle work. The stereo output goes to a WAV file (or standard
// output) and is measured for the end summary.
//
// Everything that can be refused is refused before the first block: inputs
// are read and checked first, then the library is loaded and the rate, the
// parameter names and the render length are checked, then the output is
// opened and the files are loaded. A failure is one line on standard error
// and leaves no output file behind (WavWriter).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dsp/framework/Seed.h"
#include "tools/tzhost/BuiltInPresets.h"
#include "tools/tzhost/ChannelRouter.h"
#include "tools/tzhost/CommandLine.h"
#include "tools/tzhost/Engine.h"
#include "tools/tzhost/FeedbackDump.h"
#include "tools/tzhost/HostError.h"
#include "tools/tzhost/MidiFile.h"
#include "tools/tzhost/NoteList.h"
#include "tools/hostcommon/PresetFile.h"
#include "tools/tzhost/RenderSummary.h"
#include "tools/tzhost/WavWriter.h"

#ifndef TZ_HOST_VERSION
#define TZ_HOST_VERSION "unknown"
#endif
#ifndef TZ_DEFAULT_PROCESSOR_LIBRARY
#define TZ_DEFAULT_PROCESSOR_LIBRARY "libtesselzandraProcessor.so"
#endif

namespace {

using namespace Quillon::tzhost;
using Quillon::Processor::IProcessor_V9;
using Quillon::Processor::ProcessData;

constexpr const char* kLibraryFileName = "libtesselzandraProcessor.so";
constexpr double kDefaultSeconds = 4.0;      // render length without notes
constexpr double kReleaseTail = 2.0;         // seconds rendered after the last note or event
constexpr double kProgressFromSeconds = 10;  // longer renders show progress
constexpr uint32_t kMaxEventsPerCall = 256;  // the library's MIDI input queue per Process call
constexpr uint16_t kChannels = 2;
constexpr uint32_t kAuxChannels = 4;  // visualiser outputs the library may fill
constexpr int kExitInterrupted = 130;

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) { gInterrupted.store(true); }

// SIGINT and SIGTERM raise the interrupt flag, which the render loop and a
// wait for a FIFO's reader check. The handler does not restart a blocking
// call, so a write to a stalled pipe also ends with the signal.
void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void AnnounceWaitForReader(const std::string& path) {
    std::fprintf(stderr, "tzhost: waiting for a reader of '%s' (Ctrl-C ends the wait)\n", path.c_str());
}

// The library path: the flag, else the library built with this host, else a
// library next to the executable.
std::string ResolveLibrary(const Options& o) {
    if (!o.library.empty())
        return o.library;
    std::error_code ec;
    if (std::filesystem::exists(TZ_DEFAULT_PROCESSOR_LIBRARY, ec))
        return TZ_DEFAULT_PROCESSOR_LIBRARY;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / kLibraryFileName;
        if (std::filesystem::exists(beside, ec))
            return beside.string();
    }
    return TZ_DEFAULT_PROCESSOR_LIBRARY;
}

std::string Number(double v) {
    char text[48];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string Seconds(double s) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// What is to be played, read and checked before the library is loaded.
struct Performance {
    NoteList noteList;
    MidiSong song;
    std::vector<Setting> settings;
    std::string notesSource;  // for messages: "the demo phrase" or the note list's name
};

Performance ReadInputs(const Options& o) {
    Performance perf;
    std::string error;
    if (o.demo) {
        perf.noteList.notes = DemoPhrase();
        perf.notesSource = "the demo phrase";
        if (!ParsePresetText(kDemoPresetText, kDemoPresetName, kPresetFolder, perf.settings, error))
            throw HostError("the built-in demo preset: " + error);
    } else if (!o.notesFile.empty()) {
        if (!ReadNoteList(o.notesFile, perf.noteList, error))
            throw HostError("--notes: " + error);
        perf.notesSource = o.notesFile;
    } else if (!o.midiFile.empty()) {
        if (!ReadMidiFile(o.midiFile, perf.song, error))
            throw HostError("--midi: " + error);
    }
    if (!o.presetFile.empty()) {
        if (!ReadPresetFile(o.presetFile, perf.settings, error))
            throw HostError("--preset: " + error);
    } else if (!o.demo && !o.noPreset) {
        // A sounding start: the engine's own defaults are silent.
        if (!ParsePresetText(kInitPresetText, kInitPresetName, kPresetFolder, perf.settings, error))
            throw HostError("the built-in init preset: " + error);
    }
    if (o.dumpFeedback) {
        // The engine sends editor feedback only while the editor is shown; a
        // later setting of "GUI Visible" still wins.
        Setting gui;
        gui.name = "GUI Visible";
        gui.value = 1.0f;
        gui.where = "--dump-feedback";
        perf.settings.push_back(gui);
    }
    perf.settings.insert(perf.settings.end(), o.settings.begin(), o.settings.end());
    return perf;
}

const char* FormatWords(SampleFormat f) {
    switch (f) {
    case SampleFormat::Pcm16: return "16-bit";
    case SampleFormat::Pcm24: return "24-bit";
    case SampleFormat::Float32: break;
    }
    return "32-bit float";
}

// The render length and what asks for it, refused past --max-seconds or past
// what the output format can hold.
uint64_t RenderFrames(const Options& o, const Performance& perf) {
    double end = kDefaultSeconds;
    std::string asker = "the default length";
    const auto& notes = perf.noteList.notes;
    const auto& changes = perf.noteList.settings;
    const auto where = [&](uint32_t line) {
        return line ? perf.notesSource + ":" + std::to_string(line) : perf.notesSource;
    };
    if (o.seconds) {
        end = *o.seconds;
        asker = "--seconds";
    } else if (!notes.empty() || !changes.empty()) {
        end = -1.0;
        for (const Note& n : notes)
            if (n.start + n.length > end) {
                end = n.start + n.length;
                asker = where(n.line) + ": the note of key " + std::to_string(n.key) + " ending at " + Seconds(end);
            }
        for (const TimedSetting& t : changes)
            if (t.seconds > end) {
                end = t.seconds;
                asker = where(t.line) + ": the change of " + t.setting.name + " at " + Seconds(end);
            }
        end += kReleaseTail;
    } else if (!o.midiFile.empty()) {
        end = perf.song.lengthSeconds + kReleaseTail;
        const auto& m = perf.song.messages;
        if (!m.empty() && m.back().seconds >= perf.song.lengthSeconds)
            asker = o.midiFile + ", track " + std::to_string(m.back().track) + ": the " + Describe(m.back()) + " at " +
                    Seconds(m.back().seconds);
        else
            asker = o.midiFile + ": its last event at " + Seconds(perf.song.lengthSeconds);
    }
    if (end > o.maxSeconds)
        throw HostError(asker + " makes the render " + Seconds(end) + " long, past --max-seconds " +
                        Seconds(o.maxSeconds));
    const uint64_t maxFrames = WavWriter::MaxFrames(o.format, kChannels);
    if (end * o.rate > double(maxFrames))
        throw HostError(asker + " makes the render " + Seconds(end) + " long; a " + FormatWords(o.format) +
                        " stereo WAV file holds at most " + Seconds(double(maxFrames) / o.rate) + " at " +
                        std::to_string(long(o.rate)) + " Hz");
    return uint64_t(std::llround(end * o.rate));
}

// Messages due before the end, with their frames, in time order. The note
// list's parameter changes name their parameters by the ids in `changeIds`.
std::vector<TimedMessage> Schedule(const Options& o, const Performance& perf, const std::vector<uint32_t>& changeIds,
                                   uint64_t totalFrames) {
    std::vector<TimedMessage> messages;
    const double endSeconds = double(totalFrames) / o.rate;
    if (!perf.noteList.notes.empty() || !perf.noteList.settings.empty()) {
        // Notes starting before the end; a note-off past it is never sent,
        // so its time only needs to stay representable.
        std::vector<Note> notes;
        for (Note n : perf.noteList.notes) {
            if (n.start >= endSeconds)
                continue;
            n.length = std::min(n.length, endSeconds - n.start + 1.0);
            notes.push_back(n);
        }
        messages = ToMessages(notes, perf.noteList.settings, changeIds, o.rate);
    } else {
        for (TimedMessage m : perf.song.messages) {
            if (m.seconds >= endSeconds)
                break;
            m.frame = uint64_t(std::llround(m.seconds * o.rate));
            messages.push_back(m);
        }
    }
    std::erase_if(messages, [&](const TimedMessage& m) { return m.frame >= totalFrames; });
    return messages;
}

// One --dump-events line: the host buffer, the frame the event was applied
// at, the frame it was due at, and what went to the library.
void PrintEvent(std::FILE* to, Engine& engine, uint64_t block, uint64_t applied, const TimedMessage& m,
                const std::optional<ChannelRouter::ParameterChange>& change) {
    std::fprintf(to, "{\"block\":%llu,\"frame\":%llu,\"due\":%llu,", static_cast<unsigned long long>(block),
                 static_cast<unsigned long long>(applied), static_cast<unsigned long long>(m.frame));
    if (change) {
        std::fprintf(to, "\"kind\":\"parameter\",\"id\":%u,\"name\":", change->id);
        PrintJsonString(to, engine.NameOf(change->id));
        std::fputs(",\"value\":", to);
        PrintJsonNumber(to, change->value);
    } else {
        std::fprintf(to, "\"kind\":\"event\"");
    }
    if (m.parameter == TimedMessage::kNoParameter)
        std::fprintf(to, ",\"data\":[%u,%u,%u]", m.msg[0], m.msg[1], m.msg[2]);
    else
        std::fprintf(to, ",\"line\":%u", m.line);
    std::fputs("}\n", to);
}

int Run(const Options& o) {
    // Standard output carries the audio with --out -; text goes to standard error then.
    std::FILE* const text = o.out == "-" ? stderr : stdout;
    if (o.version) {
        Engine engine(ResolveLibrary(o), o.verbose);
        std::fprintf(text, "tzhost %s\nlibrary: %s (%s)\n", TZ_HOST_VERSION, engine.Description().c_str(),
                     ResolveLibrary(o).c_str());
        return 0;
    }
    if (o.out == "-" && isatty(STDOUT_FILENO) && !o.list)
        throw HostError("refusing to write audio to a terminal (--out -); redirect standard output", kExitUsage);
    if (o.rate != std::floor(o.rate))
        throw HostError("--rate " + Number(o.rate) + ": a WAV file holds whole hertz", kExitUsage);
    const Performance perf = ReadInputs(o);

    // The seed base is read when the library builds its first generator.
    if (o.seed)
        setenv(Quillon::dsp::kSeedBaseVariable, std::to_string(*o.seed).c_str(), 1);
    Engine engine(ResolveLibrary(o), o.verbose);
    if (o.verbose)
        std::fprintf(stderr, "tzhost: %s (%s)\n", engine.Description().c_str(), ResolveLibrary(o).c_str());
    if (o.list) {
        engine.List(text, o.json);
        return 0;
    }
    if (!(o.rate >= engine.MinRate() && o.rate <= engine.MaxRate()))
        throw HostError("--rate " + std::to_string(long(o.rate)) + ": the engine runs at " +
                            std::to_string(long(engine.MinRate())) + " to " + std::to_string(long(engine.MaxRate())) +
                            " Hz",
                        kExitUsage);
    std::vector<uint32_t> printIds;
    for (const std::string& name : o.prints) {
        const auto id = engine.Find(name);
        if (!id)
            throw HostError("--print: unknown parameter '" + name + "' (see --list)", kExitUsage);
        printIds.push_back(*id);
    }
    std::vector<uint32_t> changeIds;
    for (const TimedSetting& t : perf.noteList.settings)
        changeIds.push_back(engine.Resolve(t.setting));
    const uint64_t totalFrames = RenderFrames(o, perf);
    const std::vector<TimedMessage> messages = Schedule(o, perf, changeIds, totalFrames);

    WavWriter wav;
    if (!wav.Open(o.out, uint32_t(o.rate), kChannels, o.format, totalFrames, &gInterrupted,
                  o.quiet ? nullptr : AnnounceWaitForReader)) {
        if (gInterrupted.load())
            throw HostError(wav.Error() + "; nothing written", kExitInterrupted);
        throw HostError(wav.Error());
    }

    IProcessor_V9& p = engine.Get();
    const float rate = float(o.rate);
    p.SetSampleRate(rate);
    FeedbackDump feedback(engine, text);
    engine.Apply(perf.settings, o.quiet, [&](const auto* blobs, int32_t count) {
        if (o.dumpFeedback)
            feedback.PrintBlobs(blobs, count, 0);
    });
    const auto mpe = engine.Find("MPE_Enabled");
    const ChannelRouter router(engine, mpe && engine.Value(*mpe) >= 0.5f);

    const size_t frames = o.frames;
    std::vector<float> left(frames), right(frames), auxStorage(frames * kAuxChannels), interleaved(frames * 2);
    float* outputs[2] = {};
    float* aux[kAuxChannels] = {};
    ProcessData data{};
    data.outputs = outputs;
    data.numOutputs = 2;
    data.auxOutputs = aux;
    data.numAuxOutputs = kAuxChannels;
    // Offline unless the editor's feedback is dumped or the render is paced:
    // both want the library's online behaviour.
    data.processMode = (o.dumpFeedback || o.realtime) ? 0 : ProcessData::kProcessModeOffline;
    data.isPlaying = o.transportPlaying;

    OutputMeter meter(uint32_t(o.rate), kChannels);
    const bool showProgress = !o.quiet && double(totalFrames) / o.rate >= kProgressFromSeconds;
    const bool tty = isatty(STDERR_FILENO) != 0;
    bool warnedCrowded = false;
    int lastPercent = -1;
    size_t next = 0;
    uint64_t block = 0;
    uint64_t calls = 0;
    const double cpuStart = CpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (uint64_t frame = 0; frame < totalFrames; frame += frames, ++block) {
        if (gInterrupted.load())
            throw HostError("interrupted; nothing written", kExitInterrupted);
        const uint32_t n = uint32_t(std::min<uint64_t>(frames, totalFrames - frame));
        if (o.realtime)
            std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(double(frame) / o.rate));
        // The library takes events at the start of a call: the host buffer is
        // split at every frame that has events, so each is applied at its own
        // frame.
        for (uint32_t done = 0; done < n;) {
            const uint64_t at = frame + done;
            uint32_t events = 0;
            for (; next < messages.size() && messages[next].frame <= at; ++next) {
                const TimedMessage& m = messages[next];
                std::optional<ChannelRouter::ParameterChange> change;
                if (m.parameter != TimedMessage::kNoParameter)
                    change = ChannelRouter::ParameterChange{m.parameter, m.value};
                else
                    change = router.Route(m.msg);
                if (change)
                    p.SetParameter(change->id, change->value);
                else
                    p.AddMidiEvent(m.msg), ++events;
                if (o.dumpEvents)
                    PrintEvent(text, engine, block, at, m, change);
            }
            if (events > kMaxEventsPerCall && !warnedCrowded && !o.quiet) {
                std::fprintf(stderr,
                             "tzhost: %u MIDI events fall on one frame at %.3f s; the library takes at most %u at "
                             "once\n",
                             events, double(at) / o.rate, kMaxEventsPerCall);
                warnedCrowded = true;
            }
            uint32_t length = n - done;
            if (next < messages.size() && messages[next].frame < frame + n)
                length = uint32_t(messages[next].frame - at);
            outputs[0] = left.data() + done;
            outputs[1] = right.data() + done;
            for (uint32_t c = 0; c < kAuxChannels; ++c)
                aux[c] = auxStorage.data() + size_t(c) * frames + done;
            const double seconds = double(at) / o.rate;
            data.numFrames = length;
            data.tempo = float(TempoAt(perf.song.tempo, seconds));
            // A stopped transport holds its song position.
            data.songPosition = o.transportPlaying ? float(BeatsAt(perf.song.tempo, seconds)) : 0.0f;
            p.Process(&data);
            feedback.TakeBlock(data, block, o.dumpFeedback);
            p.ClearEvents();
            ++calls;
            done += length;
        }
        p.DoIdleWork();

        for (uint32_t i = 0; i < n; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
        meter.Add(interleaved.data(), n, o.format != SampleFormat::Float32);
        if (!wav.Write(interleaved.data(), n)) {
            if (gInterrupted.load())
                throw HostError("interrupted; nothing written", kExitInterrupted);
            throw HostError(wav.Error() + "; nothing written");
        }
        if (showProgress) {
            const int percent = int(100 * (frame + n) / totalFrames);
            if (percent / 10 != lastPercent / 10) {
                std::fprintf(stderr, tty ? "\rtzhost: rendering %3d%%" : "tzhost: rendering %3d%%\n", percent);
                lastPercent = percent;
            }
        }
    }
    if (showProgress && tty)
        std::fputc('\n', stderr);

    RenderSummary summary;
    summary.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    summary.cpuSeconds = CpuSeconds() - cpuStart;
    if (!wav.Commit())
        throw HostError(wav.Error() + "; nothing written");
    for (const uint32_t id : printIds) {
        std::fprintf(text, "{\"kind\":\"parameter\",\"id\":%u,\"name\":", id);
        PrintJsonString(text, engine.NameOf(id));
        std::fputs(",\"value\":", text);
        PrintJsonNumber(text, engine.Value(id));
        std::fputs("}\n", text);
    }

    summary.file = o.out;
    summary.rate = uint32_t(o.rate);
    summary.channels = kChannels;
    summary.format = FormatName(o.format);
    summary.hostFrames = o.frames;
    summary.frames = totalFrames;
    summary.events = messages.size();
    summary.processCalls = calls;
    summary.seed = o.seed;
    summary.libraryMessages = o.verbose ? 0 : engine.LibraryMessages();
    summary.library = engine.Description();
    meter.Finish(summary);
    if (!o.quiet)
        PrintSummaryText(summary, stderr);
    if (o.json)
        PrintSummaryJson(summary, text);
    std::fflush(text);
    // Warnings come even with --quiet: a silent or clipped file is rarely
    // what was meant.
    if (summary.Silent())
        std::fprintf(stderr, "tzhost: warning: the render is silent%s\n",
                     o.noPreset ? " (--no-preset starts from the engine's silent defaults)" : "");
    if (summary.Clipped())
        std::fprintf(stderr, "tzhost: warning: %llu samples clipped (peak %+.2f dBFS); lower MasterVolume\n",
                     static_cast<unsigned long long>(summary.clippedSamples), summary.peakDbfs);
    if (summary.nonFiniteSamples) {
        std::fprintf(stderr, "tzhost: the output held %llu non-finite samples (written as 0)\n",
                     static_cast<unsigned long long>(summary.nonFiniteSamples));
        return kExitNonFinite;
    }
    if (o.strict && (summary.Silent() || summary.Clipped()))
        return kExitNonFinite;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WavWriter::CaptureFileMode();
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a write error, reported
    CatchInterrupts();
    try {
        return Run(ParseCommandLine(argc, argv));
    } catch (const HostError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tzhost: %s\n", e.what());
        return e.Code();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tzhost: %s\n", e.what());
        return kExitFailure;
    }
}
