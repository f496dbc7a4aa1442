#include "tools/zimbplot/plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "output/voc_writer.h"
#include "checked_script.h"
#include "process.h"
#include "voc_file.h"

namespace {

// The plan and the warnings that the checking pass records for `script`.
using Checked = CheckedScript;

Checked checkedOf(const std::string& script) { return checkScriptText(script); }

std::vector<SegmentPlan> planOf(const std::string& script) { return checkedOf(script).plan; }

// The plan of `script`, checked in `dir` (where its input files are).
std::vector<SegmentPlan> planIn(const TempDir& dir, const std::string& script) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    std::vector<SegmentPlan> plan = checkScriptIn(dir.path, script).plan;
    std::filesystem::current_path(before);
    return plan;
}

// The texts of the picture's text elements.
std::vector<std::string> svgTexts(const std::string& svg) {
    std::vector<std::string> texts;
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
        const std::size_t open = svg.find('>', at);
        const std::size_t close = svg.find("</text>", open);
        texts.push_back(svg.substr(open + 1, close - open - 1));
    }
    return texts;
}

bool hasText(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Fields other than these two keep their defaults, so a test that needs rates or cycles sets them
// afterwards. The frame count may be zero or negative.
SegmentPlan segmentOf(std::int32_t frameCount, std::int32_t blockSize) {
    SegmentPlan segment;
    segment.frameCount = frameCount;
    segment.blockSize = blockSize;
    return segment;
}

// ---- A small XML checker: enough to show that a document is well formed
// and to find its elements and attributes.

struct Element {
    std::string name;
    // Values are kept as written, with references such as "&amp;" not decoded, so a comparison
    // must use the escaped form.
    std::map<std::string, std::string> attributes;
};

bool isNameChar(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of 0x80 or more can
    // be. Taking ':' as part of a name makes "xlink:href" one attribute name.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.';
}

// Character data or an attribute value: "&" only in the five predefined
// references, no "<".
bool checkCharacterData(const std::string& text, std::string& problem) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The comma operator sets the message and then returns false; the other failures in this
        // parser use the same form.
        if (text[i] == '<') return problem = "'<' in character data", false;
        if (text[i] != '&') continue;
        bool known = false;
        for (const char* reference : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
            // compare stops at the end of the text, so a reference cut short, such as "&am",
            // matches none. Numeric references such as "&#10;" are refused too.
            if (text.compare(i, std::strlen(reference), reference) == 0) known = true;
        }
        if (!known) return problem = "unknown reference at " + text.substr(i, 8), false;
    }
    return true;
}

// Checks `xml` (an XML declaration, then one root element with no comments,
// processing instructions or CDATA inside) and lists its elements in order.
bool parseXml(const std::string& xml, std::vector<Element>& elements, std::string& problem) {
    // Each turn of the loop takes the text up to the next '<' and then one tag. The names of the
    // elements still open are kept on a stack, which is what proves the nesting. On failure
    // `elements` keeps what was read before the problem.
    std::size_t at = 0;
    if (xml.compare(0, 6, "<?xml ") == 0) {
        at = xml.find("?>");
        if (at == std::string::npos) return problem = "unterminated declaration", false;
        at += 2;
    }
    std::vector<std::string> open;
    bool rootSeen = false;
    while (at < xml.size()) {
        const std::size_t tag = xml.find('<', at);
        const std::string text = xml.substr(at, tag == std::string::npos ? std::string::npos : tag - at);
        // An empty stack means the position is before or after the root, where only white space
        // may stand.
        if (open.empty() && text.find_first_not_of(" \n\t\r") != std::string::npos) {
            return problem = "text outside the root", false;
        }
        if (!checkCharacterData(text, problem)) return false;
        // No tag is left, but the document isn't accepted yet: the checks after the loop still
        // look for unclosed elements and a missing root.
        if (tag == std::string::npos) break;
        at = tag + 1;
        if (at < xml.size() && xml[at] == '/') {
            const std::size_t end = xml.find('>', at);
            if (end == std::string::npos) return problem = "unterminated end tag", false;
            const std::string name = xml.substr(at + 1, end - at - 1);
            // The name must match to the letter, so "</g >" with a space is refused although XML
            // allows it.
            if (open.empty() || open.back() != name) return problem = "mismatched </" + name + ">", false;
            open.pop_back();
            at = end + 1;
            continue;
        }
        if (open.empty() && rootSeen) return problem = "second root element", false;
        Element element;
        while (at < xml.size() && isNameChar(xml[at])) element.name += xml[at++];
        // '!' and '?' are no name characters, so a comment, CDATA section or processing
        // instruction ends here as a problem.
        if (element.name.empty()) return problem = "tag without a name", false;
        bool empty = false;
        for (;;) {
            while (at < xml.size() && std::isspace(static_cast<unsigned char>(xml[at]))) ++at;
            if (at >= xml.size()) return problem = "unterminated tag", false;
            if (xml[at] == '>') {
                ++at;
                break;
            }
            if (xml.compare(at, 2, "/>") == 0) {
                at += 2;
                empty = true;
                break;
            }
            std::string name;
            while (at < xml.size() && isNameChar(xml[at])) name += xml[at++];
            // Both characters after the name are checked for existence before they are read. Only
            // double quotes are accepted around a value.
            if (name.empty() || at + 1 >= xml.size() || xml[at] != '=' || xml[at + 1] != '"') {
                return problem = "bad attribute in <" + element.name + ">", false;
            }
            const std::size_t close = xml.find('"', at + 2);
            if (close == std::string::npos) return problem = "unterminated attribute value", false;
            const std::string value = xml.substr(at + 2, close - at - 2);
            if (!checkCharacterData(value, problem)) return false;
            // emplace leaves the first value in place and reports false for a name already
            // present, which is how a repeated attribute is found.
            if (!element.attributes.emplace(name, value).second) return problem = "repeated attribute " + name, false;
            at = close + 1;
        }
        // This must come before the push, while an empty stack still tells that the element is the
        // root. A root closed with "/>" counts as well.
        if (open.empty()) rootSeen = true;
        if (!empty) open.push_back(element.name);
        // The move comes last because the push above still needs the name. Elements are listed by
        // where their start tags stand, so the root is elements[0].
        elements.push_back(std::move(element));
    }
    if (!open.empty()) return problem = "unclosed <" + open.back() + ">", false;
    if (!rootSeen) return problem = "no root element", false;
    return true;
}

// Reads a list such as "72,222 106.6,205" into pairs. It stops at the first read that fails, so an
// incomplete last pair is dropped and an empty attribute gives no points.
std::vector<std::pair<double, double>> pointsOf(const std::string& attribute) {
    std::vector<std::pair<double, double>> points;
    std::istringstream in(attribute);
    double x = 0;
    double y = 0;
    char comma = 0;
    while (in >> x >> comma >> y) points.push_back({x, y});
    return points;
}

// One and the same point must meet both tolerances; a near time in one point and a near value in
// another don't count.
bool holds(const std::vector<CurvePoint>& curve, double seconds, double value, double secondsTolerance,
           double valueTolerance) {
    for (const CurvePoint& point : curve) {
        if (std::fabs(point.seconds - seconds) <= secondsTolerance && std::fabs(point.value - value) <= valueTolerance) {
            return true;
        }
    }
    return false;
}

// A sweep, a held segment and a cycles segment, one second a block.
const char* const kKnownScript =
    "zimb from 4 hz sep 30 to 8 hz sep 10 for 10 seconds\n"
    "zimb at 8 hz for 5 seconds\n"
    "zimb to 2 hz sep 40 for 10 seconds 2 cycles\n";

// Where the cycle oscillator (starting at 4.71, one turn 6.28 a cycle) has
// the phase `phase` in a segment of `seconds` and `cycles`: seconds from the
// segment's start.
double cycleTime(double phase, double seconds, double cycles) {
    // Example: the sine is 1 at phase 2.5 pi = 7.854, so with 10 seconds and 2 cycles the time is
    // (7.854 - 4.71) / 12.56 * 10, about 2.503 seconds. A phase below 4.71 would give a time
    // before the segment.
    return (phase - 4.71) / (6.28 * cycles) * seconds;
}

constexpr double kPi = std::numbers::pi;

}  // namespace

TEST(SegmentPlan, CheckingPassRecordsEverySegmentWithTheSettingsInForce) {
    // Kind of source, phasing and shift are separate settings: the tone and the shift set after
    // "stereo" leave it in force, and the first segment must show all three.
    const std::vector<SegmentPlan> plan = planOf(
        "blocksize = 22050\n"
        "source = stereo\n"
        "source = tone of 200 hz\n"
        "source = zimb of 0.1 hz from -20 to 20 theta 90\n"
        "zimb from 4 hz sep 30 to 8 hz sep 10 for 1 minute\n"
        "source = noise at 12 source = mono\n"
        "\n"
        "zimb to 2 hz sep 40 in 2 min 3 cycles\n");
    ASSERT_EQ(plan.size(), 2u);
    const SegmentPlan& first = plan[0];
    EXPECT_EQ(first.line, 5);
    EXPECT_EQ(first.startHz, 4.0);
    EXPECT_EQ(first.startSep, 30);
    EXPECT_EQ(first.endHz, 8.0);
    EXPECT_EQ(first.endSep, 10);
    // One minute is 60 * 22050 = 1323000 frames.
    EXPECT_EQ(first.frameCount, 1323000);
    EXPECT_EQ(first.cycles, 0.0);
    EXPECT_EQ(first.blockSize, 22050);
    EXPECT_EQ(first.sourceKind, SourceKind::TONE);
    EXPECT_EQ(first.toneFrequency, 200.0);
    EXPECT_EQ(first.phasingMode, PhasingMode::STEREO);
    EXPECT_EQ(first.shiftRate, 0.1);
    EXPECT_EQ(first.shiftLow, -20.0);
    EXPECT_EQ(first.shiftHigh, 20.0);
    // The comparison is exact and the factor is slightly less than pi / 180, so putting pi / 180
    // here would make the test fail.
    EXPECT_EQ(first.shiftPhase, 90 * 0.017453292519444445);
    const SegmentPlan& second = plan[1];
    EXPECT_EQ(second.line, 8);
    // The second statement gives no start, so it begins at the rate and separation where the first
    // one ended.
    EXPECT_EQ(second.startHz, 8.0);
    EXPECT_EQ(second.startSep, 10);
    EXPECT_EQ(second.endHz, 2.0);
    EXPECT_EQ(second.endSep, 40);
    EXPECT_EQ(second.frameCount, 2646000);
    EXPECT_EQ(second.cycles, 3.0);
    EXPECT_EQ(second.sourceKind, SourceKind::NOISE);
    EXPECT_EQ(second.noiseLevel, 12.0);
    EXPECT_EQ(second.phasingMode, PhasingMode::MONO);
}

TEST(VoiceFileSize, BlocksAndBytesAsTheRendererWritesThem) {
    struct Case {
        std::int32_t frames;
        std::int32_t blockSize;
        std::int64_t blocks;
        std::int64_t bytes;
        bool exact;
    };
    // For a segment with frames the bytes are 27 + 2 * frames + 12 * blocks. 22050 frames make
    // 44100 bytes, which just fits one block: 27 + 44100 + 12 = 44139. One frame more makes 44102,
    // so a second block is started and the size becomes an estimate.
    const Case cases[] = {
        {0, 44100, 0, 27, true},                // no block at all
        {-100, 44100, 0, 27, true},             // nothing is rendered
        {1, 44100, 1, 27 + 14, true},           // one block, no sample
        {22050, 44100, 1, 44139, true},         // one second: 26 + 8 + 6 + 44098 + 1
        {22051, 44100, 2, 27 + 44102 + 24, false},
        {1323000, 22050, 120, 27 + 2646000 + 120 * 12, false},
    };
    for (const Case& c : cases) {
        const SegmentPlan segment = segmentOf(c.frames, c.blockSize);
        EXPECT_EQ(plannedBlocks(segment), c.blocks) << c.frames;
        const FileSize size = voiceFileSize({segment});
        EXPECT_EQ(size.bytes, c.bytes) << c.frames;
        EXPECT_EQ(size.exact, c.exact) << c.frames;
    }
    // Sizes add up over the segments; one segment of several blocks makes
    // the whole an estimate.
    const FileSize two = voiceFileSize({segmentOf(22050, 44100), segmentOf(22051, 44100)});
    // The 27 bytes of header and terminator are already in 44139 and count once per file, so the
    // second segment adds only its samples and two block overheads.
    EXPECT_EQ(two.bytes, 44139 + 44102 + 24);
    EXPECT_FALSE(two.exact);
}

// The WAV holds the voice file's samples after 44 bytes of header; a
// compressed file's size is only ever about.
TEST(OutputFileSize, WavExactWhereTheVoiceFileIsCompressedAbout) {
    const FileSize empty = outputFileSize({segmentOf(0, 44100)}, OutputFormat::WAV);
    EXPECT_EQ(empty.bytes, 44);
    EXPECT_TRUE(empty.exact);
    const FileSize second = outputFileSize({segmentOf(22050, 44100)}, OutputFormat::WAV);
    EXPECT_EQ(second.bytes, 44 + 44098);
    EXPECT_TRUE(second.exact);
    EXPECT_FALSE(outputFileSize({segmentOf(22051, 44100)}, OutputFormat::WAV).exact);
    EXPECT_EQ(outputFileSize({segmentOf(22050, 44100)}, OutputFormat::VOC).bytes, 44139);
    const FileSize flac = outputFileSize({segmentOf(22050 * 60, 44100)}, OutputFormat::FLAC);
    EXPECT_FALSE(flac.exact);
    EXPECT_EQ(flac.bytes, 60 * approximateBytesPerSecond(OutputFormat::FLAC));
    EXPECT_NE(timelineText({segmentOf(22050, 44100)}, {}, OutputFormat::WAV).find("zimb would write 44142 bytes as WAV\n"),
              std::string::npos);
}

TEST(ClockTime, HoursMinutesSecondsAndHundredthsTruncated) {
    EXPECT_EQ(clockTime(0), "0:00:00.00");
    // 220 frames are 0.99773 hundredths of a second and 221 are 1.0023, so the pair straddles the
    // first step. Rounding instead of truncating would turn the first into .01.
    EXPECT_EQ(clockTime(220), "0:00:00.00");
    EXPECT_EQ(clockTime(221), "0:00:00.01");
    EXPECT_EQ(clockTime(22050 * 3661 + 11025), "1:01:01.50");
    // Hours run on past 24. The count, 2143260000, is just under the largest 32-bit integer, so
    // multiplying it by 100 for the hundredths needs 64 bits.
    EXPECT_EQ(clockTime(std::int64_t{22050} * 3600 * 27), "27:00:00.00");
    EXPECT_EQ(roundedSize(27), "27 bytes");
    EXPECT_EQ(roundedSize(44139), "44.1 kB");
    EXPECT_EQ(roundedSize(1270425627), "1.27 GB");
}

TEST(ShiftTexts, MovingFixedOrOffAsTheRendererWouldHoldIt) {
    const std::vector<SegmentPlan> plan = planOf(
        "zimb at 5 hz for 1 second\n"
        "source = zimb of 0.1 hz from -20 to 20\n"
        "zimb at 5 hz for 1 second\n"
        "source = zimb of 0.1 hz from 7\n"  // no range: a fixed offset
        "zimb at 5 hz for 1 second\n"
        "source = zimb of 0 hz from -20 to 20 theta 90\n"
        "zimb at 5 hz for 1 second\n"
        // The shift moves for a second at 0.125 Hz from 0 degrees, then
        // stops where it got to: 22049 frames of 0.125 * 6.28 / 22050.
        "source = zimb of 0.125 hz from -20 to 20 theta 0\n"
        "zimb at 5 hz for 1 second\n"
        "source = zimb of 0 hz\n"
        "zimb at 5 hz for 1 second\n");
    // With a rate of 0 the offset is the middle plus half the range times the sine of the phase:
    // 90 degrees gives 0 + 20 * 1 = 20. The last one stops at phase 0.785, where 20 * 0.707 = 14.1
    // is held as 14. Its statement names no range, so -20 to 20 stays in force.
    const std::vector<std::string> expected = {
        "off", "0.1 Hz, -20 to 20", "fixed at 7", "fixed at 20", "0.125 Hz, -20 to 20", "fixed at 14"};
    EXPECT_EQ(shiftTexts(plan), expected);
}

TEST(SessionCurves, SweepHeldAndCyclesAsTheRendererMovesThem) {
    const std::vector<SegmentCurves> curves = sessionCurves(planOf(kKnownScript));
    ASSERT_EQ(curves.size(), 3u);

    // The sweep: linear, so its two ends; the last frame runs one step per
    // block short of 8 Hz. Its separation: one value per one-second block,
    // from 30 toward 10 without reaching it.
    const SegmentCurves& sweep = curves[0];
    EXPECT_EQ(sweep.startSeconds, 0.0);
    EXPECT_EQ(sweep.endSeconds, 10.0);
    ASSERT_EQ(sweep.rate.size(), 2u);
    EXPECT_NEAR(sweep.rate[0].seconds, 0.0, 1e-12);
    EXPECT_NEAR(sweep.rate[0].value, 4.0, 1e-9);
    EXPECT_NEAR(sweep.rate[1].seconds, 10.0, 1e-12);
    // Ten blocks leave the last frame ten steps of 4 / 220500 Hz short, at about 7.99982 Hz.
    EXPECT_NEAR(sweep.rate[1].value, 4.0 + 4.0 * (220500 - 10) / 220500, 1e-9);
    // Each block boundary adds two points at the same time, the old value and the new: (1, 30) and
    // (1, 28), up to (9, 14) and (9, 12). With the first and last points that makes 20.
    std::vector<CurvePoint> steps{{0, 30}};
    for (int b = 1; b < 10; ++b) {
        steps.push_back({double(b), 30.0 - 2 * (b - 1)});
        steps.push_back({double(b), 30.0 - 2 * b});
    }
    steps.push_back({10, 12});
    ASSERT_EQ(sweep.separation.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_NEAR(sweep.separation[i].seconds, steps[i].seconds, 1e-12) << i;
        EXPECT_EQ(sweep.separation[i].value, steps[i].value) << i;
    }

    // Held: flat from end to end.
    const SegmentCurves& held = curves[1];
    ASSERT_EQ(held.rate.size(), 2u);
    EXPECT_NEAR(held.rate[0].value, 8.0, 1e-9);
    EXPECT_NEAR(held.rate[1].value, 8.0, 1e-9);
    EXPECT_NEAR(held.rate[1].seconds, 15.0, 1e-12);
    // The five blocks have the same value, so there is no step and only the two ends remain.
    ASSERT_EQ(held.separation.size(), 2u);
    EXPECT_EQ(held.separation[0].value, 10.0);
    EXPECT_EQ(held.separation[1].value, 10.0);

    // Cycles: the first frame at exactly 8 Hz; the rate reaches 2 Hz where
    // the cycle oscillator's sine is 1 and comes back to 8 Hz where it is -1.
    const SegmentCurves& swing = curves[2];
    EXPECT_EQ(swing.rate.front().seconds, 15.0);
    EXPECT_EQ(swing.rate.front().value, 8.0);
    // The phase runs from 4.71 to 17.27. The next low of the sine, 5.5 pi = 17.279, lies just past
    // that end, so it isn't looked for.
    for (double phase : {2.5 * kPi, 4.5 * kPi}) {
        // The time tolerance of 2e-3 seconds is about 44 frames, room enough for a lag of one step
        // per block. The rate is flat near an extreme, so its own tolerance can be far tighter.
        EXPECT_TRUE(holds(swing.rate, 15 + cycleTime(phase, 10, 2), 2.0, 2e-3, 1e-6)) << phase;
    }
    EXPECT_TRUE(holds(swing.rate, 15 + cycleTime(3.5 * kPi, 10, 2), 8.0, 2e-3, 1e-6));
    // Each starts at the opposite end of the range, so the checks below pass only if the curve
    // really reaches both extremes.
    double lowest = 8;
    double highest = 2;
    for (const CurvePoint& point : swing.rate) {
        lowest = std::min(lowest, point.value);
        highest = std::max(highest, point.value);
        EXPECT_GE(point.seconds, 15.0);
        EXPECT_LE(point.seconds, 25.0);
    }
    EXPECT_NEAR(lowest, 2.0, 1e-6);
    EXPECT_NEAR(highest, 8.0, 1e-6);
    // Enough points to show the swing's shape, and a bounded number.
    EXPECT_GE(swing.rate.size(), 40u);
    EXPECT_LE(swing.rate.size(), 200u);
    // The separation steps only where a block starts: 10 in the first block
    // (the sine of 4.71 lies just above -1), between 10 and 40 after.
    EXPECT_EQ(swing.separation.front().value, 10.0);
    for (const CurvePoint& point : swing.separation) {
        // Blocks last one second, so steps fall on whole seconds. Without the added 1e-9, a time a
        // hair below 16 would be floored to 15 and look almost a second off.
        EXPECT_NEAR(point.seconds - std::floor(point.seconds + 1e-9), 0.0, 1e-9);
        EXPECT_GE(point.value, 10.0);
        EXPECT_LE(point.value, 40.0);
    }
}

TEST(SessionCurves, ManyCyclesStayBounded) {
    // 1323000 frames over 100000 cycles leave about 13 frames a cycle, and 200000 extremes that
    // can't all be kept within the limit below.
    SegmentPlan segment = segmentOf(22050 * 60, 44100);
    segment.startHz = 4;
    segment.endHz = 12;
    segment.cycles = 100000;
    const std::vector<SegmentCurves> curves = sessionCurves({segment});
    ASSERT_EQ(curves.size(), 1u);
    const std::vector<CurvePoint>& rate = curves[0].rate;
    EXPECT_LE(rate.size(), 4200u);
    // Only the frames next to the extremes are left, highs and lows in turn.
    for (std::size_t i = 1; i + 2 < rate.size(); ++i) {
        EXPECT_NE(rate[i].value > 8, rate[i + 1].value > 8) << i;
        // The middle is 8 Hz and the swing 4 Hz each way. The frame nearest an extreme is at most
        // half a frame off, about 0.24 radians, so it still lies 4 * cos(0.24), about 3.9 Hz, from
        // the middle. The loop leaves out the first and last points, which need not be extremes.
        EXPECT_GT(std::fabs(rate[i].value - 8), 3.5) << i;
    }
    // More swings than frames: the frames themselves, a bounded number.
    for (double cycles : {1e7, 1e12, 1e300}) {
        segment.cycles = cycles;
        const std::vector<SegmentCurves> dense = sessionCurves({segment});
        ASSERT_EQ(dense.size(), 1u);
        EXPECT_LE(dense[0].rate.size(), 4200u) << cycles;
        for (const CurvePoint& point : dense[0].rate) {
            // Points that aren't finite are passed over, because a NaN would fail both
            // comparisons; the range is checked on the others.
            if (!std::isfinite(point.value)) continue;
            EXPECT_TRUE(point.value >= 4 - 1e-9 && point.value <= 12 + 1e-9) << point.value;
        }
    }
}

TEST(XmlText, EscapesMarkupAndReplacesWhatIsNoCharacter) {
    EXPECT_EQ(xmlText("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
    EXPECT_EQ(xmlText("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(xmlText("bad\xff\xc3(x\x01"), "bad?" "?(x?");
    // The three bytes encode U+D800, which UTF-8 forbids, and each byte is replaced on its own.
    EXPECT_EQ(xmlText("\xed\xa0\x80"), "???");  // a surrogate
}

TEST(SessionSvg, WellFormedAndItsCurvesHoldThePoints) {
    const std::vector<SegmentPlan> plan = planOf(kKnownScript);
    const std::string svg = sessionSvg(plan, {}, "known <script> & co.zb");
    std::vector<Element> elements;
    std::string problem;
    ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "svg");
    EXPECT_EQ(elements[0].attributes["xmlns"], "http://www.w3.org/2000/svg");
    // Self-contained: nothing to run and nothing to fetch.
    for (const Element& element : elements) {
        EXPECT_NE(element.name, "script");
        EXPECT_NE(element.name, "image");
        EXPECT_NE(element.name, "foreignObject");
        EXPECT_EQ(element.attributes.count("href"), 0u);
        EXPECT_EQ(element.attributes.count("xlink:href"), 0u);
    }
    EXPECT_EQ(svg.find("url("), std::string::npos);

    const PlotFrame frame = plotFrame(plan, sessionCurves(plan));
    EXPECT_EQ(frame.totalSeconds, 25.0);
    std::map<std::string, std::vector<std::pair<double, double>>> curves;
    for (const Element& element : elements) {
        if (element.name == "polyline") curves[element.attributes.at("class")] = pointsOf(element.attributes.at("points"));
    }
    ASSERT_EQ(curves.size(), 4u);  // the rate, the separation, the shift of either ear
    // Back from pixels to seconds and values.
    const auto holdsPoint = [&](const std::string& name, double seconds, double value) {
        const double x = timeToX(frame, seconds);
        const double y = valueToY(name == "rate" ? frame.rate : frame.separation, value);
        for (const auto& [px, py] : curves[name]) {
            if (std::fabs(px - x) <= 0.1 && std::fabs(py - y) <= 0.1) return true;
        }
        return false;
    };
    // The rate: the sweep's ends, the held segment, the swing's extremes.
    for (const auto& [seconds, hz] : std::vector<std::pair<double, double>>{
             {0, 4}, {10, 8}, {15, 8}, {15 + cycleTime(2.5 * kPi, 10, 2), 2},
             {15 + cycleTime(3.5 * kPi, 10, 2), 8}, {15 + cycleTime(4.5 * kPi, 10, 2), 2}}) {
        EXPECT_TRUE(holdsPoint("rate", seconds, hz)) << seconds << " s, " << hz << " Hz";
    }
    // The separation: the sweep's first and last steps, the held value.
    for (const auto& [seconds, frames] :
         std::vector<std::pair<double, double>>{{0, 30}, {1, 30}, {1, 28}, {9, 12}, {10, 12}, {10, 10}, {15, 10}}) {
        EXPECT_TRUE(holdsPoint("separation", seconds, frames)) << seconds << " s, " << frames << " frames";
    }
    // Every point inside its panel, in time order.
    for (const auto& [name, points] : curves) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_GE(points[i].first, frame.left - 1e-9);
            EXPECT_LE(points[i].first, frame.left + frame.width + 1e-9);
            if (i > 0) {
                EXPECT_GE(points[i].first, points[i - 1].first);
            }
        }
    }
}

TEST(SessionSvg, ChangesOfSourcePhasingAndShiftAreMarked) {
    const std::vector<SegmentPlan> plan = planOf(
        "zimb at 5 hz for 10 seconds\n"
        "source = tone of 100 hz\n"
        "zimb at 5 hz for 10 seconds\n"
        "source = stereo\n"
        "zimb at 5 hz for 0 seconds\n"  // no sound: no mark of its own
        "zimb at 6 hz for 10 seconds\n"
        "source = zimb of 0.1 hz from -5 to 5\n"
        "zimb at 6 hz for 10 seconds\n");
    const std::string svg = sessionSvg(plan, {}, "s.zb");
    std::vector<Element> elements;
    std::string problem;
    ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
    const PlotFrame frame = plotFrame(plan, sessionCurves(plan));
    std::vector<double> marks;
    for (const Element& element : elements) {
        if (element.name == "line" && element.attributes.count("class") != 0 &&
            element.attributes.at("class") == "change") {
            marks.push_back(std::stod(element.attributes.at("x1")));
        }
    }
    // One mark in each of the three panels at 10, 20 and 30 seconds.
    const double seconds[] = {10, 10, 10, 20, 20, 20, 30, 30, 30};
    ASSERT_EQ(marks.size(), std::size(seconds));
    for (std::size_t i = 0; i < marks.size(); ++i) EXPECT_NEAR(marks[i], timeToX(frame, seconds[i]), 0.051) << i;
    EXPECT_NE(svg.find(">tone 100 Hz</text>"), std::string::npos);
    EXPECT_NE(svg.find(">stereo</text>"), std::string::npos);
    EXPECT_NE(svg.find(">shift 0.1 Hz, -5 to 5</text>"), std::string::npos);
}

TEST(SessionSvg, EveryLabelInItsLaneOrInTheKey) {
    // Five seconds of tone, then an hour of noise: the tone's span is a
    // sliver, the noise's label stays on its own span.
    const std::vector<SegmentPlan> plan = planOf(
        "source = tone of 200 hz\n"
        "zimb at 10 hz for 5\n"
        "source = noise at 9\n"
        "zimb at 6 hz for 60 minutes\n");
    ASSERT_EQ(plan.size(), 2u);
    const std::string svg = sessionSvg(plan, {}, "s.zb");
    std::vector<Element> elements;
    std::string problem;
    ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
    const std::vector<std::string> texts = svgTexts(svg);
    EXPECT_TRUE(hasText(texts, "line 4"));
    EXPECT_TRUE(hasText(texts, "noise at 9"));
    EXPECT_TRUE(hasText(texts, "inverse"));
    EXPECT_TRUE(hasText(texts, "shift off"));
    // The tone's segment has no room in the lanes: the key lists it, with
    // what the lanes would have said.
    for (const char* entry : {"line 2", "0:00:00.00", "0:00:05.00", "hold", "10 Hz", "tone 200 Hz"}) {
        EXPECT_TRUE(hasText(texts, entry)) << entry;
    }
    // A segment of no length has no span: the key lists it.
    const std::vector<std::string> none =
        svgTexts(sessionSvg(planOf("zimb at 10 hz for 60\nzimb at 3 hz for 0\n"), {}, "s.zb"));
    EXPECT_TRUE(hasText(none, "line 2"));
    EXPECT_TRUE(hasText(none, "3 Hz"));
    EXPECT_TRUE(hasText(none, "0:00:00.00"));
    // A picture whose lanes hold every label needs no key.
    const std::string wide = sessionSvg(planOf("zimb at 10 hz for 60\nzimb at 6 hz for 60\n"), {}, "s.zb");
    EXPECT_EQ(wide.find("class=\"key\""), std::string::npos);
    EXPECT_TRUE(hasText(svgTexts(wide), "line 1"));
    EXPECT_TRUE(hasText(svgTexts(wide), "line 2"));
}

TEST(SessionSvg, AxesLeaveRoomAboveAndBelowAndNameTheirUnit) {
    // The demonstration's hold at 8 Hz is the rate's highest value, its
    // separation reaches 40, and 0 is the lowest tick of both.
    const std::vector<SegmentPlan> plan = planOf(kKnownScript);
    const PlotFrame frame = plotFrame(plan, sessionCurves(plan));
    for (const Axis* axis : {&frame.rate, &frame.separation}) {
        EXPECT_EQ(axis->tickLow, 0.0);
        EXPECT_LT(axis->low, 0.0);
        EXPECT_GT(axis->high, axis->tickHigh);
    }
    EXPECT_EQ(frame.rate.tickHigh, 8.0);
    EXPECT_EQ(frame.separation.tickHigh, 40.0);
    EXPECT_EQ(frame.shift.tickLow, -frame.shift.tickHigh);
    const struct {
        const char* script;
        const char* unit;
    } cases[] = {
        {"zimb at 5 hz for 25\n", "time (seconds)"},
        {"zimb at 5 hz for 13 minutes\n", "time (minutes)"},
        {"zimb at 5 hz for 210\n", "time (m:ss)"},
        {"zimb at 5 hz for 61 minutes\n", "time (h:mm)"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(hasText(svgTexts(sessionSvg(planOf(c.script), {}, "s.zb")), c.unit)) << c.script;
    }
}

// The shift offsets that zimb renders, read back from its output: the input
// holds frame n's number (mod 256) in both bytes, the phasing is stereo and
// the separation 0, so frame j of a segment plays input frame
// `consumed` + 100 + j + offset on the left and `consumed` + 100 + j - offset
// on the right, where `consumed` counts the input frames taken before the
// segment's ring pre-fill.
TEST(SessionCurves, ShiftIsTheOffsetZimbRenders) {
    TempDir dir;
    constexpr int kInputFrames = 80000;
    {
        VoiceOutput input;
        ASSERT_TRUE(createVoiceOutput(input, (dir / "in.voc").string()));
        writeVoiceHeader(input);
        writeBlockHeaders(input, 2 + 2 * kInputFrames);
        for (int n = 0; n < kInputFrames; ++n) writeFrame(input, n % 256, n % 256);
        writeTerminator(input);
        ASSERT_EQ(closeVoiceOutput(input), 0);
    }
    const std::string script =
        "blocksize = 88200\n"
        "source = file in.voc\n"
        "source = stereo\n"
        "source = zimb of 0.7 hz from -37.5 to 41.3 theta 20\n"
        "zimb at 5 hz sep 0 for 2 seconds\n"  // moving: 1.4 turns
        "source = zimb of 0 hz from -10 to 30\n"
        "zimb at 5 hz sep 0 for 1 second\n";  // fixed where the first left it
    const std::vector<SegmentPlan> plan = planIn(dir, script);
    ASSERT_EQ(runProgram(ZIMB_BINARY, {"out.voc", "s.zb"}, dir.path).status, 0);
    const VocFile out = parseVocFile(readFile(dir / "out.voc"));
    ASSERT_TRUE(out.wellFormed) << out.problem;
    const std::string samples = out.samples();
    const std::vector<SegmentCurves> curves = sessionCurves(plan);
    ASSERT_EQ(curves.size(), 2u);
    const auto offsetOf = [](int played, std::int64_t expectedWithoutShift) {
        int offset = static_cast<int>(((played - expectedWithoutShift) % 256 + 256) % 256);
        return offset > 100 ? offset - 256 : offset;
    };
    std::int64_t firstFrame = 0;  // of the segment, in the output
    std::int64_t consumed = 0;
    std::set<int> seen;
    for (const SegmentCurves& segment : curves) {
        ASSERT_GE(segment.shift.size(), 2u);
        const double span = segment.endSeconds - segment.startSeconds;
        for (const CurvePoint& point : segment.shift) {
            const std::int64_t j =
                std::min(std::llround((point.seconds - segment.startSeconds) / span * segment.stepped),
                         static_cast<long long>(segment.stepped - 1));
            const std::size_t at = static_cast<std::size_t>(2 * (firstFrame + j));
            ASSERT_LT(at + 1, samples.size());
            const std::int64_t still = consumed + 100 + j;
            EXPECT_EQ(offsetOf(static_cast<unsigned char>(samples[at]), still), point.value) << j;
            EXPECT_EQ(offsetOf(static_cast<unsigned char>(samples[at + 1]), still), -point.value) << j;
            seen.insert(static_cast<int>(point.value));
        }
        firstFrame += segment.stepped;
        consumed += 200 + segment.stepped;
    }
    EXPECT_EQ(static_cast<std::int64_t>(samples.size()), 2 * firstFrame);
    // The moving shift went through its whole range, the fixed one stayed.
    EXPECT_TRUE(seen.count(41 - 1) || seen.count(41));
    EXPECT_TRUE(seen.count(-37));
    const std::vector<CurvePoint>& fixed = curves[1].shift;
    for (const CurvePoint& point : fixed) EXPECT_EQ(point.value, fixed.front().value);
    EXPECT_NE(fixed.front().value, 10.0);  // the phase carried over from the first segment
}

TEST(SessionJumps, WhereTheSoundLeavesOneSegmentAndStartsTheNext) {
    // After two whole cycles the swing is back at 8 Hz and 30 frames; the
    // next segment starts from its nominal end, 6 Hz and 40.
    const Checked checked = checkedOf(
        "zimb from 12 hz sep 20 to 8 hz sep 30 for 3 minutes\n"
        "zimb at 8 hz for 5 minutes\n"
        "zimb to 6 hz sep 40 for 4 minutes 2 cycles\n"
        "zimb to 10 hz sep 20 for 1 minute\n"
        "zimb at 10.04 hz for 1 minute\n"  // too small a change to hear
        "zimb at 5 hz for 0 seconds\n"     // renders nothing
        "zimb at 12 hz sep 21 for 1 minute\n");
    const std::vector<SegmentPlan>& plan = checked.plan;
    const std::vector<Jump> jumps = sessionJumps(plan);
    ASSERT_EQ(jumps.size(), 2u);
    EXPECT_EQ(jumps[0].segment, 3u);
    EXPECT_EQ(jumps[0].seconds, 720.0);
    EXPECT_TRUE(jumps[0].rateJumps);
    EXPECT_NEAR(jumps[0].rateFrom, 8.0, 1e-3);
    EXPECT_EQ(jumps[0].rateTo, 6.0);
    EXPECT_TRUE(jumps[0].separationJumps);
    EXPECT_NEAR(jumps[0].separationFrom, 30.0, 0.01);
    EXPECT_EQ(jumps[0].separationTo, 40.0);
    EXPECT_EQ(jumps[1].segment, 6u);
    EXPECT_EQ(jumps[1].previous, 4u);
    EXPECT_TRUE(jumps[1].rateJumps);
    EXPECT_FALSE(jumps[1].separationJumps);  // 20 to 21: a frame
    // The first comes from the cycles' nominal end, the second is written.
    EXPECT_TRUE(jumps[0].unwritten);
    EXPECT_FALSE(jumps[1].unwritten);
    // The checking pass warns of the first (and of the length of 0).
    ASSERT_EQ(checked.warnings.size(), 2u);
    EXPECT_EQ(checked.warnings[0].line, 4);
    EXPECT_EQ(checked.warnings[1].line, 6);

    // A written rate after cycles, with the separation taken from their
    // nominal end: the separation's jump is unwritten, and warned of.
    const Checked mixed = checkedOf(
        "zimb from 8 hz sep 30 to 6 hz sep 40 for 60 2 cycles\n"
        "zimb at 7 hz for 60\n");
    const std::vector<Jump> mixedJumps = sessionJumps(mixed.plan);
    ASSERT_EQ(mixedJumps.size(), 1u);
    EXPECT_TRUE(mixedJumps[0].rateJumps && mixedJumps[0].separationJumps && mixedJumps[0].unwritten);
    EXPECT_FALSE(mixedJumps[0].rateUnwritten);
    EXPECT_TRUE(mixedJumps[0].separationUnwritten);
    ASSERT_EQ(mixed.warnings.size(), 1u);
    EXPECT_EQ(mixed.warnings[0].line, 2);

    // Marked on the curves: a stroke at 12:00 in the rate and the separation
    // panels, red, one at 14:00 in the rate panel, grey.
    const std::string svg = sessionSvg(plan, checked.warnings, "s.zb");
    std::vector<Element> elements;
    std::string problem;
    ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
    const PlotFrame frame = plotFrame(plan, sessionCurves(plan));
    std::vector<std::pair<double, std::string>> marks;
    for (const Element& element : elements) {
        if (element.name == "line" && element.attributes.count("class") && element.attributes.at("class") == "jump") {
            marks.emplace_back(std::stod(element.attributes.at("x1")), element.attributes.at("stroke"));
        }
    }
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_NEAR(marks[0].first, timeToX(frame, 720), 0.051);
    EXPECT_NEAR(marks[1].first, timeToX(frame, 720), 0.051);
    EXPECT_NEAR(marks[2].first, timeToX(frame, 840), 0.051);
    EXPECT_EQ(marks[0].second, "#d0202a");
    EXPECT_EQ(marks[1].second, "#d0202a");
    EXPECT_EQ(marks[2].second, "#8c8c8c");
}

// The picture marks in red only the jumps that a warning names, in the
// panel of the setting taken from where the cycles were set to end: the
// same jump written out in the script ("from 6 hz sep 40") is grey, and so
// is a rate written by "at 7 hz" that takes only the separation.
TEST(SessionJumps, RedOnlyWhereAWarningNamesTheJump) {
    constexpr const char* kRed = "#d0202a";
    constexpr const char* kGrey = "#8c8c8c";
    const struct {
        std::string next;
        std::size_t warnings;
        std::vector<std::string> strokes;  // the rate's, then the separation's
    } cases[] = {
        {"zimb to 10 hz for 60\n", 1, {kRed, kRed}},
        {"zimb from 6 hz sep 40 to 10 hz for 60\n", 0, {kGrey, kGrey}},
        {"zimb at 7 hz for 60\n", 1, {kGrey, kRed}},
        // The warning names the segment of no length that takes the
        // separation on to the next one.
        {"zimb to 5 hz for 0\nzimb to 10 hz for 60\n", 2, {kGrey, kRed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        const Checked checked = checkedOf("zimb from 8 hz sep 30 to 6 hz sep 40 for 60 2 cycles\n" + c.next);
        EXPECT_EQ(checked.warnings.size(), c.warnings);
        const std::string svg = sessionSvg(checked.plan, checked.warnings, "s.zb");
        std::vector<Element> elements;
        std::string problem;
        ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
        std::vector<std::string> strokes;
        for (const Element& element : elements) {
            if (element.name == "line" && element.attributes.count("class") &&
                element.attributes.at("class") == "jump") {
                strokes.push_back(element.attributes.at("stroke"));
            }
        }
        EXPECT_EQ(strokes, c.strokes);
    }
}

// The timeline and the picture list the warnings they are given, which
// zimbplot takes from the checking pass: all of them, in their order, with
// the texts of zimb --check.
TEST(PlanWarnings, TheTimelineAndThePictureListTheCheckingPassesWarnings) {
    const Checked checked = checkedOf(
        "source = noise\n"
        "zimb from 8 hz sep 30 to 6 hz sep 40 for 60 2 cycles\n"
        "zimb to 10 hz for 60\n"
        "source = tone of 12000 hz\n"
        "zimb at 7 hz for 0\n");
    const std::vector<Warning>& warnings = checked.warnings;
    ASSERT_EQ(warnings.size(), 4u);
    const std::int64_t lines[] = {1, 3, 4, 5};
    for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].line, lines[i]) << i;
    const std::string timeline = timelineText(checked.plan, warnings);
    const std::string listed = warningLines(warnings);
    ASSERT_GE(timeline.size(), listed.size());
    EXPECT_EQ(timeline.substr(timeline.size() - listed.size()), listed);
    EXPECT_EQ(timelineText(checked.plan, {}).find("Warning"), std::string::npos);

    // In the picture each warning is cut into lines of the width; joined
    // again they read as the timeline's lines.
    for (const int width : {0, 480}) {
        const std::string svg = sessionSvg(checked.plan, warnings, "s.zb", {width, 0});
        std::string joined;
        for (std::size_t at = svg.find("<text class=\"warning\""); at != std::string::npos;
             at = svg.find("<text class=\"warning\"", at + 1)) {
            const std::size_t open = svg.find('>', at);
            const std::string line = svg.substr(open + 1, svg.find("</text>", open) - open - 1);
            // A warning's first line begins a new one; the rest go on it.
            if (!joined.empty()) joined += line.rfind("Warning on line ", 0) == 0 ? "\n" : " ";
            joined += line;
        }
        std::string expected;
        for (const Warning& warning : warnings) {
            std::string line = warningLines({warning});
            line.pop_back();  // its line end
            if (!expected.empty()) expected += '\n';
            expected += xmlText(line);
        }
        EXPECT_EQ(joined, expected) << width;
        // They take their room: the picture is taller with them.
        EXPECT_GT(minimumPictureHeight(checked.plan, warnings, width), minimumPictureHeight(checked.plan, {}, width));
        EXPECT_GT(pictureSize(checked.plan, warnings, {width, 0}).height,
                  pictureSize(checked.plan, {}, {width, 0}).height);
    }
}

TEST(PlanTexts, RatesAndSeparationsAsTheyRead) {
    const std::vector<SegmentPlan> plan = planOf(
        "zimb from 4 hz sep 30 to 8 hz sep 10 for 1\n"
        "zimb at 8 hz for 1\n"
        "zimb to 2 hz sep 40 in 2 3 cycles\n"
        "zimb at 2 hz for 2 1 cycles\n"
        "zimb from 2 hz to 2 hz sep 20 for 2\n");
    const char* const rates[] = {"4 -> 8 Hz", "8 Hz", "8 <-> 2 Hz, 3 cycles", "2 Hz, 1 cycle", "2 Hz"};
    const char* const separations[] = {"30 -> 10", "10", "10 <-> 40", "40", "40 -> 20"};
    const char* const kinds[] = {"sweep", "hold", "cycles", "cycles", "sweep"};
    ASSERT_EQ(plan.size(), 5u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(rateText(plan[i]), rates[i]) << i;
        EXPECT_EQ(separationText(plan[i]), separations[i]) << i;
        EXPECT_EQ(kindText(plan[i]), kinds[i]) << i;
    }
}

TEST(SessionSvg, TheAskedSize) {
    const std::vector<SegmentPlan> plan = planOf(kKnownScript);
    const PictureSize natural = pictureSize(plan, {}, {});
    EXPECT_EQ(natural.width, 960);
    EXPECT_GT(natural.height, 400);
    for (const PictureSize asked : {PictureSize{700, 500}, PictureSize{1600, 0}, PictureSize{0, 900}}) {
        const PictureSize size = pictureSize(plan, {}, asked);
        EXPECT_EQ(size.width, asked.width ? asked.width : 960);
        EXPECT_EQ(size.height, asked.height ? asked.height : natural.height);
        const std::string svg = sessionSvg(plan, {}, "s.zb", asked);
        std::vector<Element> elements;
        std::string problem;
        ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
        EXPECT_EQ(elements[0].attributes["width"], std::to_string(size.width));
        EXPECT_EQ(elements[0].attributes["height"], std::to_string(size.height));
        // Everything drawn inside the picture.
        for (const Element& element : elements) {
            if (element.name != "text" && element.name != "line") continue;
            const double y = std::stod(element.attributes.at(element.name == "text" ? "y" : "y2"));
            EXPECT_LE(y, size.height) << element.name;
        }
    }
    EXPECT_LE(minimumPictureHeight(plan, {}, 0), 500);
}

// The ears' shift curves differ without colour: the right ear's curve and
// its key line are dashed, the left ear's solid.
TEST(SessionSvg, TheRightEarsShiftIsDashedInTheCurveAndTheKey) {
    const std::vector<SegmentPlan> plan = planOf(
        "source = zimb of 0.1 hz from -5 to 5\n"
        "zimb at 6 hz for 20 seconds\n");
    const std::string svg = sessionSvg(plan, {}, "s.zb");
    std::vector<Element> elements;
    std::string problem;
    ASSERT_TRUE(parseXml(svg, elements, problem)) << problem;
    auto dashes = [](const Element& element) {
        const auto found = element.attributes.find("stroke-dasharray");
        return found == element.attributes.end() ? std::string() : found->second;
    };
    int curves = 0;
    int keyLines = 0;
    for (const Element& element : elements) {
        const auto found = element.attributes.find("class");
        const std::string curveClass = found == element.attributes.end() ? "" : found->second;
        if (element.name == "polyline" && (curveClass == "shift-left" || curveClass == "shift-right")) {
            ++curves;
            EXPECT_EQ(dashes(element).empty(), curveClass == "shift-left") << curveClass;
        }
        // The key's short lines, in each ear's colour.
        if (element.name == "line" && element.attributes.count("stroke") != 0 &&
            (element.attributes.at("stroke") == "#8a2be2" || element.attributes.at("stroke") == "#2b8a3e")) {
            ++keyLines;
            EXPECT_EQ(dashes(element).empty(), element.attributes.at("stroke") == "#2b8a3e");
        }
    }
    EXPECT_EQ(curves, 2);
    EXPECT_EQ(keyLines, 2);
}
