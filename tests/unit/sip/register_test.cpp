// Registration against a registrar stand-in on loopback: the REGISTER forms, the
// granted expiry, the answers to challenges and failures, and the timers each
// outcome arms (on the fake clock), through the real transport and SIP stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <strings.h>
#include <string>
#include <vector>

#include "phone/alias.h"
#include "sip/callback.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "sip/mwi.h"
#include "sip/register.h"
#include "support/transport_helpers.h"

namespace {

using namespace transport_test;

// The value of the first header with that name (case-insensitive), "<none>".
std::string header(const std::string &msg, const std::string &name) {
    size_t pos = 0;
    while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The size check comes first, because the colon test reads one character past the name.
        // The colon itself keeps a short name from matching a longer one that begins with it.
        if (msg.size() >= pos + name.size() + 1 && strncasecmp(msg.c_str() + pos, name.c_str(), name.size()) == 0 &&
            msg[pos + name.size()] == ':') {
            // Carriage return is not among the skipped characters, so an empty value gives an
            // empty string instead of running into the next line.
            size_t v = msg.find_first_not_of(" \t", pos + name.size() + 1);
            size_t end = msg.find("\r\n", v);
            return msg.substr(v, end - v);
        }
    }
    return "<none>";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// One account with one number, pointed at the test's own peer socket. The usual path of a test:
// group_register arms a timer, fire lets it run and collects the REGISTER, answer builds the reply
// from that request, deliver hands it to the stack, and armed shows which timer the outcome set
// and for when.
class reg_fixture : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before anything is built on top of it.
        if (HasFatalFailure()) return;
        a.phone.client_addr = "127.0.0.1:" + std::to_string(sip_port());
        g = group_create(&a.phone);
        ASSERT_TRUE(g);
        klist_push_back(&a.phone.groups, g);
        al = alias_create(g);
        klist_push_back(&g->aliases, al);
        // Server and domain differ on purpose: the request line carries the server's address and
        // port, while To and From carry the domain, so a mix-up of the two shows in the headers.
        al->s_server = "127.0.0.1:" + std::to_string(peer_port());
        al->s_domain = "orv.test";
        al->i_expires = 3600;
        ct = add_contact(al, "1001");
        ct->s_login = "1001";
        ct->s_passwd = "s3cret";
    }
    void TearDown() override {
        // The group is still null when SetUp stopped early; then there are no aliases to walk.
        if (g) {
            for (klist_item *it = g->aliases.head; it; it = it->next) {
                auto *x = static_cast<alias *>(it->obj);
                // Timers are found by callback plus argument, and the arguments are plain pointers
                // to the aliases and contacts. They are disarmed before the base teardown so that
                // none stays behind with such a pointer.
                ktimer_reset(&a.timers, alias_register_timer, x);
                ktimer_reset(&a.timers, alias_options_timer, x);
                for (klist_item *c = x->contacts.head; c; c = c->next)
                    ktimer_reset(&a.timers, contact_register_timer, c->obj);
            }
        }
        // The draw function is set outside the fixture object, so a pinned one would otherwise
        // carry over into the next test.
        register_set_spread(nullptr);
        transport_fixture::TearDown();
    }
    contact *add_contact(alias *owner, const char *number) {
        contact *c = contact_create(owner);
        c->s_dial_digits = number;
        // The index is taken before the push and therefore counts from 0: the first number gets 0,
        // the second 1. The multi-number notices are derived from it.
        c->i_index = owner->contacts.count;
        klist_push_back(&owner->contacts, c);
        // The first number added becomes the current one; later ones leave it alone.
        if (!owner->current_contact) owner->current_contact = c;
        return c;
    }
    // The delay in ms of the armed timer with that callback and argument, or -1.
    long long armed(ktimer_fn fn, void *arg) const {
        // A timer holds an absolute time, so the clock is subtracted: 12 s and 500000 us at a
        // clock of 12000 ms gives 500. The first match wins. An overdue timer gives a negative
        // number, so -1 means "not armed" only while nothing is overdue.
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *t = static_cast<ktimer_item *>(it->obj);
            if (t->callback == fn && t->arg == arg) return t->sec * 1000 + t->usec / 1000 - now_ms();
        }
        return -1;
    }
    // The same, checked to lie within lo .. hi ms.
    long long armed_within(ktimer_fn fn, void *arg, long long lo, long long hi) const {
        // The checks do not abort, since a fatal assertion cannot be used in a function that
        // returns a value. The delay is returned even outside the window, so callers can go on to
        // advance the clock by it.
        long long d = armed(fn, arg);
        EXPECT_GE(d, lo) << "armed " << d << " ms, before the window " << lo << " .. " << hi;
        EXPECT_LE(d, hi) << "armed " << d << " ms, after the window " << lo << " .. " << hi;
        return d;
    }
    // Runs the armed timers due now and returns what reached the registrar.
    std::vector<std::string> fire() {
        // The clock moves by 1 ms first, because the tests expect a timer whose time merely equals
        // the clock not to run yet. A timer armed with delay 0 is thus sent by the very next call.
        // Each call costs this millisecond, which matters wherever a test counts to an exact
        // instant.
        advance_ms(1);
        pass();
        settle();
        std::vector<std::string> out;
        for (auto &d : peer_drain(500)) out.push_back(d.bytes);
        return out;
    }
    std::string one_register() {
        auto got = fire();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got.front();
    }
    // A response to a request that reached the registrar.
    std::string answer(const std::string &req, int status, const std::string &extra = "") {
        // Via, Call-ID, CSeq and From are copied from the request, since the stack matches a
        // response by them. The To tag is added only when the request had none. The extra text
        // must consist of whole header lines, each with its own line end, because Content-Length
        // follows directly.
        std::string to = header(req, "To");
        if (to.find("tag=") == std::string::npos) to += ";tag=reg1";
        return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + header(req, "Via") + "\r\nFrom: " +
               header(req, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + header(req, "Call-ID") + "\r\nCSeq: " +
               header(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }
    // Drops both the stored challenges and the credentials made from them, for server and proxy
    // alike, so that the next REGISTER goes out without an Authorization header again.
    static void clear_challenges_of(contact *c) {
        c->www_challenge.reset();
        c->www_authorization.reset();
        c->proxy_challenge.reset();
        c->proxy_authorization.reset();
    }
    // Shortcuts to the objects SetUp puts into the phone's lists. The group pointer doubles as the
    // sign for TearDown that SetUp got far enough.
    group *g = nullptr;
    alias *al = nullptr;
    contact *ct = nullptr;
};

// A complete header line including its line end, ready to be passed as the extra text of answer.
const char k_challenge[] = "WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"n0nce\", qop=\"auth\"\r\n";

TEST_F(reg_fixture, first_register_form) {
    // Nothing is sent from within this call: it arms the account's timer with delay 0, and the
    // REGISTER leaves when the main loop next runs the timers.
    ASSERT_EQ(group_register(g, &a.timers), 0);
    EXPECT_EQ(armed(alias_register_timer, al), 0);
    std::string r = one_register();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test on the request line.
    EXPECT_EQ(r.rfind("REGISTER sip:127.0.0.1:" + std::to_string(peer_port()) + " SIP/2.0\r\n", 0), 0u) << r;
    EXPECT_EQ(header(r, "To"), "<sip:1001@orv.test>");
    EXPECT_NE(header(r, "From").find("tag="), std::string::npos);
    EXPECT_EQ(header(r, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">;expires=3600");
    EXPECT_EQ(header(r, "Expires"), "3600");
    EXPECT_EQ(header(r, "CSeq"), "2 REGISTER");
    // The Call-ID is the number's own stored id plus the client address without its port, unlike
    // Contact, which carries the port as well.
    EXPECT_EQ(header(r, "Call-ID"), *ct->s_reg_callid + "@127.0.0.1");
    EXPECT_EQ(header(r, "User-Agent"), "ORV SIP");
    EXPECT_EQ(header(r, "Authorization"), "<none>");
    // The number holds on to its transaction as long as the request is unanswered; the later tests
    // use this to tell whether an outcome was taken in.
    EXPECT_TRUE(ct->reg_transaction);
}

TEST_F(reg_fixture, reg_mode_1_puts_the_address_in_to_and_from) {
    struct {
        const char *name;
        const char *domain;
        std::optional<std::string> proxy;
        const char *host;  // in To and From
    } rows[] = {
        {"a dotted domain stands", "127.0.0.3", std::nullopt, "127.0.0.3"},
        {"an unknown name falls back to the dotted proxy", "orv.test", "127.0.0.4:5070", "127.0.0.4"},
        {"nothing to fall back on keeps the name", "orv.test", std::nullopt, "orv.test"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        gi_reg_mode = 1;
        al->s_domain = r.domain;
        al->s_proxy = r.proxy;
        ASSERT_EQ(group_register(g, &a.timers), 0);
        std::string req = one_register();
        // The mode matters while the REGISTER is built, so it can be put back as soon as the
        // request is in hand.
        gi_reg_mode = 0;
        EXPECT_EQ(header(req, "To"), std::string("<sip:1001@") + r.host + ">");
        EXPECT_NE(header(req, "From").find(std::string("<sip:1001@") + r.host + ">"), std::string::npos)
            << header(req, "From");
        // Forget this attempt before the next row.
        ktimer_reset(&a.timers, alias_register_timer, al);
        ktimer_reset(&a.timers, contact_register_timer, ct);
        // The request of this row stays unanswered, so the number still holds its transaction,
        // which would otherwise be carried into the next row.
        clear_alias_reg_trans(al);
    }
}

TEST_F(reg_fixture, challenge_then_success_refreshes_before_half) {
    // Auth mode 0 answers each challenge once; mode 1 offers the same
    // credentials again on the refresh.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        gi_auth_mode = mode;
        // The previous round adopted the granted 600 here; without this the second round would not
        // begin like the first.
        al->i_expires = 3600;
        group_register(g, &a.timers);
        std::string r1 = one_register();
        EXPECT_EQ(header(r1, "Authorization"), "<none>");
        deliver(answer(r1, 401, k_challenge));
        EXPECT_EQ(armed(contact_register_timer, ct), 0) << "a first challenge is answered at once";
        std::string r2 = one_register();
        EXPECT_EQ(header(r2, "Call-ID"), header(r1, "Call-ID"));
        // Same Call-ID and the next CSeq: the retry continues the first request's sequence instead
        // of opening a new one.
        EXPECT_EQ(std::stoi(header(r2, "CSeq")), std::stoi(header(r1, "CSeq")) + 1);
        EXPECT_EQ(header(r2, "From"), header(r1, "From")) << "the retry keeps the From tag";
        std::string auth = header(r2, "Authorization");
        EXPECT_NE(auth.find("username=\"1001\""), std::string::npos) << auth;
        // The digest uri has to be the one in the request line, which is the server's address, not
        // the domain.
        EXPECT_NE(auth.find("uri=\"sip:127.0.0.1:" + std::to_string(peer_port()) + "\""), std::string::npos) << auth;
        EXPECT_EQ(r2.find("s3cret"), std::string::npos);
        // In mode 0 the challenge and the credentials are used up once sent; in mode 1 both are
        // kept for the refresh.
        EXPECT_EQ(static_cast<bool>(ct->www_challenge), mode == 1);
        EXPECT_EQ(static_cast<bool>(ct->www_authorization), mode == 1);

        deliver(answer(r2, 200, "Expires: 600\r\n"));
        EXPECT_EQ(al->i_reg_state, 1);
        EXPECT_EQ(al->i_expires, 600);
        // The refresh is due between 45 and 50 percent of the granted time: 600 s gives 270000 to
        // 300000 ms.
        const long long due = armed_within(alias_register_timer, al, 270000, 300000);
        EXPECT_EQ(ct->reg_transaction, nullptr);
        EXPECT_EQ(ct->i_reg_failures, 0);

        // This advance and the millisecond inside fire bring the clock exactly to the due time,
        // where nothing may leave yet. The call after it goes one further and gets the refresh.
        advance_ms(due - 1);
        EXPECT_TRUE(fire().empty()) << "no refresh before its time";
        std::string r3 = one_register();
        EXPECT_EQ(header(r3, "Expires"), "600");
        EXPECT_EQ(std::stoi(header(r3, "CSeq")), std::stoi(header(r2, "CSeq")) + 1);
        // In mode 1 the header is repeated character for character, not computed anew; in mode 0
        // the refresh goes out bare and would have to be challenged again.
        EXPECT_EQ(header(r3, "Authorization"), mode == 1 ? auth : std::string("<none>"));
        deliver(answer(r3, 200, "Expires: 600\r\n"));
        // The success just delivered armed another refresh, which would fire in the middle of the
        // next round.
        ktimer_reset(&a.timers, alias_register_timer, al);
        clear_challenges_of(ct);
    }
}

TEST_F(reg_fixture, repeated_challenges_slow_down) {
    // With 10 s the spread part of the table is half to all of it, 5000 to 10000 ms. The 0 and the
    // four 4000 are fixed steps.
    gi_register_retry_interval = 10;
    group_register(g, &a.timers);
    std::string r = one_register();
    // The immediate ones keep their pace; past them, half to all of the interval.
    const struct {
        long long lo, hi;
    } expected[] = {{0, 0}, {4000, 4000}, {4000, 4000}, {4000, 4000}, {4000, 4000}, {5000, 10000}, {5000, 10000}};
    for (const auto &w : expected) {
        // Each round answers the newest request. The count of failures grows with every challenge,
        // so the order of the table is the order of the attempts: one at once, four after 4 s,
        // then the spread.
        deliver(answer(r, 401, k_challenge));
        advance_ms(armed_within(contact_register_timer, ct, w.lo, w.hi));
        r = one_register();
    }
}

TEST_F(reg_fixture, granted_expiry_is_clamped) {
    const struct {
        const char *extra;
        int expires;  // adopted
    } cases[] = {
        {"Expires: 0\r\n", 30},
        {"Expires: 5\r\n", 30},
        {"Expires: 99999999999\r\n", 3600},
        {"Expires: 7200\r\n", 3600},
        {"Expires: -4\r\n", 3600},
        {"Expires: soon\r\n", 3600},
        {"", 3600},  // no Expires, no Contact
        {"Contact: <sip:1001@127.0.0.9:5999>;expires=100\r\n", 3600},
    };
    for (const auto &c : cases) {
        // A success changes both the expiry and the state, so each case starts again from 3600 and
        // unregistered. The 3600 is also the upper limit here: a larger grant is cut to it, while
        // a negative or unreadable one, or none, leaves it in place. Grants of 0 and 5 are raised
        // to 30.
        al->i_expires = 3600;
        al->i_reg_state = 0;
        group_register(g, &a.timers);
        std::string r = one_register();
        deliver(answer(r, 200, c.extra));
        EXPECT_EQ(al->i_expires, c.expires) << c.extra;
        SCOPED_TRACE(c.extra);
        // Seconds times 450 and 500 are 45 and 50 percent in milliseconds. The raised grant of 30
        // s is thus refreshed after 13500 to 15000 ms.
        armed_within(alias_register_timer, al, c.expires * 450LL, c.expires * 500LL);
        ktimer_reset(&a.timers, alias_register_timer, al);
    }
}

// Without an Expires header the grant is the expires parameter of our own
// binding: our number at our address and port. Another device on the account
// often listens on the same port; a registrar that rewrote our Contact leaves
// the first binding on our port as the best guess.
TEST_F(reg_fixture, contact_list_picks_our_binding) {
    const struct {
        const char *name;
        const char *contacts;  // {P}: our port
        int expires;           // adopted
    } cases[] = {
        {"another port first", "<sip:1001@127.0.0.1:5999>;expires=50, <sip:1001@127.0.0.1:{P}>;expires=1200", 1200},
        {"another device on our port first",
         "<sip:1001@127.0.0.9:{P}>;expires=3000, <sip:1001@127.0.0.1:{P}>;expires=100", 100},
        {"another number at our address first",
         "<sip:1002@127.0.0.1:{P}>;expires=3000, <sip:1001@127.0.0.1:{P}>;expires=100", 100},
        {"ours first", "<sip:1001@127.0.0.1:{P}>;expires=100, <sip:1001@127.0.0.9:{P}>;expires=3000", 100},
        {"ours without a parameter is not the other's",
         "<sip:1001@127.0.0.9:{P}>;expires=3000, <sip:1001@127.0.0.1:{P}>", 3600},
        {"rewritten: the first on our port", "<sip:1001@127.0.0.1:5999>;expires=50, <sip:x@10.0.0.5:{P}>;expires=900, "
                                             "<sip:y@10.0.0.6:{P}>;expires=800",
         900},
        {"nothing on our port", "<sip:1001@127.0.0.1:5999>;expires=50", 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Since 3600 is the value before the answer, a row that expects 3600 says that no binding
        // in the list supplied an expiry.
        al->i_expires = 3600;
        al->i_reg_state = 0;
        group_register(g, &a.timers);
        std::string r = one_register();
        // Our port is known only at run time, so the table carries a placeholder that is filled in
        // here.
        deliver(answer(r, 200, "Contact: " + replace_all(c.contacts, "{P}", std::to_string(sip_port())) + "\r\n"));
        EXPECT_EQ(al->i_expires, c.expires);
        ktimer_reset(&a.timers, alias_register_timer, al);
    }
}

TEST_F(reg_fixture, exp_mode_refreshes_at_thirty_percent) {
    gi_exp_mode = 1;
    group_register(g, &a.timers);
    std::string r = one_register();
    // In this mode the request leaves out the Expires header; the granted time is still read from
    // the answer.
    EXPECT_EQ(header(r, "Expires"), "<none>");
    deliver(answer(r, 200, "Expires: 3600\r\n"));
    // 27 to 30 percent of 3600 s, against the 45 to 50 percent of the normal mode.
    armed_within(alias_register_timer, al, 972000, 1080000);
}

// ---- the spread of refreshes and retries ------------------------------------------

// The window each outcome draws its delay from, and that the REGISTER leaves
// at the drawn time on the clock: with the draw pinned to either end of the
// window, not a millisecond before and not later.
enum class outcome { refresh, refresh_30, silence, other_failure, late_challenge, no_login, conflict_ignored };

struct window_case {
    const char *name;
    outcome what;
    bool per_number;  // the retry is the number's own timer
    long long lo, hi;
    bool highest;  // the draw gives the end of the window, else its start
};
// Found by the test framework through the type's namespace; without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const window_case &c, std::ostream *os) { *os << c.name; }

// Replaces the random draw by one end of the window and records what it was asked for. The
// function has no object to work on, so its state is static and survives from test to test;
// whoever installs it must reset the call count first.
struct pinned_draw {
    static inline long long lo = -1, hi = -1;
    static inline int calls = 0;
    static inline bool highest = false;
    static long long pick(long long l, long long h) {
        lo = l;
        hi = h;
        ++calls;
        return highest ? h : l;
    }
};

// The parameter interface is mixed in here and not in the base fixture, so the plain tests can go
// on using that one without parameters.
class reg_window : public reg_fixture, public ::testing::WithParamInterface<window_case> {};

TEST_P(reg_window, delay_is_drawn_from_its_window) {
    const window_case &w = GetParam();
    pinned_draw::highest = w.highest;
    pinned_draw::calls = 0;
    register_set_spread(pinned_draw::pick);
    gi_register_retry_interval = 10;
    group_register(g, &a.timers);
    // The first REGISTER must not draw, or the count of exactly one draw further down would fail.
    std::string r = one_register();
    // Taken before the answer, because the number may have let go of its transaction by the time
    // the test has to end it.
    osip_transaction_t *tr = ct->reg_transaction;
    ASSERT_TRUE(tr);
    switch (w.what) {
        case outcome::refresh:
            deliver(answer(r, 200, "Expires: 600\r\n"));
            break;
        case outcome::refresh_30:
            // The mode is switched on only after the REGISTER has left: the window is chosen when
            // the answer is handled.
            gi_exp_mode = 1;
            deliver(answer(r, 200, "Expires: 3600\r\n"));
            break;
        case outcome::silence:
            // Reports the end of the transaction directly, as the stack would after its own
            // timeout, without waiting for it.
            kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
            break;
        case outcome::other_failure:
            // The failure and the end of its transaction both happen here, yet they must make one
            // draw between them.
            deliver(answer(r, 480));
            kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
            break;
        case outcome::late_challenge:
            // Stands for five challenges already answered, which puts this one past the steps at 0
            // and 4 s and into the spread part.
            ct->i_reg_failures = 5;
            deliver(answer(r, 401, k_challenge));
            break;
        case outcome::no_login:
            gi_login_logout = 1;
            // An empty login in login mode leaves nothing to answer the challenge with. The
            // account then waits one to two minutes, whatever the retry interval says.
            ct->s_login.clear();
            deliver(answer(r, 401, k_challenge));
            break;
        case outcome::conflict_ignored:
            // An ignored conflict is treated like a success without a grant: the account's own
            // 3600 s gives the normal refresh window of 1620 to 1800 s.
            gi_ignore_reg_409 = 1;
            deliver(answer(r, 409));
            break;
    }
    ASSERT_EQ(pinned_draw::calls, 1) << "one draw per outcome";
    EXPECT_EQ(pinned_draw::lo, w.lo);
    EXPECT_EQ(pinned_draw::hi, w.hi);
    // Retries that concern one number run on the number's timer, the rest on the account's;
    // looking at the wrong one would give -1.
    ktimer_fn fn = w.per_number ? contact_register_timer : alias_register_timer;
    void *arg = w.per_number ? static_cast<void *>(ct) : static_cast<void *>(al);
    const long long due = w.highest ? w.hi : w.lo;
    // Exact equality is possible because the clock stands still between the draw and this check.
    ASSERT_EQ(armed(fn, arg), due);
    // The first call reaches the due time exactly and must find nothing, the second is one
    // millisecond later and must find the request.
    advance_ms(due - 1);
    EXPECT_TRUE(fire().empty()) << "sent before the drawn time";
    EXPECT_EQ(fire().size(), 1u) << "not sent at the drawn time";
}

// The windows follow from the test's settings: refreshes are 45 to 50 percent of 600 s, or 27 to
// 30 percent of 3600 s; silence and late challenges take half to all of the 10 s interval. Other
// failures and the missing login have windows of their own that do not depend on it. Every outcome
// appears twice, once for each end.
const window_case window_cases[] = {
    {"refresh_earliest", outcome::refresh, false, 270000, 300000, false},
    {"refresh_latest", outcome::refresh, false, 270000, 300000, true},
    {"thirty_percent_earliest", outcome::refresh_30, false, 972000, 1080000, false},
    {"thirty_percent_latest", outcome::refresh_30, false, 972000, 1080000, true},
    {"silence_earliest", outcome::silence, false, 5000, 10000, false},
    {"silence_latest", outcome::silence, false, 5000, 10000, true},
    {"other_failure_earliest", outcome::other_failure, true, 2500, 5000, false},
    {"other_failure_latest", outcome::other_failure, true, 2500, 5000, true},
    {"late_challenge_earliest", outcome::late_challenge, true, 5000, 10000, false},
    {"late_challenge_latest", outcome::late_challenge, true, 5000, 10000, true},
    {"no_login_earliest", outcome::no_login, false, 60000, 120000, false},
    {"no_login_latest", outcome::no_login, false, 60000, 120000, true},
    {"ignored_conflict_earliest", outcome::conflict_ignored, false, 1620000, 1800000, false},
    {"ignored_conflict_latest", outcome::conflict_ignored, false, 1620000, 1800000, true},
};
// The case name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(reg, reg_window, ::testing::ValuesIn(window_cases),
                         [](const ::testing::TestParamInfo<window_case> &i) { return std::string(i.param.name); });

// The first REGISTER, the answer to a first challenge and the next four, and
// the retry after a 423 are not spread: none of them draws.
TEST_F(reg_fixture, immediate_sends_do_not_draw) {
    pinned_draw::calls = 0;
    // Were one of these sends to draw after all, it would get the far end of its window, so the
    // delay would give it away as well as the count.
    pinned_draw::highest = true;
    register_set_spread(pinned_draw::pick);
    group_register(g, &a.timers);
    EXPECT_EQ(armed(alias_register_timer, al), 0);
    std::string r = one_register();
    for (long long delay : {0, 4000, 4000, 4000, 4000}) {
        deliver(answer(r, 401, k_challenge));
        ASSERT_EQ(armed(contact_register_timer, ct), delay);
        advance_ms(delay);
        r = one_register();
    }
    // The demanded 7200 is more than the account's 3600, so raising the expiry can help and the
    // retry goes out at once.
    deliver(answer(r, 423, "Min-Expires: 7200\r\n"));
    EXPECT_EQ(armed(alias_register_timer, al), 0);
    EXPECT_EQ(pinned_draw::calls, 0);
}

// Two accounts registered in the same instant (a fleet after a registrar
// restart): with the real draw each refresh lands somewhere in its window, and
// after a few rounds the two no longer refresh together.
TEST_F(reg_fixture, accounts_started_together_drift_apart) {
    // With this set, both accounts register side by side when the group does.
    gi_mul_svr = 1;
    alias *second = alias_create(g);
    klist_push_back(&g->aliases, second);
    // Both accounts share the one registrar socket, so their requests arrive mixed and only the
    // domain in To tells them apart.
    second->s_server = *al->s_server;
    second->s_domain = "two.test";
    second->i_expires = 600;
    second->i_id = 1;
    add_contact(second, "2001");
    al->i_expires = 600;
    group_register(g, &a.timers);
    auto first = fire();
    ASSERT_EQ(first.size(), 2u);
    // Both first answers arrive at the same fake instant, so the accounts truly start together and
    // only the draw can part them.
    for (const auto &r : first) deliver(answer(r, 200, "Expires: 600\r\n"));

    // Each account's refresh instants, in fake milliseconds.
    std::vector<long long> sent_at[2];
    std::vector<long long> delays;
    // Eight refreshes in all are enough for three each: waits lie between 270 and 300 s, so an
    // account's third is due after about 900 s at the latest, while the other needs at least 1620
    // s for six.
    for (int refreshes = 0; refreshes < 8;) {
        long long d0 = armed(alias_register_timer, al), d1 = armed(alias_register_timer, second);
        ASSERT_GE(d0, 0);
        ASSERT_GE(d1, 0);
        // Jumps to the nearer of the two refreshes. When both are due within the same millisecond,
        // one call returns both, and the count may pass eight.
        advance_ms(std::min(d0, d1));
        for (const auto &r : fire()) {
            const int which = header(r, "To").find("two.test") != std::string::npos ? 1 : 0;
            // Read after the pass, so two requests collected together get the same instant, which
            // is what the comparison of the third refreshes looks for.
            sent_at[which].push_back(now_ms());
            deliver(answer(r, 200, "Expires: 600\r\n"));
            ++refreshes;
            delays.push_back(armed(alias_register_timer, which ? second : al));
        }
    }
    for (long long d : delays) {
        EXPECT_GE(d, 270000);
        EXPECT_LE(d, 300000);
    }
    ASSERT_GE(sent_at[0].size(), 3u);
    ASSERT_GE(sent_at[1].size(), 3u);
    EXPECT_NE(sent_at[0][2], sent_at[1][2]) << "the third refreshes of both accounts came together";
    // Finds the first neighbouring pair of delays that differ; reaching the end means that all of
    // them were equal.
    const bool varied = std::adjacent_find(delays.begin(), delays.end(), std::not_equal_to<>()) != delays.end();
    EXPECT_TRUE(varied) << "every refresh waited the same";
}

TEST_F(reg_fixture, min_expires_423) {
    group_register(g, &a.timers);
    // Changed after the timer was armed but before the REGISTER is built, so this request already
    // works with 600, below the minimum the registrar will name.
    al->i_expires = 600;
    al->i_cur_expires = 600;
    std::string r = fire().at(0);
    deliver(answer(r, 423, "Min-Expires: 1800\r\n"));
    EXPECT_EQ(al->i_min_expires, 1800);
    EXPECT_EQ(armed(alias_register_timer, al), 0);
    std::string r2 = one_register();
    EXPECT_EQ(header(r2, "Expires"), "1800");
    // A later grant below the minimum is not adopted.
    deliver(answer(r2, 200, "Expires: 900\r\n"));
    EXPECT_EQ(al->i_expires, 1800);

    // The same minimum again cannot help: no immediate retry.
    ktimer_reset(&a.timers, alias_register_timer, al);
    // The grant before left the account registered; it is set back so that the group starts a new
    // registration.
    al->i_reg_state = 0;
    group_register(g, &a.timers);
    std::string r3 = one_register();
    deliver(answer(r3, 423, "Min-Expires: 1800\r\n"));
    EXPECT_EQ(armed(alias_register_timer, al), -1);
    deliver(answer(r3, 423, "Min-Expires: banana\r\n"));
    EXPECT_EQ(al->i_min_expires, 1800);
}

TEST_F(reg_fixture, conflict_409) {
    for (int ignore : {0, 1}) {
        gi_ignore_reg_409 = ignore;
        group_register(g, &a.timers);
        std::string r = one_register();
        deliver(answer(r, 409));
        if (ignore)
            armed_within(alias_register_timer, al, 3600 * 450, 3600 * 500);
        else
            EXPECT_EQ(armed(alias_register_timer, al), -1);
        ktimer_reset(&a.timers, alias_register_timer, al);
    }
}

TEST_F(reg_fixture, unregister_sends_expiry_zero) {
    group_register(g, &a.timers);
    deliver(answer(one_register(), 200, "Expires: 3600\r\n"));
    ASSERT_EQ(alias_unregister(al, &a.timers), 0);
    std::string r = one_register();
    // The withdrawal names our own binding with expiry 0 instead of the star form, so other
    // devices on the account keep theirs.
    EXPECT_EQ(header(r, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">;expires=0");
    EXPECT_EQ(header(r, "Expires"), "0");
    deliver(answer(r, 200));
    EXPECT_EQ(al->i_reg_state, 0);
    // The answer to a withdrawal must not arm a refresh, or the account would register itself
    // again later.
    EXPECT_EQ(armed(alias_register_timer, al), -1);
}

TEST_F(reg_fixture, two_numbers_keep_their_own_dialogs) {
    contact *second = add_contact(al, "1002");
    group_register(g, &a.timers);
    auto got = fire();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(header(got[0], "Call-ID"), header(got[1], "Call-ID"));
    EXPECT_EQ(header(got[0], "To"), "<sip:1001@orv.test>");
    EXPECT_EQ(header(got[1], "To"), "<sip:1002@orv.test>");
    // A registrar that rewrites From still has its 200 matched by transaction.
    std::string rewritten = replace_all(answer(got[1], 200, "Expires: 3600\r\n"), "sip:1002@", "sip:9999@");
    deliver(rewritten);
    EXPECT_EQ(second->reg_transaction, nullptr);
    // The other number is still waiting: the answer must finish the transaction it belongs to and
    // leave its neighbour alone.
    EXPECT_NE(ct->reg_transaction, nullptr);
}

TEST_F(reg_fixture, silent_registrar_retries_after_interval) {
    gi_register_retry_interval = 10;
    group_register(g, &a.timers);
    one_register();
    // The stack gives up on a registrar that never answers.
    osip_transaction_t *tr = ct->reg_transaction;
    ASSERT_TRUE(tr);
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(ct->reg_transaction, nullptr);
    EXPECT_EQ(al->i_reg_state, 0);
    armed_within(alias_register_timer, al, 5000, 10000);
    // The queue holds it once, however often the end is reported.
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    EXPECT_EQ(a.phone.finished_transactions.count, 1);
}

TEST(reg_expires, date_header) {
    time_t t = 0;
    ASSERT_EQ(date_header_to_time("Tue, 22 Dec 2026 17:30:00 GMT", &t), 0);
    // Seconds since the epoch, with the text read as GMT and not as local time.
    EXPECT_EQ(t, 1797960600);
    EXPECT_EQ(date_header_to_time("yesterday", &t), -1);
    // Well-formed dates are refused as well when they lie too near the epoch, here 10 s after it,
    // or too far ahead, as in 2200.
    EXPECT_EQ(date_header_to_time("Thu, 01 Jan 1970 00:00:10 GMT", &t), -1);
    EXPECT_EQ(date_header_to_time("Fri, 01 Jan 2200 00:00:00 GMT", &t), -1);
    EXPECT_EQ(date_header_to_time(nullptr, &t), -1);
}

}  // namespace

namespace {
using namespace transport_test;

// A 401 without anything to answer is left to the transaction end, which
// retries after the retry interval instead of at once.
TEST_F(reg_fixture, challenge_without_header_waits_for_the_end) {
    gi_register_retry_interval = 10;
    group_register(g, &a.timers);
    std::string r = one_register();
    osip_transaction_t *tr = ct->reg_transaction;
    deliver(answer(r, 401));
    // Without a challenge the number's own timer stays unarmed and the transaction stays in place;
    // only its end starts the account's retry.
    EXPECT_EQ(armed(contact_register_timer, ct), -1);
    EXPECT_EQ(ct->reg_transaction, tr);
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    armed_within(alias_register_timer, al, 5000, 10000);
    EXPECT_EQ(ct->reg_transaction, nullptr);
}

// Any other failure: a new try within 5 s (not before 2.5 s), for that number.
TEST_F(reg_fixture, other_failure_retries_after_five_seconds) {
    group_register(g, &a.timers);
    std::string r = one_register();
    osip_transaction_t *tr = ct->reg_transaction;
    deliver(answer(r, 480));
    kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    armed_within(contact_register_timer, ct, 2500, 5000);
    EXPECT_EQ(al->i_reg_state, 0);
}
}  // namespace

// ---- with a line under the group: what registration tells the line ------------------

#include <unistd.h>

#include "line/line.h"
#include "ui/uitrans.h"

namespace {
using namespace transport_test;

// Adds a line to the group and captures the texts it would send to the UI, so that a test can
// check both the line's state and what was announced after a registration outcome.
class reg_line_fixture : public reg_fixture {
protected:
    void SetUp() override {
        reg_fixture::SetUp();
        if (HasFatalFailure()) return;
        l = line_create(g);
        ASSERT_TRUE(l);
        klist_push_back(&g->lines, l);
        l->id = 1;
        l->ui_peer_path = "/nonexistent/ui-peer";
        // The texts for the UI stay queued on this descriptor for the test to
        // read: the read end of a pipe never polls writable, so the main-loop
        // passes the test runs never send them.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Both ends are stored before the next assertion, so TearDown closes them even if
        // registering the socket fails. The write end is kept open because closing it would make
        // the read end report a hang-up.
        ui_fd = fds[0];
        pipe_w = fds[1];
        ASSERT_EQ(ksock_register(&a.sockets, ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, l), 0);
        l->ui_sock = ui_fd;
    }
    void TearDown() override {
        if (ui_fd >= 0) {
            // Unregistered before it is closed, so the main loop never holds a closed descriptor,
            // whose number could be given out again. The base teardown comes last, since the
            // socket list belongs to it.
            ksock_unregister(&a.sockets, ui_fd);
            close(ui_fd);
            close(pipe_w);
        }
        reg_fixture::TearDown();
    }
    // Empties the queue while reading it: each text is returned once, and a call with its result
    // ignored serves to discard what came before. One closing NUL is cut off so that the texts
    // compare as plain strings.
    std::vector<std::string> sent() {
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
    // The whole queue is consumed, including what does not match. Asking twice about texts from
    // the same batch would fail the second time, so tests that need several of them call sent once
    // and search the result.
    bool said(const std::string &text) {
        for (const auto &t : sent())
            if (t == text) return true;
        return false;
    }
    // A REGISTER the registrar never answers, ended by the stack.
    void time_out(contact *c) {
        osip_transaction_t *tr = c->reg_transaction;
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(tr);
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
    }
    line *l = nullptr;
    int ui_fd = -1;
    int pipe_w = -1;
};

TEST_F(reg_line_fixture, success_brings_the_line_up_and_silence_takes_it_down) {
    ASSERT_EQ(l->state, LS_IDLE_ERROR);
    group_register(g, &a.timers);
    deliver(answer(one_register(), 200, "Expires: 3600\r\n"));
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_TRUE(said("SVRD0"));

    // The refresh goes unanswered: the line is unusable until the next success.
    advance_ms(1800000);
    one_register();
    time_out(ct);
    EXPECT_EQ(l->state, LS_IDLE_ERROR);
    EXPECT_TRUE(said("RSIP"));
    // The interval is in seconds, so times 500 is half of it in milliseconds and times 1000 all of
    // it.
    armed_within(alias_register_timer, al, gi_register_retry_interval * 500LL, gi_register_retry_interval * 1000LL);
}

TEST_F(reg_line_fixture, no_expiry_means_no_registration) {
    al->i_expires = 0;
    group_register(g, &a.timers);
    // With expiry 0 the account counts as registered straight away, before any pass of the main
    // loop and without a request.
    EXPECT_EQ(al->i_reg_state, 1);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_TRUE(said("SVRD"));
    EXPECT_TRUE(fire().empty());
}

// Logout and login of an account that never registers: nothing goes to the
// registrar either way, and the login makes the line usable again.
TEST_F(reg_line_fixture, logout_and_login_without_registration) {
    for (int mul_svr : {0, 1}) {
        SCOPED_TRACE(mul_svr);
        gi_mul_svr = mul_svr;
        al->i_expires = 0;
        // The first round leaves the line idle; without this the check that registration brings it
        // up would prove nothing in the second.
        l->state = LS_IDLE_ERROR;
        group_register(g, &a.timers);
        ASSERT_EQ(l->state, LS_IDLE);
        sent();
        line_post(l, LUE_LOGOUT);
        EXPECT_EQ(l->state, LS_LOGOUT);
        // State 3 is what an account has while its withdrawal awaits an answer; here there is
        // nothing to withdraw.
        EXPECT_NE(al->i_reg_state, 3);
        EXPECT_TRUE(fire().empty()) << "a withdrawal for an account that never registered";
        line_post(l, LUE_LOGIN);
        EXPECT_TRUE(fire().empty());
        EXPECT_EQ(l->state, LS_IDLE);
        std::vector<std::string> texts = sent();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "login"), texts.end());
        // The order counts too: the notice that the line is usable again has to come after the
        // login text.
        EXPECT_EQ(texts.back(), "SVRD0");
    }
}

// A login before the registrar answered the withdrawal registers with the
// account's expiry, and the late answer to the withdrawal changes nothing.
TEST_F(reg_line_fixture, login_while_the_withdrawal_is_outstanding) {
    group_register(g, &a.timers);
    deliver(answer(one_register(), 200, "Expires: 3600\r\n"));
    ASSERT_EQ(l->state, LS_IDLE);
    line_post(l, LUE_LOGOUT);
    // Deliberately left unanswered for now, so that the login finds the withdrawal still under
    // way.
    std::string withdrawal = one_register();
    ASSERT_EQ(header(withdrawal, "Expires"), "0");
    line_post(l, LUE_LOGIN);
    std::string again = one_register();
    EXPECT_EQ(header(again, "Expires"), "3600");
    EXPECT_EQ(header(again, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">;expires=3600");
    // The new request has its own CSeq, which is what lets the late answer be told from the one
    // that counts.
    EXPECT_EQ(std::stoi(header(again, "CSeq")), std::stoi(header(withdrawal, "CSeq")) + 1);

    // The late answer belongs to a request that has been replaced. It must not turn the expiry to
    // 0, take the new transaction or bring the line up; only the answer to the second REGISTER
    // does that.
    deliver(answer(withdrawal, 200));
    EXPECT_EQ(al->i_expires, 3600);
    EXPECT_NE(ct->reg_transaction, nullptr) << "the late answer took the new REGISTER's place";
    EXPECT_EQ(l->state, LS_IDLE_ERROR);
    deliver(answer(again, 200, "Expires: 3600\r\n"));
    EXPECT_EQ(al->i_reg_state, 1);
    EXPECT_EQ(l->state, LS_IDLE);
    armed_within(alias_register_timer, al, 3600 * 450, 3600 * 500);
}

TEST_F(reg_line_fixture, forbidden_three_times_in_login_mode) {
    gi_login_logout = 1;
    group_register(g, &a.timers);
    for (int i = 1; i <= 3; ++i) {
        std::string r = one_register();
        // Discards earlier texts, so that the check below sees only what this 403 caused.
        sent();
        deliver(answer(r, 403));
        // Not asked in the third round, because the question empties the queue and the check after
        // the loop needs the text.
        if (i < 3) {
            EXPECT_FALSE(said("ERRID")) << i;
        }
        time_out(ct);
        // Moves to the retry of this number, which the next round then collects. The spread of 2.5
        // to 5 s is that of the other failures.
        advance_ms(armed_within(contact_register_timer, ct, 2500, 5000));
    }
    EXPECT_TRUE(said("ERRID")) << "the third 403 is reported";
    EXPECT_EQ(l->state, LS_IDLE_ERROR);
}

TEST_F(reg_line_fixture, backup_server_takes_over_and_is_withdrawn) {
    gi_backup_svr = 1;
    alias *backup = alias_create(g);
    klist_push_back(&g->aliases, backup);
    backup->s_server = *al->s_server;
    // Same server and same number as the primary; the domain is the only mark by which the two can
    // be told apart in To.
    backup->s_domain = "backup.test";
    backup->i_expires = 3600;
    contact *bc = add_contact(backup, "1001");

    group_register(g, &a.timers);
    // Exactly one request is expected: the backup keeps quiet until the primary has failed.
    one_register();
    time_out(ct);
    EXPECT_EQ(armed(alias_register_timer, backup), 0) << "the backup registers at once";
    std::string r = one_register();
    EXPECT_EQ(header(r, "To"), "<sip:1001@backup.test>");
    deliver(answer(r, 200, "Expires: 3600\r\n"));
    EXPECT_EQ(backup->i_reg_state, 1);
    EXPECT_EQ(l->state, LS_IDLE);

    // The primary comes back: the backup's registration is withdrawn.
    advance_ms(gi_register_retry_interval * 1000LL);
    std::string p = one_register();
    EXPECT_EQ(header(p, "To"), "<sip:1001@orv.test>");
    deliver(answer(p, 200, "Expires: 3600\r\n"));
    EXPECT_EQ(al->i_reg_state, 1);
    // State 3 lasts until the registrar answers the withdrawal, then it becomes 0.
    EXPECT_EQ(backup->i_reg_state, 3);
    std::string u = one_register();
    EXPECT_EQ(header(u, "To"), "<sip:1001@backup.test>");
    EXPECT_EQ(header(u, "Expires"), "0");
    deliver(answer(u, 200));
    EXPECT_EQ(backup->i_reg_state, 0);
    EXPECT_EQ(armed(alias_register_timer, backup), -1);
    EXPECT_EQ(bc->reg_transaction, nullptr);
}

}  // namespace

namespace {
using namespace transport_test;

// Challenges a careless registrar sends: each is answered (at most at the stated
// pace) and none breaks the request.
TEST_F(reg_fixture, odd_challenges_on_the_wire) {
    // Long enough to overrun a buffer of ordinary size; the retry has to carry all of it back.
    const std::string long_nonce(3000, 'x');
    const struct {
        std::string header;
        std::string expect;  // in the Authorization of the retry
    } cases[] = {
        {"WWW-Authenticate: Digest nonce=\"abc\"\r\n", "realm=\"\""},
        {"WWW-Authenticate: Digest realm=\"orv.test\"\r\n", "nonce=\"\""},
        {"WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"" + long_nonce + "\"\r\n", long_nonce},
        {"WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"a\", algorithm=SHA-512-256\r\n",
         "algorithm=SHA-512-256"},
        {"Proxy-Authenticate: Digest realm=\"orv.test\", nonce=\"p\"\r\n", "nonce=\"p\""},
    };
    group_register(g, &a.timers);
    std::string r = one_register();
    for (const auto &c : cases) {
        // Each case counts as a first challenge this way. Without the reset the second one would
        // already wait 4 s instead of being answered at once.
        ct->i_reg_failures = 0;
        // A challenge from a proxy comes with status 407 and is answered in Proxy-Authorization,
        // the server's with 401 and in Authorization. The request collected below is the one the
        // next case challenges, so the cases form one chain.
        deliver(answer(r, c.header.rfind("Proxy", 0) == 0 ? 407 : 401, c.header));
        EXPECT_EQ(armed(contact_register_timer, ct), 0) << c.header;
        r = one_register();
        std::string auth = c.header.rfind("Proxy", 0) == 0 ? header(r, "Proxy-Authorization") : header(r, "Authorization");
        EXPECT_NE(auth.find(c.expect), std::string::npos) << c.header.substr(0, 80) << " -> " << auth.substr(0, 120);
    }
}
}  // namespace

namespace {
using namespace transport_test;

// The star form some providers want: the first REGISTER clears every binding,
// the answer to the challenge registers ours, and after the first 200 the
// usual form takes over.
TEST_F(reg_fixture, star_form_then_normal) {
    gi_reg_send_star = 1;
    group_register(g, &a.timers);
    std::string r1 = one_register();
    // The star is valid only together with an Expires of 0, so the two are checked as a pair.
    EXPECT_EQ(header(r1, "Contact"), "*");
    EXPECT_EQ(header(r1, "Expires"), "0");
    deliver(answer(r1, 401, k_challenge));
    std::string r2 = one_register();
    EXPECT_EQ(header(r2, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">");
    EXPECT_EQ(header(r2, "Expires"), "3600");
    deliver(answer(r2, 200, "Expires: 3600\r\n"));
    // The flag is global, and the first success clears it; otherwise each refresh would wipe all
    // bindings again.
    EXPECT_EQ(gi_reg_send_star, 0);
    advance_ms(1800000);
    std::string r3 = one_register();
    EXPECT_EQ(header(r3, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">;expires=3600");
}

// Multi-number mode: each number announces its start and its success by its own
// index.
TEST_F(reg_line_fixture, multi_number_notices_use_the_number_index) {
    gi_mul_num = 1;
    al->i_expires = 0;
    add_contact(al, "1002");
    ASSERT_EQ(alias_register(al, &a.timers), 0);
    EXPECT_EQ(al->i_reg_state, 1);
    // Fetched once and searched twice, since reading empties the queue. The number in the text is
    // the index plus 2: SVRD2 for the first number, SVRD3 for the second.
    std::vector<std::string> texts = sent();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "SVRD2"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "SVRD3"), texts.end());
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_TRUE(fire().empty()) << "expiry 0 sends nothing";

    // With an expiry, the first REGISTER of each number is announced by its index.
    al->i_expires = 600;
    // The run with expiry 0 left the account registered, so the state is set back before it
    // registers in earnest.
    al->i_reg_state = 0;
    ASSERT_EQ(alias_register(al, &a.timers), 0);
    auto got = fire();
    EXPECT_EQ(got.size(), 2u);
    texts = sent();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "RSIP2"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "RSIP3"), texts.end());
}
}  // namespace
