// ksock: the registry, one poll pass with its dispatch order, handlers that change
// the registry mid-pass, retirement, and the outgoing datagram queues, also those
// waiting for a name. Real descriptors only: Unix socketpairs, UDP sockets and a
// fake name server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ksock.h"
#include "core/log.h"
#include "net/resolv.h"
#include "support/dns_fake.h"

namespace {

// Handler calls in the order they happened, as "name:recv", "name:send", "name:error".
std::vector<std::string> g_calls;
std::vector<std::string> g_log;

void capture_log(const char *text, void *) { g_log.emplace_back(text); }

// The context of a test socket. Each handler logs its call, then runs the
// test's action, or the default: the receive handler drains the descriptor, the
// send handler writes the next queued datagram, the error handler retires the
// socket.
struct sock_ctx {
    std::string name;
    std::function<void(ksock *)> on_recv, on_send, on_error;
};

sock_ctx *ctx_of(ksock *s) { return static_cast<sock_ctx *>(s->context); }

void drain(int fd) {
    char buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

void retire(ksock *s) {
    close(s->fd);
    s->fd = -1;
}

int h_recv(ksock *s) {
    sock_ctx *c = ctx_of(s);
    g_calls.push_back(c->name + ":recv");
    if (c->on_recv)
        c->on_recv(s);
    else
        drain(s->fd);
    return 0;
}

int h_send(ksock *s) {
    sock_ctx *c = ctx_of(s);
    g_calls.push_back(c->name + ":send");
    if (c->on_send)
        c->on_send(s);
    else
        ksock_send_next(s);
    return 0;
}

int h_error(ksock *s) {
    sock_ctx *c = ctx_of(s);
    g_calls.push_back(c->name + ":error");
    if (c->on_error)
        c->on_error(s);
    else
        retire(s);
    return 0;
}

std::string recv_text(int fd) {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

struct KsockTest : ::testing::Test {
    klist reg{};
    std::set<int> owned;  // descriptors this test still has to close
    std::vector<std::unique_ptr<sock_ctx>> ctxs;

    void SetUp() override {
        g_calls.clear();
        g_log.clear();
        klog_set_sink(capture_log, nullptr);
        ASSERT_EQ(ksock_registry_init(&reg), 0);
    }
    void TearDown() override {
        // ksock_destroy leaves descriptors open; the test closes its own.
        klist_empty(&reg);
        for (int fd : owned) close(fd);
        klog_set_sink(nullptr, nullptr);
    }

    std::pair<int, int> socket_pair(int type) {
        int sv[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, sv), 0);
        owned.insert(sv[0]);
        owned.insert(sv[1]);
        return {sv[0], sv[1]};
    }
    int udp() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        owned.insert(fd);
        return fd;
    }
    static sockaddr_in addr_of(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }
    void close_owned(int fd) {
        close(fd);
        owned.erase(fd);
    }
    // A handler's retirement closes the descriptor: the test must not close it again.
    void disown(int fd) { owned.erase(fd); }

    sock_ctx *ctx(const std::string &name) {
        ctxs.push_back(std::make_unique<sock_ctx>());
        ctxs.back()->name = name;
        return ctxs.back().get();
    }
    sock_ctx *reg_sock(int fd, const std::string &name) {
        sock_ctx *c = ctx(name);
        EXPECT_EQ(ksock_register(&reg, fd, h_send, h_recv, h_error, c), 0);
        return c;
    }
    // A socket whose peer has sent one datagram: readable on every pass until drained.
    int readable_pair() {
        auto [mine, peer] = socket_pair(SOCK_DGRAM);
        EXPECT_EQ(send(peer, "x", 1, 0), 1);
        return mine;
    }
    std::vector<int> registry_fds() {
        std::vector<int> out;
        for (void *o = klist_first(&reg); o; o = klist_next(&reg, o)) out.push_back(static_cast<ksock *>(o)->fd);
        return out;
    }
    bool logged(const std::string &tail) {
        for (const auto &l : g_log)
            if (l.size() >= tail.size() + 1 && l.compare(l.size() - tail.size() - 1, tail.size(), tail) == 0)
                return true;
        return false;
    }
};

using calls = std::vector<std::string>;

TEST(KsockRecords, InitAndCreate) {
    kobj owner{};
    ksock s;
    ASSERT_EQ(ksock_init(&s, &owner), 0);
    EXPECT_STREQ(s.name, "ksock");
    EXPECT_EQ(s.parent, &owner);
    EXPECT_EQ(s.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.send_queue.mode, KLIST_UNSORTED);
    EXPECT_EQ(s.recv_queue.mode, KLIST_UNSORTED);
    EXPECT_EQ(ksock_init(nullptr, nullptr), -1);

    ksock *h = ksock_create(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(h->fd, -1);
    EXPECT_EQ(ksock_destroy(h), 0);  // frees the heap record (LeakSanitizer checks)
    EXPECT_EQ(ksock_destroy(nullptr), -1);
}

TEST(KsockRecords, CompareByDescriptor) {
    struct {
        int a, b, want;
    } cases[] = {{3, 5, -1}, {5, 3, 1}, {4, 4, 0}, {-1, 0, -1}, {0, -1, 1}};
    for (const auto &c : cases) {
        ksock x, y;
        x.fd = c.a;
        y.fd = c.b;
        EXPECT_EQ(ksock_cmp(&x, &y), c.want) << c.a << " vs " << c.b;
    }
    ksock x;
    EXPECT_EQ(ksock_cmp(nullptr, &x), 0);
    EXPECT_EQ(ksock_cmp(&x, nullptr), 0);
}

TEST(KsockRecords, SendBufKeepsPrivateCopies) {
    ksock s;
    ASSERT_EQ(ksock_init(&s, nullptr), 0);
    char data[] = "INVITE";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    send_buf *b = send_buf_create(&s, data, 6, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    ASSERT_NE(b, nullptr);
    data[0] = 'X';
    to.sin_port = 0;
    EXPECT_STREQ(b->name, "send_buf");
    EXPECT_EQ(b->parent, &s);
    EXPECT_EQ(b->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "INVITE");
    ASSERT_EQ(b->addr.size(), sizeof(sockaddr_in));
    sockaddr_in kept{};
    memcpy(&kept, b->addr.data(), sizeof(kept));
    EXPECT_EQ(ntohs(kept.sin_port), 5060);
    EXPECT_EQ(send_buf_destroy(b), 0);

    send_buf *c = send_buf_create(&s, data, 3, nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->addr.empty());
    EXPECT_EQ(send_buf_destroy(c), 0);
    EXPECT_EQ(send_buf_destroy(nullptr), -1);
}

// Releasing a socket with queued datagrams releases them (LeakSanitizer checks)
// and sends nothing.
TEST_F(KsockTest, DestroyReleasesQueuedDatagramsUnsent) {
    ksock s;
    ASSERT_EQ(ksock_init(&s, nullptr), 0);
    for (const char *d : {"a", "b"}) ASSERT_EQ(klist_push_back(&s.send_queue, send_buf_create(&s, d, 1, nullptr, 0)), 0);
    ASSERT_EQ(ksock_destroy(&s), 0);
    EXPECT_EQ(s.send_queue.count, 0);

    auto [mine, peer] = socket_pair(SOCK_DGRAM);
    reg_sock(mine, "m");
    ASSERT_EQ(ksock_send(&reg, mine, "queued", 6), 0);
    ASSERT_EQ(ksock_unregister(&reg, mine), 0);
    EXPECT_EQ(reg.count, 0);
    EXPECT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(recv_text(peer), "<none>");
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(KsockTest, RegisterKeepsDescriptorOrderAndUnregisterRemovesOne) {
    int a = readable_pair(), b = readable_pair(), c = readable_pair();  // a < b < c
    ASSERT_LT(a, b);
    ASSERT_LT(b, c);
    sock_ctx *cc = reg_sock(c, "c");
    reg_sock(a, "a");
    reg_sock(b, "b");
    EXPECT_EQ(registry_fds(), (std::vector<int>{a, b, c}));

    ksock *s = ksock_find(&reg, c);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "ksock");
    EXPECT_EQ(s->parent, nullptr);
    EXPECT_EQ(s->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(s->context, cc);
    EXPECT_EQ(s->recv_handler, &h_recv);
    EXPECT_EQ(s->send_handler, &h_send);
    EXPECT_EQ(s->error_handler, &h_error);

    // Dispatch follows descriptor order, not registration order.
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"a:recv", "b:recv", "c:recv"}));

    EXPECT_EQ(ksock_unregister(&reg, b), 0);
    EXPECT_EQ(registry_fds(), (std::vector<int>{a, c}));
    EXPECT_EQ(ksock_find(&reg, b), nullptr);
    // An unknown descriptor is no error and changes nothing.
    EXPECT_EQ(ksock_unregister(&reg, 9999), 0);
    EXPECT_EQ(ksock_unregister(&reg, -1), 0);
    EXPECT_EQ(ksock_unregister(nullptr, a), 0);
    EXPECT_EQ(reg.count, 2);
    EXPECT_EQ(ksock_register(nullptr, a, h_send, h_recv, h_error, nullptr), -1);
}

// A registry that cannot take the insertion: the caller hears -1, nothing is
// left half-registered, and the record is released (LeakSanitizer checks).
TEST_F(KsockTest, RegisterReportsAFailedInsertion) {
    klist unsorted{};
    ASSERT_EQ(klist_init(&unsorted, KLIST_UNSORTED, ksock_destroy, ksock_cmp), 0);
    int fd = readable_pair();
    EXPECT_EQ(ksock_register(&unsorted, fd, h_send, h_recv, h_error, nullptr), -1);
    EXPECT_EQ(unsorted.count, 0);
    EXPECT_TRUE(logged("insert error!"));
}

TEST_F(KsockTest, PassWithoutSocketsOrReadyEvents) {
    EXPECT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(ksock_run(nullptr, 0), -1);
    auto [idle, peer] = socket_pair(SOCK_DGRAM);
    reg_sock(idle, "idle");
    EXPECT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(ksock_find(&reg, idle)->poll_entry, nullptr);  // only valid during the pass
    (void)peer;
}

// Readable, writable and hung up in one pass: receive, then send, then error.
// The send fails (the peer is gone) and must neither kill the process nor stop
// the error handler.
TEST_F(KsockTest, HandlersOfOneSocketRunReceiveSendError) {
    auto [mine, peer] = socket_pair(SOCK_STREAM);
    ASSERT_EQ(send(peer, "bye", 3, 0), 3);
    close_owned(peer);
    reg_sock(mine, "s");
    ASSERT_EQ(ksock_send(&reg, mine, "late", 4), 0);
    disown(mine);  // retired by its error handler
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"s:recv", "s:send", "s:error"}));
    EXPECT_TRUE(logged(std::string("send error:") + strerror(EPIPE)));
    EXPECT_EQ(reg.count, 0);  // retired and removed in the same pass
}

// Three datagrams queued: one leaves per pass, in order, and the socket stops
// asking for writability after the third. A watcher socket that stays readable
// looks at the sender's poll entry during each pass.
TEST_F(KsockTest, SendQueueDrainsOneDatagramPerPass) {
    int sender = udp(), receiver = udp();
    sockaddr_in to = addr_of(receiver);
    int watcher = readable_pair();
    sock_ctx *w = reg_sock(watcher, "w");
    std::vector<bool> wants_out;
    w->on_recv = [&](ksock *) {
        ksock *s = ksock_find(&reg, sender);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->poll_entry, nullptr);
        wants_out.push_back((s->poll_entry->events & POLLOUT) != 0);
    };
    reg_sock(sender, "u");
    for (const char *d : {"one", "two", "three"})
        ASSERT_EQ(ksock_sendto(&reg, sender, d, strlen(d), reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);

    std::vector<std::string> got;
    for (int pass = 0; pass < 4; pass++) {
        ASSERT_EQ(ksock_run(&reg, 0), 0);
        for (std::string t = recv_text(receiver); t != "<none>"; t = recv_text(receiver)) got.push_back(t);
        EXPECT_EQ(got.size(), static_cast<size_t>(std::min(pass + 1, 3))) << "after pass " << pass;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(wants_out, (std::vector<bool>{true, true, true, false}));
    int sends = 0;
    for (const auto &c : g_calls) sends += c == "u:send";
    EXPECT_EQ(sends, 3);
}

TEST_F(KsockTest, SendQueuesACopyForAConnectedSocket) {
    auto [mine, peer] = socket_pair(SOCK_DGRAM);
    reg_sock(mine, "m");
    char data[] = "REGISTER";
    ASSERT_EQ(ksock_send(&reg, mine, data, 8), 0);
    data[0] = '#';
    EXPECT_EQ(ksock_find(&reg, mine)->send_queue.count, 1);
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(recv_text(peer), "REGISTER");
    EXPECT_EQ(ksock_find(&reg, mine)->send_queue.count, 0);
}

// A failed write drops that datagram; the next one goes out on the next pass.
TEST_F(KsockTest, FailedWriteIsLoggedAndTheQueueGoesOn) {
    int sender = udp(), receiver = udp();
    sockaddr_in to = addr_of(receiver);
    reg_sock(sender, "u");
    ASSERT_EQ(ksock_send(&reg, sender, "nowhere", 7), 0);  // unconnected: no destination
    ASSERT_EQ(ksock_sendto(&reg, sender, "good", 4, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_TRUE(logged(std::string("send error:") + strerror(EDESTADDRREQ)));
    EXPECT_EQ(recv_text(receiver), "<none>");
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(recv_text(receiver), "good");
}

TEST_F(KsockTest, SendingOnAnUnregisteredDescriptorFails) {
    int fd = udp();
    reg_sock(fd, "u");
    sockaddr_in to = addr_of(fd);
    EXPECT_EQ(ksock_send(&reg, 9999, "x", 1), -1);
    EXPECT_TRUE(logged("sock 9999 not found!"));
    EXPECT_EQ(ksock_sendto(&reg, 9998, "x", 1, reinterpret_cast<sockaddr *>(&to), sizeof(to)), -1);
    EXPECT_TRUE(logged("\033[m" "not found!"));
    EXPECT_EQ(ksock_send(nullptr, fd, "x", 1), -1);
    EXPECT_EQ(ksock_find(&reg, fd)->send_queue.count, 0);
}

// Two sockets retired in one pass: the lower leaves now, the other next pass,
// and a retired socket gets no more handler calls.
TEST_F(KsockTest, OneRetiredSocketLeavesPerPass) {
    auto [a, pa] = socket_pair(SOCK_STREAM);
    auto [b, pb] = socket_pair(SOCK_STREAM);
    ASSERT_LT(a, b);
    close_owned(pa);
    close_owned(pb);
    reg_sock(a, "a");
    reg_sock(b, "b");
    disown(a);
    disown(b);
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"a:recv", "a:error", "b:recv", "b:error"}));
    ASSERT_EQ(reg.count, 1);
    auto *left = static_cast<ksock *>(klist_first(&reg));
    EXPECT_EQ(left->fd, -1);
    EXPECT_EQ(ctx_of(left)->name, "b");

    g_calls.clear();
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(reg.count, 0);
}

// A descriptor closed behind the registry's back polls as POLLNVAL: that is an
// error event, so its handler can retire it instead of the loop spinning on it.
TEST_F(KsockTest, ClosedDescriptorCountsAsError) {
    auto [mine, peer] = socket_pair(SOCK_DGRAM);
    sock_ctx *c = reg_sock(mine, "closed");
    c->on_error = [](ksock *s) { s->fd = -1; };  // already closed
    close_owned(mine);
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"closed:error"}));
    EXPECT_EQ(reg.count, 0);
    (void)peer;
}

// Handlers that unregister sockets mid-pass: the pass never touches the freed
// record (AddressSanitizer checks) and calls no handler of a socket that left.
TEST_F(KsockTest, HandlerUnregistersAnotherSocket) {
    int a = readable_pair(), b = readable_pair();
    ASSERT_LT(a, b);
    sock_ctx *ca = reg_sock(a, "a");
    reg_sock(b, "b");
    ASSERT_EQ(ksock_send(&reg, b, "q", 1), 0);  // b would also be writable
    ca->on_recv = [&](ksock *s) {
        drain(s->fd);
        ksock_unregister(&reg, b);
    };
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"a:recv"}));
    EXPECT_EQ(registry_fds(), (std::vector<int>{a}));
}

TEST_F(KsockTest, HandlerUnregistersItsOwnSocket) {
    auto [mine, peer] = socket_pair(SOCK_STREAM);
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    close_owned(peer);  // readable and hung up
    int later = readable_pair();
    ASSERT_LT(mine, later);
    sock_ctx *c = reg_sock(mine, "self");
    reg_sock(later, "later");
    ASSERT_EQ(ksock_send(&reg, mine, "q", 1), 0);
    c->on_recv = [&](ksock *s) { ksock_unregister(&reg, s->fd); };
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    // Neither its send nor its error handler runs; the pass goes on with the rest.
    EXPECT_EQ(g_calls, (calls{"self:recv", "later:recv"}));
    EXPECT_EQ(registry_fds(), (std::vector<int>{later}));
}

// A handler that retires another socket: that socket's handlers do not run in
// this pass and it leaves at the end of the pass.
TEST_F(KsockTest, HandlerRetiresAnotherSocket) {
    int a = readable_pair(), b = readable_pair();
    sock_ctx *ca = reg_sock(a, "a");
    reg_sock(b, "b");
    ca->on_recv = [&](ksock *s) {
        drain(s->fd);
        retire(ksock_find(&reg, b));
        disown(b);
    };
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"a:recv"}));
    EXPECT_EQ(registry_fds(), (std::vector<int>{a}));
}

// Sockets registered during a pass take part from the next pass on, even one that
// takes over the descriptor number of a socket unregistered in the same pass.
TEST_F(KsockTest, SocketRegisteredDuringAPassJoinsTheNext) {
    int a = readable_pair(), b = readable_pair();
    ASSERT_LT(a, b);
    int fresh = readable_pair();
    sock_ctx *ca = reg_sock(a, "a");
    reg_sock(b, "b");
    int reused = -1;
    ca->on_recv = [&](ksock *s) {
        drain(s->fd);
        // Replace b by a new socket on the same descriptor number.
        ksock_unregister(&reg, b);
        close_owned(b);
        auto [nb, peer] = socket_pair(SOCK_DGRAM);
        EXPECT_EQ(send(peer, "y", 1, 0), 1);
        reused = nb;
        reg_sock(nb, "new");
        reg_sock(fresh, "fresh");
    };
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls, (calls{"a:recv"}));
    EXPECT_EQ(reused, b);  // lowest free descriptor: the interesting case
    EXPECT_EQ(reg.count, 3);

    g_calls.clear();
    ca->on_recv = nullptr;
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    ASSERT_LT(reused, fresh);
    EXPECT_EQ(g_calls, (calls{"new:recv", "fresh:recv"}));
}

// A datagram to a name waits for the answer outside its socket. When the socket
// has gone meanwhile and a new one was registered under the same descriptor
// number, the answer does not hand the old socket's datagram to the new one.
TEST_F(KsockTest, DatagramWaitingForANameGoesOnlyToItsOwnSocket) {
    dnstest::fake_server dns;
    ASSERT_TRUE(dns.ok());
    char tmpl[] = "/tmp/ksock_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::ofstream(dir + "/resolv.conf") << "";
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
    const int receiver = udp();
    const sockaddr_in to = addr_of(receiver);

    enum class fate { stays, unregistered_and_replaced, retired_and_replaced };
    const struct {
        const char *name;
        fate what;
        const char *host;
    } cases[] = {
        {"the socket stays: the datagram leaves", fate::stays, "stays.test"},
        {"unregistered, closed, descriptor taken again", fate::unregistered_and_replaced, "unregistered.test"},
        {"retired by its handler, descriptor taken again", fate::retired_and_replaced, "retired.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resolver r;
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        r.sockets = &reg;
        ASSERT_EQ(resolver_start(&r, (dir + "/resolv.conf").c_str(), (dir + "/hosts").c_str()), 0);
        ASSERT_GE(r.fd, 0);
        r.servers[0] = dns.addr();
        ASSERT_EQ(ksock_register(&reg, r.fd, resolv_send, resolv_recv, resolv_error, &r), 0);

        const int old_fd = udp();
        reg_sock(old_fd, "old");
        const std::string payload = std::string("for ") + c.host;
        ASSERT_EQ(ksock_dns_sendto(&reg, old_fd, payload.data(), payload.size(), c.host, ntohs(to.sin_port), &r), 0);
        ASSERT_EQ(ksock_find(&reg, old_fd)->send_queue.count, 0) << "queued before its name was known";
        resolver_run(&r);
        dnstest::query q;
        for (int i = 0; i < 5 && q.name.empty(); i++) {
            ksock_run(&reg, 0);
            dns.next(q, 100);
        }
        ASSERT_EQ(q.name, c.host);

        int fd_now = old_fd;
        if (c.what != fate::stays) {
            if (c.what == fate::unregistered_and_replaced) {
                ASSERT_EQ(ksock_unregister(&reg, old_fd), 0);
                close_owned(old_fd);
            } else {
                retire(ksock_find(&reg, old_fd));
                disown(old_fd);
                ASSERT_EQ(ksock_run(&reg, 0), 0);  // the pass removes the retired socket
                ASSERT_EQ(ksock_find(&reg, old_fd), nullptr);
            }
            fd_now = udp();
            ASSERT_EQ(fd_now, old_fd) << "the new socket must take the same descriptor number";
            reg_sock(fd_now, "new");
        }

        dns.send(dnstest::a_answer(q.id, c.host, "127.0.0.1"), q.from);
        for (int i = 0; i < 10 && r.pending_bytes > 0; i++) ksock_run(&reg, 100);
        ASSERT_EQ(r.pending_bytes, 0u) << "the answer was not taken";
        for (int i = 0; i < 3; i++) ksock_run(&reg, 0);

        EXPECT_EQ(recv_text(receiver), c.what == fate::stays ? payload : std::string("<none>"));
        EXPECT_EQ(ksock_find(&reg, fd_now)->send_queue.count, 0);

        ksock_unregister(&reg, fd_now);
        close_owned(fd_now);
        resolver_destroy(&r);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// poll failing (here: more entries than the descriptor limit allows) ends the
// pass with -1 before any handler runs.
TEST_F(KsockTest, PollFailureRunsNoHandler) {
    for (int i = 0; i < 3; i++) reg_sock(readable_pair(), std::string("r") + std::to_string(i));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int rc = ksock_run(&reg, 0);
    const int err = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_TRUE(g_calls.empty());
    for (void *o = klist_first(&reg); o; o = klist_next(&reg, o)) EXPECT_EQ(static_cast<ksock *>(o)->poll_entry, nullptr);

    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(g_calls.size(), 3u);
}

}  // namespace
