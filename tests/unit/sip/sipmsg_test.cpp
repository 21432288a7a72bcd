// SIP message construction against the real libosip2: every builder's output is
// rendered with the stack's own renderer and compared header by header with the
// forms the device must send. Random parts (branches, new tags, new Call-ID
// numbers) are masked; the fixtures' own tags are not numbers, so a copied tag
// stays visible. Dialogs are made by the library from real messages, the way
// the transaction callbacks make them.
#include "sip/sipmsg.h"
#include "sip/digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "line/call.h"
#include "line/line.h"
#include "support/builder_phone.h"
#include "support/phone_helpers.h"
#include "sip/sipstack.h"
#include "phone/syscfg.h"

using namespace phone_test;
using namespace builder_test;

namespace {

struct dialog_free {
    void operator()(osip_dialog_t *d) const noexcept { osip_dialog_free(d); }
};
using dialog_ptr = std::unique_ptr<osip_dialog_t, dialog_free>;
// Used through to_ptr, so a header made for a test is freed even when a failed ASSERT returns
// early.
struct to_free {
    void operator()(osip_to_t *t) const noexcept { osip_to_free(t); }
};
using to_ptr = std::unique_ptr<osip_to_t, to_free>;

// Routes are kept (flag 0). A refusal becomes a visible text, so it appears as a header mismatch
// in the failing test and not as a null pointer.
std::string render(osip_message_t *m) {
    char *s = nullptr;
    size_t n = 0;
    if (osip_message_to_str_route(m, &s, 0, &n) != 0 || !s) return "<render failed>";
    std::string r(s, n);
    osip_free(s);
    return r;
}

// The empty string counts as not numeric. A Call-ID whose part before the '@' is missing is
// therefore left as it stands and fails the comparison.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Every run of digits right after `prefix` becomes "#".
std::string mask_after(std::string line, const std::string &prefix) {
    // The search resumes one position after the last match, which stays valid although the
    // replacement changes the length. ";tag=77" becomes ";tag=#", while ";tag=alicetag" has no
    // digits after the prefix and is left alone.
    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
        size_t from = at + prefix.size();
        size_t to = from;
        while (to < line.size() && isdigit(static_cast<unsigned char>(line[to]))) ++to;
        // With no digit after the prefix nothing is replaced, so an empty or a textual value
        // cannot pass for a generated one.
        if (to > from) line.replace(from, to - from, "#");
    }
    return line;
}

// The rendered message as lines, random parts masked.
std::vector<std::string> lines_of(osip_message_t *m, bool mask = true) {
    std::vector<std::string> out;
    std::string text = render(m);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without a line end is taken up to the end of the text; start then moves past
        // the size and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty()) break;  // the body is checked on its own
        // The unmasked form is for the CANCEL test, where branch and tags must equal those of the
        // INVITE exactly and a "#" would hide a difference.
        if (!mask) {
            out.push_back(line);
            continue;
        }
        line = mask_after(line, "branch=z9hG4bK");
        line = mask_after(line, "tag=");
        if (line.rfind("Call-ID: ", 0) == 0) {
            size_t at = line.find('@');
            if (at != std::string::npos && all_digits(line.substr(9, at - 9))) line.replace(9, at - 9, "#");
        }
        out.push_back(line);
    }
    return out;
}

// Header by header, so a failure names the header that differs.
void expect_headers(osip_message_t *m, const std::vector<std::string> &want, const std::string &what,
                    bool mask = true) {
    ASSERT_NE(m, nullptr) << what;
    std::vector<std::string> got = lines_of(m, mask);
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string g = i < got.size() ? got[i] : "<missing>";
        std::string w = i < want.size() ? want[i] : "<none>";
        EXPECT_EQ(g, w) << what << ": header " << i << "\nwhole message:\n" << render(m);
    }
}

std::string body_of(osip_message_t *m) {
    std::string text = render(m);
    // The first blank line ends the headers. Blank lines inside the body are kept, because the
    // search does not go on from there.
    size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
}

msg_ptr parse(const std::string &text) { return parse_text(text); }

// The header has its owner before it is parsed, so a text that does not parse is freed and
// reported as null.
to_ptr to_of(const char *text) {
    osip_to_t *t = nullptr;
    osip_to_init(&t);
    to_ptr owned(t);
    if (osip_to_parse(t, text) != 0) return nullptr;
    return owned;
}


// A PNUM number as the UI link keeps it: a text the builders only borrow.
char pnum_text[] = "8888";

// The fakes below record their calls in these two variables. They are shared by the tests of this
// file, so a test that checks them has to reset them or overwrite them through a call of its own.
int auth_calls = 0;
std::string auth_kind;
// Writes a fixed credential with the login of the contact it was given, so the expected header
// shows which contact the re-send chose. The challenge itself is ignored; no digest is computed.
int fake_proxy_auth(osip_message_t *req, alias *, call *, contact *ct, osip_www_authenticate_t *) {
    ++auth_calls;
    auth_kind = "proxy";
    return osip_message_set_proxy_authorization(
        req, ("Digest username=\"" + ct->s_login + "\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\"").c_str());
}
// Differs from the proxy fake in the header it sets, Authorization, so the rendered message shows
// which of the two was called as well as the recorded kind.
int fake_www_auth(osip_message_t *req, alias *, call *, contact *ct, osip_www_authenticate_t *) {
    ++auth_calls;
    auth_kind = "www";
    return osip_message_set_authorization(
        req, ("Digest username=\"" + ct->s_login + "\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\"").c_str());
}
// Counts the call, leaves the request and auth_kind untouched and reports failure, which must keep
// the re-sending builders from queueing anything.
int failing_auth(osip_message_t *, alias *, call *, contact *, osip_www_authenticate_t *) {
    ++auth_calls;
    return -1;
}

// The builders' phone; 1002 dials out through gateway prefix 9.
class Sipmsg : public builder_phone {
public:
    void SetUp() override {
        builder_phone::SetUp();
        c2->s_gw_prefix = "9";
    }
    void TearDown() override {
        // The global may still point at pnum_text when a test ends early; clearing it keeps that
        // number out of the next test's INVITE.
        gs_dial_digits = nullptr;
        builder_phone::TearDown();
    }
};

// ---- shared operations --------------------------------------------------------

TEST(SipmsgReason, TableAndUnknownCodes) {
    // 183 shares the phrase of 180, and 488 is not known to the table although the device sends
    // it; the response test below expects "SIP/2.0 488 Unknown" accordingly.
    const struct {
        int code;
        const char *phrase;
    } cases[] = {
        {100, "Trying"},           {180, "Ringing"},
        {183, "Ringing"},          {200, "OK"},
        {202, "Accepted"},         {302, "Moved Temporarily"},
        {400, "Bad Request"},      {403, "Forbidden"},
        {404, "Not Found"},        {408, "Request Timeout"},
        {480, "Temporarily Unavailable"}, {481, "Call/Transaction Does Not Exist"},
        {486, "Busy Here"},        {487, "Request Terminated"},
        {606, "Not Acceptable"},   {488, "Unknown"},
        {0, "Unknown"},            {-1, "Unknown"},
        {181, "Unknown"},
    };
    for (const auto &c : cases) EXPECT_STREQ(get_reason(c.code), c.phrase) << c.code;
}

TEST(SipmsgShared, ClientIpIsTheTextBeforeTheFirstColonCutTo63) {
    // Seventy characters against a limit of 63. The string is a named variable because the table
    // keeps its c_str(), which must stay valid until the loop is done.
    std::string long_host(70, 'h');
    const struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"192.168.1.10:5062", "192.168.1.10"},
        {"host.example", "host.example"},
        {"", ""},
        {":5060", ""},
        {"a:b:c", "a"},
        {nullptr, ""},
        {long_host.c_str(), std::string(63, 'h')},
    };
    for (const auto &c : cases) EXPECT_EQ(get_client_ip(c.in), c.out) << (c.in ? c.in : "null");
}

// Zero means "looks like an address". Dots and stars count alike and may be mixed: "192*168.1*20"
// has three separators and passes, "1.2.3" has two and "1.2.3.4.5" has four, and both are
// rejected.
TEST(SipmsgShared, IsIpaddrCountsThreeDotsOrStars) {
    const struct {
        const char *in;
        int out;
    } cases[] = {
        {"10.0.0.1", 0}, {"10*0*0*1", 0}, {"192*168.1*20", 0}, {"1.2.3.4.5", -1},
        {"", -1},        {"1001", -1},    {"1.2.3", -1},       {nullptr, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(is_ipaddr(c.in), c.out) << (c.in ? c.in : "null");
}

TEST(SipmsgShared, RandomTextsAreDecimalAndOwned) {
    // Two texts are drawn because a generator that repeats itself would still pass the format
    // check. Each one belongs to the caller and is released with osip_free.
    char *t1 = osip_call_id_new_random();
    char *t2 = osip_call_id_new_random();
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    // Ten digits are enough for an unsigned 32-bit number, whose largest value is 4294967295.
    EXPECT_TRUE(all_digits(t1) && strlen(t1) <= 10) << t1;
    EXPECT_STRNE(t1, t2);
    osip_free(t1);
    osip_free(t2);
}

TEST(SipmsgTimezone, FromTheStore) {
    temp_dir dir;
    std::optional<std::string> saved;
    if (const char *old = getenv("ORV_SYSCFG")) saved = old;
    setenv("ORV_SYSCFG", dir.file("syscfg").c_str(), 1);
    // A sign is required, so "GMT8" gives 0 while "GMT+8" gives 8, and values beyond 24 either way
    // give 0 as well. -4294967304 is -(2^32 + 8): cut to 32 bits it would become a plausible -8,
    // so the range has to be checked before narrowing.
    const struct {
        const char *value;  // null: no TZ key
        int hours;
    } cases[] = {
        {"GMT+8", 8},   {"-5", -5},      {"+3", 3},       {"GMT-11", -11}, {"GMT8", 0},
        {"+30", 0},     {"CST", 0},      {nullptr, 0},    {"+24", 24},     {"-24", -24},
        {"-25", 0},     {"GMT", 0},      {"", 0},         {"+99999999999999999999", 0},
        {"-4294967304", 0},
    };
    for (const auto &c : cases) {
        // The file is rewritten for each row and get_timezone must see the new value at once, so a
        // value remembered from an earlier row would fail here. A null row leaves the TZ key out
        // but keeps another key in the file.
        dir.write("syscfg", c.value ? std::string("OTHER=1\nTZ=") + c.value + "\n" : "OTHER=1\n");
        EXPECT_EQ(get_timezone(), c.hours) << (c.value ? c.value : "absent");
    }
    // The variable is put back as it was, including the case where it was not set at all.
    if (saved) setenv("ORV_SYSCFG", saved->c_str(), 1);
    else unsetenv("ORV_SYSCFG");
}

// The lookup tries the contact's own number and the gateway prefix, and falls back to the
// account's first contact. "95551234" starts with the 9 given to c2 in SetUp, whereas "5551234"
// matches nothing and yields c1.
TEST_F(Sipmsg, ContactByDialDigits) {
    EXPECT_EQ(get_contact_by_dial_digits(a, "1002"), c2);
    EXPECT_EQ(get_contact_by_dial_digits(a, "1001"), c1);
    EXPECT_EQ(get_contact_by_dial_digits(a, "95551234"), c2);  // gateway prefix 9
    EXPECT_EQ(get_contact_by_dial_digits(a, "5551234"), c1);   // the first
    EXPECT_EQ(get_contact_by_dial_digits(a, nullptr), c1);
    EXPECT_STREQ(get_dial_digits(a), "1001");
    // An account without contacts has no first one to fall back to, so the lookup and the digits
    // are both null and callers must be ready for that.
    alias *empty = alias_create(g);
    EXPECT_EQ(get_contact_by_dial_digits(empty, "1001"), nullptr);
    EXPECT_EQ(get_dial_digits(empty), nullptr);
    alias_destroy(empty);
}

TEST_F(Sipmsg, ContactAndRouteSetters) {
    const struct {
        const char *name;
        int (*set)(Sipmsg *, osip_message_t *);
        // A result of -1 goes with an unchanged message: the rows without a usable proxy still
        // expect the one Route that was there before.
        int result;
        std::vector<std::string> want;
    } cases[] = {
        {"set_contact: group's first account",
         [](Sipmsg *t, osip_message_t *m) { return set_contact(m, t->g); }, 0,
         {"Route: <sip:existing.example;lr>", "Contact: <sip:1001@192.168.1.10:5062>"}},
        {"set_contact_by_alias",
         [](Sipmsg *t, osip_message_t *m) { return set_contact_by_alias(m, t->b); }, 0,
         {"Route: <sip:existing.example;lr>", "Contact: <sip:3001@192.168.1.10:5062>"}},
        {"outbound proxy Route", [](Sipmsg *t, osip_message_t *m) { return set_route_by_alias(m, t->b); }, 0,
         {"Route: <sip:10.0.0.7:5080;lr>", "Route: <sip:existing.example;lr>"}},
        {"account without outbound proxy", [](Sipmsg *t, osip_message_t *m) { return set_route_by_alias(m, t->a); },
         -1, {"Route: <sip:existing.example;lr>"}},
        {"empty outbound proxy",
         [](Sipmsg *t, osip_message_t *m) {
             // An empty proxy string must act like an absent one, otherwise the request would get
             // a Route without a host.
             t->a->s_outbound_proxy = "";
             return set_route_by_alias(m, t->a);
         },
         -1, {"Route: <sip:existing.example;lr>"}},
        {"null account", [](Sipmsg *, osip_message_t *m) { return set_route_by_alias(m, nullptr); }, -1,
         {"Route: <sip:existing.example;lr>"}},
    };
    for (const auto &c : cases) {
        osip_message_t *m = nullptr;
        ASSERT_EQ(osip_message_init(&m), 0);
        msg_ptr owned(m);
        // The message is built field by field, since it carries just what the setters need.
        // Strings and URI are given to the message, which frees them, so they come from
        // osip_strdup and osip_uri_init.
        osip_message_set_method(m, osip_strdup("BYE"));
        osip_message_set_version(m, osip_strdup("SIP/2.0"));
        osip_uri_t *u = nullptr;
        osip_uri_init(&u);
        osip_uri_parse(u, "sip:x@y");
        osip_message_set_uri(m, u);
        // A Route is present beforehand so that the order can be seen: the outbound proxy must
        // come in front of it, because the first Route decides where the request goes.
        osip_message_set_route(m, "<sip:existing.example;lr>");
        EXPECT_EQ(c.set(this, m), c.result) << c.name;
        // The start line and Content-Length are common to the rows; the table lists what stands
        // between them in rendering order, with Route before Contact whatever was set first.
        std::vector<std::string> want = {"BYE sip:x@y SIP/2.0"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        want.push_back("Content-Length: 0");
        expect_headers(m, want, c.name);
    }
}

// set_route finds the account by the From user, else by the request's user.
TEST_F(Sipmsg, SetRouteSearchesFromUserThenRequestUser) {
    // The From user is tried first and the request's user is the second chance. With "1001" in
    // From the account is found but has no proxy, so the search must still go on to "3001" in the
    // request.
    const struct {
        const char *from_user;
        const char *request_user;  // null: no request given
        int result;
        bool route;
    } cases[] = {
        {"3001", nullptr, 0, true},   // From names the account with an outbound proxy
        {"1001", nullptr, -1, false},  // an account without one
        {"1001", "3001", 0, true},    // the request's user has one
        {"9999", "3001", 0, true},
        {"9999", "1002", -1, false},
        {"9999", nullptr, -1, false},
    };
    for (const auto &c : cases) {
        msg_ptr m = parse(std::string("NOTIFY sip:x@y SIP/2.0\r\nFrom: <sip:") + c.from_user +
                          "@voip.example>;tag=a\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(m);
        // The pointer stays null when the row names no request user, which is how a caller without
        // an incoming request uses set_route.
        msg_ptr req;
        // A start line alone is enough, as the user is taken from the Request-URI.
        if (c.request_user) req = parse(std::string("INVITE sip:") + c.request_user + "@h SIP/2.0\r\n\r\n");
        EXPECT_EQ(set_route(m.get(), p, req.get()), c.result) << c.from_user;
        osip_route_t *r = nullptr;
        osip_message_get_route(m.get(), 0, &r);
        EXPECT_EQ(r != nullptr, c.route) << c.from_user;
        if (r) {
            EXPECT_STREQ(r->url->host, "10.0.0.7");
        }
    }
}

// ---- INVITE -------------------------------------------------------------------

class SipmsgBuilders : public Sipmsg {
public:
    int anon = 0;  // the anonymous flag of the INVITE rows
    // Each test gets its own configuration directory. It holds the address that the MAC header
    // rows expect.
    temp_dir store;
    std::optional<std::string> saved_store;

    void SetUp() override {
        Sipmsg::SetUp();
        // The earlier setting is copied before setenv replaces it, and TearDown uses the copy to
        // tell a variable that had a value from one that was not set.
        if (const char *old = getenv("ORV_SYSCFG")) saved_store = old;
        setenv("ORV_SYSCFG", store.file("syscfg").c_str(), 1);
        store.write("syscfg", "MAC0%-=00:11:22:33:44:55\n");
    }
    void TearDown() override {
        if (saved_store) setenv("ORV_SYSCFG", saved_store->c_str(), 1);
        else unsetenv("ORV_SYSCFG");
        // The re-send tests leave new transactions in these lists. They are freed before the base
        // class takes the phone down, and since freeing removes an entry from its list, index 0 is
        // always the next one.
        for (osip_list_t *l : {&p->osip->osip_nict_transactions, &p->osip->osip_ict_transactions}) {
            while (!osip_list_eol(l, 0)) osip_transaction_free(static_cast<osip_transaction_t *>(osip_list_get(l, 0)));
        }
        Sipmsg::TearDown();
    }

    // The state every table row starts from.
    void reset_row() {
        // Rows change global settings and shared accounts, so this has to run before a row's own
        // set-up; afterwards it would undo it. The CSeq counters of c1 and c3 go back to 1, so the
        // first request of a row carries 2. The counter of c2 and the proxy of b are not touched
        // here.
        settings_reset();
        gs_dial_digits = nullptr;
        c1->s_display_name = "Alice";
        c1->i_call_cseq = 1;
        c3->i_call_cseq = 1;
        a->i_reg_state = 0;
        b->i_reg_state = 0;
        a->s_outbound_proxy.reset();
        ln->call = nullptr;
        ln->rpid.reset();
        ln->alias = a;
        anon = 0;
    }
};

// Used by the INVITE table alone; the expected re-INVITE and the other in-dialog requests have no
// Allow header.
const std::string ALLOW_LINE =
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

TEST_F(SipmsgBuilders, InviteTable) {
    // A target without port gets 5060 in the Request-URI, and the From URI takes over the target's
    // port, as the 5070 row shows. Target parameters and URI headers do not reach the Request-URI,
    // which carries transport=udp, and they are stripped from To as well.
    const struct {
        const char *name;
        // The text is parsed into a To header for the builder. The second row gives it a tag and a
        // parameter, which must not appear in the new INVITE because the dialog has no far end
        // yet.
        const char *target;
        void (*setup)(SipmsgBuilders *);
        std::vector<std::string> want;
        // This is the counter of c1 in every row. It stays 1 where the INVITE is numbered by
        // another contact: c3 for the account behind the outbound proxy, and c2 when the current
        // call is bound to it.
        int cseq_after;  // the binding's i_call_cseq afterwards
    } cases[] = {
        {"named contact, target without port", "<sip:2002@10.0.0.9>", [](SipmsgBuilders *) {},
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: \"Alice\" <sip:1001@voip.example:5060;user=phone>;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"},
         2},
        {"no display name; the target's port, parameters and headers", 
         "\"Bob\" <sip:2002:secret@10.0.0.9:5070;transport=tcp;lr?Subject=hi>;tag=old;x=1",
         [](SipmsgBuilders *t) { t->c1->s_display_name = ""; },
         {"INVITE sip:2002@10.0.0.9:5070;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: <sip:1001@voip.example:5070>;user=phone;tag=#", "To: <sip:2002:secret@10.0.0.9:5070>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"},
         2},
        {"anonymous, provider mode 0", "<sip:2002@10.0.0.9>", [](SipmsgBuilders *t) {
             // Mode 0 replaces the number by "anonymous" in From, while Contact keeps 1001 so that
             // the far end can still reach the phone.
             gi_pmode = 0;
             t->anon = 1;
         },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: Anonymous <sip:anonymous@voip.example>;tag=#", "To: <sip:2002@10.0.0.9>", "Call-ID: #@192.168.1.10",
          "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Content-Length: 0"},
         2},
        {"anonymous, provider mode 1 keeps the number", "<sip:2002@10.0.0.9>", [](SipmsgBuilders *t) {
             // Mode 1 hides the display name alone: From reads Anonymous but its URI keeps 1001.
             gi_pmode = 1;
             t->anon = 1;
         },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: Anonymous <sip:1001@voip.example>;tag=#", "To: <sip:2002@10.0.0.9>", "Call-ID: #@192.168.1.10",
          "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Content-Length: 0"},
         2},
        {"Remote-Party-ID without caller-id forwarding", "<sip:2002@10.0.0.9>",
         [](SipmsgBuilders *t) { t->ln->rpid = "5551234"; },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: \"Alice\" <sip:1001@voip.example:5060;user=phone>;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE",
          "Remote-Party-ID: \"5551234\" <sip:5551234@voip.example>;party=calling;screen=no;privacy=off", "Content-Length: 0"},
         2},
        {"caller-id forwarding wins over anonymity", "<sip:2002@10.0.0.9:5070>",
         [](SipmsgBuilders *t) {
             // Anonymity is requested here together with forwarding, and forwarding wins: the
             // forwarded number stands in From, Contact and Remote-Party-ID. Without
             // gi_cid_fw_mode, the row above has it in Remote-Party-ID alone.
             t->ln->rpid = "5551234";
             gi_cid_fw_mode = 1;
             gi_pmode = 1;
             t->anon = 1;
         },
         {"INVITE sip:2002@10.0.0.9:5070;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: \"5551234\" <sip:5551234@voip.example:5070>;tag=#", "To: <sip:2002@10.0.0.9:5070>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:5551234@192.168.1.10:5062>", ALLOW_LINE,
          "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Remote-Party-ID: \"5551234\" <sip:5551234@voip.example>;party=calling;screen=no;privacy=off", "Content-Length: 0"},
         2},
        {"a PNUM number", "<sip:2002@10.0.0.9>", [](SipmsgBuilders *) { gs_dial_digits = pnum_text; },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: \"Alice\" <sip:8888@voip.example:5060;user=phone>;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:8888@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"},
         2},
        {"outbound proxy and the fast cipher's MAC", "<sip:2002@10.0.0.9>",
         [](SipmsgBuilders *t) {
             // With account b the identity, the CSeq counter and the Route come from that account,
             // and the Route goes ahead of From. The MAC header depends on gi_fast_crypt and not
             // on the account.
             t->ln->alias = t->b;
             gi_fast_crypt = 1;
         },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#", "Route: <sip:10.0.0.7:5080;lr>",
          "From: <sip:3001@other.example:5060>;user=phone;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:3001@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "MAC: 00:11:22:33:44:55", "Content-Length: 0"},
         1},
        {"attended transfer target with Replaces",
         "<sip:2002@10.0.0.9?Replaces=abc%40host%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>", [](SipmsgBuilders *) {},
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: \"Alice\" <sip:1001@voip.example:5060;user=phone>;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 2 INVITE", "Contact: <sip:1001@192.168.1.10:5062>", ALLOW_LINE,
          "Replaces: abc@host;to-tag=t1;from-tag=f1", "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"},
         2},
        {"the current call's binding", "<sip:2002@10.0.0.9>",
         [](SipmsgBuilders *t) {
             // The current call is bound to c2, so that contact supplies From, Contact and the
             // number: its counter goes from 41 to 42. The counter of c1 stays at 1.
             t->cl->contact = t->c2;
             t->c2->i_call_cseq = 41;
             t->ln->call = t->cl;
         },
         {"INVITE sip:2002@10.0.0.9:5060;transport=udp SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
          "From: <sip:1002@voip.example:5060>;user=phone;tag=#", "To: <sip:2002@10.0.0.9>",
          "Call-ID: #@192.168.1.10", "CSeq: 42 INVITE", "Contact: <sip:1002@192.168.1.10:5062>", ALLOW_LINE, "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"},
         1},
    };
    for (const auto &c : cases) {
        // The order matters: common state first, then the call's contact, then the row's changes,
        // and the build last.
        reset_row();
        // reset_row does not touch the call's contact, so a row that changes it has to be undone
        // here.
        cl->contact = c1;
        c.setup(this);
        to_ptr target = to_of(c.target);
        ASSERT_TRUE(target) << c.name;
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_invite_msg(&m, p, ln, target.get(), nullptr, nullptr, anon), 0)
            << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
        EXPECT_EQ(c1->i_call_cseq, c.cseq_after) << c.name;
        // The dialled PNUM number is cleared by the INVITE that uses it, and the builder must
        // leave the pointer null in the other rows too.
        EXPECT_EQ(gs_dial_digits, nullptr) << c.name;
    }
}

TEST_F(SipmsgBuilders, InvitePnumIsUsedByOneInviteOnly) {
    gs_dial_digits = pnum_text;
    to_ptr target = to_of("<sip:2002@10.0.0.9>");
    // The first INVITE takes the PNUM number and the next two fall back to the account's own. The
    // third build shows that the number does not come back.
    const char *want_users[] = {"8888", "1001", "1001"};
    for (const char *want : want_users) {
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_invite_msg(&m, p, ln, target.get(), nullptr, nullptr, 0), 0);
        msg_ptr owned(m);
        EXPECT_STREQ(m->from->url->username, want);
    }
}

// A long Remote-Party-ID number is cut to 127 characters of header value.
TEST_F(SipmsgBuilders, InviteRemotePartyIdIsCut) {
    // The cut falls inside the URI: a quote, 120 digits, a quote and a space make 123 characters,
    // and "<sip" fills up the 127.
    ln->rpid = std::string(120, '5');
    to_ptr target = to_of("<sip:2002@10.0.0.9>");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_invite_msg(&m, p, ln, target.get(), nullptr, nullptr, 0), 0);
    msg_ptr owned(m);
    osip_header_t *h = nullptr;
    // The lookup is by lower-case name, and a result of zero or more is the header's position in
    // the list.
    ASSERT_GE(osip_message_header_get_byname(m, "remote-party-id", 0, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->hvalue), "\"" + std::string(120, '5') + "\" <sip");  // 127 characters
}

TEST_F(SipmsgBuilders, InviteCopiesAGivenFromAndCallId) {
    to_ptr target = to_of("<sip:2002@10.0.0.9>");
    osip_from_t *from = nullptr;
    osip_from_init(&from);
    // Both headers have owners here because the builder copies them; they are freed after the test
    // whatever the message does.
    std::unique_ptr<osip_from_t, decltype(&osip_from_free)> from_owned(from, osip_from_free);
    ASSERT_EQ(osip_from_parse(from, "\"Alice\" <sip:1001@voip.example>;tag=keepme"), 0);
    osip_call_id_t *cid = nullptr;
    osip_call_id_init(&cid);
    std::unique_ptr<osip_call_id_t, decltype(&osip_call_id_free)> cid_owned(cid, osip_call_id_free);
    ASSERT_EQ(osip_call_id_parse(cid, "given-call@10.0.0.9"), 0);
    osip_message_t *m = nullptr;
    // The Call-ID argument stands before the From. The anonymous flag is set on purpose: a From
    // that is given must be used as it is, with its name and tag.
    ASSERT_EQ(build_invite_msg(&m, p, ln, target.get(), cid, from, 1), 0);
    msg_ptr owned(m);
    std::vector<std::string> got = lines_of(m);
    // The size is asserted before the fixed positions are read. The order is start line, Via,
    // From, To, Call-ID, so From is 2 and Call-ID is 4.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[2], "From: \"Alice\" <sip:1001@voip.example>;tag=keepme");
    EXPECT_EQ(got[4], "Call-ID: given-call@10.0.0.9");
}

// A target with no host goes to the account's proxy; the From still names the domain.
TEST_F(SipmsgBuilders, InviteTargetWithoutHostGoesToTheProxy) {
    osip_to_t *to = nullptr;
    osip_to_init(&to);
    to_ptr target(to);
    // The URI is put together from scheme and user alone, leaving the host pointer null, which is
    // the condition under test. It belongs to the To header once osip_to_set_url has taken it.
    osip_uri_t *u = nullptr;
    osip_uri_init(&u);
    osip_uri_set_scheme(u, osip_strdup("sip"));
    osip_uri_set_username(u, osip_strdup("2002"));
    osip_to_set_url(to, u);
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_invite_msg(&m, p, ln, target.get(), nullptr, nullptr, 0), 0);
    msg_ptr owned(m);
    char *text = nullptr;
    ASSERT_EQ(osip_uri_to_str(m->req_uri, &text), 0);
    // The host is the proxy's and no port is added, whereas the INVITE table shows 5060 being
    // filled in for a target that names a host. From keeps the account's domain with 5060.
    EXPECT_STREQ(text, "sip:2002@10.0.0.2;transport=udp");
    osip_free(text);
    ASSERT_EQ(osip_from_to_str(m->from, &text), 0);
    EXPECT_EQ(mask_after(text, "tag="), "\"Alice\" <sip:1001@voip.example:5060;user=phone>;tag=#");
    osip_free(text);
}

TEST_F(SipmsgBuilders, InviteAccountChoice) {
    to_ptr target = to_of("<sip:2002@10.0.0.9>");
    // The rows are in order of preference. In the first, both the line's account and a registered
    // one are available and the line's wins. The last has neither and no server-less mode, so the
    // build must fail.
    const struct {
        const char *name;
        bool line_alias;
        bool b_registered;
        int p2p;
        int result;
        const char *from_user;
    } cases[] = {
        {"the line's account", true, true, 0, 0, "1001"},
        {"the registered account", false, true, 0, 0, "3001"},
        {"server-less: the first account", false, false, 1, 0, "1001"},
        {"none", false, false, 0, -1, nullptr},
    };
    for (const auto &c : cases) {
        reset_row();
        ln->alias = c.line_alias ? a : nullptr;
        b->i_reg_state = c.b_registered ? 1 : 0;
        gi_p2p = c.p2p;
        log_capture log;
        osip_message_t *m = nullptr;
        EXPECT_EQ(build_invite_msg(&m, p, ln, target.get(), nullptr, nullptr, 0), c.result) << c.name;
        // The owner also takes the null pointer of the failing row and then has nothing to free.
        msg_ptr owned(m);
        if (c.from_user) {
            ASSERT_NE(m, nullptr) << c.name;
            EXPECT_STREQ(m->from->url->username, c.from_user) << c.name;
        } else {
            EXPECT_EQ(m, nullptr) << c.name;
            EXPECT_TRUE(log.has("alias not found!")) << c.name;
        }
    }
}

// ---- requests inside a dialog ---------------------------------------------------

TEST_F(SipmsgBuilders, ByeRequestUriAndRouteSetForCallerAndCalleeDialogs) {
    // The two dialogs number their requests differently: the caller's INVITE was 7, so its BYE is
    // 8; the callee takes over 101 from the far end, so its BYE is 102. From is the phone's own
    // side in both, with the tag it used in the dialog.
    const struct {
        const char *name;
        bool caller;
        int ignore_contact;
        bool outbound;
        std::vector<std::string> want;
    } cases[] = {
        {"caller dialog", true, 0, false,
         {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
          "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag", "To: <sip:2002@voip.example>;tag=bobtag",
          "Call-ID: out-call@192.168.1.10", "CSeq: 8 BYE", "Contact: <sip:1001@192.168.1.10:5062>",
          "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"}},
        {"callee dialog", false, 0, false,
         {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 BYE",
          "Contact: <sip:1001@192.168.1.10:5062>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Content-Length: 0"}},
        {"caller dialog, contact ignored", true, 1, false,
         {"BYE sip:2002@10.0.0.2 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
          "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag", "To: <sip:2002@voip.example>;tag=bobtag",
          "Call-ID: out-call@192.168.1.10", "CSeq: 8 BYE", "Contact: <sip:1001@192.168.1.10:5062>",
          "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"}},
        {"callee dialog, outbound proxy first", false, 0, true,
         {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:10.0.0.8;lr>", "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
          "From: <sip:1001@voip.example>;tag=alicetag", "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag",
          "Call-ID: in-call@10.0.0.9", "CSeq: 102 BYE", "Contact: <sip:1001@192.168.1.10:5062>",
          "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"}},
    };
    for (const auto &c : cases) {
        reset_row();
        // The setting follows reset_row, which would otherwise put it back, and precedes the
        // build, where it is read.
        gi_ignore_contact = c.ignore_contact;
        // The outbound proxy is put in front of the dialog's route set, so the BYE goes there
        // first and the recorded routers follow in their order.
        if (c.outbound) a->s_outbound_proxy = "10.0.0.8";
        if (c.caller) make_caller_dialog();
        else make_callee_dialog();
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_bye_msg(&m, p, cl), 0) << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
    }
}

// The dialog's local CSeq runs on from the number it was made from; the binding
// follows as each kind of request says.
TEST_F(SipmsgBuilders, CseqTableInsideADialog) {
    // One dialog serves the whole table, so the rows depend on their order: each expected number
    // is the previous one plus one, apart from the ACKs. A new row in the middle shifts the ones
    // after it.
    make_callee_dialog();
    ln->call = cl;
    to_ptr refer_to = to_of("<sip:3003@voip.example>");
    const struct {
        const char *name;
        int (*build)(SipmsgBuilders *, osip_message_t **, osip_to_t *);
        const char *cseq;
        int dialog_cseq;
        // BYE and REFER add one to the contact's own counter (2, then 3), while re-INVITE, INFO
        // and NOTIFY set it to the dialog's number (104, 105, 106). The ACKs change neither
        // counter.
        int binding;
    } cases[] = {
        {"BYE", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_bye_msg(m, t->p, t->cl); },
         "CSeq: 102 BYE", 102, 2},
        {"REFER",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *r) {
             return build_refer_msg(m, t->p, t->cl, r, nullptr, nullptr);
         },
         "CSeq: 103 REFER", 103, 3},
        {"re-INVITE",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_reinvite_msg(m, t->p, t->ln, t->a); },
         "CSeq: 104 INVITE", 104, 104},
        {"INFO", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_info_msg(m, t->ln, nullptr); },
         "CSeq: 105 INFO", 105, 105},
        {"NOTIFY",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             return build_notify_msg(m, t->p, t->cl, "refer", "active", nullptr);
         },
         "CSeq: 106 NOTIFY", 106, 106},
        {"BYE again", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_bye_msg(m, t->p, t->cl); },
         "CSeq: 107 BYE", 107, 107},
        {"ACK with a remembered CSeq",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             // The remembered number is used for one ACK and cleared with it. The next ACK falls
             // back to the dialog's current number, 107.
             t->cl->ack_cseq = 55;
             return build_ack_msg(m, t->p, t->cl);
         },
         "CSeq: 55 ACK", 107, 107},
        {"ACK after it", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_ack_msg(m, t->p, t->cl); },
         "CSeq: 107 ACK", 107, 107},
        {"re-INVITE of any call",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_reinvite_msg2(m, t->p, t->cl, t->a); },
         "CSeq: 108 INVITE", 108, 108},
    };
    for (const auto &c : cases) {
        osip_message_t *m = nullptr;
        ASSERT_EQ(c.build(this, &m, refer_to.get()), 0) << c.name;
        msg_ptr owned(m);
        std::vector<std::string> got = lines_of(m);
        // The whole line has to match, so a number such as 1020 cannot pass for 102.
        EXPECT_NE(std::find(got.begin(), got.end(), c.cseq), got.end()) << c.name << "\n" << render(m);
        EXPECT_EQ(cl->dialog->local_cseq, c.dialog_cseq) << c.name;
        EXPECT_EQ(c1->i_call_cseq, c.binding) << c.name;
        // This holds after each row; for the ACK with a remembered CSeq it shows that the builder
        // resets the field itself.
        EXPECT_EQ(cl->ack_cseq, 0) << c.name;
    }
}

TEST_F(SipmsgBuilders, ReinviteTable) {
    // Both builders give the same request except for Remote-Party-ID, which depends on the line
    // and is therefore absent when a call is given without its line. Unlike in the first INVITE,
    // the Via has no rport and Contact carries transport=udp.
    const struct {
        const char *name;
        bool any_call;  // build_reinvite_msg2
        std::vector<std::string> want;
    } cases[] = {
        {"line's current call", false,
         {"INVITE sip:2002@10.0.0.9:5070;transport=udp SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 INVITE",
          "Contact: <sip:1001@192.168.1.10:5062;transport=udp>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Remote-Party-ID: \"5551234\"<sip:1001@voip.example>;party=calling;screen=no;privacy=off",
          "MAC: 00:11:22:33:44:55", "Content-Length: 0"}},
        {"any call: no Remote-Party-ID", true,
         {"INVITE sip:2002@10.0.0.9:5070;transport=udp SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 INVITE",
          "Contact: <sip:1001@192.168.1.10:5062;transport=udp>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "MAC: 00:11:22:33:44:55", "Content-Length: 0"}},
    };
    for (const auto &c : cases) {
        reset_row();
        make_callee_dialog();
        ln->call = cl;
        // Number, cipher setting and outbound proxy are set for both rows, so what is missing from
        // the expected headers is the builder's decision and not a lack of input.
        ln->rpid = "5551234";
        gi_fast_crypt = 1;
        a->s_outbound_proxy = "10.0.0.8";  // never on a re-INVITE
        osip_message_t *m = nullptr;
        int r = c.any_call ? build_reinvite_msg2(&m, p, cl, a) : build_reinvite_msg(&m, p, ln, a);
        ASSERT_EQ(r, 0) << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
    }
}

TEST_F(SipmsgBuilders, InDialogBuildersRefuseWhatTheyLack) {
    to_ptr refer_to = to_of("<sip:3003@voip.example>");
    const struct {
        const char *name;
        // The last argument is the Refer-To target. The other builders ignore it, so one signature
        // fits the table.
        int (*build)(SipmsgBuilders *, osip_message_t **, osip_to_t *);
        const char *log;
    } cases[] = {
        {"re-INVITE without a call",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_reinvite_msg(m, t->p, t->ln, t->a); },
         "current call is empty!"},
        {"re-INVITE without a dialog",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             t->ln->call = t->cl;
             return build_reinvite_msg(m, t->p, t->ln, t->a);
         },
         "dialog is empty"},
        {"re-INVITE without an account",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             // The dialog is made first so that the account is the one thing missing, and the log
             // text proves that this check was reached.
             t->make_callee_dialog();
             t->ln->call = t->cl;
             return build_reinvite_msg(m, t->p, t->ln, nullptr);
         },
         "alias not found!"},
        {"REFER without a call",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *r) {
             return build_refer_msg(m, t->p, nullptr, r, nullptr, nullptr);
         },
         "call is empty!"},
        {"REFER without a dialog",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *r) {
             return build_refer_msg(m, t->p, t->cl, r, nullptr, nullptr);
         },
         "dialog is empty"},
        {"BYE without a call", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_bye_msg(m, t->p, nullptr); },
         "call is null!"},
        {"BYE without a dialog",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_bye_msg(m, t->p, t->cl); },
         "dialog is null!"},
        {"BYE without an account",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             // With a valid dialog and call, the line's account is removed; the builder must not
             // go on to use a null account.
             t->make_callee_dialog();
             t->ln->alias = nullptr;
             return build_bye_msg(m, t->p, t->cl);
         },
         "alias not found!"},
        {"ACK without a dialog",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_ack_msg(m, t->p, t->cl); },
         "dialog is null!"},
        {"NOTIFY without a dialog",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             return build_notify_msg(m, t->p, t->cl, "refer", "active", nullptr);
         },
         "dialog is null!"},
        {"INFO without a call",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_info_msg(m, t->ln, nullptr); },
         "current call is empty!"},
        {"INFO without an account",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             t->make_callee_dialog();
             t->ln->call = t->cl;
             t->ln->alias = nullptr;
             // Taking the account from the line is not enough here, so the dialog's local user is
             // changed as well, to 7777, which none of the accounts has. The old name is freed by
             // hand because the setter does not release what it replaces.
             osip_uri_t *local = t->cl->dialog->local_uri->url;
             osip_free(local->username);
             osip_uri_set_username(local, osip_strdup("7777"));
             return build_info_msg(m, t->ln, nullptr);
         },
         "alias not found!"},
        {"CANCEL without a call",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_cancel_msg(m, t->p, nullptr); },
         "call not exist"},
        {"CANCEL without a transaction",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_cancel_msg(m, t->p, t->cl); },
         "invite transaction is null!"},
    };
    for (const auto &c : cases) {
        reset_row();
        // Earlier rows leave a dialog, a current call or a missing account behind. reset_row
        // restores the line, and the call's own fields are cleared here, so a row fails for its
        // own reason.
        cl->dialog.reset();
        cl->invite_tr = nullptr;
        cl->invite_req = nullptr;
        cl->contact = c1;
        log_capture log;
        osip_message_t *m = nullptr;
        EXPECT_EQ(c.build(this, &m, refer_to.get()), -1) << c.name;
        // A refusal must leave the caller's pointer null; a message half built must neither be
        // handed out nor be left for the caller to free.
        EXPECT_EQ(m, nullptr) << c.name;
        EXPECT_TRUE(log.has(c.log)) << c.name << "\n" << log.text();
    }
}

TEST_F(SipmsgBuilders, AckCarriesTheCallsProxyAuthorization) {
    make_caller_dialog();
    osip_authorization_t *pa = nullptr;
    osip_authorization_init(&pa);
    // The call owns the header before it is parsed, so a failing ASSERT on the next statement does
    // not leak it.
    cl->proxy_auth.reset(pa);
    ASSERT_EQ(osip_authorization_parse(pa, "Digest username=\"alice\", realm=\"voip.example\", nonce=\"n1\", "
                                           "uri=\"sip:2002@voip.example\", response=\"00112233445566778899aabbccddeeff\""),
              0);
    a->s_outbound_proxy = "10.0.0.8";  // never on an ACK
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_ack_msg(&m, p, cl), 0);
    msg_ptr owned(m);
    // The header stored on the call is repeated unchanged, not computed afresh for the ACK. This
    // Via has rport, which the in-dialog BYE does not have.
    expect_headers(m,
                   {"ACK sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bK#",
                    "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
                    "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag", "To: <sip:2002@voip.example>;tag=bobtag",
                    "Call-ID: out-call@192.168.1.10", "CSeq: 7 ACK", "Contact: <sip:1001@192.168.1.10:5062>",
                    "Proxy-Authorization: Digest username=\"alice\", realm=\"voip.example\", nonce=\"n1\", "
                    "uri=\"sip:2002@voip.example\", response=\"00112233445566778899aabbccddeeff\"",
                    "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"},
                   "ACK");
    // An ACK carries the number of the INVITE it answers, 7 here, so building one must not move
    // the dialog's counter on.
    EXPECT_EQ(cl->dialog->local_cseq, 7);
}

// The CANCEL repeats the INVITE's Request-URI, From, To, Call-ID, CSeq number,
// top Via (same branch) and Routes.
TEST_F(SipmsgBuilders, CancelRepeatsTheInvite) {
    ln->alias = b;  // an outbound-proxy Route on the INVITE
    to_ptr target = to_of("<sip:2002@10.0.0.9>");
    osip_message_t *inv = nullptr;
    ASSERT_EQ(build_invite_msg(&inv, p, ln, target.get(), nullptr, nullptr, 0), 0);
    msg_ptr invite(inv);
    osip_message_set_via(inv, "SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKsecond");  // only the top one is repeated
    // The expected lines are cut from this one rendering. The random branch, tag and Call-ID can
    // thus be compared as they are.
    std::string text = render(inv);
    // The line end in front of the name makes the match begin at the start of a header, and the
    // two characters it takes are skipped again. The name must be present, since a failed search
    // is not caught.
    auto line_of = [&](const char *name) {
        size_t at = text.find(std::string("\r\n") + name);
        return text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
    };
    // The request can come from the INVITE transaction or from the call. In each row one of the
    // two is null, so both sources are shown to be enough alone.
    const struct {
        const char *name;
        bool in_transaction;
        bool in_call;
    } cases[] = {{"the transaction's request", true, false}, {"the call's INVITE", false, true}};
    for (const auto &c : cases) {
        // A zeroed transaction on the stack is enough, because the builder only has to find the
        // original request in it. It is never entered in the stack's lists and must not be freed.
        osip_transaction_t tr{};
        tr.orig_request = c.in_transaction ? inv : nullptr;
        cl->invite_tr = &tr;
        cl->invite_req = c.in_call ? inv : nullptr;
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_cancel_msg(&m, p, cl), 0) << c.name;
        msg_ptr owned(m);
        // "INVITE " has seven characters. The rest of the line still includes " SIP/2.0", so it
        // can follow "CANCEL " directly.
        std::string ruri = text.substr(7, text.find("\r\n") - 7);  // after "INVITE "
        expect_headers(m,
                       {"CANCEL " + ruri, line_of("Via:"), "Route: <sip:10.0.0.7:5080;lr>", line_of("From:"),
                        line_of("To:"), line_of("Call-ID:"), "CSeq: 2 CANCEL", "Max-Forwards: 30",
                        "User-Agent: ACME-PHONE", "Content-Length: 0"},
                       c.name, false);
    }

    // Here the transaction exists but neither it nor the call has a request, which is a different
    // failure from the missing transaction in the refusal table.
    osip_transaction_t empty{};
    cl->invite_tr = &empty;
    cl->invite_req = nullptr;
    log_capture log;
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_cancel_msg(&m, p, cl), -1);
    EXPECT_TRUE(log.has("Cannot find orig sip msg!"));
    // With the INVITE found but lacking a Via there is no branch to repeat, and a CANCEL without
    // the same branch could not be matched to its INVITE. The build must fail and leave m null.
    msg_ptr no_via = parse("INVITE sip:2002@10.0.0.9 SIP/2.0\r\nFrom: <sip:1001@h>;tag=a\r\nTo: <sip:2002@h>\r\n"
                           "Call-ID: x@h\r\nCSeq: 3 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(no_via);
    cl->invite_req = no_via.get();
    EXPECT_EQ(build_cancel_msg(&m, p, cl), -1);
    EXPECT_TRUE(log.has("something wrong!"));
    EXPECT_EQ(m, nullptr);
}

TEST_F(SipmsgBuilders, ReferTable) {
    const struct {
        const char *name;
        // With a host given, the Request-URI is that bare host and To loses its user and display
        // name, but the tag stays because the REFER is still part of the dialog. To names the
        // phone's domain when there is one, otherwise the host.
        const char *host;
        const char *phone_domain;  // null: none
        const char *outbound;      // the From account's outbound proxy
        std::vector<std::string> want;
    } cases[] = {
        {"in the dialog", nullptr, "voip.example", nullptr,
         {"REFER sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 REFER",
          "Contact: <sip:1001@192.168.1.10:5062>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Refer-to: <sip:3003@voip.example>", "Referred-by: sip:1001@voip.example", "Content-Length: 0"}},
        {"to a host, the phone's domain in To", "10.0.0.20", "voip.example", "10.0.0.8",
         {"REFER sip:10.0.0.20 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:10.0.0.8;lr>", "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
          "From: <sip:1001@voip.example>;tag=alicetag", "To: <sip:voip.example>;tag=bobtag",
          "Call-ID: in-call@10.0.0.9", "CSeq: 102 REFER", "Contact: <sip:1001@192.168.1.10:5062>",
          "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Refer-to: <sip:3003@voip.example>",
          "Referred-by: sip:1001@voip.example", "Content-Length: 0"}},
        {"to a host, no phone domain", "10.0.0.20", nullptr, nullptr,
         {"REFER sip:10.0.0.20 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: <sip:10.0.0.20>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 REFER",
          "Contact: <sip:1001@192.168.1.10:5062>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Refer-to: <sip:3003@voip.example>", "Referred-by: sip:1001@voip.example", "Content-Length: 0"}},
    };
    to_ptr refer_to = to_of("<sip:3003@voip.example>");
    for (const auto &c : cases) {
        reset_row();
        make_callee_dialog();
        // Domain and proxy are set per row, since reset_row clears the proxy of the account but
        // does not restore the phone's domain.
        if (c.phone_domain) p->domain = c.phone_domain;
        else p->domain.reset();
        if (c.outbound) a->s_outbound_proxy = c.outbound;
        osip_message_t *m = nullptr;
        // The fifth argument is given in each row and appears in none of the expected messages, so
        // the builder must not use it.
        ASSERT_EQ(build_refer_msg(&m, p, cl, refer_to.get(), "ignored", c.host), 0) << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
        // The contact's counter moves by one, from 1 to 2, although the dialog's number is already
        // 102.
        EXPECT_EQ(c1->i_call_cseq, 2) << c.name;
    }
}

TEST_F(SipmsgBuilders, TransferNotifyWithAndWithoutBody) {
    const struct {
        const char *name;
        const char *body;
        // The headers that depend on the body. "SIP/2.0 200 OK" and its line end are 16 bytes,
        // shown padded; without a body there is no Content-Type and Content-Length is a plain 0.
        std::vector<std::string> tail;
    } cases[] = {
        {"progress", "SIP/2.0 200 OK\r\n",
         {"Content-Type: message/sipfrag", "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Event: refer",
          "Subscription-State: terminated", "Content-Length:    16"}},
        {"no body", nullptr,
         {"Max-Forwards: 30", "User-Agent: ACME-PHONE", "Event: refer", "Subscription-State: terminated",
          "Content-Length: 0"}},
    };
    for (const auto &c : cases) {
        reset_row();
        make_caller_dialog();
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_notify_msg(&m, p, cl, "refer", "terminated", c.body), 0) << c.name;
        msg_ptr owned(m);
        std::vector<std::string> want = {"NOTIFY sip:2002@10.0.0.9:5070 SIP/2.0",
                                         "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
                                         "Route: <sip:p1.example;lr>",
                                         "Route: <sip:p2.example;lr>",
                                         "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag",
                                         "To: <sip:2002@voip.example>;tag=bobtag",
                                         "Call-ID: out-call@192.168.1.10",
                                         "CSeq: 8 NOTIFY",
                                         "Contact: <sip:1001@192.168.1.10:5062>"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        expect_headers(m, want, c.name);
        EXPECT_EQ(body_of(m), c.body ? c.body : "") << c.name;
        // For a NOTIFY the contact's counter jumps to the dialog's number, so it is 8 and not 2.
        EXPECT_EQ(c1->i_call_cseq, 8) << c.name;
    }
}

TEST_F(SipmsgBuilders, AccountNotifyTable) {
    // These NOTIFYs belong to no dialog. Call-ID and number come from the contact's registration:
    // "regcall" with 1 gives CSeq 2, "regcall2" with 5 gives 6. From and To both name the phone's
    // own number, and the target appears in the Request-URI alone.
    const struct {
        const char *name;
        void (*setup)(SipmsgBuilders *);
        bool use_c2;
        const char *body;
        std::vector<std::string> want;
    } cases[] = {
        {"named number, read report", [](SipmsgBuilders *) {}, false, "Messages-Read: yes\r\nMessage-ID: 7",
         {"NOTIFY sip:2002@10.0.0.1:5060 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "From: \"Alice\" <sip:1001@voip.example>;tag=#", "To: \"Alice\" <sip:1001@voip.example>",
          "Call-ID: regcall@192.168.1.10", "CSeq: 2 NOTIFY", "Contact: <sip:1001@192.168.1.10:5062>",
          "Content-Type: application/simple-message-status", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Event: message-status", "Content-Length:    33"}},
        {"unnamed number, no domain, no body",
         [](SipmsgBuilders *t) { t->a->s_domain.reset(); }, true, nullptr,
         {"NOTIFY sip:2002@10.0.0.1:5060 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "From: <sip:1002@10.0.0.1:5060>;tag=#", "To: <sip:1002@10.0.0.1:5060>", "Call-ID: regcall2@192.168.1.10",
          "CSeq: 6 NOTIFY", "Contact: <sip:1002@192.168.1.10:5062>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Event: message-status", "Content-Length: 0"}},
        {"the phone's server when the account has none",
         [](SipmsgBuilders *t) {
             // An empty server string makes the builder fall back to the phone's server, which is
             // why the Request-URI of this row has no port. The proxy is added to show that it
             // changes the Route and not the Request-URI.
             t->a->s_server = "";
             t->a->s_outbound_proxy = "10.0.0.8";
         },
         false, nullptr,
         {"NOTIFY sip:2002@10.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:10.0.0.8;lr>", "From: \"Alice\" <sip:1001@voip.example>;tag=#",
          "To: \"Alice\" <sip:1001@voip.example>", "Call-ID: regcall@192.168.1.10", "CSeq: 2 NOTIFY",
          "Contact: <sip:1001@192.168.1.10:5062>", "Max-Forwards: 30", "User-Agent: ACME-PHONE",
          "Event: message-status", "Content-Length: 0"}},
    };
    for (const auto &c : cases) {
        reset_row();
        // Server, domain and registration values are set again for each row, since the rows blank
        // some of them and the builder advances the numbers.
        a->s_server = "10.0.0.1:5060";
        a->s_domain = "voip.example";
        c1->s_reg_callid = "regcall";
        c1->i_reg_cseq = 1;
        c2->s_reg_callid = "regcall2";
        c2->i_reg_cseq = 5;
        c.setup(this);
        osip_message_t *m = nullptr;
        // A null contact stands for the account's first number, so these rows expect 1001. The
        // content type is passed each time but is expected in the message only together with a
        // body.
        ASSERT_EQ(build_notify_msg2(&m, a, c.use_c2 ? c2 : nullptr, "2002", "message-status",
                                    "application/simple-message-status", c.body),
                  0)
            << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
        EXPECT_EQ(body_of(m), c.body ? c.body : "") << c.name;
    }

    // With neither the account's server nor the phone's, there is no host for the Request-URI and
    // the build is refused.
    a->s_server = "";
    p->server.reset();
    log_capture log;
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_notify_msg2(&m, a, nullptr, "2002", "message-status", "text/plain", nullptr), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has("server not set!"));
}

TEST_F(SipmsgBuilders, InfoTable) {
    // A null content type means the DTMF type. The contact of the call decides the number in
    // Contact, and without one the account's first contact is used; From stays the dialog's own
    // identity in both rows.
    const struct {
        const char *name;
        const char *content_type;
        bool call_contact;
        std::vector<std::string> want;
    } cases[] = {
        {"DTMF", nullptr, true,
         {"INFO sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 INFO",
          "Contact: <sip:1002@192.168.1.10:5062>", "Content-Type: application/dtmf-relay", "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"}},
        {"flash, no binding on the call", "application/broadsoft", false,
         {"INFO sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
          "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>", "From: <sip:1001@voip.example>;tag=alicetag",
          "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9", "CSeq: 102 INFO",
          "Contact: <sip:1001@192.168.1.10:5062>", "Content-Type: application/broadsoft", "Max-Forwards: 30",
          "User-Agent: ACME-PHONE", "Content-Length: 0"}},
    };
    for (const auto &c : cases) {
        reset_row();
        make_callee_dialog();
        // The call is bound to c2 or to nothing, so the Contact line shows 1002 in the first row
        // and 1001 in the second.
        cl->contact = c.call_contact ? c2 : nullptr;
        ln->call = cl;
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_info_msg(&m, ln, c.content_type), 0) << c.name;
        msg_ptr owned(m);
        expect_headers(m, c.want, c.name);
        // The contact that was used must have taken over the dialog's number, 102.
        EXPECT_EQ((c.call_contact ? c2 : c1)->i_call_cseq, 102) << c.name;
    }
}

// ---- responses ------------------------------------------------------------------

TEST_F(SipmsgBuilders, ResponseTable) {
    const struct {
        const char *name;
        int status;
        const char *ruri_user;
        std::string status_line;
        const char *route;  // null: none
    } cases[] = {
        {"183", 183, "1001", "SIP/2.0 183 Ringing", nullptr},
        {"488", 488, "1001", "SIP/2.0 488 Unknown", nullptr},
        {"200 to an account behind an outbound proxy", 200, "3001", "SIP/2.0 200 OK", "Route: <sip:10.0.0.7:5080;lr>"},
    };
    for (const auto &c : cases) {
        std::string text = INCOMING_INVITE;
        // The longer search text, with the start of the address, finds the Request-URI and not the
        // To header. Just its first eight characters, "sip:1001", are replaced, so host and port
        // stay.
        text.replace(text.find("sip:1001@192"), 8, std::string("sip:") + c.ruri_user);
        msg_ptr inv = parse(text);
        ASSERT_TRUE(inv) << c.name;
        log_capture log;
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_response_msg(&m, inv.get(), p, c.status), 0) << c.name;
        msg_ptr owned(m);
        std::vector<std::string> want = {c.status_line,
                                         "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2",
                                         "Via: SIP/2.0/UDP 10.0.0.9:5070;rport;branch=z9hG4bKua",
                                         "Record-Route: <sip:p1.example;lr>",
                                         "Record-Route: <sip:p2.example;lr>"};
        // The Route stands between Record-Route and From, the place where the renderer writes it.
        // It comes from the account the INVITE was addressed to.
        if (c.route) want.push_back(c.route);
        for (const char *h : {"From: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "To: <sip:1001@voip.example>",
                              "Call-ID: in-call@10.0.0.9", "CSeq: 101 INVITE", "User-Agent: ACME-PHONE",
                              "Content-Length: 0"})
            want.push_back(h);
        expect_headers(m, want, c.name);
        // An account without an outbound proxy is the normal case: the failure is logged, but the
        // response is built all the same and the builder returns 0.
        EXPECT_EQ(log.has("set route fail!"), c.route == nullptr) << c.name;

        // The next hop of the response: only an outbound-proxy Route changes it.
        std::string host = "10.0.0.2";
        // For a response the caller passes in the address it already has, here the top Via's. The
        // function overwrites it only if there is a Route to follow, and returns 0 either way.
        int port = 5060;
        EXPECT_EQ(sipmsg_get_destination(m, &host, &port), 0);
        EXPECT_EQ(host, c.route ? "10.0.0.7" : "10.0.0.2") << c.name;
        EXPECT_EQ(port, c.route ? 5080 : 5060) << c.name;
    }
}

TEST_F(SipmsgBuilders, RedirectTable) {
    const struct {
        const char *name;
        alias *acc;
        const char *contact;
        const char *route;
    } cases[] = {
        {"forward to 3003 at the registrar", a, "Contact: <sip:3003@10.0.0.1:5060>", nullptr},
        {"account with an outbound proxy", b, "Contact: <sip:4004@10.0.0.5>", "Route: <sip:10.0.0.7:5080;lr>"},
    };
    // Set before the loop because the fixture leaves the second account's expected number to this
    // test.
    b->s_forward_number = "4004";
    msg_ptr inv = parse(INCOMING_INVITE);
    ASSERT_TRUE(inv);
    for (const auto &c : cases) {
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_3xx_msg(&m, inv.get(), c.acc, 302), 0) << c.name;
        msg_ptr owned(m);
        std::vector<std::string> want = {"SIP/2.0 302 Moved Temporarily",
                                         "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2",
                                         "Via: SIP/2.0/UDP 10.0.0.9:5070;rport;branch=z9hG4bKua",
                                         "Record-Route: <sip:p1.example;lr>",
                                         "Record-Route: <sip:p2.example;lr>"};
        if (c.route) want.push_back(c.route);
        for (std::string h : {std::string("From: \"Bob\" <sip:2002@voip.example>;tag=bobtag"),
                              std::string("To: <sip:1001@voip.example>"), std::string("Call-ID: in-call@10.0.0.9"),
                              std::string("CSeq: 101 INVITE"), std::string(c.contact),
                              std::string("User-Agent: ACME-PHONE"), std::string("Content-Length: 0")})
            want.push_back(h);
        expect_headers(m, want, c.name);
    }
}

// A request missing the headers a response copies gets no response rather
// than a crash.
TEST_F(SipmsgBuilders, ResponseToARequestWithoutFromFails) {
    // From is left out while Via, To, Call-ID and CSeq are present, so the failure must come from
    // the missing From and from nothing else.
    msg_ptr req = parse("OPTIONS sip:1001@192.168.1.10 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKx\r\n"
                        "To: <sip:1001@h>\r\nCall-ID: c@h\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(req);
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_response_msg(&m, req.get(), p, 200), -1);
    EXPECT_EQ(m, nullptr);
}

// ---- next hop -------------------------------------------------------------------

TEST_F(Sipmsg, DestinationTable) {
    // The next hop of a request is its first Route if that is a loose one, otherwise the
    // Request-URI. In server-less mode a user that looks like a keypad address becomes the host as
    // it is, stars included, with the Request-URI's port.
    const struct {
        const char *name;
        int p2p;
        const char *message;
        int result;
        const char *host;
        int port;
        std::vector<std::string> routes_after;  // Request-URI first, then the Routes
    } cases[] = {
        {"loose Route with port", 0,
         "BYE sip:2002@10.0.0.9:5070 SIP/2.0\r\nRoute: <sip:p1.example:5090;lr>\r\nRoute: <sip:p2.example;lr>\r\n", 0,
         "p1.example", 5090, {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Route: <sip:p1.example:5090;lr>", "Route: <sip:p2.example;lr>"}},
        {"loose Route without port", 0, "BYE sip:2002@10.0.0.9:5070 SIP/2.0\r\nRoute: <sip:p1.example;lr>\r\n", 0,
         "p1.example", 5060, {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Route: <sip:p1.example;lr>"}},
        {"no Route", 0, "BYE sip:2002@10.0.0.9:5070 SIP/2.0\r\n", 0, "10.0.0.9", 5070,
         {"BYE sip:2002@10.0.0.9:5070 SIP/2.0"}},
        {"no Route, no port", 0, "BYE sip:2002@10.0.0.9 SIP/2.0\r\n", 0, "10.0.0.9", 5060,
         {"BYE sip:2002@10.0.0.9 SIP/2.0"}},
        // Only the builders form a request for a strict router; the next-hop
        // choice sends a message as it stands.
        {"strict first Route: the Request-URI, nothing rewritten", 0,
         "BYE sip:2002@10.0.0.9:5070 SIP/2.0\r\nRoute: <sip:strict.example:5099>\r\nRoute: <sip:p2.example;lr>\r\n", 0,
         "10.0.0.9", 5070,
         {"BYE sip:2002@10.0.0.9:5070 SIP/2.0", "Route: <sip:strict.example:5099>", "Route: <sip:p2.example;lr>"}},
        {"a request as formed for a strict router without port", 0,
         "BYE sip:strict.example SIP/2.0\r\nRoute: <sip:2002@10.0.0.9:5070>\r\n", 0, "strict.example", 5060,
         {"BYE sip:strict.example SIP/2.0", "Route: <sip:2002@10.0.0.9:5070>"}},
        {"server-less: a keypad address as user", 1, "INVITE sip:192*168*1*20@10.0.0.9:5070 SIP/2.0\r\n", 0,
         "192*168*1*20", 5070, {"INVITE sip:192*168*1*20@10.0.0.9:5070 SIP/2.0"}},
        {"server-less, ordinary user", 1, "INVITE sip:2002@10.0.0.9 SIP/2.0\r\n", 0, "10.0.0.9", 5060,
         {"INVITE sip:2002@10.0.0.9 SIP/2.0"}},
        {"with a server the keypad address is only a user", 0, "INVITE sip:192*168*1*20@10.0.0.9 SIP/2.0\r\n", 0,
         "10.0.0.9", 5060, {"INVITE sip:192*168*1*20@10.0.0.9 SIP/2.0"}},
        {"a port out of range", 0, "BYE sip:2002@10.0.0.9:99999 SIP/2.0\r\nRoute: <sip:p1.example:70000;lr>\r\n", 0,
         "p1.example", 5060, {"BYE sip:2002@10.0.0.9:99999 SIP/2.0", "Route: <sip:p1.example:70000;lr>"}},
        {"response, no Route", 0, "SIP/2.0 200 OK\r\n", 0, "keep", 1234, {"SIP/2.0 200 OK"}},
        {"response, loose Route", 0, "SIP/2.0 200 OK\r\nRoute: <sip:10.0.0.7:5080;lr>\r\n", 0, "10.0.0.7", 5080,
         {"SIP/2.0 200 OK", "Route: <sip:10.0.0.7:5080;lr>"}},
    };
    for (const auto &c : cases) {
        // reset_row belongs to another fixture, so the mode is set explicitly in every row,
        // including back to 0.
        gi_p2p = c.p2p;
        // The table gives the start line and Routes; the headers common to the rows are added
        // here, which also supplies the blank line that ends the message.
        std::string text = std::string(c.message) +
                           "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bKa\r\nFrom: <sip:1001@voip.example>;tag=a\r\n"
                           "To: <sip:2002@voip.example>\r\nCall-ID: c@h\r\nCSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n";
        msg_ptr m = parse(text);
        ASSERT_TRUE(m) << c.name;
        // These starting values show whether the function wrote to its outputs: the response
        // without Route must leave "keep" and 1234 in place.
        std::string host = "keep";
        int port = 1234;
        log_capture log;
        EXPECT_EQ(sipmsg_get_destination(m.get(), &host, &port), c.result) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
        // Ports that do not fit are replaced by 5060: the row with 70000 in the Route must not
        // yield the remainder 4464 that a cut to 16 bits would give.
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_TRUE(log.has("sipmsg get destination...")) << c.name;
        std::vector<std::string> got = lines_of(m.get());
        std::vector<std::string> start_and_routes;
        // Comparing addresses picks out the first element, the start line; other lines are kept if
        // they are Routes.
        for (const std::string &l : got)
            if (&l == &got[0] || l.rfind("Route:", 0) == 0) start_and_routes.push_back(l);
        EXPECT_EQ(start_and_routes, c.routes_after) << c.name;
        // A retransmission asks again: the same hop, the message unchanged.
        const std::string before = render(m.get());
        // The second call gets fresh starting values, so a result left over from the first cannot
        // hide a missing write.
        std::string again_host = "keep";
        int again_port = 1234;
        EXPECT_EQ(sipmsg_get_destination(m.get(), &again_host, &again_port), c.result) << c.name;
        EXPECT_EQ(again_host, c.host) << c.name;
        EXPECT_EQ(again_port, c.port) << c.name;
        EXPECT_EQ(render(m.get()), before) << c.name;
    }
}

// A dialog whose route set starts with a strict router: each in-dialog request
// is formed for that router when it is built, and sending it, re-sending it and
// cancelling it leave that form alone.
TEST_F(SipmsgBuilders, StrictRouterFirstIsFormedOnceWhenTheRequestIsBuilt) {
    // One Refer-To is made for the whole test and lent to each REFER, so the builder must copy it.
    to_ptr refer_to = to_of("<sip:3003@voip.example>");
    using build_fn = int (*)(SipmsgBuilders *, osip_message_t **, osip_to_t *);
    const struct {
        const char *name;
        const char *method;
        build_fn build;
        const char *target;  // the Request-URI the dialog gives, as the last Route
    } builders[] = {
        {"BYE", "BYE", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_bye_msg(m, t->p, t->cl); },
         "<sip:2002@10.0.0.9:5070>"},
        {"ACK", "ACK", [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_ack_msg(m, t->p, t->cl); },
         "<sip:2002@10.0.0.9:5070>"},
        {"re-INVITE", "INVITE",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_reinvite_msg(m, t->p, t->ln, t->a); },
         "<sip:2002@10.0.0.9:5070;transport=udp>"},
        {"REFER", "REFER",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *r) {
             // A null host keeps the REFER inside the dialog, so its Request-URI comes from the
             // far end's Contact and the strict form applies to it as to the others.
             return build_refer_msg(m, t->p, t->cl, r, nullptr, nullptr);
         },
         "<sip:2002@10.0.0.9:5070>"},
        {"NOTIFY", "NOTIFY",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) {
             return build_notify_msg(m, t->p, t->cl, "refer", "active", nullptr);
         },
         "<sip:2002@10.0.0.9:5070>"},
        {"INFO", "INFO",
         [](SipmsgBuilders *t, osip_message_t **m, osip_to_t *) { return build_info_msg(m, t->ln, nullptr); },
         "<sip:2002@10.0.0.9:5070>"},
    };
    const struct {
        const char *name;
        const char *record_routes;  // of the far end's INVITE
        const char *request_uri;    // "" : the dialog's own target
        std::vector<std::string> routes;  // before the target
        const char *host;
        int port;
        // False where the first router is loose: the target then stays in the Request-URI and must
        // not be repeated as a Route.
        bool target_last;
    } sets[] = {
        {"a strict router alone", "Record-Route: <sip:s1.example:5099>\r\n", "sip:s1.example:5099", {},
         "s1.example", 5099, true},
        {"a strict router, then a loose one",
         "Record-Route: <sip:s1.example>\r\nRecord-Route: <sip:p2.example:5088;lr>\r\n", "sip:s1.example",
         {"Route: <sip:p2.example:5088;lr>"}, "s1.example", 5060, true},
        {"a loose router, then a strict one: nothing to form",
         "Record-Route: <sip:p1.example;lr>\r\nRecord-Route: <sip:s2.example>\r\n", "",
         {"Route: <sip:p1.example;lr>", "Route: <sip:s2.example>"}, "p1.example", 5060, false},
    };
    for (const auto &set : sets) {
        for (const auto &b : builders) {
            SCOPED_TRACE(std::string(set.name) + ", " + b.name);
            reset_row();
            std::string invite = INCOMING_INVITE;
            // The text from the first Record-Route up to From is replaced as a block. This relies
            // on the fixture's INVITE having nothing but Record-Route lines in between.
            size_t from = invite.find("Record-Route:");
            size_t to = invite.find("From:");
            invite.replace(from, to - from, set.record_routes);
            make_callee_dialog(invite);
            // Set anew each time because reset_row has just cleared it; the re-INVITE and INFO
            // builders find the call through the line.
            ln->call = cl;
            osip_message_t *m = nullptr;
            ASSERT_EQ(b.build(this, &m, refer_to.get()), 0);
            msg_ptr owned(m);
            std::string target = b.target;
            // Taking off the first and last character removes the angle brackets, so the same
            // table entry serves as Route value and as Request-URI.
            std::string target_uri = target.substr(1, target.size() - 2);
            // An empty request_uri stands for the target itself, which for the re-INVITE includes
            // transport=udp.
            std::vector<std::string> want = {std::string(b.method) + " " +
                                             (*set.request_uri ? set.request_uri : target_uri.c_str()) + " SIP/2.0"};
            want.insert(want.end(), set.routes.begin(), set.routes.end());
            if (set.target_last) want.push_back("Route: " + target);
            auto start_and_routes = [](osip_message_t *msg) {
                std::vector<std::string> got = lines_of(msg);
                std::vector<std::string> out;
                for (size_t i = 0; i < got.size(); ++i)
                    if (i == 0 || got[i].rfind("Route:", 0) == 0) out.push_back(got[i]);
                return out;
            };
            EXPECT_EQ(start_and_routes(m), want);
            // Every (re)transmission asks for the next hop: always the same.
            const std::string built = render(m);
            // Had the rewriting been done at sending time, each pass would shift the Routes once
            // more; three passes and the comparison after them would show that.
            for (int send = 0; send < 3; ++send) {
                std::string host;
                int port = 0;
                ASSERT_EQ(sipmsg_get_destination(m, &host, &port), 0);
                EXPECT_EQ(host, set.host) << "send " << send;
                EXPECT_EQ(port, set.port) << "send " << send;
            }
            // Asking for the next hop must not alter the message at all, so the full text is
            // compared and not just the Routes.
            EXPECT_EQ(render(m), built);

            if (std::string(b.name) != "re-INVITE") continue;
            // A CANCEL of that re-INVITE, after its retransmissions, takes the
            // same Request-URI, Routes and next hop.
            osip_transaction_t tr{};
            // The transaction is a zeroed local that borrows the re-INVITE; m keeps its owner.
            tr.orig_request = m;
            cl->invite_tr = &tr;
            osip_message_t *cancel = nullptr;
            ASSERT_EQ(build_cancel_msg(&cancel, p, cl), 0);
            msg_ptr cancel_owned(cancel);
            // The pointer is cleared before tr goes out of scope at the end of this round, so the
            // next round cannot meet a dangling transaction.
            cl->invite_tr = nullptr;
            std::vector<std::string> want_cancel = want;
            // Up to the first space the start line is the method, so replacing that part leaves
            // the Request-URI to be compared unchanged.
            want_cancel[0].replace(0, want_cancel[0].find(' '), "CANCEL");
            EXPECT_EQ(start_and_routes(cancel), want_cancel);
            std::string host;
            int port = 0;
            ASSERT_EQ(sipmsg_get_destination(cancel, &host, &port), 0);
            EXPECT_EQ(host, set.host);
            EXPECT_EQ(port, set.port);

            // The stack's own ACK of a failed re-INVITE copies its Request-URI
            // and Routes into a fresh message; kept to the re-INVITE's form,
            // it goes where the re-INVITE went.
            osip_message_t *ack = nullptr;
            ASSERT_EQ(osip_message_init(&ack), 0);
            msg_ptr ack_owned(ack);
            osip_message_set_method(ack, osip_strdup("ACK"));
            osip_message_set_version(ack, osip_strdup("SIP/2.0"));
            osip_uri_t *ack_uri = nullptr;
            // Request-URI and Routes are cloned because both messages free their own. The ACK
            // therefore has the re-INVITE's fields but was never formed by one of the builders.
            ASSERT_EQ(osip_uri_clone(m->req_uri, &ack_uri), 0);
            osip_message_set_uri(ack, ack_uri);
            ASSERT_EQ(osip_list_clone(&m->routes, &ack->routes, (int (*)(void *, void **))osip_route_clone), 0);
            // The copied fields alone do not tell that the Request-URI is already the router's.
            // This call carries that knowledge from m to the ACK, and it must come before the next
            // hop is asked for.
            sipmsg_keep_route_form(m, ack);
            // Cleared so that the values left by the CANCEL, which are the same, cannot satisfy
            // the checks below.
            host.clear();
            port = 0;
            ASSERT_EQ(sipmsg_get_destination(ack, &host, &port), 0);
            EXPECT_EQ(host, set.host);
            EXPECT_EQ(port, set.port);
        }
    }
}

// ---- remote tag -----------------------------------------------------------------

TEST_F(Sipmsg, RemoteTagFromAResponse) {
    // osip_list_remove only unlinks the entry, so the parameter is freed separately. The loop
    // returns straight after the removal, since the positions behind it have shifted.
    auto remove_tag = [](osip_from_t *f) {
        for (int pos = 0; !osip_list_eol(&f->gen_params, pos); ++pos) {
            auto *gp = static_cast<osip_generic_param_t *>(osip_list_get(&f->gen_params, pos));
            if (strcmp(gp->gname, "tag") == 0) {
                osip_list_remove(&f->gen_params, pos);
                osip_generic_param_free(gp);
                return;
            }
        }
    };
    const struct {
        const char *name;
        const char *to;
        // The tag is stripped from the dialog's remote URI only; the separate remote_tag string
        // stays. The update has to bring both into line with the response.
        bool strip_dialog_tag;
        const char *remote_tag;
        const char *remote_uri;
        const char *log;
    } cases[] = {
        {"new tag replaces the old", "<sip:2002@voip.example>;tag=newtag", false, "newtag",
         "<sip:2002@voip.example>;tag=newtag", "find tag in dialog->remote_uri"},
        {"dialog URI without tag gets one", "<sip:2002@voip.example>;tag=newtag", true, "newtag",
         "<sip:2002@voip.example>;tag=newtag", "tag not found! insert one"},
        {"response without tag changes nothing", "<sip:2002@voip.example>", false, "bobtag",
         "<sip:2002@voip.example>;tag=bobtag", "no tag in msg!"},
    };
    for (const auto &c : cases) {
        make_caller_dialog();
        if (c.strip_dialog_tag) remove_tag(cl->dialog->remote_uri);
        std::string text = OUTGOING_200;
        // The To line of the stored 200 is exchanged as a whole, up to but not including its line
        // end, so the rest of the response still fits the dialog.
        size_t at = text.find("To: ");
        text.replace(at, text.find("\r\n", at) - at, std::string("To: ") + c.to);
        msg_ptr resp = parse(text);
        ASSERT_TRUE(resp) << c.name;
        log_capture log;
        EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(cl->dialog.get(), resp.get()), 0) << c.name;
        // The tag is held twice, in remote_tag and as a parameter of remote_uri. Requests are
        // matched and written from these, so a mismatch between them would break the dialog; both
        // are checked.
        EXPECT_STREQ(cl->dialog->remote_tag, c.remote_tag) << c.name;
        char *uri = nullptr;
        ASSERT_EQ(osip_from_to_str(cl->dialog->remote_uri, &uri), 0);
        EXPECT_STREQ(uri, c.remote_uri) << c.name;
        osip_free(uri);
        EXPECT_TRUE(log.has(c.log)) << c.name << "\n" << log.text();
    }
    // Null arguments count as nothing to do and give 0, so a caller without a dialog need not
    // check first.
    EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(nullptr, nullptr), 0);
}

// ---- re-sending with credentials --------------------------------------------------

const char *CHALLENGE_407 =
    "SIP/2.0 407 Proxy Authentication Required\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK1\r\n"
    "From: <sip:1001@voip.example>;tag=alicetag\r\n"
    "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag\r\n"
    "Call-ID: in-call@10.0.0.9\r\n"
    "CSeq: 102 BYE\r\n"
    "%s"
    "Content-Length: 0\r\n\r\n";

std::string challenge(const char *auth_headers) {
    char buf[1024];
    // The header lines go in at the %s, each with its own line end. snprintf keeps the result
    // inside the buffer and terminated, so a longer set of headers would be cut rather than
    // overrun it.
    snprintf(buf, sizeof(buf), CHALLENGE_407, auth_headers);
    return buf;
}

// Both challenges name the same realm but differ in the nonce, n1 here and n2 below, so a
// credential made from the wrong one would give another response. They end with a line end and can
// be joined.
const char *PROXY_CHALLENGE = "Proxy-Authenticate: Digest realm=\"voip.example\", nonce=\"n1\"\r\n";
const char *WWW_CHALLENGE = "WWW-Authenticate: Digest realm=\"voip.example\", nonce=\"n2\"\r\n";

// The request waiting in a new transaction's queue.
osip_message_t *queued_request(osip_transaction_t *tr) {
    // The first waiting event is taken without blocking; a null transaction or an empty queue
    // gives null. The message is detached from the event before the event is freed, so it passes
    // to the caller, who must free it.
    if (!tr || !tr->transactionff) return nullptr;
    auto *ev = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
    if (!ev) return nullptr;
    osip_message_t *m = ev->sip;
    ev->sip = nullptr;
    osip_event_free(ev);
    return m;
}

// A challenged BYE is rebuilt with credentials and queued in a new client transaction. It keeps
// Call-ID, tags, Routes and Request-URI, while the CSeq goes from 102 to 103 and the branch is
// new.
TEST_F(SipmsgBuilders, ByeResentWithCredentials) {
    // The functions that make credentials are passed in, so the same builder runs with the
    // recording fakes and with the real digest code.
    const sipmsg_auth_ops fake{fake_proxy_auth, fake_www_auth};
    const sipmsg_auth_ops real{add_proxy_auth2, add_www_auth2};
    const std::vector<std::string> dialog_routes = {"Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>"};
    const struct {
        const char *name;
        std::string headers;
        const sipmsg_auth_ops *ops;
        const char *outbound;  // the account's outbound proxy, or null
        // The empty string does double duty: it is the expected auth_kind and, through *c.kind,
        // says that no fake call is to be counted.
        const char *kind;      // of the fake; "" when the real one runs
        std::vector<std::string> routes;
        const char *auth_line;
    } cases[] = {
        {"proxy challenge", PROXY_CHALLENGE, &fake, nullptr, "proxy", dialog_routes,
         "Proxy-Authorization: Digest username=\"alice-login\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\""},
        {"both: the proxy first", std::string(WWW_CHALLENGE) + PROXY_CHALLENGE, &fake, nullptr, "proxy", dialog_routes,
         "Proxy-Authorization: Digest username=\"alice-login\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\""},
        {"www challenge", WWW_CHALLENGE, &fake, nullptr, "www", dialog_routes,
         "Authorization: Digest username=\"alice-login\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\""},
        // The outbound-proxy Route the challenged BYE carries comes once, first.
        {"behind an outbound proxy", PROXY_CHALLENGE, &fake, "10.0.0.8", "proxy",
         {"Route: <sip:10.0.0.8;lr>", "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>"},
         "Proxy-Authorization: Digest username=\"alice-login\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\""},
        // The digest covers the BYE's own Request-URI. Response computed apart
        // from this code (python3 hashlib): MD5(HA1:n1:HA2) with
        // HA1 = MD5("alice-login:voip.example:pw"), HA2 = MD5("BYE:sip:2002@10.0.0.9:5070").
        {"real credentials", PROXY_CHALLENGE, &real, nullptr, "", dialog_routes,
         "Proxy-Authorization: Digest username=\"alice-login\", realm=\"voip.example\", nonce=\"n1\", "
         "uri=\"sip:2002@10.0.0.9:5070\", response=\"e2f4571ca60b5c56e8c19e37d03b7dd4\""},
    };
    // The login differs from the dial digits 1001, so a credential made from the number in From
    // would be noticed.
    c1->s_login = "alice-login";
    c1->s_passwd = "pw";
    for (const auto &c : cases) {
        reset_row();
        // The proxy is set before the first BYE is built, so the challenged message already has
        // its Route; the re-send must neither drop nor repeat it.
        if (c.outbound) a->s_outbound_proxy = c.outbound;
        make_callee_dialog();
        osip_message_t *bye = nullptr;
        ASSERT_EQ(build_bye_msg(&bye, p, cl), 0);
        msg_ptr challenged(bye);
        msg_ptr resp = parse(challenge(c.headers.c_str()));
        ASSERT_TRUE(resp) << c.name;
        auth_calls = 0;
        auth_kind.clear();
        // Cleared so that the transaction found afterwards can only be the one this call has made.
        a->bye_transaction = nullptr;
        // The 407 is passed for both response arguments. The original BYE stays owned by the test;
        // what is queued is a separate message.
        ASSERT_EQ(build_bye_msg_with_auth(bye, resp.get(), resp.get(), a, c.ops), 0) << c.name;
        EXPECT_EQ(auth_calls, *c.kind ? 1 : 0) << c.name;
        EXPECT_EQ(auth_kind, c.kind) << c.name;
        osip_transaction_t *tr = a->bye_transaction;
        ASSERT_NE(tr, nullptr) << c.name;
        // A BYE needs a non-INVITE client transaction, and the instance attached to it leads the
        // later callbacks back to this phone's account.
        EXPECT_EQ(tr->ctx_type, NICT);
        EXPECT_EQ(osip_transaction_get_your_instance(tr), &ta.a);
        msg_ptr sent(queued_request(tr));
        ASSERT_TRUE(sent) << c.name;
        std::vector<std::string> want = {"BYE sip:2002@10.0.0.9:5070 SIP/2.0",
                                         "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#"};
        want.insert(want.end(), c.routes.begin(), c.routes.end());
        for (const char *h : {"From: <sip:1001@voip.example>;tag=alicetag",
                              "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag", "Call-ID: in-call@10.0.0.9",
                              "CSeq: 103 BYE", "Contact: <sip:1001@192.168.1.10:5062>", c.auth_line, "Max-Forwards: 30",
                              "User-Agent: ACME-PHONE", "Content-Length: 0"})
            want.push_back(h);
        expect_headers(sent.get(), want, c.name);
    }
}

// A BYE formed for a strict router is re-sent in that form, to that router.
TEST_F(SipmsgBuilders, ByeResentToAStrictRouter) {
    const sipmsg_auth_ops real{add_proxy_auth2, add_www_auth2};
    c1->s_login = "alice-login";
    c1->s_passwd = "pw";
    std::string invite = INCOMING_INVITE;
    // The first Record-Route, 19 characters long, is replaced by a strict one, and p2.example
    // stays behind it as a loose router.
    invite.replace(invite.find("<sip:p1.example;lr>"), 19, "<sip:s1.example:5099>");
    make_callee_dialog(invite);
    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, p, cl), 0);
    msg_ptr challenged(bye);
    msg_ptr resp = parse(challenge(PROXY_CHALLENGE));
    // The real digest functions run here because the credential has to cover the rewritten
    // Request-URI, sip:s1.example:5099, and not the dialog's target.
    ASSERT_EQ(build_bye_msg_with_auth(bye, resp.get(), resp.get(), a, &real), 0);
    msg_ptr sent(queued_request(a->bye_transaction));
    ASSERT_TRUE(sent);
    // Response computed apart (python3 hashlib), HA2 = MD5("BYE:sip:s1.example:5099").
    expect_headers(sent.get(),
                   {"BYE sip:s1.example:5099 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
                    "Route: <sip:p2.example;lr>", "Route: <sip:2002@10.0.0.9:5070>",
                    "From: <sip:1001@voip.example>;tag=alicetag", "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag",
                    "Call-ID: in-call@10.0.0.9", "CSeq: 103 BYE", "Contact: <sip:1001@192.168.1.10:5062>",
                    "Proxy-Authorization: Digest username=\"alice-login\", realm=\"voip.example\", nonce=\"n1\", "
                    "uri=\"sip:s1.example:5099\", response=\"2e53db494a471eff5d8c2021dc3f723f\"",
                    "Max-Forwards: 30", "User-Agent: ACME-PHONE", "Content-Length: 0"},
                   "strict");
    // The re-sent message must still be known as formed for the strict router. Its first Route is
    // now p2.example, a loose one, and a choice made from the Routes alone would skip s1.example.
    for (int send = 0; send < 2; ++send) {
        std::string host;
        int port = 0;
        ASSERT_EQ(sipmsg_get_destination(sent.get(), &host, &port), 0);
        EXPECT_EQ(host, "s1.example") << send;
        EXPECT_EQ(port, 5099) << send;
    }
}

TEST_F(SipmsgBuilders, ByeResendFailures) {
    const sipmsg_auth_ops failing{failing_auth, failing_auth};
    make_callee_dialog();
    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, p, cl), 0);
    msg_ptr challenged(bye);
    // An empty transaction used only for its address: if the pointer is still this one after the
    // call, the field was not touched.
    osip_transaction_t marker{};

    // The challenge does not name any of the account's numbers.
    std::string foreign = challenge(PROXY_CHALLENGE);
    // The first "sip:1001@" in the response is the From, so the number there becomes 7777, which
    // belongs to none of the contacts. The build has to stop before asking for credentials.
    foreign.replace(foreign.find("sip:1001@"), 9, "sip:7777@");
    msg_ptr other = parse(foreign);
    a->bye_transaction = &marker;
    auth_calls = 0;
    EXPECT_EQ(build_bye_msg_with_auth(bye, other.get(), other.get(), a, &failing), -1);
    EXPECT_EQ(auth_calls, 0);
    // When no contact is found, the earlier transaction pointer is kept; when the credentials
    // fail, the checks below expect it to be null. Callers have to allow for both after a -1.
    EXPECT_EQ(a->bye_transaction, &marker);

    // The credentials cannot be made: nothing is sent.
    const struct {
        const char *headers;
        const char *log;
    } cases[] = {{PROXY_CHALLENGE, "add proxy auth error!"}, {WWW_CHALLENGE, "add www auth error!"}};
    for (const auto &c : cases) {
        msg_ptr resp = parse(challenge(c.headers));
        log_capture log;
        EXPECT_EQ(build_bye_msg_with_auth(bye, resp.get(), resp.get(), a, &failing), -1);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        EXPECT_EQ(a->bye_transaction, nullptr);
        // The stack must not list a new transaction either, otherwise it would be left without a
        // request to send.
        EXPECT_EQ(osip_list_size(&p->osip->osip_nict_transactions), 0);
    }
}

TEST_F(SipmsgBuilders, ReferResentWithCredentials) {
    const sipmsg_auth_ops ops{fake_proxy_auth, fake_www_auth};
    c1->s_login = "alice-login";
    make_callee_dialog();
    a->s_outbound_proxy = "10.0.0.8";  // the challenged REFER's Route, kept by the re-send
    // The escaped Replaces part has to survive the re-send exactly as it was, since the transfer
    // target uses it to find the call to take over.
    to_ptr refer_to = to_of("<sip:3003@voip.example?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>");
    osip_message_t *refer = nullptr;
    ASSERT_EQ(build_refer_msg(&refer, p, cl, refer_to.get(), nullptr, nullptr), 0);
    msg_ptr challenged(refer);
    msg_ptr resp = parse(challenge(WWW_CHALLENGE));
    ASSERT_EQ(build_refer_msg_with_auth(refer, resp.get(), resp.get(), c1, cl, &ops), 0);
    EXPECT_EQ(auth_kind, "www");
    // The first REFER used 102 and the re-send takes 103, while the contact's own counter goes
    // from 1 by way of 2 to 3.
    EXPECT_EQ(cl->dialog->local_cseq, 103);
    EXPECT_EQ(c1->i_call_cseq, 3);
    ASSERT_EQ(osip_list_size(&p->osip->osip_nict_transactions), 1);
    auto *tr = static_cast<osip_transaction_t *>(osip_list_get(&p->osip->osip_nict_transactions, 0));
    msg_ptr sent(queued_request(tr));
    ASSERT_TRUE(sent);
    // The re-sent form differs from the first REFER in its own headers: it writes "Refer-To" and
    // "Referred-By" with a capital and adds "Supported: replaces".
    expect_headers(sent.get(),
                   {"REFER sip:2002@10.0.0.9:5070 SIP/2.0", "Via: SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK#",
                    "Route: <sip:10.0.0.8;lr>", "Route: <sip:p1.example;lr>", "Route: <sip:p2.example;lr>",
                    "From: <sip:1001@voip.example>;tag=alicetag", "To: \"Bob\" <sip:2002@voip.example>;tag=bobtag",
                    "Call-ID: in-call@10.0.0.9", "CSeq: 103 REFER", "Contact: <sip:1001@192.168.1.10:5062>",
                    "Authorization: Digest username=\"alice-login\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"0\"",
                    "Max-Forwards: 30", "User-Agent: ACME-PHONE",
                    "Refer-To: <sip:3003@voip.example?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>",
                    "Referred-By: sip:1001@voip.example", "Supported: replaces", "Content-Length: 0"},
                   "REFER");

    // With the dialog gone there is no CSeq or route set to continue from. The call must fail, and
    // the list still holds just the transaction of the successful re-send.
    cl->dialog.reset();
    log_capture log;
    EXPECT_EQ(build_refer_msg_with_auth(refer, resp.get(), resp.get(), c1, cl, &ops), -1);
    EXPECT_TRUE(log.has("dialog is empty"));
    EXPECT_EQ(osip_list_size(&p->osip->osip_nict_transactions), 1);
}

}  // namespace
