#pragma once
// The optional libraries (libsndfile, libsamplerate, PulseAudio's client)
// are loaded with dlopen when first needed, and stay loaded for the rest of
// the run; their functions are looked up by name.

#include <dlfcn.h>

// Sets `function` to the library's function `name`; false when it has none.
template <typename Function>
bool findFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}
