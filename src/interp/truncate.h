#pragma once
// Conversion of script numbers and computed values to integers.
//
// Every double-to-integer conversion in the program goes through truncateTo:
// the value is truncated toward zero and the low bits of the result are
// kept, as a two's-complement machine does. Unlike a plain cast this is
// defined for every double: NaN and the infinities give 0, and a huge value
// keeps the low bits of its exact integer value.

#include <cmath>
#include <concepts>
#include <cstdint>

// The low 64 bits of the integer part of a value that does not fit 64 bits
// (0 for NaN and infinities). Kept out of line: no frame ever gets here.
[[gnu::noinline]] inline std::uint64_t truncateLarge64(double value) {
    if (!std::isfinite(value)) return 0;
    // |value| >= 2^63: it is an integer already; fmod is exact.
    double low = std::fmod(value, 18446744073709551616.0);  // |low| < 2^64
    if (low >= 0) return static_cast<std::uint64_t>(low);
    return 0 - static_cast<std::uint64_t>(-low);
}

// The low 64 bits of the integer part of `value` (0 for NaN and infinities).
[[gnu::always_inline]] inline std::uint64_t truncateLow64(double value) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (value > -kTwo63 && value < kTwo63) [[likely]] {
        // Common case: the truncation fits, the cast is exact and defined.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    return truncateLarge64(value);
}

// `value` truncated toward zero, keeping the low bits that fit `Int`.
template <std::integral Int>
[[gnu::always_inline]] inline Int truncateTo(double value) {
    return static_cast<Int>(truncateLow64(value));
}
