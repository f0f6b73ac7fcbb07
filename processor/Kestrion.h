#pragma once
#include <array>
#include <cstdint>

#include "dsp/framework/Module.h"
#include "processorsdk/OutputPackets.h"

namespace Quillon::Processor {

// A block of bytes the processor owns (a parameter's byte value).
struct ParameterBlob {
    uint32_t size = 0;
    const void* data = nullptr;
};

// A feedback list handed out once: the records and how many there were.
template <class Packet>
struct PacketSpan {
    const Packet* data = nullptr;  // null when empty
    uint64_t count = 0;
};

// The instrument's processor: the object the host adapter (DsplibProcessor)
// holds by value and drives.
//
// This version holds no module tree yet: it keeps a plain normalised value for
// each of its parameter ids (all 0 at construction), names them "Param_<id>",
// stores no byte values, publishes no feedback and renders silence. The module
// tree (modulation, layers, parts, master bus, arpeggiator, meters) replaces the
// inside of this class behind the same surface.
//
// Surface the adapter relies on (and nothing else):
// - constants: kNumParameters (ids 0 .. kNumParameters-1 belong to the
//   processor), kNumAuxOutputs; numInputs/numOutputs of the Module base (0, 2);
// - the module protocol of dsp::Module: Init(blockSize, rate) (called on every
//   sample-rate change), Terminate(), RunBlock(context) once per block with at
//   most blockSize frames, a multiple of 4, on 16-byte aligned buffers;
// - SetParameter(id, value): stores a normalised value and carries the
//   processor-level side effects itself: "Panic" (kPanicId) at 0.5 or more
//   resets the tree hard and calls OnPanic; "PresetLoading" (kPresetLoadingId)
//   sets the preset-loading flag, and when it falls to 0 resets softly, sets
//   the preset-loaded flag and calls OnPresetLoading. The adapter adds nothing;
// - GetParameter(id) → normalised value (-1 for an id it does not own),
//   GetParameterName(id, sink);
// - SetParameterBlob(id, data, size) → accepted, GetParameterBlob(id) → bytes;
// - DrainCommands() (idle-thread load hand-over), IsLoading() (a load is open);
// - TakeValuePackets() / TakeBlobPackets(): the feedback lists, emptied by the
//   call; the records stay readable until the next block.
// Thread use: everything runs on the thread the adapter is called on; RunBlock
// never allocates, locks or throws.
class Kestrion : public dsp::Module {
public:
    static constexpr uint32_t kNumParameters = 20204;    // flat ids 0..20203
    static constexpr uint32_t kNumAuxOutputs = 4;        // visualiser channels
    static constexpr uint32_t kPanicId = 20064;          // "Panic"
    static constexpr uint32_t kPresetLoadingId = 20065;  // "PresetLoading"

    Kestrion();
    ~Kestrion() override = default;

    // Module protocol.
    bool SetParameter(uint32_t id, float normalised) override;
    float GetParameter(uint32_t id) override;
    void GetParameterName(uint32_t id, dsp::ParameterNameSink& out) override;
    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const dsp::ProcessContext& context) override;
    bool Process(const dsp::ProcessContext& context) override;

    // Processor hooks of the parameter side effects.
    virtual void OnPanic() {}
    virtual void OnPresetLoading(bool /*loading*/) {}

    // Byte values: none are stored yet, so every write is refused and every
    // read is empty.
    bool SetParameterBlob(uint32_t id, const void* data, uint32_t* size);
    ParameterBlob GetParameterBlob(uint32_t id) const;

    // Load hand-over: nothing is ever loading yet.
    void DrainCommands() {}
    bool IsLoading() const { return false; }

    // Editor feedback: nothing is published yet.
    PacketSpan<OutputValuePacket> TakeValuePackets() { return {}; }
    PacketSpan<OutputBlobPacket> TakeBlobPackets() { return {}; }

    bool IsPresetLoading() const { return presetLoading; }
    bool IsPresetLoaded() const { return presetLoaded; }

private:
    std::array<float, kNumParameters> values_{};
    bool presetLoading = false;
    bool presetLoaded = false;
};

} // namespace Quillon::Processor
