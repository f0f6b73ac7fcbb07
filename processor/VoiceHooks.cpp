/*
 * Carries note events through to the modulation sources, the glider and the parts of the layers,
 * one voice index at a time. Raw messages are decoded into note-on and note-off events, while the
 * voice hooks start, release, fade and end single voices. A start works in a fixed order:
 * modulation sources, MPE values, glider, layer parts, then pitch. The last note and the held-key
 * sum outlive a start, and the next one uses them to decide where its glide begins. Layers, hook
 * values and the tuning client may be null; the modulations and the glider are used unchecked.
 */
#include "processor/VoiceHooks.h"

#include <algorithm>
#include <cmath>

namespace Quillon::Processor {

namespace {

using Value = IVoiceHookValues::Value;
using Curve = IVoiceModulations::Curve;

constexpr float kMaxVelocity = 127.0f;

// Stops the limiter's "StartVoice" measure however the start is left.
class StartVoiceMeasure {
public:
    explicit StartVoiceMeasure(engine::CpuUsageLimiter& l) : limiter(l) { limiter.BeginVoiceStart(); }
    ~StartVoiceMeasure() { limiter.StopMeasure(engine::CpuUsageLimiter::kStartVoice); }
    StartVoiceMeasure(const StartVoiceMeasure&) = delete;
    StartVoiceMeasure& operator=(const StartVoiceMeasure&) = delete;

private:
    engine::CpuUsageLimiter& limiter;
};

}  // namespace

// Without a value source every setting reads 0, so the velocity curve counts as off, the glide
// mode as 0 and the polyphony as below two.
float VoiceHooks::Value(IVoiceHookValues::Value value, uint32_t channel) const {
    return connections.values != nullptr ? connections.values->GetHookValue(value, channel) : 0.0f;
}

// The retuning is a fractional offset: note 60 with -0.5 gives 59.5. The sum is clamped, so note
// 127 with +1 stays at 127. Without a client the note number itself is the pitch.
float VoiceHooks::TunedPitch(uint8_t note, uint8_t channel) const {
    const double r = connections.mtsClient != nullptr ? connections.mtsClient->RetuningInSemitones(note, channel) : 0.0;
    return static_cast<float>(std::clamp(note + r, 0.0, 127.0));
}

template <class F>
void VoiceHooks::ForEachPart(F&& f) {
    for (ILayerVoiceControl* layer : connections.layers) {
        if (layer == nullptr)
            continue;
        for (uint32_t slot = 0; slot < ILayerVoiceControl::kPartSlots; ++slot) {
            if (ILayerPart* part = layer->GetPartSlot(slot))
                f(*part);
        }
    }
}

void VoiceHooks::OnStartVoice(uint32_t v, const engine::NoteInfo& n, bool legato) {
    // Declared first and so destroyed last: the measured time spans the whole start, including the
    // final pitch update.
    StartVoiceMeasure measure(GetCpuLimiter());
    IVoiceModulations& mod = *connections.modulations;
    const uint32_t heldKeys = GetHeldKeySum();
    mod.StartVoice(v, n.note, n.velocity, heldKeys, legato);

    const float velocity = mod.ApplyCurve(Curve::Velocity, n.velocity / 127.0f);
    // Compared after StartVoice, so the write is skipped when the source already holds the curved
    // value.
    if (velocity != mod.GetVoiceSourceValue(v, IVoiceModulations::kVelocity))
        mod.SetVoiceSourceValue(v, IVoiceModulations::kVelocity, velocity);
    if (1.0f - velocity != mod.GetVoiceSourceValue(v, IVoiceModulations::kInverseVelocity))
        mod.SetVoiceSourceValue(v, IVoiceModulations::kInverseVelocity, 1.0f - velocity);

    // Keeps its defaults when MPE is off, yet is still passed on, so StartVoiceMpe runs for every
    // start.
    StartValues mpe;
    if (IsMpeEnabled()) {
        const uint32_t c = n.channel & 0x0F;
        mpe.pitchBend = Value(Value::PitchBend) * Value(Value::PitchBendRange);
        mpe.channelPitch = Value(Value::MpeChannelPitchBend, c) * Value(Value::MpePitchRange);
        mpe.channelAftertouch = Value(Value::MpeChannelAftertouch, c);
        mpe.channelBrightness = Value(Value::MpeChannelBrightness, c);
        mpe.globalBrightness = Value(Value::MpeGlobalBrightness);
    }
    StartVoiceMpe(v, n.channel, legato, mpe);

    // Reads back the source written above, so with the curve on the parts follow the curved
    // velocity, otherwise the played one.
    const uint8_t partVelocity =
        Value(Value::VeloAmpCurveOn) > 0.0f
            ? ModulationValueToByte(mod.GetVoiceSourceValue(v, IVoiceModulations::kVelocity), kMaxVelocity)
            : n.velocity;

    GliderModule& glider = *connections.glider;
    const int32_t glideMode = static_cast<int32_t>(Value(Value::GliderMode));
    // storedHeldKeys still dates from the previous start or release here. It must not be refreshed
    // before this test: in mode 0, a sum of 0 marks the new note as detached. Other modes glide
    // from the last note even after all keys were let go.
    if (glideMode == 0 && storedHeldKeys == 0)
        glider.Reset(false);  // a detached note does not glide
    else if (lastNoteValid)
        glider.JumpVoice(v, lastNote);
    // Overwritten only after JumpVoice has used the previous note as the glide's origin.
    lastNote = n.note;
    lastNoteValid = 1;
    storedHeldKeys = heldKeys;

    // ApplyContinuousTuning reads this note and channel back to work out the voice's pitch again
    // later.
    glider.SetVoiceNote(v, n.note, n.channel);
    glider.StartVoice(v, TunedPitch(n.note, n.channel));

    for (uint32_t layerIndex = 0; layerIndex < kNumLayers; ++layerIndex) {
        ILayerVoiceControl* layer = connections.layers[layerIndex];
        const uint8_t layerVelocity = mod.RandomizeVoiceHumanise(partVelocity, layerIndex);
        if (layer == nullptr)
            continue;
        for (uint32_t slot = 0; slot < ILayerVoiceControl::kPartSlots; ++slot) {
            if (ILayerPart* part = layer->GetPartSlot(slot))
                part->StartVoice(v, n.note, layerVelocity, legato);
        }
        // A legato start leaves the layer's chain for this voice running on.
        if (!legato)
            layer->ResetVoiceChain(v);
    }

    UpdateVoicePitch(v, false);
}

// One unfinished layer keeps the voice sounding; missing layers count as finished.
bool VoiceHooks::IsVoiceSilent(uint32_t v) {
    for (ILayerVoiceControl* layer : connections.layers) {
        if (layer != nullptr && !layer->IsVoiceFinished(v))
            return false;
    }
    return true;
}

void VoiceHooks::OnReleaseVoice(uint32_t v) {
    // Stored for the glide test of the next start, and passed on to the voice's gate below.
    storedHeldKeys = GetHeldKeySum();
    ForEachPart([v](ILayerPart& part) { part.ReleaseVoice(v); });
    connections.modulations->SetVoiceGate(v, storedHeldKeys);
}

// Only starts the fade-out; modulation and parts are ended in OnVoiceEnded.
void VoiceHooks::OnKillVoice(uint32_t v) {
    for (ILayerVoiceControl* layer : connections.layers) {
        if (layer != nullptr)
            layer->FadeOutVoice(v);
    }
}

// Takes the channel from the voice's record, which must therefore still hold the ended note.
void VoiceHooks::OnVoiceEnded(uint32_t v) {
    EndVoiceMpe(v, GetVoice(v).note.channel);
    connections.modulations->EndVoice(v);
    ForEachPart([v](ILayerPart& part) { part.EndVoice(v); });
}

uint32_t VoiceHooks::CountDyingVoices() {
    // The first layer stands for all of them, since OnKillVoice fades the layers together.
    ILayerVoiceControl* layerA = connections.layers[0];
    if (layerA == nullptr)
        return 0;
    uint32_t dying = 0;
    for (uint32_t v : GetActiveVoices())
        dying += layerA->IsVoiceFadingOut(v) ? 1 : 0;
    return dying;
}

void VoiceHooks::ResetAftertouch(bool shared) {
    connections.modulations->SetSourcePolyphonic(IVoiceModulations::kAftertouch, shared);
}

// Appends without clearing the list; several voices can match when a note was struck repeatedly.
void VoiceHooks::FindVoicesForNote(uint8_t note, uint8_t channel, FoundVoices& out) {
    for (uint32_t v : GetActiveVoices()) {
        const auto& r = GetVoice(v);
        if (r.active && r.note.note == note && r.note.channel == channel)
            out.Append(static_cast<uint8_t>(v));
    }
}

void VoiceHooks::SetVoiceAftertouch(uint32_t v, float x) {
    IVoiceModulations& mod = *connections.modulations;
    mod.SetVoiceSourceValue(v, IVoiceModulations::kAftertouch, mod.ApplyCurve(Curve::Aftertouch, x));
}

void VoiceHooks::SetChannelAftertouch(float x) {
    IVoiceModulations& mod = *connections.modulations;
    mod.SetSharedSourceValue(IVoiceModulations::kAftertouch, mod.ApplyCurve(Curve::Aftertouch, x));
}

void VoiceHooks::SetVoiceBrightness(uint32_t v, float x) {
    IVoiceModulations& mod = *connections.modulations;
    mod.SetVoiceSourceValue(v, IVoiceModulations::kBrightness, mod.ApplyCurve(Curve::Brightness, x));
}

void VoiceHooks::HandleNoteMessage(const uint8_t data[3]) {
    const uint8_t status = data[0];
    // Lets only note-off (0x8n) and note-on (0x9n) through: 0x93 masks to 0x80, but 0xB0 to 0xA0.
    if ((status & 0xE0) != 0x80)
        return;
    const engine::NoteInfo n{static_cast<uint8_t>(data[1] & 0x7F), data[2], static_cast<uint8_t>(status & 0x0F), 0};
    // A note-on with velocity 0 counts as a note-off.
    const bool noteOn = (status & 0xF0) == 0x90 && data[2] > 0;
    if (!noteOn) {
        // Note-offs bypass the tuning filter, so a note started before the filter began to reject
        // it can still be released.
        HandleNoteOffEvent(n);
        return;
    }
    if (MtsClient* mts = GetMtsClient(); mts != nullptr && mts->ShouldFilterNote(n.note, n.channel))
        return;
    HandleNoteOnEvent(n);
}

// Gives a count rather than a yes or no: one sounding voice with two held strikes returns 2.
uint8_t VoiceHooks::IsNoteSounding(uint8_t note) {
    uint8_t k = 0;
    for (uint32_t v = 0; v < kNumVoices; ++v) {
        const auto& r = GetVoice(v);
        k += (r.active && r.note.note == note) ? 1 : 0;
    }
    // With polyphony below two, a held key can be on the note stack without a voice of its own; it
    // counts once.
    if (k == 0 && static_cast<int32_t>(Value(Value::Polyphony)) < 2 && IsOnNoteStack(note))
        k = 1;
    // Strikes of the note still counted as held need a note-off each, voice or
    // not: a voice stolen while its key was held, or two strikes on one voice
    // ("PolyMode" 0). Fewer note-offs would leave the key held for good, so
    // that detached notes glide, the mono modulators never retrigger and a
    // mono voice falls back to a key nobody holds.
    return std::max(k, GetHeldKeyCount(note));
}

void VoiceHooks::ApplyContinuousTuning() {
    GliderModule& glider = *connections.glider;
    if (connections.mtsClient == nullptr || !glider.IsContinuousTuning())
        return;
    for (uint32_t v : GetActiveVoices())
        glider.RetuneVoice(v, TunedPitch(glider.GetVoiceNote(v), glider.GetVoiceChannel(v)));
}

}  // namespace Quillon::Processor
