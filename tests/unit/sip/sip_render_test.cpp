// Our renderer against libosip2's own: every message the device builds, every
// parsed text of the kept transport corpus and a set of odd hand-written ones is
// rendered by both, with and without Route, and must come out byte for byte the
// same. The reference is always the library's text, produced here the way the
// library is used without our renderer (Route list hidden, cache invalidated).
#include "sip/sip_render.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "line/call.h"
#include "line/line.h"
#include "sip/mwi.h"
#include "sip/register.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"
#include "support/builder_phone.h"
#include "support/phone_helpers.h"

using namespace phone_test;
using namespace builder_test;

namespace {

// The parser's tables are built by the stack's initialisation; one stack for the
// whole test program is enough.
osip_t *parser_stack = nullptr;

// The parser stack is created on the first call and then kept, so later calls skip osip_init. The
// message goes into its owner before the text is parsed, which frees it when parsing fails; a
// failed set-up or an unparsable text gives null.
msg_ptr parse(const std::string &text) {
    if (!parser_stack && osip_init(&parser_stack) != 0) return nullptr;
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    msg_ptr owned(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owned;
}

// libosip2's text of the message; "<refused>" when the library renders nothing.
std::string library_text(osip_message_t *m, bool no_route) {
    // The Route list is hidden by value: its head is copied here, the message gets an empty list,
    // and the copy goes back after rendering. The list nodes are not cloned, so the message must
    // get them back before it is freed.
    osip_list_t saved{};
    // A message without Routes is left alone even when no_route is set, because there is nothing
    // to hide and both modes then give the same text.
    bool hidden = no_route && osip_list_size(&m->routes) > 0;
    if (hidden) {
        saved = m->routes;
        osip_list_init(&m->routes);
    }
    // The library keeps the text it last produced and returns it for an unchanged message. Marking
    // the message changed forces a fresh rendering, which is needed because the tests edit fields
    // directly.
    osip_message_force_update(m);
    char *t = nullptr;
    size_t n = 0;
    int r = ::osip_message_to_str(m, &t, &n);
    // The list goes back before the result is looked at, so a message the library refuses gets its
    // Routes back as well.
    if (hidden) m->routes = saved;
    // The text just cached may lack the Routes. Without this second marking, the next rendering
    // could be served that shortened text although the list is back in place.
    osip_message_force_update(m);
    // The string is built from pointer and length, so a body with zero bytes is kept whole. A zero
    // result with no text counts as refused too.
    std::string out = r == 0 && t ? std::string(t, n) : std::string("<refused>");
    osip_free(t);
    return out;
}

// Ours: "<fallback>" when the renderer hands the message to the library.
std::string our_text(osip_message_t *m, bool no_route, int *result = nullptr) {
    char *t = nullptr;
    size_t n = 0;
    // Result 1 means the message was handed over, 0 means a text was produced, and other values
    // count as failure. The three outcomes get distinct markers, so a comparison never mistakes
    // one for a rendered message.
    int r = sip_render_message(m, no_route ? 1 : 0, &t, &n);
    // The result is stored before the early returns, so the caller also learns about a fallback or
    // a failure.
    if (result) *result = r;
    if (r == 1) return "<fallback>";
    if (r != 0 || !t) return "<failed>";
    // The reported length leaves the terminator out: for a text of n bytes, t[n] must be the zero
    // byte that C string users of the buffer rely on.
    EXPECT_EQ(t[n], '\0');
    std::string out(t, n);
    osip_free(t);
    return out;
}

// What the daemon's renderer (ours or, failing that, the library's) gives.
std::string stack_text(osip_message_t *m, bool no_route) {
    char *t = nullptr;
    size_t n = 0;
    // In this call the Route flag stands before the length pointer. Refusal gives the same
    // "<refused>" marker as library_text, so the two results can be compared directly.
    if (osip_message_to_str_route(m, &t, no_route ? 1 : 0, &n) != 0 || !t) return "<refused>";
    std::string out(t, n);
    osip_free(t);
    return out;
}

// If there is no line end, find gives npos and substr returns the whole text.
std::string first_line_of(const std::string &text) { return text.substr(0, text.find("\r\n")); }

// Printable form of a text with the first differing offset marked.
std::string show_difference(const std::string &want, const std::string &got) {
    // The four-iterator form of std::mismatch stops at the end of the shorter text. For "abc"
    // against "abcd" the offset is 3, one past the last common byte, and nothing is read beyond
    // either end.
    size_t at = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
    // Line ends are shown as escapes, with a real line break after each \n, so the output still
    // reads header by header while a missing \r stays visible.
    auto printable = [](const std::string &s) {
        std::string o;
        char b[8];
        // The loop variable is unsigned so that a byte such as 0x80 compares as 128 and prints as
        // \x80. As a signed char it would be negative and would widen to more hex digits than the
        // buffer holds.
        for (unsigned char c : s) {
            if (c == '\r') o += "\\r";
            else if (c == '\n') o += "\\n\n";
            else if (c < 32 || c > 126) {
                // Backslash, x, two digits and the terminator need five of the eight bytes.
                snprintf(b, sizeof(b), "\\x%02x", c);
                o += b;
            } else
                o += static_cast<char>(c);
        }
        return o;
    };
    return "first difference at byte " + std::to_string(at) + "\nlibrary:\n" + printable(want) + "\nours:\n" +
           printable(got);
}

// Renders by both, both ways, and insists that ours renders it itself.
void expect_identical(osip_message_t *m, const std::string &what, bool ours_must_render = true) {
    // In a helper, ASSERT ends the helper and not the test that called it, so a null message is
    // reported under its label and the caller goes on.
    ASSERT_NE(m, nullptr) << what;
    for (bool no_route : {false, true}) {
        // The reference is taken first in each round. library_text leaves the message marked as
        // changed and with its Routes restored, so our renderer starts from the same fields the
        // library saw.
        std::string want = library_text(m, no_route);
        int r = 0;
        std::string got = our_text(m, no_route, &r);
        std::string label = what + (no_route ? " (no Route)" : "");
        // When ours_must_render is false, a fallback is accepted and the byte comparison is
        // skipped, but the text that comes through the stack is still held against the library's.
        if (ours_must_render) {
            EXPECT_EQ(r, 0) << label << " went to the library:\n" << want;
        }
        if (r == 0) {
            EXPECT_TRUE(want == got) << label << ": " << show_difference(want, got);
        }
        // The same message is rendered once more through the entry point the daemon uses. This
        // covers the choice between the two renderers as well as our text, and a refusal must show
        // up as a refusal here.
        std::string via_stack = stack_text(m, no_route);
        EXPECT_TRUE(want == via_stack || (want == "<refused>" && via_stack == "<refused>"))
            << label << " through the stack: " << show_difference(want, via_stack);
    }
    // The Route list is the message's own afterwards, and the next text is current.
    std::string again = library_text(m, false);
    // The last round of the loop ran without Route. If that round had lost the Route list or left
    // its text in the cache, this rendering with Routes would differ from the library's fresh one.
    EXPECT_TRUE(again == our_text(m, false) || !ours_must_render) << what << " after rendering";
}

// ---- hand-written texts ------------------------------------------------------------

const char *const HAND_WRITTEN[] = {
    // No To tag, several Vias (one IPv6, one with a comment), Route and Record-Route.
    "INVITE sip:1001@192.168.1.10:5062;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2;received=10.0.0.2\r\n"
    "Via: SIP/2.0/UDP [2001:db8::1]:5070;rport;branch=z9hG4bKua\r\n"
    "Via: SIP/2.0/TCP host.example (old client)\r\n"
    "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr;ftag=x>\r\n"
    "Route: \"proxy\" <sip:p3.example:5080;lr>\r\n"
    "Route: <sip:[2001:db8::9];lr>\r\n"
    "From: \"Bob \\\"the\\\" builder\" <sip:2002@voip.example>;tag=bobtag\r\n"
    "To: sip:1001@voip.example\r\n"
    "Call-ID: in-call@10.0.0.9\r\n"
    "CSeq: 101 INVITE\r\n"
    "Contact: <sip:2002@10.0.0.9:5070;ob>;expires=60;+sip.instance=\"<urn:x>\"\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n",
    // Escapes in the user part, a password, URI headers, a tel: URI.
    "REFER sip:al%20ice:pw%40d@a.example;user=phone;maddr=1.2.3.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 1.2.3.4\r\n"
    "From: <tel:+4930123;phone-context=x>;tag=1\r\n"
    "To: \"\" <sip:%23%2a99@b.example>\r\n"
    "Call-ID: 42\r\n"
    "CSeq: 7 REFER\r\n"
    "Contact: <sip:u@h?Replaces=abc%40d%3Bto-tag%3D1&x=y>\r\n"
    "Refer-To: <sip:3003@voip.example?Replaces=a%40b>\r\n"
    "Content-Length: 0\r\n\r\n",
    // Generic headers: empty value, names from a to z, digits, upper case kept.
    "OPTIONS sip:x@y SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1;rport\r\n"
    "From: <sip:a@b>;tag=t\r\n"
    "To: <sip:x@y>\r\n"
    "Call-ID: c@h\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "X-Empty:\r\n"
    "allow-events: talk, hold\r\n"
    "zeta: last letter\r\n"
    "9lives: digit\r\n"
    "User-Agent: ACME  PHONE \r\n"
    "Supported: replaces, timer\r\n"
    "Allow: INVITE, ACK, BYE\r\n"
    "Accept: application/sdp, text/plain;q=0.5\r\n"
    "Accept-Encoding: gzip\r\n"
    "Accept-Language: en, de\r\n"
    "Content-Encoding: gzip\r\n"
    "Call-Info: <http://x/icon>;purpose=icon\r\n"
    "Alert-Info: <http://y/ring>\r\n"
    "Error-Info: <sip:err@z>\r\n"
    "Content-Length: 0\r\n\r\n",
    // The authentication headers, and a Contact of "*".
    "REGISTER sip:voip.example SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK2\r\n"
    "From: <sip:1001@voip.example>;tag=r\r\n"
    "To: <sip:1001@voip.example>\r\n"
    "Call-ID: reg@h\r\n"
    "CSeq: 3 REGISTER\r\n"
    "Contact: *\r\n"
    "Authorization: Digest username=\"1001\", realm=\"r\", nonce=\"n\", uri=\"sip:voip.example\", "
    "response=\"0123\", algorithm=MD5, cnonce=\"c\", qop=auth, nc=00000001\r\n"
    "Proxy-Authorization: Digest username=\"1001\", realm=\"p\", nonce=\"m\", uri=\"sip:x\", response=\"1\"\r\n"
    "Expires: 0\r\n"
    "Content-Length: 0\r\n\r\n",
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK2\r\n"
    "From: <sip:1001@voip.example>;tag=r\r\n"
    "To: <sip:1001@voip.example>;tag=srv\r\n"
    "Call-ID: reg@h\r\n"
    "CSeq: 3 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale=FALSE, algorithm=MD5\r\n"
    "Proxy-Authenticate: Digest realm=\"p\", nonce=\"m\"\r\n"
    "Authentication-Info: nextnonce=\"x\"\r\n"
    "Content-Length: 0\r\n\r\n",
    // A response with a body and a Content-Type with parameters.
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5062;rport=5062;branch=z9hG4bKme\r\n"
    "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag\r\n"
    "To: <sip:2002@voip.example>;tag=bobtag\r\n"
    "Call-ID: out-call@192.168.1.10\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:2002@10.0.0.9:5070>\r\n"
    "Content-Type: application/sdp;charset=utf-8;x=\"y z\"\r\n"
    "Content-Length: 124\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
    // An empty reason phrase and a code outside the common ones.
    "SIP/2.0 599 \r\n"
    "Via: SIP/2.0/UDP 1.2.3.4\r\n"
    "From: <sip:a@b>;tag=1\r\n"
    "To: <sip:c@d>;tag=2\r\n"
    "Call-ID: x\r\n"
    "CSeq: 1 BYE\r\n"
    "Content-Length: 0\r\n\r\n",
    // Nothing but a start line.
    "ACK sip:h SIP/2.0\r\n\r\n",
};

TEST(SipRender, HandWrittenTextsAsTheLibraryWritesThem) {
    // The index counts from zero in table order, so "hand-written 0" is the INVITE with several
    // Vias and "hand-written 7" the bare ACK at the end.
    int n = 0;
    for (const char *text : HAND_WRITTEN) {
        msg_ptr m = parse(text);
        ASSERT_TRUE(m) << "does not parse:\n" << text;
        expect_identical(m.get(), "hand-written " + std::to_string(n++));
    }
}

// ---- the kept transport corpus ------------------------------------------------------

TEST(SipRender, TransportCorpusAsTheLibraryWritesIt) {
    // The source directory comes from the build as a macro, so the test finds the corpus whatever
    // directory it is started in.
    std::string dir = std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/transport";
    DIR *d = opendir(dir.c_str());
    ASSERT_TRUE(d) << dir;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    // readdir returns names in no particular order; sorting makes failures come out in the same
    // sequence on each run and machine.
    std::sort(names.begin(), names.end());
    int parsed = 0;
    for (const auto &name : names) {
        // Binary mode and a read through stream iterators keep line ends and zero bytes as they
        // are on disk. The extra parentheses around the first iterator stop the line from being
        // read as a function declaration.
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        msg_ptr m = parse(bytes);
        if (!m) continue;  // STUN and keep-alive inputs
        ++parsed;
        expect_identical(m.get(), "corpus " + name);
    }
    // Inputs that do not parse are skipped, so an empty directory or a parser that rejects
    // everything would otherwise pass without a single comparison. The floor of six parsed
    // messages rules that out.
    EXPECT_GE(parsed, 6);
}

// ---- records no parser makes ---------------------------------------------------------

// Fields the builders can leave empty that a parsed text never has: an empty
// display name, parameters and headers without value, a body with zero bytes.
TEST(SipRender, RecordsBuiltByHandAsTheLibraryWritesThem) {
    // The starting text is deliberately bare: From and To have no tag and the Via has no branch,
    // so the parameters added below are the first in their lists.
    msg_ptr m = parse(
        "MESSAGE sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nFrom: <sip:a@b>\r\nTo: <sip:x@y>\r\n"
        "Call-ID: c\r\nCSeq: 2 MESSAGE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(m);
    // Strings handed to these setters become the message's property and are freed with it, hence
    // osip_strdup and not a literal. An empty display name differs from an absent one, which is a
    // null pointer.
    osip_from_set_displayname(m->from, osip_strdup(""));
    osip_uri_uparam_add(m->from->url, osip_strdup("lr"), nullptr);
    // The space in the name and the '@' and ';' in the value would break the URI's syntax if
    // written raw, so the pair exercises escaping on both sides of the '='.
    osip_uri_uparam_add(m->from->url, osip_strdup("we ird"), osip_strdup("v@l;ue"));
    osip_from_param_add(m->from, osip_strdup("novalue"), nullptr);
    osip_via_t *via = nullptr;
    osip_message_get_via(m.get(), 0, &via);
    ASSERT_TRUE(via);
    osip_via_param_add(via, osip_strdup("alias"), nullptr);
    osip_header_t *h = nullptr;
    // The header is assembled by hand so that its value stays a null pointer, unlike the
    // "X-Empty:" line of the hand-written texts, which went through the parser. Position -1
    // appends it to the list.
    osip_header_init(&h);
    h->hname = osip_strdup("x-novalue");
    osip_list_add(&m->headers, h, -1);
    osip_message_set_header(m.get(), "a", "first letter");
    osip_message_set_header(m.get(), "Z-Upper", "kept");
    // Every kind of URI part, with characters each escapes and each keeps.
    // The setter does not free the user part it replaces.
    osip_free(m->req_uri->username);
    // One string mixes characters that are reserved in SIP URIs with a space, a percent sign and
    // the byte 0x80. That last byte is negative where char is signed, so a renderer that indexes
    // or prints it unconverted would differ.
    m->req_uri->username = osip_strdup("u s#;?/&=+$,:@[]%\x80");
    osip_uri_set_password(m->req_uri, osip_strdup("p w:@;&=+$,?/#x"));
    osip_uri_uparam_add(m->req_uri, osip_strdup("a b"), osip_strdup("c[d]/e:f&g+h$i?j@k;l=m%"));
    osip_uri_uheader_add(m->req_uri, osip_strdup("h n"), osip_strdup("v@;=%[]/?:+$&"));
    // An empty value is given here, whereas "lr" and "novalue" above have a null one; the two
    // cases are separate branches for a renderer.
    osip_uri_uheader_add(m->req_uri, osip_strdup("second"), osip_strdup(""));
    // This Contact has no URI at all, only a display name that begins with '*'. It is appended
    // before the ordinary one, so the list holds both kinds and the order of the lines is compared
    // too.
    osip_contact_t *star = nullptr;
    osip_contact_init(&star);
    osip_contact_set_displayname(star, osip_strdup("*name"));
    osip_list_add(&m->contacts, star, -1);
    osip_message_set_contact(m.get(), "\"Named\" <sip:n@h>;q=0.5");
    osip_message_set_content_type(m.get(), "text/plain");
    // The body is six bytes with zeros inside and no terminator of its own, so it must be passed
    // with sizeof; a strlen would see one byte.
    const char body[] = {'a', '\0', 'b', '\0', '\r', '\n'};
    ASSERT_EQ(osip_message_set_body2(m.get(), body, sizeof(body)), 0);
    expect_identical(m.get(), "hand-made records");
}

// The INFO's telephone-event payload: four bytes, zeros among them, kept whole.
TEST(SipRender, BinaryTelephoneEventBodyIsKeptWhole) {
    msg_ptr m = parse(
        "INFO sip:2002@10.0.0.9 SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK9\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:x@y>;tag=2\r\nCall-ID: c\r\nCSeq: 5 INFO\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(m);
    osip_message_set_content_type(m.get(), "audio/telephone-event");
    // The cast is needed because 0xa0 does not fit a signed char, and brace initialisation rejects
    // a narrowing constant.
    const char event[4] = {0x05, 0x00, 0x00, static_cast<char>(0xa0)};
    ASSERT_EQ(osip_message_set_body2(m.get(), event, sizeof(event)), 0);
    expect_identical(m.get(), "telephone-event INFO");
    char *t = nullptr;
    size_t n = 0;
    ASSERT_EQ(osip_message_to_str2_route(m.get(), &t, 0, &n), 0);
    std::string text(t, n);
    osip_free(t);
    // The body is compared by position from the end, with an explicit length of four, because both
    // strings contain zero bytes that would end a C string comparison.
    EXPECT_EQ(text.substr(text.size() - 4), std::string(event, 4));
    // The length of a body is written right-aligned in five columns after the usual space, so 4 is
    // preceded by five blanks in all. The blank line straight after it shows that Content-Length
    // is the last header.
    EXPECT_NE(text.find("\r\nContent-Length:     4\r\n\r\n"), std::string::npos) << text;
}

// What only the library writes goes to it whole, and what it refuses stays refused.
TEST(SipRender, TheLibraryRendersWhatWeDoNot) {
    // The head stops before Content-Length and the blank line; the loop below adds both. Each case
    // therefore begins with the same valid NOTIFY without a body and makes a single kind of change
    // to it.
    const char *head =
        "NOTIFY sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK3\r\nFrom: <sip:a@b>;tag=1\r\n"
        "To: <sip:x@y>;tag=2\r\nCall-ID: c\r\nCSeq: 9 NOTIFY\r\n";
    const struct {
        const char *name;
        // The changes are lambdas without captures, so they convert to plain function pointers and
        // the table can stay a constant array.
        void (*change)(osip_message_t *);
        bool library_renders;
    } cases[] = {
        {"multipart body",
         [](osip_message_t *m) {
             osip_message_set_mime_version(m, "1.0");
             osip_message_set_content_type(m, "multipart/mixed;boundary=b0");
             osip_message_set_body(m, "one", 3);
             osip_message_set_body(m, "two", 3);
         },
         true},
        {"two bodies without Mime-Version",
         [](osip_message_t *m) {
             osip_message_set_body(m, "one", 3);
             osip_message_set_body(m, "two", 3);
         },
         true},
        {"a body with a Content-Type of its own",
         [](osip_message_t *m) {
             // There is just one body and no Mime-Version here; what sets the case apart is the
             // header stored inside the body record itself.
             osip_message_set_body(m, "one", 3);
             osip_body_t *b = nullptr;
             osip_message_get_body(m, 0, &b);
             osip_body_set_contenttype(b, "text/plain");
         },
         true},
        {"a response without reason phrase",
         [](osip_message_t *m) {
             // Method and Request-URI are freed and nulled so that the message becomes a response
             // with status 200 whose reason phrase was never set. Nulling matters, since the
             // message's own destructor will look at both pointers again.
             osip_free(m->sip_method);
             m->sip_method = nullptr;
             osip_uri_free(m->req_uri);
             m->req_uri = nullptr;
             osip_message_set_status_code(m, 200);
         },
         false},
        // The library leaves "CSeq: " without its line end and goes on.
        {"a CSeq without method",
         [](osip_message_t *m) {
             osip_free(m->cseq->method);
             m->cseq->method = nullptr;
         },
         true},
        {"a Via without host",
         [](osip_message_t *m) {
             osip_via_t *v = nullptr;
             osip_message_get_via(m, 0, &v);
             // The freed host must be nulled at once: the Via still belongs to the message, and
             // both renderers and the destructor read this pointer.
             osip_free(v->host);
             v->host = nullptr;
         },
         false},
        {"a request that also has a status code",
         [](osip_message_t *m) { osip_message_set_status_code(m, 200); }, true},
    };
    for (const auto &c : cases) {
        msg_ptr m = parse(std::string(head) + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(m) << c.name;
        c.change(m.get());
        int r = 0;
        // Our renderer must decline the whole message with result 1 and leave no partial text. The
        // library's own rendering then decides what the stack returns, be it a text or a refusal.
        EXPECT_EQ(our_text(m.get(), false, &r), "<fallback>") << c.name;
        EXPECT_EQ(r, 1) << c.name;
        std::string want = library_text(m.get(), false);
        EXPECT_EQ(want != "<refused>", c.library_renders) << c.name;
        // Since both helpers use "<refused>", this one comparison covers the messages the library
        // can write and those it cannot.
        EXPECT_EQ(stack_text(m.get(), false), want) << c.name;
    }
}

// ---- what the device builds -----------------------------------------------------------

const char *SDP_OFFER =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// The builders' phone with a quoted display name on the second account, logins
// for the authentication headers and a store of its own.
class SipRenderBuilt : public builder_phone {
public:
    // The directory lives as long as the test object, so the file ORV_SYSCFG points to exists
    // throughout. The earlier value is kept as an optional because an unset variable and an empty
    // one must be restored differently.
    temp_dir store;
    std::optional<std::string> saved_store;

    void SetUp() override {
        // The value is copied into a string at once, since the pointer getenv returns may not
        // survive the setenv that follows.
        if (const char *old = getenv("ORV_SYSCFG")) saved_store = old;
        setenv("ORV_SYSCFG", store.file("syscfg").c_str(), 1);
        store.write("syscfg", "MAC0%-=00:11:22:33:44:55\n");
        builder_phone::SetUp();
        // The quotes inside the name force escaping in a quoted display name.
        c3->s_display_name = "Carol \"C\"";
        // The login is set to the dial digits, or to an empty string when a contact has none, so
        // the field is filled in for the three accounts.
        for (contact *c : {c1, c2, c3}) c->s_login = c->s_dial_digits.value_or("");
    }
    void TearDown() override {
        // Leftover transactions are released while the stack that lists them still exists.
        // osip_transaction_free also takes the transaction out of its list, so taking index 0
        // until the list is empty reaches them all.
        for (osip_list_t *l : {&p->osip->osip_nict_transactions, &p->osip->osip_ict_transactions}) {
            while (!osip_list_eol(l, 0)) osip_transaction_free(static_cast<osip_transaction_t *>(osip_list_get(l, 0)));
        }
        builder_phone::TearDown();
        if (saved_store) setenv("ORV_SYSCFG", saved_store->c_str(), 1);
        else unsetenv("ORV_SYSCFG");
    }
};

TEST_F(SipRenderBuilt, ResponsesToAnIncomingInvite) {
    msg_ptr inv = parse(INCOMING_INVITE);
    ASSERT_TRUE(inv);
    expect_identical(inv.get(), "the INVITE itself");
    // Each code is rendered twice, first as the builder leaves it and then with tag, Contact and
    // SDP added, so a text cached by the first rendering would show up in the second.
    for (int code : {100, 180, 183, 200, 202, 302, 400, 404, 481, 486, 487, 488, 500, 603}) {
        osip_message_t *r = nullptr;
        ASSERT_EQ(build_response_msg(&r, inv.get(), p, code), 0) << code;
        msg_ptr resp(r);
        expect_identical(r, "response " + std::to_string(code));
        // The 200 as it leaves: To tag, Contact and the SDP answer.
        osip_to_set_tag(r->to, osip_strdup("alicetag"));
        set_contact_by_alias(r, a);
        osip_message_set_content_type(r, "application/sdp");
        osip_message_set_body(r, SDP_OFFER, strlen(SDP_OFFER));
        expect_identical(r, "response " + std::to_string(code) + " with tag, Contact and body");
    }
    osip_message_t *r = nullptr;
    ASSERT_EQ(build_3xx_msg(&r, inv.get(), a, 302), 0);
    msg_ptr redirect(r);
    expect_identical(r, "302 to the forward number");
}

TEST_F(SipRenderBuilt, RequestsOfTheDevice) {
    const struct {
        const char *name;
        int (*build)(SipRenderBuilt *, osip_message_t **);
        bool caller_dialog;
    } cases[] = {
        {"INVITE", [](SipRenderBuilt *t, osip_message_t **m) {
             // The target is freed right after the build, before the message is rendered, so the
             // builder must not keep a pointer into it.
             osip_to_t *to = nullptr;
             osip_to_init(&to);
             osip_to_parse(to, "<sip:2002@voip.example>");
             int r = build_invite_msg(m, t->p, t->ln, to, nullptr, nullptr, 0);
             osip_to_free(to);
             if (r == 0) {
                 osip_message_set_content_type(*m, "application/sdp");
                 osip_message_set_body(*m, SDP_OFFER, strlen(SDP_OFFER));
             }
             return r;
         }, false},
        {"anonymous INVITE behind an outbound proxy", [](SipRenderBuilt *t, osip_message_t **m) {
             // The line is switched to the second account, which has an outbound proxy, and put
             // back before returning because the cases share one fixture. The final argument 1
             // asks for the anonymous form.
             t->ln->alias = t->b;
             osip_to_t *to = nullptr;
             osip_to_init(&to);
             osip_to_parse(to, "\"Dave\" <sip:4004@other.example;user=phone>");
             int r = build_invite_msg(m, t->p, t->ln, to, nullptr, nullptr, 1);
             osip_to_free(to);
             t->ln->alias = t->a;
             return r;
         }, false},
        {"REGISTER", [](SipRenderBuilt *t, osip_message_t **m) {
             return build_register_msg(m, t->a, nullptr, nullptr, nullptr);
         }, false},
        {"OPTIONS", [](SipRenderBuilt *t, osip_message_t **m) { return build_options_msg(m, t->a, t->c1); }, false},
        {"SUBSCRIBE", [](SipRenderBuilt *t, osip_message_t **m) {
             return build_subscribe_msg(m, t->a, "message-summary");
         }, false},
        {"MESSAGE", [](SipRenderBuilt *t, osip_message_t **m) {
             return build_message_msg(m, t->a, t->c1, "2002", "hello \"there\"");
         }, false},
        {"BYE as caller", [](SipRenderBuilt *t, osip_message_t **m) { return build_bye_msg(m, t->p, t->cl); }, true},
        {"BYE as callee", [](SipRenderBuilt *t, osip_message_t **m) { return build_bye_msg(m, t->p, t->cl); }, false},
        {"ACK", [](SipRenderBuilt *t, osip_message_t **m) {
             // The remembered CSeq must be set before the build. 7 is the number of the outgoing
             // INVITE that the caller dialog was made from.
             t->cl->ack_cseq = 7;
             return build_ack_msg(m, t->p, t->cl);
         }, true},
        {"re-INVITE", [](SipRenderBuilt *t, osip_message_t **m) {
             // The builder finds the call through the line, so it is made current for this one
             // build and cleared afterwards; otherwise the cases further down would inherit it.
             t->ln->call = t->cl;
             int r = build_reinvite_msg(m, t->p, t->ln, t->a);
             t->ln->call = nullptr;
             return r;
         }, true},
        {"REFER", [](SipRenderBuilt *t, osip_message_t **m) {
             osip_to_t *to = nullptr;
             osip_to_init(&to);
             osip_to_parse(to, "<sip:3003@voip.example?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>");
             int r = build_refer_msg(m, t->p, t->cl, to, nullptr, nullptr);
             osip_to_free(to);
             return r;
         }, false},
        {"INFO", [](SipRenderBuilt *t, osip_message_t **m) {
             t->ln->call = t->cl;
             int r = build_info_msg(m, t->ln, "application/dtmf-relay");
             t->ln->call = nullptr;
             if (r == 0) osip_message_set_body(*m, "Signal=5\r\nDuration=160\r\n", 25);
             return r;
         }, true},
        {"telephone-event INFO", [](SipRenderBuilt *t, osip_message_t **m) {
             t->ln->call = t->cl;
             int r = build_info_msg(m, t->ln, "audio/telephone-event");
             t->ln->call = nullptr;
             // Two of the four payload bytes are zero, so the body goes in with an explicit
             // length, and a failure of either step reaches the caller through r.
             const char event[4] = {0x0b, 0x0a, 0x00, 0x00};
             if (r == 0) r = osip_message_set_body2(*m, event, sizeof(event));
             return r;
         }, true},
        {"NOTIFY", [](SipRenderBuilt *t, osip_message_t **m) {
             return build_notify_msg(m, t->p, t->cl, "refer", "active", "SIP/2.0 100 Trying\r\n");
         }, false},
    };
    for (const auto &c : cases) {
        // A new dialog is made for each case, so the CSeq and route set that one request used up
        // do not carry over to the next.
        if (c.caller_dialog) make_caller_dialog();
        else make_callee_dialog();
        osip_message_t *m = nullptr;
        ASSERT_EQ(c.build(this, &m), 0) << c.name;
        msg_ptr owned(m);
        expect_identical(m, c.name);
    }
}

// '#' made unreserved in the user part changes the library's text and ours alike.
TEST_F(SipRenderBuilt, PoundAsAlphanumIsFollowed) {
    const char *text =
        "INVITE sip:*99%23@voip.example SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK5\r\n"
        "From: <sip:1001@voip.example>;tag=1\r\nTo: <sip:*99%23@voip.example>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n";
    // Parsing turns %23 in the user part into a plain '#'. Whether it is escaped again is decided
    // while rendering, so one parsed message serves both halves of the test.
    msg_ptr m = parse(text);
    ASSERT_TRUE(m);
    expect_identical(m.get(), "'#' escaped");
    int saved = osip_pound_as_alphanum;
    set_osip_pound_as_alphanum(1);
    expect_identical(m.get(), "'#' unreserved");
    EXPECT_EQ(first_line_of(stack_text(m.get(), false)), "INVITE sip:*99#@voip.example SIP/2.0");
    osip_pound_as_alphanum = saved;
    set_osip_pound_as_alphanum(0);
}

}  // namespace
