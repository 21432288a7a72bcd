// The line engine: the dispatcher's rules on a table of its own, the texts each
// dialect receives from the line's own handlers, the timers on a fake clock, the
// searches, the state text bound and the call detail record forms.
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>

#include "line/call.h"
#include "phone/contact.h"
#include "support/line_helpers.h"

namespace {

using namespace line_test;

// ---- the dispatcher ------------------------------------------------------------------

struct toy {
    // One record of everything a dispatch may touch: the state it moves, the handlers it ran in
    // order, and the states handed to the notifier. The tests compare all three, so an extra
    // handler run or a missing report shows up.
    int state = 0;
    std::vector<std::string> calls;
    std::vector<int> notified;
};
// Returning 0 accepts the event, which lets the dispatcher move on to the row's next state. take_a
// and take_b differ only in the letter they log, so the log tells which of two rows for the same
// event was used.
int take_a(toy *t) {
    t->calls.push_back("a");
    return 0;
}
int take_b(toy *t) {
    t->calls.push_back("b");
    return 0;
}
int refuse(toy *t) {
    t->calls.push_back("refuse");
    t->state = 42;  // what a refusing handler did itself stays
    return -1;
}
int meddle(toy *t) {
    t->calls.push_back("meddle");
    t->state = 42;  // overwritten by the row's next state
    return 0;
}
// The notifier of toy_handle. It is given the state after the move: event 1 from state 0 logs 5,
// not 0.
int note(toy *t, int s) {
    t->notified.push_back(s);
    return 0;
}

// A row reads event, handler, next state, and the row with the null handler closes the table.
// Event 1 stands here twice on purpose: only the first row may run, so the toy must end in 5 and
// never in 6. The row for event 4 leads back to state 0, an ordinary state like the others.
constexpr state_op_row<toy> toy_rows_0[] = {
    {1, take_a, 5}, {1, take_b, 6}, {2, refuse, 7}, {3, meddle, 8}, {4, take_b, 0}, {0, nullptr, 0}};
constexpr state_op_row<toy> toy_rows_5[] = {{1, take_b, 5}, {0, nullptr, 0}};
constexpr state_op_row<toy> toy_rows_empty[] = {{0, nullptr, 0}};
// State 0 is a real entry here, so the end of the list has to be told by the null row pointer and
// not by the state number. State 6 has an entry whose table is empty, while state 3 has no entry
// at all; both must refuse an event in the same way.
constexpr state_entry<toy> toy_entries[] = {{0, toy_rows_0}, {5, toy_rows_5}, {6, toy_rows_empty}, {0, nullptr}};
// Evaluated at compile time, so a table that fails table_ends stops the build before a search
// could run past its last row.
static_assert(table_ends(toy_rows_0) && table_ends(toy_entries));
constexpr state_handle<toy> toy_handle = {toy_entries, note};
constexpr state_handle<toy> toy_silent = {toy_entries, nullptr};

// Each case dispatches one event and then checks the result, the state, the handlers run and the
// reports. For example, start 0 with event 3 runs meddle, which writes 42; the row then sets 8,
// and 8 is also what the notifier gets. With event 2 the handler returns -1, so its 42 stays and
// nothing is reported.
TEST(dispatcher, follows_the_table) {
    struct {
        const char *name;
        int start, event;
        int result, end;
        std::vector<std::string> calls;
        std::vector<int> notified;
    } cases[] = {
        {"first matching row wins", 0, 1, 0, 5, {"a"}, {5}},
        {"refusal changes nothing more and reports nothing", 0, 2, -1, 42, {"refuse"}, {}},
        {"the row's next state overrides the handler", 0, 3, 0, 8, {"meddle"}, {8}},
        {"a kept state is reported again", 5, 1, 0, 5, {"b"}, {5}},
        {"no row for the event", 0, 9, -1, 0, {}, {}},
        {"state with an empty table", 6, 1, -1, 6, {}, {}},
        {"state without an entry", 3, 1, -1, 3, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new toy for each case keeps the logs of one case out of the next.
        toy t;
        t.state = c.start;
        // The dispatcher gets a pointer to the same int that the handlers change through the toy.
        // That is why a handler's own write survives a refusal and is lost when the event is
        // accepted.
        EXPECT_EQ(state_proc_event(&toy_handle, c.event, &t.state, &t), c.result);
        EXPECT_EQ(t.state, c.end);
        EXPECT_EQ(t.calls, c.calls);
        EXPECT_EQ(t.notified, c.notified);
    }
}

// The same table works without a notifier: event 4 in state 0 still runs take_b and returns 0. A
// null handle or a null state pointer is answered with -1 instead of being followed.
TEST(dispatcher, without_notifier_or_table) {
    toy t;
    EXPECT_EQ(state_proc_event(&toy_silent, 4, &t.state, &t), 0);
    EXPECT_EQ(t.state, 0);
    EXPECT_EQ(t.calls, std::vector<std::string>{"b"});
    // The type is spelled out because a bare nullptr gives the compiler no handle type to deduce
    // it from.
    EXPECT_EQ(state_proc_event<toy>(nullptr, 1, &t.state, &t), -1);
    EXPECT_EQ(state_proc_event(&toy_handle, 1, nullptr, &t), -1);
}

// ---- the line's own handlers in the three dialects ---------------------------------------

struct handler_case {
    // One row: the settings, the starting state and one event, followed by the exact texts in the
    // order they must be sent and the state reached. An empty list of texts demands silence; it
    // does not mean that the texts go unchecked.
    const char *name;
    int dialect;
    int start, event;
    std::vector<std::string> texts;
    int end;
    // The last three fields have defaults, so most rows stop at the end state. A row that needs a
    // later one must fill those before it: the tail 0, 0, 3 leaves p2p and mul_svr off and
    // registers account 3.
    int p2p = 0;
    int mul_svr = 0;
    int registered_id = -1;  // an account of the group with this i_id is registered
};
// googletest finds this by its name and signature when it prints a parameter. Without it a failing
// row would be shown as the raw bytes of the struct.
void PrintTo(const handler_case &c, std::ostream *os) { *os << c.name; }

class handlers : public line_fixture, public ::testing::WithParamInterface<handler_case> {};

// Joins adjacent string literals, so both arguments must be literals and not variables. The text
// brings its own line end: with an empty text the state name is followed by three newlines, one
// that ends its line and the two that close the message.
#define STATE(name, text) "STATE CCP/1.0\nphone-state: " name "\n" text "\n\n"

// Runs one row through line_post with the line's real table. The settings are globals that the
// handlers read while they run, so they have to be in place before the event is posted.
TEST_P(handlers, send_their_texts_and_move) {
    const handler_case &c = GetParam();
    gi_old_ui = c.dialect;
    gi_p2p = c.p2p;
    gi_mul_svr = c.mul_svr;
    // Account 7 is present but not registered in each row. A bare "SVRD" therefore means that no
    // registered account was found, and not that the group was empty; only registered_id puts a
    // number behind it, as in "SVRD3".
    add_alias(7, 0);
    if (c.registered_id >= 0) add_alias(c.registered_id, 1);
    l->state = c.start;
    l->rpid = "Bob";
    line_post(l, c.event);
    EXPECT_EQ(sent(), c.texts);
    EXPECT_EQ(l->state, c.end);
    // In dialect 2 the report sends the text and clears it. In the other two a report leaves the
    // text alone, so for those rows this check means that no handler left a text behind.
    EXPECT_EQ(l->state_text[0], '\0') << "the state report takes the text with it";
}

// The same step is listed for several dialects because the wording differs while the move does
// not: going off LS_IDLE with LUE_HOOK_ON gives "dial" and "dl" in dialect 0, "dl" alone in 1 and
// one STATE message in 2, and ends in LS_DIAL each time. The last rows post events that find no
// row or no entry; they must send nothing and leave the state as it was.
const handler_case handler_cases[] = {
    {"hook_on_d0", 0, LS_IDLE, LUE_HOOK_ON, {"dial", "dl"}, LS_DIAL},
    {"hook_on_d1", 1, LS_IDLE, LUE_HOOK_ON, {"dl"}, LS_DIAL},
    {"hook_on_d2", 2, LS_IDLE, LUE_HOOK_ON, {STATE("DIAL", "")}, LS_DIAL},
    {"hook_on_unregistered_d0", 0, LS_IDLE_ERROR, LUE_HOOK_ON, {"idle", "bz"}, LS_DIAL_ERROR},
    {"hook_on_unregistered_d1", 1, LS_IDLE_ERROR, LUE_HOOK_ON, {"hu"}, LS_DIAL_ERROR},
    {"hook_on_unregistered_d2", 2, LS_IDLE_ERROR, LUE_HOOK_ON, {STATE("DIAL-ERROR", "reason: NOT LOGIN\n")},
     LS_DIAL_ERROR},
    {"hook_on_serverless_d0", 0, LS_IDLE_ERROR, LUE_HOOK_ON, {"dial", "dl"}, LS_DIAL_ERROR, 1},
    {"hook_on_serverless_d2", 2, LS_IDLE_ERROR, LUE_HOOK_ON, {STATE("DIAL-ERROR", "")}, LS_DIAL_ERROR, 1},
    {"hook_on_hardware_failed_d0", 0, LS_HW_FAIL, LUE_HOOK_ON, {"idle", "bz"}, LS_DIAL_ERROR},
    {"hook_off_d0", 0, LS_DIAL, LUE_HOOK_OFF, {"ss", "idle", "SCRI", "LED:OFF"}, LS_IDLE},
    {"hook_off_d0_multi_account", 0, LS_DIAL, LUE_HOOK_OFF, {"ss", "idle", "SCRI", "LED:OFF", "LINEX NOPEND"},
     LS_IDLE, 0, 1},
    {"hook_off_d1", 1, LS_DIAL, LUE_HOOK_OFF, {}, LS_IDLE},
    {"hook_off_d2", 2, LS_DIAL, LUE_HOOK_OFF, {STATE("IDLE", "pending: \n")}, LS_IDLE},
    {"hook_off_unregistered_d0", 0, LS_DIAL_ERROR, LUE_HOOK_OFF, {"ss", "idle", "SCRI", "LED:OFF"}, LS_IDLE_ERROR},
    {"hook_off_unregistered_d2", 2, LS_DIAL_ERROR, LUE_HOOK_OFF, {STATE("IDLE-ERROR", "pending: \n")},
     LS_IDLE_ERROR},
    {"disconnect_idle_d0", 0, LS_IDLE, LNE_DISCONNECT, {"RSIP"}, LS_IDLE_ERROR},
    {"disconnect_idle_d1", 1, LS_IDLE, LNE_DISCONNECT, {"FAIL"}, LS_IDLE_ERROR},
    {"disconnect_idle_d2", 2, LS_IDLE, LNE_DISCONNECT, {STATE("IDLE-ERROR", "")}, LS_IDLE_ERROR},
    {"connect_nothing_registered_d0", 0, LS_IDLE_ERROR, LNE_CONNECT, {"SVRD"}, LS_IDLE},
    {"connect_registered_d0", 0, LS_IDLE_ERROR, LNE_CONNECT, {"SVRD3"}, LS_IDLE, 0, 0, 3},
    {"connect_d1", 1, LS_IDLE_ERROR, LNE_CONNECT, {"LOGIN"}, LS_IDLE},
    {"connect_d2", 2, LS_IDLE_ERROR, LNE_CONNECT, {STATE("IDLE", "")}, LS_IDLE},
    {"connect_while_idle_d0", 0, LS_IDLE, LNE_CONNECT, {"SVRD5"}, LS_IDLE, 0, 0, 5},
    {"auth_d0", 0, LS_IDLE_ERROR, LNE_AUTH, {"AUTH"}, LS_IDLE_ERROR},
    {"auth_d1", 1, LS_IDLE_ERROR, LNE_AUTH, {}, LS_IDLE_ERROR},
    {"reauth_d0", 0, LS_IDLE_ERROR, LNE_REAUTH, {"REAUTH"}, LS_IDLE_ERROR},
    {"errid_d0", 0, LS_IDLE_ERROR, LNE_ERRID, {"ERRID"}, LS_IDLE_ERROR},
    {"errid_d2", 2, LS_IDLE_ERROR, LNE_ERRID, {STATE("IDLE-ERROR", "")}, LS_IDLE_ERROR},
    {"disconnect_dial_d0", 0, LS_DIAL, LNE_DISCONNECT, {"RSIP", "idle", "bz"}, LS_DIAL_ERROR},
    {"disconnect_dial_d1", 1, LS_DIAL, LNE_DISCONNECT, {"FAIL"}, LS_DIAL_ERROR},
    {"disconnect_dial_d2", 2, LS_DIAL, LNE_DISCONNECT, {STATE("DIAL-ERROR", "reason: NOT LOGIN\n")},
     LS_DIAL_ERROR},
    {"connect_dial_d0", 0, LS_DIAL_ERROR, LNE_CONNECT, {"SVRD", "dial", "dl"}, LS_DIAL},
    {"connect_dial_d1", 1, LS_DIAL_ERROR, LNE_CONNECT, {"LOGIN"}, LS_DIAL},
    {"refresh_idle_d0", 0, LS_IDLE, LNE_REFRESH, {"SCRI", "LED:OFF"}, LS_IDLE},
    {"refresh_idle_d2", 2, LS_IDLE, LNE_REFRESH, {STATE("IDLE", "pending: \n")}, LS_IDLE},
    {"refresh_dial_d2", 2, LS_DIAL, LNE_REFRESH, {STATE("DIAL", "pending: \n")}, LS_DIAL},
    {"registry_fail_d2", 2, LS_IDLE, LNE_REGISTRY_FAIL, {STATE("REGISTRY-FAIL", "")}, LS_REGISTRY_FAIL},
    {"hardware_fail_d0", 0, LS_IDLE_ERROR, LUE_HW_FAIL, {}, LS_HW_FAIL},
    {"hardware_ok_d2", 2, LS_HW_FAIL, LUE_HW_OK, {STATE("IDLE", "")}, LS_IDLE},
    {"hardware_fail_d2_reports_unknown", 2, LS_IDLE, LUE_HW_FAIL, {STATE("UNKNOWN", "")}, LS_HW_FAIL},
    {"busy_disconnect_d0", 0, LS_REMOTE_BUSY, LNE_DISCONNECT, {}, LS_DIAL_ERROR},
    {"flash_while_idle_has_no_row", 2, LS_IDLE, LUE_HOOK_FLASH, {}, LS_IDLE},
    {"state_without_entry_ignores_all", 2, LS_REGISTRY_FAIL, LUE_HOOK_ON, {}, LS_REGISTRY_FAIL},
    {"idle_in_held_has_no_default_entry", 0, LS_IDLE_IN_HELD, LNE_CONNECT, {}, LS_IDLE_IN_HELD},
};

// The generator takes each test's name from its row. googletest accepts only letters, digits and
// underscores there and wants each name once, which new rows must respect.
INSTANTIATE_TEST_SUITE_P(line, handlers, ::testing::ValuesIn(handler_cases),
                         [](const ::testing::TestParamInfo<handler_case> &i) { return std::string(i.param.name); });

using line_engine = line_fixture;

// The rpid belongs to one attempt to call. If it outlived the hang-up, the next call from this
// line would still carry "Bob".
TEST_F(line_engine, hanging_up_before_dialling_drops_the_rpid) {
    l->state = LS_DIAL;
    l->rpid = "Bob";
    line_post(l, LUE_HOOK_OFF);
    EXPECT_FALSE(l->rpid.has_value());
}

// Both conditions are needed for LS_START_IN_PROGRESS: dialect 2 and mode 2 together. The other
// rows change one of the two at a time, and each falls back to LS_IDLE_ERROR.
TEST_F(line_engine, starting_state_depends_on_dialect_and_mode) {
    struct {
        int dialect, mode, state;
    } cases[] = {{2, 2, LS_START_IN_PROGRESS}, {0, 2, LS_IDLE_ERROR}, {2, 0, LS_IDLE_ERROR}, {1, 2, LS_IDLE_ERROR},
                 {2, 3, LS_IDLE_ERROR}};
    for (const auto &c : cases) {
        gi_old_ui = c.dialect;
        gi_omode = c.mode;
        // The line is a local variable set up by line_init, unlike those from line_create, so
        // line_destroy may release what it holds but not the object itself. Reading magic
        // afterwards is valid only because the storage still belongs to this loop.
        line fresh;
        ASSERT_EQ(line_init(&fresh, g), 0);
        EXPECT_EQ(fresh.state, c.state) << c.dialect << "/" << c.mode;
        EXPECT_EQ(fresh.magic, KOBJ_MAGIC_INPLACE);
        line_destroy(&fresh);
        EXPECT_EQ(fresh.magic, KOBJ_MAGIC_INPLACE) << "an in-place line keeps its header";
    }
}

// Outside dialect 2 the call counts as done, returning 0, although it sends nothing. It must not
// clear the text either, since clearing goes with using it.
TEST_F(line_engine, dialects_zero_and_one_send_no_state_reports) {
    for (int d : {0, 1}) {
        gi_old_ui = d;
        l->state = LS_IDLE;
        line_state_text_set(l, "number: 1\n");
        EXPECT_EQ(line_send_state(l, LS_IDLE), 0);
        EXPECT_TRUE(sent().empty());
        EXPECT_STREQ(l->state_text, "number: 1\n") << "nothing uses the text outside dialect 2";
    }
}

TEST_F(line_engine, group_posts_to_every_line) {
    line *second = line_create(g);
    klist_push_back(&g->lines, second);
    // A new line starts in LS_IDLE_ERROR or LS_START_IN_PROGRESS, never in LS_IDLE. Both lines are
    // made idle first, or ending in LS_IDLE_ERROR would not prove that the event reached them.
    l->state = LS_IDLE;
    second->state = LS_IDLE;
    // The event is passed by address, so it needs a variable of its own.
    int ev = LNE_DISCONNECT;
    EXPECT_EQ(group_change_state(g, &ev), 0);
    EXPECT_EQ(l->state, LS_IDLE_ERROR);
    EXPECT_EQ(second->state, LS_IDLE_ERROR);
}

// ---- the state text ---------------------------------------------------------------------

TEST_F(line_engine, state_text_never_passes_its_buffer) {
    // 600 characters are more than the buffer takes, so the set is cut one short of its size to
    // leave room for the terminator. The append that follows finds no room and must change
    // nothing.
    const std::string long_text(600, 'x');
    line_state_text_set(l, "%s", long_text.c_str());
    EXPECT_EQ(strlen(l->state_text), LINE_STATE_TEXT_SIZE - 1);
    line_state_text_append(l, "more");
    EXPECT_EQ(strlen(l->state_text), LINE_STATE_TEXT_SIZE - 1);

    // The append is cut in the middle of its text. The 500 characters leave room for 11 more,
    // which are "pending: " and the first two digits, making 511 in all.
    line_state_text_set(l, "%s", std::string(500, 'y').c_str());
    line_state_text_append(l, "pending: %s\n", "0123456789abcdef");
    EXPECT_EQ(strlen(l->state_text), LINE_STATE_TEXT_SIZE - 1);
    EXPECT_EQ(std::string(l->state_text).substr(500), "pending: 01");

    // A full text still makes one bounded message, and the text is cleared.
    gi_old_ui = 2;
    line_state_text_set(l, "%s", long_text.c_str());
    line_send_state(l, LS_DIAL);
    auto texts = sent();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), CCP_MESSAGE_SIZE - 1);
    // rfind with position 0 looks only at the start of the string, so 0 means that the message
    // begins this way. The name reported is IDLE-ERROR although LS_DIAL was passed to
    // line_send_state: it does not come from that argument.
    EXPECT_EQ(texts[0].rfind("STATE CCP/1.0\nphone-state: IDLE-ERROR\nxxx", 0), 0u);
    EXPECT_EQ(l->state_text[0], '\0');
}

// ---- timers -------------------------------------------------------------------------------

TEST_F(line_engine, each_timer_posts_its_event_after_its_delay) {
    // Swapping the table pointer sends posted events to a recorder instead of the line's handlers.
    // The test then sees the bare event of each timer, without the texts and moves that the real
    // table would add.
    line_state_handle = &recording_handle;
    l->state = 0;
    struct {
        int (*callback)(void *);
        int event;
    } timers[] = {
        {line_incoming_call_noresponse_timeout, LNE_LOCAL_TIMEOUT},
        {line_incoming_call_noanswer_forward, LNE_NOANSWER_FORWARD},
        {line_call_end_timeout_timer, LNE_LOCAL_TIMEOUT},
        {lne_caller_drop_call_timer, LNE_CALLER_DROP_CALL},
        {line_ct_waiting_timeout, LNE_CT_WT_TIMEOUT},
        {line_hook_flash_timer, LUE_HOOK_FLASH},
        {line_hook_off_timer, LUE_HOOK_OFF},
        {line_hook_on_timer, LUE_HOOK_ON},
        {line_transfer_ex_timer, LUE_TRANSFER_EX},
    };
    // The clock goes to 1999 ms, where nothing may have fired, then to 2001 ms, where exactly one
    // event must be there. Another 5 s with no second event shows that the timer ran once. The log
    // is cleared at the start of each round so that the count of 1 holds.
    for (const auto &t : timers) {
        recorded().clear();
        ASSERT_EQ(line_set_timer(l, 2000, t.callback), 0);
        advance_ms(1999);
        ktimer_run(&a.timers);
        EXPECT_TRUE(recorded().empty()) << "fired early: event " << t.event;
        advance_ms(2);
        ktimer_run(&a.timers);
        EXPECT_EQ(recorded(), std::vector<int>{t.event});
        advance_ms(5000);
        ktimer_run(&a.timers);
        EXPECT_EQ(recorded().size(), 1u) << "a line timer is not re-armed";
    }
}

// Both timers would post LNE_LOCAL_TIMEOUT, so the line would see the same timeout twice. The tone
// timer posts it at 500 ms and takes the 30 s timer away; by 40501 ms the second one would long
// have been due, and the log still holds one event.
TEST_F(line_engine, indication_tone_cancels_the_call_end_timer) {
    line_state_handle = &recording_handle;
    l->state = 0;
    line_set_timer(l, 30000, line_call_end_timeout_timer);
    line_set_timer(l, 500, lne_indication_tone_timer);
    advance_ms(501);
    ktimer_run(&a.timers);
    EXPECT_EQ(recorded(), std::vector<int>{LNE_LOCAL_TIMEOUT});
    advance_ms(40000);
    ktimer_run(&a.timers);
    EXPECT_EQ(recorded().size(), 1u);
}

// Two timers of 0 ms fall due together and must run in the order they were set, off before on. The
// state ends where it began, so it proves little; the texts show the trip, four from hanging up to
// LS_IDLE and then "dial" and "dl" from picking up again.
TEST_F(line_engine, flash_pair_hangs_up_then_gives_dial_tone) {
    l->state = LS_DIAL;
    line_set_timer(l, 0, line_hook_off_timer);
    line_set_timer(l, 0, line_hook_on_timer);
    advance_ms(1);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(sent(), (std::vector<std::string>{"ss", "idle", "SCRI", "LED:OFF", "dial", "dl"}));
}

// A timer keeps a pointer to its line, so one that outlived the line would post through released
// memory. Of the four timers armed here only the one of the surviving line may remain, and only
// its LUE_HOOK_ON may be recorded.
TEST_F(line_engine, a_destroyed_line_leaves_no_timer_behind) {
    line *other = line_create(g);
    klist_push_back(&g->lines, other);
    line_state_handle = &recording_handle;
    other->state = 0;
    for (auto cb : {line_call_end_timeout_timer, line_hook_on_timer, lne_caller_drop_call_timer})
        line_set_timer(other, 100, cb);
    line_set_timer(l, 100, line_hook_on_timer);
    l->state = 0;
    // A match is reported as 0, as the list's other search functions do. Comparing the pointers
    // picks exactly this line, even if another looked the same.
    auto same = [](void *x, void *key) { return x == key ? 0 : 1; };
    EXPECT_EQ(klist_delete_ex(&g->lines, other, same), 0);  // the list releases it through line_destroy
    EXPECT_EQ(a.timers.items.count, 1);
    advance_ms(200);
    ktimer_run(&a.timers);
    EXPECT_EQ(recorded(), std::vector<int>{LUE_HOOK_ON});
}

// Login after a logout: an account that needs no registration makes the line
// usable through a 0 ms timer; one that registers leaves it to the success.
TEST_F(line_engine, login_without_registration_brings_the_line_up) {
    // The cases differ in i_expires: 0 stands for an account that does not register, 600 for one
    // that does. Only the first kind may bring the line to LS_IDLE by the timer alone.
    const struct {
        const char *name;
        int expires;
        int mul_svr;
        int end;
        std::vector<std::string> after_timer;
    } cases[] = {
        {"no registration", 0, 0, LS_IDLE, {"SVRD7"}},
        {"no registration, multi-server", 0, 1, LS_IDLE, {"SVRD7"}},
        {"registration wanted", 600, 0, LS_IDLE_ERROR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gi_mul_svr = c.mul_svr;
        alias *al = add_alias(7, 1);
        al->i_expires = c.expires;
        l->state = LS_IDLE;
        line_post(l, LUE_LOGOUT);
        EXPECT_EQ(l->state, LS_LOGOUT);
        // With nothing to withdraw, the logout is finished at once: the account is marked
        // unregistered and no timer waits for an answer.
        if (c.expires == 0) {
            EXPECT_EQ(al->i_reg_state, 0) << "nothing to withdraw";
            EXPECT_EQ(a.timers.items.count, 0) << "a withdrawal was armed";
        }
        line_post(l, LUE_LOGIN);
        EXPECT_EQ(l->state, LS_IDLE_ERROR);
        // Drops the texts of the logout and login, so that after_timer is compared only with what
        // the timer causes.
        sent();
        advance_ms(1);
        ktimer_run(&a.timers);
        EXPECT_EQ(l->state, c.end);
        EXPECT_EQ(sent(), c.after_timer);
        // Removes the account, so that the next case again works with a single account 7 and its
        // own expiry.
        klist_empty(&g->aliases);
    }
}

// ---- searches ----------------------------------------------------------------------------

TEST_F(line_engine, idle_searches) {
    // These functions answer 0 for a match and -1 otherwise. line_search_idle also takes a line in
    // LS_IDLE_ERROR, and takes LS_DIAL only with user type 2; line_search_error_idle refuses both
    // LS_DIAL and LS_IDLE_IN_HELD. LS_DIALING stays refused even for type 2.
    struct {
        int state, user_type, idle, error_idle;
    } cases[] = {
        {LS_IDLE, 0, 0, 0},         {LS_IDLE_IN_HELD, 0, 0, -1}, {LS_IDLE_ERROR, 0, 0, 0},
        {LS_DIAL, 0, -1, -1},       {LS_DIAL, 2, 0, -1},         {LS_DIALING, 2, -1, -1},
        {LS_CONNECTED, 0, -1, -1},
    };
    for (const auto &c : cases) {
        l->state = c.state;
        gi_user_type = c.user_type;
        EXPECT_EQ(line_search_idle(l, nullptr), c.idle) << c.state << "/" << c.user_type;
        EXPECT_EQ(line_search_error_idle(l, nullptr), c.error_idle) << c.state;
    }
    // The search by number needs both a matching id and a line that can ring, while
    // match_idle_line_by_id looks at the id alone. That is why the connected line fails the first
    // and passes the second.
    l->id = 2;
    int two = 2, three = 3;
    l->state = LS_IDLE;
    EXPECT_EQ(line_search_default_and_idle(l, &two), 0);
    EXPECT_EQ(line_search_default_and_idle(l, &three), -1);
    l->state = LS_IDLE_ERROR;
    EXPECT_EQ(line_search_default_and_idle(l, &two), 0) << "an unregistered line rings";
    l->state = LS_CONNECTED;
    EXPECT_EQ(line_search_default_and_idle(l, &two), -1);
    EXPECT_EQ(match_idle_line_by_id(l, &two), 0) << "the caller judges the state";
    EXPECT_EQ(match_idle_line_by_id(l, &three), -1);
}

// On equal counts the earliest line wins: {2, 1, 1} picks index 1 and {3, 3, 3} index 0. A later
// line replaces the choice only when it has strictly fewer calls, as in {1, 1, 0}, which picks
// index 2.
TEST_F(line_engine, fewest_pending_calls) {
    struct {
        std::vector<int> counts;
        size_t pick;
    } cases[] = {{{0, 2, 0}, 0}, {{2, 1, 1}, 1}, {{3, 3, 3}, 0}, {{1, 1, 0}, 2}};
    for (const auto &c : cases) {
        // The vector gets its full size at once because the list stores the addresses of its
        // elements; growing it later would leave them dangling.
        std::vector<line> lines(c.counts.size());
        klist group_lines;
        klist_init(&group_lines, KLIST_UNSORTED, nullptr, nullptr);
        for (size_t i = 0; i < lines.size(); ++i) {
            line_init(&lines[i], g);
            for (int k = 0; k < c.counts[i]; ++k) klist_push_back(&lines[i].calls, call_create(&lines[i]));
            klist_push_back(&group_lines, &lines[i]);
        }
        // The best line so far is kept here between the visits, since klist_do calls the function
        // once per line with the same address. It must start as null, so that the first line is
        // taken as it is.
        line *best = nullptr;
        EXPECT_EQ(klist_do(&group_lines, &best, line_search_min_pending), 0);
        EXPECT_EQ(best, &lines[c.pick]);
        // The lines belong to the vector. The list lets go of its pointers before they are
        // destroyed one by one.
        klist_empty(&group_lines);
        for (auto &x : lines) line_destroy(&x);
    }
}

// ---- call detail records, account number --------------------------------------------------

TEST_F(line_engine, call_detail_record_forms) {
    // Three records are sent but only two texts are expected: dialect 1 sends none. The two forms
    // also differ in the direction, "O" in the short one and "IN" in the long one, where the flag
    // was set.
    l->dial_number = "5551234";
    EXPECT_EQ(get_line_id(l), -1);
    gi_old_ui = 0;
    line_send_cdr(l, false, 0, 0);
    gi_old_ui = 1;
    line_send_cdr(l, false, 0, 0);
    gi_old_ui = 2;
    line_send_cdr(l, true, 1700000000LL, 42);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "CDR O 5551234 \"\" 0 0",
                          "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 5551234\nname: \n"
                          "start: 1700000000\nduration: 42\n\n",
                      }));

    // With one server per account, the account number goes before the number.
    gi_old_ui = 0;
    gi_mul_svr = 1;
    // The number shown is one below the account's i_id, so account 3 gives 2 and the record gets
    // "#2" directly before 5551234. Once the line has no account, the prefix goes away even with
    // mul_svr still on.
    l->alias = add_alias(3, 1);
    EXPECT_EQ(get_line_id(l), 2);
    line_send_cdr(l, false, 0, 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"CDR O #25551234 \"\" 0 0"});
    l->alias = nullptr;
    EXPECT_EQ(get_line_id(l), -1);
    line_send_cdr(l, false, 0, 0);
    EXPECT_EQ(sent(), std::vector<std::string>{"CDR O 5551234 \"\" 0 0"});
}

TEST(ccp, builders_and_their_bounds) {
    char buf[CCP_MESSAGE_SIZE];
    // The result is the length of the message: 14 for the first line, 21 for the state line, 16
    // for the text and 2 closing newlines make 53.
    EXPECT_EQ(build_state_message(buf, "DIALING", "number: 5551234\n"), 53);
    EXPECT_STREQ(buf, "STATE CCP/1.0\nphone-state: DIALING\nnumber: 5551234\n\n\n");
    build_register_state(buf, "LOGIN");
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n");

    // The CDR body stops at 255 characters, the whole message at 511.
    const std::string number(300, '7');
    int n = build_cdr(buf, "OUT", number.c_str(), "", 0, 0);
    // The first line has 13 characters; with the 255 of the cut body and one closing newline this
    // makes 269. The body starts right behind the first line, which is where the next check reads
    // its 15 characters.
    EXPECT_EQ(n, static_cast<int>(strlen("INFO CCP/1.0\n") + 255 + 1));
    EXPECT_EQ(std::string(buf).substr(13, 15), "info-type: CDR\n");
    const std::string body(700, 'b');
    EXPECT_EQ(build_ccp_message(buf, "INFO", body.c_str()), 511);
    EXPECT_EQ(strlen(buf), 511u);
}

TEST(line_names, every_state_has_its_reported_name) {
    // Some real states have no name of their own and are reported as UNKNOWN, the same answer as
    // for the number 99, which is no state here. LS_LOCAL_RINGING is reported as CT-FAILED, since
    // that ringing is the ring back after a transfer that failed.
    struct {
        int state;
        const char *name;
    } cases[] = {{LS_IDLE, "IDLE"},         {LS_IDLE_IN_HELD, "UNKNOWN"}, {LS_LOCAL_RINGING, "CT-FAILED"},
                 {LS_REFER, "UNKNOWN"},     {LS_RETRIEVING, "RETRIEVING"}, {LS_HW_FAIL, "UNKNOWN"},
                 {LS_REGISTRY_FAIL, "REGISTRY-FAIL"}, {LS_START_IN_PROGRESS, "START-IN-PROGRESS"}, {99, "UNKNOWN"}};
    for (const auto &c : cases) EXPECT_STREQ(line_state_name_of(c.state), c.name) << c.state;
}


// ---- with calls on the line -------------------------------------------------------------------

namespace with_calls {

// Lets a unique_ptr release a message with the library's own function, so the early returns below
// cannot leak it.
struct message_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using message_ptr = std::unique_ptr<osip_message_t, message_free>;

// Builds a message as text and has the library parse it, so the tests work on the same structures
// as received traffic. An empty to_tag leaves the tag out, as in a first INVITE, and a message
// that cannot be parsed gives null.
message_ptr sip(const std::string &first, const std::string &callid, const std::string &from,
                const std::string &from_tag, const std::string &to_tag) {
    std::string text = first + "\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-" + callid + "\r\n";
    text += "From: " + from + ";tag=" + from_tag + "\r\n";
    // The parentheses are needed because + binds tighter than the conditional operator.
    text += "To: <sip:1001@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    text += "Call-ID: " + callid + "\r\nCSeq: 1 INVITE\r\nContact: <sip:2002@127.0.0.9>\r\n";
    text += "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    // Ownership is taken before parsing, so a message that fails to parse is freed on the way out.
    message_ptr owner(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owner;
}

// A dialog in which the far end (`from`) called us.
osip_dialog_t *incoming_dialog(const std::string &callid, const std::string &from) {
    // The INVITE has no tag in To; the 180 adds "us". The dialog thus has "us" as the local tag
    // and "far" as the remote one, the two values that the searches further down rely on. Both
    // messages are freed on return, so the dialog has to live without them.
    message_ptr inv = sip("INVITE sip:1001@127.0.0.1 SIP/2.0", callid, from, "far", "");
    message_ptr ring = sip("SIP/2.0 180 Ringing", callid, from, "far", "us");
    osip_dialog_t *d = nullptr;
    if (!inv || !ring || osip_dialog_init_as_uas(&d, inv.get(), ring.get()) != 0) return nullptr;
    return d;
}

class calls_on_line : public line_fixture {
protected:
    // The call takes over the dialog but is linked nowhere. The caller must put it in l->call or
    // on a list, or destroy it.
    call *make_call(const std::string &callid, const std::string &from) {
        call *c = call_create(l);
        EXPECT_TRUE(c);
        c->dialog.reset(incoming_dialog(callid, from));
        EXPECT_TRUE(c->dialog) << from;
        sent();  // the call's own "T_OB_DTMF 0"
        return c;
    }
};

TEST_F(calls_on_line, party_names) {
    // The line prefers pai_user, then rpid_user, then the user of From: the fifth row offers all
    // three and gets 3000, the sixth has no pai_user and gets 4000. The call's own display name
    // ignores pai_display and stays "Alice". A missing part gives an empty string, not null.
    struct {
        const char *from;
        const char *pai_user, *pai_display, *rpid_user;
        const char *user, *display, *call_display;
    } cases[] = {
        {"\"Alice Smith\" <sip:2001@127.0.0.9>", nullptr, nullptr, nullptr, "2001", "Alice Smith", "Alice Smith"},
        {"Bob <sip:2002@127.0.0.9>", nullptr, nullptr, nullptr, "2002", "Bob", "Bob"},
        {"<sip:2003@127.0.0.9>", nullptr, nullptr, nullptr, "2003", "", ""},
        {"<sip:127.0.0.9>", nullptr, nullptr, nullptr, "", "", ""},
        {"\"Alice\" <sip:2001@127.0.0.9>", "3000", "Asserted", "4000", "3000", "Asserted", "Alice"},
        {"\"Alice\" <sip:2001@127.0.0.9>", nullptr, nullptr, "4000", "4000", "Alice", "Alice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        l->call = make_call("names@127.0.0.9", c.from);
        if (c.pai_user) l->call->pai_user = c.pai_user;
        if (c.pai_display) l->call->pai_display = c.pai_display;
        if (c.rpid_user) l->call->rpid_user = c.rpid_user;
        EXPECT_STREQ(line_get_user_name(l), c.user);
        EXPECT_STREQ(line_get_display_name(l), c.display);
        EXPECT_STREQ(call_get_display_name(l->call), c.call_display);
        // exchange clears l->call before the call is destroyed, so the line never points at a
        // released call.
        call_destroy(std::exchange(l->call, nullptr));
    }
    // Without a call, or with one that has no dialog yet, the number dialled names the far end.
    l->dial_number = "5551234";
    EXPECT_STREQ(line_get_user_name(l), "5551234");
    EXPECT_STREQ(line_get_display_name(l), "");
    l->call = call_create(l);
    // The fallback to the number dialled belongs to the line. The call's own function gives an
    // empty name when there is no dialog, and accepts a null call too.
    EXPECT_STREQ(line_get_user_name(l), "5551234");
    EXPECT_STREQ(call_get_user_name(l->call), "");
    EXPECT_STREQ(call_get_user_name(nullptr), "");
}

TEST_F(calls_on_line, pending_call_display) {
    // Account 3 is shown as LINE2, one below its i_id as in the call records. In the rows that
    // report per account, "LINEX NOPEND" comes first and the account's own text after it; a
    // waiting call reads INCOMING and a held one PENDING.
    alias *acct = add_alias(3, 1);
    struct {
        const char *name;
        int dialect, pending_lbc, mul_svr, cs_phone, p2p, kind;
        bool with_alias;
        std::vector<std::string> texts;
        const char *state_text;
    } cases[] = {
        {"first_pending_d0", 0, 0, 0, 0, 0, CALL_KIND_HELD, false, {"SCRI 2001 pending", "LED:ON"}, ""},
        {"first_pending_d2", 2, 0, 0, 0, 0, CALL_KIND_HELD, false, {}, "pending: 2001\n"},
        {"per_account", 0, 1, 1, 0, 0, CALL_KIND_WAITING, true, {"LINEX NOPEND", "LINE2 INCOMING 2001"}, ""},
        {"per_account_console_phone", 0, 1, 1, 1, 0, CALL_KIND_HELD, true,
         {"LINEX NOPEND", "LINE2 PENDING 2001,pend@127.0.0.9"}, ""},
        {"serverless", 0, 1, 0, 0, 1, CALL_KIND_HELD, false, {"LINEX NOPEND", "LINE1 PENDING P2P"}, ""},
        {"no_account_to_show", 0, 1, 1, 0, 0, CALL_KIND_HELD, false, {"LINEX NOPEND"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gi_old_ui = c.dialect;
        gi_pending_lbc = c.pending_lbc;
        gi_mul_svr = c.mul_svr;
        gi_cs_phone = c.cs_phone;
        gi_p2p = c.p2p;
        call *held = make_call("pend@127.0.0.9", "\"Alice\" <sip:2001@127.0.0.9>");
        held->kind = c.kind;
        if (c.with_alias) held->alias = acct;
        klist_push_back(&l->calls, held);
        // The text is cleared by hand because no state report is sent here to do it. Otherwise
        // "pending: 2001" from the dialect 2 row would still be there in the next one.
        memset(l->state_text, 0, sizeof l->state_text);
        line_show_pending_call(l);
        EXPECT_EQ(sent(), c.texts);
        EXPECT_STREQ(l->state_text, c.state_text);
        klist_empty(&l->calls);
    }
}

TEST_F(calls_on_line, account_usage_report) {
    // Two ways to number the report: with mul_svr the account decides, i_id 4 giving LINE3; with
    // mul_num the contact does, i_index 1 giving LINE2. Each is tried first without the account or
    // contact it needs, and then nothing may be sent.
    alias *acct = add_alias(4, 1);
    l->call = make_call("used@127.0.0.9", "<sip:2001@127.0.0.9>");
    contact *ct = contact_create(acct);
    ct->i_index = 1;
    klist_push_back(&acct->contacts, ct);

    report_used_alias_state(l, "USED", "555");
    EXPECT_TRUE(sent().empty()) << "one account, one number: nothing to tell";
    gi_mul_svr = 1;
    report_used_alias_state(l, "USED", "555");
    EXPECT_TRUE(sent().empty()) << "a call without an account";
    l->call->alias = acct;
    report_used_alias_state(l, "USED", "555");
    EXPECT_EQ(sent(), std::vector<std::string>{"LINE3 USED 555"});
    // This switch adds a comma and the Call-ID of the current call to the report.
    gi_cs_phone = 1;
    report_used_alias_state(l, "INCOMING", "555");
    EXPECT_EQ(sent(), std::vector<std::string>{"LINE3 INCOMING 555,used@127.0.0.9"});
    gi_cs_phone = 0;
    gi_mul_svr = 0;
    gi_mul_num = 1;
    report_used_alias_state(l, "USED", "555");
    EXPECT_TRUE(sent().empty()) << "a call without a number";
    l->call->contact = ct;
    ct->i_call_count++;  // as the creator of a call with a contact does
    report_used_alias_state(l, "USED", "555");
    EXPECT_EQ(sent(), std::vector<std::string>{"LINE2 USED 555"});
    EXPECT_EQ(get_line_id(l), 2);
}

TEST_F(calls_on_line, searches_by_transaction_dialog_and_replaces) {
    l->call = make_call("cur@127.0.0.9", "<sip:2001@127.0.0.9>");
    // Any address that differs from null will do, because the search compares pointers and does
    // not look behind them.
    osip_transaction_t *tr = reinterpret_cast<osip_transaction_t *>(&ui_fd);  // compared, never used
    EXPECT_EQ(line_search_trans_cmp(l, tr), -1);
    l->call->invite_tr = tr;
    EXPECT_EQ(line_search_trans_cmp(l, tr), 0);
    EXPECT_EQ(line_search_trans_cmp(l, nullptr), -1);

    // Seen from the far end, so its own tag "far" is in From and ours in To. The second BYE has
    // the same tags and another Call-ID, which alone must be enough to refuse it.
    message_ptr bye = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "cur@127.0.0.9", "<sip:2001@127.0.0.9>", "far", "us");
    message_ptr other = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "other@127.0.0.9", "<sip:2001@127.0.0.9>", "far", "us");
    ASSERT_TRUE(bye && other);
    EXPECT_EQ(line_search_dialog_uas(l, bye.get()), 0);
    EXPECT_EQ(line_search_dialog_uas(l, other.get()), -1);

    call *held = make_call("held@127.0.0.9", "<sip:2002@127.0.0.9>");
    klist_push_back(&l->calls, held);
    // The key names the call by its Call-ID and both tags. The second key is only the beginning of
    // that Call-ID and must find nothing: a prefix does not count as a match.
    char key[] = "held@127.0.0.9;to-tag=us;from-tag=far";
    char miss[] = "hel";
    EXPECT_EQ(klist_search_ex(&l->calls, key, line_search_replaces), held);
    EXPECT_EQ(klist_search_ex(&l->calls, miss, line_search_replaces), nullptr);

    // A line without a call has no dialog to compare. The search must answer -1 for it rather than
    // follow a null call.
    line *idle = line_create(g);
    klist_push_back(&g->lines, idle);
    EXPECT_EQ(klist_search_ex(&g->lines, bye.get(), line_search_dialog_uas), l);
    EXPECT_EQ(line_search_dialog_uac(idle, bye.get()), -1);
}

TEST_F(calls_on_line, call_detail_record_of_an_incoming_call) {
    // The record says "I" although false is passed: with a call on the line, its dialog decides
    // that it came in. Number and name come from the caller's From header, since nothing was
    // dialled.
    l->call = make_call("in@127.0.0.9", "\"Alice\" <sip:2001@127.0.0.9>");
    line_send_cdr(l, false, 1700000000LL, 65);
    gi_old_ui = 2;
    line_send_cdr(l, false, 0, 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "CDR I 2001 \"Alice\" 1700000000 65",
                          "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 2001\nname: Alice\n"
                          "start: 0\nduration: 0\n\n",
                      }));
}

}  // namespace with_calls

}  // namespace
