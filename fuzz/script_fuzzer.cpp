// The checking pass over an arbitrary script: it must end normally or with a
// script error report, and never crash, hang or run out of memory. Names the
// script gives for input voice files resolve in a private folder (see
// fuzz_support.h); the checking pass opens them for reading only, and the
// folder must hold the same files after every run.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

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
        // With the warnings gathered, as zimb --check and zimbplot run it.
        std::vector<Warning> warnings;
        if (runScript(program, "script.zb", "out.voc", true, nullptr, &warnings) != 0) {
            fuzzFailure("the script did not close");
        }
        for (const Warning& warning : warnings) {
            if (warning.line < 1 || warning.text.empty() || warning.text.find('\n') != std::string::npos) {
                fuzzFailure("a warning without its line or text, or of more than one line");
            }
        }
        if (program.gen.inputFile) fuzzFailure("an input voice file was left open");
    } catch (const ProgramExit& exit) {
        // Every way the checking pass can stop is a script error: a message,
        // then the report with the line and the caret, and at most one hint
        // line after it.
        std::string text = out.str();
        const std::size_t hint = text.rfind("^\nHint: ");
        if (hint != std::string::npos && text.find('\n', hint + 2) == text.size() - 1) text.resize(hint + 2);
        if (exit.status != 1 || text.find("\nError on line ") == std::string::npos || !endsWith(text, "^\n")) {
            fuzzFailure("the checking pass stopped without a script error report");
        }
    }
    if (folderListing() != listing) fuzzFailure("the checking pass changed the working folder");
    return 0;
}
