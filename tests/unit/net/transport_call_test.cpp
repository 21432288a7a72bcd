// The transport and the send and transaction-end callbacks with call objects:
// the ACK of an answered INVITE and its SDP, the end of transactions (an
// unanswered INVITE, requests the daemon never answers), what is kept for
// re-sending, and the byte count of a telephone-event body.
#include <sys/time.h>

#include <osip2/osip_dialog.h>

#include "line/call.h"
#include "phone/group.h"
#include "line/line.h"
#include "media/mgtrans.h"
#include "net/stun.h"
#include "sip/register.h"
#include "support/transport_helpers.h"

namespace transport_test {
namespace {

// A minimal one-stream audio body. Its m=audio line is the text the ACK test looks for once a
// stored body has been turned back into a string.
const std::string k_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Puts one group with one line under the phone of the base fixture. Tests that walk a table call
// TearDown and SetUp again for each row, so both must work more than once within a single test.
class with_call : public transport_fixture {
protected:
    void SetUp() override {
        // The base part comes first, because the group is created on a.phone and the line on the
        // group.
        transport_fixture::SetUp();
        leave_invites_unanswered();
        g = group_create(&a.phone);
        klist_push_back(&a.phone.groups, g);
        l = line_create(g);
        klist_push_back(&g->lines, l);
    }
    // A call of the line in the dialog of the peer's INVITE and our 200.
    call *make_call(int offer_received, bool current = true) {
        // offer_received says which side made the SDP offer: 0 means our 200 carried it, so the
        // answer is still to come in the ACK; 1 means the INVITE carried it and our 200 was the
        // answer. With current false the call goes into l->calls and l->call stays as it was.
        call *c = call_create(l);
        osip_message_t *inv = parse(from_peer("INVITE", "z9hG4bK-inv1"));
        osip_message_t *ok = parse(response(200, "OK", "to1"));
        osip_dialog_t *d = nullptr;
        // The dialog takes its local tag from the To header of the 200, here to1. A request must
        // carry that same To tag to belong to this dialog, which is why the ACKs in the tests pass
        // to1 as well.
        EXPECT_EQ(osip_dialog_init_as_uas(&d, inv, ok), 0);
        c->dialog.reset(d);
        c->offer_received = offer_received;
        // osip copies the headers it needs into the dialog, so both messages are still ours and
        // are freed here.
        osip_message_free(inv);
        osip_message_free(ok);
        if (current)
            l->call = c;
        else
            klist_push_back(&l->calls, c);
        return c;
    }
    // A 200 to the peer's INVITE kept for re-sending, as the send path keeps it.
    void keep_200() {
        // Leaves one entry in a.phone.resend_list and one armed timer, the two counts that later
        // tests check.
        osip_message_t *ok = parse(response(200, "OK", "to1"));
        ASSERT_EQ(transport_keep_response(&a, ok, "127.0.0.1", peer_port()), 0);
        osip_message_free(ok);
    }
    group *g = nullptr;
    line *l = nullptr;
};

// Calls transport_process_ack directly, past the receive path, and checks three things per row:
// its return value, whether the call now holds a remote SDP, and one log line. The value 1 is
// expected in the two rows where the offer came in the INVITE and the line is not held; the SDP is
// stored in just the one row where our 200 carried the offer.
TEST_F(with_call, an_ack_with_sdp_answers_the_offer_of_our_200) {
    // held is last and has a default, so just the row that needs a held line spells it out.
    struct row {
        const char *name;
        int offer_received;
        int stun;
        bool current;
        bool with_sdp;
        int result;           // of transport_process_ack
        bool sdp_stored;
        const char *log;      // a line that must show
        bool held = false;    // the line is in its held state
    } rows[] = {
        {"our 200 carried the offer: the ACK's SDP is the answer", 0, 0, true, true, 0, true,
         "use local sdp 0, keep disabled 0"},
        {"the answer was in our 200: the ACK's SDP is dropped", 1, 0, true, true, 1, false, "transport process ack"},
        {"with STUN the offered media opens at the ACK", 1, 1, true, false, 1, false,
         "use local sdp 1, keep disabled 0"},
        {"with STUN on a held line the media waits", 1, 1, true, false, 0, false, "transport process ack", true},
        {"a call that is not the line's current call", 0, 0, false, true, 0, false, "call is not current call"},
        {"an ACK without a body", 0, 0, true, false, 0, false, "transport process ack"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh fixture. The first TearDown undoes the SetUp that gtest ran before
        // the body, and gtest's own TearDown undoes the SetUp of the last row.
        TearDown();
        SetUp();
        // A global rather than a field of the fixture, so each row writes it, the rows with 0
        // included.
        gi_is_stun = r.stun;
        call *c = make_call(r.offer_received, r.current);
        if (r.held) l->state = LS_HELD;
        log_capture log;
        std::string text = from_peer("ACK", "z9hG4bK-ack1", 1, "to1", "", r.with_sdp ? k_sdp : "");
        osip_message_t *ack = parse(text);
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(transport_process_ack(&a, ack), r.result);
        osip_message_free(ack);
        EXPECT_EQ(c->remote_sdp != nullptr, r.sdp_stored);
        if (r.sdp_stored) {
            // Comparing the serialised form shows that the stored SDP is the one from the ACK and
            // not merely some non-null object. The string is allocated by osip and has to go back
            // through osip_free.
            char *s = nullptr;
            ASSERT_EQ(sdp_message_to_str(c->remote_sdp.get(), &s), 0);
            EXPECT_NE(std::string(s).find("m=audio 4000 RTP/AVP 0"), std::string::npos);
            osip_free(s);
        }
        EXPECT_TRUE(log.has(r.log)) << log.text();
    }
}

// The same ACK as a datagram through the receive path. It must do two jobs: hand its SDP to the
// call and take the kept 200 off the resend list. It is still not swallowed as a retransmission
// but goes on to the stack, which has no transaction for it, since the ACK of a 2xx stands outside
// the INVITE transaction.
TEST_F(with_call, the_ack_on_the_wire_reaches_the_call_and_then_the_stack) {
    call *c = make_call(0);
    keep_200();
    log_capture log;
    deliver(from_peer("ACK", "z9hG4bK-ack1", 1, "to1", "", k_sdp));
    EXPECT_NE(c->remote_sdp, nullptr);
    EXPECT_EQ(a.phone.resend_list.count, 0);
    EXPECT_FALSE(log.has("resend message filtered!"));
    EXPECT_TRUE(log.has("no transaction found! type = "));
}

// For tests that wait for a transaction to expire. They shorten the global expiry values, so the
// class saves both before a test can change them and puts them back afterwards; otherwise a short
// value would leak into later tests.
class ends : public with_call {
protected:
    void SetUp() override {
        with_call::SetUp();
        // The order matters: TearDown reads index 0 as the INVITE value and index 1 as the
        // non-INVITE value.
        saved_ = {invite_ts_exp, non_invite_ts_exp};
    }
    void TearDown() override {
        invite_ts_exp = saved_[0];
        non_invite_ts_exp = saved_[1];
        with_call::TearDown();
    }
    // Runs the event loop in short passes until the text shows up in the log. The 3 second limit
    // makes a missing event a test failure instead of a hang, so a shortened expiry has to run out
    // well within it. The capture must exist before the awaited event happens.
    bool wait_for(log_capture &log, const std::string &text) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            pass(10);
            if (log.has(text)) return true;
        }
        return false;
    }
    // Starts an INVITE client transaction of ours towards the silent peer; the
    // stack owns it from here on.
    osip_transaction_t *start_invite(const std::string &id) {
        // The id goes into the branch, the From tag and the Call-ID, so two INVITEs with different
        // ids cannot be matched to each other's transaction or dialog. The request is addressed to
        // the peer's port, where nothing replies.
        std::string invite = "INVITE sip:bob@127.0.0.1:" + std::to_string(peer_port()) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port()) +
                             ";branch=z9hG4bK-" + id + "\r\nFrom: <sip:alice@127.0.0.1>;tag=" + id +
                             "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + id +
                             "@127.0.0.1\r\nCSeq: 20 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        osip_message_t *m = parse(invite);
        osip_transaction_t *tr = nullptr;
        // The null check stands first so that a failed parse does not reach the stack.
        if (!m || sipstack_transaction_init(&tr, ICT, osip(), m) != 0) {
            ADD_FAILURE() << "cannot start the INVITE";
            return nullptr;
        }
        // Set before the event is queued: kill_transaction is handed just a type and the
        // transaction, so this pointer is the way back from the transaction to the agent.
        osip_transaction_set_your_instance(tr, &a);
        // This only queues the message. It is sent when the loop next runs the stack, so the
        // caller can still link tr to a call or an account before anything happens to it.
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
        return tr;
    }
    std::vector<int> saved_;
};

// Links the call to the transaction by hand and lets the expiry run. The end of the transaction
// must clear c->invite_tr, because the loop frees the transaction afterwards and the call would be
// left with a pointer to freed memory.
TEST_F(ends, an_unanswered_invite_ends_and_its_call_lets_go_of_it) {
    invite_ts_exp = 300;
    call *c = make_call(0);
    osip_transaction_t *tr = start_invite("out2");
    ASSERT_TRUE(tr);
    c->invite_tr = tr;
    log_capture log;
    // At this point the transaction has been ended, but its memory goes in a later step. The
    // pointer in the call is therefore checked first, and the stack's list and
    // finished_transactions after one more pass.
    ASSERT_TRUE(wait_for(log, "transaction killed!"));
    EXPECT_TRUE(log.has("remove call's inv trans!"));
    EXPECT_EQ(c->invite_tr, nullptr);
    pass(0);  // the loop frees it
    EXPECT_EQ(osip_list_size(&osip()->osip_ict_transactions), 0);
    EXPECT_EQ(a.phone.finished_transactions.count, 0);
}

// A line table that only records the timeouts it is given (state 0 stays 0).
int g_timeouts = 0;
int record_timeout(line *) {
    ++g_timeouts;
    return 0;
}
// The table knows a single event, LNE_TIMEOUT, in a single state, 0. A test that installs it must
// set l->state to 0, or the timeout finds no row and g_timeouts stays at 0.
constexpr line_op_row timeout_rows[] = {{LNE_TIMEOUT, record_timeout, 0}, {0, nullptr, 0}};
constexpr line_state_entry timeout_entries[] = {{0, timeout_rows}, {0, nullptr}};
constexpr line_state_handle_t timeout_handle = {timeout_entries, nullptr};

// Runs the same expiry with and without a dialog on the call. Without one, nobody answered: the
// line gets one timeout, the account loses its registered state, and it and the next account are
// armed to register. With a dialog the far end was reachable, so the accounts and the line are
// left alone.
TEST_F(ends, an_invite_nobody_answered_times_the_call_out_and_registers_again) {
    struct {
        const char *name;
        bool answered;  // the call has a dialog: some response reached it
    } rows[] = {{"never answered", false}, {"answered once", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        invite_ts_exp = 300;
        // Three accounts, so the test can tell "this one and the next" from "all of them": third
        // must not be armed.
        alias *reg = alias_create(g);
        alias *next = alias_create(g);
        alias *third = alias_create(g);
        klist_push_back(&g->aliases, reg);
        klist_push_back(&g->aliases, next);
        klist_push_back(&g->aliases, third);
        reg->i_reg_state = 1;
        // make_call builds a dialog and call_create does not, which is the whole difference
        // between the two rows.
        call *c = r.answered ? make_call(0) : call_create(l);
        l->call = c;

        // Events of the line are looked up through this global table. Swapping it counts the
        // timeout without running the real line's reaction to it.
        const line_state_handle_t *saved_handle = line_state_handle;
        line_state_handle = &timeout_handle;
        l->state = 0;
        g_timeouts = 0;
        osip_transaction_t *tr = start_invite(r.answered ? "out4" : "out3");
        ASSERT_TRUE(tr);
        // The ending transaction is linked from both sides, the call and the account, and each
        // link is checked separately below. Of the three accounts, reg alone is linked.
        c->invite_tr = tr;
        reg->invite_transaction = tr;

        log_capture log;
        ASSERT_TRUE(wait_for(log, "transaction killed!"));
        EXPECT_EQ(c->invite_tr, nullptr);
        // Collects the accounts whose register timer is armed, in the order of the timer list.
        // Comparing whole vectors later checks the order as well and catches an extra or a doubled
        // timer.
        std::vector<void *> armed;
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *ti = static_cast<ktimer_item *>(it->obj);
            if (ti->callback == alias_register_timer) armed.push_back(ti->arg);
        }
        line_state_handle = saved_handle;
        EXPECT_EQ(g_timeouts, r.answered ? 0 : 1);
        if (r.answered) {
            EXPECT_EQ(reg->i_reg_state, 1);
            EXPECT_TRUE(armed.empty());
            // Compares pointer values without following them; the answered row expects the link to
            // be left untouched.
            EXPECT_EQ(reg->invite_transaction, tr);
        } else {
            // The registered account and the one after it register at once.
            EXPECT_EQ(reg->i_reg_state, 0);
            EXPECT_EQ(armed, (std::vector<void *>{reg, next}));
            EXPECT_EQ(reg->invite_transaction, nullptr);
        }
        // Both timers carry an account as their argument. They are disarmed before the pass below,
        // which could otherwise start a registration, and before the account list is emptied,
        // after which the argument would be gone. In the answered row there is nothing to disarm.
        ktimer_reset(&a.timers, alias_register_timer, reg);
        ktimer_reset(&a.timers, alias_register_timer, next);
        pass(0);
        // Unlinked before it is destroyed, so the line does not keep a pointer to a dead call.
        l->call = nullptr;
        call_destroy(c);
        klist_empty(&g->aliases);
    }
}

// The end of an INVITE the far end sent us says nothing about our registration
// nor times out the line's call, whatever state that call is in.
TEST_F(ends, the_end_of_an_incoming_invite_times_nothing_out) {
    alias *reg = alias_create(g);
    klist_push_back(&g->aliases, reg);
    reg->i_reg_state = 1;
    deliver(from_peer("INVITE", "z9hG4bK-in9"));
    // The fixture leaves INVITEs unanswered, so the server transaction is still open and can be
    // fetched from the stack's list.
    osip_transaction_t *ist = first(&osip()->osip_ist_transactions);
    ASSERT_TRUE(ist);
    // A call without a dialog is exactly what counts as unanswered in the outgoing case above. The
    // type of the transaction is thus the one thing that keeps the timeout from running here.
    call *c = call_create(l);  // no dialog yet
    l->call = c;
    c->invite_tr = ist;
    const line_state_handle_t *saved_handle = line_state_handle;
    line_state_handle = &timeout_handle;
    l->state = 0;
    g_timeouts = 0;
    // Calls the end-of-transaction callback directly, with no expiry to wait for.
    kill_transaction(0, ist);
    line_state_handle = saved_handle;
    EXPECT_EQ(g_timeouts, 0);
    EXPECT_EQ(reg->i_reg_state, 1);
    for (klist_item *it = a.timers.items.head; it; it = it->next)
        EXPECT_NE(static_cast<ktimer_item *>(it->obj)->callback, alias_register_timer);
    EXPECT_EQ(c->invite_tr, nullptr) << "the call still lets go of the transaction";
    l->call = nullptr;
    call_destroy(c);
    klist_empty(&g->aliases);
}

// Takes each refused method through a whole life: one 405, the early end of its transaction, then
// a repeat of the same bytes. The repeat must be answered from the kept copy, which shows in the
// equal bytes, the absent log line for a new transaction and the empty server list.
TEST_F(ends, register_and_subscribe_are_refused_and_leave_no_transaction_behind) {
    log_capture log;
    for (const char *method : {"REGISTER", "SUBSCRIBE"}) {
        SCOPED_TRACE(method);
        log.clear();
        // Kept as one string so that the second delivery has the same branch and is a true
        // retransmission.
        const std::string request = from_peer(method, std::string("z9hG4bK-") + method);
        deliver(request);
        auto got = peer_drain(500);
        ASSERT_EQ(got.size(), 1u) << "one answer to the request";
        const std::string &r = got.front().bytes;
        EXPECT_TRUE(starts_with(r, "SIP/2.0 405 ")) << r;
        // The request came without a To tag; a final response has to add one.
        EXPECT_NE(r.find("To: <sip:alice@127.0.0.1>;tag="), std::string::npos) << r;
        EXPECT_NE(r.find("Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO\r\n"),
                  std::string::npos)
            << r;
        // The answered transaction ends at once rather than after timer J (64
        // T1): its answer is kept beside the stack for retransmissions.
        ASSERT_TRUE(wait_for(log, "transaction killed!"));
        // The log line comes when the transaction ends; one more pass takes it out of the stack's
        // list before that is counted.
        pass(0);
        EXPECT_EQ(osip_list_size(&osip()->osip_nist_transactions), 0);
        // A retransmission gets the same answer, byte for byte, and makes no
        // new transaction.
        log.clear();
        deliver(request);
        auto again = peer_drain(500);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again.front().bytes, r);
        EXPECT_FALSE(log.has("new transaction!"));
        EXPECT_EQ(osip_list_size(&osip()->osip_nist_transactions), 0);
    }
}

// Sends one response per row through the stack and looks at what the send callback kept. The 202
// row shows that the whole 2xx class counts and not just 200, the 183 row that not every
// provisional response does, and the INFO row that a 200 alone is not enough without an INVITE.
TEST_F(with_call, only_a_180_or_2xx_of_an_invite_server_transaction_is_kept) {
    struct row {
        const char *name;
        const char *method;
        int code;
        bool kept;
    } rows[] = {
        {"180 to INVITE", "INVITE", 180, true},  {"200 to INVITE", "INVITE", 200, true},
        {"202 to INVITE", "INVITE", 202, true},  {"183 to INVITE", "INVITE", 183, false},
        {"486 to INVITE", "INVITE", 486, false}, {"the answer to INFO", "INFO", 200, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        deliver(from_peer(r.method, "z9hG4bK-k1"));
        // INVITE and other requests live in different server lists of the stack, so the method
        // decides where to look.
        osip_list_t *list = std::string(r.method) == "INVITE" ? &osip()->osip_ist_transactions
                                                               : &osip()->osip_nist_transactions;
        osip_transaction_t *tr = first(list);
        // For an INVITE a missing transaction is an error and fails the assertion below. For INFO
        // it is a normal outcome, so the block is skipped.
        if (std::string(r.method) == "INVITE" || tr) {
            ASSERT_NE(tr, nullptr);
            std::string text = response(r.code, "Reason", "to1", "z9hG4bK-k1");
            // The helper writes the CSeq as "1 INVITE", which is 8 characters; for INFO these
            // become "1 INFO", so that the CSeq method fits the transaction it is sent on.
            if (std::string(r.method) != "INVITE")
                text.replace(text.find("1 INVITE"), 8, std::string("1 ") + r.method);
            osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(parse(text)));
        }  // else its handler answered and the transaction has already ended
        settle();
        // One datagram in every row, whichever way the answer was made. It shows that the response
        // was really sent, so a count of 0 below means "not kept" and not "not sent".
        ASSERT_EQ(peer_drain(1000).size(), 1u);
        // A kept response has one list entry and one timer, so the two counts move together.
        EXPECT_EQ(a.phone.resend_list.count, r.kept ? 1 : 0);
        EXPECT_EQ(a.timers.items.count, r.kept ? 1 : 0);
    }
}

// The body is binary and may hold zero bytes, so its length cannot be found with strlen. For the
// first row strlen gives 0, for event 5 it gives 2 and for the zero volume byte 1, while the right
// count is 4 each time. The last row has no zero byte and would pass either way.
TEST_F(with_call, a_telephone_event_body_counts_its_four_bytes) {
    struct row {
        const char *name;
        // Built with an explicit length of 4, since the plain constructor would stop at the first
        // zero byte.
        std::string payload;
    } rows[] = {
        {"event 0 (first byte zero)", std::string("\x00\x0a\x00\xa0", 4)},
        {"event 5", std::string("\x05\x0a\x00\xa0", 4)},
        {"volume byte zero", std::string("\x05\x00\x00\xa0", 4)},
        {"long duration", std::string("\x0b\x8a\x03\x20", 4)},
    };
    // With the switch at 1 the Route header must be missing from the text, although the message
    // still has it. The body count has to hold in both cases, because the header block then
    // differs in length.
    for (int no_route : {0, 1}) {
        gi_disable_route_field = no_route;
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (no_route ? " without Routes" : ""));
            osip_message_t *m = parse("INFO sip:bob@127.0.0.1 SIP/2.0\r\n"
                                      "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-i\r\n"
                                      "Route: <sip:127.0.0.2;lr>\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\n"
                                      "To: <sip:bob@127.0.0.1>;tag=2\r\nCall-ID: i@127.0.0.1\r\nCSeq: 3 INFO\r\n\r\n");
            ASSERT_NE(m, nullptr);
            osip_message_set_content_type(m, "audio/telephone-event");
            ASSERT_EQ(osip_message_set_body2(m, r.payload.data(), 4), 0);
            char *text = nullptr;
            // Returns the byte count and hands over an allocated text, which the caller frees with
            // osip_free. The text must be read by that count, as it can contain zero bytes.
            int len = cal_message_len(m, &text);
            ASSERT_GT(len, 0);
            std::string wire(text, static_cast<size_t>(len));
            osip_free(text);
            size_t body = wire.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos);
            // The separator "\r\n\r\n" is 4 bytes long, so the body starts at body + 4. substr
            // runs to the end of the text and would therefore also show surplus bytes.
            EXPECT_EQ(wire.substr(body + 4), r.payload) << "the whole 4-byte body, nothing more";
            EXPECT_EQ(wire.find("Route:") != std::string::npos, no_route == 0);
            size_t cl = wire.find("Content-Length:");
            ASSERT_NE(cl, std::string::npos);
            // "Content-Length:" has 15 characters, so the search starts right after the colon and
            // skips the blanks. Including the line end in the comparison rules out values such as
            // 40.
            size_t digit = wire.find_first_not_of(' ', cl + 15);
            EXPECT_EQ(wire.substr(digit, 3), "4\r\n");
            // Parsed back, the body is those 4 bytes.
            osip_message_t *back = parse(wire);
            ASSERT_NE(back, nullptr);
            osip_body_t *b = nullptr;
            ASSERT_EQ(osip_message_get_body(back, 0, &b), 0);
            EXPECT_EQ(std::string(b->body, b->length), r.payload);
            osip_message_free(back);
            osip_message_free(m);
        }
    }
    // Any other message counts its text.
    osip_message_t *m = parse(response(200, "OK", "to1"));
    char *text = nullptr;
    int len = cal_message_len(m, &text);
    EXPECT_EQ(len, static_cast<int>(strlen(text)));
    EXPECT_TRUE(starts_with(text, "SIP/2.0 200 OK"));
    osip_free(text);
    osip_message_free(m);
    // text still holds the address freed two lines above, so the check after this one proves that
    // the call itself sets it to null when there is no message.
    EXPECT_EQ(cal_message_len(nullptr, &text), -1);
    EXPECT_EQ(text, nullptr);
}

// The magic value records how a record came to be: init marks it as in place and create as heap.
// Destroy relies on it to decide whether the record's own memory goes too, which would be wrong
// for the two records on the stack here.
TEST(transport_records, init_create_destroy) {
    resend_msg in_place;
    ASSERT_EQ(resend_msg_init(&in_place, nullptr), 0);
    EXPECT_EQ(in_place.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_STREQ(in_place.name, "resend_msg");
    // Given a value so that the check after destroy can see it being cleared.
    in_place.host = "example.test";
    EXPECT_EQ(resend_msg_destroy(&in_place), 0);  // in place: only what it owns goes
    EXPECT_TRUE(in_place.host.empty());
    EXPECT_EQ(resend_msg_destroy(nullptr), -1);
    resend_msg *heap = resend_msg_create(nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(resend_msg_destroy(heap), 0);

    rerecv_msg r;
    // A non-zero value set beforehand, which shows that init clears the record and does not merely
    // rely on a fresh one.
    r.port = 7;
    ASSERT_EQ(rerecv_msg_init(&r, nullptr), 0);
    EXPECT_EQ(r.port, 0);  // zero-filled first
    EXPECT_STREQ(r.name, "rerecv_msg");
    EXPECT_EQ(rerecv_msg_destroy(&r), 0);
    EXPECT_EQ(rerecv_msg_destroy(nullptr), -1);
    rerecv_msg *rh = rerecv_msg_create(nullptr);
    ASSERT_NE(rh, nullptr);
    EXPECT_EQ(rh->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(rerecv_msg_destroy(rh), 0);

    // Compares of records without messages match nothing.
    EXPECT_EQ(resend_msg_ack_cmp(&in_place, nullptr), 1);
    EXPECT_EQ(resend_msg_cancel_cmp(&in_place, nullptr), 1);
    EXPECT_EQ(rerecv_msg_inv_cmp(&r, nullptr), 1);
    EXPECT_EQ(rerecv_msg_inv_resp_cmp(&r, nullptr), 1);
}

// The entry's timer must go with the entry. If it stayed armed, it would later fire for a response
// that no longer exists.
TEST_F(with_call, destroying_a_kept_response_stops_its_timer) {
    keep_200();
    ASSERT_EQ(a.timers.items.count, 1);
    klist_empty(&a.phone.resend_list);
    EXPECT_EQ(a.timers.items.count, 0);
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// Covers what happens once a STUN answer is accepted. g_stun_ok is a global that turns 1 with the
// first answer and decides whether registration starts, so it is cleared on both sides of each
// test.
class stun_answer : public with_call {
protected:
    void SetUp() override {
        with_call::SetUp();
        g_stun_ok = 0;
    }
    void TearDown() override {
        g_stun_ok = 0;
        // These timers have the phone and the line as arguments, so they are removed while both
        // still exist.
        ktimer_reset(&a.timers, phone_stun, &a.phone);
        ktimer_reset(&a.timers, line_connect_mg_timer, l);
        with_call::TearDown();
    }
    // The interval of the armed phone_stun timer, -1 when none.
    int stun_interval() {
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *t = static_cast<ktimer_item *>(it->obj);
            if (t->callback == phone_stun) return t->interval;
        }
        return -1;
    }
    // The timers armed with this callback and argument, as "interval,interval,...".
    std::string armed(ktimer_fn cb, void *arg) {
        std::string out;
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *t = static_cast<ktimer_item *>(it->obj);
            if (t->callback == cb && t->arg == arg) out += (out.empty() ? "" : ",") + std::to_string(t->interval);
        }
        return out;
    }
};

TEST_F(stun_answer, the_mapped_address_becomes_the_client_address) {
    struct row {
        const char *name;
        int port;
        const char *client;
    } rows[] = {
        {"mapped port 5060: the bare address", 5060, "198.51.100.7"},
        {"any other port: address and port", 40000, "198.51.100.7:40000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        ASSERT_EQ(transport_stun_apply(&a, 0xC6336407, r.port), 0);
        EXPECT_EQ(a.phone.client_addr.value_or(""), r.client);
        EXPECT_EQ(a.phone.sip_port, r.port);
    }
}

// Applies two answers in a row. Both move the client address; just the first one, while g_stun_ok
// is 0, starts registration, subscriptions and the gateway connection.
TEST_F(stun_answer, only_the_first_answer_starts_registration_and_moves_requests_to_30_s) {
    // Needed for the message-waiting log line expected below.
    a.phone.mwi = 1;
    // Stands for the timer of a phone still waiting for its first answer.
    ASSERT_EQ(ktimer_set(&a.timers, 3000, phone_stun, &a.phone), 0);
    log_capture log;
    ASSERT_EQ(transport_stun_apply(&a, 0xC6336407, 40000), 0);
    EXPECT_EQ(g_stun_ok, 1);
    EXPECT_EQ(stun_interval(), 30000);
    EXPECT_EQ(armed(phone_stun, &a.phone), "30000") << "the 3 s request timer was replaced, not doubled";
    EXPECT_EQ(log.count("start message-waiting subscriptions"), 1);
    EXPECT_EQ(armed(line_connect_mg_timer, l), "1000") << "the line connects to its gateway a second later";
    // One phone_stun timer and one line timer, and nothing else.
    EXPECT_EQ(a.timers.items.count, 2);
    EXPECT_EQ(log.count("start registration"), 1);
    EXPECT_TRUE(log.has("NAT IP:198.51.100.7:40000"));

    log.clear();
    // A different address and port, so an answer that was ignored could not pass for one that was
    // applied.
    ASSERT_EQ(transport_stun_apply(&a, 0xC6336408, 40002), 0);
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.8:40002");
    EXPECT_FALSE(log.has("start registration"));
    EXPECT_EQ(armed(line_connect_mg_timer, l), "1000") << "a later answer does not connect the line again";
    EXPECT_EQ(a.timers.items.count, 2);
}

TEST_F(stun_answer, a_datagram_that_is_no_binding_response_goes_on_as_sip) {
    // 20 bytes: 4 of type and length, then a 16-byte id and no attributes. The literal is split
    // because the a of the id is a hex digit and would otherwise be read as part of the \x00
    // escape.
    const char stun[] = "\x01\x11\x00\x00" "abcdefghijklmnop";  // an error response
    sockaddr_in from = peer_addr;
    // The value -1 means that the datagram was not taken as STUN and the receive path carries on
    // with it. Empty input gets the same result.
    EXPECT_EQ(transport_stun_filter(&a, stun, 20, &from), -1);
    EXPECT_EQ(transport_stun_filter(&a, nullptr, 0, &from), -1);
    EXPECT_EQ(g_stun_ok, 0);
}

// Answers through the real receive path: the peer socket plays the STUN server,
// our request goes to it from the SIP socket, and the answers come back from it
// (or from someone else).
class stun_server_peer : public stun_answer {
protected:
    void SetUp() override {
        stun_answer::SetUp();
        // The ids of sent requests are kept outside the fixture, so they are dropped before and
        // after each test; an id left from an earlier test could otherwise be accepted.
        stun_forget_requests();
        // Points the phone at the peer's socket, which then receives the requests and is the one
        // source whose answers count.
        a.phone.stun_server = "127.0.0.1:" + std::to_string(peer_port());
    }
    void TearDown() override {
        stun_forget_requests();
        for (int fd : others)
            if (fd >= 0) close(fd);
        stun_answer::TearDown();
    }
    // Sends one Binding Request; the id the server saw.
    std::string request() {
        phone_stun(&a.phone);
        settle();
        auto got = peer_drain(2000);
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1 || got[0].bytes.size() != 28) return std::string(16, '\0');
        return got[0].bytes.substr(4, 16);
    }
    // A Binding Response with this id and MAPPED-ADDRESS (or the attributes given).
    static std::string answer(const std::string &id, uint32_t addr, uint16_t port, std::string attrs = "") {
        // One attribute of 12 bytes: type 1, length 8, a zero byte, family 1, then port and
        // address with the high byte first. Port 40000 is 0x9C40 and goes out as 9C 40; the casts
        // keep just the low byte of each shift.
        if (attrs.empty()) {
            attrs = std::string("\x00\x01\x00\x08\x00\x01", 6);
            attrs += static_cast<char>(port >> 8);
            attrs += static_cast<char>(port);
            for (int shift : {24, 16, 8, 0}) attrs += static_cast<char>(addr >> shift);
        }
        std::string m("\x01\x01", 2);
        // The header's length field counts the attributes without the 20-byte header, so the
        // default answer says 12 and is 32 bytes long.
        m += static_cast<char>(attrs.size() >> 8);
        m += static_cast<char>(attrs.size());
        return m + id + attrs;
    }
    // Delivers from a socket of its own bound to ip (port 0: any).
    void deliver_from(const std::string &ip, const std::string &bytes) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Stored before any assertion can return, so that TearDown closes the socket on each path.
        // It skips negative entries, because a failed socket() is stored too.
        others.push_back(fd);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &b.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof(b)), 0);
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sip_addr),
                         sizeof(sip_addr)),
                  static_cast<ssize_t>(bytes.size()));
        // Waits until the datagram can be read from the SIP socket; settling earlier could miss it
        // and make a negative test pass for nothing.
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        settle();
    }
    std::vector<int> others;
};

// Follows one id through its life: sent, answered, used up. The repeat carries a different
// address, so applying it by mistake would show, and a fresh request proves that later answers are
// still taken.
TEST_F(stun_server_peer, an_answer_from_the_server_with_a_kept_id_is_applied_once) {
    ASSERT_EQ(ktimer_set(&a.timers, 3000, phone_stun, &a.phone), 0);
    std::string id = request();
    // Created after the request, so the counts below cover the answer alone.
    log_capture log;
    deliver(answer(id, 0xC6336407, 5060));
    EXPECT_TRUE(log.has("recv stun msg filtered!"));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.7");
    EXPECT_EQ(a.phone.sip_port, 5060);
    EXPECT_EQ(g_stun_ok, 1);
    EXPECT_EQ(log.count("start registration"), 1);
    EXPECT_EQ(stun_interval(), 30000);

    // The same answer again: its id was used up.
    log.clear();
    deliver(answer(id, 0xC6336408, 40000));
    EXPECT_FALSE(log.has("recv stun msg filtered!"));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.7");

    // The next request's answer moves the address, and registers nothing anew.
    std::string id2 = request();
    log.clear();
    deliver(answer(id2, 0xC6336408, 40000));
    EXPECT_TRUE(log.has("recv stun msg filtered!"));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.8:40000");
    EXPECT_EQ(a.phone.sip_port, 40000);
    EXPECT_FALSE(log.has("start registration"));
}

// Three ids are remembered, and a fourth request pushes out the first. The loop also shows that an
// answer uses up its own id and leaves the other two valid.
TEST_F(stun_server_peer, the_last_three_requests_are_answered_and_no_older_one) {
    std::string ids[4];
    for (std::string &id : ids) id = request();
    log_capture log;
    deliver(answer(ids[0], 0xC6336401, 40001));  // the oldest of four: forgotten
    EXPECT_EQ(a.phone.client_addr.value_or(""), "");
    for (int i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        deliver(answer(ids[i], 0xC6336400 + static_cast<uint32_t>(i), static_cast<uint16_t>(40000 + i)));
        EXPECT_EQ(a.phone.client_addr.value_or(""),
                  "198.51.100." + std::to_string(i) + ":" + std::to_string(40000 + i));
    }
    EXPECT_EQ(log.count("recv stun msg filtered!"), 3);
}

// A constant source makes request ids repeatable, so a test can work out an id without having seen
// the request.
uint32_t fixed_rand() { return 0x0BADCAFEu; }

// With a host name configured, the sender of an answer is checked against the address the name
// resolves to. Two names lead to different loopback addresses while the answers come from the same
// peer, so the resolved address is what makes the difference.
TEST_F(stun_server_peer, for_a_server_name_the_address_it_resolves_to_counts) {
    char dir_template[] = "/tmp/orv-stun-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    FILE *f = fopen((dir + "/hosts").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("127.0.0.1 stun.example.test\n127.0.0.2 elsewhere.example.test\n", f);
    fclose(f);
    // An empty resolver configuration, so the names can come from the hosts file alone and the
    // test does not depend on a network.
    f = fopen((dir + "/resolv.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(resolver_start(&a.resolver, (dir + "/resolv.conf").c_str(), (dir + "/hosts").c_str()), 0);
    // The paths can go at once; the lookups below work without them.
    unlink((dir + "/hosts").c_str());
    unlink((dir + "/resolv.conf").c_str());
    rmdir(dir.c_str());

    // The name resolves to the peer's address: its answer is taken.
    a.phone.stun_server = "stun.example.test:" + std::to_string(peer_port());
    std::string id = request();
    deliver(answer(id, 0xC6336407, 40000));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.7:40000");

    // The name resolves elsewhere: the same peer's answer, with the request's
    // own id (the random source is ours here), is not.
    stun_set_rand(fixed_rand);
    a.phone.stun_server = "elsewhere.example.test:" + std::to_string(peer_port());
    EXPECT_EQ(phone_stun(&a.phone), 1);
    StunMessage req;
    // Builds a second request from the same constant source, which gives it the same id as the one
    // just sent. The override must therefore last until after this call.
    stunBuildReqSimple(&req, "", false, false, 0);
    stun_set_rand(nullptr);
    settle();
    log_capture log;
    // The id is right and so is the port; the sender's address is the one thing that does not fit.
    deliver(answer(std::string(reinterpret_cast<const char *>(req.id), 16), 0xC6336408, 40002));
    EXPECT_TRUE(log.has("stun answer not for a request of ours"));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.7:40000");
}

// Each row spoils one property of a good answer. The rows share one fixture and one id on purpose:
// if one of them used up the id or changed any state, a later row or the good answer at the end
// would fail.
TEST_F(stun_server_peer, answers_that_are_not_ours_are_neither_applied_nor_consumed) {
    ASSERT_EQ(ktimer_set(&a.timers, 3000, phone_stun, &a.phone), 0);
    std::string id = request();
    std::string wrong = id;
    // Flips a single bit in the last byte of the id, so a comparison that stops short of all 16
    // bytes would be caught.
    wrong[15] = static_cast<char>(wrong[15] ^ 1);
    const std::string mapped_port_0 = answer(id, 0xC6336407, 0);
    std::string family_2 = answer(id, 0xC6336407, 40000);
    // The attribute starts after the 20-byte header, and its family byte follows 2 bytes of type,
    // 2 of length and one zero byte, hence offset 5.
    family_2[20 + 5] = 2;
    // A well-formed attribute of the same size but of type 4, so the answer parses and merely
    // lacks the address.
    std::string no_mapped = answer(id, 0, 0, std::string("\x00\x04\x00\x08\x00\x01\x0d\x96\x7f\x00\x00\x01", 12));
    std::string broken = answer(id, 0xC6336407, 40000) + std::string("\x7f\xfe\x00\x00", 4);
    // The extra attribute is 4 bytes long with no value, so the length field goes from 12 to 16.
    // Without this the row would fail on its length and not test the unknown attribute.
    broken[3] = static_cast<char>(broken[3] + 4);  // whole, but with an unknown mandatory attribute
    struct row {
        const char *name;
        std::string from_ip;  // empty: the server's own socket
        std::string wire;
    } rows[] = {
        {"a wrong id", "", answer(wrong, 0xC6336407, 40000)},
        {"the right id from another port", "127.0.0.1", answer(id, 0xC6336407, 40000)},
        {"the right id from another address", "127.0.0.2", answer(id, 0xC6336407, 40000)},
        {"no MAPPED-ADDRESS", "", no_mapped},
        {"mapped port 0", "", mapped_port_0},
        {"mapped family 2", "", family_2},
        {"a failed parse", "", broken},
        {"a header length that does not fit", "", answer(id, 0xC6336407, 40000).substr(0, 30)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A capture per row, so a line logged in one row cannot affect the next.
        log_capture log;
        if (r.from_ip.empty())
            deliver(r.wire);
        else
            deliver_from(r.from_ip, r.wire);
        EXPECT_FALSE(log.has("recv stun msg filtered!"));
        EXPECT_FALSE(a.phone.client_addr.has_value());
        EXPECT_EQ(g_stun_ok, 0);
        EXPECT_FALSE(log.has("start registration"));
        // Still the interval set at the start: a rejected answer must not slow the requests down
        // to 30 seconds.
        EXPECT_EQ(stun_interval(), 3000);
    }
    // None of them used the id up: the real answer still counts.
    deliver(answer(id, 0xC6336407, 40000));
    EXPECT_EQ(a.phone.client_addr.value_or(""), "198.51.100.7:40000");
    EXPECT_EQ(g_stun_ok, 1);
}

}  // namespace
}  // namespace transport_test
