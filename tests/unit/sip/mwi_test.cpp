// Message waiting, messages and probes against a notifier stand-in on loopback:
// the message-summary texts, the SUBSCRIBE forms, its challenges, refreshes and
// back-off (on the fake clock), the NOTIFYs, MESSAGEs and OPTIONS in both
// directions and what the UI is told, through the real transport and SIP stack.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "sip/callback.h"
#include "sip/mwi.h"
#include "sip/register.h"
#include "fuzz/mwi_fuzz_one.h"
#include "support/transport_helpers.h"
#include "ui/uitrans.h"

namespace {

using namespace transport_test;

// ---- message-summary bodies ----------------------------------------------------------

struct summary_case {
    const char *name;
    const char *body;
    // With 0, a body that carries a count gives no text at all, while a bare "yes" still gives
    // "MWI1".
    int mwi;
    // -1 asks for the plain text. From 0 up, the text gets the prefix "LINE<index> ", so index 3
    // and "no" give "LINE3 MWI".
    int line_index;
    int result;        // 1 text, 0 none due, -1 malformed
    const char *text;  // when result is 1
};

// The rows fix how the two lines of a body combine. A valid count wins over the yes/no line, so
// "yes" with 0/3 gives plain "MWI", and 4/4 followed by "no" gives "MWI4". A count that is
// negative or past INT_MAX is dropped and the yes/no line decides; without such a line nothing is
// due. A line that lacks its CRLF is not used: "no" followed by an unfinished 2/8 stays "MWI".
const summary_case summary_cases[] = {
    {"yes alone", "Messages-Waiting: yes\r\n", 1, -1, 1, "MWI1"},
    {"yes in any case", "messages-waiting:   YES\r\n", 1, -1, 1, "MWI1"},
    {"no", "Messages-Waiting: no\r\n", 1, -1, 1, "MWI"},
    {"yes with 2/8", "Messages-Waiting: yes\r\nMessage-Account: sip:1001@orv.test\r\nVoice-Message: 2/8 (0/2)\r\n",
     1, -1, 1, "MWI2"},
    {"0/3", "Messages-Waiting: yes\r\nVoice-Message: 0/3\r\n", 1, -1, 1, "MWI"},
    {"Voicemail line", "Messages-Waiting: yes\r\nVoicemail: 5/9\r\n", 1, -1, 1, "MWI5"},
    {"leading white space", "\r\n  \tMessages-Waiting: yes\r\nVoice-Message: 3/3\r\n", 1, -1, 1, "MWI3"},
    {"the count ends the examination", "Voice-Message: 4/4\r\nMessages-Waiting: no\r\n", 1, -1, 1, "MWI4"},
    {"waiting without ':'", "Messages-Waiting yes\r\n", 1, -1, -1, ""},
    {"count without ':'", "Messages-Waiting: yes\r\nVoice-Message 2/8\r\n", 1, -1, -1, ""},
    {"count without '/'", "Messages-Waiting: yes\r\nVoice-Message: 2\r\n", 1, -1, -1, ""},
    {"a last line without its end", "Messages-Waiting: yes", 1, -1, 0, ""},
    {"count on a last line without its end", "Messages-Waiting: no\r\nVoice-Message: 2/8", 1, -1, 1, "MWI"},
    {"mwi off: no count text", "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 0, -1, 0, ""},
    {"mwi off: yes alone still lights", "Messages-Waiting: yes\r\n", 0, -1, 1, "MWI1"},
    {"multi-server form", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", 1, 0, 1, "LINE0 MWI2"},
    {"multi-server no", "Messages-Waiting: no\r\n", 1, 3, 1, "LINE3 MWI"},
    {"multi-server yes", "Messages-Waiting: yes\r\n", 1, 1, 1, "LINE1 MWI1"},
    {"huge count: no count", "Messages-Waiting: yes\r\nVoice-Message: 99999999999999999999/1\r\n", 1, -1, 1, "MWI1"},
    {"just past INT_MAX: no count", "Messages-Waiting: yes\r\nVoice-Message: 2147483648/1\r\n", 1, -1, 1, "MWI1"},
    {"huge count, no waiting line", "Voice-Message: 99999999999999999999/1\r\n", 1, -1, 0, ""},
    {"INT_MAX is a count", "Messages-Waiting: yes\r\nVoice-Message: 2147483647/1\r\n", 1, -1, 1, "MWI2147483647"},
    {"negative count: no count", "Messages-Waiting: yes\r\nVoice-Message: -3/1\r\n", 1, -1, 1, "MWI1"},
    {"negative count, no waiting line", "Voice-Message: -3/1\r\n", 1, -1, 0, ""},
    {"nothing known", "Message-Account: sip:1001@orv.test\r\n", 1, -1, 0, ""},
    {"empty", "", 1, -1, 0, ""},
};

TEST(mwi_summary, texts_for_the_ui) {
    for (const auto &c : summary_cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        // The filler has no zero byte, so a text written without its terminator would fail the
        // string comparison.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(mwi_summary_text(c.body, c.mwi, c.line_index, buf, sizeof(buf)), c.result);
        // On 0 and -1 only the return value is checked; these rows promise nothing about the
        // buffer then.
        if (c.result == 1) {
            EXPECT_STREQ(buf, c.text);
        }
    }
}

// The full text would be "LINE7 MWI12". Five bytes hold "LINE" and the terminator, and the result
// is still 1, so a caller cannot tell from it that the text was cut. A null body counts as
// malformed.
TEST(mwi_summary, text_fits_a_small_buffer) {
    char buf[5];
    EXPECT_EQ(mwi_summary_text("Messages-Waiting: yes\r\nVoice-Message: 12/20\r\n", 1, 7, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "LINE");
    EXPECT_EQ(mwi_summary_text(nullptr, 1, -1, buf, sizeof(buf)), -1);
}

// The kept fuzz corpus through the fuzz target's own entry, with the result
// each seed stands for (message waiting on, a line number).
TEST(mwi_summary, the_kept_fuzz_corpus_runs_clean) {
    // Keyed by file name. A corpus file not listed here is still fed to the parser, but its result
    // is not compared.
    const std::map<std::string, int> expected = {{"yes_2_8", 1}, {"no", 1},       {"huge", 1},         {"negative", 1},
                                                 {"no_colon", -1}, {"no_end", 0}, {"leading_space", 1}};
    // Counts the listed seeds that were really found, so that a renamed or deleted seed fails the
    // test instead of dropping out of it.
    int seen = 0;
    // With an error code passed in, a directory that cannot be opened gives an empty walk rather
    // than an exception; the final count then reports it.
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/mwi", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int r = mwi_fuzz::feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        auto it = expected.find(e.path().filename().string());
        if (it != expected.end()) {
            EXPECT_EQ(r, it->second) << e.path();
            ++seen;
        }
    }
    EXPECT_EQ(seen, static_cast<int>(expected.size()));
}

// ---- on the wire ------------------------------------------------------------------------

std::string header(const std::string &msg, const std::string &name) {
    // The search moves to the character after each CRLF before it compares, so the start line is
    // never taken for a header. The first header of that name wins.
    size_t pos = 0;
    while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The length check comes first because the colon is read at pos + name.size(). Requiring
        // the colon right after the name keeps "To" from matching a longer name that merely begins
        // with it.
        if (msg.size() >= pos + name.size() + 1 && strncasecmp(msg.c_str() + pos, name.c_str(), name.size()) == 0 &&
            msg[pos + name.size()] == ':') {
            // Skips the blanks after the colon. With an empty value this stops at the CR, so the
            // returned value is empty.
            size_t v = msg.find_first_not_of(" \t", pos + name.size() + 1);
            size_t end = msg.find("\r\n", v);
            return msg.substr(v, end - v);
        }
    }
    // A marker rather than an empty string, so that a missing header and one with an empty value
    // can be told apart.
    return "<none>";
}

// Without any CRLF, find gives npos and the whole message is returned.
std::string start_line(const std::string &msg) { return msg.substr(0, msg.find("\r\n")); }
std::string body_of(const std::string &msg) {
    size_t at = msg.find("\r\n\r\n");
    return at == std::string::npos ? "" : msg.substr(at + 4);
}
// Takes the text after "tag=" up to ';', '>' or a space, so "<sip:a@b>;tag=p1" gives "p1". When
// none of them follows, the length comes out huge and substr cuts it at the end of the string. No
// tag gives an empty string.
std::string tag_in(const std::string &h) {
    size_t at = h.find("tag=");
    return at == std::string::npos ? "" : h.substr(at + 4, h.find_first_of(";> ", at + 4) - at - 4);
}

// Ends in CRLF because answer() splices it between other header lines as it is.
const char k_proxy_challenge[] = "Proxy-Authenticate: Digest realm=\"orv.test\", nonce=\"n0nce\"\r\n";

// Builds one group with one account, the number 1001 and one line, with the account's server set
// to the test peer's port, so requests of the daemon arrive at the peer. A test usually moves the
// clock to a timer's due time, calls fire() to let it run, replies with answer() through
// deliver(), and reads timers with armed() and UI texts with ui().
class mwi_fixture : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so this one has to stop
        // by itself before it uses the ports.
        if (HasFatalFailure()) return;
        a.phone.client_addr = "127.0.0.1:" + std::to_string(sip_port());
        a.phone.mwi = 1;
        g = group_create(&a.phone);
        ASSERT_TRUE(g);
        klist_push_back(&a.phone.groups, g);
        al = alias_create(g);
        klist_push_back(&g->aliases, al);
        al->s_server = "127.0.0.1:" + std::to_string(peer_port());
        al->s_domain = "orv.test";
        al->i_expires = 3600;
        // The expiry the first SUBSCRIBE asks for. A grant overwrites it, so tests that subscribe
        // repeatedly set it again.
        al->i_sub_expires = 3600;
        al->i_id = 1;
        ct = add_contact(al, "1001");
        ct->s_login = "1001";
        ct->s_passwd = "s3cret";
        l = line_create(g);
        ASSERT_TRUE(l);
        klist_push_back(&g->lines, l);
        l->id = 1;
        l->ui_peer_path = "/nonexistent/ui-peer";
        // The texts for the UI stay queued on the read end of a pipe, which never
        // polls writable: the test reads them from the queue.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ui_fd = fds[0];
        // The write end stays open for the whole test: once it is closed, the read end would
        // report a hang-up when polled.
        pipe_w = fds[1];
        ASSERT_EQ(ksock_register(&a.sockets, ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, l), 0);
        l->ui_sock = ui_fd;
    }
    void TearDown() override {
        // The timers carry the account as their argument, so they are dropped while the accounts
        // still exist, before the base class tears down.
        for (klist_item *gi = a.phone.groups.head; gi; gi = gi->next)
            for (klist_item *it = static_cast<group *>(gi->obj)->aliases.head; it; it = it->next) {
                ktimer_reset(&a.timers, alias_subscriber_timer, it->obj);
                ktimer_reset(&a.timers, alias_options_timer, it->obj);
                ktimer_reset(&a.timers, alias_register_timer, it->obj);
            }
        // Still -1 when SetUp stopped early, and again -1 when a test has closed the pipe itself;
        // both descriptors are then left alone.
        if (ui_fd >= 0) {
            ksock_unregister(&a.sockets, ui_fd);
            close(ui_fd);
            close(pipe_w);
        }
        if (other >= 0) close(other);
        transport_fixture::TearDown();
    }
    contact *add_contact(alias *owner, const char *number) {
        contact *c = contact_create(owner);
        c->s_dial_digits = number;
        // Taken before the push, so indexes start at 0: the fixture's 1001 gets 0 and a second
        // number gets 1, which the UI texts show as "#2".
        c->i_index = owner->contacts.count;
        klist_push_back(&owner->contacts, c);
        // Only the first number added becomes the current one; later calls leave it in place.
        if (!owner->current_contact) owner->current_contact = c;
        return c;
    }
    // Finds a timer by its callback and argument together and returns the milliseconds left on the
    // test's clock. A timer at 12 s and 500000 us with the clock at 10000 ms gives 2500. -1 means
    // that no such timer is armed, which tests use to prove that something has stopped.
    long long armed(ktimer_fn fn, void *arg) const {
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *t = static_cast<ktimer_item *>(it->obj);
            if (t->callback == fn && t->arg == arg) return t->sec * 1000 + t->usec / 1000 - now_ms();
        }
        return -1;
    }
    std::vector<std::string> fire() {
        // A timer runs only once its due time has passed, not at that very millisecond. Tests
        // therefore advance by the exact delay and this one step takes the clock over it. For the
        // same reason advancing by 299999 and firing once yields nothing for a 300000 ms timer,
        // and a second fire() yields the request.
        advance_ms(1);
        pass();
        settle();
        return received(500);
    }
    // Keeps the bytes of each datagram that reaches the peer and drops the rest of its record. An
    // empty result after wait_ms is how tests show that nothing was sent.
    std::vector<std::string> received(int wait_ms) {
        std::vector<std::string> out;
        for (auto &d : peer_drain(wait_ms)) out.push_back(d.bytes);
        return out;
    }
    std::string one(std::vector<std::string> got) {
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got.front();
    }
    // A response of the notifier to a request of ours.
    std::string answer(const std::string &req, int status, const std::string &extra = "",
                       const std::string &to_tag = "ntf1") {
        // Via, From, Call-ID and CSeq are copied from the request, because the stack matches a
        // response to its transaction by them. `extra` must consist of whole header lines, each
        // with its CRLF.
        std::string to = header(req, "To");
        // A request inside a dialog already has the notifier's tag and keeps it; to_tag is used
        // only where To has none.
        if (to.find("tag=") == std::string::npos) to += ";tag=" + to_tag;
        return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + header(req, "Via") + "\r\nFrom: " +
               header(req, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + header(req, "Call-ID") + "\r\nCSeq: " +
               header(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }
    // A request to the daemon from `via_host`:`via_port`.
    std::string request(const std::string &method, const std::string &user, const std::string &headers,
                        const std::string &body, const std::string &via_host = "127.0.0.1", int via_port = 0) {
        // Counts across all tests of the process, so each request has its own branch and CSeq.
        // Without that, a repeated NOTIFY with the same headers could be absorbed as a
        // retransmission of the one before.
        static int n = 0;
        ++n;
        // via_port 0 stands for the peer's own port. From, To and Call-ID are not added here: the
        // caller passes them in `headers`, as whole lines ending in CRLF.
        return method + " sip:" + user + "@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
               via_host + ":" + std::to_string(via_port ? via_port : peer_port()) + ";branch=z9hG4bK-in" +
               std::to_string(n) + "\r\nMax-Forwards: 70\r\nCSeq: " + std::to_string(n) + " " + method + "\r\n" +
               headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Takes every queued text off the UI socket and frees its buffer, so each text is seen once.
    // Tests also call it just to empty the queue before the step they check. When the socket is no
    // longer registered the result is empty.
    std::vector<std::string> ui() {
        std::vector<std::string> out;
        ksock *s = ksock_find(&a.sockets, ui_fd);
        while (s && s->send_queue.count) {
            auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
            std::string t(b->data.begin(), b->data.end());
            // Drops one terminating zero if the text was queued with it, so comparisons work on
            // the characters alone.
            if (!t.empty() && t.back() == '\0') t.pop_back();
            out.push_back(t);
            send_buf_destroy(b);
        }
        return out;
    }
    // A subscription accepted by the notifier: returns the SUBSCRIBE.
    std::string subscribed(const std::string &grant = "Expires: 600\r\n") {
        // Marks the account registered first, since otherwise the 2 s timer would pass without a
        // SUBSCRIBE. The transaction is left open after the 200: a test that needs its end calls
        // kill_transaction itself.
        al->i_reg_state = 1;
        EXPECT_EQ(alias_subscriber(al, &a.timers), 0);
        advance_ms(2000);
        std::string sub = one(fire());
        deliver(answer(sub, 200, grant));
        return sub;
    }
    // A second peer on another loopback address: a stranger.
    int stranger(sockaddr_in *bound) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so the system picks a free one.
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
        if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0) return -1;
        socklen_t len = sizeof(s);
        // Reads back the port that was picked; the caller puts it into the Via of its requests so
        // that the responses return to this socket.
        getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
        *bound = s;
        // Remembered here so that TearDown closes it.
        other = fd;
        return fd;
    }
    void deliver_from(int fd, const std::string &bytes) {
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sip_addr), sizeof(sip_addr)),
                  static_cast<ssize_t>(bytes.size()));
        // Waits until the datagram is at the daemon's socket; settling earlier could find nothing
        // to read and the test would fail at random.
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        settle();
    }
    std::string from_fd(int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        // A timeout gives an empty string, which then fails the caller's check of the start line.
        if (poll(&p, 1, wait_ms) != 1) return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    // Handles to the objects linked up in SetUp, for tests to change directly. TearDown here does
    // not free them.
    group *g = nullptr;
    alias *al = nullptr;
    contact *ct = nullptr;
    line *l = nullptr;
    // Read end of the pipe that serves as the line's UI socket; -1 when it is not open.
    int ui_fd = -1;
    int pipe_w = -1;
    int other = -1;
};

// ---- subscription ---------------------------------------------------------------------------

TEST_F(mwi_fixture, subscribe_waits_for_registration_then_has_its_form) {
    ASSERT_EQ(group_subscriber(g), 0);
    // The first attempt is 2 s after the start. If the account is not registered by then, nothing
    // is sent and the timer is set again, for 5 s.
    EXPECT_EQ(armed(alias_subscriber_timer, al), 2000);
    advance_ms(2000);
    EXPECT_TRUE(fire().empty()) << "nothing before the account is registered";
    EXPECT_EQ(armed(alias_subscriber_timer, al), 5000);

    ct->s_display_name = "Desk";
    // The SUBSCRIBE takes its number from the registration's counter, so 7 here makes it 8. Its
    // Call-ID also comes from the registration's, although no REGISTER was sent in this test.
    ct->i_reg_cseq = 7;
    al->i_reg_state = 1;
    advance_ms(5000);
    std::string sub = one(fire());
    // The request goes to the server's address and port, while To and From name the account's
    // domain.
    EXPECT_EQ(start_line(sub), "SUBSCRIBE sip:1001@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    EXPECT_EQ(header(sub, "To"), "\"Desk\" <sip:1001@orv.test>");
    const std::string from_tag = tag_in(header(sub, "From"));
    EXPECT_FALSE(from_tag.empty());
    EXPECT_EQ(header(sub, "From"), "\"Desk\" <sip:1001@orv.test>;tag=" + from_tag);
    EXPECT_EQ(header(sub, "CSeq"), "8 SUBSCRIBE");
    EXPECT_EQ(header(sub, "Event"), "message-summary");
    EXPECT_EQ(header(sub, "Expires"), "3600");
    EXPECT_EQ(header(sub, "Accept"), "application/simple-message-summary");
    EXPECT_EQ(header(sub, "Contact"), "<sip:1001@127.0.0.1:" + std::to_string(sip_port()) + ">");
    EXPECT_NE(header(sub, "Date").find(" GMT"), std::string::npos);
    ASSERT_TRUE(ct->s_reg_callid);
    EXPECT_EQ(header(sub, "Call-ID"), *ct->s_reg_callid + "@127.0.0.1");
    EXPECT_NE(al->sub_transaction, nullptr);
    EXPECT_EQ(armed(alias_subscriber_timer, al), -1) << "the timer waits for the answer";
}

TEST_F(mwi_fixture, challenge_then_grant_refreshes_at_half_in_the_dialog) {
    al->i_reg_state = 1;
    alias_subscriber(al, &a.timers);
    advance_ms(2000);
    std::string s1 = one(fire());
    EXPECT_EQ(header(s1, "Proxy-Authorization"), "<none>");
    // The peer puts a tag of its own on the 407. Copying it into the next To would claim a dialog
    // that does not exist.
    deliver(answer(s1, 407, k_proxy_challenge, "stateless"));
    std::string s2 = one(received(500));
    EXPECT_TRUE(starts_with(s2, "SUBSCRIBE ")) << s2;
    EXPECT_EQ(header(s2, "From"), header(s1, "From"));
    EXPECT_EQ(header(s2, "To"), header(s1, "To")) << "the challenge's tag names no dialog";
    EXPECT_EQ(header(s2, "Call-ID"), header(s1, "Call-ID"));
    // The same request with credentials is a new transaction, so its number rises by one while
    // From and Call-ID stay.
    EXPECT_EQ(std::stoi(header(s2, "CSeq")), std::stoi(header(s1, "CSeq")) + 1);
    const std::string auth = header(s2, "Proxy-Authorization");
    EXPECT_NE(auth.find("username=\"1001\""), std::string::npos) << auth;
    // The password itself must not appear anywhere in the message, only the digest made with it.
    EXPECT_EQ(s2.find("s3cret"), std::string::npos);
    EXPECT_FALSE(ct->proxy_authorization) << "the credentials are not kept";

    // A notifier's tag longer than our own tags: it names the dialog whole.
    const std::string dlg = "8270a469bfa60098c8a05f121f38a6fc-c788ff38";
    deliver(answer(s2, 200, "Expires: 600\r\n", dlg));
    EXPECT_EQ(al->i_sub_expires, 600);
    // Half of the granted 600 s, in milliseconds.
    EXPECT_EQ(armed(alias_subscriber_timer, al), 300000);
    EXPECT_EQ(al->s_sub_tag.value_or(""), dlg);

    // The 200's transaction ends: the refresh stays where the 200 put it.
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
    EXPECT_EQ(al->sub_transaction, nullptr);
    EXPECT_EQ(armed(alias_subscriber_timer, al), 300000);
    pass();

    advance_ms(299999);
    // fire() adds the last millisecond, which brings the clock to exactly 300000. The timer is due
    // but not yet past, so the refresh leaves with the next call.
    EXPECT_TRUE(fire().empty()) << "no refresh before its time";
    std::string s3 = one(fire());
    EXPECT_EQ(header(s3, "To"), header(s1, "To") + ";tag=" + dlg);
    EXPECT_EQ(header(s3, "From"), header(s1, "From"));
    // The refresh asks for what was granted, not for the 3600 first configured, because the grant
    // replaced the stored value.
    EXPECT_EQ(header(s3, "Expires"), "600");
}

// The grant is held to at least 60 s and at most the expiry asked for: 5 becomes 60 and 99999
// becomes 3600. A missing value, 0, or one that does not fit 32 bits is no grant, and the
// requested 3600 stays. 4294967296 is 2^32, which would wrap to 0 if it were simply cut to 32
// bits.
TEST_F(mwi_fixture, granted_expiry_is_held_between_floor_and_request) {
    struct {
        const char *grant;
        int expires;
    } rows[] = {
        {"Expires: 0\r\n", 3600},     {"Expires: 4294967296\r\n", 3600}, {"Expires: 99999\r\n", 3600},
        {"Expires: 5\r\n", 60},       {"Expires: 600\r\n", 600},        {"", 3600},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.grant);
        // The previous row's grant has replaced this value, and it is also the upper limit for the
        // next grant.
        al->i_sub_expires = 3600;
        // The previous row's transaction was never ended, so its reference is cleared before a new
        // subscription starts.
        al->sub_transaction = nullptr;
        subscribed(r.grant);
        EXPECT_EQ(al->i_sub_expires, r.expires);
        // Half of the expiry in milliseconds: 60 s gives 30000, 3600 s gives 1800000.
        EXPECT_EQ(armed(alias_subscriber_timer, al), static_cast<long long>(r.expires) * 500);
        // Leaves no refresh of this row to go off during the next one.
        ktimer_reset(&a.timers, alias_subscriber_timer, al);
    }
    // An expiry configured past what 32 bits of milliseconds hold: the refresh
    // waits as long as a timer can, never wraps to "now".
    al->i_sub_expires = 10000000;
    al->sub_transaction = nullptr;
    subscribed("Expires: 9000000\r\n");
    EXPECT_EQ(al->i_sub_expires, 9000000);
    // Half of 9000000 s is 4500000000 ms, above both INT_MAX and 2^32, so the delay is held at
    // INT_MAX, a little under 25 days.
    EXPECT_EQ(armed(alias_subscriber_timer, al), INT_MAX);
}

// The nth failure in a row waits n times 10 s, up to 300 s. The thirtieth failure is the first to
// reach the limit, and 33 rounds show that it then holds.
TEST_F(mwi_fixture, failures_back_off_by_ten_seconds_up_to_five_minutes) {
    al->i_reg_state = 1;
    alias_subscriber(al, &a.timers);
    advance_ms(2000);
    std::string sub = one(fire());
    std::vector<long long> delays;
    for (int i = 0; i < 33; ++i) {
        ASSERT_NE(al->sub_transaction, nullptr);
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);  // nobody answered
        // The reference must be gone once the transaction has ended, since the stack may release
        // it.
        EXPECT_EQ(al->sub_transaction, nullptr);
        long long d = armed(alias_subscriber_timer, al);
        delays.push_back(d);
        // The exact delay, with fire() adding the millisecond that makes the timer run. The
        // SUBSCRIBE it yields opens the transaction that the next round ends.
        advance_ms(d);
        sub = one(fire());
    }
    EXPECT_EQ(delays[0], 10000);
    EXPECT_EQ(delays[1], 20000);
    EXPECT_EQ(delays[2], 30000);
    // Index 28 is the 29th failure, the last one below the limit.
    EXPECT_EQ(delays[28], 290000);
    for (size_t i = 29; i < delays.size(); ++i) EXPECT_EQ(delays[i], 300000) << "failure " << i + 1;
}

TEST_F(mwi_fixture, forbidden_stops_the_subscription_and_failure_forgets_the_dialog) {
    subscribed();
    EXPECT_EQ(al->s_sub_tag.value_or(""), "ntf1");
    // Ends the accepted transaction, so that the 481 further on belongs to the refresh alone.
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
    pass();
    // Half of the 600 s that subscribed() was granted.
    advance_ms(300000);
    std::string refresh = one(fire());
    EXPECT_NE(header(refresh, "To").find("tag=ntf1"), std::string::npos);
    deliver(answer(refresh, 481));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
    pass();
    // 10 s is the delay of a first failure: the accepted subscription before it left no failures
    // counted.
    EXPECT_EQ(armed(alias_subscriber_timer, al), 10000);
    advance_ms(10000);
    std::string fresh = one(fire());
    EXPECT_EQ(header(fresh, "To").find("tag="), std::string::npos) << "a new subscription after the failure";

    // After 403 or 405 no timer is armed and the failure count, 1 after the 481, is back at 0. An
    // hour later there is still no request; only a new call of alias_subscriber starts again, and
    // its SUBSCRIBE serves the next status.
    for (int status : {403, 405}) {
        SCOPED_TRACE(status);
        deliver(answer(fresh, status));
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
        pass();
        EXPECT_EQ(armed(alias_subscriber_timer, al), -1);
        EXPECT_EQ(al->i_sub_failures, 0);
        advance_ms(3600000);
        EXPECT_TRUE(fire().empty());
        alias_subscriber(al, &a.timers);
        advance_ms(2000);
        fresh = one(fire());
    }
}

TEST_F(mwi_fixture, challenges_are_answered_five_times_per_attempt) {
    al->i_reg_state = 1;
    alias_subscriber(al, &a.timers);
    advance_ms(2000);
    std::string sub = one(fire());
    int resends = 0;
    // Eight rounds are more than the limit, so a missing limit shows as a wrong count instead of
    // an endless loop. Five challenges are answered and the sixth meets silence: six SUBSCRIBEs in
    // one attempt, counting the first.
    for (int i = 0; i < 8; ++i) {
        deliver(answer(sub, 407, k_proxy_challenge));
        auto got = received(200);
        if (got.empty()) break;
        sub = got.front();
        ++resends;
    }
    EXPECT_EQ(resends, 5);
    // The next attempt has its own five.
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
    pass();
    // The attempt that ran out of answers counts as failed, so the next one comes from the
    // back-off timer.
    advance_ms(armed(alias_subscriber_timer, al));
    sub = one(fire());
    deliver(answer(sub, 407, k_proxy_challenge));
    EXPECT_EQ(received(500).size(), 1u);
}

TEST_F(mwi_fixture, credentials_go_only_to_our_servers) {
    const std::string ours = *al->s_server;
    al->i_reg_state = 1;
    alias_subscriber(al, &a.timers);
    advance_ms(2000);
    std::string sub = one(fire());
    // The request went to a host the account no longer names.
    al->s_server = "192.0.2.9";
    deliver(answer(sub, 407, k_proxy_challenge));
    EXPECT_TRUE(received(300).empty());

    // The next attempt goes to our server again; a challenge is answered for the
    // registrar, and for the proxy when the registrar is elsewhere.
    for (bool by_proxy : {false, true}) {
        SCOPED_TRACE(by_proxy ? "proxy" : "registrar");
        // Set back before the retry, because the new SUBSCRIBE takes its destination from this
        // field.
        al->s_server = ours;
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
        pass();
        advance_ms(armed(alias_subscriber_timer, al));
        sub = one(fire());
        // Changed only after the SUBSCRIBE has left, so the challenge's source matches the proxy
        // and no longer the registrar. The proxy is given without a port and still matches, so the
        // host decides.
        if (by_proxy) {
            al->s_server = "192.0.2.9";
            al->s_proxy = "127.0.0.1";
        }
        deliver(answer(sub, 407, k_proxy_challenge));
        std::string again = one(received(500));
        EXPECT_NE(header(again, "Proxy-Authorization"), "<none>");
        // Accepting the request leaves a refresh timer armed, which the next round waits for.
        deliver(answer(again, 200, "Expires: 600\r\n"));
    }
}

TEST_F(mwi_fixture, nothing_is_followed_with_message_waiting_off) {
    // With message waiting off, alias_subscriber still sends its one SUBSCRIBE. What is missing is
    // the refresh: neither the 200 nor the end of the transaction arms the timer.
    a.phone.mwi = 0;
    al->i_reg_state = 1;
    alias_subscriber(al, &a.timers);
    advance_ms(2000);
    std::string sub = one(fire());
    deliver(answer(sub, 200, "Expires: 600\r\n"));
    EXPECT_EQ(armed(alias_subscriber_timer, al), -1);
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, al->sub_transaction);
    EXPECT_EQ(al->sub_transaction, nullptr) << "no reference to a released transaction";
    EXPECT_EQ(armed(alias_subscriber_timer, al), -1);
}

// ---- message-summary NOTIFY --------------------------------------------------------------

const char k_summary[] = "Messages-Waiting: yes\r\nMessage-Account: sip:1001@orv.test\r\nVoice-Message: 2/8 (0/2)\r\n";

TEST_F(mwi_fixture, summary_of_our_subscription_lights_the_lamp) {
    std::string sub = subscribed();
    // The NOTIFY runs the other way, so our From, with our tag, becomes its To, and its From
    // carries the notifier's tag "ntf1". Together with the Call-ID this ties it to the
    // subscription.
    const std::string notify_headers = "From: <sip:1001@orv.test>;tag=ntf1\r\nTo: " + header(sub, "From") +
                                       "\r\nCall-ID: " + header(sub, "Call-ID") +
                                       "\r\nEvent: message-summary\r\nContent-Type: "
                                       "application/simple-message-summary\r\n";
    ui();
    deliver(request("NOTIFY", "1001", notify_headers, k_summary));
    std::string r = one(received(500));
    EXPECT_TRUE(starts_with(r, "SIP/2.0 200 ")) << r;
    EXPECT_NE(header(r, "Date"), "<none>");
    EXPECT_EQ(ui(), std::vector<std::string>{"MWI2"});

    // With several servers the text names the line as well; the fixture's only account gives index
    // 0.
    gi_mul_svr = 1;
    deliver(request("NOTIFY", "1001", notify_headers, k_summary));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 200 "));
    EXPECT_EQ(ui(), std::vector<std::string>{"LINE0 MWI2"});
    // Switched off again so that the next step shows the effect of gi_old_ui alone.
    gi_mul_svr = 0;

    gi_old_ui = 1;
    // The notifier still gets its 200: the NOTIFY is valid, only the text for the UI is left out.
    deliver(request("NOTIFY", "1001", notify_headers, k_summary));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 200 "));
    EXPECT_TRUE(ui().empty()) << "the other UI dialects get no MWI text";
}

TEST_F(mwi_fixture, unsolicited_summary_is_refused_unless_allowed) {
    sockaddr_in s{};
    int fd = stranger(&s);
    ASSERT_GE(fd, 0);
    // The Call-ID belongs to no subscription, and the request comes from an address that is not
    // the account's server, so nothing vouches for it.
    const std::string headers = "From: <sip:vm@evil.test>;tag=x1\r\nTo: <sip:1001@orv.test>\r\nCall-ID: spoof1\r\n"
                                "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n";
    ui();
    // The Via names the stranger's own address and port, so the refusal comes back to that socket
    // and not to the usual peer.
    deliver_from(fd, request("NOTIFY", "1001", headers, k_summary, "127.0.0.3", ntohs(s.sin_port)));
    std::string r = from_fd(fd, 500);
    EXPECT_TRUE(starts_with(r, "SIP/2.0 481 ")) << r;
    EXPECT_FALSE(tag_in(header(r, "To")).empty());
    EXPECT_TRUE(ui().empty());

    gi_mwi_any = 1;
    // The same headers as before; request() gives them a new branch and CSeq, so this is a new
    // request and not a repeat of the refused one.
    deliver_from(fd, request("NOTIFY", "1001", headers, k_summary, "127.0.0.3", ntohs(s.sin_port)));
    r = from_fd(fd, 500);
    EXPECT_TRUE(starts_with(r, "SIP/2.0 200 ")) << r;
    EXPECT_EQ(ui(), std::vector<std::string>{"MWI2"});
}

TEST_F(mwi_fixture, summary_through_our_server_is_taken) {
    // No subscription: the server (same address as ours) sends it on its own.
    const std::string headers = "From: <sip:vm@orv.test>;tag=x1\r\nTo: <sip:1001@orv.test>\r\nCall-ID: unsol1\r\n"
                                "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n";
    ui();
    // There is no subscription to match here, unlike the test of our own NOTIFY; the source
    // address, equal to the account's server, is what gets it accepted.
    deliver(request("NOTIFY", "1001", headers, "Messages-Waiting: no\r\n"));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 200 "));
    EXPECT_EQ(ui(), std::vector<std::string>{"MWI"});
    // Another event is refused as one this device does not know, not left to
    // the far end's re-sending.
    deliver(request("NOTIFY", "1001", "From: <sip:x@orv.test>;tag=x2\r\nTo: <sip:1001@orv.test>\r\nCall-ID: c2\r\n"
                                      "Event: presence\r\n",
                    ""));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 489 "));
    EXPECT_TRUE(ui().empty());
}

// ---- MESSAGE in ----------------------------------------------------------------------------

TEST_F(mwi_fixture, message_in_reaches_the_ui_and_gets_200) {
    // The UI text is "MSG", the sender's user name, the Message-ID and the body, separated by
    // spaces. The display name "Bob" is not used.
    const std::string headers = "From: \"Bob\" <sip:bob@orv.test>;tag=b1\r\nTo: <sip:1001@orv.test>\r\n"
                                "Call-ID: m1\r\nMessage-ID: 7\r\nContent-Type: text/plain\r\n";
    ui();
    deliver(request("MESSAGE", "1001", headers, "hello there"));
    std::string r = one(received(500));
    EXPECT_TRUE(starts_with(r, "SIP/2.0 200 ")) << r;
    EXPECT_FALSE(tag_in(header(r, "To")).empty());
    EXPECT_EQ(ui(), std::vector<std::string>{"MSG bob 7 hello there"});

    // Without Message-ID: "0"; a long text is cut to 1023 characters.
    const std::string no_mid =
        "From: <sip:bob@orv.test>;tag=b2\r\nTo: <sip:1001@orv.test>\r\nCall-ID: m2\r\nContent-Type: text/plain\r\n";
    deliver(request("MESSAGE", "1001", no_mid, std::string(3000, 'z')));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 200 "));
    auto texts = ui();
    ASSERT_EQ(texts.size(), 1u);
    // The limit covers the whole UI text: "MSG bob 0 " takes 10 characters, so 1013 of the 3000
    // letters remain. The sender gets its 200 all the same.
    EXPECT_EQ(texts[0].size(), 1023u);
    EXPECT_EQ(texts[0].substr(0, 12), "MSG bob 0 zz");
}

// The request URI names 1001 and To names 1002, and the UI text shows number 2, so To decides
// which number was meant. The number counts from 1, one above the contact's index.
TEST_F(mwi_fixture, message_to_the_second_number_in_multi_number_mode) {
    gi_mul_num = 1;
    add_contact(al, "1002");
    ui();
    deliver(request("MESSAGE", "1001",
                    "From: <sip:bob@orv.test>;tag=b1\r\nTo: <sip:1002@orv.test>\r\nCall-ID: m3\r\nMessage-ID: 7\r\n"
                    "Content-Type: text/plain\r\n",
                    "hi"));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 200 "));
    EXPECT_EQ(ui(), std::vector<std::string>{"MSG#2 bob 7 hi"});
}

// Each row lacks one thing that the UI text or the delivery needs: a body, a user part in From, or
// a user this device knows. All of them get a final response with a tag in To, and nothing reaches
// the UI.
TEST_F(mwi_fixture, undeliverable_messages_get_400) {
    struct {
        const char *name;
        std::string user, headers, body;
    } rows[] = {
        {"no body", "1001", "From: <sip:bob@orv.test>;tag=b1\r\nTo: <sip:1001@orv.test>\r\nCall-ID: e1\r\n", ""},
        {"no sender user", "1001", "From: <sip:orv.test>;tag=b1\r\nTo: <sip:1001@orv.test>\r\nCall-ID: e2\r\n"
         "Content-Type: text/plain\r\n", "hi"},
        {"unknown user", "9999", "From: <sip:bob@orv.test>;tag=b1\r\nTo: <sip:9999@orv.test>\r\nCall-ID: e3\r\n"
         "Content-Type: text/plain\r\n", "hi"},
    };
    ui();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        deliver(request("MESSAGE", r.user, r.headers, r.body));
        std::string resp = one(received(500));
        EXPECT_TRUE(starts_with(resp, "SIP/2.0 400 ")) << resp;
        EXPECT_FALSE(tag_in(header(resp, "To")).empty());
    }
    EXPECT_TRUE(ui().empty());
}

// ---- OPTIONS in ----------------------------------------------------------------------------

TEST_F(mwi_fixture, options_in_is_answered) {
    deliver(request("OPTIONS", "1001", "From: <sip:probe@orv.test>;tag=p1\r\nTo: <sip:1001@orv.test>\r\nCall-ID: o1\r\n",
                    ""));
    std::string r = one(received(500));
    EXPECT_TRUE(starts_with(r, "SIP/2.0 200 ")) << r;
    EXPECT_EQ(header(r, "Allow"), "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE");
    EXPECT_EQ(header(r, "Contact"), "<sip:1001@127.0.0.1:" + std::to_string(sip_port()) + ">");
    EXPECT_FALSE(tag_in(header(r, "To")).empty());

    deliver(request("OPTIONS", "4242", "From: <sip:probe@orv.test>;tag=p2\r\nTo: <sip:4242@orv.test>\r\nCall-ID: o2\r\n",
                    ""));
    r = one(received(500));
    EXPECT_TRUE(starts_with(r, "SIP/2.0 404 ")) << r;
    EXPECT_FALSE(tag_in(header(r, "To")).empty());
    EXPECT_EQ(header(r, "Allow"), "<none>");

    // A group without lines cannot take anything either.
    klist_delete_ex(&g->lines, l, [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
    ksock_unregister(&a.sockets, ui_fd);
    close(ui_fd);
    close(pipe_w);
    ui_fd = -1;
    deliver(request("OPTIONS", "1001", "From: <sip:probe@orv.test>;tag=p3\r\nTo: <sip:1001@orv.test>\r\nCall-ID: o3\r\n",
                    ""));
    EXPECT_TRUE(starts_with(one(received(500)), "SIP/2.0 404 "));
}

// ---- probes ----------------------------------------------------------------------------------

TEST_F(mwi_fixture, probes_start_a_second_after_registration_then_every_90_s) {
    gi_reg_mode = 2;
    add_contact(al, "1002");
    ASSERT_EQ(group_register(g, &a.timers), 0);
    EXPECT_EQ(armed(alias_options_timer, al), 1000);
    // Stops the REGISTER that would otherwise arrive among the probes and spoil the counts.
    ktimer_reset(&a.timers, alias_register_timer, al);
    advance_ms(1000);
    // While the account is unregistered the probe timer only sets itself again, for 5 s, as the
    // subscription's does.
    EXPECT_TRUE(fire().empty()) << "no probe before registration";
    EXPECT_EQ(armed(alias_options_timer, al), 5000);
    al->i_reg_state = 1;
    advance_ms(5000);
    auto got = fire();
    ASSERT_EQ(got.size(), 2u) << "one per number";
    EXPECT_EQ(start_line(got[0]), "OPTIONS sip:1001@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    EXPECT_EQ(start_line(got[1]), "OPTIONS sip:1002@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    EXPECT_EQ(header(got[0], "To"), "<sip:1001@orv.test>");
    EXPECT_FALSE(tag_in(header(got[0], "From")).empty());
    // Cuts off the number and compares only the method, since the starting value is not fixed by
    // this test.
    EXPECT_EQ(header(got[0], "CSeq").substr(header(got[0], "CSeq").find(' ')), " OPTIONS");
    // Every probe is answered, because an unanswered request over UDP is sent again and would be
    // counted with the next round.
    for (const auto &p : got) deliver(answer(p, 200));
    EXPECT_EQ(armed(alias_options_timer, al), 90000);
    advance_ms(89999);
    // The clock now stands at exactly 90000 ms, due but not past; the next fire() lets the probes
    // go.
    EXPECT_TRUE(fire().empty()) << "not before 90 s";
    got = fire();
    EXPECT_EQ(got.size(), 2u);
    for (const auto &p : got) deliver(answer(p, 200));

    gi_link_test = 1;
    advance_ms(90000);
    got = fire();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &p : got) deliver(answer(p, 200));
    // With the link test on, the request URI has no user part. There is still one probe for each
    // number.
    EXPECT_EQ(start_line(got[0]), "OPTIONS sip:127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
}

// ---- from the UI -----------------------------------------------------------------------------

TEST_F(mwi_fixture, ui_message_and_read_report_leave_as_requests) {
    al->i_reg_state = 1;
    // An array and not a literal, because ui_process_text takes a buffer it may write to. The
    // addressee ends at the newline and the rest is the message.
    char msg[] = "MSG bob\nhello";
    ui_process_text(l, msg);
    settle();
    std::string m = one(received(500));
    EXPECT_EQ(start_line(m), "MESSAGE sip:bob@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    EXPECT_EQ(header(m, "To"), "<sip:bob@orv.test>");
    // The first 24 characters run up to and including ";tag="; the tag after them differs from run
    // to run.
    EXPECT_EQ(header(m, "From").substr(0, 24), "<sip:1001@orv.test>;tag=");
    EXPECT_EQ(header(m, "Content-Type"), "text/plain");
    EXPECT_EQ(body_of(m), "hello");
    deliver(answer(m, 200));

    // A read report names the sender and the Message-ID that an incoming "MSG bob 7 ..." showed.
    char ntf[] = "NTF bob 7";
    ui_process_text(l, ntf);
    settle();
    std::string n = one(received(500));
    EXPECT_EQ(start_line(n), "NOTIFY sip:bob@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    EXPECT_EQ(header(n, "Event"), "message-status");
    EXPECT_EQ(header(n, "Content-Type"), "application/simple-message-status");
    EXPECT_EQ(body_of(n), "Messages-Read: yes\r\nMessage-ID: 7");
    deliver(answer(n, 200));

    // Each text lacks a part: the addressee, the newline with the message after it, or the
    // Message-ID. "MSG \nhello" has a message but an empty addressee. None of them may put a
    // request on the wire.
    for (const char *nothing : {"MSG", "NTF", "MSG bob", "NTF bob", "MSG \nhello"}) {
        SCOPED_TRACE(nothing);
        std::string t = nothing;
        ui_process_text(l, t.data());
        settle();
        EXPECT_TRUE(received(100).empty());
    }
}

TEST_F(mwi_fixture, ui_message_from_the_second_number) {
    gi_mul_num = 1;
    contact *second = add_contact(al, "1002");
    second->s_display_name = "Two";
    // "#2" in front of the addressee picks the account's second number, counted from 1 as in
    // incoming texts. From then has that number's display name and user, and the marker does not
    // show up in the request URI.
    char msg[] = "MSG #2bob\nhi";
    ui_process_text(l, msg);
    settle();
    std::string m = one(received(500));
    EXPECT_EQ(start_line(m), "MESSAGE sip:bob@127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0");
    // 28 characters reach just into the tag parameter, before the part that varies.
    EXPECT_EQ(header(m, "From").substr(0, 28), "\"Two\" <sip:1002@orv.test>;ta");
    EXPECT_EQ(body_of(m), "hi");
}

TEST_F(mwi_fixture, challenged_message_is_sent_again_once_per_kind) {
    al->i_reg_state = 1;
    char msg[] = "MSG bob\nhello";
    ui_process_text(l, msg);
    settle();
    std::string m1 = one(received(500));
    deliver(answer(m1, 407, k_proxy_challenge));
    std::string m2 = one(received(500));
    EXPECT_TRUE(starts_with(m2, "MESSAGE ")) << m2;
    EXPECT_NE(header(m2, "Proxy-Authorization").find("username=\"1001\""), std::string::npos);
    // The resend is a new request in the stack's eyes: the next CSeq and a new Via branch, with
    // the body carried over unchanged.
    EXPECT_EQ(std::stoi(header(m2, "CSeq")), std::stoi(header(m1, "CSeq")) + 1);
    EXPECT_NE(header(m2, "Via"), header(m1, "Via"));
    EXPECT_EQ(body_of(m2), "hello");
    // The second 407 is again a proxy challenge, so credentials of that kind have already been
    // tried. A message gets one answer here, where a subscription attempt gets five.
    deliver(answer(m2, 407, k_proxy_challenge));
    EXPECT_TRUE(received(300).empty()) << "a second challenge of the same kind is not answered";
}

}  // namespace
