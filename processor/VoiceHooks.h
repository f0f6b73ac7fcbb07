#pragma once
#include <cstdint>

#include "dsp/framework/Smoother.h"
#include "processor/AftertouchAndMPE.h"
#include "processor/Glider.h"
#include "processor/MtsClient.h"
#include "processorcore/VoiceHooksInterfaces.h"
#include "processor/VoiceManager.h"

namespace Quillon::Processor {

// The processor's side of the voice manager and of the aftertouch and MPE
// manager: what starting, releasing, killing and ending a voice do to the
// modulation section, the four part slots of the two layers, the glider and the
// MPE state, and whether a voice has fallen silent.
//
// A voice start runs, in order: the modulation section's voice start, the
// velocity sources (3 and 27) through the velocity curve, the channel lists and
// MPE values, the glide start (no glide for a detached note in glide mode 0),
// the tuned pitch p = clamp(note + retuning, 0, 127) as the glide target, the
// parts of layer A then layer B (filter and voice killer reset unless legato),
// and the voice's pitch update. Empty part slots are skipped everywhere.
//
// The processor connects the collaborators once at construction and provides
// the per-voice pitch update. Audio thread only; nothing allocates.
class VoiceHooks : public engine::IVoiceManager<16, engine::VoiceInfoT<engine::NoteInfo>, 1>,
                   public engine::IAftertouchAndMPEManager<16> {
public:
    static constexpr uint32_t kNumVoices = 16;
    static constexpr uint32_t kNumLayers = 2;
    using VoiceManager = engine::IVoiceManager<16, engine::VoiceInfoT<engine::NoteInfo>, 1>;
    using MpeManager = engine::IAftertouchAndMPEManager<16>;
    using GliderModule = engine::Glider<16, dsp::SmootherSRL>;

    struct Connections {
        IVoiceModulations* modulations = nullptr;
        ILayerVoiceControl* layers[kNumLayers] = {};  // layer A, layer B
        GliderModule* glider = nullptr;
        IVoiceHookValues* values = nullptr;
        MtsClient* mtsClient = nullptr;  // null: equal temperament, no note filter
    };

    void ConnectVoiceHooks(const Connections& c) { connections = c; }

    // Voice manager hooks.
    void OnStartVoice(uint32_t v, const engine::NoteInfo& n, bool legato) override;
    bool IsVoiceSilent(uint32_t v) override;
    void OnReleaseVoice(uint32_t v) override;
    MtsClient* GetMtsClient() override { return connections.mtsClient; }
    void OnKillVoice(uint32_t v) override;
    void OnVoiceEnded(uint32_t v) override;
    // Rendered voices whose layer A voice killer is fading them out.
    uint32_t CountDyingVoices() override;

    // Aftertouch and MPE manager: values through the response curves into the
    // modulation sources.
    void ResetAftertouch(bool shared) override;
    void FindVoicesForNote(uint8_t note, uint8_t channel, FoundVoices& out) override;
    void SetVoiceAftertouch(uint32_t v, float x) override;
    void SetChannelAftertouch(float x) override;
    void SetVoiceBrightness(uint32_t v, float x) override;

    // One 3-byte note message of the block: a note-on the tuning master filters
    // goes nowhere; the rest update the held keys and reach NoteOn or NoteOff.
    // Other messages are ignored.
    void HandleNoteMessage(const uint8_t data[3]);
    // The arpeggiator's question, asked when it ends latched notes: how many
    // note-offs end the note. The voices that play it; in mono modes a held
    // note whose voice a newer note took over counts as one; and never fewer
    // than the note's strikes still counted as held.
    uint8_t IsNoteSounding(uint8_t note);
    // Continuous tuning, before the glider runs: each rendered voice's glide
    // target follows the master's present tuning of its note and channel.
    void ApplyContinuousTuning();
    // Notes held at the last voice start or release.
    uint32_t GetStoredHeldKeySum() const noexcept { return storedHeldKeys; }

protected:
    // The per-voice pitch update of the block processing: glide, bend and
    // tuning into a frequency for the parts.
    virtual void UpdateVoicePitch(uint32_t v, bool onlyIfChanged) = 0;

private:
    float Value(IVoiceHookValues::Value value, uint32_t channel = 0) const;
    float TunedPitch(uint8_t note, uint8_t channel) const;
    template <class F>
    void ForEachPart(F&& f);

    Connections connections;
    uint32_t storedHeldKeys = 0;
    uint8_t lastNote = 0;
    uint8_t lastNoteValid = 0;
};

}  // namespace Quillon::Processor
