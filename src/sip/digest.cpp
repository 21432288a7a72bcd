// Digest credentials: RFC 2617 with MD5, as registrars and proxies ask for them.
#include "sip/digest.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "phone/alias.h"
#include "line/call.h"
#include "phone/contact.h"
#include "core/log.h"
#include "sip/md5.h"

namespace {

// Credentials are allocated by libosip2 and have to be released by its own free function, which
// drops their fields as well.
struct authorization_free {
    void operator()(osip_authorization_t *h) const noexcept { osip_authorization_free(h); }
};
using authorization_ptr = std::unique_ptr<osip_authorization_t, authorization_free>;

struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};

const char *nz(const char *s) noexcept { return s ? s : ""; }

// Null means the system clock. A replacement set through digest_set_clock makes the cnonce, and
// with it the whole response, repeatable.
digest_clock_fn g_clock = nullptr;

time_t now_seconds() noexcept { return g_clock ? g_clock() : time(nullptr); }

// The digest URI: with a call the user and host of the To URI; without one the
// account's server, except for a BYE, which answers with its own Request-URI
// (the credential re-send of a BYE in a dialog that has no call record).
std::string digest_uri(osip_message_t *request, alias *a, call *c) {
    if (c) {
        // The To URI is used even if it lacks a part: a missing user or host turns into an empty
        // string, so a To without a user gives "sip:@host".
        osip_to_t *to = osip_message_get_to(request);
        osip_uri_t *u = to ? osip_to_get_url(to) : nullptr;
        return std::string("sip:") + nz(u ? u->username : nullptr) + "@" + nz(u ? u->host : nullptr);
    }
    if (request->sip_method && strcmp(request->sip_method, "BYE") == 0 && request->req_uri) {
        char *text = nullptr;
        if (osip_uri_to_str(request->req_uri, &text) == 0 && text) {
            // The text is copied into the returned string before owned frees it.
            std::unique_ptr<char, text_free> owned(text);
            return text;
        }
    }
    return "sip:" + (a && a->s_server ? *a->s_server : std::string());
}

// A challenge parameter without its double quotes: the text between the first
// quote and the next one (or the end when the closing one is missing); a text
// without quotes whole; an absent parameter "".
std::string unq(const char *s) {
    // Examples: "abc" in quotes gives abc, a quoted text whose closing quote is missing gives the
    // rest after the opening one, and a bare MD5 comes back unchanged. The hashes need these bare
    // values, while the header fields get their quotes back through quoted.
    if (!s) return {};
    const char *open = strchr(s, '"');
    if (!open) return s;
    const char *close = strchr(open + 1, '"');
    return close ? std::string(open + 1, close) : std::string(open + 1);
}

void md5_hex(const void *data, size_t length, HASHHEX out) noexcept {
    unsigned char bin[MD5_DIGEST_LEN];
    MD5(data, length, bin);
    CvtHex(bin, out);
}

void update(MD5_CTX *ctx, const char *s) noexcept { MD5Update(ctx, s, strlen(nz(s))); }

// Sets one field through a libosip2 setter, which adopts the copy.
using setter_fn = void (*)(osip_authorization_t *, char *);
// The copy is made with osip_strdup because the header later frees its fields with the library's
// allocator. A failed copy throws, so this may be called only inside the try block of create_auth,
// which is noexcept.
void set_field(osip_authorization_t *h, setter_fn set, const std::string &value) {
    char *copy = osip_strdup(value.c_str());
    if (!copy) throw std::bad_alloc();
    set(h, copy);
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

enum class kind { www, proxy };

// Shared body of the four add functions: builds the credentials, clones them if asked, adds them
// to the request, then stores the clone. Nothing is stored unless the request really received the
// header.
int add_auth(osip_message_t *request, alias *a, call *c, contact *ct, osip_www_authenticate_t *challenge, kind k,
             bool keep_copy) noexcept {
    osip_authorization_t *raw = nullptr;
    if (!request || create_auth(challenge, request, a, c, ct, &raw) != 0 || !raw) {
        LOG("create auth error!");
        return -1;
    }
    // From here each early return frees the header, and the clone if there is one.
    authorization_ptr header(raw);
    authorization_ptr copy;
    // Cloned before the list is touched, so that a failed clone leaves the request as it was.
    if (keep_copy) {
        osip_authorization_t *cl = nullptr;
        if (osip_authorization_clone(header.get(), &cl) != 0 || !cl) {
            LOG("create auth error!");
            return -1;
        }
        copy.reset(cl);
    }
    osip_list_t *list = k == kind::www ? &request->authorizations : &request->proxy_authorizations;
    if (osip_list_add(list, header.get(), 0) < 0) {
        LOG("create auth error!");
        return -1;
    }
    header.release();  // the request owns it now
    if (keep_copy) {
        // The call takes precedence: with both a call and a contact given, the contact's stored
        // credentials stay as they were. With neither, the clone is simply freed on return. reset
        // also frees the credentials stored before.
        if (c) {
            if (k == kind::www)
                c->www_auth.reset(copy.release());
            else
                c->proxy_auth.reset(copy.release());
        } else if (ct) {
            if (k == kind::www)
                ct->www_authorization.reset(copy.release());
            else
                ct->proxy_authorization.reset(copy.release());
        }
    }
    return 0;
}

}  // namespace

void digest_set_clock(digest_clock_fn clock) noexcept { g_clock = clock; }

// Writes 32 lowercase digits and a final NUL, so hex must have room for 33 characters. The digits
// must be lowercase because this text is itself hashed again, and another case would give another
// response.
void CvtHex(const unsigned char bin[16], HASHHEX hex) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    if (!hex) return;
    if (!bin) {
        hex[0] = '\0';
        return;
    }
    for (size_t i = 0; i < 16; ++i) {
        // High half first: the byte 0xa5 becomes 'a' then '5'.
        hex[i * 2] = digits[(bin[i] >> 4) & 0xf];
        hex[i * 2 + 1] = digits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

// Hashes user:realm:password. The nonce and cnonce matter only for the md5-sess algorithm, which
// hashes that digest again together with both; any other algorithm text, the empty one included,
// takes the plain form.
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1) noexcept {
    if (!ha1) return;
    MD5_CTX ctx;
    unsigned char bin[MD5_DIGEST_LEN];
    MD5Init(&ctx);
    update(&ctx, user);
    MD5Update(&ctx, ":", 1);
    update(&ctx, realm);
    MD5Update(&ctx, ":", 1);
    update(&ctx, password);
    MD5Final(bin, &ctx);
    if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, bin, sizeof(bin));
        MD5Update(&ctx, ":", 1);
        update(&ctx, nonce);
        MD5Update(&ctx, ":", 1);
        update(&ctx, cnonce);
        MD5Final(bin, &ctx);
    }
    CvtHex(bin, ha1);
}

// First hashes method:uri into ha2, with :h_entity added for auth-int. The result is then the hash
// of ha1:nonce:ha2 without a qop, or of ha1:nonce:nc:cnonce:qop:ha2 with one. A null or empty qop
// selects the short form.
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                        const char *qop, const char *method, const char *digest_uri, const HASHHEX h_entity,
                        HASHHEX response) noexcept {
    if (!response) return;
    MD5_CTX ctx;
    unsigned char bin[MD5_DIGEST_LEN];
    HASHHEX ha2;
    MD5Init(&ctx);
    update(&ctx, method);
    MD5Update(&ctx, ":", 1);
    update(&ctx, digest_uri);
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        MD5Update(&ctx, ":", 1);
        update(&ctx, h_entity);
    }
    MD5Final(bin, &ctx);
    CvtHex(bin, ha2);

    MD5Init(&ctx);
    // ha1 and ha2 go in as their 32 hex digits, not as 16 raw bytes; the server computes over the
    // same text.
    update(&ctx, ha1);
    MD5Update(&ctx, ":", 1);
    update(&ctx, nonce);
    MD5Update(&ctx, ":", 1);
    if (qop && *qop) {
        update(&ctx, nonce_count);
        MD5Update(&ctx, ":", 1);
        update(&ctx, cnonce);
        MD5Update(&ctx, ":", 1);
        update(&ctx, qop);
        MD5Update(&ctx, ":", 1);
    }
    MD5Update(&ctx, ha2, HASHHEXLEN);
    MD5Final(bin, &ctx);
    CvtHex(bin, response);
}

// Reads the challenge, computes the response, then writes the same values into a new header. *out
// is null after any failure; on success the caller owns the header.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *c, contact *ct,
                osip_authorization_t **out) noexcept {
    if (out) *out = nullptr;
    if (!challenge || !request || !out) return -1;
    try {
        const std::string algorithm = unq(osip_www_authenticate_get_algorithm(challenge));
        const std::string offers = unq(osip_www_authenticate_get_qop_options(challenge));
        std::string qop;
        // The longer name is tested first because "auth" is also a prefix of "auth-int". The start
        // of the list decides: "auth,auth-int" gives auth and "auth-int,auth" gives auth-int. A
        // list that starts with something else, or no list, leaves qop empty and selects the short
        // form of the response.
        if (strncasecmp(offers.c_str(), "auth-int", 8) == 0)
            qop = "auth-int";
        else if (strncasecmp(offers.c_str(), "auth", 4) == 0)
            qop = "auth";
        const std::string nonce = unq(osip_www_authenticate_get_nonce(challenge));
        const std::string opaque = unq(osip_www_authenticate_get_opaque(challenge));
        const std::string realm = unq(osip_www_authenticate_get_realm(challenge));
        // Login and password come from the contact; without one both are empty and the header is
        // still built.
        const std::string user = ct ? ct->s_login : std::string();
        const char *method = nz(request->sip_method);

        const std::string uri = digest_uri(request, a, c);

        std::string cnonce;
        std::string nc;
        HASHHEX h_entity = "";
        if (!qop.empty()) {
            char buf[16];
            // Eight hex digits of the current second: a clock value of 255 gives 000000ff. With
            // the NUL this takes 9 of the 16 bytes.
            snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(now_seconds()));
            cnonce = buf;
            nc = "00000001";
            osip_body_t *body = nullptr;
            // The body is hashed by its stored length, so zero bytes inside it count. A request
            // without a body uses the hash of the empty text. The value enters the response only
            // for auth-int.
            if (osip_message_get_body(request, 0, &body) >= 0 && body && body->body)
                md5_hex(body->body, body->length, h_entity);
            else
                md5_hex("", 0, h_entity);
        }

        HASHHEX ha1;
        HASHHEX response;
        DigestCalcHA1(algorithm.c_str(), user.c_str(), realm.c_str(), ct ? ct->s_passwd.c_str() : "",
                      nonce.c_str(), cnonce.c_str(), ha1);
        DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method, uri.c_str(),
                           h_entity, response);
        memset(ha1, 0, sizeof(ha1));
        LOG("response = %s", response);

        osip_authorization_t *raw = nullptr;
        if (osip_authorization_init(&raw) != 0 || !raw) return -1;
        // Owned before the first set_field, which may throw, so a half-filled header is freed on
        // the way to the catch.
        authorization_ptr h(raw);
        set_field(h.get(), osip_authorization_set_auth_type, "Digest");
        set_field(h.get(), osip_authorization_set_username, quoted(user));
        set_field(h.get(), osip_authorization_set_realm, quoted(realm));
        set_field(h.get(), osip_authorization_set_nonce, quoted(nonce));
        set_field(h.get(), osip_authorization_set_uri, quoted(uri));
        set_field(h.get(), osip_authorization_set_response, quoted(response));
        // Sent back exactly as the challenge wrote it, quotes or not, and left out when the
        // challenge named none. The hash above used the unquoted form.
        if (osip_www_authenticate_get_algorithm(challenge))
            set_field(h.get(), osip_authorization_set_algorithm, osip_www_authenticate_get_algorithm(challenge));
        // The server repeats the calculation from these fields, so they must hold the very values
        // that were hashed. The qop and the count go without quotes, the cnonce with them.
        if (!qop.empty()) {
            set_field(h.get(), osip_authorization_set_message_qop, qop);
            set_field(h.get(), osip_authorization_set_cnonce, quoted(cnonce));
            set_field(h.get(), osip_authorization_set_nonce_count, nc);
        }
        // An opaque value is returned to the server unchanged; an absent or empty one adds no
        // field.
        if (!opaque.empty()) set_field(h.get(), osip_authorization_set_opaque, quoted(opaque));
        *out = h.release();
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// Answers a WWW-Authenticate challenge and replaces the credentials stored in the call or, without
// a call, in the contact.
int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge) noexcept {
    return add_auth(request, a, c, ct, challenge, kind::www, true);
}

// The same for a Proxy-Authenticate challenge: both the request's list and the stored copy are the
// proxy ones, so an answer to one kind does not overwrite the other.
int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_proxy_authenticate_t *challenge) noexcept {
    return add_auth(request, a, c, ct, challenge, kind::proxy, true);
}

// Adds credentials to this request alone; what the call or contact has stored stays untouched.
int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge) noexcept {
    return add_auth(request, a, c, ct, challenge, kind::www, false);
}

int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_proxy_authenticate_t *challenge) noexcept {
    return add_auth(request, a, c, ct, challenge, kind::proxy, false);
}
