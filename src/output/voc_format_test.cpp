/*
 * Checks the byte order helpers, then recomputes the derived fields of the constant headers, so
 * that an edit to one header byte without its dependants fails.
 */
#include "output/voc_format.h"

#include <gtest/gtest.h>

TEST(VoiceFormat, NumbersAreLittleEndian) {
    unsigned char bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    putU16le(bytes, 0x010A);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x01);

    // Only the low 24 bits go out; the byte after the field stays.
    bytes[3] = 0xEE;
    putU24le(bytes, 0x7A12AC44u);
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(bytes[1], 0xAC);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0xEE);
    EXPECT_EQ(getU24le(bytes), 0x12AC44u);

    const unsigned char top[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(getU24le(top), static_cast<std::uint32_t>(kMaxBlockLength));
}

TEST(VoiceFormat, HeaderFieldsFollowTheirRules) {
    const std::uint16_t headerSize = static_cast<std::uint16_t>(kVoiceHeader[20] | kVoiceHeader[21] << 8);
    const std::uint16_t version = static_cast<std::uint16_t>(kVoiceHeader[22] | kVoiceHeader[23] << 8);
    const std::uint16_t check = static_cast<std::uint16_t>(kVoiceHeader[24] | kVoiceHeader[25] << 8);
    EXPECT_EQ(headerSize, kVoiceHeaderSize);
    // For version 0x010A, ~version is -267 as an int; adding 0x1234 (4660) gives 4393, or 0x1129,
    // stored as bytes 29 11.
    EXPECT_EQ(check, static_cast<std::uint16_t>(~version + 0x1234));
    // Time constant for 22050 frames per second in two channels.
    const int timeConstant = kExtendedBlock[4] | kExtendedBlock[5] << 8;
    // Integer division gives 256000000 / 44100 = 5804, and 65536 - 5804 = 59732, or 0xE954; its
    // high byte is the sound block's E9.
    EXPECT_EQ(timeConstant, 65536 - 256000000 / 44100);
    EXPECT_EQ(kTimeConstantByte, timeConstant >> 8);
}
