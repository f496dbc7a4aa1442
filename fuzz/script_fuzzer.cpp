// The checking pass over an arbitrary script: it must end normally or with a
// script error report, and never crash, hang or run out of memory. Names the
// script gives for input voice files resolve in a private folder (see
// fuzz_support.h); the checking pass opens them for reading only, and the
// folder must hold the same files after every run.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "platform/exit.h"

namespace {

std::string listing;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enterFuzzFolder();
    writeFuzzFile("script.zb", nullptr, 0);
    listing = folderListing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeFuzzFile("script.zb", data, size);
    std::ostringstream out;
    std::ostringstream err;
    Program program{.console = Console{out, err}};
    seedRandom(program.gen.random, 1);
    try {
        if (runScript(program, "script.zb", "out.voc", true) != 0) fuzzFailure("the script did not close");
        if (program.gen.inputFile) fuzzFailure("an input voice file was left open");
    } catch (const ProgramExit& exit) {
        // Every way the checking pass can stop is a script error: a message,
        // then the report with the line and the caret.
        const std::string text = out.str();
        if (exit.status != 1 || text.find("\nError on line ") == std::string::npos || !endsWith(text, "^\n")) {
            fuzzFailure("the checking pass stopped without a script error report");
        }
    }
    if (folderListing() != listing) fuzzFailure("the checking pass changed the working folder");
    return 0;
}
