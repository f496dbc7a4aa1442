#include "synth/file_source.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Every shorter piece of a valid file: cut where a block ends, it is read
// as the whole blocks it still holds, over and over (or refused when they
// hold no frame); cut inside a block, it is refused.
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
    // Where the blocks end (the extended blocks and the sound-data blocks).
    const std::vector<std::size_t> ends = {26, 34, 46, 54, 60, 68, 78};

    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        TempFile file;
        writeAll(file.path, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
        std::size_t whole = 0;
        while (whole < offsets.size() && offsets[whole] + 2 <= size) ++whole;
        InputFile input;
        const InputOpenResult result = openInputFile(input, file.path);
        if (size > 26 && std::find(ends.begin(), ends.end(), size) == ends.end()) {
            EXPECT_EQ(result, InputOpenResult::REFUSED);
            EXPECT_NE(input.problem.find("runs past the end of the file"), std::string::npos) << input.problem;
            continue;
        }
        if (whole == 0) {
            EXPECT_EQ(result, InputOpenResult::NO_FRAMES);
            continue;
        }
        ASSERT_EQ(result, InputOpenResult::OK);
        for (std::size_t i = 0; i < 3 * whole + 2; ++i) ASSERT_EQ(next(input), frames[i % whole]) << "call " << i;
    }
}

// A file that loses its frames while open fails, and gives silence from
// then on instead of hanging.
TEST(FileSource, FileEmptiedWhileOpenFails) {
    Bytes frameless(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize);
    for (int i = 0; i < 2; ++i) {
        frameless.insert(frameless.end(), kExtendedBlock, kExtendedBlock + 8);
        const unsigned char sound[6] = {kSoundDataType, 2, 0, 0, kTimeConstantByte, kPackUnsigned8};
        frameless.insert(frameless.end(), sound, sound + 6);
    }
    for (int cut = 0; cut < 3; ++cut) {
        SCOPED_TRACE(cut);
        TempFile file;
        // Larger than the read buffer, so that its start is no longer at hand.
        const std::vector<Frame> frames = writeVoiceFile(file.path, {100000});
        // Its header, blocks without frames, or its first block's headers
        // without the samples they announce.
        const Bytes whole = readAll(file.path);
        const Bytes replacements[] = {Bytes(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize), frameless,
                                      Bytes(whole.begin(), whole.begin() + kVoiceHeaderSize + kBlockPairOverhead)};
        const Bytes& replacement = replacements[cut];
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        for (int i = 0; i < 40000; ++i) ASSERT_EQ(next(input), frames[static_cast<std::size_t>(i)]);

        writeAll(file.path, replacement);
        int calls = 0;
        for (; calls < 100000 && !inputFailed(input); ++calls) next(input);
        ASSERT_LT(calls, 100000);
        EXPECT_EQ(input.problem, "Input file " + file.path + " has no sample frames any more");
        for (int i = 0; i < 10; ++i) EXPECT_EQ(next(input), (Frame{128, 128}));
    }
}

// Blocks without frames are passed over however many there are, before,
// between and after the frames.
TEST(FileSource, RunsOfEmptyBlocksArePassedOver) {
    for (const int run : {1, 3, 4, 1024, 1025}) {
        SCOPED_TRACE(run);
        std::vector<int> blockFrames(static_cast<std::size_t>(run), 0);
        blockFrames.push_back(1);
        blockFrames.insert(blockFrames.end(), static_cast<std::size_t>(run), 0);
        blockFrames.push_back(2);
        blockFrames.insert(blockFrames.end(), static_cast<std::size_t>(run), 0);
        TempFile file;
        const std::vector<Frame> frames = writeVoiceFile(file.path, blockFrames);
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(next(input), frames[i % 3]) << "call " << i;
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

namespace {

// A voice file laid out by `pieces`: a text block of `text` bytes, `markers`
// marker blocks, or a block pair of `frames` frames, in that order of
// kinds within each piece; its frames in order into `frames`.
struct Piece {
    int text = 0;
    int markers = 0;
    int frames = 0;
};

Bytes voiceFileOf(const std::vector<Piece>& pieces, std::vector<Frame>& frames) {
    Bytes bytes(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize);
    const auto block = [&](unsigned char type, const Bytes& data) {
        bytes.push_back(type);
        for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<unsigned char>(data.size() >> (8 * i)));
        bytes.insert(bytes.end(), data.begin(), data.end());
    };
    for (const Piece& piece : pieces) {
        if (piece.text > 0) {
            Bytes text(static_cast<std::size_t>(piece.text), 'x');
            text.back() = 0;
            block(5, text);
        }
        for (int i = 0; i < piece.markers; ++i) block(4, Bytes{1, 0});
        if (piece.frames > 0) {
            bytes.insert(bytes.end(), kExtendedBlock, kExtendedBlock + 8);
            Bytes data{kTimeConstantByte, kPackUnsigned8};
            for (int i = 0; i < piece.frames; ++i) {
                const Frame frame = frameNumber(static_cast<int>(frames.size()));
                data.push_back(static_cast<unsigned char>(frame.first));
                data.push_back(static_cast<unsigned char>(frame.second));
                frames.push_back(frame);
            }
            block(kSoundDataType, data);
        }
    }
    bytes.push_back(0);
    return bytes;
}

}  // namespace

// The cost of a frame does not depend on what else the file holds: a few
// frames after, between or before long runs of blocks without frames are
// read from the file once, not once per pass; every frame still comes in
// its order, pass after pass.
TEST(FileSource, FewFramesBesideLongFramelessRunsAreReadOnce) {
    const std::vector<std::vector<Piece>> layouts = {
        {{70000, 0, 3}},                          // a long text before three frames
        {{0, 20000, 1}},                          // many markers before one frame
        {{0, 0, 5}, {70000, 0, 5}},               // frames, a long text, frames
        {{0, 0, 2}, {0, 30000, 0}, {70000, 0, 1}, {0, 12000, 0}},  // and after
    };
    for (std::size_t l = 0; l < layouts.size(); ++l) {
        SCOPED_TRACE(l);
        TempFile file;
        std::vector<Frame> frames;
        writeAll(file.path, voiceFileOf(layouts[l], frames));
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);
        const std::uint64_t readsAtOpen = input.reads;
        // Ten seconds of frames: thousands of passes through the file.
        for (int i = 0; i < 10 * 22050; ++i) {
            ASSERT_EQ(next(input), frames[static_cast<std::size_t>(i) % frames.size()]) << i;
        }
        EXPECT_FALSE(inputFailed(input));
        EXPECT_LE(input.reads - readsAtOpen, 8u);
    }
}
