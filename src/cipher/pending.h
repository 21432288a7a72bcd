// Temporary: operations whose modules are not built yet but that start-up and
// the main loop already call. Each module that lands removes its entries from
// here and from pending.cpp; once both are empty they are deleted.
#pragma once

#include <osipparser2/sdp_message.h>

#include <cstdint>

#include "phone/phone.h"

struct line;
struct group;

// ---- payload ciphers (cipher modules) --------------------------------------------
// The entry points the SIP transport calls; until the cipher modules land each
// logs that it is not built and does nothing (the fast cipher fails).
struct rc4_state {
    unsigned char perm[256];
    unsigned char i, j;
};
int fast_encrypt(char *input, int length, char *output) noexcept;
int fast_decrypt(char *input, int length, char *output) noexcept;
void rc4_setup(rc4_state *state, const unsigned char *key, int key_length) noexcept;
void rc4_crypt(rc4_state *state, unsigned char *data, int length) noexcept;
int et263_crypt(char *data, int length) noexcept;
int vos_encrypt(char **data, int length) noexcept;
void vos_decrypt(char **data, int length) noexcept;
int avs_encrypt(char **data, int length) noexcept;
int avs_decrypt(char *data, int length) noexcept;
int n2c_encrypt(char **data, int length) noexcept;
int n2c_decrypt(char **data, int length) noexcept;
int ecm_encrypt(char *data, int length) noexcept;
int ecm_decrypt(char *data, int length) noexcept;

// ---- STUN and keepalive (STUN module) ----------------------------------------------
// What the transport reads of a parsed STUN message: its type and the
// MAPPED-ADDRESS (port and IPv4 address in host order).
struct StunAddress4 {
    uint16_t port;
    uint32_t addr;
};
struct StunMessage {
    uint16_t msg_type;
    bool has_mapped_address;
    StunAddress4 mapped_address;
};
// 1 when the whole message parsed, else 0; the message type is set as soon as
// the header is read. Not built yet: nothing parses (0, type 0).
int stunParseMessage(const char *data, unsigned int length, StunMessage *msg, bool verbose) noexcept;
// The real one: the last-activity time becomes now.
void phone_keepalive(phone *p) noexcept;

// ---- media control -------------------------------------------------------------------
struct call;
// Configures the call's audio channel from its SDP and, unless keep_disabled is
// set, switches it on. Not built yet: logs so and fails.
int phone_init_media(phone *p, call *c, int use_local_sdp, int keep_disabled) noexcept;

// Periodic phone timers (ktimer callbacks, argument: the phone).
int phone_check_keepalive(void *phone) noexcept;  // NAT keepalive
int phone_stun(void *phone) noexcept;             // STUN refresh
int phone_relay(void *phone) noexcept;            // relay keepalive

// Per-group start of the media-gateway links, registration and subscriptions.
int group_connect_mg(group *g) noexcept;
int group_subscriber(group *g) noexcept;
