// Receiving a call: each ringing handler's texts in the three dialects, the next
// state and which answer it gave through the phone call API; then the two
// incoming-call timers on the fake clock, and the console phone's choice of the
// call to answer.
#include <sys/time.h>

#include <osip2/osip_dialog.h>

#include <string>
#include <vector>

#include "line/incoming.h"
#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using texts = std::vector<std::string>;

// Lets unique_ptr release messages with the library's own function, which also frees the parts
// inside them; plain delete would not.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};

// The caller owns the result. It is null when the message cannot be set up or parsed, and a
// message that was set up but not parsed is freed here.
osip_message_t *parse_text(const std::string &text) {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

// An INVITE from "Carol" <sip:2002@...> and the 180 we answered it with (tag "ours").
std::string caller_invite(const std::string &callid, const std::string &display = "Carol") {
    // The 180 below repeats this Call-ID, From tag, branch and CSeq. Together the two texts
    // describe one transaction, which is what a dialog is built from.
    return "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-" + callid +
           "\r\nFrom: \"" + display + "\" <sip:2002@127.0.0.9>;tag=theirs\r\nTo: <sip:1001@127.0.0.1>\r\n" +
           "Call-ID: " + callid + "\r\nCSeq: 1 INVITE\r\nContact: <sip:2002@127.0.0.9>\r\n" +
           "Content-Length: 0\r\n\r\n";
}
// The To tag is the part that the INVITE cannot have, since the called side chooses it. The
// forwarding row of the table expects to find this same tag in its answer.
std::string our_ringing(const std::string &callid) {
    return "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-" + callid +
           "\r\nFrom: \"Carol\" <sip:2002@127.0.0.9>;tag=theirs\r\nTo: <sip:1001@127.0.0.1>;tag=ours\r\n" +
           "Call-ID: " + callid + "\r\nCSeq: 1 INVITE\r\nContact: <sip:1001@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
}

class ringing : public call_api_fixture {
protected:
    // Popping a call only takes it off the list, so each one is destroyed here, before the base
    // class takes down the rest.
    void TearDown() override {
        while (auto *c = static_cast<call *>(klist_pop(&l->calls))) call_destroy(c);
        call_api_fixture::TearDown();
    }
    // A call from the far end as the INVITE handling leaves it: its dialog as
    // callee, made with the tag of our 180.
    call *incoming_call(const std::string &callid = "in@127.0.0.9", const std::string &display = "Carol") {
        // The call is made for the line but not attached to it. The test must put it in l->call or
        // in l->calls, or nothing will free it.
        call *c = call_create(l);
        std::unique_ptr<osip_message_t, msg_free> inv(parse_text(caller_invite(callid, display)));
        std::unique_ptr<osip_message_t, msg_free> ring(parse_text(our_ringing(callid)));
        EXPECT_TRUE(inv && ring);
        osip_dialog_t *d = nullptr;
        // As the called side, the dialog takes the caller's identity from the INVITE and our own
        // tag from the 180. Both messages are freed when the helper returns.
        EXPECT_EQ(osip_dialog_init_as_uas(&d, inv.get(), ring.get()), 0);
        c->dialog.reset(d);
        sent();
        return c;
    }
    call *ringing_call(int state = LS_RINGING) {
        call *c = incoming_call();
        // The INVITE's server transaction, as far as the handlers read it.
        invite_.reset(parse_text(caller_invite("in@127.0.0.9")));
        // The call gets a plain pointer to this member, so the transaction and its INVITE have to
        // outlive the helper. There is only one of each: a second ringing call in the same test
        // replaces them, and l->call too, so the first must be gone or moved by then.
        ist_ = osip_transaction_t{};
        ist_.orig_request = invite_.get();
        c->invite_tr = &ist_;
        l->call = c;
        l->state = state;
        return c;
    }
    // The line's armed timers with that callback, as their intervals.
    std::vector<int> armed(int (*cb)(void *)) {
        std::vector<int> out;
        for (void *it = klist_first(&a.timers.items); it; it = klist_next(&a.timers.items, it)) {
            auto *t = static_cast<ktimer_item *>(it);
            // The timer list is shared by the phone, so the owner is compared as well as the
            // callback. Each match is kept, and a timer armed twice would show up as two
            // intervals.
            if (t->callback == cb && t->arg == l) out.push_back(t->interval);
        }
        return out;
    }
    std::unique_ptr<osip_message_t, msg_free> invite_;
    osip_transaction_t ist_{};
};

// ---- the handler table --------------------------------------------------------------------------

struct ring_case {
    const char *name;
    int dialect;
    int start, event;
    texts ui;
    int end;
    std::vector<std::string> ops;
    // Whether l->call is still set after the event, which tells an answered or ringing call from
    // one that was ended.
    bool call_left;
    // Comes last and has a default, so only the row that needs another mode has to give it.
    int omode = 0;
};
// The test framework looks this function up when it prints a parameter; without it, a failing row
// would be shown as raw bytes.
void PrintTo(const ring_case &c, std::ostream *os) { *os << c.name; }

// These calls end without being answered, so start and length are both 0.
const std::string cdr0_in = "CDR I 2002 \"Carol\" 0 0";
const std::string cdr2_in =
    "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 2002\nname: Carol\nstart: 0\nduration: 0\n\n";

// A suite cannot mix TEST_F and TEST_P, so the table gets its own class on top of the fixture that
// the single tests use.
class ringing_table : public ringing, public ::testing::WithParamInterface<ring_case> {};

TEST_P(ringing_table, follows_the_table) {
    const ring_case &c = GetParam();
    // The dialect and the mode are set before the event is posted, because the handlers choose
    // their texts and answers by them.
    gi_old_ui = c.dialect;
    gi_omode = c.omode;
    ringing_call(c.start);
    line_post(l, c.event);
    EXPECT_EQ(sent(), c.ui);
    EXPECT_EQ(l->state, c.end);
    EXPECT_EQ(ops(), c.ops);
    EXPECT_EQ(l->call != nullptr, c.call_left);
}

// How the ringing ends decides the answer to the caller: 486 when the user rejects, 480 for
// do-not-disturb, 408 when nobody answers. When the caller cancels, the list is empty, as there is
// nobody left to answer. In mode 5 a 180 goes out before the 408. A call that comes in during dial
// tone first puts the display back to idle in dialect 0, and sends no text in dialect 1.
const ring_case ring_cases[] = {
    {"idle_call_in_d0", 0, LS_IDLE, LNE_CALL_IN, {"ci(2002,Carol)", "rg1"}, LS_RINGING, {}, true},
    {"idle_error_call_in_d1", 1, LS_IDLE_ERROR, LNE_CALL_IN, {"ci(2002,Carol)", "rg1"}, LS_RINGING, {}, true},
    {"idle_call_in_d2", 2, LS_IDLE, LNE_CALL_IN, {"ci(2002,Carol)", "rg1", LT_STATE("RINGING", "")}, LS_RINGING,
     {}, true},
    {"dial_call_in_d0", 0, LS_DIAL, LNE_CALL_IN, {"idle", "ci(2002,Carol)", "rg1"}, LS_RINGING, {}, true},
    {"dial_call_in_d1", 1, LS_DIAL, LNE_CALL_IN, {}, LS_RINGING, {}, true},
    {"answer_d0", 0, LS_RINGING, LUE_HOOK_ON, {"ss", "CONNECTED", "callstate 2002,Carol,0", "SCRI", "LED:OFF"},
     LS_CONNECTED, {"connect"}, true},
    {"answer_d1", 1, LS_RINGING, LUE_HOOK_ON, {"ss", "CONNECTED", "callstate 2002,Carol,0"}, LS_CONNECTED,
     {"connect"}, true},
    {"reject_d0", 0, LS_RINGING, LUE_HOOK_OFF, {"ss", "idle", "SCRI", "LED:OFF", cdr0_in}, LS_IDLE,
     {"unanswer 486"}, false},
    {"reject_d1", 1, LS_RINGING, LUE_HOOK_OFF, {"hu"}, LS_IDLE, {"unanswer 486"}, false},
    {"reject_d2", 2, LS_RINGING, LUE_HOOK_OFF, {cdr2_in, LT_STATE("IDLE", "pending: \n")}, LS_IDLE,
     {"unanswer 486"}, false},
    {"dnd_d0", 0, LS_RINGING, LUE_DND, {"ss", "idle", "SCRI", "LED:OFF", cdr0_in}, LS_IDLE, {"unanswer 480"}, false},
    {"caller_cancel_d0", 0, LS_RINGING, LNE_CALL_END, {"ss", "idle", "SCRI", "LED:OFF", cdr0_in}, LS_IDLE, {},
     false},
    {"no_answer_d0", 0, LS_RINGING, LNE_LOCAL_TIMEOUT, {"ss", "idle", "SCRI", "LED:OFF", cdr0_in}, LS_IDLE,
     {"unanswer 408"}, false},
    {"no_answer_d1", 1, LS_RINGING, LNE_LOCAL_TIMEOUT, {"ss"}, LS_IDLE, {"unanswer 408"}, false},
    {"no_answer_mode5_rings_then_408", 0, LS_RINGING, LNE_LOCAL_TIMEOUT, {"ss", "idle", "SCRI", "LED:OFF", cdr0_in},
     LS_IDLE, {"unanswer 180", "unanswer 408"}, false, 5},
    {"no_answer_forward_keeps_the_180_tag", 0, LS_RINGING, LNE_NOANSWER_FORWARD,
     {"ss", "idle", "SCRI", "LED:OFF", cdr0_in}, LS_IDLE, {"forward ours"}, false},
    {"waiting_call_refresh_not_cs_phone", 0, LS_RINGING, LNE_REFRESH, {}, LS_RINGING, {}, true},
};
INSTANTIATE_TEST_SUITE_P(calls, ringing_table, ::testing::ValuesIn(ring_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The forwarding 302 needs the INVITE's transaction; the row above has none and
// must still leave the line. Here the call also has its media session open.
TEST_F(ringing, every_ending_closes_the_media_of_the_ringing_call) {
    for (int event : {LUE_HOOK_OFF, LUE_DND, LNE_CALL_END, LNE_LOCAL_TIMEOUT}) {
        SCOPED_TRACE(event);
        ops().clear();
        // Any session number but 0 serves as an open session here. The table's calls set none, and
        // their endings accordingly show no close_media.
        ringing_call()->session_id = 7;
        line_post(l, event);
        ASSERT_FALSE(ops().empty());
        // The media closes after the answer to the caller: for a reject, unanswer 486 comes first.
        // When the caller cancels, it is the only operation.
        EXPECT_EQ(ops().back(), "close_media");
        EXPECT_EQ(l->call, nullptr);
    }
}

// ---- the incoming-call timers -------------------------------------------------------------------

TEST_F(ringing, ringing_arms_one_of_the_two_timers) {
    struct row {
        const char *name;
        int forward_type;
        const char *target;
        int noresponse, forward;  // intervals armed, 0: none
    } rows[] = {
        {"no forwarding", 0, "", 180000, 0},
        {"forward on no answer", 3, "fwd", 0, 30000},
        {"forward when busy or no answer", 4, "fwd", 0, 30000},
        {"forward on no answer without a target", 3, "", 180000, 0},
        {"forward when busy only", 2, "fwd", 180000, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        alias *acc = add_alias(1, 1);
        acc->i_forward_type = r.forward_type;
        acc->s_forward_number = r.target;
        l->alias = acc;
        // The call is attached but the line is still idle. It is the LNE_CALL_IN that follows
        // which starts the ringing and arms the timer.
        ringing_call(LS_IDLE);
        line_post(l, LNE_CALL_IN);
        // Comparing whole lists proves two things at once: the expected timer is armed exactly
        // once, and the other one is not armed.
        EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), r.noresponse ? std::vector<int>{r.noresponse}
                                                                             : std::vector<int>{});
        EXPECT_EQ(armed(line_incoming_call_noanswer_forward), r.forward ? std::vector<int>{r.forward}
                                                                        : std::vector<int>{});
        // The time-out itself leaves the line.
        advance_ms((r.noresponse ? r.noresponse : r.forward) + 1);
        ktimer_run(&a.timers);
        EXPECT_EQ(l->state, LS_IDLE);
        EXPECT_EQ(l->call, nullptr);
        l->alias = nullptr;
    }
}

// Reject, do-not-disturb and answer stop both timers: a later time-out must not
// find the line ringing another call.
TEST_F(ringing, every_way_out_of_ringing_cancels_both_timers) {
    for (int event : {LUE_HOOK_OFF, LUE_DND, LUE_HOOK_ON, LNE_CALL_END}) {
        SCOPED_TRACE(event);
        ringing_call(LS_IDLE);
        line_post(l, LNE_CALL_IN);
        // Ringing arms just one of the two, so the forwarding timer is added by hand. Each way out
        // then has to cancel both, whichever was running.
        line_set_timer(l, 1000, line_incoming_call_noanswer_forward);  // as if both ran
        line_post(l, event);
        EXPECT_TRUE(armed(line_incoming_call_noresponse_timeout).empty());
        EXPECT_TRUE(armed(line_incoming_call_noanswer_forward).empty());
        // Only the answered call is still there. The other three events have already ended theirs,
        // so destroying without this check would act on a null pointer.
        if (l->call) call_destroy(std::exchange(l->call, nullptr));
        l->state = LS_IDLE;
    }
}

// ---- caller text and the console phone -----------------------------------------------------------

TEST_F(ringing, caller_text_is_bounded_and_numbered) {
    gi_mul_svr = 1;
    alias *acc = add_alias(3, 1);
    l->alias = acc;
    call *c = ringing_call(LS_IDLE);
    // Far longer than the text may become, and used in place of the 2002 from the INVITE.
    c->pai_user = std::string(300, '5');
    line_post(l, LNE_CALL_IN);
    auto got = sent();
    ASSERT_GE(got.size(), 1u);
    // Account 3 shows as #2. The two characters of that prefix count towards the limit, so 127 - 2
    // = 125 digits of the 300 remain. The name behind it is not cut.
    EXPECT_EQ(got[0], "ci(#2" + std::string(125, '5') + ",Carol)") << "127 characters with the account number";
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
}

TEST_F(ringing, console_phone_rings_with_the_call_id) {
    gi_cs_phone = 1;
    ringing_call(LS_IDLE);
    line_post(l, LNE_CALL_IN);
    // On a console phone the ring text carries the Call-ID, by which a call can be named later, as
    // in the next test. Other phones get a bare rg1.
    EXPECT_EQ(sent(), (texts{"ci(2002,Carol)", "rg1 in@127.0.0.9"}));
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
}

// The console phone may name a waiting call to answer instead of the ringing
// one; a held call is not answered this way.
TEST_F(ringing, console_phone_answers_only_a_named_waiting_call) {
    for (int kind : {CALL_KIND_WAITING, CALL_KIND_HELD}) {
        SCOPED_TRACE(kind);
        call *ring = ringing_call();
        call *other = incoming_call("waiting@127.0.0.9");
        other->kind = kind;
        klist_push_back(&l->calls, other);
        // Names the second call while the first one rings. For a waiting call the two change
        // places: the named one becomes current and ordinary, and the ringing one goes to the list
        // as waiting. For a held call the name is ignored and the ringing call is answered.
        l->select_callid = "waiting@127.0.0.9";
        line_post(l, LUE_HOOK_ON);
        EXPECT_EQ(l->state, LS_CONNECTED);
        if (kind == CALL_KIND_WAITING) {
            EXPECT_EQ(l->call, other);
            EXPECT_EQ(other->kind, CALL_KIND_ORDINARY);
            EXPECT_EQ(klist_first(&l->calls), ring);
            EXPECT_EQ(ring->kind, CALL_KIND_WAITING);
        } else {
            EXPECT_EQ(l->call, ring);
            EXPECT_EQ(klist_first(&l->calls), other);
            EXPECT_EQ(other->kind, CALL_KIND_HELD);
        }
        // Whichever call was answered, its time starts now, at the fake clock's 1700000000.
        EXPECT_EQ(l->call->start_time, 1700000000);
        while (auto *c = static_cast<call *>(klist_pop(&l->calls))) call_destroy(c);
        call_destroy(std::exchange(l->call, nullptr));
        // The choice belongs to one answer only; left in place, it would still name a call that
        // has been destroyed.
        l->select_callid.reset();
        sent();
    }
}

}  // namespace
