#pragma once
// The pause of a session that is played live: the space bar at a progress
// point stops the rendering, and with it the sound, until the space bar comes
// again. The progress line says "Paused" meanwhile.

#include <cstdint>

#include "platform/console.h"

struct Keyboard;

inline constexpr int kPauseKey = ' ';

// Shows the pause on the progress line (at `byteCount` sample bytes) and
// waits for the space bar. True when a stop (Esc or a stop signal) came
// instead: the caller stops as it would at a progress point.
bool pauseUntilResumed(Console& console, Keyboard& keyboard, std::int64_t byteCount);
