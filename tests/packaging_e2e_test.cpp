// End-to-end: what a packager and a newcomer meet. The one version and the
// features of the build in both programs and their manual pages, and output
// names of formats that zimb and zimbplot do not write, refused before
// anything is created.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "process.h"
#include "voc_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kZimb = ZIMB_BINARY;
const std::string kZimbplot = ZIMBPLOT_BINARY;
const fs::path kSource = ZIMB_SOURCE_DIR;

// The features each program was built with, from the build's own switches.
std::string featuresOf([[maybe_unused]] bool plot) {
    std::vector<std::string> names;
#ifdef ZIMB_HAVE_SNDFILE
    names.insert(names.end(), {"sndfile", "samplerate"});
#endif
#ifdef ZIMB_HAVE_PULSE
    if (!plot) names.emplace_back("pulse");
#endif
#ifdef ZIMB_HAVE_PNG
    if (plot) names.emplace_back("png");
#endif
    std::string features;
    for (const std::string& name : names) features += (features.empty() ? "" : " ") + name;
    return features.empty() ? "none" : features;
}

}  // namespace

TEST(Packaging, BothProgramsGiveTheOneVersionAndTheirFeatures) {
    TempDir dir;
    const std::string version = kZimbVersion;
    ASSERT_FALSE(version.empty());
    const ProcessResult zimb = runProgram(kZimb, {"--version"}, dir.path);
    EXPECT_EQ(zimb.status, 0);
    EXPECT_EQ(zimb.out, "zimb " + version + "\nFeatures: " + featuresOf(false) + "\n");
    EXPECT_EQ(zimb.err, "");
    const ProcessResult plot = runProgram(kZimbplot, {"--version"}, dir.path);
    EXPECT_EQ(plot.status, 0);
    EXPECT_EQ(plot.out, "zimbplot (zimb) " + version + "\nFeatures: " + featuresOf(true) + "\n");
    EXPECT_EQ(plot.err, "");
    // The banner of a wrong call names the same version.
    EXPECT_EQ(runProgram(kZimb, {}, dir.path).out.rfind("ZIMB - Version " + version + "\n", 0), 0u);
    // So do the manual pages' headers, the README and the newest version that
    // NEWS names (changes not yet released stand above it, unversioned).
    for (const char* page : {"docs/zimb.1", "docs/zimbplot.1"}) {
        const std::string text = readFile(kSource / page);
        EXPECT_NE(text.substr(0, text.find('\n')).find("\"zimb " + version + "\""), std::string::npos) << page;
    }
    EXPECT_NE(readFile(kSource / "README.md").find("prints `zimb " + version + "`"), std::string::npos);
    const std::string news = readFile(kSource / "NEWS");
    EXPECT_EQ(news.find("\nzimb "), news.find("\nzimb " + version + "\n"));
}

// A name whose extension is a sound format zimb does not write gets no
// voice file under that name: refused before the script is read. -t names
// the container outright and is taken; any other name is a voice file.
TEST(Packaging, SoundNamesOfOtherFormatsAreRefused) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 0.1\n");
    fs::create_directory(dir / "out");
    const std::string written =
        "it writes voice files (.voc or any other name), WAV (.wav), FLAC (.flac), Ogg Vorbis (.ogg, .oga), Opus "
        "(.opus) and MP3 (.mp3)\n";
    // One name of each family: MPEG-4 and raw AAC, Apple's and Sun's, Windows
    // Media, Matroska, lossless codecs, speech codecs, DSD, older MPEG layers,
    // film sound; in any case and in a folder.
    const char* names[] = {"x.m4a", "x.aac",  "x.aiff", "x.AIF", "x.wma",     "x.mka",  "x.ape", "x.alac",
                           "x.amr", "x.au",   "x.caf",  "x.dsf", "x.mp2",     "x.ac3",  "x.wv",  "x.tta",
                           "x.spx", "x.mpc",  "x.w64",  "x.mid", "out/x.M4A", "a.b.Wma"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string extension = fs::path(name).extension().string().substr(1);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{name, "s.zb"}, {"-q", name, "s.zb"}, {"--play", name, "s.zb"}}) {
            const ProcessResult run = runProgram(kZimb, args, dir.path);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "Cannot write output file " + std::string(name) + ": zimb does not write ." +
                                   extension + " files; " + written);
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(fs::exists(dir / name));
        }
    }
    // Named by -t, the container is what the user asked for.
    const ProcessResult forced = runProgram(kZimb, {"-q", "-t", "wav", "x.m4a", "s.zb"}, dir.path);
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_EQ(readFile(dir / "x.m4a").substr(0, 4), "RIFF");
    // Every other name keeps the voice file, as without options.
    for (const char* name : {"plain", "x.txt", "x.m4a.voc", ".m4a", "x.VOC", "m4a"}) {
        SCOPED_TRACE(name);
        const ProcessResult run = runProgram(kZimb, {name, "s.zb"}, dir.path);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(parseVocFile(readFile(dir / name)).wellFormed);
    }
}

// zimbplot writes SVG or PNG pictures (and pages): an image or document name
// of another format is refused before the script is checked.
TEST(Packaging, PictureNamesOfOtherFormatsAreRefused) {
    TempDir dir;
    writeFile(dir / "s.zb", "zimb at 5 hz for 1\n");
    // Photographs and web images, bitmaps, scanned and layered images,
    // compressed SVG, and documents; in any case.
    for (const char* name : {"x.jpg", "x.JPEG", "x.gif", "x.webp", "x.bmp", "x.tif", "x.tiff", "x.ico",
                             "x.avif", "x.heic", "x.ppm", "x.psd", "x.svgz", "x.pdf", "x.eps", "x.ps"}) {
        SCOPED_TRACE(name);
        std::string extension = fs::path(name).extension().string().substr(1);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const ProcessResult run = runProgram(kZimbplot, {"s.zb", name}, dir.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Cannot write picture " + std::string(name) + ": zimbplot does not write ." + extension +
                               " files; name it PICTURE.svg, PICTURE.png or PICTURE.html\n");
        EXPECT_FALSE(fs::exists(dir / name));
    }
    for (const char* name : {"x.svg", "x", "x.txt", "x.jpg.svg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runProgram(kZimbplot, {"s.zb", name}, dir.path).status, 0);
        EXPECT_EQ(readFile(dir / name).rfind("<?xml", 0), 0u);
    }
}

// The Quick start's one apt line installs what CI installs (.ci/packages).
TEST(Packaging, TheReadmesAptLineIsCisPackageList) {
    std::vector<std::string> listed;
    {
        std::istringstream in(readFile(kSource / ".ci/packages"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '#') listed.push_back(line);
        }
    }
    const std::string readme = readFile(kSource / "README.md");
    const std::string start = "\n    sudo apt-get install ";
    const std::size_t at = readme.find(start, readme.find("\n## Quick start\n"));
    ASSERT_NE(at, std::string::npos);
    std::istringstream words(readme.substr(at + start.size(), readme.find('\n', at + 1) - at - start.size()));
    std::vector<std::string> installed;
    for (std::string word; words >> word;) installed.push_back(word);
    std::sort(listed.begin(), listed.end());
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, listed);
}

// cmake --install under a prefix, staged under DESTDIR, puts every file
// where its folder is, and the installed zimb renders an installed example;
// make uninstall's script with the same prefix and DESTDIR takes all of it
// away, and zimb's own folders with it.
TEST(Packaging, InstallAndUninstallUnderAPrefixAndDestdir) {
    const std::string cmake = findTool("cmake");
    if (cmake.empty()) GTEST_SKIP() << "cmake is not installed (Debian package cmake)";
    const std::string build = fs::path(kZimb).parent_path().string();
    // The build's own prefix, when make install is given none.
    const std::string cache = readFile(fs::path(build) / "CMakeCache.txt");
    const std::string key = "\nCMAKE_INSTALL_PREFIX:PATH=";
    const std::size_t at = cache.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string configured = cache.substr(at + key.size(), cache.find('\n', at + 1) - at - key.size());
    for (const std::string prefix : {"/opt/sound", ""}) {
        SCOPED_TRACE(prefix);
        TempDir stage;
        std::vector<std::string> args = {"DESTDIR=" + stage.path.string(), cmake, "--install", build};
        if (!prefix.empty()) args.insert(args.end(), {"--prefix", prefix});
        const ProcessResult install = runProgram("/usr/bin/env", args, stage.path);
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        const fs::path root = stage.path.string() + (prefix.empty() ? configured : prefix);
        for (const char* file :
             {"bin/zimb", "bin/zimbplot", "share/man/man1/zimb.1", "share/man/man1/zimbplot.1",
              "share/doc/zimb/README.md", "share/doc/zimb/NEWS", "share/doc/zimb/LICENSE",
              "share/doc/zimb/examples/demo.zb", "share/doc/zimb/docs/demo-plot.svg",
              "share/bash-completion/completions/zimb", "share/bash-completion/completions/zimbplot",
              "share/zsh/site-functions/_zimb", "share/zsh/site-functions/_zimbplot",
              "share/fish/vendor_completions.d/zimb.fish", "share/fish/vendor_completions.d/zimbplot.fish"}) {
            EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
        }
        TempDir work;
        const ProcessResult render =
            runProgram((root / "bin/zimb").string(),
                       {"-q", "demo.voc", (root / "share/doc/zimb/examples/demo.zb").string()}, work.path);
        EXPECT_EQ(render.status, 0) << render.out;
        EXPECT_TRUE(parseVocFile(readFile(work / "demo.voc")).wellFormed);

        const ProcessResult uninstall =
            runProgram((kSource / "packaging/uninstall").string(), {build, stage.path.string(), prefix}, stage.path);
        EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
        // Only the shared folders are left (bin, share/man/man1, ...), empty.
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(stage.path)) {
            if (!entry.is_directory() || entry.path().filename() == "zimb") {
                left.push_back(fs::relative(entry.path(), stage.path).string());
            }
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_TRUE(fs::is_directory(root / "share/man/man1"));
    }
}

// make test ends with each skipped test and the reason it gave, read from
// ctest's log of the run: a reason of two lines is one, a test skipped
// without one says so, and passed tests are not listed.
TEST(Packaging, SkippedTestsAreListedWithTheirReasons) {
    TempDir dir;
    writeFile(dir / "LastTest.log",
              "1/3 Testing: Play.Live\n"
              "Output:\n"
              "[ RUN      ] Play.Live\n"
              "/src/tests/play.cpp:76: Skipped\n"
              "no PulseAudio server is reachable\n"
              "Connection refused\n"
              "[  SKIPPED ] Play.Live (0 ms)\n"
              "[  SKIPPED ] 1 test, listed below:\n"
              "[  SKIPPED ] Play.Live\n"
              "<end of output>\n"
              "2/3 Testing: Zimb.Renders\n"
              "Output:\n"
              "[ RUN      ] Zimb.Renders\n"
              "[       OK ] Zimb.Renders (3 ms)\n"
              "<end of output>\n"
              "3/3 Testing: Faults.AsRoot\n"
              "Output:\n"
              "/src/tests/faults.cpp:88: Skipped\n"
              "\n"
              "[  SKIPPED ] Faults.AsRoot (0 ms)\n"
              "<end of output>\n");
    const std::string script = (kSource / "tests/skip-reasons").string();
    const ProcessResult run = runProgram(script, {"LastTest.log"}, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Skipped tests and why:\n"
              "  Play.Live: no PulseAudio server is reachable Connection refused\n"
              "  Faults.AsRoot: (no reason given)\n");
    // Nothing skipped, or no log at all: nothing is said.
    writeFile(dir / "passed.log", "1/1 Testing: Zimb.Renders\n[       OK ] Zimb.Renders (3 ms)\n");
    EXPECT_EQ(runProgram(script, {"passed.log"}, dir.path).out, "");
    EXPECT_EQ(runProgram(script, {"none.log"}, dir.path).out, "");
}
