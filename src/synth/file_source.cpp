#include "synth/file_source.h"

#include "output/voc_format.h"
#include "synth/decoded_source.h"

namespace {

// Times one call goes back to the first block before it gives up on a file
// that no longer holds a frame (it changed after it was opened).
constexpr int kMaxRestarts = 2;
constexpr SourcePair kSilentFrame{128.0, 128.0};

}  // namespace

SourcePair fileSource(InputFile& input) {
    if (input.decoded) return decodedSource(*input.decoded);
    for (int restarts = 0, emptyBlocks = 0;;) {
        if (input.eof) {
            // The end of the file, met by a block header or by a frame the
            // file ends inside of: go on from the first block.
            if (restarts == kMaxRestarts) return kSilentFrame;
            ++restarts;
            emptyBlocks = 0;
            input.framesLeft = 0;
            seekInput(input, kVoiceHeaderSize);
        }
        if (input.framesLeft <= 0) {
            std::int32_t length = 0;
            if (!readBlockHeader(input, length)) continue;
            input.framesLeft = length / 2 - 1;
            if (input.framesLeft <= 0) {  // a block without frames
                input.framesLeft = 0;
                if (++emptyBlocks > kMaxEmptyBlocks) input.eof = true;  // a long run ends the file
                continue;
            }
        }
        const int first = readInputByte(input);
        if (first < 0) continue;
        const int second = readInputByte(input);
        if (second < 0) continue;
        --input.framesLeft;
        return {static_cast<double>(first), static_cast<double>(second)};
    }
}
