// Digest access authentication (RFC 2617, MD5): the Authorization and
// Proxy-Authorization headers that answer a 401 or 407 challenge with the
// credentials of a contact, and the copies kept for offering them again.
// The password and HA1 never reach the log.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstddef>
#include <ctime>

struct alias;
struct call;
struct contact;

constexpr size_t HASHHEXLEN = 32;
using HASHHEX = char[HASHHEXLEN + 1];

// Lowercase hexadecimal text of 16 bytes: 32 digits and a NUL.
void CvtHex(const unsigned char bin[16], HASHHEX hex) noexcept;
// HA1 = MD5(user:realm:password); with algorithm "md5-sess" (any case)
// MD5(HA1-binary:nonce:cnonce). Null texts count as "".
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1) noexcept;
// The request-digest. A null or empty qop computes the RFC 2069 form; "auth-int"
// covers H(entity) in HA2.
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count, const char *cnonce,
                        const char *qop, const char *method, const char *digest_uri, const HASHHEX h_entity,
                        HASHHEX response) noexcept;

// One Authorization header answering the challenge (owned by the caller through
// *out). The digest URI is "sip:" and the account's server without a call (a
// BYE without a call: its Request-URI), the user and host of the request's To
// URI with one. 0, or -1 without a challenge.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *c, contact *ct,
                osip_authorization_t **out) noexcept;

// The clock the cnonce (seconds, in hex) is read from; tests install their own,
// null restores time().
using digest_clock_fn = time_t (*)();
void digest_set_clock(digest_clock_fn clock) noexcept;

// create_auth, then the header goes first in the request's Authorization (www)
// or Proxy-Authorization (proxy) headers. The first two keep a copy in the
// call (www_auth / proxy_auth) or, without a call, in the contact; the "2"
// forms keep none. 0 or -1 ("create auth error!").
int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge) noexcept;
int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_proxy_authenticate_t *challenge) noexcept;
int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge) noexcept;
int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_proxy_authenticate_t *challenge) noexcept;
