/*
 * Builds a playable instrument from a parsed SFZ file. BuildInstrument feeds each region's opcodes
 * in turn to Builder::Apply, which checks the values and stores them in a Region, a later plain
 * setting replacing an earlier one. It then loads the samples, drops regions without a usable one,
 * and last derives the per-key lists. That order matters because the lists hold indices into the
 * final region vector. A bad opcode or sample is logged at level 2 and skipped, while a level 1
 * message here goes with a null result.
 */
#include "sfzkit/Instrument.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "sfzkit/SfzKit.h"

namespace Quillon::sfz {
namespace {

// Ok means the opcode was recognised, even when its value was rejected and logged; Unknown makes
// BuildInstrument report the name.
enum class Result { Ok, Unknown, Bad };

// Holds references to the parse result and the log sink, so both must outlive it. One builder
// serves the whole instrument, which lets unknown cover its regions together.
struct Builder {
    const ParsedInstrument& parsed;
    const LogSink& log;
    std::set<std::string> unknown;  // opcode names already reported

    void Log(int level, const std::string& text) const {
        if (log)
            log(level, text);
    }

    // Reads a number; out of [lo, hi] is clamped with a message.
    bool Number(const Opcode& op, float lo, float hi, float& out) const {
        char* end = nullptr;
        const float v = std::strtof(op.value.c_str(), &end);
        // The whole text must be a finite number: 12dB, an empty value and an overflow to infinity
        // are refused, and out keeps what it held, be that a default or an earlier setting.
        if (end == op.value.c_str() || *end != '\0' || !std::isfinite(v)) {
            Log(2, Where(parsed, op) + ": bad value of " + op.name + " ignored: " + op.value);
            return false;
        }
        out = v;
        // A clamped value still counts as read: volume=60 is stored as 48 and the result is true.
        if (v < lo || v > hi) {
            out = std::clamp(v, lo, hi);
            Log(2, Where(parsed, op) + ": " + op.name + "=" + op.value + " clamped to " + std::to_string(out));
        }
        return true;
    }

    // Rounds to the nearest whole number, halves away from zero, then clamps. It works in double
    // because a float cannot hold 4294967295 exactly. The caller must pick lo and hi that fit T,
    // or the cast is undefined.
    template <class T>
    bool Integer(const Opcode& op, double lo, double hi, T& out) const {
        float v = 0.0f;
        char* end = nullptr;
        const double d = std::strtod(op.value.c_str(), &end);
        if (end == op.value.c_str() || *end != '\0' || !std::isfinite(d)) {
            Log(2, Where(parsed, op) + ": bad value of " + op.name + " ignored: " + op.value);
            return false;
        }
        (void)v;
        double c = std::clamp(std::round(d), lo, hi);
        if (c != d)
            Log(2, Where(parsed, op) + ": " + op.name + "=" + op.value + " clamped to " + std::to_string(c));
        out = static_cast<T>(c);
        return true;
    }

    // Shifts the written note by the region's control offsets: note 60 with noteOffset 2 and
    // octaveOffset -1 becomes 50. The result stays in 0..127, which the casts to uint8_t in Apply
    // and the per-key arrays in BuildInstrument rely on.
    bool Key(const Opcode& op, const ControlState& control, int& out) const {
        int note = 0;
        if (!ParseNote(op.value, note)) {
            Log(2, Where(parsed, op) + ": bad note of " + op.name + " ignored: " + op.value);
            return false;
        }
        note += control.noteOffset + 12 * control.octaveOffset;
        if (note < 0 || note > 127) {
            Log(2, Where(parsed, op) + ": " + op.name + "=" + op.value + " clamped to 0..127");
            note = std::clamp(note, 0, 127);
        }
        out = note;
        return true;
    }

    // Picks the field by the name after the ampeg_ or fileg_ prefix, so both envelopes share one
    // set of ranges. The result tells whether the name matched; a refused number is already logged
    // and leaves the field as it was.
    Result Envelope(EnvelopeSettings& e, const std::string& stage, const Opcode& op) const {
        float* field = nullptr;
        float lo = 0.0f, hi = 100.0f;
        if (stage == "delay") field = &e.delay;
        else if (stage == "start") field = &e.start;
        else if (stage == "attack") field = &e.attack;
        else if (stage == "hold") field = &e.hold;
        else if (stage == "decay") field = &e.decay;
        else if (stage == "sustain") field = &e.sustain;
        else if (stage == "release") field = &e.release;
        else if (stage == "depth") { field = &e.depth; lo = -12000.0f; hi = 12000.0f; }
        // Unknown is not final here: Apply goes on to try names such as ampeg_attack_oncc20 as
        // modulations.
        if (!field)
            return Result::Unknown;
        Number(op, lo, hi, *field);
        return Result::Ok;
    }

    // `<base>_onccN`, `<base>_ccN` or `<base>ccN`: the base and N.
    static bool SplitController(const std::string& name, std::string& base, uint32_t& cc) {
        // Trailing digits are the controller number. At most four are accepted, so the conversion
        // cannot overflow; the range check is left to Apply.
        size_t d = name.size();
        while (d > 0 && std::isdigit(static_cast<unsigned char>(name[d - 1])))
            --d;
        if (d == name.size() || name.size() - d > 4)
            return false;
        cc = static_cast<uint32_t>(std::strtoul(name.c_str() + d, nullptr, 10));
        std::string head = name.substr(0, d);
        // The longest suffix goes first: for cutoff_oncc74, testing cc first would leave the base
        // cutoff_on. The size test refuses a name with nothing before the suffix.
        for (const char* suffix : {"_oncc", "_cc", "cc"}) {
            const std::string s = suffix;
            if (head.size() > s.size() && head.compare(head.size() - s.size(), s.size(), s) == 0) {
                base = head.substr(0, head.size() - s.size());
                return true;
            }
        }
        return false;
    }

    // Some names are aliases: volume and gain share a target, as do pitch and tune. A base outside
    // the table makes the opcode unknown. The table is built once, on first use.
    static bool ModTarget(const std::string& base, Target& t) {
        static const std::unordered_map<std::string, Target> table = {
            {"volume", Target::Volume},         {"gain", Target::Volume},
            {"amplitude", Target::Amplitude},   {"pan", Target::Pan},
            {"width", Target::Width},           {"position", Target::Position},
            {"pitch", Target::Pitch},           {"tune", Target::Pitch},
            {"cutoff", Target::Cutoff},         {"resonance", Target::Resonance},
            {"amplfo_depth", Target::LfoDepth}, {"amplfo_freq", Target::LfoFreq},
            {"eq1_gain", Target::Eq1Gain},      {"eq2_gain", Target::Eq2Gain},
            {"eq3_gain", Target::Eq3Gain},      {"eq1_freq", Target::Eq1Freq},
            {"eq2_freq", Target::Eq2Freq},      {"eq3_freq", Target::Eq3Freq},
            {"eq1_bw", Target::Eq1Bw},          {"eq2_bw", Target::Eq2Bw},
            {"eq3_bw", Target::Eq3Bw},          {"offset", Target::Offset},
            {"ampeg_delay", Target::AmpDelay},  {"ampeg_start", Target::AmpStart},
            {"ampeg_attack", Target::AmpAttack}, {"ampeg_hold", Target::AmpHold},
            {"ampeg_decay", Target::AmpDecay},  {"ampeg_sustain", Target::AmpSustain},
            {"ampeg_release", Target::AmpRelease}, {"fileg_delay", Target::FilDelay},
            {"fileg_start", Target::FilStart},  {"fileg_attack", Target::FilAttack},
            {"fileg_hold", Target::FilHold},    {"fileg_decay", Target::FilDecay},
            {"fileg_sustain", Target::FilSustain}, {"fileg_release", Target::FilRelease},
            {"fileg_depth", Target::FilDepth},
        };
        const auto it = table.find(base);
        if (it == table.end())
            return false;
        t = it->second;
        return true;
    }

    // Branches are tried from the top, controller modulations last. An opcode that also has a
    // modulated form must be matched by its exact name, or its branch would swallow the _oncc
    // variant before the last one sees it.
    Result Apply(Region& r, const Opcode& op, const ControlState& control) const {
        const std::string& n = op.name;
        int key = 0;
        float f = 0.0f;
        // Sets three fields at once, so order counts: pitch_keycenter=48 wins after key=60 but is
        // overwritten when it comes before.
        if (n == "key") {
            if (Key(op, control, key))
                r.lokey = r.hikey = static_cast<uint8_t>(key), r.keycenter = key;
        } else if (n == "lokey") {
            if (Key(op, control, key)) r.lokey = static_cast<uint8_t>(key);
        } else if (n == "hikey") {
            if (Key(op, control, key)) r.hikey = static_cast<uint8_t>(key);
        } else if (n == "lovel") {
            Integer(op, 0, 127, r.lovel);
        } else if (n == "hivel") {
            Integer(op, 0, 127, r.hivel);
        } else if (n == "lorand") {
            Number(op, 0.0f, 1.0f, r.lorand);
        } else if (n == "hirand") {
            Number(op, 0.0f, 1.0f, r.hirand);
        } else if (n == "seq_length") {
            Integer(op, 1, 100, r.seqLength);
        } else if (n == "seq_position") {
            Integer(op, 1, 100, r.seqPosition);
        } else if (n.rfind("locc", 0) == 0 || n.rfind("hicc", 0) == 0) {
            char* end = nullptr;
            const unsigned long cc = std::strtoul(n.c_str() + 4, &end, 10);
            // The digits must run to the end of the name, so locc64 is controller 64 while locc6x
            // is unknown.
            if (end == n.c_str() + 4 || *end != '\0' || cc >= kSfzControllers)
                return Result::Unknown;
            if (!Number(op, 0.0f, 127.0f, f))
                return Result::Ok;
            // One entry per controller holds both bounds. The first of the pair creates it at
            // 0..127, so locc64=64 alone means 64..127, and a later hicc64=100 narrows it to
            // 64..100.
            auto it = std::find_if(r.ccRanges.begin(), r.ccRanges.end(), [&](const ControllerRange& c) { return c.cc == cc; });
            if (it == r.ccRanges.end())
                it = r.ccRanges.insert(r.ccRanges.end(), ControllerRange{static_cast<uint16_t>(cc), 0.0f, 127.0f});
            (n[0] == 'l' ? it->lo : it->hi) = f;
        } else if (n == "trigger") {
            if (op.value == "attack") r.trigger = Trigger::Attack;
            else if (op.value == "release" || op.value == "release_key") r.trigger = Trigger::Release;
            else if (op.value == "first") r.trigger = Trigger::First;
            else if (op.value == "legato") r.trigger = Trigger::Legato;
            else Log(2, Where(parsed, op) + ": bad value of trigger ignored: " + op.value);
        } else if (n == "group") {
            Integer(op, -2147483648.0, 2147483647.0, r.group);
        } else if (n == "off_by") {
            Integer(op, -2147483648.0, 2147483647.0, r.offBy);
        } else if (n == "pitch_keycenter") {
            if (Key(op, control, key)) r.keycenter = key;
        } else if (n == "pitch_keytrack") {
            Number(op, -1200.0f, 1200.0f, r.keytrack);
        } else if (n == "transpose") {
            Integer(op, -127, 127, r.transpose);
        } else if (n == "tune") {
            Number(op, -9600.0f, 9600.0f, r.tune);
        } else if (n == "pitch_veltrack") {
            Number(op, -9600.0f, 9600.0f, r.pitchVeltrack);
        } else if (n == "pitch_random") {
            Number(op, 0.0f, 9600.0f, r.pitchRandom);
        } else if (n == "sample") {
            // The parts are simply concatenated: with folder /kits/ and defaultPath drums/,
            // kick\a.wav becomes /kits/drums/kick/a.wav. No separator is added, so the slashes
            // between the parts have to come with them. A joined path that starts with / skips the
            // folder.
            std::string p = op.value;
            std::replace(p.begin(), p.end(), '\\', '/');
            p = control.defaultPath + p;
            r.samplePath = !p.empty() && p[0] == '/' ? p : parsed.folder + p;
        } else if (n == "offset") {
            Integer(op, 0, 4294967295.0, r.offset);
        } else if (n == "offset_random") {
            Integer(op, 0, 4294967295.0, r.offsetRandom);
        } else if (n == "end") {
            Integer(op, -1, 4294967295.0, r.end);
        } else if (n == "loop_mode" || n == "loopmode") {
            if (op.value == "no_loop") r.loopMode = LoopMode::NoLoop;
            else if (op.value == "one_shot") r.loopMode = LoopMode::OneShot;
            else if (op.value == "loop_continuous") r.loopMode = LoopMode::Continuous;
            else if (op.value == "loop_sustain") r.loopMode = LoopMode::Sustain;
            else Log(2, Where(parsed, op) + ": bad value of loop_mode ignored: " + op.value);
        } else if (n == "loop_start" || n == "loopstart") {
            Integer(op, 0, 4294967295.0, r.loopStart);
        } else if (n == "loop_end" || n == "loopend") {
            Integer(op, 0, 4294967295.0, r.loopEnd);
        } else if (n == "volume") {
            Number(op, -144.0f, 48.0f, r.volume);
        } else if (n == "amplitude") {
            Number(op, 0.0f, 100.0f, r.amplitude);
        } else if (n == "pan") {
            Number(op, -100.0f, 100.0f, r.pan);
        } else if (n == "width") {
            Number(op, -100.0f, 100.0f, r.width);
        } else if (n == "position") {
            Number(op, -100.0f, 100.0f, r.position);
        } else if (n == "amp_veltrack") {
            Number(op, -100.0f, 100.0f, r.ampVeltrack);
        } else if (n.rfind("amp_velcurve_", 0) == 0) {
            char* end = nullptr;
            // The name carries the velocity: amp_velcurve_64=0.5 sets point 64. velcurveSet tells
            // the points given in the file from untouched ones.
            const unsigned long v = std::strtoul(n.c_str() + 13, &end, 10);
            if (end == n.c_str() + 13 || *end != '\0' || v > 127)
                return Result::Unknown;
            if (Number(op, 0.0f, 1.0f, f)) {
                r.velcurve[v] = f;
                r.velcurveSet[v] = true;
                r.hasVelcurve = true;
            }
        } else if (n == "rt_decay") {
            Number(op, 0.0f, 200.0f, r.rtDecay);
        } else if ((n.rfind("ampeg_", 0) == 0 && Envelope(r.ampeg, n.substr(6), op) == Result::Ok) ||
                   (n.rfind("fileg_", 0) == 0 && Envelope(r.fileg, n.substr(6), op) == Result::Ok)) {
            // stored by Envelope
        } else if (n == "fil_type" || n == "filtype") {
            static const std::unordered_map<std::string, FilterType> types = {
                {"lpf_1p", FilterType::Lowpass1},  {"lpf_2p", FilterType::Lowpass2},
                {"hpf_1p", FilterType::Highpass1}, {"hpf_2p", FilterType::Highpass2},
                {"bpf_2p", FilterType::Bandpass2}, {"brf_2p", FilterType::Bandreject2}};
            const auto it = types.find(op.value);
            if (it == types.end())
                Log(2, Where(parsed, op) + ": unsupported fil_type ignored: " + op.value);
            else
                r.filType = it->second;
        } else if (n == "cutoff") {
            // A readable cutoff is what switches hasFilter on here; fil_type and resonance alone
            // just store their values.
            if (Number(op, 1.0f, 100000.0f, r.cutoff))
                r.hasFilter = true;
        } else if (n == "resonance") {
            Number(op, 0.0f, 40.0f, r.resonance);
        } else if (n == "fil_keytrack") {
            Number(op, -1200.0f, 1200.0f, r.filKeytrack);
        } else if (n == "fil_keycenter") {
            if (Key(op, control, key)) r.filKeycenter = key;
        } else if (n == "fil_veltrack") {
            Number(op, -9600.0f, 9600.0f, r.filVeltrack);
        } else if (n == "amplfo_freq") {
            Number(op, 0.0f, 100.0f, r.lfoFreq);
        } else if (n == "amplfo_depth") {
            Number(op, -48.0f, 48.0f, r.lfoDepth);
        } else if (n == "amplfo_delay") {
            Number(op, 0.0f, 100.0f, r.lfoDelay);
        } else if (n == "amplfo_fade") {
            Number(op, 0.0f, 100.0f, r.lfoFade);
        } else if (n.size() > 4 && n.rfind("eq", 0) == 0 && n[2] >= '1' && n[2] <= '3' && n[3] == '_' &&
                   (n.substr(4) == "freq" || n.substr(4) == "bw" || n.substr(4) == "gain")) {
            // Band digits 1..3 map to indices 0..2, so eq2_gain lands in r.eq[1]. The exact match
            // on the rest of the name lets eq2_gain_oncc20 pass on to the modulation branch.
            EqBand& b = r.eq[static_cast<size_t>(n[2] - '1')];
            const std::string what = n.substr(4);
            if (what == "freq") Number(op, 0.0f, 30000.0f, b.freq);
            else if (what == "bw") Number(op, 0.001f, 4.0f, b.bw);
            else Number(op, -96.0f, 24.0f, b.gain);
        } else {
            std::string base;
            uint32_t cc = 0;
            Target t{};
            if (!SplitController(n, base, cc) || !ModTarget(base, t))
                return Result::Unknown;
            // Already logged, so Ok keeps the caller from reporting it again as unknown.
            if (cc >= kSfzControllers) {
                Log(2, Where(parsed, op) + ": controller out of range, " + n + " ignored");
                return Result::Ok;
            }
            // Repeating a modulation appends a second entry instead of replacing the first. For
            // example, cutoff_oncc74=1200 adds target Cutoff, controller 74, amount 1200.
            if (Number(op, -1.0e6f, 1.0e6f, f))
                r.mods.push_back(Modulation{t, static_cast<uint16_t>(cc), f});
        }
        return Result::Ok;
    }
};

}  // namespace

// The caller owns the result. On a null return the partly built instrument is freed by its
// unique_ptr, which also gives up its shares in the samples acquired so far.
std::unique_ptr<Instrument> BuildInstrument(const std::string& path, const BuildLimits& limits, const LogSink& log) {
    auto say = [&](int level, const std::string& text) {
        if (log)
            log(level, text);
    };
    const ParsedInstrument parsed = ParseSfzFile(path, limits.parse, log);
    if (parsed.refused)
        return nullptr;  // the parser said why
    auto inst = std::make_unique<Instrument>();
    Builder builder{parsed, log, {}};
    for (const ParsedRegion& pr : parsed.regions) {
        Region r;
        for (const Opcode& op : pr.opcodes) {
            // insert reports true the first time a name is seen, so the message gives the first
            // place where the opcode occurs.
            if (builder.Apply(r, op, pr.control) == Result::Unknown && builder.unknown.insert(op.name).second)
                say(2, Where(parsed, op) + ": unknown opcode " + op.name + " skipped");
        }
        inst->regions.push_back(std::move(r));
    }
    // Controller values are scaled from 0..127 to 0..1: 64 is stored as about 0.504.
    for (const auto& [cc, value] : parsed.setCC)
        inst->setCC.emplace_back(static_cast<uint16_t>(cc), value / 127.0f);
    inst->labels = parsed.labels;

    // Samples: shared by path; a region whose sample cannot be used is dropped.
    std::unordered_map<std::string, std::shared_ptr<Sample>> byPath;
    // Remembers paths that failed, so a bad file used by many regions is tried and reported once.
    std::set<std::string> failed;
    std::vector<Region> kept;
    for (Region& r : inst->regions) {
        if (r.samplePath.empty()) {
            say(2, "region without a sample dropped");
            continue;
        }
        if (failed.count(r.samplePath))
            continue;
        auto it = byPath.find(r.samplePath);
        if (it == byPath.end()) {
            std::string error;
            bool tooLarge = false;
            // The part of the limit still free: with 100 MB allowed and 70 MB resident, the next
            // sample gets 30 MB. The comparison keeps the unsigned subtraction from wrapping.
            const uint64_t budget =
                limits.preloadMemoryBytes > inst->residentBytes ? limits.preloadMemoryBytes - inst->residentBytes : 0;
            std::shared_ptr<Sample> s = SampleStore::Acquire(r.samplePath, limits.preloadSeconds, budget, error, tooLarge);
            // tooLarge ends the whole load, whereas a null sample without it costs just the
            // regions that use that path.
            if (tooLarge) {
                say(1, "instrument not loaded: " + error);
                return nullptr;
            }
            if (!s) {
                failed.insert(r.samplePath);
                say(2, "sample unusable, its regions dropped: " + error);
                continue;
            }
            inst->residentBytes += s->ResidentBytes();
            if (inst->residentBytes > limits.preloadMemoryBytes) {
                say(1, "instrument not loaded: sample heads exceed the preload memory setting");
                return nullptr;
            }
            inst->streamedFrames += s->frames - s->available.load(std::memory_order_acquire);
            // The list takes its copy before the pointer is moved into byPath; the other way round
            // it would store null.
            inst->samples.push_back(s);
            it = byPath.emplace(r.samplePath, std::move(s)).first;
        }
        r.sample = it->second;
        kept.push_back(std::move(r));
    }
    inst->regions = std::move(kept);
    if (inst->regions.empty()) {
        say(1, "instrument not loaded: no playable region in " + path);
        return nullptr;
    }
    // One counter per kept region under the same index, so the region vector must not be resized
    // or reordered after this point.
    inst->sequenceCounters.assign(inst->regions.size(), 0);
    for (uint32_t i = 0; i < inst->regions.size(); ++i) {
        Region& r = inst->regions[i];
        // Flags the modulated targets, so that a reader can test one without walking the list.
        for (const Modulation& m : r.mods)
            r.modulates[static_cast<size_t>(m.target)] = true;
        // One stereo sample, fixed pan or pan modulation makes the whole instrument stereo. This
        // runs before the skips below, so a region that no key can start counts too.
        if (r.sample->channels == 2 || r.pan != 0.0f || r.modulates[static_cast<size_t>(Target::Pan)])
            inst->channels = 2;
        // A reversed range matches no note. The region stays in the vector, which keeps the
        // indices of the others valid, but enters no key list.
        if (r.lokey > r.hikey || r.lovel > r.hivel)
            continue;
        const bool release = r.trigger == Trigger::Release;
        if (release)
            ++inst->releaseRegionCount;
        else if (r.trigger == Trigger::Legato)
            continue;  // the kit plays no legato transitions
        // lokey=60 and hikey=62 put index i into lists 60, 61 and 62. Attack and First regions
        // share attackRegions, and keyMap marks just the keys that these can start.
        for (int k = r.lokey; k <= r.hikey; ++k) {
            (release ? inst->releaseRegions : inst->attackRegions)[static_cast<size_t>(k)].push_back(i);
            if (!release)
                inst->keyMap[static_cast<size_t>(k)] = 1;
        }
    }
    return inst;
}

}  // namespace Quillon::sfz
