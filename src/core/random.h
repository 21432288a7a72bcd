// Random values from the kernel for what an outsider must not guess (transaction
// ids, tags, spread delays).
#pragma once

#include <cstdint>

// A 64-bit random value from getrandom; never blocks. While the kernel's pool is
// not ready yet (a device just booted) a mix of the clock and the process id
// stands in.
uint64_t random64() noexcept;
