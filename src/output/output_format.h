#pragma once
// The containers the output can be written in, and how one is chosen: by
// the output name's extension (letters compared without regard to case), or
// by name with --format. The voice file is the default for every other name.

#include <optional>
#include <string>

enum class OutputFormat { VOC, WAV, FLAC, VORBIS, OPUS, MP3 };

// The container for an output file named `path`: .wav, .flac, .ogg and .oga
// (Vorbis), .opus and .mp3 pick theirs; anything else is a voice file.
OutputFormat formatForPath(const std::string& path);

// The container that --format NAME asks for (voc, wav, flac, ogg, oga,
// vorbis, opus, mp3, in any case), or none for a name that is none of them.
std::optional<OutputFormat> formatNamed(const std::string& name);

// The names --format takes, for the message that refuses another.
inline constexpr const char* kFormatNames = "voc, wav, flac, ogg, opus, mp3";

// How the messages name a container: "voice file", "WAV", "FLAC", ...
const char* formatTitle(OutputFormat format);

// Whether the container is written by libsndfile (all but VOC and WAV).
inline bool needsEncoder(OutputFormat format) {
    return format != OutputFormat::VOC && format != OutputFormat::WAV;
}

// Sample frames per second of the written stream: 22050 for all but Opus,
// which takes only a few rates (24000 here, so that it keeps the whole band
// of the sound).
int formatFrameRate(OutputFormat format);

// Bytes a second of sound takes in a compressed container, about (as
// libsndfile's encoders write noise at their default settings; a tone takes
// less in FLAC). 0 for the voice file and WAV, whose sizes are exact.
inline int approximateBytesPerSecond(OutputFormat format) {
    switch (format) {
        case OutputFormat::FLAC:
            return 17000;
        case OutputFormat::VORBIS:
            return 8500;
        case OutputFormat::OPUS:
            return 9200;
        case OutputFormat::MP3:
            return 11000;
        case OutputFormat::VOC:
        case OutputFormat::WAV:
            break;
    }
    return 0;
}
