#pragma once
// The WAV layout that the program writes: a RIFF file of one format chunk
// and one data chunk, 8-bit unsigned stereo PCM at 22050 frames per second,
// the very sample bytes of the voice file. All numbers are little-endian.
//
//     0   4  "RIFF"
//     4   4  36 + data size           bytes after this field
//     8   4  "WAVE"
//    12   4  "fmt "
//    16   4  16                       format chunk size
//    20   2  1                        PCM
//    22   2  2                        channels
//    24   4  22050                    frames per second
//    28   4  44100                    bytes per second
//    32   2  2                        bytes per frame
//    34   2  8                        bits per sample
//    36   4  "data"
//    40   4  data size                sample bytes
//    44      frames                   left byte, right byte, ...
//
// A stream cannot go back for the sizes: it declares SoX's "length unknown"
// (data size 7FFFF000 hex), which SoX and FFmpeg read to the end of the
// stream. A file gets its true sizes at the close; a data size beyond the
// 32-bit field (over 27 hours) is written as FFFFFFFF hex, "to the end".

#include <cstdint>

inline constexpr int kWavHeaderSize = 44;
inline constexpr std::uint32_t kWavUnknownDataSize = 0x7FFFF000;
inline constexpr std::uint32_t kWavLargestDataSize = 0xFFFFFFFF - 36;
inline constexpr int kWavRiffSizeOffset = 4;
inline constexpr int kWavDataSizeOffset = 40;

inline void putU32le(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

// The 44 header bytes for `dataSize` sample bytes, of 8-bit samples or, with
// `bits` 16, of signed 16-bit ones (88200 bytes per second, 4 a frame).
inline void wavHeader(unsigned char* out, std::uint32_t dataSize, int bits = 8) {
    const unsigned char fixed[kWavHeaderSize] = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
        2,   0,   0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 8, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0,
    };
    for (int i = 0; i < kWavHeaderSize; ++i) out[i] = fixed[i];
    if (bits == 16) {
        putU32le(out + 28, 88200);
        out[32] = 4;
        out[34] = 16;
    }
    // A size too big for the RIFF field says "to the end" there too.
    putU32le(out + kWavRiffSizeOffset, dataSize > kWavLargestDataSize ? 0xFFFFFFFF : dataSize + 36);
    putU32le(out + kWavDataSizeOffset, dataSize);
}
