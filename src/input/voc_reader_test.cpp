/*
 * Builds voice files byte by byte in memory, writes each to a temporary file and checks what the
 * reader makes of it through openInputFile, readInputByte, seekInput and nextInputFrame. The
 * helpers append blocks to a header, and a terminator is added where a case needs one. Opening is
 * judged first, by its result and the state it leaves in InputFile; frames are taken only after it
 * gave OK. The expected values follow by hand from the block layout, so changing a helper's bytes
 * changes what the cases mean.
 */
#include "input/voc_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "input/decoded_source.h"
#include "output/voc_format.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The file exists as long as the object does, so a test must keep the object while it still uses
// the path. The output stream is a temporary: it is flushed and closed at the end of its
// statement, before the constructor returns and a test opens the file.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& contents) {
        // mkstemp overwrites the six X in place, so they must stay at the end of the name and the
        // string must be writable.
        path = testing::TempDir() + "zimb_reader_XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd >= 0) ::close(fd);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                    static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

Bytes header() { return Bytes(kVoiceHeader, kVoiceHeader + kVoiceHeaderSize); }

// Appends a block pair whose length field says `length`, followed by
// `sampleBytes` bytes of `fill`.
Bytes& block(Bytes& bytes, std::uint32_t length, std::size_t sampleBytes, unsigned char fill = 0x80) {
    bytes.insert(bytes.end(), kExtendedBlock, kExtendedBlock + 8);
    const unsigned char sound[6] = {kSoundDataType, 0, 0, 0, kTimeConstantByte, kPackUnsigned8};
    bytes.insert(bytes.end(), sound, sound + 6);
    // The sound header is the last 6 bytes: type, three length bytes, time constant, pack. Its
    // length field therefore starts 5 bytes from the end. The field counts the last two header
    // bytes as well as the samples, so one frame of two bytes has length 4.
    putU24le(&bytes[bytes.size() - 5], length);
    bytes.insert(bytes.end(), sampleBytes, fill);
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
    // A size beyond the current one would pad with zeros instead of cutting, so the cases keep
    // below the full length.
    bytes.resize(size);
    return bytes;
}

Bytes plus(Bytes bytes, std::initializer_list<unsigned char> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
}

}  // namespace

TEST(VoiceReader, OpeningChecksForAFrame) {
    Bytes emptyBlocks = header();
    // Length 2 covers just the time constant and the pack byte, which leaves no samples.
    block(emptyBlocks, 2, 0);
    block(emptyBlocks, 2, 0);
    Bytes oddBlock = header();
    // Length 3 leaves room for one sample byte, half a frame here. The zero that the case appends
    // fills that byte, so it is not read as a terminator.
    block(oddBlock, 3, 0);
    Bytes oneBlock = header();
    block(oneBlock, 4, 2);
    Bytes frameAfterEmpty = emptyBlocks;
    block(frameAfterEmpty, 4, 2);
    Bytes cutBeforeFrame = header();
    // Length 22 promises 20 sample bytes, or 10 frames, but the file holds one byte: it ends
    // before a whole frame is there.
    block(cutBeforeFrame, 22, 1);

    struct Case {
        const char* name;
        Bytes contents;
        InputOpenResult result;
    };
    // The header takes 26 bytes and the extended block the next 8. A cut at 26 + 5 falls inside
    // that block; one at 26 + 11 leaves the sound block's type byte, at 34, and two of its three
    // length bytes.
    const Case cases[] = {
        {"empty file", {}, InputOpenResult::NO_FRAMES},
        {"shorter than the header", cut(header(), 10), InputOpenResult::NO_FRAMES},
        {"header only", header(), InputOpenResult::NO_FRAMES},
        {"header and terminator", plus(header(), {0}), InputOpenResult::NO_FRAMES},
        {"empty blocks only", plus(emptyBlocks, {0}), InputOpenResult::NO_FRAMES},
        {"block of length 3", plus(oddBlock, {0}), InputOpenResult::NO_FRAMES},
        {"cut in the extended block", cut(oneBlock, 26 + 5), InputOpenResult::REFUSED},
        {"cut in the length bytes", cut(oneBlock, 26 + 11), InputOpenResult::REFUSED},
        {"cut before the first whole frame", cutBeforeFrame, InputOpenResult::REFUSED},
        {"one frame", plus(oneBlock, {0}), InputOpenResult::OK},
        {"one frame, no terminator", oneBlock, InputOpenResult::OK},
        {"a frame after empty blocks", plus(frameAfterEmpty, {0}), InputOpenResult::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.contents);
        InputFile input;
        input.framesLeft = 7;  // left over from an earlier file
        input.eof = true;
        ASSERT_EQ(openInputFile(input, file.path), c.result);
        struct stat status {};
        ASSERT_EQ(::stat(file.path.c_str(), &status), 0);
        // Checked before the cases that fail are skipped: the identity must be filled in even when
        // the file has no frames or is refused.
        EXPECT_EQ(input.identity, (FileIdentity{status.st_dev, status.st_ino}));
        if (c.result != InputOpenResult::OK) continue;
        // The search for a frame must leave no trace: reading starts right behind the header, with
        // the stale count and end-of-file flag cleared.
        EXPECT_EQ(inputPosition(input), kVoiceHeaderSize);
        EXPECT_FALSE(input.eof);
        EXPECT_EQ(input.framesLeft, 0);
    }
}

TEST(VoiceReader, WhatCannotBeOpenedIsNotFound) {
    InputFile input;
    EXPECT_EQ(openInputFile(input, testing::TempDir() + "zimb_no_such_file.voc"), InputOpenResult::NOT_FOUND);
    // A directory does exist, but it is reported in the same way as a missing file.
    EXPECT_EQ(openInputFile(input, testing::TempDir()), InputOpenResult::NOT_FOUND);
    EXPECT_FALSE(input.fd);
}

// A device or a named pipe is no voice file: /dev/zero would be scanned for
// a frame for ever, and opening a pipe that nobody writes would wait for
// ever.
TEST(VoiceReader, OnlyARegularFileIsOpened) {
    InputFile input;
    EXPECT_EQ(openInputFile(input, "/dev/zero"), InputOpenResult::NOT_FOUND);
    // mkfifo fails when the name is taken, so the process id keeps test runs at the same time
    // apart.
    const std::string pipe = testing::TempDir() + "zimb_reader_pipe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(openInputFile(input, pipe), InputOpenResult::NOT_FOUND);
    ::unlink(pipe.c_str());
    EXPECT_FALSE(input.fd);
}

// Bytes come in order across buffer refills; the end-of-file indicator is
// set by the read past the last byte, stays set, and a seek clears it.
TEST(VoiceReader, BytesAcrossRefillsAndTheEndOfFile) {
    Bytes contents = header();
    block(contents, 2 + 2 * 70000, 0);
    // The term i / 256 keeps the pattern from repeating every 256 bytes: i = 0 gives 0, i = 256
    // gives 1793, stored as 1. A refill that skipped or repeated one 256-byte stretch would show
    // as a wrong value.
    for (int i = 0; i < 140000; ++i) contents.push_back(static_cast<unsigned char>(i * 7 + i / 256));
    TempFile file(contents);
    InputFile input;
    ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK);

    for (std::size_t at = kVoiceHeaderSize; at < contents.size(); ++at) {
        ASSERT_EQ(readInputByte(input), contents[at]) << "offset " << at;
    }
    EXPECT_FALSE(input.eof);
    EXPECT_EQ(readInputByte(input), -1);
    EXPECT_TRUE(input.eof);
    EXPECT_EQ(readInputByte(input), -1);

    // Forward, far forward, to the last byte and back again, so that seeking is tried in both
    // directions. The first seek also has to clear the end-of-file flag set above.
    const std::int64_t offsets[] = {100, 70000, static_cast<std::int64_t>(contents.size()) - 1, 100};
    for (std::int64_t offset : offsets) {
        seekInput(input, offset);
        EXPECT_FALSE(input.eof);
        EXPECT_EQ(inputPosition(input), offset);
        EXPECT_EQ(readInputByte(input), contents[static_cast<std::size_t>(offset)]) << "offset " << offset;
    }
    // The read at offset 100 moved the position on by one, so reading goes on from there.
    EXPECT_EQ(readInputByte(input), contents[101]);
}

namespace {

using Frames = std::vector<std::pair<int, int>>;

// A block of `type` whose length field counts `body`.
Bytes& put(Bytes& bytes, int type, const Bytes& body) {
    bytes.push_back(static_cast<unsigned char>(type));
    // An index rather than a pointer, because the insertions may move the vector's storage.
    const std::size_t at = bytes.size();
    bytes.insert(bytes.end(), 3, 0);
    putU24le(&bytes[at], static_cast<std::uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Sound data of type 1 at the time constant 211, the format's for 22050
// frames per second in one channel, or after an extended block.
Bytes monoSound(const Bytes& samples) { return join({{211, 0}, samples}); }
// A block of type 9: rate, bits, channels, codec.
Bytes newSound(std::uint32_t rate, int bits, int channels, int codec, const Bytes& samples) {
    // Twelve bytes come before the samples, and the last four stay 0. The rate is stored lowest
    // byte first: 22050 is 0x5622, so the body begins 0x22, 0x56, 0, 0.
    Bytes body(12, 0);
    for (int i = 0; i < 4; ++i) body[static_cast<std::size_t>(i)] = static_cast<unsigned char>(rate >> (8 * i));
    body[4] = static_cast<unsigned char>(bits);
    body[5] = static_cast<unsigned char>(channels);
    body[6] = static_cast<unsigned char>(codec);
    body[7] = static_cast<unsigned char>(codec >> 8);
    return join({body, samples});
}
// An extended block: time constant, pack 0, mode (0 mono, 1 stereo).
Bytes extended(std::uint16_t constant, int mode) {
    return {static_cast<unsigned char>(constant), static_cast<unsigned char>(constant >> 8), 0,
            static_cast<unsigned char>(mode)};
}

Frames take(InputFile& input, std::size_t count) {
    // The count has to come from the caller, as the reader starts the file over at its end and
    // gives no sign of it here.
    Frames frames;
    for (std::size_t i = 0; i < count; ++i) {
        const InputFrame frame = nextInputFrame(input);
        frames.emplace_back(frame.first, frame.second);
    }
    return frames;
}

Frames mono(std::initializer_list<int> values) {
    Frames frames;
    for (int value : values) frames.emplace_back(value, value);
    return frames;
}

}  // namespace

// Each block type read as it says, at 22050 frames per second (no
// resampling): the frames of one pass, then the same again.
TEST(VoiceReader, BlocksAreReadAsTheySay) {
    struct Case {
        const char* name;
        Bytes blocks;
        Frames pass;
    };
    Bytes text;
    put(text, 5, {'r', 'a', 'i', 'n', 0});
    put(text, 4, {1, 0});
    put(text, 1, monoSound({10, 20, 30}));
    Bytes continued;
    put(continued, 1, monoSound({10, 20}));
    put(continued, 2, {30, 40});
    Bytes silence;
    put(silence, 1, monoSound({10}));
    put(silence, 3, {4, 0, 211});  // 5 frames
    put(silence, 1, monoSound({20}));
    Bytes repeat;
    put(repeat, 6, {2, 0});  // played 3 times
    put(repeat, 1, monoSound({10}));
    put(repeat, 7, {});
    put(repeat, 1, monoSound({20}));
    Bytes endless;
    put(endless, 6, {0xFF, 0xFF});  // twice in each pass
    put(endless, 1, monoSound({10, 11}));
    put(endless, 7, {});
    put(endless, 1, monoSound({20}));
    Bytes emptyRepeat;
    // The count 0xFFFE asks for 65535 rounds of a marker block. As no round gives a frame, the
    // pass holds just the 20 that follows.
    put(emptyRepeat, 6, {0xFE, 0xFF});
    put(emptyRepeat, 4, {1, 0});
    put(emptyRepeat, 7, {});
    put(emptyRepeat, 1, monoSound({20}));
    Bytes openRepeat;  // ends with the file
    put(openRepeat, 1, monoSound({20}));
    put(openRepeat, 6, {1, 0});
    put(openRepeat, 1, monoSound({10}));
    Bytes stereo;
    // The constant is 65536 - 256000000 / (channels * rate). For two channels at 22050 the
    // quotient is 5804.99, so 5804 gives 59732 and 5805 gives 59731. Both must count as 22050, or
    // the frames would be resampled or refused.
    for (const std::uint16_t constant : {59732, 59731}) {  // quotient truncated or rounded
        put(stereo, 8, extended(constant, 1));
        put(stereo, 1, {0xE9, 0, 1, 2, 3, 4});
    }
    Bytes monoExtended;
    // The same sum for one channel: 256000000 / 22050 is 11609.98, which gives 53927 or 53926.
    for (const std::uint16_t constant : {53927, 53926}) {
        put(monoExtended, 8, extended(constant, 0));
        put(monoExtended, 1, {0xD2, 0, 5, 6});
    }
    Bytes wide;
    // Samples are signed and stored low byte first. The expected values fit 128 + 127 * s / 32768,
    // rounded: 32767 gives 255, -32768 gives 1 and not 0, and 16384 gives 191.5, so 192.
    put(wide, 9, newSound(22050, 16, 1, 4, {0, 0, 0xFF, 0x7F, 0, 0x80, 0, 0x40, 0, 0xC0}));
    Bytes laws;
    put(laws, 9, newSound(22050, 8, 2, 6, {0xAA, 0x2A}));
    put(laws, 9, newSound(22050, 8, 2, 7, {0x80, 0x00}));
    Bytes newStereo;
    put(newStereo, 9, newSound(22050, 8, 2, 0, {1, 2, 3, 4}));
    put(newStereo, 9, newSound(22050, 8, 3, 0, {5, 6, 7, 8, 9, 10}));  // the first two channels
    Bytes oddOnes;  // a block of length 3 holds one byte and no frame
    // An extended block holds for the one sound block after it. The stereo blocks give {1, 2},
    // nothing, and {3, 4} with the 5 dropped; the last block has no extended block before it and
    // is mono again.
    put(oddOnes, 8, extended(59732, 1));
    put(oddOnes, 1, {0xE9, 0, 1, 2});
    put(oddOnes, 8, extended(59732, 1));
    put(oddOnes, 1, {0xE9, 0, 0x77});
    put(oddOnes, 8, extended(59732, 1));
    put(oddOnes, 1, {0xE9, 0, 3, 4, 5});
    put(oddOnes, 1, monoSound({6}));
    const Case cases[] = {
        {"text and marker", text, mono({10, 20, 30})},
        {"continuation", continued, mono({10, 20, 30, 40})},
        {"silence", silence, mono({10, 128, 128, 128, 128, 128, 20})},
        {"repeat", repeat, mono({10, 10, 10, 20})},
        {"endless repeat", endless, mono({10, 11, 10, 11, 20})},
        {"repeat without frames", emptyRepeat, mono({20})},
        {"repeat the file ends in", openRepeat, mono({20, 10, 10})},
        {"extended stereo", stereo, {{1, 2}, {3, 4}, {1, 2}, {3, 4}}},
        {"extended mono", monoExtended, mono({5, 6, 5, 6})},
        {"16-bit", wide, mono({128, 255, 1, 192, 64})},
        {"A-law and mu-law", laws, {{253, 3}, {253, 3}}},
        {"new sound data", newStereo, {{1, 2}, {3, 4}, {5, 6}, {8, 9}}},
        {"odd lengths", oddOnes, {{1, 2}, {3, 4}, {6, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(join({header(), c.blocks, {kTerminator}}));
        InputFile input;
        ASSERT_EQ(openInputFile(input, file.path), InputOpenResult::OK) << input.problem;
        // Two passes in a row show that repeat counts and extended settings do not carry over from
        // the end of the file into its next start.
        Frames twice = c.pass;
        twice.insert(twice.end(), c.pass.begin(), c.pass.end());
        EXPECT_EQ(take(input, twice.size()), twice);
        EXPECT_FALSE(inputFailed(input));
    }
}

TEST(VoiceReader, WhatTheReaderCannotTakeIsRefusedWithTheReason) {
    struct Case {
        const char* name;
        Bytes blocks;
        std::string problem;
    };
    Bytes adpcm;
    put(adpcm, 1, {211, 1, 0x12, 0x34});
    Bytes adpcm16;
    put(adpcm16, 9, newSound(22050, 4, 1, 0x200, {0x12, 0x34}));
    Bytes bits;
    put(bits, 9, newSound(22050, 8, 1, 4, {0x12, 0x34}));
    Bytes codec;
    put(codec, 9, newSound(22050, 8, 1, 5, {0x12, 0x34}));
    Bytes unknown;
    // The first block could be played, yet the file is refused: opening has to look at the blocks
    // behind the first frame too. The offset 33 is 26 for the header plus 4 + 3 for this block.
    put(unknown, 1, monoSound({10}));
    put(unknown, 10, {1, 2});
    Bytes past;
    put(past, 1, monoSound({10}));
    put(past, 1, monoSound({10, 20}));
    past.pop_back();
    Bytes continuation;
    put(continuation, 2, {1, 2});
    Bytes nested;
    put(nested, 6, {1, 0});
    put(nested, 1, monoSound({10}));
    put(nested, 6, {1, 0});
    Bytes mode;
    put(mode, 8, extended(59732, 2));
    put(mode, 1, {0xE9, 0, 1, 2});
    Bytes shortSilence;
    put(shortSilence, 3, {4, 0});
    const Case cases[] = {
        {"4-bit ADPCM", adpcm, "4-bit ADPCM voice data is not supported"},
        {"16-bit ADPCM", adpcm16, "16-bit ADPCM voice data is not supported"},
        {"16-bit codec in 8 bits", bits, "voice data of codec 4 in 8 bits is not supported"},
        {"unknown codec", codec, "voice data of codec 5 is not supported"},
        {"unknown block type", unknown, "block of unknown type 10 at byte 33"},
        {"a block past the end", past, "block at byte 33 runs past the end of the file"},
        {"continuation first", continuation, "continuation block at byte 26 follows no sound data"},
        {"repeat in a repeat", nested, "repeat at byte 39 inside another repeat"},
        {"unknown mode", mode, "extended block at byte 26 gives the unknown mode 2"},
        {"short silence block", shortSilence, "block at byte 26 is too short for its type (3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No terminator is added, since its byte would stand in for the one taken off the "past
        // the end" case and make that block whole.
        TempFile file(join({header(), c.blocks}));
        InputFile input;
        EXPECT_EQ(openInputFile(input, file.path), InputOpenResult::REFUSED);
        EXPECT_EQ(input.problem, c.problem);
        EXPECT_FALSE(input.fd);
    }
}

// Frames at another rate are resampled to 22050 per second where the
// resampler is there, and refused where it is not.
TEST(VoiceReader, OtherRatesAreResampledOrRefused) {
    Bytes blocks;
    Bytes samples(8000, 128);
    samples[0] = 255;  // a click at the start of each pass
    put(blocks, 1, join({{131, 0}, samples}));  // 1000000 / (256 - 131) = 8000 frames per second
    TempFile file(join({header(), blocks, {kTerminator}}));
    InputFile input;
    const InputOpenResult result = openInputFile(input, file.path);
    // Whether resampling is there depends on the build and, with the sound libraries built in, on
    // libsamplerate being loadable, so both outcomes are valid and the reason must match.
    if (!resamples()) {
        EXPECT_EQ(result, InputOpenResult::REFUSED);
        EXPECT_EQ(input.problem, builtWithSoundLibraries()
                                     ? "voice data at 8000 frames per second needs libsamplerate, which cannot be loaded"
                                     : "voice data at 8000 frames per second needs resampling, and this build of ZIMB "
                                       "has none");
        return;
    }
    ASSERT_EQ(result, InputOpenResult::OK) << input.problem;
    // A second of frames at 8000 per second is a second at 22050, the same
    // value in both: the click comes every 22050 frames, give or take the
    // resampler's rounding.
    const Frames frames = take(input, 4 * 22050);
    std::vector<std::size_t> clicks;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].first, frames[i].second) << i;
        // One input frame spreads over about 22050 / 8000 = 2.8 output frames, so several
        // neighbours may exceed 180. The gap of 100 frames counts them as one click.
        if (frames[i].first > 180 && (clicks.empty() || i > clicks.back() + 100)) clicks.push_back(i);
    }
    ASSERT_EQ(clicks.size(), 4u);
    for (std::size_t k = 1; k < clicks.size(); ++k) EXPECT_NEAR(static_cast<double>(clicks[k] - clicks[k - 1]), 22050, 2);
}
