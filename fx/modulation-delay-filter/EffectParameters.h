#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/framework/ModuleParam.h"

// Parameter records of the modulation, delay and stereo effects: names, kinds,
// ranges and the values their constructors leave, in id order. Each effect's
// table is declared once here and used by the effect's constructor (and by
// the insert slot's placeholders until an effect's processing exists), so the
// flat parameter space never depends on which of the two is built.
namespace Quillon::dsp {

// Note lengths in whole notes, shortest first (1/32 .. 8): the tempo-synced
// delay times of the digital delay, the tape echo and the octaver. Built when
// the library is loaded, never changed afterwards; the insert slots and the
// master bus install copies of it.
extern const std::vector<float> SyncedDelayTable;

// Tempo ratios, 28 of them, longest first (8, 6, 16/3, 4, ... 1/64): for each
// power of two p from 8 down, p, then 3p/4 and 2p/3. The sweep tables of the
// ensemble chorus and of the bucket-brigade flanger.
extern const std::vector<float> TempoRatioTable28;

// Record builders shared by the effect tables (second shape value 0.5, as
// every effect mapping has).
namespace records {
inline ModuleParam Pass(std::string name) {
    return ModuleParam(std::move(name));
}
inline ModuleParam Steps(std::string name, uint32_t count, float start = 0.0f, float step = 1.0f) {
    return ModuleParam(std::move(name), count, start, step);
}
// Mapped record of CreatePotardMapping's `kind` (1 linear, 2 polynomial, 4
// exponential, 5 bipolar exponential, 6 bipolar polynomial, 13 reverse).
inline ModuleParam Mapped(std::string name, uint32_t kind, float min, float max, float curve = 1.0f) {
    return ModuleParam(std::move(name), kind, false, min, max, curve, 0.5f);
}
inline ModuleParam Lin(std::string name, float min, float max) {
    return Mapped(std::move(name), 1, min, max);
}
inline ModuleParam Exp(std::string name, float min, float max, float curve) {
    return Mapped(std::move(name), 4, min, max, curve);
}
}  // namespace records

// Leaf effects.
std::vector<ModuleParam> ChorusParameters();           // 16, "DryWet" .. "HPFOn"
std::vector<ModuleParam> DelayParameters();            // 13, "DelayTimeMs" .. "VibratoMaxAmount"
std::vector<ModuleParam> TapeEchoParameters();         // 14, "InputVolume" .. "ConfInGainCompensated"
std::vector<ModuleParam> PitchShiftDelayParameters();  // 16, "Stereo" .. "ModPitchShiftConnected"

// Own records of the compound effects (after their children's ids).
std::vector<ModuleParam> FlangerOwnParameters();         // 2, after the chorus's 16
std::vector<ModuleParam> FlangerBelLiteOwnParameters();  // 9, after the LFO's 25
std::vector<ModuleParam> PhaserOwnParameters();          // 7, after the LFO's 25
std::vector<ModuleParam> Juno6ChorusOwnParameters();     // 12, after the LFO's 25
std::vector<ModuleParam> StereoPanOwnParameters();       // 6, after the LFO's 25 and the splitter's 5
std::vector<ModuleParam> SuperUnisonOwnParameters();     // 7, after the stereo enhancer's 2
std::vector<ModuleParam> OctaverDelayOwnParameters();    // 15, after the two pitch-shift delays' 32

}  // namespace Quillon::dsp
