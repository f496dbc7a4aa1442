#include "synth/file_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <utility>
#include <vector>

#include "output/voc_format.h"
#include "output/voc_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Frame = std::pair<int, int>;

struct TempFile {
    std::string path;
    TempFile() {
        path = testing::TempDir() + "zimb_source_XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd >= 0) ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Never the silent frame (128, 128).
Frame frameNumber(int n) { return {n % 127, (n * 7 + 3) % 256}; }

// Writes a voice file with one block per entry of `blockFrames` (0 gives a
// block of length 2) and returns its frames in order.
std::vector<Frame> writeVoiceFile(const std::string& path, const std::vector<int>& blockFrames,
                                  bool terminator = true) {
    VoiceOutput output;
    EXPECT_TRUE(createVoiceOutput(output, path));
    writeVoiceHeader(output);
    std::vector<Frame> frames;
    for (int count : blockFrames) {
        writeBlockHeaders(output, 2 + 2 * count);
        for (int i = 0; i < count; ++i) {
            const Frame frame = frameNumber(static_cast<int>(frames.size()));
            writeFrame(output, static_cast<unsigned char>(frame.first), static_cast<unsigned char>(frame.second));
            frames.push_back(frame);
        }
    }
    if (terminator) writeTerminator(output);
    EXPECT_EQ(closeVoiceOutput(output), 0);
    return frames;
}

Frame next(InputFile& input) {
    const SourcePair pair = fileSource(input);
    return {static_cast<int>(pair.first), static_cast<int>(pair.second)};
}

}  // namespace

TEST(FileSource, ReadsItsOwnOutputFrameForFrameAndRepeats) {
    struct Case {
        const char* name;
        std::vector<int> blockFrames;
        bool terminator;
    };
    const Case cases[] = {
        {"one second", {22049}, true},
        {"several blocks and an empty one", {3, 0, 2, 1}, true},
        {"no terminator", {3, 0, 2}, false},
        {"empty block last, no terminator", {2, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        const std::vector<Frame> frames = writeVoiceFile(file.path, c.blockFrames, c.terminator);
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        for (std::size_t i = 0; i < 2 * frames.size() + 3; ++i) {
            ASSERT_EQ(next(input), frames[i % frames.size()]) << "call " << i;
        }
    }
}

// Every shorter piece of a valid file is either refused, when not one whole
// frame is left, or read as the whole frames it still holds, over and over:
// no header byte and no missing byte comes out as a sample.
TEST(FileSource, FileCutAnywhere) {
    TempFile whole;
    const std::vector<Frame> frames = writeVoiceFile(whole.path, {3, 0, 2});
    const Bytes bytes = readAll(whole.path);
    // Offsets of the frames in the file.
    const std::vector<std::size_t> offsets = {40, 42, 44, 74, 76};
    ASSERT_EQ(offsets.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(bytes[offsets[i]], frames[i].first);
        ASSERT_EQ(bytes[offsets[i] + 1], frames[i].second);
    }

    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        TempFile file;
        writeAll(file.path, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
        std::size_t whole = 0;
        while (whole < offsets.size() && offsets[whole] + 2 <= size) ++whole;
        InputFile input;
        const InputOpenResult result = openInputFile(input, file.path);
        if (whole == 0) {
            EXPECT_EQ(result, InputOpenResult::NO_FRAMES);
            continue;
        }
        ASSERT_EQ(result, InputOpenResult::OK);
        for (std::size_t i = 0; i < 3 * whole + 2; ++i) ASSERT_EQ(next(input), frames[i % whole]) << "call " << i;
    }
}

// A file that loses its frames while open gives silence instead of hanging.
TEST(FileSource, FileEmptiedWhileOpenGivesSilence) {
    Bytes frameless(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize);
    for (int i = 0; i < 2; ++i) {
        frameless.insert(frameless.end(), kExtendedBlock, kExtendedBlock + 8);
        const unsigned char sound[6] = {kSoundDataType, 2, 0, 0, kTimeConstantByte, kPackUnsigned8};
        frameless.insert(frameless.end(), sound, sound + 6);
    }
    const Bytes replacements[] = {Bytes(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize), frameless};
    for (const Bytes& replacement : replacements) {
        SCOPED_TRACE(replacement.size());
        TempFile file;
        // Larger than the read buffer, so that its start is no longer at hand.
        const std::vector<Frame> frames = writeVoiceFile(file.path, {100000});
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        for (int i = 0; i < 40000; ++i) ASSERT_EQ(next(input), frames[static_cast<std::size_t>(i)]);

        writeAll(file.path, replacement);
        int calls = 0;
        for (; calls < 100000 && next(input) != Frame{128, 128}; ++calls) {
        }
        ASSERT_LT(calls, 100000);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(next(input), (Frame{128, 128}));
    }
}

// Blocks without frames are passed over, but a run of more than
// kMaxEmptyBlocks of them ends the file: otherwise a file made of little else
// would be scanned through for every frame. A leading run that long leaves
// no frame to be found, and the file is refused.
TEST(FileSource, ALongRunOfEmptyBlocksEndsTheFile) {
    for (const int run : {kMaxEmptyBlocks, kMaxEmptyBlocks + 1}) {
        SCOPED_TRACE(run);
        std::vector<int> blockFrames = {1};
        blockFrames.insert(blockFrames.end(), static_cast<std::size_t>(run), 0);
        blockFrames.push_back(1);
        TempFile file;
        const std::vector<Frame> frames = writeVoiceFile(file.path, blockFrames);
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        const std::size_t reached = run == kMaxEmptyBlocks ? 2 : 1;
        for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(next(input), frames[i % reached]) << "call " << i;

        blockFrames.erase(blockFrames.begin());
        TempFile leading;
        writeVoiceFile(leading.path, blockFrames);
        EXPECT_EQ(openInputFile(input, leading.path),
                  run == kMaxEmptyBlocks ? InputOpenResult::OK : InputOpenResult::NO_FRAMES);
    }
}

TEST(FileSource, AnotherFileStartsAtItsFirstBlock) {
    TempFile first;
    TempFile second;
    const std::vector<Frame> frames = writeVoiceFile(first.path, {5});
    writeVoiceFile(second.path, {5});
    InputFile input;
    ASSERT_EQ(openInputFile(input, first.path), InputOpenResult::OK);
    next(input);
    next(input);
    ASSERT_EQ(openInputFile(input, second.path), InputOpenResult::OK);
    EXPECT_EQ(next(input), frames[0]);
}

// Many frames at a time give the frames that single calls give, whatever
// the blocks and the end of the file.
TEST(FileSource, ManyFramesAreTheSingleCalls) {
    TempFile file;
    writeVoiceFile(file.path, {3, 0, 40000, 2, 0, 1}, false);
    InputFile single;
    InputFile batch;
    ASSERT_EQ(openInputFile(single, file.path), InputOpenResult::OK);
    ASSERT_EQ(openInputFile(batch, file.path), InputOpenResult::OK);
    std::vector<std::int16_t> frames(2 * 50000);
    for (const int count : {1, 2, 5, 39990, 7, 44000, 50000}) {
        SCOPED_TRACE(count);
        fileSourceWholeFrames(batch, count, frames.data());
        for (int i = 0; i < count; ++i) {
            const SourcePair expected = fileSource(single);
            const auto at = static_cast<std::size_t>(i);
            ASSERT_EQ(frames[2 * at], expected.first) << i;
            ASSERT_EQ(frames[2 * at + 1], expected.second) << i;
        }
        EXPECT_EQ(inputPosition(batch), inputPosition(single));
        EXPECT_EQ(batch.framesLeft, single.framesLeft);
        EXPECT_EQ(batch.eof, single.eof);
    }
}
