#pragma once
// The voice file layout that the program writes and reads. All numbers are
// little-endian.
//
//   file header, 26 bytes, once:
//     0  19  "Creative Voice File"   signature, no terminating zero
//    19   1  1A                      end-of-text mark
//    20   2  1A 00                   header size 26
//    22   2  0A 01                   version 1.10
//    24   2  29 11                   check word: ~version + 1234h
//   then per block, an extended block (8 bytes) ...
//     0   1  08                      type 8: extended
//     1   3  04 00 00                length of what follows: 4
//     4   2  54 E9                   time constant E954h (22050 frames/s, stereo)
//     6   1  00                      pack: unsigned 8-bit
//     7   1  01                      mode: stereo
//   ... followed by a sound-data block:
//     0   1  01                      type 1: sound data
//     1   3  L                       2 + number of sample bytes
//     4   1  E9                      time constant byte
//     5   1  00                      pack: unsigned 8-bit
//     6 L-2  frames                  left byte, right byte, ...
//   terminator: one byte 00.

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char kVoiceHeader[26] = {
    'C', 'r', 'e', 'a', 't', 'i', 'v', 'e', ' ', 'V', 'o', 'i', 'c',
    'e', ' ', 'F', 'i', 'l', 'e', 0x1A, 0x1A, 0x00, 0x0A, 0x01, 0x29, 0x11,
};
inline constexpr int kVoiceHeaderSize = 26;
inline constexpr int kSignatureLength = 19;  // "Creative Voice File"

inline constexpr unsigned char kExtendedBlock[8] = {0x08, 0x04, 0x00, 0x00, 0x54, 0xE9, 0x00, 0x01};
inline constexpr unsigned char kSoundDataType = 0x01;
inline constexpr unsigned char kTimeConstantByte = 0xE9;
inline constexpr unsigned char kPackUnsigned8 = 0x00;
inline constexpr unsigned char kTerminator = 0x00;

// Bytes of one block pair besides its samples: 8 (extended) + 6 (sound header).
inline constexpr int kBlockPairOverhead = 14;
// Offset of the length field within a block pair.
inline constexpr int kLengthFieldOffset = 9;
// Bytes read before the length field in each block pair (extended block and
// sound-data type byte), and the length field with the two bytes after it.
inline constexpr int kBlockLeadBytes = 9;
inline constexpr int kBlockLengthBytes = 5;
// The largest value the 24-bit length field holds.
inline constexpr std::int32_t kMaxBlockLength = 0xFFFFFF;

inline void putU16le(unsigned char* out, std::uint16_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

// Stores the low 24 bits of `value`.
inline void putU24le(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
}

inline std::uint32_t getU24le(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16;
}
