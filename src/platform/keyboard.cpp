#include "platform/keyboard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// How long a read waits for the rest of an escape sequence once its Esc byte
// has been seen: a terminal sends a whole sequence at once, so a gap this
// long means the user pressed Esc alone.
constexpr int kSequenceWaitMs = 30;

// Reads what fd has into `pending`, waiting up to `timeoutMs` for it to
// become readable (0: do not wait). True when at least one byte came in.
bool fillPending(Keyboard& keyboard, int timeoutMs) {
    const int room = static_cast<int>(sizeof keyboard.pending) - keyboard.pendingCount;
    if (keyboard.fd < 0 || keyboard.ended || room <= 0) return false;
    pollfd poller{keyboard.fd, POLLIN, 0};
    if (::poll(&poller, 1, timeoutMs) <= 0) return false;  // nothing, or interrupted
    if ((poller.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;  // POLLNVAL
    ssize_t got;
    do {
        got = ::read(keyboard.fd, keyboard.pending + keyboard.pendingCount, static_cast<std::size_t>(room));
    } while (got < 0 && errno == EINTR);
    if (got == 0) keyboard.ended = true;  // a file or a pipe at its end stays readable: no need to ask again
    if (got <= 0) return false;  // end of input or an error: no key
    keyboard.pendingCount += static_cast<int>(got);
    return true;
}

// Makes sure `pending` holds more than `index` bytes, waiting briefly for
// each one that has not arrived yet. False when it does not come.
bool haveByte(Keyboard& keyboard, int index) {
    while (keyboard.pendingCount <= index) {
        if (!fillPending(keyboard, kSequenceWaitMs)) return false;
    }
    return true;
}

void dropPending(Keyboard& keyboard, int count) {
    keyboard.pendingCount -= count;
    std::memmove(keyboard.pending, keyboard.pending + count, static_cast<std::size_t>(keyboard.pendingCount));
}

// The length of the escape sequence at the start of `pending` (which begins
// with Esc and has a second byte). The forms a terminal sends:
//   Esc [ parameters intermediates final   (control sequence; the Linux
//                                           console's F1-F5 are Esc [ [ x)
//   Esc O x                                (single shift, keypad and F1-F4)
//   Esc x                                  (Alt with a key)
// A sequence cut short (its rest never came) ends where its bytes end.
int sequenceLength(Keyboard& keyboard) {
    const unsigned char second = keyboard.pending[1];
    if (second == 'O') return haveByte(keyboard, 2) ? 3 : 2;
    if (second != '[') return 2;
    if (haveByte(keyboard, 2) && keyboard.pending[2] == '[') return haveByte(keyboard, 3) ? 4 : 3;
    int length = 2;
    while (haveByte(keyboard, length)) {
        const unsigned char byte = keyboard.pending[length];
        if (byte >= 0x40 && byte <= 0x7E) return length + 1;  // the final byte
        if (byte < 0x20 || byte > 0x3F) break;                // not part of a sequence
        ++length;                                             // parameter or intermediate
    }
    return length;
}

}  // namespace

bool keyWaiting(Keyboard& keyboard) {
    if (keyboard.secondCode >= 0 || keyboard.pendingCount > 0) return true;
    return fillPending(keyboard, 0);
}

bool waitForKey(Keyboard& keyboard, int timeoutMs) {
    if (keyWaiting(keyboard)) return true;
    if (keyboard.fd < 0 || keyboard.ended) {
        ::poll(nullptr, 0, timeoutMs);  // no key can come: only the time passes
        return false;
    }
    return fillPending(keyboard, timeoutMs);
}

int readKey(Keyboard& keyboard) {
    if (keyboard.secondCode >= 0) {
        const int code = keyboard.secondCode;
        keyboard.secondCode = -1;
        return code;
    }
    if (keyboard.pendingCount == 0 && !fillPending(keyboard, 0)) return -1;  // no key after all
    const int first = keyboard.pending[0];
    if (first != kEscKey || !haveByte(keyboard, 1) || keyboard.pending[1] == kEscKey) {
        // A plain key, a lone Esc, or an Esc followed by another Esc press.
        dropPending(keyboard, 1);
        return first;
    }
    const int length = sequenceLength(keyboard);
    // The second code is the sequence's last byte: the final byte of a
    // control sequence, the key pressed with Alt. It is never 0 (Alt with a
    // NUL byte gives 256), so it cannot be mistaken for another extended key.
    const int last = keyboard.pending[length - 1];
    keyboard.secondCode = last != 0 ? last : 256;
    dropPending(keyboard, length);
    return 0;
}

bool escapeWaiting(Keyboard& keyboard) {
    while (keyWaiting(keyboard)) {
        int code = readKey(keyboard);
        if (code == 0) code = -readKey(keyboard);
        if (code != kEscKey) continue;
        // Back in front of whatever came after it.
        std::memmove(keyboard.pending + 1, keyboard.pending,
                     static_cast<std::size_t>(std::min<int>(keyboard.pendingCount, sizeof keyboard.pending - 1)));
        keyboard.pending[0] = kEscKey;
        keyboard.pendingCount = std::min<int>(keyboard.pendingCount + 1, sizeof keyboard.pending);
        return true;
    }
    return false;
}
