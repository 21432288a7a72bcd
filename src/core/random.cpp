// Random values from the kernel, with a stand-in for the first moments after boot.
#include "core/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// splitmix64 over the clock and the process id: only while getrandom has nothing.
uint64_t fallback_random() noexcept {
    static uint64_t state = 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    state += 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
             (static_cast<uint64_t>(getpid()) << 16);
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

uint64_t random64() noexcept {
    uint64_t v = 0;
    ssize_t n = -1;
    do {
        n = getrandom(&v, sizeof(v), GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(v)) ? v : fallback_random();
}
