#pragma once
// A processor driven block by block as the host adapter drives it: MIDI into
// the input queue, RunBlock over two aligned outputs, parameters by their
// processor-level index; plus instrument files for the multi-sample parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/MidiEventQueue.h"
#include "processor/Kestrion.h"
#include "tests/infra/TestFiles.h"
#include "tests/samples/SampleTestSupport.h"

namespace Quillon::test {

class KestrionRig {
public:
    using Kestrion = Processor::Kestrion;
    using P = Processor::ProcessorParams;
    static constexpr uint32_t kBlock = 48;
    static constexpr float kRate = 48000.0f;  // one block = 1 ms

    KestrionRig() : KestrionRig(std::make_unique<Kestrion>()) {}
    explicit KestrionRig(std::unique_ptr<Kestrion> processor) : k(std::move(processor)) {
        storage.assign(2 * size_t(kBlock), 0.0f);
        outs[0] = storage.data();
        outs[1] = storage.data() + kBlock;
        midiIn.Clear();
        midiOut.Clear();
        context.outputs = outs;
        context.numOutputs = 2;
        context.numFrames = kBlock;
        context.midiIn = &midiIn;
        context.midiOut = &midiOut;
        k->Init(kBlock, kRate);
        SetIdentityCurves(*k);
    }

    // The five response curves of the modulation section as straight lines
    // from (0, 0) to (1, 1), unipolar, as a preset sets them (a curve nobody
    // set reads 0 everywhere): velocity, aftertouch, brightness and keyboard
    // reach their sources unchanged.
    static void SetIdentityCurves(Kestrion& processor) {
        using Curve = Processor::Modulations::Curve;
        const uint32_t first = processor.FirstChildId(Kestrion::kModulations);
        for (const uint32_t child :
             {Processor::Modulations::kVeloCurve, Processor::Modulations::kATCurve, Processor::Modulations::kMWCurve,
              Processor::Modulations::kKBDCurve, Processor::Modulations::kMPECurve}) {
            const uint32_t c = first + processor.GetModulations().FirstChildId(child);
            processor.SetParameterPlain(c + Curve::Id(Curve::kLastActivePointIndex), 1.0f);  // two points
            processor.SetParameterPlain(c + Curve::Id(Curve::kBipolar), 0.0f);
            processor.SetParameterPlain(c + Curve::Id(Curve::kScale), 1.0f);
            processor.SetParameterPlain(c + Curve::PointXId(1), 1.0f);
            processor.SetParameterPlain(c + Curve::PointYId(0), 0.0f);
            processor.SetParameterPlain(c + Curve::PointYId(1), 1.0f);
            processor.SetParameterPlain(c + Curve::TensionId(0), 0.0f);  // straight
        }
    }

    static uint32_t Id(uint32_t index) { return Kestrion::kFirstProcessorParameterId + index; }
    void Set(uint32_t index, float normalised) { k->SetParameter(Id(index), normalised); }
    void SetPlain(uint32_t index, float plain) { k->SetParameterPlain(Id(index), plain); }
    float Plain(uint32_t index) { return k->GetParameterValue(Id(index)); }

    void NoteOn(uint8_t note, uint8_t velocity = 100, uint8_t channel = 0) {
        const uint8_t msg[3] = {uint8_t(0x90 | channel), note, velocity};
        midiIn.Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
    }
    void NoteOff(uint8_t note, uint8_t channel = 0) {
        const uint8_t msg[3] = {uint8_t(0x80 | channel), note, 0};
        midiIn.Push(Processor::MidiEventQueue::kKindMidi, 0, msg);
    }

    // Runs blocks; the MIDI input goes to the first.
    void Run(int blocks = 1) {
        for (int b = 0; b < blocks; ++b) {
            ASSERT_TRUE(k->RunBlock(context));
            midiIn.Clear();
            midiOut.Clear();
        }
    }

    const float* Left() const { return outs[0]; }
    const float* Right() const { return outs[1]; }

    // The voice that plays `note`, or -1.
    int VoiceOf(uint8_t note) const {
        for (const uint32_t v : k->GetActiveVoices())
            if (k->GetVoice(v).note.note == note)
                return int(v);
        return -1;
    }

    std::unique_ptr<Kestrion> k;
    dsp::AlignedFloatVector storage;
    float* outs[2] = {};
    Processor::MidiEventQueue midiIn;
    Processor::MidiEventQueue midiOut;
    dsp::ProcessContext context;
};

// Instrument files whose regions span given keys, loaded into the multi-sample
// parts' first microphone slot through the byte-value path the host uses.
class InstrumentFiles {
public:
    // An instrument with one region from low to high.
    std::string Write(const std::string& name, int low, int high) {
        if (!wroteSample) {
            WriteBytes(folder.Write("tone.wav"), MakeWav({Ramp(4800, 0.5f)}));
            wroteSample = true;
        }
        return folder.Write(name + ".sfz", "<region> sample=tone.wav lokey=" + std::to_string(low) +
                                               " hikey=" + std::to_string(high) + "\n");
    }

    // Sets part p's Mic1 path and drains until nothing loads (false on timeout).
    static bool Load(Processor::Kestrion& k, uint32_t part, const std::string& path) {
        const uint32_t id = KestrionRig::Id(part == 0 ? Processor::ProcessorParams::kMultiSample1Mic1FilePath
                                                      : Processor::ProcessorParams::kMultiSample2Mic1FilePath);
        uint32_t size = uint32_t(path.size());
        if (!k.SetParameterBlob(id, path.data(), &size))
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            k.DrainCommands();
            if (!k.IsLoading())
                return k.GetSfzMaster(part).IsMicrophoneLoaded(0);
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    TempFolder folder;
    bool wroteSample = false;
};

}  // namespace Quillon::test
