// zimbplot: checks a script as zimb does, prints its timeline and, when
// asked, draws it into a picture (SVG, or PNG where built with librsvg), or
// writes a page that plays the session's sound over its picture. Only the
// page renders sound.
//
//   zimbplot [OPTION]... SCRIPT [PICTURE]

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/driver.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "tools/zimbplot/page.h"
#include "tools/zimbplot/plot.h"
#include "tools/zimbplot/png.h"

#ifndef ZIMB_VERSION
#define ZIMB_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage = "Usage: zimbplot [OPTION]... SCRIPT [PICTURE.svg|PICTURE.png|PAGE.html]\n";

void printHelp(std::ostream& out) {
    print(out, "%s", kUsage);
    print(out,
          "Checks a zimb script as zimb does, prints the timeline of its segments and,\n"
          "given a picture name, draws the session: PNG when the name ends in .png,\n"
          "a page when it ends in .html (the picture with the session's sound, rendered\n"
          "as zimb renders it into PAGE.opus beside it), SVG otherwise.\n"
          "\n"
          "  -t, --format NAME\n"
          "                 the size of the file zimb would write as NAME: voc, wav,\n"
          "                 flac, ogg, opus or mp3 (the voice file when not given)\n"
          "  --width N      the picture's width in pixels (%d to %d; 960 when not given)\n"
          "  --height N     its height in pixels (up to %d; as tall as it needs when not\n"
          "                 given)\n"
          "  --seed N       seed the noise of a page's sound with N (0 to 4294967295), as\n"
          "                 zimb --seed does\n"
          "  -h, --help     print this help and exit\n"
          "      --version  print the version and exit\n"
          "  --             end of the options\n"
          "\n"
          "PNG pictures: %s.\n"
          "Pages: %s.\n"
          "See man zimbplot for the timeline, the picture and the warnings.\n",
          kMinPictureWidth, kMaxPictureSide, kMaxPictureSide,
          pngSupported() ? "supported" : "not supported by this build (it was made without librsvg)",
          pageRefusal("page.html").empty() ? "supported" : pageRefusal("page.html").c_str());
}

// True when `picturePath` names the script or an input file of the script,
// under any name.
bool pictureIsAnInput(const Program& program, const std::string& picturePath, const std::string& scriptPath) {
    struct stat picture;
    if (stat(picturePath.c_str(), &picture) != 0) return false;
    struct stat script;
    if (stat(scriptPath.c_str(), &script) == 0 && picture.st_dev == script.st_dev && picture.st_ino == script.st_ino) {
        return true;
    }
    for (const FileIdentity& input : program.inputsSeen) {
        if (picture.st_dev == input.device && picture.st_ino == input.inode) return true;
    }
    return false;
}

// 0, or the errno value of what failed.
int writePicture(const std::string& path, const std::string& bytes) {
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) return errno;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    int error = written ? 0 : errno;
    if (std::fclose(file.release()) != 0 && error == 0) error = errno;
    if (error == 0) return 0;
    std::remove(path.c_str());
    return error;
}

// A name ending in ".png", in any case, asks for a PNG image.
bool wantsPng(const std::string& path) {
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return end == ".png";
}

struct Options {
    PictureSize size;
    OutputFormat format = OutputFormat::VOC;
    std::optional<std::uint32_t> seed;
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
};

// Reads a picture side in pixels from `text` into `side`.
bool readSide(std::string_view text, int lowest, int& side) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > kMaxPictureSide) {
        return false;
    }
    side = value;
    return true;
}

// The options before the operands, GNU style: "--width N" or "--width=N",
// "--" ends them, and the first argument that is not an option is the first
// operand. False (after a message and the usage line) on a wrong option.
bool readOptions(std::ostream& out, int argc, const char* const argv[], Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.size() < 2 || argument[0] != '-') break;
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            continue;
        }
        if (argument == "--version") {
            options.version = true;
            continue;
        }
        if (argument == "-t" || argument == "--format" || argument.substr(0, 9) == "--format=") {
            std::string_view value;
            if (argument.substr(0, 9) == "--format=") {
                value = argument.substr(9);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                print(out, "zimbplot: option %s needs a format name\n%s", std::string(argument).c_str(), kUsage);
                return false;
            }
            const std::optional<OutputFormat> named = formatNamed(std::string(value));
            if (!named) {
                print(out, "zimbplot: --format takes one of %s, not '%s'\n", kFormatNames, std::string(value).c_str());
                return false;
            }
            options.format = *named;
            continue;
        }
        if (argument == "--seed" || argument.substr(0, 7) == "--seed=") {
            std::string_view value;
            if (argument != "--seed") {
                value = argument.substr(7);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                print(out, "zimbplot: option --seed needs a number\n%s", kUsage);
                return false;
            }
            std::uint32_t seed = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seed);
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                print(out, "zimbplot: --seed takes a whole number from 0 to 4294967295, not '%s'\n",
                      std::string(value).c_str());
                return false;
            }
            options.seed = seed;
            continue;
        }
        bool known = false;
        for (const auto& [name, side, lowest] :
             {std::tuple<std::string_view, int*, int>{"--width", &options.size.width, kMinPictureWidth},
              {"--height", &options.size.height, 1}}) {
            std::string_view value;
            if (argument == name) {
                if (i + 1 >= argc) {
                    print(out, "zimbplot: option %s needs a number of pixels\n%s", std::string(name).c_str(), kUsage);
                    return false;
                }
                value = argv[++i];
            } else if (argument.substr(0, name.size() + 1) == std::string(name) + "=") {
                value = argument.substr(name.size() + 1);
            } else {
                continue;
            }
            known = true;
            if (!readSide(value, lowest, *side)) {
                print(out, "zimbplot: %s takes a whole number of pixels from %d to %d, not \"%s\"\n",
                      std::string(name).c_str(), lowest, kMaxPictureSide, std::string(value).c_str());
                return false;
            }
        }
        if (!known) {
            print(out, "zimbplot: unknown option %s\n%s", std::string(argument).c_str(), kUsage);
            return false;
        }
    }
    for (; i < argc; ++i) options.operands.emplace_back(argv[i]);
    return true;
}

int runZimbplot(Program& program, int argc, const char* const argv[]) {
    std::ostream& out = program.console.out;
    Options options;
    if (!readOptions(out, argc, argv, options)) return 1;
    if (options.help) {
        printHelp(out);
        return 0;
    }
    if (options.version) {
        print(out, "zimbplot (zimb) %s\n", ZIMB_VERSION);
        return 0;
    }
    const std::vector<std::string>& operands = options.operands;
    if (operands.size() != 1 && operands.size() != 2) {
        print(out, "%s", kUsage);
        return 1;
    }
    const bool picture = operands.size() == 2;
    const std::string& scriptPath = operands[0];
    const std::string picturePath = picture ? operands[1] : std::string();
    const bool png = picture && wantsPng(picturePath);
    const bool page = picture && wantsPage(picturePath);
    if (page) {
        if (const std::string refusal = pageRefusal(picturePath); !refusal.empty()) {
            print(out, "Cannot write page %s: %s\n", picturePath.c_str(), refusal.c_str());
            return 1;
        }
    }
    // The noise of a page's sound as zimb seeds it, before the checking
    // pass: from the clock, or by --seed.
    seedRandom(program.gen.random,
               options.seed ? *options.seed : static_cast<std::uint32_t>(std::time(nullptr)) & 0xFFFF);
    if (png && !pngSupported()) {
        print(out,
              "Cannot write picture %s: this zimbplot was built without PNG support (librsvg); "
              "name an .svg picture\n",
              picturePath.c_str());
        return 1;
    }
    std::vector<SegmentPlan> plan;
    std::vector<Warning> warnings;
    checkScript(program, scriptPath, plan, &warnings);
    print(out, "File syntax is OK\n");
    PictureSize size = options.size;
    if (picture) {
        if (pictureIsAnInput(program, picturePath, scriptPath)) {
            print(out, "Cannot write picture %s: it is an input of the script\n", picturePath.c_str());
            return 1;
        }
        if (page && pictureIsAnInput(program, pageSoundPath(picturePath), scriptPath)) {
            print(out, "Cannot write sound %s: it is an input of the script\n", pageSoundPath(picturePath).c_str());
            return 1;
        }
        if (size.height > 0) {
            const int least = minimumPictureHeight(plan, warnings, size.width);
            if (size.height < least) {
                print(out, "Cannot write picture %s: the picture of this script needs a height of at least %d\n",
                      picturePath.c_str(), least);
                return 1;
            }
        }
    }
    print(out, "\n%s", timelineText(plan, warnings, options.format).c_str());
    if (picture) {
        const std::string title = std::filesystem::path(scriptPath).filename().string();
        size = pictureSize(plan, warnings, size);
        std::string bytes = sessionSvg(plan, warnings, title, size, options.format);
        if (page) return writeSessionPage(program, scriptPath, picturePath, plan, warnings, bytes);
        if (png) {
            std::string problem;
            std::string image;
            if (!renderPng(bytes, size.width, size.height, image, problem)) {
                print(out, "Cannot write picture %s: %s\n", picturePath.c_str(), problem.c_str());
                return 1;
            }
            bytes.swap(image);
        }
        if (const int error = writePicture(picturePath, bytes); error != 0) {
            print(out, "Cannot write picture %s: %s\n", picturePath.c_str(), std::strerror(error));
            return 1;
        }
        print(out, "Picture written to %s\n", picturePath.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    Program program{Console{std::cout, std::cerr}, Keyboard{}, {}, {}, 0};
    int status = 0;
    try {
        status = runZimbplot(program, argc, argv);
    } catch (const ProgramExit& exit) {
        status = exit.status;
    }
    std::cout.flush();
    return status;
}
