// zimbplot: checks a script as zimb does, prints its timeline and, when
// asked, draws it into an SVG picture. It renders nothing and creates no
// sound file.
//
//   zimbplot SCRIPT [PICTURE.svg]

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/exit.h"
#include "platform/file.h"
#include "tools/zimbplot/plot.h"

namespace {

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
int writePicture(const std::string& path, const std::string& svg) {
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) return errno;
    const bool written = std::fwrite(svg.data(), 1, svg.size(), file.get()) == svg.size();
    int error = written ? 0 : errno;
    if (std::fclose(file.release()) != 0 && error == 0) error = errno;
    if (error == 0) return 0;
    std::remove(path.c_str());
    return error;
}

int runZimbplot(Program& program, int argc, const char* const argv[]) {
    std::ostream& out = program.console.out;
    if (argc != 2 && argc != 3) {
        print(out, "Usage: zimbplot SCRIPT [PICTURE.svg]\n");
        return 1;
    }
    const std::string scriptPath = argv[1];
    std::vector<SegmentPlan> plan;
    checkScript(program, scriptPath, plan);
    print(out, "File syntax is OK\n");
    if (argc == 3) {
        const std::string picturePath = argv[2];
        if (pictureIsAnInput(program, picturePath, scriptPath)) {
            print(out, "Cannot write picture %s: it is an input of the script\n", picturePath.c_str());
            return 1;
        }
    }
    print(out, "\n%s", timelineText(plan).c_str());
    if (argc == 3) {
        const std::string picturePath = argv[2];
        const std::string title = std::filesystem::path(scriptPath).filename().string();
        if (const int error = writePicture(picturePath, sessionSvg(plan, title)); error != 0) {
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
