// The transport's filters against a real libosip2 stack and real loopback
// sockets: the 2xx and 180 re-sent outside the stack until their ACK, CANCEL
// removing one kept response, repeated INVITEs and 2xx responses, the spam
// pattern, and Route headers left out under -r. The application timers run on a
// fake clock; datagrams are real.
#include <regex.h>

#include "support/transport_helpers.h"

namespace transport_test {
namespace {

class filters : public transport_fixture {
protected:
    // The peer's INVITE reaches the stack and makes an INVITE server transaction.
    void incoming_invite() {
        leave_invites_unanswered();
        deliver(from_peer("INVITE", "z9hG4bK-inv1"));
        ASSERT_NE(first(&osip()->osip_ist_transactions), nullptr);
        ASSERT_EQ(osip_transaction_get_your_instance(first(&osip()->osip_ist_transactions)), &a);
    }
    // Moves the clock in 100 ms steps for `ms`, running the loop each time, and
    // returns the fake time (ms since the fixture's start) of every datagram the
    // peer got.
    std::vector<long long> run_for(long long ms, std::vector<std::string> *texts = nullptr) {
        std::vector<long long> at;
        const long long start = 1800000000000LL;
        for (long long t = 0; t < ms; t += 100) {
            advance_ms(100);
            pass(0);
            settle();
            for (auto &d : peer_drain(0)) {
                at.push_back(now_ms() - start);
                if (texts) texts->push_back(d.bytes);
            }
        }
        return at;
    }
};

TEST_F(filters, a_2xx_is_resent_every_500_ms_until_a_matching_ack) {
    struct row {
        const char *name;
        int ack_after;        // re-sends seen before the peer acknowledges; -1 never
        const char *ack_tag;  // To tag of that ACK
        int ack_cseq;         // CSeq number of that ACK (the INVITE's is 1)
        bool stops;
        int min_resends, max_resends;
    } rows[] = {
        {"no ACK: about 20 re-sends over 10 s, then the timer ends", -1, "", 1, false, 19, 21},
        {"matching ACK after 3 re-sends stops them", 3, "to1", 1, true, 3, 3},
        {"an ACK of another dialog stops nothing", 2, "other", 1, false, 19, 21},
        {"an ACK with the same tags and another CSeq stops nothing", 2, "to1", 2, false, 19, 21},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        log_capture log;
        ASSERT_NO_FATAL_FAILURE(incoming_invite());
        answer(response(200, "OK", "to1"));
        auto first_send = peer_drain(1000);
        ASSERT_EQ(first_send.size(), 1u);
        EXPECT_TRUE(starts_with(first_send[0].bytes, "SIP/2.0 200 OK"));
        EXPECT_TRUE(log.has("the message is INVITE"));
        ASSERT_EQ(a.phone.resend_list.count, 1);

        std::vector<long long> at;
        if (r.ack_after >= 0) {
            while (static_cast<int>(at.size()) < r.ack_after) {
                auto more = run_for(100);
                at.insert(at.end(), more.begin(), more.end());
                ASSERT_LT(now_ms() - 1800000000000LL, 20000) << "re-sends stopped early";
            }
            std::string ack = from_peer("ACK", "z9hG4bK-ack1", r.ack_cseq, r.ack_tag);
            deliver(ack);
        }
        auto rest = run_for(12000);
        at.insert(at.end(), rest.begin(), rest.end());
        int n = static_cast<int>(at.size());
        EXPECT_GE(n, r.min_resends);
        EXPECT_LE(n, r.max_resends);
        for (size_t i = 1; i < at.size(); i++)
            EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), 500.0, 100.0) << "interval " << i;
        if (r.stops) {
            EXPECT_TRUE(log.has("tag & cseq matched!"));
            EXPECT_EQ(a.phone.resend_list.count, 0);
            EXPECT_EQ(a.timers.items.count, 0);
        } else {
            EXPECT_TRUE(log.has("timeout!"));
            EXPECT_EQ(a.timers.items.count, 0) << "the re-send timer ended";
            // The record itself goes with the next received message.
            EXPECT_EQ(a.phone.resend_list.count, 1);
            deliver(from_peer("OPTIONS", "z9hG4bK-opt1"));
            EXPECT_EQ(a.phone.resend_list.count, 0);
            EXPECT_TRUE(log.has("Delete 1 resend message!"));
        }
    }
}

TEST_F(filters, a_180_is_resent_every_60_s_until_the_final_answer_is_acknowledged) {
    unanswer_exp = 180000;  // kept 170 s
    log_capture log;
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    answer(response(180, "Ringing", "to1"));
    ASSERT_EQ(peer_drain(1000).size(), 1u);
    ASSERT_EQ(a.phone.resend_list.count, 1);
    std::vector<std::string> texts;
    auto at = run_for(125000, &texts);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_NEAR(static_cast<double>(at[0]), 60000.0, 200.0);
    EXPECT_NEAR(static_cast<double>(at[1] - at[0]), 60000.0, 200.0);
    EXPECT_TRUE(starts_with(texts[0], "SIP/2.0 180 Ringing"));
    // The ACK of a final error response carries the 180's To tag: the 180 stops.
    deliver(from_peer("ACK", "z9hG4bK-inv1", 1, "to1"));
    EXPECT_EQ(a.phone.resend_list.count, 0);
    EXPECT_TRUE(run_for(70000).empty());
}

TEST_F(filters, a_180_stops_at_its_expiry) {
    unanswer_exp = 32000;  // kept 22 s: no re-send at all
    log_capture log;
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    answer(response(180, "Ringing", "to1"));
    ASSERT_EQ(peer_drain(1000).size(), 1u);
    EXPECT_TRUE(run_for(61000).empty());
    EXPECT_TRUE(log.has("timeout!"));
    EXPECT_EQ(a.timers.items.count, 0);
}

TEST_F(filters, cancel_removes_one_kept_response_and_still_reaches_the_stack) {
    log_capture log;
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    answer(response(180, "Ringing", "to1"));
    answer(response(200, "OK", "to1"));
    peer_drain(500);
    ASSERT_EQ(a.phone.resend_list.count, 2);
    deliver(from_peer("CANCEL", "z9hG4bK-inv1", 1, "", "CANCEL"));
    EXPECT_TRUE(log.has("is Cancel!"));
    ASSERT_EQ(a.phone.resend_list.count, 1);
    // The newest record (the 200) went; the 180 stays.
    auto *left = static_cast<resend_msg *>(klist_first(&a.phone.resend_list));
    EXPECT_EQ(left->message->status_code, 180);
    EXPECT_FALSE(log.has("resend message filtered!"));
    // A CANCEL of another caller (From tag) removes nothing.
    std::string other = from_peer("CANCEL", "z9hG4bK-inv1", 1, "", "CANCEL");
    other.replace(other.find("tag=from1"), 9, "tag=from2");
    deliver(other);
    EXPECT_EQ(a.phone.resend_list.count, 1);
}

// A copy of the INVITE answered with 200 is kept for 10 s.
void keep_invite(app *a, osip_message_t *invite) {
    rerecv_msg *r = rerecv_msg_create(&a->phone);
    osip_message_t *clone = nullptr;
    ASSERT_EQ(osip_message_clone(invite, &clone), 0);
    r->message.reset(clone);
    timeval now{};
    ktimer_now(&now);
    r->expiry = now;
    r->expiry.tv_sec += 10;
    klist_push(&a->phone.rerecv_list, r);
}

TEST_F(filters, a_repeated_invite_is_dropped_for_10_s_then_reaches_the_stack) {
    log_capture log;
    std::string invite = from_peer("INVITE", "z9hG4bK-inv1");
    osip_message_t *m = parse(invite);
    ASSERT_NE(m, nullptr);
    keep_invite(&a, m);
    osip_message_free(m);

    deliver(invite);
    EXPECT_TRUE(log.has("is invite msg!"));
    EXPECT_TRUE(log.has("rerecv message filtered!"));
    EXPECT_EQ(first(&osip()->osip_ist_transactions), nullptr);

    // Another INVITE (new CSeq) is not the one kept.
    log.clear();
    deliver(from_peer("INVITE", "z9hG4bK-inv2", 2));
    EXPECT_FALSE(log.has("rerecv message filtered!"));
    EXPECT_NE(first(&osip()->osip_ist_transactions), nullptr);

    advance_ms(10001);
    log.clear();
    deliver(invite);
    EXPECT_TRUE(log.has("Delete 1 message!"));
    EXPECT_FALSE(log.has("rerecv message filtered!"));
    EXPECT_TRUE(log.has("new transaction!"));
    EXPECT_EQ(a.phone.rerecv_list.count, 0);
    EXPECT_EQ(osip_list_size(&osip()->osip_ist_transactions), 2);
}

TEST_F(filters, a_repeated_2xx_is_answered_with_the_stored_ack) {
    log_capture log;
    // The ACK this user agent sent for a 2xx to its own INVITE.
    std::string ack_text = "ACK sip:bob@127.0.0.1:" + std::to_string(peer_port()) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port()) +
                           ";branch=z9hG4bK-ack9\r\nFrom: <sip:bob@127.0.0.1>;tag=from1\r\n"
                           "To: <sip:alice@127.0.0.1>;tag=to1\r\nCall-ID: call1@127.0.0.1\r\nCSeq: 1 ACK\r\n"
                           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    rerecv_msg *r = rerecv_msg_create(&a.phone);
    r->message.reset(parse(ack_text));
    ASSERT_NE(r->message, nullptr);
    r->host = "127.0.0.1";
    r->port = peer_port();
    r->app = &a;
    ktimer_now(&r->expiry);
    r->expiry.tv_sec += 10;
    klist_push(&a.phone.rerecv_list, r);

    struct row {
        const char *name;
        std::string to_tag;
        int cseq;  // the acknowledged INVITE's is 1
        bool answered;
    } rows[] = {
        {"the same 2xx again", "to1", 1, true},
        {"and once more", "to1", 1, true},
        {"a 2xx of another dialog", "to2", 1, false},
        {"a 2xx with the same tags and another CSeq", "to1", 2, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        log.clear();
        deliver(response(200, "OK", c.to_tag, "z9hG4bK-inv7", c.cseq));
        auto got = peer_drain(c.answered ? 1000 : 100);
        if (c.answered) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(starts_with(got[0].bytes, "ACK sip:bob@127.0.0.1"));
            EXPECT_NE(got[0].bytes.find("branch=z9hG4bK-ack9"), std::string::npos);
            EXPECT_TRUE(log.has("rerecv message filtered!"));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(log.has("no transaction found!"));
        }
    }
    // After 10 s the ACK is forgotten.
    advance_ms(10001);
    deliver(response(200, "OK", "to1", "z9hG4bK-inv7"));
    EXPECT_TRUE(peer_drain(100).empty());
    EXPECT_EQ(a.phone.rerecv_list.count, 0);
}

TEST_F(filters, an_ack_with_a_body_that_is_not_sdp_is_dropped) {
    log_capture log;
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    answer(response(200, "OK", "to1"));
    peer_drain(500);
    std::string ack = from_peer("ACK", "z9hG4bK-ack1", 1, "to1", "", "hello");
    ack.replace(ack.find("application/sdp"), 15, "text/plain");
    deliver(ack);
    EXPECT_TRUE(log.has("no sdp in message for ack!"));
    EXPECT_TRUE(log.has("resend message filtered!"));
    EXPECT_EQ(a.phone.resend_list.count, 0);
}

TEST_F(filters, an_ack_with_sdp_goes_to_the_call_of_its_dialog) {
    log_capture log;
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    answer(response(200, "OK", "to1"));
    peer_drain(500);
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    deliver(from_peer("ACK", "z9hG4bK-ack1", 1, "to1", "", sdp));
    EXPECT_TRUE(log.has("transport process ack"));
    // No call has this dialog: the ACK goes on to the stack, which has no
    // transaction for it.
    EXPECT_TRUE(log.has("can't find call!"));
    EXPECT_FALSE(log.has("resend message filtered!"));
    EXPECT_TRUE(log.has("no transaction found! type = "));

    // A broken SDP body goes on to the stack too.
    ASSERT_NO_FATAL_FAILURE(incoming_invite());
    log.clear();
    deliver(from_peer("INVITE", "z9hG4bK-inv3", 3));
    osip_transaction_t *ist = nullptr;
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(&osip()->osip_ist_transactions, &it)); tr;
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (tr->orig_request && std::string(tr->orig_request->cseq->number) == "3") ist = tr;
    ASSERT_NE(ist, nullptr);
    osip_message_t *ok = parse(response(200, "OK", "to3", "z9hG4bK-inv3", 3));
    osip_transaction_add_event(ist, osip_new_outgoing_sipmessage(ok));
    settle();
    peer_drain(500);
    log.clear();
    deliver(from_peer("ACK", "z9hG4bK-ack3", 3, "to3", "", "not an sdp"));
    EXPECT_TRUE(log.has("sdp errror!"));
    EXPECT_FALSE(log.has("resend message filtered!"));
}

// ---- spam filter ---------------------------------------------------------------------

class spam : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        ASSERT_EQ(regcomp(&gs_spam_regex, gs_spam_pattern, REG_EXTENDED | REG_NEWLINE), 0);
    }
    void TearDown() override {
        regfree(&gs_spam_regex);
        transport_fixture::TearDown();
    }
};

TEST_F(spam, the_pattern_matches_within_one_line_only) {
    struct row {
        const char *name;
        const char *text;
        int expect;
    } rows[] = {
        {"BYE and the agent on one line", "BYE sip:a@b SIP/2.0 User-Agent: RTC/1.2\r\n", 1},
        {"CANCEL from SJPhone on one line",
         "CANCEL sip:x SIP/2.0 user-agent: RTC/1.2 Server: SJLabs-SJPhone/1.0\r\n", 1},
        {"486 reason with agent and server on one line",
         "SIP/2.0 486 Do Not Disturb User-Agent: RTC/1.2 Server: SJLabs-SJPhone/1.0", 1},
        {"the 486 reason and the User-Agent on two lines",
         "SIP/2.0 486 Do Not Disturb\r\nUser-Agent: RTC/1.2\r\nServer: SJLabs-SJPhone/1.0\r\n", 0},
        {"BYE and the agent on two lines", "BYE sip:a@b SIP/2.0\r\nUser-Agent: RTC/1.2\r\n", 0},
        {"an ordinary BYE", "BYE sip:a@b SIP/2.0\r\nUser-Agent: orv\r\n", 0},
    };
    gi_spam_filter = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(transport_spam_filter(r.text), r.expect);
    }
    log_capture log;
    gi_spam_filter = 0;
    EXPECT_EQ(transport_spam_filter(rows[0].text), 0);
    EXPECT_TRUE(log.has("no need to check spam!"));
}

TEST_F(spam, a_matching_datagram_is_dropped_before_the_activity_time) {
    gi_spam_filter = 1;
    log_capture log;
    a.phone.last_activity = 1;
    std::string bye = from_peer("BYE", "z9hG4bK-bye1", 2, "to1", "",
                                "", "Subject: bye User-Agent: RTC/1.2\r\n");
    deliver(bye);
    EXPECT_TRUE(log.has("message filtered by spam filter!"));
    EXPECT_EQ(a.phone.last_activity, 1);
    EXPECT_EQ(first(&osip()->osip_nist_transactions), nullptr);

    // The same BYE with the User-Agent on its own line passes.
    log.clear();
    deliver(from_peer("BYE", "z9hG4bK-bye2", 2, "to1", "", "", "User-Agent: RTC/1.2\r\n"));
    EXPECT_FALSE(log.has("message filtered by spam filter!"));
    EXPECT_GT(a.phone.last_activity, 1);
    EXPECT_TRUE(log.has("new transaction!"));
}

// ---- Route headers under -r ---------------------------------------------------------------

TEST_F(filters, no_route_option_leaves_routes_out_of_requests_responses_and_stack_acks) {
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag ? "-r 1" : "without -r");
        TearDown();
        SetUp();
        gi_disable_route_field = flag;
        // An INVITE of ours with a Route, answered 486 by the peer: the stack
        // builds the ACK from the INVITE's Routes.
        std::string invite = "INVITE sip:bob@127.0.0.1:" + std::to_string(peer_port()) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port()) +
                             ";branch=z9hG4bK-out1;rport\r\nRoute: <sip:127.0.0.1:" + std::to_string(peer_port()) +
                             ";lr>\r\nFrom: <sip:alice@127.0.0.1>;tag=a1\r\nTo: <sip:bob@127.0.0.1>\r\n"
                             "Call-ID: out1@127.0.0.1\r\nCSeq: 20 INVITE\r\nMax-Forwards: 70\r\n"
                             "Content-Length: 0\r\n\r\n";
        osip_message_t *m = parse(invite);
        ASSERT_NE(m, nullptr);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(sipstack_transaction_init(&tr, ICT, osip(), m), 0);
        osip_transaction_set_your_instance(tr, &a);
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
        settle();
        auto sent = peer_drain(1000);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes.find("Route:") != std::string::npos, flag == 0) << sent[0].bytes;

        std::string busy = "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port()) +
                           ";branch=z9hG4bK-out1;rport\r\nFrom: <sip:alice@127.0.0.1>;tag=a1\r\n"
                           "To: <sip:bob@127.0.0.1>;tag=b1\r\nCall-ID: out1@127.0.0.1\r\nCSeq: 20 INVITE\r\n"
                           "Content-Length: 0\r\n\r\n";
        deliver(busy);
        settle();
        auto ack = peer_drain(1000);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_TRUE(starts_with(ack[0].bytes, "ACK ")) << ack[0].bytes;
        EXPECT_EQ(ack[0].bytes.find("Route:") != std::string::npos, flag == 0) << ack[0].bytes;
        // The message records keep their Routes either way.
        EXPECT_EQ(osip_list_size(&tr->orig_request->routes), 1);

        // A response of ours that carries a Route (an outbound-proxy Route).
        ASSERT_NO_FATAL_FAILURE(incoming_invite());
        answer(response(183, "Session Progress", "to1", "z9hG4bK-inv1", 1,
                        "Route: <sip:127.0.0.1:" + std::to_string(peer_port()) + ";lr>\r\n"));
        auto resp = peer_drain(1000);
        ASSERT_EQ(resp.size(), 1u);
        EXPECT_EQ(resp[0].bytes.find("Route:") != std::string::npos, flag == 0) << resp[0].bytes;
        // A 183 is not kept for re-sending.
        EXPECT_EQ(a.phone.resend_list.count, 0);
    }
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// A kept INVITE is a clone; the library copies a clone's cached text as a C
// string, so a body with a NUL byte used to be read past its end when the clone
// was rendered. Both sides are rendered afresh.
TEST(rerecv_compare, a_clone_with_a_nul_in_its_body_is_compared_safely) {
    parser_init();  // no stack context here to do it
    std::string body("v=0\r\n\0x\r\n", 9);
    std::string text = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-n\r\n"
                       "From: <sip:bob@127.0.0.1>;tag=f\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: n@127.0.0.1\r\n"
                       "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 9\r\n\r\n" + body;
    osip_message_t *original = parse_message(text);
    ASSERT_NE(original, nullptr);
    // The library's own renderer leaves its text cached in the message.
    char *cached = nullptr;
    size_t len = 0;
    ASSERT_EQ(::osip_message_to_str(original, &cached, &len), 0);
    osip_free(cached);
    rerecv_msg r;
    rerecv_msg_init(&r, nullptr);
    osip_message_t *clone = nullptr;
    ASSERT_EQ(osip_message_clone(original, &clone), 0);
    r.message.reset(clone);
    EXPECT_EQ(rerecv_msg_inv_cmp(&r, original), 0);
    osip_message_t *other = parse_message(
        std::string(text).replace(text.find("CSeq: 1"), 7, "CSeq: 2"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rerecv_msg_inv_cmp(&r, other), 1);
    // Only a kept INVITE matches an INVITE.
    EXPECT_EQ(rerecv_msg_inv_resp_cmp(&r, original), 1);
    osip_message_free(other);
    osip_message_free(original);
    rerecv_msg_destroy(&r);
}

}  // namespace
}  // namespace transport_test
