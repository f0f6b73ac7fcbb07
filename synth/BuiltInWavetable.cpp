#include "synth/BuiltInWavetable.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "processorcore/FlushDenormals.h"
#include "synth/MipMapKernels.h"

namespace Quillon::Processor {

namespace {

constexpr uint32_t kSamples = WavetableFrame::kSamples;
constexpr uint32_t kLevels = WavetableFrame::kLevels;
constexpr float kSawPeak = 0.999f;  // the saw stays just inside +-1

using Samples = std::array<float, BuiltInWavetable::kFrames * kSamples>;
using Levels = std::array<float, BuiltInWavetable::kFrames * kLevels * kSamples>;

Samples MakeSamples() {
    Samples s{};
    for (uint32_t i = 0; i < kSamples; ++i) {
        const double x = double(i) / kSamples;  // phase in cycles
        s[i] = float(std::sin(2.0 * std::numbers::pi * x));
        // Triangle: rises to +1 at a quarter cycle, falls to -1 at three
        // quarters, back to 0 at the end.
        s[kSamples + i] = float(x < 0.25 ? 4.0 * x : (x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0));
        s[2 * kSamples + i] = float(kSawPeak * (1.0 - 2.0 * double(i) / double(kSamples - 1)));
        s[3 * kSamples + i] = i < kSamples / 2 ? 1.0f : -1.0f;
    }
    return s;
}

const Samples& SampleData() {
    static const Samples samples = MakeSamples();
    return samples;
}

// The levels of the four frames, computed on the calling thread (on the heap:
// 288 KiB are too much for a thread's stack).
const Levels& LevelData() {
    static const std::unique_ptr<const Levels> levels = [] {
        auto data = std::make_unique<Levels>();
        auto frame = std::make_unique<WavetableFrame>();
        MipMapFfts ffts;
        ffts.Prepare();
        engine::ScopedFlushDenormals flush;
        for (uint32_t f = 0; f < BuiltInWavetable::kFrames; ++f) {
            ComputeFrameMipMaps(*frame, SampleData().data() + f * kSamples, ffts);
            std::memcpy(data->data() + f * kLevels * kSamples, frame->levelData, sizeof(frame->levelData));
        }
        return std::unique_ptr<const Levels>(std::move(data));
    }();
    return *levels;
}

}  // namespace

const float* BuiltInWavetable::Samples() { return SampleData().data(); }

const float* BuiltInWavetable::Level(uint32_t frame, uint32_t level) {
    return LevelData().data() + (frame * kLevels + level) * kSamples;
}

}  // namespace Quillon::Processor
