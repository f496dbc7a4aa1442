#pragma once
// The renderer's progress points: the progress line, and the check for a
// stop (Esc, or a stop signal) that follows it inside a block. The console's
// writes and the keyboard's poll cost more than the frames between two
// points, so where the frames run on helper threads these run on a thread of
// their own too, in order, while the block loop goes on; the loop looks at
// the outcome where it needs it: before a block may be extended and before
// the next block.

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
// points are dealt with on a thread of their own; the console and the
// keyboard then belong to it until settled() or the end.
ProgressPointsPtr startProgressPoints(Console& console, Keyboard* keyboard, bool ownThread);

// A progress line for `byteCount` sample bytes at phase step `rate`; with
// `checkStop`, followed by the stop check: a stop not seen before prints
// "Early Exit" and is remembered.
void progressPoint(ProgressPoints& points, std::int64_t byteCount, double rate, bool checkStop);

// A stop signal seen between blocks: prints "Early Exit" after what came
// before, unless a stop was seen already.
void stopBetweenBlocks(ProgressPoints& points);

// Whether a stop has been seen, once every point handed over is dealt with.
// After it the console may be written directly until the next point.
bool settled(ProgressPoints& points);
