/*
 * Lets tests drive the voice hooks with note messages and read back, as one line of text, what the
 * hooks asked of their surroundings. HookedVoices derives from the hooks, owns the log and the
 * fakes, and connects them in its constructor. A note then runs through HandleNoteMessage into the
 * fakes, which write log entries or store values. Tests steer the answers by setting the fakes'
 * public members, and those plain reads and value writes leave no log entry.
 */
#pragma once
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "processor/VoiceHooks.h"

// Small stand-ins for what the voice hooks reach: parts, layers, the modulation
// section and the processor's parameter values. Every call is appended to one
// shared event log, so tests can check the order across collaborators.
namespace Quillon::test {

class EventLog {
public:
    // Joins the parts into one entry and separates entries by a single space. Add("A1", ".end(",
    // 3, ")") and then Add("mod.end(", 3, ")") make Take return "A1.end(3) mod.end(3)".
    template <class... T>
    void Add(const T&... parts) {
        if (!enabled)
            return;
        std::ostringstream s;
        (s << ... << parts);
        entries << (first ? "" : " ") << s.str();
        first = false;
    }
    // Empties the log as it reads it, so each result covers only the calls since the previous
    // Take. Resetting the first flag keeps the next text from starting with a space.
    std::string Take() {
        std::string out = entries.str();
        entries.str("");
        first = true;
        return out;
    }
    bool enabled = true;  // off for allocation checks: logging allocates

private:
    std::ostringstream entries;
    bool first = true;
};

class FakePart final : public Processor::ILayerPart {
public:
    FakePart(EventLog& l, std::string n) : log(l), name(std::move(n)) {}
    void StartVoice(uint32_t voice, uint8_t note, uint8_t velocity, bool legato) override {
        // The casts matter: a uint8_t streams as a character, so note 60 would appear as "<". A
        // legato start of voice 0 reads "A1.start(0,60,100,legato)".
        log.Add(name, ".start(", voice, ",", int(note), ",", int(velocity), legato ? ",legato" : "", ")");
    }
    void ReleaseVoice(uint32_t voice) override { log.Add(name, ".release(", voice, ")"); }
    void EndVoice(uint32_t voice) override { log.Add(name, ".end(", voice, ")"); }

private:
    EventLog& log;
    std::string name;
};

class FakeLayer final : public Processor::ILayerVoiceControl {
public:
    FakeLayer(EventLog& l, std::string n) : log(l), name(std::move(n)) {}
    // Null stands for an empty slot. The index is not checked against the array's size.
    Processor::ILayerPart* GetPartSlot(uint32_t slot) override { return slots[slot]; }
    // The answer is whatever the test has put into finished; ending or fading a voice does not
    // change it. The query itself is logged, so it appears in expected texts.
    bool IsVoiceFinished(uint32_t voice) override {
        log.Add(name, ".finished?(", voice, ")");
        return finished[voice];
    }
    void ResetVoiceChain(uint32_t voice) override { log.Add(name, ".resetChain(", voice, ")"); }
    void FadeOutVoice(uint32_t voice) override {
        log.Add(name, ".fadeOut(", voice, ")");
        // Stays set until a test clears it, since ResetVoiceChain only logs.
        fading[voice] = true;
    }
    bool IsVoiceFadingOut(uint32_t voice) override { return fading[voice]; }

    std::array<Processor::ILayerPart*, kPartSlots> slots{};
    std::array<bool, 16> finished{};
    std::array<bool, 16> fading{};

private:
    EventLog& log;
    std::string name;
};

// Identity response curves unless a test sets a scale; humanise leaves the
// velocity unchanged apart from an offset per layer.
class FakeModulations final : public Processor::IVoiceModulations {
public:
    explicit FakeModulations(EventLog& l) : log(l) {}
    // Note and velocity are left out of the entry, so a test on this log cannot tell them apart.
    void StartVoice(uint32_t voice, uint8_t /*note*/, uint8_t /*velocity*/, uint32_t heldKeys, bool legato) override {
        log.Add("mod.start(", voice, ",", heldKeys, legato ? ",legato" : "", ")");
    }
    void SetVoiceGate(uint32_t voice, uint32_t heldKeys) override { log.Add("mod.gate(", voice, ",", heldKeys, ")"); }
    void EndVoice(uint32_t voice) override { log.Add("mod.end(", voice, ")"); }
    // A straight scaling in place of a curve: with a scale of 0.5, an input of 0.8 gives 0.4. The
    // curve's numeric value must be below 4.
    float ApplyCurve(Curve curve, float x) override { return curveScale[static_cast<uint32_t>(curve)] * x; }
    uint8_t RandomizeVoiceHumanise(uint8_t velocity, uint32_t layer) override {
        // The sum is formed as int and narrowed to eight bits, so it wraps instead of clamping:
        // 100 + 5 gives 105, but 250 + 10 gives 4.
        return static_cast<uint8_t>(velocity + humaniseOffset[layer]);
    }
    void SetSourcePolyphonic(uint32_t source, bool shared) override {
        log.Add("mod.shared(", source, ",", shared ? 1 : 0, ")");
        sharedSource[source] = shared;
    }
    // A pair never written reads as 0, and the map lookup inserts it, so the map's size does not
    // tell how many values were set.
    float GetVoiceSourceValue(uint32_t voice, uint32_t source) override { return voiceSources[{voice, source}]; }
    void SetVoiceSourceValue(uint32_t voice, uint32_t source, float value) override {
        voiceSources[{voice, source}] = value;
        // Counts writes and not differences: storing the same value again still counts, and the
        // writes of all voices to a source add up with the shared ones.
        ++changes[source];
    }
    void SetSharedSourceValue(uint32_t source, float value) override {
        sharedSources[source] = value;
        ++changes[source];
    }

    float Voice(uint32_t voice, uint32_t source) { return voiceSources[{voice, source}]; }

    std::array<float, 4> curveScale{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<int, 2> humaniseOffset{0, 0};
    std::map<std::pair<uint32_t, uint32_t>, float> voiceSources;
    std::map<uint32_t, float> sharedSources;
    // Holds the mode last set by SetSourcePolyphonic, while sharedSources above holds values.
    std::map<uint32_t, bool> sharedSource;
    std::map<uint32_t, int> changes;

private:
    EventLog& log;
};

class FakeHookValues final : public Processor::IVoiceHookValues {
public:
    // Three values are looked up by channel; the rest ignore the channel and come from one global
    // array.
    float GetHookValue(Value value, uint32_t channel) override {
        switch (value) {
        case Value::MpeChannelPitchBend: return channelPitchBend[channel];
        case Value::MpeChannelAftertouch: return channelAftertouch[channel];
        case Value::MpeChannelBrightness: return channelBrightness[channel];
        default: return global[static_cast<uint32_t>(value)];
        }
    }
    // Reaches only the global array, so the three per-channel values are set by writing their
    // arrays directly.
    void Set(Value value, float v) { global[static_cast<uint32_t>(value)] = v; }

    std::array<float, 16> global{};
    std::array<float, 16> channelPitchBend{};
    std::array<float, 16> channelAftertouch{};
    std::array<float, 16> channelBrightness{};
};

// The hooks wired to the fakes: layer A holds parts A1 and A2, layer B holds
// B1 in slot 0 and nothing in slot 1. The glider runs at 48 kHz with 48-frame
// blocks (1 ms per block).
class HookedVoices final : public Processor::VoiceHooks {
public:
    static constexpr uint32_t kBlockSize = 48;
    static constexpr float kSampleRate = 48000.0f;

    // The connecting happens in the constructor's body because the base class is built before the
    // members, whose addresses are handed over here. Slots are filled first, so the layers are
    // complete when the hooks receive them.
    explicit HookedVoices(Processor::MtsClient* mts = nullptr) {
        layerA.slots = {&partA1, &partA2};
        layerB.slots = {&partB1, nullptr};
        Connections c;
        c.modulations = &modulations;
        c.layers[0] = &layerA;
        c.layers[1] = &layerB;
        c.glider = &glider;
        c.values = &values;
        c.mtsClient = mts;
        ConnectVoiceHooks(c);
        // The glider and the smoothers get the same block size and rate, so their times advance
        // together.
        glider.Init(kBlockSize, kSampleRate);
        InitSmoothers(kBlockSize, kSampleRate);
        BeginBlock();
    }

    // Replaces the pitch update with a log entry, which shows when an update was requested and for
    // which voice, but no pitch.
    void UpdateVoicePitch(uint32_t v, bool onlyIfChanged) override {
        log.Add("pitch(", v, onlyIfChanged ? ",ifChanged" : "", ")");
    }

    void NoteOn(uint8_t note, uint8_t velocity = 100, uint8_t channel = 0) {
        // Builds the status byte from the note-on code and the channel: channel 3 gives 0x93.
        // Channels must stay within 0 to 15, or they would spill into the message type.
        const uint8_t msg[3] = {static_cast<uint8_t>(0x90 | channel), note, velocity};
        HandleNoteMessage(msg);
    }
    void NoteOff(uint8_t note, uint8_t channel = 0) {
        const uint8_t msg[3] = {static_cast<uint8_t>(0x80 | channel), note, 0};
        HandleNoteMessage(msg);
    }
    // The glider's block: continuous tuning, then one step.
    void RunGlider() {
        ApplyContinuousTuning();
        dsp::ProcessContext context;
        context.numFrames = kBlockSize;
        glider.RunBlock(context);
    }

    // Declared ahead of the fakes that keep a reference to it, so that it is built before them and
    // destroyed after them.
    EventLog log;
    FakePart partA1{log, "A1"};
    FakePart partA2{log, "A2"};
    FakePart partB1{log, "B1"};
    FakeLayer layerA{log, "A"};
    FakeLayer layerB{log, "B"};
    FakeModulations modulations{log};
    FakeHookValues values;
    GliderModule glider;
};

}  // namespace Quillon::test
