#pragma once
// The voice file source: the frames of an input file as the reader gives
// them (input/voc_reader.h), block after block, starting again at the first
// block when the file ends.

#include "input/voc_reader.h"
#include "synth/sources.h"

// The next frame of `input`: its first and second value (0 to 255).
SourcePair fileSource(InputFile& input);

// The next `count` frames of `input`, exactly as `count` calls of fileSource
// give them, each value in two bytes: frame i's values at values[2 i] and
// values[2 i + 1].
void fileSourceWholeFrames(InputFile& input, int count, std::int16_t* values);
