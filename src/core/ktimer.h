// ktimer: the application timer list, kept in deadline order and run from the main
// loop. A callback that returns 1 is re-armed with its interval; any other result
// ends the timer. Deadlines are on the monotonic clock: setting the system clock
// (the registrar's Date may do so) moves no pending timer.
#pragma once

#include <sys/time.h>

#include "core/klist.h"
#include "core/kobj.h"

using ktimer_fn = int (*)(void *arg);

struct ktimer_item : kobj {
    long long sec = 0;  // deadline on the monotonic clock, seconds (64 bits on 32-bit targets too)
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

// The program's two clocks, each read in one place that tests replace with their
// own clock (null restores the real one).
// ktimer_now: the monotonic clock (CLOCK_MONOTONIC). Timers, time-outs, cache ages
// and expiries are measured on it; a step of the system clock never moves it.
// ktimer_wall_now: the calendar clock, only for dates shown or compared with a date.
using ktimer_clock_fn = int (*)(struct timeval *tv);
void ktimer_set_clock(ktimer_clock_fn clock) noexcept;
int ktimer_now(struct timeval *tv) noexcept;
void ktimer_set_wall_clock(ktimer_clock_fn clock) noexcept;
int ktimer_wall_now(struct timeval *tv) noexcept;
