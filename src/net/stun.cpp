// STUN Binding Requests and the NAT keepalive of the SIP socket.
//
// A Binding Request is 28 bytes: 00 01 00 08, a random 16-byte transaction id,
// then CHANGE-REQUEST 00 03 00 04 00 00 00 00. The answer (a Binding Response,
// 01 01 ...) carries MAPPED-ADDRESS, the address and port the server saw; the
// transport's STUN filter takes it only from the server we asked and only with
// the id of one of our last three requests, so nobody else can move the address
// this device advertises.
//
// The parser reads nothing beyond the datagram: every attribute header and value
// is checked against the bytes left, and text attributes are copied within their
// limits and terminated.
#include "net/stun.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/app.h"
#include "core/klist.h"
#include "core/kobj.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "core/random.h"
#include "net/resolv.h"
#include "phone/alias.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/callback.h"

namespace {

constexpr int k_request_buffer = 2048;
// Used for a registrar address that names no port of its own; see split_host_port.
constexpr int k_keepalive_port = 5060;
// Length of an address value: a zero byte, a family byte, two bytes of port and four of address.
constexpr int k_address_bytes = 8;
constexpr int k_integrity_bytes = 20;
// Four fixed bytes plus the longest reason that still leaves room for the terminator
// parse_attribute adds.
constexpr int k_max_error_bytes = 4 + STUN_MAX_REASON - 1;  // 263
constexpr int k_max_unknown_bytes = 2 * STUN_MAX_UNKNOWN;    // 16

// While this is null, stunRand takes the low 32 bits of random64; stun_set_rand installs a
// replacement, and passing it null restores the default.
stun_rand_fn g_rand = nullptr;

// One Binding Request whose answer we still take.
struct kept_request {
    // Set once the id, host and port are all stored, and cleared when the answer is accepted, so
    // one request yields at most one accepted answer.
    bool live = false;
    uint8_t id[16] = {};
    std::string host;  // the STUN server as asked: dotted or a name
    int port = 0;
};
// A ring: remember overwrites the oldest slot, so a late answer to a request that has been pushed
// out no longer matches.
std::array<kept_request, STUN_KEPT_REQUESTS> g_kept;
size_t g_next_kept = 0;

// Both readers take big-endian bytes and give host order. They check no length; the caller must
// already know that 2 or 4 bytes are there.
uint16_t get16(const uint8_t *p) noexcept { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t *p) noexcept {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Appends to a bounded buffer; once anything did not fit, nothing more goes in.
class writer {
public:
    writer(char *buf, unsigned int cap) noexcept : buf_(reinterpret_cast<uint8_t *>(buf)), cap_(cap) {}
    // The subtraction cannot wrap, because len_ grows only after this check and so never passes
    // cap_. Writing it as len_ + n <= cap_ could overflow for a large n.
    bool room(unsigned int n) const noexcept { return ok_ && cap_ - len_ >= n; }
    void u8(uint8_t v) noexcept {
        if (!room(1)) {
            ok_ = false;
            return;
        }
        buf_[len_++] = v;
    }
    // Built on u8, so the bytes go out high first whatever the machine's own order. If just one
    // byte fits, that byte is written and ok_ turns false, which makes the whole message void.
    void u16(uint16_t v) noexcept {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) noexcept {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    // All or nothing: when n bytes do not fit, none are copied.
    void bytes(const void *p, unsigned int n) noexcept {
        if (!room(n)) {
            ok_ = false;
            return;
        }
        memcpy(buf_ + len_, p, n);
        len_ += n;
    }
    // Overwrites bytes already written and leaves the length alone. It has no bounds check, so at
    // + 1 must lie below length(); call it only after ok() has been confirmed.
    void put16_at(unsigned int at, uint16_t v) noexcept {
        buf_[at] = static_cast<uint8_t>(v >> 8);
        buf_[at + 1] = static_cast<uint8_t>(v);
    }
    bool ok() const noexcept { return ok_; }
    unsigned int length() const noexcept { return len_; }

private:
    uint8_t *buf_;
    unsigned int cap_;
    unsigned int len_ = 0;
    bool ok_ = true;
};

// The port and address are expected in host order, as parse_address leaves them. The family byte
// is always written as 1, whatever a.family holds.
void encode_address(writer *w, uint16_t type, const StunAtrAddress4 &a, const char *name, bool verbose) noexcept {
    if (verbose) {
        LOG("Encoding %s:", name);
        printStunAddress4(a.port, a.addr);
    }
    w->u16(type);
    w->u16(k_address_bytes);
    w->u8(0);
    w->u8(1);  // IPv4
    w->u16(a.port);
    w->u32(a.addr);
}

// Clips the text to STUN_MAX_STRING - 4 bytes and writes the clipped count as the length, so
// header and value agree. No padding is added here: size_value must already be a multiple of 4, or
// parse_string refuses the result.
void encode_string(writer *w, uint16_t type, const StunAtrString &s) noexcept {
    uint16_t n = s.size_value < STUN_MAX_STRING - 4 ? s.size_value : STUN_MAX_STRING - 4;
    w->u16(type);
    w->u16(n);
    w->bytes(s.value, n);
}

// Demands exactly 8 bytes before touching v, which makes the fixed offsets 1, 2 and 4 valid. The
// result is in host order, and out is left unchanged on failure.
bool parse_address(const uint8_t *v, unsigned int len, StunAtrAddress4 *out, const char *name, bool verbose) noexcept {
    if (len != k_address_bytes) {
        LOG("problem parsing %s: %u bytes", name, len);
        return false;
    }
    uint8_t family = v[1];
    if (family == 2) {
        LOG("problem parsing %s: IPv6 not supported", name);
        return false;
    }
    if (family != 1) {
        LOG("problem parsing %s: family %u", name, family);
        return false;
    }
    out->family = family;
    out->port = get16(v + 2);
    out->addr = get32(v + 4);
    if (verbose) {
        LOG("%s:", name);
        printStunAddress4(out->port, out->addr);
    }
    return true;
}

bool parse_string(const uint8_t *v, unsigned int len, StunAtrString *out, const char *name) noexcept {
    // Strictly less than STUN_MAX_STRING, so that the terminator written at value[len] still falls
    // inside the array.
    if (len >= STUN_MAX_STRING || len % 4 != 0) {
        LOG("problem parsing %s: %u bytes", name, len);
        return false;
    }
    memcpy(out->value, v, len);
    out->value[len] = '\0';
    out->size_value = static_cast<uint16_t>(len);
    return true;
}

// One attribute; false fails the whole message.
bool parse_attribute(uint16_t type, const uint8_t *v, unsigned int len, StunMessage *msg, bool verbose) noexcept {
    switch (type) {
        case STUN_MAPPED_ADDRESS:
            msg->has_mapped_address = parse_address(v, len, &msg->mapped_address, "MappedAddress", verbose);
            return msg->has_mapped_address;
        case STUN_RESPONSE_ADDRESS:
            msg->has_response_address = parse_address(v, len, &msg->response_address, "ResponseAddress", verbose);
            return msg->has_response_address;
        case STUN_CHANGE_REQUEST:
            if (len != 4) {
                LOG("problem parsing ChangeRequest: %u bytes", len);
                return false;
            }
            msg->change_request.value = get32(v);
            msg->has_change_request = true;
            return true;
        case STUN_SOURCE_ADDRESS:
            msg->has_source_address = parse_address(v, len, &msg->source_address, "SourceAddress", verbose);
            return msg->has_source_address;
        case STUN_CHANGED_ADDRESS:
            msg->has_changed_address = parse_address(v, len, &msg->changed_address, "ChangedAddress", verbose);
            return msg->has_changed_address;
        case STUN_USERNAME:
            msg->has_username = parse_string(v, len, &msg->username, "Username");
            return msg->has_username;
        case STUN_PASSWORD:
            msg->has_password = parse_string(v, len, &msg->password, "Password");
            return msg->has_password;
        case STUN_MESSAGE_INTEGRITY:
            if (len != k_integrity_bytes) {
                LOG("problem parsing MessageIntegrity: %u bytes", len);
                return false;
            }
            memcpy(msg->message_integrity.hash, v, k_integrity_bytes);
            msg->has_message_integrity = true;
            return true;
        case STUN_ERROR_CODE: {
            // The lower bound protects v[2] and v[3] as well as the subtraction len - 4, which
            // would wrap for a shorter value. A length of exactly 4 gives an empty reason.
            if (len < 4 || len > k_max_error_bytes) {
                LOG("problem parsing ErrorCode: %u bytes", len);
                return false;
            }
            StunAtrError &e = msg->error_code;
            e.error_class = v[2] & 0x7;
            e.number = v[3];
            e.size_reason = static_cast<uint16_t>(len - 4);
            memcpy(e.reason, v + 4, e.size_reason);
            e.reason[e.size_reason] = '\0';
            msg->has_error_code = true;
            return true;
        }
        case STUN_UNKNOWN_ATTRIBUTES: {
            // Two bytes per type, so the limit of 16 bytes fills the 8 entries of attr_type
            // exactly.
            if (len > k_max_unknown_bytes || len % 4 != 0) {
                LOG("problem parsing UnknownAttribute: %u bytes", len);
                return false;
            }
            StunAtrUnknown &u = msg->unknown_attributes;
            u.num_attributes = static_cast<uint16_t>(len / 2);
            for (unsigned int i = 0; i < u.num_attributes; i++) u.attr_type[i] = get16(v + 2 * i);
            msg->has_unknown_attributes = true;
            return true;
        }
        case STUN_REFLECTED_FROM:
            msg->has_reflected_from = parse_address(v, len, &msg->reflected_from, "ReflectedFrom", verbose);
            return msg->has_reflected_from;
        case STUN_XOR_MAPPED_ADDRESS: {
            // Known and checked; the address is taken from MAPPED-ADDRESS.
            StunAtrAddress4 ignored;
            // The value is parsed just to validate it: a malformed one still fails the whole
            // message, while a good one leaves msg unchanged.
            return parse_address(v, len, &ignored, "XorMappedAddress", verbose);
        }
        default:
            // Types from 0x8000 up may be skipped by a receiver that does not know them; lower
            // ones must be understood, so an unknown one rejects the message.
            if (type < 0x8000) {
                LOG("problem parsing: unknown mandatory attribute %x", type);
                return false;
            }
            if (verbose) LOG("skipping optional attribute %x", type);
            return true;
    }
}

// Host and port of "host[:port]"; false when the port is not a number in 1..65535.
bool split_host_port(const std::string &text, int default_port, std::string *host, int *port) noexcept {
    size_t colon = text.find(':');
    try {
        *host = text.substr(0, colon);
    } catch (...) {
        return false;
    }
    *port = default_port;
    if (colon == std::string::npos) return !host->empty();
    const char *digits = text.c_str() + colon + 1;
    char *end = nullptr;
    long v = strtol(digits, &end, 10);
    // Refuses an empty port ("host:"), trailing characters ("host:50x") and values outside the
    // range. At that point host and port have already been written, so the caller must not use
    // them after false.
    if (end == digits || *end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<int>(v);
    return !host->empty();
}

void remember(const StunMessage &req, const std::string &host, int port) noexcept {
    kept_request &k = g_kept[g_next_kept];
    g_next_kept = (g_next_kept + 1) % g_kept.size();
    // The host is copied first because it is the one step that can throw. On failure the slot is
    // marked dead, so the old id cannot be paired with a half-replaced record; the request may
    // still go out, but its answer will not be accepted.
    try {
        k.host = host;
    } catch (...) {
        k.live = false;
        return;
    }
    memcpy(k.id, req.id, sizeof(k.id));
    k.port = port;
    k.live = true;
}

long long monotonic_seconds() noexcept {
    timeval now{};
    ktimer_now(&now);
    return static_cast<long long>(now.tv_sec);
}

// Finds the app by walking up from the phone. Callers test the result for null and then send
// nothing.
app *app_of(phone *p) noexcept { return static_cast<app *>(obj_find_parent(p, "app")); }

}  // namespace

void stunBuildReqSimple(StunMessage *msg, const char *username, bool change_port, bool change_ip,
                        unsigned int id) noexcept {
    if (!msg) return;
    *msg = StunMessage{};
    msg->msg_type = STUN_BINDING_REQUEST;
    // Four 32-bit draws fill the 16 id bytes. The id is what ties an answer to its request, so it
    // has to be hard to guess.
    for (int i = 0; i < 4; i++) {
        uint32_t r = stunRand();
        memcpy(msg->id + 4 * i, &r, sizeof(r));
    }
    // A nonzero id replaces the first byte with its low 8 bits; the other 15 stay random. Zero
    // keeps all 16 random.
    if (id != 0) msg->id[0] = static_cast<uint8_t>(id);
    msg->has_change_request = true;
    msg->change_request.value = (change_ip ? STUN_CHANGE_IP : 0) | (change_port ? STUN_CHANGE_PORT : 0);
    if (username && *username) {
        size_t n = strnlen(username, STUN_MAX_STRING - 4);
        // Rounds up to a multiple of 4, as parse_string requires: a 5-byte name is sent as 8
        // bytes, the last three NUL. The clip above keeps the copy inside value.
        size_t padded = (n + 3) / 4 * 4;
        memcpy(msg->username.value, username, n);  // the rest stays NUL
        msg->username.size_value = static_cast<uint16_t>(padded);
        msg->has_username = true;
    }
}

// Returns the number of bytes written, or 0 for a null argument or a buffer that is too small.
// After 0 the buffer may hold part of a message and must not be sent. The individual writes go
// unchecked because the writer remembers the first failure until the end.
unsigned int stunEncodeMessage(const StunMessage *msg, char *buf, unsigned int buf_len, const char *password,
                               bool verbose) noexcept {
    if (!msg || !buf) return 0;
    writer w(buf, buf_len);
    if (verbose) LOG("Encoding stun message:");
    w.u16(msg->msg_type);
    w.u16(0);  // length, filled in last
    w.bytes(msg->id, sizeof(msg->id));

    if (msg->has_mapped_address)
        encode_address(&w, STUN_MAPPED_ADDRESS, msg->mapped_address, "MappedAddress", verbose);
    if (msg->has_response_address)
        encode_address(&w, STUN_RESPONSE_ADDRESS, msg->response_address, "ResponseAddress", verbose);
    if (msg->has_change_request) {
        if (verbose) LOG("Encoding ChangeRequest: %x", msg->change_request.value);
        w.u16(STUN_CHANGE_REQUEST);
        w.u16(4);
        w.u32(msg->change_request.value);
    }
    if (msg->has_source_address)
        encode_address(&w, STUN_SOURCE_ADDRESS, msg->source_address, "SourceAddress", verbose);
    if (msg->has_changed_address)
        encode_address(&w, STUN_CHANGED_ADDRESS, msg->changed_address, "ChangedAddress", verbose);
    if (msg->has_username) {
        if (verbose) LOG("Encoding Username: %u bytes", msg->username.size_value);
        encode_string(&w, STUN_USERNAME, msg->username);
    }
    if (msg->has_password) {
        if (verbose) LOG("Encoding Password");
        encode_string(&w, STUN_PASSWORD, msg->password);
    }
    if (msg->has_error_code) {
        const StunAtrError &e = msg->error_code;
        uint16_t n = e.size_reason < STUN_MAX_REASON - 1 ? e.size_reason : STUN_MAX_REASON - 1;
        if (verbose) LOG("Encoding ErrorCode: class=%u number=%u", e.error_class, e.number);
        w.u16(STUN_ERROR_CODE);
        w.u16(static_cast<uint16_t>(4 + n));
        w.u16(0);
        w.u8(e.error_class);
        w.u8(e.number);
        w.bytes(e.reason, n);
    }
    if (msg->has_unknown_attributes) {
        const StunAtrUnknown &u = msg->unknown_attributes;
        unsigned int n = u.num_attributes < STUN_MAX_UNKNOWN ? u.num_attributes : STUN_MAX_UNKNOWN;
        // An odd count repeats the last type, so the value stays a multiple of 4.
        unsigned int slots = (n + 1) / 2 * 2;
        if (verbose) LOG("Encoding UnknownAttribute: %u types", n);
        w.u16(STUN_UNKNOWN_ATTRIBUTES);
        w.u16(static_cast<uint16_t>(2 * slots));
        // Three types give 4 slots and 8 value bytes, the third type filling the last slot. With n
        // at 0 there are no slots, so n - 1 is never evaluated.
        for (unsigned int i = 0; i < slots; i++) w.u16(u.attr_type[i < n ? i : n - 1]);
    }
    if (msg->has_reflected_from)
        encode_address(&w, STUN_REFLECTED_FROM, msg->reflected_from, "ReflectedFrom", verbose);
    if (password && *password) LOG("no message integrity: a password is not supported");

    // Must come before the length is patched in, since put16_at does not check that the header was
    // ever written.
    if (!w.ok()) {
        LOG("stun message does not fit in %u bytes", buf_len);
        return 0;
    }
    // The length field leaves out the 20-byte header: a 28-byte Binding Request carries 8 here.
    w.put16_at(2, static_cast<uint16_t>(w.length() - STUN_HEADER_BYTES));
    return w.length();
}

// Returns 1 when the header and all attributes are good, else 0. msg is cleared first and filled
// as parsing goes, so after 0 it may hold some attributes and must not be relied on.
int stunParseMessage(const char *data, unsigned int length, StunMessage *msg, bool verbose) noexcept {
    if (!msg) return 0;
    *msg = StunMessage{};
    if (!data || length < STUN_HEADER_BYTES) {
        if (verbose) LOG("Bad message");
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    msg->msg_type = get16(p);
    msg->msg_length = get16(p + 2);
    memcpy(msg->id, p + 4, sizeof(msg->id));
    // Every SIP datagram passes here too: say nothing of a header that does not fit.
    if (static_cast<unsigned int>(msg->msg_length) + STUN_HEADER_BYTES != length) {
        if (verbose)
            LOG("Message header length doesn't match message size: %u - %u", msg->msg_length, length);
        return 0;
    }
    const uint8_t *at = p + STUN_HEADER_BYTES;
    unsigned int left = msg->msg_length;
    while (left > 0) {
        if (left < 4) {
            LOG("attribute header larger than the rest of the message (%u bytes)", left);
            return 0;
        }
        uint16_t type = get16(at);
        unsigned int len = get16(at + 2);
        // Checked before the value is touched. Both operands are wider than the 16-bit field, so
        // len + 4 cannot wrap, and the subtraction from left further down cannot go below zero.
        if (len + 4 > left) {
            LOG("claims attribute is larger than size of message (attribute type=%x)", type);
            return 0;
        }
        if (!parse_attribute(type, at + 4, len, msg, verbose)) return 0;
        // Each round moves on by at least 4 bytes, so the loop ends even with zero-length
        // attributes. The next header is read directly after the value; no padding is skipped.
        at += 4 + len;
        left -= 4 + len;
    }
    return 1;
}

uint32_t stunRand() noexcept { return g_rand ? g_rand() : static_cast<uint32_t>(random64()); }

// Takes host order, highest byte first: 0xC0A80001 prints as 192.168.0.1.
void printStunAddress4(uint16_t port, uint32_t addr) noexcept {
    LOG("%u.%u.%u.%u:%u", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF, port);
}

// Restarts the idle period that phone_check_keepalive measures.
void phone_keepalive(phone *p) noexcept {
    if (p) p->last_activity = monotonic_seconds();
}

// Once the phone has been idle for keepalive_exp seconds, sends a tiny datagram to the registrar
// of each alias that has one, to keep the NAT mapping open. It returns 1 on every path, whether or
// not something was sent.
int phone_check_keepalive(void *arg) noexcept {
    auto *p = static_cast<phone *>(arg);
    if (!p) return 1;
    if (gi_no_keepalive) {
        LOG("no keepalive!");
        return 1;
    }
    if (monotonic_seconds() - p->last_activity < keepalive_exp) {
        LOG("no need to keepalive!");
        return 1;
    }
    LOG("UDP keepalive!");
    app *a = app_of(p);
    static const char k_keepalive[3] = {'\r', '\n', '\0'};
    // The test of a sits in the loop condition, so without an app the walk is skipped but the idle
    // period below still restarts.
    for (klist_item *gi = p->groups.head; a && gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *ai = g->aliases.head; ai; ai = ai->next) {
            auto *al = static_cast<alias *>(ai->obj);
            if (!al->s_server || al->s_server->empty()) continue;
            std::string host;
            int port = 0;
            // A malformed address skips just this alias; the remaining ones still get their
            // keepalive.
            if (!split_host_port(*al->s_server, k_keepalive_port, &host, &port)) {
                LOG("bad registrar address: %s", al->s_server->c_str());
                continue;
            }
            // sizeof counts the NUL, so three bytes go out: CR, LF and NUL.
            msg_send(a, k_keepalive, sizeof(k_keepalive), host.c_str(), port);
        }
    }
    // Restarted even if no alias had a usable server, so the next walk comes after another full
    // idle period rather than on the next call.
    phone_keepalive(p);
    return 1;
}

// Builds a Binding Request with no change flags, records it and sends it to the configured server.
// It does not wait: the answer arrives later and is matched by stun_take_answer. It returns 1 on
// every path.
int phone_stun(void *arg) noexcept {
    auto *p = static_cast<phone *>(arg);
    if (!p) return 1;
    LOG("stun msg sending!");
    app *a = app_of(p);
    if (!a || !p->stun_server || p->stun_server->empty()) return 1;
    std::string host;
    int port = 0;
    if (!split_host_port(*p->stun_server, STUN_DEFAULT_PORT, &host, &port)) {
        LOG("bad STUN server: %s", p->stun_server->c_str());
        return 1;
    }
    LOG("STUN server:%s, gs_buffer:%s", p->stun_server->c_str(), host.c_str());
    StunMessage req;
    stunBuildReqSimple(&req, "", false, false, 0);
    char buf[k_request_buffer];
    unsigned int len = stunEncodeMessage(&req, buf, sizeof(buf), "", true);
    if (len == 0) return 1;
    // Recorded before sending, so the id is already known when an answer comes in. The host is
    // kept as text, and a name is looked up again when the answer is checked.
    remember(req, host, port);
    msg_send(a, buf, len, host.c_str(), port);
    return 1;
}

// Returns 1 when msg answers a live request and came from the server that request was sent to, and
// uses that request up. Only the id and the source are compared; the type and the mapped address
// in msg are not examined here.
int stun_take_answer(app *a, const StunMessage *msg, const sockaddr_in *from) noexcept {
    if (!a || !msg || !from || from->sin_family != AF_INET) return 0;
    for (kept_request &k : g_kept) {
        if (!k.live || memcmp(k.id, msg->id, sizeof(k.id)) != 0) continue;
        in_addr server{};
        // A dotted address converts directly; a name goes through resolver_lookup. Either way the
        // value is in network order, so it compares with sin_addr as it stands, while the port has
        // to be converted to host order first.
        if (!inet_aton(k.host.c_str(), &server)) server.s_addr = resolver_lookup(&a->resolver, k.host.c_str());
        // An address of 0 counts as unknown and is refused. The request stays live after a
        // mismatch, so a datagram from the wrong source does not stop the real answer from being
        // accepted later.
        if (server.s_addr == 0 || server.s_addr != from->sin_addr.s_addr || ntohs(from->sin_port) != k.port)
            return 0;
        // Used up: a repeated copy of the same answer finds no live request and gets 0.
        k.live = false;
        return 1;
    }
    return 0;
}

// After this, answers to requests already sent are refused, because stun_take_answer skips slots
// that are not live. The old ids and hosts stay in place until overwritten.
void stun_forget_requests() noexcept {
    for (kept_request &k : g_kept) k.live = false;
    g_next_kept = 0;
}

void stun_set_rand(stun_rand_fn fn) noexcept { g_rand = fn; }
