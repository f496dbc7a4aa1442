#pragma once
// The renderer's progress points: the progress line, and the check for a
// stop (Esc, or a stop signal) that follows it inside a block. The check is
// made at once, by the block loop; the console's writes cost more than the
// frames between two points, so where the frames run on helper threads the
// lines (and "Early Exit" where a stop was seen) are written on a thread of
// their own, in order, while the block loop goes on.

#include <cstdint>
#include <memory>

#include "platform/console.h"

struct Keyboard;

struct ProgressPoints;
struct ProgressPointsDeleter {
    void operator()(ProgressPoints* points) const noexcept;
};
using ProgressPointsPtr = std::unique_ptr<ProgressPoints, ProgressPointsDeleter>;

// `keyboard` may be null (no key is ever waiting). With `ownThread` the
// lines are written on a thread of their own; the console then belongs to
// it until settled() or the end.
// With `playing`, the space bar pauses.
ProgressPointsPtr startProgressPoints(Console& console, Keyboard* keyboard, bool ownThread, bool playing = false);

// A progress line for `byteCount` sample bytes at phase step `rate`; with
// `checkStop`, followed by the stop check: a stop not seen before prints
// "Early Exit" and is remembered.
void progressPoint(ProgressPoints& points, std::int64_t byteCount, double rate, bool checkStop);

// A stop signal seen between blocks: prints "Early Exit" after what came
// before, unless a stop was seen already.
void stopBetweenBlocks(ProgressPoints& points);

// Whether a stop has been seen.
bool stopSeen(const ProgressPoints& points);

// Waits until every point handed over is written; after it the console may
// be written directly until the next point. Gives stopSeen.
bool settled(ProgressPoints& points);
