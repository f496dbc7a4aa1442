#include "platform/terminal.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace {

// What the signal handlers need to give the terminal back, kept where they
// can reach it. Written only while the caught signals are blocked.
struct HeldTerminal {
    volatile sig_atomic_t held = 0;  // a TerminalMode has switched the terminal
    int fd = -1;
    termios before{};     // the mode to give back
    termios rendering{};  // the mode while rendering
};
HeldTerminal heldTerminal;

// The signals caught while the mode is on, in the order of
// TerminalMode::previous_. All but the last two end the program by default.
constexpr int kCaught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGCONT};
static_assert(sizeof kCaught / sizeof kCaught[0] == 7);

// True unless the terminal has a foreground process group that is not ours.
// A job in the background leaves the terminal's mode to the foreground (the
// shell); a terminal that is not our controlling one has no such owner.
bool inForeground(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground < 0 || foreground == ::getpgrp();
}

// The rest is called from signal handlers too: async-signal-safe calls only.
void giveBack() {
    if (heldTerminal.held && inForeground(heldTerminal.fd)) ::tcsetattr(heldTerminal.fd, TCSANOW, &heldTerminal.before);
}

void takeAgain() {
    if (heldTerminal.held && inForeground(heldTerminal.fd)) {
        ::tcsetattr(heldTerminal.fd, TCSANOW, &heldTerminal.rendering);
    }
}

void setSignalMask(int how, int signalNumber) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    sigprocmask(how, &set, nullptr);
}

// A signal that ends the program: restore the terminal, then end by the
// signal's default action, so the parent sees the program killed by it.
void endByDefault(int signalNumber) {
    giveBack();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    setSignalMask(SIG_UNBLOCK, signalNumber);
    ::raise(signalNumber);
}

// Ctrl-Z: restore the terminal and stop as the default action does; on
// continuing, switch the terminal again and catch the next Ctrl-Z.
void stopHere(int) {
    const int savedErrno = errno;
    giveBack();
    struct sigaction stopAction {};
    stopAction.sa_handler = SIG_DFL;
    sigemptyset(&stopAction.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &stopAction, &ours);
    setSignalMask(SIG_UNBLOCK, SIGTSTP);
    ::raise(SIGTSTP);  // stops here (unless the process group is orphaned: then the kernel drops it)
    setSignalMask(SIG_BLOCK, SIGTSTP);
    sigaction(SIGTSTP, &ours, nullptr);
    takeAgain();
    errno = savedErrno;
}

// Continued, for instance by "fg" after the job ran in the background.
void continueHere(int) {
    const int savedErrno = errno;
    takeAgain();
    errno = savedErrno;
}

sigset_t caughtSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kCaught) sigaddset(&set, signalNumber);
    return set;
}

}  // namespace

TerminalMode::TerminalMode(int fd) {
    if (heldTerminal.held || !::isatty(fd)) return;  // an outer guard has it, or no terminal
    termios before{};
    if (::tcgetattr(fd, &before) != 0) return;
    termios rendering = before;
    rendering.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C, Ctrl-Z, Ctrl-backslash
    rendering.c_cc[VMIN] = 0;
    rendering.c_cc[VTIME] = 0;

    const sigset_t caught = caughtSet();
    sigset_t oldMask;
    sigprocmask(SIG_BLOCK, &caught, &oldMask);
    heldTerminal.fd = fd;
    heldTerminal.before = before;
    heldTerminal.rendering = rendering;
    heldTerminal.held = 1;
    for (int i = 0; i < kCaughtCount; ++i) {
        sigaction(kCaught[i], nullptr, &previous_[i]);
        // A signal the program handles itself (the stop signals) or ignores
        // stays as it is; only default actions are taken over.
        if (previous_[i].sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = kCaught[i] == SIGTSTP ? stopHere : kCaught[i] == SIGCONT ? continueHere : endByDefault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(kCaught[i], &action, nullptr);
        caught_[i] = true;
    }
    fd_ = fd;
    changed_ = true;
    takeAgain();
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
}

TerminalMode::~TerminalMode() {
    if (!changed_) return;
    const sigset_t caught = caughtSet();
    sigset_t oldMask;
    sigprocmask(SIG_BLOCK, &caught, &oldMask);
    giveBack();
    heldTerminal.held = 0;
    for (int i = 0; i < kCaughtCount; ++i) {
        if (caught_[i]) sigaction(kCaught[i], &previous_[i], nullptr);
    }
    // A signal that came meanwhile now takes its previous action.
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
}
