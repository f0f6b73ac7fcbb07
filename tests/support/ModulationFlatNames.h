#pragma once
// Parameter names of the modulation section at known flat ids of the
// processor (the section is the processor's first child, so its local ids are
// the flat ids). Shared by the modulation tests, which read them through the
// section or the matrix, and the boundary tests, which read them through the
// library.
#include <cstdint>

namespace Quillon::test {

struct FlatName {
    uint32_t flatId;
    const char* name;
};

// The matrix, from flat id 1242 on.
inline constexpr uint32_t kMatrixFirstFlatId = 1242;
inline constexpr FlatName kMatrixFlatNames[] = {
    {1242, "Modulations_Dst1_Src1_Amount"},         {1243, "Modulations_Dst1_Src2_Amount"},
    {1272, "Modulations_Dst2_Src1_Amount"},         {6401, "Modulations_Dst172_Src30_Amount"},
    {6402, "Modulations_Dst1_Src1_Activated"},      {11561, "Modulations_Dst172_Src30_Activated"},
    {11562, "Modulations_Dst1_Src1_RemapCurve"},    {11593, "Modulations_Dst2_Src2_RemapCurve"},
    {16721, "Modulations_Dst172_Src30_RemapCurve"},
};

// The modulators, curves and the section's own parameters: the first and last
// id of every child and some ids inside.
inline constexpr FlatName kSectionFlatNames[] = {
    {0, "Vibrato_LFO_Mode"},
    {2, "Vibrato_LFO_RateUnSynced"},
    {15, "Vibrato_LFO_Amp"},
    {24, "Vibrato_LFO_CurrentValueLFeedback"},
    {25, "Tremolo_LFO_Mode"},
    {50, "LFO1_LFO_Mode"},
    {68, "LFO1_LFO_Fade"},
    {99, "LFO2_LFO_CurrentValueLFeedback"},
    {100, "Random1_Turing_Mode"},
    {114, "Random1_Turing_Flip"},
    {117, "Random1_Turing_Amp"},
    {135, "Random2_Turing_Amp"},
    {136, "Random1_RandSnH_Mode"},
    {161, "Random1_RandSnH_RiseTime"},
    {187, "Random2_RandSnH_RiseTime"},
    {188, "Function1_MultiPointEnvelope_Mode"},
    {538, "Function1_MultiPointEnvelope_EnvMode"},
    {539, "Function2_MultiPointEnvelope_Mode"},
    {889, "Function2_MultiPointEnvelope_EnvMode"},
    {890, "Synth1_VCAEnv_ADSR_Attack"},
    {915, "Synth1_VCAEnv_DelayTime"},
    {923, "Synth1_VCAEnv_GateIn"},
    {926, "Synth1_VCAEnv_MinAttackWithDelay"},
    {960, "Synth2_VCAEnv_GateIn"},
    {997, "MultiSample1_VCAEnv_GateIn"},
    {1000, "MultiSample1_VCAEnv_MinAttackWithDelay"},
    {1037, "MultiSample2_VCAEnv_MinAttackWithDelay"},
    {1071, "LayerA_Filter_Env_GateIn"},
    {1111, "LayerB_Filter_Env_MinAttackWithDelay"},
    {1112, "Velo_Curve_LastActivePointIndex"},
    {1138, "AT_Curve_LastActivePointIndex"},
    {1164, "MW_Curve_LastActivePointIndex"},
    {1192, "KBD_Curve_Bipolar"},
    {1241, "MPE_Curve_RandomY4"},
    {16722, "Modwheel"},
    {16723, "Morph"},
    {16730, "Reverb"},
    {16735, "LFO1_Shape"},
    {16741, "LFO1_LFO_FadeInternal"},
    {16755, "Random1_RateType"},
    {16763, "MultiSample1_VCAEnv_Velocity"},
    {16769, "LayerAVCFPoly"},
    {16770, "LayerBVCFPoly"},
    {16771, "LayerA_Humanise"},
    {16780, "Humanise_Velocity"},
    {16782, "Humanise_AttackMinDelay"},
};

}  // namespace Quillon::test
