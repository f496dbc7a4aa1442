#pragma once
// The terminal's input mode while rendering: unbuffered, no echo, so single
// key presses reach the renderer. Ctrl-C still makes SIGINT. The mode before
// is restored when the guard goes, and also by the stop signals' handlers
// below if the program is ended by a signal it does not handle as a stop.
//
// While the mode is on, SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGPIPE that
// would end the program with their default action first restore the
// terminal; Ctrl-Z (SIGTSTP) restores it before the program stops, and it is
// switched again when the program is continued in the foreground.

#include <signal.h>

class TerminalMode {
public:
    // Switches `fd` to unbuffered, no-echo input when it is a terminal; does
    // nothing otherwise.
    explicit TerminalMode(int fd);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

private:
    static constexpr int kCaughtCount = 7;
    int fd_ = -1;
    bool changed_ = false;
    struct sigaction previous_[kCaughtCount] {};
    bool caught_[kCaughtCount] = {};
};
