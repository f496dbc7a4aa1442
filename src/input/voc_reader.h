#pragma once
// Reading an input voice file, block by block as each block says: sound data
// (8-bit unsigned and 16-bit signed PCM, A-law and mu-law, mono or stereo,
// at any rate), continuations, silence, repeats, markers and text, and the
// extended blocks that set the format of the next sound data. The frames
// come out as the renderer takes them: stereo, 8-bit unsigned, 22050 per
// second, the file over and over from its first block.
//
// A block of 8-bit stereo at 22050 frames per second (the layout the program
// writes) is handed out as its bytes lie in the file; any other block is
// converted a chunk at a time: a mono value goes to both ears, 16-bit values
// are reduced to 8 bits as other sound files are (input/decoded_source.h),
// and another rate is resampled with libsamplerate.
//
// The whole block chain is checked when the file is opened, so a file the
// reader cannot take is refused then, with the reason. What is found then is
// kept: where long runs of blocks without frames begin and end, so that no
// pass through the file walks them again.
//
// The bytes are read through a buffer of our own. The end-of-file indicator
// works like a stdio stream's: set by a read that tries to go past the last
// byte, cleared by a seek.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/file.h"
#include "platform/truncate.h"

// The frames per second of every input, as the renderer takes them.
inline constexpr int kInputFrameRate = 22050;

// One frame of an input: its first and second value (the left and the right
// sample of a stereo file), on the 8-bit sample scale.
struct InputFrame {
    unsigned char first = 128;
    unsigned char second = 128;
};

inline constexpr std::size_t kInputBufferSize = 64 * 1024;

// A run of at least this many blocks without frames is remembered when the
// file is opened, and jumped over from then on.
inline constexpr int kRememberedRun = 4;
// At most this many runs are remembered (16 bytes each); later ones are
// walked.
inline constexpr std::size_t kMaxRememberedRuns = 1 << 16;

inline constexpr std::uint32_t kNoExtendedKey = 0xFFFFFFFF;

// The decoder of a sound file other than a voice file (input/decoded_source.h).
struct DecodedInput;
struct DecodedInputDeleter {
    void operator()(DecodedInput* decoded) const noexcept;
};

// The conversion of voice data other than 8-bit stereo at 22050 frames per
// second (voc_reader.cpp).
struct VoiceConverter;
struct VoiceConverterDeleter {
    void operator()(VoiceConverter* converter) const noexcept;
};

// Which file an open descriptor is, whatever name led to it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class VoiceCodec : std::uint8_t { UNSIGNED_8, SIGNED_16, ALAW, MULAW };

// The sample format of a sound-data block.
struct VoiceFormat {
    std::int32_t rate = 0;  // frames per second; 0: none yet
    int channels = 0;
    VoiceCodec codec = VoiceCodec::UNSIGNED_8;
    bool operator==(const VoiceFormat&) const = default;
};

// Where the reader stands in the block chain, and what the blocks read so
// far have set.
struct VoiceCursor {
    std::int64_t next = 0;     // offset of the next block header
    VoiceFormat format;        // of the last sound-data block: what a continuation holds
    bool extended = false;     // an extended block waits for its sound-data block
    VoiceFormat extendedFormat;
    std::int64_t loopStart = -1;  // the first block of a repeat being played, or -1
    std::int32_t loopLeft = 0;    // times still to go back to loopStart
    bool loopGaveFrames = false;  // the current time through the repeat gave a frame
    bool gaveFrames = false;      // the current pass through the file gave a frame
    int framelessPasses = 0;      // passes in a row that gave no frame
};

// A run of blocks without frames, remembered: from the header at `from`
// the reader goes on at `to`, with the format the run leaves.
struct VoiceJump {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool setsFormat = false;
    VoiceFormat format;
};

struct InputFile {
    UniqueFd fd;
    std::string name;
    FileIdentity identity;  // to keep the output off every input
    std::unique_ptr<unsigned char[]> buffer;  // kInputBufferSize bytes
    std::size_t readSize = kInputBufferSize;  // bytes one refill asks for
    std::size_t position = 0;                 // next byte in buffer
    std::size_t size = 0;                     // bytes in buffer
    std::int64_t bufferOffset = 0;            // file offset of buffer[0]
    bool eof = false;
    // 8-bit stereo frames at 22050 still to be taken as they lie from the
    // current sound-data block; 0 right after opening.
    std::int32_t framesLeft = 0;
    std::int64_t fileSize = 0;     // when it was opened
    std::int64_t dataOffset = 0;   // the first block
    VoiceCursor cursor;
    std::vector<VoiceJump> jumps;  // by `from`, ascending
    // The time constant and mode of the last extended block read, and the
    // rate they give.
    std::uint32_t extendedKey = kNoExtendedKey;
    std::int32_t extendedRate = 0;
    // Whether every frame of the file is taken as it lies (no block needs
    // converting): the reader can then be put back to an earlier place.
    bool allRaw = true;
    std::unique_ptr<VoiceConverter, VoiceConverterDeleter> converter;  // set when some block needs it
    // Set when the file is not a voice file but a sound file that is decoded
    // (it reads through `fd`); the voice-file fields above are then unused.
    std::unique_ptr<DecodedInput, DecodedInputDeleter> decoded;
    // Why the file cannot be read (when it is opened), or why it gives no
    // frame any more (while it is read: from then on it gives silence).
    std::string problem;
    // Whether it gave out while read.
    bool failed = false;
    // The offset at which a read last found the end of the file, or -1: the
    // next pass through a file without a terminator asks no read there.
    std::int64_t endSeenAt = -1;
    // A short file's frames are kept: every frame of one whole pass through
    // the file, as it was handed out, so that the passes after it cost no
    // read and no seek, whatever else the file holds (a long text before a
    // few frames would otherwise be read again on every pass). Kept only
    // for frames taken as they lie, up to kMaxKeptPassBytes.
    std::vector<unsigned char> keptPass;
    bool keepingPass = true;       // the current pass, from its start, is being kept
    bool fromKeptPass = false;     // frames come from keptPass
    std::size_t keptPosition = 0;  // next byte of keptPass
    // The file's size and change time when its pass was kept: checked again
    // about once a second of frames, so that a file that changes is read
    // afresh (and its loss found) as when it is read from the file.
    std::int64_t keptFileSize = 0;
    std::int64_t keptChangeTime = 0;
    std::int64_t framesSinceCheck = 0;
    // Reads made of the file (for tests and benchmarks).
    std::uint64_t reads = 0;
};

inline constexpr std::size_t kMaxKeptPassBytes = 1 << 20;

enum class InputOpenResult {
    OK,          // open, at its first block, framesLeft 0
    NOT_FOUND,   // cannot be opened for reading
    NO_FRAMES,   // opens, but holds no sample frame at all
    UNREADABLE,  // neither a voice file nor a sound file that can be decoded
    NO_DECODER,  // not a voice file, and this build decodes no other files
    REFUSED,     // a voice file the reader cannot take; `problem` says why
};

// Opens `name` for binary reading, checks its whole block chain, and stands
// at its first block. A file that does not begin with the voice file
// signature (nor is a shorter piece of it) is opened as a sound file to be
// decoded instead (openDecodedInput).
InputOpenResult openInputFile(InputFile& input, const std::string& name);

// Whether the input gives no frame any more: it lost its frames, or a read
// failed, while it was being read. Its frames are silence from then on, and
// `input.problem` is the message that says so.
inline bool inputFailed(const InputFile& input) { return input.failed; }

// The frames ready to be taken: `frames` (at least 1) frames of two bytes
// each, first and second value, at `bytes`. Valid until the input is used
// again.
struct InputRun {
    const unsigned char* bytes = nullptr;
    std::size_t frames = 0;
};

// The next frames of the voice file (not a decoded one), walking on to the
// next block and starting again at the first block as needed.
InputRun inputRun(InputFile& input);

// Takes `frames` frames (at most the run's) of the run inputRun gave.
void takeInput(InputFile& input, std::size_t frames);

// The next frame of any input: a voice file or a decoded sound file.
InputFrame nextInputFrame(InputFile& input);

// The file offset of the next byte to be read.
inline std::int64_t inputPosition(const InputFile& input) {
    return input.bufferOffset + static_cast<std::int64_t>(input.position);
}

// Absolute seek; clears the end-of-file indicator.
void seekInput(InputFile& input, std::int64_t offset);

// Refills the buffer from the current position on; false (and eof set) at
// the end of the file.
bool refillInput(InputFile& input);

// One byte, or -1 once the end of the file has been met.
inline int readInputByte(InputFile& input) {
    if (input.position == input.size && !refillInput(input)) return -1;
    return input.buffer[input.position++];
}

// The sample byte for a value on the 8-bit scale centred on 0 (-128 to
// 127): rounded, halves away from the midpoint, clamped.
inline unsigned char centredSampleByte(float value) {
    // A NaN passes the clamp and is truncated to 0, the midpoint.
    const double v = std::min(std::max(static_cast<double>(value), -128.0), 127.0);
    return static_cast<unsigned char>(128 + truncateTo<int>(v + std::copysign(0.5, v)));
}

// A sample of A-law or mu-law as a 16-bit linear value.
std::int16_t alawSample(unsigned char code);
std::int16_t mulawSample(unsigned char code);
