// One block of the processor (audio thread): panic, render-mode choice, the
// load hand-over, the MIDI path through the chord generator and the
// arpeggiator and the note filters, the voice manager, glide and pitch,
// modulation, the layers (in turn or as render jobs), the master bus, the
// output stage, meters and feedback, and the CPU overload check. Nothing here
// allocates, locks or throws.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "processor/Kestrion.h"
#include "processor/RendererLayerJobs.h"

namespace Quillon::Processor {

namespace {

using P = ProcessorParams;
using Stage = engine::CpuUsageLimiter::Stage;

constexpr uint32_t kNoteCount = 128;
constexpr double kA4Hz = 440.0;
constexpr int32_t kA4Note = 69;

// Equal-tempered note frequencies around 440 Hz, one float per note.
const std::array<float, kNoteCount> kNoteFrequencies = [] {
    std::array<float, kNoteCount> t{};
    for (uint32_t k = 0; k < kNoteCount; ++k)
        t[k] = float(kA4Hz * std::exp2((int32_t(k) - kA4Note) / 12.0));
    return t;
}();

// log2(y) for y > 0 from the float's exponent and mantissa, about 1e-4 off;
// the keyboard source needs no more.
float FastLog2(float y) noexcept {
    constexpr uint32_t kMantissaBits = 0x007FFFFFu;
    constexpr uint32_t kHalfExponent = 0x3F000000u;           // exponent of 0.5: 0.5 <= m < 1
    constexpr float kExponentScale = 1.1920928955078125e-7f;  // 2^-23
    uint32_t bits = 0;
    std::memcpy(&bits, &y, sizeof(bits));
    const uint32_t mantissaBits = (bits & kMantissaBits) | kHalfExponent;
    float m = 0.0f;
    std::memcpy(&m, &mantissaBits, sizeof(m));
    return float(bits) * kExponentScale - 124.225517f - 1.4980303f * m - 1.72588003f / (0.35208872f + m);
}

// 1 / 261.62558 Hz (middle C): frequency ratio to note 60.
constexpr float kInverseMiddleC = 0.00382225611f;
constexpr float kMiddleC = 60.0f;
constexpr float kKeyboardRange = 120.0f;  // notes spanned by the keyboard source

void ClearChannels(float* const* channels, uint32_t count, uint32_t frames) noexcept {
    if (!channels)
        return;
    for (uint32_t c = 0; c < count; ++c)
        if (channels[c])
            std::memset(channels[c], 0, sizeof(float) * frames);
}

bool IsMidiMessage(const MidiEventQueue::Event& e) noexcept {
    return e.kind == MidiEventQueue::kKindMidi || e.kind == MidiEventQueue::kKindMidi2;
}

bool IsNoteOn(const MidiEventQueue::Event& e) noexcept { return (e.data[0] & 0xF0) == 0x90 && e.data[2] > 0; }

// A part's playable keys for this block: its stored range, moved by its
// keyboard offset.
struct KeyRange {
    float low;
    float high;
    bool valid;
};

KeyRange Shifted(const Kestrion::PlayableKeyRange& r, float offset) noexcept {
    KeyRange k{float(r.low), float(r.high), r.valid != 0};
    if (offset != 0.0f) {
        k.low = std::trunc(std::clamp(k.low - offset, 0.0f, 127.0f));
        k.high = std::trunc(std::clamp(k.high - offset, 0.0f, 127.0f));
    }
    return k;
}

}  // namespace

float Kestrion::NoteFrequency(uint32_t k) noexcept { return kNoteFrequencies[std::min(k, kNoteCount - 1)]; }

bool Kestrion::ProcessAudioImpl(const dsp::ProcessContext& context) {
    const uint32_t frames = std::min(context.numFrames, scratchStride);
    // A held "Panic": silence, and nothing else but the load hand-over, so
    // sample, wavetable and microphone loads still complete (and the host's
    // busy state ends) however long the host holds it.
    if (OwnValue(P::kPanic) > 0.0f) {
        ClearChannels(context.outputs, std::min(context.numOutputs, kNumOutputs), context.numFrames);
        DrainCommands();
        return true;
    }
    // Render mode from the voices sounding before this block's events and the
    // measured cost of both modes; the workers get a head start.
    const uint32_t sounding = GetActiveVoices().Size();
    const bool jobs = renderMode.Choose(multicore != 0 && sounding >= 2, sounding);
    const auto renderStart = std::chrono::steady_clock::now();
    if (jobs) {
        SetWakeCount(renderMode.Workers(sounding, uint32_t(KestrionRenderer::kWorkerCount)));
        WakeWorkers();
    }
    // Meters and editor feedback only for a shown editor, outside preset loads
    // and offline renders.
    const bool editorFeedback = context.offline == 0 && !presetLoading && presetLoaded && guiVisible;
    // The CPU measurement of the block starts.
    engine::CpuUsageLimiter& limiter = GetCpuLimiter();
    limiter.BeginBlock();
    // The load hand-over: the host's byte values in, finished loads swapped
    // in, new loads out.
    DrainCommands();

    // Chord generator, then arpeggiator, into their queues.
    dsp::ProcessContext c = context;
    c.inputs = nullptr;
    c.numInputs = 0;
    c.outputs = nullptr;
    c.numOutputs = 0;
    chordQueue.Clear();
    c.midiOut = &chordQueue;
    RunChild<kChordGenerator>(c);
    arpQueue.Clear();
    c.inputs = arpInputs.data();
    c.numInputs = uint32_t(arpInputs.size());
    c.midiIn = &chordQueue;
    c.midiOut = &arpQueue;
    RunChild<kArpSeq>(c);

    // Note filters and the voice manager.
    if (OwnValue(P::kOutRangeVoicesMode) > 0.0f)
        FilterOutOfRangeNotes();
    BeginBlock();
    HandleNoteEvents();
    UpdateVoices();

    // The rest of the block reads the arpeggiator's notes.
    dsp::ProcessContext block = context;
    block.midiIn = &arpQueue;
    block.numFrames = frames;

    // Aftertouch and MPE, glide, pitch and modulation.
    ProcessAftertouchAndMpe(arpQueue, GetActiveVoices(), frames);
    limiter.StartMeasure(Stage::kVoicesProcess);
    ApplyContinuousTuning();
    c = block;
    c.inputs = gliderInputs.data();
    c.numInputs = uint32_t(gliderInputs.size());
    c.outputs = nullptr;
    c.numOutputs = 0;
    RunChild<kGlider>(c);
    for (const uint32_t v : GetActiveVoices())
        UpdateVoicePitch(v, true);
    c = block;
    c.inputs = nullptr;
    c.numInputs = 0;
    c.outputs = nullptr;
    c.numOutputs = 0;
    GetModulations().SetEnvelopesInUse(EnvelopesInUse());
    GetModulations().ProcessVoices(c, GetActiveVoices());

    // The voices each layer still plays, rendered.
    GetLayer(0).CollectActiveVoices(GetActiveVoices(), layerVoices[0]);
    GetLayer(1).CollectActiveVoices(GetActiveVoices(), layerVoices[1]);
    RenderLayers(block, jobs, editorFeedback);
    renderMode.Report(double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                    renderStart)
                                 .count()),
                      layerVoices[0].Size() + layerVoices[1].Size());
    limiter.StopMeasure(Stage::kVoicesProcess);

    // Master bus.
    c = block;
    c.inputs = masterBusInputs.data();
    c.numInputs = MasterFXBus::kNumInputs;
    c.outputs = masterBusOutputs.data();
    c.numOutputs = MasterFXBus::kNumOutputs;
    RunChild<kMasterFX>(c);

    // Output stage.
    RenderOutputStage(context, frames);

    // Meters and editor feedback.
    if (editorFeedback && context.outputs && context.numOutputs >= 2) {
        c = block;
        c.outputs = nullptr;
        c.numOutputs = 0;
        c.numInputs = 1;
        c.inputs = context.outputs;
        RunChild<kMasterVuL>(c);
        c.inputs = context.outputs + 1;
        RunChild<kMasterVuR>(c);
        CollectEditorFeedback(block);
    }

    // The CPU measurement ends and the overload check runs; the sequencer's
    // step changes go to the editor.
    limiter.StopMeasure(Stage::kFullProcess);
    CheckOverload();
    if (!presetLoading)
        PublishSequencerStepFeedback();
    return true;
}

// Note-ons outside the keys the multi-sample parts can play are dropped (their
// note-offs are kept). A part's range is computed once its instrument has
// loaded and kept until its Mic1 path changes; its keyboard offset moves it
// for the block. A bypassed part's range does not count.
void Kestrion::FilterOutOfRangeNotes() noexcept {
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p) {
        PlayableKeyRange& r = GetPlayableKeyRange(p);
        if (r.valid)
            continue;
        const SFZMaster& master = GetSfzMaster(p);
        bool loaded = false;
        for (uint32_t mic = 0; mic < SFZMaster::kNumMicrophones; ++mic)
            loaded = loaded || master.IsMicrophoneLoaded(mic);
        if (!loaded)
            continue;
        RecomputePlayableNotes(p);
        const PlayableNotes& map = GetPlayableNotes(p);
        constexpr uint8_t kNoLow = 128;
        constexpr uint8_t kNoHigh = 255;
        r.low = kNoLow;
        r.high = kNoHigh;
        for (uint32_t k = 0; k < kNumKeys; ++k) {
            if (map[k] == 0)
                continue;
            if (r.low == kNoLow)
                r.low = uint8_t(k);
            r.high = uint8_t(k);
        }
        r.valid = 1;
    }
    if (arpQueue.count == 0)
        return;

    std::array<KeyRange, kNumMultiSampleParts> ranges{};
    std::array<bool, kNumMultiSampleParts> bypassed{};
    for (uint32_t p = 0; p < kNumMultiSampleParts; ++p) {
        MultiSampleEngines& part = GetMultiSamplePart(p);
        bypassed[p] = part.IsFullyBypassed().fully;
        ranges[p] = Shifted(GetPlayableKeyRange(p), part.GetEngine().GetKeyboardOffset());
    }
    KeyRange range;
    if (bypassed[0])
        range = ranges[1];
    else if (bypassed[1])
        range = ranges[0];
    else
        range = KeyRange{std::min(ranges[0].low, ranges[1].low), std::max(ranges[0].high, ranges[1].high),
                         ranges[0].valid && ranges[1].valid};
    if (!range.valid)
        return;
    const uint32_t count = std::min(arpQueue.count, MidiEventQueue::kCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        MidiEventQueue::Event& e = arpQueue.events[i];
        if (IsMidiMessage(e) && IsNoteOn(e) && (float(e.data[1]) < range.low || float(e.data[1]) > range.high))
            e.kind = 0;
    }
}

// Note messages of the arpeggiator's queue to the voice manager; a note-on the
// tuning master filters goes nowhere (VoiceHooks::HandleNoteMessage).
void Kestrion::HandleNoteEvents() noexcept {
    const uint32_t count = std::min(arpQueue.count, MidiEventQueue::kCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const MidiEventQueue::Event& e = arpQueue.events[i];
        if (IsMidiMessage(e))
            HandleNoteMessage(e.data);
    }
}

// The envelopes the parts and layers read this block: a part that is not
// fully bypassed reads its amplifier envelope, and a layer holding such a
// part its filter envelope. (Asking a part whether it is fully bypassed may
// settle its bypass fade when none of its voices plays; the layers ask the
// same later in the block, after the envelopes ran, and settle it then in
// every case where it settles here.)
uint32_t Kestrion::EnvelopesInUse() noexcept {
    const std::array<ILayerPart*, kNumParts> parts = {&GetMultiSamplePart(0), &GetMultiSamplePart(1),
                                                      &GetSynthPart(0), &GetSynthPart(1)};
    uint32_t mask = 0;
    for (uint32_t p = 0; p < kNumParts; ++p) {
        if (parts[p]->IsFullyBypassed().fully)
            continue;
        mask |= 1u << kAmplitudeEnvelope[p];
        for (uint32_t l = 0; l < 2; ++l)
            for (uint32_t s = 0; s < 2; ++s)
                if (GetLayer(l).GetPartSlot(s) == parts[p])
                    mask |= 1u << (Modulations::kLayerAFilterEnv + l);
    }
    return mask;
}

void Kestrion::RenderLayers(const dsp::ProcessContext& block, bool jobs, bool editorFeedback) noexcept {
    for (uint32_t l = 0; l < 2; ++l) {
        dsp::ProcessContext& c = layerContexts[l];
        c = block;
        c.inputs = layerInputs[l].data();
        c.numInputs = Layer::kNumInputs;
        c.outputs = layerOutputs[l].data();
        c.numOutputs = Layer::kNumOutputs;
    }
    if (jobs) {
        Render([this, editorFeedback] { BuildRenderJobs(editorFeedback); }, block);
        ++jobRenderedBlocks;
        return;
    }
    GetLayer(0).ProcessBlock(layerContexts[0], layerVoices[0]);
    GetLayer(1).ProcessBlock(layerContexts[1], layerVoices[1]);
}

// Per layer a begin job, a job per voice and a finish job (meters only with
// the editor feedback on); see BuildLayerRenderJobs.
void Kestrion::BuildRenderJobs(bool editorFeedback) noexcept {
    using Task = engine::LayerRenderTask<Layer, Layer::VoiceList>;
    const std::array<Task, 2> tasks = {
        {{&GetLayer(0), &layerContexts[0], &layerVoices[0]}, {&GetLayer(1), &layerContexts[1], &layerVoices[1]}}};
    engine::BuildLayerRenderJobs(static_cast<KestrionRenderer&>(*this), tasks, editorFeedback);
}

// output c = ("MasterVolume" gain x master-bus output c) x kOutputScale.
void Kestrion::RenderOutputStage(const dsp::ProcessContext& context, uint32_t frames) noexcept {
    if (!context.outputs || frames < 4)
        return;
    masterVolume.ProcessBlock(masterVolumeGain.data(), frames);
    const float* gain = masterVolumeGain.data();
    const uint32_t channels = std::min(context.numOutputs, kNumOutputs);
    for (uint32_t ch = 0; ch < channels; ++ch) {
        float* out = context.outputs[ch];
        const float* bus = masterBusOutputs[ch];
        if (!out)
            continue;
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = (gain[i] * bus[i]) * kOutputScale;
    }
}

// After the block: voices beyond the CPU budget fade out; ten blocks after the
// last limiting or voice start the editor learns how many voices the budget
// affords ("LimitedPolyphonyDisplay"; the record always, the packet unless a
// preset loads).
void Kestrion::CheckOverload() noexcept {
    engine::CpuUsageLimiter& limiter = GetCpuLimiter();
    const uint32_t kill = limiter.GetOverloadKillCount();
    limiting = kill > 0 ? 1 : 0;
    KillVoices(int32_t(kill));
    if (limiting || (limiter.IsEnabled() && limiter.GetStartsInBlock() > 0)) {
        limitCountdown = kLimitCountdownBlocks;
        return;
    }
    if (limitCountdown == 0 || --limitCountdown != 0)
        return;
    const engine::CpuUsageLimiter::AffordableVoices affordable = limiter.GetAffordableVoiceCount();
    if (!affordable.valid)
        return;
    // The record's range starts at one voice: none affordable shows as one,
    // so the editor never reads a value below the range.
    constexpr uint32_t kLowestShown = 1;
    const float n = float(std::max(std::min(GetPolyphony(), affordable.count), kLowestShown));
    dsp::ModuleParam& record = OwnParam(P::kLimitedPolyphonyDisplay);
    if (record.GetValue() == n)
        return;
    record.StorePlain(n);
    if (!presetLoading)
        PushValuePacket(kFirstProcessorParameterId + P::kLimitedPolyphonyDisplay, record.GetNormalizedValue());
}

void Kestrion::UpdateVoicePitch(uint32_t v, bool onlyIfChanged) {
    float p = GetGlider().GetVoicePitch(v);
    if (p == KestrionGlider::kNoValue)
        p = float(GetVoice(v).note.note);
    const float whole = std::floor(p);
    const auto note = uint32_t(std::clamp(whole, 0.0f, float(kNoteCount - 1)));
    const float f =
        OwnValue(P::kMasterTune) * std::exp2((GetVoicePitchOffset(v) + p - whole) / 12.0f) * kNoteFrequencies[note];
    if (onlyIfChanged && f == lastVoiceFrequencies[v])
        return;
    lastVoiceFrequencies[v] = f;
    using MultiSample = MultiSampleEngine;
    const float playerHz = f >= MultiSample::kMinVoicePlayerFrequency
                               ? std::min(f, MultiSample::kMaxVoicePlayerFrequency)
                               : MultiSample::kMinVoicePlayerFrequency;  // NaN -> the lowest
    GetMultiSamplePart(0).GetEngine().SetVoicePlayerFrequency(v, playerHz);
    GetMultiSamplePart(1).GetEngine().SetVoicePlayerFrequency(v, playerHz);
    GetSynthPart(0).GetEngine().SetVoiceFrequency(v, f);
    GetSynthPart(1).GetEngine().SetVoiceFrequency(v, f);

    // Keyboard source: the pitch as a note number over 120, through the
    // keyboard response curve.
    float x = 12.0f * FastLog2(f * kInverseMiddleC) + kMiddleC;
    x = (x >= 0.0f ? std::min(x, kKeyboardRange) : 0.0f) / kKeyboardRange;  // NaN -> 0
    Modulations& mod = GetModulations();
    const float keyboard = mod.ApplyCurve(IVoiceModulations::Curve::Keyboard, x);
    if (keyboard != mod.GetVoiceSourceValue(v, IVoiceModulations::kKeyboard))
        mod.SetVoiceSourceValue(v, IVoiceModulations::kKeyboard, keyboard);
}

}  // namespace Quillon::Processor
