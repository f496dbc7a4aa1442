#pragma once
// A strict reader of the files the program writes, for the tests: the header,
// block pairs of the written layout, the terminator.

#include <cstdint>
#include <string>
#include <vector>

struct VocBlock {
    std::uint32_t length = 0;   // the sound-data block's length field
    std::size_t samples = 0;    // offset of its first sample byte in the file
};

struct VocFile {
    bool wellFormed = false;    // header, block pairs, terminator, nothing after
    std::string problem;        // what is wrong when not well formed
    std::vector<VocBlock> blocks;
    std::string bytes;

    // All sample bytes, block after block.
    std::string samples() const;
    std::uint64_t frames() const;  // total sample frames
};

VocFile parseVocFile(const std::string& bytes);

// Empty when the decoded sample bytes equal the written ones; otherwise
// both lengths and where they first differ.
std::string difference(const std::string& decoded, const std::string& written);
