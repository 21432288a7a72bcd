// The resolver against a fake name server on loopback, driven through the real
// socket registry with a clock the tests move by hand.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_fake.h"
#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "net/resolv.h"

namespace {

using namespace dnstest;
namespace fs = std::filesystem;

// The start is low enough that the ten years added in HostsFileRules, 315,360,000 seconds, give
// 2,115,360,000, still under the 32-bit limit of 2,147,483,647.
constexpr long long T0 = 1'800'000'000;
// Shared by the whole program, so a test that moves it outside the fixture has to put it back or
// set it first; ResolverNet::SetUp resets it to T0.
timeval g_now{T0, 0};
// Has the shape of gettimeofday, with 0 for success. Reading does not move the time, so any number
// of resolver passes happen in the same instant until a test calls advance().
int fake_clock(timeval *tv) {
    *tv = g_now;
    return 0;
}
// Moves whole seconds and leaves the microseconds as they are, which matters once a test has set
// tv_usec.
void advance(long long sec) { g_now.tv_sec += sec; }

class temp_dir {
public:
    // mkdtemp replaces the X's in its argument, so the template has to be a writable array. On
    // failure the path stays empty, which tells the destructor that there is nothing to remove.
    temp_dir() {
        char t[] = "/tmp/resolv_test.XXXXXX";
        path_ = mkdtemp(t) ? t : "";
    }
    ~temp_dir() {
        // The error_code overload of remove_all reports a failed removal here instead of throwing
        // out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string file(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        // The stream is a temporary, so the text is flushed and the file closed at the end of this
        // statement, before the caller hands the path to the resolver. Binary mode keeps the \r\n
        // of the test texts as written.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string nameservers(int n, int first = 1) {
    std::string s;
    for (int i = 0; i < n; i++) s += "nameserver 10.0.0." + std::to_string(first + i) + "\n";
    return s;
}

// ---------------------------------------------------------------------------
// The two files.

TEST(ResolverFiles, ResolvConfTakesTheFirstTenValidServers) {
    // The unusable lines come first, so one taken by mistake would land in slot 0 and shift the
    // rest. The first good line also checks that the keyword matches in mixed case, that a tab
    // separates and that a trailing \r does no harm.
    temp_dir d;
    // Lines the resolver must pass over: words it does not know, a name instead
    // of an address, an IPv6 server, an over-long line, and a line longer than
    // any read whose tail looks like a server line.
    std::string conf = "search example.test\ndomain example.test\n# nameserver 10.9.9.1\n"
                       "nameserver ns.example.test\nnameserver ::1\n"
                       "nameserver 10.9.9.2 " + std::string(90, 'x') + "\n" +
                       std::string(65535, 'y') + "nameserver 10.9.9.3\n"
                       "NameServer\t10.0.0.1\r\n" +
                       nameservers(11, 2);
    resolver r;
    ASSERT_EQ(resolver_init(&r, nullptr), 0);
    ASSERT_EQ(resolver_start(&r, d.file("resolv.conf", conf).c_str(), nullptr), 0);
    for (int i = 0; i < RESOLVER_MAX_SERVERS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.servers[i].sin_family, AF_INET);
        EXPECT_EQ(r.servers[i].sin_port, htons(53));
        EXPECT_EQ(r.servers[i].sin_addr.s_addr, ip(("10.0.0." + std::to_string(i + 1)).c_str()));
    }
    // Without a hosts path there is no query socket.
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.cache.count, 0);
    resolver_destroy(&r);
}

TEST(ResolverFiles, HostsFileRules) {
    // The hosts text mixes usable lines with ones that must leave no trace: comments, an address
    // without a name, the two fields swapped, an over-long name and an IPv6 address.
    temp_dir d;
    std::string hosts = "# 10.1.0.1 commented\n"
                        "  # 10.1.0.2 indented\n"
                        "10.1.0.3 first second third\n"
                        "10.1.0.4\n"
                        "name 10.1.0.5\n"
                        "10.1.0.6 " + std::string(95, 'l') + "\n"
                        "\t10.1.0.7\ttabbed\n"
                        "10.1.0.8 first\n"
                        "10.1.0.9 crlf\r\n"
                        "::1 localhost6\n";
    resolver r;
    ASSERT_EQ(resolver_init(&r, nullptr), 0);
    ASSERT_EQ(resolver_start(&r, d.file("resolv.conf", "").c_str(), d.file("hosts", hosts).c_str()), 0);
    EXPECT_GE(r.fd, 0);
    const struct {
        const char *name;
        const char *addr;  // null: not cached
    } cases[] = {
        {"first", "10.1.0.3"},  // the older entry of a name is found first
        {"second", nullptr},     // only the first name of a line
        {"third", nullptr},
        {"commented", nullptr},
        {"indented", nullptr},
        {"10.1.0.5", nullptr},
        {"tabbed", "10.1.0.7"},
        {"crlf", "10.1.0.9"},
        {"localhost6", nullptr},
        {"", nullptr},
    };
    // resolver_lookup answers 0 for a name that is not cached, so a null address in the table
    // becomes an expected 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolver_lookup(&r, c.name), c.addr ? ip(c.addr) : 0u);
    }
    EXPECT_EQ(r.cache.count, 4);
    // Hosts entries never expire.
    timeval saved = g_now;
    ktimer_set_clock(fake_clock);
    g_now.tv_sec = T0 + 10LL * 365 * 86400;  // stays below 2038: the device has a 32-bit time_t
    // A pass removes at most one expired entry, so five passes over four entries would empty the
    // cache if hosts entries could expire.
    for (int i = 0; i < 5; i++) resolver_run(&r);
    EXPECT_EQ(resolver_lookup(&r, "tabbed"), ip("10.1.0.7"));
    EXPECT_EQ(r.cache.count, 4);
    ktimer_set_clock(nullptr);
    g_now = saved;
    resolver_destroy(&r);
}

TEST(ResolverFiles, MissingFilesFailTheStart) {
    // The same record goes through two failed starts, first with no resolv.conf and then with a
    // good one but no hosts file. Neither may leave a query socket open, and the record must still
    // be fit to destroy.
    temp_dir d;
    std::string conf = d.file("resolv.conf", "nameserver 10.0.0.1\n");
    std::string missing = d.path() + "/nothing";
    resolver r;
    ASSERT_EQ(resolver_init(&r, nullptr), 0);
    EXPECT_EQ(resolver_start(&r, missing.c_str(), nullptr), -1);
    EXPECT_EQ(resolver_start(&r, conf.c_str(), missing.c_str()), -1);
    EXPECT_EQ(r.fd, -1);
    resolver_destroy(&r);
}

TEST(ResolverRecords, InPlaceAndHeapRecords) {
    // The magic value records who owns the memory: resolver_init marks a record of the caller,
    // resolver_create one from the heap, and resolver_destroy frees just the second kind.
    resolver in_place;
    ASSERT_EQ(resolver_init(&in_place, nullptr), 0);
    EXPECT_EQ(in_place.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_STREQ(in_place.name, "resolver");
    EXPECT_EQ(resolver_destroy(&in_place), 0);  // must not free a record it does not own

    resolver *heap = resolver_create(nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->magic, KOBJ_MAGIC_HEAP);
    // Destroying fails the callers still waiting.
    done_log d;
    ASSERT_EQ(resolver_go(heap, "pending.test", &d, record_done), 0);
    EXPECT_EQ(resolver_destroy(heap), 0);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 1);
}

TEST(ResolverRecords, CompareCallbacks) {
    // These callbacks tell the lists which item matches: 0 means a hit. The name comparison also
    // gives an order, -1 or 1.
    lookup_item a, b;
    lookup_item_init(&a);
    lookup_item_init(&b);
    const struct {
        const char *x, *y;
        int want;
    } names[] = {{"a.test", "a.test", 0}, {"a.test", "b.test", -1}, {"b.test", "a.test", 1}, {"A.test", "a.test", -1}};
    for (const auto &c : names) {
        a.host = c.x;
        b.host = c.y;
        EXPECT_EQ(lookup_item_cmp(&a, &b), c.want) << c.x << " vs " << c.y;
    }
    // A null on either side yields 1, so a missing item is never taken for a match.
    EXPECT_EQ(lookup_item_cmp(&a, nullptr), 1);
    EXPECT_EQ(lookup_item_cmp(nullptr, &b), 1);

    ktimer_set_clock(fake_clock);
    g_now = {T0, 0};
    // Here 0 means "expired". An expiry of 0 marks an entry without an end, and an expiry equal to
    // the current second is still good: at T0, T0 - 1 has run out and T0 has not.
    const struct {
        long long expiry;
        int want;
    } expiries[] = {{0, 1}, {T0 - 1, 0}, {T0, 1}, {T0 + 1, 1}};
    for (const auto &c : expiries) {
        a.expiry = c.expiry;
        EXPECT_EQ(lookup_item_timeout_cmp(&a, nullptr), c.want) << c.expiry - T0;
    }
    wait_item w;
    wait_item_init(&w);
    // Deadlines follow the same strict comparison, so a name whose deadline is T0 is still waiting
    // at T0 and fails one second later.
    const struct {
        long long deadline;
        int want;
    } deadlines[] = {{T0 - 1, 0}, {T0, 1}, {T0 + 60, 1}};
    for (const auto &c : deadlines) {
        w.deadline = c.deadline;
        EXPECT_EQ(wait_item_timeout_cmp(&w, nullptr), c.want) << c.deadline - T0;
    }
    ktimer_set_clock(nullptr);

    // hostent holds pointers to non-const char, hence the arrays. The alias list has to end in a
    // null pointer, which is how a reader finds its end.
    char official[] = "end.test";
    char alias1[] = "www.test";
    char alias2[] = "mid.test";
    char *aliases[] = {alias1, alias2, nullptr};
    hostent h{};
    h.h_name = official;
    h.h_aliases = aliases;
    // A waiting name matches the official name or one of the aliases, compared with case. The
    // empty string matches nothing.
    const struct {
        const char *host;
        int want;
    } searches[] = {{"end.test", 0}, {"www.test", 0}, {"mid.test", 0}, {"WWW.test", 1}, {"other.test", 1}, {"", 1}};
    for (const auto &c : searches) {
        w.host = c.host;
        EXPECT_EQ(wait_item_search_cmp(&w, &h), c.want) << c.host;
    }
    EXPECT_EQ(wait_item_search_cmp(&w, nullptr), 1);
    lookup_item_destroy(&a);
    lookup_item_destroy(&b);
    wait_item_destroy(&w);
}

// ---------------------------------------------------------------------------
// Asynchronous resolution through the socket registry.

class ResolverNet : public ::testing::Test {
protected:
    // The order matters. The registry exists before the resolver points to it, and resolver_start
    // has to open the query socket before that socket can be registered with its send, receive and
    // error callbacks.
    void SetUp() override {
        ASSERT_TRUE(dns.ok());
        ASSERT_TRUE(dns2.ok());
        g_now = {T0, 0};
        ktimer_set_clock(fake_clock);
        ASSERT_EQ(ksock_registry_init(&reg), 0);
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        r.sockets = &reg;
        // The hosts path is what makes the resolver open its socket. Its single entry, peer.test,
        // stays in the cache through the tests, which is why the cache counts below are one higher
        // than the number of learnt names.
        ASSERT_EQ(resolver_start(&r, dir.file("resolv.conf", "").c_str(),
                                 dir.file("hosts", "127.0.0.1 peer.test\n").c_str()),
                  0);
        ASSERT_GE(r.fd, 0);
        // Servers read from resolv.conf get port 53, so the fake server's own port can only be put
        // in by writing the slot directly.
        r.servers[0] = dns.addr();
        ASSERT_EQ(ksock_register(&reg, r.fd, resolv_send, resolv_recv, resolv_error, &r), 0);
    }
    void TearDown() override {
        // The resolver goes first, while the registry it points to still exists and the completion
        // logs can still take the failures it reports.
        resolver_destroy(&r);
        klist_empty(&reg);
        ktimer_set_clock(nullptr);
    }

    // Runs passes until nothing is left to send.
    void flush() {
        // Each round looks at the queues of all registered sockets before it runs a pass, so it
        // returns without running one when nothing is queued. The limit turns a queue that never
        // empties into a test failure instead of a hang.
        for (int i = 0; i < 200; i++) {
            bool queued = false;
            for (klist_item *it = reg.head; it; it = it->next)
                queued |= static_cast<ksock *>(it->obj)->send_queue.count > 0;
            if (!queued) return;
            ksock_run(&reg, 100);
        }
        ADD_FAILURE() << "send queues did not drain";
    }
    // Runs passes until `d` is completed or `passes` passes found nothing more to read.
    void deliver(const done_log &d, int passes = 3) {
        // Stops at the first completion, so later datagrams may still sit unread in the socket.
        // Tests that care about those run another pass themselves.
        for (int i = 0; i < passes && d.calls == 0; i++) ksock_run(&reg, 200);
    }
    // Starts a resolution and returns the query the fake server saw.
    query ask(const char *host, done_log &d) {
        // resolver_go merely puts the name on the wait list, resolver_run turns it into a queued
        // query, and flush() sends that. The checks are EXPECTs because a fatal assertion cannot
        // be used in a function that returns a value.
        EXPECT_EQ(resolver_go(&r, host, &d, record_done), 0);
        resolver_run(&r);
        flush();
        query q;
        EXPECT_TRUE(dns.next(q)) << "no query for " << host;
        EXPECT_EQ(q.name, host);
        EXPECT_EQ(q.qtype, TYPE_A);
        return q;
    }

    // Completion records outlive the resolver, which fails what still waits when destroyed.
    done_log &fresh() { return logs.emplace_back(); }

    // The resolver keeps the addresses of these records as callback contexts, so a container that
    // relocates its elements, such as a vector, would leave it with dangling pointers.
    std::deque<done_log> logs;
    temp_dir dir;
    fake_server dns;
    fake_server dns2;
    klist reg;
    resolver r;
};

TEST_F(ResolverNet, AnswerCompletesAndCaches) {
    done_log &d = fresh();
    query q = ask("sip.example.test", d);
    // Sending the query completes nothing by itself. The reply then goes to q.from, the address
    // the query came from, which is the resolver's own socket.
    EXPECT_EQ(d.calls, 0);
    dns.send(a_answer(q.id, "sip.example.test", "192.0.2.7"), q.from);
    deliver(d);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 0);
    EXPECT_EQ(d.addr, ip("192.0.2.7"));
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), ip("192.0.2.7"));
    // Completion also takes the name off the wait list, so its deadline can no longer report a
    // failure.
    EXPECT_EQ(r.waits.count, 0);
}

TEST_F(ResolverNet, QueryIdsAreNotACounter) {
    // The clock stands still here, so all six queries fall into one second and
    // RESOLVER_QUERIES_PER_SECOND has to be at least 6.
    std::vector<uint16_t> ids;
    done_log *d[6];
    for (auto &p : d) p = &fresh();
    for (int i = 0; i < 6; i++) ids.push_back(ask((std::string("n") + std::to_string(i) + ".test").c_str(), *d[i]).id);
    int steps_of_one = 0;
    // The cast makes the step wrap at 16 bits, so 65535 followed by 0 counts as a step of one.
    for (size_t i = 1; i < ids.size(); i++) steps_of_one += ids[i] == static_cast<uint16_t>(ids[i - 1] + 1);
    // Six ids have five gaps, and the test fails only when all five are steps of one. A random
    // source may produce a neighbouring pair by chance.
    EXPECT_LT(steps_of_one, 5) << "ids look sequential";
}

// Each forged or broken datagram arrives before the genuine answer; only the
// genuine answer may complete the name.
TEST_F(ResolverNet, OnlyTheGenuineAnswerCounts) {
    const char *host = "sip.example.test";
    // Builds a response that would be accepted but for its two flag bytes. In the first, 0x80
    // marks a response and 0x02 truncation; the low four bits of the second are the error code. So
    // 0x83 is a truncated response, and 0x82 carries code 2, server failure.
    const auto wrong_flags = [&](uint16_t id, uint8_t f1, uint8_t f2) {
        message m;
        m.id = id;
        m.question = host;
        m.answers.push_back(record{host, TYPE_A, "", "6.6.6.6"});
        m.flags1 = f1;
        m.flags2 = f2;
        return encode(m);
    };
    // The datagram is made by a function because the id it has to copy is known only once the
    // query has been seen.
    struct forged {
        const char *what;
        bool from_other_port;
        std::function<bytes(uint16_t id)> make;
    };
    const std::vector<forged> cases = {
        {"other port", true, [&](uint16_t id) { return a_answer(id, host, "6.6.6.6"); }},
        {"wrong id", false, [&](uint16_t id) { return a_answer(static_cast<uint16_t>(id + 1), host, "6.6.6.6"); }},
        {"other question", false, [&](uint16_t id) { return a_answer(id, "evil.test", "6.6.6.6"); }},
        {"question extends the host and CNAMEs back to it", false,
         [&](uint16_t id) {
             // The asked host is a prefix of this question, and the CNAME leads back to the real
             // name with an address. A comparison that stopped at the end of the host would accept
             // it.
             message m;
             m.id = id;
             m.question = std::string(host) + ".evil";
             m.answers.push_back(record{std::string(host) + ".evil", TYPE_CNAME, host});
             m.answers.push_back(record{host, TYPE_A, "", "6.6.6.6"});
             return encode(m);
         }},
        {"answer for another owner", false,
         [&](uint16_t id) {
             // The question is right but the address belongs to evil.test, so the owner name of
             // the record has to be checked as well as the question.
             message m;
             m.id = id;
             m.question = host;
             m.answers.push_back(record{"evil.test", TYPE_A, "", "6.6.6.6"});
             return encode(m);
         }},
        {"a query, not a response", false, [&](uint16_t id) { return wrong_flags(id, 0x01, 0x00); }},
        {"truncated flag", false, [&](uint16_t id) { return wrong_flags(id, 0x83, 0x80); }},
        {"server failure", false, [&](uint16_t id) { return wrong_flags(id, 0x81, 0x82); }},
        {"no such name", false, [&](uint16_t id) { return wrong_flags(id, 0x81, 0x83); }},
        {"AAAA question", false,
         [&](uint16_t id) {
             message m;
             m.id = id;
             m.question = host;
             m.qtype = TYPE_AAAA;
             m.answers.push_back(record{host, TYPE_A, "", "6.6.6.6"});
             return encode(m);
         }},
        {"two questions", false,
         [&](uint16_t id) {
             // Bytes 4 and 5 hold the question count, high byte first. The header now promises two
             // questions while the body is unchanged.
             bytes b = a_answer(id, host, "6.6.6.6");
             b[5] = 2;
             return b;
         }},
        {"no address", false,
         [&](uint16_t id) {
             message m;
             m.id = id;
             m.question = host;
             return encode(m);
         }},
        {"header only", false,
         [&](uint16_t id) {
             // Twelve bytes are exactly a DNS header. Its counts still announce a question and an
             // answer, so the parser has to compare them with the length that arrived.
             bytes b = a_answer(id, host, "6.6.6.6");
             b.resize(12);
             return b;
         }},
        {"cut in the answer", false,
         [&](uint16_t id) {
             bytes b = a_answer(id, host, "6.6.6.6");
             b.resize(b.size() - 3);
             return b;
         }},
        {"oversized", false,
         [&](uint16_t id) {
             // The front of this datagram is still a complete, correct answer, followed by zeros
             // up to 9000 bytes. Its size is the one thing wrong with it.
             bytes b = a_answer(id, host, "6.6.6.6");
             b.resize(9000, 0);
             return b;
         }},
        {"garbage", false,
         [&](uint16_t id) {
             // The id goes in high byte first, so the datagram gets past the id check and the 0xff
             // bytes reach the parsing behind it.
             bytes b(300, 0xff);
             b[0] = static_cast<uint8_t>(id >> 8);
             b[1] = static_cast<uint8_t>(id);
             return b;
         }},
        {"empty", false, [&](uint16_t) { return bytes{}; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case asks again with its own log, so the forgery is built for the id of a query
        // that is really outstanding.
        done_log &d = fresh();
        query q = ask(host, d);
        (c.from_other_port ? dns2 : dns).send(c.make(q.id), q.from);
        deliver(d, 2);
        // A refused datagram must leave the name waiting, neither completed nor failed. That holds
        // for the error responses too, since a forged one could otherwise end the wait before the
        // genuine answer.
        EXPECT_EQ(d.calls, 0);
        EXPECT_EQ(resolver_lookup(&r, host), 0u);
        dns.send(a_answer(q.id, host, "192.0.2.7"), q.from);
        deliver(d);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.failed, 0);
        EXPECT_EQ(d.addr, ip("192.0.2.7"));
        // Forget the learnt name for the next case.
        advance(RESOLVER_CACHE_SECONDS + 1);
        resolver_run(&r);
        ASSERT_EQ(resolver_lookup(&r, host), 0u);
    }
}

TEST_F(ResolverNet, CnameChains) {
    const struct {
        const char *what;
        std::vector<record> answers;
        const char *want;  // null: no completion
    } cases[] = {
        {"two links", {{"www.example.test", TYPE_CNAME, "mid.example.test"},
                       {"mid.example.test", TYPE_CNAME, "end.example.test"},
                       {"end.example.test", TYPE_A, "", "192.0.2.30"}},
         "192.0.2.30"},
        {"address off the chain", {{"www.example.test", TYPE_CNAME, "mid.example.test"},
                                   {"evil.test", TYPE_A, "", "6.6.6.6"}},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        done_log &d = fresh();
        query q = ask("www.example.test", d);
        message m;
        m.id = q.id;
        m.question = "www.example.test";
        m.answers = c.answers;
        dns.send(encode(m), q.from);
        deliver(d);
        if (c.want) {
            EXPECT_EQ(d.calls, 1);
            EXPECT_EQ(d.addr, ip(c.want));
            EXPECT_EQ(resolver_lookup(&r, "www.example.test"), ip(c.want));
        } else {
            EXPECT_EQ(d.calls, 0);
            EXPECT_EQ(resolver_lookup(&r, "www.example.test"), 0u);
        }
        // One case leaves a cache entry and the other a waiting name, so the step is long enough
        // to end both. In the second case the log gets its failure here, after its checks are
        // done.
        advance(RESOLVER_WAIT_SECONDS + RESOLVER_CACHE_SECONDS + 1);
        resolver_run(&r);
        resolver_run(&r);
    }
}

// Every cut of a genuine answer, and a run of seeded random mutations of it,
// from the right server with the right id: nothing crashes, no cut completes the
// name, and a mutation that does complete it is still a complete, successful
// response to one question.
TEST_F(ResolverNet, BrokenAnswersNeverComplete) {
    const char *host = "sip.example.test";
    done_log &d = fresh();
    query q = ask(host, d);
    const bytes good = a_answer(q.id, host, "192.0.2.7");
    // The loop starts with an empty datagram and stops one byte short of the full answer, which
    // would complete the name. One pass per cut reads each datagram before the next is sent.
    for (size_t len = 0; len < good.size(); len++) {
        const bytes cut(good.begin(), good.begin() + static_cast<long>(len));
        dns.send(cut, q.from);
        ksock_run(&reg, 200);
        ASSERT_EQ(d.calls, 0) << "cut at " << len << ": " << hex(cut);
    }
    // The seed is fixed and the numbers are taken with % from the raw generator, whose sequence
    // the C++ standard defines, so the same mutations come up on any platform.
    std::mt19937 rng(4711);
    // The clock does not move during these rounds, so the wait cannot time out and a completion
    // can only come from a datagram.
    for (int i = 0; i < 2000 && d.calls == 0; i++) {
        bytes b = good;
        // Keep the id, change what follows it.
        const int flips = 1 + static_cast<int>(rng() % 4);
        // The index runs from 2 to the last byte, which spares the id. The new value may equal the
        // old one, so a mutation can leave the answer intact and rightly complete the name.
        for (int k = 0; k < flips; k++) b[2 + rng() % (b.size() - 2)] = static_cast<uint8_t>(rng());
        // About one round in four also changes the length, to between 2 bytes and 41 more than
        // before, with added bytes all of one random value. The id survives this too.
        if (rng() % 4 == 0) b.resize(2 + rng() % (b.size() + 40), static_cast<uint8_t>(rng()));
        dns.send(b, q.from);
        ksock_run(&reg, 200);
        // The address is not compared, because a mutation may have changed just those bytes and
        // still left a well-formed response.
        if (d.calls) {
            SCOPED_TRACE(hex(b));
            ASSERT_GE(b.size(), 12u);
            EXPECT_TRUE(b[2] & 0x80);           // a response
            EXPECT_FALSE(b[2] & 0x02);          // not truncated
            EXPECT_EQ(b[3] & 0x0f, 0);          // no error
            EXPECT_EQ(b[4] << 8 | b[5], 1);     // one question
            EXPECT_EQ(d.failed, 0);
        }
    }
    // If no mutation was accepted, the genuine answer must still work, which shows that the broken
    // ones did not use up or damage the waiting name.
    if (d.calls == 0) {
        dns.send(good, q.from);
        deliver(d);
    }
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(r.waits.count, 0);
}

TEST_F(ResolverNet, SecondServerAnswerFindsNothingWaiting) {
    // With a second slot filled, one pass sends the query to both servers under the same id. Both
    // answers are therefore acceptable by themselves, and the first to be read decides.
    r.servers[1] = dns2.addr();
    done_log &d = fresh();
    query q = ask("sip.example.test", d);
    query q2;
    ASSERT_TRUE(dns2.next(q2));
    EXPECT_EQ(q2.id, q.id);
    dns.send(a_answer(q.id, "sip.example.test", "192.0.2.7"), q.from);
    dns2.send(a_answer(q.id, "sip.example.test", "192.0.2.8"), q2.from);
    deliver(d);
    // deliver() stops at the completion, so this pass reads the second answer if it is still in
    // the socket. It must not call back again or add a cache entry.
    ksock_run(&reg, 200);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.addr, ip("192.0.2.7"));
    EXPECT_EQ(r.cache.count, 2);  // peer.test and this one
}

TEST_F(ResolverNet, SameNameTwiceSharesOneQuery) {
    done_log &a = fresh(), &b = fresh();
    // Both calls come before the first pass, so two waits for one name exist when the query is
    // built. The empty drain below shows that just one was sent, and its answer completes both
    // waits but is cached once.
    ASSERT_EQ(resolver_go(&r, "sip.example.test", &a, record_done), 0);
    ASSERT_EQ(resolver_go(&r, "sip.example.test", &b, record_done), 0);
    resolver_run(&r);
    flush();
    query q;
    ASSERT_TRUE(dns.next(q));
    EXPECT_EQ(dns.drain(), 0);
    dns.send(a_answer(q.id, "sip.example.test", "192.0.2.7"), q.from);
    deliver(a);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.addr, ip("192.0.2.7"));
    EXPECT_EQ(r.cache.count, 2);
}

TEST_F(ResolverNet, UnansweredNameFailsAfterItsDeadline) {
    done_log &d = fresh();
    ask("silent.example.test", d);
    // Lands exactly on the deadline, which still counts as waiting. One second more is what makes
    // the next pass fail the name, with address 0.
    advance(RESOLVER_WAIT_SECONDS);
    resolver_run(&r);
    EXPECT_EQ(d.calls, 0);
    flush();
    EXPECT_EQ(dns.drain(), 0) << "queries are sent once";
    advance(1);
    resolver_run(&r);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 1);
    EXPECT_EQ(d.addr, 0u);
    EXPECT_EQ(r.waits.count, 0);
}

TEST_F(ResolverNet, LearntEntriesExpireAndNewerOnesQueueBehind) {
    done_log &d1 = fresh(), &d2 = fresh();
    query q = ask("sip.example.test", d1);
    dns.send(a_answer(q.id, "sip.example.test", "192.0.2.1"), q.from);
    deliver(d1);
    ASSERT_EQ(d1.calls, 1);
    // The first entry lasts until T0 + RESOLVER_CACHE_SECONDS and the second, learnt here, until
    // 100 seconds later. The second ask shows that resolver_go sends a query even for a cached
    // name.
    advance(100);
    q = ask("sip.example.test", d2);
    dns.send(a_answer(q.id, "sip.example.test", "192.0.2.2"), q.from);
    deliver(d2);
    ASSERT_EQ(d2.calls, 1);
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), ip("192.0.2.1"));
    advance(RESOLVER_CACHE_SECONDS - 100);  // the first entry's last second
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), ip("192.0.2.1"));
    advance(1);
    // No pass has run since the first entry expired, so the lookup itself has to step over it to
    // the newer one. The pass that follows then removes it, leaving peer.test and the newer entry.
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), ip("192.0.2.2"));
    resolver_run(&r);
    EXPECT_EQ(r.cache.count, 2);
    advance(100);
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), 0u);
    EXPECT_EQ(resolver_lookup(&r, "peer.test"), ip("127.0.0.1"));
}

TEST_F(ResolverNet, ExpiredEntriesLeaveOnePerPass) {
    // The three names are learnt in the same second and so expire together. The count then goes 4,
    // 3, 2, 1, and a further pass leaves the hosts entry alone.
    for (int i = 0; i < 3; i++) {
        done_log &d = fresh();
        std::string host = "e" + std::to_string(i) + ".test";
        query q = ask(host.c_str(), d);
        dns.send(a_answer(q.id, host, "192.0.2.9"), q.from);
        deliver(d);
        ASSERT_EQ(d.calls, 1);
    }
    ASSERT_EQ(r.cache.count, 4);
    advance(RESOLVER_CACHE_SECONDS + 1);
    for (int want = 3; want >= 1; want--) {
        resolver_run(&r);
        EXPECT_EQ(r.cache.count, want);
    }
    resolver_run(&r);
    EXPECT_EQ(r.cache.count, 1);
}

TEST_F(ResolverNet, LearntCacheIsBounded) {
    // Twenty names too many push out h0 to h19, which makes h20 the oldest left. The hosts entry
    // does not count against the limit, hence the + 1 in the expected size.
    const int total = RESOLVER_MAX_LEARNT + 20;
    for (int i = 0; i < total; i++) {
        done_log &d = fresh();
        std::string host = std::string("h") + std::to_string(i) + ".test";
        query q = ask(host.c_str(), d);
        dns.send(a_answer(q.id, host, "192.0.2.9"), q.from);
        deliver(d);
        ASSERT_EQ(d.calls, 1) << host;
        // A new second renews the query budget, which a run of this length would otherwise
        // exhaust. At the end h20 is RESOLVER_MAX_LEARNT seconds old, so RESOLVER_CACHE_SECONDS
        // must be no smaller than that for it to be found.
        advance(1);
    }
    EXPECT_EQ(r.cache.count, RESOLVER_MAX_LEARNT + 1);
    EXPECT_EQ(resolver_lookup(&r, "h0.test"), 0u);
    EXPECT_EQ(resolver_lookup(&r, "h19.test"), 0u);
    EXPECT_EQ(resolver_lookup(&r, "h20.test"), ip("192.0.2.9"));
    EXPECT_EQ(resolver_lookup(&r, ("h" + std::to_string(total - 1) + ".test").c_str()), ip("192.0.2.9"));
    EXPECT_EQ(resolver_lookup(&r, "peer.test"), ip("127.0.0.1"));
}

TEST_F(ResolverNet, WaitListDropsItsOldest) {
    std::vector<done_log *> d;
    // One name more than the list holds. The last call is still accepted, and w0 is failed inside
    // resolver_go, without a pass and without its deadline being reached.
    for (int i = 0; i <= RESOLVER_MAX_WAITS; i++) d.push_back(&fresh());
    for (int i = 0; i <= RESOLVER_MAX_WAITS; i++)
        ASSERT_EQ(resolver_go(&r, (std::string("w") + std::to_string(i) + ".test").c_str(), d[static_cast<size_t>(i)], record_done), 0);
    EXPECT_EQ(r.waits.count, RESOLVER_MAX_WAITS);
    EXPECT_EQ(d[0]->calls, 1);
    EXPECT_EQ(d[0]->failed, 1);
    for (int i = 1; i <= RESOLVER_MAX_WAITS; i++) EXPECT_EQ(d[static_cast<size_t>(i)]->calls, 0) << i;
}

TEST_F(ResolverNet, NewNamesPerSecondAreBounded) {
    // The first pass spends the whole budget of its second, a second pass in that same second
    // sends nothing, and the remaining 4 go out once the clock moves on.
    const int names = RESOLVER_QUERIES_PER_SECOND + 4;
    std::vector<done_log *> d;
    for (int i = 0; i < names; i++) d.push_back(&fresh());
    for (int i = 0; i < names; i++)
        ASSERT_EQ(resolver_go(&r, (std::string("q") + std::to_string(i) + ".test").c_str(), d[static_cast<size_t>(i)], record_done), 0);
    resolver_run(&r);
    flush();
    EXPECT_EQ(dns.drain(), RESOLVER_QUERIES_PER_SECOND);
    resolver_run(&r);
    flush();
    EXPECT_EQ(dns.drain(), 0);
    advance(1);
    resolver_run(&r);
    flush();
    EXPECT_EQ(dns.drain(), 4);
}

// Names held back by the budget go out within about a second even when nothing
// else would wake the loop: the loop's time-out, with the stack's "nothing
// pending" and no timer, is the time to the next second while they wait, and
// then the time to the first deadline of what still waits.
TEST_F(ResolverNet, HeldBackNamesWakeTheLoopWithinASecond) {
    // This is 365 days. In milliseconds it is 31,536,000,000, too much for an int, so
    // app_loop_timeout has to clamp it to INT_MAX. A -1 from the timer or the resolver means that
    // it has nothing to wait for.
    const timeval nothing_pending{31536000, 0};
    EXPECT_EQ(resolver_get_timeout(&r), -1);
    EXPECT_EQ(app_loop_timeout(&nothing_pending, -1, resolver_get_timeout(&r)), INT_MAX);
    const struct {
        long usec;  // where in its second the pass runs
        int want;   // ms to the next second
    } cases[] = {{0, 1000}, {250000, 750}, {999000, 1}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usec);
        // Starts each case in a second whose budget is untouched. The counter n runs on across the
        // cases, so no name repeats.
        g_now.tv_sec += 2;
        g_now.tv_usec = c.usec;
        const long long start = g_now.tv_sec;
        const int names = RESOLVER_QUERIES_PER_SECOND + 3;
        std::vector<done_log *> d;
        for (int i = 0; i < names; i++) {
            d.push_back(&fresh());
            std::string name = std::to_string(n++).insert(0, 1, 'h').append(".test");
            ASSERT_EQ(resolver_go(&r, name.c_str(), d.back(), record_done), 0);
        }
        resolver_run(&r);
        flush();
        ASSERT_EQ(dns.drain(), RESOLVER_QUERIES_PER_SECOND);
        EXPECT_EQ(resolver_get_timeout(&r), c.want);
        EXPECT_EQ(app_loop_timeout(&nothing_pending, -1, resolver_get_timeout(&r)), c.want);
        // The shortest of the three waits wins: a timer due in 5000 ms changes nothing, while the
        // stack's 200 ms below beats 1000 and 750 but not 1.
        EXPECT_EQ(app_loop_timeout(&nothing_pending, 5000, resolver_get_timeout(&r)), c.want);
        const timeval stack_soon{0, 200000};
        EXPECT_EQ(app_loop_timeout(&stack_soon, -1, resolver_get_timeout(&r)), c.want < 200 ? c.want : 200);

        // The next second: the rest go out, and only the deadlines are left.
        g_now.tv_sec += 1;
        g_now.tv_usec = 0;
        resolver_run(&r);
        flush();
        EXPECT_EQ(dns.drain(), 3);
        // A name fails one second after its deadline, so the wake-up is set for start +
        // RESOLVER_WAIT_SECONDS + 1. Waking at the deadline itself would find nothing to do. With
        // the clock at start + 1, this comes to RESOLVER_WAIT_SECONDS * 1000.
        const int to_deadline = static_cast<int>((start + RESOLVER_WAIT_SECONDS + 1 - g_now.tv_sec) * 1000);
        EXPECT_EQ(resolver_get_timeout(&r), to_deadline);
        EXPECT_EQ(app_loop_timeout(&nothing_pending, -1, resolver_get_timeout(&r)), to_deadline);
        // Past it every name fails, and nothing is left to wake up for.
        g_now.tv_sec = start + RESOLVER_WAIT_SECONDS + 1;
        resolver_run(&r);
        // The three held-back names fail together with the others, because a deadline counts from
        // resolver_go and not from the moment the query is sent.
        for (done_log *x : d) EXPECT_EQ(x->failed, 1);
        EXPECT_EQ(resolver_get_timeout(&r), -1);
    }
    // A name that came after the pass and still has budget goes out on the next one.
    done_log &late = fresh();
    // The budget of this second is unspent, so the time-out is 0 and the loop runs its next pass
    // without sleeping.
    ASSERT_EQ(resolver_go(&r, "late.test", &late, record_done), 0);
    EXPECT_EQ(resolver_get_timeout(&r), 0);
}

TEST_F(ResolverNet, UnencodableNameFailsAtOnce) {
    done_log &d = fresh();
    // resolver_go accepts the name, and the failure comes from the pass that tries to build the
    // query. The clock has not moved, so this is not the deadline at work.
    std::string label(70, 'a');  // a label is at most 63 bytes
    ASSERT_EQ(resolver_go(&r, (label + ".test").c_str(), &d, record_done), 0);
    resolver_run(&r);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.failed, 1);
    flush();
    EXPECT_EQ(dns.drain(), 0);
}

TEST_F(ResolverNet, SocketErrorsKeepTheQuerySocketUnlessItIsGone) {
    ksock *s = ksock_find(&reg, r.fd);
    ASSERT_NE(s, nullptr);
    const int fd = r.fd;
    // The descriptor is open and healthy, so an error report is survived: the callback returns 0
    // and both records keep the descriptor.
    EXPECT_EQ(resolv_error(s), 0);
    EXPECT_EQ(s->fd, fd);
    EXPECT_EQ(r.fd, fd);

    // A descriptor closed behind the resolver's back retires the socket.
    ksock fake;
    ksock_init(&fake, nullptr);
    // Duplicating and closing gives a number that was valid a moment ago and is now unused,
    // without touching the real query socket. Nothing may open a descriptor between here and the
    // call, or the number could be in use again.
    int gone = dup(fd);
    ASSERT_GE(gone, 0);
    close(gone);
    fake.fd = gone;
    fake.context = &r;
    EXPECT_EQ(resolv_error(&fake), -1);
    EXPECT_EQ(fake.fd, -1);
    EXPECT_EQ(r.fd, fd);  // not the resolver's own descriptor
    ksock_destroy(&fake);
}

// ---------------------------------------------------------------------------
// Datagrams to host names (ksock_dns_sendto).

class DnsSendto : public ResolverNet {
protected:
    void SetUp() override {
        // The base has to run first because it sets up the registry that the sending socket joins.
        // That socket gets a send callback and no others, since it receives nothing in these
        // tests.
        ResolverNet::SetUp();
        ASSERT_TRUE(peer.ok());
        out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(out, 0);
        ASSERT_EQ(ksock_register(&reg, out, ksock_send_next, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override {
        // Unregistering comes before close so that the registry does not keep a closed descriptor,
        // and both come before the base empties the registry.
        ksock_unregister(&reg, out);
        close(out);
        ResolverNet::TearDown();
    }
    ksock *out_sock() { return ksock_find(&reg, out); }
    // Converts to host byte order, which is how ksock_dns_sendto takes the port.
    int port() const { return ntohs(peer.addr().sin_port); }

    fake_server peer;  // the datagrams' receiver
    int out = -1;
};

TEST_F(DnsSendto, CachedNameQueuesAtOnce) {
    ASSERT_EQ(ksock_dns_sendto(&reg, out, "ping", 4, "peer.test", port(), &r), 0);
    // The name comes from the hosts file, so the datagram goes straight to the send queue, before
    // any resolver pass and without a query.
    EXPECT_EQ(out_sock()->send_queue.count, 1);
    flush();
    query got;
    ASSERT_TRUE(peer.next(got));
    EXPECT_EQ(std::string(got.raw.begin(), got.raw.end()), "ping");
    EXPECT_EQ(dns.drain(), 0);
}

TEST_F(DnsSendto, UnknownNameQueuesOnceResolved) {
    ASSERT_EQ(ksock_dns_sendto(&reg, out, "hello world!", 12, "peer2.test", port(), &r), 0);
    EXPECT_EQ(out_sock()->send_queue.count, 0);
    // Until the name is known the datagram waits with the resolver, and its 12 bytes count towards
    // the limit on pending data.
    EXPECT_EQ(r.pending_bytes, 12u);
    resolver_run(&r);
    flush();
    query q;
    ASSERT_TRUE(dns.next(q));
    EXPECT_EQ(peer.drain(), 0);
    dns.send(a_answer(q.id, "peer2.test", "127.0.0.1"), q.from);
    // Stops as soon as the datagram reaches the send queue, because a further pass would send it
    // and the count of 1 could no longer be seen.
    for (int i = 0; i < 3 && out_sock()->send_queue.count == 0; i++) ksock_run(&reg, 200);
    EXPECT_EQ(out_sock()->send_queue.count, 1);
    EXPECT_EQ(r.pending_bytes, 0u);
    flush();
    query got;
    ASSERT_TRUE(peer.next(got));
    EXPECT_EQ(std::string(got.raw.begin(), got.raw.end()), "hello world!");
    // The datagram must leave from the caller's socket and not from the resolver's. Both ports are
    // in network byte order, so they compare directly.
    EXPECT_EQ(got.from.sin_port, [&] {
        sockaddr_in a{};
        socklen_t l = sizeof(a);
        getsockname(out, reinterpret_cast<sockaddr *>(&a), &l);
        return a.sin_port;
    }());
}

TEST_F(DnsSendto, FailedNameDropsTheDatagram) {
    ASSERT_EQ(ksock_dns_sendto(&reg, out, "lost", 4, "nowhere.test", port(), &r), 0);
    resolver_run(&r);
    flush();
    // The name runs out without an answer. Its bytes have to be given back as well, or lost
    // datagrams would gradually use up the pending limit.
    advance(RESOLVER_WAIT_SECONDS + 1);
    resolver_run(&r);
    EXPECT_EQ(r.waits.count, 0);
    EXPECT_EQ(r.pending_bytes, 0u);
    EXPECT_EQ(out_sock()->send_queue.count, 0);
    flush();
    EXPECT_EQ(peer.drain(), 0);
}

TEST_F(DnsSendto, BytesWaitingForNamesAreBounded) {
    // The total offered is 600,000 bytes, and whole datagrams are accepted until the next one
    // would pass the limit. A refused datagram must not be counted, which the small one then
    // confirms by fitting in.
    std::vector<uint8_t> big(60000, 'x');
    int accepted = 0;
    for (int i = 0; i < 10; i++)
        if (ksock_dns_sendto(&reg, out, big.data(), big.size(), ("big" + std::to_string(i) + ".test").c_str(), port(),
                             &r) == 0)
            accepted++;
    EXPECT_EQ(accepted, static_cast<int>(RESOLVER_MAX_PENDING_BYTES / big.size()));
    EXPECT_LE(r.pending_bytes, RESOLVER_MAX_PENDING_BYTES);
    // A small datagram still fits in what is left.
    EXPECT_EQ(ksock_dns_sendto(&reg, out, "small", 5, "small.test", port(), &r), 0);
    advance(RESOLVER_WAIT_SECONDS + 1);
    // A single pass fails all the overdue names, unlike expired cache entries, which leave one per
    // pass.
    resolver_run(&r);
    EXPECT_EQ(r.pending_bytes, 0u);
    // The name is cached, so the failure comes from the descriptor, which is not in the registry.
    EXPECT_EQ(ksock_dns_sendto(&reg, 9999, "x", 1, "peer.test", port(), &r), -1);
}

// ---------------------------------------------------------------------------
// Blocking resolution.

// A fake server on its own thread answers the one query of resolver_instant_go
// with the datagrams a case gives, in order.
class InstantGo : public ResolverNet {
protected:
    template <class F>
    int run_with_server(const char *host, uint32_t *addr, int seconds, F respond) {
        // resolver_instant_go blocks its caller, so the server needs its own thread. The limit on
        // next() keeps join() from hanging when no query arrives, and the join has to come before
        // the return because the thread uses locals of this function by reference.
        std::thread t([&] {
            query q;
            if (dns.next(q, 5000)) respond(q);
        });
        int rc = resolver_instant_go(&r, host, addr, seconds);
        t.join();
        return rc;
    }
};

TEST_F(InstantGo, TakesTheGenuineAnswerAfterForgeries) {
    uint32_t addr = 0;
    int rc = run_with_server("media.example.test", &addr, 5, [&](const query &q) {
        dns2.send(a_answer(q.id, "media.example.test", "6.6.6.1"), q.from);
        // The XOR changes the id whatever its value, so this answer cannot match by accident. The
        // genuine answer comes last, after a wrong port, a wrong id, a wrong question and a
        // three-byte scrap.
        dns.send(a_answer(static_cast<uint16_t>(q.id ^ 0x5555), "media.example.test", "6.6.6.2"), q.from);
        dns.send(a_answer(q.id, "evil.test", "6.6.6.3"), q.from);
        dns.send(bytes{0x01, 0x02, 0x03}, q.from);
        dns.send(a_answer(q.id, "media.example.test", "192.0.2.44"), q.from);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(addr, ip("192.0.2.44"));
    EXPECT_EQ(resolver_lookup(&r, "media.example.test"), ip("192.0.2.44"));
}

TEST_F(InstantGo, SilentServerTimesOut) {
    uint32_t addr = 0;
    // The result 1 means that the time ran out, and the caller's address is left at 0.
    EXPECT_EQ(run_with_server("media.example.test", &addr, 1, [](const query &) {}), 1);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(resolver_lookup(&r, "media.example.test"), 0u);
    // With zero seconds allowed the call reports a time-out at once, so no server thread is
    // needed.
    EXPECT_EQ(resolver_instant_go(&r, "media.example.test", &addr, 0), 1);
}

// Each reading of the clock moves it 250 ms, and a stray datagram reaches the
// resolver's socket every few milliseconds, so poll hardly ever idles: only one
// deadline for the whole wait ends it while the strays last. A wait measured
// afresh after every datagram would run until the sender gives up.
int stepping_clock(timeval *tv) {
    // The carry keeps tv_usec below 1,000,000. Four readings make one second, so a two-second wait
    // is over after about eight.
    g_now.tv_usec += 250000;
    if (g_now.tv_usec >= 1000000) {
        g_now.tv_usec -= 1000000;
        g_now.tv_sec++;
    }
    *tv = g_now;
    return 0;
}

TEST_F(InstantGo, StrayDatagramsDoNotExtendTheWait) {
    constexpr int kMaxStrays = 2000;  // about 10 s of strays
    // The main thread sets this while the sender polls it, so it has to be atomic. The plain
    // counter is enough for strays because the main thread reads it after the join.
    std::atomic<bool> returned{false};
    int strays = 0;
    std::thread sender([&] {
        query q;
        if (!dns.next(q, 5000)) return;
        // The id is one off, so the datagram wakes the resolver's poll but can never complete the
        // name.
        const bytes stray = a_answer(static_cast<uint16_t>(q.id + 1), "media.example.test", "6.6.6.6");
        for (; strays < kMaxStrays && !returned; strays++) {
            dns.send(stray, q.from);
            usleep(5000);
        }
    });
    // The stepping clock is in place just for the measured call. The ordinary fake clock comes
    // back before TearDown.
    ktimer_set_clock(stepping_clock);
    uint32_t addr = 0;
    const int rc = resolver_instant_go(&r, "media.example.test", &addr, 2);
    returned = true;
    sender.join();
    ktimer_set_clock(fake_clock);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(addr, 0u);
    EXPECT_LT(strays, kMaxStrays) << "the wait lasted as long as the strays";
}

}  // namespace

namespace {

TEST(InstantGoNoServer, FailsWithoutWaitingWhenNoServerIsConfigured) {
    // Initialised but not started, so no server slot is filled.
    resolver nobody;
    ASSERT_EQ(resolver_init(&nobody, nullptr), 0);
    std::string log;
    // A lambda without captures converts to the plain function pointer the sink takes, and the
    // string travels through arg. The sink is removed before the string goes out of scope.
    klog_set_sink([](const char *text, void *arg) { *static_cast<std::string *>(arg) += text; }, &log);
    uint32_t addr = 0;
    // The long limit would make a wait obvious, since the test would hang for an hour. The result
    // -1 keeps this failure apart from the 1 of a time-out.
    int rc = resolver_instant_go(&nobody, "media.example.test", &addr, 3600);
    klog_set_sink(nullptr, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(addr, 0u);
    EXPECT_NE(log.find("no name server to ask for media.example.test"), std::string::npos) << log;
    resolver_destroy(&nobody);
}

}  // namespace
