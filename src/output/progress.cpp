#include "output/progress.h"

#include <cstdio>

namespace {

constexpr std::int64_t kBytesPerSecond = 44100;
constexpr std::int64_t kBytesPerHundredth = 441;
// The phase advance per frame of a 1 Hz oscillation at 22050 frames a second.
constexpr double kOneHzStep = 6.283185307 / 22050;

}  // namespace

std::string progressStamp(std::int64_t byteCount) {
    // Worked in unsigned so that even the most negative count has a magnitude.
    const bool negative = byteCount < 0;
    const std::uint64_t bytes = negative ? 0 - static_cast<std::uint64_t>(byteCount) : static_cast<std::uint64_t>(byteCount);
    const std::uint64_t seconds = bytes / kBytesPerSecond;
    const std::uint64_t hundredths = bytes % kBytesPerSecond / kBytesPerHundredth;
    // Two places per field, with a leading 0 below 10 ("00:00.00"); minutes
    // of 100 or more take the places they need.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%s%02llu:%02llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(seconds / 60), static_cast<unsigned long long>(seconds % 60),
                  static_cast<unsigned long long>(hundredths));
    return stamp;
}

void showProgress(Console& console, std::int64_t byteCount, double phaseStep) {
    if (!console.progress) return;
    // The rate of an oscillation that advances phaseStep radians per frame.
    // A step of 0 gives 1 / infinity: a rate of 0, shown without a sign.
    double rate = 1.0 / (kOneHzStep / phaseStep);
    if (rate == 0.0) rate = 0.0;
    print(console.out, "%s  %6.3g Hz\n", progressStamp(byteCount).c_str(), rate);
    // The line must be on the screen before the cursor goes back up to it.
    console.out.flush();
    moveCursor(console, 0, -1);
}

void showPaused(Console& console, std::int64_t byteCount) {
    if (!console.progress) return;
    print(console.out, "%s  Paused   \n", progressStamp(byteCount).c_str());
    console.out.flush();
    moveCursor(console, 0, -1);
}

void moveCursor(Console& console, std::int16_t columns, std::int16_t rows) {
    if (!console.cursorMoves) return;
    constexpr int kEscape = 27;
    if (columns > 0) print(console.err, "%c[%dC", kEscape, columns);
    if (columns < 0) print(console.err, "%c[%dD", kEscape, -columns);
    if (rows > 0) print(console.err, "%c[%dB", kEscape, rows);
    if (rows < 0) print(console.err, "%c[%dA", kEscape, -rows);
    console.err.flush();
}
