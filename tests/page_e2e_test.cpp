// End-to-end: zimbplot writing a page and its sound, run in a temporary
// folder as a user runs it: what it prints, the files it leaves (both or
// neither), and the sound against zimb's. The page in a browser is
// page_browser_e2e_test.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

// Each test runs the built programs as child processes in a fresh temporary folder, then compares
// exit status, printed text and the folder's listing with what is expected. References come from
// the programs themselves where possible: zimbplot's run without a page gives the expected
// timeline, and zimb gives the expected sound and script errors. The listing is taken after the
// run, so a half-written or temporary file fails a test as surely as a missing one.
// ZIMB_HAVE_SNDFILE selects the tests: with it, those that write pages; without it, the single
// test that the page is refused.
const std::string kZimbplot = ZIMBPLOT_BINARY;
const std::string kZimb = ZIMB_BINARY;

// Sorted because directory_iterator promises no order, while callers compare with a fixed list.
// Names starting with a dot are included, so hidden temporary files show up; subfolders are named
// but not entered.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef ZIMB_HAVE_SNDFILE

// The sound of an Opus file as 16-bit samples, decoded by FFmpeg.
std::string decoded(const fs::path& dir, const std::string& name) {
    // Raw samples have no header, so comparing two results compares sound and not the Ogg framing
    // around it. The output stays in the folder as NAME.raw, and -y lets a later call for the same
    // name overwrite it instead of failing.
    const ProcessResult run =
        runProgram(findTool("ffmpeg"), {"-v", "error", "-i", name, "-f", "s16le", "-y", name + ".raw"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(dir / (name + ".raw"));
}

#endif

}  // namespace

#ifdef ZIMB_HAVE_SNDFILE

// The picture run comes first because both its printed timeline and its SVG serve as the reference
// for the pages.
TEST(Page, WrittenWithItsSoundAfterTheTimeline) {
    TempDir dir;
    fs::copy_file(fs::path(ZIMB_SOURCE_DIR) / "examples/demo.zb", dir / "demo.zb");
    const ProcessResult timeline = runProgram(kZimbplot, {"demo.zb", "demo.svg"}, dir.path);
    ASSERT_EQ(timeline.status, 0);
    // The second name shows that the extension counts in any case, while the sound keeps the
    // stem's case and gets a lower-case extension: Demo.HTML goes with Demo.opus.
    for (const char* name : {"demo.html", "Demo.HTML"}) {
        const std::string sound = fs::path(name).replace_extension(".opus").string();
        const ProcessResult run = runProgram(kZimbplot, {"demo.zb", name}, dir.path);
        EXPECT_EQ(run.status, 0);
        // Everything before the last "Picture written" is the timeline; a page run must print the
        // same and differ in its closing line alone.
        EXPECT_EQ(run.out, timeline.out.substr(0, timeline.out.rfind("Picture written")) +
                               "Page written to " + name + ", its sound to " + sound + "\n");
        EXPECT_EQ(run.err, "");
        const std::string page = readFile(dir / name);
        EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
        // The same drawing as the picture, inline.
        const std::string svg = readFile(dir / "demo.svg");
        // Cut from the root element on, since the XML declaration before it has no place inside an
        // HTML body.
        EXPECT_NE(page.find(svg.substr(svg.find("<svg "))), std::string::npos);
        // Its sound beside it, and nothing from elsewhere.
        EXPECT_NE(page.find("<audio id=\"sound\" controls preload=\"auto\" src=\"./" + sound + "\">"),
                  std::string::npos);
        for (const char* outside : {"http:", "https:", "//", "<link", "@import", "url("}) {
            std::string without = page;
            // The SVG's namespace is a name, not something loaded.
            for (std::size_t at; (at = without.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
                // 26 is the length of the namespace string searched for. Left in, it would trip
                // the "http:" check below, which looks through the whole page.
                without.erase(at, 26);
            }
            EXPECT_EQ(without.find(std::string("src=\"") + outside), std::string::npos) << outside;
            // Two bare slashes may stand in the page for other reasons, such as a script comment,
            // so they count only at the start of a src; the other patterns may not occur anywhere.
            EXPECT_EQ(without.find(outside == std::string("//") ? "src=\"//" : outside), std::string::npos)
                << outside;
        }
        // A typical page is small.
        EXPECT_LT(fs::file_size(dir / name), 300u * 1000u);
        const std::string opus = readFile(dir / sound);
        EXPECT_EQ(opus.rfind("OggS", 0), 0u);
        EXPECT_NE(opus.find("OpusHead"), std::string::npos);
    }
    // Sorting is by character code, which puts the upper-case names first.
    EXPECT_EQ(filesIn(dir.path), (std::vector<std::string>{"Demo.HTML", "Demo.opus", "demo.html", "demo.opus",
                                                           "demo.svg", "demo.zb"}));
}

TEST(Page, SoundIsZimbsForTheSameSeed) {
    if (findTool("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    // Noise makes the sound depend on the seed, which the round with seed 43 needs in order to
    // differ.
    writeFile(dir / "s.zb",
              "source = noise\nzimb from 4 hz sep 30 to 8 hz sep 10 for 2 seconds\nzimb at 8 hz for 1\n");
    ASSERT_EQ(runProgram(kZimb, {"--seed", "42", "zimb.opus", "s.zb"}, dir.path).status, 0);
    for (const auto& [seed, same] : {std::pair<const char*, bool>{"42", true}, {"43", false}}) {
        const ProcessResult run = runProgram(kZimbplot, {"--seed", seed, "s.zb", "page.html"}, dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string page = decoded(dir.path, "page.opus");
        const std::string zimb = decoded(dir.path, "zimb.opus");
        // The floor is 3 * 24000 * 4 * 9 / 10 = 259200 bytes. Without it, two empty or cut-off
        // decodings would pass as equal.
        EXPECT_GT(page.size(), 3u * 24000u * 4u * 9u / 10u);
        EXPECT_EQ(page == zimb, same) << seed;
    }
}

TEST(Page, ReplacesWhatWasThereAndKeepsItsMode) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
    // Longer than any page expected here, so a file overwritten in place without being cut would
    // still measure 500000 bytes and fail the size check.
    writeFile(dir / "old.html", std::string(500000, 'x'));
    writeFile(dir / "old.opus", std::string(500000, 'x'));
    // Mode 0640 differs from the usual 0644 of a new file, so a replacement that forgets to carry
    // the mode over is noticed.
    ASSERT_EQ(chmod((dir / "old.html").c_str(), 0640), 0);
    fs::create_symlink("old.html", dir / "link.html");
    const ProcessResult run = runProgram(kZimbplot, {"s.zb", "link.html"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    // The link's file is replaced through it: the link stays a link.
    EXPECT_TRUE(fs::is_symlink(dir / "link.html"));
    EXPECT_EQ(readFile(dir / "old.html").rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_LT(fs::file_size(dir / "old.html"), 500000u);
    EXPECT_EQ(fs::status(dir / "old.html").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The sound takes its name from the name given, link.html, and not from the link's target;
    // old.opus is merely a bystander that must still be listed.
    EXPECT_EQ(readFile(dir / "link.opus").rfind("OggS", 0), 0u);
    EXPECT_EQ(filesIn(dir.path),
              (std::vector<std::string>{"link.html", "link.opus", "old.html", "old.opus", "s.zb"}));
}

TEST(Page, BadNamesAndFoldersLeaveNothingBehind) {
    struct Case {
        std::vector<std::string> args;
        std::string setup;  // "dir NAME", "file NAME", "input NAME": what is there first
        std::string message;
        bool beforeCheck;  // refused before the script is read
    };
    const Case cases[] = {
        {{"s.zb", ".html"},
         "",
         "Cannot write page .html: name the page NAME.html, its sound is then NAME.opus\n",
         true},
        {{"s.zb", "sub/.HTML"},
         "dir sub",
         "Cannot write page sub/.HTML: name the page NAME.html, its sound is then NAME.opus\n",
         true},
        {{"s.zb", "missing/p.html"},
         "",
         "Cannot write page missing/p.html: No such file or directory\n",
         false},
        {{"s.zb", "plain/p.html"}, "file plain", "Cannot write page plain/p.html: Not a directory\n", false},
        {{"s.zb", "p.html"}, "dir p.html", "Cannot write page p.html: Is a directory\n", false},
        {{"s.zb", "p.html"}, "dir p.opus", "Cannot write sound p.opus: Is a directory\n", false},
        {{"s.zb", "null.html"},
         "fifo null.opus",
         "Cannot write sound null.opus: a named pipe, not a regular file\n",
         false},
        {{"s.zb", "locked/p.html"},
         "locked locked",
         "Cannot write page locked/p.html: Permission denied\n",
         false},
        {{"s.html", "s.html"},
         "script s.html",
         "Cannot write picture s.html: it is an input of the script\n",
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
        // With an empty setup, find returns npos: kind becomes empty, and npos + 1 wraps to 0, so
        // name is empty too and no branch below applies. The kinds acted on are dir, file, fifo,
        // script and locked.
        const std::string kind = c.setup.substr(0, c.setup.find(' '));
        const std::string name = c.setup.substr(c.setup.find(' ') + 1);
        if (kind == "dir") fs::create_directory(dir / name);
        if (kind == "file") writeFile(dir / name, "plain");
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
        }
        if (kind == "script") fs::copy_file(dir / "s.zb", dir / name);
        if (kind == "locked") {
            // The superuser writes into any folder.
            if (geteuid() == 0) continue;
            fs::create_directory(dir / name);
            // Readable and searchable but not writable: the folder can be listed and entered, yet
            // nothing can be created in it.
            fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_exec);
        }
        // Taken after the setup and before both runs, so the plain timeline run must leave nothing
        // behind either.
        const std::vector<std::string> before = filesIn(dir.path);
        const std::string timeline = runProgram(kZimbplot, {"s.zb"}, dir.path).out;
        const ProcessResult run = runProgram(kZimbplot, c.args, dir.path);
        EXPECT_EQ(run.status, 1) << c.message;
        // A refusal comes at one of three points, each with its own output: before the script is
        // read, the message alone; after the syntax check, one line and the message; after the
        // timeline, the whole timeline first and the message last.
        if (c.beforeCheck) {
            EXPECT_EQ(run.out, c.message);
        } else if (c.message.find("input of the script") != std::string::npos) {
            EXPECT_EQ(run.out, "File syntax is OK\n" + c.message);
        } else {
            EXPECT_EQ(run.out.substr(0, timeline.size()), timeline);
            // Guards the subtraction below, which would wrap around if the output were shorter
            // than the message.
            ASSERT_GE(run.out.size(), c.message.size());
            EXPECT_EQ(run.out.substr(run.out.size() - c.message.size()), c.message) << run.out;
        }
        EXPECT_EQ(filesIn(dir.path), before) << c.message;
        // filesIn does not look into folders, so a file left inside sub or locked would escape the
        // comparison above.
        for (const std::string& sub : filesIn(dir.path)) {
            if (fs::is_directory(dir / sub)) {
                EXPECT_TRUE(fs::is_empty(dir / sub)) << sub;
            }
        }
        if (kind == "locked") fs::permissions(dir / name, fs::perms::owner_all);
    }
}

TEST(Page, NoSoundOverAnInputOfTheScript) {
    TempDir dir;
    writeFile(dir / "tone.zb", "source = tone of 300\nzimb at 5 hz for 1 second\n");
    ASSERT_EQ(runProgram(kZimb, {"in.opus", "tone.zb"}, dir.path).status, 0);
    writeFile(dir / "s.zb", "source = file in.opus\nzimb at 5 hz for 1 second\n");
    fs::create_symlink("in.opus", dir / "link.opus");
    // A hard link resolves to a path of its own, so comparing resolved paths would not find it;
    // the file's identity has to be compared.
    fs::create_hard_link(dir / "in.opus", dir / "hard.opus");
    const std::string original = readFile(dir / "in.opus");
    // Every name the input goes by.
    for (const char* page : {"in.html", "link.html", "hard.html", "./in.html"}) {
        const ProcessResult run = runProgram(kZimbplot, {"s.zb", page}, dir.path);
        EXPECT_EQ(run.status, 1) << page;
        // Drops the 5 characters of ".html": "./in.html" gives "./in.opus", and the message must
        // repeat that spelling.
        const std::string sound = std::string(page).substr(0, std::string(page).size() - 5) + ".opus";
        EXPECT_EQ(run.out, "Opening in.opus for input...OK\nFile syntax is OK\nCannot write sound " + sound +
                               ": it is an input of the script\n");
        EXPECT_EQ(readFile(dir / "in.opus"), original);
        EXPECT_EQ(filesIn(dir.path),
                  (std::vector<std::string>{"hard.opus", "in.opus", "link.opus", "s.zb", "tone.zb"}));
    }
}

// zimb is run on the same script as the reference, so both programs must report a script error in
// identical words. The listing comes after both runs and holds for out.voc as well as for the page
// and its sound.
TEST(Page, ScriptErrorsWriteNoPage) {
    const char* const scripts[] = {
        "",
        "blocksize = x\n",
        "source = file missing.voc\nzimb at 5 hz for 1\n",
        "zimb at 5 hz for 1 second\nzimb up 4\n",
    };
    for (const char* script : scripts) {
        TempDir dir;
        writeFile(dir / "s.zb", script);
        const ProcessResult page = runProgram(kZimbplot, {"s.zb", "page.html"}, dir.path);
        const ProcessResult zimb = runProgram(kZimb, {"out.voc", "s.zb"}, dir.path);
        EXPECT_EQ(page.status, 1) << script;
        EXPECT_EQ(page.out, zimb.out) << script;
        EXPECT_EQ(filesIn(dir.path), std::vector<std::string>{"s.zb"}) << script;
    }
}

TEST(Page, StopSignalsLeaveNeitherFile) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        // Two hours of session keep the program writing long enough to be caught in the act.
        writeFile(dir / "s.zb", "zimb from 4 hz to 8 hz for 2 hours\n");
        // Forked here rather than through runProgram, which hands back a finished result, because
        // the signal needs the pid of a running child.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            // The script and page names are relative, so the child must stand in the folder.
            // Failures leave through _exit, which skips the exit handlers and buffers copied from
            // the test process; 126 or 127 then fails the status check below.
            if (chdir(dir.path.c_str()) != 0) _exit(126);
            execl(kZimbplot.c_str(), kZimbplot.c_str(), "s.zb", "page.html", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Stopped while the sound is being written.
        const auto begun = std::chrono::steady_clock::now();
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60)) {
            for (const std::string& name : filesIn(dir.path)) {
                // The sound grows under a hidden temporary name starting with ".page.opus."; a
                // size above zero shows that writing has begun, not just that the file was
                // created.
                writing = writing || (name.rfind(".page.opus.", 0) == 0 && fs::file_size(dir / name) > 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing);
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must catch the signal and exit by itself; one killed by the signal would have
        // had no chance to remove its files.
        ASSERT_TRUE(WIFEXITED(status)) << signal;
        // The shell's convention: SIGINT, number 2, gives 130 and SIGTERM, number 15, gives 143.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        const std::string out = readFile(dir / "out.txt");
        const std::string stopped = "Stopped: no page written\n";
        ASSERT_GE(out.size(), stopped.size());
        EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped) << out;
        EXPECT_EQ(filesIn(dir.path), (std::vector<std::string>{"out.txt", "s.zb"})) << signal;
    }
}

#else

TEST(Page, RefusedWithoutLibsndfile) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1 second\n");
    const ProcessResult run = runProgram(kZimbplot, {"s.zb", "page.html"}, dir.path);
    EXPECT_EQ(run.status, 1);
    // The whole output is compared, so neither a syntax line nor a timeline may come before the
    // refusal.
    EXPECT_EQ(
        run.out,
        "Cannot write page page.html: this zimbplot was built without libsndfile, which writes the page's "
        "sound (Opus); name an .svg or .png picture\n");
    EXPECT_EQ(filesIn(dir.path), std::vector<std::string>{"s.zb"});
    const ProcessResult help = runProgram(kZimbplot, {"--help"}, dir.path);
    EXPECT_NE(help.out.find("Pages: this zimbplot was built without libsndfile"), std::string::npos)
        << help.out;
}

#endif
