/*
 * Checks what the page is built from: file names, escaped text, segment data, the HTML and the
 * attributes the picture carries. Tests that need a session pass a short script through checkedOf
 * and hand its plan, lines and warnings to the page or picture functions. Segment JSON is read
 * back with parseJson, so values are compared rather than spacing, while HTML and SVG are searched
 * as text. Expected numbers follow from each script's lines, durations and settings.
 */
#include "tools/zimbplot/page.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "checked_script.h"
#include "driver/driver.h"
#include "process.h"
#include "tools/zimbplot/plot.h"

namespace {

using Checked = CheckedScript;

Checked checkedOf(const std::string& script) { return checkScriptText(script); }

}  // namespace

TEST(PageNames, PageAndSound) {
    const struct {
        const char* path;
        bool page;
        const char* sound;
    } cases[] = {
        {"out.html", true, "out.opus"}, {"dir/Out.HTML", true, "dir/Out.opus"},
        {"a.b.Html", true, "a.b.opus"}, {"out.htm", false, ""},
        {"out.html.svg", false, ""},    {"html", false, ""},
    };
    // Only the end of the name counts: out.html.svg is no page, and html lacks the dot. The
    // sound's name is asked for only where there is a page.
    for (const auto& c : cases) {
        EXPECT_EQ(wantsPage(c.path), c.page) << c.path;
        if (c.page) {
            EXPECT_EQ(pageSoundPath(c.path), c.sound) << c.path;
        }
    }
    // A folder in front does not stand in for the name. This message is expected in builds without
    // Opus too, so the name has to be checked before the build.
    for (const char* nameless : {".html", "dir/.html", "dir/.HTML"}) {
        EXPECT_EQ(pageRefusal(nameless), "name the page NAME.html, its sound is then NAME.opus") << nameless;
    }
#ifdef ZIMB_HAVE_SNDFILE
    EXPECT_EQ(pageRefusal("a.html"), "");
#endif
}

TEST(PageJson, TextIsEscapedForJsonInsideHtml) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"zimb at 5 hz", "\"zimb at 5 hz\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"tab\there\x01\x7f", "\"tab\\u0009here\\u0001\\u007f\""},
        // A script line cannot end the script element, nor start a comment.
        {"</script><!-- & >", "\"\\u003c/script\\u003e\\u003c!-- \\u0026 \\u003e\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
        // Bytes that are not UTF-8: cut short, overlong, a surrogate, past U+10FFFF.
        {"a\xc3", "\"a?\""},
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff", "\"??????????\""},
    };
    // Each byte that is not UTF-8 gives its own question mark: C0 AF, ED A0 80, F4 90 80 80 and FF
    // make 2 + 3 + 4 + 1 = 10.
    for (const auto& c : cases) {
        EXPECT_EQ(jsonText(c.text), c.json) << c.text;
        // And a JSON parser reads it back (the bytes that were UTF-8).
        EXPECT_NO_THROW(parseJson(jsonText(c.text))) << c.text;
    }
    EXPECT_EQ(parseJson(jsonText("</script> \"x\"\n")).text, "</script> \"x\"\n");
}

TEST(PageJson, SegmentsNameTheirScriptLinesAsTheCheckCountsThem) {
    // A line longer than a line read counts as two, as the error report
    // counts it; line ends of either kind; a last line without one.
    const std::string longComment = "; " + std::string(200, 'x') + "\n";
    const Checked checked = checkedOf("source = tone of 200\r\n" + longComment +
                                      "zimb from 4 hz sep 30 to 8 hz sep 10 for 2 seconds ; sweep\r\n"
                                      "\n"
                                      "zimb at 0 hz for 0 seconds\n"
                                      "zimb to 6 hz sep 40 for 1 second 2 cycles");
    ASSERT_EQ(checked.plan.size(), 3u);
    const std::vector<std::int64_t> lines = {4, 6, 7};
    const std::vector<std::string> texts = {"zimb from 4 hz sep 30 to 8 hz sep 10 for 2 seconds ; sweep",
                                            "zimb at 0 hz for 0 seconds",
                                            "zimb to 6 hz sep 40 for 1 second 2 cycles"};
    const JsonValue segments = parseJson(segmentsJson(checked.plan, checked.lines));
    ASSERT_EQ(segments.items.size(), 3u);
    // The second segment has no length, so it starts and ends at 2, and the third starts there as
    // well.
    const double starts[] = {0.0, 2.0, 2.0};
    const double ends[] = {2.0, 2.0, 3.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const JsonValue& segment = segments.items[i];
        EXPECT_EQ(checked.plan[i].line, lines[i]);
        EXPECT_EQ(segment.at("line").number, static_cast<double>(lines[i]));
        EXPECT_EQ(segment.at("text").text, texts[i]);
        EXPECT_DOUBLE_EQ(segment.at("start").number, starts[i]);
        EXPECT_DOUBLE_EQ(segment.at("end").number, ends[i]);
    }
    // The settings: what the timeline says of the segment, label by label.
    const std::vector<std::vector<std::string>> expected = {
        {"Start", "0:00:02.00"},     {"Length", "0:00:01.00"},
        {"Kind", "cycles"},          {"Rate", "0 <-> 6 Hz, 2 cycles"},
        {"Separation", "10 <-> 40"}, {"Source", "tone 200 Hz"},
        {"Phasing", "inverse"},      {"Shift", "off"},
    };
    // The third segment writes no start for its rate or separation: 0 Hz comes from the segment of
    // no length, and 10 from the end of the first, since the second names no separation.
    const JsonValue& settings = segments.items[2].at("settings");
    ASSERT_EQ(settings.items.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(settings.items[k].items.at(0).text, expected[k][0]);
        EXPECT_EQ(settings.items[k].items.at(1).text, expected[k][1]) << expected[k][0];
    }
}

// A script with a level: every segment's settings end with its level and
// background, as the timeline's level table gives them.
TEST(PageJson, ALevelIsAmongTheSettings) {
    const Checked checked = checkedOf("source = tone of 200\n"
                                      "zimb from 4 hz vol 0 to 8 hz vol 80 for 2 seconds\n"
                                      "zimb at 8 hz for 1 second\n");
    ASSERT_EQ(checked.plan.size(), 2u);
    const JsonValue segments = parseJson(segmentsJson(checked.plan, checked.lines));
    // The second segment writes no level and holds the 80 that the first ended on; equal ends give
    // one number instead of an arrow.
    const std::string expected[][2][2] = {{{"Level", "0 -> 80 %"}, {"Background", "none"}},
                                          {{"Level", "80 %"}, {"Background", "none"}}};
    for (std::size_t i = 0; i < 2; ++i) {
        const JsonValue& settings = segments.items[i].at("settings");
        // The eight settings of a script without levels come first, so the level is at index 8 and
        // the background at 9.
        ASSERT_EQ(settings.items.size(), 10u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(settings.items[8 + k].items.at(0).text, expected[i][k][0]);
            EXPECT_EQ(settings.items[8 + k].items.at(1).text, expected[i][k][1]);
        }
    }
}

TEST(PageHtml, HoldsThePictureTheSoundAndTheWarnings) {
    const Checked checked = checkedOf(
        "zimb from 8 hz sep 30 to 6 hz sep 40 for 2 seconds 2 cycles\n"
        "zimb to 10 hz for 1 second\n");
    // Two whole cycles bring the first segment back to 8 Hz and separation 30, while the second
    // starts from 6 Hz and 40, a jump the script does not write. Without a warning the loop over
    // them below would check nothing.
    ASSERT_FALSE(checked.warnings.empty());
    const std::string svg = sessionSvg(checked.plan, checked.warnings, "s.zb");
    const struct {
        const char* sound;
        const char* src;
    } names[] = {
        {"page.opus", "./page.opus"},
        {"my page #1?.opus", "./my%20page%20%231%3F.opus"},
        {"a:b&\"c\".opus", "./a%3Ab%26%22c%22.opus"},
        {"caf\xc3\xa9.opus", "./caf%C3%A9.opus"},
    };
    // Unescaped, # would start a fragment and ? a query, and the browser would ask for a shorter
    // name. Outside ASCII each byte is escaped by itself.
    for (const auto& name : names) {
        const std::string html = pageHtml(
            {"<s>.zb", svg, segmentsJson(checked.plan, checked.lines), checked.warnings, name.sound});
        EXPECT_NE(html.find(std::string("src=\"") + name.src + "\""), std::string::npos) << name.sound;
        EXPECT_NE(html.find("<title>zimbplot: &lt;s&gt;.zb</title>"), std::string::npos);
        // The picture inline, without the declaration of an XML file.
        EXPECT_EQ(html.find("<?xml"), std::string::npos);
        EXPECT_NE(html.find(svg.substr(svg.find("<svg "))), std::string::npos);
        for (const Warning& warning : checked.warnings) {
            EXPECT_NE(html.find("<li>Warning on line " + std::to_string(warning.line) + ": " +
                                xmlText(warning.text) + "</li>"),
                      std::string::npos);
        }
    }
    // Without warnings, no list of them.
    const Checked quiet = checkedOf("zimb at 5 hz for 1 second\n");
    // The picture passed here still holds the first script's warnings, but drawn with a class and
    // no such id, so only the page's own list could match.
    EXPECT_EQ(pageHtml({"s.zb", svg, "[]", quiet.warnings, "s.opus"}).find("id=\"warnings\""),
              std::string::npos);
}

TEST(PageHtml, PictureMarksItsTimeAxisAndPanels) {
    const Checked checked = checkedOf("zimb at 5 hz for 90 seconds\n");
    const std::string svg = sessionSvg(checked.plan, checked.warnings, "s.zb", {1200, 0});
    // plotFrame works at the natural width of 960, so only the left edge, 72 in both, is compared
    // with it; the axis is 1200 - 72 - 24 = 1104 wide in the picture but 864 in this frame.
    const PlotFrame frame = plotFrame(checked.plan, sessionCurves(checked.plan));
    EXPECT_NE(svg.find("data-seconds=\"90.000000\""), std::string::npos);
    const std::size_t left = svg.find("data-time-left=\"");
    const std::size_t width = svg.find("data-time-width=\"");
    ASSERT_NE(left, std::string::npos);
    ASSERT_NE(width, std::string::npos);
    // The panels' frames span the axis the attributes name.
    const double axisLeft = std::stod(svg.substr(left + 16));
    // 16 and 17 are the lengths of the texts searched for, so stod starts at the first digit and
    // stops at the closing quote.
    const double axisWidth = std::stod(svg.substr(width + 17));
    EXPECT_DOUBLE_EQ(axisLeft, frame.left);
    std::size_t panels = 0;
    for (std::size_t at = svg.find("<rect class=\"panel\""); at != std::string::npos;
         at = svg.find("<rect class=\"panel\"", at + 1)) {
        ++panels;
        EXPECT_DOUBLE_EQ(std::stod(svg.substr(svg.find("x=\"", at) + 3)), axisLeft);
        EXPECT_DOUBLE_EQ(std::stod(svg.substr(svg.find("width=\"", at) + 7)), axisWidth);
    }
    // The loop would pass if it found no panel at all; rate, separation and shift each draw one.
    EXPECT_GE(panels, 3u);
}
