#include "output/progress.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::int64_t kBytesPerSecond = 44100;
constexpr std::int64_t kBytesPerHundredth = 441;
// The phase advance per frame of a 1 Hz oscillation at 22050 frames a second.
constexpr double kOneHzStep = 6.283185307 / 22050;

// Writes the stamp for `byteCount` at `out` (room for 40 characters); its
// length. Digits written by hand: a long render shows some 40,000 lines an
// hour.
std::size_t writeStamp(char* out, std::int64_t byteCount) {
    // Worked in unsigned so that even the most negative count has a magnitude.
    const bool negative = byteCount < 0;
    const std::uint64_t bytes = negative ? 0 - static_cast<std::uint64_t>(byteCount) : static_cast<std::uint64_t>(byteCount);
    const std::uint64_t seconds = bytes / kBytesPerSecond;
    const std::uint64_t hundredths = bytes % kBytesPerSecond / kBytesPerHundredth;
    // Two places per field, with a leading 0 below 10 ("00:00.00"); minutes
    // of 100 or more take the places they need.
    char* at = out;
    if (negative) *at++ = '-';
    std::uint64_t minutes = seconds / 60;
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + minutes % 10);
        minutes /= 10;
    } while (minutes > 0);
    if (count == 1) digits[count++] = '0';
    while (count > 0) *at++ = digits[--count];
    const auto twoPlaces = [&at](std::uint64_t value) {
        *at++ = static_cast<char>('0' + value / 10);
        *at++ = static_cast<char>('0' + value % 10);
    };
    *at++ = ':';
    twoPlaces(seconds % 60);
    *at++ = '.';
    twoPlaces(hundredths);
    return static_cast<std::size_t>(at - out);
}

}  // namespace

std::string progressStamp(std::int64_t byteCount) {
    char stamp[40];
    return std::string(stamp, writeStamp(stamp, byteCount));
}

void showProgress(Console& console, std::int64_t byteCount, double phaseStep) {
    if (!console.progress) return;
    // The rate of an oscillation that advances phaseStep radians per frame.
    // A step of 0 gives 1 / infinity: a rate of 0, shown without a sign.
    double rate = 1.0 / (kOneHzStep / phaseStep);
    if (rate == 0.0) rate = 0.0;
    // "%s  %6.3g Hz\n", the stamp and the spaces put in by hand.
    char line[128];
    std::size_t length = writeStamp(line, byteCount);
    line[length++] = ' ';
    line[length++] = ' ';
    const int written = std::snprintf(line + length, sizeof line - length, "%6.3g Hz\n", rate);
    if (written > 0) length += std::min<std::size_t>(static_cast<std::size_t>(written), sizeof line - length - 1);
    console.out.write(line, static_cast<std::streamsize>(length));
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
    if (columns == 0 && rows == -1) {  // the progress line's move, after every line
        console.err.write("\x1b[1A", 4);
        console.err.flush();
        return;
    }
    constexpr int kEscape = 27;
    if (columns > 0) print(console.err, "%c[%dC", kEscape, columns);
    if (columns < 0) print(console.err, "%c[%dD", kEscape, -columns);
    if (rows > 0) print(console.err, "%c[%dB", kEscape, rows);
    if (rows < 0) print(console.err, "%c[%dA", kEscape, -rows);
    console.err.flush();
}
