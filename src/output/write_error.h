#pragma once
// A failed write to the output is never taken for success: the program says
// so, naming the file, and ends with status 1.

#include "output/voc_writer.h"
#include "platform/console.h"

// Ends the program (ProgramExit{1}) with a message when `error` is not 0.
void stopOnWriteError(const VoiceOutput& output, Console& console, int error);

// The same for the output's recorded error state.
inline void checkVoiceOutput(const VoiceOutput& output, Console& console) {
    stopOnWriteError(output, console, output.error);
}
