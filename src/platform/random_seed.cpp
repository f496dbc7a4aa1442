/*
 * Asks the kernel for four random bytes without waiting, and hashes the time and process id when
 * it does not get all four.
 */
#include "platform/random_seed.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

std::uint32_t systemRandomSeed() {
    std::uint32_t seed = 0;
    ssize_t got;
    do {
        got = ::getrandom(&seed, sizeof seed, GRND_NONBLOCK);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof seed)) return seed;
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
    std::uint64_t mixed = static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(steady) << 17) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40);
    // The shifts and the multiplication bring the high bits, where the process id sits, down into
    // the 32 that are returned.
    mixed ^= mixed >> 33;
    mixed *= 0xff51afd7ed558ccdull;
    mixed ^= mixed >> 33;
    return static_cast<std::uint32_t>(mixed);
}
