#pragma once
// A processor with files to load: WAV and instrument fixtures in a temporary
// folder, byte values set as the host sets them, and drains run until the
// loads have settled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processor/Kestrion.h"
#include "tests/samples/SampleTestSupport.h"

namespace Quillon::test {

inline constexpr uint32_t kFirstProcessorId = Processor::Kestrion::kFirstProcessorParameterId;
inline constexpr uint32_t kMicrophoneId = kFirstProcessorId + Processor::ProcessorParams::kMultiSample1Mic1FilePath;
inline constexpr uint32_t kWavetableId = kFirstProcessorId + Processor::ProcessorParams::kSynth1WavetableFilePath;
inline constexpr uint32_t kSampleId = kFirstProcessorId + Processor::ProcessorParams::kSynth1SampleFilePath1;
inline constexpr uint32_t kImpulseResponseId = kFirstProcessorId + Processor::ProcessorParams::kImpulseResponseFilePath;
inline constexpr uint32_t kRoutingId = kFirstProcessorId + Processor::ProcessorParams::kLayerPartsRouting;

class FilePathFixture {
public:
    static constexpr uint32_t kBlock = 48;
    static constexpr float kRate = 48000.0f;

    FilePathFixture() : k(std::make_unique<Processor::Kestrion>()) {
        k->Init(kBlock, kRate);
        wavA = folder.Write("a.wav", "");
        WriteBytes(wavA, MakeWav({Ramp(4800, 0.5f)}));
        wavB = folder.Write("b.wav", "");
        WriteBytes(wavB, MakeWav({Ramp(2400, 0.5f), Ramp(2400, 0.25f)}));
        notAudio = folder.Write("not-audio.wav", "these bytes are no audio file");
        subfolder = folder.MakeFolder("a-folder");
    }

    // The byte value as the host sets it; size is what the call leaves in *size.
    bool Set(uint32_t id, const std::string& bytes, uint32_t* sizeOut = nullptr) {
        uint32_t size = uint32_t(bytes.size());
        const bool accepted = k->SetParameterBlob(id, bytes.data(), &size);
        if (sizeOut)
            *sizeOut = size;
        return accepted;
    }

    // Drains until nothing loads any more, the impulse-response worker
    // included (true), or the limit passes (false), keeping every slot that a
    // drain reported changed.
    bool Settle(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            k->DrainCommands();
            for (uint32_t slot : k->GetChangedSampleSlots())
                changedSlots.push_back(slot);
            if (!k->IsLoading() && !k->GetConvolutionReverb().IsLoading())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const dsp::SmartSampleData* Sample(uint32_t slot) { return k->GetSampleManager().GetSample(slot); }
    size_t Frames(uint32_t slot) {
        const auto* s = Sample(slot);
        return s ? s->GetNumFrames() : 0;
    }

    TempFolder folder;
    std::unique_ptr<Processor::Kestrion> k;
    std::string wavA;  // 4800 frames, mono
    std::string wavB;  // 2400 frames, stereo
    std::string notAudio;
    std::string subfolder;
    std::vector<uint32_t> changedSlots;
};

}  // namespace Quillon::test
