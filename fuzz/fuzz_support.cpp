/*
 * Builds the folder of small voice files that the fuzz targets work in, using the program's own
 * checking and rendering passes. enterFuzzFolder changes into the new folder first, because the
 * script, the fixtures and the listing all go by relative names. It then renders each fixture from
 * a short script and cuts one of them short. Failures along the way end in fuzzFailure, which
 * aborts.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "driver/driver.h"
#include "platform/exit.h"

namespace {

std::string folder;

void removeFolder() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

// Renders `script` in-process into `output` in the working folder.
void render(const std::string& output, const std::string& script) {
    writeFuzzFile("make.zb", reinterpret_cast<const unsigned char*>(script.data()), script.size());
    std::ostringstream out;
    Program program{.console = Console{out, out}};
    seedRandom(program.gen.random, 1);
    try {
        // Both passes share one Program, so the render sees the inputs that the check recorded. A
        // nonzero check result skips the render.
        if (runScript(program, "make.zb", output, true) != 0 || runScript(program, "make.zb", output, false) != 0) {
            fuzzFailure("a fixture did not render");
        }
    } catch (const ProgramExit&) {
        std::fputs(out.str().c_str(), stderr);
        fuzzFailure("a fixture did not render");
    }
    std::remove("make.zb");
}

}  // namespace

void enterFuzzFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zimb-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) fuzzFailure("no working folder");
    // mkdtemp has replaced the XXXXXX in place, so `pattern` now holds the real name. It is stored
    // only after chdir succeeded, so removeFolder deletes nothing but a folder made here.
    folder = pattern;
    std::atexit(removeFolder);
    // Voice files written by the program itself: several small blocks, a
    // block without frames at the end of a segment, a tone and a noise.
    render("in.voc", "blocksize = 64\nsource = stereo\nsource = tone of 2000 hz\nzimb at 5 hz for 0.01\n");
    render("noise.voc", "blocksize = 30\nzimb at 7 hz sep 20 for 0.0052 seconds\nzimb at 1 hz for 0.0001\n");
    // No frame at all: refused when a script opens it.
    render("empty.voc", "source = mono\n");
    // A file cut short inside its first block.
    const std::string whole = [] {
        std::FILE* file = std::fopen("in.voc", "rb");
        std::string bytes(60, '\0');
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        return bytes;
    }();
    writeFuzzFile("cut.voc", reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
}

std::string folderListing() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(".")) {
        while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // readdir gives no fixed order; without the sort, two listings of the same files could differ.
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) listing += name + "\n";
    return listing;
}

void writeFuzzFile(const std::string& name, const unsigned char* data, std::size_t size) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail to reach the file only then.
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        fuzzFailure("cannot write a file in the working folder");
    }
}

void fuzzFailure(const char* what) {
    std::fprintf(stderr, "zimb fuzz: %s\n", what);
    // abort skips the atexit handlers, so the folder stays behind after a finding.
    std::abort();
}
