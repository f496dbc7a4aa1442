#pragma once
// The stop signals while rendering: SIGINT and SIGTERM (the user or the
// system asks the program to end) and SIGHUP (the terminal went away) stop
// the render the way Esc does, so the output file is closed in good order.
// (SIGPIPE is no stop: the program ignores it, and a console that nobody
// reads any more only fails its own writes.) The handler
// only records the signal, and the renderer looks at it at its progress
// points and between blocks. Outside a StopSignals scope the signals keep
// their default action (the program ends at once).

#include <signal.h>

class StopSignals {
public:
    StopSignals();   // installs the handlers; clears any earlier record
    ~StopSignals();  // puts back the handlers that were there before
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static constexpr int kCount = 3;
    struct sigaction previous_[kCount] {};
};

// The stop signal received since the handlers were installed, or 0.
int stopSignalReceived();

// Records `signalNumber` as if it had been received: the program's own way
// to stop a render for a reason a signal stands for (the reader of the
// sound's stream gone: SIGPIPE, whatever SIGPIPE's own action is).
void recordStopSignal(int signalNumber);
