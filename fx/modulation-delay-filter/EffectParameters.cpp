/*
 * Declares the effects' parameter tables as vectors built afresh on each call, plus two
 * note-length tables built at load time. A record's position is its id, so the order has to match
 * the effect's Param enum, and a record inserted or moved shifts the ids after it. Step counts of
 * table indices come from the table's own size(), which keeps an index inside its table when
 * entries are added. For the same reason the builders must not run in another file's static
 * initialisation, where the tables may still be unconstructed.
 */
#include "fx/modulation-delay-filter/EffectParameters.h"

#include "dsp/framework/GeneratorTables.h"

namespace Quillon::dsp {

using namespace records;

const std::vector<float> SyncedDelayTable{1.0f / 32, 1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f, 2.0f, 4.0f, 8.0f};

// Entry 3k is 8 / 2^k, followed by its 3/4 and 2/3: index 9 is 1, index 10 is 0.75, index 11 is
// 2/3. The last, index 27, is 1/64 alone, without its two fractions.
const std::vector<float> TempoRatioTable28{
    8.0f,         6.0f,          16.0f / 3,   4.0f,         3.0f,        8.0f / 3,    2.0f,
    1.5f,         4.0f / 3,      1.0f,        0.75f,        2.0f / 3,    0.5f,        0.375f,
    1.0f / 3,     0.25f,         0.1875f,     1.0f / 6,     0.125f,      0.09375f,    1.0f / 12,
    0.0625f,      0.046875f,     1.0f / 24,   0.03125f,     0.0234375f,  1.0f / 48,   1.0f / 64};

// "Voices" starts its steps at 1, giving plain 1, 2 and 3. Flanger re-ranges "Delay", "Depth",
// "DryWet", "Feedback" and "Voices" on its own chorus child, so a range changed here for these
// does not reach it.
std::vector<ModuleParam> ChorusParameters() {
    return {Lin("DryWet", 0.0f, 1.0f).WithDefaultPlain(0.5f),
            Lin("Delay", 0.6f, 20.0f).WithDefaultPlain(5.0f),
            Lin("Depth", 0.0f, 10.0f).WithDefaultPlain(2.2f),
            Exp("Freq", 0.1f, 5.0f, 1.0f).WithDefaultPlain(0.99f),
            Lin("Feedback", 0.0f, 0.9f),
            Steps("FBPolarity", 2),
            Steps("StereoMode", 2),
            Steps("Voices", 3, 1.0f),
            Steps("LFOShape", 2),
            Steps("MidiSync", 2),
            Steps("RateSyncedType", 3),
            Steps("RateSynced", uint32_t(SyncedRateTable.size())),
            Lin("LPFfc", 20.0f, 20000.0f),
            Lin("HPFfc", 20.0f, 10000.0f),
            Steps("LPFOn", 2),
            Steps("HPFOn", 2)};
}

// The top of "StereoWidth", 0.2, matches the 1.2x longer right line; a wider range would ask for
// delays that line has no room for.
std::vector<ModuleParam> DelayParameters() {
    return {Exp("DelayTimeMs", 2.0f, 2000.0f, 3.0f),
            Lin("Feedback", 0.0f, 1.0f),
            Lin("Wet", 0.0f, 1.0f),
            Exp("HPFreq", 20.0f, 10000.0f, 6.0f),
            Exp("LPFreq", 250.0f, 20000.0f, 6.0f),
            Lin("StereoWidth", 0.0f, 0.2f),
            Lin("StereoWidthPP", 0.0f, 1.0f),
            Steps("StereoMode", 2),
            Steps("MidiSync", 2),
            Steps("RateSyncedType", 3),
            Steps("DelayTimeSynced", uint32_t(SyncedDelayTable.size())),
            Mapped("DelayFineMs", 6, -50.0f, 50.0f, 3.0f).WithDefaultPlain(0.0f),
            Lin("VibratoMaxAmount", 0.0f, 100.0f).WithDefaultPlain(100.0f)};
}

// The filter defaults are normalized positions: 1 puts "LPFreq" at 20000 Hz and 0 puts "HPFreq" at
// 20 Hz, so both start as open as their ranges allow.
std::vector<ModuleParam> TapeEchoParameters() {
    return {Lin("InputVolume", -12.0f, 12.0f),
            Mapped("DelayTime", 2, 10.0f, 1000.0f, 3.0f),
            Mapped("DelayTimeFine", 6, -50.0f, 50.0f, 3.0f),
            Lin("Intensity", 0.0f, 1.2f),
            Mapped("DryWet", 5, 0.0f, 1.0f, -2.0f),
            Steps("DelayTimeType", 4),
            Steps("DelayTimeSynced", uint32_t(SyncedDelayTable.size())),
            Steps("DelayType", 2),
            Pass("StereoWidth"),
            Pass("StereoWidthPP"),
            Exp("LPFreq", 250.0f, 20000.0f, 6.0f).WithDefaultNormalized(1.0f),
            Exp("HPFreq", 20.0f, 10000.0f, 6.0f).WithDefaultNormalized(0.0f),
            Pass("PeakMeter"),
            Lin("ConfInGainCompensated", -36.0f, 36.0f).WithDefaultPlain(0.0f)};
}

// "Stereo" defaults to normalized 1, the second of its two steps.
std::vector<ModuleParam> PitchShiftDelayParameters() {
    return {Steps("Stereo", 2).WithDefaultNormalized(1.0f),
            Lin("DelayTimeMs", 1.0f, 2000.0f),
            Steps("DelayTimeSynced", uint32_t(SyncedDelayTable.size())),
            Pass("Feedback"),
            Lin("PitchShift", -24.0f, 24.0f),
            Steps("Window", 3),
            Exp("Spray", 0.0f, 500.0f, 3.0f),
            Exp("HPFreq", 20.0f, 10000.0f, 6.0f),
            Exp("LPFreq", 250.0f, 20000.0f, 6.0f),
            Pass("MidiSync"),
            Steps("RateSyncedType", 3),
            Lin("DelayOffset", -20.0f, 20.0f),
            Lin("Detune", -100.0f, 100.0f),
            Pass("ModDelayConnected"),
            Pass("ModOffsetConnected"),
            Pass("ModPitchShiftConnected")};
}

// Flanger uses both values directly as milliseconds.
std::vector<ModuleParam> FlangerOwnParameters() {
    return {Pass("MinDelay"), Pass("DepthFlanger")};
}

// "AutoRateSync" indexes the same table that the effect's constructor installs in its LFO, so the
// two must stay the same. The top of "AutoDepth" equals the centre control voltage: full depth
// with no manual offset sweeps it from 5.45 down to 0.
std::vector<ModuleParam> FlangerBelLiteOwnParameters() {
    return {Exp("MixWet", 0.0f, 1.0f, -1.87f),
            Exp("Regen", 0.0f, 1.0f, 2.0f),
            Exp("AutoRateUnSync", 0.016835f, 5.0f, 6.0f),
            Steps("AutoRateSync", uint32_t(TempoRatioTable28.size())),
            Pass("AutoSync"),
            Lin("AutoDepth", 0.0f, 5.45f),
            Lin("ManualRange", 0.0f, 5.264f),
            Steps("ReverseMod", 2),
            Steps("Stereo Input Mix", 2)};
}

// "NPoles" has six steps that start at 2 and rise by 2: 2, 4, 6, 8, 10, 12.
std::vector<ModuleParam> PhaserOwnParameters() {
    return {Lin("Gain", 0.0f, 1.0f),
            Exp("Freq", 30.0f, 15000.0f, 6.0f),
            Steps("NPoles", 6, 2.0f, 2.0f),
            Lin("Feedback", 0.0f, 0.99f),
            Exp("LFOAmount", 0.0f, 1.0f, 2.6f),
            Lin("Stereo", 0.0f, 180.0f),
            Steps("LFOWaveform", 6)};
}

// "NoiseGaindB" and "OutputGainLin" default to the bottom of their ranges, so moving either can
// only raise it.
std::vector<ModuleParam> Juno6ChorusOwnParameters() {
    return {Steps("ModeSelector", 4),
            Lin("WetMix", 0.0f, 1.0f).WithDefaultPlain(1.0f),
            Exp("RateHz", 0.05f, 15.0f, 4.0f).WithDefaultPlain(0.4038f),
            Steps("MidiSync", 2),
            Steps("RateSync", uint32_t(TempoRatioTable28.size())),
            Exp("DepthMs", 0.0f, 10.0f, 3.0f).WithDefaultPlain(4.435f),
            Exp("ManLFOPhase", 0.0f, 180.0f, 2.2f),
            Lin("NoiseGaindB", -60.0f, 60.0f).WithDefaultPlain(-60.0f),
            Steps("WetMixKnobOn", 2),
            Pass("DistA"),
            Pass("DistB"),
            Lin("OutputGainLin", 1.0f, 10.0f).WithDefaultPlain(1.0f)};
}

// Defaults are plain values: on these linear ranges 150 Hz lies at (150 - 50) / 150 = 0.667 and
// pan 0 at 0.5.
std::vector<ModuleParam> StereoPanOwnParameters() {
    return {Pass("Amount"),
            Pass("LoMono"),
            Lin("LoMonoCutoff", 50.0f, 200.0f).WithDefaultPlain(150.0f),
            Lin("Pan", -1.0f, 1.0f).WithDefaultPlain(0.0f),
            Steps("PanMode", 2),
            Pass("Invert")};
}

// The "Voices" default is the plain count 5, not a step index; with steps from 1 it is the fifth
// step.
std::vector<ModuleParam> SuperUnisonOwnParameters() {
    return {Steps("Voices", 8, 1.0f).WithDefaultPlain(5.0f),
            Lin("Detune", 2.0f, 30.0f).WithDefaultPlain(10.0f),
            Exp("Rate", 0.0f, 1.0f, 2.15f).WithDefaultPlain(0.6f),
            Lin("Wet", 0.0f, 1.0f).WithDefaultPlain(0.5f),
            Exp("HPFCutoff", 10.0f, 2000.0f, 3.0f).WithDefaultPlain(250.0f),
            Exp("LPFCutoff", 250.0f, 20000.0f, 3.0f).WithDefaultPlain(20000.0f),
            Steps("ResetLFO", 2)};
}

// The twelve records from "DelayTimeMs" to "Detune" repeat those of PitchShiftDelayParameters,
// range for range, so a range changed in one table has to be changed in the other to keep them
// equal.
std::vector<ModuleParam> OctaverDelayOwnParameters() {
    return {Steps("Mode", 3),
            Pass("Stereo"),
            Pass("DryWet"),
            Lin("DelayTimeMs", 1.0f, 2000.0f),
            Steps("DelayTimeSynced", uint32_t(SyncedDelayTable.size())),
            Pass("Feedback"),
            Lin("PitchShift", -24.0f, 24.0f),
            Steps("Window", 3),
            Exp("Spray", 0.0f, 500.0f, 3.0f),
            Exp("HPFreq", 20.0f, 10000.0f, 6.0f),
            Exp("LPFreq", 250.0f, 20000.0f, 6.0f),
            Pass("MidiSync"),
            Steps("RateSyncedType", 3),
            Lin("DelayOffset", -20.0f, 20.0f),
            Lin("Detune", -100.0f, 100.0f)};
}

}  // namespace Quillon::dsp
