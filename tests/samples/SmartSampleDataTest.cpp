/*
 * Builds samples from small literal channels and checks the stored audio against values worked out
 * by hand. Construction applies one gain to the whole sample, so the expected output is the input
 * times that gain, with non-finite input replaced by zero. The cases cover constructors that take
 * ready channels and ones that copy from a pointer and a frame count. Each test makes its own
 * objects, so the order of the tests does not matter.
 */
#include "samples/SmartSampleData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using Quillon::dsp::SmartSampleData;
using Channel = SmartSampleData::Channel;

// Copying through iterators lets the tables hold plain std::vector<float> values without relying
// on Channel being that same type.
Channel Of(std::vector<float> v) { return Channel(v.begin(), v.end()); }

TEST(SmartSampleData, NormalisationTable) {
    struct Case {
        const char* name;
        std::vector<float> left;
        std::vector<float> right;  // empty: mono
        float gain;
        float gainDb;
    };
    // The gain is 1 divided by the largest magnitude in either channel: for peaks 0.25 and 0.8
    // that is 1 / 0.8 = 1.25, or 20 · log10(1.25) = 1.9382 dB. Sharing it keeps the balance
    // between left and right.
    const Case cases[] = {
        {"mono peak 0.5", {0.1f, -0.3f, 0.5f}, {}, 2.0f, 6.0206f},
        {"stereo peaks 0.25 and 0.8", {0.25f, -0.1f}, {0.2f, -0.8f}, 1.25f, 1.9382f},
        {"negative peak counts by magnitude", {-0.5f, 0.2f}, {}, 2.0f, 6.0206f},
        {"near silence untouched", {0.001f, -0.0005f}, {}, 1.0f, 0.0f},
        {"silence untouched", {0.0f, 0.0f}, {0.0f, 0.0f}, 1.0f, 0.0f},
    };
    const sndfile::SF_INSTRUMENT instrument{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty right column selects the mono constructor; the all-zero stereo row still has
        // two entries there, so it stays stereo.
        const bool stereo = !c.right.empty();
        const SmartSampleData s = stereo ? SmartSampleData(Of(c.left), Of(c.right), instrument, 48000.0f)
                                         : SmartSampleData(Of(c.left), instrument, 48000.0f);
        EXPECT_EQ(s.GetNumChannels(), stereo ? 2 : 1);
        EXPECT_EQ(s.GetNumFrames(), c.left.size());
        EXPECT_FLOAT_EQ(s.GetGain(), c.gain);
        EXPECT_NEAR(s.GetGainDb(), c.gainDb, 1e-3);
        for (size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_FLOAT_EQ(s.GetLeft()[i], c.left[i] * c.gain);
            if (stereo) {
                EXPECT_FLOAT_EQ(s.GetRight()[i], c.right[i] * c.gain);
            }
        }
        // The left channel must start on a 16-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.GetLeft()) % 16, 0u);
    }
}

// The copying forms read exactly the frames they are given: with unequal
// counts the shorter one bounds both channels.
TEST(SmartSampleData, CopyingFormsNeverReadPastTheShorterChannel) {
    const std::vector<float> left = {0.5f, 0.25f, -0.25f, 0.1f};
    const std::vector<float> right = {0.1f, 0.2f};
    sndfile::SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    const SmartSampleData s(4, left.data(), 2, right.data(), instrument, 44100.0f);
    EXPECT_EQ(s.GetNumFrames(), 2u);
    EXPECT_EQ(s.GetLeftChannel().size(), 2u);
    EXPECT_EQ(s.GetRightChannel().size(), 2u);
    EXPECT_FLOAT_EQ(s.GetLeft()[1], 0.5f);  // 0.25 · gain 2
    EXPECT_EQ(s.GetInstrument().basenote, 60);

    // Only three of the four values are offered; the peak is still 0.5, so -0.25 becomes -0.5.
    const SmartSampleData mono(3, left.data(), instrument, 44100.0f);
    EXPECT_EQ(mono.GetNumChannels(), 1);
    EXPECT_EQ(mono.GetRight(), nullptr);
    EXPECT_FLOAT_EQ(mono.GetLeft()[2], -0.5f);
}

// Non-finite samples of a float file must never reach the voices, nor turn the
// gain into 0 or NaN. Six frames: the samples are scanned in groups of four,
// so the last two (with the peak) take the remainder's path.
TEST(SmartSampleData, NonFiniteSamplesBecomeSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest finite magnitude is 0.8, the last left value, which gives the gain of 1.25 for
    // both channels.
    const SmartSampleData s(Of({0.5f, nan, -inf, 0.25f, inf, -0.8f}), Of({inf, 0.1f, 0.0f, nan, nan, 0.05f}), {},
                            48000.0f);
    EXPECT_FLOAT_EQ(s.GetGain(), 1.25f);
    const float expectedLeft[] = {0.625f, 0.0f, 0.0f, 0.3125f, 0.0f, -1.0f};
    const float expectedRight[] = {0.0f, 0.125f, 0.0f, 0.0f, 0.0f, 0.0625f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(s.GetLeft()[i], expectedLeft[i]) << i;
        EXPECT_FLOAT_EQ(s.GetRight()[i], expectedRight[i]) << i;
    }
}

TEST(SmartSampleData, NoFramesGiveTheEmptySample) {
    // The third form has one left frame but no right frame, so the shorter count of 0 makes it
    // empty.
    const SmartSampleData forms[] = {SmartSampleData(), SmartSampleData(Channel{}, {}, 48000.0f),
                                     SmartSampleData(Of({0.5f}), Channel{}, {}, 48000.0f),
                                     SmartSampleData(0, nullptr, {}, 22050.0f)};
    for (const SmartSampleData& s : forms) {
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_EQ(s.GetNumChannels(), 0);
        EXPECT_EQ(s.GetNumFrames(), 0u);
        // The rates passed in, 48000 and 22050, are not kept: an empty sample reports 44100.
        EXPECT_FLOAT_EQ(s.GetSampleRate(), 44100.0f);
        EXPECT_FLOAT_EQ(s.GetGain(), 1.0f);
        EXPECT_FLOAT_EQ(s.GetGainDb(), 0.0f);
        EXPECT_EQ(s.GetRight(), nullptr);
    }
}

}  // namespace
