#pragma once
// STAND-IN until the partitioned engine lands: the convolution reverb is
// written against this interface (plan record, plan fitting, engine fields set
// by the builder), and this engine convolves in the time domain, one
// multiply-add per tap and frame. Only for short responses in tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/UnitModule.h"

namespace Quillon::dsp {

struct ConvoEngineConfig {
    struct Partition {
        size_t size = 0;
        size_t count = 0;
        int64_t thread = -1;
    };
    size_t headLength = 0;
    std::vector<Partition> partitions;
};

using ConvoEngineConfigFunction = std::function<ConvoEngineConfig(size_t irLength, size_t blockSize, float rate)>;
const ConvoEngineConfig& DefaultConvoEngineConfig();
ConvoEngineConfigFunction MakeConvoEngineConfig(const ConvoEngineConfig& config);

class ConvolutionEngine final : public UnitModule {
public:
    explicit ConvolutionEngine(const std::string& name);

    void DoInit(uint32_t blockSize, float sampleRate) override;
    void DoReset(bool hard) override;
    bool UpdateParameters(const ProcessContext&) override { return true; }
    bool Process(const ProcessContext& context) override;

    size_t headLength = 0;
    std::vector<ConvoEngineConfig::Partition> partitions;
    AlignedFloatVector irLeft;
    AlignedFloatVector irRight;
    bool workersEnabled = true;

private:
    AlignedFloatVector historyLeft_, historyRight_;  // the last length - 1 inputs, then the block
    size_t length_ = 0;
};

}  // namespace Quillon::dsp
