/*
 * Turns a nonzero errno into a console message and a thrown ProgramExit; zero simply returns.
 */
#include "output/write_error.h"

#include <cstring>

#include "platform/exit.h"
#include "platform/shown_text.h"

void stopOnWriteError(const VoiceOutput& output, Console& console, int error) {
    if (error == 0) return;
    print(console.out, "\nCannot write output file %s: %s\n", shownName(output.path).c_str(), std::strerror(error));
    // Must precede the throw, which skips anything after it here.
    console.out.flush();
    throw ProgramExit{1};
}
