// One received datagram through the whole receive path: the transport's read,
// cipher and filter steps, the parser, the resend and duplicate filters and the
// hand-off to a real SIP stack, which then runs its transactions. Shared by the
// libFuzzer target and by the unit test that replays the kept corpus.
//
// The datagram goes in through a Unix datagram socket pair, which carries
// datagrams larger than UDP can. Every transaction and kept record is released
// after each input, so one input's leftovers never hide another's leak.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/app.h"
#include "core/klist.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "phone/phone.h"
#include "sip/sipstack.h"
#include "net/transport.h"
#include "sip/transport_answers.h"

namespace transport_fuzz {

struct rig {
    app a;
    int in = -1;   // the test writes here
    int out = -1;  // the transport reads here
    ksock *sock = nullptr;
    bool ok = false;

    rig() {
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        if (phone_init(&a.phone, &a) != 0) return;
        ktimer_init(&a.timers, &a);
        ksock_registry_init(&a.sockets);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return;
        in = sv[0];
        out = sv[1];
        int big = 1 << 20;
        setsockopt(in, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(out, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        a.phone.sip_socket = out;
        if (ksock_register(&a.sockets, out, transport_send, transport_recv, transport_error, &a) != 0) return;
        sock = ksock_find(&a.sockets, out);
        ok = sock != nullptr;
    }

    // Frees every transaction of the stack and every kept record.
    void release_all() {
        osip_t *osip = a.phone.osip;
        for (osip_list_t *l : {&osip->osip_ict_transactions, &osip->osip_ist_transactions,
                               &osip->osip_nict_transactions, &osip->osip_nist_transactions})
            while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0))) {
                klist_delete_ex(&a.phone.finished_transactions, tr,
                                [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
                osip_transaction_free(tr);
            }
        while (sipstack_release_one(osip, &a.phone.finished_transactions) == 1) {
        }
        klist_empty(&a.phone.resend_list);
        klist_empty(&a.phone.rerecv_list);
        klist_empty(&sock->send_queue);
        transport_answers().clear();
    }
};

inline rig &the_rig() {
    static rig r;
    return r;
}

// Feeds one datagram; the transport's result (0 or -1), or -2 when the rig
// could not be built or the datagram could not be written.
inline int feed(const uint8_t *data, size_t size) {
    rig &r = the_rig();
    if (!r.ok) return -2;
    if (send(r.in, size ? data : reinterpret_cast<const uint8_t *>(""), size, 0) != static_cast<ssize_t>(size))
        return -2;
    int rc = transport_recv(r.sock);
    osip_transaction_loop(r.a.phone.osip);
    sipstack_timers_execute(r.a.phone.osip);
    osip_transaction_loop(r.a.phone.osip);
    r.release_all();
    return rc;
}

}  // namespace transport_fuzz
