// End-to-end: what a user's habits meet, through the built program. The
// options, the hour unit, file names of every form, the hints after an
// error report, the warnings of --check, a console that goes away or was
// never there, and the reason on every file message.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_info.h"
#include "process.h"
#include "pty_harness.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;
const std::string kZimbplot = ZIMBPLOT_BINARY;

ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args) {
    return runProgram(kZimb, args, dir.path);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

// The line that begins with `start`, line end included; empty when none.
std::string lineStarting(const std::string& text, const std::string& start) {
    const std::size_t at = text.rfind("\n" + start);
    if (at == std::string::npos) return text.rfind(start, 0) == 0 ? firstLine(text) : std::string();
    return firstLine(text.substr(at + 1));
}

// A voice file written by the program: `seconds` of a 300 Hz tone.
void makeVoiceFile(const fs::path& path, double seconds = 0.2) {
    TempDir work;
    writeFile(work / "make.zb",
              "source = tone of 300 hz\nzimb at 5 hz for " + std::to_string(seconds) + "\n");
    ASSERT_EQ(runProgram(kZimb, {"made.voc", "make.zb"}, work.path).status, 0);
    fs::copy_file(work / "made.voc", path, fs::copy_options::overwrite_existing);
}

std::uint64_t framesIn(const fs::path& path) {
    const VocFile file = parseVocFile(readFile(path));
    EXPECT_TRUE(file.wellFormed) << file.problem;
    std::uint64_t bytes = 0;
    for (const VocBlock& block : file.blocks) bytes += block.length;
    return bytes / 2;
}

const std::string kUsage =
    "Usage: zimb [OPTION]... OUTFILE SCRIPT.zb\n"
    "       zimb --check [OPTION]... SCRIPT.zb\n"
    "       zimb --play [OPTION]... [OUTFILE] SCRIPT.zb\n";

}  // namespace

// --- Options --------------------------------------------------------------

TEST(CommandLine, OptionsGiveTheirStatusAndFirstLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"-h", "out.voc", "s.zb"}, 0, kUsage, ""},
        {{"--version"}, 0, "zimb " + std::string(kZimbVersion) + "\nFeatures: ", ""},
        {{"--vers"}, 0, "zimb " + std::string(kZimbVersion) + "\nFeatures: ", ""},
        {{"--bogus", "out.voc", "s.zb"}, 1, "", "zimb: unknown option '--bogus'\n" + kUsage},
        {{"-x", "out.voc", "s.zb"}, 1, "", "zimb: unknown option '-x'\n" + kUsage},
        {{"--seed", "soon", "out.voc", "s.zb"},
         1,
         "",
         "zimb: --seed takes a whole number from 0 to 4294967295, not 'soon'\n" + kUsage},
        {{"--seed"}, 1, "", "zimb: option '--seed' needs an argument, N\n" + kUsage},
        {{"-q", "out.voc"}, 1, "", "zimb: two operands: the output file, then the script\n" + kUsage},
        {{"--check"}, 1, "", "zimb: --check takes one operand, the script\n" + kUsage},
        {{"--check", "out.voc", "s.zb"}, 1, "", "zimb: --check takes one operand, the script\n" + kUsage},
        // Without options the two operands are as they always were: the
        // banner and the old usage line for a wrong count.
        {{"out.voc"}, 1, "ZIMB - Version " + std::string(kZimbVersion) + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
        const ProcessResult run = zimb(dir, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
    const std::string help = zimb(TempDir(), {"--help"}).out;
    for (const char* part : {"--help", "--version", "--quiet", "--seed N", "--check", "man zimb"}) {
        EXPECT_TRUE(contains(help, part)) << part;
    }
}

// "--" ends the options: a name that begins with "-" is an operand after it.
TEST(CommandLine, DoubleDashEndsTheOptions) {
    TempDir dir;
    writeFile(dir / "-s.zb", "zimb at 5 hz for 0.5\n");
    const ProcessResult run = zimb(dir, {"-q", "--", "-out.voc", "-s.zb"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(framesIn(dir / "-out.voc"), 11025u);
}

// --quiet drops the progress lines (and their cursor moves); the settings,
// the segment lines and the rest stay.
TEST(CommandLine, QuietDropsOnlyTheProgressLines) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    const ProcessResult loud = zimb(dir, {"loud.voc", "demo.zb"});
    const ProcessResult quiet = zimb(dir, {"--quiet", "loud.voc", "demo.zb"});
    ASSERT_EQ(loud.status, 0);
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(withoutProgress(quiet.out), withoutProgress(loud.out));
    EXPECT_FALSE(contains(quiet.out, "00:0")) << quiet.out;
    EXPECT_GT(loud.out.size(), 10 * quiet.out.size());
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(contains(quiet.out,
                         "8 Hz at 10 separation to 2 Hz at 40 separation for 120 second(s) 3 Cycle(s) \n"));
}

// --seed N makes a noise render repeat byte for byte; another seed gives
// other noise.
TEST(CommandLine, SeedRepeatsANoiseRender) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = noise at 9\nzimb from 4 hz sep 10 to 8 hz sep 20 for 2\n");
    ASSERT_EQ(zimb(dir, {"--seed", "7", "a.voc", "s.zb"}).status, 0);
    ASSERT_EQ(zimb(dir, {"--seed=7", "b.voc", "s.zb"}).status, 0);
    ASSERT_EQ(zimb(dir, {"--seed", "8", "c.voc", "s.zb"}).status, 0);
    const std::string a = readFile(dir / "a.voc");
    EXPECT_EQ(framesIn(dir / "a.voc"), 44100u);
    EXPECT_EQ(a, readFile(dir / "b.voc"));
    EXPECT_NE(a, readFile(dir / "c.voc"));
    EXPECT_EQ(a.size(), readFile(dir / "c.voc").size());
}

// --- The hour unit and file names ---------------------------------------------

TEST(CommandLine, HoursAreADurationUnit) {
    // The length is truncated to whole frames before the unit is applied:
    // 0.0001 gives 2 frames, times 3600.
    for (const char* unit : {"hours", "hour", "hrs", "hr", "HOURS"}) {
        SCOPED_TRACE(unit);
        TempDir dir;
        writeFile(dir / "s.zb", std::string("zimb at 5 hz for 0.0001 ") + unit + "\n");
        const ProcessResult run = zimb(dir, {"-q", "out.voc", "s.zb"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, "for 0 second(s)")) << run.out;
        EXPECT_EQ(framesIn(dir / "out.voc"), 7200u);
    }
}

// Each form of name opens the file it names: one second of sound in the
// file named, a tenth of a second in a decoy that the name of old would
// have opened.
TEST(CommandLine, FileNamesInEveryForm) {
    TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work / "home");
    fs::create_directories(dir / "data");
    fs::create_directories(work / "data");
    makeVoiceFile(dir / "data/rain.voc", 1.0);
    makeVoiceFile(work / "data/rain.voc", 0.1);  // what "/data/rain.voc" once opened, relative
    makeVoiceFile(work / "here.voc", 1.0);
    makeVoiceFile(dir / "up.voc", 1.0);
    makeVoiceFile(work / "home/h.voc", 1.0);
    makeVoiceFile(work / "2024rain.voc", 1.0);
    makeVoiceFile(work / "my rain.voc", 1.0);
    makeVoiceFile(work / "plain.voc", 1.0);
    const std::string absolute = (dir / "data/rain.voc").string();
    struct Case {
        std::string name;    // as written in the script
        std::string opened;  // as the "Opening" line names it
    };
    const Case cases[] = {
        {absolute, absolute},
        {"./here.voc", "./here.voc"},
        {"../up.voc", "../up.voc"},
        {"~/h.voc", "~/h.voc"},
        {"2024rain.voc", "2024rain.voc"},
        {"\"my rain.voc\"", "my rain.voc"},
        // Names that read before read the same.
        {"plain.voc", "plain.voc"},
        {"plain.voc;remark", "plain.voc"},
        {"plain.voc{comment}", "plain.voc"},
        {"{comment}\n  plain.voc", "plain.voc"},
    };
    // The input is read as the source for 2 seconds: its sound repeats.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(work / "s.zb", "source = file " + c.name + "\nzimb at 5 hz for 2\n");
        const std::string command = "HOME='" + (work / "home").string() + "' '" + kZimb + "' -q out.voc s.zb";
        const ProcessResult run = runProgram("/bin/sh", {"-c", command}, work);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(firstLine(run.out), "Opening " + c.opened + " for input...OK\n") << run.out;
        EXPECT_EQ(framesIn(work / "out.voc"), 44100u);
    }
    // The one that names another file than the name of old: the same sound
    // as from the file itself.
    writeFile(work / "s.zb", "source = file " + absolute + "\nzimb at 5 hz for 2\n");
    ASSERT_EQ(runProgram(kZimb, {"-q", "abs.voc", "s.zb"}, work).status, 0);
    writeFile(work / "s.zb", "source = file ../data/rain.voc\nzimb at 5 hz for 2\n");
    ASSERT_EQ(runProgram(kZimb, {"-q", "rel.voc", "s.zb"}, work).status, 0);
    EXPECT_EQ(readFile(work / "abs.voc"), readFile(work / "rel.voc"));
}

TEST(CommandLine, FileNameErrorsReportAsAnyWord) {
    struct Case {
        std::string script;
        std::string out;
    };
    const Case cases[] = {
        {"source = file \"no end\n",
         "\nFile name not closed: no \" after the name\n\nError on line 1:\nsource = file \"no end\n" +
             std::string(21, ' ') + "^\nHint: a name in double quotes begins and ends on one line\n"},
        {"source = file 2024.voc\n",
         "Opening 2024.voc for input...File not found\n\nError on line 1:\nsource = file 2024.voc\n" +
             std::string(22, ' ') + "^\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

// --- Hints ---------------------------------------------------------------------

TEST(CommandLine, HintsFollowTheReport) {
    struct Case {
        std::string script;
        std::string message;  // the design's first line of the message
        std::string hint;     // the last line
    };
    const Case cases[] = {
        {"source = tone of hz\n", "Unexpected hz", "Hint: expected a number of Hz after \"of\""},
        {"source noise\n", "Unexpected noise", "Hint: expected \"=\" after \"source\""},
        {"soruce = noise at 4\n", "Unknown keyword: soruce", "Hint: did you mean \"source\"?"},
        {"zimb at 8 hz for 2 days\n", "Unknown keyword: days",
         "Hint: durations take seconds, minutes or hours"},
        {"source = nosie at 4\n", "Unknown SOURCE = nosie", "Hint: did you mean \"noise\"?"},
        {"zimb fro 4 hz to 5 hz for 1\n", "Unknown ZIMB fro", "Hint: did you mean \"from\"?"},
        {"zimb at 4 hz fro 1\n", "Expected FOR nnn SECONDS", "Hint: did you mean \"for\"?"},
        // A number or sign that the message leaves blank is named as written.
        {"zimb 5 hz for 3\n", "Unknown ZIMB ",
         "Hint: after \"zimb\" comes \"from\", \"at\", \"of\" or \"to\", not \"5\""},
        {"source = 5\n", "Unknown SOURCE = ",
         "Hint: after \"source =\" comes noise, tone, file, zimb, mono, stereo or inverse, not \"5\""},
        {"blocksize 1024\n", "Unexpected ", "Hint: expected \"=\" after \"blocksize\", not \"1024\""},
        {"source = tone = 5\n", "Unexpected ", "Hint: expected \"of\" after \"tone\", not \"=\""},
        {"-3 hz\n", "Unknown keyword: ",
         "Hint: a statement begins with \"zimb\", \"source\" or \"blocksize\", not \"-3\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.rfind("\n" + c.message + "\n\nError on line 1:\n" + c.script, 0), 0u) << run.out;
        // The caret line, then the hint, last.
        const std::size_t caret = run.out.rfind("^\n");
        ASSERT_NE(caret, std::string::npos);
        EXPECT_EQ(run.out.substr(caret + 2), c.hint + "\n");
    }
}

TEST(CommandLine, ANameWithSpacesIsHintedAt) {
    TempDir dir;
    makeVoiceFile(dir / "night rain.voc");
    writeFile(dir / "s.zb", "source = file night rain.voc ; the name\nzimb at 5 hz for 1\n");
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Opening night for input...File not found\n\nError on line 1:\n"
                       "source = file night rain.voc ; the name\n" +
                           std::string(19, ' ') +
                           "^\nHint: a name with spaces is written in double quotes: \"night rain.voc\"\n");
}

TEST(CommandLine, ZimbplotReportsTheSameHints) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of hz\n");
    const ProcessResult plot = runProgram(kZimbplot, {"s.zb"}, dir.path);
    const ProcessResult check = zimb(dir, {"--check", "s.zb"});
    EXPECT_EQ(plot.status, 1);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(plot.out, check.out);
    EXPECT_TRUE(contains(plot.out, "^\nHint: expected a number of Hz after \"of\"\n"));
}

// --- --check and its warnings -----------------------------------------------

TEST(CommandLine, CheckWarnsOfTheTraps) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"clean", "source = tone of 200 hz\nzimb at 5 hz sep 20 for 1\n", {}},
        {"noise without a level",
         "source = noise\nzimb at 5 hz for 1\n",
         {"Warning on line 1: \"source = noise\" without a level selects nothing, the source stays as it "
          "was; "
          "\"source = noise at 9\" selects the noise"}},
        {"to after cycles",
         "zimb at 8 hz sep 30 for 1\nzimb to 6 hz sep 40 for 4 2 cycles\nzimb to 10 hz sep 20 for 1\n",
         {"Warning on line 3: \"zimb to\" starts from 6 Hz at separation 40, where the cycles segment on "
          "line 2 "
          "was set to end, but its sound ended at 8 Hz at separation 30: the sound jumps; \"zimb from 8 hz "
          "sep 30 "
          "to ...\" goes on from where the sound is"}},
        // An "at" or "from" segment that does not write the separation takes
        // it from the cycles' set end; one that writes both takes nothing.
        {"at after cycles, without a separation",
         "zimb at 8 hz sep 30 for 1\nzimb to 6 hz sep 40 for 4 2 cycles\nzimb at 7 hz for 1\n",
         {"Warning on line 3: \"zimb at\" without a separation starts at separation 40, where the cycles "
          "segment on line 2 was set to end, but its sound ended at separation 30: the sound jumps; \"zimb at 7 "
          "hz sep 30 for ...\" goes on from where the sound is"}},
        {"from after cycles, without a rate",
         "zimb at 8 hz sep 30 for 1\nzimb to 6 hz sep 40 for 4 2 cycles\nzimb from sep 30 to 9 hz for 1\n",
         {"Warning on line 3: \"zimb from\" without a rate starts at 6 Hz, where the cycles segment on line 2 "
          "was set to end, but its sound ended at 8 Hz: the sound jumps; \"zimb from 8 hz sep 30 to ...\" goes "
          "on from where the sound is"}},
        {"from after cycles, all written",
         "zimb at 8 hz sep 30 for 1\nzimb to 6 hz sep 40 for 4 2 cycles\nzimb from 6 hz sep 40 to 9 hz for 1\n",
         {}},
        // Half a cycle ends where it was set to end: no jump.
        {"to after half a cycle",
         "zimb at 8 hz for 1\nzimb to 6 hz for 4 0.5 cycles\nzimb to 10 hz for 1\n",
         {}},
        {"decimal comma",
         "zimb at 7,5 hz for 1\n",
         {"Warning on line 1: \"7,5\" reads as two numbers, 7 and 5: a decimal fraction is written with a "
          "point, "
          "\"7.5\""}},
        {"beyond the rings",
         "source = zimb of 0.1 hz from -20 to 20\nzimb at 5 hz sep 90 for 1\n",
         {"Warning on line 2: the separation and the shift move a read position 110 frames from its place, "
          "beyond "
          "the -99 to 100 that the delay rings reach: it wraps round the ring and the sound jumps"}},
        {"tone too high",
         "source = tone of 12000 hz\nzimb at 5 hz for 1\n",
         {"Warning on line 1: a tone of 12000 Hz is above 11025 Hz, the highest a voice file of 22050 frames "
          "a "
          "second holds: it sounds as 10050 Hz"}},
        {"no length",
         "zimb at 5 hz for 0\nzimb at 5 hz for -2 min\nzimb at 5 hz for 0.00001\nzimb at 5 hz for 1\n",
         {"Warning on line 1: a length of 0 seconds renders nothing",
          "Warning on line 2: a length of -120 seconds renders nothing",
          "Warning on line 3: a length of 1e-05 seconds is less than one frame (1/22050 second) and renders "
          "nothing"}},
        {"no segment",
         "source = tone of 200 hz\n\n",
         {"Warning on line 2: the script has no segment: the voice file holds no sound, only its 27 bytes of "
          "header and terminator, which many players and converters refuse"}},
        // A comma, a segment or a shift in a comment or a remark warns of nothing.
        {"in comments", "{ 7,5 } zimb at 5 hz for 1 ; 7,5\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        const ProcessResult check = zimb(dir, {"--check", "s.zb"});
        EXPECT_EQ(check.status, 0) << check.out;
        std::string expected = "File syntax is OK\n";
        for (const std::string& warning : c.warnings) expected += warning + "\n";
        EXPECT_EQ(check.out.substr(0, check.out.rfind("Total ")), expected);
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path), fs::directory_iterator()).size(),
                  1u);
        // A render prints no warning.
        const ProcessResult render = zimb(dir, {"-q", "out.voc", "s.zb"});
        EXPECT_EQ(render.status, 0);
        EXPECT_FALSE(contains(render.out, "Warning"));
    }
}

TEST(CommandLine, CheckGivesTheLengthAndSizeAsTheTimelineDoes) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    const ProcessResult check = zimb(dir, {"--check", "demo.zb"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out,
              ".VOC file block size of 22050\n"
              "File syntax is OK\n"
              "Total 0:03:30.00 in 3 segment(s); zimb would write about 9266067 bytes (9.27 MB)\n");
    const ProcessResult plot = runProgram(kZimbplot, {"demo.zb"}, dir.path);
    EXPECT_EQ(lineStarting(plot.out, "Total "), lineStarting(check.out, "Total "));
    // An error: status 1, the report as a render's checking pass gives it.
    writeFile(dir / "bad.zb", "zimb at 5 hz for 1\nbogus\n");
    const ProcessResult bad = zimb(dir, {"--check", "bad.zb"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, zimb(dir, {"out.voc", "bad.zb"}).out);
    EXPECT_FALSE(fs::exists(dir / "out.voc"));
}

// --- The console -----------------------------------------------------------

// Standard output into a file on a terminal: the lines go to the file, plain,
// and no cursor movement reaches the terminal, whose lines they would move
// over. With both on the terminal the movements are there.
TEST(CommandLine, CursorMovesGoOnlyWhereTheirLinesWent) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of 200 hz\nzimb at 5 hz for 3\n");
    const std::string up = "\x1b[1A";
    const PtyRun redirected =
        runOnPty("/bin/sh", {"-c", "'" + kZimb + "' out.voc s.zb > log.txt"}, dir.path.string(), {}, 30000);
    ASSERT_EQ(redirected.error, "");
    ASSERT_TRUE(redirected.exited);
    EXPECT_EQ(redirected.exitStatus, 0);
    EXPECT_FALSE(contains(redirected.output, "\x1b[")) << redirected.output;
    const std::string log = readFile(dir / "log.txt");
    EXPECT_FALSE(contains(log, "\x1b"));
    EXPECT_TRUE(contains(log, "00:01.00       5 Hz\n") || contains(log, "00:01.00   4.99 Hz\n")) << log;
    EXPECT_EQ(withoutProgress(log),
              "File syntax is OK\nOpened out.voc\nSource is Tone of 200 Hz Inverse Phasing\n"
              "5 Hz at 0 separation to 5 Hz at 0 separation for 3 second(s)\n\n"
              "Closing output file\n");

    const PtyRun both = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(), {}, 30000);
    ASSERT_TRUE(both.exited);
    EXPECT_TRUE(contains(both.output, "Hz\r\n" + up)) << both.output.substr(0, 400);
}

// Both console streams closed, as some launchers leave them: the output
// file must not take descriptor 1, which the console text would go into.
TEST(CommandLine, ClosedConsoleStreamsLeaveTheFileClean) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of 200 hz\nzimb from 4 hz sep 10 to 6 hz sep 20 for 2\n");
    ASSERT_EQ(zimb(dir, {"open.voc", "s.zb"}).status, 0);
    for (const std::vector<int>& closed : {std::vector<int>{1, 2}, {0, 1, 2}, {1}}) {
        SCOPED_TRACE(testing::PrintToString(closed));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 2);
            ::close(devNull);
            for (int fd : closed) ::close(fd);
            ::execl(kZimb.c_str(), kZimb.c_str(), "closed.voc", "s.zb", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const VocFile file = parseVocFile(readFile(dir / "closed.voc"));
        EXPECT_TRUE(file.wellFormed) << file.problem;
        EXPECT_EQ(readFile(dir / "closed.voc"), readFile(dir / "open.voc"));
    }
}

// A remark longer than a line piece: nothing of it runs, and the line
// numbers after it are those the reader counts (one per piece).
TEST(CommandLine, ALongRemarkRunsNothing) {
    TempDir dir;
    const std::string remark = "; " + std::string(160, 'r') + " zimb at 9 hz for 600";
    writeFile(dir / "s.zb", "zimb at 4 hz for 1 " + remark + "\nzimb at 5 hz for 1\nbogus\n");
    const ProcessResult bad = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.out, "\nError on line 4:\nbogus\n")) << bad.out;
    writeFile(dir / "s.zb", "zimb at 4 hz for 1 " + remark + "\nzimb at 5 hz for 1\n");
    const ProcessResult run = zimb(dir, {"-q", "out.voc", "s.zb"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(contains(run.out, "9 Hz"));
    EXPECT_EQ(framesIn(dir / "out.voc"), 2u * 22050u);
}

// --- Reasons -------------------------------------------------------------------

TEST(CommandLine, FileMessagesGiveTheirReason) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string script;  // written to in.zb when not empty
        std::string line;    // a line of standard output
    };
    const Case cases[] = {
        {{"folder", "s.zb"}, "", "Cannot create output file folder: Is a directory\n"},
        {{"fifo", "s.zb"}, "", "Cannot create output file fifo: a named pipe, not a regular file\n"},
        {{"out.voc", "folder"}, "", "Cannot read script file folder: Is a directory\n"},
        {{"out.voc", "in.zb"},
         "source = file folder\n",
         "Opening folder for input...Cannot read it: Is a directory\n"},
        {{"out.voc", "in.zb"},
         "source = file fifo\n",
         "Opening fifo for input...Cannot read it: a named pipe, not a regular file\n"},
        {{"out.voc", "in.zb"},
         "source = file /dev/zero\n",
         "Opening /dev/zero for input...Cannot read it: a character device, not a regular file\n"},
        {{"out.voc", "in.zb"},
         "source = file s.zb/x.voc\n",
         "Opening s.zb/x.voc for input...Cannot read it: Not a directory\n"},
        // No such file: the messages of old, which say so in their words.
        {{"out.voc", "none.zb"}, "", "Cannot find script file none.zb\n"},
        {{"out.voc", "in.zb"}, "source = file none.voc\n", "Opening none.voc for input...File not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.script.empty()) writeFile(dir / "in.zb", c.script);
        const ProcessResult run = zimb(dir, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.out, c.line)) << run.out;
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_FALSE(fs::exists(dir / "out.voc"));
}

TEST(CommandLine, UnreadableFilesGiveTheirReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, who reads any file whatever its permission bits";
    TempDir dir;
    writeFile(dir / "s.zb", "source = file locked.voc\nzimb at 5 hz for 1\n");
    makeVoiceFile(dir / "locked.voc");
    fs::permissions(dir / "locked.voc", fs::perms::none);
    const ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "Opening locked.voc for input...Cannot read it: Permission denied\n"))
        << run.out;
}
