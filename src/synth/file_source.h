#pragma once
// The voice file source: the frames of an input voice file, block after
// block, starting again at the first block when the file ends.

#include "output/voc_reader.h"
#include "synth/sources.h"

// The next frame of `input`: its first and second byte (0 to 255).
SourcePair fileSource(InputFile& input);
