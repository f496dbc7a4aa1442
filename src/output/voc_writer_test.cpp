#include "output/voc_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "output/voc_format.h"

namespace {

struct TempFile {
    std::string path;
    TempFile() {
        path = testing::TempDir() + "zimb_writer_XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd >= 0) ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

std::vector<unsigned char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sample bytes of the n-th frame written by a test.
unsigned char leftOf(int n) { return static_cast<unsigned char>(n); }
// 3n + 1 and n differ by the odd number 2n + 1, so the two bytes of a frame are never equal and
// swapped channels show.
unsigned char rightOf(int n) { return static_cast<unsigned char>(n * 3 + 1); }

// `frameNumber` goes on from block to block, so a lost or doubled frame shifts the values expected
// after it.
void writeFrames(VoiceOutput& output, int& frameNumber, int count) {
    for (int i = 0; i < count; ++i, ++frameNumber) writeFrame(output, leftOf(frameNumber), rightOf(frameNumber));
}

}  // namespace

TEST(VoiceWriter, EmptyOutputIsHeaderAndTerminator) {
    TempFile file;
    VoiceOutput output;
    ASSERT_TRUE(createVoiceOutput(output, file.path));
    writeVoiceHeader(output);
    writeTerminator(output);
    // Counts bytes still in the buffer: 26 + 1, though nothing reaches the file before the close.
    EXPECT_EQ(outputPosition(output), 27);
    ASSERT_EQ(closeVoiceOutput(output), 0);

    const std::vector<unsigned char> expected = {
        'C', 'r', 'e', 'a', 't', 'i', 'v', 'e', ' ', 'V', 'o', 'i', 'c', 'e', ' ',
        'F', 'i', 'l', 'e',  // signature, no terminating zero
        0x1A,                // end-of-text mark
        0x1A, 0x00,          // header size 26
        0x0A, 0x01,          // version 1.10
        0x29, 0x11,          // check word: ~0x010A + 0x1234
        0x00,                // terminator
    };
    EXPECT_EQ(readAll(file.path), expected);
}

TEST(VoiceWriter, OneSecondBlock) {
    TempFile file;
    VoiceOutput output;
    ASSERT_TRUE(createVoiceOutput(output, file.path));
    writeVoiceHeader(output);
    // The length field is at 26 + 9 = 35. The length 44100 covers 2 bytes besides the samples,
    // hence 44098 / 2 = 22049 frames below.
    EXPECT_EQ(writeBlockHeaders(output, 44100), 35);
    int frameNumber = 0;
    writeFrames(output, frameNumber, 22049);
    writeTerminator(output);
    ASSERT_EQ(closeVoiceOutput(output), 0);

    const std::vector<unsigned char> bytes = readAll(file.path);
    ASSERT_EQ(bytes.size(), 44139u);  // 26 + 8 + 6 + 44098 + 1
    const std::vector<unsigned char> headers(bytes.begin() + 26, bytes.begin() + 40);
    const std::vector<unsigned char> expected = {
        0x08, 0x04, 0x00, 0x00, 0x54, 0xE9, 0x00, 0x01,  // extended block: stereo, 22050 frames/s
        0x01, 0x44, 0xAC, 0x00, 0xE9, 0x00,              // sound data, length 44100
    };
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(bytes[40], leftOf(0));
    EXPECT_EQ(bytes[41], rightOf(0));
    EXPECT_EQ(bytes[44136], leftOf(22048));
    EXPECT_EQ(bytes[44137], rightOf(22048));
    EXPECT_EQ(bytes[44138], 0x00);
}

TEST(VoiceWriter, OneFrameBlockHasNoSampleBytes) {
    TempFile file;
    VoiceOutput output;
    ASSERT_TRUE(createVoiceOutput(output, file.path));
    writeVoiceHeader(output);
    // A length of 2 covers just the time constant and packing bytes, so the terminator follows the
    // 26 + 14 header bytes directly, at offset 40.
    writeBlockHeaders(output, 2);
    writeTerminator(output);
    ASSERT_EQ(closeVoiceOutput(output), 0);

    const std::vector<unsigned char> bytes = readAll(file.path);
    ASSERT_EQ(bytes.size(), 41u);
    EXPECT_EQ(getU24le(&bytes[35]), 2u);
    EXPECT_EQ(bytes[40], 0x00);
}

// A block extended beyond its planned length gets the true length, and what
// follows it starts at its true end, wherever the length field was when
// patched: still in the buffer, already in the file, or split between them.
TEST(VoiceWriter, PatchedBlockEndsWhereItsSamplesEnd) {
    struct Case {
        const char* name;
        int framesBefore;  // a first, unpatched block of this many frames (0: none)
        int plannedFrames;
        int extraFrames;
        std::int64_t lengthPosition;
    };
    // The frame counts depend on the 65536-byte buffer. In the second case 40010 frames take 80020
    // bytes, so the field at 35 is flushed before the patch. In the third, 26 + 14 + 2 * 32743 =
    // 65526 puts the field at 65535: its first byte is the last of the first buffer and goes to
    // the file, the other two wait in the next one, so a single patch works in both places.
    // Another buffer size needs other numbers here.
    const Case cases[] = {
        {"field in the buffer", 0, 10, 3, 35},
        {"field flushed", 0, 10, 40000, 35},
        {"field split by a flush", 32743, 10, 3, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        VoiceOutput output;
        ASSERT_TRUE(createVoiceOutput(output, file.path));
        writeVoiceHeader(output);
        int frameNumber = 0;
        std::vector<std::uint32_t> lengths;
        if (c.framesBefore > 0) {
            writeBlockHeaders(output, 2 + 2 * c.framesBefore);
            writeFrames(output, frameNumber, c.framesBefore);
            lengths.push_back(static_cast<std::uint32_t>(2 + 2 * c.framesBefore));
        }
        const std::int32_t planned = 2 + 2 * c.plannedFrames;
        const std::int64_t lengthPosition = writeBlockHeaders(output, planned);
        EXPECT_EQ(lengthPosition, c.lengthPosition);
        writeFrames(output, frameNumber, c.plannedFrames + c.extraFrames);
        const std::int64_t end = outputPosition(output);
        // Each extra frame adds 2 to the length: 22 planned plus 3 frames gives 28, which is 2 + 2
        // * 13.
        patchBlockLength(output, lengthPosition, planned + 2 * c.extraFrames);
        EXPECT_EQ(outputPosition(output), end);
        lengths.push_back(static_cast<std::uint32_t>(planned + 2 * c.extraFrames));
        writeBlockHeaders(output, 4);
        writeFrames(output, frameNumber, 1);
        lengths.push_back(4);
        writeTerminator(output);
        ASSERT_EQ(closeVoiceOutput(output), 0);

        // Walk the file by its length fields.
        const std::vector<unsigned char> bytes = readAll(file.path);
        std::size_t at = kVoiceHeaderSize;
        int frame = 0;
        for (std::uint32_t length : lengths) {
            ASSERT_LE(at + kBlockPairOverhead, bytes.size());
            EXPECT_TRUE(std::equal(kExtendedBlock, kExtendedBlock + 8, bytes.begin() + at));
            EXPECT_EQ(bytes[at + 8], kSoundDataType);
            EXPECT_EQ(getU24le(&bytes[at + kLengthFieldOffset]), length);
            at += kBlockPairOverhead;
            ASSERT_LE(at + length - 2, bytes.size());
            // A length of 28 gives 28 / 2 - 1 = 13 frames; after them `at` is at the next block
            // pair or at the terminator.
            for (std::uint32_t i = 0; i < length / 2 - 1; ++i, ++frame, at += 2) {
                ASSERT_EQ(bytes[at], leftOf(frame)) << "frame " << frame;
                ASSERT_EQ(bytes[at + 1], rightOf(frame)) << "frame " << frame;
            }
        }
        ASSERT_EQ(at + 1, bytes.size());
        EXPECT_EQ(bytes[at], kTerminator);
    }
}

TEST(VoiceWriter, PositionsAndPatchesBeyondFourGiB) {
    TempFile file;
    VoiceOutput output;
    ASSERT_TRUE(createVoiceOutput(output, file.path));
    // As if 5 GiB had been written already; the file stays sparse.
    constexpr std::int64_t kStart = std::int64_t{5} << 30;
    // Flushes use write() at the descriptor's own offset, while positions are counted from
    // `flushed`. Both must be moved together, or patches would miss their blocks.
    ASSERT_EQ(::lseek(output.fd.get(), kStart, SEEK_SET), kStart);
    output.flushed = kStart;

    const std::int64_t inBuffer = writeBlockHeaders(output, 2 + 2 * 2);
    int frameNumber = 0;
    writeFrames(output, frameNumber, 5);
    // Only 24 bytes have been written, so this field is patched in the buffer. The second one is
    // already in the file after 80000 sample bytes and is rewritten at an offset that needs more
    // than 32 bits.
    patchBlockLength(output, inBuffer, 2 + 2 * 5);
    const std::int64_t inFile = writeBlockHeaders(output, 2 + 2 * 2);
    writeFrames(output, frameNumber, 40000);
    patchBlockLength(output, inFile, 2 + 2 * 40000);
    writeTerminator(output);
    const std::int64_t size = outputPosition(output);
    ASSERT_EQ(closeVoiceOutput(output), 0);

    EXPECT_EQ(inBuffer, kStart + kLengthFieldOffset);
    EXPECT_EQ(inFile, kStart + kBlockPairOverhead + 10 + kLengthFieldOffset);
    struct stat status {};
    ASSERT_EQ(::stat(file.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, size);
    EXPECT_EQ(size, inFile + 5 + 80000 + 1);

    UniqueFd fd(::open(file.path.c_str(), O_RDONLY));
    unsigned char field[3];
    ASSERT_EQ(::pread(fd.get(), field, 3, inBuffer), 3);
    EXPECT_EQ(getU24le(field), 12u);
    ASSERT_EQ(::pread(fd.get(), field, 3, inFile), 3);
    EXPECT_EQ(getU24le(field), 80002u);
}

TEST(VoiceWriter, WriteFailureIsRememberedAndReportedByClose) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    {
        // Fails at a flush in the middle of a block.
        VoiceOutput output;
        ASSERT_TRUE(createVoiceOutput(output, "/dev/full"));
        writeVoiceHeader(output);
        const std::int64_t lengthPosition = writeBlockHeaders(output, 22);
        int frameNumber = 0;
        // 26 + 14 + 80000 bytes do not fit in the buffer, so a flush hits the full device; later
        // bytes are just counted.
        writeFrames(output, frameNumber, 40000);
        EXPECT_EQ(output.error, ENOSPC);
        // With an error recorded the patch writes nothing to the file, and the close must still
        // return the first errno.
        patchBlockLength(output, lengthPosition, 80002);
        writeTerminator(output);
        EXPECT_EQ(closeVoiceOutput(output), ENOSPC);
    }
    {
        // Fails only at the flush of the close.
        VoiceOutput output;
        ASSERT_TRUE(createVoiceOutput(output, "/dev/full"));
        writeVoiceHeader(output);
        writeTerminator(output);
        // The 27 bytes are still in the buffer, so no write has been tried yet.
        EXPECT_EQ(output.error, 0);
        EXPECT_EQ(closeVoiceOutput(output), ENOSPC);
    }
}

TEST(VoiceWriter, CreateFailsWhereNoFileCanBe) {
    VoiceOutput output;
    errno = 0;
    EXPECT_FALSE(createVoiceOutput(output, testing::TempDir() + "zimb_no_such_dir/out.voc"));
    // O_CREAT makes the file but not its missing directory. errno was zeroed first so that an old
    // value cannot pass this check.
    EXPECT_EQ(errno, ENOENT);
}

// Writing into a named pipe that nobody reads would block for ever once the
// pipe is full (the program itself holds the reading end).
TEST(VoiceWriter, CreateRefusesANamedPipe) {
    const std::string pipe = testing::TempDir() + "zimb_writer_pipe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    VoiceOutput output;
    errno = 0;
    EXPECT_FALSE(createVoiceOutput(output, pipe));
    EXPECT_EQ(errno, ESPIPE);
    // The descriptor is handed to `output` only after the pipe check, so a refused path leaves it
    // empty.
    EXPECT_FALSE(output.fd);
    ::unlink(pipe.c_str());
}

namespace {

std::vector<unsigned char> wavHeaderBytes(std::uint32_t dataSize) {
    std::vector<unsigned char> h = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0,  // RIFF, size of what follows
        'W', 'A', 'V', 'E',              //
        'f', 'm', 't', ' ', 16, 0, 0, 0,  // format chunk of 16 bytes
        1, 0,                             // PCM
        2, 0,                             // two channels
        0x22, 0x56, 0x00, 0x00,           // 22050 frames per second
        0x44, 0xAC, 0x00, 0x00,           // 44100 bytes per second
        2, 0,                             // bytes per frame
        8, 0,                             // bits per sample: unsigned 8-bit
        'd', 'a', 't', 'a', 0, 0, 0, 0,   // data chunk, its size
    };
    putU24le(&h[4], dataSize + 36);
    h[7] = static_cast<unsigned char>((dataSize + 36) >> 24);
    putU24le(&h[40], dataSize);
    h[43] = static_cast<unsigned char>(dataSize >> 24);
    return h;
}

}  // namespace

TEST(WavWriter, HeaderFramesAndLengthsAtTheClose) {
    TempFile file;
    VoiceOutput output;
    ASSERT_TRUE(createVoiceOutput(output, file.path, OutputFormat::WAV));
    writeVoiceHeader(output);
    // Block framing is no part of a WAV file.
    const std::int64_t lengthPosition = writeBlockHeaders(output, 6);
    int frameNumber = 0;
    writeFrames(output, frameNumber, 40000);
    patchBlockLength(output, lengthPosition, 80002);
    writeTerminator(output);
    ASSERT_EQ(closeVoiceOutput(output), 0);

    std::vector<unsigned char> expected = wavHeaderBytes(80000);
    for (int n = 0; n < 40000; ++n) {
        expected.push_back(leftOf(n));
        expected.push_back(rightOf(n));
    }
    EXPECT_EQ(readAll(file.path), expected);
}

// Written in order only (here: a file opened for appending), a WAV says
// "length unknown" the way SoX does, and a voice file sends each block pair
// out once the next one opens, its length field then final.
TEST(StreamWriter, WavOfUnknownLengthAndVoiceFileBlocksOnceWhole) {
    TempFile wav;
    {
        UniqueFd fd(::open(wav.path.c_str(), O_WRONLY | O_APPEND));
        VoiceOutput output;
        ASSERT_TRUE(openStreamOutput(output, fd.get(), OutputFormat::WAV));
        EXPECT_TRUE(output.stream);
        writeVoiceHeader(output);
        int frameNumber = 0;
        writeFrames(output, frameNumber, 3);
        ASSERT_EQ(closeVoiceOutput(output), 0);
        std::vector<unsigned char> expected = wavHeaderBytes(0x7FFFF000);
        for (int n = 0; n < 3; ++n) {
            expected.push_back(leftOf(n));
            expected.push_back(rightOf(n));
        }
        EXPECT_EQ(readAll(wav.path), expected);
    }

    // The same blocks into a file and into the stream: the same bytes.
    const auto writeBlocks = [](VoiceOutput& output, const std::string& path, bool& heldWhileOpen) {
        writeVoiceHeader(output);
        int frameNumber = 0;
        writeBlockHeaders(output, 2 + 2 * 10);
        writeFrames(output, frameNumber, 10);
        // A block longer than the buffer, extended past its plan.
        const std::int64_t lengthPosition = writeBlockHeaders(output, 2 + 2 * 30000);
        writeFrames(output, frameNumber, 40000);
        heldWhileOpen = readAll(path).size() == static_cast<std::size_t>(kVoiceHeaderSize + kBlockPairOverhead + 20);
        patchBlockLength(output, lengthPosition, 2 + 2 * 40000);
        writeBlockHeaders(output, 4);
        writeFrames(output, frameNumber, 1);
        writeTerminator(output);
        return closeVoiceOutput(output);
    };
    TempFile named;
    TempFile streamed;
    VoiceOutput toFile;
    ASSERT_TRUE(createVoiceOutput(toFile, named.path));
    bool held = false;
    ASSERT_EQ(writeBlocks(toFile, named.path, held), 0);
    UniqueFd fd(::open(streamed.path.c_str(), O_WRONLY | O_APPEND));
    VoiceOutput toStream;
    ASSERT_TRUE(openStreamOutput(toStream, fd.get(), OutputFormat::VOC));
    ASSERT_EQ(writeBlocks(toStream, streamed.path, held), 0);
    EXPECT_TRUE(held) << "the open block pair went out before its length was known";
    EXPECT_EQ(readAll(streamed.path), readAll(named.path));
}

// A second writer of the same file (under any name) is refused, and the
// file left as it is, while the first holds it.
TEST(VoiceWriter, SecondWriterOfAFileIsRefused) {
    TempFile file;
    VoiceOutput first;
    ASSERT_TRUE(createVoiceOutput(first, file.path));
    writeVoiceHeader(first);
    flushVoiceOutput(first);
    const std::string link = file.path + ".link";
    ASSERT_EQ(::link(file.path.c_str(), link.c_str()), 0);
    for (const std::string& path : {file.path, link}) {
        VoiceOutput second;
        errno = 0;
        EXPECT_FALSE(createVoiceOutput(second, path, OutputFormat::WAV));
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(readAll(file.path).size(), static_cast<std::size_t>(kVoiceHeaderSize));
    }
    ASSERT_EQ(closeVoiceOutput(first), 0);
    VoiceOutput after;
    EXPECT_TRUE(createVoiceOutput(after, link));
    EXPECT_EQ(closeVoiceOutput(after), 0);
    ::unlink(link.c_str());
}
