// Faults a user meets, end to end with real files: a full or unwritable
// output, scripts that are no scripts, input files that change between the
// passes, signals and keys at any moment of a render on a terminal, and
// settings at the edge of every range. Whatever happens, the program ends
// with a message and a defined status, the output file is either absent or
// a well-formed voice file (or, after an error in the rendering pass, its
// blocks so far without the terminator), and the terminal is given back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/exit.h"
#include "process.h"
#include "pty_harness.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;

ProcessResult zimb(const TempDir& dir, const std::string& output, const std::string& script) {
    return runProgram(kZimb, {output, script}, dir.path);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::uint64_t lengthFieldsTotal(const VocFile& file) {
    std::uint64_t total = 0;
    for (const VocBlock& block : file.blocks) total += block.length;
    return total;
}

// --- The output file -------------------------------------------------------

TEST(FaultsOutput, AFullDeviceIsAWriteErrorNotSuccess) {
    // With samples the write fails while rendering; with none, at the close.
    for (const char* script : {"zimb at 5 hz for 3 seconds\n", "source = mono\n"}) {
        SCOPED_TRACE(script);
        TempDir dir;
        writeFile(dir / "s.zb", script);
        ProcessResult run = zimb(dir, "/dev/full", "s.zb");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.out, "\nCannot write output file /dev/full: No space left on device\n")) << run.out;
        EXPECT_FALSE(contains(run.out, "Closing output file"));
    }
}

TEST(FaultsOutput, APathThatCannotBeCreatedIsReportedAfterTheCheck) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe.voc").c_str(), 0600), 0);
    const struct {
        const char* output;
        const char* reason;
    } cases[] = {
        {"folder", "Is a directory"},
        {"nowhere/out.voc", "No such file or directory"},
        {"pipe.voc", "a named pipe, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ProcessResult run = zimb(dir, c.output, "s.zb");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string("File syntax is OK\nCannot create output file ") + c.output + ": " +
                               c.reason + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.voc"));
}

TEST(FaultsOutput, AFolderWithoutWritePermission) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root, which may write into any folder whatever its permission bits; "
                        "ReadOnlyToEveryone covers an unwritable path for root";
    }
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    ProcessResult run = zimb(dir, "locked/out.voc", "s.zb");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "File syntax is OK\nCannot create output file locked/out.voc: Permission denied\n");
    EXPECT_FALSE(fs::exists(dir / "locked/out.voc"));
}

TEST(FaultsOutput, ReadOnlyToEveryone) {
    // A read-only kernel setting refuses writing even to root. Probe it
    // first without creating or truncating anything.
    const char* path = "/proc/sys/kernel/ostype";
    const int probe = ::open(path, O_WRONLY);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << path << " can be opened for writing here";
    }
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    ProcessResult run = zimb(dir, path, "s.zb");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              std::string("File syntax is OK\nCannot create output file ") + path + ": Permission denied\n");
}

// --- The script ------------------------------------------------------------

// 10 MB of remark lines, then one segment.
std::string longScript() {
    std::string script;
    const std::string remark = "; " + std::string(97, 'r') + "\n";
    while (script.size() < 10'000'000) script += remark;
    return script + "zimb at 5 hz for 0.1\n";
}

std::string garbage() {
    std::mt19937 random(7);
    std::string bytes(65536, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(FaultsScript, WhatIsNoScriptEndsWithAReportAndNoOutput) {
    struct Case {
        const char* name;
        std::string script;  // written to s.zb unless empty and `path` is given
        std::string path;    // the script argument
        std::string out;     // the start of standard output
    };
    const Case cases[] = {
        {"a folder", "", "folder", "Cannot read script file folder: Is a directory\n"},
        // Reading fails although opening works: the program's own memory
        // at offset 0, which is never mapped.
        {"a read error", "", "/proc/self/mem", "\nCannot read the script file: "},
        {"empty", "", "s.zb", "\nUnknown keyword: \n\nError on line 1:\n^\n"},
        {"binary garbage", garbage(), "s.zb", ""},
        {"10 MB on one line", std::string(10'000'000, 'x'), "s.zb", "\nUnknown keyword: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "folder");
        if (c.path == "s.zb") writeFile(dir / "s.zb", c.script);
        ProcessResult run = zimb(dir, "out.voc", c.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        if (c.path == "s.zb") {
            EXPECT_TRUE(contains(run.out, "\nError on line ")) << run.out.substr(0, 300);
            // The caret line ends the report; a hint may follow it.
            std::string report = run.out;
            const std::size_t hint = report.rfind("\nHint: ");
            if (hint != std::string::npos) report.resize(hint + 1);
            EXPECT_EQ(report.substr(report.size() - 2), "^\n");
        }
        EXPECT_FALSE(fs::exists(dir / "out.voc"));
    }
}

TEST(FaultsScript, UnreadableForAUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, who reads any file whatever its permission bits";
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    fs::permissions(dir / "s.zb", fs::perms::none);
    ProcessResult run = zimb(dir, "out.voc", "s.zb");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Cannot read script file s.zb: Permission denied\n");
    EXPECT_FALSE(fs::exists(dir / "out.voc"));
}

TEST(FaultsScript, TenMegabytesOfRemarksRender) {
    TempDir dir;
    writeFile(dir / "s.zb", longScript());
    ProcessResult run = zimb(dir, "out.voc", "s.zb");
    EXPECT_EQ(run.status, 0) << run.out.substr(0, 300);
    VocFile file = parseVocFile(readFile(dir / "out.voc"));
    ASSERT_TRUE(file.wellFormed) << file.problem;
    EXPECT_EQ(lengthFieldsTotal(file), 2u * 2205);
}

// --- An input voice file that changes between the passes --------------------

enum class Change { DELETED, EMPTIED, CUT_TO_HEADER, FOLDER, CUT_INSIDE_A_BLOCK };

void applyChange(Change change, const fs::path& input) {
    switch (change) {
        case Change::DELETED:
            fs::remove(input);
            break;
        case Change::EMPTIED:
            fs::resize_file(input, 0);
            break;
        case Change::CUT_TO_HEADER:
            fs::resize_file(input, 30);
            break;
        case Change::FOLDER:
            fs::remove(input);
            fs::create_directory(input);
            break;
        case Change::CUT_INSIDE_A_BLOCK:
            fs::resize_file(input, 20000);
            break;
    }
}

struct PassesResult {
    int status = 0;  // the rendering pass's result, or the status of the ProgramExit
    std::string out;
};

// Runs the checking pass on s.zb in `dir`, changes in.voc, then runs the
// rendering pass, in this process, as runZimb does.
PassesResult runBothPasses(const TempDir& dir, Change change) {
    std::ostringstream out;
    std::ostringstream err;
    Program program{Console{out, err}, Keyboard{}, {}, {}, 0};
    seedRandom(program.gen.random, 1);
    PassesResult result;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    try {
        runScript(program, "s.zb", "out.voc", true);
        applyChange(change, dir / "in.voc");
        result.status = runScript(program, "s.zb", "out.voc", false);
    } catch (const ProgramExit& exit) {
        result.status = exit.status;
    }
    fs::current_path(before);
    result.out = out.str();
    return result;
}

// An input file written by the program itself: 1 second of tone, blocks of
// 0.1 second.
void makeInput(const TempDir& dir) {
    writeFile(dir / "make.zb", "blocksize = 4410\nsource = tone of 300 hz\nzimb at 5 hz for 1\n");
    ASSERT_EQ(zimb(dir, "in.voc", "make.zb").status, 0);
}

TEST(FaultsInput, ChangedBetweenTheCheckingAndTheRenderingPass) {
    struct Case {
        const char* name;
        Change change;
        std::string error;  // the start of the rendering pass's error, or empty: it renders
    };
    const std::string report = "\n\nError on line 2:\nsource = file in.voc\n" + std::string(20, ' ') + "^\n";
    const Case cases[] = {
        {"deleted", Change::DELETED, "Opening in.voc for input...File not found" + report},
        {"emptied", Change::EMPTIED,
         "Opening in.voc for input...No sample frames in in.voc\n" + report.substr(1)},
        {"cut to its header", Change::CUT_TO_HEADER,
         "Opening in.voc for input...No sample frames in in.voc\n"},
        {"replaced by a folder", Change::FOLDER,
         "Opening in.voc for input...Cannot read it: Is a directory\n"},
        {"cut inside a block", Change::CUT_INSIDE_A_BLOCK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        makeInput(dir);
        // A segment of noise before the input is opened, one after.
        writeFile(dir / "s.zb", "zimb at 5 hz for 0.5\nsource = file in.voc\nzimb at 5 hz for 0.5\n");
        const PassesResult run = runBothPasses(dir, c.change);
        const std::string bytes = readFile(dir / "out.voc");
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0);
            VocFile file = parseVocFile(bytes);
            ASSERT_TRUE(file.wellFormed) << file.problem;
            EXPECT_EQ(lengthFieldsTotal(file), 2u * 22050);
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.out, c.error)) << run.out;
        EXPECT_FALSE(contains(run.out, "Closing output file"));
        // The output holds the header and every block rendered before the
        // statement that failed, complete, and no terminator: one byte 00
        // more would make it a well-formed file.
        EXPECT_FALSE(parseVocFile(bytes).wellFormed);
        VocFile completed = parseVocFile(bytes + '\0');
        ASSERT_TRUE(completed.wellFormed) << completed.problem;
        EXPECT_EQ(lengthFieldsTotal(completed), 2u * 11025);
    }
}

// --- Signals and keys on a terminal ------------------------------------------

bool terminalGivenBack(const PtyRun& run) { return run.finalFlags.echo && run.finalFlags.canonical; }

// SIGINT, SIGTERM and SIGHUP at random moments from the start of the program
// to past the end of its render. Stopped, the file is well formed and the
// status is 128 + the signal; if the render was over, the file is complete
// and the status 0 (or 128 + the signal, when it came before the close).
// Killed before the rendering pass began, there is no file at all. Most
// rounds render ten minutes of sound, which takes some 150 ms: the signal
// comes within 20 ms of the output's opening, mostly while it renders. Every
// third round renders a tenth of a second, which may be over before the
// signal.
TEST(FaultsSignals, AtAnyMomentTheFileIsWellFormedAndTheTerminalRestored) {
    std::random_device seedSource;
    const unsigned seed = seedSource();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int stopped = 0;
    for (int round = 0; round < 18; ++round) {
        const int signalNumber = round % 3 == 0 ? SIGINT : round % 3 == 1 ? SIGTERM : SIGHUP;
        const bool shortRender = round % 3 == 2;
        const std::uint64_t frames = shortRender ? 2205 : 600 * 22050;
        TempDir dir;
        writeFile(dir / "s.zb", std::string("zimb from 5 hz sep 10 to 9 hz sep 20 for ") +
                                    (shortRender ? "0.1" : "600") + " seconds\n");
        const bool early = round % 6 == 5;  // now and then while the script is checked
        const int delayMs = static_cast<int>(random() % (shortRender ? 30 : 20));
        SCOPED_TRACE("signal " + std::to_string(signalNumber) + (early ? " at the start" : " after Opened") +
                     " +" + std::to_string(delayMs) + " ms");
        const PtyRun run = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(),
                                    {{.waitFor = early ? "" : "Opened out.voc", .delayMs = early ? 0 : delayMs,
                                      .signal = signalNumber}},
                                    60000);
        ASSERT_EQ(run.error, "");
        ASSERT_FALSE(run.timedOut);
        EXPECT_TRUE(terminalGivenBack(run));
        if (!run.exited) {
            // Killed by the default action: before the output was created,
            // or after it was closed.
            EXPECT_EQ(run.termSignal, signalNumber);
            if (!fs::exists(dir / "out.voc")) {
                EXPECT_FALSE(contains(run.output, "Opened out.voc"));
                continue;
            }
            EXPECT_TRUE(contains(run.output, "Closing output file"));
        }
        VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        if (contains(run.output, "Early Exit")) {
            ++stopped;
            EXPECT_EQ(run.exitStatus, 128 + signalNumber);
            // Stopped at the end of the segment's last block, it is whole.
            EXPECT_LE(lengthFieldsTotal(file), 2 * frames);
        } else {
            if (run.exited) {
                EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 128 + signalNumber) << run.exitStatus;
            }
            EXPECT_EQ(lengthFieldsTotal(file), 2 * frames);
            EXPECT_TRUE(contains(run.output, "Closing output file"));
        }
    }
    EXPECT_GT(stopped, 0);
}

// Blocks of 16777214 bytes, about 190 seconds of sound each: Esc pressed
// after the first progress line comes well inside the first block.
TEST(FaultsKeys, EscMidSegmentEndsWithTheBlockItCameIn) {
    TempDir dir;
    writeFile(dir / "s.zb", "blocksize = 16777214\nsource = tone of 200 hz\nzimb at 5 hz for 1000 seconds\n");
    const PtyRun run = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(),
                                {{.waitFor = "Opened out.voc"}, {.waitFor = " Hz\r\n", .input = "\x1b"}}, 60000);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.stepsDone, 2);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(contains(run.output, "Early Exit                  \r\n")) << run.output.substr(0, 500);
    EXPECT_TRUE(contains(run.output, "Closing output file"));
    EXPECT_TRUE(terminalGivenBack(run));
    // While rendering, the terminal did not echo.
    ASSERT_EQ(run.stepFlags.size(), 2u);
    EXPECT_FALSE(run.stepFlags[1].echo);
    VocFile file = parseVocFile(readFile(dir / "out.voc"));
    ASSERT_TRUE(file.wellFormed) << file.problem;
    ASSERT_EQ(file.blocks.size(), 1u);
    EXPECT_EQ(file.blocks[0].length, 16777214u);
}

TEST(FaultsKeys, AnArrowKeyChangesNothing) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of 200 hz\nzimb from 5 hz sep 10 to 8 hz sep 30 for 120 seconds\n");
    ASSERT_EQ(zimb(dir, "quiet.voc", "s.zb").status, 0);
    const PtyRun run = runOnPty(kZimb, {"out.voc", "s.zb"}, dir.path.string(),
                                {{.waitFor = "Opened out.voc"}, {.waitFor = " Hz\r\n", .input = "\x1b[A\x1bOB"}},
                                60000);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(contains(run.output, "Early Exit"));
    EXPECT_TRUE(terminalGivenBack(run));
    EXPECT_EQ(readFile(dir / "out.voc"), readFile(dir / "quiet.voc"));
}

// On a terminal the progress lines and the cursor moves of a long render
// come in the same order as where standard output and error are two
// descriptors of one file.
TEST(FaultsKeys, ATerminalShowsTheLinesAndCursorMovesInTheirOrder) {
    TempDir dir;
    writeFile(dir / "s.zb", "source = tone of 200 hz\nzimb from 5 hz sep 10 to 8 hz sep 30 for 20 seconds\n");
    const std::string command = "'" + kZimb + "' file.voc s.zb >both.txt 2>&1 </dev/null";
    ASSERT_EQ(runProgram("/bin/sh", {"-c", command}, dir.path).status, 0);
    const PtyRun run = runOnPty(kZimb, {"pty.voc", "s.zb"}, dir.path.string(), {}, 60000);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    // The terminal ends each line with a carriage return, and the output's
    // name differs.
    std::string expected;
    for (const char c : readFile(dir / "both.txt")) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    std::string seen;
    const std::string& output = run.output;
    for (std::size_t at = 0; at < output.size();) {
        if (output.compare(at, 7, "pty.voc") == 0) {
            seen += "file.voc";
            at += 7;
        } else {
            seen += output[at++];
        }
    }
    EXPECT_GT(expected.size(), 5000u);  // some 220 lines
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(readFile(dir / "pty.voc"), readFile(dir / "file.voc"));
}

// Standard output, standard error or both are a pipe whose reader has gone
// (a pager closed, `| head` done): the console is not the product, so the
// render goes on without its text to the end of the script, and the file is
// complete.
TEST(FaultsSignals, AConsoleThatNobodyReadsLetsTheRenderFinish) {
    for (const bool brokenOut : {true, false}) {
        for (const bool brokenErr : {true, false}) {
            if (!brokenOut && !brokenErr) continue;
            SCOPED_TRACE(testing::Message() << "stdout broken " << brokenOut << ", stderr broken " << brokenErr);
            TempDir dir;
            writeFile(dir / "s.zb", "zimb at 5 hz for 100 seconds\nzimb to 7 hz for 20 seconds 2 cycles\n");
            int gone[2];
            ASSERT_EQ(::pipe(gone), 0);
            ::close(gone[0]);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::signal(SIGPIPE, SIG_DFL);
                const int devNull = ::open("/dev/null", O_RDWR);
                ::dup2(devNull, 0);
                ::dup2(brokenOut ? gone[1] : devNull, 1);
                ::dup2(brokenErr ? gone[1] : devNull, 2);
                if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
                ::execl(kZimb.c_str(), kZimb.c_str(), "out.voc", "s.zb", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(gone[1]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
            VocFile file = parseVocFile(readFile(dir / "out.voc"));
            ASSERT_TRUE(file.wellFormed) << file.problem;
            EXPECT_EQ(lengthFieldsTotal(file), 2u * 120u * 22050u);
        }
    }
}

// --- Settings at the edge of every range ---------------------------------------

// Each script renders a short stretch with settings that a careless loop
// would never finish: huge rates, levels, separations and counts, and the
// smallest and largest block sizes. Each must end, well formed, with all of
// its frames. A line is read in pieces of at most 159 characters, so no
// number in a script reaches 1e159; statements go on over several lines.
TEST(FaultsSettings, NoSettingMakesARenderEndless) {
    const std::string huge(150, '9');
    struct Case {
        std::string script;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"source = noise at\n" + huge + "\nzimb at 5 hz for 0.05\n", 1102},
        {"source = noise at\n-" + huge + "\nzimb at 5 hz for 0.05\n", 1102},
        {"source = noise at 100000000\nzimb at 5 hz for 0.05\n", 1102},
        {"source = tone of\n" + huge + "\nhz zimb at 5 hz for 1\n", 22050},
        {"zimb from\n" + huge + "\nhz sep 30000 to\n-" + huge + "\nhz sep -30000 for 1\n", 22050},
        {"zimb from 1 hz sep 32767 to 3 hz sep -32768 for 1\n" + huge + "\ncycles\n", 22050},
        {"zimb from 1 hz to 3 hz for 1 0.0000000001 cycles\n", 22050},
        {"source = zimb of\n" + huge + "\nhz from\n-" + huge + "\nto\n" + huge + "\ntheta\n" + huge +
             "\nzimb at 5 hz for 1\n",
         22050},
        {"source = zimb of 1 hz from\n" + huge + "\nto\n" + huge + "\nzimb at 5 hz sep 99999 for 1\n", 22050},
        {"blocksize = 2\nzimb at 5 hz for 1\n", 22050},
        {"blocksize = 16777214\nzimb at 5 hz for 1\n", 22050},
        {"zimb at 5 hz for 0\nzimb at 5 hz for -10 min\nzimb at 5 hz for 0.00001\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 120));
        TempDir dir;
        writeFile(dir / "s.zb", c.script);
        ProcessResult run = runProgram(kZimb, {"out.voc", "s.zb"}, dir.path, 100);
        EXPECT_EQ(run.status, 0) << run.out.substr(0, 400);
        VocFile file = parseVocFile(readFile(dir / "out.voc"));
        ASSERT_TRUE(file.wellFormed) << file.problem;
        EXPECT_EQ(lengthFieldsTotal(file), 2 * c.frames);
    }
}

}  // namespace
