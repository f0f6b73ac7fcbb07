#pragma once
#include <cstdint>
#include <string>

#include "processor/standins/StandInModule.h"

namespace Quillon::Processor {

// Stand-in for a layer until the voice path lands: 963 parameter ids, 20
// inputs, 2 outputs, silent.
//
// Inner layout of the real layer (local ids): pan mixers "Filter" 0..4, voice
// filters 5..72, insert slots "InsertFx1" 73..511 and "InsertFx2" 512..950,
// voice faders 951..952 ("VoiceKiller_State" first), meters "VuL" 953 and "VuR"
// 954; then the layer's own records 955..962 with their real kinds and values.
class Layer final : public standins::StandInModule {
public:
    enum OwnParam : uint32_t {
        kVolume = 955,       // dB, -70..12, 0 after construction
        kPart1Volume,
        kPart2Volume,
        kFilterOn1,
        kFilterOn2,
        kFxEnable,           // 960
        kTuning,             // -24..24
        kMorphMode,          // 962, 3 steps
        kNumParameters,      // 963
    };
    static constexpr uint32_t kNumInputs = 20;  // 0..15 filter envelope per voice, 16..19 modulation
    static constexpr uint32_t kNumOutputs = 2;
    static constexpr uint32_t kVoiceKillerState = 951;
    static constexpr uint32_t kVuL = 953;
    static constexpr uint32_t kVuR = 954;

    Layer(const std::string& name, int32_t layerIndex);

    uint32_t GetLayerIndex() const noexcept { return layerIndex_; }

private:
    uint32_t layerIndex_;
};

} // namespace Quillon::Processor
