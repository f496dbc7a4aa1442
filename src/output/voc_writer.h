#pragma once
// Writing the output voice file. All writes go through one buffer; a block's
// length field is patched in the buffer when it is still there, else in the
// file at its offset. Write failures are remembered (`error`) and looked at
// by the caller at block ends and at the close.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

struct SoundDevice;

inline constexpr std::size_t kOutputBufferSize = 64 * 1024;

// Without a file (fd not open) the bytes are counted and go nowhere: the
// output of a session that is only played.
struct VoiceOutput {
    UniqueFd fd;
    std::string path;
    std::unique_ptr<unsigned char[]> buffer;  // kOutputBufferSize bytes
    std::size_t used = 0;                     // bytes waiting in buffer
    std::int64_t flushed = 0;                 // file offset of buffer[0]
    int error = 0;                            // errno of the first failure, 0 if none
    // Where the sample bytes are played as they are written, if anywhere.
    SoundDevice* device = nullptr;
};

// Creates `path` (or empties it) for reading and writing. False when it
// cannot be created; errno then tells why.
bool createVoiceOutput(VoiceOutput& output, const std::string& path);

// An output without a file, for a session that is only played.
void createUnfiledOutput(VoiceOutput& output);

// The file offset at which the next byte will be written.
inline std::int64_t outputPosition(const VoiceOutput& output) {
    return output.flushed + static_cast<std::int64_t>(output.used);
}

void flushVoiceOutput(VoiceOutput& output);

// Sample bytes (whole frames), in the order they are heard: every sample
// byte of the file goes through here, and nothing else does. They go into
// the file, and onto the sound device when one is attached, which waits
// while its buffer is full.
void writeSamples(VoiceOutput& output, const unsigned char* samples, std::size_t count);

// One frame: its left and right sample.
inline void writeFrame(VoiceOutput& output, unsigned char left, unsigned char right) {
    const unsigned char frame[2] = {left, right};
    writeSamples(output, frame, sizeof frame);
}

// The 26 header bytes.
void writeVoiceHeader(VoiceOutput& output);
// Opens a block pair with the planned `length` (its low 24 bits); returns the
// file offset of the length field.
std::int64_t writeBlockHeaders(VoiceOutput& output, std::int32_t length);
// Rewrites the length field at `lengthPosition` with the low 24 bits of
// `length`; writing goes on at the end of the file.
void patchBlockLength(VoiceOutput& output, std::int64_t lengthPosition, std::int32_t length);
// The terminator byte 00.
void writeTerminator(VoiceOutput& output);

// Flushes and closes the file. 0 when every write and the close succeeded,
// else the errno of the first failure.
int closeVoiceOutput(VoiceOutput& output);
