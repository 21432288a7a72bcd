// Incoming INVITEs and re-INVITEs through the real stack and transport: the peer
// socket calls the daemon, the line's gateway client talks to a gateway
// stand-in, and the answers are read off the wire.
#include "sip/invite.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line/call.h"
#include "line/line.h"
#include "media/sdp.h"
#include "sip/callback.h"
#include "support/call_helpers.h"
#include "ui/uitrans.h"

namespace {

using namespace call_test;

std::string offer(const std::string &addr = "127.0.0.1", const std::string &payloads = "0",
                  const std::string &extra = "", bool session_c = true) {
    std::string s = "v=0\r\no=far 1 1 IN IP4 " + addr + "\r\ns=-\r\n";
    if (session_c) s += "c=IN IP4 " + addr + "\r\n";
    s += "t=0 0\r\nm=audio 50000 RTP/AVP " + payloads + "\r\n";
    // A c= line placed after m= belongs to that media and not to the session, so this form has no
    // session-level address at all.
    if (!session_c) s += "c=IN IP4 " + addr + "\r\n";
    // The list is compared as a whole, so "0 8" gets no rtpmap line; both are static payload types
    // that need none.
    if (payloads == "0") s += "a=rtpmap:0 PCMU/8000\r\n";
    if (payloads == "18") s += "a=rtpmap:18 G729/8000\r\n";
    return s + extra;
}

// The UI texts of line 1, taken off its socket as the loop sends them.
std::vector<std::string> &ui_texts() {
    // One list for the whole program, because catch_ui is a plain callback with no fixture at
    // hand. SetUp clears it, so texts do not leak from one test or row into the next.
    static std::vector<std::string> texts;
    return texts;
}
// Serves two callers: the socket loop, as the send callback registered in SetUp, and ui(), which
// calls it directly to fetch what is still queued. It empties the queue and must destroy each
// buffer it pops.
int catch_ui(ksock *s) noexcept {
    while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue))) {
        std::string t(b->data.begin(), b->data.end());
        // One closing NUL is dropped so that the texts compare equal to ordinary strings.
        if (!t.empty() && t.back() == '\0') t.pop_back();
        ui_texts().push_back(t);
        send_buf_destroy(b);
    }
    return 0;
}

class incoming : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        // An ASSERT that fails in the base SetUp returns only from there, so the failure is
        // checked before l and g are used.
        if (HasFatalFailure()) return;
        acc = add_alias(0, 1, "1001");
        // With call waiting on, a second call to a busy line is kept as waiting instead of
        // refused. Tests that need the refusal switch it off again.
        acc->i_call_wait = 1;
        l->state = LS_IDLE;
        ui_texts().clear();
        // An eventfd gives the UI connection a real descriptor for the socket list to poll. Its
        // counter stays at 0, so it does not become readable, and the texts are taken from the
        // send queue instead of being written to it.
        ui_fd = eventfd(0, EFD_NONBLOCK);
        ASSERT_GE(ui_fd, 0);
        ASSERT_EQ(ksock_register(&a.sockets, ui_fd, catch_ui, ui_trans_recv, ui_trans_error, l), 0);
        l->ui_sock = ui_fd;
    }
    void TearDown() override {
        // Also runs when SetUp stopped early, hence the check for a missing g. Tests call it by
        // hand too, between the rows of a table.
        for (klist_item *it = g ? g->lines.head : nullptr; it; it = it->next) {
            auto *ln = static_cast<line *>(it->obj);
            // Both incoming-call timers are reset before the calls on this line are destroyed.
            line_reset_timer(ln, line_incoming_call_noresponse_timeout);
            line_reset_timer(ln, line_incoming_call_noanswer_forward);
            while (auto *c = static_cast<call *>(klist_pop(&ln->calls))) {
                // A negative session_id means that no gateway session is open. An open one is
                // closed before call_destroy, while the call still holds its number.
                if (c->session_id >= 0) mgcli_close_session(ln->mgcli.get(), c->session_id);
                call_destroy(c);
            }
            // This covers the extra lines made by add_line; the current call of l is passed over
            // here. The exchange clears the pointer, so the line does not keep a destroyed call.
            if (ln != l && ln->call) {
                if (ln->call->session_id >= 0) mgcli_close_session(ln->mgcli.get(), ln->call->session_id);
                call_destroy(std::exchange(ln->call, nullptr));
            }
        }
        // The socket registered in SetUp refers to ui_fd, so the descriptor stays open through the
        // base teardown and is closed last.
        call_fixture::TearDown();
        if (ui_fd >= 0) close(ui_fd);
    }

    // An INVITE from the peer to `user`; `to_tag` puts it in a dialog.
    std::string invite(const std::string &user, const std::string &branch, const std::string &callid,
                       const std::string &body = "", const std::string &extra = "", const std::string &to_tag = "",
                       int cseq = 1, const std::string &from_tag = "caller1", const std::string &params = "") const {
        // An empty user leaves the user out of the request URI only. To falls back to 1001, so the
        // request line is what such a test exercises.
        std::string to = "<sip:" + (user.empty() ? std::string("1001") : user) + "@127.0.0.1>" +
                         (to_tag.empty() ? "" : ";tag=" + to_tag);
        std::string t = "INVITE sip:" + (user.empty() ? std::string() : user + "@") + "127.0.0.1:" +
                        std::to_string(sip_port()) + params + " SIP/2.0\r\n" +
                        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port()) + ";branch=" + branch + "\r\n" +
                        "From: \"Carol\" <sip:2002@127.0.0.1>;tag=" + from_tag + "\r\nTo: " + to +
                        "\r\nCall-ID: " + callid + "\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\n" +
                        "Contact: <sip:2002@127.0.0.1:" + std::to_string(peer_port()) + ">\r\nMax-Forwards: 70\r\n" +
                        extra;
        if (!body.empty()) t += "Content-Type: application/sdp\r\n";
        // The length is counted from the body, so an INVITE without SDP still carries a correct
        // zero.
        return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Starts a new dialog, since no To tag is passed, and returns everything the peer received in
    // response. That can include requests such as a BYE for another call.
    std::vector<std::string> call_in(const std::string &user, const std::string &branch, const std::string &callid,
                                     const std::string &body = offer(), const std::string &extra = "") {
        deliver(invite(user, branch, callid, body, extra));
        return wire();
    }
    static std::vector<std::string> statuses(const std::vector<std::string> &all) {
        std::vector<std::string> out;
        // Eleven characters are exactly "SIP/2.0 " and the three-digit code, so the reason phrase
        // does not matter to the comparison.
        for (const auto &m : all) out.push_back(first_line(m).substr(0, 11));
        return out;
    }
    static std::string tag_of(const std::string &msg) {
        std::string to = header(msg, "To");
        size_t at = to.find("tag=");
        // Takes the rest of the header, which is right as long as the tag is its last parameter. A
        // To without a tag gives an empty string.
        return at == std::string::npos ? std::string() : to.substr(at + 4);
    }
    // Fetches what is still queued and empties the list as it returns it. Calling it just before
    // an action and ignoring the result therefore discards older texts.
    std::vector<std::string> ui() {
        if (ksock *s = ksock_find(&a.sockets, ui_fd)) catch_ui(s);
        return std::exchange(ui_texts(), {});
    }
    line *add_line(int id) {
        line *n = line_create(g);
        klist_push_back(&g->lines, n);
        n->id = id;
        n->state = LS_IDLE;
        n->mgcli.reset(create_mgcli(gw.addr.c_str()));
        n->mgcli->timeout_ms = 1000;
        n->mg_info = n->mgcli->info.get();
        EXPECT_EQ(line_media_init(n), 0);
        return n;
    }
    // Answers the ringing call on line 1 as the handset would.
    void answer_ringing() {
        // Needs a call in l->call, so a test has to deliver an INVITE that rings first.
        ASSERT_TRUE(l->call);
        l->call->start_time = 1;
        ASSERT_EQ(phone_connect(&a.phone, l), 0);
        l->state = LS_CONNECTED;
        // Takes the messages caused by answering off the wire, so that the next read starts with
        // replies to the test's own request.
        wire();
    }

    // The account for 1001, fetched again by every SetUp. A copy of this pointer taken before a
    // TearDown must not be used after it.
    alias *acc = nullptr;
    int ui_fd = -1;
};

// ---- the answers of a new INVITE ----------------------------------------------------------------

struct answer_case {
    const char *name;
    // May carry URI parameters after a semicolon; the test splits them off and places them behind
    // the port.
    std::string user;
    std::string body;
    std::vector<std::string> answers;
    bool rings;      // line 1 got the call
    int line2_state;  // -1: no line 2
};

TEST_F(incoming, answers_of_a_new_invite) {
    // 4294967297 is 2^32 + 1 and would become port 1, an existing line, if it were cut to 32 bits;
    // that is why the row expects 403. The last row offers payload 18 alone, which leaves no codec
    // in common.
    const answer_case cases[] = {
        {"rings", "1001", offer(), {"SIP/2.0 100", "SIP/2.0 180"}, true, -1},
        {"no SDP rings", "1001", "", {"SIP/2.0 100", "SIP/2.0 180"}, true, -1},
        {"unknown number", "9999", offer(), {"SIP/2.0 404"}, false, -1},
        {"port=2 reaches line 2", "1001;port=2", offer(), {"SIP/2.0 100", "SIP/2.0 180"}, false, LS_IDLE},
        {"port=2 busy", "1001;port=2", offer(), {"SIP/2.0 486"}, false, LS_CONNECTED},
        {"port=3 names no line", "1001;port=3", offer(), {"SIP/2.0 403"}, false, LS_IDLE},
        {"port wraps on 32 bits", "1001;port=4294967297", offer(), {"SIP/2.0 403"}, false, -1},
        {"port in hex", "1001;port=0x2", offer(), {"SIP/2.0 100", "SIP/2.0 180"}, false, LS_IDLE},
        {"SDP that does not parse", "1001", "not sdp at all", {"SIP/2.0 400"}, false, -1},
        {"no common codec", "1001", offer("127.0.0.1", "18"), {"SIP/2.0 606"}, false, -1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first row tears down what the framework set up, and the framework tears down what
        // the last row set up, so the pairs stay balanced.
        TearDown();
        SetUp();
        line *l2 = c.line2_state >= 0 ? add_line(2) : nullptr;
        if (l2) l2->state = c.line2_state;
        std::string branch = "z9hG4bK-a" + std::to_string(++n);
        // "1001;port=2" splits into user "1001" and params ";port=2". Without a semicolon find
        // returns npos, and substr(0, npos) is the whole user.
        const size_t semi = c.user.find(';');
        std::string text = invite(c.user.substr(0, semi), branch, "a" + std::to_string(n) + "@127.0.0.1", c.body,
                                  "", "", 1, "caller1", semi == std::string::npos ? "" : c.user.substr(semi));
        deliver(text);
        auto got = wire();
        EXPECT_EQ(statuses(got), c.answers);
        EXPECT_EQ(l->call != nullptr, c.rings);
        if (l2 && c.answers.size() == 2) {
            EXPECT_TRUE(l2->call) << "line 2 took the call";
        }
        if (c.answers.size() == 2) {
            EXPECT_EQ(tag_of(got[0]), tag_of(got[1])) << "100 and 180 carry one tag";
            EXPECT_FALSE(tag_of(got[0]).empty());
        } else {
            // line 2's own control connection counts as one
            EXPECT_EQ(gw.open_sessions(l2 ? 1 : 0), l2 ? 1 : 0) << "no gateway session left";
        }
    }
}

TEST_F(incoming, bad_requests_are_answered_400) {
    // The To tag claims a dialog, but no call exists that it could belong to.
    deliver(invite("1001", "z9hG4bK-b1", "b1@127.0.0.1", offer(), "", "stray"));
    EXPECT_EQ(statuses(wire()), std::vector<std::string>{"SIP/2.0 400"});
    // Here the request URI names no user at all.
    deliver(invite("", "z9hG4bK-b2", "b2@127.0.0.1", offer()));
    EXPECT_EQ(statuses(wire()), std::vector<std::string>{"SIP/2.0 400"});
    EXPECT_EQ(gw.open_sessions(0), 0);
}

// A gateway that cannot open a session: every INVITE is still answered, and
// nothing is left behind.
TEST_F(incoming, invites_are_answered_when_the_gateway_refuses_sessions) {
    gw.refuse(MG_OPEN_CHANNEL);
    // Twenty rounds with new branches and Call-IDs make a leak add up: a call count not given back
    // on each refusal would show in the last check.
    for (int i = 0; i < 20; ++i) {
        auto got = call_in("1001", "z9hG4bK-g" + std::to_string(i), "g" + std::to_string(i) + "@127.0.0.1");
        EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 606"});
    }
    EXPECT_EQ(l->call, nullptr);
    // The contact counts its calls, so every refused INVITE must undo whatever it added.
    EXPECT_EQ(acc->current_contact->i_call_count, 0);
}

TEST_F(incoming, ringing_tells_the_ui_and_alert_info_picks_the_cadence) {
    struct row {
        const char *name, *extra;
        std::string ring;
    } rows[] = {
        {"no Alert-Info", "", "rg1"},
        {"a number", "Alert-Info: <3>\r\n", "rg3"},
        {"a URI ending in the number", "Alert-Info: <http://127.0.0.1/Bellcore-dr3>\r\n", "rg3"},
        {"no number", "Alert-Info: <http://127.0.0.1/ring>\r\n", "rg1"},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Drops texts left from the setup, so the list read after the call holds only what the
        // call caused.
        ui();
        ++n;
        call_in("1001", "z9hG4bK-r" + std::to_string(n), "r" + std::to_string(n) + "@127.0.0.1", offer(), r.extra);
        auto texts = ui();
        ASSERT_GE(texts.size(), 2u);
        // The caller's identity, taken from the From header, must come before the ring command.
        // Only the last two texts are compared, so others may precede them.
        EXPECT_EQ(texts[texts.size() - 2], "ci(2002,Carol)");
        EXPECT_EQ(texts.back(), r.ring);
        EXPECT_EQ(l->state, LS_RINGING);
    }
}

TEST_F(incoming, early_media_answers_183_with_our_sdp_and_starts_the_media) {
    gi_early_media = 1;
    auto got = call_in("1001", "z9hG4bK-em", "em@127.0.0.1");
    ASSERT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 183"}));
    EXPECT_EQ(tag_of(got[1]), tag_of(got[0]));
    EXPECT_EQ(header(got[1], "Content-Type"), "application/sdp");
    // 40000 is the port on our side; the peer offered 50000, so finding it shows that the SDP is
    // ours and not an echo.
    EXPECT_NE(body_of(got[1]).find("m=audio 40000 RTP/AVP 0"), std::string::npos) << body_of(got[1]);
    bool enabled = false;
    // The call has not been answered at this point, so an enable request already at the gateway
    // proves that the media started with the 183.
    for (const auto &r : gw.requests())
        if (r.req.code == MG_SET_CHANNEL_ENABLE && r.req.enable == 1) enabled = true;
    EXPECT_TRUE(enabled) << "the media runs before the answer";
}

// ---- call waiting ------------------------------------------------------------------------------

TEST_F(incoming, a_busy_line_keeps_one_waiting_call_and_refuses_the_next) {
    call_in("1001", "z9hG4bK-w1", "w1@127.0.0.1");
    answer_ringing();
    auto second = call_in("1001", "z9hG4bK-w2", "w2@127.0.0.1");
    EXPECT_EQ(statuses(second), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 180"}));
    // The answered call stays in l->call while the waiting one goes to l->calls, so the list holds
    // one entry and not two.
    ASSERT_EQ(l->calls.count, 1);
    EXPECT_EQ(static_cast<call *>(klist_first(&l->calls))->kind, CALL_KIND_WAITING);
    auto third = call_in("1001", "z9hG4bK-w3", "w3@127.0.0.1");
    EXPECT_EQ(statuses(third), std::vector<std::string>{"SIP/2.0 486"});
    EXPECT_EQ(l->calls.count, 1);
    // One session belongs to the current call and one to the waiting call.
    EXPECT_EQ(gw.open_sessions(2), 2) << "the third call left no session";
}

TEST_F(incoming, refusals_while_busy) {
    // The account column picks both the number called and whether 1001 has call waiting switched
    // off, so one row goes through the branch without an account.
    struct row {
        const char *name;
        int is_waiting, omode;
        bool account;
        std::vector<std::string> answers;
    } rows[] = {
        {"no call waiting without an account", 0, 0, false, {"SIP/2.0 486"}},
        {"account without call waiting", 1, 0, true, {"SIP/2.0 486"}},
        {"operation mode 5 rings then refuses", 1, 5, true, {"SIP/2.0 180", "SIP/2.0 486"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        gi_is_waiting = r.is_waiting;
        gi_omode = r.omode;
        acc->i_call_wait = r.account ? 0 : 1;
        // The call comes to a number the busy group has, on an account or not.
        if (!r.account) add_alias(1, 1, "1002");
        // The line is made busy by its state alone, without a call. That is why no call and no
        // gateway session may exist at the end.
        l->state = LS_CONNECTED;
        auto got = call_in(r.account ? "1001" : "1003", "z9hG4bK-z", "z@127.0.0.1");
        if (!r.account) {
            // No account has the number: the group is the first one in
            // server-less operation only.
            EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 404"});
            // The same kind of call is repeated with server-less operation on: the unknown number
            // now reaches the busy line and gets 486 where it got 404 before.
            gi_p2p = 1;
            l->state = LS_CONNECTED;
            got = call_in("1003", "z9hG4bK-z2", "z2@127.0.0.1");
        }
        EXPECT_EQ(statuses(got), r.answers);
        if (got.size() == 2) {
            EXPECT_NE(tag_of(got[0]), tag_of(got[1])) << "each answer has its own tag";
        }
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(gw.open_sessions(0), 0);
    }
}

// ---- Replaces --------------------------------------------------------------------------------------

TEST_F(incoming, replaces_must_name_the_answered_call_exactly) {
    // TAG is replaced with our real tag, which is not known until the first call has been answered
    // with a 100. The to-tag is the one we chose and the from-tag is the caller's, "caller1" by
    // default in invite.
    struct row {
        const char *name;
        std::string value;
        bool answered;  // the old call was answered
        bool replaced;
    } rows[] = {
        {"right tags", "old@127.0.0.1;to-tag=TAG;from-tag=caller1", true, true},
        {"wrong to-tag", "old@127.0.0.1;to-tag=nope;from-tag=caller1", true, false},
        {"wrong from-tag", "old@127.0.0.1;to-tag=TAG;from-tag=nope", true, false},
        {"Call-ID prefix only", "old@127;to-tag=TAG;from-tag=caller1", true, false},
        {"Call-ID longer", "old@127.0.0.1x;to-tag=TAG;from-tag=caller1", true, false},
        {"still ringing", "old@127.0.0.1;to-tag=TAG;from-tag=caller1", false, false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        auto first = call_in("1001", "z9hG4bK-o" + std::to_string(++n), "old@127.0.0.1");
        ASSERT_EQ(first.size(), 2u);
        const std::string old_tag = tag_of(first[0]);
        // Kept so that a refused row can show that the very same call object is still current.
        call *old = l->call;
        // The last row skips this, so its call is still ringing; even with correct tags it must be
        // refused.
        if (r.answered) answer_ringing();
        std::string value = r.value;
        // The row with the wrong to-tag has no placeholder, and its value goes out unchanged.
        if (value.find("TAG") != std::string::npos) value.replace(value.find("TAG"), 3, old_tag);
        auto got = call_in("1001", "z9hG4bK-n" + std::to_string(n), "new@127.0.0.1", offer(),
                           "Replaces: " + value + "\r\n");
        if (r.replaced) {
            // A successful replacement sends two messages for two dialogs: a BYE carrying the old
            // Call-ID and a 200 carrying the new one. Both are picked by how they start, so their
            // order is left open.
            ASSERT_EQ(starting(got, "BYE").size(), 1u);
            EXPECT_EQ(header(starting(got, "BYE")[0], "Call-ID"), "old@127.0.0.1");
            auto ok = starting(got, "SIP/2.0 200");
            ASSERT_EQ(ok.size(), 1u) << "the new call is answered at once";
            EXPECT_EQ(header(ok[0], "Call-ID"), "new@127.0.0.1");
            ASSERT_TRUE(l->call);
            EXPECT_STREQ(l->call->dialog->call_id, "new@127.0.0.1");
            EXPECT_EQ(gw.open_sessions(1), 1);
        } else {
            EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 481"});
            EXPECT_EQ(l->call, old) << "the old call is untouched";
            EXPECT_EQ(l->calls.count, 0);
            EXPECT_EQ(gw.open_sessions(1), 1) << "no session for the refused call";
        }
    }
}

// ---- own address -------------------------------------------------------------------------------

TEST_F(incoming, only_exactly_our_address_is_taken_for_this_device) {
    struct row {
        const char *client, *sdp_addr;
        bool local;
    } rows[] = {
        {"127.0.0.12", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.12", false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.client) + " vs " + r.sdp_addr);
        TearDown();
        SetUp();
        a.phone.client_addr = std::string(r.client) + ":" + std::to_string(sip_port());
        // Copied before the call, because handling an offer that names our own address must leave
        // the server address as it was.
        const in_addr server_before = a.phone.server_addr.sin_addr;
        log_capture log;
        call_in("1001", "z9hG4bK-own" + std::to_string(++n), "own@127.0.0.1", offer(r.sdp_addr));
        EXPECT_EQ(log.has("Is is local address"), r.local);
        EXPECT_EQ(a.phone.server_addr.sin_addr.s_addr, server_before.s_addr) << "the server address is put back";
        // The address match changes how the offer is handled, not whether the call is accepted.
        EXPECT_TRUE(l->call);
    }
}

// ---- identity headers ------------------------------------------------------------------------------

TEST_F(incoming, identity_headers_only_from_our_servers) {
    const std::string headers =
        "P-Asserted-Identity: \"Boss\" <sip:777@127.0.0.1>\r\nRemote-Party-ID: \"888\" <sip:888@127.0.0.1>\r\n";
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        TearDown();
        SetUp();
        // The peer sends from 127.0.0.1. Both the phone's server address and the account's proxy
        // are pointed elsewhere, so that neither matches the sender.
        if (!trusted) {
            ASSERT_EQ(parse_sockaddr_in("127.0.0.2:5060", &a.phone.server_addr), 0);
            acc->s_proxy = "127.0.0.3";
        }
        call_in("1001", std::string("z9hG4bK-id") + (trusted ? "t" : "f"), "id@127.0.0.1", offer(), headers);
        ASSERT_TRUE(l->call);
        // "-" stands for a value that is not set, so the second pass checks that the headers were
        // ignored and not stored as empty text.
        EXPECT_EQ(l->call->pai_user.value_or("-"), trusted ? "777" : "-");
        EXPECT_EQ(l->call->pai_display.value_or("-"), trusted ? "Boss" : "-");
        EXPECT_EQ(l->call->rpid_user.value_or("-"), trusted ? "888" : "-");
    }
}

TEST_F(incoming, overlong_identities_are_cut) {
    // In the first row 300 characters of display name push the URI beyond the part that is read,
    // so the whole header yields nothing, not even the name.
    struct row {
        const char *name;
        std::string headers;
        const char *pai_user, *pai_display;  // "-": none
    } rows[] = {
        {"URI beyond the part read", "P-Asserted-Identity: \"" + std::string(300, 'n') + "\" <sip:777@127.0.0.1>\r\n",
         "-", "-"},
        {"user cut at 127 characters", "P-Asserted-Identity: <sip:" + std::string(300, '7') + "@127.0.0.1>\r\n",
         "7777777", "-"},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        ++n;
        call_in("1001", "z9hG4bK-long" + std::to_string(n), "long" + std::to_string(n) + "@127.0.0.1", offer(),
                r.headers);
        ASSERT_TRUE(l->call);
        std::string user = l->call->pai_user.value_or("-");
        // The sevens in the table only mark that a user is expected. Its length is worked out
        // below: 127 characters less the five of "<sip:" leave 122 digits.
        if (std::string(r.pai_user) != "-") {
            EXPECT_EQ(user, std::string(127 - 5, '7')) << "what follows \"<sip:\" within 127 characters";
        } else {
            EXPECT_EQ(user, "-");
        }
        EXPECT_EQ(l->call->pai_display.value_or("-"), r.pai_display);
    }
    // A 300-byte display name in From reaches the UI cut.
    TearDown();
    SetUp();
    std::string text = invite("1001", "z9hG4bK-dn", "dn@127.0.0.1", offer());
    // 7 is the length of "Carol" with its two quotes.
    text.replace(text.find("\"Carol\""), 7, "\"" + std::string(300, 'd') + "\"");
    ui();
    deliver(text);
    wire();
    auto texts = ui();
    ASSERT_GE(texts.size(), 2u);
    const std::string &ci = texts[texts.size() - 2];
    // At least 200 characters of the name must survive and the whole text must stay under 300,
    // which leaves the exact cut open.
    EXPECT_EQ(ci.rfind("ci(2002," + std::string(200, 'd'), 0), 0u) << ci;
    EXPECT_LT(ci.size(), 300u);
}

// ---- gateway mode --------------------------------------------------------------------------------

TEST_F(incoming, gateway_calls_only_from_our_servers) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        TearDown();
        SetUp();
        gi_gateway = 1;
        gi_p2p = 1;
        // As in the identity test, both server settings must move away from the peer's address
        // before the call counts as coming from elsewhere.
        if (!trusted) {
            ASSERT_EQ(parse_sockaddr_in("127.0.0.2:5060", &a.phone.server_addr), 0);
            acc->s_proxy = "127.0.0.3";
        }
        ui();
        auto got = call_in("5551234", std::string("z9hG4bK-gw") + (trusted ? "t" : "f"), "gw@127.0.0.1");
        auto texts = ui();
        if (trusted) {
            EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 180"}));
            // The dialled number belongs to no account; it is handed to the UI as a text starting
            // with "fw".
            EXPECT_NE(std::find(texts.begin(), texts.end(), "fw5551234"), texts.end());
        } else {
            EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 403"});
            // A refused call must not cause dialling either, so no text may begin with "fw".
            for (const auto &t : texts) EXPECT_NE(t.rfind("fw", 0), 0u) << t;
            EXPECT_EQ(gw.open_sessions(0), 0);
        }
    }
    // A trusted-server setting names one more address.
    TearDown();
    SetUp();
    gi_gateway = 1;
    gi_p2p = 1;
    ASSERT_EQ(parse_sockaddr_in("127.0.0.2:5060", &a.phone.server_addr), 0);
    acc->s_proxy = "127.0.0.3";
    // The peer's address stands second, after a comma and a space, so this also checks that the
    // list is read past its first entry and that the space is skipped.
    gs_trusted_servers = "10.0.0.1, 127.0.0.1";
    auto got = call_in("5551234", "z9hG4bK-gwl", "gwl@127.0.0.1");
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 180"}));
}

// ---- forwarding ---------------------------------------------------------------------------------

TEST_F(incoming, forwarding_redirects_with_302) {
    // The types are 1 for unconditional, 2 for busy and 3 for no answer. Types 2 and 3 must let an
    // idle line ring normally.
    struct row {
        const char *name;
        int type;
        bool busy;
        std::vector<std::string> answers;
    } rows[] = {
        {"unconditional", 1, false, {"SIP/2.0 302"}},
        {"when busy, busy", 2, true, {"SIP/2.0 302"}},
        {"when busy, idle", 2, false, {"SIP/2.0 100", "SIP/2.0 180"}},
        {"on no answer rings first", 3, false, {"SIP/2.0 100", "SIP/2.0 180"}},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        acc->i_forward_type = r.type;
        acc->s_forward_number = "fwd";
        acc->s_server = "127.0.0.1";
        if (r.busy) l->state = LS_CONNECTED;
        ++n;
        auto got = call_in("1001", "z9hG4bK-f" + std::to_string(n), "f" + std::to_string(n) + "@127.0.0.1");
        EXPECT_EQ(statuses(got), r.answers);
        // In this table a single answer is the 302. Its Contact joins the account's forward number
        // and server, and no gateway session may be left behind.
        if (r.answers.size() == 1) {
            EXPECT_EQ(header(got[0], "Contact"), "<sip:fwd@127.0.0.1>");
            EXPECT_FALSE(tag_of(got[0]).empty());
            EXPECT_EQ(gw.open_sessions(0), 0);
        }
    }
}

// Forwarding on no answer: the 302 ends the dialog our 180 began, with its
// tag, so the caller's ACK also stops the 180 from being sent again.
TEST_F(incoming, no_answer_forwarding_keeps_the_180_tag_and_its_ack_stops_the_180) {
    acc->i_forward_type = 3;
    acc->s_forward_number = "fwd";
    acc->s_server = "127.0.0.1";
    // Kept because the ACK further down must repeat its Via and From.
    const std::string text = invite("1001", "z9hG4bK-nf", "nf@127.0.0.1", offer());
    deliver(text);
    auto got = wire();
    ASSERT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 180"}));
    const std::string tag = tag_of(got[1]);
    ASSERT_EQ(a.phone.resend_list.count, 1) << "the 180 is kept for sending again";
    // One millisecond past the no-answer limit, so the timer is due when settle runs.
    advance_ms(unanswer_fw_exp + 1);
    settle();
    got = wire();
    ASSERT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 302"});
    EXPECT_EQ(tag_of(got[0]), tag);
    EXPECT_EQ(header(got[0], "Contact"), "<sip:fwd@127.0.0.1>");
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(l->state, LS_IDLE);
    // An ACK for a refusal belongs to the INVITE's own transaction, so it carries the same Via
    // branch and CSeq number. Its To comes from the 302 and brings our tag with it.
    std::string ack = "ACK sip:1001@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: " +
                      header(text, "Via") + "\r\nFrom: " + header(text, "From") + "\r\nTo: " + header(got[0], "To") +
                      "\r\nCall-ID: nf@127.0.0.1\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    deliver(ack);
    EXPECT_EQ(a.phone.resend_list.count, 0) << "the ACK of the 302 stopped the 180";
    EXPECT_EQ(gw.open_sessions(0), 0);
}

// ---- re-INVITEs ----------------------------------------------------------------------------------

class reinvite : public incoming {
protected:
    void SetUp() override {
        incoming::SetUp();
        if (HasFatalFailure()) return;
        auto got = call_in("1001", "z9hG4bK-first", "re@127.0.0.1");
        ASSERT_EQ(got.size(), 2u);
        tag = tag_of(got[0]);
        answer_ringing();
    }
    // The Call-ID, the caller's tag and our tag match the first INVITE, which puts the request in
    // that dialog. The CSeq must grow from call to call; it also forms the branch, so each number
    // makes a new transaction.
    std::vector<std::string> reinvite_with(const std::string &body, int cseq) {
        deliver(invite("1001", "z9hG4bK-re" + std::to_string(cseq), "re@127.0.0.1", body, "", tag, cseq));
        return wire();
    }
    // Our tag from the first 100, which every answer in the dialog has to repeat.
    std::string tag;
};

TEST_F(reinvite, hold_forms_get_the_mirrored_answer) {
    // The direction is mirrored because each side describes its own view: when the far end only
    // sends, we only receive. For a hold by address the answer's direction is left unchecked.
    struct row {
        const char *name;
        std::string body;
        const char *direction;  // expected in our answer; "" none
    } rows[] = {
        {"c=0.0.0.0", offer("0.0.0.0"), ""},
        {"a=sendonly", offer("127.0.0.1", "0", "a=sendonly\r\n"), "a=recvonly"},
        {"a=inactive", offer("127.0.0.1", "0", "a=inactive\r\n"), "a=inactive"},
        {"media-level c= only", offer("0.0.0.0", "0", "", false), ""},
    };
    // These rows share one call and do not reset the fixture, so they go out as CSeq 2 to 5, and
    // each hold follows the one before.
    int cseq = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        auto got = reinvite_with(r.body, ++cseq);
        EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 200"}));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(tag_of(got[1]), tag);
        EXPECT_EQ(header(got[1], "Content-Type"), "application/sdp");
        if (*r.direction) {
            EXPECT_NE(body_of(got[1]).find(r.direction), std::string::npos) << body_of(got[1]);
        }
        EXPECT_TRUE(log.has("SDP has hold message"));
        ASSERT_TRUE(l->call->remote_sdp);
        // The offer replaces the stored remote SDP even though it is a hold.
        EXPECT_EQ(sdp_is_hold(l->call->remote_sdp.get()), true) << "the far end's SDP is kept";
    }
}

TEST_F(reinvite, an_offer_we_cannot_answer_leaves_the_call_as_it_was) {
    // The raw pointers are compared later, so a description that was rebuilt with the same content
    // would normally be noticed too.
    sdp_message_t *before_local = l->call->local_sdp.get();
    sdp_message_t *before_remote = l->call->remote_sdp.get();
    const int session = l->call->session_id;
    auto got = reinvite_with(offer("127.0.0.1", "18"), 2);
    // The offer that gets 606 as a new call gets 488 here, and the call itself goes on.
    EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 488"});
    EXPECT_EQ(l->call->local_sdp.get(), before_local);
    EXPECT_EQ(l->call->remote_sdp.get(), before_remote);
    EXPECT_EQ(l->call->session_id, session);
    EXPECT_EQ(l->state, LS_CONNECTED);
    got = reinvite_with("not sdp", 3);
    EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 400"});
    EXPECT_EQ(l->call->local_sdp.get(), before_local);
    EXPECT_EQ(l->state, LS_CONNECTED);
}

TEST_F(reinvite, without_sdp_we_offer_and_a_new_offer_is_kept) {
    auto got = reinvite_with("", 2);
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 200"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(body_of(got[1]).find("m=audio 40000"), std::string::npos) << body_of(got[1]);
    // With no offer in the request, the 200 carries ours and the old remote SDP is dropped. It
    // stays empty until the next offer arrives.
    EXPECT_FALSE(l->call->remote_sdp);
    EXPECT_EQ(l->call->offer_received, 0);
    got = reinvite_with(offer("127.0.0.1", "0 8"), 3);
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 200"}));
    ASSERT_TRUE(l->call->remote_sdp);
    EXPECT_EQ(sdp_connection_address(l->call->remote_sdp.get()), "127.0.0.1");
}

TEST_F(reinvite, an_image_offer_on_a_t38_line_switches_the_call_to_t38) {
    // The line must have T.38 enabled before the image offer arrives.
    l->t38 = 1;
    ui();
    const std::string image = "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=image 50002 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxRateManagement:transferredTCF\r\n";
    auto got = reinvite_with(image, 2);
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 200"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(body_of(got[1]).find("m=image"), std::string::npos) << body_of(got[1]);
    auto texts = ui();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "T38"), texts.end());
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(gw.open_sessions(1), 1) << "one session, opened again for the fax";
}

TEST_F(reinvite, a_held_pending_call_cannot_be_reinvited_while_another_is_current) {
    // Builds the held state by hand: the exchange empties l->call, and the list then holds the
    // call, so it has one holder at a time.
    call *first = std::exchange(l->call, nullptr);
    first->kind = CALL_KIND_HELD;
    klist_push_back(&l->calls, first);
    auto got = call_in("1001", "z9hG4bK-other", "other@127.0.0.1");
    // Idle line search: the line is not idle with a held call and state CONNECTED.
    l->state = LS_IDLE;
    // Now that the line looks idle, this call becomes the current one, which is the situation the
    // 403 below depends on.
    got = call_in("1001", "z9hG4bK-other2", "other2@127.0.0.1");
    ASSERT_TRUE(l->call);
    ASSERT_NE(l->call, first);
    got = reinvite_with(offer(), 2);
    EXPECT_EQ(statuses(got), std::vector<std::string>{"SIP/2.0 403"});
    // Refusing the re-INVITE must not take the held call off the list.
    EXPECT_EQ(klist_first(&l->calls), first);
}

TEST_F(reinvite, mode4_after_a_flash_the_server_taking_the_call_back_ends_it) {
    // The handler table and gi_omode are set as a pair, so that the state machine and the checks
    // on the mode agree.
    line_state_handle = line_mode_state_handles[4];
    gi_omode = 4;
    // Without a flash a re-INVITE only refreshes the call.
    auto got = reinvite_with(offer(), 2);
    EXPECT_EQ(statuses(got), (std::vector<std::string>{"SIP/2.0 100", "SIP/2.0 200"}));
    EXPECT_EQ(l->state, LS_CONNECTED);
    ASSERT_TRUE(l->call);
    // After the flash was signalled the server's re-INVITE is answered, then
    // the call is hung up and the line waits for the server's re-offer.
    l->flash_hold = 1;
    got = reinvite_with(offer(), 3);
    // The size is asserted first because the three messages are then read by index, in the order
    // they must appear: answer, then hang up.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rfind("SIP/2.0 100", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind("SIP/2.0 200", 0), 0u) << got[1];
    EXPECT_EQ(got[2].rfind("BYE ", 0), 0u) << got[2];
    EXPECT_EQ(l->state, LS_IDLE_IN_HELD);
    EXPECT_EQ(l->call, nullptr);
}

// ---- pieces --------------------------------------------------------------------------------------

TEST(invite_pieces, port_parameter_is_range_checked) {
    struct row {
        const char *text;
        // 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64 bits, as 4294967297 does in
        // 32. Hex and a leading zero are accepted, but trailing characters are not.
        int port;  // -1: refused
    } rows[] = {{"2", 2},       {"0x2", 2},    {"02", 2},       {"0", -1}, {"65", -1},
                {"4294967297", -1}, {"18446744073709551617", -1}, {"-1", -1}, {"2x", -1}, {"", -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        int port = 0;
        EXPECT_EQ(invite_port_param(r.text, &port), r.port < 0 ? -1 : 0);
        // The output value is checked just for accepted texts; for refused ones only the return
        // code counts.
        if (r.port > 0) {
            EXPECT_EQ(port, r.port);
        }
    }
}

TEST(invite_pieces, hold_is_recognised_in_every_form) {
    struct row {
        const char *name;
        std::string sdp;
        bool hold;
        const char *address;
    } rows[] = {
        {"active", offer(), false, "127.0.0.1"},
        {"session c=0.0.0.0", offer("0.0.0.0"), true, "0.0.0.0"},
        {"media c=0.0.0.0 only", offer("0.0.0.0", "0", "", false), true, "0.0.0.0"},
        {"media sendonly", offer("127.0.0.1", "0", "a=sendonly\r\n"), true, "127.0.0.1"},
        {"media inactive", offer("127.0.0.1", "0", "a=inactive\r\n"), true, "127.0.0.1"},
        {"media recvonly", offer("127.0.0.1", "0", "a=recvonly\r\n"), false, "127.0.0.1"},
        {"session sendonly", "v=0\r\no=x 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "a=sendonly\r\nm=audio 5 RTP/AVP 0\r\n", true, "127.0.0.1"},
        {"media address only", offer("127.0.0.7", "0", "", false), false, "127.0.0.7"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sdp_message_t *sdp = nullptr;
        ASSERT_EQ(sdp_message_init(&sdp), 0);
        ASSERT_EQ(sdp_parse_received(sdp, r.sdp.c_str()), 0);
        EXPECT_EQ(sdp_is_hold(sdp), r.hold);
        EXPECT_EQ(sdp_connection_address(sdp), r.address);
        // The message is a raw pointer without an owner, so the row that made it frees it.
        sdp_message_free(sdp);
    }
}

}  // namespace
