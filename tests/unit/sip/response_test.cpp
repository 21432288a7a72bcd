// Responses to our INVITE, re-INVITE and BYE from a far end on loopback, through
// the real transport and SIP stack: what the line is told, how often an answer
// is acknowledged, how far challenges and redirects are followed, and what a
// challenged request looks like when it goes out again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/response.h"
#include "support/call_helpers.h"

namespace {

using namespace call_test;

// The line events posted, in order; every event is accepted, the state stays.
std::vector<int> &events() {
    static std::vector<int> e;
    return e;
}
template <int E>
int note(line *) {
    events().push_back(E);
    return 0;
}
#define RT_ROW(E) {E, note<E>, LS_IDLE_ERROR}
constexpr line_op_row k_rows[] = {
    RT_ROW(LNE_TIMEOUT),        RT_ROW(LNE_REMOTE_BUSY),   RT_ROW(LNE_REMOTE_RINGING), RT_ROW(LNE_REMOTE_IN_PROG),
    RT_ROW(LNE_REMOTE_ANSWER),  RT_ROW(LNE_HELD),          RT_ROW(LNE_REINVITE_FAIL),  RT_ROW(LNE_SUCCESS),
    RT_ROW(LNE_FAIL),           RT_ROW(LNE_INVITE_FAIL),   {0, nullptr, 0},
};
#undef RT_ROW
constexpr line_state_entry k_entries[] = {{LS_IDLE_ERROR, k_rows}, {0, nullptr}};
constexpr line_state_handle_t k_handle = {k_entries, nullptr};

const char k_www[] = "WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"n0nce\"\r\n";

class response_fixture : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        if (HasFatalFailure()) return;
        events().clear();
        line_state_handle = &k_handle;
        al = add_alias(0, 1, "1001");
        al->s_server = *al->s_proxy;
        contact *ct = al->current_contact;
        ct->s_login = "1001";
        ct->s_passwd = "s3cret";
    }
    void TearDown() override {
        line_state_handle = &default_line_state_handle;
        call_fixture::TearDown();
    }
    // Dials, and gives back the INVITE as the far end got it.
    std::string dial(const char *text = "2000") {
        EXPECT_EQ(phone_invite(&a.phone, l, text), 0);
        return one();
    }
    // Dials and lets the far end answer 200 with SDP; the INVITE.
    std::string connected() {
        std::string inv = dial();
        deliver(reply(inv, 200, "far1", "", answer_sdp()));
        auto acks = starting(wire(), "ACK ");
        EXPECT_EQ(acks.size(), 1u);
        return inv;
    }
    alias *al = nullptr;
};

// ---- answers ------------------------------------------------------------------------------

TEST_F(response_fixture, ringing_then_answer_is_acknowledged_once) {
    std::string inv = dial();
    deliver(reply(inv, 180));
    EXPECT_TRUE(wire(50).empty()) << "a 180 gets no ACK";
    deliver(reply(inv, 200, "far1", "", answer_sdp("127.0.0.9", 50004)));
    auto sent = wire();
    ASSERT_EQ(starting(sent, "ACK ").size(), 1u) << "the SIP side acknowledged the 200";
    ASSERT_TRUE(l->call);
    EXPECT_EQ(phone_ack(&a.phone, l->call), 0) << "the line handler's ACK of the same 200";
    EXPECT_TRUE(starting(wire(50), "ACK ").empty()) << "... sends nothing more";
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_RINGING, LNE_REMOTE_ANSWER}));
    EXPECT_EQ(l->call->invite_tr, nullptr);
    ASSERT_TRUE(l->call->remote_sdp);
    EXPECT_EQ(l->call->dialog->state, DIALOG_CONFIRMED);
    EXPECT_STREQ(l->call->dialog->remote_tag, "far1");
}

TEST_F(response_fixture, answer_on_hold_and_answer_with_media_level_address) {
    struct row {
        const char *what;
        std::string sdp;
        int event;
    } rows[] = {
        {"session address 0.0.0.0", answer_sdp("0.0.0.0"), LNE_HELD},
        {"only a media-level address",
         "v=0\r\no=far 1 1 IN IP4 127.0.0.9\r\ns=-\r\nt=0 0\r\nm=audio 50000 RTP/AVP 0\r\nc=IN IP4 127.0.0.9\r\n",
         LNE_REMOTE_ANSWER},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        events().clear();
        std::string inv = dial();
        deliver(reply(inv, 200, "far1", "", r.sdp));
        EXPECT_EQ(starting(wire(), "ACK ").size(), 1u);
        EXPECT_EQ(events(), std::vector<int>{r.event});
        ASSERT_TRUE(l->call);
        EXPECT_EQ(phone_bye(&a.phone, l->call), 0);
        wire();
    }
}

TEST_F(response_fixture, early_media_then_answer_without_sdp) {
    std::string inv = dial();
    deliver(reply(inv, 183, "far1", "", answer_sdp("127.0.0.9", 50002)));
    ASSERT_TRUE(l->call && l->call->remote_sdp);
    EXPECT_EQ(l->call->ack_cseq, std::stoi(header(inv, "CSeq")));
    deliver(reply(inv, 200));
    auto acks = starting(wire(), "ACK ");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(header(acks[0], "CSeq"), std::to_string(std::stoi(header(inv, "CSeq"))) + " ACK");
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_IN_PROG, LNE_REMOTE_ANSWER}));
    ASSERT_TRUE(l->call);
    EXPECT_STREQ(sdp_message_c_addr_get(l->call->remote_sdp.get(), -1, 0), "127.0.0.9") << "the 183's SDP stands";
}

TEST_F(response_fixture, second_fork_ringing_keeps_the_first_dialog) {
    std::string inv = dial();
    deliver(reply(inv, 180, "forkA"));
    ASSERT_TRUE(l->call && l->call->dialog);
    osip_dialog_t *first = l->call->dialog.get();
    deliver(reply(inv, 180, "forkB"));
    EXPECT_EQ(l->call->dialog.get(), first);
    EXPECT_STREQ(l->call->dialog->remote_tag, "forkA");
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_RINGING, LNE_REMOTE_RINGING}));
}

TEST_F(response_fixture, answer_after_cancel_gets_ack_then_bye) {
    std::string inv = dial();
    deliver(reply(inv, 180));
    ASSERT_EQ(phone_cancel(&a.phone, l->call), 0);
    ASSERT_EQ(starting(wire(), "CANCEL ").size(), 1u);
    EXPECT_EQ(l->call, nullptr);
    events().clear();
    deliver(reply(inv, 200, "far1", "", answer_sdp()));
    auto sent = wire();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_line(sent[0]).rfind("ACK sip:2000@127.0.0.1", 0), 0u) << first_line(sent[0]);
    EXPECT_EQ(first_line(sent[1]).rfind("BYE sip:2000@127.0.0.1", 0), 0u) << first_line(sent[1]);
    EXPECT_EQ(header(sent[1], "Call-ID"), header(inv, "Call-ID"));
    EXPECT_NE(header(sent[1], "To").find("tag=far1"), std::string::npos);
    EXPECT_TRUE(events().empty()) << "no line has that call any more";
}

TEST_F(response_fixture, reinvite_answer_from_a_new_address_moves_the_channel) {
    connected();
    ASSERT_EQ(phone_reinvite(&a.phone, l, 1), 0);
    std::string re = one();
    gw.clear();
    deliver(reply(re, 200, "far1", "", answer_sdp("127.0.0.77", 50010)));
    EXPECT_EQ(starting(wire(), "ACK ").size(), 1u);
    bool moved = false;
    for (auto &s : gw.requests())
        if (s.req.code == MG_SET_CHANNEL_INFO && s.req.info.remote_rtp &&
            s.req.info.remote_rtp->sin_addr.s_addr == htonl(0x7f00004d) &&
            ntohs(s.req.info.remote_rtp->sin_port) == 50010)
            moved = true;
    EXPECT_TRUE(moved) << "the channel was not set to 127.0.0.77:50010";
    EXPECT_EQ(l->call->reinvite_tr, nullptr);
    EXPECT_TRUE(events().empty() || events() == std::vector<int>{LNE_REMOTE_ANSWER}) << "a re-INVITE answer posts nothing";
}

TEST_F(response_fixture, unusable_answers_are_logged_and_end_or_keep_the_call) {
    struct row {
        const char *what;
        int status;
        const char *content_type;  // null: no body at all
        std::string body;
        std::vector<int> events;
        bool call_left;
        const char *then;  // what the far end gets next, "" for nothing
    } rows[] = {
        {"183 whose body is no SDP", 183, "text/plain", "hello", {}, true, ""},
        {"200 with a truncated SDP", 200, "application/sdp", "v=0\r\no=far 1", {LNE_REMOTE_BUSY}, false, "ACK BYE"},
        {"200 without a body", 200, nullptr, "", {LNE_REMOTE_BUSY}, false, "ACK BYE"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        events().clear();
        std::string inv = dial();
        std::string text = reply(inv, r.status);
        if (r.content_type)
            text.replace(text.find("Content-Length: 0\r\n\r\n"), std::string::npos,
                         std::string("Content-Type: ") + r.content_type + "\r\nContent-Length: " +
                             std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
        deliver(text);
        std::string methods;
        for (auto &m : wire(50)) methods += (methods.empty() ? "" : " ") + first_line(m).substr(0, first_line(m).find(' '));
        EXPECT_EQ(methods, r.then);
        EXPECT_EQ(events(), r.events);
        EXPECT_EQ(l->call != nullptr, r.call_left);
        if (l->call) {
            EXPECT_EQ(phone_cancel(&a.phone, l->call), 0);
            wire(50);
        }
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session is left";
    }
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(response_fixture, final_errors_end_the_call_with_their_status) {
    for (int status : {486, 404, 503, 603}) {
        SCOPED_TRACE(status);
        events().clear();
        std::string inv = dial();
        deliver(reply(inv, status));
        EXPECT_EQ(l->call, nullptr);
        EXPECT_EQ(events(), std::vector<int>{LNE_REMOTE_BUSY});
        if (status < 500) {
            EXPECT_EQ(l->last_error, status);
        }
        EXPECT_EQ(gw.open_sessions(0), 0);
        wire(50);
    }
}

TEST_F(response_fixture, challenged_invite_is_resent_five_times_at_most) {
    std::string inv = dial();
    const std::string callid = header(inv, "Call-ID");
    const std::string from = header(inv, "From");
    int cseq = std::stoi(header(inv, "CSeq"));
    for (int i = 1; i <= CALL_MAX_AUTH_RESENDS; ++i) {
        SCOPED_TRACE(i);
        deliver(reply(inv, 401, "ch" + std::to_string(i), k_www));
        auto sent = starting(wire(), "INVITE ");
        ASSERT_EQ(sent.size(), 1u);
        inv = sent[0];
        EXPECT_EQ(header(inv, "Call-ID"), callid);
        EXPECT_EQ(header(inv, "From"), from) << "the same From, tag included";
        EXPECT_EQ(std::stoi(header(inv, "CSeq")), ++cseq);
        EXPECT_NE(header(inv, "Authorization").find("Digest username=\"1001\""), std::string::npos);
        EXPECT_NE(body_of(inv).find("m=audio"), std::string::npos);
        EXPECT_TRUE(events().empty());
    }
    deliver(reply(inv, 401, "ch6", k_www));
    EXPECT_TRUE(starting(wire(50), "INVITE ").empty()) << "a sixth challenge is a final error";
    EXPECT_EQ(l->last_error, 401);
    EXPECT_EQ(events(), std::vector<int>{LNE_REMOTE_BUSY});
    EXPECT_EQ(l->call, nullptr);
}

TEST_F(response_fixture, a_stranger_gets_no_credentials) {
    al->s_proxy = "192.0.2.1";
    al->s_server = "192.0.2.1";
    std::string inv = dial(("sip:bob@127.0.0.1:" + std::to_string(peer_port())).c_str());
    deliver(reply(inv, 407, "x", "Proxy-Authenticate: Digest realm=\"evil\", nonce=\"n\"\r\n"));
    EXPECT_TRUE(starting(wire(50), "INVITE ").empty());
    EXPECT_EQ(l->last_error, 407);
    EXPECT_EQ(events(), std::vector<int>{LNE_REMOTE_BUSY});
}

TEST_F(response_fixture, challenged_reinvite_stays_in_the_dialog_five_times_at_most) {
    connected();
    events().clear();
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string re = one();
    for (int i = 1; i <= CALL_MAX_AUTH_RESENDS; ++i) {
        SCOPED_TRACE(i);
        deliver(reply(re, 401, "far1", k_www));
        auto sent = starting(wire(), "INVITE ");
        ASSERT_EQ(sent.size(), 1u);
        re = sent[0];
        EXPECT_NE(header(re, "To").find("tag=far1"), std::string::npos) << "still a re-INVITE: " << header(re, "To");
        EXPECT_NE(body_of(re).find("a=sendonly"), std::string::npos) << "still the hold offer";
        EXPECT_NE(header(re, "Authorization"), "<none>");
    }
    ASSERT_TRUE(l->call);
    EXPECT_NE(l->call->reinvite_tr, nullptr);
    EXPECT_TRUE(events().empty());
    deliver(reply(re, 401, "far1", k_www));
    EXPECT_TRUE(starting(wire(50), "INVITE ").empty()) << "a sixth challenge is a final error";
    EXPECT_EQ(events(), std::vector<int>{LNE_REINVITE_FAIL});
}

TEST_F(response_fixture, redirects_are_followed_a_few_times_only) {
    std::string inv = dial();
    int invites = 1;
    for (int i = 0; i < 10; ++i) {
        deliver(reply(inv, 302, "r" + std::to_string(i)));  // its Contact is the far end itself
        auto next = starting(wire(), "INVITE ");
        if (next.empty()) break;
        ++invites;
        inv = next[0];
    }
    EXPECT_EQ(invites, CALL_MAX_REDIRECT_INVITES);
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(events(), std::vector<int>{LNE_REMOTE_BUSY});
    EXPECT_EQ(gw.open_sessions(0), 0);
}

// ---- REFER without a transfer session ---------------------------------------------------------

TEST_F(response_fixture, refer_outcome_reaches_the_line_of_the_current_call) {
    connected();
    struct row {
        int status;
        int event;
    } rows[] = {{202, LNE_SUCCESS}, {403, LNE_FAIL}, {503, LNE_FAIL}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        events().clear();
        ASSERT_EQ(phone_refer(&a.phone, l->call, "sip:3000@orv.test", nullptr, nullptr), 0);
        deliver(reply(one(), r.status));
        EXPECT_EQ(events(), std::vector<int>{r.event});
        EXPECT_TRUE(l->call) << "the call stays";
    }
}

// ---- BYE ----------------------------------------------------------------------------------

TEST_F(response_fixture, challenged_bye_is_resent_by_its_own_transaction) {
    connected();
    ASSERT_EQ(phone_bye(&a.phone, l->call), 0);
    std::string bye = one();
    // Another hang-up of the same account takes the account's BYE slot.
    al->bye_transaction = nullptr;
    for (int i = 1; i <= CALL_MAX_AUTH_RESENDS; ++i) {
        SCOPED_TRACE(i);
        deliver(reply(bye, 401, "far1", k_www));
        auto sent = starting(wire(), "BYE ");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(header(sent[0], "Call-ID"), header(bye, "Call-ID"));
        EXPECT_NE(header(sent[0], "Authorization"), "<none>");
        bye = sent[0];
        al->bye_transaction = nullptr;
    }
    deliver(reply(bye, 401, "far1", k_www));
    EXPECT_TRUE(starting(wire(50), "BYE ").empty()) << "the sixth challenge is not answered";
}

// ---- a refused hold in operation mode 5 -------------------------------------------------------

TEST_F(response_fixture, mode5_a_488_to_a_hold_gives_back_the_call_it_was_for) {
    // Two held calls; the far end of the one held last refuses its hold.
    connected();
    call *first = l->call;
    ASSERT_TRUE(first);
    first->kind = CALL_KIND_HELD;
    klist_push_back(&l->calls, std::exchange(l->call, nullptr));
    std::string inv = dial("2001");
    deliver(reply(inv, 200, "far2", "", answer_sdp()));
    ASSERT_EQ(starting(wire(), "ACK ").size(), 1u);
    call *second = l->call;
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string re = one();
    second->kind = CALL_KIND_HELD;
    klist_push_back(&l->calls, std::exchange(l->call, nullptr));

    line_state_handle = line_mode_state_handles[5];
    l->state = LS_HOLDING;
    deliver(reply(re, 488, "far2"));
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, second) << "the head of the pending calls is not the call refused";
    ASSERT_EQ(l->calls.count, 1);
    EXPECT_EQ(klist_first(&l->calls), first);
}

}  // namespace
