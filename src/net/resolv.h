// The asynchronous name resolver: a cache of known names (from the hosts file and
// from answers), a list of names waiting for an answer, and one UDP socket on the
// socket registry that sends DNS A queries to the name servers of resolv.conf.
// A bounded blocking variant serves the few callers that cannot wait.
//
// An answer is taken only from a configured name server's address and port, only
// with the id of a query still waiting and only when its question names that
// host; anything else that reaches the query socket is dropped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/klist.h"
#include "core/kobj.h"

struct ksock;
struct wait_item;

constexpr int RESOLVER_MAX_SERVERS = 10;
constexpr int RESOLVER_WAIT_SECONDS = 60;      // a waiting name fails after this
constexpr int RESOLVER_CACHE_SECONDS = 3600;   // life of a learnt address
// Bounds on what names from the network can make the resolver hold or send.
constexpr int RESOLVER_MAX_WAITS = 64;              // waiting callers; the oldest fails first
constexpr int RESOLVER_MAX_LEARNT = 256;            // learnt cache entries; the soonest to expire goes first
constexpr size_t RESOLVER_MAX_PENDING_BYTES = 256 * 1024;  // datagrams waiting for their address
constexpr int RESOLVER_QUERIES_PER_SECOND = 16;     // new names queried per second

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
    int id = 0;   // id of the last query sent (ids are random)
    klist cache;  // lookup_item, ascending by host name
    klist waits;  // wait_item, arrival order
    sockaddr_in servers[RESOLVER_MAX_SERVERS]{};
    // The registry the query socket is on; when null, the one of the app up the
    // owner chain.
    klist *sockets = nullptr;
    size_t pending_bytes = 0;  // bytes of datagrams queued behind a waiting name (ksock_dns_sendto)
    long long budget_second = 0;
    int budget_used = 0;  // names queried during budget_second
};

int resolver_init(resolver *r, kobj *app) noexcept;
resolver *resolver_create(kobj *app) noexcept;
int resolver_destroy(resolver *r) noexcept;
int resolver_start(resolver *r, const char *resolv_conf, const char *hosts) noexcept;
uint32_t resolver_lookup(resolver *r, const char *host) noexcept;
int resolver_go(resolver *r, const char *host, void *data, resolver_done_fn done) noexcept;
int resolver_run(resolver *r) noexcept;
// Milliseconds until the resolver needs its next pass, for the main loop's poll
// time-out: names held back by the query budget go out in the next second, and a
// waiting name fails on the pass after its deadline. -1 when nothing waits. Ask
// after resolver_run.
int resolver_get_timeout(resolver *r) noexcept;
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
