/*
 * Produces envelope levels with a state machine timed in samples. Start converts the times to
 * sample counts and calls Enter, which sets a stage's level, step and remaining count; Fill writes
 * levels in runs and calls Enter when a count runs out. Release can cut in between Fill calls and
 * fades from the current level. An envelope that was not started counts as done and yields zeros.
 */
#include "sfzkit/Envelope.h"

#include <algorithm>
#include <cmath>

namespace Quillon::sfz {
namespace {

// -90 dB: where decays to silence and releases end.
constexpr float kFloor = 3.1622777e-5f;

// Negative times count as 0, and the cap keeps the result inside uint32_t: at 48000 Hz it is
// reached at about 83333 seconds.
uint32_t Samples(float seconds, double rate) {
    const double n = std::max(0.0, static_cast<double>(seconds)) * rate;
    return n >= 4.0e9 ? 4000000000u : static_cast<uint32_t>(std::lround(n));
}

}  // namespace

void Envelope::Start(float delay, float start, float attack, float hold, float decay, float sustain, float release,
                     double sampleRate) {
    delay_ = Samples(delay, sampleRate);
    attack_ = Samples(attack, sampleRate);
    hold_ = Samples(hold, sampleRate);
    decay_ = Samples(decay, sampleRate);
    // At least a millisecond of release, so a note-off never clicks.
    release_ = std::max<uint32_t>(Samples(release, sampleRate), Samples(0.001f, sampleRate));
    start_ = std::clamp(start, 0.0f, 1.0f);
    sustain_ = std::clamp(sustain, 0.0f, 1.0f);
    level_ = 0.0f;
    Enter(Stage::Delay);
}

// A delay, attack, hold or decay of zero length enters the next stage at once. Nothing after the
// nested call changes state, so the inner stage's values stand.
void Envelope::Enter(Stage stage) {
    stage_ = stage;
    switch (stage) {
    case Stage::Delay:
        left_ = delay_;
        if (left_ == 0)
            Enter(Stage::Attack);
        break;
    case Stage::Attack:
        level_ = start_;
        left_ = attack_;
        // With start 0 and 4 attack samples the step is 0.25: Fill writes 0, 0.25, 0.5 and 0.75,
        // and Hold then sets exactly 1.
        step_ = attack_ > 0 ? (1.0f - start_) / static_cast<float>(attack_) : 0.0f;
        if (left_ == 0)
            Enter(Stage::Hold);
        break;
    case Stage::Hold:
        level_ = 1.0f;
        left_ = hold_;
        if (left_ == 0)
            Enter(Stage::Decay);
        break;
    case Stage::Decay: {
        level_ = 1.0f;
        left_ = decay_;
        // The logarithm needs a target above 0, so silence is approached as -90 dB. For sustain
        // 0.25 over 2 samples the factor is 0.5: Fill writes 1 and 0.5, then Sustain takes over at
        // 0.25.
        const float target = std::max(sustain_, kFloor);
        step_ = decay_ > 0 ? std::exp(std::log(target) / static_cast<float>(decay_)) : 1.0f;
        if (left_ == 0)
            Enter(Stage::Sustain);
        break;
    }
    case Stage::Sustain:
        level_ = sustain_;
        left_ = 0;
        if (sustain_ <= 0.0f)
            Enter(Stage::Done);
        break;
    case Stage::Release: {
        left_ = release_;
        // The clamp avoids dividing by a level of 0. A level at or below the floor, as during the
        // delay, has nothing to fade and ends at once.
        const float from = std::max(level_, kFloor);
        step_ = std::exp(std::log(kFloor / from) / static_cast<float>(release_));
        if (level_ <= kFloor)
            Enter(Stage::Done);
        break;
    }
    case Stage::Done:
        level_ = 0.0f;
        left_ = 0;
        break;
    }
}

// A second call has no effect; re-entering would restart the full release time from the already
// lowered level.
void Envelope::Release() {
    if (stage_ != Stage::Release && stage_ != Stage::Done)
        Enter(Stage::Release);
}

void Envelope::Fill(float* out, uint32_t n) {
    uint32_t i = 0;
    while (i < n) {
        switch (stage_) {
        case Stage::Sustain:
        case Stage::Done:
            std::fill(out + i, out + n, level_);
            return;
        case Stage::Delay:
        case Stage::Hold: {
            // A run stops at the end of the stage or of the buffer, whichever is nearer; left_
            // carries the rest into the next call.
            const uint32_t m = std::min(left_, n - i);
            std::fill(out + i, out + i + m, stage_ == Stage::Delay ? 0.0f : 1.0f);
            i += m;
            left_ -= m;
            break;
        }
        case Stage::Attack: {
            const uint32_t m = std::min(left_, n - i);
            float level = level_;
            for (uint32_t k = 0; k < m; ++k) {
                out[i + k] = level;
                level += step_;
            }
            level_ = level;
            i += m;
            left_ -= m;
            break;
        }
        case Stage::Decay:
        case Stage::Release: {
            const uint32_t m = std::min(left_, n - i);
            float level = level_;
            for (uint32_t k = 0; k < m; ++k) {
                out[i + k] = level;
                level *= step_;
            }
            level_ = level;
            i += m;
            left_ -= m;
            break;
        }
        }
        if (left_ == 0) {
            switch (stage_) {
            case Stage::Delay: Enter(Stage::Attack); break;
            case Stage::Attack: Enter(Stage::Hold); break;
            case Stage::Hold: Enter(Stage::Decay); break;
            case Stage::Decay: Enter(Stage::Sustain); break;
            case Stage::Release: Enter(Stage::Done); break;
            default: break;
            }
        }
    }
}

}  // namespace Quillon::sfz
