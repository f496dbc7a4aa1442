/*
 * Checks a voice file byte by byte against one fixed layout and records where its samples lie.
 * parseVocFile walks from the header over the block pairs to the terminator and stops at the first
 * mismatch, leaving its reason in `problem`. Blocks hold offsets into the result's own copy of the
 * bytes, from which samples() later gathers the sound.
 */
#include "voc_file.h"

#include <cstring>

namespace {

const unsigned char kHeader[26] = {'C', 'r', 'e', 'a', 't', 'i', 'v', 'e', ' ', 'V', 'o', 'i', 'c',
                                   'e', ' ', 'F', 'i', 'l', 'e', 0x1A, 0x1A, 0x00, 0x0A, 0x01, 0x29, 0x11};
const unsigned char kExtended[8] = {0x08, 0x04, 0x00, 0x00, 0x54, 0xE9, 0x00, 0x01};

// Little-endian: 72 17 00 hex gives 6002. The cast to unsigned char keeps bytes from 80 hex up
// from turning negative.
std::uint32_t u24(const std::string& bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
}

}  // namespace

std::string VocFile::samples() const {
    std::string all;
    for (const VocBlock& block : blocks) all.append(bytes, block.samples, block.length - 2);
    return all;
}

std::uint64_t VocFile::frames() const {
    std::uint64_t total = 0;
    // The length also counts the two bytes before the samples: 6002 gives 3000 frames.
    for (const VocBlock& block : blocks) total += (block.length - 2) / 2;
    return total;
}

VocFile parseVocFile(const std::string& bytes) {
    VocFile file;
    file.bytes = bytes;
    if (bytes.size() < 27 || std::memcmp(bytes.data(), kHeader, 26) != 0) {
        file.problem = "no voice file header";
        return file;
    }
    std::size_t at = 26;
    while (at < bytes.size() && bytes[at] == 0x08) {
        // 14 is the extended block plus the six bytes up to the first sample, so the reads below
        // stay inside the file.
        if (bytes.size() - at < 14 || std::memcmp(bytes.data() + at, kExtended, 8) != 0) {
            file.problem = "bad extended block at " + std::to_string(at);
            return file;
        }
        at += 8;
        std::uint32_t length = u24(bytes, at + 1);
        // A length below 2 would wrap the `length - 2` in samples() and frames().
        if (bytes[at] != 0x01 || static_cast<unsigned char>(bytes[at + 4]) != 0xE9 || bytes[at + 5] != 0 ||
            length < 2 || length % 2 != 0 || bytes.size() - (at + 4) < length) {
            file.problem = "bad sound-data block at " + std::to_string(at);
            return file;
        }
        file.blocks.push_back({length, at + 6});
        at += 4 + length;
    }
    // When the last block ends the file, `at` equals the size, and the first test fails it before
    // bytes[at] is read.
    if (at != bytes.size() - 1 || bytes[at] != 0) {
        file.problem = "no terminator right after the last block (at " + std::to_string(at) + ")";
        return file;
    }
    file.wellFormed = true;
    return file;
}

std::string difference(const std::string& decoded, const std::string& written) {
    if (decoded == written) return {};
    // If one string begins the other, this ends at the shorter length.
    std::size_t at = 0;
    while (at < decoded.size() && at < written.size() && decoded[at] == written[at]) ++at;
    return "decoded " + std::to_string(decoded.size()) + " bytes, written " + std::to_string(written.size()) +
           ", first difference at sample byte " + std::to_string(at);
}
