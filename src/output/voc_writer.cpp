#include "output/voc_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "output/sound_device.h"
#include "output/voc_format.h"

// Output files may grow beyond 4 GiB; their offsets must survive pwrite().
static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed");

namespace {

void remember(VoiceOutput& output, int error) {
    if (output.error == 0) output.error = error != 0 ? error : EIO;
}

// Writes all of `bytes` at the descriptor's current offset, or at `offset`
// when it is not negative. A short write is carried on with the rest; the
// first failure is remembered.
void writeAll(VoiceOutput& output, const unsigned char* bytes, std::size_t count, std::int64_t offset) {
    if (!output.fd) return;  // no file: the bytes go nowhere
    while (count > 0) {
        const ssize_t n = offset < 0 ? ::write(output.fd.get(), bytes, count)
                                     : ::pwrite(output.fd.get(), bytes, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            remember(output, errno);
            return;
        }
        if (n == 0) {  // no progress and no reason given
            remember(output, EIO);
            return;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
}

// Bytes of any kind: headers and samples alike.
void writeBytes(VoiceOutput& output, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        if (output.used == kOutputBufferSize) flushVoiceOutput(output);
        const std::size_t n = std::min(count, kOutputBufferSize - output.used);
        std::memcpy(output.buffer.get() + output.used, bytes, n);
        output.used += n;
        bytes += n;
        count -= n;
    }
}

}  // namespace

bool createVoiceOutput(VoiceOutput& output, const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A pipe or a socket is refused: block lengths are patched in place, and
    // writing into a pipe that nobody reads would wait for ever, deaf to
    // the stop signals.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        ::close(fd);
        errno = ESPIPE;
        return false;
    }
    output.fd = UniqueFd(fd);
    output.path = path;
    if (!output.buffer) output.buffer = std::make_unique_for_overwrite<unsigned char[]>(kOutputBufferSize);
    output.used = 0;
    output.flushed = 0;
    output.error = 0;
    return true;
}

void createUnfiledOutput(VoiceOutput& output) {
    output.fd.reset();
    output.path.clear();
    if (!output.buffer) output.buffer = std::make_unique_for_overwrite<unsigned char[]>(kOutputBufferSize);
    output.used = 0;
    output.flushed = 0;
    output.error = 0;
}

void flushVoiceOutput(VoiceOutput& output) {
    // After a failure the file is spoilt: later bytes are counted, not written,
    // so that the positions handed out stay those of a complete file.
    if (output.error == 0) writeAll(output, output.buffer.get(), output.used, -1);
    output.flushed += static_cast<std::int64_t>(output.used);
    output.used = 0;
}

void writeSamples(VoiceOutput& output, const unsigned char* bytes, std::size_t count) {
    writeBytes(output, bytes, count);
    if (output.device != nullptr) playSamples(*output.device, bytes, count);
}

void writeVoiceHeader(VoiceOutput& output) { writeBytes(output, kVoiceHeader, sizeof kVoiceHeader); }

std::int64_t writeBlockHeaders(VoiceOutput& output, std::int32_t length) {
    unsigned char headers[kBlockPairOverhead];
    std::memcpy(headers, kExtendedBlock, sizeof kExtendedBlock);
    headers[8] = kSoundDataType;
    putU24le(headers + kLengthFieldOffset, static_cast<std::uint32_t>(length));
    headers[12] = kTimeConstantByte;
    headers[13] = kPackUnsigned8;
    const std::int64_t lengthPosition = outputPosition(output) + kLengthFieldOffset;
    writeBytes(output, headers, sizeof headers);
    return lengthPosition;
}

void patchBlockLength(VoiceOutput& output, std::int64_t lengthPosition, std::int32_t length) {
    constexpr std::int64_t kFieldSize = 3;
    if (lengthPosition < 0 || lengthPosition + kFieldSize > outputPosition(output)) return;
    unsigned char field[kFieldSize];
    putU24le(field, static_cast<std::uint32_t>(length));
    // The bytes of the field that are still in the buffer are patched there;
    // those already in the file are rewritten at their offset.
    const std::int64_t inFile = std::clamp<std::int64_t>(output.flushed - lengthPosition, 0, kFieldSize);
    for (std::int64_t i = inFile; i < kFieldSize; ++i) {
        output.buffer[static_cast<std::size_t>(lengthPosition + i - output.flushed)] = field[i];
    }
    if (inFile > 0 && output.error == 0) {
        writeAll(output, field, static_cast<std::size_t>(inFile), lengthPosition);
    }
}

void writeTerminator(VoiceOutput& output) {
    const unsigned char terminator = kTerminator;
    writeBytes(output, &terminator, 1);
}

int closeVoiceOutput(VoiceOutput& output) {
    if (!output.fd) return output.error;
    flushVoiceOutput(output);
    if (output.fd.reset() != 0) remember(output, errno);
    return output.error;
}
