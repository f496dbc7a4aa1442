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
#include <vector>

#include "build_info.h"
#include "driver/driver.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "platform/formatted.h"
#include "platform/random_seed.h"
#include "platform/replace_file.h"
#include "platform/shown_text.h"
#include "tools/zimbplot/page.h"
#include "tools/zimbplot/plot.h"
#include "tools/zimbplot/plot_options.h"
#include "tools/zimbplot/png.h"

namespace {

constexpr const char* kUsage = "Usage: zimbplot [OPTION]... SCRIPT [PICTURE.svg|PICTURE.png|PAGE.html]\n";

void printHelp(std::ostream& out) {
    print(out, "%s", kUsage);
    // The last three slots are filled at run time. pageRefusal is asked about a well-formed name,
    // so a refusal here speaks of what the build can write and not of the name. The temporary
    // strings live until the print call ends, which keeps the c_str pointers valid.
    print(out,
          "Checks a zimb script as zimb does, prints the timeline of its segments and,\n"
          "given a picture name, draws the session: PNG when the name ends in .png,\n"
          "a page when it ends in .html (the picture with the session's sound, rendered\n"
          "as zimb renders it into PAGE.opus beside it), SVG otherwise.\n"
          "\n"
          "Options:\n"
          "%s"
          "\n"
          "PNG pictures: %s.\n"
          "Pages: %s.\n"
          "See man zimbplot for the timeline, the picture and the warnings.\n",
          optionRows(kPlotOptions).c_str(),
          pngSupported() ? "supported" : "not supported by this build (it was made without librsvg)",
          pageRefusal("page.html").empty() ? "supported" : pageRefusal("page.html").c_str());
}

// True when `picturePath` names the script or an input file of the script,
// under any name.
bool pictureIsAnInput(const Program& program, const std::string& picturePath, const std::string& scriptPath) {
    struct stat picture;
    // A picture that does not exist yet cannot be an input. stat follows symbolic links, and
    // comparing device and inode also catches hard links, which a comparison of paths would miss.
    if (stat(picturePath.c_str(), &picture) != 0) return false;
    struct stat script;
    if (stat(scriptPath.c_str(), &script) == 0 && picture.st_dev == script.st_dev && picture.st_ino == script.st_ino) {
        return true;
    }
    // main starts this list empty, so a call made before the script has been read would compare
    // the picture with the script alone.
    for (const FileIdentity& input : program.inputsSeen) {
        if (picture.st_dev == input.device && picture.st_ino == input.inode) return true;
    }
    return false;
}

// True for the extension (as fileExtension gives it) of an image or
// document format that zimbplot does not write: a picture name with it is
// refused rather than given an SVG picture.
bool isOtherPictureExtension(const std::string& extension) {
    // The entries have no dot and are compared exactly, so a new one must be spelled as
    // fileExtension returns it. An extension that is not listed passes, and its picture is written
    // as SVG.
    static constexpr std::string_view kOthers[] = {
        "jpg", "jpeg", "jpe", "jfif", "gif", "webp", "bmp", "dib", "tif", "tiff", "ico", "avif", "heic", "heif",
        "jxl", "jp2", "tga", "xpm", "xbm", "ppm", "pgm", "pbm", "pnm", "psd", "xcf", "svgz", "emf", "wmf",
        "pdf", "eps", "ps", "ai", "djvu", "odg", "xps",
    };
    for (std::string_view other : kOthers) {
        if (extension == other) return true;
    }
    return false;
}

// A name ending in ".png", in any case, asks for a PNG image.
bool wantsPng(const std::string& path) {
    // For a shorter path the subtraction below would wrap around and substr would throw.
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return end == ".png";
}

struct Options {
    PictureSize size;
    OutputFormat format = OutputFormat::VOC;
    // Empty means that no --seed was given, which keeps --seed 0 distinct from a seed taken from
    // the system.
    std::optional<std::uint32_t> seed;
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
};

// Reads a picture side in pixels from `text` into `side`.
bool readSide(std::string_view text, int lowest, int& side) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and stops at the first character that is not a digit, so the end
    // check is what refuses "800px". Empty text and numbers too large for an int come back as
    // errors. On failure `side` keeps its old value.
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > kMaxPictureSide) {
        return false;
    }
    side = value;
    return true;
}

// Sets what one option asks for; false with `error` set on a bad argument.
bool applyOption(const CommandLine::Given& given, Options& options, std::string& error) {
    const std::string& argument = given.argument;
    switch (given.entry->id) {
        case OptionId::HELP:
            options.help = true;
            return true;
        case OptionId::VERSION:
            options.version = true;
            return true;
        case OptionId::FORMAT: {
            const std::optional<OutputFormat> named = formatNamed(argument);
            if (!named) {
                error = formatted("zimbplot: --format takes one of %s, not '%s'", kFormatNames, shownName(argument).c_str());
                return false;
            }
            options.format = *named;
            return true;
        }
        case OptionId::WIDTH:
        case OptionId::HEIGHT: {
            const bool width = given.entry->id == OptionId::WIDTH;
            // A height can only be held to 1 here, because the real minimum depends on the
            // segments and warnings of the script. runZimbplot tests that once the script has been
            // checked.
            const int lowest = width ? kMinPictureWidth : 1;
            if (!readSide(argument, lowest, width ? options.size.width : options.size.height)) {
                error = formatted("zimbplot: --%s takes a whole number of pixels from %d to %d, not '%s'",
                                  width ? "width" : "height", lowest, kMaxPictureSide, shownName(argument).c_str());
                return false;
            }
            return true;
        }
        case OptionId::SEED: {
            std::uint32_t seed = 0;
            if (!parseSeed(argument, seed)) {
                error = formatted("zimbplot: --seed takes a whole number from 0 to 4294967295, not '%s'",
                                  shownName(argument).c_str());
                return false;
            }
            options.seed = seed;
            return true;
        }
        // These share the OptionId type but change nothing here. Naming them instead of writing a
        // default lets the compiler warn when a new id has no case.
        case OptionId::QUIET:
        case OptionId::BITS:
        case OptionId::CHECK:
        case OptionId::PLAY:
            break;  // zimb's
    }
    return true;
}

// The options before the operands, read as zimb reads its own. False, after
// the mistake and the usage line on `err`, on a wrong option.
bool readOptions(std::ostream& err, int argc, const char* const argv[], Options& options) {
    CommandLine line;
    std::string readError;
    // The result is kept for later instead of being acted on at once, because the options read so
    // far still have to be applied. With "--width x" followed by an unknown option, the message is
    // about the width.
    const bool read = readCommandLine(kPlotOptions, "zimbplot", argc, argv, line, readError);
    // The first mistake on the line is the one named: a bad argument before
    // a mistake in reading comes first.
    std::string error;
    bool applied = true;
    // The loop ends at the first option that fails, so `error` holds that option's message and no
    // later one replaces it.
    for (std::size_t i = 0; applied && i < line.options.size(); ++i) applied = applyOption(line.options[i], options, error);
    if (applied && !read) error = readError;
    if (!applied || !read) {
        print(err, "%s\n%s", shownName(error).c_str(), kUsage);
        err.flush();
        return false;
    }
    // Operands are handed over only on success; after a mistake the caller returns without looking
    // at them.
    options.operands = std::move(line.operands);
    return true;
}

// Refusals that need only the picture's name come before the script is checked, and those that
// need its plan or inputs come after. The picture or page is begun once all of them have passed.
// The result is the exit status: 0, 1, or what writeSessionPage returns.
int runZimbplot(Program& program, int argc, const char* const argv[]) {
    std::ostream& out = program.console.out;
    Options options;
    if (!readOptions(program.console.err, argc, argv, options)) return 1;
    // Help and version are answered before the operands are counted, so neither needs a script. A
    // wrong option elsewhere on the line still wins, since readOptions has already failed by then.
    if (options.help) {
        printHelp(out);
        return 0;
    }
    if (options.version) {
        print(out, "zimbplot (zimb) %s\nFeatures: %s\n", kZimbVersion, kZimbplotFeatures);
        return 0;
    }
    const std::vector<std::string>& operands = options.operands;
    if (operands.size() != 1 && operands.size() != 2) {
        print(program.console.err, "zimbplot: one or two operands: the script, then the picture if any\n%s", kUsage);
        program.console.err.flush();
        return 1;
    }
    const bool picture = operands.size() == 2;
    const std::string& scriptPath = operands[0];
    const std::string picturePath = picture ? operands[1] : std::string();
    const bool png = picture && wantsPng(picturePath);
    // This has to stop the run here, since a name that is neither PNG nor page would otherwise be
    // given SVG content under a foreign extension.
    if (picture && isOtherPictureExtension(fileExtension(picturePath))) {
        print(out, "Cannot write picture %s: zimbplot does not write .%s files; name it PICTURE.svg, PICTURE.png or "
                   "PICTURE.html\n",
              shownName(picturePath).c_str(), shownName(fileExtension(picturePath)).c_str());
        return 1;
    }
    const bool page = picture && wantsPage(picturePath);
    if (page) {
        if (const std::string refusal = pageRefusal(picturePath); !refusal.empty()) {
            print(out, "Cannot write page %s: %s\n", shownName(picturePath).c_str(), refusal.c_str());
            return 1;
        }
    }
    // The noise of a page's sound as zimb seeds it, before the checking
    // pass: from the system's random source, or by --seed.
    seedRandom(program.gen.random, options.seed ? *options.seed : systemRandomSeed());
    if (png && !pngSupported()) {
        print(out,
              "Cannot write picture %s: this zimbplot was built without PNG support (librsvg); "
              "name an .svg picture\n",
              shownName(picturePath).c_str());
        return 1;
    }
    std::vector<SegmentPlan> plan;
    std::vector<Warning> warnings;
    checkScript(program, scriptPath, plan, &warnings);
    print(out, "File syntax is OK\n");
    // A working copy: the sides the user asked for are tested first, and pictureSize then settles
    // the final ones.
    PictureSize size = options.size;
    if (picture) {
        // Placed after checkScript so that the script's input files are known, and before any
        // output, because replaceFile would put the picture in place of the input.
        if (pictureIsAnInput(program, picturePath, scriptPath)) {
            print(out, "Cannot write picture %s: it is an input of the script\n", shownName(picturePath).c_str());
            return 1;
        }
        // A page also writes a second file, whose name the user never typed. With the page
        // bg.html, a script that plays bg.opus from the same directory would lose that file.
        if (page && pictureIsAnInput(program, pageSoundPath(picturePath), scriptPath)) {
            print(out, "Cannot write sound %s: it is an input of the script\n", shownName(pageSoundPath(picturePath)).c_str());
            return 1;
        }
        // The least height is computed for the requested width, so both belong to the same
        // picture. A height of 0 skips the test; --height cannot give one, since readSide takes
        // nothing below 1.
        if (size.height > 0) {
            const int least = minimumPictureHeight(plan, warnings, size.width);
            if (size.height < least) {
                print(out, "Cannot write picture %s: the picture of this script needs a height of at least %d\n",
                      shownName(picturePath).c_str(), least);
                return 1;
            }
        }
    }
    // Printed only now, so a refused picture ends the run without a timeline.
    print(out, "\n%s", shownLines(timelineText(plan, warnings, options.format)).c_str());
    if (picture) {
        const std::string title = std::filesystem::path(scriptPath).filename().string();
        // The SVG and the PNG rendering below must use the same final size, so it is settled once
        // here.
        size = pictureSize(plan, warnings, size);
        std::string bytes = sessionSvg(plan, warnings, title, size, options.format);
        // The page holds the picture as SVG text, so it branches off before any PNG is made, and
        // its status becomes that of the program.
        if (page) return writeSessionPage(program, scriptPath, picturePath, plan, warnings, bytes);
        if (png) {
            std::string problem;
            std::string image;
            // The image is built in memory beside the SVG, so a failed rendering leaves an
            // existing picture file untouched.
            if (!renderPng(bytes, size.width, size.height, image, problem)) {
                print(out, "Cannot write picture %s: %s\n", shownName(picturePath).c_str(), problem.c_str());
                return 1;
            }
            bytes.swap(image);
        }
        // `bytes` is SVG text or a finished PNG image by now, and both are written the same way.
        // The returned value is an errno number, hence strerror.
        if (const int error = replaceFile(picturePath, bytes); error != 0) {
            print(out, "Cannot write picture %s: %s\n", shownName(picturePath).c_str(), std::strerror(error));
            return 1;
        }
        print(out, "Picture written to %s\n", shownName(picturePath).c_str());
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
        // Code deep in the run ends the program by throwing. Catching it here unwinds the objects
        // on the way and still reaches the flush below, with the thrown status as the program's
        // own.
        status = exit.status;
    }
    std::cout.flush();
    return status;
}
