// One received datagram through the STUN parser and the transport's STUN
// filter. Shared by the libFuzzer target and by the unit test that replays the
// kept corpus.
//
// Each input is parsed (quiet and verbose); a message that parses is encoded
// again and must parse again. Then it goes to the filter twice, from the STUN
// server's address: as it stands, and with the transaction id of the request we
// just sent put in, so the fuzzer reaches the answer's application too. All state
// (kept requests, the learnt address, the timers) is reset after each input.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "net/stun.h"
#include "net/transport.h"
#include "phone/phone.h"

namespace stun_fuzz {

inline uint32_t fixed_rand() { return 0x5A5AA5A5u; }

struct rig {
    app a;
    sockaddr_in server{};
    bool ok = false;

    rig() {
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        if (phone_init(&a.phone, &a) != 0) return;
        if (resolver_init(&a.resolver, &a) != 0) return;
        ktimer_init(&a.timers, &a);
        ksock_registry_init(&a.sockets);
        server.sin_family = AF_INET;
        server.sin_port = htons(3478);
        server.sin_addr.s_addr = htonl(0x7F000001);
        ok = true;
    }

    void reset() {
        stun_forget_requests();
        stun_set_rand(nullptr);
        ktimer_reset(&a.timers, phone_stun, &a.phone);
        g_stun_ok = 0;
        a.phone.client_addr.reset();
        a.phone.sip_port = 5060;
    }
};

inline rig &the_rig() {
    static rig r;
    return r;
}

// false when a message that parsed did not parse again after encoding.
inline bool feed(const uint8_t *data, size_t size) {
    rig &r = the_rig();
    if (!r.ok) return true;
    // An exact-size copy: a read past the datagram is a read past the block.
    std::vector<char> in(data, data + size);
    const char *p = in.empty() ? nullptr : in.data();
    const auto n = static_cast<unsigned int>(size);

    StunMessage m;
    int parsed = stunParseMessage(p, n, &m, false);
    StunMessage verbose;
    if (stunParseMessage(p, n, &verbose, true) != parsed) return false;
    if (parsed == 1) {
        char buf[2048];
        unsigned int len = stunEncodeMessage(&m, buf, sizeof(buf), "", false);
        StunMessage again;
        if (len == 0 || stunParseMessage(buf, len, &again, false) != 1) return false;
        if (again.msg_type != m.msg_type || again.has_mapped_address != m.has_mapped_address ||
            again.mapped_address.port != m.mapped_address.port || again.mapped_address.addr != m.mapped_address.addr)
            return false;
    }

    r.a.phone.stun_server = "127.0.0.1:3478";
    stun_set_rand(fixed_rand);
    phone_stun(&r.a.phone);
    transport_stun_filter(&r.a, p, static_cast<int>(size), &r.server);
    if (size >= 20) {
        std::vector<char> ours = in;
        StunMessage req;
        stunBuildReqSimple(&req, "", false, false, 0);  // the same id: the source is fixed
        memcpy(ours.data() + 4, req.id, sizeof(req.id));
        transport_stun_filter(&r.a, ours.data(), static_cast<int>(size), &r.server);
    }
    r.reset();
    return true;
}

}  // namespace stun_fuzz
