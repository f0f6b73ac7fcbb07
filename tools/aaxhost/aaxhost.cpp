// aaxhost: the stand-in AAX host on the command line. Loads a bundle, prints
// its description as JSON, or creates instances and renders notes or a MIDI
// file through the bundle's process procedure into a WAV file; sets AAX
// parameters by id and saves or loads state chunks.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/aaxhost/host/HostBundle.h"
#include "tools/aaxhost/host/HostInstance.h"
#include "tools/tzhost/MidiFile.h"
#include "tools/tzhost/NoteList.h"
#include "tools/tzhost/WavWriter.h"

using namespace Quillon;
using namespace Quillon::aaxhost;

namespace {

// A chunk id: four characters ("elck", "TZAN") or a decimal number.
bool ParseChunkID(const std::string& text, AAX_CTypeID& id) {
    // Four digits are left to the decimal branch, so "1234" means the number 1234 and not four
    // character codes.
    if (text.size() == 4 && !std::all_of(text.begin(), text.end(), ::isdigit)) {
        id = 0;
        // Packs the characters with the first one in the highest byte: "elck" becomes 0x656c636b.
        // The cast to uint8_t keeps a character above 0x7f from sign-extending over the bytes
        // already packed.
        for (char c : text)
            id = (id << 8) | uint8_t(c);
        return true;
    }
    // stoul throws on text without a leading number and on overflow; both end as false. It also
    // stops quietly at the first foreign character, so the count of used characters must equal the
    // length: "12x" uses 2 of 3 and is refused. The range test matters where unsigned long has 64
    // bits. The id may be written even when the result is false.
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(text, &used);
        id = AAX_CTypeID(v);
        return used == text.size() && v <= 0xffffffffUL;
    } catch (...) {
        return false;
    }
}

// "KEY=VALUE" split at the first '='.
bool SplitPair(const std::string& text, std::string& key, std::string& value) {
    // An empty key is refused but an empty value is accepted. Later '=' signs stay in the value,
    // so "elck=a=b.bin" gives the file name "a=b.bin". On failure both outputs keep their old
    // contents.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// Returns the exit code so that main can report and leave in one statement. The text goes to
// standard error, apart from JSON printed on standard output.
int Fail(const std::string& message) {
    std::cerr << "aaxhost: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Stand-in AAX host: describes and runs an AAX bundle"};
    std::string bundlePath = TZ_DEFAULT_AAX_BUNDLE;
    bool describe = false;
    std::string notesPath, midiPath, out = "out.wav";
    double rate = 48000.0, tempo = 120.0, seconds = -1.0;
    int frames = 512, instances = 1;
    std::vector<std::string> sets, loadChunks, saveChunks;
    app.add_option("--bundle", bundlePath, "AAX bundle folder or executable (default: the one of this build)")
        ->type_name("PATH");
    std::string jsonPath;
    app.add_flag("--describe", describe, "print the bundle's description as JSON and stop");
    app.add_option("--json", jsonPath, "with --describe: write the JSON to this file instead (the bundle's own "
                                       "console lines stay on standard output)")
        ->type_name("FILE");
    app.add_option("--notes", notesPath, "note list to render")->type_name("FILE");
    app.add_option("--midi", midiPath, "Standard MIDI File to render")->type_name("FILE");
    app.add_option("--out", out, "output WAV file (default: out.wav)")->type_name("FILE");
    app.add_option("--rate", rate, "sample rate in Hz (default: 48000)")->check(CLI::Range(44100.0, 384000.0));
    app.add_option("--frames", frames, "frames per cycle (default: 512)")->check(CLI::Range(1, 8192));
    app.add_option("--tempo", tempo, "transport tempo in BPM (default: 120)")->check(CLI::Range(1.0, 999.0));
    app.add_option("--seconds", seconds, "length to render (default: from the notes)");
    app.add_option("--instances", instances, "instances processed per call (default: 1)")
        ->check(CLI::Range(1, int(kMaxInstancesPerCycle)));
    app.add_option("--set", sets, "set an AAX parameter before rendering: ID=VALUE (normalised)")
        ->type_name("ID=VALUE");
    app.add_option("--load-chunk", loadChunks, "load a state chunk before rendering: CHUNKID=FILE")
        ->type_name("ID=FILE");
    app.add_option("--save-chunk", saveChunks, "save a state chunk after rendering: CHUNKID=FILE")
        ->type_name("ID=FILE");
    // Giving both options is a parse error, so the event code below can test the two paths in turn
    // without a conflict.
    app.get_option("--notes")->excludes("--midi");
    // Returns from main by itself on a bad option or on --help. Past this point the range checks
    // hold, so frames and instances are at least 1.
    CLI11_PARSE(app, argc, argv);

    HostBundle bundle;
    if (!bundle.Load(bundlePath))
        return Fail(bundle.Error());
    // The result is not tested here: --describe still prints what was recorded before a failure
    // and turns the result into the exit code, while rendering needs just an effect to exist.
    bundle.Describe();
    if (describe) {
        if (jsonPath.empty()) {
            std::cout << bundle.Json();
        } else {
            std::ofstream o(jsonPath, std::ios::trunc);
            o << bundle.Json();
            // The flush forces buffered text out, so a full disk shows up here. A file that could
            // not be opened also ends here, because the stream is already in a failed state.
            if (!o.flush())
                return Fail("cannot write " + jsonPath);
        }
        return bundle.Result() == AAX_SUCCESS ? 0 : 1;
    }
    const HostEffectDescriptor* effect = bundle.Effect();
    if (!effect)
        return Fail("the bundle describes no effect");

    // Events to play.
    std::vector<tzhost::TimedMessage> messages;
    double length = 0.0;
    std::string error;
    if (!notesPath.empty()) {
        tzhost::NoteList list;
        if (!tzhost::ReadNoteList(notesPath, list, error))
            return Fail(error);
        if (!list.settings.empty())
            return Fail(notesPath + ": \"set\" lines are not supported here, use --set");
        messages = tzhost::ToMessages(list.notes, {}, {}, rate);
        // The note that starts last need not end last, so the maximum end is taken: notes over 0
        // to 4 s and 1 to 2 s give 4 s.
        for (const tzhost::Note& n : list.notes)
            length = std::max(length, n.start + n.length);
    } else if (!midiPath.empty()) {
        tzhost::MidiSong song;
        if (!tzhost::ReadMidiFile(midiPath, song, error))
            return Fail(error);
        messages = std::move(song.messages);
        // Song times are in seconds and the render loop compares frames, so each message is
        // converted at the chosen rate: 0.5 s at 48000 Hz is frame 24000.
        for (tzhost::TimedMessage& m : messages)
            m.frame = uint64_t(std::llround(m.seconds * rate));
        length = song.lengthSeconds;
    }
    // The default of -1 marks --seconds as not given; an explicit 0 counts and renders no frames.
    // Without it, notes ending at 2.5 s render 3.5 s, which is 168000 frames at 48000 Hz.
    if (seconds >= 0.0)
        length = seconds;
    else if (notesPath.empty() && midiPath.empty())
        length = 1.0;
    else
        length += 1.0;  // room for release tails
    const uint64_t totalFrames = uint64_t(std::llround(length * rate));

    InstanceSettings settings;
    settings.sampleRate = float(rate);
    settings.maxFrames = frames;
    // Declared after the bundle, so the instances are destroyed before it on every return path, as
    // HostBundle requires. The raw pointers in order borrow from hosted and form the array that
    // RunCycle takes.
    std::vector<std::unique_ptr<HostInstance>> hosted;
    std::vector<HostInstance*> order;
    for (int i = 0; i < instances; ++i) {
        hosted.push_back(std::make_unique<HostInstance>(*effect, settings));
        if (!hosted.back()->Ok())
            return Fail(hosted.back()->Error());
        order.push_back(hosted.back().get());
        hosted.back()->Transport().tempo = tempo;
        hosted.back()->Transport().playing = true;
    }
    // The WAV and the saved chunks come from this instance. Further instances get the same state,
    // events and settings and run in the same call, but their output is not written.
    HostInstance& first = *hosted.front();

    // Chunks go in before the --set values, so a single parameter can be changed on top of a
    // loaded state. Each instance receives both.
    for (const std::string& c : loadChunks) {
        std::string idText, file;
        AAX_CTypeID id = 0;
        if (!SplitPair(c, idText, file) || !ParseChunkID(idText, id))
            return Fail("--load-chunk wants CHUNKID=FILE: " + c);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return Fail("cannot read " + file);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto& h : hosted)
            if (AAX_Result r = h->LoadChunk(id, bytes); r != AAX_SUCCESS)
                return Fail(file + ": chunk refused (" + std::to_string(r) + ")");
    }
    for (const std::string& s : sets) {
        std::string id, valueText;
        if (!SplitPair(s, id, valueText))
            return Fail("--set wants ID=VALUE: " + s);
        double value = 0.0;
        try {
            value = std::stod(valueText);
        } catch (...) {
            return Fail("--set " + s + ": the value is not a number");
        }
        // NaN needs the isfinite test, since it compares false with both limits and would pass
        // them.
        if (!std::isfinite(value) || value < 0.0 || value > 1.0)
            return Fail("--set " + s + ": the value must lie in 0..1");
        for (auto& h : hosted)
            if (AAX_Result r = h->SetParameter(id, value); r != AAX_SUCCESS)
                return Fail("--set " + s + ": unknown parameter (" + std::to_string(r) + ")");
    }

    tzhost::WavWriter wav;
    const int32_t channels = first.OutputChannels();
    if (!wav.Open(out, uint32_t(rate), uint16_t(channels), tzhost::SampleFormat::Float32, totalFrames))
        return Fail(wav.Error());
    std::vector<AAX_CMidiPacket> packets;
    packets.reserve(settings.maxMidiPackets);
    std::vector<float> interleaved(size_t(frames) * size_t(channels));
    // Keeps its place in messages across cycles. The inner loop stops at the first message beyond
    // the cycle, so the messages must be in ascending frame order.
    size_t next = 0;
    for (uint64_t done = 0; done < totalFrames;) {
        // The last cycle may be shorter: 48000 frames at 512 make 93 full cycles and one of 384.
        const int32_t n = int32_t(std::min<uint64_t>(uint64_t(frames), totalFrames - done));
        packets.clear();
        for (; next < messages.size() && messages[next].frame < done + uint64_t(n); ++next) {
            const tzhost::TimedMessage& m = messages[next];
            // The loop still advances past a dropped message, so it is not carried into the next
            // cycle.
            if (packets.size() == settings.maxMidiPackets)
                continue;  // more than a cycle can carry: dropped
            AAX_CMidiPacket p{};
            // Timestamps count from the start of the cycle: frame 700 in the cycle starting at 512
            // gets 188. A message from before the cycle gets 0, because the unsigned subtraction
            // would wrap.
            p.mTimestamp = uint32_t(m.frame > done ? m.frame - done : 0);
            p.mLength = 3;
            std::copy(m.msg, m.msg + 3, p.mData);
            packets.push_back(p);
        }
        // Every instance must be prepared before the one RunCycle call that processes them
        // together. Clearing the outputs makes channels the plug-in leaves unwritten silent
        // instead of repeating the previous cycle.
        for (auto& h : hosted) {
            h->PrepareCycle(n, packets.data(), uint32_t(packets.size()));
            for (int32_t c = 0; c < h->OutputChannels(); ++c)
                std::fill(h->Output(c), h->Output(c) + n, 0.0f);
        }
        RunCycle(first.ProcessProc(), order.data(), order.size());
        for (auto& h : hosted)
            h->FinishCycle();
        // Turns separate channel buffers into frames: with two channels, sample 3 of channel 1
        // lands at index 7.
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < channels; ++c)
                interleaved[size_t(i) * size_t(channels) + size_t(c)] = first.Output(c)[i];
        if (!wav.Write(interleaved.data(), uint32_t(n)))
            return Fail(wav.Error());
        done += uint64_t(n);
    }
    if (!wav.Commit())
        return Fail(wav.Error());

    // Runs after the render, so a chunk holds the state the first instance ended in. The arguments
    // are parsed here, so a malformed one is reported once the WAV is already committed.
    for (const std::string& c : saveChunks) {
        std::string idText, file;
        AAX_CTypeID id = 0;
        if (!SplitPair(c, idText, file) || !ParseChunkID(idText, id))
            return Fail("--save-chunk wants CHUNKID=FILE: " + c);
        std::vector<unsigned char> bytes;
        if (AAX_Result r = first.SaveChunk(id, bytes); r != AAX_SUCCESS)
            return Fail("chunk " + idText + " not available (" + std::to_string(r) + ")");
        std::ofstream o(file, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!o.flush())
            return Fail("cannot write " + file);
    }
    std::cerr << "aaxhost: rendered " << totalFrames << " frames to " << out << "\n";
    return 0;
}
