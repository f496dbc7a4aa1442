#pragma once
// The voice file source: the frames of an input voice file, block after
// block, starting again at the first block when the file ends.

#include "output/voc_reader.h"
#include "synth/sources.h"

// The next frame of `input`: its first and second byte (0 to 255).
SourcePair fileSource(InputFile& input);

// The next `count` frames of `input`, exactly as `count` calls of fileSource
// give them, each value (a byte, or -1 past the end) in two bytes: frame
// i's values at values[2 i] and values[2 i + 1].
void fileSourceWholeFrames(InputFile& input, int count, std::int16_t* values);
