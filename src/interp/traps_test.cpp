/*
 * Checks the functions that word warnings about settings whose sound would not be what was
 * written: tone rates, ring read positions, and where a segment's cycles leave the sound. Each
 * warning comes back as text, and an empty string means there is nothing to warn of, so the tests
 * look for emptiness, a telling phrase or the whole message.
 */
#include "interp/traps.h"

#include <gtest/gtest.h>

TEST(Traps, ToneAboveHalfTheFrameRate) {
    EXPECT_EQ(toneWarning(11025), "");
    EXPECT_EQ(toneWarning(-440), "");
    // Above half of 22050 a tone folds back: 22050 - 11026 = 11024. At 22050 it folds to 0, and
    // 30000 lies 7950 above the frame rate.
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
    // The limits are uneven: a separation plus shift of 100 passes and 101 warns, while -99 passes
    // and -100 warns. With a shift of -20..20, 80 reaches 100 and -80 reaches -100. Either end of
    // the segment is enough to warn.
    const Case cases[] = {
        {0, 0, 0, 100, 100, false},    {0, 0, 0, 101, 0, true},       {0, 0, 0, -99, -99, false},
        {0, 0, 0, 0, -100, true},      {0.1, -20, 20, 80, 80, false}, {0.1, -20, 20, 81, 10, true},
        {0.1, -20, 20, -79, 0, false}, {0.1, -20, 20, -80, 0, true},  {0, 50, 50, 50, 50, false},
        {0, 50, 50, 51, 0, true},
    };
    for (const Case& c : cases) {
        GeneratorState gen;
        gen.shiftRate = c.shiftRate;
        // The generator holds a shift range as centre and half width: -20..20 becomes 0 and 20,
        // 50..50 becomes 50 and 0.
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
    // Whole cycles come back to the start settings, 8 Hz and 30, although the segment was set to
    // end at 6 Hz and 40.
    for (double cycles : {1.0, 2.0, 3.0}) {
        segment.cycles = cycles;
        const SoundEnd end = cyclesSoundEnd(segment);
        EXPECT_NEAR(end.hz, 8.0, 0.01) << cycles;
        EXPECT_EQ(end.sep, 30) << cycles;
        EXPECT_NE(cyclesEndWarning(segment, 4), "");
    }
    // One and a half cycles stop at the far turn, which is the set end, so there is nothing to
    // warn of.
    segment.cycles = 1.5;
    EXPECT_NEAR(cyclesSoundEnd(segment).hz, 6.0, 0.01);
    EXPECT_EQ(cyclesEndWarning(segment, 4), "");
    segment.cycles = 0;
    EXPECT_EQ(cyclesEndWarning(segment, 4), "");
}

TEST(Traps, ASegmentThatTakesASettingFromWhereCyclesWereSetToEnd) {
    // Two whole cycles between 8 Hz, 30 and 6 Hz, 40: the sound ends back
    // at 8 Hz and 30.
    SegmentSettings cycles;
    cycles.startHz = 8;
    cycles.endHz = 6;
    cycles.startSep = 30;
    cycles.endSep = 40;
    cycles.frameCount = 22050;
    cycles.cycles = 2;
    struct Case {
        const char* name;
        SegmentStart start;
        std::string warning;
    };
    // The last two flags of a start say whether its rate and its separation were taken over. The
    // message names only what was taken, and its suggestion keeps what was written, such as the 7
    // hz of the first case.
    const Case cases[] = {
        {"at, the separation taken",
         {"at", true, 7, 40, false, true},
         "\"zimb at\" without a separation starts at separation 40, where the cycles segment on line 4 was set "
         "to end, but its sound ended at separation 30: the sound jumps; \"zimb at 7 hz sep 30 for ...\" goes "
         "on from where the sound is"},
        {"of, both taken",
         {"of", true, 6, 40, true, true},
         "\"zimb of\" without a rate or separation starts at 6 Hz at separation 40, where the cycles segment on "
         "line 4 was set to end, but its sound ended at 8 Hz at separation 30: the sound jumps; \"zimb of 8 hz "
         "sep 30 for ...\" goes on from where the sound is"},
        {"from, the rate taken",
         {"from", false, 6, 25, true, false},
         "\"zimb from\" without a rate starts at 6 Hz, where the cycles segment on line 4 was set to end, but "
         "its sound ended at 8 Hz: the sound jumps; \"zimb from 8 hz sep 25 to ...\" goes on from where the "
         "sound is"},
        {"everything written", {"from", false, 6, 40, false, false}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cyclesEndTakenWarning(cycles, 4, c.start), c.warning) << c.name;
    }
    // Half a cycle ends where it was set to end: nothing taken jumps.
    cycles.cycles = 0.5;
    EXPECT_EQ(cyclesEndTakenWarning(cycles, 4, {"at", true, 6, 40, true, true}), "");
    // After cycles that end at 7 Hz and 35, only what is taken counts.
    cycles.startHz = 7;
    cycles.startSep = 35;
    cycles.endHz = 7;
    cycles.endSep = 40;
    cycles.cycles = 2;
    // The taken rate of 7 Hz is where the sound is and the 20 was written, so nothing jumps.
    // Below, the taken 40 differs from the sound's 35.
    EXPECT_EQ(cyclesEndTakenWarning(cycles, 4, {"at", true, 7, 20, true, false}), "");
    EXPECT_NE(cyclesEndTakenWarning(cycles, 4, {"at", true, 7, 40, false, true}), "");
}
