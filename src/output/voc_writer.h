#pragma once
// Writing the output: a voice file (the default), a WAV file, or a FLAC,
// Ogg Vorbis, Opus or MP3 file through libsndfile's encoders. The renderer
// sees one interface whatever the container: it opens and patches voice file
// block pairs (a no-op in the other containers) and hands every sample byte
// to writeSamples.
//
// All writes go through one buffer; a block's length field is patched in the
// buffer when it is still there, else in the file at its offset. Written to
// a stream (standard output that cannot seek), a voice file's block pair is
// held in the buffer until the next one opens, so that its length is known
// when it goes out. Write failures are remembered (`error`) and looked at by
// the caller at block ends and at the close.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/output_format.h"
#include "platform/file.h"

struct Keyboard;
struct SoundDevice;

inline constexpr std::size_t kOutputBufferSize = 64 * 1024;

// libsndfile's end of a compressed output (sound_encoder.cpp).
struct SoundEncoder;
struct SoundEncoderDeleter {
    void operator()(SoundEncoder* encoder) const noexcept;
};

// Without a file (fd not open) the bytes are counted and go nowhere: the
// output of a session that is only played.
struct VoiceOutput {
    OutputFormat format = OutputFormat::VOC;
    UniqueFd fd;
    std::string path;     // as the user named it; "-" for standard output
    bool stream = false;  // written in order only: never a seek back
    bool ownFile = false; // a regular file that this run created or emptied
    std::vector<unsigned char> buffer;  // kOutputBufferSize bytes, more while a stream holds a long block
    std::size_t used = 0;               // bytes waiting in buffer
    std::int64_t flushed = 0;           // file offset of buffer[0]
    std::int64_t end = 0;               // the file's length as written so far
    int error = 0;                      // errno of the first failure, 0 if none
    bool readerGone = false;            // a stream whose reader went away (SIGPIPE)
    // A stream given up at a stop that came while a write waited for its
    // reader: nothing more is written to it.
    bool givenUp = false;
    // A pipe's or a socket's status flags before its writes were made
    // non-blocking, to put back at the close; -1: none changed.
    int blockingFlags = -1;
    std::int64_t sampleBytes = 0;       // sample bytes handed to writeSamples
    // The session's sample frames as the checking pass reckons them (-1:
    // not known), which a stream's header declares where its container
    // holds a length (WAV, FLAC): set before writeVoiceHeader. A stream
    // takes no frame beyond them.
    std::int64_t declaredFrames = -1;
    // Voice file: the offset of the block pair now open (-1: none), and the
    // end of the last part known to be whole in the file (the header, or a
    // block pair that the next one follows) once a write has failed.
    std::int64_t openBlock = -1;
    std::vector<std::int64_t> blockStarts;  // block pairs opened since the last flush
    std::int64_t wholeEnd = 0;
    std::int64_t reached = 0;  // bytes of the file written before a failure
    std::unique_ptr<SoundEncoder, SoundEncoderDeleter> encoder;
    // Where the sample bytes are played as they are written, if anywhere.
    SoundDevice* device = nullptr;
    // Bits of a sample in the file: 8, or 16 for WAV and FLAC (set before
    // the output is created).
    int bits = 8;
    // Where an Esc that comes while a stream's write waits can be seen.
    Keyboard* keyboard = nullptr;
};

// Creates `path` (or empties it) for reading and writing, as a container of
// `format`, and takes an advisory lock on it, which it holds until it is
// closed. False when it cannot be created; errno then tells why, EWOULDBLOCK
// meaning that another process holds the lock (the file is then untouched).
// A compressed format's encoder must have been checked (checkEncoder).
bool createVoiceOutput(VoiceOutput& output, const std::string& path, OutputFormat format = OutputFormat::VOC);

// The same on standard output (`fd`, duplicated), named "-". A regular file
// at its start is written like a named one; anything else as a stream. A
// pipe's or a socket's writes never block: while its reader does not read,
// a write waits in a poll that a stop signal or an Esc ends at once (the
// stream is then given up where it stands).
bool openStreamOutput(VoiceOutput& output, int fd, OutputFormat format);

// An output without a file, for a session that is only played.
void createUnfiledOutput(VoiceOutput& output);

// The file offset at which the next byte will be written.
inline std::int64_t outputPosition(const VoiceOutput& output) {
    return output.flushed + static_cast<std::int64_t>(output.used);
}

void flushVoiceOutput(VoiceOutput& output);

// Bytes of the container itself (headers, encoded data), in order.
void writeContainerBytes(VoiceOutput& output, const unsigned char* bytes, std::size_t count);

// Sample bytes, in the order they are heard, whole frames (left, right) in
// runs of any length: every sample byte reaches the output through here, in
// whatever container, and nothing else does. They go into the file, and onto
// the sound device when one is attached, which waits while its buffer is full.
void writeSamples(VoiceOutput& output, const unsigned char* samples, std::size_t count);

// The 16-bit value of a sample byte: the same sound, (b - 128) * 256.
inline std::int16_t sampleFromByte(unsigned char byte) { return static_cast<std::int16_t>((byte - 128) * 256); }

// The sample byte of a 16-bit value: 128 + the value / 256, rounded
// (halves away from the midpoint), clamped to 0..255. For (b - 128) * 256
// it is b.
inline unsigned char sampleByte16(std::int16_t value) {
    const int rounded = (value + (value >= 0 ? 128 : -128)) / 256;  // toward zero after the half
    const int byte = 128 + rounded;
    return static_cast<unsigned char>(byte > 255 ? 255 : byte);
}

inline void reduceToBytes(const std::int16_t* samples, unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = sampleByte16(samples[i]);
}

// Whether the output takes 16-bit samples rather than bytes: a 16-bit
// WAV or FLAC, and the lossy encoders (which take more than 8 bits).
inline bool takesWideSamples(const VoiceOutput& output) {
    return output.bits == 16 || output.format == OutputFormat::VORBIS || output.format == OutputFormat::OPUS ||
           output.format == OutputFormat::MP3;
}

// Signed 16-bit samples, whole frames (left, right), the one way in for
// mixed sound: into a 16-bit file as they are, to a lossy encoder as they
// are, into an 8-bit container reduced to bytes (sampleByte16). The sound
// device is handed them reduced to bytes.
void writeSamples16(VoiceOutput& output, const std::int16_t* samples, std::size_t count);

// One frame: its left and right sample.
inline void writeFrame(VoiceOutput& output, unsigned char left, unsigned char right) {
    const unsigned char frame[2] = {left, right};
    writeSamples(output, frame, sizeof frame);
}

// The container's header: the voice file's 26 bytes, the WAV's 44 (its
// lengths written at the close; a stream's declared), nothing for an
// encoder, which wrote its own (a FLAC stream's total frames declared in it).
void writeVoiceHeader(VoiceOutput& output);
// Opens a block pair with the planned `length` (its low 24 bits); returns the
// file offset of the length field. In the other containers nothing is
// written, and the result is the position.
std::int64_t writeBlockHeaders(VoiceOutput& output, std::int32_t length);
// Rewrites the length field at `lengthPosition` with the low 24 bits of
// `length`; writing goes on at the end of the file. Voice files only.
void patchBlockLength(VoiceOutput& output, std::int64_t lengthPosition, std::int32_t length);
// The voice file's terminator byte 00; nothing in the other containers.
void writeTerminator(VoiceOutput& output);

// Finishes the container (the WAV's lengths, the encoder's last frames and
// stream end), flushes and closes the file. 0 when every write and the close
// succeeded, else the errno of the first failure; the file is then cut back
// to what decoders read whole (see cutShortAfterFailure).
int closeVoiceOutput(VoiceOutput& output);

// Closes the output of a render that an error ended: after a failed write as
// closeVoiceOutput does; otherwise the voice file keeps what was written,
// without its terminator, and the other containers are finished as at a close.
void abandonVoiceOutput(VoiceOutput& output);
