// The voice file source over an arbitrary input file, opened as a script
// opens it and read through the renderer for many frames: it must never
// crash, hang or run out of memory, every frame must hold two byte values,
// and the output must stay a well-formed stream of blocks. The same file is
// then cut short and emptied under the open source, as when it changes
// between the checking and the rendering pass or while it is read.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "interp/state.h"
#include "output/voc_writer.h"
#include "synth/renderer.h"

namespace {

constexpr const char* kInput = "input.voc";
// Each segment spans a few blocks; the source is read round the whole file
// a few times first.
constexpr std::int32_t kSegmentFrames = 2500;

void renderFrames(GeneratorState& gen, RenderTarget& target, std::int32_t frames) {
    if (renderSegment(gen, target, 7.0, 30, 3.0, -20, frames, 0.0)) fuzzFailure("a render stopped by itself");
    if (target.output->error != 0) fuzzFailure("a render failed to write");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enterFuzzFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeFuzzFile(kInput, data, size);
    GeneratorState gen;
    gen.inputFile = std::make_unique<InputFile>();
    if (openInputFile(*gen.inputFile, kInput) != InputOpenResult::OK) return 0;
    gen.sourceKind = SourceKind::FILE;
    gen.phasingMode = PhasingMode::STEREO;
    gen.blockSize = 1470;

    const std::size_t sourceFrames = 3 * (size / 2) + 1000;
    for (std::size_t i = 0; i < sourceFrames; ++i) {
        const SourcePair pair = nextSourcePair(gen);
        if (!(pair.first >= 0 && pair.first <= 255 && pair.second >= 0 && pair.second <= 255)) {
            fuzzFailure("a frame value is not a byte");
        }
    }

    std::ostringstream out;
    Console console{out, out};
    VoiceOutput output;
    if (!createVoiceOutput(output, "/dev/null")) fuzzFailure("cannot open /dev/null");
    RenderTarget target{&output, &console, nullptr};
    renderFrames(gen, target, kSegmentFrames);
    // The file changes under the open source: cut in half, then emptied.
    if (::truncate(kInput, static_cast<off_t>(size / 2)) != 0) fuzzFailure("cannot cut the input");
    renderFrames(gen, target, kSegmentFrames);
    if (::truncate(kInput, 0) != 0) fuzzFailure("cannot empty the input");
    renderFrames(gen, target, kSegmentFrames);
    // Each block pair costs 12 bytes besides the segment's sample bytes: 14
    // of headers, less the 2 that its length field counts.
    const std::int64_t overhead = outputPosition(output) - 3 * 2 * std::int64_t{kSegmentFrames};
    if (overhead <= 0 || overhead % 12 != 0 || closeVoiceOutput(output) != 0) {
        fuzzFailure("the output is not made of whole block pairs");
    }
    return 0;
}
