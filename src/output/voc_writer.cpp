#include "output/voc_writer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "output/sound_encoder.h"
#include "output/sound_device.h"
#include "output/voc_format.h"
#include "output/wav_format.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

// Output files may grow beyond 4 GiB; their offsets must survive pwrite().
static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed");

namespace {

void remember(VoiceOutput& output, int error) {
    if (output.error == 0) output.error = error != 0 ? error : EIO;
}

// A stream's reader went away: a stop as for SIGPIPE (the renderer sees it
// at its next progress point), not a failure; what is still to come is
// dropped.
bool readerWentAway(VoiceOutput& output, int error) {
    if (error != EPIPE || !output.stream) return false;
    output.readerGone = true;
    recordStopSignal(SIGPIPE);
    return true;
}

// How long one poll of a stream's reader lasts at most: a stop signal that
// comes just before it starts is seen by then.
constexpr int kLongestPollMs = 20;

// Waits until a stream's reader makes room. False when a stop came first:
// a stop signal, or an Esc (left for the renderer to read).
bool readerReady(VoiceOutput& output) {
    Keyboard* keyboard = output.keyboard;
    for (;;) {
        if (stopSignalReceived() != 0) return false;
        if (keyboard != nullptr && escapeWaiting(*keyboard)) return false;
        pollfd watched[2] = {{output.fd.get(), POLLOUT, 0}, {-1, POLLIN, 0}};
        if (keyboard != nullptr && keyboard->fd >= 0 && !keyboard->ended) watched[1].fd = keyboard->fd;
        if (::poll(watched, 2, kLongestPollMs) > 0 && watched[0].revents != 0) return true;
    }
}

// Writes all of `bytes` at the descriptor's current offset, or at `offset`
// when it is not negative. A short write is carried on with the rest; the
// first failure is remembered. False on a failure.
bool writeAll(VoiceOutput& output, const unsigned char* bytes, std::size_t count, std::int64_t offset) {
    if (!output.fd) return true;  // no file: the bytes go nowhere
    while (count > 0) {
        const ssize_t n = offset < 0 ? ::write(output.fd.get(), bytes, count)
                                     : ::pwrite(output.fd.get(), bytes, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && output.blockingFlags >= 0) {
                if (readerReady(output)) continue;
                output.givenUp = true;
                return false;
            }
            if (!readerWentAway(output, errno)) remember(output, errno);
            return false;
        }
        if (n == 0) {  // no progress and no reason given
            remember(output, EIO);
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
        if (offset >= 0) {
            offset += n;
        } else {
            output.reached += n;
        }
    }
    return true;
}

// The bytes of one sample frame as sampleBytes counts them: two 8-bit or
// two 16-bit samples.
std::int64_t frameBytes(const VoiceOutput& output) { return output.bits == 16 ? 4 : 2; }

// Whether the header of a stream declares its length (a WAV's within its
// 32-bit sizes, a FLAC's stream info).
bool declaresLength(const VoiceOutput& output) {
    if (output.declaredFrames < 0) return false;
    if (output.format == OutputFormat::WAV) return frameBytes(output) * output.declaredFrames <= kWavLargestDataSize;
    return output.format == OutputFormat::FLAC;
}

// How many of `frames` more sample frames the output keeps: a stream whose
// header declared its length holds no more than that.
std::size_t framesKept(const VoiceOutput& output, std::size_t frames) {
    if (!output.stream || !declaresLength(output)) return frames;
    const std::int64_t room = std::max<std::int64_t>(output.declaredFrames - output.sampleBytes / frameBytes(output), 0);
    return static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(frames)));
}

bool failed(const VoiceOutput& output) { return output.error != 0 || output.readerGone || output.givenUp; }

// A pipe's or a socket's writes made non-blocking, and put back as they were.
void writeWithoutBlocking(VoiceOutput& output, int flags) {
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (::fcntl(output.fd.get(), F_SETFL, flags | O_NONBLOCK) == 0) output.blockingFlags = flags;
}

void putBackBlocking(VoiceOutput& output) {
    if (output.blockingFlags < 0 || !output.fd) return;
    (void)::fcntl(output.fd.get(), F_SETFL, output.blockingFlags);
    output.blockingFlags = -1;
}

void prepare(VoiceOutput& output, int fd, const std::string& path, OutputFormat format) {
    output.format = format;
    output.fd = UniqueFd(fd);
    output.path = path;
    output.buffer.assign(kOutputBufferSize, 0);
    output.used = 0;
    output.flushed = 0;
    output.end = 0;
    output.error = 0;
    output.readerGone = false;
    output.givenUp = false;
    output.blockingFlags = -1;
    output.sampleBytes = 0;
    output.declaredFrames = -1;
    output.openBlock = -1;
    output.blockStarts.clear();
    output.wholeEnd = 0;
    output.reached = 0;
    output.encoder.reset();
}

// Starts the encoder of a compressed format on the new output; a refusal
// (already checked, so hardly ever) fails the creation with EINVAL.
bool startIfEncoded(VoiceOutput& output) {
    if (!needsEncoder(output.format)) return true;
    std::string reason;
    if (startEncoder(output, reason)) return true;
    output.fd.reset();
    errno = EINVAL;
    return false;
}

// The voice file's parts known to be whole in the file: everything before
// the latest block pair that started at or before `reached`.
void noteWholeParts(VoiceOutput& output) {
    if (output.format != OutputFormat::VOC) return;
    std::size_t kept = 0;
    for (const std::int64_t start : output.blockStarts) {
        if (start <= output.reached) {
            output.wholeEnd = std::max(output.wholeEnd, start);
        } else {
            output.blockStarts[kept++] = start;
        }
    }
    output.blockStarts.resize(kept);
}

// After a failed write, the file is cut back to what a decoder reads whole:
// a voice file to its last complete block pair, followed by the terminator;
// a WAV to its last complete frame, its sizes saying so. A compressed file
// cannot be finished without the encoder's last writes: it is removed, as is
// a file that holds not even its header. Devices and streams are left as
// they are, and so is a file that the path no longer names.
void cutShortAfterFailure(VoiceOutput& output) {
    if (!output.ownFile || output.stream || !output.fd) return;
    const int fd = output.fd.get();
    std::int64_t keep = -1;
    if (output.format == OutputFormat::VOC && output.wholeEnd >= kVoiceHeaderSize) {
        keep = output.wholeEnd;
        if (::ftruncate(fd, static_cast<off_t>(keep)) == 0) {
            const unsigned char terminator = kTerminator;
            (void)::pwrite(fd, &terminator, 1, static_cast<off_t>(keep));
        }
        return;
    }
    if (output.format == OutputFormat::WAV && output.reached >= kWavHeaderSize) {
        const std::int64_t frameBytes = output.bits == 16 ? 4 : 2;
        const std::int64_t data = (output.reached - kWavHeaderSize) / frameBytes * frameBytes;
        unsigned char header[kWavHeaderSize];
        wavHeader(header, static_cast<std::uint32_t>(std::min<std::int64_t>(data, 0xFFFFFFFF)), output.bits);
        if (::ftruncate(fd, static_cast<off_t>(kWavHeaderSize + data)) == 0) {
            (void)::pwrite(fd, header, kWavHeaderSize, 0);
        }
        return;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::stat(output.path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        ::unlink(output.path.c_str());
    }
}

// Takes the lock of an output file that every zimb writing it takes; false
// when another holds it. A file system without locks is written all the
// same.
bool lockOutput(int fd) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0 || errno != EWOULDBLOCK;
}

}  // namespace

bool createVoiceOutput(VoiceOutput& output, const std::string& path, OutputFormat format) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // A pipe or a socket is refused: block lengths are patched in place, and
    // writing into a pipe that nobody reads would wait for ever, deaf to
    // the stop signals. (Standard output is the way to a pipe.)
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        ::close(fd);
        errno = ESPIPE;
        return false;
    }
    const bool regular = S_ISREG(status.st_mode);
    if (regular) {
        // Another zimb writing the same file holds its lock: the file is left
        // as it is. A file system without locks is written all the same.
        if (!lockOutput(fd)) {
            ::close(fd);
            errno = EWOULDBLOCK;
            return false;
        }
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
    }
    prepare(output, fd, path, format);
    output.stream = false;
    output.ownFile = regular;
    return startIfEncoded(output);
}

bool openStreamOutput(VoiceOutput& output, int fd, OutputFormat format) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    struct stat status {};
    const int flags = ::fcntl(copy, F_GETFL);
    // A regular file at its start, not appended to, takes the length patches.
    const bool regular = ::fstat(copy, &status) == 0 && S_ISREG(status.st_mode);
    const bool seekable = regular && flags >= 0 && (flags & O_APPEND) == 0 && ::lseek(copy, 0, SEEK_CUR) == 0;
    // A regular file is locked as a named output is: two zimbs writing one
    // file through standard output would mix their bytes.
    if (regular && !lockOutput(copy)) {
        ::close(copy);
        errno = EWOULDBLOCK;
        return false;
    }
    prepare(output, copy, "-", format);
    output.stream = !seekable;
    output.ownFile = false;
    // The descriptor's status is shared with whoever else holds it (the
    // shell's standard output): changed for the render only.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) writeWithoutBlocking(output, flags);
    return startIfEncoded(output);
}

void createUnfiledOutput(VoiceOutput& output) {
    prepare(output, -1, std::string(), OutputFormat::VOC);
    output.stream = false;
    output.ownFile = false;
}

void flushVoiceOutput(VoiceOutput& output) {
    // A stream's voice file block pair waits until its length is known.
    std::size_t count = output.used;
    if (output.stream && output.format == OutputFormat::VOC && output.openBlock >= 0 && !failed(output)) {
        count = static_cast<std::size_t>(std::max<std::int64_t>(output.openBlock - output.flushed, 0));
    }
    // After a failure the file is spoilt: later bytes are counted, not written,
    // so that the positions handed out stay those of a complete file.
    if (!failed(output)) {
        output.reached = output.flushed;
        writeAll(output, output.buffer.data(), count, -1);
        noteWholeParts(output);
    }
    std::memmove(output.buffer.data(), output.buffer.data() + count, output.used - count);
    output.flushed += static_cast<std::int64_t>(count);
    output.used -= count;
    // A held block pair longer than half the buffer: room for as much again.
    if (output.buffer.size() - output.used < output.buffer.size() / 2) output.buffer.resize(2 * output.buffer.size());
}

void writeContainerBytes(VoiceOutput& output, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        if (output.used == output.buffer.size()) flushVoiceOutput(output);
        const std::size_t n = std::min(count, output.buffer.size() - output.used);
        std::memcpy(output.buffer.data() + output.used, bytes, n);
        output.used += n;
        bytes += n;
        count -= n;
    }
    output.end = std::max(output.end, outputPosition(output));
}

void writeSamples(VoiceOutput& output, const unsigned char* bytes, std::size_t count) {
    if (output.device != nullptr) playSamples(*output.device, bytes, count);
    // A stream whose header declared its length holds no more than that.
    std::size_t kept = count;
    if (output.stream && declaresLength(output)) {
        const std::int64_t room = std::max<std::int64_t>(frameBytes(output) * output.declaredFrames - output.sampleBytes, 0);
        kept = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(count)));
    }
    output.sampleBytes += static_cast<std::int64_t>(kept);
    if (output.encoder) {
        encodeSamples(output, bytes, kept);
    } else {
        writeContainerBytes(output, bytes, kept);
    }
}

void writeSamples16(VoiceOutput& output, const std::int16_t* samples, std::size_t count) {
    if (output.device != nullptr) playSamples16(*output.device, samples, count);
    const std::size_t frames = framesKept(output, count / 2);
    if (output.bits == 16 && !output.encoder) {
        // WAV: little-endian, in pieces through the buffer.
        unsigned char bytes[1024];
        for (std::size_t done = 0; done < 2 * frames;) {
            const std::size_t n = std::min<std::size_t>(2 * frames - done, sizeof bytes / 2);
            for (std::size_t i = 0; i < n; ++i) {
                const auto value = static_cast<std::uint16_t>(samples[done + i]);
                bytes[2 * i] = static_cast<unsigned char>(value);
                bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
            }
            writeContainerBytes(output, bytes, 2 * n);
            done += n;
        }
        output.sampleBytes += static_cast<std::int64_t>(4 * frames);
    } else if (output.encoder) {
        encodeWideSamples(output, samples, frames);
        output.sampleBytes += static_cast<std::int64_t>((output.bits == 16 ? 4 : 2) * frames);
    } else {
        // An 8-bit container: the samples reduced to bytes.
        unsigned char bytes[1024];
        for (std::size_t done = 0; done < 2 * frames;) {
            const std::size_t n = std::min<std::size_t>(2 * frames - done, sizeof bytes);
            reduceToBytes(samples + done, bytes, n);
            writeContainerBytes(output, bytes, n);
            done += n;
        }
        output.sampleBytes += static_cast<std::int64_t>(2 * frames);
    }
}

void writeVoiceHeader(VoiceOutput& output) {
    switch (output.format) {
        case OutputFormat::VOC:
            writeContainerBytes(output, kVoiceHeader, sizeof kVoiceHeader);
            output.wholeEnd = 0;
            output.blockStarts.push_back(kVoiceHeaderSize);  // the header is whole once this is in the file
            break;
        case OutputFormat::WAV: {
            // A file's sizes come at the close; a stream's are declared now,
            // unless they are beyond what the header can say.
            std::uint32_t dataSize = kWavUnknownDataSize;
            if (output.stream && declaresLength(output)) {
                dataSize = static_cast<std::uint32_t>(frameBytes(output) * output.declaredFrames);
            }
            unsigned char header[kWavHeaderSize];
            wavHeader(header, dataSize, output.bits);
            writeContainerBytes(output, header, sizeof header);
            break;
        }
        default:
            if (output.stream && output.declaredFrames >= 0) declareStreamLength(output);
            break;
    }
}

std::int64_t writeBlockHeaders(VoiceOutput& output, std::int32_t length) {
    if (output.format != OutputFormat::VOC) return outputPosition(output);
    unsigned char headers[kBlockPairOverhead];
    std::memcpy(headers, kExtendedBlock, sizeof kExtendedBlock);
    headers[8] = kSoundDataType;
    putU24le(headers + kLengthFieldOffset, static_cast<std::uint32_t>(length));
    headers[12] = kTimeConstantByte;
    headers[13] = kPackUnsigned8;
    output.openBlock = outputPosition(output);
    output.blockStarts.push_back(output.openBlock);
    const std::int64_t lengthPosition = output.openBlock + kLengthFieldOffset;
    writeContainerBytes(output, headers, sizeof headers);
    return lengthPosition;
}

void patchBlockLength(VoiceOutput& output, std::int64_t lengthPosition, std::int32_t length) {
    constexpr std::int64_t kFieldSize = 3;
    if (output.format != OutputFormat::VOC) return;
    if (lengthPosition < 0 || lengthPosition + kFieldSize > outputPosition(output)) return;
    unsigned char field[kFieldSize];
    putU24le(field, static_cast<std::uint32_t>(length));
    // The bytes of the field that are still in the buffer are patched there;
    // those already in the file are rewritten at their offset.
    const std::int64_t inFile = std::clamp<std::int64_t>(output.flushed - lengthPosition, 0, kFieldSize);
    for (std::int64_t i = inFile; i < kFieldSize; ++i) {
        output.buffer[static_cast<std::size_t>(lengthPosition + i - output.flushed)] = field[i];
    }
    if (inFile > 0 && !failed(output)) {
        writeAll(output, field, static_cast<std::size_t>(inFile), lengthPosition);
    }
}

void writeTerminator(VoiceOutput& output) {
    if (output.format != OutputFormat::VOC) return;
    const unsigned char terminator = kTerminator;
    output.openBlock = -1;  // the last block pair is whole
    output.blockStarts.push_back(outputPosition(output));
    writeContainerBytes(output, &terminator, 1);
}

int closeVoiceOutput(VoiceOutput& output) {
    if (!output.fd) return output.error;
    if (output.encoder) finishEncoder(output);
    output.openBlock = -1;
    flushVoiceOutput(output);
    if (output.format == OutputFormat::WAV && !output.stream && !failed(output)) {
        unsigned char header[kWavHeaderSize];
        const std::int64_t data = output.sampleBytes;
        wavHeader(header, static_cast<std::uint32_t>(std::min<std::int64_t>(data, 0xFFFFFFFF)), output.bits);
        writeAll(output, header, kWavHeaderSize, 0);
    }
    if (output.error != 0) cutShortAfterFailure(output);
    putBackBlocking(output);
    if (output.fd.reset() != 0 && !output.readerGone) remember(output, errno);
    return output.error;
}

void abandonVoiceOutput(VoiceOutput& output) {
    if (output.error == 0 && output.format == OutputFormat::VOC) {
        output.openBlock = -1;
        flushVoiceOutput(output);
        putBackBlocking(output);
        output.fd.reset();
        return;
    }
    closeVoiceOutput(output);
}
