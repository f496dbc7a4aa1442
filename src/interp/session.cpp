/*
 * Works out the length of a session and the size of its voice file from the segment plan alone,
 * without rendering. Frame counts become block counts, and sums over the plan give bytes and
 * frames, which sessionSummary puts into one line of text.
 */
#include "interp/session.h"

#include "platform/formatted.h"

namespace {

// A negative count becomes 0, and the 64-bit result keeps the later doubling from overflowing.
std::int64_t framesOf(const SegmentPlan& segment) {
    return segment.frameCount > 0 ? segment.frameCount : 0;
}

// At least 2, so plannedBlocks has no zero divisor.
std::int64_t blockSizeOf(const SegmentPlan& segment) {
    return segment.blockSize >= 2 ? segment.blockSize : 2;
}

}  // namespace

std::int64_t plannedBlocks(const SegmentPlan& segment) {
    const std::int64_t totalBytes = 2 * framesOf(segment);
    const std::int64_t blockSize = blockSizeOf(segment);
    // Rounds up: with a block size of 44100, 22050 frames make 1 block, 22051 make 2, and 0 make
    // none.
    return (totalBytes + blockSize - 1) / blockSize;
}

FileSize voiceFileSize(const std::vector<SegmentPlan>& plan) {
    FileSize size;
    for (const SegmentPlan& segment : plan) {
        const std::int64_t blocks = plannedBlocks(segment);
        // size.bytes already starts at kFileOverhead, so a lone second in one block comes to 44100
        // + 12 + 27 = 44139 bytes.
        size.bytes += 2 * framesOf(segment) + kBlockOverhead * blocks;
        if (blocks > 1) size.exact = false;
    }
    return size;
}

std::int64_t writtenFrames(const std::vector<SegmentPlan>& plan) {
    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment) - plannedBlocks(segment);
    return frames;
}

std::string clockTime(std::int64_t frames) {
    // Multiplying first keeps the fraction: 33075 frames give 150 hundredths, shown as 0:00:01.50.
    const std::int64_t hundredths = frames * 100 / kFramesPerSecond;
    return formatted("%lld:%02lld:%02lld.%02lld", static_cast<long long>(hundredths / 360000),
                     static_cast<long long>(hundredths / 6000 % 60),
                     static_cast<long long>(hundredths / 100 % 60), static_cast<long long>(hundredths % 100));
}

std::string roundedSize(std::int64_t bytes) {
    const double value = static_cast<double>(bytes);
    if (bytes >= 1000000000000) return formatted("%.3g TB", value / 1e12);
    if (bytes >= 1000000000) return formatted("%.3g GB", value / 1e9);
    if (bytes >= 1000000) return formatted("%.3g MB", value / 1e6);
    if (bytes >= 1000) return formatted("%.3g kB", value / 1e3);
    return formatted("%lld bytes", static_cast<long long>(bytes));
}

std::int64_t sessionFrames(const std::vector<SegmentPlan>& plan) {
    std::int64_t frames = 0;
    for (const SegmentPlan& segment : plan) frames += framesOf(segment);
    return frames;
}

std::string sessionSummary(const std::vector<SegmentPlan>& plan) {
    return sessionSummary(plan, voiceFileSize(plan));
}

std::string sessionSummary(const std::vector<SegmentPlan>& plan, const FileSize& size) {
    // Below a million bytes the text ends with the plain byte count.
    const std::string rounded =
        size.bytes >= 1000000 ? formatted(" (%s)", roundedSize(size.bytes).c_str()) : std::string();
    return formatted("Total %s in %zu segment(s); zimb would write %s%lld bytes%s",
                     clockTime(sessionFrames(plan)).c_str(), plan.size(), size.exact ? "" : "about ",
                     static_cast<long long>(size.bytes), rounded.c_str());
}
