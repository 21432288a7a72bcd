// ksock: registry of polled descriptors and their outgoing datagram queues.
#include "core/ksock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "net/resolv.h"

namespace {

// Starts at 1, so the 0 of a ksock that was never registered matches no registered one. It moves
// on with each registration, also for a descriptor number seen before.
unsigned long long g_next_serial = 1;

// A datagram waiting for its destination's address. The socket is found again by
// descriptor and serial when the answer comes, since it may have gone meanwhile.
struct dns_pending {
    klist *registry;
    int fd;
    unsigned long long serial;
    send_buf *buf;
    resolver *r;  // counts the bytes waiting for names
    size_t len;
};

// The registry's live socket object with this pointer and serial, or null.
ksock *still_registered(klist *registry, ksock *s, unsigned long long serial) noexcept {
    // The pointer is only compared until it turns up in the registry, so a socket already freed is
    // never read through it. The serial then catches a new socket that was given the same memory.
    for (klist_item *it = registry->head; it; it = it->next)
        if (it->obj == s) return s->serial == serial ? s : nullptr;
    return nullptr;
}

int fd_match(void *obj, void *key) noexcept {
    return static_cast<ksock *>(obj)->fd == *static_cast<int *>(key) ? 0 : 1;
}

}  // namespace

int ksock_cmp(void *a, void *b) noexcept {
    auto *x = static_cast<ksock *>(a);
    auto *y = static_cast<ksock *>(b);
    if (!x || !y) return 0;
    if (x->fd > y->fd) return 1;
    if (x->fd < y->fd) return -1;
    return 0;
}

int ksock_init(ksock *s, kobj *parent) noexcept {
    if (!s) return -1;
    kobj_set(s, "ksock", parent, KOBJ_MAGIC_INPLACE, ksock_destroy);
    s->fd = -1;
    if (klist_init(&s->recv_queue, KLIST_UNSORTED, recv_buf_destroy, nullptr) != 0) {
        LOG("recv buffer list error.");
        return -1;
    }
    if (klist_init(&s->send_queue, KLIST_UNSORTED, send_buf_destroy, nullptr) != 0) {
        LOG("send buffer list error.");
        return -1;
    }
    return 0;
}

ksock *ksock_create(kobj *parent) noexcept {
    auto *s = new (std::nothrow) ksock;
    if (!s) {
        LOG("malloc error!");
        return nullptr;
    }
    if (ksock_init(s, parent) != 0) {
        delete s;
        return nullptr;
    }
    // ksock_init has marked the record as in place; without this change ksock_destroy would empty
    // the queues but never free the memory.
    s->magic = KOBJ_MAGIC_HEAP;
    return s;
}

// Empties both queues and, for a heap record, frees the socket object itself. The descriptor is
// not closed here, so closing it is left to other code.
int ksock_destroy(void *p) noexcept {
    auto *s = static_cast<ksock *>(p);
    if (!s) return -1;
    klist_empty(&s->recv_queue);
    klist_empty(&s->send_queue);
    if (s->magic == KOBJ_MAGIC_HEAP) delete s;
    return 0;
}

int ksock_registry_init(klist *registry) noexcept {
    return klist_init(registry, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
}

int ksock_register(klist *registry, int fd, ksock_handler_fn send_handler, ksock_handler_fn recv_handler,
                   ksock_handler_fn error_handler, void *context) noexcept {
    if (!registry) return -1;
    ksock *s = ksock_create(nullptr);
    if (!s) return -1;
    s->fd = fd;
    s->send_handler = send_handler;
    s->recv_handler = recv_handler;
    s->error_handler = error_handler;
    s->context = context;
    s->serial = g_next_serial++;
    if (klist_insert(registry, s) != 0) {
        // An unpolled socket would look registered and never be served.
        LOG("insert error!");
        ksock_destroy(s);
        return -1;
    }
    return 0;
}

ksock *ksock_find(klist *registry, int fd) noexcept {
    // Negative descriptors are refused, so a retired socket, whose fd is -1, cannot be found or
    // given new datagrams by number.
    if (!registry || fd < 0) return nullptr;
    return static_cast<ksock *>(klist_search_ex(registry, &fd, fd_match));
}

int ksock_unregister(klist *registry, int fd) noexcept {
    if (!registry || fd < 0) return 0;
    klist_delete_ex(registry, &fd, fd_match);
    return 0;
}

// Works from a snapshot: builds the poll set from the registry, polls, then calls handlers for the
// sockets that still match their entry. A time-out also gives 0; -1 stands for a null registry,
// lack of memory or a failed poll.
int ksock_run(klist *registry, int timeout_ms) noexcept {
    if (!registry) return -1;
    struct entry {
        ksock *s;
        unsigned long long serial;
        int fd;
    };
    // The two vectors run in parallel: fds[i] and socks[i] describe the same socket. Serial and
    // descriptor are copied so that later changes to the socket can be noticed.
    std::vector<pollfd> fds;
    std::vector<entry> socks;
    try {
        fds.reserve(static_cast<size_t>(registry->count));
        socks.reserve(static_cast<size_t>(registry->count));
        for (klist_item *it = registry->head; it; it = it->next) {
            auto *s = static_cast<ksock *>(it->obj);
            short events = POLLIN;
            // Writability is asked for only while something is queued; an idle socket is nearly
            // always writable and would make poll return at once on every pass.
            if (s->send_queue.count > 0) events |= POLLOUT;
            fds.push_back(pollfd{s->fd, events, 0});
            socks.push_back(entry{s, s->serial, s->fd});
        }
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
    for (size_t i = 0; i < socks.size(); i++) socks[i].s->poll_entry = &fds[i];

    int n;
    do {
        n = poll(fds.empty() ? nullptr : fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        for (auto &e : socks) e.s->poll_entry = nullptr;
        return -1;
    }

    // A handler may register, unregister or retire sockets, so every socket is
    // looked up again before each call: a socket that left the registry, was
    // retired or is new in this pass gets no call.
    auto live = [&](const entry &e) -> ksock * {
        // Object, serial and descriptor must all still agree with the snapshot. A handler that
        // sets fd to -1 thus silences its socket for the rest of the pass, although the object is
        // still in the registry.
        ksock *s = still_registered(registry, e.s, e.serial);
        return s && s->fd == e.fd && s->fd >= 0 ? s : nullptr;
    };
    for (size_t i = 0; i < socks.size(); i++) {
        const short re = fds[i].revents;
        if (re == 0) continue;
        ksock *s;
        if ((re & POLLIN) && (s = live(socks[i])) && s->recv_handler) s->recv_handler(s);
        if ((re & POLLOUT) && (s = live(socks[i])) && s->send_handler) s->send_handler(s);
        if ((re & (POLLERR | POLLHUP | POLLNVAL)) && (s = live(socks[i])) && s->error_handler) s->error_handler(s);
    }
    // fds is freed on return, so no poll_entry may outlive the pass. The registry is walked
    // instead of socks, whose pointers may be stale by now.
    for (klist_item *it = registry->head; it; it = it->next) static_cast<ksock *>(it->obj)->poll_entry = nullptr;

    // One retired socket leaves per pass, the lowest first.
    int retired = -1;
    // Goes straight to klist_delete_ex since ksock_unregister ignores negative descriptors.
    // Removal waits until here, so a socket retired by its own handler is not freed while that
    // handler still runs.
    klist_delete_ex(registry, &retired, fd_match);
    return 0;
}

// Copies payload and address, so the caller's memory may be reused at once. A null or empty
// address leaves addr empty, which ksock_send_next reads as a connected socket.
send_buf *send_buf_create(ksock *owner, const void *data, size_t len, const struct sockaddr *addr,
                          socklen_t addrlen) noexcept {
    auto *b = new (std::nothrow) send_buf;
    if (!b) return nullptr;
    kobj_set(b, "send_buf", owner, KOBJ_MAGIC_HEAP, send_buf_destroy);
    try {
        const auto *d = static_cast<const uint8_t *>(data);
        if (len > 0) b->data.assign(d, d + len);
        if (addr && addrlen > 0) {
            const auto *a = reinterpret_cast<const uint8_t *>(addr);
            b->addr.assign(a, a + addrlen);
        }
    } catch (...) {
        delete b;
        return nullptr;
    }
    return b;
}

int send_buf_destroy(void *p) noexcept {
    auto *b = static_cast<send_buf *>(p);
    if (!b) return -1;
    if (b->magic == KOBJ_MAGIC_HEAP) delete b;
    return 0;
}

recv_buf *recv_buf_create(ksock *owner) noexcept {
    auto *b = new (std::nothrow) recv_buf;
    if (!b) return nullptr;
    kobj_set(b, "recv_buf", owner, KOBJ_MAGIC_HEAP, recv_buf_destroy);
    return b;
}

int recv_buf_destroy(void *p) noexcept {
    auto *b = static_cast<recv_buf *>(p);
    if (!b) return -1;
    if (b->magic == KOBJ_MAGIC_HEAP) delete b;
    return 0;
}

int ksock_send(klist *registry, int fd, const void *data, size_t len) noexcept {
    ksock *s = ksock_find(registry, fd);
    if (!s) {
        LOG("sock %d not found!", fd);
        return -1;
    }
    send_buf *b = send_buf_create(s, data, len, nullptr, 0);
    if (!b) return -1;
    if (klist_push_back(&s->send_queue, b) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

int ksock_sendto(klist *registry, int fd, const void *data, size_t len, const struct sockaddr *addr,
                 socklen_t addrlen) noexcept {
    ksock *s = ksock_find(registry, fd);
    if (!s) {
        LOG("not found!");
        return -1;
    }
    send_buf *b = send_buf_create(s, data, len, addr, addrlen);
    if (!b) return -1;
    if (klist_push_back(&s->send_queue, b) != 0) {
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}

int ksock_send_next(ksock *s) noexcept {
    if (!s) return -1;
    auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!b) return 0;
    ssize_t n;
    do {
        if (b->addr.empty())
            n = send(s->fd, b->data.data(), b->data.size(), MSG_NOSIGNAL);
        else
            n = sendto(s->fd, b->data.data(), b->data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(b->addr.data()), static_cast<socklen_t>(b->addr.size()));
    } while (n < 0 && errno == EINTR);
    int rc = 0;
    if (n < 0) {
        LOG("send error:%s", strerror(errno));
        rc = -1;
    }
    send_buf_destroy(b);
    return rc;
}

// Takes over the dns_pending record and its buffer: on success the buffer moves to the socket's
// send queue, otherwise it is released.
int send_buf_resolv(int failed, uint32_t addr, void *data, wait_item *) noexcept {
    auto *p = static_cast<dns_pending *>(data);
    if (!p) return -1;
    send_buf *b = p->buf;
    // Subtracts at most what is counted, so the unsigned total cannot wrap: with 300 bytes pending
    // and a length of 500 it becomes 0.
    if (p->r) p->r->pending_bytes -= p->len < p->r->pending_bytes ? p->len : p->r->pending_bytes;
    ksock *s = nullptr;
    // Descriptor numbers are reused by the system, so the serial must agree too, or the datagram
    // could leave through an unrelated socket opened later.
    for (klist_item *it = p->registry->head; it; it = it->next) {
        auto *k = static_cast<ksock *>(it->obj);
        if (k->fd == p->fd && k->serial == p->serial) s = k;
    }
    delete p;
    if (failed || !s) {
        send_buf_destroy(b);
        return 0;
    }
    if (b->addr.size() >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        // Only the address is filled in; family and port were set by ksock_dns_sendto. The bytes
        // go through a local sockaddr_in because the vector holds plain bytes.
        memcpy(&sin, b->addr.data(), sizeof(sin));
        sin.sin_addr.s_addr = addr;
        memcpy(b->addr.data(), &sin, sizeof(sin));
    }
    b->parent = s;
    if (klist_push_back(&s->send_queue, b) != 0) send_buf_destroy(b);
    return 0;
}

int ksock_dns_sendto(klist *registry, int fd, const void *data, size_t len, const char *host, int port,
                     resolver *r) noexcept {
    ksock *s = ksock_find(registry, fd);
    if (!s) {
        LOG("sock = %d not found!", fd);
        return -1;
    }
    if (!host || !r) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // Zero means no address is at hand. A cached one is stored unconverted, so it has to be in
    // network byte order.
    uint32_t cached = resolver_lookup(r, host);
    if (cached != 0) {
        sin.sin_addr.s_addr = cached;
        return ksock_sendto(registry, fd, data, len, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    }
    // Datagrams waiting for a name are bounded in bytes, so a flood towards names
    // nobody answers cannot grow memory.
    if (r->pending_bytes > RESOLVER_MAX_PENDING_BYTES || len > RESOLVER_MAX_PENDING_BYTES - r->pending_bytes) {
        // Testing the total first keeps the subtraction from wrapping. With 100 bytes of room
        // left, a datagram of 100 is accepted and one of 101 is dropped.
        LOG("too much data waiting for names: datagram to %s dropped", host);
        return -1;
    }
    send_buf *b = send_buf_create(s, data, len, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    if (!b) return -1;
    auto *p = new (std::nothrow) dns_pending{registry, fd, s->serial, b, r, len};
    if (!p) {
        send_buf_destroy(b);
        return -1;
    }
    r->pending_bytes += len;
    if (resolver_go(r, host, p, send_buf_resolv) != 0) {
        r->pending_bytes -= len;
        // Undoing all of this relies on resolver_go neither keeping p nor calling the completion
        // when it fails; otherwise both records would be freed twice.
        delete p;
        send_buf_destroy(b);
        return -1;
    }
    return 0;
}
