#include "interp/session.h"

#include <cstdio>

namespace {

std::int64_t framesOf(const SegmentPlan& segment) {
    return segment.frameCount > 0 ? segment.frameCount : 0;
}

std::int64_t blockSizeOf(const SegmentPlan& segment) {
    return segment.blockSize >= 2 ? segment.blockSize : 2;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace

std::int64_t plannedBlocks(const SegmentPlan& segment) {
    const std::int64_t totalBytes = 2 * framesOf(segment);
    const std::int64_t blockSize = blockSizeOf(segment);
    return (totalBytes + blockSize - 1) / blockSize;
}

FileSize voiceFileSize(const std::vector<SegmentPlan>& plan) {
    FileSize size;
    for (const SegmentPlan& segment : plan) {
        const std::int64_t blocks = plannedBlocks(segment);
        size.bytes += 2 * framesOf(segment) + kBlockOverhead * blocks;
        if (blocks > 1) size.exact = false;
    }
    return size;
}

std::string clockTime(std::int64_t frames) {
    const std::int64_t hundredths = frames * 100 / kFramesPerSecond;
    return format("%lld:%02lld:%02lld.%02lld", static_cast<long long>(hundredths / 360000),
                  static_cast<long long>(hundredths / 6000 % 60),
                  static_cast<long long>(hundredths / 100 % 60), static_cast<long long>(hundredths % 100));
}

std::string roundedSize(std::int64_t bytes) {
    const double value = static_cast<double>(bytes);
    if (bytes >= 1000000000000) return format("%.3g TB", value / 1e12);
    if (bytes >= 1000000000) return format("%.3g GB", value / 1e9);
    if (bytes >= 1000000) return format("%.3g MB", value / 1e6);
    if (bytes >= 1000) return format("%.3g kB", value / 1e3);
    return format("%lld bytes", static_cast<long long>(bytes));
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
    const std::string rounded =
        size.bytes >= 1000000 ? format(" (%s)", roundedSize(size.bytes).c_str()) : std::string();
    return format("Total %s in %zu segment(s); zimb would write %s%lld bytes%s",
                  clockTime(sessionFrames(plan)).c_str(), plan.size(), size.exact ? "" : "about ",
                  static_cast<long long>(size.bytes), rounded.c_str());
}
