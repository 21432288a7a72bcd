// The socket registry: every descriptor the daemon listens on is registered once
// with a receive, a send and an error handler and a context. Once per main-loop
// pass ksock_run polls them all and calls the handlers of the ready ones.
// Outgoing datagrams are queued on their socket and written by its send handler
// when the socket is writable, one datagram per pass.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/klist.h"
#include "core/kobj.h"

struct ksock;
struct resolver;
struct wait_item;

using ksock_handler_fn = int (*)(ksock *s);

struct ksock : kobj {
    int fd = -1;  // -1: retired, removed by the next pass
    klist recv_queue;
    klist send_queue;  // send_buf, oldest first
    ksock_handler_fn send_handler = nullptr;
    ksock_handler_fn recv_handler = nullptr;
    ksock_handler_fn error_handler = nullptr;
    void *context = nullptr;
    pollfd *poll_entry = nullptr;  // this socket's entry in the current pass
    unsigned long long serial = 0;  // registration order, tells sockets registered during a pass apart
};

struct send_buf : kobj {
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;  // empty for connected sockets
};

struct recv_buf : kobj {
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;
};

int ksock_init(ksock *s, kobj *parent) noexcept;
ksock *ksock_create(kobj *parent) noexcept;
int ksock_destroy(void *s) noexcept;
int ksock_cmp(void *a, void *b) noexcept;

// The registry is a klist of ksock, ascending by descriptor.
int ksock_registry_init(klist *registry) noexcept;
int ksock_register(klist *registry, int fd, ksock_handler_fn send_handler, ksock_handler_fn recv_handler,
                   ksock_handler_fn error_handler, void *context) noexcept;
int ksock_unregister(klist *registry, int fd) noexcept;
ksock *ksock_find(klist *registry, int fd) noexcept;
int ksock_run(klist *registry, int timeout_ms) noexcept;
int ksock_send(klist *registry, int fd, const void *data, size_t len) noexcept;
int ksock_sendto(klist *registry, int fd, const void *data, size_t len, const struct sockaddr *addr,
                 socklen_t addrlen) noexcept;
int ksock_dns_sendto(klist *registry, int fd, const void *data, size_t len, const char *host, int port,
                     resolver *r) noexcept;

// The usual send handler: writes the oldest queued datagram once (again only when
// interrupted), releases it whether or not the write worked, logs a failure.
int ksock_send_next(ksock *s) noexcept;

send_buf *send_buf_create(ksock *owner, const void *data, size_t len, const struct sockaddr *addr,
                          socklen_t addrlen) noexcept;
int send_buf_destroy(void *b) noexcept;
recv_buf *recv_buf_create(ksock *owner) noexcept;
int recv_buf_destroy(void *b) noexcept;
// Completion of the resolution behind ksock_dns_sendto.
int send_buf_resolv(int failed, uint32_t addr, void *data, wait_item *item) noexcept;
