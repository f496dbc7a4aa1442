#include "input/voc_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "output/voc_format.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& contents) {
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
    putU24le(&bytes[bytes.size() - 5], length);
    bytes.insert(bytes.end(), sampleBytes, fill);
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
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
    block(emptyBlocks, 2, 0);
    block(emptyBlocks, 2, 0);
    Bytes oddBlock = header();
    block(oddBlock, 3, 0);
    Bytes oneBlock = header();
    block(oneBlock, 4, 2);
    Bytes frameAfterEmpty = emptyBlocks;
    block(frameAfterEmpty, 4, 2);
    Bytes cutBeforeFrame = header();
    block(cutBeforeFrame, 22, 1);

    struct Case {
        const char* name;
        Bytes contents;
        InputOpenResult result;
    };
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
        EXPECT_EQ(input.identity, (FileIdentity{status.st_dev, status.st_ino}));
        if (c.result != InputOpenResult::OK) continue;
        EXPECT_EQ(inputPosition(input), kVoiceHeaderSize);
        EXPECT_FALSE(input.eof);
        EXPECT_EQ(input.framesLeft, 0);
    }
}

TEST(VoiceReader, WhatCannotBeOpenedIsNotFound) {
    InputFile input;
    EXPECT_EQ(openInputFile(input, testing::TempDir() + "zimb_no_such_file.voc"), InputOpenResult::NOT_FOUND);
    EXPECT_EQ(openInputFile(input, testing::TempDir()), InputOpenResult::NOT_FOUND);
    EXPECT_FALSE(input.fd);
}

// A device or a named pipe is no voice file: /dev/zero would be scanned for
// a frame for ever, and opening a pipe that nobody writes would wait for
// ever.
TEST(VoiceReader, OnlyARegularFileIsOpened) {
    InputFile input;
    EXPECT_EQ(openInputFile(input, "/dev/zero"), InputOpenResult::NOT_FOUND);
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

    const std::int64_t offsets[] = {100, 70000, static_cast<std::int64_t>(contents.size()) - 1, 100};
    for (std::int64_t offset : offsets) {
        seekInput(input, offset);
        EXPECT_FALSE(input.eof);
        EXPECT_EQ(inputPosition(input), offset);
        EXPECT_EQ(readInputByte(input), contents[static_cast<std::size_t>(offset)]) << "offset " << offset;
    }
    EXPECT_EQ(readInputByte(input), contents[101]);
}
