// Requests from the far end other than INVITE, through the real transport and
// SIP stack on loopback. The far end's BYE: what is answered, which call ends
// and who ends it; the line runs its real table, so the handler that takes
// LNE_CALL_END destroys the current call and the sanitizers catch a second
// destroy or a read of the destroyed call. Then the caller's CANCEL of a
// ringing or waiting call, INFO with DTMF and caller information, NOTIFY, REFER
// and unknown methods, and what each does to the calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "sip/request.h"
#include "support/call_helpers.h"
#include "ui/uitrans.h"

namespace {

using namespace call_test;

class bye_fixture : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        if (HasFatalFailure()) return;
        add_alias(0, 1, "1001");
    }
    // A call of the line whose dialog the far end's BYE names; its INVITE.
    std::string answered_call() {
        std::string inv = connected_call();
        wire(50);
        EXPECT_TRUE(l->call && l->call->dialog);
        return inv;
    }
    // The far end's BYE inside the dialog of that INVITE.
    std::string bye_for(const std::string &inv, const std::string &call_id = "") const {
        std::string to = header(inv, "To");
        return "BYE sip:1001@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port()) + ";branch=z9hG4bKfarbye" + std::to_string(++byes) +
               "\r\nFrom: " + to + ";tag=far1\r\nTo: " + header(inv, "From") + "\r\nCall-ID: " +
               (call_id.empty() ? header(inv, "Call-ID") : call_id) + "\r\nCSeq: 7 BYE\r\nMax-Forwards: 70\r\n" +
               "Content-Length: 0\r\n\r\n";
    }
    // The status lines of what went to the far end.
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const auto &m : wire()) out.push_back(first_line(m));
        return out;
    }
    mutable int byes = 0;
};

// The line's current call: answered 200 and ended by the line handler, which
// closes its gateway session; the call record is gone, destroyed once, also
// when the line still listed the call among its pending calls.
TEST_F(bye_fixture, current_call_is_ended_once_by_its_line) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "also listed as pending" : "current only");
        std::string inv = answered_call();
        ASSERT_TRUE(l->call);
        ASSERT_GE(l->call->session_id, 0) << "the call has its gateway session";
        l->state = LS_CONNECTED;
        if (listed) klist_push_back(&l->calls, l->call);
        deliver(bye_for(inv));
        EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
        EXPECT_EQ(l->call, nullptr);
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(l->state, LS_CALL_END);
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session left";
        l->state = LS_IDLE;
    }
}

// A pending call (held here, the line busy with nothing else): its session
// closes, it leaves the pending calls. While the line is holding, the BYE
// leaves it listed, media closed, and the line's refresh releases exactly that
// call with the call-end treatment.
TEST_F(bye_fixture, pending_call_is_ended_here_unless_the_line_holds_it) {
    struct row {
        const char *what;
        int state;
        int left_listed;
        int end_state;
    } rows[] = {{"line idle", LS_IDLE, 0, LS_IDLE}, {"line holding", LS_HOLDING, 0, LS_CALL_END}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string inv = answered_call();
        ASSERT_TRUE(l->call);
        call *c = std::exchange(l->call, nullptr);
        c->kind = CALL_KIND_HELD;
        klist_push_back(&l->calls, c);
        l->state = r.state;
        deliver(bye_for(inv));
        EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
        EXPECT_EQ(l->calls.count, r.left_listed);
        EXPECT_EQ(l->state, r.end_state);
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session left";
        if (r.left_listed) {
            EXPECT_EQ(static_cast<call *>(klist_first(&l->calls))->session_id, -1);
        }
        klist_empty(&l->calls);
        line_reset_timer(l, line_call_end_timeout_timer);  // the call-end treatment
        l->state = LS_IDLE;
    }
}

// A BYE for no call: 481, or 200 in provider mode 1; nothing of the line's
// call is touched.
TEST_F(bye_fixture, bye_for_no_call_is_481_or_200_in_provider_mode) {
    std::string inv = answered_call();
    l->state = LS_CONNECTED;
    for (int pmode : {0, 1}) {
        SCOPED_TRACE(pmode);
        gi_pmode = pmode;
        deliver(bye_for(inv, "stranger-" + std::to_string(pmode) + "@127.0.0.1"));
        auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(pmode == 1 ? "SIP/2.0 200" : "SIP/2.0 481", 0), 0u) << got[0];
        ASSERT_TRUE(l->call);
        EXPECT_GE(l->call->session_id, 0);
        EXPECT_EQ(l->state, LS_CONNECTED);
    }
    gi_pmode = 0;
}

}  // namespace

namespace {

using namespace call_test;

std::vector<int> &events() {
    static std::vector<int> e;
    return e;
}
// The handler that ends the call the way the line's own does, or only notes.
bool &end_in_handler() {
    static bool b = false;
    return b;
}
template <int E>
int note(line *l) {
    events().push_back(E);
    if (E == LNE_CALL_END && end_in_handler()) call_destroy(std::exchange(l->call, nullptr));
    return 0;
}
#define RQ_ROW(E) {E, note<E>, LS_RINGING}
constexpr line_op_row k_rows[] = {RQ_ROW(LNE_CALL_END), RQ_ROW(LNE_REFRESH), {0, nullptr, 0}};
#undef RQ_ROW
constexpr line_state_entry k_entries[] = {{LS_RINGING, k_rows}, {0, nullptr}};
constexpr line_state_handle_t k_handle = {k_entries, nullptr};

class request_fixture : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        if (HasFatalFailure()) return;
        // The calls are made here by hand, on the stack's INVITE server
        // transactions: the phone's own INVITE handling stays out.
        leave_invites_unanswered();
        if (HasFatalFailure()) return;
        events().clear();
        end_in_handler() = false;
        line_state_handle = &k_handle;
        l->state = LS_RINGING;
        info_dtmf_counter_reset();
        al = add_alias(0, 1, "alice");
        al->s_server = *al->s_proxy;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ui_fd = fds[0];
        pipe_w = fds[1];
        ASSERT_EQ(ksock_register(&a.sockets, ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, l), 0);
        l->ui_sock = ui_fd;
        l->ui_peer_path = "/nonexistent/ui-peer";
    }
    void TearDown() override {
        line_state_handle = &default_line_state_handle;
        call_fixture::TearDown();
        if (pipe_w >= 0) close(pipe_w);
    }
    std::vector<std::string> ui() {
        std::vector<std::string> out;
        ksock *s = ksock_find(&a.sockets, ui_fd);
        while (s && s->send_queue.count) {
            auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
            std::string t(b->data.begin(), b->data.end());
            if (!t.empty() && t.back() == '\0') t.pop_back();
            out.push_back(t);
            send_buf_destroy(b);
        }
        return out;
    }

    // bob calls alice; the line rings it with our tag "us1", current or waiting.
    call *incoming(bool current, const std::string &branch = "z9hG4bK-inv1") {
        deliver(from_peer("INVITE", branch, 1, "", "", answer_sdp()));
        osip_transaction_t *ist = first(&osip()->osip_ist_transactions);
        EXPECT_NE(ist, nullptr);
        if (!ist) return nullptr;
        call *c = call_create(l);
        c->invite_tr = ist;
        osip_message_t *ringing = parse(response(180, "Ringing", "us1"));
        osip_dialog_t *d = nullptr;
        EXPECT_EQ(osip_dialog_init_as_uas(&d, ist->orig_request, ringing), 0);
        osip_message_free(ringing);
        c->dialog.reset(d);
        answer(response(180, "Ringing", "us1"));
        wire(50);
        if (current) {
            l->call = c;
        } else {
            c->kind = CALL_KIND_WAITING;
            klist_push_back(&l->calls, c);
        }
        ui();
        return c;
    }
    // A request of bob's inside that call.
    std::string in_call(const std::string &method, const std::string &branch, int cseq, const std::string &extra,
                        const std::string &body = "", const std::string &type = "") const {
        std::string t = method + " sip:alice@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                        "127.0.0.1:" + std::to_string(peer_port()) + ";branch=" + branch +
                        "\r\nFrom: <sip:bob@127.0.0.1>;tag=from1\r\nTo: <sip:alice@127.0.0.1>;tag=us1\r\n"
                        "Call-ID: call1@127.0.0.1\r\nCSeq: " +
                        std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n" + extra;
        if (!type.empty()) t += "Content-Type: " + type + "\r\n";
        return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The status line's code of each message the peer got, in order.
    static std::vector<std::string> statuses(const std::vector<std::string> &msgs) {
        std::vector<std::string> out;
        for (const auto &m : msgs) out.push_back(m.substr(0, m.find("\r\n")));
        return out;
    }
    static std::string tag_of(const std::string &to) {
        size_t at = to.find("tag=");
        return at == std::string::npos ? "" : to.substr(at + 4);
    }
    // The INVITE transactions are done with; the next round makes new ones.
    void drop_ists() {
        while (auto *tr = first(&osip()->osip_ist_transactions)) {
            osip_remove_transaction(osip(), tr);
            klist_delete_ex(&a.phone.finished_transactions, tr,
                            [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
            osip_transaction_free(tr);
        }
    }
    // The far end's own address, where a transfer target is reached.
    std::string peer() const { return "127.0.0.1:" + std::to_string(peer_port()); }
    int calls_left() const { return static_cast<int>(l->calls.count) + (l->call ? 1 : 0); }

    alias *al = nullptr;
    int ui_fd = -1;
    int pipe_w = -1;
};

// ---- CANCEL -------------------------------------------------------------------------------------

// The caller cancels while the line rings: 200 to the CANCEL, 487 with the
// 180's tag to the INVITE, the line told; the call is gone once, whether the
// line's handler ended it or not.
TEST_F(request_fixture, cancel_of_a_ringing_call) {
    for (bool handler_ends : {false, true}) {
        SCOPED_TRACE(handler_ends ? "the handler ends the call" : "the handler leaves it");
        end_in_handler() = handler_ends;
        events().clear();
        const std::string branch = handler_ends ? "z9hG4bK-inv2" : "z9hG4bK-inv1";
        incoming(true, branch);
        deliver(from_peer("CANCEL", branch, 1));
        auto got = wire();
        auto ok = starting(got, "SIP/2.0 200");
        auto term = starting(got, "SIP/2.0 487");
        ASSERT_EQ(ok.size(), 1u);
        EXPECT_EQ(header(ok[0], "CSeq"), "1 CANCEL");
        ASSERT_EQ(term.size(), 1u);
        EXPECT_EQ(header(term[0], "CSeq"), "1 INVITE");
        EXPECT_EQ(tag_of(header(term[0], "To")), "us1");
        EXPECT_EQ(events(), std::vector<int>{LNE_CALL_END});
        EXPECT_EQ(calls_left(), 0);
        drop_ists();
    }
}

TEST_F(request_fixture, cancel_of_a_waiting_call_reports_a_missed_call_of_our_number) {
    struct row {
        const char *number;  // the account's number
        int mul_svr;         // with the account's i_id 2
        std::vector<std::string> ui;
    } rows[] = {{"alice", 0, {"CDR I bob \"\" 0 0"}}, {"9999", 0, {}}, {"alice", 1, {"CDR I #1bob \"\" 0 0"}}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.number) + (r.mul_svr ? " several servers" : ""));
        events().clear();
        gi_mul_svr = r.mul_svr;
        al->i_id = r.mul_svr ? 2 : 0;
        al->current_contact->s_dial_digits = r.number;
        const std::string branch = std::string("z9hG4bK-") + r.number + std::to_string(r.mul_svr);
        incoming(false, branch);
        deliver(from_peer("CANCEL", branch, 1));
        auto got = wire();
        EXPECT_EQ(starting(got, "SIP/2.0 200").size(), 1u);
        EXPECT_EQ(starting(got, "SIP/2.0 487").size(), 1u);
        EXPECT_EQ(ui(), r.ui);
        EXPECT_EQ(events(), std::vector<int>{LNE_REFRESH});
        EXPECT_EQ(l->calls.count, 0);
        drop_ists();
    }
}

// A CANCEL after our final response cancels nothing: 200, and the call stays.
TEST_F(request_fixture, cancel_after_our_200_changes_nothing) {
    call *c = incoming(true);
    answer(response(200, "OK", "us1"));
    wire(50);
    deliver(from_peer("CANCEL", "z9hG4bK-inv1", 1));
    auto got = wire();
    EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 200 OK"});
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(l->call, c);
}

// The CANCEL must name the INVITE's transaction: the same dialog is not enough.
TEST_F(request_fixture, cancel_with_another_branch_is_unknown) {
    call *c = incoming(true);
    deliver(from_peer("CANCEL", "z9hG4bK-another", 1));
    auto got = wire();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(starts_with(got[0], "SIP/2.0 481 "));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(l->call, c);
    EXPECT_EQ(c->invite_tr->last_response->status_code, 180) << "the INVITE is still unanswered";
}

// ---- INFO ---------------------------------------------------------------------------------------

TEST_F(request_fixture, info_bodies_to_the_ui) {
    incoming(true);
    struct row {
        const char *what;
        std::string body;
        std::string type;
        std::vector<std::string> ui;
    } rows[] = {
        {"dtmf relay", "Signal=5\r\nDuration=160\r\n", "application/dtmf-relay", {"DTMF 5"}},
        {"spaces around =", "Signal = 5\r\nDuration= 160\r\n", "application/dtmf-relay", {"DTMF 5"}},
        {"caller on the second line", "Reason: x\r\n  calling-number: 5551234\r\n", "text/plain",
         {"SCRI 5551234 pending"}},
        {"waiting tone off", "stop CallWaitingTone", "text/plain", {"SCRI"}},
        {"nothing known", "Hello\r\nthere", "text/plain", {}},
        {"no value", "Signal=\r\n", "application/dtmf-relay", {}},
        {"a second command smuggled after LF", "Signal=5\nSCRI evil", "application/dtmf-relay", {"DTMF 5"}},
        {"a second command smuggled in the number", std::string("calling-number: 1\x1b" "2\r\n"), "text/plain",
         {"SCRI 1 pending"}},
        {"junk", std::string("\x01\x02=:\r\r\r\n\n", 9), "text/plain", {}},
        {"60 KB", "Signal=" + std::string(60000, '7'), "application/dtmf-relay", {"DTMF 7777777777777777"}},
    };
    int cseq = 2;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        deliver(in_call("INFO", "z9hG4bK-info" + std::to_string(cseq), cseq, "", r.body, r.type));
        ++cseq;
        auto got = wire();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(starts_with(got[0], "SIP/2.0 200 "));
        EXPECT_EQ(tag_of(header(got[0], "To")), "us1") << "a request in the dialog keeps its tag";
        EXPECT_EQ(ui(), r.ui);
    }
}

TEST_F(request_fixture, telephone_event_infos_count_digits_and_unknown_calls_get_481) {
    incoming(true);
    for (int i = 0; i < 3; ++i) {
        deliver(in_call("INFO", "z9hG4bK-te" + std::to_string(i), 2 + i, "", std::string("\x05\x80\x0a\xa0", 4),
                        "audio/telephone-event"));
        EXPECT_EQ(starting(wire(), "SIP/2.0 200").size(), 1u);
        EXPECT_EQ(ui(), std::vector<std::string>{"DTMF " + std::to_string(i)});
    }
    std::string stranger = in_call("INFO", "z9hG4bK-x", 9, "", "Signal=1\r\n", "application/dtmf-relay");
    stranger.replace(stranger.find("call1@"), 6, "callX@");
    deliver(stranger);
    auto got = wire();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(starts_with(got[0], "SIP/2.0 481 "));
    EXPECT_TRUE(ui().empty());
}

// ---- NOTIFY and unknown methods ---------------------------------------------------------------------

TEST_F(request_fixture, notify_and_unknown_methods_get_an_answer) {
    incoming(true);
    struct row {
        std::string method, extra, status;
    } rows[] = {
        {"NOTIFY", "Event: refer\r\n", "SIP/2.0 200"},
        {"NOTIFY", "Event: refer;id=3\r\n", "SIP/2.0 200"},
        {"NOTIFY", "Event: presence\r\n", "SIP/2.0 489"},
        {"NOTIFY", "", "SIP/2.0 489"},
        {"PUBLISH", "", "SIP/2.0 501"},
    };
    int cseq = 2;
    for (const row &r : rows) {
        SCOPED_TRACE(r.method + " " + r.extra);
        deliver(in_call(r.method, "z9hG4bK-n" + std::to_string(cseq), cseq, r.extra));
        ++cseq;
        auto got = wire();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(starts_with(got[0], r.status)) << got[0];
    }
    EXPECT_NE(l->call, nullptr);
}

// ---- REFER --------------------------------------------------------------------------------------

TEST_F(request_fixture, refer_calls_the_target_before_its_202) {
    call *c = incoming(true);
    answer(response(200, "OK", "us1"));
    wire(50);
    deliver(in_call("REFER", "z9hG4bK-r1", 2, "Refer-To: <sip:3000@" + peer() + ">\r\n"));
    auto got = wire();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(starting(got, "INVITE sip:3000@").size(), 1u);
    EXPECT_EQ(starting(got, "SIP/2.0 202 ").size(), 1u);
    EXPECT_EQ(l->call, c);
    ASSERT_EQ(l->ct_sessions.count, 1);
    EXPECT_NE(static_cast<ct_session *>(klist_first(&l->ct_sessions))->second_call->invite_tr, nullptr);

    // A second REFER while that transfer runs is refused.
    deliver(in_call("REFER", "z9hG4bK-r2", 3, "Refer-To: <sip:3001@orv.test>\r\n"));
    got = wire();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(starts_with(got[0], "SIP/2.0 491 ")) << got[0];
}

TEST_F(request_fixture, refer_with_replaces_carries_it_to_the_target) {
    incoming(true);
    answer(response(200, "OK", "us1"));
    wire(50);
    deliver(in_call("REFER", "z9hG4bK-r1", 2,
                    "Refer-To: <sip:3000@" + peer() + "?Replaces=abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>\r\n"));
    auto invites = starting(wire(), "INVITE sip:3000@");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(header(invites[0], "Replaces"), "abc@h;to-tag=t1;from-tag=f1") << invites[0];
}

TEST_F(request_fixture, refer_refused) {
    struct row {
        const char *what;
        std::string extra;
        bool current;
        int any_target;
        std::string status;
    } rows[] = {
        {"no Refer-To", "", true, 0, "SIP/2.0 400 "},
        {"not the current call", "Refer-To: <sip:3000@orv.test>\r\n", false, 0, "SIP/2.0 400 "},
        {"a foreign target", "Refer-To: <sip:3000@toll.example>\r\n", true, 0, "SIP/2.0 403 "},
        // The INVITE to the target cannot be made: no 202.
        {"no number to call from", "Refer-To: <sip:3000@orv.test>\r\n", true, 0, "SIP/2.0 400 "},
    };
    contact *number = al->current_contact;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        gi_refer_any_target = r.any_target;
        al->current_contact = std::string(r.what) == "no number to call from" ? nullptr : number;
        const std::string n = std::to_string(&r - rows);
        call *c = incoming(r.current, "z9hG4bK-inv" + n);
        deliver(in_call("REFER", "z9hG4bK-rr" + n, 2, r.extra));
        auto got = wire();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(starts_with(got[0], r.status)) << got[0];
        EXPECT_EQ(l->ct_sessions.count, 0);
        al->current_contact = number;
        // The next row's call is a new one.
        call *gone = r.current ? std::exchange(l->call, nullptr)
                               : static_cast<call *>(klist_remove_get(&l->calls, c, call_simple_cmp));
        call_destroy(gone);
        drop_ists();
    }
}

// The transferor hangs up while we call its target: the session's first call
// goes, and neither the line nor the session keeps a reference to it; the
// call to the target is cancelled with it.
TEST_F(request_fixture, transferor_bye_during_the_transfer_leaves_no_dangling_reference) {
    incoming(true);
    answer(response(200, "OK", "us1"));
    wire(50);
    deliver(in_call("REFER", "z9hG4bK-r1", 2, "Refer-To: <sip:3000@orv.test>\r\n"));
    wire();
    ASSERT_EQ(l->ct_sessions.count, 1);
    auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
    deliver(in_call("BYE", "z9hG4bK-b1", 3, ""));
    auto got = wire();
    ASSERT_EQ(starting(got, "SIP/2.0 200").size(), 1u);
    // The target is at its own host, not at the peer: the CANCEL is looked for
    // among the stack's client transactions.
    int cancels = 0;
    for (int i = 0; auto *tr = static_cast<osip_transaction_t *>(
                        osip_list_get(&a.phone.osip->osip_nict_transactions, i));
         i++)
        if (tr->orig_request && MSG_IS_CANCEL(tr->orig_request)) cancels++;
    EXPECT_EQ(cancels, 1) << "the INVITE to the target is cancelled";
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_EQ(s->second_call, nullptr) << "the cancelled target call is gone with its reference";
    EXPECT_EQ(s->state, CT_RELEASING);
    advance_ms(2001);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->ct_sessions.count, 0) << "the session is removed 2 s later";
}

// ---- lookups ------------------------------------------------------------------------------------

TEST_F(request_fixture, users_and_contacts_from_a_message) {
    osip_message_t *m = parse(from_peer("MESSAGE", "z9hG4bK-m"));
    ASSERT_TRUE(m);
    EXPECT_STREQ(get_username_from_msg(m), "bob");
    EXPECT_EQ(get_contact_from_received_msg(m, al), al->current_contact) << "To is alice, our number";
    al->current_contact->s_dial_digits = "1001";
    EXPECT_EQ(get_contact_from_received_msg(m, al), nullptr);
    EXPECT_EQ(get_username_from_msg(nullptr), nullptr);
    osip_message_free(m);
}

}  // namespace
