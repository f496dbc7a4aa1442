#pragma once
// How the C library treats the renderer's helper threads. Called once, at
// the start of the program, before any thread is started.

// A modest stack for every thread started later, and one heap for all
// threads. Stacks of the default 8 MiB do not fit the library's cache of
// stacks, so each is unmapped when its thread ends (a helper run's end waits
// on a dozen of those); and a thread whose first allocation or release comes
// at its end (the thread object's state is released there) would map a heap
// of its own for it, 64 MiB, only to unmap it again. The helpers allocate
// nothing while they render, so one heap costs them nothing.
void settleThreads();

// The stack size settleThreads sets.
constexpr unsigned long kThreadStackBytes = 1UL << 20;
