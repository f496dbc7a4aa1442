// End-to-end: the built program run in a temporary folder, as a user runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <sstream>
#include <string>

#include "build_info.h"
#include "process.h"
#include "pty_harness.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

// The path is a macro fixed when this source is compiled, so the tests run the program that the
// same build names.
const std::string kZimb = ZIMB_BINARY;

// Runs the program with the test's temporary folder as its working folder. Bare names in args,
// such as "out.voc", therefore end up beside the scripts the test wrote, and dir / "out.voc" finds
// them again.
ProcessResult zimb(const TempDir& dir, const std::vector<std::string>& args) {
    return runProgram(kZimb, args, dir.path);
}

// Indents the caret line of an error report: spaces(5) + "^" puts the caret in the sixth column.
// The count must not be negative, as the cast would turn it into a huge length.
std::string spaces(int count) { return std::string(static_cast<std::size_t>(count), ' '); }

// Built from kZimbVersion so that a new version number needs no change here. The text has to match
// to the byte, because the usage test compares the whole of standard output with it.
const std::string kBanner =
    "ZIMB - Version " + std::string(kZimbVersion) + "\n"
    "       Phased stereo sound from a script, into a voice file\n"
    "\n"
    "Usage: ZIMB <outfile.VOC> <scriptfile.ZB>\n";

}  // namespace

// Follows one script through the whole program: the listing on standard output, the cursor moves
// on standard error, and then the structure of the voice file. The script is copied first so that
// the output is written in the temporary folder and not in the source tree.
TEST(Zimb, DemonstrationScriptGivesItsListingAndThreeSegments) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    ProcessResult run = zimb(dir, {"DEMO.VOC", "demo.zb"});
    EXPECT_EQ(run.status, 0);
    // The block size line comes twice because the script is read twice: once for the check, which
    // ends with "File syntax is OK", and again after the output is opened. This comparison leaves
    // the progress lines out, so one of them is looked for in the raw output below.
    EXPECT_EQ(withoutProgress(run.out),
              ".VOC file block size of 22050\n"
              "File syntax is OK\n"
              "Opened DEMO.VOC\n"
              ".VOC file block size of 22050\n"
              "Source is Noise at 9 Stereo Phasing\n"
              "Source is Tone of 200 Hz Stereo Phasing\n"
              "Shifting L to R every 10 second(s) a magnitude of 20  (-20 to 20)\n"
              "Starting at 90 degrees\n"
              "Source is Tone of 200 Hz Stereo Phasing\n"
              "4 Hz at 30 separation to 8 Hz at 10 separation for 60 second(s)\n"
              "8 Hz at 10 separation to 8 Hz at 10 separation for 30 second(s)\n"
              "8 Hz at 10 separation to 2 Hz at 40 separation for 120 second(s) 3 Cycle(s)\n"
              "\n"
              "Closing output file\n");
    // Each progress line is followed by the cursor moving back up onto it.
    EXPECT_NE(run.out.find("for 60 second(s) \n00:00.09       4 Hz\n"), std::string::npos) << run.out.substr(0, 800);
    // find_first_not_of takes a set of characters, so this says that standard error holds nothing
    // but the characters of the cursor move. An empty stream would pass too, which is why the next
    // check asks for some output.
    EXPECT_EQ(run.err.find_first_not_of("\x1b[1A"), std::string::npos);
    EXPECT_FALSE(run.err.empty());

    VocFile file = parseVocFile(readFile(dir / "DEMO.VOC"));
    // Stops here if the file does not parse, since a sum over blocks that were read wrongly would
    // say nothing. The parser's own account of the problem goes into the failure message.
    ASSERT_TRUE(file.wellFormed) << file.problem;
    std::uint64_t lengths = 0;
    for (const VocBlock& block : file.blocks) lengths += block.length;
    // The length fields of each segment add up to twice its frames.
    EXPECT_EQ(lengths, 2u * (1323000u + 661500u + 2646000u));
}

// The console into files, as a log: what one file holds for both streams
// is what one pipe gets, and two files hold what two pipes get, the
// progress lines and cursor moves of long segments included, and the sound
// is the same.
TEST(Zimb, ConsoleIntoFilesIsWhatPipesGet) {
    TempDir dir;
    writeFile(dir / "s.zb",
              "source = stereo\nsource = tone of 180 hz\n"
              "zimb from 8 hz sep 20 to 5 hz sep 30 for 20 seconds\n"
              "zimb at 5 hz sep 30 for 10 seconds\n");
    // This run, with separate pipes for the two streams, is the reference: its text, its cursor
    // moves and its sound are what the later runs are compared with. Each later run writes out.voc
    // again, so the sound is kept in a string first.
    const ProcessResult pipes = zimb(dir, {"out.voc", "s.zb"});
    ASSERT_EQ(pipes.status, 0) << pipes.out;
    const std::string sound = readFile(dir / "out.voc");
    // Makes sure there is enough text for the comparison to mean something. A progress line such
    // as "00:00.09       4 Hz" takes 20 bytes with its line end, so 330 of them make about 6600.
    EXPECT_GT(pipes.out.size(), 6000u);  // some 330 progress lines
    // On one pipe the two streams go in their order: each progress line,
    // then the cursor's move back up to it, and the rest of the text as on
    // standard output.
    const ProcessResult both = runProgramOnOnePipe(kZimb, {"out.voc", "s.zb"}, dir.path);
    ASSERT_EQ(both.status, 0) << both.out;
    const std::string& onePipe = both.out;
    const std::string up = "\x1b[1A";
    std::string withoutMoves;
    std::size_t moves = 0;
    // Splits the joined stream back into its two parts. At a cursor move the index skips the whole
    // sequence and counts it; any other byte is copied to withoutMoves. There is no increment in
    // the loop header because the two branches advance by different amounts.
    for (std::size_t at = 0; at < onePipe.size();) {
        if (onePipe.compare(at, up.size(), up) == 0) {
            // A move is right only directly after a finished progress line, which ends in "Hz" and
            // a line end. Testing at >= 3 first keeps at - 3 from wrapping below zero when a move
            // stands at the very start.
            EXPECT_TRUE(at >= 3 && onePipe.compare(at - 3, 3, "Hz\n") == 0) << at;
            ++moves;
            at += up.size();
        } else {
            withoutMoves += onePipe[at++];
        }
    }
    EXPECT_EQ(withoutMoves, pipes.out);
    // Standard error was shown to hold the moves apart from the text, so its size must be the
    // number of moves times the four bytes of one move. A lost or doubled move shows up here even
    // if the text is right.
    EXPECT_EQ(moves * up.size(), pipes.err.size());

    ASSERT_EQ(runProgramInto(kZimb, {"out.voc", "s.zb"}, dir.path, "out.txt", "err.txt"), 0);
    EXPECT_EQ(readFile(dir / "out.txt"), pipes.out);
    EXPECT_EQ(readFile(dir / "err.txt"), pipes.err);
    EXPECT_EQ(readFile(dir / "out.voc"), sound);

    // Naming the same file for both streams must give the order of the single pipe. If the streams
    // were gathered separately and written out at different times, the moves would no longer stand
    // after their lines and this comparison would fail.
    ASSERT_EQ(runProgramInto(kZimb, {"out.voc", "s.zb"}, dir.path, "log.txt", "log.txt"), 0);
    EXPECT_EQ(readFile(dir / "log.txt"), onePipe);
    EXPECT_EQ(readFile(dir / "out.voc"), sound);

    // On a terminal, the same bytes (its line ends as the terminal gives
    // them).
    const PtyRun terminal = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(), {}, 30000);
    ASSERT_EQ(terminal.error, "");
    EXPECT_EQ(terminal.exitStatus, 0);
    std::string screen = terminal.output;
    // The terminal turns each line end into a carriage return and a line end. Erasing the one
    // character at the match leaves the line end in its place, and the search goes on from there
    // until nothing is found.
    for (std::size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos;) screen.erase(at, 1);
    EXPECT_EQ(screen, onePipe);
}

// Into files and pipes, the console's lines are gathered: the hundreds of
// progress lines of a render and their cursor moves take a few writes, not
// one or two each (counted by strace).
TEST(Zimb, ConsoleIntoFilesTakesAFewWrites) {
    // The count needs a tool that may not be installed, so its absence skips the test and does not
    // fail it.
    const std::string strace = findTool("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (Debian package strace)";
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz sep 30 for 300 seconds\n");
    // Standard output goes to out.txt in both rounds. The first round gives standard error a file
    // of its own, and the second sends it to out.txt as well, where keeping the two streams in
    // order could tempt a change into writing after each line.
    for (const std::string err : {"err.txt", "out.txt"}) {
        SCOPED_TRACE(err);
        // (LeakSanitizer, in a build with it, cannot run under strace.)
        ASSERT_EQ(runProgramInto(findTool("env"),
                                 {"ASAN_OPTIONS=detect_leaks=0", strace, "-o", "calls.txt", "-e", "trace=write", kZimb,
                                  "out.voc", "s.zb"},
                                 dir.path, "out.txt", err),
                  0);
        std::istringstream calls(readFile(dir / "calls.txt"));
        std::size_t consoleWrites = 0;
        for (std::string call; std::getline(calls, call);) {
            // The trace has one call to a line. The comma belongs to the match: without it,
            // descriptors such as 10 or 20 would be counted as the console, and so would writes to
            // the voice file if it had such a number.
            if (call.starts_with("write(1,") || call.starts_with("write(2,")) ++consoleWrites;
        }
        // Some 3300 progress lines.
        const std::string out = readFile(dir / "out.txt");
        // Guards the limit below: 40 writes prove gathering only if there was much to write. With
        // more than 3000 lines, 40 writes come to at least 75 lines a write on average.
        EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 3000);
        EXPECT_LE(consoleWrites, 40u);
    }
}

// A script that only sets a source is valid, so the run succeeds and still creates its output. The
// listing also shows the phasing that applies when the script names none: inverse.
TEST(Zimb, ScriptWithoutSegmentGivesTheEmptyFile) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of 100 hz\n");
    ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "File syntax is OK\nOpened out.voc\nSource is Tone of 100 Hz Inverse Phasing\n\nClosing output file\n");
    std::string bytes = readFile(dir / "out.voc");
    // The header of a VOC file takes 26 bytes and the terminator block one byte, which leaves no
    // room for a sound block.
    EXPECT_EQ(bytes.size(), 27u);
    EXPECT_TRUE(parseVocFile(bytes).wellFormed);
}

// Tries none, one and three operands, the counts around the two that are needed. The text goes to
// standard output and standard error stays empty, and the folder must still be empty afterwards,
// so out.voc was not created.
TEST(Zimb, WrongArgumentCountGivesBannerAndUsage) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"out.voc"}, {"out.voc", "s.zb", "extra"}}) {
        ProcessResult run = zimb(dir, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kBanner + "Try 'zimb --help' for more information.\n");
        EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// The script is looked for before the output is created, so a mistyped script name leaves no empty
// voice file behind.
TEST(Zimb, MissingScriptIsReported) {
    TempDir dir;
    ProcessResult run = zimb(dir, {"out.voc", "none.zb"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Cannot find script file none.zb\n");
    EXPECT_FALSE(fs::exists(dir / "out.voc"));
}

// One faulty script and the console text it must give. The test writes script to s.zb as it
// stands, so its line ends count: they decide which line a report names when the script ends too
// early.
struct ErrorCase {
    const char* name;
    std::string script;
    // The whole of standard output up to the hint, including lines printed by valid statements
    // before the error, such as the block size line.
    std::string out;
    std::string hint;  // the line after the report, without "Hint: "; empty: none
};

// The check reads the script to its end before the output is created. The case whose last
// statement alone is wrong shows this best: its first segment is valid and could have been
// rendered, yet no out.voc may exist.
TEST(Zimb, ScriptErrorsAreReportedBeforeAnyOutputExists) {
    // The caret stands just after the last word read: "blocksize 100" has 13 characters, hence
    // spaces(13). Where the script ends too early, it stands in the first column. The large
    // numbers would come out as valid ones if cut to their low bits, 4294968296 as 1000 and 65566
    // as 30. A segment of 97391 seconds at 44100 bytes a second is 4294943100 bytes, below 2^32,
    // and one more second passes it. 1700 minutes are 102000 seconds, too long only once the unit
    // is counted.
    const ErrorCase cases[] = {
        {"unknown keyword", "hello\n",
         "\nUnknown keyword: hello\n\nError on line 1:\nhello\n" + spaces(5) + "^\n",
         "a statement begins with \"zimb\", \"source\" or \"blocksize\""},
        {"empty script", "", "\nUnknown keyword: \n\nError on line 1:\n^\n",
         "the script holds no statement: one begins with \"zimb\", \"source\" or \"blocksize\""},
        {"only a comment", "{ nothing }\n", "\nUnknown keyword: \n\nError on line 2:\n{ nothing }\n^\n",
         "the script holds no statement: one begins with \"zimb\", \"source\" or \"blocksize\""},
        {"no equals", "blocksize 100\n",
         "\nUnexpected \n\nError on line 1:\nblocksize 100\n" + spaces(13) + "^\n",
         "expected \"=\" after \"blocksize\", not \"100\""},
        {"no number", "blocksize = x\n",
         "\nUnexpected x\n\nError on line 1:\nblocksize = x\n" + spaces(13) + "^\n",
         "expected a block size in bytes after \"=\""},
        {"block size line first", "blocksize = 100\nbogus\n",
         ".VOC file block size of 100\n\nUnknown keyword: bogus\n\nError on line 2:\nbogus\n" + spaces(5) +
             "^\n",
         "a statement begins with \"zimb\", \"source\" or \"blocksize\""},
        {"odd block size", "blocksize = 1001\n",
         "\nBlock size must be an even number from 2 to 16777214\n\nError on line 1:\nblocksize = 1001\n" +
             spaces(16) + "^\n",
         ""},
        // Numbers are judged as written, not as the 32 or 16 bits they keep.
        {"block size 2^32 + 1000", "blocksize = 4294968296\n",
         "\nBlock size must be an even number from 2 to 16777214\n\nError on line 1:\nblocksize = 4294968296\n" +
             spaces(22) + "^\n",
         ""},
        {"block size -(2^32 - 2)", "blocksize = -4294967294\n",
         "\nBlock size must be an even number from 2 to 16777214\n\nError on line 1:\nblocksize = -4294967294\n" +
             spaces(23) + "^\n",
         ""},
        {"block size 2^33 + 3000", "blocksize = 8589937592\n",
         "\nBlock size must be an even number from 2 to 16777214\n\nError on line 1:\nblocksize = 8589937592\n" +
             spaces(22) + "^\n",
         ""},
        {"block size 16777215.5", "blocksize = 16777215.5\n",
         "\nBlock size must be an even number from 2 to 16777214\n\nError on line 1:\nblocksize = 16777215.5\n" +
             spaces(22) + "^\n",
         ""},
        {"separation 2^16 + 30", "zimb at 4 hz sep 65566 for 1\n",
         "\nSeparation must be a number from -32768 to 32767\n\nError on line 1:\nzimb at 4 hz sep 65566 for 1\n" +
             spaces(22) + "^\n",
         ""},
        {"unknown source", "source = loud\n",
         "\nUnknown SOURCE = loud\n\nError on line 1:\nsource = loud\n" + spaces(13) + "^\n",
         "after \"source =\" comes noise, tone, file, zimb, mono, stereo or inverse"},
        {"no file name", "source = file\n", "\nUnexpected \n\nError on line 2:\nsource = file\n^\n",
         "expected a file name after \"file\", but the script ends there"},
        {"input file missing", "source = file missing.voc\n",
         "Opening missing.voc for input...File not found\n\nError on line 1:\nsource = file missing.voc\n" +
             spaces(25) + "^\n",
         ""},
        {"tone without of", "source = tone 200\n",
         "\nUnexpected \n\nError on line 1:\nsource = tone 200\n" + spaces(17) + "^\n",
         "expected \"of\" after \"tone\", not \"200\""},
        {"shift without of", "source = zimb 1 hz\n",
         "\nUnexpected \n\nError on line 1:\nsource = zimb 1 hz\n" + spaces(15) + "^\n",
         "expected \"of\" after \"zimb\", not \"1\""},
        {"theta without number", "source = zimb of 1 from 1 to 2 theta x\n",
         "\nUnexpected x\n\nError on line 1:\nsource = zimb of 1 from 1 to 2 theta x\n" + spaces(38) + "^\n",
         "expected a number of degrees after \"theta\""},
        {"unknown zimb", "zimb slowly to 5 hz for 10 seconds\n",
         "\nUnknown ZIMB slowly\n\nError on line 1:\nzimb slowly to 5 hz for 10 seconds\n" + spaces(11) +
             "^\n",
         "after \"zimb\" comes \"from\", \"at\", \"of\" or \"to\""},
        {"sep without number", "zimb at sep hz for 1\n",
         "\nUnexpected hz\n\nError on line 1:\nzimb at sep hz for 1\n" + spaces(14) + "^\n",
         "expected a number of frames after \"sep\""},
        {"no duration", "zimb to 5 hz sep 10\n",
         "\nExpected FOR nnn SECONDS\n\nError on line 2:\nzimb to 5 hz sep 10\n^\n",
         "a segment ends with \"for\" and its length, as in \"for 30 seconds\", but the script ends there"},
        {"for without number", "zimb to 5 hz for ten seconds\n",
         "\nUnexpected ten\n\nError on line 1:\nzimb to 5 hz for ten seconds\n" + spaces(20) + "^\n",
         "expected the length as a number after \"for\""},
        {"segment too long", "zimb at 5 hz for 100000 seconds\n",
         "\nDuration out of range: one segment lasts at most 97391 seconds\n\nError on line 1:\n"
         "zimb at 5 hz for 100000 seconds\n" +
             spaces(23) + "^\n",
         ""},
        {"segment too long in minutes", "zimb at 5 hz for 1700 min\n",
         "\nDuration out of range: one segment lasts at most 97391 seconds\n\nError on line 1:\n"
         "zimb at 5 hz for 1700 min\n" +
             spaces(25) + "^\n",
         ""},
        {"only the last statement wrong", "zimb at 5 hz for 1\nzimb at 5 hz for 1 cycles\n",
         "\nUnknown keyword: cycles\n\nError on line 2:\nzimb at 5 hz for 1 cycles\n" + spaces(25) + "^\n",
         "the number of cycles comes before \"cycles\", as in \"for 60 seconds 3 cycles\""},
        {"open comment", "zimb at 5 hz for 1\n{ open\n",
         "\nComment not closed: the comment that begins on line 2 has no }\n\nError on line 3:\n{ open\n^\n",
         ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so an out.voc left by one case cannot be blamed on the next.
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        ProcessResult run = zimb(dir, {"out.voc", "s.zb"});
        EXPECT_EQ(run.status, 1);
        // The report as it always was, then the hint (where there is one).
        EXPECT_EQ(run.out, c.out + (c.hint.empty() ? std::string() : "Hint: " + c.hint + "\n"));
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

// The old content is no voice file, so any opening of the output for writing before the check is
// finished would show as a changed or empty file.
TEST(Zimb, ScriptErrorLeavesAnExistingOutputUntouched) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\nbogus\n");
    writeFile(dir / "out.voc", "precious");
    EXPECT_EQ(zimb(dir, {"out.voc", "s.zb"}).status, 1);
    EXPECT_EQ(readFile(dir / "out.voc"), "precious");
}

// On Linux, /dev/full can be opened, but writing to it fails as on a full disk. The failure
// therefore comes after the check and the opening have succeeded, and the run must end with status
// 1 and without the closing line that marks success.
TEST(Zimb, FullDiskIsAnErrorNotSuccess) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 3 seconds\n");
    ProcessResult run = zimb(dir, {"/dev/full", "s.zb"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\nCannot write output file /dev/full: No space left on device\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Closing output file"), std::string::npos);
}

// Opening the output would empty it, so an output that is also an input would destroy that input.
// The names cover the script, the input voice file, a symbolic link, a hard link and another
// spelling of the path; comparing the names as text would miss the last three.
TEST(Zimb, OutputThatNamesAnInputIsRefused) {
    TempDir dir;
    const std::string script = "source = file in.voc\nzimb at 5 hz for 1\n";
    writeFile(dir / "s.zb", script);
    // A real input file, written by the program itself.
    writeFile(dir / "make.zb", "zimb at 5 hz for 1\n");
    ASSERT_EQ(zimb(dir, {"in.voc", "make.zb"}).status, 0);
    const std::string input = readFile(dir / "in.voc");
    // The target of the symbolic link is relative to the folder of the link, while both paths of
    // the hard link are resolved from where the test itself runs and so need the folder in front.
    fs::create_symlink("s.zb", dir / "link.zb");
    fs::create_hard_link(dir / "in.voc", dir / "same.voc");

    for (const char* output : {"s.zb", "link.zb", "in.voc", "same.voc", "./in.voc"}) {
        SCOPED_TRACE(output);
        ProcessResult run = zimb(dir, {output, "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(std::string("Cannot create output file ") + output + ": it is an input of the script\n"),
                  std::string::npos)
            << run.out;
        // Both inputs are compared after each attempt, as the next attempt needs them whole.
        EXPECT_EQ(readFile(dir / "s.zb"), script);
        EXPECT_EQ(readFile(dir / "in.voc"), input);
    }
}

// Two failures of the system when it opens the file: the name is a folder, or its parent folder
// does not exist. The exact output shows that the script had passed its check and that nothing was
// listed after the failure.
TEST(Zimb, OutputThatCannotBeCreatedIsReported) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    fs::create_directory(dir / "folder");
    for (const auto& [output, reason] :
         {std::pair{"folder", "Is a directory"}, std::pair{"nowhere/out.voc", "No such file or directory"}}) {
        ProcessResult run = zimb(dir, {output, "s.zb"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string("File syntax is OK\nCannot create output file ") + output + ": " +
                               reason + "\n");
    }
}
