#pragma once
#include <cstddef>
#include <cstdint>

// The SFZ player kit: plays SFZ instruments (text files naming regions of
// sample files) through C-style player operations.
//
// A player holds one instrument and up to maxVoices voice indices; each voice
// index plays the regions its note started (at most 32). The engine calls
// Load, SetDSPSettings, GetInfo, GetLabel, GetKeyMap and Destroy from loader
// or host threads (they exclude each other with a per-player lock); the voice
// operations (Start/Stop/Kill/IsVoiceFree/Render/SetVoicePitch/SetVoiceCC/
// Advance) from the audio thread or a render worker, one call at a time per
// player. Voice operations never allocate, lock, log or touch files, and run
// safely while a Load replaces the instrument: a player that is loading plays
// nothing, and the new instrument is installed in one step.
//
// Samples are shared by path between all players of the process; the head of
// each sample (about a second, see SfzKitSettings) is decoded by Load, the rest
// by the kit's one streaming thread. Frames the streamer has not delivered yet
// play as silence and are counted (SfzPlayerInfo::lateFrames).

extern "C" {

struct SfzPlayer;  // opaque

// Instrument information, 72 bytes. The caller sets `version` to 4 before
// SfzPlayerGetInfo.
struct SfzPlayerInfo {
    uint32_t version;          // 0: record version, 4
    uint32_t regionCount;      // 4: regions of the loaded instrument
    uint32_t channels;         // 8: 2 when a sample is stereo or a region pans off centre, else 1
    uint32_t sampleCount;      // 12: distinct sample files
    uint32_t lowKey;           // 16: lowest key that starts a region (127 and 0 when none)
    uint32_t highKey;          // 20: highest key that starts a region
    uint64_t residentBytes;    // 24: bytes of the decoded sample heads
    uint64_t streamedFrames;   // 32: frames left to the streaming thread at load
    uint64_t lateFrames;       // 40: frames rendered as silence because streaming was late
    uint32_t labelCount;       // 48: controllers the instrument labels
    uint32_t releaseRegions;   // 52: regions triggered by note-off
    uint32_t droppedVoices;    // 56: regions a start could not sound (more than 32 a voice)
    uint32_t reserved[3];      // 60: zero
};
static_assert(sizeof(SfzPlayerInfo) == 72, "the information record is 72 bytes");

// The block's tempo and transport (rendering never depends on it).
struct SfzTransport {
    uint32_t validFields;        // bit mask of the fields below that are valid (31: the first five)
    float tempo;                 // beats per minute
    float beatPosition;          // song position in quarter notes
    uint32_t playing;            // non-zero while the host plays
    uint32_t timeSigNumerator;
    uint32_t timeSigDenominator;
    uint8_t looping;
};

// Thread announcements: phase 0 when a kit thread starts (on that thread),
// 1 when it ends; name is the thread's role ("streamer").
typedef void (*SfzThreadCallback)(int phase, const char* name, void* user);
// Kit messages: level 1 error, 2 warning, 4 information, 8 debug.
typedef void (*SfzLogCallback)(int level, const char* message, void* user);

constexpr uint32_t kSfzAllVoices = 0xFFFFFFFFu;
constexpr uint32_t kSfzControllers = 2048;
constexpr uint32_t kSfzInfoVersion = 4;

// Process-wide load settings.
struct SfzKitSettings {
    double preloadSeconds;        // resident head of each sample, seconds (default 1.0)
    uint64_t preloadMemoryBytes;  // a load whose heads need more is refused (default 1 GiB)
};

void SfzPlayerSetThreadCallback(SfzThreadCallback callback, void* user);
void SfzPlayerSetLogCallback(SfzLogCallback callback, void* user);
void SfzKitSetSettings(const SfzKitSettings* settings);
void SfzKitGetSettings(SfzKitSettings* settings);

SfzPlayer* SfzPlayerCreate(uint32_t maxVoices, uint32_t maxBlock);
void SfzPlayerDestroy(SfzPlayer* player);
bool SfzPlayerSetDSPSettings(SfzPlayer* player, uint32_t maxBlock, uint32_t flags, double sampleRate);
bool SfzPlayerLoad(SfzPlayer* player, const char* path);
bool SfzPlayerGetInfo(SfzPlayer* player, SfzPlayerInfo* info);
// The instrument's label_ccN text, null when none (valid until the next Load).
const char* SfzPlayerGetLabel(SfzPlayer* player, uint32_t controller);
// 128 bytes, 1 for each key that starts a region; false when nothing is loaded.
bool SfzPlayerGetKeyMap(SfzPlayer* player, uint8_t keyMap[128]);

void SfzPlayerStartVoice(SfzPlayer* player, uint32_t voice, uint32_t note, uint32_t velocity);
void SfzPlayerStopVoice(SfzPlayer* player, uint32_t voice);
void SfzPlayerKillVoice(SfzPlayer* player, uint32_t voice);
bool SfzPlayerIsVoiceFree(SfzPlayer* player, uint32_t voice);
bool SfzPlayerRenderVoice(SfzPlayer* player, uint32_t voice, float* const outputs[2], uint32_t frames);
void SfzPlayerSetVoicePitch(SfzPlayer* player, uint32_t voice, float cents);
void SfzPlayerSetVoiceCC(SfzPlayer* player, uint32_t voice, uint32_t controller, float value);
void SfzPlayerAdvance(SfzPlayer* player, const SfzTransport* transport, uint32_t frames);

}  // extern "C"
