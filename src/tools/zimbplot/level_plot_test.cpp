// zimbplot's level panel: drawn only for a script that uses a level or a
// background, with the level's curve as the mixing step follows it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "checked_script.h"
#include "driver/driver.h"
#include "process.h"
#include "tools/zimbplot/plot.h"

namespace {

std::vector<SegmentPlan> planOf(const TempDir& dir, const std::string& script) {
    return checkScriptIn(dir.path, script).plan;
}

TEST(LevelPlot, OnlyAScriptWithALevelOrABackgroundGetsTheLevelPanel) {
    TempDir dir;
    // A voice file of four frames in zimb's own layout.
    std::string voc("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26);
    // The explicit lengths keep the zero bytes inside the literals; without them the string would
    // end at the first one. They have to change together with the bytes.
    voc += std::string("\x08\x04\x00\x00\x54\xE9\x00\x01\x01\x0A\x00\x00\xE9\x00", 14);
    // Four frames of two bytes each, then a closing zero byte.
    voc += std::string(8, '\x90') + '\0';
    writeFile(dir / "bg.voc", voc);
    const std::string bg = (dir / "bg.voc").string();
    struct Case {
        std::string script;
        bool panel;
    };
    // A volume of 100 counts as no level at all, while 60 and a sweep to 0 do count. The last case
    // has no volume and gets the panel from its background alone.
    const Case cases[] = {
        {"zimb from 4 hz sep 30 to 8 hz sep 10 for 10 seconds\n", false},
        {"zimb at 8 hz vol 100 for 10 seconds\n", false},
        {"zimb at 8 hz vol 60 for 10 seconds\n", true},
        {"zimb to 8 hz vol 0 for 10 seconds\n", true},
        {"background = file " + bg + " at 0\nzimb at 8 hz for 10 seconds\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::vector<SegmentPlan> plan = planOf(dir, c.script);
        EXPECT_EQ(showsLevel(plan), c.panel);
        const std::string svg = sessionSvg(plan, {}, "s.zb", {}, OutputFormat::VOC);
        EXPECT_EQ(svg.find("Level (%)") != std::string::npos, c.panel);
        // The caption comes with the panel, not with a background: the two volume cases that show
        // the panel have no background and still expect it.
        EXPECT_EQ(svg.find("background: ") != std::string::npos, c.panel);
    }
    const std::string svg =
        sessionSvg(planOf(dir, "background = file " + bg + " at 30\nzimb at 8 hz for 10 seconds\n"), {}, "s.zb", {},
                   OutputFormat::VOC);
    EXPECT_NE(svg.find("background: " + bg), std::string::npos);
    // With a real background the caption names its file, and an element of its own class is drawn
    // as well.
    EXPECT_NE(svg.find("class=\"background\""), std::string::npos);
}

TEST(LevelPlot, TheCurveSweepsAndSwingsAsTheMixDoes) {
    TempDir dir;
    const std::vector<LevelSpan> spans =
        levelSpans(planOf(dir, "zimb from 8 hz vol 0 to 8 hz vol 80 for 10 seconds\n"
                               "zimb from 8 hz vol 80 to 8 hz vol 40 for 20 seconds 4 cycles\n"
                               "zimb at 8 hz for 0 seconds\n"));
    ASSERT_EQ(spans.size(), 2u);  // a segment without frames has no span
    // A plain sweep is a straight line, so its two end points describe it.
    ASSERT_EQ(spans[0].level.size(), 2u);
    EXPECT_DOUBLE_EQ(spans[0].level.front().value, 0.0);
    EXPECT_DOUBLE_EQ(spans[0].level.back().value, 80.0);
    EXPECT_DOUBLE_EQ(spans[1].startSeconds, 10.0);
    EXPECT_DOUBLE_EQ(spans[1].endSeconds, 30.0);
    int lows = 0;
    // Each inner point is compared with both neighbours, strictly on the left and loosely on the
    // right, so a low made of two equal points counts once. The swing starts at its high end, so
    // no low is lost by skipping the first point.
    for (std::size_t i = 1; i + 1 < spans[1].level.size(); ++i) {
        const double v = spans[1].level[i].value;
        if (v < spans[1].level[i - 1].value && v <= spans[1].level[i + 1].value) ++lows;
    }
    EXPECT_EQ(lows, 4);  // from 80 down to 40 and back, four times
    EXPECT_NEAR(spans[1].level.front().value, 80.0, 0.01);
}

}  // namespace

namespace {

TEST(LevelPlot, TheTimelineGetsALevelTableOnlyWhenTheScriptUsesALevel) {
    TempDir dir;
    const std::string plain = timelineText(planOf(dir, "zimb at 8 hz for 10 seconds\n"), {});
    EXPECT_EQ(plain.find("Level"), std::string::npos);
    const std::string text = timelineText(planOf(dir, "zimb from 8 hz vol 0 to 8 hz vol 80 for 10 seconds\n"
                                                      "zimb from 8 hz vol 80 to 8 hz vol 40 for 20 seconds 4 cycles\n"
                                                      "zimb at 8 hz for 5 seconds\n"),
                                          {});
    // The third segment names no volume and still shows 40, the target of the line before it. An
    // arrow marks a sweep and a double arrow a swing. The match includes the blank line after the
    // table, so an extra row would fail it.
    EXPECT_NE(text.find("\nLine  Level (%)  Background\n"
                        "   1  0 -> 80    none\n"
                        "   2  80 <-> 40  none\n"
                        "   3  40         none\n\n"),
              std::string::npos)
        << text;
}

}  // namespace
