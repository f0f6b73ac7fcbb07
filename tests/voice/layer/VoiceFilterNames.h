/*
 * Holds expected id and name pairs as plain literals and computes nothing. The ids run without a
 * gap, so entry i carries kLayerAFirstVoiceFilterId + i and a lookup by id is one subtraction. The
 * first id, the count and the rows therefore have to change together. For layer B, add 963 to the
 * id and swap the prefix: 16850 becomes 17813 with the name "LayerB_Filter_Cutoff".
 */
#pragma once
#include <cstdint>

// The names of layer A's voice-filter parameters at their flat ids, as the
// library reports them (the layer's prefix "LayerA_", the voice filter's
// "Filter_", then the models' and records' names). Layer B's are the same
// with "LayerB_" at ids 963 higher.
namespace Quillon::test {

// Pairs a flat id with its full name. The pointer refers to a string literal, which lives as long
// as the program, so nothing is owned or freed. Compare names by content, since equal literals
// need not share an address.
struct VoiceFilterName {
    uint32_t id;
    const char* name;
};

// Must equal the id in the first row, because an index into the table is the id minus this value:
// 16845 gives index 51, the row ending in "ModuleType".
inline constexpr uint32_t kLayerAFirstVoiceFilterId = 16794;
// Counts both ends of the run: 16861 - 16794 + 1 = 68. A row too many stops the build, but a row
// too few compiles and leaves trailing elements with id 0 and a null name.
inline constexpr uint32_t kVoiceFilterIdCount = 68;

// Rows stay in ascending id order. Six model groups fill 16794 to 16844; the remaining names
// follow "Filter_" directly or repeat a model's name with an "_Internal" ending. Spellings must
// match exactly, including the spaces in "Master Tune Factor".
inline constexpr VoiceFilterName kLayerAVoiceFilterNames[kVoiceFilterIdCount] = {
    {16794, "LayerA_Filter_SemMultiModeFilter_Cutoff"},
    {16795, "LayerA_Filter_SemMultiModeFilter_Resonance"},
    {16796, "LayerA_Filter_SemMultiModeFilter_MultiMode"},
    {16797, "LayerA_Filter_SemMultiModeFilter_BandPassSwitch"},
    {16798, "LayerA_Filter_SemMultiModeFilter_Stereo"},
    {16799, "LayerA_Filter_SemMultiModeFilter_FMAmount"},
    {16800, "LayerA_Filter_SemMultiModeFilter_FMIsAudioRate"},
    {16801, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Stereo"},
    {16802, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Mode"},
    {16803, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Freq"},
    {16804, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_CombFreq"},
    {16805, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Q"},
    {16806, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_Gain"},
    {16807, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_FMAmount"},
    {16808, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_ConfBypassOnOpen"},
    {16809, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_ConfFadeOnModeChange"},
    {16810, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_ConfGainCompensationOn"},
    {16811, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_BassComp"},
    {16812, "LayerA_Filter_MultiModeBiquad_MultiModeFilter_ConfFMAudioRate"},
    {16813, "LayerA_Filter_MultiModeBiquad_Mode"},
    {16814, "LayerA_Filter_MultiModeBiquad_Freq"},
    {16815, "LayerA_Filter_MultiModeBiquad_Q"},
    {16816, "LayerA_Filter_MultiModeBiquad_GaindB"},
    {16817, "LayerA_Filter_MultiModeBiquad_Stereo"},
    {16818, "LayerA_Filter_MultiModeBiquad_FMAmount"},
    {16819, "LayerA_Filter_SurgeonFilter_Freq"},
    {16820, "LayerA_Filter_SurgeonFilter_Mode"},
    {16821, "LayerA_Filter_SurgeonFilter_Width"},
    {16822, "LayerA_Filter_SurgeonFilter_WidthBP"},
    {16823, "LayerA_Filter_SurgeonFilter_Stereo"},
    {16824, "LayerA_Filter_SurgeonFilter_FMAmount"},
    {16825, "LayerA_Filter_CombFilter_FilterType"},
    {16826, "LayerA_Filter_CombFilter_Freq"},
    {16827, "LayerA_Filter_CombFilter_Gain"},
    {16828, "LayerA_Filter_CombFilter_Stereo"},
    {16829, "LayerA_Filter_CombFilter_KbdAmount"},
    {16830, "LayerA_Filter_CombFilter_DampingFreq"},
    {16831, "LayerA_Filter_CombFilter_AllPassFreq"},
    {16832, "LayerA_Filter_CombFilter_SemitonesDampingFreq"},
    {16833, "LayerA_Filter_CombFilter_eConfDampingSemitones"},
    {16834, "LayerA_Filter_PhaserFilter_Freq"},
    {16835, "LayerA_Filter_PhaserFilter_Feedback"},
    {16836, "LayerA_Filter_PhaserFilter_NPoles"},
    {16837, "LayerA_Filter_PhaserFilter_Stereo"},
    {16838, "LayerA_Filter_PhaserFilter_FMAmount"},
    {16839, "LayerA_Filter_FormantFilter_FreqShift"},
    {16840, "LayerA_Filter_FormantFilter_Vowel"},
    {16841, "LayerA_Filter_FormantFilter_Q"},
    {16842, "LayerA_Filter_FormantFilter_Blend"},
    {16843, "LayerA_Filter_FormantFilter_Stereo"},
    {16844, "LayerA_Filter_FormantFilter_Singer"},
    {16845, "LayerA_Filter_ModuleType"},
    {16846, "LayerA_Filter_Bypass"},
    {16847, "LayerA_Filter_CopyOnBypass"},
    {16848, "LayerA_Filter_CrossfadeOnBypass"},
    {16849, "LayerA_Filter_FadeOnModuleChange"},
    {16850, "LayerA_Filter_Cutoff"},
    {16851, "LayerA_Filter_Resonance"},
    {16852, "LayerA_Filter_Stereo"},
    {16853, "LayerA_Filter_Master Tune Factor"},
    {16854, "LayerA_Filter_FilterMode"},
    {16855, "LayerA_Filter_SurgeonFilter_Width_Internal"},
    {16856, "LayerA_Filter_CombFilter_Freq_Internal"},
    {16857, "LayerA_Filter_FormantFilter_FreqShift_Internal"},
    {16858, "LayerA_Filter_Cutoff_Internal"},
    {16859, "LayerA_Filter_Volume"},
    {16860, "LayerA_Filter_EnvelopeAmount"},
    {16861, "LayerA_Filter_IsStereo"},
};

}  // namespace Quillon::test
