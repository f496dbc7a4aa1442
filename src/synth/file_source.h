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

// Where the source stands in its file: enough to go back there and take the
// same frames again.
struct FileSourceMark {
    std::int64_t offset = 0;
    std::int32_t framesLeft = 0;
    bool eof = false;
    VoiceCursor cursor;
    bool failed = false;
};

// Whether the source can go back to a mark: a voice file whose frames are
// all taken as they lie can, a converted or decoded file cannot.
bool fileSourceCanRewind(const InputFile& input);
FileSourceMark markFileSource(const InputFile& input);
void rewindFileSource(InputFile& input, const FileSourceMark& mark);
