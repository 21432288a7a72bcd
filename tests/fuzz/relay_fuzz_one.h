// One input through the relay client's decoders of what the relay server sends:
// the association reply parser over the first 10 bytes, and relay_recvfrom over
// the rest as one datagram from the relay peer (real loopback sockets, so the
// receive path is the one the daemon runs). Byte 0 picks the options: bit 0 the
// payload XOR, bit 1 a source address buffer, bits 2 to 7 the caller's buffer
// size (0 to 63 bytes, or the whole datagram when 63).
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/relay.h"

namespace relay_fuzz {

struct loopback_pair {
    relay *r = nullptr;
    int peer = -1;
    bool ok = false;
    loopback_pair() {
        r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!r || peer < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(r->socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        getsockname(peer, reinterpret_cast<sockaddr *>(&r->relay_peer), &len);
        r->server = r->relay_peer;
        r->state = RELAY_STATE_ESTABLISHED;
        r->xor_key = 0x5a;
        ok = true;
    }
    ~loopback_pair() {
        relay_close(r);
        if (peer >= 0) close(peer);
    }
};

// 0, or -1 when the loopback sockets could not be set up.
inline int feed(const uint8_t *data, size_t size) {
    static loopback_pair pair;
    if (!pair.ok) return -1;
    if (size == 0) return 0;
    if (size >= 11) {
        std::vector<uint8_t> reply(data + 1, data + 11);  // exact size for the sanitizer
        sockaddr_in peer{};
        relay_parse_reply(reply.data(), &peer);
    }
    relay *r = pair.r;
    r->encrypt = data[0] & 1;
    const bool want_from = data[0] & 2;
    const size_t size_pick = data[0] >> 2;
    const size_t dlen = size - 1;
    const size_t cap = size_pick == 63 ? dlen : size_pick;

    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(r->socket, reinterpret_cast<sockaddr *>(&to), &len);
    if (sendto(pair.peer, data + 1, dlen, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
        static_cast<ssize_t>(dlen))
        return 0;  // too long for one datagram
    std::vector<uint8_t> buf(cap);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = relay_recvfrom(r, buf.empty() ? nullptr : buf.data(), buf.size(), MSG_DONTWAIT,
                               want_from ? reinterpret_cast<sockaddr *>(&from) : nullptr, want_from ? &flen : nullptr);
    if (n > static_cast<ssize_t>(cap)) __builtin_trap();  // never more than the caller's buffer
    // Keepalive answers the client sent back: drop them.
    uint8_t sink[16];
    while (recv(pair.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return 0;
}

}  // namespace relay_fuzz
