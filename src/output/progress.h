#pragma once
// The progress line: the length of sound written so far and the current beat
// rate, rewritten in place by moving the cursor back up after each line.

#include <cstdint>
#include <string>

#include "platform/console.h"

// The time stamp "mm:ss.hh" for `byteCount` sample bytes (44100 a second);
// minutes of 100 or more are written in full ("480:00.00").
std::string progressStamp(std::int64_t byteCount);

// Prints "%s  %6.3g Hz\n" with the stamp and the rate that `phaseStep`
// (radians per frame) stands for, flushes it, then moves the cursor up.
void showProgress(Console& console, std::int64_t byteCount, double phaseStep);

// The progress line of a pause: the stamp, then "Paused" in the rate's
// place, as wide as a progress line so that the next one covers it; then the
// cursor goes back up.
void showPaused(Console& console, std::int64_t byteCount);

// Writes the ECMA-48 cursor movements to console.err.
void moveCursor(Console& console, std::int16_t columns, std::int16_t rows);
