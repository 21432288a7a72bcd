// Transfer and local conference: the line handlers of the transfer and
// conference keys in a table, then whole transfers on the fake clock (blind,
// at ringing, attended) and the transfer sessions of both roles: every session
// ends, by its outcome, by the guard or by the release.
#include <string>
#include <vector>

#include "line/session.h"
#include "line/transfer.h"
#include "sip/sipstack.h"
#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using texts = std::vector<std::string>;

// Builds calls, sessions and clock steps for the transfer tests. Calls made here have real
// dialogs, while requests to the far end only leave a line in ops() and return the result a test
// has chosen.
class transfer_fixture : public call_api_fixture {
protected:
    // The guard runs for 64 x T1; the rows below are timed against the stack's
    // default T1, whatever an earlier test configured.
    void SetUp() override {
        call_api_fixture::SetUp();
        saved_t1_ = std::exchange(retransmit_t1, 500);
    }
    void TearDown() override {
        // The interval is a global, so it is put back for the tests that run after this one.
        retransmit_t1 = saved_t1_;
        // A transferee session shares its first call with the line: the line
        // lets go of it before both are released.
        for (klist_item *it = l->ct_sessions.head; it; it = it->next) {
            // Without this the session and the line would each release the same call.
            auto *s = static_cast<ct_session *>(it->obj);
            if (s->first_call == l->call) l->call = nullptr;
        }
        call_api_fixture::TearDown();
    }
    int saved_t1_ = 0;

    // A call of the line with a confirmed dialog to `user`; not linked anywhere.
    call *make_call(const std::string &user, const std::string &callid) {
        // The text is a 200 OK to an INVITE of ours, so our side is in From and the far end in To.
        // Both tags are made from the Call-ID: "789@current" gives us-789@current and
        // far-789@current, which the check of the attended transfer spells out.
        std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-" + callid +
                           "\r\nFrom: <sip:1001@127.0.0.1>;tag=us-" + callid + "\r\nTo: <sip:" + user +
                           "@127.0.0.9>;tag=far-" + callid + "\r\nCall-ID: " + callid +
                           "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + user + "@127.0.0.9>\r\nContent-Length: 0\r\n\r\n";
        osip_message_t *m = nullptr;
        EXPECT_EQ(osip_message_init(&m), 0);
        EXPECT_EQ(osip_message_parse(m, text.data(), text.size()), 0);
        call *c = call_create(l);
        osip_dialog_t *d = nullptr;
        EXPECT_EQ(osip_dialog_init_as_uac(&d, m), 0);
        c->dialog.reset(d);
        // The message can go as soon as the dialog has been made from it; from here on the call
        // holds only the dialog.
        osip_message_free(m);
        sent();  // "T_OB_DTMF 0"
        return c;
    }
    // The list owns the call from here on; the pointer returned is for comparing and must not be
    // destroyed while the call is linked.
    call *add_pending(const std::string &user, int kind) {
        call *c = make_call(user, user + "@pending");
        c->kind = kind;
        klist_push_back(&l->calls, c);
        return c;
    }
    // Overwrites l->call without releasing what was there, so the line must have no current call
    // when this is used.
    call *set_current(const std::string &user) {
        l->call = make_call(user, user + "@current");
        return l->call;
    }
    // Moves the clock first and then runs the timers once. A timer armed during that run may need
    // another call to take effect.
    void run_timers(long long ms) {
        advance_ms(ms);
        ktimer_run(&a.timers);
    }
    // The count is only an expectation and does not stop the test, so the callers assert the
    // pointer before they use it.
    ct_session *only_session() {
        EXPECT_EQ(l->ct_sessions.count, 1);
        return static_cast<ct_session *>(klist_first(&l->ct_sessions));
    }
    // By default the line must accept the event. A test that expects a refusal has to say so or
    // post the event itself.
    void press(int event, int expect = 0) { EXPECT_EQ(line_post(l, event), expect); }
};

// ---- the keys, row by row ------------------------------------------------------------------

struct key_case {
    // Describes the line before one key and everything that can be seen of it afterwards: texts,
    // state, requests, current call, number of pending calls and transfer mode. A key that is
    // refused is thus checked for leaving all of them alone.
    const char *name;
    int dialect;
    int start;
    int xfer_mode;
    const char *current;               // user of the current call, or null
    std::vector<int> pending;          // kinds of pending calls to "456", "457" ...
    int event;
    int reinvite_result;
    texts ui;
    int end;
    std::vector<std::string> ops;
    const char *current_after;         // user of the line's call afterwards, or null
    int pending_after;
    int xfer_after;
};
void PrintTo(const key_case &c, std::ostream *os) { *os << c.name; }

class keys : public transfer_fixture, public ::testing::WithParamInterface<key_case> {};

TEST_P(keys, follow_the_table) {
    const key_case &c = GetParam();
    gi_old_ui = c.dialect;
    l->state = c.start;
    l->xfer_mode = c.xfer_mode;
    // The result of the re-INVITE must be chosen before the event, because the handler sends it
    // while the event is being posted.
    fake_api().reinvite_result = c.reinvite_result;
    if (c.current) set_current(c.current);
    // Numbers the pending calls from 456 upwards, so a row can name the one it expects to become
    // the current call.
    int n = 0;
    for (int kind : c.pending) add_pending(std::to_string(456 + n++), kind);
    // Posted without checking the result, since the table mixes keys that are accepted with keys
    // that are refused.
    line_post(l, c.event);
    EXPECT_EQ(sent(), c.ui);
    EXPECT_EQ(l->state, c.end);
    EXPECT_EQ(ops(), c.ops);
    EXPECT_EQ(l->call ? call_get_user_name(l->call) : "(none)", std::string(c.current_after ? c.current_after : "(none)"));
    EXPECT_EQ(l->calls.count, c.pending_after);
    EXPECT_EQ(l->xfer_mode, c.xfer_after);
}

// In the requests, "reinvite 0" puts a call on hold and "reinvite 1" takes it back. The first row
// holds 789 and moves it to the pending calls, leaving no current call and transfer mode 1. When a
// target is already being called, its "cancel" comes before the transferee is taken back; a
// transferee that is still waiting is answered with "connect" instead of a re-INVITE. If the
// re-INVITE fails, the state stays where it was.
const key_case key_cases[] = {
    {"transfer_key_holds_the_call_d0", 0, LS_CONNECTED, 0, "789", {}, LUE_TRANSFER, 0, {"LED:ON", "dial", "dl"},
     LS_CT_DIAL, {"reinvite 0"}, nullptr, 1, 1},
    {"transfer_key_d2", 2, LS_CONNECTED, 0, "789", {}, LUE_TRANSFER, 0,
     {LT_STATE("CT-DIAL", "reason: transfer\n")}, LS_CT_DIAL, {"reinvite 0"}, nullptr, 1, 1},
    {"transfer_key_refused_d1", 1, LS_CONNECTED, 0, "789", {}, LUE_TRANSFER, 0, {}, LS_CONNECTED, {}, "789", 0, 0},
    {"transfer_key_hold_fails", 0, LS_CONNECTED, 0, "789", {}, LUE_TRANSFER, -1, {}, LS_CONNECTED, {"reinvite 0"},
     "789", 0, 0},
    {"transfer_key_on_dial_tone", 0, LS_DIAL, 0, nullptr, {CALL_KIND_HELD}, LUE_TRANSFER, 0, {}, LS_CT_DIAL, {},
     nullptr, 1, 1},
    {"transfer_key_on_dial_tone_nothing_pending", 0, LS_DIAL, 0, nullptr, {}, LUE_TRANSFER, 0, {}, LS_DIAL, {},
     nullptr, 0, 0},
    {"ct_dial_hang_up_keeps_the_transferee", 0, LS_CT_DIAL, 1, nullptr, {CALL_KIND_HELD}, LUE_HOOK_OFF, 0,
     {"ss", "idle", "SCRI 456 pending", "LED:ON"}, LS_IDLE, {}, nullptr, 1, 0},
    {"ct_dial_transfer_again_takes_it_back", 0, LS_CT_DIAL, 1, nullptr, {CALL_KIND_HELD}, LUE_TRANSFER, 0,
     {"ss", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, "456", 0, 0},
    {"ct_dial_take_back_fails", 0, LS_CT_DIAL, 1, nullptr, {CALL_KIND_HELD}, LUE_TRANSFER, -1, {}, LS_CT_DIAL,
     {"reinvite 1"}, nullptr, 1, 1},
    {"ct_dial_transfer_without_transfer_mode", 0, LS_CT_DIAL, 0, nullptr, {CALL_KIND_HELD}, LUE_TRANSFER, 0, {},
     LS_CT_DIAL, {}, nullptr, 1, 0},
    {"dialing_transfer_key_cancels_the_target", 0, LS_DIALING, 1, "789", {CALL_KIND_HELD}, LUE_TRANSFER, 0,
     {"ss", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"cancel", "reinvite 1"}, "456", 0, 0},
    {"remote_ringing_transfer_key", 0, LS_REMOTE_RINGING, 1, "789", {CALL_KIND_HELD}, LUE_TRANSFER, 0,
     {"ss", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"cancel", "reinvite 1"}, "456", 0, 0},
    {"remote_in_prog_transfer_key_answers_a_waiting_call", 0, LS_REMOTE_IN_PROG, 1, "789", {CALL_KIND_WAITING},
     LUE_TRANSFER, 0, {"ss", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"cancel", "connect"}, "456", 0,
     0},
    {"dialing_transfer_key_not_in_transfer", 0, LS_DIALING, 0, "789", {CALL_KIND_HELD}, LUE_TRANSFER, 0, {},
     LS_DIALING, {}, "789", 1, 0},
    {"remote_busy_transfer_key_nothing_to_cancel", 0, LS_REMOTE_BUSY, 1, nullptr, {CALL_KIND_HELD}, LUE_TRANSFER, 0,
     {"ss", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, "456", 0, 0},
    {"local_ring_d0", 0, LS_IDLE, 0, "456", {}, LNE_LOCAL_RING, 0, {"rg1", "display TRANSFER FAILED"},
     LS_LOCAL_RINGING, {}, "456", 0, 0},
    {"local_ring_d2", 2, LS_IDLE, 0, "456", {}, LNE_LOCAL_RING, 0, {LT_STATE("CT-FAILED", "")}, LS_LOCAL_RINGING, {},
     "456", 0, 0},
    {"ring_back_answered", 0, LS_LOCAL_RINGING, 0, "456", {}, LUE_HOOK_ON, 0,
     {"ss", "dial", "callstate 456,,0", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, "456", 0, 0},
    {"ring_back_retrieve_fails", 0, LS_LOCAL_RINGING, 0, "456", {}, LUE_HOOK_ON, -1, {}, LS_LOCAL_RINGING,
     {"reinvite 1"}, nullptr, 1, 0},
    {"ring_back_transferee_gone", 0, LS_LOCAL_RINGING, 0, "456", {}, LNE_CALL_END, 0,
     {"ss", "idle", "SCRI", "LED:OFF"}, LS_IDLE, {"close_media"}, nullptr, 0, 0},
    {"ring_back_transferee_gone_d1", 1, LS_LOCAL_RINGING, 0, "456", {}, LNE_CALL_END, 0, {"hu"}, LS_IDLE,
     {"close_media"}, nullptr, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(transfer, keys, ::testing::ValuesIn(key_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- blind, at ringing, attended -------------------------------------------------------------

TEST_F(transfer_fixture, blind_transfer_refers_the_typed_number_and_calls_nobody) {
    // The whole path by keys: the transfer key holds 456, the digits start a 2 s timer, and
    // hanging up before it ends sends the REFER at once. The closing # is dropped from dial_number
    // but stays in xfer_target.
    l->state = LS_CONNECTED;
    call *transferee = set_current("456");
    press(LUE_TRANSFER);
    l->input = "789#";
    press(LUE_INPUT);
    EXPECT_EQ(l->state, LS_CT_WAITING);
    EXPECT_EQ(l->dial_number, "789");
    EXPECT_EQ(l->xfer_target, "789#");
    sent();
    // One millisecond short of the timer, the last moment at which hanging up still means a blind
    // transfer.
    run_timers(1999);
    press(LUE_HOOK_OFF);
    EXPECT_EQ(sent(), (texts{"idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(ops(), (std::vector<std::string>{"reinvite 0", "refer 789"}));
    ct_session *s = only_session();
    ASSERT_TRUE(s);
    // The transferee now belongs to the session, which has no second call because the target was
    // never called.
    EXPECT_EQ(s->first_call, transferee);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(s->state, CT_WAITING_REFER_RESPONSE);
    EXPECT_EQ(l->xfer_mode, 0);
    // Goes far past the 2 s. A timer that was still armed would add an INVITE as a third request.
    run_timers(5000);
    EXPECT_EQ(ops().size(), 2u) << "the 2 s timer was cancelled: no INVITE to the target";
}

TEST_F(transfer_fixture, blind_refer_that_cannot_be_sent_keeps_the_transferee_pending) {
    // Starts directly in LS_CT_WAITING, as if the digits had just been typed. When the REFER fails
    // there must be no session, and 456 must still be a pending call that the phone shows, so that
    // the user can get back to it.
    l->state = LS_CT_WAITING;
    l->xfer_mode = 1;
    l->dial_number = l->xfer_target = "789";
    add_pending("456", CALL_KIND_HELD);
    fake_api().refer_result = -1;
    press(LUE_HOOK_OFF);
    EXPECT_EQ(l->calls.count, 1);
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(sent(), (texts{"idle", "SCRI 456 pending", "LED:ON"}));
}

TEST_F(transfer_fixture, consultation_invite_that_fails_then_hang_up_abandons_the_transfer) {
    l->state = LS_CT_DIAL;
    l->xfer_mode = 1;
    add_pending("456", CALL_KIND_HELD);
    l->input = "789";
    press(LUE_INPUT);
    fake_api().invite_result = -1;
    sent();
    // Just past the 2 s, so the INVITE to the target is tried and fails. The line stays in
    // LS_CT_WAITING, the state in which hanging up normally sends a blind REFER; the failed
    // attempt has to be remembered, or the next key would send one.
    run_timers(2001);
    EXPECT_EQ(sent(), (texts{"ss", "display LINE ERROR", "bz"}));
    EXPECT_EQ(l->state, LS_CT_WAITING);
    press(LUE_HOOK_OFF);
    EXPECT_EQ(ops(), std::vector<std::string>{"invite 789"}) << "no blind REFER the user did not ask for";
    EXPECT_EQ(l->calls.count, 1);
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(l->state, LS_IDLE);
}

// Hanging up while the target is being called: its call is cancelled and the
// transferee is referred to the number without Replaces.
TEST_F(transfer_fixture, hang_up_while_the_target_rings_cancels_it_and_refers) {
    // The three states before an answer must behave alike. The order of the requests counts: the
    // target's call is cancelled before the transferee is referred to the same number, so the
    // target is not left with two calls.
    for (int state : {LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}) {
        SCOPED_TRACE(state);
        ops().clear();
        // The session of the previous round still holds its transferee. Emptying the list releases
        // both, so only_session finds one session again.
        klist_empty(&l->ct_sessions);
        l->state = LS_CT_DIAL;
        l->xfer_mode = 1;
        call *transferee = add_pending("456", CALL_KIND_HELD);
        l->input = "789#";
        press(LUE_INPUT);
        run_timers(2001);
        EXPECT_EQ(l->state, LS_DIALING);
        l->call = call_create(l);  // what the INVITE made: not answered yet
        // The state is set by hand because no answer from a real target arrives here to move the
        // line on.
        l->state = state;
        press(LUE_HOOK_OFF);
        EXPECT_EQ(ops(), (std::vector<std::string>{"invite 789", "cancel", "refer 789"}));
        ct_session *s = only_session();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first_call, transferee);
        EXPECT_EQ(s->second_call, nullptr);
        EXPECT_EQ(l->call, nullptr);
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(l->xfer_mode, 0);
        sent();
    }
}

TEST_F(transfer_fixture, attended_transfer_names_the_consultation_call_in_replaces) {
    // Begins with the target already answered: 456 is held and 789 is the current call. Hanging up
    // then joins the two instead of ending them.
    l->state = LS_CONNECTED;
    l->xfer_mode = 1;
    l->dial_number = "789";
    l->xfer_target = "789#";
    call *transferee = add_pending("456", CALL_KIND_HELD);
    call *consultation = set_current("789");
    press(LUE_HOOK_OFF);
    // Replaces is read by the target, so to-tag is the target's own tag and from-tag is ours. With
    // the Call-ID they let it recognise the call it already has with us.
    EXPECT_EQ(ops(), std::vector<std::string>{"refer 789 789@current;to-tag=far-789@current;from-tag=us-789@current"})
        << "the raw value: the stack escapes it once when it writes the Refer-To";
    ct_session *s = only_session();
    ASSERT_TRUE(s);
    // Both calls have moved into the session, and the line is free for a new call while the
    // transfer is still running.
    EXPECT_EQ(s->first_call, transferee);
    EXPECT_EQ(s->second_call, consultation);
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(l->xfer_mode, 0);
}

TEST_F(transfer_fixture, failed_attended_refer_ends_the_consultation_and_keeps_the_transferee) {
    l->state = LS_CONNECTED;
    l->xfer_mode = 1;
    l->dial_number = "789";
    call *transferee = add_pending("456", CALL_KIND_HELD);
    set_current("789");
    // The REFER fails after the consultation call was answered. That call ends with a BYE, while
    // 456 stays pending, because the user may still want to talk to it.
    fake_api().refer_result = -1;
    press(LUE_HOOK_OFF);
    EXPECT_EQ(ops().back(), "bye") << "the consultation call ends";
    EXPECT_EQ(l->ct_sessions.count, 0) << "no session for a REFER that never went out";
    EXPECT_EQ(klist_first(&l->calls), transferee);
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(l->state, LS_IDLE);
}

// ---- the transferor's session ---------------------------------------------------------------

struct transferor_case {
    // One course of events for the side that sent the REFER. Requests made at once are kept apart
    // from those made by the release, since a BYE at the wrong time would otherwise pass
    // unnoticed.
    const char *name;
    bool attended;
    std::vector<int> events;
    int state;                          // of the session afterwards
    std::vector<std::string> ops;       // at once
    std::vector<std::string> ops_later; // by the release 2 s later
    bool rings_back;
};
void PrintTo(const transferor_case &c, std::ostream *os) { *os << c.name; }

class transferor : public transfer_fixture, public ::testing::WithParamInterface<transferor_case> {};

// Posts the events directly to a session without going through the line's keys. When the transfer
// fails, the transferee must become the line's call again and ring; otherwise the line stays idle
// without a text.
TEST_P(transferor, every_outcome_ends_the_session) {
    const transferor_case &c = GetParam();
    l->state = LS_IDLE;
    call *transferee = make_call("456", "456@t");
    call *consultation = c.attended ? make_call("789", "789@c") : nullptr;
    ct_session *s = ct_session_add_transferor(l, transferee, consultation);
    ASSERT_TRUE(s);
    for (int e : c.events) ct_session_post(s, e);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(ops(), c.ops);
    EXPECT_EQ(l->call, c.rings_back ? transferee : nullptr);
    EXPECT_EQ(l->state, c.rings_back ? LS_LOCAL_RINGING : LS_IDLE);
    const texts ring_back = {"rg1", "display TRANSFER FAILED"};
    EXPECT_EQ(sent(), c.rings_back ? ring_back : texts{});
    // Clears the requests made so far, so that the last check sees only those of the release.
    ops().clear();
    // At 2000 ms the session is still there and 1 ms later it is gone: the release runs only once
    // its time has passed.
    run_timers(2000);
    EXPECT_EQ(l->ct_sessions.count, 1);
    run_timers(1);
    EXPECT_EQ(l->ct_sessions.count, 0) << "gone 2 s after the outcome";
    EXPECT_EQ(ops(), c.ops_later);
}

// Success ends the transferee's call at once, even when the NOTIFY overtakes the 202. In the
// attended case the consultation call gets its BYE 2 s later, with the release. After a failure it
// is the other way round: the consultation call ends at once and the transferee goes back to the
// line, so the release has no call left to end.
const transferor_case transferor_cases[] = {
    {"blind_202_then_notify_200", false, {CTE_REFER_SUCCESS, CTE_NOTIFY_SUCCESS}, CT_RELEASING, {"bye"}, {}, false},
    {"notify_200_before_the_202", false, {CTE_NOTIFY_SUCCESS}, CT_RELEASING, {"bye"}, {}, false},
    {"attended_success_ends_the_consultation_later", true, {CTE_REFER_SUCCESS, CTE_NOTIFY_SUCCESS}, CT_RELEASING,
     {"bye"}, {"bye"}, false},
    {"notify_failure_rings_back", false, {CTE_REFER_SUCCESS, CTE_NOTIFY_FAILED}, CT_RELEASING, {}, {}, true},
    {"refer_refused_rings_back", false, {CTE_REFER_FAILED}, CT_RELEASING, {}, {}, true},
    {"attended_failure_ends_the_consultation", true, {CTE_REFER_SUCCESS, CTE_NOTIFY_FAILED}, CT_RELEASING, {"bye"},
     {}, true},
    {"transferee_hangs_up_first", false, {CTE_REFER_SUCCESS, CTE_FIRST_CALL_END}, CT_RELEASING, {}, {"bye"}, false},
};
INSTANTIATE_TEST_SUITE_P(transfer, transferor, ::testing::ValuesIn(transferor_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(transfer_fixture, guard_fails_a_transfer_that_hears_nothing) {
    // With T1 at 500 ms and a factor of 64 this is 32000 ms. The second row accepts the REFER at
    // 20 s, which starts the guard again, so the ring back is due just after 52 s and not after 32
    // s.
    const int guard_ms = CT_SESSION_GUARD_T1 * retransmit_t1;
    struct row {
        const char *what;
        bool refer_accepted_at_20s;
    } rows[] = {{"no response at all", false}, {"202, then no NOTIFY", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        l->state = LS_IDLE;
        call *transferee = make_call("456", "456@t");
        ct_session *s = ct_session_add_transferor(l, transferee, nullptr);
        ASSERT_TRUE(s);
        if (r.refer_accepted_at_20s) {
            run_timers(20000);
            ct_session_post(s, CTE_REFER_SUCCESS);  // the guard time starts again
        }
        // Exactly at the limit nothing may have happened yet; the next millisecond brings the ring
        // back.
        run_timers(guard_ms);
        EXPECT_EQ(l->call, nullptr) << "not yet";
        run_timers(1);
        EXPECT_EQ(l->call, transferee) << "the transferee rings the user back";
        EXPECT_EQ(l->state, LS_LOCAL_RINGING);
        run_timers(2001);
        EXPECT_EQ(l->ct_sessions.count, 0);
        // The transferee went back to the line, so the session's release did not destroy it. It is
        // removed by hand because the next row needs a line without a current call to ring back
        // on.
        l->call = nullptr;
        call_destroy(transferee);
        sent();
    }
}

TEST_F(transfer_fixture, guard_releases_a_session_that_cannot_ring_back) {
    call *transferee = make_call("456", "456@t");
    ct_session *s = ct_session_add_transferor(l, transferee, nullptr);
    ASSERT_TRUE(s);
    ct_session_post(s, CTE_REFER_SUCCESS);
    // The transferee's BYE took the call from the session while the REFER was out.
    call_destroy(std::exchange(s->first_call, nullptr));
    EXPECT_NE(ct_session_post(s, CTE_NOTIFY_FAILED), 0) << "no first call: refused";
    // The refused event leaves the session in place, so only the guard can still end it. The
    // second run gives the release its turn, and the session must be gone 1 ms later, without the
    // usual 2 s.
    run_timers(CT_SESSION_GUARD_T1 * retransmit_t1 + 1);
    run_timers(1);
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// The transferee can ring back only on a free line. Here the user is already calling 111, so 456
// is added to the pending calls as held, while the current call and the state LS_DIALING are left
// untouched.
TEST_F(transfer_fixture, failed_transfer_joins_a_busy_line_as_held) {
    call *transferee = make_call("456", "456@t");
    ct_session *s = ct_session_add_transferor(l, transferee, nullptr);
    ASSERT_TRUE(s);
    // The user placed a new call meanwhile.
    l->state = LS_DIALING;
    call *mine = set_current("111");
    ct_session_post(s, CTE_REFER_FAILED);
    EXPECT_EQ(l->call, mine) << "the current call stays";
    EXPECT_EQ(klist_first(&l->calls), transferee);
    EXPECT_EQ(transferee->kind, CALL_KIND_HELD);
    EXPECT_EQ(l->state, LS_DIALING);
}

// ---- the transferee's session ---------------------------------------------------------------

struct transferee_case {
    // One course of events for the side that was told to call the target: first_call is the one
    // with the transferor, second_call the one to the target.
    const char *name;
    std::vector<int> events;
    int notify_result;
    int state;
    std::vector<std::string> ops;
    texts ui;
    const char *current_after;   // user of the line's call afterwards
    int release_ms;              // -1: not armed
    std::vector<std::string> ops_released;
};
void PrintTo(const transferee_case &c, std::ostream *os) { *os << c.name; }

class transferee : public transfer_fixture, public ::testing::WithParamInterface<transferee_case> {};

TEST_P(transferee, follows_the_target) {
    const transferee_case &c = GetParam();
    l->state = LS_CONNECTED;
    // This call is shared: it is the line's current call and the session's first call at the same
    // time. The fixture's TearDown takes care of that when a session outlives its test.
    call *with_transferor = set_current("2000");
    call *to_target = make_call("789", "789@target");
    ct_session *s = ct_session_create(l);
    ASSERT_TRUE(s);
    s->first_call = with_transferor;
    s->second_call = to_target;
    // The session is put together by hand at the point where the target is being called because of
    // a REFER.
    s->state = CT_CONNECTING;
    s->referred = 1;
    klist_push(&l->ct_sessions, s);
    fake_api().notify_result = c.notify_result;
    for (int e : c.events) {
        ct_session_post(s, e);
        // As the SIP side does after a failed target leg.
        if (e == CTE_REMOTE_BUSY && s->second_call) call_destroy(std::exchange(s->second_call, nullptr));
    }
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(ops(), c.ops);
    EXPECT_EQ(sent(), c.ui);
    EXPECT_EQ(std::string(l->call ? call_get_user_name(l->call) : "(none)"), c.current_after);
    // A session that arms no release must still be there after 5 s, more than twice the usual
    // delay.
    if (c.release_ms < 0) {
        run_timers(5000);
        EXPECT_EQ(l->ct_sessions.count, 1);
        return;
    }
    ops().clear();
    // A delay of 0 leaves out the check that the session is still present, and a single
    // millisecond must then be enough to release it.
    if (c.release_ms > 0) {
        run_timers(c.release_ms);
        EXPECT_EQ(l->ct_sessions.count, 1);
    }
    run_timers(1);
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(ops(), c.ops_released);
}

// The status line that the NOTIFY carries to the transferor, with its line end, as the recorder
// writes it down. It is how the other side learns what became of the transfer.
const std::string notify_ok = "notify SIP/2.0 200 OK\r\n";
const std::string notify_busy = "notify SIP/2.0 480 Remote Busy\r\n";

// When the target answers, the line changes over to 789 and the transferor gets its BYE 2 s later.
// If the target is busy before it rang, the user simply keeps the call with 2000; once it has
// rung, that call ends at once. "REPLACE 789" comes with the busy and not with the ringing, as the
// row that rings and then loses the transferor shows no text. A NOTIFY that fails leaves the
// session in CT_CONNECTING.
const transferee_case transferee_cases[] = {
    {"target_answers",
     {CTE_REMOTE_RINGING, CTE_REMOTE_ANSWER},
     0,
     CT_RELEASING,
     {notify_ok, "ack", "init_media 0 0"},
     // The line refreshes a connected call: the new call's report, no pending call.
     {"callstate 789,,0", "SCRI", "LED:OFF"},
     "789",
     2000,
     {"bye"}},
    {"target_busy_before_ringing_keeps_the_transferor", {CTE_REMOTE_BUSY}, 0, CT_RELEASING, {notify_busy}, {}, "2000",
     2000, {}},
    {"target_busy_after_ringing_hangs_up_at_once",
     {CTE_REMOTE_RINGING, CTE_REMOTE_BUSY},
     0,
     CT_RELEASING,
     {notify_busy},
     {"REPLACE 789"},
     "2000",
     0,
     {"bye"}},
    {"transferor_hangs_up_while_the_target_rings", {CTE_REMOTE_RINGING, CTE_FIRST_CALL_END}, 0, CT_RELEASING,
     {"cancel"}, {}, "2000", 2000, {"bye"}},
    {"notify_cannot_be_sent", {CTE_REMOTE_ANSWER}, -1, CT_CONNECTING, {notify_ok}, {}, "2000", -1, {}},
};
INSTANTIATE_TEST_SUITE_P(transfer, transferee, ::testing::ValuesIn(transferee_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- local conference -------------------------------------------------------------------------

TEST_F(transfer_fixture, conference_key_joins_the_held_call) {
    // A conference is built in two steps, first the media and then "reinvite 2" to the held call.
    // If the first fails there is no second; if the second fails, "enable_media" undoes the first.
    // A call that is waiting has not been answered and cannot join.
    struct row {
        const char *what;
        int pending_kind;  // -1: none
        int conf_result, reinvite_result;
        std::vector<std::string> ops;
        texts ui;
        int end;
    } rows[] = {
        {"held call joins", CALL_KIND_HELD, 0, 0, {"enable_media_conf", "reinvite 2"}, {"CONF(789,456)"}, LS_LOCAL_CONF},
        {"a waiting call cannot", CALL_KIND_WAITING, 0, 0, {}, {}, LS_CONNECTED},
        {"nobody to join", -1, 0, 0, {}, {}, LS_CONNECTED},
        {"gateway refuses", CALL_KIND_HELD, -1, 0, {"enable_media_conf"}, {}, LS_CONNECTED},
        {"re-INVITE fails: the channel plays alone again", CALL_KIND_HELD, 0, -1,
         {"enable_media_conf", "reinvite 2", "enable_media"}, {}, LS_CONNECTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from nothing: requests, pending calls and the current call of the
        // previous row are removed first, since set_current would otherwise lose the old call.
        ops().clear();
        klist_empty(&l->calls);
        if (l->call) call_destroy(std::exchange(l->call, nullptr));
        l->state = LS_CONNECTED;
        call *current = set_current("789");
        call *other = r.pending_kind >= 0 ? add_pending("456", r.pending_kind) : nullptr;
        fake_api().conf_result = r.conf_result;
        fake_api().reinvite_result = r.reinvite_result;
        line_post(l, LUE_LOCAL_CONF);
        EXPECT_EQ(ops(), r.ops);
        EXPECT_EQ(sent(), r.ui);
        EXPECT_EQ(l->state, r.end);
        EXPECT_EQ(l->call, current);
        // Both calls change their kind together or not at all, so a failed attempt leaves no call
        // marked as a member.
        const bool joined = r.end == LS_LOCAL_CONF;
        EXPECT_EQ(current->kind, joined ? CALL_KIND_CONFERENCE : CALL_KIND_ORDINARY);
        if (other) {
            EXPECT_EQ(other->kind == CALL_KIND_CONFERENCE, joined);
        }
    }
}

TEST_F(transfer_fixture, conference_survives_either_member_leaving) {
    // Sets up a running conference between 789 as the current call and 456 as the pending one. It
    // expects the line to have neither, so each part below clears up before the next start.
    auto start = [&] {
        ops().clear();
        l->state = LS_LOCAL_CONF;
        set_current("789")->kind = CALL_KIND_CONFERENCE;
        add_pending("456", CALL_KIND_CONFERENCE);
    };
    // The current call's party hangs up: the other member becomes the call.
    start();
    // The pending member takes the place of the one that left. It becomes an ordinary call again,
    // since a conference of one is just a call, and only the media of the party that left is
    // closed.
    line_post(l, LNE_CALL_END);
    EXPECT_EQ(l->state, LS_CONNECTED);
    ASSERT_TRUE(l->call);
    EXPECT_STREQ(call_get_user_name(l->call), "456");
    EXPECT_EQ(l->call->kind, CALL_KIND_ORDINARY);
    EXPECT_EQ(l->calls.count, 0);
    EXPECT_EQ(sent().back(), "callstate 456,,0");
    EXPECT_EQ(ops(), std::vector<std::string>{"close_media"});
    call_destroy(std::exchange(l->call, nullptr));

    // The pending member went (its BYE took it from the pending calls).
    start();
    // The call is taken off the list before the refresh, because the refresh finds out that a
    // member is missing by looking at the pending calls.
    call_destroy(klist_pop(&l->calls));
    line_post(l, LNE_REFRESH);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call->kind, CALL_KIND_ORDINARY);
    EXPECT_EQ(sent().back(), "callstate 789,,0");
    call_destroy(std::exchange(l->call, nullptr));

    // A refresh while both are there changes nothing.
    start();
    // A refusal is the right answer here: it keeps the dispatcher from moving the line out of
    // LS_LOCAL_CONF while both members are present.
    EXPECT_NE(line_post(l, LNE_REFRESH), 0);
    EXPECT_EQ(l->state, LS_LOCAL_CONF);

    // The held member refused to join (its re-INVITE failed): the current
    // call's channel plays alone again, the other stays held and pending.
    ops().clear();
    // Continues with the conference that the refused refresh left running, so there is no new
    // start. The pointer is kept to show that the same call is still pending afterwards.
    call *other = static_cast<call *>(klist_first(&l->calls));
    line_post(l, LNE_REINVITE_FAIL);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(ops(), std::vector<std::string>{"enable_media"});
    EXPECT_EQ(l->call->kind, CALL_KIND_ORDINARY);
    ASSERT_EQ(l->calls.count, 1);
    EXPECT_EQ(klist_first(&l->calls), other);
    EXPECT_EQ(other->kind, CALL_KIND_HELD);
    EXPECT_EQ(sent().back(), "callstate 789,,0");
    // The held call is still on the list in this part, unlike in those before, so both calls have
    // to be removed before the next start.
    call_destroy(klist_pop(&l->calls));
    call_destroy(std::exchange(l->call, nullptr));

    // The user hangs up: both members get BYE.
    start();
    gi_old_ui = 0;
    line_post(l, LUE_HOOK_OFF);
    // One BYE for the current call and one for the pending member. Ending only the current call
    // would leave 456 connected to a phone that is on the hook.
    EXPECT_EQ(ops(), (std::vector<std::string>{"bye", "bye"}));
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(l->calls.count, 0);
    EXPECT_EQ(l->state, LS_IDLE);
}

}  // namespace
