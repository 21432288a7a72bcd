// Responses to our INVITE, re-INVITE and BYE from a far end on loopback, through
// the real transport and SIP stack: what the line is told, how often an answer
// is acknowledged, how far challenges and redirects are followed, and what a
// challenged request looks like when it goes out again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "line/session.h"
#include "sip/phone_call.h"
#include "sip/response.h"
#include "support/call_helpers.h"

namespace {

using namespace call_test;

// The line events posted, in order; every event is accepted, the state stays.
std::vector<int> &events() {
    // One list serves the whole test program, since the handlers are plain functions that know no
    // fixture. SetUp empties it, and a test that looks only at later events empties it again.
    static std::vector<int> e;
    return e;
}
// The handler receives nothing but the line, so the event code has to be part of the function's
// type. Each code gives a function of its own, and that function records the code it was made for.
template <int E>
int note(line *) {
    events().push_back(E);
    return 0;
}
// Writing the code once keeps the event a row matches and the event its handler records from
// drifting apart.
#define RT_ROW(E) {E, note<E>, LS_IDLE_ERROR}
// The table travels as a bare pointer without a length, so the zero row must stay last. A response
// that should post some other event needs a row here before a test can see it.
constexpr line_op_row k_rows[] = {
    RT_ROW(LNE_TIMEOUT),        RT_ROW(LNE_REMOTE_BUSY),   RT_ROW(LNE_REMOTE_RINGING), RT_ROW(LNE_REMOTE_IN_PROG),
    RT_ROW(LNE_REMOTE_ANSWER),  RT_ROW(LNE_HELD),          RT_ROW(LNE_REINVITE_FAIL),  RT_ROW(LNE_SUCCESS),
    RT_ROW(LNE_FAIL),           RT_ROW(LNE_INVITE_FAIL),   {0, nullptr, 0},
};
#undef RT_ROW
constexpr line_state_entry k_entries[] = {{LS_IDLE_ERROR, k_rows}, {0, nullptr}};
// The global line_state_handle keeps a pointer to this object, so the object and both tables under
// it need static storage.
constexpr line_state_handle_t k_handle = {k_entries, nullptr};

// The tests splice this text into a reply among its headers, so it must bring its own line end.
const char k_www[] = "WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"n0nce\"\r\n";

// A test sends through a phone_ function, takes what reached the far end from one() or wire(),
// builds an answer out of that very request and delivers it. The result then shows in events(), in
// the line's call and in the gateway's open sessions.
class response_fixture : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the check is
        // needed before the line and account are used here.
        if (HasFatalFailure()) return;
        events().clear();
        // This is a global, so TearDown has to put the default back or later tests would run on
        // the recording table.
        line_state_handle = &k_handle;
        al = add_alias(0, 1, "1001");
        // The challenge tests need the far end to count as the account's own server.
        // a_stranger_gets_no_credentials points both names elsewhere and expects the challenge to
        // stay unanswered.
        al->s_server = *al->s_proxy;
        contact *ct = al->current_contact;
        ct->s_login = "1001";
        ct->s_passwd = "s3cret";
    }
    void TearDown() override {
        line_state_handle = &default_line_state_handle;
        // Sessions go first, with their timers; a transferee session shares its
        // first call with the line.
        for (klist_item *it = l ? l->ct_sessions.head : nullptr; it; it = it->next) {
            auto *s = static_cast<ct_session *>(it->obj);
            // With its pointer cleared, the session no longer claims the call, and the line is
            // left as the one owner that ends it.
            if (s->first_call == l->call) s->first_call = nullptr;
        }
        // googletest runs TearDown also after a fatal failure in SetUp, when the line may not
        // exist yet.
        if (l) klist_empty(&l->ct_sessions);
        call_fixture::TearDown();
    }
    // Dials, and gives back the INVITE as the far end got it.
    std::string dial(const char *text = "2000") {
        // ASSERT macros return without a value and so cannot stand in a function that returns a
        // string. The helpers use EXPECT and carry on.
        EXPECT_EQ(phone_invite(&a.phone, l, text), 0);
        // Taking the INVITE off the wire here means that a later wire() shows only what was sent
        // after it.
        return one();
    }
    // Dials and lets the far end answer 200 with SDP; the INVITE.
    std::string connected() {
        std::string inv = dial();
        // The answer posts LNE_REMOTE_ANSWER, which stays in events(). Tests that check later
        // events clear the list after calling this.
        deliver(reply(inv, 200, "far1", "", answer_sdp()));
        // Reading the ACK here also drains it, so the next one() of the test finds the next
        // request.
        auto acks = starting(wire(), "ACK ");
        EXPECT_EQ(acks.size(), 1u);
        return inv;
    }
    alias *al = nullptr;

    // ---- transfers
    // As transferee: the connected call got a REFER and calls the target; the
    // target's INVITE.
    std::string calling_target(ct_session **out) {
        connected();
        // The target has the same address and port as the transferor, so both legs arrive at one
        // socket and are told apart by Call-ID.
        const std::string target = "<sip:3000@127.0.0.1:" + std::to_string(peer_port()) + ">";
        // The REFER itself is not played. The call starts where the line would act on it, with the
        // Refer-To address as text.
        EXPECT_EQ(phone_transfer_invite(&a.phone, l, target.c_str()), 0);
        *out = static_cast<ct_session *>(klist_first(&l->ct_sessions));
        EXPECT_TRUE(*out);
        return one();
    }
    // As transferor: the connected call, moved off the line into a session in
    // `state`; the call's INVITE.
    std::string transferring(ct_session **out, int state, call *second = nullptr) {
        std::string inv = connected();
        // The exchange leaves the line without a call, so the session alone holds it and a test
        // can see whether it is given back.
        call *c = std::exchange(l->call, nullptr);
        l->state = LS_IDLE;  // an idle line takes a transferee back as its call
        *out = ct_session_add_transferor(l, c, second);
        EXPECT_TRUE(*out);
        // The state is set by hand, which skips the earlier steps of the transfer and lets a test
        // start at the answer it is about.
        if (*out) (*out)->state = state;
        return inv;
    }
    // A request of the far end in the dialog our INVITE made.
    std::string in_dialog(const std::string &inv, const std::string &method, int cseq, const std::string &extra,
                          const std::string &body) const {
        // The far end speaks here, so the roles swap: its From is our To plus the tag far1 that
        // connected() answered with, and its To is our From with our own tag. The branch is made
        // of method and CSeq, as in z9hG4bK-NOTIFY6, so a caller must raise cseq for each request
        // or the stack takes it for a retransmission.
        return method + " sip:1001@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port()) + ";branch=z9hG4bK-" + method + std::to_string(cseq) +
               "\r\nFrom: " + header(inv, "To") + ";tag=far1\r\nTo: " + header(inv, "From") +
               "\r\nCall-ID: " + header(inv, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
};

// ---- answers ------------------------------------------------------------------------------

TEST_F(response_fixture, ringing_then_answer_is_acknowledged_once) {
    std::string inv = dial();
    deliver(reply(inv, 180));
    EXPECT_TRUE(wire(50).empty()) << "a 180 gets no ACK";
    // The media address differs from the signalling address, as the SDP alone decides where audio
    // goes.
    deliver(reply(inv, 200, "far1", "", answer_sdp("127.0.0.9", 50004)));
    auto sent = wire();
    ASSERT_EQ(starting(sent, "ACK ").size(), 1u) << "the SIP side acknowledged the 200";
    ASSERT_TRUE(l->call);
    EXPECT_EQ(phone_ack(&a.phone, l->call), 0) << "the line handler's ACK of the same 200";
    EXPECT_TRUE(starting(wire(50), "ACK ").empty()) << "... sends nothing more";
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_RINGING, LNE_REMOTE_ANSWER}));
    // The pointer must go once the INVITE has its final answer, because responses are matched to a
    // call by the address of their transaction.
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
        // Each row dials anew, so the call is hung up and its BYE drained before the next INVITE
        // is awaited.
        EXPECT_EQ(phone_bye(&a.phone, l->call), 0);
        wire();
    }
}

TEST_F(response_fixture, early_media_then_answer_without_sdp) {
    std::string inv = dial();
    deliver(reply(inv, 183, "far1", "", answer_sdp("127.0.0.9", 50002)));
    ASSERT_TRUE(l->call && l->call->remote_sdp);
    // The number is already stored at the 183, before any ACK is due. stoi stops at the blank, so
    // a header such as "20 INVITE" gives 20.
    EXPECT_EQ(l->call->ack_cseq, std::stoi(header(inv, "CSeq")));
    // A 200 without a body ends the call when no SDP came before it, as
    // unusable_answers_are_logged_and_end_or_keep_the_call shows. Here the 183 has supplied the
    // SDP, so the call goes on.
    deliver(reply(inv, 200));
    auto acks = starting(wire(), "ACK ");
    ASSERT_EQ(acks.size(), 1u);
    // SIP wants the ACK to carry the number of the INVITE it acknowledges with the method changed,
    // so "20 INVITE" is followed by "20 ACK".
    EXPECT_EQ(header(acks[0], "CSeq"), std::to_string(std::stoi(header(inv, "CSeq"))) + " ACK");
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_IN_PROG, LNE_REMOTE_ANSWER}));
    ASSERT_TRUE(l->call);
    // Index -1 asks oSIP for the session-level connection line instead of that of a media section.
    EXPECT_STREQ(sdp_message_c_addr_get(l->call->remote_sdp.get(), -1, 0), "127.0.0.9") << "the 183's SDP stands";
}

TEST_F(response_fixture, second_fork_ringing_keeps_the_first_dialog) {
    std::string inv = dial();
    deliver(reply(inv, 180, "forkA"));
    ASSERT_TRUE(l->call && l->call->dialog);
    // The address is kept to show that the dialog object itself survives. The tag check below also
    // catches a dialog that was rebuilt in the same place.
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
    // The line lets go of the call as soon as the CANCEL is out, without waiting for a final
    // response.
    EXPECT_EQ(l->call, nullptr);
    events().clear();
    // This 200 crosses the CANCEL on the way. The far end now believes that the call is up, so it
    // needs the ACK to stop repeating its answer and then a BYE to end the call.
    deliver(reply(inv, 200, "far1", "", answer_sdp()));
    auto sent = wire();
    ASSERT_EQ(sent.size(), 2u);
    // rfind with position 0 looks for the text at the very start only, which makes it a test for a
    // prefix.
    EXPECT_EQ(first_line(sent[0]).rfind("ACK sip:2000@127.0.0.1", 0), 0u) << first_line(sent[0]);
    EXPECT_EQ(first_line(sent[1]).rfind("BYE sip:2000@127.0.0.1", 0), 0u) << first_line(sent[1]);
    EXPECT_EQ(header(sent[1], "Call-ID"), header(inv, "Call-ID"));
    EXPECT_NE(header(sent[1], "To").find("tag=far1"), std::string::npos);
    EXPECT_TRUE(events().empty()) << "no line has that call any more";
}

TEST_F(response_fixture, reinvite_answer_from_a_new_address_moves_the_channel) {
    connected();
    // The last argument chooses the direction offered: 1 gives a=sendrecv and 0 gives a=sendonly,
    // as one_reinvite_at_a_time checks.
    ASSERT_EQ(phone_reinvite(&a.phone, l, 1), 0);
    std::string re = one();
    // The first answer already set the channel, so the recorded requests are dropped and only
    // those caused by the new address count.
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
    // The list was not cleared after connected(), so the one LNE_REMOTE_ANSWER of the first answer
    // may be in it. A second one would fail the check.
    EXPECT_TRUE(events().empty() || events() == std::vector<int>{LNE_REMOTE_ANSWER}) << "a re-INVITE answer posts nothing";
}

TEST_F(response_fixture, unusable_answers_are_logged_and_end_or_keep_the_call) {
    // A 183 is provisional, so an unreadable body leaves the call ringing on. A 200 sets up a
    // dialog even when its SDP is useless, so it has to be acknowledged and then ended with a BYE,
    // and the line hears LNE_REMOTE_BUSY.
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
        // The plain reply ends with an empty Content-Length, which is cut off and written again
        // with the type, the true length and the body. For "hello" the new length is 5. The row
        // without a type keeps the reply as it is.
        if (r.content_type)
            text.replace(text.find("Content-Length: 0\r\n\r\n"), std::string::npos,
                         std::string("Content-Type: ") + r.content_type + "\r\nContent-Length: " +
                             std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
        deliver(text);
        std::string methods;
        // The first word of each message is joined with blanks, so an ACK followed by a BYE reads
        // "ACK BYE" and a wrong order fails as well.
        for (auto &m : wire(50)) methods += (methods.empty() ? "" : " ") + first_line(m).substr(0, first_line(m).find(' '));
        EXPECT_EQ(methods, r.then);
        EXPECT_EQ(events(), r.events);
        EXPECT_EQ(l->call != nullptr, r.call_left);
        // Only the 183 leaves an unanswered call behind, which is cancelled so that the next row
        // starts on a free line.
        if (l->call) {
            EXPECT_EQ(phone_cancel(&a.phone, l->call), 0);
            wire(50);
        }
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session is left";
    }
}

// Answers a careless far end sends: each 200 is still acknowledged exactly once,
// the call either goes on (and is hung up here) or ends with the line told, and
// nothing is left at the gateway. A 200 of a call nobody placed gets nothing.
TEST_F(response_fixture, malformed_answers_are_acknowledged_once_and_leave_nothing) {
    struct row {
        const char *what;
        // The answer is built from the INVITE of the same row, because Call-ID, branch and tags
        // have to match a request that was really sent.
        std::function<std::string(const std::string &)> answer;  // from our INVITE
        size_t acks;
    };
    const row rows[] = {
        {"no Contact",
         [this](const std::string &inv) {
             // The header is cut from its name through its line end. The 2 covers the CR and LF,
             // without which a blank line would end the headers too early.
             std::string r = reply(inv, 200, "far1", "", answer_sdp());
             size_t at = r.find("Contact:");
             return r.erase(at, r.find("\r\n", at) + 2 - at);
         },
         1},
        {"no To tag", [this](const std::string &inv) { return reply(inv, 200, "", "", answer_sdp()); }, 1},
        {"junk Record-Route",
         [this](const std::string &inv) { return reply(inv, 200, "far1", "Record-Route: <<junk\r\n", answer_sdp()); },
         1},
        {"a 200 for no call of ours",
         [this](const std::string &inv) {
             // Both marks are changed, as the branch would still lead to our transaction and the
             // Call-ID to our dialog. The branch value ends at the next parameter or at the line
             // end, whichever comes first.
             std::string r = reply(inv, 200, "far1", "", answer_sdp());
             const std::string id = header(inv, "Call-ID");
             r.replace(r.find(id), id.size(), "nobody@127.0.0.9");
             size_t br = r.find("branch=");
             r.replace(br, r.find_first_of(";\r", br) - br, "branch=z9hG4bK-nobody");
             return r;
         },
         0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        events().clear();
        std::string inv = dial();
        deliver(r.answer(inv));
        auto sent = wire(50);
        EXPECT_EQ(starting(sent, "ACK ").size(), r.acks);
        // A copy is taken before hanging up, so the choice below rests on what the answer alone
        // caused.
        const std::vector<int> ev = events();
        // An answered call needs a BYE. One whose INVITE is still open, as after the 200 that
        // belongs to nobody, can only be cancelled.
        if (l->call && !ev.empty() && ev.back() == LNE_REMOTE_ANSWER) {
            EXPECT_EQ(phone_bye(&a.phone, l->call), 0);
        } else if (l->call) {
            EXPECT_EQ(phone_cancel(&a.phone, l->call), 0);
        }
        sent = wire(50);
        EXPECT_EQ(starting(sent, "ACK ").size(), 0u) << "acknowledged once only";
        // Whatever record the hang-up leaves on the line is destroyed here, so the next row dials
        // without an old call.
        if (l->call) {
            call_destroy(l->call);
            l->call = nullptr;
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
        // The status is compared only for the 4xx rows. For 503 and 603 the test settles for the
        // event, the cleared call and the closed gateway session.
        if (status < 500) {
            EXPECT_EQ(l->last_error, status);
        }
        EXPECT_EQ(gw.open_sessions(0), 0);
        // Drains what followed the failure, so that the next status reads its own INVITE first.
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
        // The challenge answers the latest INVITE, as inv is replaced in every round. Each carries
        // a new To tag, which must not turn the next INVITE into one inside a dialog.
        deliver(reply(inv, 401, "ch" + std::to_string(i), k_www));
        auto sent = starting(wire(), "INVITE ");
        ASSERT_EQ(sent.size(), 1u);
        inv = sent[0];
        EXPECT_EQ(header(inv, "Call-ID"), callid);
        EXPECT_EQ(header(inv, "From"), from) << "the same From, tag included";
        // The number rises by exactly one for each resend: after an INVITE with CSeq 20 the five
        // resends carry 21 to 25.
        EXPECT_EQ(std::stoi(header(inv, "CSeq")), ++cseq);
        EXPECT_NE(header(inv, "Authorization").find("Digest username=\"1001\""), std::string::npos);
        EXPECT_NE(body_of(inv).find("m=audio"), std::string::npos);
        // A challenge that can still be answered is kept from the line, which hears only of the
        // final outcome.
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
    // The pointer has to follow each resend to its new transaction, or the answer to the last one
    // would find no call.
    EXPECT_NE(l->call->reinvite_tr, nullptr);
    EXPECT_TRUE(events().empty());
    deliver(reply(re, 401, "far1", k_www));
    EXPECT_TRUE(starting(wire(50), "INVITE ").empty()) << "a sixth challenge is a final error";
    // The refusal of a re-INVITE has an event of its own, as it concerns a call that is already
    // up, while a refused first INVITE gives LNE_REMOTE_BUSY.
    EXPECT_EQ(events(), std::vector<int>{LNE_REINVITE_FAIL});
}

// The far end had a re-INVITE of its own going: ours is sent again after the
// random delay, with the same offer, and the call stays.
TEST_F(response_fixture, reinvite_refused_with_491_goes_again_after_the_random_delay) {
    connected();
    events().clear();
    call *c = l->call;
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string re = one();
    deliver(reply(re, 491, "far1"));
    // This is the ACK that SIP demands for any final answer to an INVITE, a refusal included.
    EXPECT_EQ(starting(wire(), "ACK ").size(), 1u);
    EXPECT_TRUE(events().empty()) << "the call is not ended";
    ASSERT_EQ(l->call, c);
    EXPECT_EQ(phone_reinvite(&a.phone, l, 1), -1) << "the held offer still waits to go again";
    // The clock is moved by hand and the timers run only when called. 2099 ms is one short of the
    // smallest delay, 2100. With the 1902 ms below the total is 4001, just past the greatest,
    // 4000, so the random value drawn does not matter.
    advance_ms(2099);
    ktimer_run(&a.timers);
    EXPECT_TRUE(starting(wire(50), "INVITE ").empty()) << "we chose the Call-ID: at least 2.1 s";
    advance_ms(1902);
    ktimer_run(&a.timers);
    auto again = starting(wire(), "INVITE ");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(body_of(again[0]), body_of(re)) << "the same offer";
    EXPECT_NE(header(again[0], "To").find("tag=far1"), std::string::npos);
    // It goes out as a new request in the dialog. With the old number the far end would take it
    // for a repeat of the one it refused.
    EXPECT_GT(std::stoi(header(again[0], "CSeq")), std::stoi(header(re, "CSeq")));
    deliver(reply(again[0], 200, "far1", "", answer_sdp()));
    EXPECT_EQ(starting(wire(), "ACK ").size(), 1u);
    EXPECT_EQ(l->call, c);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(phone_reinvite(&a.phone, l, 1), 0) << "answered: the next re-INVITE may go";
    wire();
}

TEST_F(response_fixture, one_reinvite_at_a_time) {
    connected();
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    EXPECT_EQ(phone_reinvite(&a.phone, l, 1), -1) << "the hold is unanswered";
    std::string re = one();
    EXPECT_NE(body_of(re).find("a=sendonly"), std::string::npos);
    deliver(reply(re, 200, "far1", "", answer_sdp()));
    wire();
    EXPECT_EQ(phone_reinvite(&a.phone, l, 1), 0);
    EXPECT_NE(body_of(one()).find("a=sendrecv"), std::string::npos);
}

// The side that chose the Call-ID waits 2100 to 4000 ms and the other 0 to 2000, in steps of 10,
// so two colliding offers do not meet again. For the owner 190 gives 2100 + 1900 = 4000 and 191
// wraps to 2100; for the other side 200 gives 2000 and 201 wraps to 0. The largest random value
// shows that the remainder is taken before narrowing to int.
TEST(reinvite_retry, delay_by_who_chose_the_call_id) {
    struct row {
        bool owner;
        uint64_t random;
        int ms;
    } rows[] = {{true, 0, 2100}, {true, 190, 4000}, {true, 191, 2100}, {false, 0, 0}, {false, 200, 2000},
                {false, 201, 0}, {true, UINT64_MAX, 2100 + static_cast<int>(UINT64_MAX % 191) * 10}};
    for (const row &r : rows) EXPECT_EQ(reinvite_retry_delay_ms(r.owner, r.random), r.ms) << r.random;
}

TEST_F(response_fixture, redirects_are_followed_a_few_times_only) {
    std::string inv = dial();
    // The count starts at one because the limit includes the INVITE that was dialled, not just
    // those sent after a redirect.
    int invites = 1;
    // Ten rounds bound the loop, so a stack that followed redirects without end would fail the
    // count below instead of hanging the test.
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
    // One call serves all three rows, which works only because neither outcome of a REFER ends it.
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
        // Emptied again before the next challenge, so every resend has to find its account and
        // dialog through the BYE's own transaction.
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
    // With the first call moved to the pending calls the line is free, and the second dial gets a
    // call of its own.
    klist_push_back(&l->calls, std::exchange(l->call, nullptr));
    std::string inv = dial("2001");
    deliver(reply(inv, 200, "far2", "", answer_sdp()));
    ASSERT_EQ(starting(wire(), "ACK ").size(), 1u);
    call *second = l->call;
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string re = one();
    second->kind = CALL_KIND_HELD;
    // The list now holds first and then second, so code that simply took the head would give back
    // the wrong call.
    klist_push_back(&l->calls, std::exchange(l->call, nullptr));

    // The real table of mode 5 replaces the recording one, so the state below is changed by the
    // line's own handler and events() stays out of it. TearDown restores the default.
    line_state_handle = line_mode_state_handles[5];
    l->state = LS_HOLDING;
    deliver(reply(re, 488, "far2"));
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->call, second) << "the head of the pending calls is not the call refused";
    ASSERT_EQ(l->calls.count, 1);
    EXPECT_EQ(klist_first(&l->calls), first);
}

// The held member of a local conference refuses the re-INVITE that takes it
// off hold into the conference, whatever the status: the line is told, and the
// refused call stays a pending call with its media (the line takes it back).
TEST_F(response_fixture, refused_conference_reinvite_is_told_to_the_line_and_keeps_the_call) {
    connected();
    call *held = std::exchange(l->call, nullptr);
    ASSERT_TRUE(held);
    klist_push_back(&l->calls, held);
    std::string inv = dial("2001");
    deliver(reply(inv, 200, "far2", "", answer_sdp()));
    ASSERT_EQ(starting(wire(), "ACK ").size(), 1u);
    call *current = l->call;
    for (int status : {486, 488, 503}) {
        SCOPED_TRACE(status);
        events().clear();
        held->kind = CALL_KIND_CONFERENCE;
        current->kind = CALL_KIND_CONFERENCE;
        // phone_reinvite works on the line's current call, so the held one takes that place just
        // for the sending. The true current call is back before the answer arrives.
        l->call = held;
        ASSERT_EQ(phone_reinvite(&a.phone, l, 2), 0);
        l->call = current;
        std::string re = one();
        deliver(reply(re, status, "far1"));
        wire();  // the ACK of the failure
        EXPECT_EQ(events(), std::vector<int>{LNE_REINVITE_FAIL});
        EXPECT_EQ(l->call, current);
        ASSERT_EQ(l->calls.count, 1);
        EXPECT_EQ(klist_first(&l->calls), held);
        EXPECT_GE(held->session_id, 0) << "the refused call keeps its media";
        // The next round depends on this too, since a re-INVITE that is still open makes
        // phone_reinvite return -1.
        EXPECT_EQ(held->reinvite_tr, nullptr) << "the key may be pressed again";
    }
}

// ---- transfer sessions ------------------------------------------------------------------------

// The target leg is the second call's own INVITE: a re-INVITE answered on the
// transferor's dialog is neither the target ringing nor answering.
TEST_F(response_fixture, transfer_leg_is_known_by_its_own_transaction_only) {
    ct_session *s = nullptr;
    std::string target_inv = calling_target(&s);
    ASSERT_TRUE(s);
    call *first = s->first_call;
    // The line's call is still the one with the transferor, so this re-INVITE runs beside the
    // target's INVITE. Its 180 and 200 look the same as the target's would and differ only in
    // their transaction.
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string reinvite = one();
    deliver(reply(reinvite, 180));
    deliver(reply(reinvite, 200, "far1", "", answer_sdp()));
    auto sent = wire();
    EXPECT_TRUE(starting(sent, "NOTIFY ").empty()) << "no transfer outcome from the transferor's own dialog";
    EXPECT_EQ(s->state, CT_CONNECTING);
    EXPECT_EQ(l->call, first);

    deliver(reply(target_inv, 180, "t3"));
    EXPECT_EQ(s->state, CT_REMOTE_RINGING);
    deliver(reply(target_inv, 200, "t3", "", answer_sdp("127.0.0.1", 50010)));
    sent = wire();
    // The ACK for the re-INVITE's 200 was drained with the earlier wire(), so only the target's is
    // counted here.
    auto acks = starting(sent, "ACK ");
    ASSERT_EQ(acks.size(), 1u) << "the target's 200 is acknowledged once";
    EXPECT_EQ(header(acks[0], "Call-ID"), header(target_inv, "Call-ID"));
    auto notifies = starting(sent, "NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u);
    // The NOTIFY belongs to the dialog in which the REFER came, not to the new one with the
    // target. Its body is the status line that the target leg ended with.
    EXPECT_EQ(header(notifies[0], "Call-ID"), std::string(first->dialog->call_id));
    EXPECT_EQ(header(notifies[0], "Event"), "refer");
    EXPECT_EQ(header(notifies[0], "Subscription-State"), "terminated");
    EXPECT_EQ(header(notifies[0], "Content-Type"), "message/sipfrag");
    EXPECT_EQ(body_of(notifies[0]), "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(s->state, CT_RELEASING);
    ASSERT_TRUE(l->call);
    EXPECT_STREQ(l->call->dialog->call_id, header(target_inv, "Call-ID").c_str()) << "the new call is current";
}

// Every way the target leg fails reports 480 to the transferor and gives the
// call with the transferor back to the line.
TEST_F(response_fixture, transfer_leg_failures_notify_480) {
    struct row {
        const char *what;
        int status;  // 0: the INVITE's transaction ends unanswered
        std::string body;
        // Only a target that answered has a dialog to end. The other failures close the leg by
        // themselves.
        bool bye;
    } rows[] = {
        {"busy", 486, "", false},
        {"redirect", 302, "", false},
        {"server error", 503, "", false},
        {"no answer at all", 0, "", false},
        {"answer without SDP", 200, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ct_session *s = nullptr;
        std::string target_inv = calling_target(&s);
        ASSERT_TRUE(s);
        call *first = s->first_call;
        if (r.status)
            deliver(reply(target_inv, r.status, "t4", r.status == 302 ? "Contact: <sip:4000@127.0.0.1>\r\n" : ""));
        else
            call_transaction_end(s->second_call->invite_tr);
        auto sent = wire();
        auto notifies = starting(sent, "NOTIFY ");
        ASSERT_EQ(notifies.size(), 1u);
        EXPECT_EQ(body_of(notifies[0]), "SIP/2.0 480 Remote Busy\r\n");
        EXPECT_EQ(header(notifies[0], "Call-ID"), std::string(first->dialog->call_id));
        EXPECT_EQ(starting(sent, "BYE ").size(), r.bye ? 1u : 0u);
        EXPECT_TRUE(starting(sent, "INVITE ").empty()) << "a redirect is not followed";
        EXPECT_EQ(s->state, CT_RELEASING);
        EXPECT_EQ(s->second_call, nullptr);
        EXPECT_EQ(l->call, first);
        // calling_target takes the first session of the list, so the finished one must be gone
        // before the next row.
        klist_empty(&l->ct_sessions);
        phone_bye(&a.phone, l->call);
        wire();
    }
}

TEST_F(response_fixture, challenged_refer_goes_again_on_the_first_call_five_times_at_most) {
    // A consultation call of its own dialog, to show which one the re-send uses.
    osip_message_t *ok = parse(reply(
        "INVITE sip:3000@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-c\r\nFrom: "
        "<sip:1001@127.0.0.1>;tag=me2\r\nTo: <sip:3000@127.0.0.1>\r\nCall-ID: consult@127.0.0.1\r\nCSeq: 7 INVITE\r\n\r\n",
        200, "c2"));
    ASSERT_TRUE(ok);
    call *consultation = call_create(l);
    osip_dialog_t *d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&d, ok), 0);
    // The call owns the dialog from here on, while the parsed message stays with the test and is
    // freed once the dialog is made.
    consultation->dialog.reset(d);
    osip_message_free(ok);
    ct_session *s = nullptr;
    transferring(&s, CT_WAITING_REFER_RESPONSE, consultation);
    ASSERT_TRUE(s);
    call *first = s->first_call;
    ASSERT_EQ(phone_refer(&a.phone, first, "sip:3000@orv.test", nullptr, nullptr), 0);
    std::string refer = one();
    for (int i = 1; i <= CALL_MAX_AUTH_RESENDS; ++i) {
        SCOPED_TRACE(i);
        deliver(reply(refer, 401, "far1", k_www));
        auto sent = starting(wire(), "REFER ");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(header(sent[0], "Call-ID"), std::string(first->dialog->call_id));
        // Checking the number as well as the Call-ID shows that the resend drew on the first
        // call's dialog. The consultation call counts from 7 on its own.
        EXPECT_EQ(std::stoi(header(sent[0], "CSeq")), std::stoi(header(refer, "CSeq")) + 1)
            << "the next CSeq of the first call";
        EXPECT_NE(header(sent[0], "Authorization"), "<none>");
        EXPECT_EQ(s->state, CT_WAITING_REFER_RESPONSE);
        refer = sent[0];
    }
    deliver(reply(refer, 401, "far1", k_www));
    EXPECT_TRUE(starting(wire(50), "REFER ").empty()) << "the sixth challenge is not answered";
    EXPECT_EQ(s->state, CT_RELEASING) << "the transfer failed";
    EXPECT_EQ(l->call, first) << "the transferee is given back";
}

TEST_F(response_fixture, refer_without_final_response_fails_the_transfer) {
    ct_session *s = nullptr;
    transferring(&s, CT_WAITING_REFER_RESPONSE);
    ASSERT_TRUE(s);
    call *first = s->first_call;
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(phone_refer(&a.phone, first, "sip:3000@orv.test", nullptr, nullptr), 0);
    // phone_refer hands out no transaction, so the test takes it from oSIP's list of client
    // transactions other than INVITE. New ones are appended, which makes the last entry the REFER.
    const int n = osip_list_size(&a.phone.osip->osip_nict_transactions);
    // With an empty list the index below would be -1.
    ASSERT_GT(n, 0);
    tr = static_cast<osip_transaction_t *>(osip_list_get(&a.phone.osip->osip_nict_transactions, n - 1));
    one();
    call_transaction_end(tr);  // what the stack's end of the REFER transaction runs
    EXPECT_EQ(s->state, CT_RELEASING);
    EXPECT_EQ(l->call, first);
}

TEST_F(response_fixture, ended_transaction_leaves_no_trace_in_a_session_call) {
    ct_session *s = nullptr;
    transferring(&s, CT_WAITING_NOTIFY);
    ASSERT_TRUE(s);
    call *first = s->first_call;
    // The held call's last re-INVITE, sent while it was the line's call.
    l->call = first;
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    l->call = nullptr;
    one();
    // The address is saved first, as ending the transaction clears the field it was read from.
    osip_transaction_t *tr = first->reinvite_tr;
    ASSERT_TRUE(tr);
    call_transaction_end(tr);
    EXPECT_EQ(first->reinvite_tr, nullptr) << "a freed transaction's address routes nothing to it";
}

// The refer NOTIFY's sipfrag: 2xx success, 300 and above failure; anything
// else leaves the transfer to its guard.
TEST_F(response_fixture, refer_notify_sipfrag_decides_the_transfer) {
    // The rows also probe the reading itself: an event parameter is allowed, yet "referral" must
    // not pass as "refer". A status line may lack its line end, and an empty body, one without a
    // status line or a status out of range decides nothing.
    struct row {
        const char *event;
        std::string body;
        int state;
        bool bye;  // to the transferee
    } rows[] = {
        {"refer", "SIP/2.0 200 OK\r\n", CT_RELEASING, true},
        {"refer;id=7", "SIP/2.0 200 OK\r\n", CT_RELEASING, true},
        {"refer", "SIP/2.0 202 Accepted", CT_RELEASING, true},
        {"refer", "SIP/2.0 486 Busy Here\r\n", CT_RELEASING, false},
        {"refer", "SIP/2.0 503 Service Unavailable\r\n", CT_RELEASING, false},
        {"refer", "SIP/2.0 603 Declined\r\n", CT_RELEASING, false},
        {"refer", "SIP/2.0 180 Ringing\r\n", CT_WAITING_NOTIFY, false},
        {"refer", "", CT_WAITING_NOTIFY, false},
        {"refer", "Content-Length: 0\r\n", CT_WAITING_NOTIFY, false},
        {"refer", "SIP/2.0 99999 Huge\r\n", CT_WAITING_NOTIFY, false},
        {"refer", "\x01\x02junk", CT_WAITING_NOTIFY, false},
        {"referral", "SIP/2.0 200 OK\r\n", CT_WAITING_NOTIFY, false},
    };
    // Raised before each use, so the first NOTIFY has CSeq 6. As in_dialog builds the branch from
    // it, no row is mistaken for a repeat of an earlier one.
    int cseq = 5;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.event) + " " + r.body);
        ct_session *s = nullptr;
        std::string inv = transferring(&s, CT_WAITING_NOTIFY);
        ASSERT_TRUE(s);
        call *first = s->first_call;
        std::string extra = std::string("Event: ") + r.event +
                            "\r\nSubscription-State: terminated\r\nContent-Type: message/sipfrag\r\n";
        deliver(in_dialog(inv, "NOTIFY", ++cseq, extra, r.body));
        auto sent = wire(100);
        EXPECT_EQ(s->state, r.state);
        EXPECT_EQ(starting(sent, "BYE ").size(), r.bye ? 1u : 0u);
        // Success and failure both end in CT_RELEASING. They differ in the BYE to the transferee,
        // which is sent only when the transfer worked and that call is no longer needed.
        const bool failed = r.state == CT_RELEASING && !r.bye;
        // transferring() left the line without a call, so finding the first call there proves that
        // the session gave it back.
        EXPECT_EQ(l->call == first, failed) << "a failed transfer gives the transferee back";
        // The line's pointer is cleared in the same step, so the next row dials on a free line.
        if (failed) phone_bye(&a.phone, std::exchange(l->call, nullptr));
        klist_empty(&l->ct_sessions);
        // The far end answers every BYE, so no retransmission of one reaches
        // the next row.
        auto byes = starting(sent, "BYE ");
        for (auto &m : starting(wire(50), "BYE ")) byes.push_back(m);
        for (const auto &bye : byes) deliver(reply(bye, 200, ""));
        wire(50);
    }
}

}  // namespace

namespace {

// A forking proxy lets two phones answer: the first answer is the call; the
// second, with its own To tag, is acknowledged and ended with a BYE of its own.
TEST_F(response_fixture, second_fork_answer_is_acknowledged_and_ended) {
    std::string inv = connected();
    ASSERT_TRUE(l->call);
    events().clear();
    // The same INVITE is answered with another To tag. As that tag is part of what names a dialog,
    // this is a second dialog and not a repeat of the first 200, which would need only another
    // ACK.
    deliver(reply(inv, 200, "far2", "", answer_sdp("127.0.0.9", 50008)));
    auto sent = wire();
    // Exactly two messages in this order are wanted, both with the tag far2. With the tag of the
    // first answer the BYE would end the call that the line keeps.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_line(sent[0]).rfind("ACK ", 0), 0u) << first_line(sent[0]);
    EXPECT_NE(header(sent[0], "To").find("tag=far2"), std::string::npos) << sent[0];
    EXPECT_EQ(first_line(sent[1]).rfind("BYE ", 0), 0u) << first_line(sent[1]);
    EXPECT_NE(header(sent[1], "To").find("tag=far2"), std::string::npos) << sent[1];
    EXPECT_TRUE(events().empty()) << "the line keeps its call";
    ASSERT_TRUE(l->call);
    EXPECT_STREQ(l->call->dialog->remote_tag, "far1");
}

}  // namespace
