#pragma once
// Text put together as printf does, into a string of its own length.

#include <string>

// `pattern` and its arguments printed into a string, as printf does.
std::string formatted(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
