// The voice file source over an arbitrary input file, opened as a script
// opens it and read through the renderer for many frames: it must never
// crash, hang or run out of memory, every frame must hold two byte values,
// and the output must stay a well-formed stream of blocks. The same file is
// then cut short and emptied under the open source, as when it changes
// between the checking and the rendering pass or while it is read: a render
// may then end early, but only with the input marked as failed.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "interp/state.h"
#include "output/voc_writer.h"
#include "synth/renderer.h"
#include "voc_file.h"

namespace {

constexpr const char* kInput = "input.voc";
// Each segment spans a few blocks; the source is read round the whole file
// a few times first.
constexpr std::int32_t kSegmentFrames = 2500;

constexpr const char* kOutput = "output.voc";

// Renders a segment; false when it ended early because the input failed.
bool renderFrames(GeneratorState& gen, RenderTarget& target, std::int32_t frames) {
    const bool stopped = renderSegment(gen, target, 7.0, 30, 3.0, -20, frames, 0.0);
    if (stopped && !inputFailed(*gen.inputFile)) fuzzFailure("a render stopped by itself");
    if (target.output->error != 0) fuzzFailure("a render failed to write");
    return !stopped;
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
    if (!createVoiceOutput(output, kOutput)) fuzzFailure("cannot create the output");
    writeVoiceHeader(output);
    RenderTarget target{&output, &console, nullptr, nullptr, {}};
    bool whole = renderFrames(gen, target, kSegmentFrames);
    // The file changes under the open source: cut in half, then emptied.
    if (::truncate(kInput, static_cast<off_t>(size / 2)) != 0) fuzzFailure("cannot cut the input");
    whole = whole && renderFrames(gen, target, kSegmentFrames);
    if (::truncate(kInput, 0) != 0) fuzzFailure("cannot empty the input");
    whole = whole && renderFrames(gen, target, kSegmentFrames);
    writeTerminator(output);
    if (closeVoiceOutput(output) != 0) fuzzFailure("cannot close the output");

    std::string bytes;
    if (std::FILE* file = std::fopen(kOutput, "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
        std::fclose(file);
    }
    std::remove(kOutput);
    const VocFile voc = parseVocFile(bytes);
    if (!voc.wellFormed) fuzzFailure(("the output is not well formed: " + voc.problem).c_str());
    std::uint64_t written = 0;
    for (const VocBlock& block : voc.blocks) written += block.length;
    if (whole && written != 3 * 2 * std::uint64_t{kSegmentFrames}) {
        fuzzFailure("the block lengths do not add up to the segments' frames");
    }
    return 0;
}
