#pragma once
// The one exception type of the program. Whatever ends the program early (a
// script error after its report, a file that cannot be opened or written)
// prints its message first and then throws ProgramExit with the exit status;
// main catches it, and so can a test. Files are closed by their owners'
// destructors on the way out.

struct ProgramExit {
    int status;
};
