// ktimer: arming, firing order, periodic re-arming and the late rule, delays,
// resets, callbacks that change the timer list while it is being run, and steps
// of the system clock. Both clocks are fake ones the tests set by hand.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/ktimer.h"

namespace {

timeval g_now{};
int fake_clock(struct timeval *tv) {
    *tv = g_now;
    return 0;
}
void set_now(long long sec, long usec) {
    g_now.tv_sec = static_cast<time_t>(sec);
    g_now.tv_usec = usec;
}

// The calendar clock, which the system clock's steps move.
timeval g_wall{};
int fake_wall_clock(struct timeval *tv) {
    *tv = g_wall;
    return 0;
}
void set_wall(long long sec, long usec) {
    g_wall.tv_sec = static_cast<time_t>(sec);
    g_wall.tv_usec = usec;
}

// Every callback appends its argument's name here, so order is visible.
std::vector<std::string> g_fired;

// A named timer argument with a scripted result. `limit` stops a runaway: after
// that many calls the callback ends the timer, so a run that would never end
// shows up as a wrong count instead of a hang.
struct probe {
    const char *name;
    int result = 0;
    int calls = 0;
    int limit = 1000;
};

int probe_cb(void *arg) {
    auto *p = static_cast<probe *>(arg);
    g_fired.push_back(p->name);
    return ++p->calls >= p->limit ? 0 : p->result;
}

// A second callback with the same signature, to tell callbacks apart in resets.
int other_cb(void *arg) { return probe_cb(arg); }

struct KtimerTest : ::testing::Test {
    ktimer t{};
    void SetUp() override {
        g_fired.clear();
        set_now(10, 0);
        set_wall(1700000000, 0);
        ktimer_set_clock(fake_clock);
        ktimer_set_wall_clock(fake_wall_clock);
        ASSERT_EQ(ktimer_init(&t, nullptr), 0);
    }
    void TearDown() override {
        ktimer_destroy(&t);
        ktimer_set_clock(nullptr);
        ktimer_set_wall_clock(nullptr);
    }
    ktimer_item *head() { return static_cast<ktimer_item *>(klist_first(&t.items)); }
    std::vector<ktimer_item *> items() {
        std::vector<ktimer_item *> out;
        for (void *o = klist_first(&t.items); o; o = klist_next(&t.items, o)) out.push_back(static_cast<ktimer_item *>(o));
        return out;
    }
};

TEST_F(KtimerTest, InitAndCreateNameTheRecord) {
    kobj owner{};
    kobj_set(&owner, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
    ktimer local{};
    ASSERT_EQ(ktimer_init(&local, &owner), 0);
    EXPECT_STREQ(local.name, "ktimer");
    EXPECT_EQ(local.parent, &owner);
    EXPECT_EQ(local.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_EQ(local.items.mode, KLIST_ASCENDING);
    EXPECT_EQ(local.items.count, 0);
    EXPECT_EQ(ktimer_init(nullptr, nullptr), -1);

    ktimer *heap = ktimer_create(&owner);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap->name, "ktimer");
    EXPECT_EQ(heap->parent, &owner);
    EXPECT_EQ(heap->magic, KOBJ_MAGIC_HEAP);
    probe p{"p"};
    ASSERT_EQ(ktimer_set(heap, 10, probe_cb, &p), 0);
    EXPECT_EQ(ktimer_destroy(heap), 0);
    EXPECT_EQ(heap->items.count, 0);
    delete heap;  // ktimer_destroy releases the items only
    EXPECT_EQ(ktimer_destroy(nullptr), -1);
}

struct arm_case {
    long long now_sec;
    long now_usec;
    int interval;
    long long sec;  // expected deadline
    int usec;
};

TEST_F(KtimerTest, ArmingComputesANormalisedDeadline) {
    const arm_case cases[] = {
        {10, 800000, 1500, 12, 300000},
        {10, 999999, 1, 11, 999},
        {10, 500000, 0, 10, 500000},
        {10, 999500, 500, 11, 499500},
        {0, 0, INT_MAX, 2147483, 647000},
        {1700000000, 123456, 86400000, 1700086400, 123456},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now_sec << "." << c.now_usec << " + " << c.interval);
        set_now(c.now_sec, c.now_usec);
        probe p{"p"};
        ASSERT_EQ(ktimer_set(&t, c.interval, probe_cb, &p), 0);
        ktimer_item *it = head();
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->sec, c.sec);
        EXPECT_EQ(it->usec, c.usec);
        EXPECT_EQ(it->interval, c.interval);
        EXPECT_EQ(it->callback, &probe_cb);
        EXPECT_EQ(it->arg, &p);
        EXPECT_STREQ(it->name, "ktimer_item");
        EXPECT_EQ(it->parent, &t);
        EXPECT_EQ(it->magic, KOBJ_MAGIC_HEAP);
        ktimer_destroy(&t);
    }
}

TEST_F(KtimerTest, SetRefusesNegativeIntervalAndMissingArguments) {
    probe p{"p"};
    EXPECT_EQ(ktimer_set(&t, -1, probe_cb, &p), -1);
    EXPECT_EQ(ktimer_set(&t, INT_MIN, probe_cb, &p), -1);
    EXPECT_EQ(ktimer_set(&t, 10, nullptr, &p), -1);
    EXPECT_EQ(ktimer_set(nullptr, 10, probe_cb, &p), -1);
    EXPECT_EQ(t.items.count, 0);
    // The argument may be null.
    EXPECT_EQ(ktimer_set(&t, 10, probe_cb, nullptr), 0);
    EXPECT_EQ(t.items.count, 1);
}

TEST_F(KtimerTest, FiresInDeadlineOrderAndArmingOrderAmongEquals) {
    probe a{"a"}, b{"b"}, c{"c"}, d{"d"}, e{"e"};
    ASSERT_EQ(ktimer_set(&t, 300, probe_cb, &a), 0);
    ASSERT_EQ(ktimer_set(&t, 100, probe_cb, &b), 0);
    ASSERT_EQ(ktimer_set(&t, 200, probe_cb, &c), 0);
    ASSERT_EQ(ktimer_set(&t, 100, probe_cb, &d), 0);
    ASSERT_EQ(ktimer_set(&t, 100, probe_cb, &e), 0);
    set_now(11, 0);
    EXPECT_EQ(ktimer_run(&t), 0);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "d", "e", "c", "a"}));
    EXPECT_EQ(t.items.count, 0);
}

// A timer is due only once its deadline is strictly earlier than now.
TEST_F(KtimerTest, DueOnlyWhenTheDeadlineHasPassed) {
    probe p{"p"};
    ASSERT_EQ(ktimer_set(&t, 500, probe_cb, &p), 0);  // due 10.500000
    set_now(10, 499999);
    ktimer_run(&t);
    set_now(10, 500000);
    ktimer_run(&t);
    EXPECT_EQ(p.calls, 0);
    set_now(10, 500001);
    ktimer_run(&t);
    EXPECT_EQ(p.calls, 1);

    // Interval 0: due on the first run after the clock has moved on.
    probe z{"z"};
    ASSERT_EQ(ktimer_set(&t, 0, probe_cb, &z), 0);
    ktimer_run(&t);
    EXPECT_EQ(z.calls, 0);
    set_now(10, 500002);
    ktimer_run(&t);
    EXPECT_EQ(z.calls, 1);
    EXPECT_EQ(ktimer_run(nullptr), 0);
}

TEST_F(KtimerTest, OnlyResultOneReArms) {
    for (int result : {1, 0, 2, -1, INT_MAX}) {
        SCOPED_TRACE(result);
        set_now(10, 0);
        probe p{"p", result};
        ASSERT_EQ(ktimer_set(&t, 250, probe_cb, &p), 0);
        set_now(10, 250001);
        ktimer_run(&t);
        EXPECT_EQ(p.calls, 1);
        if (result == 1) {
            ASSERT_EQ(t.items.count, 1);
            EXPECT_EQ(head()->sec, 10);
            EXPECT_EQ(head()->usec, 500000);  // same interval from the old deadline
            EXPECT_EQ(head()->interval, 250);
        } else {
            EXPECT_EQ(t.items.count, 0);
        }
        ktimer_destroy(&t);
    }
}

// A 1000 ms periodic timer due at 10.000000 and run at various times: up to 2 s
// late it catches up on its schedule, more than 2 s (in whole seconds) late it
// fires once and starts again from now.
struct late_case {
    long long run_sec;
    long run_usec;
    int fires;
    long long next_sec;
    int next_usec;
};

TEST_F(KtimerTest, PeriodicTimerLateRule) {
    const late_case cases[] = {
        {13, 500000, 1, 14, 500000},  // 3 s late: once, then from now
        {12, 500000, 3, 13, 0},       // 2 s late is not more than 2: 10, 11, 12
        {12, 999999, 3, 13, 0},
        {13, 0, 1, 14, 0},  // seconds differ by 3
        {10, 1, 1, 11, 0},
        {1000010, 250000, 1, 1000011, 250000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "run at " << c.run_sec << "." << c.run_usec);
        set_now(9, 0);
        probe p{"p", 1};
        ASSERT_EQ(ktimer_set(&t, 1000, probe_cb, &p), 0);
        ASSERT_EQ(head()->sec, 10);
        set_now(c.run_sec, c.run_usec);
        ktimer_run(&t);
        EXPECT_EQ(p.calls, c.fires);
        ASSERT_EQ(t.items.count, 1);
        EXPECT_EQ(head()->sec, c.next_sec);
        EXPECT_EQ(head()->usec, c.next_usec);
        ktimer_destroy(&t);
    }
}

TEST_F(KtimerTest, GetTimeout) {
    EXPECT_EQ(ktimer_get_timeout(&t), -1);
    EXPECT_EQ(ktimer_get_timeout(nullptr), -1);

    set_now(10, 800000);
    probe p{"p"};
    ASSERT_EQ(ktimer_set(&t, 1500, probe_cb, &p), 0);  // due 12.300000
    struct {
        long long sec;
        long usec;
        int ms;
    } cases[] = {
        {10, 800000, 1500},
        {10, 800500, 1500},  // 1499.5 ms: the microsecond part truncates towards zero
        {10, 799500, 1501},  // 1500.5 ms
        {11, 100500, 1199},  // 1199.5 ms
        {12, 300000, 0},     // due now
        {12, 300001, 0},     // overdue
        {500, 0, 0},
        {-2147483647LL, 0, INT_MAX},  // clock set far back: the delay is clamped, not wrapped
        {12 - 2147484, 300000, INT_MAX},  // just past INT_MAX ms
        {12 - 2147483, 300000, 2147483000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "now " << c.sec << "." << c.usec);
        set_now(c.sec, c.usec);
        EXPECT_EQ(ktimer_get_timeout(&t), c.ms);
    }
}

TEST_F(KtimerTest, ResetRemovesEveryMatchingTimerAndNothingElse) {
    probe a{"a"}, b{"b"};
    ASSERT_EQ(ktimer_set(&t, 100, probe_cb, &a), 0);
    ASSERT_EQ(ktimer_set(&t, 200, probe_cb, &b), 0);   // same callback, other argument
    ASSERT_EQ(ktimer_set(&t, 300, other_cb, &a), 0);   // other callback, same argument
    ASSERT_EQ(ktimer_set(&t, 400, probe_cb, &a), 0);   // duplicate of the first
    ASSERT_EQ(ktimer_set(&t, 50, probe_cb, &a), 0);    // and another, earliest
    ASSERT_EQ(t.items.count, 5);

    EXPECT_EQ(ktimer_reset(&t, probe_cb, &a), 0);
    auto left = items();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->callback, &probe_cb);
    EXPECT_EQ(left[0]->arg, &b);
    EXPECT_EQ(left[1]->callback, &other_cb);
    EXPECT_EQ(left[1]->arg, &a);

    // Nothing matches: nothing happens.
    EXPECT_EQ(ktimer_reset(&t, probe_cb, &a), 0);
    EXPECT_EQ(ktimer_reset(&t, other_cb, &b), 0);
    EXPECT_EQ(ktimer_reset(&t, probe_cb, nullptr), 0);
    EXPECT_EQ(t.items.count, 2);
    EXPECT_EQ(ktimer_reset(nullptr, probe_cb, &a), 0);

    set_now(20, 0);
    ktimer_run(&t);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "a"}));
}

// A callback that changes the list while being fired: the item being fired is
// out of the list, other timers it resets do not fire, timers it arms with 0 ms
// wait for the clock to move.
struct meddler {
    ktimer *t;
    probe *victim;  // reset by the callback
    probe *fresh;   // armed by the callback with 0 ms
    int found_self = -1;
    int calls = 0;
};

int meddler_cb(void *arg) {
    auto *m = static_cast<meddler *>(arg);
    m->calls++;
    g_fired.push_back("meddler");
    // Is this very timer still in the list?
    struct key {
        void *arg;
    } k{m};
    auto match = [](void *obj, void *kp) {
        return static_cast<ktimer_item *>(obj)->arg == static_cast<key *>(kp)->arg ? 0 : 1;
    };
    m->found_self = klist_search_ex(&m->t->items, &k, match) ? 1 : 0;
    ktimer_reset(m->t, probe_cb, m->victim);
    ktimer_reset(m->t, meddler_cb, m);  // finds nothing: this timer is being fired
    ktimer_set(m->t, 0, probe_cb, m->fresh);
    return 0;
}

TEST_F(KtimerTest, CallbackMayResetAndArmWhileFired) {
    probe victim{"victim"}, fresh{"fresh"}, bystander{"bystander"};
    meddler m{&t, &victim, &fresh};
    ASSERT_EQ(ktimer_set(&t, 100, meddler_cb, &m), 0);
    ASSERT_EQ(ktimer_set(&t, 100, probe_cb, &victim), 0);  // same deadline, later in line
    ASSERT_EQ(ktimer_set(&t, 150, probe_cb, &bystander), 0);
    ASSERT_EQ(ktimer_set(&t, 5000, probe_cb, &victim), 0);  // not due, also reset

    set_now(10, 200000);
    ktimer_run(&t);
    EXPECT_EQ(m.found_self, 0);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"meddler", "bystander"}));
    EXPECT_EQ(victim.calls, 0);
    // Only the fresh 0 ms timer is left, due after the clock moves.
    ASSERT_EQ(t.items.count, 1);
    EXPECT_EQ(head()->arg, &fresh);
    set_now(10, 200001);
    ktimer_run(&t);
    EXPECT_EQ(fresh.calls, 1);
    EXPECT_EQ(t.items.count, 0);
    EXPECT_EQ(m.calls, 1);
}

// Two timers with the same callback and argument, both due: the first one's
// callback resets the second (the owner is going away), which must not fire.
int stop_twin_cb(void *arg);
struct twin {
    ktimer *t;
    int calls = 0;
};
int stop_twin_cb(void *arg) {
    auto *w = static_cast<twin *>(arg);
    w->calls++;
    ktimer_reset(w->t, stop_twin_cb, w);
    return 0;
}

TEST_F(KtimerTest, ResetFromCallbackRemovesDueDuplicates) {
    twin w{&t};
    ASSERT_EQ(ktimer_set(&t, 10, stop_twin_cb, &w), 0);
    ASSERT_EQ(ktimer_set(&t, 20, stop_twin_cb, &w), 0);
    ASSERT_EQ(ktimer_set(&t, 30, stop_twin_cb, &w), 0);
    set_now(11, 0);
    ktimer_run(&t);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(t.items.count, 0);
}

// A periodic timer with interval 0 must not keep one run going for ever: it is
// re-armed at least 1 ms ahead of now.
TEST_F(KtimerTest, ZeroIntervalPeriodicFiresOncePerRun) {
    probe p{"p", 1};
    ASSERT_EQ(ktimer_set(&t, 0, probe_cb, &p), 0);
    for (long long s : {11LL, 20LL}) {  // a little late, and more than 2 s late
        SCOPED_TRACE(s);
        p.calls = 0;
        set_now(s, 400000);
        ktimer_run(&t);
        EXPECT_EQ(p.calls, 1);
        ASSERT_EQ(t.items.count, 1);
        EXPECT_EQ(head()->sec, s);
        EXPECT_EQ(head()->usec, 401000);
    }
    set_now(20, 401001);
    ktimer_run(&t);
    EXPECT_EQ(p.calls, 2);
}

// Deadlines are on the monotonic clock: the system clock stepped (forward, back,
// by a little or by decades) while timers are armed changes neither the delay
// until the next one nor when each fires.
TEST_F(KtimerTest, WallClockStepsMoveNoDeadline) {
    const long long steps[] = {400000000, 86400, 1, -3600, -10LL * 365 * 86400};
    for (long long step : steps) {
        SCOPED_TRACE(testing::Message() << "wall clock stepped by " << step << " s");
        g_fired.clear();
        set_now(10, 0);
        set_wall(1700000000, 0);
        probe periodic{"periodic", 1}, once{"once"};
        ASSERT_EQ(ktimer_set(&t, 1000, probe_cb, &periodic), 0);  // due 11.0, 12.0, ...
        ASSERT_EQ(ktimer_set(&t, 60000, probe_cb, &once), 0);     // due 70.0

        set_wall(1700000000 + step, 0);
        EXPECT_EQ(ktimer_get_timeout(&t), 1000);
        ktimer_run(&t);
        EXPECT_TRUE(g_fired.empty());

        set_now(11, 0);
        ktimer_run(&t);
        EXPECT_EQ(periodic.calls, 0);
        set_now(11, 1000);
        ktimer_run(&t);
        EXPECT_EQ(periodic.calls, 1);
        EXPECT_EQ(once.calls, 0);
        EXPECT_EQ(ktimer_get_timeout(&t), 999);

        set_wall(1700000000 - step, 0);  // and stepped again, the other way
        set_now(70, 1);
        ktimer_run(&t);
        EXPECT_EQ(once.calls, 1);
        EXPECT_EQ(periodic.calls, 2);  // far behind: once, then from now
        ASSERT_EQ(t.items.count, 1);
        EXPECT_EQ(head()->sec, 71);
        EXPECT_EQ(head()->usec, 1);
        ktimer_destroy(&t);
    }
}

// Without a test clock the timers read CLOCK_MONOTONIC itself, and dates the
// calendar clock: each reading lies between two readings of its own clock.
TEST(KtimerClocks, RealClocksAreMonotonicForTimersAndCalendarForDates) {
    ktimer_set_clock(nullptr);
    ktimer_set_wall_clock(nullptr);
    auto ms = [](const timespec &ts) { return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; };
    auto tv_ms = [](const timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
    struct {
        const char *what;
        clockid_t id;
        int (*read)(struct timeval *);
    } clocks[] = {
        {"timers", CLOCK_MONOTONIC, ktimer_now},
        {"dates", CLOCK_REALTIME, ktimer_wall_now},
    };
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.what);
        timespec before{}, after{};
        timeval got{};
        ASSERT_EQ(clock_gettime(c.id, &before), 0);
        ASSERT_EQ(c.read(&got), 0);
        ASSERT_EQ(clock_gettime(c.id, &after), 0);
        EXPECT_GE(tv_ms(got), ms(before));
        EXPECT_LE(tv_ms(got), ms(after));
        EXPECT_GE(got.tv_usec, 0);
        EXPECT_LT(got.tv_usec, 1000000);
    }
}

TEST_F(KtimerTest, DestroyReleasesEveryArmedTimer) {
    probe a{"a"}, b{"b", 1};
    ASSERT_EQ(ktimer_set(&t, 10, probe_cb, &a), 0);
    ASSERT_EQ(ktimer_set(&t, 20, probe_cb, &b), 0);
    ASSERT_EQ(ktimer_destroy(&t), 0);
    EXPECT_EQ(t.items.count, 0);
    EXPECT_EQ(ktimer_get_timeout(&t), -1);
    set_now(100, 0);
    ktimer_run(&t);
    EXPECT_TRUE(g_fired.empty());
    // The list can be armed again afterwards.
    ASSERT_EQ(ktimer_set(&t, 10, probe_cb, &a), 0);
    EXPECT_EQ(t.items.count, 1);
}

TEST(KtimerHelpers, CorrectTimevalCarriesWholeSeconds) {
    struct {
        long long sec;
        long usec;
        long long want_sec;
        long want_usec;
    } cases[] = {
        {10, 0, 10, 0},
        {10, 999999, 10, 999999},
        {10, 1000000, 11, 0},
        {10, 1500000, 11, 500000},
        {10, 3999999, 13, 999999},
        {10, -1, 9, 999999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "/" << c.usec);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(c.sec);
        tv.tv_usec = c.usec;
        EXPECT_EQ(correct_timeval(&tv), 0);
        EXPECT_EQ(tv.tv_sec, c.want_sec);
        EXPECT_EQ(tv.tv_usec, c.want_usec);
    }
    EXPECT_EQ(correct_timeval(nullptr), 0);
}

TEST(KtimerHelpers, ItemOrderBySecondsThenMicroseconds) {
    auto item = [](long long s, int u) {
        ktimer_item it;
        it.sec = s;
        it.usec = u;
        return it;
    };
    ktimer_item a = item(10, 500), b = item(10, 600), c = item(11, 0), d = item(10, 500);
    EXPECT_EQ(ktimer_item_cmp(&a, &b), -1);
    EXPECT_EQ(ktimer_item_cmp(&b, &a), 1);
    EXPECT_EQ(ktimer_item_cmp(&b, &c), -1);  // seconds first
    EXPECT_EQ(ktimer_item_cmp(&c, &b), 1);
    EXPECT_EQ(ktimer_item_cmp(&a, &d), 0);
    EXPECT_EQ(ktimer_item_cmp(nullptr, &a), 0);
    EXPECT_EQ(ktimer_item_cmp(&a, nullptr), 0);
}

}  // namespace
