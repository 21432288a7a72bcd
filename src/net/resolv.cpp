// resolv: host names to IPv4 addresses. The cache holds the hosts file (never
// expires) and learnt answers (one hour); waiting names get one A query to every
// name server of resolv.conf on the next pass and fail after a minute without an
// answer. The blocking variant asks on its own socket and waits at most the
// caller's limit in total, however many stray datagrams arrive meanwhile.
#include "net/resolv.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"

namespace {

constexpr size_t LINE_READ_MAX = 65535;  // longer lines are read this far, the rest is skipped
constexpr size_t LINE_USED_MAX = 99;     // longer lines are ignored
// An A answer over UDP to a query without EDNS fits in 512 bytes; anything longer
// is not an answer to one of our queries.
constexpr size_t ANSWER_BUF_SIZE = 4096;
constexpr size_t DNS_HEADER_SIZE = 12;
constexpr int DNS_CLASS_IN = 1;
constexpr int DNS_TYPE_A = 1;
constexpr uint16_t DNS_PORT = 53;

struct ares_string_free {
    void operator()(unsigned char *p) const noexcept { ares_free_string(p); }
    void operator()(char *p) const noexcept { ares_free_string(p); }
};
using query_ptr = std::unique_ptr<unsigned char, ares_string_free>;
using name_ptr = std::unique_ptr<char, ares_string_free>;
struct hostent_free {
    void operator()(hostent *h) const noexcept { ares_free_hostent(h); }
};
using hostent_ptr = std::unique_ptr<hostent, hostent_free>;
struct file_close {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

struct fd_owner {
    int fd;
    explicit fd_owner(int f) noexcept : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
};

long long now_ms() noexcept {
    timeval tv{};
    ktimer_now(&tv);
    return static_cast<long long>(tv.tv_sec) * 1000LL + tv.tv_usec / 1000;
}

long long now_sec() noexcept {
    timeval tv{};
    ktimer_now(&tv);
    return tv.tv_sec;
}

// The answer's official name or one of its alias names is exactly `host`.
bool answer_names(const hostent *h, const char *host) noexcept {
    if (h->h_name && strcmp(h->h_name, host) == 0) return true;
    for (char **a = h->h_aliases; a && *a; a++)
        if (strcmp(*a, host) == 0) return true;
    return false;
}

int same_obj(void *obj, void *key) noexcept { return obj == key ? 0 : 1; }

// An unpredictable query id, so that a blind sender cannot guess the id of a
// query in flight.
uint16_t random_id() noexcept {
    uint16_t v = 0;
    if (getrandom(&v, sizeof(v), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(v))) return v;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &v, sizeof(v));
        close(fd);
        if (n == static_cast<ssize_t>(sizeof(v))) return v;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint16_t>(random() ^ tv.tv_usec);
}

// Reads one line without its end; a line longer than LINE_READ_MAX is read that
// far and the rest skipped, so it never reads as a line of its own. `too_long`
// tells that the line is over LINE_USED_MAX. false at the end of the file.
bool read_line(FILE *f, std::string &line, bool &too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    int c;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < LINE_READ_MAX)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > LINE_USED_MAX) too_long = true;
    return true;
}

// The first two words of a line (each at most 99 characters); missing words are empty.
void two_words(const std::string &line, char (&w1)[LINE_USED_MAX + 1], char (&w2)[LINE_USED_MAX + 1]) noexcept {
    w1[0] = w2[0] = '\0';
    if (sscanf(line.c_str(), "%99s %99s", w1, w2) < 1) w1[0] = '\0';
}

bool dotted_ipv4(const char *s, in_addr *out) noexcept { return inet_pton(AF_INET, s, out) == 1; }

klist *registry_of(resolver *r) noexcept {
    if (r->sockets) return r->sockets;
    kobj *a = obj_find_parent(r, "app");
    return a ? &static_cast<app *>(a)->sockets : nullptr;
}

// Adds a cache entry. Learnt entries are bounded: at the limit the one that
// would expire first makes room.
int cache_add(resolver *r, const std::string &host, uint32_t addr, long long expiry) noexcept {
    if (expiry != 0) {
        int learnt = 0;
        lookup_item *soonest = nullptr;
        for (klist_item *it = r->cache.head; it; it = it->next) {
            auto *e = static_cast<lookup_item *>(it->obj);
            if (e->expiry == 0) continue;
            learnt++;
            if (!soonest || e->expiry < soonest->expiry) soonest = e;
        }
        if (learnt >= RESOLVER_MAX_LEARNT && soonest) klist_delete_ex(&r->cache, soonest, same_obj);
    }
    lookup_item *e = lookup_item_create();
    if (!e) return -1;
    try {
        e->host = host;
    } catch (...) {
        lookup_item_destroy(e);
        return -1;
    }
    e->parent = r;
    e->addr = addr;
    e->expiry = expiry;
    // Equal names keep arrival order: the older address is found first.
    if (klist_insert(&r->cache, e) != 0) {
        lookup_item_destroy(e);
        return -1;
    }
    return 0;
}

// Tells the caller its name failed and releases the item (already off the list).
void fail_item(wait_item *w) noexcept {
    if (w->done) w->done(1, 0, w->data, w);
    wait_item_destroy(w);
}

bool from_server(const resolver *r, const sockaddr_in &src) noexcept {
    if (src.sin_family != AF_INET) return false;
    for (const auto &s : r->servers) {
        if (s.sin_family != AF_INET) break;
        if (s.sin_addr.s_addr == src.sin_addr.s_addr && s.sin_port == src.sin_port) return true;
    }
    return false;
}

// DNS names compare without regard to case; a trailing dot changes nothing.
bool same_name(const char *question, const std::string &host) noexcept {
    size_t hl = host.size();
    if (hl > 0 && host[hl - 1] == '.') hl--;
    return strlen(question) == hl && strncasecmp(question, host.data(), hl) == 0;
}

struct answer_head {
    uint16_t id;
    std::string question;
};

// The id and question name of a successful, complete response to one A/IN
// question; nothing for anything else (queries, truncated or failed responses,
// other question types, garbage).
std::optional<answer_head> read_head(const unsigned char *buf, size_t n) noexcept {
    if (n < DNS_HEADER_SIZE) return std::nullopt;
    const bool qr = buf[2] & 0x80;
    const int opcode = (buf[2] >> 3) & 0x0f;
    const bool tc = buf[2] & 0x02;
    const int rcode = buf[3] & 0x0f;
    const int qdcount = (buf[4] << 8) | buf[5];
    if (!qr || opcode != 0 || tc || rcode != 0 || qdcount != 1) return std::nullopt;
    char *name = nullptr;
    long enclen = 0;
    if (ares_expand_name(buf + DNS_HEADER_SIZE, buf, static_cast<int>(n), &name, &enclen) != ARES_SUCCESS)
        return std::nullopt;
    name_ptr owned(name);
    const size_t q = DNS_HEADER_SIZE + static_cast<size_t>(enclen);
    if (enclen <= 0 || q + 4 > n) return std::nullopt;
    const int qtype = (buf[q] << 8) | buf[q + 1];
    const int qclass = (buf[q + 2] << 8) | buf[q + 3];
    if (qtype != DNS_TYPE_A || qclass != DNS_CLASS_IN) return std::nullopt;
    try {
        return answer_head{static_cast<uint16_t>((buf[0] << 8) | buf[1]), std::string(owned.get())};
    } catch (...) {
        return std::nullopt;
    }
}

// The first IPv4 address of an A answer and its parsed form, or nothing when the
// answer holds no usable address.
hostent_ptr parse_a(const unsigned char *buf, size_t n, uint32_t *addr) noexcept {
    hostent *h = nullptr;
    if (ares_parse_a_reply(buf, static_cast<int>(n), &h, nullptr, nullptr) != ARES_SUCCESS) {
        if (h) ares_free_hostent(h);
        return nullptr;
    }
    hostent_ptr owned(h);
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0])
        return nullptr;
    memcpy(addr, h->h_addr_list[0], 4);
    return owned;
}

// A waiting caller this answer completes: the query it was asked with, the same
// question, and the answer names the caller's host.
struct answer_key {
    uint16_t id;
    const char *question;
    hostent *h;
};

int answer_match(void *item, void *key) noexcept {
    auto *w = static_cast<wait_item *>(item);
    auto *k = static_cast<answer_key *>(key);
    if (w->sent != 1 || w->query_id != k->id || !same_name(k->question, w->host)) return 1;
    return wait_item_search_cmp(w, k->h);
}

int asked_match(void *item, void *key) noexcept {
    auto *w = static_cast<wait_item *>(item);
    auto *k = static_cast<answer_key *>(key);
    return w->sent == 1 && w->query_id == k->id && same_name(k->question, w->host) ? 0 : 1;
}

void take_answer(resolver *r, const unsigned char *buf, size_t n, const sockaddr_in &src) noexcept {
    char from[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &src.sin_addr, from, sizeof(from));
    if (!from_server(r, src)) {
        LOG("\tdatagram from %s:%d, not a name server: dropped", from, ntohs(src.sin_port));
        return;
    }
    std::optional<answer_head> head = read_head(buf, n);
    if (!head) {
        LOG("\tnot a usable answer from %s: dropped", from);
        return;
    }
    answer_key key{head->id, head->question.c_str(), nullptr};
    if (!klist_search_ex(&r->waits, &key, asked_match)) {
        LOG("\tanswer id %u answers no waiting query: dropped", head->id);
        return;
    }
    uint32_t addr = 0;
    hostent_ptr h = parse_a(buf, n, &addr);
    if (!h) return;
    key.h = h.get();
    auto *first = static_cast<wait_item *>(klist_search_ex(&r->waits, &key, answer_match));
    if (!first) return;
    // Cache first: a completion may look the name up again.
    cache_add(r, first->host, addr, now_sec() + RESOLVER_CACHE_SECONDS);
    // Each caller is off the list before its completion runs, since a completion
    // may start new resolutions.
    while (auto *w = static_cast<wait_item *>(klist_remove_get(&r->waits, &key, answer_match))) {
        if (w->done) w->done(0, addr, w->data, w);
        wait_item_destroy(w);
    }
}

// The item already sent for this name, whose query and answer a later caller shares.
wait_item *sent_for(resolver *r, const std::string &host) noexcept {
    for (klist_item *it = r->waits.head; it; it = it->next) {
        auto *w = static_cast<wait_item *>(it->obj);
        if (w->sent == 1 && w->host == host) return w;
    }
    return nullptr;
}

int unsendable_match(void *item, void *) noexcept { return static_cast<wait_item *>(item)->sent < 0 ? 0 : 1; }

void send_queries(resolver *r, long long now) noexcept {
    if (r->budget_second != now) {
        r->budget_second = now;
        r->budget_used = 0;
    }
    klist *registry = registry_of(r);
    bool unsendable = false;
    for (klist_item *it = r->waits.head; it; it = it->next) {
        auto *w = static_cast<wait_item *>(it->obj);
        if (w->sent != 0) continue;
        if (const wait_item *q = sent_for(r, w->host)) {
            w->query_id = q->query_id;
            w->sent = 1;
            continue;
        }
        // Names beyond this second's budget wait for a later pass.
        if (r->budget_used >= RESOLVER_QUERIES_PER_SECOND) continue;
        const uint16_t id = random_id();
        unsigned char *buf = nullptr;
        int len = 0;
        int rc = ares_mkquery(w->host.c_str(), DNS_CLASS_IN, DNS_TYPE_A, id, 1, &buf, &len);
        query_ptr query(buf);
        if (rc != ARES_SUCCESS || !buf) {
            LOG("\tcannot make a query for %s:%s", w->host.c_str(), ares_strerror(rc));
            w->sent = -1;
            unsendable = true;
            continue;
        }
        r->budget_used++;
        for (const auto &s : r->servers) {
            if (s.sin_family != AF_INET) break;
            if (!registry || ksock_sendto(registry, r->fd, buf, static_cast<size_t>(len),
                                          reinterpret_cast<const sockaddr *>(&s), sizeof(s)) != 0)
                LOG("\tquery for %s not queued!", w->host.c_str());
        }
        w->query_id = id;
        w->sent = 1;
        r->id = id;
    }
    if (!unsendable) return;
    while (auto *w = static_cast<wait_item *>(klist_remove_get(&r->waits, nullptr, unsendable_match))) fail_item(w);
}

int start(resolver *r, const char *resolv_conf, const char *hosts) {
    file_ptr f(fopen(resolv_conf, "re"));
    if (!f) {
        LOG("open config file error:%s", strerror(errno));
        return -1;
    }
    for (auto &s : r->servers) s = sockaddr_in{};
    std::string line;
    line.reserve(LINE_USED_MAX + 1);
    bool too_long = false;
    char w1[LINE_USED_MAX + 1];
    char w2[LINE_USED_MAX + 1];
    int count = 0;
    while (count < RESOLVER_MAX_SERVERS && read_line(f.get(), line, too_long)) {
        if (too_long) {
            LOG("the config line is too long!");
            continue;
        }
        LOG("line = %s", line.c_str());
        two_words(line, w1, w2);
        LOG("%s:%s", w1, w2);
        in_addr a{};
        if (strcasecmp(w1, "nameserver") == 0 && dotted_ipv4(w2, &a)) {
            r->servers[count].sin_family = AF_INET;
            r->servers[count].sin_port = htons(DNS_PORT);
            r->servers[count].sin_addr = a;
            count++;
        }
    }
    f.reset();
    if (!hosts) return 0;

    f.reset(fopen(hosts, "re"));
    if (!f) {
        LOG("open hosts file error:%s", strerror(errno));
        return -1;
    }
    while (read_line(f.get(), line, too_long)) {
        if (!line.empty() && line[0] == '#') continue;
        if (too_long) {
            LOG("hosts file line too long!");
            continue;
        }
        two_words(line, w1, w2);
        in_addr a{};
        if (dotted_ipv4(w1, &a) && w2[0] != '\0' && cache_add(r, w2, a.s_addr, 0) != 0) {
            LOG("malloc error!");
            return -1;
        }
    }
    f.reset();

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG("create resolver socket error!");
        return -1;
    }
    if (r->fd >= 0) close(r->fd);
    r->fd = fd;
    return 0;
}

}  // namespace

int lookup_item_init(lookup_item *it) noexcept {
    if (!it) return -1;
    kobj_set(it, "lookup_item", nullptr, KOBJ_MAGIC_INPLACE, lookup_item_destroy);
    it->expiry = 0;
    it->host.clear();
    it->addr = 0;
    return 0;
}

lookup_item *lookup_item_create() noexcept {
    auto *it = new (std::nothrow) lookup_item;
    if (!it) {
        LOG("malloc error!");
        return nullptr;
    }
    lookup_item_init(it);
    it->magic = KOBJ_MAGIC_HEAP;
    return it;
}

int lookup_item_destroy(void *p) noexcept {
    auto *it = static_cast<lookup_item *>(p);
    if (!it) return -1;
    if (it->magic == KOBJ_MAGIC_HEAP) {
        delete it;
        return 0;
    }
    std::string().swap(it->host);
    return 0;
}

int wait_item_init(wait_item *it) noexcept {
    if (!it) return -1;
    kobj_set(it, "wait_item", nullptr, KOBJ_MAGIC_INPLACE, wait_item_destroy);
    it->deadline = 0;
    it->host.clear();
    it->data = nullptr;
    it->sent = 0;
    it->done = nullptr;
    it->query_id = 0;
    return 0;
}

wait_item *wait_item_create() noexcept {
    auto *it = new (std::nothrow) wait_item;
    if (!it) {
        LOG("malloc error!");
        return nullptr;
    }
    wait_item_init(it);
    it->magic = KOBJ_MAGIC_HEAP;
    return it;
}

int wait_item_destroy(void *p) noexcept {
    auto *it = static_cast<wait_item *>(p);
    if (!it) return -1;
    if (it->magic == KOBJ_MAGIC_HEAP) {
        delete it;
        return 0;
    }
    std::string().swap(it->host);
    return 0;
}

int lookup_item_cmp(void *a, void *b) noexcept {
    auto *x = static_cast<lookup_item *>(a);
    auto *y = static_cast<lookup_item *>(b);
    if (!x || !y) return 1;
    int c = strcmp(x->host.c_str(), y->host.c_str());
    if (c == 0) return 0;
    return c < 0 ? -1 : 1;
}

int lookup_item_timeout_cmp(void *item, void *) noexcept {
    auto *e = static_cast<lookup_item *>(item);
    if (!e) return 1;
    return e->expiry != 0 && e->expiry < now_sec() ? 0 : 1;
}

int wait_item_timeout_cmp(void *item, void *) noexcept {
    auto *w = static_cast<wait_item *>(item);
    if (!w) return 1;
    return w->deadline < now_sec() ? 0 : 1;
}

int wait_item_search_cmp(void *item, void *answer) noexcept {
    auto *w = static_cast<wait_item *>(item);
    auto *h = static_cast<hostent *>(answer);
    if (!w || !h) return 1;
    return answer_names(h, w->host.c_str()) ? 0 : 1;
}

int resolver_init(resolver *r, kobj *app) noexcept {
    if (!r) {
        LOG("critical:parameter is null!");
        return -1;
    }
    kobj_set(r, "resolver", app, KOBJ_MAGIC_INPLACE,
             [](void *p) { return resolver_destroy(static_cast<resolver *>(p)); });
    r->fd = -1;
    r->id = 0;
    for (auto &s : r->servers) s = sockaddr_in{};
    r->sockets = nullptr;
    r->pending_bytes = 0;
    r->budget_second = 0;
    r->budget_used = 0;
    if (klist_init(&r->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp) != 0) return -1;
    if (klist_init(&r->waits, KLIST_UNSORTED, wait_item_destroy, nullptr) != 0) return -1;
    return 0;
}

resolver *resolver_create(kobj *app) noexcept {
    auto *r = new (std::nothrow) resolver;
    if (!r) {
        LOG("malloc error!");
        return nullptr;
    }
    if (resolver_init(r, app) != 0) {
        delete r;
        return nullptr;
    }
    r->magic = KOBJ_MAGIC_HEAP;
    return r;
}

int resolver_destroy(resolver *r) noexcept {
    if (!r) return -1;
    // Callers still waiting learn that no answer will come.
    while (auto *w = static_cast<wait_item *>(klist_pop(&r->waits))) fail_item(w);
    klist_empty(&r->cache);
    if (r->fd >= 0) {
        if (klist *registry = registry_of(r)) ksock_unregister(registry, r->fd);
        close(r->fd);
        r->fd = -1;
    }
    if (r->magic == KOBJ_MAGIC_HEAP) delete r;
    return 0;
}

int resolver_start(resolver *r, const char *resolv_conf, const char *hosts) noexcept {
    if (!r || !resolv_conf) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        return start(r, resolv_conf, hosts);
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

uint32_t resolver_lookup(resolver *r, const char *host) noexcept {
    if (!r || !host) return 0;
    const long long now = now_sec();
    for (klist_item *it = r->cache.head; it; it = it->next) {
        auto *e = static_cast<lookup_item *>(it->obj);
        // An expired entry may wait a few passes for its removal; it is no longer an answer.
        if (e->host == host && (e->expiry == 0 || e->expiry >= now)) return e->addr;
    }
    return 0;
}

int resolver_go(resolver *r, const char *host, void *data, resolver_done_fn done) noexcept {
    if (!r || !host || !done) {
        LOG("critical:parameter is null!");
        return -1;
    }
    wait_item *w = wait_item_create();
    if (!w) return -1;
    try {
        w->host = host;
    } catch (...) {
        wait_item_destroy(w);
        return -1;
    }
    w->parent = r;
    w->deadline = now_sec() + RESOLVER_WAIT_SECONDS;
    w->data = data;
    w->done = done;
    wait_item *dropped = nullptr;
    if (r->waits.count >= RESOLVER_MAX_WAITS) dropped = static_cast<wait_item *>(klist_pop(&r->waits));
    if (klist_push_back(&r->waits, w) != 0) {
        if (dropped && klist_push(&r->waits, dropped) != 0) fail_item(dropped);
        wait_item_destroy(w);
        return -1;
    }
    if (dropped) {
        LOG("\ttoo many names waiting: %s dropped", dropped->host.c_str());
        fail_item(dropped);
    }
    return 0;
}

int resolver_run(resolver *r) noexcept {
    if (!r) {
        LOG("critical:parameter is null!");
        return -1;
    }
    klist_delete_ex(&r->cache, nullptr, lookup_item_timeout_cmp);
    while (auto *w = static_cast<wait_item *>(klist_remove_get(&r->waits, nullptr, wait_item_timeout_cmp))) {
        LOG("\tresolve %s timeout", w->host.c_str());
        fail_item(w);
    }
    send_queries(r, now_sec());
    return 0;
}

int resolver_get_timeout(resolver *r) noexcept {
    if (!r) return -1;
    const long long now = now_ms();
    long long wait = -1;
    const auto sooner = [&](long long ms) {
        if (ms < 0) ms = 0;
        if (wait < 0 || ms < wait) wait = ms;
    };
    bool held = false;
    for (klist_item *it = r->waits.head; it; it = it->next) {
        auto *w = static_cast<wait_item *>(it->obj);
        if (w->sent == 0) held = true;
        // A name fails on the first pass after its deadline second.
        sooner((w->deadline + 1) * 1000 - now);
    }
    if (held) {
        // Held back by this second's budget: the next second has a new one. Any
        // other unsent name goes out on the very next pass.
        const bool spent = r->budget_second == now / 1000 && r->budget_used >= RESOLVER_QUERIES_PER_SECOND;
        sooner(spent ? 1000 - now % 1000 : 0);
    }
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

int resolver_instant_go(resolver *r, const char *host, uint32_t *addr, int seconds) noexcept {
    if (!r || !host || !addr) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Without a socket there is no answer; the caller falls back as for any error.
    fd_owner sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        LOG("socket create error:%s", strerror(errno));
        return -1;
    }
    const uint16_t id = random_id();
    r->id = id;
    unsigned char *buf = nullptr;
    int len = 0;
    int rc = ares_mkquery(host, DNS_CLASS_IN, DNS_TYPE_A, id, 1, &buf, &len);
    query_ptr query(buf);
    if (rc != ARES_SUCCESS || !buf) {
        LOG("cannot make a query for %s:%s", host, ares_strerror(rc));
        return -1;
    }
    int asked = 0;
    for (const auto &s : r->servers) {
        if (s.sin_family != AF_INET) break;
        ssize_t n;
        do {
            n = sendto(sock.fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&s),
                       sizeof(s));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            LOG("send error:%s", strerror(errno));
        else
            ++asked;
    }
    query.reset();
    // Nobody was asked, so nobody can answer: do not block the loop for nothing.
    if (asked == 0) {
        LOG("no name server to ask for %s", host);
        return -1;
    }

    std::string wanted;
    try {
        wanted = host;
    } catch (...) {
        return -1;
    }
    // One deadline for the whole wait: stray datagrams do not extend it.
    const long long limit = seconds > 0 ? static_cast<long long>(seconds) * 1000LL : 0;
    const long long deadline = now_ms() + limit;
    unsigned char abuf[ANSWER_BUF_SIZE];
    for (;;) {
        long long left = deadline - now_ms();
        if (left > limit) left = limit;  // the clock was set back
        if (left <= 0) {
            LOG("resolve timeout");
            return 1;
        }
        pollfd p{sock.fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            LOG("poll error:%s", strerror(errno));
            return -1;
        }
        if (n == 0) {
            LOG("resolve timeout");
            return 1;
        }
        sockaddr_in src{};
        socklen_t srclen = sizeof(src);
        ssize_t got = recvfrom(sock.fd, abuf, sizeof(abuf), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&src), &srclen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            LOG("recv error:%s", strerror(errno));
            return -1;
        }
        if (got == 0 || static_cast<size_t>(got) > sizeof(abuf) || !from_server(r, src)) continue;
        std::optional<answer_head> head = read_head(abuf, static_cast<size_t>(got));
        if (!head || head->id != id || !same_name(head->question.c_str(), wanted)) continue;
        uint32_t a = 0;
        hostent_ptr h = parse_a(abuf, static_cast<size_t>(got), &a);
        if (!h) continue;
        if (!answer_names(h.get(), wanted.c_str())) continue;
        *addr = a;
        cache_add(r, wanted, a, now_sec() + RESOLVER_CACHE_SECONDS);
        return 0;
    }
}

int resolv_send(ksock *s) noexcept { return ksock_send_next(s); }

int resolv_recv(ksock *s) noexcept {
    if (!s) return -1;
    auto *r = static_cast<resolver *>(s->context);
    if (!r) {
        LOG("critical:parameter is null!");
        return -1;
    }
    unsigned char buf[ANSWER_BUF_SIZE];
    sockaddr_in src{};
    socklen_t srclen = sizeof(src);
    ssize_t n;
    do {
        srclen = sizeof(src);
        n = recvfrom(s->fd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &srclen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        LOG("recv error:%s", strerror(errno));
        return -1;
    }
    if (n == 0) {
        LOG("recv 0 byte!");
        return -1;
    }
    if (static_cast<size_t>(n) > sizeof(buf)) {
        LOG("\t%zd byte datagram is no answer: dropped", n);
        return 0;
    }
    take_answer(r, buf, static_cast<size_t>(n), src);
    return 0;
}

int resolv_error(ksock *s) noexcept {
    if (!s) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        // The descriptor is no longer a socket: retire it.
        const int e = errno;
        LOG("resolver socket error:%s", strerror(e));
        auto *r = static_cast<resolver *>(s->context);
        if (e != EBADF) close(s->fd);
        if (r && r->fd == s->fd) r->fd = -1;
        s->fd = -1;
        return -1;
    }
    // Reading the pending error clears it; the socket stays in service.
    if (err != 0) LOG("resolver socket error:%s", strerror(err));
    return 0;
}
