// The asynchronous name resolver: a cache of known names (from the hosts file and
// from answers), a list of names waiting for an answer, and one UDP socket on the
// socket registry that sends DNS A queries to the name servers of resolv.conf.
// A bounded blocking variant serves the few callers that cannot wait.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "klist.h"
#include "kobj.h"

struct ksock;
struct wait_item;

constexpr int RESOLVER_MAX_SERVERS = 10;

// Completion of an asynchronous resolution: failed 0 with the address (network
// order), or failed 1 with address 0.
using resolver_done_fn = int (*)(int failed, uint32_t addr, void *data, wait_item *item);

struct lookup_item : kobj {
    long long expiry = 0;  // seconds since the epoch; 0 never expires
    std::string host;
    uint32_t addr = 0;  // IPv4, network order
};

struct wait_item : kobj {
    long long deadline = 0;  // seconds since the epoch
    std::string host;
    void *data = nullptr;
    int sent = 0;
    resolver_done_fn done = nullptr;
    uint16_t query_id = 0;  // id of the query sent for this name
};

struct resolver : kobj {
    int fd = -1;
    int id = 0;
    klist cache;  // lookup_item, ascending by host name
    klist waits;  // wait_item, arrival order
    sockaddr_in servers[RESOLVER_MAX_SERVERS]{};
};

int resolver_init(resolver *r, kobj *app) noexcept;
resolver *resolver_create(kobj *app) noexcept;
int resolver_destroy(resolver *r) noexcept;
int resolver_start(resolver *r, const char *resolv_conf, const char *hosts) noexcept;
uint32_t resolver_lookup(resolver *r, const char *host) noexcept;
int resolver_go(resolver *r, const char *host, void *data, resolver_done_fn done) noexcept;
int resolver_run(resolver *r) noexcept;
int resolver_instant_go(resolver *r, const char *host, uint32_t *addr, int seconds) noexcept;

int resolv_send(ksock *s) noexcept;
int resolv_recv(ksock *s) noexcept;
int resolv_error(ksock *s) noexcept;

int lookup_item_init(lookup_item *it) noexcept;
lookup_item *lookup_item_create() noexcept;
int lookup_item_destroy(void *it) noexcept;
int wait_item_init(wait_item *it) noexcept;
wait_item *wait_item_create() noexcept;
int wait_item_destroy(void *it) noexcept;

int lookup_item_cmp(void *a, void *b) noexcept;
int lookup_item_timeout_cmp(void *item, void *unused) noexcept;
int wait_item_timeout_cmp(void *item, void *unused) noexcept;
int wait_item_search_cmp(void *item, void *answer) noexcept;
