// STUN Binding Requests and the NAT keepalive of the SIP socket. Until the STUN
// module lands, the parser parses nothing and the timers only say so in the log;
// phone_keepalive is already the real one.
#pragma once

#include <cstdint>

struct phone;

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
// The last-activity time becomes now.
void phone_keepalive(phone *p) noexcept;

// Periodic phone timers (ktimer callbacks, argument: the phone).
int phone_check_keepalive(void *phone) noexcept;  // NAT keepalive
int phone_stun(void *phone) noexcept;             // STUN refresh
