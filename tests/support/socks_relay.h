// A small scriptable SOCKS 5 relay server for the tests, written on its own
// from the wire formats (it shares no code with the daemon): it takes one
// control connection, answers the greeting, the login (username/password or the
// private digest method with its one-byte payload key), the UDP association
// (standard or with channel id, optionally with a server-assigned port), and
// then relays datagrams between the client and the outside world through an
// external UDP socket, recording everything it saw. Fault knobs: the version
// bytes, method, status and reply code it answers, split writes, silence and a
// close at a chosen stage, answering keepalives or not.
//
// It runs in its own thread on 127.0.0.1 (or a given address); tests read its
// records through the accessors, which take its lock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <nettle/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace socks_test {

using bytes = std::vector<uint8_t>;

// The value never is the default of silent_at and close_at. go_on is not called with it, so a
// script left at its defaults runs through the whole talk.
enum class stage { never, greeting, auth, request, established };

// The server thread reads the script without a lock, so it is fixed once the Relay is built.
struct script {
    uint8_t method_version = 5;
    // 2 runs the username/password login and 219 the digest one. Any other value skips the login,
    // so the next bytes read are taken as the request.
    uint8_t method = 2;  // the method chosen
    uint8_t auth_version = 1;
    // Sent only when the login matches; a wrong login is answered with 1 whatever stands here. A
    // nonzero status is sent and then ends the negotiation.
    uint8_t auth_status = 0;
    uint8_t reply_version = 5;
    uint8_t reply_code = 0;
    uint8_t reply_atyp = 1;
    bool reply_zero_addr = false;           // bound address 0.0.0.0 in the reply
    // This port is only announced. The relay still receives on the socket that peer_addr() names.
    std::optional<uint16_t> assigned_port;  // two bytes after the reply
    std::optional<uint32_t> channel_id;     // four bytes after that
    bool split = false;                     // every answer written a byte at a time
    stage silent_at = stage::never;         // read this stage's packet, then say nothing
    stage close_at = stage::never;          // read this stage's packet, then close
    bool answer_keepalives = true;          // on both paths
    std::string user = "alice", passwd = "secret";
};

struct datagram {
    bytes data;
    sockaddr_in from{};
};

// One thread serves one client. Only that thread changes ctl_ and the records, and it does so
// under mu_, so it may read them without the lock while test threads must take it.
class Relay {
    template <class F>
    auto locked(F f) const -> decltype(f()) {
        // The mutex is not recursive, so f must not call an accessor or anything else that locks
        // mu_.
        std::lock_guard<std::mutex> g(mu_);
        return f();
    }

public:
    explicit Relay(script s, const std::string &addr = "127.0.0.1") : s_(std::move(s)) {
        ctl_listen_ = make_socket(SOCK_STREAM, addr);
        udp_ = make_socket(SOCK_DGRAM, addr);
        ext_ = make_socket(SOCK_DGRAM, addr);
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns, even if the thread has not reached accept yet.
        if (ctl_listen_ >= 0) listen(ctl_listen_, 4);
        if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
        ok_ = ctl_listen_ >= 0 && udp_ >= 0 && ext_ >= 0 && stop_pipe_[0] >= 0;
        // Started last, when the sockets, the pipe and the members' initial values are in place.
        // If any descriptor is missing no thread runs, and ok() tells the test so.
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The thread must be joined before the descriptors are closed, as it may still be polling
        // them.
        stop();
        for (int fd : {ctl_listen_, ctl_, udp_, ext_, stop_pipe_[0], stop_pipe_[1]})
            if (fd >= 0) close(fd);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Ends the server's thread; its sockets stay open (and unread) until the end.
    void stop() {
        if (thread_.joinable()) {
            // The byte is never read back, so the pipe stays readable: a stop seen inside
            // read_exact ends the negotiation, and the loop in run() then sees the same byte and
            // returns.
            if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
            thread_.join();
        }
    }

    bool ok() const { return ok_; }
    sockaddr_in server_addr() const { return name_of(ctl_listen_); }
    sockaddr_in peer_addr() const { return name_of(udp_); }
    sockaddr_in external_addr() const { return name_of(ext_); }

    // Records (copies, under the lock).
    bytes greeting() const { return get(&Relay::greeting_); }
    bytes auth_packet() const { return get(&Relay::auth_); }
    bytes request() const { return get(&Relay::request_); }
    bool digest_ok() const { return locked([&] { return digest_ok_; }); }
    // Stays 0 unless the digest login was read. XOR with 0 changes nothing, so with the other
    // methods payloads pass as they are.
    uint8_t xor_key() const { return locked([&] { return key_; }); }
    int tcp_keepalives() const { return locked([&] { return tcp_keepalives_; }); }
    int udp_keepalives() const { return locked([&] { return udp_keepalives_; }); }
    int tcp_keepalive_answers() const { return locked([&] { return tcp_answers_; }); }
    int udp_keepalive_answers() const { return locked([&] { return udp_answers_; }); }
    std::vector<datagram> client_datagrams() const { return locked([&] { return client_datagrams_; }); }
    std::vector<datagram> external_datagrams() const { return locked([&] { return external_datagrams_; }); }
    std::optional<sockaddr_in> client_udp() const { return locked([&] { return client_udp_; }); }

    // Raw bytes to the client: on the control connection, or as a datagram from
    // the relay peer's socket.
    bool send_control(const bytes &b) {
        int fd = locked([&] { return ctl_; });
        return fd >= 0 && send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    bool send_udp_to_client(const bytes &b) {
        // The client's address is learned from its datagrams in on_udp, so this fails until the
        // client has sent one. client_udp() has released the lock again before the send.
        auto to = client_udp();
        if (!to) return false;
        return sendto(udp_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&*to), sizeof *to) ==
               static_cast<ssize_t>(b.size());
    }
    // Closes the control connection from the server's side.
    void close_control() {
        std::lock_guard<std::mutex> g(mu_);
        // Only shut down, not closed: the descriptor belongs to the server thread, whose poll
        // wakes on the hangup. Once relaying, on_control then reads the end of the stream, closes
        // the descriptor and sets ctl_ to -1.
        if (ctl_ >= 0) shutdown(ctl_, SHUT_RDWR);
    }

    // Polls `cond` until true, at most `bound`.
    static bool wait_until(const std::function<bool()> &cond,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        auto end = std::chrono::steady_clock::now() + bound;
        // The condition is tested before the clock, so it runs at least once even with a bound of
        // zero. It runs without mu_ held and may use the accessors.
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Kind 0 asks and kind 1 answers. The receiving side here looks at the first two bytes and the
    // length of ten only.
    static bytes keepalive(uint8_t kind) { return {219, kind, 0, 1, 0, 0, 0, 0, 0, 0}; }

private:
    bytes get(bytes Relay::*field) const {
        std::lock_guard<std::mutex> g(mu_);
        return this->*field;
    }

    static int make_socket(int type, const std::string &addr) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the kernel picks a free one; name_of reads it back for the address
        // accessors.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static sockaddr_in name_of(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }

    bool stopping() const {
        pollfd p{stop_pipe_[0], POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // Reads exactly n bytes of the control connection (false: closed or stopped).
    bool read_exact(uint8_t *out, size_t n) {
        size_t got = 0;
        // TCP may deliver a packet in pieces, so this loops until n bytes are in. With n of 0,
        // such as an empty user name, it succeeds without touching the socket.
        while (got < n) {
            pollfd p[2] = {{ctl_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) return false;
            // Checked before the data, so a stop wins even when bytes are waiting.
            if (p[1].revents) return false;
            ssize_t k = recv(ctl_, out + got, n - got, 0);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    }
    // Appends n bytes to a record. The wait happens on a local buffer without the lock, so
    // accessors are not blocked by a slow client; a piece that does not arrive whole is not
    // recorded.
    bool read_bytes(bytes *rec, size_t n) {
        size_t at = rec->size();
        std::vector<uint8_t> tmp(n);
        if (!read_exact(tmp.data(), n)) return false;
        std::lock_guard<std::mutex> g(mu_);
        rec->insert(rec->begin() + static_cast<long>(at), tmp.begin(), tmp.end());
        return true;
    }
    bool answer(const bytes &b) {
        if (!s_.split) return send(ctl_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
        // The pauses make the client see partial reads: a ten-byte reply takes at least 150 ms.
        for (uint8_t c : b) {
            if (send(ctl_, &c, 1, MSG_NOSIGNAL) != 1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        return true;
    }
    // After reading a stage's packet: false when the script ends the talk here.
    bool go_on(stage at) {
        // Closing wins if both knobs name the same stage. Silence leaves the connection open but
        // unanswered, as negotiate() returns and run() no longer polls it.
        if (s_.close_at == at) {
            close_ctl();
            return false;
        }
        if (s_.silent_at == at) return false;
        return true;
    }
    void close_ctl() {
        // Closing and resetting happen under one lock, so send_control never picks up a number
        // that is already closed. Callers must not hold mu_.
        std::lock_guard<std::mutex> g(mu_);
        close(ctl_);
        ctl_ = -1;
    }

    // Runs the talk up to the association and returns true only if the control connection is to be
    // served afterwards. The records grow piece by piece, because each length is known only after
    // the bytes before it.
    bool negotiate() {
        uint8_t head[2];
        if (!read_bytes(&greeting_, 2)) return false;
        memcpy(head, greeting_.data(), 2);
        // The second byte counts the methods offered: for 5, 2, 0, 2 two more bytes are read.
        // Neither the version nor the offer is checked; the scripted method is answered
        // regardless.
        if (!read_bytes(&greeting_, head[1])) return false;
        if (!go_on(stage::greeting)) return false;
        if (!answer({s_.method_version, s_.method})) return false;

        if (s_.method == 2 || s_.method == 219) {
            if (!read_bytes(&auth_, 2)) return false;
            const size_t ulen = auth_[1];
            if (!read_bytes(&auth_, ulen)) return false;
            bool good = false;
            if (s_.method == 2) {
                if (!read_bytes(&auth_, 1)) return false;
                // The password length follows the name. For "alice" and "secret" ulen is 5,
                // auth_[7] holds 6, the password starts at index 8 and the packet has 14 bytes.
                if (!read_bytes(&auth_, auth_[2 + ulen])) return false;
                std::string user(auth_.begin() + 2, auth_.begin() + 2 + static_cast<long>(ulen));
                std::string pass(auth_.begin() + 3 + static_cast<long>(ulen), auth_.end());
                good = user == s_.user && pass == s_.passwd;
            } else {
                // Four nonce bytes and a 16-byte MD5 over name, nonce and password. For "alice"
                // the nonce is at 7 to 10 and the digest at 11 to 26.
                if (!read_bytes(&auth_, 20)) return false;
                md5_ctx ctx;
                uint8_t want[MD5_DIGEST_SIZE];
                md5_init(&ctx);
                md5_update(&ctx, ulen, auth_.data() + 2);
                md5_update(&ctx, 4, auth_.data() + 2 + ulen);
                md5_update(&ctx, s_.passwd.size(), reinterpret_cast<const uint8_t *>(s_.passwd.data()));
                md5_digest(&ctx, sizeof want, want);
                std::string user(auth_.begin() + 2, auth_.begin() + 2 + static_cast<long>(ulen));
                good = user == s_.user && memcmp(want, auth_.data() + 6 + ulen, sizeof want) == 0;
                // The key is stored before the status goes out, so it is in place for the client's
                // first datagram. The guard ends with this block, as go_on may lock mu_ again
                // through close_ctl.
                std::lock_guard<std::mutex> g(mu_);
                digest_ok_ = good;
                key_ = auth_[2 + ulen + 3];  // low byte of the nonce, sent in network order
            }
            if (!go_on(stage::auth)) return false;
            if (!answer({s_.auth_version, static_cast<uint8_t>(good ? s_.auth_status : 1)})) return false;
            if (!good || s_.auth_status != 0) return false;
        }

        // Four header bytes, an IPv4 address and a port; the contents are recorded but not
        // checked.
        if (!read_bytes(&request_, 10)) return false;
        if (!go_on(stage::request)) return false;
        sockaddr_in peer = peer_addr();
        bytes reply = {s_.reply_version, s_.reply_code, 0, s_.reply_atyp, 0, 0, 0, 0, 0, 0};
        // Address and port are already in network order in the sockaddr, so they are copied as
        // bytes. With reply_zero_addr the real port is still sent.
        if (!s_.reply_zero_addr) memcpy(reply.data() + 4, &peer.sin_addr, 4);
        memcpy(reply.data() + 8, &peer.sin_port, 2);
        if (s_.assigned_port) {
            // On a little-endian host the low byte of the swapped value is the port's high byte:
            // 5000 (0x1388) goes out as 0x13, 0x88.
            uint16_t p = htons(*s_.assigned_port);
            reply.push_back(static_cast<uint8_t>(p & 0xff));
            reply.push_back(static_cast<uint8_t>(p >> 8));
        }
        if (s_.channel_id) {
            // Follows the port if there is one, else the ten-byte reply directly, so replies are
            // 10, 12, 14 or 16 bytes long.
            uint32_t id = htonl(*s_.channel_id);
            const auto *b = reinterpret_cast<const uint8_t *>(&id);
            reply.insert(reply.end(), b, b + 4);
        }
        if (!answer(reply)) return false;
        return s_.reply_code == 0;
    }

    void on_control() {
        uint8_t b[10];
        // Peeks so that a partial packet stays in the socket until all ten bytes are there; poll
        // reports it again on the next round.
        ssize_t k = recv(ctl_, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
        if (k == 0) {
            std::lock_guard<std::mutex> g(mu_);
            close(ctl_);
            ctl_ = -1;
            return;
        }
        if (k < 10) {
            if (k < 0 && errno != EAGAIN) close_ctl();
            return;  // wait for the rest of the packet
        }
        if (recv(ctl_, b, sizeof b, 0) != 10) return;
        if (b[0] == 219 && b[1] == 0) {
            std::lock_guard<std::mutex> g(mu_);
            // Counted before the answer is sent, so a client that has the answer finds it in the
            // count.
            tcp_keepalives_++;
            if (s_.answer_keepalives) {
                b[1] = 1;
                send(ctl_, b, sizeof b, MSG_NOSIGNAL);
            }
        } else if (b[0] == 219 && b[1] == 1) {
            std::lock_guard<std::mutex> g(mu_);
            tcp_answers_++;
        }
    }

    void on_udp() {
        // Larger than any UDP datagram over IPv4, so nothing is cut off.
        uint8_t buf[70000];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) return;
        std::lock_guard<std::mutex> g(mu_);
        // The latest sender counts as the client, and on_external sends to that address.
        client_udp_ = from;
        // Recorded as it came, header included and payload still XORed; datagrams too short to
        // relay are kept too.
        client_datagrams_.push_back({bytes(buf, buf + n), from});
        if (n >= 10 && buf[0] == 219) {
            if (buf[1] == 0) {
                udp_keepalives_++;
                if (s_.answer_keepalives) {
                    buf[1] = 1;
                    sendto(udp_, buf, 10, 0, reinterpret_cast<sockaddr *>(&from), flen);
                }
            } else if (buf[1] == 1) {
                udp_answers_++;
            }
            return;
        }
        if (n < 10) return;
        // Out to the destination in the header, payload in the clear.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        memcpy(&to.sin_addr, buf + 4, 4);
        memcpy(&to.sin_port, buf + 8, 2);
        // Only the payload is XORed, the ten header bytes are not. With key 0x5a a byte 0x80
        // becomes 0xda, and the same step turns it back.
        for (ssize_t i = 10; i < n; i++) buf[i] ^= key_;
        sendto(ext_, buf + 10, static_cast<size_t>(n - 10), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    void on_external() {
        uint8_t buf[70000];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // Received ten bytes into the buffer, which leaves room to put the header in front without
        // moving the payload.
        ssize_t n = recvfrom(ext_, buf + 10, sizeof buf - 10, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) return;
        std::lock_guard<std::mutex> g(mu_);
        external_datagrams_.push_back({bytes(buf + 10, buf + 10 + n), from});
        // Before the client's first datagram there is nowhere to send to: the datagram stays
        // recorded but is dropped.
        if (!client_udp_) return;
        memset(buf, 0, 10);
        // Address type 1 is IPv4; the header names the outside sender, so the client can tell whom
        // the payload came from.
        buf[3] = 1;
        memcpy(buf + 4, &from.sin_addr, 4);
        memcpy(buf + 8, &from.sin_port, 2);
        for (ssize_t i = 0; i < n; i++) buf[10 + i] ^= key_;
        sendto(udp_, buf, static_cast<size_t>(n + 10), 0, reinterpret_cast<sockaddr *>(&*client_udp_),
               sizeof *client_udp_);
    }

    void run() {
        pollfd a[2] = {{ctl_listen_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(a, 2, -1) <= 0 || a[1].revents) return;
        // Accepts once only; a further client may connect into the listen queue but is not served.
        int fd = accept4(ctl_listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            ctl_ = fd;
        }
        bool relaying = negotiate();
        for (;;) {
            // Read anew each round, since on_control may have closed the connection. poll ignores
            // a negative descriptor, so after a close or a failed negotiation only the UDP sides
            // and the stop pipe are served.
            int c = locked([&] { return ctl_; });
            pollfd p[4] = {{stop_pipe_[0], POLLIN, 0},
                           {relaying ? c : -1, POLLIN, 0},
                           {udp_, POLLIN, 0},
                           {ext_, POLLIN, 0}};
            if (poll(p, 4, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents) return;
            if (p[1].revents) on_control();
            if (p[2].revents) on_udp();
            if (p[3].revents) on_external();
        }
    }

    script s_;
    int ctl_listen_ = -1, ctl_ = -1, udp_ = -1, ext_ = -1;
    // Read end first, write end second, as pipe() fills them.
    int stop_pipe_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    // Guards ctl_ and the records below; the other descriptors do not change while the thread
    // runs. Mutable so that const accessors can lock it.
    mutable std::mutex mu_;
    bytes greeting_, auth_, request_;
    bool digest_ok_ = false;
    uint8_t key_ = 0;
    int tcp_keepalives_ = 0, udp_keepalives_ = 0, tcp_answers_ = 0, udp_answers_ = 0;
    std::optional<sockaddr_in> client_udp_;
    std::vector<datagram> client_datagrams_, external_datagrams_;
};

}  // namespace socks_test
