#include <csignal>
#include <iostream>

#include "driver/driver.h"
#include "platform/exit.h"
#include "platform/random_seed.h"

int main(int argc, char* argv[]) {
    openClosedStandardStreams();
    // The console is not the product: a console that nobody reads any more
    // (a pager closed, a pipe's reader gone) fails its own writes, and the
    // render goes on to the end of the script without its text.
    std::signal(SIGPIPE, SIG_IGN);
    // Where standard output or error is not a terminal, its lines are
    // gathered and written in large pieces.
    ConsoleStreams console;
    Program program{Console{console.out(), console.err()}, Keyboard{}, {}, {}, 0};
    program.console.cursorMoves = cursorMovesFollowLines(1, 2);
    program.keyboard.fd = 0;
    // The noise source's generator, seeded anew for every run (--seed sets
    // it to a number of the user's).
    seedRandom(program.gen.random, systemRandomSeed());
    try {
        return runZimb(program, argc, argv);
    } catch (const ProgramExit& exit) {
        program.console.out.flush();
        return exit.status;
    }
}
