#pragma once
// SIGINT and SIGTERM while rendering stop the render the way Esc does: the
// handler only records the signal, and the renderer looks at it at its
// progress points. Outside a StopSignals scope the signals keep their
// default action (the program ends at once).

#include <signal.h>

class StopSignals {
public:
    StopSignals();   // installs the handlers; clears any earlier record
    ~StopSignals();  // puts back the handlers that were there before
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// The stop signal received (SIGINT or SIGTERM) since the handlers were
// installed, or 0.
int stopSignalReceived();
