#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace Quillon::tzhost {

class Engine;

// How a channel message reaches the library, mapped the way the instrument's
// plug-in shell maps MIDI: the engine takes pitch bend, channel pressure, the
// mod wheel (controller 1) and the sustain pedal (controller 64) as
// parameters, so those become parameter changes; every other channel message
// (notes, key pressure, other controllers, program change) is handed over as a
// 3-byte MIDI event.
//
// With MPE on, pitch bend, channel pressure and controller 74 (brightness)
// set the per-channel parameters of the message's channel instead.
//
// A 14-bit bend value maps linearly on each side of the centre: 0 -> -1,
// 8192 -> 0, 16383 -> +1 (plain), so both ends and the centre are exact.
class ChannelRouter {
public:
    ChannelRouter(const Engine& engine, bool mpe);

    struct ParameterChange {
        uint32_t id;
        float value;  // normalised
    };
    // The parameter change a message maps to; none when it goes as an event.
    std::optional<ParameterChange> Route(const uint8_t msg[3]) const;

    // Normalised value of a 14-bit bend (0..16383).
    static float BendValue(uint32_t bend);

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr int kChannels = 16;

    bool mpe_;
    uint32_t pitchBend_ = kNone;
    uint32_t afterTouch_ = kNone;
    uint32_t modWheel_ = kNone;
    uint32_t sustain_ = kNone;
    std::array<uint32_t, kChannels> mpePitchBend_{};
    std::array<uint32_t, kChannels> mpeAftertouch_{};
    std::array<uint32_t, kChannels> mpeBrightness_{};
};

}  // namespace Quillon::tzhost
