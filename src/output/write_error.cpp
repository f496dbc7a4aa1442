/*
 * Turns a nonzero errno into a message naming the output file, flushed before ProgramExit{1} is
 * thrown.
 */
#include "output/write_error.h"

#include <cstring>

#include "platform/exit.h"

void stopOnWriteError(const VoiceOutput& output, Console& console, int error) {
    if (error == 0) return;
    print(console.out, "\nCannot write output file %s: %s\n", output.path.c_str(), std::strerror(error));
    console.out.flush();
    throw ProgramExit{1};
}
