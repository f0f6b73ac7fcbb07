/*
 * Loads instrument files for the microphone slots on a polling thread and records which keys and
 * controller labels they define. SetSamplePath records a path, RequestPendingLoads posts it to the
 * loader, and LoaderStep picks it up; LoadMicrophone then reads the light file and after it the
 * full one through ReadInstrument and ScanInstrumentText. The atomic states_ order the work
 * between the threads: the full bank's state starts a load, and a result counts only while its
 * slot still says kLoading.
 */
#include "processor/standins/SFZMaster.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include "log/Log.h"
#include "audiofile/RegularFile.h"

namespace Quillon::Processor {

namespace {

constexpr const char* kCategory = "sample";
constexpr int kMiddleCOctave = 4;  // note names: c4 is key 60
constexpr int kKeysPerOctave = 12;
constexpr int kNoteOfC4 = 60;

// Key of a value that is a MIDI note number or a note name ("c4", "f#2",
// "eb-1"); -1 when it is neither or outside 0..127.
int ParseKey(std::string_view v) {
    if (v.empty())
        return -1;
    if (std::isdigit(static_cast<unsigned char>(v[0]))) {
        int key = 0;
        for (char c : v) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return -1;
            key = key * 10 + (c - '0');
            // Checked after each digit, so a long run of digits returns before key can overflow.
            if (key > 127)
                return -1;
        }
        return key;
    }
    // Semitones above the c that starts the octave, so a and b, though first in the table, are its
    // highest notes.
    static constexpr int kSemitones[] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(v[0])));
    if (letter < 'a' || letter > 'g')
        return -1;
    int semitone = kSemitones[letter - 'a'];
    size_t i = 1;
    if (i < v.size() && v[i] == '#') {
        ++semitone;
        ++i;
    } else if (i < v.size() && v[i] == 'b') {
        // Only a lowercase b after the letter is a flat: "bb3" is 60 - 12 + 10 = 58. A flat may
        // leave the octave: cb4 has semitone -1 and gives key 59.
        --semitone;
        ++i;
    }
    bool negative = false;
    if (i < v.size() && v[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= v.size() || v.size() - i > 2)
        return -1;
    int octave = 0;
    for (; i < v.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(v[i])))
            return -1;
        octave = octave * 10 + (v[i] - '0');
    }
    if (negative)
        octave = -octave;
    // f#2 gives 60 + (2 - 4) * 12 + 6 = 42 and eb-1 gives 60 - 60 + 3 = 3; g9 is the highest name
    // that fits, at 127.
    const int key = kNoteOfC4 + (octave - kMiddleCOctave) * kKeysPerOctave + semitone;
    return key >= 0 && key <= 127 ? key : -1;
}

// Key range set at one header level; -1 where the level sets nothing.
struct KeyRange {
    int low = -1;
    int high = -1;
    // An opcode other than key and lokey counts as hikey, so the caller must filter first. Later
    // opcodes of a level overwrite earlier ones: key=60, then hikey=64, gives 60 to 64.
    void Set(std::string_view opcode, int key) {
        if (opcode == "key") {
            low = key;
            high = key;
        } else if (opcode == "lokey") {
            low = key;
        } else {
            high = key;
        }
    }
};

}  // namespace

// The voice is ignored: one value per controller is kept for the whole player. Calls with a null
// player or an unknown controller are not counted.
void SfzPlayerSetVoiceCC(SfzPlayer* player, uint32_t /*voice*/, uint32_t controller, float value) noexcept {
    if (player == nullptr || controller >= SfzPlayer::kControllers)
        return;
    player->controllers[controller] = value;
    ++player->controllerCalls;
}

SFZMaster::SFZMaster() {
    // Relaxed stores are enough, because the loader starts afterwards and starting a thread makes
    // earlier writes visible to it.
    for (auto& bank : states_)
        for (auto& state : bank)
            state.store(kNone, std::memory_order_relaxed);
    loader_.Start(kLoaderThreadName, [this] { LoaderStep(); });
}

// Waits for a load in progress to end, since Stop joins the thread and does not interrupt a step.
SFZMaster::~SFZMaster() { loader_.Stop(); }

bool SFZMaster::SetSamplePath(size_t length, const char* path, uint32_t microphone) {
    // An empty path may come with a null pointer; loading it sets the slot to kNone.
    if (microphone >= kNumMicrophones || length > engine::SamplePath::kCapacity || (length > 0 && path == nullptr))
        return false;
    std::array<char, engine::SamplePath::kCapacity> bytes{};
    std::replace_copy(path, path + length, bytes.begin(), '\\', '/');
    engine::SamplePath converted;
    converted.Assign(bytes.data(), length);
    // Compared after the slashes are converted, so a\b and a/b are the same path. Setting an equal
    // path does not retry a load that failed.
    if (converted == paths_[microphone])
        return true;
    // The kit's voices of this master would be killed here; the stand-in
    // plays none.
    paths_[microphone] = converted;
    // From here GetPlayer returns null for the slot, and a load under way can no longer end as
    // kLoaded, because FinishBank needs kLoading.
    states_[kLightBank][microphone].store(kPathChanged, std::memory_order_release);
    states_[kFullBank][microphone].store(kPathChanged, std::memory_order_release);
    return true;
}

void SFZMaster::RequestPendingLoads() noexcept {
    for (uint32_t m = 0; m < kNumMicrophones; ++m) {
        if (states_[kFullBank][m].load(std::memory_order_acquire) != kPathChanged)
            continue;
        // The path is posted before the state says "requested", so the loader
        // that sees the state finds the path.
        requests_[m].Post(paths_[m]);
        // Light before full: LoaderStep watches the full bank, so once it sees kRequested there,
        // the light state has been set too.
        states_[kLightBank][m].store(kRequested, std::memory_order_release);
        states_[kFullBank][m].store(kRequested, std::memory_order_release);
    }
}

bool SFZMaster::IsLoading() const noexcept {
    if (GetLoadState(kLightBank, 0) == kLoaded)
        return false;
    for (uint32_t m = 0; m < kNumMicrophones; ++m) {
        const uint32_t s = GetLoadState(kFullBank, m);
        if (s == kRequested || s == kLoading || s == kPathChanged)
            return true;
    }
    return false;
}

void SFZMaster::LoaderStep() {
    for (uint32_t m = 0; m < kNumMicrophones; ++m) {
        if (states_[kFullBank][m].load(std::memory_order_acquire) != kRequested)
            continue;
        if (const engine::SamplePath* path = requests_[m].Take())
            loaderPaths_[m] = *path;
        uint32_t expected = kRequested;
        // The exchange fails when SetSamplePath has marked the slot changed since the check above;
        // the slot then waits for the next RequestPendingLoads.
        if (!states_[kFullBank][m].compare_exchange_strong(expected, kLoading, std::memory_order_acq_rel))
            continue;
        expected = kRequested;
        states_[kLightBank][m].compare_exchange_strong(expected, kLoading, std::memory_order_acq_rel);
        LoadMicrophone(m, loaderPaths_[m]);
    }
}

// When a newer path has set the state to kPathChanged or kRequested, the exchange fails and that
// state survives, so the new path still gets its load. On success, a reader that sees kLoaded also
// sees the information written before it.
void SFZMaster::FinishBank(uint32_t bank, uint32_t microphone, uint32_t state) noexcept {
    uint32_t expected = kLoading;
    states_[bank][microphone].compare_exchange_strong(expected, state, std::memory_order_acq_rel);
}

// Loader thread. The slot's information and players are written only while
// its state is "loading", when nothing else reads them.
void SFZMaster::LoadMicrophone(uint32_t m, const engine::SamplePath& path) {
    if (path.Empty()) {
        FinishBank(kLightBank, m, kNone);
        FinishBank(kFullBank, m, kNone);
        return;
    }
    // The file is opened through a zero-terminated string, so a zero byte inside would cut the
    // path short and name another file.
    if (path.HasNulByte()) {
        CLog::Log(kCategory, kLogError, "SFZMaster: refused an instrument path with a zero byte in it");
        FinishBank(kLightBank, m, kNone);
        FinishBank(kFullBank, m, kNone);
        return;
    }
    const std::string full = path.ToString();
    bool fullRead = false;
    // An exception that left the loader thread would end the program; one thrown by these reads
    // becomes a failed load instead.
    try {
        const std::string light = LightVariantPath(full);
        InstrumentInfo info;
        const bool lightRead = !light.empty() && ReadInstrument(light, info, false);
        if (lightRead) {
            info_[kLightBank][m] = info;
            players_[kLightBank][m] = SfzPlayer{};
        }
        // Published before the full file is read, so the light bank is usable while the full one
        // still loads.
        FinishBank(kLightBank, m, lightRead ? kLoaded : kNone);

        // The scan only adds marks, so without a fresh object the light file's keys would show up
        // in the full bank.
        info = InstrumentInfo{};
        fullRead = ReadInstrument(full, info, true);
        if (fullRead) {
            info_[kFullBank][m] = info;
            players_[kFullBank][m] = SfzPlayer{};
        }
    } catch (const std::exception& e) {
        CLog::Log(kCategory, kLogError, "SFZMaster: loading ", full, " failed: ", e.what());
        fullRead = false;
    }
    if (!fullRead)
        FinishBank(kLightBank, m, kNone);  // nothing of a refused instrument stays
    FinishBank(kFullBank, m, fullRead ? kLoaded : kNone);
}

std::string SFZMaster::LightVariantPath(std::string_view path) {
    constexpr std::string_view kSuffix = ".sfz";
    // The ending is case-sensitive, and a bare ".sfz" is refused because no name precedes it.
    if (path.size() <= kSuffix.size() || path.substr(path.size() - kSuffix.size()) != kSuffix)
        return {};
    std::string light(path.substr(0, path.size() - kSuffix.size()));
    light += kLightSuffix;
    return light;
}

// The text is scanned only after the whole file was read, so a failure leaves out untouched.
bool SFZMaster::ReadInstrument(const std::string& path, InstrumentInfo& out, bool logMissing) {
    const RegularFileOpen file = OpenRegularFileForReading(path.c_str());
    if (file.fd < 0) {
        if (file.notRegular || logMissing || file.errorNumber != ENOENT)
            CLog::Log(kCategory, kLogError, "SFZMaster: cannot load instrument: ", file.error);
        return false;
    }
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal can interrupt a read without any fault in the file, so it is tried again.
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // Tested before the append, so text stays within the limit; a file of exactly
        // kMaxFileBytes is accepted.
        if (text.size() + size_t(n) > kMaxFileBytes) {
            CLog::Log(kCategory, kLogError, "SFZMaster: instrument larger than ", kMaxFileBytes, " bytes: ", path);
            ::close(file.fd);
            return false;
        }
        text.append(buffer, size_t(n));
    }
    ::close(file.fd);
    if (!ok) {
        CLog::Log(kCategory, kLogError, "SFZMaster: error reading instrument: ", path);
        return false;
    }
    ScanInstrumentText(text, out);
    return true;
}

// Headers scope the opcodes: a region takes its own key range over its
// group's, the group's over the master's and global's. Every region marks its
// keys. Comments ("//" to the end of the line) are skipped.
void SFZMaster::ScanInstrumentText(std::string_view text, InstrumentInfo& out) {
    // Ordered from outer to inner, because markRegion lets later entries win. kLevels is both the
    // array size and the mark for headers without ranges.
    enum Level { kGlobal, kMaster, kGroup, kRegion, kLevels };
    std::array<KeyRange, kLevels> ranges{};
    Level level = kGlobal;
    bool inRegion = false;
    // Opcodes follow their header, so a region's keys are known only when the next header or the
    // end of the text closes it.
    const auto markRegion = [&] {
        if (!inRegion)
            return;
        int low = -1;
        int high = -1;
        for (const KeyRange& r : ranges) {
            // Low and high are inherited separately: lokey=48 in the group and hikey=50 in the
            // region give 48 to 50.
            low = r.low >= 0 ? r.low : low;
            high = r.high >= 0 ? r.high : high;
        }
        if (low < 0 && high < 0)
            return;
        // A single bound leaves the other side open: lokey=100 marks 100 to 127. A low above the
        // high marks nothing.
        low = low < 0 ? 0 : low;
        high = high < 0 ? 127 : high;
        for (int k = low; k <= high; ++k)
            out.keyMap[size_t(k)] = 1;
    };

    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // Recognised only where a token would begin; two slashes inside a value stay part of it.
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        if (c == '<') {
            const size_t end = text.find('>', i);
            if (end == std::string_view::npos)
                break;
            const std::string_view header = text.substr(i + 1, end - i - 1);
            i = end + 1;
            // Must come before the resets below, which would wipe the ranges of the region being
            // closed.
            markRegion();
            inRegion = false;
            if (header == "region") {
                level = kRegion;
                inRegion = true;
                ranges[kRegion] = {};
            } else if (header == "group") {
                level = kGroup;
                // An outer header clears the levels inside it, so the previous group's or region's
                // keys do not carry over.
                ranges[kGroup] = {};
                ranges[kRegion] = {};
            } else if (header == "master") {
                level = kMaster;
                ranges[kMaster] = ranges[kGroup] = ranges[kRegion] = {};
            } else if (header == "global") {
                level = kGlobal;
                ranges = {};
            } else {
                level = kLevels;  // <control>, <curve>, ...: only labels are read
            }
            continue;
        }
        size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '<')
            ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        const size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view opcode = token.substr(0, eq);
        const std::string_view value = token.substr(eq + 1);
        if (opcode == "key" || opcode == "lokey" || opcode == "hikey") {
            if (level == kLevels)
                continue;  // key opcodes of other headers do not place regions
            const int key = ParseKey(value);
            if (key >= 0)
                ranges[level].Set(opcode, key);
        } else if (opcode.substr(0, 8) == "label_cc") {
            uint32_t cc = 0;
            bool digits = opcode.size() > 8;
            for (char d : opcode.substr(8)) {
                digits = digits && std::isdigit(static_cast<unsigned char>(d));
                // Stops growing at six digits, so a long number cannot overflow and still lies far
                // above the label range.
                cc = digits && cc < 100000 ? cc * 10 + uint32_t(d - '0') : cc;
            }
            if (digits && cc >= kFirstLabelledController && cc < kFirstLabelledController + kLabelledControllers)
                out.controllerLabels[cc - kFirstLabelledController] = 1;
        }
    }
    markRegion();
}

}  // namespace Quillon::Processor
