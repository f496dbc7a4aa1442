// End-to-end: what a hostile or unlucky user meets, with real files and real
// processes: two renders into one file by any way of naming it, seeds that
// must differ, names and lines that hold control characters or are long,
// and input files that change or cannot be used.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "pty_harness.h"
#include "sound_fixture.h"
#include "voc_file.h"

#ifdef ZIMB_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

ProcessResult shell(const TempDir& dir, const std::string& command, int timeoutSeconds = 60) {
    return runProgram("/bin/sh", {"-c", "ZIMB='" + kZimb + "'; " + command}, dir.path, timeoutSeconds);
}

}  // namespace

// --- Two writers, one file ---------------------------------------------------

// A render into a file holds it, whether the file was named or handed over
// as standard output; a second render into the same file, by either way, is
// refused and leaves it as the first writes it.
TEST(HostileOutput, SecondRenderThroughStandardOutputIsRefused) {
    struct Case {
        const char* first;   // the render that runs, writing out.voc
        const char* second;  // the one that must be refused
        const char* refused;  // its console text (standard error when it writes to standard output)
    };
    const std::string named = "File syntax is OK\nOutput file out.voc is being written by another zimb\n";
    const std::string stream = "File syntax is OK\nOutput file - is being written by another zimb\n";
    const std::vector<Case> cases = {
        {"\"$ZIMB\" out.voc long.zb >/dev/null", "\"$ZIMB\" - short.zb 1<>out.voc 2>second.txt", stream.c_str()},
        {"\"$ZIMB\" out.voc long.zb >/dev/null", "\"$ZIMB\" - short.zb >>out.voc 2>second.txt", stream.c_str()},
        {"\"$ZIMB\" - long.zb 1<>out.voc", "\"$ZIMB\" out.voc short.zb >second.txt 2>&1", named.c_str()},
        {"\"$ZIMB\" - long.zb 1<>out.voc", "\"$ZIMB\" - short.zb 1<>out.voc 2>second.txt", stream.c_str()},
        {"\"$ZIMB\" -t wav - long.zb >>out.voc", "\"$ZIMB\" -t wav - short.zb >>out.voc 2>second.txt",
         stream.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        TempDir dir;
        writeFile(dir / "long.zb", "zimb at 5 hz for 60 minutes\n");
        writeFile(dir / "short.zb", "zimb at 5 hz for 1\n");
        const ProcessResult run =
            shell(dir,
                  std::string(c.first) + " 2>/dev/null & first=$!; while [ ! -s out.voc ]; do sleep 0.02; done; " +
                      c.second + "; echo $? >status.txt; kill -TERM $first; wait $first; echo $? >>status.txt",
                  30);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(dir / "status.txt"), "1\n143\n");
        EXPECT_EQ(readFile(dir / "second.txt"), c.refused);
    }
}

// --- The noise of every render ----------------------------------------------

// Renders of noise started in the same second differ from one another;
// with the same --seed they are the same bytes.
TEST(HostileSeed, RendersStartedTogetherDiffer) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = noise\nzimb at 5 hz for 1 second\n");
    const ProcessResult run = shell(dir,
                                    "for i in 1 2 3 4; do \"$ZIMB\" -q a$i.voc s.zb >/dev/null & done; "
                                    "for i in 1 2; do \"$ZIMB\" -q --seed 7 b$i.voc s.zb >/dev/null & done; wait");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> renders;
    for (const char* name : {"a1.voc", "a2.voc", "a3.voc", "a4.voc"}) renders.push_back(readFile(dir / name));
    for (std::size_t i = 0; i < renders.size(); ++i) {
        ASSERT_EQ(renders[i].size(), 44139u);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(renders[i], renders[j]) << i << " and " << j;
    }
    EXPECT_EQ(readFile(dir / "b1.voc"), readFile(dir / "b2.voc"));
}

// --- Names of input files ----------------------------------------------------

// "~/" without a home folder to stand for says so, in both passes' place:
// the checking pass, before any output exists.
TEST(HostileNames, TildeWithoutHomeSaysHomeIsNotSet) {
    for (const char* environment : {"env -u HOME", "env HOME="}) {
        SCOPED_TRACE(environment);
        TempDir dir;
        writeFile(dir / "s.zb", "source = file ~/in.voc\nzimb at 5 hz for 1 second\n");
        const ProcessResult run = shell(dir, std::string(environment) + " \"$ZIMB\" out.voc s.zb");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out,
                  "Opening ~/in.voc for input...Cannot read it: HOME is not set\n"
                  "\nError on line 1:\nsource = file ~/in.voc\n                      ^\n");
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

// --- Inputs that go silent ---------------------------------------------------

// A sound file emptied while a long render reads it ends the render after
// the block in which the decoder found no frame any more, as a voice file
// does: a whole output file, the message, status 1. In every container the
// source decodes.
TEST(HostileInputs, ASoundFileEmptiedWhileItIsReadEndsTheRender) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    struct Case {
        const char* name;
        int format;
        int rate;
    };
    const Case cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},   {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050},
        {"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 44100},   {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 44100},
        {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 44100}, {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000},
        {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},   {"in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
        {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Ten seconds of a tone: more than the decoder holds at once.
        if (!writeToneFile((dir / c.name).string(), c.format, c.rate, {0.5, 0.4}, 300, 10 * c.rate)) {
            std::cout << "skipped " << c.name << ": this libsndfile cannot write it\n";
            continue;
        }
        writeFile(dir / "s.zb", std::string("source = file ") + c.name + "\nzimb at 5 hz sep 10 for 60 minutes\n");
        std::atomic<std::uintmax_t> sizeAtCut{0};
        std::thread cutter([&] {
            std::error_code error;
            for (int i = 0; i < 60000; ++i) {
                const std::uintmax_t size = fs::file_size(dir / "out.voc", error);
                if (!error && size > 2'000'000) {
                    fs::resize_file(dir / c.name, 0);
                    sizeAtCut = size;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const ProcessResult run = runProgram(kZimb, {"out.voc", "s.zb"}, dir.path, 120);
        cutter.join();
        ASSERT_GT(sizeAtCut.load(), 0u) << "the render ended before the input could be cut";
        EXPECT_EQ(run.status, 1);
        const std::string out = withoutProgress(run.out);
        EXPECT_NE(out.find(std::string("\nInput file ") + c.name +
                           " has no sample frames any more\n\nClosing output file\n"),
                  std::string::npos)
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        const std::string bytes = readFile(dir / "out.voc");
        const VocFile file = parseVocFile(bytes);
        EXPECT_TRUE(file.wellFormed) << file.problem;
        // What the decoder still held, and the block it ended in, at most.
        EXPECT_LT(bytes.size(), sizeAtCut.load() + 4'000'000);
    }
#endif
}

// An Ogg file cut anywhere is refused or read, never more: a message, status
// 0 or 1, nothing on standard error (under the sanitizers: no leak report,
// with the decoder's own leak on a failed open suppressed).
TEST(HostileInputs, AnOggFileCutAnywhereIsRefusedOrRead) {
#ifndef ZIMB_HAVE_SNDFILE
    GTEST_SKIP() << "built without libsndfile and libsamplerate";
#else
    for (const int format : {SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_OGG | SF_FORMAT_OPUS}) {
        TempDir dir;
        ASSERT_TRUE(writeToneFile((dir / "whole.ogg").string(), format, 48000, {0.5, 0.4}, 300, 48000));
        const std::string whole = readFile(dir / "whole.ogg");
        for (const std::size_t length : {std::size_t{1}, std::size_t{4}, std::size_t{27}, std::size_t{28},
                                         std::size_t{58}, std::size_t{100}, std::size_t{500}, std::size_t{1000},
                                         whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(std::to_string(format) + " cut to " + std::to_string(length));
            writeFile(dir / "in.ogg", whole.substr(0, length));
            writeFile(dir / "s.zb", "source = file in.ogg\nzimb at 5 hz for 1\n");
            const ProcessResult run = runProgram(kZimb, {"--check", "s.zb"}, dir.path);
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
            EXPECT_EQ(run.out.rfind("Opening in.ogg for input...", 0), 0u) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
#endif
}

// --- Text that is not what it seems ------------------------------------------

// A file name in a line longer than the reader's piece is read to the real
// end of its line, quoted or not, across one cut or two; the pieces still
// count as lines, so an error later on the line names the last piece.
TEST(HostileText, LongFileNamesAreReadToTheEndOfTheirLine) {
    TempDir dir;
    writeFile(dir / "make.zb", "zimb at 5 hz for 1 second\n");
    // A folder and a file name of 120 characters each: the names below
    // cross one cut (a name of 148 and of 241 characters) or two (363).
    const std::string folder(120, 'f');
    const std::string file = std::string(116, 'v') + ".voc";
    fs::create_directory(dir / folder);
    fs::create_directory(dir / folder / folder);
    for (const std::string& name : {std::string(144, 'n') + ".voc", folder + "/" + file,
                                    folder + "/" + folder + "/" + file}) {
        ASSERT_EQ(runProgram(kZimb, {name, "make.zb"}, dir.path).status, 0) << name.size();
    }
    struct Case {
        std::string name;  // as written in the script
        std::string shown;  // as "Opening" shows it
    };
    const std::string n148 = std::string(144, 'n') + ".voc";
    const std::string n241 = folder + "/" + file;
    const std::string n362 = folder + "/" + folder + "/" + file;
    const std::vector<Case> cases = {
        {n148, n148}, {"\"" + n148 + "\"", n148}, {"./" + n241, "./" + n241}, {"\"" + n241 + "\"", n241},
        {n362, n362}, {"\"" + n362 + "\"", n362},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string line = "source = file " + c.name;
        const std::string text = line + " x\n";
        constexpr std::size_t kPiece = 159;  // what one line read of the reader takes
        const std::size_t pieces = (text.size() + kPiece - 1) / kPiece;
        // The name read whole opens the file; the error after it names the
        // line's last piece and shows it.
        writeFile(dir / "s.zb", line + " x\nzimb at 5 hz for 1 second\n");
        const ProcessResult run = runProgram(kZimb, {"--check", "s.zb"}, dir.path);
        EXPECT_EQ(run.status, 1);
        const std::string last = text.substr((pieces - 1) * kPiece);
        EXPECT_EQ(run.out, "Opening " + c.shown + " for input...OK\n\nUnknown keyword: x\n\nError on line " +
                               std::to_string(pieces) + ":\n" + last + std::string(last.size() - 1, ' ') +
                               "^\nHint: a statement begins with \"zimb\", \"source\" or \"blocksize\"\n")
            << run.out;
        // And the script renders.
        writeFile(dir / "s.zb", line + "\nzimb at 5 hz for 1 second\n");
        const ProcessResult render = runProgram(kZimb, {"--check", "s.zb"}, dir.path);
        EXPECT_EQ(render.status, 0) << render.out;
    }
}

// Control characters from the script or the command line are shown
// escaped wherever ZIMB or zimbplot prints a name or a script line: the
// terminal's title, screen and colours stay as they are. Tabs and the
// carriage return of a CRLF line are shown as they are.
TEST(HostileText, ControlCharactersAreShownEscaped) {
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> args;
        std::string out;  // standard output, whole
        std::string err;
        int status;
    };
    const std::string esc = "\x1b";
    const std::string kForHint = "Hint: expected the length as a number after \"for\"\n";
    const std::vector<Case> cases = {
        {"a quoted input name that sets the title",
         "source = file \"" + esc + "]0;owned\x07.voc\"\n",
         {"--check", "s.zb"},
         "Opening \\x1b]0;owned\\x07.voc for input...File not found\n\nError on line 1:\n"
         "source = file \"\\x1b]0;owned\\x07.voc\"\n" +
             std::string(14 + 1 + 4 + 8 + 4 + 5, ' ') + "^\n",
         "", 1},
        {"a segment line that clears the screen", "zimb at 5 hz " + esc + "[2J\tfor x\n",
         {"--check", "s.zb"},
         "\nExpected FOR nnn SECONDS\n\nError on line 1:\nzimb at 5 hz \\x1b[2J\tfor x\n" + std::string(13 + 4 + 3, ' ') +
             "^\nHint: a segment ends with \"for\" and its length, as in \"for 30 seconds\"\n",
         "", 1},
        {"an output name in colour", "zimb at 5 hz for 0 seconds\n",
         {esc + "[31mred.voc", "s.zb"},
         "File syntax is OK\nOpened \\x1b[31mred.voc\n5 Hz at 0 separation to 5 Hz at 0 separation for 0 second(s)\n"
         "\nClosing output file\n",
         "", 0},
        {"a script name with a line feed", "", {"--check", "no\nsuch" + esc + "[H.zb"},
         "Cannot find script file no\\x0asuch\\x1b[H.zb\n", "", 1},
        {"an unknown option", "", {"--" + esc + "[5m", "s.zb"}, "",
         "zimb: unknown option '--\\x1b[5m'\n", 1},
        {"a CRLF script, as it is", "zimb at 5 hz for x\r\n", {"--check", "s.zb"},
         "\nUnexpected x\n\nError on line 1:\nzimb at 5 hz for x\r\n" + std::string(18, ' ') + "^\n" + kForHint, "", 1},
        {"a lone carriage return inside a line", "zimb at 5\rhz for x\n", {"--check", "s.zb"},
         "\nUnexpected x\n\nError on line 1:\nzimb at 5\\x0dhz for x\n" + std::string(21, ' ') + "^\n" + kForHint, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        const ProcessResult run = runProgram(kZimb, c.args, dir.path);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(withoutProgress(run.out), c.out);
        if (c.err.empty()) {
            EXPECT_EQ(run.err.find(esc), std::string::npos);
        } else {
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
        }
    }
}

// zimbplot shows names escaped the same way, in its timeline too; the
// picture itself gets the name as given.
TEST(HostileText, ZimbplotShowsControlCharactersEscaped) {
    TempDir dir;
    writeFile(dir / "make.zb", "zimb at 5 hz for 1 second\n");
    const std::string input = "in\x1b[2J.voc";
    ASSERT_EQ(runProgram(kZimb, {input, "make.zb"}, dir.path).status, 0);
    writeFile(dir / "s.zb", "source = file \"" + input + "\"\nzimb at 5 hz for 1 second\n");
    const ProcessResult run = runProgram(ZIMBPLOT_BINARY, {"s.zb", "p\x1b]0;x\x07.svg"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Opening in\\x1b[2J.voc for input...OK\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("file in\\x1b[2J.voc"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Picture written to p\\x1b]0;x\\x07.svg\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(dir / "p\x1b]0;x\x07.svg"));
}

// On a terminal: what reaches it holds no escape sequence but the progress
// line's own.
TEST(HostileText, NothingOfTheScriptActsOnTheTerminal) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = file \"\x1b]0;owned\x07.voc\"\n");
    const PtyRun run = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(), {});
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Opening \\x1b]0;owned\\x07.voc for input...File not found"), std::string::npos);
}

// A last line without a line feed that holds a zero byte: the caret stands
// on a line of its own, as under any other last line.
TEST(HostileText, CaretUnderALastLineWithAZeroByte) {
    struct Case {
        std::string script;
        std::string report;
    };
    const std::vector<Case> cases = {
        {std::string("zimb at 5 hz for x", 18), "zimb at 5 hz for x\n" + std::string(18, ' ') + "^\n"},
        {std::string("zimb at 5 hz for x\0tail", 23), "zimb at 5 hz for x\n" + std::string(18, ' ') + "^\n"},
        {std::string("zimb at 5 hz for x\0tail\n", 24), "zimb at 5 hz for x" + std::string(18, ' ') + "^\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.size());
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        const ProcessResult run = runProgram(kZimb, {"--check", "s.zb"}, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "\nUnexpected x\n\nError on line 1:\n" + c.report +
                               "Hint: expected the length as a number after \"for\"\n");
    }
}
