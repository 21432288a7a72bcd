// The SIP stack layer against the real libosip2: transactions are driven through
// the library's execute and timer functions, and time is moved by putting timer
// starts and deadlines in the past, never by waiting.
#include "sip/sipstack.h"

#include <gtest/gtest.h>

#include <osip2/osip_time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"

extern "C" const char *userinfo_def;

namespace {

// Text rendered by the library comes from its own allocator, so it has to go back through
// osip_free and not through delete.
struct osip_free_text {
    void operator()(char *p) const noexcept { osip_free(p); }
};
using text_ptr = std::unique_ptr<char, osip_free_text>;
// Frees a message together with its headers and bodies. When a message is handed to an event the
// pointer is released first, because the event then frees it and a second free would follow
// otherwise.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;

// Returns null when either the allocation or the parse fails. The pointer is owned before parsing
// starts, so a message filled halfway is freed on the error path. The size is passed along, so a
// zero byte in a body does not cut the text short.
msg_ptr parse(const std::string &text) {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    msg_ptr owned(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owned;
}

// A non-zero no_route leaves the Route headers out of the text but not out of the message. The
// string is built from the returned length, since a binary body may hold zero bytes. A failure
// gives a marker text that no expected message equals, so the comparison in the test fails
// visibly.
std::string render(osip_message_t *m, int no_route) {
    char *s = nullptr;
    size_t len = 0;
    if (osip_message_to_str_route(m, &s, no_route, &len) != 0) return "<render failed>";
    text_ptr owned(s);
    return std::string(s, len);
}

// Makes binary text readable in a failure message without two inputs looking alike: printable
// ASCII stays, anything else becomes \x and two digits. The bytes 41 00 0a give A\x00\x0a, and a
// backslash itself becomes \x5c. The loop variable is unsigned because a negative char would be
// widened and print more than two digits.
std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(b, sizeof(b), "%02x", c);
            out += "\\x";
            out += b;
        }
    }
    return out;
}

// Reads the same clock that make_due uses and that the library's timer starts are compared with; a
// different clock would make the distances meaningless. The seconds are widened before the
// multiplication so that the product cannot overflow an int.
long long mono_ms() {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
long long ms_of(const timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }
// How far ahead of now a timer start lies.
long long ahead(const timeval &tv) { return ms_of(tv) - mono_ms(); }
// Sets a timer start to one millisecond before now, so the next timer pass finds it expired. This
// replaces waiting: a 32 s timer fires as quickly as a 200 ms one.
void make_due(timeval *tv) {
    osip_gettimeofday(tv, nullptr);
    add_gettimeofday(tv, -1);
}

// A request of the daemon, to 127.0.0.1:5070, with one Route.
std::string request(const char *method, const char *branch) {
    // The branch identifies the transaction and also forms the Call-ID, so a test that starts
    // several requests needs a different branch for each. The Route points to another host and
    // port than the request URI, which lets a test tell whether the next hop came from the Route.
    return std::string(method) + " sip:bob@127.0.0.1:5070 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=" + branch + "\r\n" +
           "Route: <sip:127.0.0.2:5080;lr>\r\n"
           "From: <sip:alice@127.0.0.1>;tag=11\r\n"
           "To: <sip:bob@127.0.0.1>\r\n"
           "Call-ID: " + branch + "@127.0.0.1\r\n" +
           "CSeq: 1 " + method + "\r\n" +
           "Content-Length: 0\r\n\r\n";
}

// Answers request() when called with the same method and branch: the library finds the client
// transaction by the Via branch and the CSeq method. The To header carries a tag here, which the
// request did not have.
std::string response(int code, const char *reason, const char *method, const char *branch) {
    return std::string("SIP/2.0 ") + std::to_string(code) + " " + reason + "\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=" + branch + "\r\n" +
           "From: <sip:alice@127.0.0.1>;tag=11\r\n"
           "To: <sip:bob@127.0.0.1>;tag=22\r\n"
           "Call-ID: " + branch + "@127.0.0.1\r\n" +
           "CSeq: 1 " + method + "\r\n" +
           "Content-Length: 0\r\n\r\n";
}

// A request arriving from a peer at 127.0.0.9.
std::string incoming(const char *method, const char *branch) {
    // The first feed() of this text creates a server transaction. Feeding or queuing the same text
    // again is a retransmission, because branch, sender and CSeq are unchanged.
    return std::string(method) + " sip:alice@127.0.0.1 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=" + branch + "\r\n" +
           "From: <sip:carol@127.0.0.9>;tag=33\r\n"
           "To: <sip:alice@127.0.0.1>\r\n"
           "Call-ID: " + branch + "@127.0.0.9\r\n" +
           "CSeq: 7 " + method + "\r\n" +
           "Content-Length: 0\r\n\r\n";
}

// The text is rendered at the moment of sending, so it stays valid and unchanged even when the
// transaction and its message are freed later.
struct sent_msg {
    osip_transaction_t *tr;
    std::string text;
    std::string host;
    int port;
};

// The transaction pointer serves for comparison and is not followed, because the transaction may
// already have been released when a test looks at the hit.
struct callback_hit {
    std::string name;
    int type;
    osip_transaction_t *tr;
};

class SipStack;
SipStack *g_current = nullptr;  // the stack's callbacks carry no context

// Gives a test its own stack with callbacks that record into sent and hits. A test creates
// transactions through start() or feed(), moves their timer starts or creation time into the past,
// calls tick(), and then checks what was sent, which callbacks came and which transactions were
// killed.
class SipStack : public ::testing::Test {
protected:
    void SetUp() override {
        // The timer settings are globals that outlive a test. TearDown puts them back by index, so
        // the order of this list and the indexes there must match.
        saved_ = {retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp, unanswer_exp, unanswer_fw_exp};
        ASSERT_EQ(osip_init(&osip_), 0);
        // The queue and g_current have to be ready before the first execute call, because on_kill
        // and the other callbacks reach the test through them.
        klist_init(&released_, KLIST_UNSORTED, nullptr, nullptr);
        g_current = this;
        ASSERT_EQ(phone_set_callback(osip_, &table), 0);
    }
    // Takes the head of each list until the list is empty. This ends because osip_transaction_free
    // also takes the transaction out of its list; osip_transaction_free2 would leave it there and
    // the loop would meet a freed pointer.
    void TearDown() override {
        for (osip_list_t *l : {&osip_->osip_ict_transactions, &osip_->osip_ist_transactions,
                               &osip_->osip_nict_transactions, &osip_->osip_nist_transactions})
            while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0))) {
                // A killed transaction that has not been released is both in the library's list
                // and in the release queue. It leaves the queue before it is freed here, or the
                // loop below would release it a second time. The comparison returns 0 for a match.
                klist_delete_ex(&released_, tr, [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
                osip_transaction_free(tr);
            }
        while (sipstack_release_one(osip_, &released_) == 1) {
        }
        osip_release(osip_);
        g_current = nullptr;
        retransmit_t1 = saved_[0];
        retransmit_t2 = saved_[1];
        invite_ts_exp = saved_[2];
        non_invite_ts_exp = saved_[3];
        unanswer_exp = saved_[4];
        unanswer_fw_exp = saved_[5];
    }

    // Stands in for the network: it records the message and returns 0, which the library takes as
    // a successful send. A negative value would count as a transport error and end the
    // transaction. A null host is stored as an empty string, as std::string must not be built from
    // null.
    static int on_send(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int) {
        g_current->sent.push_back({tr, render(msg, g_current->no_route), host ? host : "", port});
        return 0;
    }
    static void on_kill(int type, osip_transaction_t *tr) {
        g_current->hits.push_back({"kill", type, tr});
        // Freeing here would crash the stack: queue it.
        sipstack_queue_release(&g_current->released_, tr);
    }
    // The name is a template argument, so each slot of the table gets its own function although
    // the callback receives nothing that says which slot it sits in. If the layer called the wrong
    // slot, the wrong name would appear in hits.
    template <const char *Name>
    static void on_message(int type, osip_transaction_t *tr, osip_message_t *) {
        g_current->hits.push_back({Name, type, tr});
    }

    // These are static arrays because a template argument of pointer type needs an object with
    // static storage; a string literal cannot be used there.
    static constexpr char ict_1xx[] = "ict_status_1xx_received", ict_2xx[] = "ict_status_2xx_received",
                          ict_3xx[] = "ict_status_3xx_received", ict_4xx[] = "ict_status_4xx_received",
                          ict_err[] = "ict_status_err_received", ist_inv[] = "ist_invite_received",
                          nict_2xx[] = "nict_status_2xx_received", nict_4xx[] = "nict_status_4xx_received",
                          nict_err[] = "nict_status_err_received", nist_bye[] = "nist_bye_received",
                          nist_opt[] = "nist_options_received", nist_info[] = "nist_info_received",
                          nist_cancel[] = "nist_cancel_received", nist_notify[] = "nist_notify_received",
                          nist_unknown[] = "nist_unknown_request_received";

    // Filled by position, so the order must follow the members of sipstack_callbacks. A swapped
    // pair would still compile, since the message callbacks share one signature, and would show up
    // as a wrong name in EachStackEventReachesItsCallback.
    static constexpr sipstack_callbacks table = {
        on_send,
        on_kill,
        on_message<ict_1xx>,
        on_message<ict_2xx>,
        on_message<ict_3xx>,
        on_message<ict_4xx>,
        on_message<ict_err>,
        on_message<ist_inv>,
        on_message<nict_2xx>,
        on_message<nict_4xx>,
        on_message<nict_err>,
        on_message<nist_bye>,
        on_message<nist_opt>,
        on_message<nist_info>,
        on_message<nist_cancel>,
        on_message<nist_notify>,
        on_message<nist_unknown>,
        nullptr,  // REGISTER: left out here, so the lifetime tests see a request nobody answers
        nullptr,  // SUBSCRIBE
    };

    // Adding an event to a transaction merely queues it; the state machines move when these four
    // functions take the events out. They do not look at the timers, so run() alone causes no
    // retransmission and no timeout.
    void run() {
        osip_ict_execute(osip_);
        osip_nict_execute(osip_);
        osip_ist_execute(osip_);
        osip_nist_execute(osip_);
    }
    // One pass of the loop's timer step, then the events it queued.
    void tick() {
        sipstack_timers_execute(osip_);
        run();
    }

    // Starts a client transaction for a request and sends it.
    osip_transaction_t *start(osip_fsm_type_t type, const std::string &text) {
        // Returns null when the text does not parse or the transaction cannot be made. It ends
        // with run(), so on return the request has already gone through on_send.
        msg_ptr m = parse(text);
        if (!m) return nullptr;
        osip_transaction_t *tr = nullptr;
        // The message still belongs to m here, so a failure frees it. It is released after this
        // call has succeeded, when an event is there to take it.
        if (sipstack_transaction_init(&tr, type, osip_, m.get()) != 0) return nullptr;
        osip_event_t *evt = osip_new_outgoing_sipmessage(m.release());  // the event owns it now
        evt->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, evt);
        run();
        return tr;
    }
    // A datagram from the network: to its transaction, or to a new server one.
    osip_transaction_t *feed(const std::string &text) {
        // A non-null result means that a new server transaction was made. Null stands for several
        // cases: the text did not parse, it belonged to a transaction that already existed, or it
        // could not start one. Tests that feed a response therefore ignore the result and check
        // the state of the client transaction.
        osip_event_t *evt = osip_parse(text.data(), text.size());
        if (!evt) return nullptr;
        // On 0 the event has been queued on the transaction it matched and belongs to it.
        // Otherwise it is still ours, and is either queued on a new transaction or freed below.
        if (osip_find_transaction_and_add_event(osip_, evt) == 0) {
            run();
            return nullptr;
        }
        osip_transaction_t *tr = nullptr;
        // A response that matches no transaction must not create one, so it falls through and is
        // dropped.
        if (EVT_IS_INCOMINGREQ(evt)) tr = osip_create_transaction(osip_, evt);
        if (!tr) {
            osip_event_free(evt);
            return nullptr;
        }
        // The library creates the transaction with its own compiled timer values. The configured
        // ones are put in before the event is handled, since the state machine copies and starts
        // timers while handling it.
        sipstack_apply_timers(tr);
        osip_transaction_add_event(tr, evt);
        run();
        return tr;
    }
    // The daemon answering a server transaction.
    void answer(osip_transaction_t *tr, int code) {
        // The transaction must already have handled its request, because the headers are copied
        // from orig_request, which is set during that step; feed() ends with run() and so meets
        // this. An ASSERT that fails in here leaves this function but not the calling test.
        osip_message_t *r = nullptr;
        ASSERT_EQ(osip_message_init(&r), 0);
        msg_ptr owned(r);
        osip_message_set_version(r, osip_strdup("SIP/2.0"));
        osip_message_set_status_code(r, code);
        // The reason phrase is the same for whatever code is given; the state machine goes by the
        // status code. The strings are duplicated because the message frees them itself.
        osip_message_set_reason_phrase(r, osip_strdup("Busy Here"));
        osip_message_t *req = tr->orig_request;
        osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&req->vias, 0));
        osip_via_t *v2 = nullptr;
        // The headers are cloned and not shared: the response and the request are freed
        // separately, and a shared pointer would be freed twice.
        osip_via_clone(via, &v2);
        osip_list_add(&r->vias, v2, -1);
        osip_from_clone(req->from, &r->from);
        osip_to_clone(req->to, &r->to);
        // The tag goes on the cloned To header, so the stored request stays as it arrived and its
        // retransmissions still match.
        osip_to_set_tag(r->to, osip_strdup("44"));
        osip_call_id_clone(req->call_id, &r->call_id);
        osip_cseq_clone(req->cseq, &r->cseq);
        osip_event_t *evt = osip_new_outgoing_sipmessage(owned.release());
        evt->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, evt);
        run();
    }
    // Counts by pointer, with each comparison adding 0 or 1. Tests expect exactly 1 after an end:
    // 0 would mean a transaction that stays for good, 2 that it was reported dead twice.
    int kills_of(osip_transaction_t *tr) const {
        int n = 0;
        for (const auto &h : hits) n += h.name == "kill" && h.tr == tr;
        return n;
    }

    osip_t *osip_ = nullptr;
    // Holds the killed transactions between on_kill and sipstack_release_one. They remain in the
    // library's lists during that time.
    klist released_;
    // Read by on_send at the moment a message goes out, so a test can change it between two
    // transactions.
    int no_route = 0;
    // Both records grow over the whole test. Tests that loop over cases clear them where they
    // count from the start of a round.
    std::vector<sent_msg> sent;
    std::vector<callback_hit> hits;
    std::vector<int> saved_;
};

// ---- settings -------------------------------------------------------------------

TEST_F(SipStack, TimerValuesReplacedOnlyByPositiveArgumentsAndPrinted) {
    // The non-INVITE lifetime comes before the INVITE lifetime in the arguments, but after it in
    // the printed line. In the third case 180000 is the last argument and appears as iv_ts=180000,
    // while the two arguments of -1 keep 4000 and 32000.
    struct {
        int t1, t2, non_inv, inv;
        const char *line;
    } cases[] = {
        {-1, -1, -1, -1, "t1=500 t2=4000 iv_ts=32000 non_iv_ts=32000\n"},
        {0, 0, 0, 0, "t1=500 t2=4000 iv_ts=32000 non_iv_ts=32000\n"},
        {1000, -1, -1, 180000, "t1=1000 t2=4000 iv_ts=180000 non_iv_ts=32000\n"},
        {200, 8000, 2000, 5000, "t1=200 t2=8000 iv_ts=5000 non_iv_ts=2000\n"},
    };
    for (const auto &c : cases) {
        // Starts each case from the same values, because an argument of zero or less keeps what
        // the case before had set.
        retransmit_t1 = 500, retransmit_t2 = 4000, invite_ts_exp = 32000, non_invite_ts_exp = 32000;
        testing::internal::CaptureStdout();
        set_osip_timer_value(c.t1, c.t2, c.non_inv, c.inv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.t1 << " " << c.t2;
    }
    EXPECT_EQ(non_invite_ts_exp, 2000);
    EXPECT_EQ(invite_ts_exp, 5000);
    retransmit_t1 = 500, retransmit_t2 = 4000, invite_ts_exp = 32000, non_invite_ts_exp = 32000;
}

// ---- timers ---------------------------------------------------------------------

TEST_F(SipStack, NonInviteRetransmitsDoublingUpToT2ThenEvery4sAfterAProvisional) {
    // The interval doubles until T2 limits it. With T1=200 and T2=1000 it goes 200, 400, 800, and
    // then 1000 because 1600 would exceed T2; from there it stays at 1000.
    struct {
        int t1, t2;
        std::vector<int> trying;  // timer E after the first send and each retransmission
    } cases[] = {
        {500, 4000, {500, 1000, 2000, 4000, 4000, 4000}},
        {1000, 4000, {1000, 2000, 4000, 4000}},
        {200, 1000, {200, 400, 800, 1000, 1000}},
        {500, 8000, {500, 1000, 2000, 4000, 8000, 8000}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "T1=" << c.t1 << " T2=" << c.t2);
        retransmit_t1 = c.t1;
        retransmit_t2 = c.t2;
        // Transactions of earlier cases are still in the stack, but they were left with timers 4 s
        // ahead, so what is counted from here on comes from the transaction started below.
        sent.clear();
        std::string branch = std::string("z9hG4bKnict") + std::to_string(n++);
        osip_transaction_t *tr = start(NICT, request("OPTIONS", branch.c_str()));
        ASSERT_NE(tr, nullptr);
        ASSERT_EQ(sent.size(), 1u);
        std::vector<int> got;
        for (size_t i = 0; i < c.trying.size(); ++i) {
            got.push_back(tr->nict_context->timer_e_length);
            // The start lies one interval ahead, less the time that has passed since it was set.
            // The margin of 200 ms allows for a slow machine and is still narrow enough to tell
            // neighbouring intervals apart.
            long long due = ahead(tr->nict_context->timer_e_start);
            EXPECT_LE(due, got.back());
            EXPECT_GT(due, got.back() - 200);
            // The last length is read but not fired, so a list of six lengths stands for one first
            // send and five retransmissions.
            if (i + 1 == c.trying.size()) break;
            make_due(&tr->nict_context->timer_e_start);
            tick();
            ASSERT_EQ(sent.size(), i + 2) << "no retransmission";
            // A retransmission must repeat the first message byte for byte; a new branch or a
            // changed header would make it a different request for the peer.
            EXPECT_EQ(sent.back().text, sent.front().text);
        }
        EXPECT_EQ(got, c.trying);

        // A provisional response: 4000 ms from now on, whatever T2 is.
        feed(response(100, "Trying", "OPTIONS", branch.c_str()));
        ASSERT_EQ(tr->state, NICT_PROCEEDING);
        // Fires the timer three times, as a single round would not show whether the interval goes
        // back to doubling or to T2 after the first retransmission.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(tr->nict_context->timer_e_length, 4000);
            EXPECT_GT(ahead(tr->nict_context->timer_e_start), 3800);
            size_t before = sent.size();
            make_due(&tr->nict_context->timer_e_start);
            tick();
            ASSERT_EQ(sent.size(), before + 1);
        }
    }
}

TEST_F(SipStack, NonInviteLifetimeIsTimerF) {
    // Set before start(), because the transaction keeps its own copy of the length and computes
    // its deadline when it begins.
    non_invite_ts_exp = 2000;
    osip_transaction_t *tr = start(NICT, request("BYE", "z9hG4bKf1"));
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->nict_context->timer_f_length, 2000);
    EXPECT_LE(ahead(tr->nict_context->timer_f_start), 2000);
    EXPECT_GT(ahead(tr->nict_context->timer_f_start), 1800);
    tick();
    EXPECT_EQ(kills_of(tr), 0);
    // Timer F alone is moved. The pass before this one showed that nothing ends early, so the kill
    // that follows can be put down to the lifetime.
    make_due(&tr->nict_context->timer_f_start);
    tick();
    EXPECT_EQ(kills_of(tr), 1);
    EXPECT_EQ(tr->state, NICT_TERMINATED);
}

TEST_F(SipStack, InviteRetransmitsFromT1DoublingWithoutCap) {
    // Unlike the non-INVITE case, T2 does not limit the interval: after five doublings 200 has
    // become 6400, where the list simply stops.
    retransmit_t1 = 200;
    osip_transaction_t *tr = start(ICT, request("INVITE", "z9hG4bKa1"));
    ASSERT_NE(tr, nullptr);
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(tr->ict_context->timer_a_length);
        EXPECT_LE(ahead(tr->ict_context->timer_a_start), got.back());
        EXPECT_GT(ahead(tr->ict_context->timer_a_start), got.back() - 200);
        make_due(&tr->ict_context->timer_a_start);
        tick();
    }
    EXPECT_EQ(got, (std::vector<int>{200, 400, 800, 1600, 3200, 6400}));
    // One first send and six retransmissions.
    EXPECT_EQ(sent.size(), 7u);
}

TEST_F(SipStack, InviteLifetimeEndsTheTransactionBeforeAndAfterAProvisional) {
    invite_ts_exp = 180000;
    for (bool provisional : {false, true}) {
        SCOPED_TRACE(provisional ? "after 180" : "before any response");
        hits.clear();
        // The transaction of the first round has ended but is not released, so it is still in the
        // list and the second round needs a branch of its own.
        const char *branch = provisional ? "z9hG4bKb2" : "z9hG4bKb1";
        osip_transaction_t *tr = start(ICT, request("INVITE", branch));
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(tr->ict_context->timer_b_length, 180000);
        EXPECT_GT(ahead(tr->ict_context->timer_b_start), 179800);
        if (provisional) {
            feed(response(180, "Ringing", "INVITE", branch));
            ASSERT_EQ(tr->state, ICT_PROCEEDING);
            EXPECT_GT(ahead(tr->ict_context->timer_b_start), 179000);  // the deadline outlives the 180
            // Before the deadline nothing happens.
            tick();
            EXPECT_EQ(tr->state, ICT_PROCEEDING);
            // Long after the 180 both starts lie in the past.
            make_due(&tr->ict_context->timer_a_start);
            make_due(&tr->ict_context->timer_b_start);
            // The library alone no longer looks at timer B here.
            osip_timers_ict_execute(osip_);
            run();
            EXPECT_EQ(tr->state, ICT_PROCEEDING);
        } else {
            make_due(&tr->ict_context->timer_b_start);
        }
        // After a 180 timer A is due as well as timer B. If the pass handled retransmission before
        // the lifetime, one more INVITE would go out and this count would change.
        size_t sends = sent.size();
        tick();
        EXPECT_EQ(tr->state, ICT_TERMINATED);
        EXPECT_EQ(kills_of(tr), 1);
        EXPECT_EQ(sent.size(), sends) << "the INVITE went out again while ending";
    }
}

TEST_F(SipStack, NextTimeoutCountsTheLayerDeadlines) {
    invite_ts_exp = 180000;
    osip_transaction_t *tr = start(ICT, request("INVITE", "z9hG4bKc1"));
    ASSERT_NE(tr, nullptr);
    feed(response(180, "Ringing", "INVITE", "z9hG4bKc1"));
    ASSERT_EQ(tr->state, ICT_PROCEEDING);
    // The same question is put to the library and to the layer. The library's answer alone would
    // let the loop sleep past timer B, which the layer goes on watching after a provisional
    // response.
    timeval lib{}, ours{};
    osip_timers_gettimeout(osip_, &lib);
    EXPECT_GT(lib.tv_sec, 180);  // nothing the library still watches
    // Brings the deadline from 180 s down to 3 s from now, so a result between 2800 and 3000 ms
    // can come from this timer alone.
    osip_gettimeofday(&tr->ict_context->timer_b_start, nullptr);
    add_gettimeofday(&tr->ict_context->timer_b_start, 3000);
    sipstack_timers_gettimeout(osip_, &ours);
    long long ms = ours.tv_sec * 1000LL + ours.tv_usec / 1000;
    EXPECT_LE(ms, 3000);
    EXPECT_GT(ms, 2800);

    // A deadline that has already passed must give a wait of zero. A negative time would not be a
    // valid timeout for the loop.
    make_due(&tr->ict_context->timer_b_start);
    sipstack_timers_gettimeout(osip_, &ours);
    EXPECT_EQ(ours.tv_sec, 0);
    EXPECT_EQ(ours.tv_usec, 0);
}

// A request queued on a new transaction between passes (as a challenged
// request sent again from a response callback is) makes the next pass come at
// once; before, the loop slept until the next timer, seconds later.
TEST_F(SipStack, QueuedRequestMakesTheNextPassComeAtOnce) {
    non_invite_ts_exp = 32000;
    osip_transaction_t *tr = nullptr;
    // Does by hand what start() does, but without run(): the event has to be still in the queue
    // when the timeout is asked for.
    msg_ptr m = parse(request("REFER", "z9hG4bKq1"));
    ASSERT_TRUE(m);
    ASSERT_EQ(sipstack_transaction_init(&tr, NICT, osip_, m.get()), 0);
    osip_event_t *evt = osip_new_outgoing_sipmessage(m.release());
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    timeval d{};
    sipstack_timers_gettimeout(osip_, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 0);
    // Once the event has been taken out the wait must be longer than zero again, or the loop would
    // spin without sleeping.
    run();
    sipstack_timers_gettimeout(osip_, &d);
    EXPECT_GT(d.tv_sec * 1000LL + d.tv_usec / 1000, 0) << "nothing queued once the request went out";
}

TEST_F(SipStack, InviteServerRetransmitsItsResponseFromT1) {
    retransmit_t1 = 200;
    osip_transaction_t *tr = feed(incoming("INVITE", "z9hG4bKg1"));
    ASSERT_NE(tr, nullptr);
    // A final response that is not 2xx is repeated until the caller's ACK arrives. No ACK is fed
    // in this test, so the repetition goes on: 200, 400, 800.
    answer(tr, 486);
    ASSERT_EQ(tr->state, IST_COMPLETED);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(tr->ist_context->timer_g_length);
        make_due(&tr->ist_context->timer_g_start);
        tick();
    }
    EXPECT_EQ(got, (std::vector<int>{200, 400, 800}));
    // The answer itself and its three retransmissions.
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(SipStack, UnansweredRequestEndsAfterTheNonInviteLifetimeWithoutAnAnswer) {
    non_invite_ts_exp = 32000;
    for (const char *method : {"REGISTER", "SUBSCRIBE"}) {
        SCOPED_TRACE(method);
        hits.clear();
        std::string branch = std::string("z9hG4bKu") + method;
        osip_transaction_t *tr = feed(incoming(method, branch.c_str()));
        ASSERT_NE(tr, nullptr);
        // The streamed text is evaluated when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(hits.empty()) << hits.front().name;  // no callback for these
        tick();
        EXPECT_EQ(kills_of(tr), 0);

        timeval d{};
        // Just under 32 s are left, which gives 31 whole seconds. In the second round the killed
        // REGISTER is still in the library's list with its time long over; it must not pull this
        // wait down to zero.
        sipstack_timers_gettimeout(osip_, &d);
        EXPECT_LE(d.tv_sec, 32);
        EXPECT_GE(d.tv_sec, 31);

        // A retransmission still queued when the lifetime ends.
        std::string again = incoming(method, branch.c_str());
        osip_event_t *evt = osip_parse(again.data(), again.size());
        ASSERT_NE(evt, nullptr);
        ASSERT_EQ(osip_find_transaction_and_add_event(osip_, evt), 0);
        // One millisecond more than the lifetime of 32000. The creation time is moved because this
        // limit is counted from when the request came, not from one of the library's timers.
        add_gettimeofday(&tr->created_time, -32001);
        tick();
        // A second run would expose an event that was left in the queue and brought the ended
        // transaction back or had it killed again.
        run();
        EXPECT_EQ(kills_of(tr), 1);
        EXPECT_EQ(tr->state, NIST_TERMINATED);
    }
    // Ending is silent: the caller gets no response, not even an error.
    EXPECT_TRUE(sent.empty());
    // The queue releases both; the lists are empty afterwards.
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 1);
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 1);
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 0);
    EXPECT_EQ(osip_list_size(&osip_->osip_nist_transactions), 0);
}

// Incoming INVITEs nobody answers, some with a provisional response sent: once
// their lifetime has passed each ends, silently, and is released; the one with a
// final response is left to its own timers. The lifetime is the INVITE lifetime,
// or the ringing time (1 s here) with 64 T1 more when that is longer.
TEST_F(SipStack, UnansweredInvitesEndAfterTheInviteLifetimeAndAreReleased) {
    // With these values the ringing time and 64 T1 make 1000 + 32000 = 33000 ms. A setting of 5000
    // is shorter, so 33000 counts; a setting of 180000 is longer and counts itself.
    retransmit_t1 = 500;
    unanswer_exp = 1000;
    unanswer_fw_exp = 1000;
    for (auto [setting, lifetime] : {std::pair{5000, 1000 + 64 * 500}, std::pair{180000, 180000}}) {
        SCOPED_TRACE(lifetime);
        invite_ts_exp = setting;
        hits.clear();
        sent.clear();
        constexpr int n = 20;
        std::vector<osip_transaction_t *> waiting;
        for (int i = 0; i < n; i++) {
            std::string branch = "z9hG4bKist" + std::to_string(lifetime) + "-" + std::to_string(i);
            osip_transaction_t *tr = feed(incoming("INVITE", branch.c_str()));
            ASSERT_NE(tr, nullptr);
            // Five of the twenty, with i = 1, 5, 9, 13 and 17, get a 180. A provisional response
            // must not save a transaction from its lifetime.
            if (i % 4 == 1) answer(tr, 180);
            waiting.push_back(tr);
        }
        osip_transaction_t *busy = feed(incoming("INVITE", ("z9hG4bKistbusy" + std::to_string(lifetime)).c_str()));
        ASSERT_NE(busy, nullptr);
        answer(busy, 486);
        ASSERT_EQ(busy->state, IST_COMPLETED);
        ASSERT_EQ(osip_list_size(&osip_->osip_ist_transactions), n + 1);
        // Taken after the provisional answers and the 486, so whatever is sent while the
        // transactions end shows up as a difference.
        const size_t sends = sent.size();

        tick();
        for (osip_transaction_t *tr : waiting) EXPECT_EQ(kills_of(tr), 0);
        // The loop wakes up for the lifetime, however far the library's own timers lie.
        busy->ist_context->timer_g_start.tv_sec = -1;
        // The library marks a timer that is not running with tv_sec -1. With G and H off, the
        // INVITE that was answered contributes nothing to the wait and the lifetime alone decides
        // it.
        busy->ist_context->timer_h_start.tv_sec = -1;
        timeval d{};
        sipstack_timers_gettimeout(osip_, &d);
        long long ms = d.tv_sec * 1000LL + d.tv_usec / 1000;
        EXPECT_LE(ms, lifetime);
        EXPECT_GT(ms, lifetime - 200);

        // Long after: one caller is still sending the INVITE again as it ends.
        for (osip_transaction_t *tr : waiting) add_gettimeofday(&tr->created_time, -(lifetime + 1));
        // The answered INVITE is made just as old, so it survives because of its final response
        // and not because of its age.
        add_gettimeofday(&busy->created_time, -(lifetime + 1));
        // Branch -1 belongs to one of the INVITEs that had a 180. A repeated INVITE normally makes
        // the library send its last response again, which the count of sends below would catch.
        std::string again = incoming("INVITE", ("z9hG4bKist" + std::to_string(lifetime) + "-1").c_str());
        osip_event_t *evt = osip_parse(again.data(), again.size());
        ASSERT_NE(evt, nullptr);
        ASSERT_EQ(osip_find_transaction_and_add_event(osip_, evt), 0);
        tick();
        run();
        for (osip_transaction_t *tr : waiting) {
            EXPECT_EQ(kills_of(tr), 1);
            EXPECT_EQ(tr->state, IST_TERMINATED);
        }
        EXPECT_EQ(kills_of(busy), 0);
        EXPECT_EQ(busy->state, IST_COMPLETED);
        EXPECT_EQ(sent.size(), sends) << "something was sent while ending";

        int released = 0;
        while (sipstack_release_one(osip_, &released_) == 1) released++;
        EXPECT_EQ(released, n);
        ASSERT_EQ(osip_list_size(&osip_->osip_ist_transactions), 1);
        EXPECT_EQ(osip_list_get(&osip_->osip_ist_transactions, 0), busy);
        // osip_transaction_free2 frees without touching the list, so the transaction is taken out
        // first. The next round counts n + 1 transactions again and needs an empty list to start
        // from.
        osip_remove_transaction(osip_, busy);
        osip_transaction_free2(busy);
    }
}

// An incoming call rings for the no-answer time (180 s) before the line answers
// it 408: its INVITE may not end at the 32 s INVITE lifetime, or the answer
// would find no transaction. It ends once the ringing time and one transaction
// time more have passed without any final answer.
TEST_F(SipStack, RingingInviteOutlivesTheInviteLifetimeUntilTheRingingTimeIsOver) {
    // The lifetime here is the longer of 32000 and 180000 + 64 * 500 = 212000. The other ringing
    // time, 30000, is the shorter one and does not decide.
    retransmit_t1 = 500;
    invite_ts_exp = 32000;
    unanswer_exp = 180000;
    unanswer_fw_exp = 30000;
    osip_transaction_t *tr = feed(incoming("INVITE", "z9hG4bKring-1"));
    ASSERT_NE(tr, nullptr);
    answer(tr, 180);
    // The ages checked are past the INVITE lifetime, past the ringing time, and 100 ms before the
    // end at 212000.
    for (int at : {33000, 181000, 180000 + 32000 - 100}) {
        SCOPED_TRACE(at);
        // Each age counts from the real creation time. Without putting it back the steps would add
        // up, and the second one would already be at 214000, beyond the limit.
        timeval created = tr->created_time;
        add_gettimeofday(&tr->created_time, -at);
        tick();
        run();
        EXPECT_EQ(kills_of(tr), 0);
        EXPECT_EQ(tr->state, IST_PROCEEDING);
        tr->created_time = created;
    }
    // One millisecond past the 212000, the first age at which the transaction may end.
    add_gettimeofday(&tr->created_time, -(180000 + 32000 + 1));
    tick();
    run();
    EXPECT_EQ(kills_of(tr), 1);
    EXPECT_EQ(tr->state, IST_TERMINATED);
    while (sipstack_release_one(osip_, &released_) == 1) {
    }
}

// However many INVITEs wait, and however many passes go by, the log names them
// once: a line when new ones came, with how many there are.
TEST_F(SipStack, WaitingInvitesAreLoggedOnceNotOnEveryPass) {
    std::vector<std::string> lines;
    klog_set_sink([](const char *text, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(text); },
                  &lines);
    // Looks at all lines since the sink was set, so a later call returns the earlier matches too.
    // That is why the second count is 2 and the new line is at index 1.
    const auto logged = [&] {
        std::vector<std::string> found;
        for (const auto &l : lines)
            if (l.find("ist list is not empty!") != std::string::npos) found.push_back(l);
        return found;
    };
    // Asks for the timeout and then ticks, as one round of the loop does, so a line written by
    // either of the two is counted.
    const auto passes = [&](int count) {
        for (int i = 0; i < count; i++) {
            timeval d{};
            sipstack_timers_gettimeout(osip_, &d);
            tick();
        }
    };
    passes(5);
    EXPECT_TRUE(logged().empty());
    for (int i = 0; i < 20; i++) {
        std::string branch = std::string("z9hG4bKlog").append(std::to_string(i));
        ASSERT_NE(feed(incoming("INVITE", branch.c_str())), nullptr);
    }
    // Fifty passes over twenty waiting INVITEs would give a thousand lines if each were named on
    // each pass; a single line with the total is expected.
    passes(50);
    std::vector<std::string> first = logged();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("(20)"), std::string::npos) << first[0];
    ASSERT_NE(feed(incoming("INVITE", "z9hG4bKlog20")), nullptr);
    passes(50);
    std::vector<std::string> second = logged();
    // The sink writes into the local vector, so it is taken off before that vector goes out of
    // scope.
    klog_set_sink(nullptr, nullptr);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].find("(21)"), std::string::npos) << second[1];
}

TEST_F(SipStack, AnsweredRequestIsLeftToTheLibrary) {
    osip_transaction_t *tr = feed(incoming("OPTIONS", "z9hG4bKo1"));
    ASSERT_NE(tr, nullptr);
    answer(tr, 486);
    ASSERT_EQ(tr->state, NIST_COMPLETED);
    // Old enough to go beyond a lifetime of 32 s. The layer ends requests that have had no answer;
    // a transaction in the completed state has had one.
    add_gettimeofday(&tr->created_time, -40000);
    tick();
    EXPECT_EQ(kills_of(tr), 0);  // timer J, not the layer, ends it
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SipStack, TimersReachTransactionsMadeWithoutTheLayer) {
    retransmit_t1 = 1000;
    invite_ts_exp = 5000;
    // Uses the library's own init instead of the layer's, as the library does for transactions it
    // makes itself, and checks that the configured values are in place once the request has gone
    // out.
    msg_ptr m = parse(request("INVITE", "z9hG4bKd1"));
    ASSERT_TRUE(m);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, ICT, osip_, m.get()), 0);
    EXPECT_EQ(tr->ict_context->timer_a_length, 500);  // the library's compiled T1
    osip_event_t *evt = osip_new_outgoing_sipmessage(m.release());
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(tr->ict_context->timer_a_length, 1000);
    EXPECT_EQ(tr->ict_context->timer_b_length, 5000);
    // The start has been moved as well as the length: with the compiled T1 it could lie at most
    // 500 ms ahead.
    EXPECT_GT(ahead(tr->ict_context->timer_a_start), 800);
}

// ---- callbacks ------------------------------------------------------------------

TEST_F(SipStack, EachStackEventReachesItsCallback) {
    // For an INVITE the 5xx and 6xx classes share one callback. The incoming REGISTER and
    // SUBSCRIBE rows have null slots in the table, and the rows double as a check that an empty
    // slot is skipped and not called.
    struct {
        osip_fsm_type_t client;  // the daemon's request, or NIST for an incoming one
        const char *method;
        int status;
        const char *callback;  // null: none is called
    } cases[] = {
        {ICT, "INVITE", 180, ict_1xx},      {ICT, "INVITE", 200, ict_2xx},
        {ICT, "INVITE", 302, ict_3xx},      {ICT, "INVITE", 404, ict_4xx},
        {ICT, "INVITE", 503, ict_err},      {ICT, "INVITE", 603, ict_err},
        {NICT, "BYE", 100, nullptr},        {NICT, "BYE", 200, nict_2xx},
        {NICT, "REFER", 302, nullptr},      {NICT, "REFER", 407, nict_4xx},
        {NICT, "BYE", 500, nict_err},       {NICT, "BYE", 600, nict_err},
        {NIST, "BYE", 0, nist_bye},         {NIST, "OPTIONS", 0, nist_opt},
        {NIST, "INFO", 0, nist_info},       {NIST, "CANCEL", 0, nist_cancel},
        {NIST, "NOTIFY", 0, nist_notify},   {NIST, "MESSAGE", 0, nist_unknown},
        {NIST, "REGISTER", 0, nullptr},     {NIST, "SUBSCRIBE", 0, nullptr},
        {IST, "INVITE", 0, ist_inv},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " " << c.status);
        std::string branch = std::string("z9hG4bKcb") + std::to_string(n++);
        if (c.client == ICT || c.client == NICT) {
            ASSERT_NE(start(c.client, request(c.method, branch.c_str())), nullptr);
            // Cleared after the request went out, so the names collected below come from the
            // response alone.
            hits.clear();
            feed(response(c.status, "Reason", c.method, branch.c_str()));
        } else {
            hits.clear();
            ASSERT_NE(feed(incoming(c.method, branch.c_str())), nullptr);
        }
        // Kills are left out because some responses end the transaction at once, as a 200 does for
        // an INVITE, while others leave it waiting for a timer.
        std::vector<std::string> names;
        for (const auto &h : hits)
            if (h.name != "kill") names.push_back(h.name);
        EXPECT_EQ(names, c.callback ? std::vector<std::string>{c.callback} : std::vector<std::string>{});
    }
}

TEST_F(SipStack, SetCallbackRefusesNullArguments) {
    EXPECT_EQ(phone_set_callback(nullptr, &table), -1);
    EXPECT_EQ(phone_set_callback(osip_, nullptr), -1);
}

// ---- release --------------------------------------------------------------------

TEST_F(SipStack, KilledTransactionsAreQueuedOnceAndReleasedAfterThePass) {
    osip_transaction_t *a = start(NICT, request("BYE", "z9hG4bKr1"));
    osip_transaction_t *b = start(NICT, request("BYE", "z9hG4bKr2"));
    ASSERT_TRUE(a && b);
    feed(response(200, "OK", "BYE", "z9hG4bKr1"));
    feed(response(200, "OK", "BYE", "z9hG4bKr2"));
    for (osip_transaction_t *tr : {a, b}) {
        // The 200 moves the transaction to the completed state, where timer K keeps it for late
        // retransmissions. It is not killed before that timer is over, hence the check for 0.
        make_due(&tr->nict_context->timer_k_start);
        EXPECT_EQ(kills_of(tr), 0);
    }
    tick();
    ASSERT_EQ(kills_of(a), 1);
    ASSERT_EQ(kills_of(b), 1);
    EXPECT_EQ(released_.count, 2);
    // Queuing the same transaction again reports 1 and adds nothing. A second entry would lead to
    // a double free.
    EXPECT_EQ(sipstack_queue_release(&released_, a), 1);  // already queued
    EXPECT_EQ(released_.count, 2);
    // Killing does not take a transaction out of the library's list. This matters because the kill
    // callback comes while the library is walking that list.
    EXPECT_EQ(osip_list_size(&osip_->osip_nict_transactions), 2);

    // One call releases one transaction, in the order they were queued: a goes first and b stays.
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 1);
    EXPECT_EQ(osip_list_size(&osip_->osip_nict_transactions), 1);
    EXPECT_EQ(osip_list_get(&osip_->osip_nict_transactions, 0), b);
    // The ended transaction b is still in the list during this pass. It must not be queued a
    // second time, which the release results of 1 and then 0 confirm.
    run();  // the stack goes on with what is left
    tick();
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 1);
    EXPECT_EQ(sipstack_release_one(osip_, &released_), 0);
    EXPECT_EQ(osip_list_size(&osip_->osip_nict_transactions), 0);

    EXPECT_EQ(sipstack_queue_release(nullptr, a), -1);
    EXPECT_EQ(sipstack_queue_release(&released_, nullptr), -1);
    EXPECT_EQ(sipstack_release_one(nullptr, &released_), -1);
}

// ---- rendering ------------------------------------------------------------------

// The parser's tables are built by osip_init, as at start-up.
class SipStackRender : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(osip_init(&osip_), 0); }
    void TearDown() override { osip_release(osip_); }
    osip_t *osip_ = nullptr;
};

// As built, and as the library renders it (other headers after the named ones,
// their names in its own spelling).
constexpr char routed_in[] =
    "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:127.0.0.2:5080;lr>, <sip:127.0.0.3;lr>\r\n"
    "To: <sip:bob@127.0.0.1>\r\n"
    "From: <sip:alice@127.0.0.1>;tag=11\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKrt\r\n"
    "Call-ID: rt@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n\r\n";
// Compared with the input, the comma-separated Route has become two headers, the order is the
// library's own, and a Content-Length of 0 has been added.
constexpr char routed[] =
    "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKrt\r\n"
    "Route: <sip:127.0.0.2:5080;lr>\r\n"
    "Route: <sip:127.0.0.3;lr>\r\n"
    "From: <sip:alice@127.0.0.1>;tag=11\r\n"
    "To: <sip:bob@127.0.0.1>\r\n"
    "Call-ID: rt@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Max-forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";
// The same text as routed without its two Route lines, so the comparison also shows that nothing
// else is lost.
constexpr char routeless[] =
    "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKrt\r\n"
    "From: <sip:alice@127.0.0.1>;tag=11\r\n"
    "To: <sip:bob@127.0.0.1>\r\n"
    "Call-ID: rt@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Max-forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

TEST_F(SipStackRender, RouteLessRenderingKeepsTheRoutesInTheMessage) {
    msg_ptr m = parse(routed_in);
    ASSERT_TRUE(m);
    // The order alternates on purpose. The library caches the rendered text in the message, so a
    // cached text with Routes could come back for a request without them, or the other way round;
    // the repeated 1 covers rendering twice in the same way.
    struct {
        int no_route;
        const char *want;
    } cases[] = {{1, routeless}, {0, routed}, {1, routeless}, {1, routeless}, {0, routed}};
    for (const auto &c : cases) {
        EXPECT_EQ(hex(render(m.get(), c.no_route)), hex(c.want)) << "no_route=" << c.no_route;
        EXPECT_EQ(osip_list_size(&m->routes), 2);
    }
    // Nor is a Route-less text left behind for the library's own renderer.
    render(m.get(), 1);
    // The call before this one rendered without Routes. The library's renderer must not find that
    // text in the cache and return it.
    char *s = nullptr;
    size_t len = 0;
    ASSERT_EQ(::osip_message_to_str(m.get(), &s, &len), 0);
    text_ptr owned(s);
    EXPECT_EQ(hex(std::string(s, len)), hex(routed));

    char *t = nullptr;
    ASSERT_EQ(osip_message_to_str(m.get(), &t), 0);  // the two-argument form: Routes kept
    text_ptr owned2(t);
    EXPECT_STREQ(t, routed);
}

TEST_F(SipStackRender, RenderingRefusesNullArguments) {
    // Starts as a pointer that is not null, so the check below can tell that the refused call
    // cleared it. A caller may then free the result without looking at the return code.
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(osip_message_to_str_route(nullptr, &s, 0), -1);
    EXPECT_EQ(s, nullptr);
    msg_ptr m = parse(routed);
    ASSERT_TRUE(m);
    EXPECT_EQ(osip_message_to_str_route(m.get(), nullptr, 0), -1);
}

TEST_F(SipStack, StackBuiltAckGoesOutWithoutRoutesWhenRoutesAreDisabled) {
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        no_route = flag;
        sent.clear();
        // The first transaction is still in the stack in its completed state, so the second round
        // needs another branch to avoid matching it.
        std::string branch = std::string("z9hG4bKack") + std::to_string(flag);
        osip_transaction_t *tr = start(ICT, request("INVITE", branch.c_str()));
        ASSERT_NE(tr, nullptr);
        feed(response(486, "Busy Here", "INVITE", branch.c_str()));
        // The INVITE and the ACK. The ACK for a failed INVITE is built by the library inside the
        // transaction, not by the daemon, so leaving out the Routes has to work at the moment of
        // sending.
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_NE(tr->ack, nullptr);
        const std::string &ack = sent[1].text;
        ASSERT_EQ(ack.rfind("ACK sip:bob@127.0.0.1:5070 SIP/2.0\r\n", 0), 0u) << ack;
        // The Route is expected exactly when the flag is 0, for the ACK here and for the INVITE in
        // the next check.
        EXPECT_EQ(ack.find("Route:") != std::string::npos, flag == 0) << ack;
        EXPECT_EQ(sent[0].text.find("Route:") != std::string::npos, flag == 0);
        // The record keeps its Route, so the next hop stays that of the INVITE.
        EXPECT_EQ(osip_list_size(&tr->ack->routes), 1);
        EXPECT_EQ(sent[1].host, sent[0].host);
        EXPECT_EQ(sent[1].port, sent[0].port);
    }
}

TEST_F(SipStackRender, BinaryBodyRoundTripsWithExactLength) {
    // The lengths are given explicitly, because a string built from the literal alone would end at
    // its first zero byte; the first and third payloads would be empty.
    const std::string payloads[] = {std::string("\x00\x0a\x00\xa0", 4), std::string("\x0b\x8a\x00\xa0", 4),
                                    std::string("\x00\x00\x00\x00", 4)};
    const std::string head =
        "INFO sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKbin\r\n"
        "From: <sip:alice@127.0.0.1>;tag=11\r\n"
        "To: <sip:bob@127.0.0.1>;tag=22\r\n"
        "Call-ID: bin@127.0.0.1\r\n"
        "CSeq: 2 INFO\r\n";
    for (const std::string &p : payloads) {
        SCOPED_TRACE(hex(p));
        msg_ptr m = parse(head + "\r\n");
        ASSERT_TRUE(m);
        ASSERT_EQ(osip_message_set_content_type(m.get(), "audio/telephone-event"), 0);
        ASSERT_EQ(osip_message_set_body2(m.get(), p.data(), p.size()), 0);
        char *s = nullptr;
        size_t len = 0;
        ASSERT_EQ(osip_message_to_str2_route(m.get(), &s, 0, &len), 0);
        text_ptr owned(s);
        std::string text(s, len);
        // The renderer pads the body length to a fixed width, hence the run of spaces before the
        // 4. The body follows the empty line with nothing added after it.
        EXPECT_EQ(hex(text), hex(head + "Content-Type: audio/telephone-event\r\nContent-Length:     4\r\n\r\n" + p));

        msg_ptr back = parse(text);
        ASSERT_TRUE(back);
        auto *body = static_cast<osip_body_t *>(osip_list_get(&back->bodies, 0));
        ASSERT_NE(body, nullptr);
        // Built from body->length and not as a C string, since the payload contains zero bytes.
        EXPECT_EQ(hex(std::string(body->body, body->length)), hex(p));
    }
}

TEST_F(SipStackRender, BinaryBodySetterRefusesBadArguments) {
    msg_ptr m = parse(routeless);
    ASSERT_TRUE(m);
    const char data[4] = {0, 1, 2, 3};
    EXPECT_EQ(osip_message_set_body2(nullptr, data, 4), -1);
    EXPECT_EQ(osip_message_set_body2(m.get(), nullptr, 4), -1);
    // A length of 0 is refused like a null pointer, and the check below makes sure that no empty
    // body was left in the message by the refused calls.
    EXPECT_EQ(osip_message_set_body2(m.get(), data, 0), -1);
    EXPECT_EQ(osip_list_size(&m->bodies), 0);
}

// The library's clone copies the text it cached at the last rendering as a C
// string but keeps the full length; with a zero byte in the body, rendering the
// clone from that copy reads past it (the sanitizer build catches that).
TEST_F(SipStackRender, ClonesOfBinaryBodyMessagesRenderWhole) {
    const std::string raw = std::string(
                                "INFO sip:bob@127.0.0.1 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bKcl\r\n"
                                "From: <sip:carol@127.0.0.9>;tag=33\r\n"
                                "To: <sip:bob@127.0.0.1>;tag=44\r\n"
                                "Call-ID: cl@127.0.0.9\r\n"
                                "CSeq: 3 INFO\r\n"
                                "Content-Type: audio/telephone-event\r\n"
                                "Content-Length: 4\r\n\r\n") +
                            std::string("\x00\x0a\x00\xa0", 4);
    // The two rounds differ in who rendered last before the clone is made: the layer, or the
    // library, which leaves its text in the message's cache.
    for (bool library_rendered_first : {false, true}) {
        SCOPED_TRACE(library_rendered_first ? "cached by the library" : "rendered by the layer");
        msg_ptr m = parse(raw);
        ASSERT_TRUE(m);
        std::string want = render(m.get(), 0);
        // The input has one space before the length and the rendered text has five, which makes it
        // four bytes longer; all other bytes are kept.
        ASSERT_EQ(want.size(), raw.size() + 4);  // "Content-Length:     4"
        if (library_rendered_first) {
            // Only the side effect on the message is wanted here, so the text is freed at once.
            char *s = nullptr;
            size_t len = 0;
            ASSERT_EQ(::osip_message_to_str(m.get(), &s, &len), 0);
            osip_free(s);
        }
        osip_message_t *c = nullptr;
        ASSERT_EQ(osip_message_clone(m.get(), &c), 0);
        msg_ptr clone(c);
        EXPECT_EQ(hex(render(clone.get(), 0)), hex(want));
        if (!library_rendered_first) {
            // Nothing current is cached, so even the library renders the clone afresh.
            EXPECT_EQ(m->message_property, 2);
            // A second clone, because rendering the first one may already have changed what it has
            // cached.
            osip_message_t *c2 = nullptr;
            ASSERT_EQ(osip_message_clone(m.get(), &c2), 0);
            msg_ptr clone2(c2);
            char *s = nullptr;
            size_t len = 0;
            ASSERT_EQ(::osip_message_to_str(clone2.get(), &s, &len), 0);
            text_ptr owned(s);
            EXPECT_EQ(hex(std::string(s, len)), hex(want));
        }
    }
}

// ---- '#' in URIs ----------------------------------------------------------------

class SipStackPound : public SipStackRender {
protected:
    // The setting is a global of the process and also changes which characters the library
    // escapes, so it has to be reset before each test.
    void SetUp() override {
        SipStackRender::SetUp();
        // Earlier tests in this process may have switched it on.
        osip_pound_as_alphanum = 0;
        set_osip_pound_as_alphanum(0);
    }
    void TearDown() override {
        // Resets it again afterwards, so that later tests with a # in a URI see the default
        // behaviour.
        SipStackRender::TearDown();
        osip_pound_as_alphanum = 0;
        set_osip_pound_as_alphanum(0);
    }
    // Parses a URI and renders it again. Parsing undoes the escapes and rendering applies them, so
    // the result shows which characters the current setting leaves alone. A URI that does not
    // parse gives the marker text.
    static std::string uri(const char *text) {
        osip_uri_t *u = nullptr;
        osip_uri_init(&u);
        std::string out = "<bad>";
        if (osip_uri_parse(u, text) == 0) {
            char *s = nullptr;
            if (osip_uri_to_str(u, &s) == 0) out = s;
            osip_free(s);
        }
        osip_uri_free(u);
        return out;
    }
};

TEST_F(SipStackPound, PoundIsEscapedUnlessConfigured) {
    // The library's own set, every character of it left as it is.
    EXPECT_EQ(uri("sip:a-_.!~*'()&=+$,;?/#@127.0.0.1"), "sip:a-_.!~*'()&=+$,;?/%23@127.0.0.1");
    // Already escaped input is not escaped twice: %23 is read as # and written as %23, not as
    // %2523.
    EXPECT_EQ(uri("sip:*72%23@127.0.0.1"), "sip:*72%23@127.0.0.1");

    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 0);
    EXPECT_EQ(uri("sip:*72#@127.0.0.1"), "sip:*72%23@127.0.0.1");

    set_osip_pound_as_alphanum(1);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
    EXPECT_EQ(uri("sip:*72#@127.0.0.1"), "sip:*72#@127.0.0.1");
    // With the setting on, the escaped form changes as well, because parsing turns %23 into # and
    // rendering now leaves it so.
    EXPECT_EQ(uri("sip:*72%23@127.0.0.1"), "sip:*72#@127.0.0.1");
    EXPECT_EQ(uri("sip:a-_.!~*'()&=+$,;?/#@127.0.0.1"), "sip:a-_.!~*'()&=+$,;?/#@127.0.0.1");
    EXPECT_EQ(uri("sip:a%20b@127.0.0.1"), "sip:a%20b@127.0.0.1");  // others still escaped

    // 0 leaves it on.
    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
    // The same check through a whole message, as the request line and the To header each render a
    // URI of their own.
    msg_ptr m = parse("OPTIONS sip:*72#@127.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKp\r\n"
                      "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                      "To: <sip:*72#@127.0.0.1>\r\n"
                      "Call-ID: p@127.0.0.1\r\n"
                      "CSeq: 1 OPTIONS\r\n\r\n");
    ASSERT_TRUE(m);
    std::string text = render(m.get(), 0);
    EXPECT_EQ(text.rfind("OPTIONS sip:*72#@127.0.0.1 SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("To: <sip:*72#@127.0.0.1>\r\n"), std::string::npos) << text;
}

// ---- trace ----------------------------------------------------------------------

using SipStackTrace = SipStackRender;

TEST_F(SipStackTrace, LibraryErrorsGoToOurLogAndNothingToStandardOutput) {
    std::vector<std::string> lines;
    // A lambda passed as a plain function pointer cannot capture anything, so the vector travels
    // through the second argument.
    klog_set_sink([](const char *text, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(text); },
                  &lines);
    sipstack_trace_init();
    testing::internal::CaptureStdout();
    // 11 is the full length of the text: seven letters and two line ends of two bytes.
    osip_event_t *evt = osip_parse("garbage\r\n\r\n", 11);
    // A warning lies below the level that is let through, so it must appear neither in the log nor
    // on standard output.
    osip_trace(__FILE__, __LINE__, OSIP_WARNING, nullptr, "a warning\n");
    std::string out = testing::internal::GetCapturedStdout();
    klog_set_sink(nullptr, nullptr);
    EXPECT_EQ(evt, nullptr);
    EXPECT_EQ(out, "");
    bool parse_error = false;
    for (const auto &l : lines) {
        parse_error |= l.find("Could not parse start line") != std::string::npos;
        EXPECT_EQ(l.find("a warning"), std::string::npos);
        EXPECT_EQ(l.find("src/sipstack.cpp:"), 7u) << l;  // our prefix, after the colour
    }
    EXPECT_TRUE(parse_error);
}

}  // namespace
