// End-to-end: what a hostile or unlucky user meets, with real files and real
// processes: two renders into one file by any way of naming it, seeds that
// must differ, names and lines that hold control characters or are long,
// and input files that change or cannot be used.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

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
