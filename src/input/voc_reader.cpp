#include "input/voc_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/voc_format.h"
#include "input/decoded_source.h"

namespace {

// Copies the next `count` bytes into `out`; false when the file ends first
// (the missing bytes are then 0).
bool readInto(InputFile& input, unsigned char* out, std::size_t count) {
    while (count > 0) {
        if (input.position == input.size && !refillInput(input)) {
            std::memset(out, 0, count);
            return false;
        }
        const std::size_t n = std::min(count, input.size - input.position);
        std::memcpy(out, input.buffer.get() + input.position, n);
        input.position += n;
        out += n;
        count -= n;
    }
    return true;
}

// Whether the block chain, read as the file source reads it, reaches at
// least one whole frame.
bool holdsFrame(InputFile& input) {
    unsigned char header[kVoiceHeaderSize];
    if (!readInto(input, header, sizeof header)) return false;
    std::int32_t length = 0;
    for (int emptyBlocks = 0; readBlockHeader(input, length);) {
        if (length / 2 - 1 <= 0) {  // a block without frames
            if (++emptyBlocks > kMaxEmptyBlocks) return false;
            continue;
        }
        unsigned char frame[2];
        return readInto(input, frame, sizeof frame);
    }
    return false;
}

// Whether the file begins with the voice file signature, or is shorter and
// matches it as far as it goes (a voice file cut short: refused as one
// without frames).
bool beginsAsVoiceFile(int fd) {
    unsigned char start[kSignatureLength];
    ssize_t n;
    do {
        n = ::pread(fd, start, sizeof start, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 || std::memcmp(start, kVoiceHeader, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

InputOpenResult openInputFile(InputFile& input, const std::string& name) {
    input.decoded.reset();
    input.fd.reset();
    input.name = name;
    input.position = 0;
    input.size = 0;
    input.bufferOffset = 0;
    input.eof = false;
    input.framesLeft = 0;
    // Only a regular file will do: the source seeks back to the first block,
    // and a device or a pipe may never end (dev/zero) or block the program.
    // Not blocking lets a named pipe be opened to be refused.
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InputOpenResult::NOT_FOUND;
    input.fd = UniqueFd(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        input.fd.reset();
        return InputOpenResult::NOT_FOUND;
    }
    input.identity = FileIdentity{status.st_dev, status.st_ino};
    if (!beginsAsVoiceFile(fd)) return openDecodedInput(input);
    if (!input.buffer) input.buffer = std::make_unique_for_overwrite<unsigned char[]>(kInputBufferSize);
    if (!holdsFrame(input)) {
        input.fd.reset();
        return InputOpenResult::NO_FRAMES;
    }
    seekInput(input, 0);
    skipVoiceHeader(input);
    input.framesLeft = 0;
    return InputOpenResult::OK;
}

void skipVoiceHeader(InputFile& input) {
    unsigned char scratch[kVoiceHeaderSize];
    readInto(input, scratch, sizeof scratch);
}

bool readBlockHeader(InputFile& input, std::int32_t& length) {
    unsigned char lead[kBlockLeadBytes];
    unsigned char field[kBlockLengthBytes];
    if (!readInto(input, lead, sizeof lead) || !readInto(input, field, sizeof field)) return false;
    length = static_cast<std::int32_t>(getU24le(field));
    return true;
}

std::int32_t readBlockLength(InputFile& input) {
    unsigned char lead[kBlockLeadBytes];
    if (!readInto(input, lead, sizeof lead)) {
        seekInput(input, kVoiceHeaderSize);
        readInto(input, lead, sizeof lead);
    }
    unsigned char field[kBlockLengthBytes];
    readInto(input, field, sizeof field);
    return static_cast<std::int32_t>(getU24le(field));
}

void seekInput(InputFile& input, std::int64_t offset) {
    input.eof = false;
    offset = std::max<std::int64_t>(offset, 0);
    // A seek within the bytes at hand (the usual restart of a short file at
    // its first block) costs no read.
    if (offset >= input.bufferOffset && offset <= input.bufferOffset + static_cast<std::int64_t>(input.size)) {
        input.position = static_cast<std::size_t>(offset - input.bufferOffset);
        return;
    }
    input.bufferOffset = offset;
    input.position = 0;
    input.size = 0;
}

bool refillInput(InputFile& input) {
    if (input.eof || !input.buffer) {
        input.eof = true;
        return false;
    }
    const std::int64_t next = inputPosition(input);
    ssize_t n;
    do {
        n = ::pread(input.fd.get(), input.buffer.get(), kInputBufferSize, static_cast<off_t>(next));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The end of the file, or a read error, which ends it as well. The
        // bytes at hand stay, so a seek back into them needs no read.
        input.eof = true;
        return false;
    }
    input.bufferOffset = next;
    input.size = static_cast<std::size_t>(n);
    input.position = 0;
    return true;
}
