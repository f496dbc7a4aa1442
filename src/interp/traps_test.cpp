#include "interp/traps.h"

#include <gtest/gtest.h>

TEST(Traps, ToneAboveHalfTheFrameRate) {
    EXPECT_EQ(toneWarning(11025), "");
    EXPECT_EQ(toneWarning(-440), "");
    EXPECT_NE(toneWarning(11026).find("it sounds as 11024 Hz"), std::string::npos) << toneWarning(11026);
    EXPECT_NE(toneWarning(22050).find("it sounds as 0 Hz"), std::string::npos);
    EXPECT_NE(toneWarning(30000).find("it sounds as 7950 Hz"), std::string::npos);
}

TEST(Traps, ReadPositionsBeyondTheRings) {
    struct Case {
        double shiftRate, shiftLow, shiftHigh;
        std::int16_t startSep, endSep;
        bool warns;
    };
    const Case cases[] = {
        {0, 0, 0, 100, 100, false},    {0, 0, 0, 101, 0, true},       {0, 0, 0, -99, -99, false},
        {0, 0, 0, 0, -100, true},      {0.1, -20, 20, 80, 80, false}, {0.1, -20, 20, 81, 10, true},
        {0.1, -20, 20, -79, 0, false}, {0.1, -20, 20, -80, 0, true},  {0, 50, 50, 50, 50, false},
        {0, 50, 50, 51, 0, true},
    };
    for (const Case& c : cases) {
        GeneratorState gen;
        gen.shiftRate = c.shiftRate;
        gen.shiftMagnitude = (c.shiftHigh - c.shiftLow) * 0.5;
        gen.shiftCentre = (c.shiftHigh + c.shiftLow) * 0.5;
        EXPECT_EQ(!ringReachWarning(gen, c.startSep, c.endSep).empty(), c.warns)
            << c.shiftLow << ".." << c.shiftHigh << " sep " << c.startSep << " " << c.endSep;
    }
}

TEST(Traps, WhereACyclesSegmentEnds) {
    SegmentSettings segment;
    segment.startHz = 8;
    segment.endHz = 6;
    segment.startSep = 30;
    segment.endSep = 40;
    segment.frameCount = 22050;
    for (double cycles : {1.0, 2.0, 3.0}) {
        segment.cycles = cycles;
        const SoundEnd end = cyclesSoundEnd(segment);
        EXPECT_NEAR(end.hz, 8.0, 0.01) << cycles;
        EXPECT_EQ(end.sep, 30) << cycles;
        EXPECT_NE(cyclesEndWarning(segment, 4), "");
    }
    segment.cycles = 1.5;
    EXPECT_NEAR(cyclesSoundEnd(segment).hz, 6.0, 0.01);
    EXPECT_EQ(cyclesEndWarning(segment, 4), "");
    segment.cycles = 0;
    EXPECT_EQ(cyclesEndWarning(segment, 4), "");
}
