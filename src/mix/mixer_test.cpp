/*
 * Checks the level curve at chosen frames, the samples that flat levels give, what starts a ramp,
 * and how sampleByte16 rounds. The mixers are set up through startMixSegment and examined
 * directly, without an output.
 */
#include "mix/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(Mixer, TheLevelSweepsHoldsAndSwingsAsTheRateDoes) {
    struct Case {
        LevelCurve curve;
        std::int64_t frame;
        double level;
    };
    // A curve is start, end, frame count and cycles: 80 to 20 at frame 250 of 1000 is 80 - 60 / 4
    // = 65. The tolerance below covers the oscillator's rounded turn of 6.28.
    const Case cases[] = {
        {{0, 100, 1000, 0}, 0, 0.0},        {{0, 100, 1000, 0}, 500, 50.0},
        {{0, 100, 1000, 0}, 1000, 100.0},   {{0, 100, 1000, 0}, 1300, 100.0},  // a block's growth holds the end
        {{80, 20, 1000, 0}, 250, 65.0},     {{40, 40, 1000, 0}, 123, 40.0},
        {{40, 80, 1000, 2}, 0, 40.0},       {{40, 80, 1000, 2}, 250, 80.0},    // a swing's top at a quarter turn
        {{40, 80, 1000, 2}, 500, 40.0},     {{40, 80, 1000, 2}, 750, 80.0},
        {{40, 80, 0, 0}, 0, 80.0},          // no frames: the end
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(levelAt(c.curve, c.frame), c.level, 0.01) << c.curve.start << " " << c.curve.end << " " << c.frame;
    }
}

TEST(Mixer, FullLevelGivesTheBytesTimes256AndHalfLevelHalves) {
    std::vector<unsigned char> bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<unsigned char>(b));
    std::vector<std::int16_t> out(bytes.size());
    Mixer mixer;
    startMixSegment(mixer, {100, 100, 1000, 0}, nullptr, 0);
    mixer.rampLeft = 0;
    mixFrames(mixer, bytes.data(), bytes.size() / 2, out.data());
    for (int b = 0; b < 256; ++b) {
        // At level 100 each sample is an exact multiple of 256, so reducing it gives the byte
        // back.
        EXPECT_EQ(out[b], (b - 128) * 256);
        EXPECT_EQ(sampleByte16(out[b]), b);
    }
    startMixSegment(mixer, {50, 50, 1000, 0}, nullptr, 0);
    mixFrames(mixer, bytes.data(), bytes.size() / 2, out.data());
    for (int b = 0; b < 256; ++b) EXPECT_EQ(out[b], (b - 128) * 128);
}

TEST(Mixer, OnlyAChangeOfBackgroundOrShareStartsARamp) {
    Mixer mixer;
    auto file = std::make_shared<InputFile>();
    startMixSegment(mixer, {}, nullptr, 30);  // no background: its share is nothing
    EXPECT_EQ(mixer.rampLeft, 0);
    startMixSegment(mixer, {}, file, 30);
    EXPECT_EQ(mixer.rampLeft, kMixRampFrames);
    // Stands for mixing the ramp to its end, so that a ramp begun by the next start would show.
    mixer.rampLeft = 0;
    startMixSegment(mixer, {}, file, 30);
    EXPECT_EQ(mixer.rampLeft, 0);
    // The same file at another share is a change too: it becomes both layers, fading at 0.3 and
    // current at 0.4.
    startMixSegment(mixer, {}, file, 40);
    EXPECT_EQ(mixer.rampLeft, kMixRampFrames);
    EXPECT_EQ(mixer.fading.file, file);
    EXPECT_DOUBLE_EQ(mixer.fading.share, 0.3);
}

TEST(Mixer, SixteenBitValuesBecomeTheNearestByte) {
    struct Case {
        std::int16_t value;
        int byte;
    };
    // A byte step is 256 wide and halves go away from the middle: 128 is half a step up and gives
    // 129, -128 gives 127. 32767 would round to 256 and is held at 255.
    const Case cases[] = {{0, 128}, {127, 128}, {128, 129}, {-128, 127}, {-129, 127}, {32767, 255},
                          {-32768, 0}, {32512, 255}, {-32640, 0}, {-32639, 1}};
    for (const Case& c : cases) EXPECT_EQ(sampleByte16(c.value), c.byte) << c.value;
}
