#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "dsp/framework/AlignedVector.h"
#include "dsp/framework/ModuleContainer.h"

namespace Quillon::Processor {

// Presents an oscillator T with three outputs (left, right, the signal of its
// modulation oscillator) as a module with two: a compound module with T as
// its only child, which hands T its caller's first two output channels and, as
// the third, a discard buffer of its own that nothing reads.
//
// Parameters, names, Init, Reset and Terminate are T's, unchanged (the
// wrapper's name is empty and it has no parameters of its own); its input
// count is T's. Process applies the block protocol to T with a copy of the
// caller's context whose output list is {output 0, output 1, discard} and
// whose output count is 3 (a caller with fewer than two outputs gets the
// discard buffer in their place), and returns T's result; when T's update
// declines the block, or the context carries more inputs than T takes, T does
// not run and its flags stay set. The wrapper neither silences nor kills
// anything.
//
// The discard buffer holds the block size rounded up to 4 floats (16-byte
// aligned), so T may write whole groups of four; it is sized in DoInit and
// never on the audio path. Process allocates nothing.
template <class T>
class OutputKiller final : public dsp::ModuleContainer<T> {
    using Base = dsp::ModuleContainer<T>;

public:
    static constexpr uint32_t kOutputs = 2;
    static constexpr uint32_t kChildOutputs = 3;

    // T built by its default constructor.
    OutputKiller() : Base(std::string(), 0, kOutputs, dsp::ModuleParamSet()) { this->numInputs = Child().numInputs; }
    // T built from the arguments, e.g. OutputKiller<VA3Osc>("VA3Osc", 0u).
    template <class A, class... As>
    explicit OutputKiller(A&& a, As&&... as)
        : Base(std::string(), 0, kOutputs, dsp::ModuleParamSet(),
               dsp::ChildArgs(std::forward<A>(a), std::forward<As>(as)...)) {
        this->numInputs = Child().numInputs;
    }

    T& Child() noexcept { return Base::template Child<0>(); }
    const T& Child() const noexcept { return Base::template Child<0>(); }

    void DoInit(uint32_t blockSize, float) override {
        // Sized from scratch each time, so a smaller block releases what it no
        // longer needs and the pointer always addresses the current storage.
        const size_t n = dsp::PaddedBlockSize(blockSize);
        discard_.clear();
        discard_.assign(n, 0.0f);
        discard_.shrink_to_fit();
        discardData_ = n ? discard_.data() : nullptr;
    }
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }

    bool Process(const dsp::ProcessContext& context) override {
        float* outputs[kChildOutputs] = {discardData_, discardData_, discardData_};
        for (uint32_t c = 0; c < kOutputs && c < context.numOutputs; ++c)
            if (context.outputs[c])
                outputs[c] = context.outputs[c];
        dsp::ProcessContext sub = context;
        sub.outputs = outputs;
        sub.numOutputs = kChildOutputs;
        return Child().RunBlock(sub);
    }

    const float* GetDiscardBuffer() const noexcept { return discardData_; }
    size_t GetDiscardSize() const noexcept { return discard_.size(); }
    size_t GetDiscardCapacity() const noexcept { return discard_.capacity(); }

private:
    dsp::AlignedFloatVector discard_;
    float* discardData_ = nullptr;
};

}  // namespace Quillon::Processor
