// The relay client: a SOCKS 5 tunnel for the SIP datagrams. relay_bind logs in
// to the relay server over a TCP control connection (username/password or our
// private method that also yields a one-byte payload key), asks for a UDP
// association and learns where to send. Every SIP datagram then travels to the
// relay peer behind a 10-byte address header; a 10-byte keepalive packet on
// both the control connection and the UDP path tells us the tunnel is alive.
//
// A worked example (user "a", command 3, method 2):
//   -> 05 01 02                        greeting: one method, username/password
//   <- 05 02                           the server takes it
//   -> 01 01 61 02 70 77               user "a", password "pw"
//   <- 01 00                           accepted
//   -> 05 03 00 01 00000000 1f90       UDP ASSOCIATE from our port 8080
//   <- 05 00 00 01 c0000201 2710       relay peer 192.0.2.1:10000
//   -> db 00 00 01 000000000000        first keepalive (TCP, then UDP)
#include "net/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "core/log.h"
#include "phone/phone.h"
#include "sip/md5.h"

// The file as the log prefix names it.
#define RELAY_FILE "src/relay.cpp"
// The argument must be a string literal, since it is glued to the format text. These stay macros
// so that __func__ and __LINE__ name the place that logs.
#define RELAY_LOG_POINT(what) LOG("%s:%s:%d: " what "\n", __func__, RELAY_FILE, __LINE__)
#define RELAY_CHECK_POINT() RELAY_LOG_POINT("CHECK POINT")
#define RELAY_FAILED() RELAY_LOG_POINT("FAILED")
// %m reads errno when the text is formatted: keep the failing call's value.
#define RELAY_SYS_ERROR(err)                                                                     \
    do {                                                                                         \
        errno = (err);                                                                           \
        LOG("%s:%s:%d: SYS ERROR: %m\n", __func__, RELAY_FILE, __LINE__);         \
    } while (0)

namespace {

constexpr uint8_t SOCKS_VERSION = 5;
constexpr uint8_t AUTH_VERSION = 1;
constexpr uint8_t METHOD_NONE = 0;
constexpr uint8_t METHOD_USERPASS = 2;
constexpr uint8_t METHOD_ORV = 219;
// Equal to METHOD_ORV in value but separate in role: as a datagram's first byte it tells a
// keepalive from data, whose header must start with 0 when it arrives.
constexpr uint8_t KEEPALIVE_MARK = 219;
constexpr uint8_t KEEPALIVE_REQUEST = 0;
constexpr uint8_t KEEPALIVE_ANSWER = 1;
// The association request, its reply, a keepalive and the header before a payload all have this
// length, which lets one size serve for sending, receiving and draining.
constexpr size_t HEADER_LEN = 10;
// User name and password lengths travel in a single byte.
constexpr size_t MAX_CREDENTIAL = 255;
// Counts keepalives sent since the last answer. Six calls in a row may go unanswered; the seventh
// reports the tunnel as lost.
constexpr int MAX_MISSES = 6;
constexpr int RANDOM_PORT_TRIES = 10;
// At most this many packets are taken off the control connection per keepalive.
constexpr int MAX_DRAIN = 64;

// Deadlines use the monotonic clock, so setting the wall clock neither shortens nor stretches a
// wait.
int64_t now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// GRND_NONBLOCK makes the call fail at once instead of stalling while the kernel's pool is not
// ready; random() mixed with the microseconds then stands in. The value picks a local port.
uint32_t random_u32() noexcept {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(random()) ^ static_cast<uint32_t>(tv.tv_usec);
}

// An answer comes out as db 01 00 01 followed by six zeros. Byte 3 holds the same 1 that marks an
// IPv4 address in the other 10-byte packets.
void make_keepalive(uint8_t out[HEADER_LEN], uint8_t kind) noexcept {
    memset(out, 0, HEADER_LEN);
    out[0] = KEEPALIVE_MARK;
    out[1] = kind;
    out[3] = 1;
}

// Reads the flags first and changes just O_NONBLOCK, so other flags of the descriptor survive.
// Returns -1 with errno set on failure.
int set_blocking(int fd, bool blocking) noexcept {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -1;
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl);
}

// Reading SO_ERROR also clears it, so a second call would report 0; callers keep the result. A
// failing getsockopt is reported as its own error code.
int pending_error(int fd) noexcept {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Connects within `limit` seconds: 0 or the error code.
int timed_connect(int fd, const sockaddr_in *to, int limit) noexcept {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to->sin_addr, ip, sizeof ip);
    LOG("%s:%d\n", ip, ntohs(to->sin_port));
    // A non-blocking connect returns at once with EINPROGRESS, and the wait moves to poll, where
    // it can be bounded. Blocking mode is restored on success; after an error the descriptor stays
    // non-blocking.
    if (set_blocking(fd, false) != 0) {
        int err = errno;
        RELAY_SYS_ERROR(err);
        return err;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(to), sizeof *to) == 0) {
        set_blocking(fd, true);
        return 0;
    }
    if (errno != EINPROGRESS) {
        int err = errno;
        RELAY_SYS_ERROR(err);
        return err;
    }
    // The end time is fixed once and the remainder recomputed on each turn, so a signal that
    // interrupts poll does not restart the full limit.
    const int64_t deadline = now_ms() + static_cast<int64_t>(limit) * 1000;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left > INT32_MAX ? INT32_MAX : left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            RELAY_SYS_ERROR(err);
            return err;
        }
        if (n == 0) {
            if (now_ms() < deadline) continue;
            RELAY_FAILED();
            return ETIMEDOUT;
        }
        // A refused or failed connect also wakes poll, so readiness alone proves nothing here and
        // SO_ERROR decides. With no error pending, POLLIN can simply mean that the server has
        // already sent something, and the connection counts as made.
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            int err = pending_error(fd);
            if (err != 0) {
                LOG("socket error %s\n", strerror(err));
                return err;
            }
        }
        set_blocking(fd, true);
        return 0;
    }
}

// Moves exactly `len` bytes over the control connection within the relay's
// time limit: 0, or ETIMEDOUT, EPIPE (the server closed it) or the error.
int transfer_exact(relay *r, uint8_t *data, size_t len, bool sending) noexcept {
    const int fd = r->control_socket;
    const bool limited = r->timeout > 0;
    // The limit covers one call, however many pieces it needs, and starts afresh with the next. A
    // login made of several exchanges can therefore take several times r->timeout. A timeout of 0
    // or less waits without end.
    const int64_t deadline = now_ms() + static_cast<int64_t>(limited ? r->timeout : 0) * 1000;
    size_t done = 0;
    while (done < len) {
        int wait_ms = -1;
        if (limited) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return ETIMEDOUT;
            wait_ms = static_cast<int>(left > INT32_MAX ? INT32_MAX : left);
        }
        pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        // POLLHUP is not treated as an error here: bytes the server sent before closing can still
        // be read, and the close then shows up as a recv result of 0.
        if (p.revents & POLLERR) {
            int err = pending_error(fd);
            if (err != 0) return err;
        }
        // The socket is back in blocking mode after the connect, so MSG_DONTWAIT keeps a false
        // wake-up from blocking past the deadline; EAGAIN goes back to poll. MSG_NOSIGNAL turns a
        // write to a closed connection into EPIPE instead of a SIGPIPE that could end the process.
        ssize_t k = sending ? send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : recv(fd, data + done, len - done, MSG_DONTWAIT);
        // The loop condition keeps the requested size above zero, so 0 can be read as a closed
        // connection and not as an empty request.
        if (k == 0) return EPIPE;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno;
        }
        done += static_cast<size_t>(k);
    }
    return 0;
}

// Both return 0 or an error code, not a byte count. After an error part of the data may already
// have moved, so the stream position is unknown and the exchange cannot be resumed.
int sendn(relay *r, uint8_t *data, size_t len) noexcept { return transfer_exact(r, data, len, true); }
int recvn(relay *r, uint8_t *data, size_t len) noexcept { return transfer_exact(r, data, len, false); }

bool has_text(const std::string &s, bool has) noexcept { return has && !s.empty(); }

// The private authentication packet into the command buffer; its length, or -1.
int relay_orv_auth(relay *r) noexcept {
    LOG("using the new encrypt method");
    if (!has_text(r->user, r->has_user)) {
        LOG("user name missing");
        return -1;
    }
    if (!has_text(r->passwd, r->has_passwd)) {
        LOG("password missing");
        return -1;
    }
    const size_t ulen = r->user.size();
    const size_t plen = r->passwd.size();
    // 22 is one version byte, one length byte, the 4-byte nonce and the 16-byte MD5 digest; user
    // "a" gives 23 bytes. The password enters the digest and is not itself part of the packet.
    const size_t total = ulen + 22;
    if (ulen > MAX_CREDENTIAL || plen > MAX_CREDENTIAL || total > sizeof r->cmd_buffer) {
        RELAY_FAILED();
        return -1;
    }
    uint32_t nonce = 0;
    // A nonce whose low byte is 0 would leave the payload in the clear.
    for (int i = 0; i < 1000000 && (nonce & 0xff) == 0; i++) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        nonce = static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec);
    }
    // Reached with a zero low byte only if the loop ran out of tries; setting bit 0 makes that
    // byte 1.
    if ((nonce & 0xff) == 0) nonce |= 1;
    // The whole nonce is kept, but relay_sendto and relay_recvfrom use its low byte alone: a nonce
    // of 0x1234565a gives the key 0x5a.
    r->xor_key = nonce;
    r->encrypt = 1;

    uint8_t *b = r->cmd_buffer;
    // The packet and the digest take the same four big-endian bytes, so the result does not depend
    // on the byte order of the device.
    const uint32_t wire = htonl(nonce);
    b[0] = AUTH_VERSION;
    b[1] = static_cast<uint8_t>(ulen);
    memcpy(b + 2, r->user.data(), ulen);
    memcpy(b + 2 + ulen, &wire, 4);
    MD5_CTX ctx;
    // The order user name, nonce, password is part of the protocol: a different order yields a
    // different digest. It lands behind the nonce, at offset 6 + ulen.
    MD5Init(&ctx);
    MD5Update(&ctx, r->user.data(), ulen);
    MD5Update(&ctx, &wire, 4);
    MD5Update(&ctx, r->passwd.data(), plen);
    MD5Final(b + 6 + ulen, &ctx);
    return static_cast<int>(total);
}

// The username/password packet into the command buffer; its length, or -1.
int simple_auth(relay *r) noexcept {
    LOG("using the simple auth method");
    if (!has_text(r->user, r->has_user)) {
        LOG("user name missing");
        return -1;
    }
    if (!has_text(r->passwd, r->has_passwd)) {
        LOG("password missing");
        return -1;
    }
    const size_t ulen = r->user.size();
    const size_t plen = r->passwd.size();
    // Three bytes are the version and the two lengths: user "a" with password "pw" makes 3 + 1 + 2
    // = 6. With both texts at 255 the packet has 513 bytes, within the 1024 of the command buffer.
    const size_t total = 3 + ulen + plen;
    if (ulen > MAX_CREDENTIAL || plen > MAX_CREDENTIAL || total > sizeof r->cmd_buffer) {
        RELAY_FAILED();
        return -1;
    }
    uint8_t *b = r->cmd_buffer;
    b[0] = AUTH_VERSION;
    b[1] = static_cast<uint8_t>(ulen);
    memcpy(b + 2, r->user.data(), ulen);
    b[2 + ulen] = static_cast<uint8_t>(plen);
    memcpy(b + 3 + ulen, r->passwd.data(), plen);
    return static_cast<int>(total);
}

// Returns -1 so that callers can leave with one statement. last_error usually holds an errno
// value, but after a refused association or an error header it holds the relay's own code.
int fail(relay *r, int err) noexcept {
    r->last_error = err;
    return -1;
}

// Binds the UDP socket; 0, or the error. Outside bind-ext1 mode port 0 means a
// random port from 5000 up, tried a few times.
int bind_udp(relay *r, uint16_t port) noexcept {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // With bind_ext1, port 0 goes to the kernel, which picks a free port; the server later tells
    // which port it uses.
    if (port != 0 || r->bind_ext1) {
        local.sin_port = htons(port);
        if (bind(r->socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) return 0;
        int err = errno;
        RELAY_SYS_ERROR(err);
        return err;
    }
    int err = EADDRINUSE;
    for (int i = 0; i < RANDOM_PORT_TRIES; i++) {
        // The remainder runs from 0 to 60535, so ports run from 5000 to 65535: a random 60535
        // gives 65535 and 60536 wraps to 5000.
        local.sin_port = htons(static_cast<uint16_t>(5000 + random_u32() % (65535 - 5000 + 1)));
        if (bind(r->socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) return 0;
        // Every bind error leads to another try, not just a port in use; the last one is what the
        // caller gets.
        err = errno;
    }
    LOG("cannot bind the relay's UDP socket to a random port: %s", strerror(err));
    return err;
}

// `want`: the bind request's address (the wildcard or the server) and port.
int relay_do_cmd(relay *r, const sockaddr_in &want) noexcept {
    // The steps build on each other: bind the UDP socket, connect over TCP, agree on a method, log
    // in, ask for the association. The peer, the reported name and the established state are
    // stored together at the end, so on a new relay a failure part way leaves relay_sendto and
    // relay_recvfrom refusing to work.
    RELAY_CHECK_POINT();
    int err = bind_udp(r, ntohs(want.sin_port));
    if (err != 0) return fail(r, err);
    // The port may have been picked at random or by the kernel, so it is read back from the
    // socket: the association request has to name the real one.
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(r->socket, reinterpret_cast<sockaddr *>(&bound), &blen) != 0) {
        err = errno;
        RELAY_SYS_ERROR(err);
        return fail(r, err);
    }
    // In bind_ext1 mode the request carries port 0, and the server appends a port of its own to
    // the reply.
    const uint16_t request_port = r->bind_ext1 ? 0 : ntohs(bound.sin_port);

    if (r->control_socket >= 0) close(r->control_socket);
    r->control_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r->control_socket < 0) {
        err = errno;
        RELAY_SYS_ERROR(err);
        return fail(r, err);
    }
    if (r->timeout > 0) {
        err = timed_connect(r->control_socket, &r->server, r->timeout);
    } else {
        err = connect(r->control_socket, reinterpret_cast<const sockaddr *>(&r->server), sizeof r->server) == 0
                  ? 0
                  : errno;
    }
    if (err != 0) {
        RELAY_FAILED();
        return fail(r, err);
    }

    // One buffer serves for all messages, and each answer overwrites the request before it.
    // Whatever is needed later has to be copied out first, as is done with the chosen method.
    uint8_t *b = r->cmd_buffer;
    size_t glen = 3;
    if (r->encrypt) {
        LOG("the new encrypt method enabled");
        // The greeting becomes 05 02 db 02: two methods, the private one listed first.
        b[0] = SOCKS_VERSION, b[1] = 2, b[2] = METHOD_ORV, b[3] = METHOD_USERPASS;
        glen = 4;
    } else {
        b[0] = SOCKS_VERSION, b[1] = 1, b[2] = METHOD_USERPASS;
    }
    if ((err = sendn(r, b, glen)) != 0 || (err = recvn(r, b, 2)) != 0) {
        LOG("method negotiation failed: %s", strerror(err));
        return fail(r, err);
    }
    const uint8_t method = b[1];
    // Method 0 is taken although we never offer it: such a server wants no login.
    const bool offered =
        method == METHOD_NONE || method == METHOD_USERPASS || (r->encrypt && method == METHOD_ORV);
    if (b[0] != SOCKS_VERSION || !offered) {
        LOG("relay server chose no method of ours (version %d, method %d)", b[0], method);
        return fail(r, EACCES);
    }
    // Stays 0 when the server chose method 0; the login is then skipped and the association
    // request follows at once.
    int auth_len = 0;
    if (method == METHOD_USERPASS) {
        auth_len = simple_auth(r);
        if (auth_len < 0) return fail(r, EACCES);
    } else if (method == METHOD_ORV) {
        LOG("using the orv encrypt auth method");
        auth_len = relay_orv_auth(r);
        if (auth_len < 0) return fail(r, EACCES);
    }
    if (auth_len > 0) {
        err = sendn(r, b, static_cast<size_t>(auth_len));
        // The packet held the account: do not leave it lying in the buffer.
        memset(b, 0, static_cast<size_t>(auth_len));
        if (err != 0 || (err = recvn(r, b, 2)) != 0) {
            LOG("authentication exchange failed: %s", strerror(err));
            return fail(r, err);
        }
        if (b[0] != AUTH_VERSION || b[1] != 0) {
            LOG("relay server refused the login (version %d, status %d)", b[0], b[1]);
            return fail(r, EACCES);
        }
    }

    r->command = r->udp_ext1 ? 4 : 3;
    char want_ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &want.sin_addr, want_ip, sizeof want_ip);
    LOG("cmd=%d %s:%d\n", r->command, want_ip, request_port);
    b[0] = SOCKS_VERSION;
    b[1] = static_cast<uint8_t>(r->command);
    b[2] = 0;
    b[3] = 1;
    // The address is already in network order and is copied as it stands, while request_port is in
    // host order and needs htons.
    memcpy(b + 4, &want.sin_addr, 4);
    const uint16_t wire_port = htons(request_port);
    memcpy(b + 8, &wire_port, 2);
    if ((err = sendn(r, b, HEADER_LEN)) != 0) {
        LOG("sendn error: %s\n", strerror(err));
        return fail(r, err);
    }
    if ((err = recvn(r, b, HEADER_LEN)) != 0) {
        LOG("recvn error: %s\n", strerror(err));
        return fail(r, err);
    }
    sockaddr_in peer{};
    // A positive result can be the server's reply code as well as an errno value, and it goes into
    // last_error unchanged.
    err = relay_parse_reply(b, &peer);
    if (err != 0) {
        LOG("relay server refused the association: reply %d", err);
        return fail(r, err);
    }
    const uint8_t peer_ip[4] = {b[4], b[5], b[6], b[7]};

    sockaddr_in name = bound;
    name.sin_family = AF_INET;
    name.sin_addr = r->server.sin_addr;
    if (r->bind_ext1) {
        uint8_t p[2];
        if ((err = recvn(r, p, 2)) != 0) {
            LOG("recvn error: %s\n", strerror(err));
            return fail(r, err);
        }
        // The two bytes arrive in network order, which is what sin_port holds, so they are copied
        // without conversion: 1f 90 reads as port 8080.
        memcpy(&name.sin_port, p, 2);
        LOG("udp bind ext1 mode: port = %d", ntohs(name.sin_port));
    }
    LOG("udp bind succeed: %d.%d.%d.%d:%d/%d", peer_ip[0], peer_ip[1], peer_ip[2], peer_ip[3], ntohs(name.sin_port),
        ntohs(peer.sin_port));
    // The stream has no framing, so the extras must be read in this order: two port bytes if
    // bind_ext1 is on, then four channel bytes for command 4. Both must be gone before the first
    // keepalive, because relay_keepalive cuts the stream into 10-byte packets and would be out of
    // step from then on.
    if (r->command == 4) {
        if ((err = recvn(r, r->channel_id, 4)) != 0) {
            LOG("recvn error: %s\n", strerror(err));
            return fail(r, err);
        }
        uint32_t id = 0;
        memcpy(&id, r->channel_id, 4);
        LOG("cmd=%d channel_id=%" PRIx32, r->command, ntohl(id));
    }
    r->relay_peer = peer;
    r->sock_name = name;
    r->state = RELAY_STATE_ESTABLISHED;
    // Must come after relay_peer is set, since one keepalive goes there. A failure is merely
    // logged and last_error is cleared below, so the bind still succeeds; later timer calls judge
    // the tunnel. This call already raises miss_count to 1.
    if (relay_keepalive(r) != 0) LOG("first relay keepalive failed: %s", strerror(r->last_error));
    LOG("bind socket %d", r->control_socket);
    r->last_error = 0;
    return 0;
}

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) noexcept {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Only the relay sends us datagrams; with a reply that named no address, the
// relay server's own address stands for it.
bool from_relay(const relay *r, const sockaddr_in &src) noexcept {
    if (src.sin_family != AF_INET) return false;
    if (same_addr(src, r->relay_peer)) return true;
    // The source port must still equal the one in the reply.
    return r->relay_peer.sin_addr.s_addr == htonl(INADDR_ANY) &&
           src.sin_addr.s_addr == r->server.sin_addr.s_addr && src.sin_port == r->relay_peer.sin_port;
}

}  // namespace

// The version and address type are tested before the reply code, so 05 05 00 01 returns 5 while 05
// 05 00 03 returns EPROTO. peer is written on success only. Byte 2 is not looked at.
int relay_parse_reply(const uint8_t reply[10], sockaddr_in *peer) noexcept {
    if (!reply || !peer) return EINVAL;
    if (reply[0] != SOCKS_VERSION || reply[3] != 1) return EPROTO;
    if (reply[1] != 0) return reply[1];
    *peer = sockaddr_in{};
    peer->sin_family = AF_INET;
    memcpy(&peer->sin_addr, reply + 4, 4);
    memcpy(&peer->sin_port, reply + 8, 2);
    return 0;
}

// Opens just the UDP socket; nothing is sent and no server is contacted until relay_bind. Without
// an object there is no last_error, so failures are told through errno, which is saved across the
// delete. The caller releases the result with relay_close.
relay *relay_socket(int family, int type, int protocol) noexcept {
    if (family != AF_INET) {
        errno = EINVAL;
        return nullptr;
    }
    auto *r = new (std::nothrow) relay;
    if (!r) return nullptr;
    r->family = family;
    r->type = type;
    r->protocol = protocol;
    r->socket = ::socket(family, type, protocol);
    if (r->socket < 0) {
        int err = errno;
        delete r;
        errno = err;
        return nullptr;
    }
    return r;
}

namespace {

// A null value removes the text. The flag changes after the assignment, so when memory runs out
// the old text and flag remain. Exceptions stop here because the callers are noexcept.
int set_text(std::string *dst, bool *has, const void *value) noexcept {
    try {
        if (value) {
            *dst = static_cast<const char *>(value);
            *has = true;
        } else {
            dst->clear();
            *has = false;
        }
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

// Options are just stored and take effect where they are read: the server, account and mode flags
// in relay_bind, the encrypt flag also on each datagram. Set them before binding; switching
// encrypt afterwards would change how payloads are coded in mid-tunnel.
int relay_setopt(relay *r, int option, const void *value) noexcept {
    if (!r) return -1;
    switch (option) {
        case RELAY_OPT_TIMEOUT:
        case RELAY_OPT_ENCRYPT:
        case RELAY_OPT_UDP_EXT1:
        case RELAY_OPT_BIND_EXT1: {
            if (!value) {
                r->last_error = EINVAL;
                return -1;
            }
            int v;
            // memcpy lets the caller's pointer have any alignment. The option must point to a full
            // int.
            memcpy(&v, value, sizeof v);
            if (option == RELAY_OPT_TIMEOUT) r->timeout = v;
            if (option == RELAY_OPT_ENCRYPT) r->encrypt = v;
            if (option == RELAY_OPT_UDP_EXT1) r->udp_ext1 = v;
            if (option == RELAY_OPT_BIND_EXT1) r->bind_ext1 = v;
            break;
        }
        case RELAY_OPT_SERVER: {
            if (!value) {
                r->last_error = EINVAL;
                return -1;
            }
            sockaddr_in sa;
            memcpy(&sa, value, sizeof sa);
            if (sa.sin_family != AF_INET) {
                r->last_error = EINVAL;
                return -1;
            }
            r->server = sa;
            break;
        }
        case RELAY_OPT_USER:
            if (set_text(&r->user, &r->has_user, value) != 0) {
                r->last_error = ENOMEM;
                return -1;
            }
            break;
        case RELAY_OPT_PASSWD:
            if (set_text(&r->passwd, &r->has_passwd, value) != 0) {
                r->last_error = ENOMEM;
                return -1;
            }
            break;
        default:
            r->last_error = EINVAL;
            return -1;
    }
    r->last_error = 0;
    return 0;
}

// Blocks the caller through the whole TCP exchange. The server option has to be set first, because
// the requested address must be the wildcard or that server's address.
int relay_bind(relay *r, const struct sockaddr *addr, socklen_t len) noexcept {
    if (!r) return -1;
    RELAY_CHECK_POINT();
    if (!addr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) {
        RELAY_FAILED();
        return fail(r, EINVAL);
    }
    sockaddr_in want;
    memcpy(&want, addr, sizeof want);
    if (want.sin_addr.s_addr != htonl(INADDR_ANY) && want.sin_addr.s_addr != r->server.sin_addr.s_addr) {
        RELAY_FAILED();
        return fail(r, EINVAL);
    }
    r->command = r->udp_ext1 ? 4 : 3;
    if (r->bind_ext1) {
        LOG("relay bind ext1 mode used !!!");
        // The caller's port is dropped in this mode, so the kernel chooses the local one.
        want.sin_port = 0;
    }
    RELAY_CHECK_POINT();
    return relay_do_cmd(r, want);
}

// The relay keeps ownership of the descriptor: relay_close closes it, so a caller must not close
// it as well.
int relay_socket_no(relay *r) noexcept { return r ? r->socket : -1; }

int relay_getsockname(relay *r, struct sockaddr *addr, socklen_t *len) noexcept {
    if (!r) return -1;
    if (r->state != RELAY_STATE_ESTABLISHED || !addr || !len ||
        *len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        r->last_error = EINVAL;
        return -1;
    }
    memcpy(addr, &r->sock_name, sizeof r->sock_name);
    *len = sizeof r->sock_name;
    return 0;
}

ssize_t relay_sendto(relay *r, const void *data, size_t len, int flags, const struct sockaddr *to,
                     socklen_t tolen) noexcept {
    if (!r) return -1;
    if (r->state != RELAY_STATE_ESTABLISHED || r->type != SOCK_DGRAM) {
        RELAY_FAILED();
        return fail(r, ENOTTY);
    }
    if (!to || tolen < static_cast<socklen_t>(sizeof(sockaddr_in)) || to->sa_family != AF_INET ||
        (!data && len > 0)) {
        return fail(r, EINVAL);
    }
    // A separate buffer puts header and payload into one datagram and leaves the caller's data
    // unchanged by the XOR below.
    std::vector<uint8_t> packet;
    try {
        packet.resize(len + HEADER_LEN);
    } catch (...) {
        return fail(r, ENOMEM);
    }
    sockaddr_in dest;
    memcpy(&dest, to, sizeof dest);
    if (r->command == 4) {
        memcpy(packet.data(), r->channel_id, 4);
    } else {
        packet[3] = 1;
    }
    memcpy(packet.data() + 4, &dest.sin_addr, 4);
    memcpy(packet.data() + 8, &dest.sin_port, 2);
    if (len > 0) memcpy(packet.data() + HEADER_LEN, data, len);
    // The header stays readable for the relay; the XOR starts behind it. With key 0x5a the byte
    // 0x49 becomes 0x13, and the same XOR turns it back. xor_key is 0 until relay_orv_auth has
    // run, and then the bytes stay as they are.
    if (r->encrypt) {
        const uint8_t key = static_cast<uint8_t>(r->xor_key & 0xff);
        for (size_t i = HEADER_LEN; i < packet.size(); i++) packet[i] ^= key;
    }
    ssize_t n = ::sendto(r->socket, packet.data(), packet.size(), flags | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&r->relay_peer), sizeof r->relay_peer);
    if (n < 0) {
        int err = errno;
        RELAY_SYS_ERROR(err);
        return fail(r, err);
    }
    if (n < static_cast<ssize_t>(HEADER_LEN)) return fail(r, EMSGSIZE);
    // The caller counts payload bytes: a 400-byte message goes out as 410 and returns 400.
    return n - static_cast<ssize_t>(HEADER_LEN);
}

ssize_t relay_recvfrom(relay *r, void *buf, size_t size, int flags, struct sockaddr *from,
                       socklen_t *fromlen) noexcept {
    if (!r) return -1;
    // Tested before recvmsg, because a datagram once read is gone and would be lost to a bad
    // argument.
    if (from && (!fromlen || *fromlen < static_cast<socklen_t>(sizeof(sockaddr_in)))) return fail(r, EINVAL);
    if (r->state != RELAY_STATE_ESTABLISHED) return fail(r, ENOTTY);
    if (!buf) size = 0;

    uint8_t header[HEADER_LEN];
    // The kernel splits the datagram: ten bytes go to the local header and the rest straight into
    // the caller's buffer, so nothing has to be moved afterwards.
    iovec iov[2] = {{header, HEADER_LEN}, {buf, size}};
    sockaddr_in src{};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = iov;
    msg.msg_iovlen = size > 0 ? 2 : 1;
    ssize_t n = recvmsg(r->socket, &msg, flags);
    if (n < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK) RELAY_SYS_ERROR(err);
        return fail(r, err);
    }
    if (!from_relay(r, src)) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &src.sin_addr, ip, sizeof ip);
        LOG("datagram from %s:%d is not from the relay: dropped", ip, ntohs(src.sin_port));
        // EAGAIN tells the caller that there is no SIP data this time, although a datagram was
        // consumed. Keepalives end the same way.
        return fail(r, EAGAIN);
    }
    if (n < static_cast<ssize_t>(HEADER_LEN)) return fail(r, EDOM);

    if (header[0] == KEEPALIVE_MARK) {
        if (header[1] == KEEPALIVE_REQUEST) {
            uint8_t answer[HEADER_LEN];
            make_keepalive(answer, KEEPALIVE_ANSWER);
            if (::sendto(r->socket, answer, sizeof answer, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&r->relay_peer), sizeof r->relay_peer) < 0) {
                int err = errno;
                RELAY_SYS_ERROR(err);
                return fail(r, err);
            }
        } else if (header[1] == KEEPALIVE_ANSWER) {
            // Answers on the UDP path are noticed here, so this function has to be called
            // regularly for them to count.
            r->miss_count = 0;
        }
        return fail(r, EAGAIN);
    }
    if (header[0] != 0) return fail(r, EDOM);
    // A non-zero second byte is an error code from the relay and reaches the caller through
    // last_error. After that, byte 2 must be 0 and byte 3 must be 1, or the datagram is refused
    // with EDOM.
    if (header[1] != 0) return fail(r, header[1]);
    if (header[2] != 0 || header[3] != 1) return fail(r, EDOM);
    // Reports the original sender named in the header, not the relay the datagram came through.
    if (from) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        memcpy(&s.sin_addr, header + 4, 4);
        memcpy(&s.sin_port, header + 8, 2);
        memcpy(from, &s, sizeof s);
        *fromlen = sizeof s;
    }
    // Can be 0 for a datagram that is all header; that is no sign of a closed tunnel. A payload
    // larger than buf is cut to size, provided flags holds no MSG_TRUNC, which would make recvmsg
    // return the full length.
    const ssize_t payload = n - static_cast<ssize_t>(HEADER_LEN);
    if (r->encrypt && payload > 0) {
        const uint8_t key = static_cast<uint8_t>(r->xor_key & 0xff);
        auto *p = static_cast<uint8_t *>(buf);
        for (ssize_t i = 0; i < payload; i++) p[i] ^= key;
    }
    return payload;
}

// A successful send or receive does not clear the value, so read it directly after a call that
// returned -1.
int relay_get_last_error(relay *r) noexcept { return r ? r->last_error : EINVAL; }

int relay_keepalive(relay *r) noexcept {
    if (!r) return -1;
    uint8_t packet[HEADER_LEN];
    if (r->control_socket >= 0) {
        // Take whole packets only: a packet split by TCP waits in the socket
        // until its last byte is there.
        for (int i = 0; i < MAX_DRAIN; i++) {
            // The peek shows whether ten bytes are there without taking them, so a partial packet
            // stays whole for the next call. A result of 0 means the server has closed.
            ssize_t n = recv(r->control_socket, packet, sizeof packet, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                LOG("relay server closed the control connection");
                return fail(r, EPIPE);
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                int err = errno;
                RELAY_SYS_ERROR(err);
                return fail(r, err);
            }
            if (n < static_cast<ssize_t>(HEADER_LEN)) break;
            if (recv(r->control_socket, packet, sizeof packet, MSG_DONTWAIT) != static_cast<ssize_t>(HEADER_LEN))
                break;
            // Ten bytes that do not start with the mark have been consumed and are skipped without
            // an error.
            if (packet[0] != KEEPALIVE_MARK) continue;
            if (packet[1] == KEEPALIVE_REQUEST) {
                packet[1] = KEEPALIVE_ANSWER;
                if (send(r->control_socket, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                    static_cast<ssize_t>(HEADER_LEN)) {
                    int err = errno;
                    RELAY_FAILED();
                    return fail(r, err);
                }
            } else if (packet[1] == KEEPALIVE_ANSWER) {
                r->miss_count = 0;
            }
        }
        make_keepalive(packet, KEEPALIVE_REQUEST);
        if (send(r->control_socket, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(HEADER_LEN)) {
            int err = errno;
            RELAY_SYS_ERROR(err);
            return fail(r, err);
        }
    }
    make_keepalive(packet, KEEPALIVE_REQUEST);
    if (::sendto(r->socket, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&r->relay_peer),
                 sizeof r->relay_peer) < 0) {
        int err = errno;
        RELAY_SYS_ERROR(err);
        return fail(r, err);
    }
    // Draining comes first, so an answer waiting on the control connection resets the count before
    // it grows. Without answers the bind leaves it at 1, five timer calls bring it to 6, and the
    // sixth fails.
    if (r->miss_count < MAX_MISSES) {
        r->miss_count++;
        return 0;
    }
    LOG("relay keepalive: no answer to %d keepalives", r->miss_count);
    return fail(r, ETIMEDOUT);
}

// Accepts null and a relay that was not bound. The pointer and the descriptor from relay_socket_no
// are dead afterwards.
void relay_close(relay *r) noexcept {
    if (!r) return;
    if (r->socket >= 0) close(r->socket);
    if (r->control_socket >= 0) close(r->control_socket);
    delete r;
}

int phone_relay(void *arg) noexcept {
    auto *p = static_cast<phone *>(arg);
    // Without a relay there is nothing to check, and returning 1 keeps the timer armed.
    if (!p || !p->relay_handle) return 1;
    // Any failure ends the process, not just too many misses: a closed control connection or a
    // failed send is enough.
    if (relay_keepalive(p->relay_handle) != 0) {
        LOG("relay keepalive failed: %s", strerror(relay_get_last_error(p->relay_handle)));
        exit(-1);
    }
    return 1;
}
