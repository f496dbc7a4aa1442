#include "synth/file_source.h"

#include <algorithm>

SourcePair fileSource(InputFile& input) {
    const InputFrame frame = nextInputFrame(input);
    return {static_cast<double>(frame.first), static_cast<double>(frame.second)};
}

void fileSourceWholeFrames(InputFile& input, int count, std::int16_t* values) {
    if (input.decoded) {
        for (int i = 0; i < count; ++i) {
            const InputFrame frame = nextInputFrame(input);
            values[2 * i] = frame.first;
            values[2 * i + 1] = frame.second;
        }
        return;
    }
    // The frames at hand are taken as they lie, a run at a time.
    for (int i = 0; i < count;) {
        const InputRun run = inputRun(input);
        const std::size_t n = std::min(run.frames, static_cast<std::size_t>(count - i));
        std::int16_t* out = values + 2 * i;
        for (std::size_t k = 0; k < 2 * n; ++k) out[k] = run.bytes[k];
        takeInput(input, n);
        i += static_cast<int>(n);
    }
}
