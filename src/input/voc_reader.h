#pragma once
// Reading an input voice file: the header skip, the block lengths and the
// bytes of the frames, through a buffer of our own. The end-of-file
// indicator works like a stdio stream's: set by a read that tries to go past
// the last byte, cleared by a seek.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/file.h"

// The frames per second of every input, as the renderer takes them.
inline constexpr int kInputFrameRate = 22050;

// One frame of an input: its first and second value (the left and the right
// sample of a stereo file), on the 8-bit sample scale.
struct InputFrame {
    unsigned char first = 128;
    unsigned char second = 128;
};

inline constexpr std::size_t kInputBufferSize = 64 * 1024;

// A run of more blocks without frames than this ends the file for the
// reader: a file made mostly of empty blocks would otherwise be scanned from
// end to end for each frame. Files the program writes have such a block only
// at the end of a segment.
inline constexpr int kMaxEmptyBlocks = 1024;

// The decoder of a sound file other than a voice file (input/decoded_source.h).
struct DecodedInput;
struct DecodedInputDeleter {
    void operator()(DecodedInput* decoded) const noexcept;
};

// Which file an open descriptor is, whatever name led to it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct InputFile {
    UniqueFd fd;
    std::string name;
    FileIdentity identity;  // to keep the output off every input
    std::unique_ptr<unsigned char[]> buffer;  // kInputBufferSize bytes
    std::size_t position = 0;                 // next byte in buffer
    std::size_t size = 0;                     // bytes in buffer
    std::int64_t bufferOffset = 0;            // file offset of buffer[0]
    bool eof = false;
    // Frames still to be taken from the current sound-data block (the file
    // source's count); 0 right after opening.
    std::int32_t framesLeft = 0;
    // Set when the file is not a voice file but a sound file that is decoded
    // (it reads through `fd`); the voice-file fields above are then unused.
    std::unique_ptr<DecodedInput, DecodedInputDeleter> decoded;
};

enum class InputOpenResult {
    OK,         // open, header skipped, framesLeft 0
    NOT_FOUND,  // cannot be opened for reading
    NO_FRAMES,  // opens, but holds no sample frame at all
    UNREADABLE,  // neither a voice file nor a sound file that can be decoded
    NO_DECODER,  // not a voice file, and this build decodes no other files
};

// Opens `name` for binary reading, checks that it holds at least one frame,
// and skips its header. A file that does not begin with the voice file
// signature (nor is a shorter piece of it) is opened as a sound file to be
// decoded instead (openDecodedInput).
InputOpenResult openInputFile(InputFile& input, const std::string& name);

// Reads 26 bytes and discards them.
void skipVoiceHeader(InputFile& input);

// Reads the 9 lead bytes of a block pair (restarting once at offset 26 when
// that read meets the end of the file), then the 5 length bytes; returns the
// 24-bit length.
std::int32_t readBlockLength(InputFile& input);

// Reads the 9 lead bytes and the 5 length bytes of the block pair at the
// current position, without going back to the first block. False (and eof
// set) when the file ends before all 14 bytes; else `length` is the 24-bit
// length.
bool readBlockHeader(InputFile& input, std::int32_t& length);

// The file offset of the next byte to be read.
inline std::int64_t inputPosition(const InputFile& input) {
    return input.bufferOffset + static_cast<std::int64_t>(input.position);
}

// Absolute seek; clears the end-of-file indicator.
void seekInput(InputFile& input, std::int64_t offset);

// Refills the buffer; false (and eof set) at the end of the file.
bool refillInput(InputFile& input);

// One byte, or -1 once the end of the file has been met.
inline int readInputByte(InputFile& input) {
    if (input.position == input.size && !refillInput(input)) return -1;
    return input.buffer[input.position++];
}
