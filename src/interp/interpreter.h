#pragma once
// The statement interpreter: carries out one statement of the script.

#include "interp/state.h"

// The largest block size the 24-bit length field of a block can carry and
// that keeps whole frames (an even number).
inline constexpr std::int32_t kMaxBlockSize = 16777214;

// Carries out the statement that begins at pass.token and leaves the first
// token of the next statement current (or END; also END when the user stopped
// a segment early). Script errors end the program through the error report.
void runStatement(PassContext& pass, GeneratorState& gen);
