// Test support for the resolver: DNS messages built byte by byte, a fake name
// server on a loopback UDP socket, and a clock the tests move by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "net/resolv.h"

namespace dnstest {

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put32(bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

inline void put_name(bytes &b, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_CNAME = 5;
constexpr uint16_t TYPE_AAAA = 28;

struct record {
    std::string owner;
    uint16_t type = TYPE_A;
    std::string target;  // CNAME
    const char *addr = nullptr;  // A, dotted
};

struct message {
    uint16_t id = 0;
    std::string question;
    std::vector<record> answers;
    uint8_t flags1 = 0x81;  // QR, RD
    uint8_t flags2 = 0x80;  // RA, RCODE 0
    uint16_t qtype = TYPE_A;
    uint16_t qdcount = 1;
};

inline bytes encode(const message &m) {
    bytes b;
    put16(b, m.id);
    b.push_back(m.flags1);
    b.push_back(m.flags2);
    put16(b, m.qdcount);
    put16(b, static_cast<uint16_t>(m.answers.size()));
    put16(b, 0);
    put16(b, 0);
    if (m.qdcount > 0) {
        put_name(b, m.question);
        put16(b, m.qtype);
        put16(b, 1);
    }
    for (const record &r : m.answers) {
        put_name(b, r.owner);
        put16(b, r.type);
        put16(b, 1);
        put32(b, 300);
        if (r.type == TYPE_A) {
            in_addr a{};
            inet_pton(AF_INET, r.addr, &a);
            put16(b, 4);
            const auto *p = reinterpret_cast<const uint8_t *>(&a.s_addr);
            b.insert(b.end(), p, p + 4);
        } else {
            bytes t;
            put_name(t, r.target);
            put16(b, static_cast<uint16_t>(t.size()));
            b.insert(b.end(), t.begin(), t.end());
        }
    }
    return b;
}

// A plain answer: one A record for the question.
inline bytes a_answer(uint16_t id, const std::string &name, const char *addr) {
    message m;
    m.id = id;
    m.question = name;
    m.answers.push_back(record{name, TYPE_A, "", addr});
    return encode(m);
}

inline uint32_t ip(const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline sockaddr_in endpoint(const char *dotted, uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = ip(dotted);
    return s;
}

inline std::string hex(const bytes &b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02x ", c);
        s += t;
    }
    return s;
}

struct query {
    uint16_t id = 0;
    std::string name;
    uint16_t qtype = 0;
    sockaddr_in from{};
    bytes raw;
};

// A name server stand-in on a loopback UDP socket.
class fake_server {
public:
    explicit fake_server(const char *address = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = endpoint(address, port);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd_);
            fd_ = -1;
        }
        socklen_t len = sizeof(addr_);
        if (fd_ >= 0) getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len);
    }
    ~fake_server() {
        if (fd_ >= 0) close(fd_);
    }
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const sockaddr_in &addr() const { return addr_; }

    // The next datagram (parsed as a query when it is one), waiting at most `ms`.
    bool next(query &q, int ms = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        uint8_t buf[2048];
        socklen_t len = sizeof(q.from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&q.from), &len);
        if (n < 0) return false;
        q.raw.assign(buf, buf + n);
        q.name.clear();
        q.qtype = 0;
        if (n < 12) return true;  // not a DNS message: raw bytes only
        q.id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
        size_t i = 12;
        while (i < static_cast<size_t>(n) && buf[i] != 0) {
            size_t l = buf[i++];
            if (!q.name.empty()) q.name += '.';
            q.name.append(reinterpret_cast<const char *>(buf + i), l);
            i += l;
        }
        i++;
        q.qtype = i + 2 <= static_cast<size_t>(n) ? static_cast<uint16_t>((buf[i] << 8) | buf[i + 1]) : 0;
        return true;
    }

    // Datagrams waiting now, all read and counted.
    int drain() {
        int count = 0;
        uint8_t buf[2048];
        while (recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) count++;
        return count;
    }

    void send(const bytes &b, const sockaddr_in &to) const {
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// What a resolver completion reported: how often, failed or not, the address.
struct done_log {
    int calls = 0;
    int failed = -1;
    uint32_t addr = 0;
};
inline int record_done(int failed, uint32_t addr, void *data, wait_item *) {
    auto *d = static_cast<done_log *>(data);
    d->calls++;
    d->failed = failed;
    d->addr = addr;
    return 0;
}

}  // namespace dnstest
