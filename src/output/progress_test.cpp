#include "output/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Stamps are cut off, not rounded: 44099 bytes are 44099 / 441 = 99 whole hundredths, and 440
// bytes are none.
struct StampCase {
    std::int64_t byteCount;
    const char* stamp;
};

TEST(ProgressStamp, MinutesSecondsAndHundredths) {
    const StampCase cases[] = {
        {0, "00:00.00"},
        {440, "00:00.00"},
        {441, "00:00.01"},
        {44099, "00:00.99"},
        {44100, "00:01.00"},
        {60 * 44100, "01:00.00"},
        {600 * 44100, "10:00.00"},
        {5999 * 44100 + 44099, "99:59.99"},
        // From 100 minutes on the minutes take the places they need, and the
        // seconds do not wrap at 16 bits.
        {6000 * 44100, "100:00.00"},
        {32768LL * 44100 + 9 * 441, "546:08.09"},
        {8LL * 3600 * 44100, "480:00.00"},
        {-441, "-00:00.01"},
    };
    for (const StampCase& c : cases) EXPECT_EQ(progressStamp(c.byteCount), c.stamp) << c.byteCount;
}

// A step made with 6.28 reads back low by the factor 6.28 / 6.283185307, about 0.9995. Three
// digits show that as 0.999 for 1 Hz, but 440 Hz becomes 439.78 and still prints as 440.
struct RateCase {
    std::int64_t byteCount;
    double phaseStep;
    const char* line;
};

TEST(ShowProgress, PrintsTheLineThenMovesUp) {
    const RateCase cases[] = {
        {0, 440 * 6.283185307 / 22050, "00:00.00     440 Hz\n"},
        // Rates as the renderer makes them, with 6.28 for a turn.
        {44100, 1 * 6.28 / 22050, "00:01.00   0.999 Hz\n"},
        {441, 10 * 6.28 / 22050, "00:00.01    9.99 Hz\n"},
        {0, 100 * 6.28 / 22050, "00:00.00    99.9 Hz\n"},
        {0, 440 * 6.28 / 22050, "00:00.00     440 Hz\n"},
        // A rate of 0 Hz, however the step came to be zero.
        {0, 0.0, "00:00.00       0 Hz\n"},
        {0, -0.0, "00:00.00       0 Hz\n"},
        {0, -10 * 6.28 / 22050, "00:00.00   -9.99 Hz\n"},
    };
    for (const RateCase& c : cases) {
        std::ostringstream out, err;
        Console console{out, err};
        showProgress(console, c.byteCount, c.phaseStep);
        EXPECT_EQ(out.str(), c.line) << c.phaseStep;
        EXPECT_EQ(err.str(), "\x1b[1A");
    }
}

// One stream serves as both outputs here, because two separate streams could not show the order of
// the writes.
TEST(ShowProgress, TheLineComesBeforeTheCursorMovement) {
    std::ostringstream both;
    Console console{both, both};
    showProgress(console, 44100, 440 * 6.283185307 / 22050);
    EXPECT_EQ(both.str(), "00:01.00     440 Hz\n\x1b[1A");
}

// The pause's line covers a progress line exactly, and the next one covers
// it.
TEST(ShowPaused, TakesTheRatesPlaceAsWideAsAProgressLine) {
    std::ostringstream both;
    Console console{both, both};
    showPaused(console, 44100 + 441);
    EXPECT_EQ(both.str(), "00:01.01  Paused   \n\x1b[1A");
    std::ostringstream line, ignored;
    Console progress{line, ignored};
    showProgress(progress, 44100 + 441, 440 * 6.283185307 / 22050);
    EXPECT_EQ(line.str().size(), both.str().size() - 4);

    std::ostringstream out, err;
    Console quiet{out, err};
    quiet.progress = false;
    showPaused(quiet, 0);
    EXPECT_EQ(out.str() + err.str(), "");
}

struct CursorCase {
    std::int16_t columns;
    std::int16_t rows;
    const char* written;
};

// Columns are written before rows, and a zero movement writes nothing.
TEST(MoveCursor, WritesTheMovementsToTheErrorStream) {
    const CursorCase cases[] = {
        {0, -1, "\x1b[1A"},
        {3, 2, "\x1b[3C\x1b[2B"},
        {-4, 0, "\x1b[4D"},
        {0, 0, ""},
        {-12, -30, "\x1b[12D\x1b[30A"},
    };
    for (const CursorCase& c : cases) {
        std::ostringstream out, err;
        Console console{out, err};
        moveCursor(console, c.columns, c.rows);
        EXPECT_EQ(err.str(), c.written) << c.columns << "," << c.rows;
        EXPECT_EQ(out.str(), "");
    }
}

// Without its lines (--quiet) nothing is written; without cursor moves the
// lines stand plain, one under the other.
TEST(ShowProgress, QuietAndWithoutCursorMoves) {
    std::ostringstream out, err;
    Console quiet{out, err, false, true};
    showProgress(quiet, 44100, 440 * 6.283185307 / 22050);
    EXPECT_EQ(out.str() + err.str(), "");
    Console plain{out, err, true, false};
    showProgress(plain, 44100, 440 * 6.283185307 / 22050);
    showProgress(plain, 88200, 440 * 6.283185307 / 22050);
    EXPECT_EQ(out.str(), "00:01.00     440 Hz\n00:02.00     440 Hz\n");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
