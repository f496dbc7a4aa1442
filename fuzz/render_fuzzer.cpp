// The rendering pass over an arbitrary script that passes the checking pass
// and renders little (every setting a script can give, at any value: noise
// levels, rates, separations, shifts, cycle counts, block sizes): it must
// end, write a well-formed voice file whose block lengths add up to twice
// the frames of its segments, and never crash, hang or run out of memory.
// A script that passes the check must render without an error.

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "platform/exit.h"
#include "voc_file.h"

namespace {

// Frames rendered at most for one input, ring pre-fills included.
constexpr std::int64_t kMaxFrames = 20000;

std::string listing;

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
    std::vector<SegmentPlan> plan;
    try {
        checkScript(program, "script.zb", plan);
    } catch (const ProgramExit&) {
        return 0;
    }
    std::int64_t frames = 0;
    std::uint64_t lengths = 0;
    for (const SegmentPlan& segment : plan) {
        const std::int64_t count = segment.frameCount > 0 ? segment.frameCount : 0;
        frames += kRingSize + count;
        lengths += 2 * static_cast<std::uint64_t>(count);
    }
    if (frames > kMaxFrames) return 0;

    try {
        if (runScript(program, "script.zb", "out.voc", false) != 0) fuzzFailure("the rendering pass did not close");
    } catch (const ProgramExit&) {
        std::fputs(out.str().c_str(), stderr);
        fuzzFailure("a script that passed the check did not render");
    }
    if (program.stopSignal != 0) {
        // Stopped from outside (SIGINT, SIGTERM): the render ended early as it
        // should. The fuzzer's own handler is back; it gets the signal now.
        std::remove("out.voc");
        std::raise(program.stopSignal);
        return 0;
    }
    std::FILE* file = std::fopen("out.voc", "rb");
    if (file == nullptr) fuzzFailure("no output file");
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
    std::remove("out.voc");

    const VocFile voc = parseVocFile(bytes);
    if (!voc.wellFormed) fuzzFailure(("the output is not well formed: " + voc.problem).c_str());
    std::uint64_t written = 0;
    for (const VocBlock& block : voc.blocks) written += block.length;
    if (written != lengths) fuzzFailure("the block lengths do not add up to the segments' frames");
    if (folderListing() != listing) fuzzFailure("the passes changed the working folder");
    return 0;
}
