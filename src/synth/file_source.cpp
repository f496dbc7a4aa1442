#include "synth/file_source.h"

#include <algorithm>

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

void fileSourceWholeFrames(InputFile& input, int count, std::int16_t* values) {
    int i = 0;
    while (i < count) {
        // Within a block, the frames at hand in the buffer are taken as they
        // lie; headers, refills, restarts and decoded files go through
        // fileSource.
        std::size_t run =
            input.decoded || input.eof || input.framesLeft <= 0 ? 0 : (input.size - input.position) / 2;
        if (run == 0) {
            const SourcePair pair = fileSource(input);
            values[2 * i] = truncateTo<std::int16_t>(pair.first);
            values[2 * i + 1] = truncateTo<std::int16_t>(pair.second);
            ++i;
            continue;
        }
        run =
            std::min({run, static_cast<std::size_t>(input.framesLeft), static_cast<std::size_t>(count - i)});
        const unsigned char* bytes = input.buffer.get() + input.position;
        std::int16_t* out = values + 2 * i;
        for (std::size_t k = 0; k < 2 * run; ++k) out[k] = bytes[k];
        input.position += 2 * run;
        input.framesLeft -= static_cast<std::int32_t>(run);
        i += static_cast<int>(run);
    }
}
