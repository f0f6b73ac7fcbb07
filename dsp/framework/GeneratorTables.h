#pragma once
#include <vector>

// Read-only tables of the generator base, built once when the library is loaded
// (dynamic initialisation of inline variables) and never changed afterwards.
// They live beside the generator base so the framework library needs nothing
// from dsp/util; dsp/util/CoefficientTables.h includes this header, so every
// shared table is reachable from there too.
namespace Quillon::dsp {

// Tempo-sync note values in whole notes, longest first: 8, 4, 2, 1, 1/2 ... 1/32.
inline const std::vector<float> SyncedRateTable{8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};

// The largest float below 1 (0.99999994): upper clamp of every phase output, so a
// phase never reads as a full cycle.
inline constexpr float kJustBelowOne = 0x1.fffffep-1f;

}  // namespace Quillon::dsp
