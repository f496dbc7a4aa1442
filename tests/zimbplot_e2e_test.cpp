// End-to-end: zimbplot run in a temporary folder, as a user runs it, and
// compared with zimb where both check the same script.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimbplot = ZIMBPLOT_BINARY;
const std::string kZimb = ZIMB_BINARY;

std::vector<std::string> filesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Zimbplot, DemonstrationScriptGivesItsTimeline) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    ProcessResult run = runProgram(kZimbplot, {"demo.zb"}, dir.path);
    EXPECT_EQ(run.status, 0);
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

TEST(Zimbplot, ExactSizeWhenEverySegmentIsOneBlock) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\nzimb to 7 hz for 0 seconds\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Total 0:00:01.00 in 2 segment(s); zimb would write 44139 bytes\n"), std::string::npos)
        << run.out;
    // ... which is the size zimb writes.
    ASSERT_EQ(runProgram(kZimb, {"out.voc", "s.zb"}, dir.path).status, 0);
    EXPECT_EQ(fs::file_size(dir / "out.voc"), 44139u);
}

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
        EXPECT_NE(plot.out.find("Error on line"), std::string::npos) << script;
        // No picture and no sound file.
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"s.zb"}) << script;
    }
    TempDir dir;
    ProcessResult plot = runProgram(kZimbplot, {"none.zb"}, dir.path);
    ProcessResult zimb = runProgram(kZimb, {"out.voc", "none.zb"}, dir.path);
    EXPECT_EQ(plot.status, 1);
    EXPECT_EQ(plot.out, "Cannot find script file none.zb\n");
    EXPECT_EQ(plot.out, zimb.out);
}

TEST(Zimbplot, WrongArgumentCountGivesTheUsageLine) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.zb", "b.svg", "c"}}) {
        ProcessResult run = runProgram(kZimbplot, args, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Usage: zimbplot [OPTION]... SCRIPT [PICTURE.svg|PICTURE.png]\n");
    }
    EXPECT_TRUE(filesIn(dir).empty());
}

TEST(Zimbplot, WritesThePictureAfterTheTimeline) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb from 4 hz sep 30 to 8 hz sep 10 for 10 seconds\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "s.svg"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("bytes\nPicture written to s.svg\n"), std::string::npos) << run.out;
    const std::string svg = readFile(dir / "s.svg");
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
    EXPECT_NE(svg.find("<title>zimbplot: s.zb</title>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"s.svg", "s.zb"}));
}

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
    ASSERT_EQ(runProgram(kZimb, {"in.voc", "make.zb"}, dir.path).status, 0);
    const std::string script = "source = file in.voc\nzimb at 5 hz for 1 second\n";
    writeFile(dir / "s.zb", script);
    const std::string voice = readFile(dir / "in.voc");
    fs::create_directory(dir / "sub");
    for (const std::string picture : {"s.zb", "./sub/../s.zb", "in.voc"}) {
        ProcessResult run = runProgram(kZimbplot, {"s.zb", picture}, dir.path);
        EXPECT_EQ(run.status, 1) << picture;
        EXPECT_EQ(run.out, "Opening in.voc for input...OK\nFile syntax is OK\nCannot write picture " + picture +
                               ": it is an input of the script\n");
        EXPECT_EQ(readFile(dir / "s.zb"), script);
        EXPECT_EQ(readFile(dir / "in.voc"), voice);
    }
}

TEST(Zimbplot, PictureThatCannotBeWritten) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "no/such/dir/s.svg"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("bytes\nCannot write picture no/such/dir/s.svg\n"), std::string::npos) << run.out;
}
