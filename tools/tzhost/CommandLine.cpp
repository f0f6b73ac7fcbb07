/*
 * Turns the argument list into one Options value, or ends with a usage error. CLI11 writes most
 * options straight into the result, while texts that need more checking go to local variables
 * first. After the parse, those texts are split, range-checked and turned into Setting entries,
 * numbers before byte values. Failures found here are thrown as HostError with the usage exit
 * code; only the help request prints and exits on the spot. Parameter names are not looked up
 * here, since that needs a loaded engine.
 */
#include "tools/tzhost/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "tools/tzhost/HostError.h"

namespace Quillon::tzhost {

namespace {

constexpr unsigned kMaxHostFrames = 8192;

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// help text must not contain that pair.
constexpr const char* kFooter = R"(Notes: --demo plays a built-in phrase with the demo preset; without
arguments tzhost renders the demo to out.wav. The render lasts until the last
note, parameter change or MIDI event plus 2 s (4 s without notes) unless
--seconds says otherwise.

Preset files hold lines "name = value" (a normalised value 0..1; name or id)
and "name = "path"" for byte values such as file paths (relative paths are
taken from the preset's folder); "#" starts a comment. Without --preset (and
without --demo) the plain patch presets/init.tzp is loaded, built into
tzhost; --no-preset starts from the engine's own defaults, which are silent.
The demo or init preset comes first, then --preset, then --set and --blob,
all applied as one preset load.

Note lists hold lines "start length key velocity [channel]" (seconds,
seconds, 0-127, 1-127, 1-16) and "time set NAME VALUE" (a normalised value
0..1, as --set) to move a parameter while notes play.

MIDI files (type 0 and 1) play with their tempo map, all tracks merged. Pitch
bend, channel pressure, the mod wheel and the sustain pedal set the engine's
parameters (per channel with MPE on); the other channel messages go to the
engine as MIDI events. Every event is applied at its own frame: the host
buffer is split there.

With --seed N every random generator of the render starts from N, so the
same command writes the same file; without it every render differs.

Exit codes: 0 done, 1 failed (input, library, file load or output),
2 bad command line, 3 the output held non-finite samples (written as 0) or,
with --strict, the render was silent or clipped, 130 interrupted.
)";

// "NAME=VALUE" -> the two parts.
std::pair<std::string, std::string> SplitAssignment(const std::string& flag, const std::string& text) {
    // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c", and a path may
    // hold further '=' signs. A missing name is refused here, but an empty value passes: "--blob
    // NAME=" relies on that to clear a parameter.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw HostError(flag + ": expected NAME=VALUE, got '" + text + "'", kExitUsage);
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// "2,3,0,1" -> the bytes 2, 3, 0, 1.
std::string ParseByteList(const std::string& flag, const std::string& text) {
    std::string bytes;
    size_t start = 0;
    // An empty text skips the loop and gives no bytes. The condition uses <= so that a trailing
    // comma is noticed: for "2,3," start reaches 4, the size, and one more round finds an empty
    // item and refuses it.
    while (!text.empty() && start <= text.size()) {
        // Without a further comma, find returns npos; the minimum turns that into the end of the
        // text, so the last item is cut like the others.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        char* end = nullptr;
        // Base 0 lets strtol read prefixes: "0x10" is 16, and "010" is octal, so 8.
        const long v = std::strtol(item.c_str(), &end, 0);
        // strtol stops at the first character it cannot use, so *end is non-zero for an item such
        // as "3x". The empty item needs its own test, because there end points at the terminator
        // just as after a good number.
        if (item.empty() || *end != 0 || v < 0 || v > 255)
            throw HostError(flag + ": not a byte value 0..255: '" + item + "'", kExitUsage);
        bytes.push_back(char(v));
        start = comma + 1;
    }
    return bytes;
}

}  // namespace

Options ParseCommandLine(int argc, char** argv) {
    Options o;
    std::vector<std::string> sets, blobs, blobBytes;
    // Kept optional so that an explicit length of 0 stays distinct from no --seconds at all, which
    // leaves the length to the notes.
    std::optional<double> seconds;

    CLI::App app("Renders the sound engine to a stereo WAV file and prints a summary.", "tzhost");
    app.footer(kFooter);
    app.get_formatter()->column_width(28);
    app.add_option("--lib", o.library, "processor library (default: the one built with tzhost)")->type_name("PATH");
    app.add_option("--out", o.out, "output WAV file, '-' for standard output (default: out.wav)")->type_name("FILE");
    app.add_option("--rate", o.rate, "sample rate in Hz, 44100 to 384000 (default: 48000)")->type_name("HZ");
    app.add_option("--frames", o.frames, "host buffer size in frames, 1 to 8192 (default: 512)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxHostFrames));
    app.add_option("--seconds", seconds, "length to render (default: from the notes)")->type_name("S");
    app.add_option("--max-seconds", o.maxSeconds, "refuse renders longer than this (default: 3600)")->type_name("S");
    auto* demo = app.add_flag("--demo", o.demo, "play the built-in demo phrase with the demo preset");
    auto* notes = app.add_option("--notes", o.notesFile,
                                 "note list: lines \"start length key velocity [channel]\" and \"time set NAME VALUE\"")
                      ->type_name("FILE");
    auto* midi = app.add_option("--midi", o.midiFile, "Standard MIDI File (type 0 or 1) to play")->type_name("FILE");
    // Notes, MIDI file and demo are three sources for the same performance, so the two exclusions
    // together allow at most one of them.
    demo->excludes(notes, midi);
    notes->excludes(midi);
    auto* preset =
        app.add_option("--preset", o.presetFile, "preset file of \"name = value\" lines (default: presets/init.tzp)")
            ->type_name("FILE");
    std::string transport = "playing";
    app.add_option("--transport", transport,
                   "host transport: 'playing' (song position follows the render) or 'stopped' (default: playing)")
        ->check(CLI::IsMember({"playing", "stopped"}))
        ->type_name("STATE");
    auto* noPreset = app.add_flag("--no-preset", o.noPreset, "start from the engine's own (silent) defaults");
    // The demo brings its own preset, so --no-preset contradicts it as much as it does --preset.
    noPreset->excludes(preset, demo);
    // A vector option in CLI11 would otherwise go on taking the arguments after its first value.
    // With extra arguments off, each --set takes exactly one, and in "--set A=1 B=2" the "B=2" is
    // reported as unexpected.
    app.add_option("--set", sets, "set a parameter (name or id) to a normalised value 0..1; repeatable")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    app.add_option("--blob", blobs, "set a byte-valued parameter (a file path) to TEXT; empty clears it")
        ->type_name("NAME=TEXT")
        ->allow_extra_args(false);
    app.add_option("--blob-bytes", blobBytes, "the same with byte values, e.g. LayerPartsRouting=2,3,0,1")
        ->type_name("NAME=B,B,..")
        ->allow_extra_args(false);
    bool pcm16 = false, pcm24 = false;
    auto* pcm16Flag = app.add_flag("--pcm16", pcm16, "16-bit PCM output (default: 32-bit float)");
    app.add_flag("--pcm24", pcm24, "24-bit PCM output")->excludes(pcm16Flag);
    // Optional because 0 is a valid seed and must differ from no seed, where every render differs.
    std::optional<uint64_t> seed;
    app.add_option("--seed", seed, "start every random generator from N: the same command writes the same file")
        ->type_name("N");
    app.add_option("--print", o.prints, "after the render, print the parameter's value as a JSON line; repeatable")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_flag("--dump-feedback", o.dumpFeedback,
                 "print MIDI output, value packets and blobs as JSON lines (shows the editor, renders online)");
    app.add_flag("--dump-events", o.dumpEvents,
                 "print the MIDI events and parameter changes handed to the library as JSON lines");
    app.add_flag("--realtime", o.realtime,
                 "render online at real-time pace (process mode 0, each buffer no earlier than its time), so the "
                 "engine's worker threads run as they do live");
    app.add_flag("--json", o.json, "print the summary as one JSON object on standard output");
    app.add_flag("--list", o.list,
                 "print every parameter (id, name, default, kind), then exit; with --json as one JSON object");
    app.add_flag("--strict", o.strict, "a silent or clipped render fails with exit code 3");
    app.add_flag("--version", o.version, "print the versions of tzhost and of the library, then exit");
    app.add_flag("--quiet", o.quiet, "no progress and no summary text");
    app.add_flag("--verbose", o.verbose, "show the library's own messages and the library in use");

    // CallForHelp and ExtrasError both derive from ParseError, so their handlers have to stand
    // before the general one; otherwise --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::ExtrasError& e) {
        // The leftover arguments are read back from the app to name the first one, and a leading
        // '-' decides whether it is called an option or an argument.
        const auto extras = app.remaining();
        const std::string first = extras.empty() ? std::string() : extras.front();
        throw HostError(
            (first.rfind("-", 0) == 0 ? "unknown option '" + first + "'" : "unexpected argument '" + first + "'") +
                "; see --help",
            kExitUsage);
    } catch (const CLI::ParseError& e) {
        throw HostError(std::string(e.what()) + "; see --help", kExitUsage);
    }

    // argc counts the program name, so this holds only when no argument was given. A single option
    // such as --quiet already turns this default off.
    if (argc <= 1)
        o.demo = true;
    o.seconds = seconds;
    // Written as a negated comparison so that NaN is refused too: each ordered comparison with NaN
    // is false, and "< 0.0" would let it through. The limit below uses the same form, but does not
    // accept 0.
    if (o.seconds && !(*o.seconds >= 0.0))
        throw HostError("--seconds: expected a length of 0 s or more", kExitUsage);
    if (!(o.maxSeconds > 0.0))
        throw HostError("--max-seconds: expected a length above 0 s", kExitUsage);
    // The exclusion between the two flags means they are not both set here, so the order of the
    // tests does not matter.
    o.format = pcm16 ? SampleFormat::Pcm16 : (pcm24 ? SampleFormat::Pcm24 : SampleFormat::Float32);
    o.seed = seed;
    o.transportPlaying = transport == "playing";
    for (const std::string& s : sets) {
        const auto [name, value] = SplitAssignment("--set", s);
        Setting setting;
        setting.name = name;
        // The leading "--" in this text matters beyond the message: Engine::Resolve looks for it
        // to choose the usage exit code over the general failure code.
        setting.where = "--set " + name;
        std::string reason;
        // A leading quote is the preset file's notation for bytes. It is caught before
        // ParseSettingValue so that the message can point to --blob.
        if (!value.empty() && value[0] == '"')
            throw HostError("--set " + name + ": give byte values with --blob", kExitUsage);
        if (!ParseSettingValue(value, setting, reason))
            throw HostError("--set " + name + ": " + reason, kExitUsage);
        o.settings.push_back(setting);
    }
    // Shared by both byte flags; only the decoding of the value differs. isBytes is set even for
    // an empty value, which keeps a cleared path apart from a number.
    const auto addBlob = [&](const std::string& flag, const std::string& s, bool byteList) {
        const auto [name, value] = SplitAssignment(flag, s);
        Setting setting;
        setting.name = name;
        setting.where = flag + " " + name;
        setting.isBytes = true;
        setting.bytes = byteList ? ParseByteList(flag, value) : value;
        o.settings.push_back(setting);
    };
    // The entries are grouped by flag, not by their place on the command line. If --blob and
    // --blob-bytes name the same parameter, the --blob-bytes value comes later in the list,
    // whichever was typed first.
    for (const std::string& s : blobs)
        addBlob("--blob", s, false);
    for (const std::string& s : blobBytes)
        addBlob("--blob-bytes", s, true);
    return o;
}

}  // namespace Quillon::tzhost
