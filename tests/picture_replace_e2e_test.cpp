// End-to-end: what zimbplot leaves where its picture's name points, when the
// picture is written and when it cannot be. It replaces a file only when the
// new picture is whole, writes into a device or a FIFO as it stands, and
// removes nothing but the new file it made itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimbplot = ZIMBPLOT_BINARY;
const std::string kScript = "zimb at 5 hz for 1 second\nzimb to 8 hz sep 20 for 2 seconds\n";

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// zimbplot through the shell: `setup` (limits) before it, `runner` (another
// user) in front of it.
ProcessResult plotVia(const TempDir& dir, const std::string& setup, const std::string& runner,
                      const std::string& picture) {
    return runProgram("/bin/sh", {"-c", setup + " exec " + runner + " " + kZimbplot + " s.zb " + picture}, dir.path);
}

}  // namespace

// A picture that cannot be written whole leaves the old file as it was and
// nothing beside it, whatever the old file is.
TEST(PictureReplace, AFailedPictureLeavesTheOldFile) {
    struct Case {
        const char* what;
        const char* prefix;  // what makes the write fail
        const char* reason;
    };
    const bool root = ::geteuid() == 0;
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    const std::vector<Case> cases = {
        // A file size limit: the disk is full after the first kilobyte.
        {"full disk", "ulimit -f 1; trap '' XFSZ;", "File too large"},
        // Another user in a folder they cannot write, the old file theirs to write.
        {"folder that cannot be written", "FOLDER", "Permission denied"},
        // Another user's file that they may not write.
        {"another user's file", "OTHERS", "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "s.zb", kScript);
        const std::string old = "<svg>another program's picture</svg>\n";
        writeFile(dir / "p.svg", old);
        std::string prefix = c.prefix;
        std::string runner;
        if (prefix == "FOLDER" || prefix == "OTHERS") {
            if (!root || findTool("setpriv").empty()) {
                std::cout << "skipped: needs root and setpriv to run as another user\n";
                continue;
            }
            fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec |
                                          (prefix == "OTHERS" ? fs::perms::others_write : fs::perms::none));
            fs::permissions(dir / "p.svg", prefix == "FOLDER" ? fs::perms::all : fs::perms::owner_read |
                                                                                     fs::perms::owner_write |
                                                                                     fs::perms::others_read);
            prefix.clear();
            runner = nobody;
        }
        ProcessResult run = plotVia(dir, prefix, runner, "p.svg");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(endsWith(run.out, std::string("bytes\nCannot write picture p.svg: ") + c.reason + "\n")) << run.out;
        EXPECT_EQ(readFile(dir / "p.svg"), old);
        EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"p.svg", "s.zb"}));
        fs::permissions(dir.path, fs::perms::owner_all);
    }
}

// A written picture replaces the old file: its permission bits stay, and
// the same name read at once holds the whole new picture.
TEST(PictureReplace, AWrittenPictureReplacesTheOldFile) {
    TempDir dir;
    writeFile(dir / "s.zb", kScript);
    writeFile(dir / "p.svg", "old");
    fs::permissions(dir / "p.svg", fs::perms::owner_read | fs::perms::owner_write);
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "p.svg"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(endsWith(run.out, "Picture written to p.svg\n")) << run.out;
    const std::string svg = readFile(dir / "p.svg");
    EXPECT_EQ(svg.rfind("<svg", 0) == 0 || svg.rfind("<?xml", 0) == 0, true) << svg.substr(0, 40);
    EXPECT_TRUE(endsWith(svg, "</svg>\n")) << svg.substr(svg.size() > 40 ? svg.size() - 40 : 0);
    EXPECT_EQ(fs::status(dir / "p.svg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"p.svg", "s.zb"}));
}

// A symbolic link named as the picture leads to the file it names: that
// file is replaced whole (or made, when it does not exist yet), and the
// link stays, through every kind of link.
TEST(PictureReplace, ALinkLeadsToTheFileItNames) {
    struct Case {
        const char* link;    // what p.svg points at ("ABSOLUTE": other.svg by its whole path)
        const char* target;  // the file that gets the picture
    };
    const Case cases[] = {
        {"other.svg", "other.svg"},          {"./sub/../other.svg", "other.svg"},
        {"ABSOLUTE", "other.svg"},           {"sub/inner.svg", "sub/inner.svg"},
        {"missing.svg", "missing.svg"},      {"link2.svg", "other.svg"},  // a link to a link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir dir;
        writeFile(dir / "s.zb", kScript);
        writeFile(dir / "other.svg", "old picture\n");
        fs::create_directory(dir / "sub");
        writeFile(dir / "sub/inner.svg", "old picture\n");
        fs::create_symlink("other.svg", dir / "link2.svg");
        const std::string target = std::string(c.link) == "ABSOLUTE" ? (dir / "other.svg").string() : c.link;
        fs::create_symlink(target, dir / "p.svg");
        ProcessResult run = runProgram(kZimbplot, {"s.zb", "p.svg"}, dir.path);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(endsWith(run.out, "Picture written to p.svg\n")) << run.out;
        EXPECT_TRUE(fs::is_symlink(dir / "p.svg"));
        EXPECT_EQ(fs::read_symlink(dir / "p.svg").string(), target);
        EXPECT_TRUE(endsWith(readFile(dir / c.target), "</svg>\n"));
        EXPECT_TRUE(fs::is_symlink(dir / "link2.svg"));
        EXPECT_EQ(namesIn(dir.path).size(), std::string(c.target) == "missing.svg" ? 6u : 5u);
    }
}

// A link of /dev/stdout's kind (to the process's own standard output), with
// standard output a file: the link stays a link, and the file gets the
// picture.
TEST(PictureReplace, ALinkToStandardOutputStaysALink) {
    TempDir dir;
    writeFile(dir / "s.zb", kScript);
    fs::create_symlink("/proc/self/fd/1", dir / "out.svg");
    const ProcessResult run = runProgram("/bin/sh", {"-c", kZimbplot + " s.zb out.svg > captured.svg"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "out.svg"));
    EXPECT_EQ(fs::read_symlink(dir / "out.svg").string(), "/proc/self/fd/1");
    EXPECT_TRUE(endsWith(readFile(dir / "captured.svg"), "</svg>\n"));
    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"captured.svg", "out.svg", "s.zb"}));
}

// A device or a FIFO named as the picture (directly or by a link) is written
// as it stands and is still there after a failure.
TEST(PictureReplace, ADeviceOrAFifoIsWrittenAndNeverRemoved) {
    // A private node of /dev/full's kind: every write fails.
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "through a link" : "the node");
        TempDir dir;
        writeFile(dir / "s.zb", kScript);
        if (::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
            std::cout << "skipped the device node: mknod needs root\n";
            break;
        }
        const std::string name = throughLink ? "p.svg" : "full";
        if (throughLink) fs::create_symlink("full", dir / "p.svg");
        ProcessResult run = runProgram(kZimbplot, {"s.zb", name}, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(endsWith(run.out, "Cannot write picture " + name + ": No space left on device\n")) << run.out;
        EXPECT_TRUE(fs::is_character_file(dir / "full"));
        if (throughLink) {
            EXPECT_TRUE(fs::is_symlink(dir / "p.svg"));
        }
    }
    // A FIFO with a reader: the picture goes through it, the FIFO stays.
    TempDir dir;
    writeFile(dir / "s.zb", kScript);
    ASSERT_EQ(::mkfifo((dir / "pipe.svg").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = readFile(dir / "pipe.svg"); });
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "pipe.svg"}, dir.path);
    reader.join();
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(endsWith(received, "</svg>\n"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.svg"));
    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"pipe.svg", "s.zb"}));
}

// A folder named as the picture is refused and stays as it is.
TEST(PictureReplace, AFolderIsRefused) {
    TempDir dir;
    writeFile(dir / "s.zb", kScript);
    fs::create_directory(dir / "p.svg");
    ProcessResult run = runProgram(kZimbplot, {"s.zb", "p.svg"}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(endsWith(run.out, "Cannot write picture p.svg: Is a directory\n")) << run.out;
    EXPECT_TRUE(fs::is_directory(dir / "p.svg"));
    EXPECT_TRUE(fs::is_empty(dir / "p.svg"));
}
