// The resolver against a real name server: dnsmasq in the foreground on
// 127.0.0.2:53, serving A records from a hosts-style file of the test's own and
// forwarding nothing. The resolver reads a resolv.conf of the test's own, so no
// name ever goes to the machine's configured name server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dns_fake.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "net/resolv.h"

namespace {

using namespace dnstest;

constexpr const char *DNSMASQ = "/usr/sbin/dnsmasq";
// start_dnsmasq() repeats this address as a literal in --listen-address, so the two have to change
// together.
constexpr const char *DNS_ADDR = "127.0.0.2";
constexpr const char *FAKE_ADDR = "127.0.0.3";  // the test's own second name server

// The time fake_clock() reports. It moves only when a test changes it, so a test can step exactly
// to a deadline without sleeping.
timeval g_now{};
int fake_clock(timeval *tv) {
    *tv = g_now;
    return 0;
}

// Tries the port with a throwaway UDP bind. A socket that cannot be created also counts as taken,
// and the caller then skips its test.
bool port_free(const char *address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = endpoint(address, port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Each test gets its own directory, dnsmasq process, socket registry and resolver. SetUp() leaves
// the resolver initialised but not started, so that each test can pick its name servers and clock
// before start_resolver(). After that nothing moves by itself: the test has to drive
// resolver_run() and ksock_run(), mostly through run_until().
class DnsmasqResolver : public ::testing::Test {
protected:
    // The skips come before anything is created. TearDown() runs after a skip or a failed
    // assertion too, so `started` is set last and tells it whether there is a resolver to destroy.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "dnsmasq must bind port 53, which needs root";
        if (access(DNSMASQ, X_OK) != 0) GTEST_SKIP() << DNSMASQ << " is not installed (package dnsmasq-base)";
        if (!port_free(DNS_ADDR, 53)) GTEST_SKIP() << DNS_ADDR << ":53 is taken by another program";
        char t[] = "/tmp/resolv_dnsmasq.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        write("dns-hosts", "192.0.2.10 alpha.example.test\n"
                           "192.0.2.11 beta.example.test\n"
                           "127.0.0.1 peer.example.test\n");
        // This file is for the resolver, not for dnsmasq. It holds none of the example.test names,
        // so those have to come from a name server.
        write("hosts", "127.0.0.1 localhost\n");
        start_dnsmasq();
        ASSERT_TRUE(dnsmasq_ready()) << "dnsmasq did not answer; its log:\n" << read("dnsmasq.log");
        ASSERT_EQ(ksock_registry_init(&reg), 0);
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        r.sockets = &reg;
        started = true;
    }

    void TearDown() override {
        if (started) {
            // The resolver points at the registry through r.sockets, so it goes first.
            resolver_destroy(&r);
            klist_empty(&reg);
        }
        ktimer_set_clock(nullptr);
        // dnsmasq has its log and hosts file in the directory, so it is stopped before the
        // directory is removed.
        stop_dnsmasq();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // Starts the resolver with a resolv.conf naming these servers.
    void start_resolver(const std::string &servers) {
        std::string conf;
        for (size_t at = 0; at < servers.size();) {
            size_t sp = servers.find(' ', at);
            if (sp == std::string::npos) sp = servers.size();
            conf += "nameserver " + servers.substr(at, sp - at) + "\n";
            at = sp + 1;
        }
        ASSERT_EQ(resolver_start(&r, write("resolv.conf", "search example.test\n" + conf).c_str(),
                                 (dir + "/hosts").c_str()),
                  0);
        ASSERT_GE(r.fd, 0);
        // Has to follow resolver_start(), after which r.fd is a valid descriptor. Without this
        // entry ksock_run() would not serve the resolver's socket.
        ASSERT_EQ(ksock_register(&reg, r.fd, resolv_send, resolv_recv, resolv_error, &r), 0);
    }

    // Main-loop passes (resolver, then poll) until `d` completes or `passes` ran.
    void run_until(const done_log &d, int passes) {
        // Running out of passes is not reported here, so callers check d.calls themselves.
        for (int i = 0; i < passes && d.calls == 0; i++) {
            resolver_run(&r);
            ksock_run(&reg, 100);
        }
    }

    // A deque keeps references to its elements valid when more are appended, and as a fixture
    // member the record still exists when TearDown() destroys the resolver. A local in the test
    // body would be gone by then.
    done_log &fresh() { return logs.emplace_back(); }

    std::string write(const std::string &name, const std::string &text) {
        std::string p = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(p) << text;
        return p;
    }
    std::string read(const std::string &name) {
        std::ifstream f(dir + "/" + name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    void start_dnsmasq() {
        const std::string hosts_arg = "--addn-hosts=" + dir + "/dns-hosts";
        const std::string log = dir + "/dnsmasq.log";
        // -k keeps dnsmasq in the foreground, so the forked pid is the one to wait for and kill.
        // --bind-interfaces binds the listed address instead of the wildcard, which leaves port 53
        // on FAKE_ADDR free for a test. --local makes unknown example.test names fail at once
        // instead of being forwarded.
        std::vector<std::string> args = {DNSMASQ,          "-k",          "--port=53",
                                         "--listen-address=127.0.0.2", "--bind-interfaces", "--no-resolv",
                                         "--no-poll",      "--no-hosts",  hosts_arg,
                                         "--local=/example.test/",     "--pid-file=",       "--user=root",
                                         "--log-facility=-"};
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // The copies made by dup2() do not inherit O_CLOEXEC, so stdout and stderr stay
                // open across execv() while fd itself closes.
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> argv;
            // The pointers lead into the strings of `args`, hence the loop by reference.
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(DNSMASQ, argv.data());
            // Reached only if execv() fails. _exit() keeps the child from running the test
            // program's exit handlers, and dnsmasq_ready() sees the early end through waitpid().
            _exit(127);
        }
    }

    // Asks dnsmasq for a name it serves until it answers (at most 5 s).
    bool dnsmasq_ready() {
        fake_server probe(DNS_ADDR);
        if (!probe.ok()) return false;
        message m;
        m.id = 0x1234;
        m.question = "alpha.example.test";
        m.flags1 = 0x01;
        m.flags2 = 0x00;
        const bytes q = encode(m);
        for (int i = 0; i < 50; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped, so its number may be reused; -1 keeps stop_dnsmasq() from
                // signalling it.
                pid = -1;
                return false;
            }
            // Sent anew each round, because a query that arrives before dnsmasq has bound its port
            // is lost.
            probe.send(q, endpoint(DNS_ADDR, 53));
            query answer;
            if (probe.next(answer, 100) && answer.id == 0x1234) return true;
        }
        return false;
    }

    void stop_dnsmasq() {
        // kill() with 0 or -1 would reach a whole process group or nearly every process, and these
        // tests run as root.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(100000);
        }
        // After about 5 s (50 waits of 100 ms) SIGTERM is given up on; SIGKILL cannot be caught,
        // so the blocking wait ends.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string dir;
    pid_t pid = -1;
    bool started = false;
    std::deque<done_log> logs;
    klist reg;
    resolver r;
};

TEST_F(DnsmasqResolver, AsynchronousResolutionCompletesAndCaches) {
    start_resolver(DNS_ADDR);
    done_log &d = fresh();
    ASSERT_EQ(resolver_go(&r, "alpha.example.test", &d, record_done), 0);
    run_until(d, 50);
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 0);
    EXPECT_EQ(d.addr, ip("192.0.2.10"));
    // No loop pass runs between the completion and this call, so the address has to be one the
    // resolver already holds.
    EXPECT_EQ(resolver_lookup(&r, "alpha.example.test"), ip("192.0.2.10"));

    // A datagram to a name: it leaves once the name is known.
    fake_server peer("127.0.0.1");
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ksock_register(&reg, out, ksock_send_next, nullptr, nullptr, nullptr), 0);
    // The 7 leaves out the string's closing NUL. The port goes in host byte order, hence ntohs().
    ASSERT_EQ(ksock_dns_sendto(&reg, out, "OPTIONS", 7, "peer.example.test", ntohs(peer.addr().sin_port), &r), 0);
    query got;
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; i++) {
        resolver_run(&r);
        ksock_run(&reg, 100);
        arrived = peer.next(got, 0);
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ(std::string(got.raw.begin(), got.raw.end()), "OPTIONS");
    EXPECT_EQ(resolver_lookup(&r, "peer.example.test"), ip("127.0.0.1"));
    ksock_unregister(&reg, out);
    close(out);
}

TEST_F(DnsmasqResolver, UnknownNameFailsAfterItsDeadline) {
    g_now = {1'800'000'000, 0};
    // Installed before the resolver starts, so that the name's deadline is counted from the fake
    // time.
    ktimer_set_clock(fake_clock);
    start_resolver(DNS_ADDR);
    done_log &d = fresh();
    // dnsmasq answers "no such name"; that is no address, and the name waits on.
    ASSERT_EQ(resolver_go(&r, "ghost.example.test", &d, record_done), 0);
    run_until(d, 10);
    EXPECT_EQ(d.calls, 0);
    // At exactly RESOLVER_WAIT_SECONDS the name is still pending; it fails one second later.
    g_now.tv_sec += RESOLVER_WAIT_SECONDS;
    resolver_run(&r);
    EXPECT_EQ(d.calls, 0);
    g_now.tv_sec += 1;
    resolver_run(&r);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 1);
    EXPECT_EQ(resolver_lookup(&r, "ghost.example.test"), 0u);
}

// A second configured server is the test's own; through it the test sees the
// query's id and port and forges answers around it.
TEST_F(DnsmasqResolver, ForgedAnswersAreIgnored) {
    fake_server second(FAKE_ADDR, 53);
    // Same address as `second` but another port, so its answer differs from a genuine one only in
    // the source port.
    fake_server other_port(FAKE_ADDR);
    ASSERT_TRUE(second.ok()) << FAKE_ADDR << ":53 is taken";
    ASSERT_TRUE(other_port.ok());
    start_resolver(std::string(DNS_ADDR) + " " + FAKE_ADDR);
    done_log &d = fresh();
    ASSERT_EQ(resolver_go(&r, "ghost.example.test", &d, record_done), 0);
    resolver_run(&r);
    query q;
    for (int i = 0; i < 10 && !second.next(q, 0); i++) ksock_run(&reg, 100);
    ASSERT_EQ(q.name, "ghost.example.test");

    // Each forgery has one flaw: this one has the right id but the wrong source port, the next the
    // right source but an id one too high.
    other_port.send(a_answer(q.id, "ghost.example.test", "6.6.6.1"), q.from);
    second.send(a_answer(static_cast<uint16_t>(q.id + 1), "ghost.example.test", "6.6.6.2"), q.from);
    run_until(d, 10);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(resolver_lookup(&r, "ghost.example.test"), 0u);

    // The same answer from a configured server with the query's id is taken.
    second.send(a_answer(q.id, "ghost.example.test", "192.0.2.99"), q.from);
    run_until(d, 10);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.addr, ip("192.0.2.99"));
}

TEST_F(DnsmasqResolver, BlockingLookUp) {
    start_resolver(DNS_ADDR);
    uint32_t addr = 0;
    // No loop passes are needed here: the call itself waits for the answer, returns 0 and stores
    // the address.
    EXPECT_EQ(resolver_instant_go(&r, "beta.example.test", &addr, 5), 0);
    EXPECT_EQ(addr, ip("192.0.2.11"));
    EXPECT_EQ(resolver_lookup(&r, "beta.example.test"), ip("192.0.2.11"));
    // No address comes for this one: the wait ends at its limit with 1.
    addr = 0;
    // addr was cleared first, so the check below cannot be misled by the address of the earlier
    // lookup.
    EXPECT_EQ(resolver_instant_go(&r, "ghost.example.test", &addr, 1), 1);
    EXPECT_EQ(addr, 0u);
}

}  // namespace
