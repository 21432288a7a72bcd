// Hold and retrieve on a line whose handlers reach the recording call table:
// the hold key and unhold, the flash table (dial tone, taking back, swapping),
// the far end holding and taking back, the reconnect ring, the call-end
// ending of a held call and the dispatch keys, with the pending calls' order.
#include <string>
#include <vector>

#include "line/connected.h"
#include "line/hold.h"
#include "phone/contact.h"
#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using fe = far_end;
using texts = std::vector<std::string>;
using calls_t = std::vector<call *>;

constexpr long long answered_at = 1699999935;  // 65 s before the fake calendar's now

// A line keeps its current call in l->call and the held and waiting ones in the list l->calls. The
// helpers here fill either place, and the tests then check which call moved where.
class hold_fixture : public call_api_fixture {
protected:
    // A call of the line's pending calls (at the tail), with the far end's
    // dialog of an answered call.
    call *add_pending(int kind, const std::string &callid) {
        call *c = call_create(l);
        EXPECT_TRUE(c);
        // The Call-ID tells the pending calls of one test apart in their dialogs. The dialog is
        // built from the 200 as the calling side, so these are calls that this line placed.
        auto r = invite_response(200, callid);
        osip_dialog_t *d = nullptr;
        EXPECT_TRUE(r && osip_dialog_init_as_uac(&d, r.get()) == 0);
        // The call takes over the dialog here; nothing else in the helper frees it.
        c->dialog.reset(d);
        c->kind = kind;
        c->start_time = answered_at;
        klist_push_back(&l->calls, c);
        // Drops every text collected so far, not only those of this call. A test that wants to
        // check earlier texts must read them before it adds a pending call.
        sent();
        return c;
    }
    // Replaces whatever l->call pointed to, so the previous call must have been ended or moved to
    // the pending list first. With the start time set here, the length shown is 65 s.
    call *connected() {
        l->state = LS_CONNECTED;
        call *c = place_call(fe::answered);
        c->start_time = answered_at;
        return c;
    }
    // Lists the calls from head to tail without taking them off, so a test can compare the exact
    // order as well as the members.
    calls_t pending() {
        calls_t out;
        for (klist_item *it = l->calls.head; it; it = it->next) out.push_back(static_cast<call *>(it->obj));
        return out;
    }
    // Waits add up over several calls: 499 followed by 2 puts the clock at 501 ms.
    void run_timers(long long ms) {
        advance_ms(ms);
        ktimer_run(&a.timers);
    }
};

// ---- hold key and unhold ------------------------------------------------------------------

TEST_F(hold_fixture, hold_key_then_unhold_in_each_dialect) {
    struct row {
        int dialect;
        texts on_hold;
        texts on_unhold;
    } rows[] = {
        {0, {"LED:ON", "display HOLDING", "ss"}, {"ss", "callstate 789,Bob,65", "SCRI", "LED:OFF"}},
        {2, {LT_STATE("HOLDING", "number: 789")},
         {LT_STATE("CONNECTED", "number: 789\nname: Bob\nduration: 65\npending: \n")}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dialect);
        gi_old_ui = r.dialect;
        call *c = connected();
        // The same key holds and takes back, depending on the state. The first press moves the
        // call from l->call to the pending list as CALL_KIND_HELD, and the second moves it back.
        // The far end hears of each by a re-INVITE, recorded as 0 for hold and 1 for taking back.
        line_post(l, LUE_HOLD);
        EXPECT_EQ(l->state, LS_HOLDING);
        EXPECT_EQ(sent(), r.on_hold);
        EXPECT_EQ(l->call, nullptr);
        EXPECT_EQ(pending(), calls_t{c});
        EXPECT_EQ(c->kind, CALL_KIND_HELD);
        line_post(l, LUE_HOLD);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(sent(), r.on_unhold);
        EXPECT_EQ(l->call, c);
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(ops(), (texts{"reinvite 0", "reinvite 1"}));
        // Unlike the texts, which sent() hands over once, the recorded operations pile up until
        // they are cleared, so each round has to clear them.
        ops().clear();
        // Ends the call so that the next dialect starts with an empty line; the texts and the BYE
        // of this hang-up are not part of the check.
        line_post(l, LUE_HOOK_OFF);
        sent();
        ops().clear();
    }
}

TEST_F(hold_fixture, a_failed_re_invite_leaves_the_calls_where_they_were) {
    call *c = connected();
    // Makes the re-INVITE fail at once. The hold must then change nothing: same state, same
    // current call, no held entry and no text that would tell the user otherwise.
    fake_api().reinvite_result = -1;
    line_post(l, LUE_HOLD);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, c);
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(sent().empty());

    // On hold, the unhold that fails puts the call back at the head.
    fake_api().reinvite_result = 0;
    line_post(l, LUE_HOLD);
    call *other = add_pending(CALL_KIND_HELD, "other@x");
    sent();
    fake_api().reinvite_result = -1;
    // The list is {c, other} before this press. Unhold takes other from the tail, the re-INVITE
    // fails, and other goes in at the head, giving {other, c}. The order has turned, so the next
    // unhold would try c.
    line_post(l, LUE_HOLD);
    EXPECT_EQ(l->state, LS_HOLDING);
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(pending(), (calls_t{other, c}));
}

// Unhold takes from the tail of the list, whereas a flash from dial tone takes from the head. The
// two keys therefore pick different calls as soon as two are held.
TEST_F(hold_fixture, unhold_takes_the_call_held_last) {
    call *first = add_pending(CALL_KIND_HELD, "first@x");
    call *last = add_pending(CALL_KIND_HELD, "last@x");
    l->state = LS_HOLDING;
    line_post(l, LUE_HOLD);
    EXPECT_EQ(l->call, last);
    EXPECT_EQ(pending(), calls_t{first});
    EXPECT_EQ(ops(), texts{"reinvite 1"});
}

// ---- flash ---------------------------------------------------------------------------------

TEST_F(hold_fixture, flash_gives_dial_tone_with_the_call_held) {
    // The first flash is a hold that ends in LS_DIAL instead of LS_HOLDING, with flash_hold set to
    // 1. The list has room for the call, so the user gets dial tone to place another one.
    call *c = connected();
    line_post(l, LUE_HOOK_FLASH);
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(sent(), (texts{"LED:ON", "dial", "dl"}));
    EXPECT_EQ(ops(), texts{"reinvite 0"});
    EXPECT_EQ(pending(), calls_t{c});
    EXPECT_EQ(l->flash_hold, 1);
    EXPECT_EQ(a.timers.items.count, 0) << "no swap armed";
}

TEST_F(hold_fixture, a_second_flash_takes_back_the_call_held_first) {
    call *first = add_pending(CALL_KIND_HELD, "first@x");
    call *second = add_pending(CALL_KIND_HELD, "second@x");
    l->state = LS_DIAL;
    line_post(l, LUE_HOOK_FLASH);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, first);
    EXPECT_EQ(pending(), calls_t{second});
    // One call is still pending after this, so the screen text says so and the LED stays on. When
    // the last pending call is taken back, the texts end in SCRI and LED:OFF instead.
    EXPECT_EQ(sent(), (texts{"ss", "callstate 789,Bob,65", "SCRI 789 pending", "LED:ON"}));
    EXPECT_EQ(ops(), texts{"reinvite 1"});
}

TEST_F(hold_fixture, with_the_pending_limit_reached_the_flash_swaps) {
    // One call is pending already. Holding the current one makes two, which reaches the limit, so
    // there is no room for a further call and the flash swaps instead of giving dial tone.
    gi_max_pending_call = 2;
    call *waiting_on_hold = add_pending(CALL_KIND_HELD, "held@x");
    call *c = connected();
    line_post(l, LUE_HOOK_FLASH);
    // The swap has two steps. The flash holds the current call and leaves the line in LS_DIAL
    // without a tone; a timer then takes back the call at the head. Between the two, the line has
    // no connected call.
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_TRUE(sent().empty()) << "no dial tone: the swap follows at once";
    run_timers(1);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, waiting_on_hold);
    // Both calls were in the list for a moment. The one taken back has to leave it, or it would be
    // current and pending at once.
    EXPECT_EQ(pending(), calls_t{c}) << "the list holds exactly the call just held";
    EXPECT_EQ(ops(), (texts{"reinvite 0", "reinvite 1"}));
}

TEST_F(hold_fixture, a_waiting_call_taken_back_from_dial_is_answered_and_timed_from_then) {
    call *w = add_pending(CALL_KIND_WAITING, "waiting@x");
    // A waiting call has not been answered, so it has no start time. Taking it back must answer it
    // with connect, not with a re-INVITE, and its length counts from that moment: hence 0 in the
    // callstate text.
    w->start_time = 0;
    l->state = LS_DIAL;
    line_post(l, LUE_HOOK_FLASH);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, w);
    EXPECT_EQ(ops(), texts{"connect"});
    EXPECT_EQ(w->start_time, fake_wall().tv_sec);
    // The kind has to change along with the move to l->call; left as waiting, the call would look
    // unanswered.
    EXPECT_EQ(w->kind, CALL_KIND_ORDINARY);
    EXPECT_EQ(sent(), (texts{"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF"}));
}

// Refusal means a result of -1 and an unchanged state for each pair of state and event. The texts
// are dropped unchecked, since a refused key may still send some.
TEST_F(hold_fixture, taking_back_with_nothing_pending_is_refused) {
    struct row {
        int start, event;
    } rows[] = {{LS_DIAL, LUE_HOLD}, {LS_DIAL, LUE_RETRIEVE}, {LS_CALL_END, LUE_RETRIEVE},
                {LS_REMOTE_BUSY, LUE_RETRIEVE}, {LS_IDLE, LUE_RETRIEVE}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + "/" + std::to_string(r.event));
        l->state = r.start;
        EXPECT_EQ(line_post(l, r.event), -1);
        EXPECT_EQ(l->state, r.start);
        sent();
    }
    // Checked once after the loop, because the operations pile up: an empty list here covers all
    // the rows.
    EXPECT_TRUE(ops().empty());
}

TEST_F(hold_fixture, flash_in_call_end_without_pending_call_is_hang_up_and_pick_up) {
    l->state = LS_CALL_END;
    // With nothing to take back, the result is -1 and two timers are left armed. With a held call
    // pending, the same key returns 0 and reconnects that call at once.
    EXPECT_EQ(line_post(l, LUE_HOOK_FLASH), -1);
    EXPECT_EQ(a.timers.items.count, 2);
    call *held = add_pending(CALL_KIND_HELD, "h@x");
    // Throws away the two timers of the first flash, so that they cannot act on the line during
    // the second one.
    ktimer_destroy(&a.timers);
    ktimer_init(&a.timers, &a);
    EXPECT_EQ(line_post(l, LUE_HOOK_FLASH), 0);
    EXPECT_EQ(l->call, held);
    EXPECT_EQ(l->state, LS_CONNECTED);
}

// The account-button flash: another call of that account's number is taken
// back at once; only the held call itself on that number, or a console phone
// that did not say which call, gives dial tone.
TEST_F(hold_fixture, account_button_flash) {
    gi_pending_lbc = 1;
    alias *acc = add_alias(1, 1);
    contact *mine = contact_create(acc);
    mine->i_index = 0;
    klist_push_back(&acc->contacts, mine);
    contact *other = contact_create(acc);
    other->i_index = 1;
    klist_push_back(&acc->contacts, other);
    l->alias = acc;
    struct row {
        const char *what;
        int button;       // lbc_index
        int count;        // calls on that contact besides the held one
        bool held_on_it;  // the held call uses that contact
        int cs_phone;
        bool swap;
    } rows[] = {
        {"only the held call on it", 1, 0, true, 0, false},
        {"one other call on it", 2, 1, false, 0, true},
        {"the held call and another", 1, 1, true, 0, true},
        {"console phone without a chosen call", 2, 1, false, 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        gi_cs_phone = r.cs_phone;
        contact *ct = r.button == 1 ? mine : other;
        call *c = connected();
        c->contact = r.held_on_it ? ct : nullptr;
        // The count is kept by hand because the contact is set directly on the call here.
        if (c->contact) ct->i_call_count++;
        ct->i_call_count += r.count;
        l->lbc_index = r.button;
        line_post(l, LUE_HOOK_FLASH);
        EXPECT_EQ(l->state, LS_DIAL);
        // An armed timer with no text sent is the mark of a swap; no timer, with the dial tone
        // texts, is the mark of a plain hold. The state is LS_DIAL in both cases.
        EXPECT_EQ(a.timers.items.count, r.swap ? 1 : 0);
        EXPECT_EQ(sent(), (r.swap ? texts{} : texts{"LED:ON", "dial", "dl"}));
        ct->i_call_count -= r.count;
        // The armed swap is not run here. Starting the timers afresh keeps it from firing in, or
        // being counted by, the next row.
        ktimer_destroy(&a.timers);
        ktimer_init(&a.timers, &a);
        klist_empty(&l->calls);
        l->lbc_index = 0;
        sent();
    }
}

// The line button names an account (several servers: account i_id = button + 1)
// or a number of the line's account (button = i_index + 1); nothing else.
TEST_F(hold_fixture, contact_of_a_line_button) {
    // The rows in numbers: with several servers, button 2 means account 2 + 1 = 3, and button 4
    // means account 5, which does not exist. With one server, button 2 means i_index 2 - 1 = 1 of
    // the line's own account, and button 3 means i_index 2, which is missing. Without an account
    // on the line there is nothing to search, so the result is null.
    alias *second = add_alias(3, 1);
    contact *second_first = contact_create(second);
    klist_push_back(&second->contacts, second_first);
    alias *own = add_alias(1, 1);
    contact *n0 = contact_create(own);
    n0->i_index = 0;
    klist_push_back(&own->contacts, n0);
    contact *n1 = contact_create(own);
    n1->i_index = 1;
    klist_push_back(&own->contacts, n1);
    struct row {
        int mul_svr;
        alias *line_alias;
        int button;
        contact *want;
    } rows[] = {
        {1, nullptr, 2, second_first}, {1, own, 4, nullptr}, {0, own, 2, n1},
        {0, own, 1, n0},               {0, own, 3, nullptr}, {0, nullptr, 1, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mul_svr) + "/" + std::to_string(r.button));
        gi_mul_svr = r.mul_svr;
        l->alias = r.line_alias;
        l->lbc_index = r.button;
        EXPECT_EQ(get_contact_by_id(l), r.want);
    }
    l->alias = nullptr;
}

// ---- the far end holds and takes back ---------------------------------------------------------

TEST_F(hold_fixture, the_far_end_holds_and_takes_back) {
    // The music text depends on the setting in dialect 0 only as far as these rows go: it is there
    // with 1 and gone with 0. Dialect 2 sends none even with 1, but adds its state text.
    struct row {
        int dialect;
        int music;
        texts held;
        texts retrieved;
    } rows[] = {
        {0, 1, {"music", "held"}, {"ss", "retrieved", "SCRI", "LED:OFF"}},
        {0, 0, {"held"}, {"ss", "retrieved", "SCRI", "LED:OFF"}},
        {2, 1, {"held", LT_STATE("HELD", "")},
         {"retrieved", LT_STATE("CONNECTED", "number: 789\nname: Bob\nduration: 65\npending: \n")}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dialect);
        gi_old_ui = r.dialect;
        gi_lc_music_on_hold = r.music;
        connected();
        line_post(l, LNE_HELD);
        // LS_HELD is the far end's hold and differs from LS_HOLDING, which is ours. No re-INVITE
        // goes out from this side; only the media is switched off and on again.
        EXPECT_EQ(l->state, LS_HELD);
        EXPECT_EQ(sent(), r.held);
        line_post(l, LNE_RETRIEVE);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(sent(), r.retrieved);
        EXPECT_EQ(ops(), (texts{"disable_media", "enable_media"}));
        ops().clear();
        line_post(l, LUE_HOOK_OFF);
        sent();
        ops().clear();
    }
}

// The far end takes back a call while the user has dial tone: connected again,
// and the indication tone 500 ms later.
TEST_F(hold_fixture, far_end_takes_back_during_dial_tone) {
    l->state = LS_DIAL;
    place_call(fe::answered)->start_time = answered_at;
    line_post(l, LNE_RETRIEVE);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(sent(), (texts{"ss", "callstate 789,Bob,65", "SCRI", "LED:OFF"}));
    // Nothing may be heard at 499 ms; at 501 ms the tone is due. The tone is only a signal and
    // leaves the state as it is.
    run_timers(499);
    EXPECT_TRUE(sent().empty());
    run_timers(2);
    EXPECT_EQ(sent(), texts{"tonef5"});
    EXPECT_EQ(l->state, LS_CONNECTED);
}

// ---- the reconnect ring -----------------------------------------------------------------------

TEST_F(hold_fixture, reconnect_ring_then_pick_up) {
    l->state = LS_IDLE;
    // An idle line that still has an answered call. When the far end takes it back, nobody may be
    // listening, so the line rings in LS_RETRIEVING instead of connecting at once.
    place_call(fe::answered)->start_time = answered_at;
    line_post(l, LNE_RETRIEVE);
    EXPECT_EQ(l->state, LS_RETRIEVING);
    EXPECT_EQ(sent(), (texts{"SCRI PICK UP TO RECONNECT 789", "lchold"}));
    line_post(l, LUE_HOOK_ON);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(sent(), (texts{"dial", "ss", "callstate 789,Bob,65", "SCRI", "LED:OFF"}));
    // The call was answered long ago, so picking up only switches the media on; a connect here
    // would answer it a second time.
    EXPECT_EQ(ops(), texts{"enable_media"});
    run_timers(501);
    EXPECT_EQ(sent(), texts{"tonef5"});
    // If the no-response timer outlived the pick-up, it would later end a call that the user is
    // talking on.
    EXPECT_EQ(a.timers.items.count, 0) << "the no-response timer went with the pick-up";
}

// Rejecting the ring or letting it run out ends the call with BYE: the far
// end's re-INVITE was answered already.
TEST_F(hold_fixture, reconnect_ring_rejected_or_unanswered_ends_with_bye) {
    struct row {
        const char *what;
        int event;
        long long wait_ms;
        texts ui;
    } rows[] = {
        {"hung up", LUE_HOOK_OFF, 0, {"ss", "idle", "SCRI", "LED:OFF", "CDR O 789 \"Bob\" 0 0"}},
        {"time-out", 0, 180001, {"ss", "idle", "SCRI", "LED:OFF"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        l->state = LS_IDLE;
        place_call(fe::answered);
        line_post(l, LNE_RETRIEVE);
        sent();
        if (r.event)
            line_post(l, r.event);
        else
            run_timers(r.wait_ms);
        EXPECT_EQ(l->state, LS_IDLE);
        EXPECT_EQ(sent(), r.ui);
        EXPECT_EQ(ops(), texts{"bye"});
        EXPECT_EQ(l->call, nullptr);
        ops().clear();
    }
}

// ---- a held call the far end ends ---------------------------------------------------------------

// The BYE marked the held call it ended; the line's refresh releases exactly
// that one, whatever order the pending calls are in, and a refresh for another
// reason ends none.
TEST_F(hold_fixture, refresh_while_holding_ends_the_call_the_bye_ended) {
    call *kept = add_pending(CALL_KIND_HELD, "kept@x");
    call *ended = add_pending(CALL_KIND_HELD, "ended@x");
    l->state = LS_HOLDING;
    // Neither call is marked yet, so the refresh has nothing to end and returns -1. Both calls and
    // the state stay.
    EXPECT_EQ(line_post(l, LNE_REFRESH), -1);
    EXPECT_EQ(pending(), (calls_t{kept, ended}));
    EXPECT_EQ(l->state, LS_HOLDING);
    sent();
    // The mark is set on the call at the tail, so a handler that simply ended the head of the list
    // would release the wrong one and fail the check below.
    ended->ended_by_far_end = 1;
    line_post(l, LNE_REFRESH);
    EXPECT_EQ(l->state, LS_CALL_END);
    EXPECT_EQ(pending(), calls_t{kept});
    EXPECT_EQ(sent(), (texts{"bz", "display CALL END", "CDR O 789 \"\" 1699999935 65"}));
    // Only the media is closed. The far end has already ended the dialog, so no BYE goes out for
    // it.
    EXPECT_EQ(ops(), texts{"close_media"});
}

// ---- dispatch keys ------------------------------------------------------------------------------

enum class head { none, held, waiting };

// Every key is refused with -1 when nothing is pending. The three KEEP keys leave the current call
// where it is and differ in what becomes of a waiting head: answered, rejected with 486, or left
// waiting. The two ANSWER keys make the waiting head current, after ending or holding the call
// before it, and refuse a head that is already held.
TEST_F(hold_fixture, dispatch_keys_by_the_head_of_the_pending_calls) {
    gi_dispatch = 1;
    struct row {
        int key;
        head h;
        int result;
        texts ops;
        bool current_kept;  // the call that was current still is
        bool head_left;     // the head call is still pending
    } rows[] = {
        {LUE_KEEP_HOLD, head::none, -1, {}, true, false},
        {LUE_KEEP_HOLD, head::held, 0, {}, true, true},
        {LUE_KEEP_HOLD, head::waiting, 0, {"connect"}, true, true},
        {LUE_KEEP_REJECT, head::none, -1, {}, true, false},
        {LUE_KEEP_REJECT, head::held, 0, {}, true, true},
        {LUE_KEEP_REJECT, head::waiting, 0, {"unanswer 486", "close_media"}, true, false},
        {LUE_KEEP_WAIT, head::none, -1, {}, true, false},
        {LUE_KEEP_WAIT, head::waiting, 0, {}, true, true},
        {LUE_DROP_ANSWER, head::none, -1, {}, true, false},
        {LUE_DROP_ANSWER, head::held, -1, {}, true, true},
        {LUE_DROP_ANSWER, head::waiting, 0, {"bye", "connect"}, false, false},
        {LUE_HOLD_ANSWER, head::none, -1, {}, true, false},
        {LUE_HOLD_ANSWER, head::held, -1, {}, true, true},
        {LUE_HOLD_ANSWER, head::waiting, 0, {"reinvite 0", "connect"}, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.key) + "/" + std::to_string(static_cast<int>(r.h)));
        call *current = connected();
        call *h = r.h == head::none ? nullptr
                                    : add_pending(r.h == head::held ? CALL_KIND_HELD : CALL_KIND_WAITING, "head@x");
        EXPECT_EQ(line_post(l, r.key), r.result);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(ops(), r.ops);
        // Compares addresses only. After LUE_DROP_ANSWER the old call is gone, so current must not
        // be dereferenced here.
        EXPECT_EQ(l->call == current, r.current_kept);
        const calls_t now = pending();
        // An empty list has no front, so it is checked first; the rows without a head call
        // therefore expect false.
        EXPECT_EQ(!now.empty() && now.front() == h, r.head_left);
        if (r.key == LUE_HOLD_ANSWER && r.h == head::waiting) {
            EXPECT_EQ(l->call, h);
            EXPECT_EQ(now, calls_t{current}) << "the current call is held behind";
        }
        ops().clear();
        sent();
        // LUE_KEEP_HOLD leaves a timer behind that would hold the answered call later. It has to
        // go before the calls of this row are destroyed and the next row begins.
        ktimer_destroy(&a.timers);
        ktimer_init(&a.timers, &a);
        // The pointer is cleared in the same step, so the line does not keep the address of a
        // destroyed call.
        call_destroy(std::exchange(l->call, nullptr));
        klist_empty(&l->calls);
    }
}

TEST_F(hold_fixture, keep_hold_holds_the_answered_call_100_ms_later) {
    gi_dispatch = 1;
    call *current = connected();
    call *w = add_pending(CALL_KIND_WAITING, "w@x");
    line_post(l, LUE_KEEP_HOLD);
    // The waiting call is answered at once but stays in the list, and the user keeps talking on
    // the current one. The hold follows by timer: not yet at 99 ms, done at 101 ms, and only then
    // does the kind become CALL_KIND_HELD.
    EXPECT_EQ(ops(), texts{"connect"});
    EXPECT_EQ(l->call, current);
    run_timers(99);
    EXPECT_EQ(ops(), texts{"connect"});
    run_timers(2);
    EXPECT_EQ(ops(), (texts{"connect", "reinvite 0"}));
    EXPECT_EQ(l->call, current);
    EXPECT_EQ(pending(), calls_t{w});
    EXPECT_EQ(w->kind, CALL_KIND_HELD);
}

TEST_F(hold_fixture, destroying_the_line_cancels_the_dispatch_timer) {
    gi_dispatch = 1;
    connected();
    add_pending(CALL_KIND_WAITING, "w@x");
    line_post(l, LUE_KEEP_HOLD);
    ASSERT_EQ(a.timers.items.count, 1);
    // The line leaves the phone's list before it is destroyed, and l is cleared afterwards, so
    // that neither still leads to freed memory.
    klist_remove_get(&g->lines, l, call_simple_cmp);
    line_destroy(l);
    l = nullptr;
    // A timer left here would later run its callback for a line that no longer exists.
    EXPECT_EQ(a.timers.items.count, 0);
}

// ---- T.38 and the rest of connected ---------------------------------------------------------

TEST_F(hold_fixture, fax_tone_switches_only_a_t38_line) {
    connected();
    EXPECT_EQ(line_post(l, LUE_T38), 0);
    EXPECT_TRUE(ops().empty()) << "no T.38 on this line: nothing changes";
    // The same event now sends a re-INVITE, recorded as 3 to set it apart from hold and taking
    // back. A failure to send it is passed on as -1, while a line without T.38 reports 0.
    l->t38 = 1;
    EXPECT_EQ(line_post(l, LUE_T38), 0);
    EXPECT_EQ(ops(), texts{"reinvite 3"});
    fake_api().reinvite_result = -1;
    EXPECT_EQ(line_post(l, LUE_T38), -1);
}

TEST_F(hold_fixture, a_failed_re_invite_ends_the_call) {
    struct row {
        int dialect;
        texts ui;
    } rows[] = {
        {0, {"display CALL END", "CDR O 789 \"Bob\" 1699999935 65", "bz"}},
        {1, {"REASON CALLEND", "hu"}},
    };
    for (const row &r : rows) {
        gi_old_ui = r.dialect;
        // Both failures take the same path. Unlike a hang-up by the far end, the dialog is still
        // open, so a BYE follows once the media is closed. In dialect 0 the busy tone here comes
        // after the record, not first.
        for (int ev : {LNE_RETRIEVE_FAIL, LNE_REINVITE_FAIL}) {
            connected();
            line_post(l, ev);
            EXPECT_EQ(l->state, LS_CALL_END);
            EXPECT_EQ(sent(), r.ui);
            EXPECT_EQ(ops(), (texts{"close_media", "bye"}));
            EXPECT_EQ(l->call, nullptr);
            ops().clear();
        }
    }
}

}  // namespace
