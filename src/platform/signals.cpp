#include "platform/signals.h"

namespace {

// The one piece of program state a signal handler may touch.
volatile sig_atomic_t stopSignal = 0;

// In the order of StopSignals::previous_.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};
static_assert(sizeof kStopSignals / sizeof kStopSignals[0] == 3);

void recordStop(int signalNumber) { stopSignal = signalNumber; }

// Catches `signalNumber` unless it is ignored (as a shell does for the jobs
// it starts in the background without job control, or nohup for SIGHUP): an
// ignored signal stays ignored. `previous` receives the action that was there.
void catchUnlessIgnored(int signalNumber, const struct sigaction& action, struct sigaction& previous) {
    sigaction(signalNumber, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(signalNumber, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = recordStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kCount; ++i) catchUnlessIgnored(kStopSignals[i], action, previous_[i]);
}

StopSignals::~StopSignals() {
    for (int i = kCount - 1; i >= 0; --i) sigaction(kStopSignals[i], &previous_[i], nullptr);
}

int stopSignalReceived() { return stopSignal; }

void recordStopSignal(int signalNumber) { stopSignal = signalNumber; }
