// tzhost: the command-line host of the sound-engine library. It loads the
// library by path and drives it the way a plug-in shell does: factory, create,
// Init with a callback, sample rate, then per block MIDI, Process, feedback
// hand-out, ClearEvents and idle work; Terminate and delete at the end. The
// rendered stereo output goes to a WAV file.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processorsdk/IProcessor.h"
#include "processorsdk/OutputPackets.h"
#include "tools/tzhost/NoteList.h"
#include "tools/tzhost/WavWriter.h"

#ifndef TZ_DEFAULT_PROCESSOR_LIBRARY
#define TZ_DEFAULT_PROCESSOR_LIBRARY "libtesselzandraProcessor.so"
#endif

namespace {

using namespace Quillon::Processor;
using Quillon::tzhost::Note;
using Quillon::tzhost::WavWriter;

constexpr const char* kLibraryFileName = "libtesselzandraProcessor.so";
constexpr double kDefaultSeconds = 4.0;      // render length without notes
constexpr double kReleaseTail = 2.0;         // seconds rendered after the last note ends
constexpr double kBusyTimeout = 60.0;        // seconds to wait for loads to finish
constexpr double kProgressFromSeconds = 10;  // longer renders show progress

int gExitCode = 0;

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tzhost [options]\n"
                 "Renders the sound engine to a stereo WAV file. Without arguments: --demo.\n"
                 "  --lib PATH          processor library (default: the one built with tzhost)\n"
                 "  --out FILE          output WAV file (default: out.wav)\n"
                 "  --rate HZ           sample rate (default: 48000)\n"
                 "  --seconds S         length to render (default: notes + %.0f s, or %.0f s)\n"
                 "  --demo              play the built-in demo phrase\n"
                 "  --notes FILE        note list: lines \"start length key velocity [channel]\"\n"
                 "  --set NAME=VALUE    set a parameter (by name or id) to a normalised value;\n"
                 "                      repeatable, applied as one preset load\n"
                 "  --blob NAME=TEXT    set a byte-valued parameter (a file path) to the bytes of\n"
                 "                      TEXT (empty clears it); repeatable\n"
                 "  --blob-bytes NAME=B,B,...\n"
                 "                      the same with byte values 0..255, e.g.\n"
                 "                      --blob-bytes LayerPartsRouting=2,3,0,1\n"
                 "  --pcm16             16-bit PCM output (default: 32-bit float)\n"
                 "  --print NAME        after the render, print the parameter's normalised value as\n"
                 "                      a JSON line; repeatable\n"
                 "  --dump-feedback     print MIDI output, value packets and blobs as JSON lines\n"
                 "                      (id, name, value or size and a preview); shows the\n"
                 "                      editor and renders online so that feedback flows\n"
                 "  --list              print parameter ids and names, then exit\n"
                 "  --quiet             no progress output\n"
                 "  --help              this text\n",
                 kReleaseTail, kDefaultSeconds);
}

struct Options {
    std::string library;
    std::string out = "out.wav";
    double rate = 48000.0;
    std::optional<double> seconds;
    bool demo = false;
    std::string notesFile;
    std::vector<std::pair<std::string, float>> settings;
    std::vector<std::pair<std::string, std::string>> blobs;
    bool pcm16 = false;
    bool dumpFeedback = false;
    std::vector<std::string> prints;
    bool list = false;
    bool quiet = false;
};

[[noreturn]] void Die(const std::string& message, int code = 1) {
    std::fprintf(stderr, "tzhost: %s\n", message.c_str());
    std::exit(code);
}

double ParseNumber(const std::string& flag, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != 0 || !std::isfinite(v))
        Die(flag + ": not a number: '" + text + "'", 2);
    return v;
}

// "2,3,0,1" -> the bytes 2, 3, 0, 1.
std::string ParseByteList(const std::string& flag, const std::string& text) {
    std::string bytes;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 0);
        if (item.empty() || *end != 0 || v < 0 || v > 255)
            Die(flag + ": not a byte value: '" + item + "'", 2);
        bytes.push_back(char(v));
        start = comma + 1;
    }
    return bytes;
}

Options ParseArguments(int argc, char** argv) {
    Options o;
    if (argc <= 1)
        o.demo = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Die(a + " needs a value", 2);
            return argv[++i];
        };
        if (a == "--lib") {
            o.library = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--rate") {
            o.rate = ParseNumber(a, value());
            if (o.rate < 1000 || o.rate > 768000)
                Die("--rate: expected a rate between 1000 and 768000 Hz", 2);
        } else if (a == "--seconds") {
            o.seconds = ParseNumber(a, value());
            if (*o.seconds < 0 || *o.seconds > 24 * 3600)
                Die("--seconds: expected 0 to 86400", 2);
        } else if (a == "--demo") {
            o.demo = true;
        } else if (a == "--notes") {
            o.notesFile = value();
        } else if (a == "--set") {
            const std::string s = value();
            const auto eq = s.find('=');
            if (eq == std::string::npos || eq == 0)
                Die("--set: expected NAME=VALUE, got '" + s + "'", 2);
            const double v = ParseNumber("--set " + s.substr(0, eq), s.c_str() + eq + 1);
            o.settings.emplace_back(s.substr(0, eq), float(v));
        } else if (a == "--blob" || a == "--blob-bytes") {
            const std::string s = value();
            const auto eq = s.find('=');
            if (eq == std::string::npos || eq == 0)
                Die(a + ": expected NAME=VALUE, got '" + s + "'", 2);
            std::string bytes = s.substr(eq + 1);
            if (a == "--blob-bytes")
                bytes = ParseByteList(a, bytes);
            o.blobs.emplace_back(s.substr(0, eq), bytes);
        } else if (a == "--pcm16") {
            o.pcm16 = true;
        } else if (a == "--print") {
            o.prints.emplace_back(value());
        } else if (a == "--dump-feedback") {
            o.dumpFeedback = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else {
            Usage(stderr);
            Die("unknown option '" + a + "'", 2);
        }
    }
    if (o.demo && !o.notesFile.empty())
        Die("--demo and --notes exclude each other", 2);
    return o;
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

// Prints the library's messages on stderr.
class StderrCallback final : public HostCallback {
public:
    void Log(const char* text, int32_t level) override {
        std::fprintf(stderr, "[library, level %d] %s\n", int(level), text ? text : "");
    }
};

struct LibraryHandle {
    void* handle = nullptr;
    ~LibraryHandle() {
        if (handle)
            dlclose(handle);
    }
};

struct ProcessorDeleter {
    void operator()(IProcessor_V9* p) const { delete p; }
};
struct FactoryDeleter {
    void operator()(IProcessorFactory* f) const { delete f; }
};

// Name of a parameter, or empty when the library has none for the id.
std::string ParameterName(IProcessor_V9& p, uint32_t id) {
    ParamInfo info{};
    if (!p.GetParameterInfo(id, &info))
        return {};
    info.name[sizeof(info.name) - 1] = 0;
    return info.name;
}

std::optional<uint32_t> FindParameter(IProcessor_V9& p, const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long id = std::strtoul(name.c_str(), nullptr, 10);
        if (id < p.GetParameterCount())
            return uint32_t(id);
        return std::nullopt;
    }
    const uint32_t count = p.GetParameterCount();
    for (uint32_t id = 0; id < count; ++id)
        if (ParameterName(p, id) == name)
            return id;
    return std::nullopt;
}

void WaitWhileBusy(IProcessor_V9& p) {
    const auto start = std::chrono::steady_clock::now();
    while (p.IsBusy()) {
        p.DoIdleWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(kBusyTimeout)) {
            std::fprintf(stderr, "tzhost: loading still busy after %.0f s; rendering anyway\n", kBusyTimeout);
            return;
        }
    }
}

// What the demo sets before any --set: the output level at 0 dB, sixteen
// voices, concert pitch and the pitch bend centred (normalised values).
const std::vector<std::pair<std::string, float>> kDemoSettings = {
    {"MasterVolume", 0.669950545f},  // 0 dB on its exponential knob (-70..12 dB)
    {"Polyphony", 10.5f / 11.0f},    // setting 10 of 11: sixteen voices
    {"Master Tune", 0.5f},           // factor 1: A4 = 440 Hz
    {"VST3_PitchBend", 0.5f},        // no bend
};

// Parameters of --set (after the demo's own), applied as one preset load
// ("PresetLoading" 1, the values, "PresetLoading" 0) when the library names
// that parameter.
//
// With --dump-feedback the editor counts as shown ("GUI Visible" 1, unless a
// --set says otherwise) and a preset load always happens, since the engine
// sends its feedback only then. Byte values (--blob) follow; the loads they
// start are waited for.
void ApplySettings(IProcessor_V9& p, const Options& o) {
    std::vector<std::pair<std::string, float>> settings;
    if (o.demo)
        settings = kDemoSettings;
    if (o.dumpFeedback)
        settings.emplace_back("GUI Visible", 1.0f);
    settings.insert(settings.end(), o.settings.begin(), o.settings.end());
    if (!settings.empty()) {
        const auto presetLoading = FindParameter(p, "PresetLoading");
        if (presetLoading)
            p.SetParameter(*presetLoading, 1.0f);
        for (const auto& [name, value] : settings) {
            const auto id = FindParameter(p, name);
            if (!id)
                Die("unknown parameter '" + name + "' (see --list)");
            if (!p.SetParameter(*id, value))
                Die("the library refused parameter '" + name + "'");
        }
        if (presetLoading)
            p.SetParameter(*presetLoading, 0.0f);
    }
    for (const auto& [name, bytes] : o.blobs) {
        const auto id = FindParameter(p, name);
        if (!id)
            Die("unknown parameter '" + name + "' (see --list)");
        uint32_t size = uint32_t(bytes.size());
        if (!p.SetParameterBlob(*id, bytes.data(), &size))
            Die("the library refused the byte value of '" + name + "' (" + std::to_string(bytes.size()) +
                " bytes; at most " + std::to_string(size) + ")");
    }
    WaitWhileBusy(p);
}

void PrintJsonFloat(float v) {
    if (std::isfinite(v))
        std::printf("%.9g", double(v));
    else
        std::printf("null");
}

void PrintJsonString(const std::string& text) {
    std::putchar('"');
    for (const char c : text) {
        if (c == '"' || c == '\\')
            std::printf("\\%c", c);
        else if (static_cast<unsigned char>(c) < 0x20)
            std::printf("\\u%04x", unsigned(static_cast<unsigned char>(c)));
        else
            std::putchar(c);
    }
    std::putchar('"');
}

// Names of the ids seen so far, asked of the library once each.
class NameCache {
public:
    explicit NameCache(IProcessor_V9& p) : p_(p) {}
    const std::string& operator()(uint32_t id) {
        auto it = names_.find(id);
        if (it == names_.end())
            it = names_.emplace(id, ParameterName(p_, id)).first;
        return it->second;
    }

private:
    IProcessor_V9& p_;
    std::map<uint32_t, std::string> names_;
};

// Blobs whose bytes are floats (visualiser values, harmonics records) preview
// as floats; the others as hex bytes.
bool IsFloatBlob(const std::string& name) {
    return name == "Visualizers_Feedbacks" || name.find("HarmonicsFeedback") != std::string::npos;
}

// Previews: a blob of up to kWholeBlobBytes bytes whole, a longer one by its
// first kPreviewBytes bytes (or kPreviewFloats floats).
constexpr uint64_t kWholeBlobBytes = 128;
constexpr uint64_t kPreviewBytes = 32;
constexpr uint64_t kPreviewFloats = 8;

uint64_t PreviewBytes(uint64_t size, bool floats) {
    if (size <= kWholeBlobBytes)
        return size;
    return floats ? kPreviewFloats * sizeof(float) : kPreviewBytes;
}

void DumpFeedback(IProcessor_V9& p, const ProcessData& data, uint64_t block, NameCache& names) {
    for (uint32_t i = 0; i < data.numMidiOut && data.midiOut; ++i) {
        const auto& e = data.midiOut[i];
        std::printf("{\"block\":%llu,\"kind\":\"midi\",\"data\":[%u,%u,%u]}\n", static_cast<unsigned long long>(block),
                    e.data[0], e.data[1], e.data[2]);
    }
    void* list = nullptr;
    int32_t count = 0;
    if (p.GetOutputPackets(&list, &count) && list) {
        const auto* packets = static_cast<const OutputValuePacket*>(list);
        for (int32_t i = 0; i < count; ++i) {
            std::printf("{\"block\":%llu,\"kind\":\"value\",\"id\":%u,\"name\":",
                        static_cast<unsigned long long>(block), packets[i].id);
            PrintJsonString(names(packets[i].id));
            std::printf(",\"value\":");
            PrintJsonFloat(packets[i].value);
            std::printf("}\n");
        }
    }
    // Blobs: the tooltip record may come first; fetch until the list is empty.
    for (int round = 0; round < 2; ++round) {
        list = nullptr;
        count = 0;
        if (!p.GetOutputBlobs(&list, &count) || !list)
            break;
        const auto* blobs = static_cast<const OutputBlobPacket*>(list);
        for (int32_t i = 0; i < count; ++i) {
            const std::string& name = names(blobs[i].id);
            std::printf("{\"block\":%llu,\"kind\":\"blob\",\"id\":%u,\"name\":", static_cast<unsigned long long>(block),
                        blobs[i].id);
            PrintJsonString(name);
            std::printf(",\"size\":%llu", static_cast<unsigned long long>(blobs[i].size));
            const auto* bytes = static_cast<const uint8_t*>(blobs[i].data);
            const bool floats = IsFloatBlob(name) && blobs[i].size % sizeof(float) == 0;
            const uint64_t preview = PreviewBytes(blobs[i].size, floats);
            if (bytes && floats) {
                std::printf(",\"floats\":[");
                const uint64_t n = preview / sizeof(float);
                for (uint64_t f = 0; f < n; ++f) {
                    float v;
                    std::memcpy(&v, bytes + f * sizeof(float), sizeof v);
                    if (f)
                        std::printf(",");
                    PrintJsonFloat(v);
                }
                std::printf("]");
            } else {
                std::printf(",\"hex\":\"");
                for (uint64_t b = 0; bytes && b < preview; ++b)
                    std::printf("%02x", bytes[b]);
                std::printf("\"");
            }
            std::printf(",\"truncated\":%s}\n", blobs[i].size > preview ? "true" : "false");
        }
    }
}

int Run(const Options& o) {
    const std::string libraryPath = ResolveLibrary(o);
    LibraryHandle library;
    library.handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle)
        Die("cannot load the processor library: " + std::string(dlerror()));
    auto* getFactory = reinterpret_cast<GetProcessorFactoryFunction>(dlsym(library.handle, kGetProcessorFactoryName));
    if (!getFactory)
        Die("'" + libraryPath + "' does not export " + kGetProcessorFactoryName);

    std::unique_ptr<IProcessorFactory, FactoryDeleter> factory(getFactory());
    if (!factory)
        Die("GetProcessorFactory returned nothing");
    if (factory->GetInterfaceVersion() < 9)
        Die("the library offers interface version " + std::to_string(factory->GetInterfaceVersion()) +
            "; tzhost needs 9");
    if (!o.quiet)
        std::fprintf(stderr, "tzhost: %.255s %.255s %.255s (%s)\n", factory->vendorName, factory->productTitle,
                     factory->libraryVersion, libraryPath.c_str());

    std::unique_ptr<IProcessor_V9, ProcessorDeleter> processor(factory->CreateProcessor());
    if (!processor)
        Die("CreateProcessor failed");
    StderrCallback callback;
    IProcessor_V9& p = *processor;
    p.Init(&callback);

    if (o.list) {
        const uint32_t count = p.GetParameterCount();
        for (uint32_t index = 0; index < count; ++index) {
            uint32_t id = 0;
            ParamInfo info{};
            if (!p.GetParameterInfoByIndex(index, &id, &info))
                continue;
            info.name[sizeof(info.name) - 1] = 0;
            std::printf("%u\t%s\n", id, info.name);
        }
        p.Terminate();
        return 0;
    }

    // Notes first: a bad note list fails before anything is rendered.
    std::vector<Note> notes;
    if (o.demo) {
        notes = Quillon::tzhost::DemoPhrase();
    } else if (!o.notesFile.empty()) {
        std::string error;
        if (!Quillon::tzhost::ReadNoteList(o.notesFile, notes, error))
            Die(error);
    }

    const float rate = float(o.rate);
    p.SetSampleRate(rate);
    const int32_t blockSize = p.GetBlockSize(rate);
    if (blockSize <= 0)
        Die("the library reports block size " + std::to_string(blockSize));
    ApplySettings(p, o);
    NameCache names(p);

    const double seconds =
        o.seconds ? *o.seconds : (notes.empty() ? kDefaultSeconds : Quillon::tzhost::EndOf(notes) + kReleaseTail);
    const uint64_t totalFrames = uint64_t(std::llround(seconds * o.rate));
    const auto midi = Quillon::tzhost::ToMidi(notes, o.rate);

    WavWriter wav;
    if (!wav.Open(o.out, uint32_t(std::lround(o.rate)), 2,
                  o.pcm16 ? WavWriter::Format::Pcm16 : WavWriter::Format::Float32))
        Die(wav.Error());

    const size_t frames = static_cast<size_t>(blockSize);
    std::vector<float> left(frames), right(frames);
    std::vector<float> auxStorage(frames * 4);
    std::vector<float> interleaved(frames * 2);
    float* outputs[2] = {left.data(), right.data()};
    float* aux[4];
    for (int c = 0; c < 4; ++c)
        aux[c] = auxStorage.data() + size_t(c) * frames;

    ProcessData data{};
    data.outputs = outputs;
    data.numOutputs = 2;
    data.auxOutputs = aux;
    data.numAuxOutputs = 4;
    data.processMode = o.dumpFeedback ? 0 : ProcessData::kProcessModeOffline;
    data.tempo = 120.0f;
    data.isPlaying = true;

    const bool showProgress = !o.quiet && seconds >= kProgressFromSeconds;
    const bool tty = isatty(STDERR_FILENO) != 0;
    int lastPercent = -1;
    float peak = 0.0f;
    bool nonFinite = false;
    size_t nextEvent = 0;
    uint64_t block = 0;
    uint64_t frame = 0;
    while (frame < totalFrames) {
        const uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(blockSize), totalFrames - frame));
        while (nextEvent < midi.size() && midi[nextEvent].frame < frame + n)
            p.AddMidiEvent(midi[nextEvent++].msg);
        data.numFrames = n;
        data.songPosition = float(double(frame) / o.rate * double(data.tempo) / 60.0);
        p.Process(&data);
        if (o.dumpFeedback)
            DumpFeedback(p, data, block, names);
        p.ClearEvents();
        p.DoIdleWork();

        for (uint32_t i = 0; i < n; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                nonFinite = true;
            else
                peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        }
        if (!wav.Write(interleaved.data(), n))
            Die(wav.Error());
        frame += n;
        ++block;
        if (showProgress) {
            const int percent = int(100 * frame / totalFrames);
            if (percent / 10 != lastPercent / 10) {
                std::fprintf(stderr, tty ? "\rtzhost: rendering %3d%%" : "tzhost: rendering %3d%%\n", percent);
                lastPercent = percent;
            }
        }
    }
    if (showProgress && tty)
        std::fprintf(stderr, "\n");
    if (!wav.Close())
        Die(wav.Error());
    for (const std::string& name : o.prints) {
        const auto id = FindParameter(p, name);
        if (!id)
            Die("unknown parameter '" + name + "' (see --list)");
        float value = 0.0f;
        p.GetParameter(*id, &value);
        std::printf("{\"kind\":\"parameter\",\"id\":%u,\"name\":\"%s\",\"value\":", *id, name.c_str());
        PrintJsonFloat(value);
        std::printf("}\n");
    }

    p.Terminate();
    processor.reset();
    factory.reset();

    if (!o.quiet) {
        const double peakDb = peak > 0 ? 20.0 * std::log10(double(peak)) : -INFINITY;
        std::fprintf(stderr, "tzhost: wrote %s: %.2f s, %.0f Hz, stereo %s, %d-frame blocks, peak %.1f dBFS%s\n",
                     o.out.c_str(), double(totalFrames) / o.rate, o.rate, o.pcm16 ? "16-bit" : "float", blockSize,
                     peakDb, peak == 0 && !nonFinite ? " (silence)" : "");
    }
    if (nonFinite) {
        std::fprintf(stderr, "tzhost: the output held non-finite samples\n");
        gExitCode = 3;
    }
    return gExitCode;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseArguments(argc, argv);
    return Run(options);
}
