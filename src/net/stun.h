// STUN (RFC 3489) Binding Requests from the SIP socket, which teach the phone the
// address and port a NAT maps it to, and the NAT keepalive that holds the mapping
// open while the SIP socket is idle.
//
// A request carries a random 16-byte transaction id; the ids of the last three
// requests are kept, and an answer counts only when it comes from the STUN
// server's address and port with one of them (the transport's STUN filter asks
// stun_take_answer). The keepalive is CR LF NUL to every account's registrar
// whenever nothing was received (or, without STUN, sent) for keepalive_exp
// seconds, measured on the monotonic clock.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct phone;
struct app;

constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;
constexpr int STUN_DEFAULT_PORT = 3478;
constexpr int STUN_HEADER_BYTES = 20;
constexpr int STUN_MAX_STRING = 256;   // USERNAME and PASSWORD: at most 252 bytes, a multiple of 4
constexpr int STUN_MAX_REASON = 260;   // ERROR-CODE reason: at most 259 bytes
constexpr int STUN_MAX_UNKNOWN = 8;    // UNKNOWN-ATTRIBUTES: at most 8 types
constexpr int STUN_KEPT_REQUESTS = 3;  // answers are taken for the last three requests

// Attribute types.
constexpr uint16_t STUN_MAPPED_ADDRESS = 0x0001;
constexpr uint16_t STUN_RESPONSE_ADDRESS = 0x0002;
constexpr uint16_t STUN_CHANGE_REQUEST = 0x0003;
constexpr uint16_t STUN_SOURCE_ADDRESS = 0x0004;
constexpr uint16_t STUN_CHANGED_ADDRESS = 0x0005;
constexpr uint16_t STUN_USERNAME = 0x0006;
constexpr uint16_t STUN_PASSWORD = 0x0007;
constexpr uint16_t STUN_MESSAGE_INTEGRITY = 0x0008;
constexpr uint16_t STUN_ERROR_CODE = 0x0009;
constexpr uint16_t STUN_UNKNOWN_ATTRIBUTES = 0x000A;
constexpr uint16_t STUN_REFLECTED_FROM = 0x000B;
// Sent by newer servers next to MAPPED-ADDRESS; checked, never used.
constexpr uint16_t STUN_XOR_MAPPED_ADDRESS = 0x0020;

// CHANGE-REQUEST flags.
constexpr uint32_t STUN_CHANGE_IP = 0x4;
constexpr uint32_t STUN_CHANGE_PORT = 0x2;

// Port and IPv4 address in host order.
struct StunAddress4 {
    uint16_t port = 0;
    uint32_t addr = 0;
};
// An address attribute: family 1 (IPv4) is the only one taken.
struct StunAtrAddress4 {
    uint8_t family = 0;
    uint16_t port = 0;
    uint32_t addr = 0;
};
struct StunAtrChangeRequest {
    uint32_t value = 0;
};
// USERNAME or PASSWORD: size_value bytes, NUL-terminated in the record.
struct StunAtrString {
    char value[STUN_MAX_STRING] = {};
    uint16_t size_value = 0;
};
struct StunAtrIntegrity {
    uint8_t hash[20] = {};
};
struct StunAtrError {
    uint8_t error_class = 0;  // hundreds
    uint8_t number = 0;       // 0 .. 99
    char reason[STUN_MAX_REASON] = {};
    uint16_t size_reason = 0;
};
struct StunAtrUnknown {
    uint16_t attr_type[STUN_MAX_UNKNOWN] = {};
    uint16_t num_attributes = 0;
};

// One STUN message: the header, then for each attribute its presence flag and value.
struct StunMessage {
    uint16_t msg_type = 0;
    uint16_t msg_length = 0;  // bytes of attributes after the header
    uint8_t id[16] = {};

    bool has_mapped_address = false;
    StunAtrAddress4 mapped_address;
    bool has_response_address = false;
    StunAtrAddress4 response_address;
    bool has_change_request = false;
    StunAtrChangeRequest change_request;
    bool has_source_address = false;
    StunAtrAddress4 source_address;
    bool has_changed_address = false;
    StunAtrAddress4 changed_address;
    bool has_username = false;
    StunAtrString username;
    bool has_password = false;
    StunAtrString password;
    bool has_message_integrity = false;
    StunAtrIntegrity message_integrity;
    bool has_error_code = false;
    StunAtrError error_code;
    bool has_unknown_attributes = false;
    StunAtrUnknown unknown_attributes;
    bool has_reflected_from = false;
    StunAtrAddress4 reflected_from;
};

// A Binding Request: a random transaction id (a non-zero id replaces its first
// byte), CHANGE-REQUEST with the two flags, USERNAME when the name is not empty
// (padded with NULs to a multiple of 4, at most 252 bytes).
void stunBuildReqSimple(StunMessage *msg, const char *username, bool change_port, bool change_ip,
                        unsigned int id) noexcept;
// Writes the message into buf: header, then the attributes present in the order
// MAPPED, RESPONSE, CHANGE-REQUEST, SOURCE, CHANGED, USERNAME, PASSWORD,
// ERROR-CODE, UNKNOWN-ATTRIBUTES, REFLECTED-FROM. No MESSAGE-INTEGRITY is ever
// written (no password is ever given). The encoded length, or 0 when the message
// does not fit in buf_len bytes. With verbose, the encoding goes to the log.
unsigned int stunEncodeMessage(const StunMessage *msg, char *buf, unsigned int buf_len, const char *password,
                               bool verbose) noexcept;
// 1 when the whole datagram is one well-formed message, else 0. The message is
// zeroed first; its header fields are set once the header is read.
int stunParseMessage(const char *data, unsigned int length, StunMessage *msg, bool verbose) noexcept;
// A random 32-bit value from the kernel (getrandom), or from the test's source.
uint32_t stunRand() noexcept;
// "a.b.c.d:port" to the log (address in host order).
void printStunAddress4(uint16_t port, uint32_t addr) noexcept;

// The last-activity time becomes now (monotonic seconds).
void phone_keepalive(phone *p) noexcept;

// Periodic phone timers (ktimer callbacks, argument: the phone); both return 1.
int phone_check_keepalive(void *phone) noexcept;  // NAT keepalive
int phone_stun(void *phone) noexcept;             // one Binding Request

// Whether an answer from `from` belongs to one of the kept requests: 1 when it
// comes from the STUN server's address and port (for a name, the address the
// resolver holds for it) and carries a kept transaction id, which is then
// forgotten; 0 otherwise.
int stun_take_answer(app *a, const StunMessage *msg, const sockaddr_in *from) noexcept;
// Forgets every kept request (tests, a new start).
void stun_forget_requests() noexcept;
// Replaces the random source behind stunRand (tests); null restores getrandom.
using stun_rand_fn = uint32_t (*)();
void stun_set_rand(stun_rand_fn fn) noexcept;
