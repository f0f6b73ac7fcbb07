/*
 * Maps one 3-byte MIDI channel message to a parameter change, or to nothing when the caller has to
 * pass it on as an event. The constructor looks up each parameter id once by name, for the plain
 * and the per-channel MPE set, and Route then only picks from these stored ids. Route is const and
 * keeps no state between messages.
 */
#include "tools/tzhost/ChannelRouter.h"

#include <string>

#include "tools/tzhost/Engine.h"

namespace Quillon::tzhost {

namespace {

constexpr uint8_t kControlChange = 0xB0;
constexpr uint8_t kChannelPressure = 0xD0;
constexpr uint8_t kPitchBend = 0xE0;
constexpr uint8_t kModWheel = 1;
constexpr uint8_t kSustainPedal = 64;
constexpr uint8_t kBrightness = 74;  // MPE timbre controller
constexpr float kMaxData = 127.0f;
constexpr int kBendCentre = 8192;
constexpr int kBendMax = 16383;

}  // namespace

ChannelRouter::ChannelRouter(const Engine& engine, bool mpe) : mpe_(mpe) {
    // A name the engine does not know becomes kNone, so its messages later leave Route as events.
    const auto id = [&](const std::string& name) { return engine.Find(name).value_or(kNone); };
    pitchBend_ = id("VST3_PitchBend");
    afterTouch_ = id("VST3_AfterTouch");
    modWheel_ = id("VST3_CtrlModWheel");
    sustain_ = id("VST3_CtrlSustainOnOff");
    for (int c = 0; c < kChannels; ++c) {
        mpePitchBend_[size_t(c)] = id("MPE_PitchBend_" + std::to_string(c));
        mpeAftertouch_[size_t(c)] = id("MPE_Aftertouch_" + std::to_string(c));
        mpeBrightness_[size_t(c)] = id("MPE_Brightness_" + std::to_string(c));
    }
}

float ChannelRouter::BendValue(uint32_t bend) {
    // Each side has its own divisor because 8192 steps lie below the centre and 8191 above. Bend
    // 4096: offset -4096, plain -0.5, result 0.25.
    const int offset = int(bend) - kBendCentre;
    const double plain = offset >= 0 ? double(offset) / (kBendMax - kBendCentre) : double(offset) / kBendCentre;
    return float((plain + 1.0) / 2.0);
}

std::optional<ChannelRouter::ParameterChange> ChannelRouter::Route(const uint8_t msg[3]) const {
    const uint8_t status = msg[0] & 0xF0;
    const size_t channel = msg[0] & 0x0F;
    uint32_t target = kNone;
    float value = 0.0f;
    if (status == kPitchBend) {
        target = mpe_ ? mpePitchBend_[channel] : pitchBend_;
        // The low seven bits come first: data bytes 0 and 64 give 64 << 7 = 8192, the centre.
        value = BendValue(uint32_t(msg[1]) | (uint32_t(msg[2]) << 7));
    } else if (status == kChannelPressure) {
        target = mpe_ ? mpeAftertouch_[channel] : afterTouch_;
        value = msg[1] / kMaxData;
    } else if (status == kControlChange) {
        value = msg[2] / kMaxData;
        if (msg[1] == kModWheel)
            target = modWheel_;
        else if (msg[1] == kSustainPedal)
            target = sustain_;
        else if (msg[1] == kBrightness && mpe_)
            target = mpeBrightness_[channel];
    }
    if (target == kNone)
        return std::nullopt;
    return ParameterChange{target, value};
}

}  // namespace Quillon::tzhost
