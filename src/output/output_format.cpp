/*
 * Picks the output's container from a path's extension or from a name, and gives its title and
 * frame rate. Both ways lower the letters first and then compare whole words. They differ on an
 * unknown word: formatForPath falls back to the voice file, while formatNamed returns nothing, so
 * that the caller can refuse it.
 */
#include "output/output_format.h"

#include <string_view>

namespace {

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string lowered(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

std::string fileExtension(const std::string& path) {
    // The directories are cut off first, so that a dot in one of them is not taken for the
    // extension's: "dir.wav/s" has none.
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    // A name that only starts with a dot (".wav") has no extension.
    if (dot == std::string::npos || dot == 0) return std::string();
    // Only the part after the last dot counts: "s.voc.wav" gives "wav", and "s." gives an empty
    // string.
    return lowered(base.substr(dot + 1));
}

// Compares exactly, so the extension must come in small letters and without its dot, as
// fileExtension returns it.
bool isOtherSoundExtension(const std::string& extension) {
    // Sound files of other containers and codecs, raw streams of codecs, and
    // the sound-only variants of video containers.
    static constexpr std::string_view kOthers[] = {
        "m4a", "m4b", "m4r", "mp4a", "aac", "adts", "aiff", "aif", "aifc", "wma", "asf", "mka", "ape",
        "alac", "amr", "awb", "3ga", "au", "snd", "caf", "dsf", "dff", "mp1", "mp2", "mpa", "ac3", "eac3",
        "dts", "wv", "tta", "ra", "spx", "mpc", "tak", "ofr", "w64", "rf64", "bwf", "gsm", "weba", "mid",
        "midi",
    };
    for (std::string_view other : kOthers) {
        if (extension == other) return true;
    }
    return false;
}

OutputFormat formatForPath(const std::string& path) {
    const std::string extension = fileExtension(path);
    if (extension == "wav") return OutputFormat::WAV;
    if (extension == "flac") return OutputFormat::FLAC;
    if (extension == "ogg" || extension == "oga") return OutputFormat::VORBIS;
    if (extension == "opus") return OutputFormat::OPUS;
    if (extension == "mp3") return OutputFormat::MP3;
    // The extensions that isOtherSoundExtension knows end here too: "m4a" gives a voice file.
    return OutputFormat::VOC;
}

std::optional<OutputFormat> formatNamed(const std::string& name) {
    const std::string n = lowered(name);
    if (n == "voc") return OutputFormat::VOC;
    if (n == "wav") return OutputFormat::WAV;
    if (n == "flac") return OutputFormat::FLAC;
    if (n == "ogg" || n == "oga" || n == "vorbis") return OutputFormat::VORBIS;
    if (n == "opus") return OutputFormat::OPUS;
    if (n == "mp3") return OutputFormat::MP3;
    return std::nullopt;
}

const char* formatTitle(OutputFormat format) {
    switch (format) {
        case OutputFormat::VOC:
            return "voice file";
        case OutputFormat::WAV:
            return "WAV";
        case OutputFormat::FLAC:
            return "FLAC";
        case OutputFormat::VORBIS:
            return "Ogg Vorbis";
        case OutputFormat::OPUS:
            return "Opus";
        case OutputFormat::MP3:
            return "MP3";
    }
    // Reached only by a value that is none of the enumerators.
    return "voice file";
}

int formatFrameRate(OutputFormat format) { return format == OutputFormat::OPUS ? 24000 : 22050; }
