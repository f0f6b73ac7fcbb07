#pragma once
// Small helpers shared by the matrix tests: parameter ids of a pair and one
// evaluation step as the modulation section runs it.
#include <cstdint>

#include "dsp/framework/ProcessContext.h"
#include "modulation/ModulationMatrix.h"

namespace Quillon::test {

using Matrix = Processor::ModulationMatrix;

inline constexpr uint32_t AmountId(uint32_t source, uint32_t destination) {
    return Matrix::kFirstAmountId + Matrix::PairIndex(source, destination);
}
inline constexpr uint32_t ActivationId(uint32_t source, uint32_t destination) {
    return Matrix::kFirstActivationId + Matrix::PairIndex(source, destination);
}
inline constexpr uint32_t CurveId(uint32_t source, uint32_t destination) {
    return Matrix::kFirstCurveId + Matrix::PairIndex(source, destination);
}

// The matrix's block protocol with a context of `frames` frames and no
// channels (what the section gives it).
inline bool RunMatrixBlock(Matrix& m, uint32_t frames = 44) {
    dsp::ProcessContext c;
    c.numFrames = frames;
    return m.RunBlock(c);
}

inline float VoiceValue(Matrix& m, uint32_t voice, uint32_t destination) {
    return m.GetVoiceDestinationBuffer(voice, destination).data[0];
}
inline float VoiceMarker(Matrix& m, uint32_t voice, uint32_t destination) {
    return m.GetVoiceDestinationBuffer(voice, destination).data[-1];
}
inline float MonoValue(Matrix& m, uint32_t destination) { return m.GetMonoDestinationBuffer(destination).data[0]; }
inline float MonoMarker(Matrix& m, uint32_t destination) { return m.GetMonoDestinationBuffer(destination).data[-1]; }
inline void SetVoiceSource(Matrix& m, uint32_t voice, uint32_t source, float value) {
    m.GetVoiceSourceBuffer(voice, source).data[0] = value;
}
inline void SetMonoSource(Matrix& m, uint32_t source, float value) { m.GetMonoSourceBuffer(source).data[0] = value; }

}  // namespace Quillon::test
