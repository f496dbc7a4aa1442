#pragma once
// The terminal's input mode while rendering: unbuffered, no echo, so single
// key presses reach the renderer. Ctrl-C still makes SIGINT. The mode before
// is restored when the guard goes, and also by the stop signals' handlers
// below if the program is ended by a signal it does not handle as a stop.

class TerminalMode {
public:
    // Switches `fd` to unbuffered, no-echo input when it is a terminal; does
    // nothing otherwise.
    explicit TerminalMode(int fd);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

private:
    int fd_ = -1;
    bool changed_ = false;
};
