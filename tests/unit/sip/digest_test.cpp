// Digest credentials: MD5 and RFC 2617 vectors, then whole Authorization headers
// computed from parsed challenges and checked field by field.
#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <osipparser2/osip_parser.h>

#include <cstring>
#include <memory>
#include <string>

#include "phone/alias.h"
#include "line/call.h"
#include "phone/contact.h"
#include "sip/digest.h"
#include "core/log.h"
#include "sip/md5.h"

namespace {

// Building the string from h relies on CvtHex ending its output with a NUL.
std::string hex_of(const unsigned char *d) {
    HASHHEX h;
    CvtHex(d, h);
    return h;
}

// An MD5 written from nettle directly, so expected values do not pass through
// the code under test.
std::string md5hex(const std::string &s) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, s.size(), reinterpret_cast<const uint8_t *>(s.data()));
    uint8_t d[16];
    md5_digest(&ctx, 16, d);
    static const char *x = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first: 0xd4 becomes "d4". The digits are lowercase, as the
    // digest fields are compared as text.
    for (uint8_t b : d) {
        out += x[b >> 4];
        out += x[b & 15];
    }
    return out;
}

TEST(Md5, Rfc1321Vectors) {
    // The inputs run from no bytes to 80, and the last is longer than MD5's 64-byte block, so it
    // needs a second one.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        unsigned char d[16];
        MD5(c.in, strlen(c.in), d);
        EXPECT_EQ(hex_of(d), c.out) << c.in;
        // The same through the incremental interface, one byte at a time.
        MD5_CTX ctx;
        MD5Init(&ctx);
        // For the empty input this loop makes no update at all, so MD5Final has to work straight
        // after MD5Init. For the 80-byte input the block fills up across 64 separate calls.
        for (const char *p = c.in; *p; ++p) MD5Update(&ctx, p, 1);
        MD5Final(d, &ctx);
        EXPECT_EQ(hex_of(d), c.out) << c.in;
    }
}

TEST(Digest, CvtHexIsLowercaseAndTerminated) {
    unsigned char bin[16];
    // The bytes run from 0xf0 to 0xff. With the top bit set they would print wrongly if they were
    // sign-extended, and the low halves cover all sixteen hex digits.
    for (int i = 0; i < 16; ++i) bin[i] = static_cast<unsigned char>(0xf0 + i);
    HASHHEX h;
    // The buffer is filled with X so that the comparison can succeed only if CvtHex writes the
    // terminator itself.
    memset(h, 'X', sizeof(h));
    CvtHex(bin, h);
    EXPECT_STREQ(h, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// RFC 2617 section 3.5.
TEST(Digest, Rfc2617Example) {
    // The entity hash stays empty because qop "auth" does not cover the body.
    HASHHEX ha1, resp, hentity = "";
    // The response depends on this result, so HA1 must be computed first. With plain MD5 the nonce
    // and cnonce passed here do not affect it.
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", hentity, resp);
    EXPECT_STREQ(resp, "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, SessionVariantInAnyCase) {
    // The session form mixes the nonce and cnonce into HA1, so the same account gives another
    // value than in the plain loop below.
    for (const char *alg : {"md5-sess", "MD5-sess", "MD5-SESS"}) {
        HASHHEX ha1;
        DigestCalcHA1(alg, "1001", "orv.test", "s3cret", "abc123", "0a4f113b", ha1);
        EXPECT_STREQ(ha1, "797d1154a680154377e12091f7c25d33") << alg;
    }
    // An empty or unsupported algorithm name falls back to plain MD5 and does not fail. The
    // resulting HA1, for 1001:orv.test:s3cret, is the constant that later tests build their
    // expected responses from.
    for (const char *alg : {"MD5", "md5", "", "SHA-256"}) {
        HASHHEX ha1;
        DigestCalcHA1(alg, "1001", "orv.test", "s3cret", "abc123", "0a4f113b", ha1);
        EXPECT_STREQ(ha1, "c8f0c623368581019e0203ff228ff8ac") << alg;
    }
}

TEST(Digest, AuthIntCoversEntityHash) {
    HASHHEX ha1 = "c8f0c623368581019e0203ff228ff8ac";
    HASHHEX hbody = "b0d75ee0fad0609be9c67fb60aaf290a";
    HASHHEX resp;
    // With auth-int the body hash enters HA2, the last field of the expected string below, which
    // is the MD5 of method, URI and body hash joined by colons.
    DigestCalcResponse(ha1, "n", "00000001", "c", "auth-int", "INVITE", "sip:2000@10.0.0.9", hbody, resp);
    EXPECT_EQ(std::string(resp),
              md5hex(std::string(ha1) + ":n:00000001:c:auth-int:e43c3e3789b81500afb1c35cd748459e"));
}

// ---- whole headers ----------------------------------------------------------

struct msg_free {
    // Each libosip2 type has its own free function, so each gets its own deleter, and a test that
    // returns early on a failed assertion still releases the object.
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
struct www_free {
    void operator()(osip_www_authenticate_t *h) const noexcept { osip_www_authenticate_free(h); }
};
struct auth_free {
    void operator()(osip_authorization_t *h) const noexcept { osip_authorization_free(h); }
};

std::unique_ptr<osip_message_t, msg_free> parse_msg(const std::string &text) {
    // libosip2 must be initialised before it parses a message. Doing it on every call keeps the
    // tests independent of the order they run in.
    parser_init();
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    // A failed parse leaves a partly filled message that still has to be freed. The caller gets
    // null.
    if (osip_message_parse(m, text.c_str(), text.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return std::unique_ptr<osip_message_t, msg_free>(m);
}

// The text is the header's value without its name. Null means the parser refused it, and the
// half-built header is freed here.
std::unique_ptr<osip_www_authenticate_t, www_free> parse_challenge(const char *text) {
    osip_www_authenticate_t *h = nullptr;
    osip_www_authenticate_init(&h);
    if (osip_www_authenticate_parse(h, text) != 0) {
        osip_www_authenticate_free(h);
        return nullptr;
    }
    return std::unique_ptr<osip_www_authenticate_t, www_free>(h);
}

// The Request-URI has the same host and port as the server text set in the fixture, and there is
// no body, so an auth-int hash covers zero bytes.
const char k_register[] =
    "REGISTER sip:127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:1001@orv.test>;tag=1\r\n"
    "To: <sip:1001@orv.test>\r\n"
    "Call-ID: 1@127.0.0.1\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Content-Length: 0\r\n\r\n";

// The To header has port 5080 while the expected digest URI for a call has none, which shows that
// only user and host are taken. The body is five bytes, \r\n included, and Content-Length must
// follow if it changes.
const char k_invite[] =
    "INVITE sip:2000@10.0.0.9 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
    "From: <sip:1001@orv.test>;tag=1\r\n"
    "To: <sip:2000@10.0.0.9:5080>\r\n"
    "Call-ID: 2@127.0.0.1\r\n"
    "CSeq: 2 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 5\r\n\r\n"
    "v=0\r\n";

// A std::string must not be built from a null pointer. The marker makes a missing field fail the
// comparison with readable text.
std::string field(const char *v) { return v ? v : "<null>"; }
std::string unquote(const char *v) {
    std::string s = field(v);
    // Only a matched pair is removed. The size check keeps a lone quote from counting as both the
    // opening and the closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Holds one account, user 1001 with a password, that the tests in this group sign with. compute
// takes a challenge and a request as text and returns the finished Authorization header, and tests
// that need several headers, or a failure, call the create and add functions directly.
class DigestHeader : public ::testing::Test {
protected:
    void SetUp() override {
        alias_init(&a, nullptr);
        a.s_server = "127.0.0.1:5070";
        contact_init(&ct, &a);
        ct.s_login = "1001";
        ct.s_passwd = "s3cret";
    }
    void TearDown() override {
        // The contact was initialised with a pointer to the alias, so it is destroyed first.
        contact_destroy(&ct);
        alias_destroy(&a);
    }
    // Parses both texts, has create_auth build the header and passes ownership of it to the
    // caller. The parsed request stays in req until the next call replaces it. The checks are
    // EXPECT and not ASSERT because ASSERT cannot leave a function that returns a value, so after
    // a failed parse the code runs on with null and callers assert on the result.
    std::unique_ptr<osip_authorization_t, auth_free> compute(const char *challenge, const char *request,
                                                            call *c = nullptr) {
        auto ch = parse_challenge(challenge);
        EXPECT_TRUE(ch) << challenge;
        req = parse_msg(request);
        EXPECT_TRUE(req);
        osip_authorization_t *out = nullptr;
        EXPECT_EQ(create_auth(ch.get(), req.get(), &a, c, &ct, &out), 0);
        return std::unique_ptr<osip_authorization_t, auth_free>(out);
    }
    alias a;
    contact ct;
    std::unique_ptr<osip_message_t, msg_free> req;
};

TEST_F(DigestHeader, RealmAndNonceOnly) {
    // Without a qop the response is just MD5(HA1:nonce:HA2). No client-made value goes into it,
    // which is why it can be compared with a constant.
    auto h = compute("Digest realm=\"orv.test\", nonce=\"abc123\"", k_register);
    ASSERT_TRUE(h);
    EXPECT_EQ(field(h->auth_type), "Digest");
    EXPECT_EQ(field(h->username), "\"1001\"");
    EXPECT_EQ(field(h->realm), "\"orv.test\"");
    EXPECT_EQ(field(h->nonce), "\"abc123\"");
    // The account's server text, port included, is the digest URI.
    EXPECT_EQ(field(h->uri), "\"sip:127.0.0.1:5070\"");
    EXPECT_EQ(field(h->response), "\"cd7f4a4ebcdd469cf0ec2b53cf2e43e0\"");
    // Optional fields the challenge did not have must be left out, not sent empty.
    EXPECT_EQ(h->algorithm, nullptr);
    EXPECT_EQ(h->message_qop, nullptr);
    EXPECT_EQ(h->cnonce, nullptr);
    EXPECT_EQ(h->nonce_count, nullptr);
    EXPECT_EQ(h->opaque, nullptr);
}

TEST_F(DigestHeader, QopSelectionAndForms) {
    // The first known word in the list decides: "auth-int,auth" gives auth-int, "auth,auth-int"
    // gives auth. Case is ignored and the answer is lowercase. A list with no known word is
    // treated as if no qop was offered.
    const struct {
        const char *offers;
        const char *chosen;  // null: no qop
    } cases[] = {
        {"\"auth\"", "auth"},         {"\"auth,auth-int\"", "auth"}, {"\"auth-int,auth\"", "auth-int"},
        {"\"AUTH-INT\"", "auth-int"}, {"\"Auth\"", "auth"},          {"\"token\"", nullptr},
        {"\"\"", nullptr},
    };
    for (const auto &c : cases) {
        std::string ch = std::string("Digest realm=\"orv.test\", nonce=\"abc123\", opaque=\"op9\", qop=") + c.offers;
        auto h = compute(ch.c_str(), k_register);
        ASSERT_TRUE(h) << c.offers;
        EXPECT_EQ(field(h->opaque), "\"op9\"");
        const std::string ha1 = "c8f0c623368581019e0203ff228ff8ac";
        // For auth-int, HA2 also covers the hash of the body, and since this REGISTER has none,
        // that is the MD5 of the empty string.
        const std::string ha2 = md5hex(c.chosen && strcmp(c.chosen, "auth-int") == 0
                                           ? "REGISTER:sip:127.0.0.1:5070:" + md5hex("")
                                           : "REGISTER:sip:127.0.0.1:5070");
        // Without a qop the server does not expect a nonce count or cnonce, so both must be
        // missing from the header and from the hashed text.
        if (!c.chosen) {
            EXPECT_EQ(h->message_qop, nullptr) << c.offers;
            EXPECT_EQ(h->cnonce, nullptr) << c.offers;
            EXPECT_EQ(unquote(h->response), md5hex(ha1 + ":abc123:" + ha2)) << c.offers;
            continue;
        }
        EXPECT_EQ(field(h->message_qop), c.chosen) << c.offers;
        EXPECT_EQ(field(h->nonce_count), "00000001");
        // The cnonce changes with the clock, so it is read back from the header and put into the
        // expected response.
        const std::string cnonce = unquote(h->cnonce);
        // Eight hex digits are required. The raw field is printed on failure because unquote hides
        // whether the quotes were there.
        ASSERT_EQ(cnonce.size(), 8u) << field(h->cnonce);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
        EXPECT_EQ(field(h->cnonce).front(), '"');
        EXPECT_EQ(unquote(h->response),
                  md5hex(ha1 + ":abc123:00000001:" + cnonce + ":" + c.chosen + ":" + ha2))
            << c.offers;
    }
}

TEST_F(DigestHeader, AuthIntWithBodyAndCallUri) {
    call c;
    call_init(&c, nullptr);
    auto h = compute("Digest realm=\"orv.test\", nonce=\"n1\", qop=\"auth-int\", algorithm=MD5", k_invite, &c);
    ASSERT_TRUE(h);
    EXPECT_EQ(field(h->uri), "\"sip:2000@10.0.0.9\"");
    EXPECT_EQ(field(h->algorithm), "MD5");
    const std::string cnonce = unquote(h->cnonce);
    // The body is hashed exactly as sent, line end included.
    const std::string ha2 = md5hex("INVITE:sip:2000@10.0.0.9:" + md5hex("v=0\r\n"));
    EXPECT_EQ(unquote(h->response),
              md5hex("c8f0c623368581019e0203ff228ff8ac:n1:00000001:" + cnonce + ":auth-int:" + ha2));
    call_destroy(&c);
}

// The digest URI of each kind of request: an account request names the
// server, a call's request the To user and host, a BYE without a call record
// its own Request-URI.
TEST_F(DigestHeader, DigestUriByRequest) {
    const std::string bye =
        "BYE sip:2000@10.0.0.9:5080;transport=udp SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK3\r\n"
        "From: <sip:1001@orv.test>;tag=1\r\nTo: <sip:2000@orv.test>;tag=2\r\nCall-ID: 3@127.0.0.1\r\n"
        "CSeq: 3 BYE\r\nContent-Length: 0\r\n\r\n";
    call c;
    call_init(&c, nullptr);
    // The two BYE rows use the same text and differ only in the call record. Without one, the port
    // and ";transport=udp" of the Request-URI are kept. With one, the URI is built from the To
    // header, whose host here is orv.test and not 10.0.0.9.
    const struct {
        const char *name;
        std::string request;
        call *c;
        const char *uri;
    } cases[] = {
        {"REGISTER", k_register, nullptr, "\"sip:127.0.0.1:5070\""},
        {"INVITE of a call", k_invite, &c, "\"sip:2000@10.0.0.9\""},
        {"BYE without a call", bye, nullptr, "\"sip:2000@10.0.0.9:5080;transport=udp\""},
        {"BYE of a call", bye, &c, "\"sip:2000@orv.test\""},
    };
    for (const auto &row : cases) {
        auto h = compute("Digest realm=\"orv.test\", nonce=\"abc123\"", row.request.c_str(), row.c);
        ASSERT_TRUE(h) << row.name;
        EXPECT_EQ(field(h->uri), row.uri) << row.name;
    }
    call_destroy(&c);
}

TEST_F(DigestHeader, SessionAlgorithmEchoedAsReceived) {
    // The cnonce is the time in hex: fix it so the whole header is a fixed vector.
    digest_set_clock([]() -> time_t { return 0x6789abcd; });
    auto h = compute("Digest realm=\"orv.test\", nonce=\"abc123\", qop=\"auth\", algorithm=Md5-Sess", k_register);
    // Restored before the first assertion that can leave the test, so later tests do not run with
    // the fixed clock.
    digest_set_clock(nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(field(h->algorithm), "Md5-Sess");
    EXPECT_EQ(field(h->cnonce), "\"6789abcd\"");
    // Computed apart from this code with python3 hashlib:
    //   HA1 = md5(md5(b"1001:orv.test:s3cret").digest() + b":abc123:6789abcd")
    //       = 978f0557329ce5c33a4e17de41b93d97
    //   HA2 = md5(b"REGISTER:sip:127.0.0.1:5070") = a2b9b332d4bfe1bb2b024e730639911a
    //   response = md5(HA1 + ":abc123:00000001:6789abcd:auth:" + HA2)
    EXPECT_EQ(field(h->response), "\"097ef241b04beefcb85a7c5d7b5edc1c\"");
}

// Challenges from a careless or hostile server still give a header and never
// read out of bounds.
TEST_F(DigestHeader, OddChallenges) {
    const std::string long_nonce(4000, 'n');
    // A missing realm or nonce and an unknown algorithm must still give a complete header. The
    // 4000-character nonce checks that long values fit.
    const std::string cases[] = {
        "Digest nonce=\"abc\"",                           // no realm
        "Digest realm=\"orv.test\"",                      // no nonce
        "Digest realm=\"orv.test\", nonce=\"" + long_nonce + "\"",
        "Digest realm=\"orv.test\", nonce=\"abc\", algorithm=SHA-512-256",
    };
    for (const auto &text : cases) {
        auto h = compute(text.c_str(), k_register);
        ASSERT_TRUE(h) << text;
        // An MD5 in hex is 32 characters, so this holds even where the algorithm asked for is not
        // supported.
        EXPECT_EQ(unquote(h->response).size(), 32u) << text;
    }

    // The parser refuses values without quotes or with a quote never closed, but
    // a header edited after parsing can hold them: an unquoted value is taken
    // whole, an unclosed one runs to the end of the text.
    const struct {
        const char *realm, *nonce;
    } edited[] = {{"orv.test", "abc123"}, {"\"orv.test", "\"abc123"}};
    req = parse_msg(k_register);
    for (const auto &e : edited) {
        auto ch = parse_challenge("Digest realm=\"x\", nonce=\"y\"");
        // The header frees its fields with libosip2's allocator, so the old text is released and
        // the new one copied with the matching functions.
        osip_free(ch->realm);
        ch->realm = osip_strdup(e.realm);
        osip_free(ch->nonce);
        ch->nonce = osip_strdup(e.nonce);
        osip_authorization_t *out = nullptr;
        ASSERT_EQ(create_auth(ch.get(), req.get(), &a, nullptr, &ct, &out), 0);
        std::unique_ptr<osip_authorization_t, auth_free> owned(out);
        EXPECT_EQ(field(out->realm), "\"orv.test\"") << e.realm;
        EXPECT_EQ(field(out->nonce), "\"abc123\"") << e.nonce;
        // This is the response of the plain realm and nonce test, so the stray quotes were removed
        // before hashing and not just in the printed fields.
        EXPECT_EQ(field(out->response), "\"cd7f4a4ebcdd469cf0ec2b53cf2e43e0\"") << e.realm;
    }
}

TEST_F(DigestHeader, NoChallengeFails) {
    req = parse_msg(k_register);
    // A non-null junk value makes it visible that the function clears the result on failure. It
    // must not be dereferenced or freed.
    osip_authorization_t *out = reinterpret_cast<osip_authorization_t *>(1);
    EXPECT_EQ(create_auth(nullptr, req.get(), &a, nullptr, &ct, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(add_www_auth(req.get(), &a, nullptr, &ct, nullptr), -1);
    // A failed add leaves the request without a half-made header.
    EXPECT_EQ(osip_list_size(&req->authorizations), 0);
}

TEST_F(DigestHeader, AddOperationsInsertFirstAndKeepCopies) {
    auto ch = parse_challenge("Digest realm=\"orv.test\", nonce=\"abc123\"");
    req = parse_msg(k_register);
    // Both forms add a header to the request. Only the one without the 2 is relied on to keep a
    // copy of the credentials in the contact.
    ASSERT_EQ(add_www_auth(req.get(), &a, nullptr, &ct, ch.get()), 0);
    ASSERT_EQ(add_www_auth2(req.get(), &a, nullptr, &ct, ch.get()), 0);
    EXPECT_EQ(osip_list_size(&req->authorizations), 2);
    ASSERT_TRUE(ct.www_authorization);
    EXPECT_EQ(field(ct.www_authorization->response), "\"cd7f4a4ebcdd469cf0ec2b53cf2e43e0\"");
    EXPECT_FALSE(ct.proxy_authorization);

    // The form with the 2 goes first: once add_proxy_auth has stored its copy, it could no longer
    // be seen that this one stores nothing.
    ASSERT_EQ(add_proxy_auth2(req.get(), &a, nullptr, &ct, ch.get()), 0);
    EXPECT_FALSE(ct.proxy_authorization);
    ASSERT_EQ(add_proxy_auth(req.get(), &a, nullptr, &ct, ch.get()), 0);
    EXPECT_TRUE(ct.proxy_authorization);
    EXPECT_EQ(osip_list_size(&req->proxy_authorizations), 2);

    call c;
    call_init(&c, nullptr);
    auto inv = parse_msg(k_invite);
    // Given a call, the copy is kept in the call. Only the proxy slot is filled, since the
    // challenge came by the proxy path.
    ASSERT_EQ(add_proxy_auth(inv.get(), &a, &c, &ct, ch.get()), 0);
    EXPECT_TRUE(c.proxy_auth);
    EXPECT_FALSE(c.www_auth);
    call_destroy(&c);

    // The rendered request carries the header and never the password.
    char *text = nullptr;
    // By now the request holds two Authorization and two Proxy-Authorization headers, so the
    // search for the password covers the output of all four add functions.
    ASSERT_EQ(osip_message_to_str(req.get(), &text, nullptr), 0);
    std::string s(text);
    osip_free(text);
    EXPECT_NE(s.find("Authorization: Digest username=\"1001\""), std::string::npos) << s;
    EXPECT_EQ(s.find("s3cret"), std::string::npos);
}

TEST_F(DigestHeader, SecretsStayOutOfTheLog) {
    std::string captured;
    // The sink is a plain function pointer, so the lambda captures nothing and the string travels
    // through arg.
    klog_set_sink([](const char *t, void *arg) { *static_cast<std::string *>(arg) += t; }, &captured);
    auto h = compute("Digest realm=\"orv.test\", nonce=\"abc123\", qop=\"auth\"", k_register);
    // The sink holds a pointer to a local string, so it must be removed before the test can end.
    klog_set_sink(nullptr, nullptr);
    // Shows that digest logging did reach the sink. Without it the two checks below would pass on
    // an empty log.
    EXPECT_NE(captured.find("response = "), std::string::npos);
    EXPECT_EQ(captured.find("s3cret"), std::string::npos);
    // This is the account's HA1. With it a valid response can be computed without the password, so
    // it is kept out of the log as well.
    EXPECT_EQ(captured.find("c8f0c623368581019e0203ff228ff8ac"), std::string::npos);
}

}  // namespace
