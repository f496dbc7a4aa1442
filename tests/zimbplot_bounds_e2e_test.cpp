// End-to-end: zimbplot's picture stays within bounds however many segments
// and warnings a script has: the key and the lanes summarise what the
// timeline lists in full, and the least height it names is one --height
// takes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimbplot = ZIMBPLOT_BINARY;

// `segments` segments of one or two seconds: a swing, a "zimb to" after it
// that jumps (a warning each), a sweep.
std::string manySegments(int segments) {
    std::string script = "source = tone of 200\n";
    for (int i = 0; i < segments; ++i) {
        switch (i % 3) {
            case 0:
                script += "zimb from " + std::to_string(4 + i % 5) + " hz sep " + std::to_string(i % 40) +
                          " to 8 hz sep 30 in 2 seconds 3 cycles\n";
                break;
            case 1:
                script += "zimb to 6 hz sep 40 for 1 second\n";
                break;
            default:
                script += "zimb from " + std::to_string(5 + i % 7) + " hz to 9 hz for 1 second\n";
        }
    }
    return script;
}

// The number in `attribute="N"` of the SVG element's opening tag.
int svgSide(const std::string& svg, const std::string& attribute) {
    const std::size_t tag = svg.find("<svg ");
    const std::size_t at = svg.find(" " + attribute + "=\"", tag);
    if (tag == std::string::npos || at == std::string::npos) return -1;
    return std::atoi(svg.c_str() + at + attribute.size() + 3);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ZimbplotBounds, ManySegmentsGiveAPictureOfBoundedSize) {
    int heightBefore = 0;
    for (const int segments : {3000, 30000}) {
        SCOPED_TRACE(segments);
        TempDir dir;
        writeFile(dir / "s.zb", manySegments(segments));
        const ProcessResult run = runProgram(kZimbplot, {"s.zb", "p.svg"}, dir.path);
        ASSERT_EQ(run.status, 0) << run.out.substr(0, 300);
        // The timeline lists every segment and every warning.
        const std::size_t warnings = static_cast<std::size_t>(segments / 3);
        EXPECT_EQ(count(run.out, "\nWarning on line "), warnings);
        const std::string svg = readFile(dir / "p.svg");
        const int height = svgSide(svg, "height");
        EXPECT_GT(height, 0);
        EXPECT_LE(height, 8192);
        // No taller for ten times the segments, and no larger than a few
        // hundred kilobytes.
        if (heightBefore > 0) {
            EXPECT_EQ(height, heightBefore);
        }
        heightBefore = height;
        EXPECT_LT(svg.size(), 2'000'000u);
        EXPECT_LT(count(svg, "<rect "), 4u * 960);
        // The key: the first and the last segments, and how many more.
        std::string omitted = ">";
        omitted += std::to_string(segments - 30);
        omitted += " more segments, see the timeline</text>";
        EXPECT_NE(svg.find(omitted), std::string::npos);
        EXPECT_NE(svg.find(">line 2<"), std::string::npos);
        std::string lastLine = ">line ";
        lastLine += std::to_string(segments + 1);
        lastLine += "<";
        EXPECT_NE(svg.find(lastLine), std::string::npos);
        EXPECT_EQ(svg.find(">line 100<"), std::string::npos);
        // The warnings beneath it, as many as fit, then how many more.
        EXPECT_LE(count(svg, "class=\"warning\""), 24u);
        EXPECT_NE(svg.find(" more warning(s), see the timeline</text>"), std::string::npos);
    }
}

// The least height zimbplot asks for is one --height accepts, and a
// picture of that height is written, also as PNG.
TEST(ZimbplotBounds, TheHeightItAsksForIsOneItTakes) {
    TempDir dir;
    writeFile(dir / "s.zb", manySegments(3000));
    std::vector<std::string> pictures = {"p.svg"};
#ifdef ZIMB_HAVE_PNG
    pictures.push_back("p.png");
#endif
    for (const std::string& picture : pictures) {
        for (const char* width : {"480", "960", "8192"}) {
            SCOPED_TRACE(picture + " at width " + width);
            const ProcessResult small =
                runProgram(kZimbplot, {"--width", width, "--height", "1", "s.zb", picture}, dir.path);
            EXPECT_EQ(small.status, 1);
            const std::string hint = "the picture of this script needs a height of at least ";
            const std::size_t at = small.out.find(hint);
            ASSERT_NE(at, std::string::npos) << small.out.substr(small.out.size() - 200);
            const int least = std::atoi(small.out.c_str() + at + hint.size());
            EXPECT_GE(least, 1);
            EXPECT_LE(least, 8192);
            const ProcessResult fits = runProgram(
                kZimbplot, {"--width", width, "--height", std::to_string(least), "s.zb", picture}, dir.path);
            EXPECT_EQ(fits.status, 0) << fits.out.substr(fits.out.size() - 200);
            EXPECT_TRUE(fs::exists(dir / picture));
            fs::remove(dir / picture);
        }
    }
}
