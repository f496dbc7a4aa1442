#pragma once
// What a checked script makes, from its segment plan (one SegmentPlan per
// segment statement, recorded by the checking pass): the length of the
// session and the size of the voice file. zimb --check and zimbplot's
// timeline give them alike.

#include <cstdint>
#include <string>
#include <vector>

#include "interp/state.h"

// Bytes of the voice file besides the blocks: the header and the terminator.
inline constexpr std::int64_t kFileOverhead = 26 + 1;
// Bytes of a block pair besides its sample frames: 14 bytes of headers, less
// the 2 bytes of the length field that carry no sample.
inline constexpr std::int64_t kBlockOverhead = 14 - 2;

// The blocks the renderer plans for a segment: none when it has no frame,
// one when twice its frames fit the block size, else one per block size
// started. Block extensions can only make it fewer, never more.
std::int64_t plannedBlocks(const SegmentPlan& segment);

// The size of the voice file that zimb writes for the plan. Exact when no
// segment needs more than one block; otherwise an estimate (an upper bound),
// because how far each block is extended depends on the samples.
struct FileSize {
    std::int64_t bytes = kFileOverhead;
    bool exact = true;
};
FileSize voiceFileSize(const std::vector<SegmentPlan>& plan);

// A size in bytes to three figures: "27 bytes", "44.1 kB", "1.27 GB".
std::string roundedSize(std::int64_t bytes);

// A length in frames as h:mm:ss.hh (truncated to hundredths).
std::string clockTime(std::int64_t frames);

// The frames of the whole session: every segment's (those of no length
// count none).
std::int64_t sessionFrames(const std::vector<SegmentPlan>& plan);

// The sample frames a render of the plan writes: a block's length field
// counts two bytes that carry no sample, so each segment gives one frame
// less per block. Exact unless a block's extension takes up all that was
// left for the next one (the segment then has a block less, and a frame
// more).
std::int64_t writtenFrames(const std::vector<SegmentPlan>& plan);

// "Total 0:03:30.00 in 3 segment(s); zimb would write about 9262066 bytes
// (9.26 MB)", without a line end; the size is the voice file's, or `size`.
std::string sessionSummary(const std::vector<SegmentPlan>& plan);
std::string sessionSummary(const std::vector<SegmentPlan>& plan, const FileSize& size);
