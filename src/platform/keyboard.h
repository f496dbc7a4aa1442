#pragma once
// The keyboard as the renderer sees it: a test whether a key is waiting that
// never blocks, and a read of one key. On a terminal the arrow and function
// keys arrive as escape sequences; each such sequence is one extended key
// (0, then a second code), and only a lone Esc byte reads as 27.

#include <cstdint>

inline constexpr int kEscKey = 27;

struct Keyboard {
    int fd = -1;  // where keys come from (standard input); -1: no keyboard
    // Bytes read from fd and not yet handed out as keys.
    unsigned char pending[64] = {};
    int pendingCount = 0;
    // The second code of an extended key whose 0 has been handed out; -1 none.
    int secondCode = -1;
    // fd has come to its end: no key can come from it any more.
    bool ended = false;
};

// True when a key (or the second code of an extended key) can be read now.
// Never blocks. End of input or no keyboard: false.
bool keyWaiting(Keyboard& keyboard);

// One key code: 27 for Esc, a character's code, or 0 for an extended key,
// whose second code the next call gives. Call only after keyWaiting (with
// no key waiting after all it gives -1).
int readKey(Keyboard& keyboard);

// Waits up to `timeoutMs` for a key; true when one can be read now. A
// signal that comes in ends the wait early (false, unless a key came too).
bool waitForKey(Keyboard& keyboard, int timeoutMs);

// For a wait that the renderer cannot interrupt itself (a write that
// blocks): reads the keys waiting now and drops them, but for an Esc, which
// is put back for the renderer to read at its next key check. True when an
// Esc came.
bool escapeWaiting(Keyboard& keyboard);
