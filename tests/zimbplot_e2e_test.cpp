// End-to-end: zimbplot run in a temporary folder, as a user runs it, and
// compared with zimb where both check the same script.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "build_info.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// Both programs are needed: zimb makes the input voice files and is the measure for reports,
// warnings and sizes.
const std::string kZimbplot = ZIMBPLOT_BINARY;
const std::string kZimb = ZIMB_BINARY;

// The names in the folder itself, without going into subfolders. A directory is listed in no
// particular order, so the names are sorted to let a test compare them with a fixed list and show
// that a run left nothing else behind.
std::vector<std::string> filesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Without a picture operand the program writes no file, so the copied script must be the only name
// left in the folder.
TEST(Zimbplot, DemonstrationScriptGivesItsTimeline) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    ProcessResult run = runProgram(kZimbplot, {"demo.zb"}, dir.path);
    EXPECT_EQ(run.status, 0);
    // The lengths of 60, 30 and 120 seconds add up to 0:03:30, and each start is the sum of the
    // lengths before it. The size adds up as 9261000 bytes of sound, two for each of 22050 frames
    // a second, 12 for each of 420 blocks of 22050 bytes, and 27 for the file. A column is as wide
    // as its longest entry, so changing one cell can move the headings after it.
    EXPECT_EQ(run.out,
              ".VOC file block size of 22050\n"
              "File syntax is OK\n"
              "\n"
              "Line  Start       Length      Rate                  Separation  Source       Phasing  Shift\n"
              "   6  0:00:00.00  0:01:00.00  4 -> 8 Hz             30 -> 10    tone 200 Hz  stereo   0.1 Hz, -20 to 20\n"
              "   7  0:01:00.00  0:00:30.00  8 Hz                  10          tone 200 Hz  stereo   0.1 Hz, -20 to 20\n"
              "   8  0:01:30.00  0:02:00.00  8 <-> 2 Hz, 3 cycles  10 <-> 40   tone 200 Hz  stereo   0.1 Hz, -20 to 20\n"
              "Total 0:03:30.00 in 3 segment(s); zimb would write about 9266067 bytes (9.27 MB)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"demo.zb"});
}

// With one block to a segment the size is stated without "about". One second is 44100 bytes of
// sound, and 12 for its block and 27 for the file make 44139. The segment of 0 seconds counts in
// the number of segments but adds no bytes.
TEST(Zimbplot, ExactSizeWhenEverySegmentIsOneBlock) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\nzimb to 7 hz for 0 seconds\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Total 0:00:01.00 in 2 segment(s); zimb would write 44139 bytes\n"), std::string::npos)
        << run.out;
    // ... which is the size zimb writes.
    ASSERT_EQ(runProgram(kZimb, {"out.voc", "s.zb"}, dir.path).status, 0);
    // Both sides are held to the same constant, so neither the forecast nor the file zimb writes
    // can change without the other.
    EXPECT_EQ(fs::file_size(dir / "out.voc"), 44139u);
}

// Gives the same faulty script to both programs and compares their whole standard output, so a
// change to the wording of a report has to reach both. The picture and the voice file are both
// named, to show that neither is created.
TEST(Zimbplot, ScriptErrorsGiveZimbsReportAndStatus) {
    const char* const scripts[] = {
        "",                                                // no statement
        "blocksize = x\n",                                 // unexpected token
        "source = tone of 100\nzimb at 5 hz 10 seconds\n",  // no "for"
        "source = file missing.voc\nzimb at 5 hz for 1\n",  // input not found
        "zimb at 5 hz for 1 second\nzimb up 4\n",          // error on the last line
    };
    for (const char* script : scripts) {
        TempDir dir;
        writeFile(dir / "s.zb", script);
        ProcessResult plot = runProgram(kZimbplot, {"s.zb", "s.svg"}, dir.path);
        ProcessResult zimb = runProgram(kZimb, {"out.voc", "s.zb"}, dir.path);
        EXPECT_EQ(plot.status, 1) << script;
        EXPECT_EQ(plot.status, zimb.status) << script;
        EXPECT_EQ(plot.out, zimb.out) << script;
        // Two outputs that are both empty would also be equal, so this makes sure that there is a
        // report at all.
        EXPECT_NE(plot.out.find("Error on line"), std::string::npos) << script;
        // No picture and no sound file.
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"s.zb"}) << script;
    }
    // A missing script has no line to report, so it is tested apart from the scripts above: the
    // message is one line, again the same from both programs.
    TempDir dir;
    ProcessResult plot = runProgram(kZimbplot, {"none.zb"}, dir.path);
    ProcessResult zimb = runProgram(kZimb, {"out.voc", "none.zb"}, dir.path);
    EXPECT_EQ(plot.status, 1);
    EXPECT_EQ(plot.out, "Cannot find script file none.zb\n");
    EXPECT_EQ(plot.out, zimb.out);
}

// None and three operands lie just outside the one or two allowed. Unlike zimb, which prints its
// banner on standard output, zimbplot reports this on standard error and leaves standard output
// empty.
TEST(Zimbplot, WrongArgumentCountGivesTheUsageLine) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.zb", "b.svg", "c"}}) {
        ProcessResult run = runProgram(kZimbplot, args, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "zimbplot: one or two operands: the script, then the picture if any\n"
                           "Usage: zimbplot [OPTION]... SCRIPT [PICTURE.svg|PICTURE.png|PAGE.html]\n");
    }
    EXPECT_TRUE(filesIn(dir).empty());
}

TEST(Zimbplot, WritesThePictureAfterTheTimeline) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 4 hz sep 30 to 8 hz sep 10 for 10 seconds\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "s.svg"}, dir.path);
    EXPECT_EQ(run.status, 0);
    // The timeline ends with the size in bytes, so finding the two together shows that the picture
    // is reported directly after it.
    EXPECT_NE(run.out.find("bytes\nPicture written to s.svg\n"), std::string::npos) << run.out;
    const std::string svg = readFile(dir / "s.svg");
    // rfind with position 0 can match at the very start only, so this tests how the file begins
    // without searching the rest of it.
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
    EXPECT_NE(svg.find("<title>zimbplot: s.zb</title>"), std::string::npos);
    // The closing tag with its line end is 7 characters, and its presence shows that the picture
    // was written to the end. For a file shorter than that, the subtraction wraps and substr
    // throws, which fails the test as well.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"s.svg", "s.zb"}));
}

// The second source line changes the phasing to mono and leaves the file as the source, so the row
// must show both. The segment names no separation and the script no shift, hence 0 and "off". The
// columns are narrower than in the demonstration because their entries are shorter.
TEST(Zimbplot, NamesTheInputFileOfAFileSource) {
    TempDir dir;
    writeFile(dir / "make.zb", "zimb at 5 hz for 1 second\n");
    ASSERT_EQ(runProgram(kZimb, {"in.voc", "make.zb"}, dir.path).status, 0);
    writeFile(dir / "s.zb", "source = file in.voc\nsource = mono\nzimb at 5 hz for 1 second\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Opening in.voc for input...OK\n"
              "File syntax is OK\n"
              "\n"
              "Line  Start       Length      Rate  Separation  Source       Phasing  Shift\n"
              "   3  0:00:00.00  0:00:01.00  5 Hz  0           file in.voc  mono     off\n"
              "Total 0:00:01.00 in 1 segment(s); zimb would write 44139 bytes\n");
}

TEST(Zimbplot, RefusesAPictureThatWouldOverwriteAnInput) {
    TempDir dir;
    // An input voice file, made by zimb.
    writeFile(dir / "make.zb", "zimb at 5 hz for 1 second\n");
    // The input has to be a real voice file: the script is checked before the picture is looked
    // at, and that check opens in.voc.
    ASSERT_EQ(runProgram(kZimb, {"in.voc", "make.zb"}, dir.path).status, 0);
    const std::string script = "source = file in.voc\nzimb at 5 hz for 1 second\n";
    writeFile(dir / "s.zb", script);
    const std::string voice = readFile(dir / "in.voc");
    // The name "./sub/../s.zb" leads back to the script only if the folder sub exists, because the
    // system follows the path step by step.
    fs::create_directory(dir / "sub");
    for (const std::string picture : {"s.zb", "./sub/../s.zb", "in.voc"}) {
        ProcessResult run = runProgram(kZimbplot, {"s.zb", picture}, dir.path);
        EXPECT_EQ(run.status, 1) << picture;
        // The exact output shows when the refusal comes: after the check, which finds out what the
        // inputs are, and before the timeline. The message repeats the name as it was typed.
        EXPECT_EQ(run.out, "Opening in.voc for input...OK\nFile syntax is OK\nCannot write picture " + picture +
                               ": it is an input of the script\n");
        EXPECT_EQ(readFile(dir / "s.zb"), script);
        EXPECT_EQ(readFile(dir / "in.voc"), voice);
    }
}

// Here the failure is found only when the picture is written, so the timeline has already been
// printed in full and the message follows its last line. The status must still be 1.
TEST(Zimbplot, PictureThatCannotBeWritten) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "no/such/dir/s.svg"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("bytes\nCannot write picture no/such/dir/s.svg: No such file or directory\n"), std::string::npos) << run.out;
}

#ifdef ZIMB_HAVE_PNG
namespace {

// The width and height in a PNG file's header, after checking its
// signature and that its first chunk is the header; {0, 0} when it is no
// PNG.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& bytes) {
    static const std::string kSignature = "\x89PNG\r\n\x1a\n";
    // The 33 bytes are the signature of 8 and the header chunk: 4 for its length, 4 for its type,
    // 13 of data and 4 for its checksum. Testing the size first matters, as compare throws when
    // its start lies beyond the end of the string.
    if (bytes.size() < 33 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
    // Reads four bytes as a number with the highest byte first, as PNG stores them: 00 00 02 BC
    // gives 2 * 256 + 188 = 700. The cast to unsigned char keeps a byte such as BC from being
    // extended with its sign and spoiling the higher bits.
    const auto big = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    // The length field of the first chunk must be 13, the size of a header. The data then starts
    // at byte 16, with the width first and the height four bytes later.
    if (big(8) != 13) return {0, 0};
    return {big(16), big(20)};
}

}  // namespace
#endif

// A segment with cycles need not stop at the values it was set to reach. A "zimb to" after it
// starts from the set values, 6 Hz at separation 40, while the sound was at 8 Hz at separation 30,
// and this jump is what the warning tells. It is no error, so the status stays 0 and the picture
// is written.
TEST(Zimbplot, WarnsOfTheJumpInTheRelaxationScript) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/relax.zb", dir / "relax.zb");
    ProcessResult run = runProgram(kZimbplot, {"relax.zb", "relax.svg"}, dir.path);
    EXPECT_EQ(run.status, 0);
    const std::string warning =
        "Warning on line 11: \"zimb to\" starts from 6 Hz at separation 40, where the cycles segment on line 10 "
        "was set to end, but its sound ended at 8 Hz at separation 30: the sound jumps; \"zimb from 8 hz sep 30 "
        "to ...\" goes on from where the sound is\n";
    // One search for the joined text fixes the order: the size, the warning, then the line about
    // the picture.
    EXPECT_NE(run.out.find("bytes (34.4 MB)\n" + warning + "Picture written to relax.svg\n"), std::string::npos)
        << run.out;
    // The picture lists it too, cut into lines.
    const std::string svg = readFile(dir / "relax.svg");
    EXPECT_NE(svg.find("<text class=\"warning\""), std::string::npos);
    // In the picture the quotation marks are written as &quot;. Only the beginning of the warning
    // is looked for, because a longer piece could be split between two lines.
    EXPECT_NE(svg.find("Warning on line 11: &quot;zimb to&quot; starts from 6 Hz"), std::string::npos);
    // The demonstration script has no jump.
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    // This script has a segment with cycles too, but it is the last one, so no segment follows
    // that could start from the wrong place.
    EXPECT_EQ(runProgram(kZimbplot, {"demo.zb"}, dir.path).out.find("Warning"), std::string::npos);
}

// zimbplot's timeline lists the warnings of zimb --check for the same
// script: all of them, with the same texts, in the same order.
TEST(Zimbplot, WarnsAsZimbCheckDoes) {
    // Collects the warning lines, each with its line end, in the order they are printed, and drops
    // the other text, in which the two programs differ. If the last line had no line end, npos + 1
    // would wrap to 0 and the length would become so large that substr takes the rest of the text.
    const auto warningsIn = [](const std::string& out) {
        std::string lines;
        for (std::size_t at = out.find("Warning on line "); at != std::string::npos;
             at = out.find("Warning on line ", at + 1)) {
            lines += out.substr(at, out.find('\n', at) + 1 - at);
        }
        return lines;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"every trap",
         "source = noise\n"
         "zimb at 7,5 hz sep 30 for 1\n"
         "zimb to 6 hz sep 40 for 4 2 cycles\n"
         "zimb at 7 hz for 1\n"
         "source = tone of 12000 hz\n"
         "zimb to 9 hz sep 120 for 0\n"},
        {"no segment", "source = tone of 200 hz\n"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeFile(dir / "s.zb", script);
        const ProcessResult plot = runProgram(kZimbplot, {"s.zb"}, dir.path);
        const ProcessResult check = runProgram(kZimb, {"--check", "s.zb"}, dir.path);
        EXPECT_EQ(plot.status, 0);
        EXPECT_EQ(check.status, 0);
        // Two outputs without warnings would be equal as well, so these scripts must give at least
        // one. The examples below have no such check, since a script among them, demo.zb, has
        // nothing to warn of.
        EXPECT_NE(warningsIn(check.out), "");
        EXPECT_EQ(warningsIn(plot.out), warningsIn(check.out)) << plot.out;
    }
    for (const char* example : {"demo.zb", "relax.zb", "sleep-8h.zb", "tone-shift.zb", "voice-file.zb"}) {
        SCOPED_TRACE(example);
        const fs::path examples = fs::path(ZIMB_SOURCE_DIR) / "examples";
        // The examples are run in their own folder, not in a copy. No picture is named, so
        // zimbplot adds no file to the source tree.
        const ProcessResult plot = runProgram(kZimbplot, {example}, examples);
        const ProcessResult check = runProgram(kZimb, {"--check", example}, examples);
        EXPECT_EQ(warningsIn(plot.out), warningsIn(check.out));
    }
}

TEST(Zimbplot, PngPictureOfTheAskedSize) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 4 hz sep 30 to 8 hz sep 10 for 10 seconds\n");
#ifdef ZIMB_HAVE_PNG
    // A height of 0 stands for "not asked for"; the loop then compares with the SVG picture
    // instead of a fixed number. The cases also cover a name ending in capitals and the width of
    // 960 that applies without the option.
    const struct {
        std::vector<std::string> args;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {
        {{"--width", "700", "--height", "500", "s.zb", "p.png"}, 700, 500},
        {{"--width=1500", "s.zb", "P.PNG"}, 1500, 0},  // the natural height
        {{"s.zb", "p.png"}, 960, 0},
    };
    for (const auto& c : cases) {
        ProcessResult run = runProgram(kZimbplot, c.args, dir.path);
        EXPECT_EQ(run.status, 0) << run.out;
        const std::string name = c.args.back();
        EXPECT_NE(run.out.find("Picture written to " + name + "\n"), std::string::npos) << run.out;
        const auto [width, height] = pngSize(readFile(dir / name));
        EXPECT_EQ(width, c.width) << name;
        // A decoder reads the whole image, every chunk and its checksum.
        if (fs::exists("/usr/bin/ffmpeg")) {
            // With "-v error" the decoder prints nothing but errors, so an empty standard error
            // means a clean read. The null output throws the decoded image away. The step is left
            // out where the tool is not installed.
            ProcessResult decoded =
                runProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", name, "-f", "null", "-"}, dir.path);
            EXPECT_EQ(decoded.status, 0) << decoded.err;
            EXPECT_EQ(decoded.err, "") << name;
        }
        if (c.height != 0) {
            EXPECT_EQ(height, c.height);
        } else {
            // As tall as the SVG picture at that width.
            std::vector<std::string> svgArgs = c.args;
            // Only the picture's name is replaced, so the width, given or not, is the same for
            // both pictures and their heights can be compared.
            svgArgs.back() = "same.svg";
            ASSERT_EQ(runProgram(kZimbplot, svgArgs, dir.path).status, 0);
            EXPECT_NE(readFile(dir / "same.svg").find(" height=\"" + std::to_string(height) + "\""),
                      std::string::npos);
        }
    }
#else
    // A build without PNG support refuses before it reads the script: the output is this message
    // alone, without "File syntax is OK".
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "p.png"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Cannot write picture p.png: this zimbplot was built without PNG support (librsvg); name an .svg "
              "picture\n");
    EXPECT_FALSE(fs::exists(dir / "p.png"));
#endif
    // Any other name is an SVG picture.
    ASSERT_EQ(runProgram(kZimbplot, {"--width", "600", "s.zb", "p.png.svg"}, dir.path).status, 0);
    EXPECT_EQ(readFile(dir / "p.png.svg").rfind("<?xml", 0), 0u);
    EXPECT_NE(readFile(dir / "p.png.svg").find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" "),
              std::string::npos);
}

TEST(Zimbplot, OptionsBeforeTheOperands) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
    // A second script whose name begins with a hyphen, for the test of "--" further down.
    writeFile(dir / "-s.zb", "zimb at 5 hz for 1 second\n");
    const std::string usage = "Usage: zimbplot [OPTION]... SCRIPT [PICTURE.svg|PICTURE.png|PAGE.html]\n";
    for (const char* help : {"-h", "--help"}) {
        ProcessResult run = runProgram(kZimbplot, {help}, dir.path);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("--width N"), std::string::npos);
        EXPECT_NE(run.out.find("man zimbplot"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    ProcessResult version = runProgram(kZimbplot, {"--version"}, dir.path);
    EXPECT_EQ(version.status, 0);
    // Compared up to "Features: " and no further, because what follows can differ from build to
    // build.
    EXPECT_EQ(version.out.rfind("zimbplot (zimb) " + std::string(kZimbVersion) + "\nFeatures: ", 0), 0u) << version.out;

    // The options are read as zimb reads its own: mistakes on standard
    // error with the usage, status 1, nothing written.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--frobnicate", "s.zb"}, "zimbplot: unknown option '--frobnicate'\n" + usage},
        {{"-x", "s.zb"}, "zimbplot: unknown option '-x'\n" + usage},
        {{"--he", "s.zb"}, "zimbplot: ambiguous option '--he'\n" + usage},
        {{"--help=yes", "s.zb"}, "zimbplot: option '--help' takes no argument\n" + usage},
        {{"--width"}, "zimbplot: option '--width' needs an argument, N\n" + usage},
        {{"-t"}, "zimbplot: option '-t' needs an argument, NAME\n" + usage},
        {{"-tm4a", "s.zb"}, "zimbplot: --format takes one of voc, wav, flac, ogg, opus, mp3, not 'm4a'\n" + usage},
        {{"--width=1", "--bogus", "s.zb"},
         "zimbplot: --width takes a whole number of pixels from 480 to 8192, not '1'\n" + usage},
        {{"--width", "wide", "s.zb", "p.svg"},
         "zimbplot: --width takes a whole number of pixels from 480 to 8192, not 'wide'\n" + usage},
        {{"--wid=479", "s.zb", "p.svg"},
         "zimbplot: --width takes a whole number of pixels from 480 to 8192, not '479'\n" + usage},
        {{"--height", "8193", "s.zb", "p.svg"},
         "zimbplot: --height takes a whole number of pixels from 1 to 8192, not '8193'\n" + usage},
        {{"--seed"}, "zimbplot: option '--seed' needs an argument, N\n" + usage},
        {{"--seed", "x", "s.zb", "p.html"},
         "zimbplot: --seed takes a whole number from 0 to 4294967295, not 'x'\n" + usage},
        {{"--seed=4294967296", "s.zb", "p.html"},
         "zimbplot: --seed takes a whole number from 0 to 4294967295, not '4294967296'\n" + usage},
        {{"--seed=", "s.zb", "p.html"}, "zimbplot: --seed takes a whole number from 0 to 4294967295, not ''\n" + usage},
        {{"--seed", "-1", "s.zb", "p.html"},
         "zimbplot: --seed takes a whole number from 0 to 4294967295, not '-1'\n" + usage},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProcessResult run = runProgram(kZimbplot, c.args, dir.path);
        EXPECT_EQ(run.status, 1);
        // Standard output stays empty, so the script was not even checked: a wrong option ends the
        // run before that.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "p.svg"));
    }
    // After an operand, a word that looks like an option is the picture's name.
    EXPECT_EQ(runProgram(kZimbplot, {"s.zb", "--width"}, dir.path).status, 0);
    EXPECT_TRUE(fs::exists(dir / "--width"));
    // A height too small for the script is refused after the check.
    ProcessResult low = runProgram(kZimbplot, {"--hei", "100", "s.zb", "p.svg"}, dir.path);
    EXPECT_EQ(low.status, 1);
    EXPECT_NE(low.out.find("Cannot write picture p.svg: the picture of this script needs a height of at least "),
              std::string::npos)
        << low.out;
    EXPECT_FALSE(fs::exists(dir / "p.svg"));
    // Every accepted form of zimb's: abbreviated, "=" or the next word, and
    // short options grouped with their argument.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--wid=700", "-tflac", "s.zb", "p.svg"},
          {"--width", "700", "--format=flac", "s.zb", "p.svg"},
          {"--w", "700", "-t", "FLAC", "s.zb", "p.svg"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        ProcessResult run = runProgram(kZimbplot, args, dir.path);
        EXPECT_EQ(run.status, 0) << run.err;
        // zimbplot writes no sound itself, so the format shows only in what it prints. The third
        // spelling has the format in capitals and must give the same name.
        EXPECT_NE(run.out.find("as FLAC"), std::string::npos) << run.out;
        EXPECT_NE(readFile(dir / "p.svg").find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"700\" "),
                  std::string::npos);
        // Removed so that the next spelling is judged by its own picture and not by one left from
        // the round before.
        fs::remove(dir / "p.svg");
    }
    // "--" ends the options: a script whose name begins with "-".
    ProcessResult dashed = runProgram(kZimbplot, {"--", "-s.zb"}, dir.path);
    EXPECT_EQ(dashed.status, 0);
    EXPECT_NE(dashed.out.find("File syntax is OK\n"), std::string::npos);
    // Options do not change the console of a plain check.
    EXPECT_EQ(runProgram(kZimbplot, {"--width", "700", "s.zb"}, dir.path).out,
              runProgram(kZimbplot, {"s.zb"}, dir.path).out);
}
