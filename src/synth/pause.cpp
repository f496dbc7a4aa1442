#include "synth/pause.h"

#include "output/progress.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

namespace {

// How often a pause looks for a stop signal while no key comes.
constexpr int kSignalPollMs = 100;

}  // namespace

bool pauseUntilResumed(Console& console, Keyboard& keyboard, std::int64_t byteCount) {
    showPaused(console, byteCount);
    for (;;) {
        if (stopSignalReceived() != 0) return true;
        if (!waitForKey(keyboard, kSignalPollMs)) continue;
        int code = readKey(keyboard);
        if (code == 0) code = -readKey(keyboard);
        if (code == kEscKey) return true;
        if (code == kPauseKey) return false;
    }
}
