#pragma once
// The signals that helper threads leave to the thread that started them:
// the asynchronous ones (stop signals, terminal and timer signals). A signal
// that a thread brings upon itself, such as SIGPIPE on a write, still goes
// to that thread.

#include <signal.h>

inline void blockableSignals(sigset_t& set) {
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH, SIGUSR1,
                             SIGUSR2, SIGALRM, SIGCHLD}) {
        sigaddset(&set, signal);
    }
}
