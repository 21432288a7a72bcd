// ktimer: the application timer list, kept in deadline order and run from the main
// loop. A callback that returns 1 is re-armed with its interval; any other result
// ends the timer. Deadlines are absolute wall-clock times, so setting the clock
// moves every pending timer by the same amount.
#pragma once

#include <sys/time.h>

#include "core/klist.h"
#include "core/kobj.h"

using ktimer_fn = int (*)(void *arg);

struct ktimer_item : kobj {
    long long sec = 0;  // absolute deadline, seconds (64 bits: no 2038 wrap on 32-bit targets)
    int usec = 0;       // 0 .. 999,999
    int interval = 0;   // milliseconds, as armed
    ktimer_fn callback = nullptr;
    void *arg = nullptr;
};

struct ktimer : kobj {
    klist items;  // ascending by deadline
};

int ktimer_init(ktimer *t, kobj *owner) noexcept;
ktimer *ktimer_create(kobj *owner) noexcept;
int ktimer_destroy(ktimer *t) noexcept;
int ktimer_set(ktimer *t, int interval_ms, ktimer_fn callback, void *arg) noexcept;
int ktimer_reset(ktimer *t, ktimer_fn callback, void *arg) noexcept;
int ktimer_get_timeout(ktimer *t) noexcept;
int ktimer_run(ktimer *t) noexcept;
int correct_timeval(struct timeval *tv) noexcept;

int ktimer_item_cmp(void *a, void *b) noexcept;
int ktimer_item_destroy(void *item) noexcept;

// The one place the application timers read the clock. Tests install their own
// clock here; null restores gettimeofday.
using ktimer_clock_fn = int (*)(struct timeval *tv);
void ktimer_set_clock(ktimer_clock_fn clock) noexcept;
int ktimer_now(struct timeval *tv) noexcept;
