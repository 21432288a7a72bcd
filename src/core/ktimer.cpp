// ktimer: arming, firing and resetting application timers.
#include "core/ktimer.h"

#include <climits>
#include <ctime>
#include <new>

#include "core/log.h"

namespace {

ktimer_clock_fn g_clock = nullptr;
ktimer_clock_fn g_wall_clock = nullptr;

// Adds `ms` milliseconds to a deadline and normalises it.
void add_ms(ktimer_item *it, long long ms) noexcept {
    // Whole seconds first, then the rest with its carry: 5 s 900,000 us plus 1250 ms gives 6 s
    // 1,150,000 us, then 7 s 150,000 us.
    it->sec += ms / 1000;
    long long usec = it->usec + (ms % 1000) * 1000;
    it->sec += usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        it->sec -= 1;
    }
    it->usec = static_cast<int>(usec);
}

bool due(const ktimer_item *it, const timeval &now) noexcept {
    // A deadline equal to the current time is not due yet; the clock must have passed it by at
    // least a microsecond.
    return it->sec < now.tv_sec || (it->sec == now.tv_sec && it->usec < now.tv_usec);
}

}  // namespace

void ktimer_set_clock(ktimer_clock_fn clock) noexcept { g_clock = clock; }

int ktimer_now(struct timeval *tv) noexcept {
    if (!tv) return -1;
    if (g_clock) return g_clock(tv);
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}

void ktimer_set_wall_clock(ktimer_clock_fn clock) noexcept { g_wall_clock = clock; }

int ktimer_wall_now(struct timeval *tv) noexcept {
    if (!tv) return -1;
    if (g_wall_clock) return g_wall_clock(tv);
    return gettimeofday(tv, nullptr);
}

// Brings tv_usec into 0 .. 999,999 by carrying into the seconds. Division truncates towards zero,
// so a negative rest needs one more step: 0 s -1 us becomes -1 s 999,999 us.
int correct_timeval(struct timeval *tv) noexcept {
    if (!tv) return 0;
    if (tv->tv_usec >= 1000000 || tv->tv_usec < 0) {
        tv->tv_sec += tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
        if (tv->tv_usec < 0) {
            tv->tv_usec += 1000000;
            tv->tv_sec -= 1;
        }
    }
    return 0;
}

int ktimer_item_cmp(void *a, void *b) noexcept {
    auto *x = static_cast<ktimer_item *>(a);
    auto *y = static_cast<ktimer_item *>(b);
    if (!x || !y) return 0;
    // Compares instead of subtracting, since a 64-bit difference could lose its sign when cut down
    // to int.
    if (x->sec != y->sec) return x->sec < y->sec ? -1 : 1;
    if (x->usec != y->usec) return x->usec < y->usec ? -1 : 1;
    return 0;
}

int ktimer_item_destroy(void *item) noexcept {
    auto *it = static_cast<ktimer_item *>(item);
    if (!it) return -1;
    if (it->magic == KOBJ_MAGIC_HEAP) delete it;
    return 0;
}

int ktimer_init(ktimer *t, kobj *owner) noexcept {
    if (!t) return -1;
    kobj_set(t, "ktimer", owner, KOBJ_MAGIC_INPLACE,
             [](void *p) { return ktimer_destroy(static_cast<ktimer *>(p)); });
    klist_init(&t->items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
    return 0;
}

ktimer *ktimer_create(kobj *owner) noexcept {
    auto *t = new (std::nothrow) ktimer;
    if (!t) return nullptr;
    ktimer_init(t, owner);
    t->magic = KOBJ_MAGIC_HEAP;
    return t;
}

int ktimer_destroy(ktimer *t) noexcept {
    if (!t) return -1;
    klist_empty(&t->items);
    return 0;
}

int ktimer_set(ktimer *t, int interval_ms, ktimer_fn callback, void *arg) noexcept {
    if (!t || !callback) return -1;
    if (interval_ms < 0) {
        LOG("\trefused negative timer interval %d", interval_ms);
        return -1;
    }
    timeval now{};
    ktimer_now(&now);
    auto *it = new (std::nothrow) ktimer_item;
    if (!it) return -1;
    kobj_set(it, "ktimer_item", t, KOBJ_MAGIC_HEAP, ktimer_item_destroy);
    it->sec = now.tv_sec;
    it->usec = static_cast<int>(now.tv_usec);
    add_ms(it, interval_ms);
    it->interval = interval_ms;
    it->callback = callback;
    it->arg = arg;
    if (klist_insert(&t->items, it) != 0) {
        delete it;
        return -1;
    }
    return 0;
}

int ktimer_reset(ktimer *t, ktimer_fn callback, void *arg) noexcept {
    if (!t) return 0;
    // Every armed timer with this callback and argument goes: a duplicate left
    // behind would fire later with an argument its owner has already freed.
    struct key {
        ktimer_fn cb;
        void *arg;
    } k{callback, arg};
    auto match = [](void *obj, void *kp) {
        auto *it = static_cast<ktimer_item *>(obj);
        auto *kk = static_cast<key *>(kp);
        return it->callback == kk->cb && it->arg == kk->arg ? 0 : 1;
    };
    // Repeated until a deletion no longer reports success, as one call need not remove every
    // match.
    while (klist_delete_ex(&t->items, &k, match) == 0) {
    }
    return 0;
}

// Gives -1 when no timer is armed and 0 when the first is overdue; as the list is in deadline
// order, only its head matters. A deadline of 12 s 250,000 us seen at 10 s 750,000 us gives 2000 -
// 500 = 1500 ms.
int ktimer_get_timeout(ktimer *t) noexcept {
    if (!t) return -1;
    auto *it = static_cast<ktimer_item *>(klist_first(&t->items));
    if (!it) return -1;
    timeval now{};
    ktimer_now(&now);
    // 64-bit arithmetic: a clock step of years must not wrap the delay.
    long long ms = (it->sec - static_cast<long long>(now.tv_sec)) * 1000 + (it->usec - static_cast<long long>(now.tv_usec)) / 1000;
    if (ms < 0) return 0;
    if (ms > INT_MAX) return INT_MAX;
    return static_cast<int>(ms);
}

// Runs due timers from the head of the list until the first that is not due. The clock is read
// again each round, so a timer that falls due during a callback still runs in this call.
int ktimer_run(ktimer *t) noexcept {
    if (!t) return 0;
    for (;;) {
        timeval now{};
        ktimer_now(&now);
        auto *it = static_cast<ktimer_item *>(klist_first(&t->items));
        if (!it || !due(it, now)) return 0;
        // The item leaves the list before its callback runs, so the callback may arm and reset
        // other timers. A ktimer_reset made there cannot reach the running item: that one ends
        // only by a result other than 1.
        klist_pop(&t->items);
        if (it->callback(it->arg) != 1) {
            ktimer_item_destroy(it);
            continue;
        }
        // Periodic: keep the schedule unless the timer is badly late, then restart
        // it from now so it does not fire a burst of catch-up calls.
        if (static_cast<long long>(now.tv_sec) - it->sec > 2) {
            // Only whole seconds count: a deadline in second 100 keeps its schedule when handled
            // in second 102 and restarts from now in second 103.
            it->sec = now.tv_sec;
            it->usec = static_cast<int>(now.tv_usec);
        }
        add_ms(it, it->interval);
        if (it->interval <= 0 && !(it->sec > now.tv_sec || (it->sec == now.tv_sec && it->usec > now.tv_usec))) {
            // A zero interval would stay due for ever within this run.
            it->sec = now.tv_sec;
            // Counts from this round's clock reading: 20 s 999,500 us becomes 21 s 500 us.
            it->usec = static_cast<int>(now.tv_usec);
            add_ms(it, 1);
        }
        if (klist_insert(&t->items, it) != 0) {
            LOG("\tcannot re-arm timer");
            ktimer_item_destroy(it);
        }
    }
}
