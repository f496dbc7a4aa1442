#pragma once
// A seed for a generator that must differ from run to run.

#include <cstdint>

// 32 bits from the system's random source; where it gives none, a mix of
// the clock, the process id and the monotonic time.
std::uint32_t systemRandomSeed();
